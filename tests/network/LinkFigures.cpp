// Figures of the bridge across the test network, not a test: for a link delay of 0, 20 and 50 ms
// (each way, on each bridge's link), M, one change from a script on host a to a script on host b,
// against R, a round trip from host a to Redis (SET and PUBLISH, as the bridge's write does) and
// L, one change between two scripts of host a. Every process has a core of its own.
//   network_figures [ROUNDS [DELAY_MS...]]     (as root; 200 rounds at 0, 20 and 50 ms)
#include "Hosts.h"

#include <algorithm>
#include <cstdio>

namespace {
using namespace network;
using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Spread {
  double p50, p99;
};

Spread spread(std::vector<double> samples) {
  if (samples.empty())
    return {-1, -1}; // shown as -1: nothing measured
  std::sort(samples.begin(), samples.end());
  // The sample below which `percent` of them lie.
  auto at = [&](std::size_t percent) {
    return samples[std::min(samples.size() - 1, percent * samples.size() / 100)];
  };
  return {at(50), at(99)};
}

// R, measured on host a by this program run there (--round-trips): one sample a line.
std::vector<double> roundTrips(Hosts &h, int core, int rounds) {
  std::vector<std::string> argv = h.net.on("a", core);
  argv.push_back(platform::executableDirectory() + "/network_figures");
  for (const std::string &word : {std::string("--round-trips"), h.redis.host(),
                                  std::to_string(h.redis.port()), std::to_string(rounds)})
    argv.push_back(word);
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
  std::vector<double> samples;
  for (std::string line; child && child.readLine(line, kTimeoutMs);)
    samples.push_back(std::stod(line));
  child.wait(kTimeoutMs);
  return samples;
}

int measureRoundTrips(const char *host, int port, int rounds) {
  redisContext *c = redisConnect(host, port);
  if (!c || c->err)
    return 1;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    redisAppendCommand(c, "SET figure:r %d", i);
    redisAppendCommand(c, "PUBLISH figure:r %d", i);
    void *reply = nullptr;
    for (int k = 0; k < 2; ++k)
      if (redisGetReply(c, &reply) == REDIS_OK)
        freeReplyObject(reply);
    std::printf("%.1f\n", microseconds(Clock::now() - start));
    std::fflush(stdout); // each sample as it comes: the reader waits for lines
  }
  redisFree(c);
  return 0;
}

// One change of `name` from `from`'s SETVAR until `to` prints its event, one at a time: each
// round starts once `to` holds the last value and has printed every event before it.
std::vector<double> changes(Host &from, Host &to, const std::string &name, int rounds) {
  std::vector<double> samples;
  for (int i = -1; i < rounds; ++i) { // round -1 makes the variable, which takes two writes
    awaitValue(to, name, i < 0 ? "" : std::to_string(i));
    to.settle();
    const auto start = Clock::now();
    from.send("QUENDAR SETVAR," + name + "," + std::to_string(i + 1));
    to.until(kChanged);
    if (i >= 0)
      samples.push_back(microseconds(Clock::now() - start));
    from.settle();
  }
  return samples;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "--round-trips")
    return measureRoundTrips(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (const std::string why = unavailable(); !why.empty()) {
    std::printf("cannot measure: %s\n", why.c_str());
    return 77;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> delays;
  for (int i = 2; i < argc; ++i)
    delays.push_back(std::atoi(argv[i]));
  if (delays.empty())
    delays = {0, 20, 50};
  std::printf("delay  M p50  M p99  R p50  R p99  L p50  L p99  1.5R+2L p50  (us; %d rounds)\n",
              rounds);
  for (const int delay : delays) {
    // Cores 1 to 7 (0 left to the rest of the machine): Redis, two bridges, three scripts, R.
    Hosts h(uniqueName("figures"), Link{delay, 0}, Hosts::Redis::One, 1);
    std::unique_ptr<Host> a2 = h.script("a2", "a");
    const Spread r = spread(roundTrips(h, 7, rounds));
    const Spread l = spread(changes(*h.a1, *a2, "local", rounds));
    a2.reset();
    const Spread m = spread(changes(*h.a1, *h.b1, "across", rounds));
    std::printf("%3d ms %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %12.0f\n", delay, m.p50, m.p99, r.p50,
                r.p99, l.p50, l.p99, 1.5 * r.p50 + 2 * l.p50);
    std::fflush(stdout);
  }
  return 0;
}
