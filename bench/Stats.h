// Percentiles of a sample and the spread of per-round ratios: the only statistics the report uses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

// Nearest rank: the smallest sample with at least q of the sample at or below it.
inline double percentile(const std::vector<double> &sorted, double q) {
  if (sorted.empty())
    return NAN;
  const double rank = std::ceil(q * static_cast<double>(sorted.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

struct Summary {
  std::size_t n = 0;
  double p50 = NAN, p99 = NAN, p999 = NAN, max = NAN;
};

inline Summary summarize(std::vector<double> sample) {
  std::sort(sample.begin(), sample.end());
  Summary s;
  s.n = sample.size();
  if (sample.empty())
    return s;
  s.p50 = percentile(sample, 0.50);
  s.p99 = percentile(sample, 0.99);
  s.p999 = percentile(sample, 0.999);
  s.max = sample.back();
  return s;
}

// Median, smallest and largest of the per-round ratios, and the second smallest and second
// largest (the middle of the rounds, with one on each side left out).
struct Spread {
  double median = NAN, min = NAN, max = NAN;
  double low = NAN, high = NAN;
  std::size_t rounds = 0;
};

inline Spread spread(std::vector<double> values) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  Spread s;
  s.rounds = values.size();
  if (values.empty())
    return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  s.low = values[n >= 2 ? 1 : 0];
  s.high = values[n >= 2 ? n - 2 : 0];
  return s;
}

} // namespace bench
