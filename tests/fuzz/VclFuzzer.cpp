// The conversions and the string list's text form under arbitrary bytes: besides not crashing,
// the properties that callers rely on, checked on every input.
//  - strToInt and tryStrToInt agree; what they accept prints back (intToStr) to the same value;
//  - a list's text read back gives the same lines, and those lines hold no line break;
//  - a value found by name is the text after "name=" of the line that IndexOfName finds;
//  - sameText is compareText == 0, and compareText is antisymmetric.
#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds, const char *what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

int sign(int value) { return (value > 0) - (value < 0); }

void conversions(std::string_view text) {
  std::int32_t tried = 0;
  const bool ok = vcl::tryStrToInt(text, tried);
  try {
    const std::int32_t value = vcl::strToInt(text);
    check(ok && value == tried, "strToInt accepts what tryStrToInt accepts, with its value");
  } catch (const vcl::Exception &e) {
    check(!ok, "strToInt refuses what tryStrToInt refuses");
    check(e.Message == "'" + std::string(text) + "' is not a valid integer value",
          "the refusal quotes the text");
  }
  if (ok) {
    std::int32_t again = 0;
    check(vcl::tryStrToInt(vcl::intToStr(tried), again) && again == tried,
          "intToStr prints what strToInt reads back");
  }
}

void stringList(std::string_view text, std::string_view name) {
  vcl::TStringList list;
  int changes = 0;
  list.OnChange = [&](vcl::TObject *) { ++changes; };
  list.SetText(text);
  check(changes == 1, "SetText is one change");
  for (int i = 0; i < list.Count(); ++i)
    check(list.Strings(i).find_first_of("\r\n") == std::string_view::npos, "a line holds no break");
  const std::string written = list.Text();
  vcl::TStringList again;
  again.SetText(written);
  bool same = again.Count() == list.Count();
  for (int i = 0; same && i < list.Count(); ++i)
    same = again.Strings(i) == list.Strings(i);
  check(same, "the text reads back as the same lines");
  check(again.Text() == written, "and writes the same text");

  const int index = list.IndexOfName(name);
  const std::string value = list.Values(name);
  if (index < 0) {
    check(value.empty(), "no line of that name: the empty value");
  } else {
    const std::string_view line = list.Strings(index);
    check(vcl::sameText(line.substr(0, name.size()), name) && line.size() > name.size() &&
              line[name.size()] == '=',
          "IndexOfName finds a line that starts with name=");
    check(value == line.substr(name.size() + 1), "the value is the rest of that line");
  }

  vcl::TStringList sorted;
  sorted.SetSorted(true);
  sorted.SetText(text);
  for (int i = 1; i < sorted.Count(); ++i)
    check(vcl::compareText(sorted.Strings(i - 1), sorted.Strings(i)) <= 0, "sorted in order");
}

void comparisons(std::string_view a, std::string_view b) {
  const int ab = vcl::compareText(a, b);
  check(sign(ab) == -sign(vcl::compareText(b, a)), "compareText is antisymmetric");
  check(vcl::sameText(a, b) == (ab == 0), "sameText is compareText == 0");
  check(vcl::compareText(a, a) == 0, "a text equals itself");
}

} // namespace

// The input: a text, then after the first NUL (if any) a second text, which serves as the other
// side of a comparison and as the variable name looked up.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char *>(data), size);
  const std::size_t nul = all.find('\0');
  const std::string_view first = all.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? "" : all.substr(nul + 1);
  conversions(first);
  conversions(second);
  stringList(first, second);
  comparisons(first, second);
  return 0;
}
