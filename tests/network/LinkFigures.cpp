// Figures of the bridge across the test network, not a test: for a link delay of 0, 20 and 50 ms
// (each way, on each bridge's link), M, one change from a script on host a to a script on host b,
// against R, a round trip from host a to Redis (SET and PUBLISH, as the bridge's write does) and
// L, one change between two scripts of host a; then H, partitions between host a and Redis, each
// from its heal until both scripts and the hash hold the same, against R and the time the changed
// variables take to cross the link (from a bulk SET's throughput). Every process has a core of
// its own.
//   network_figures [ROUNDS [DELAY_MS...]] [--cores LIST] [--heals N] [--cut-ms MS]
//     (as root; 200 rounds at 0, 20 and 50 ms; cores 1 to 7; 3 partitions of 6 s to 8.5 s)
// Besides its table it prints one line a figure for a program that reads them (the benchmark):
//   m DELAY M50 M99 R50 R99 L50 L99          (us)
//   heal DELAY CUT_MS BACK_MS CONVERGED_MS R50_US TRANSFER_US BYTES
#include "Hosts.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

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

// What host a measures of its link to Redis, by this program run there (--round-trips): R, one
// sample a line, then one bulk SET ("bulk US BYTES") for the link's throughput.
struct LinkSamples {
  std::vector<double> roundTrips;
  double bulkUs = -1, bulkBytes = 0;
};

// A bulk SET this large: well past one window, small enough to take little time at 50 ms.
constexpr int kBulkBytes = 1 << 20;

LinkSamples measureLink(Hosts &h, int core, int rounds) {
  std::vector<std::string> argv = h.net.on("a", core);
  argv.push_back(platform::executableDirectory() + "/network_figures");
  for (const std::string &word : {std::string("--round-trips"), h.redis.host(),
                                  std::to_string(h.redis.port()), std::to_string(rounds)})
    argv.push_back(word);
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
  LinkSamples samples;
  for (std::string line; child && child.readLine(line, kTimeoutMs);) {
    if (line.rfind("bulk ", 0) == 0)
      std::istringstream(line.substr(5)) >> samples.bulkUs >> samples.bulkBytes;
    else
      samples.roundTrips.push_back(std::stod(line));
  }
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
  // The second one: the first grows the window from its start.
  const std::string bulk(kBulkBytes, 'x');
  double us = -1;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    if (void *reply = redisCommand(c, "SET figure:bulk %b", bulk.data(), bulk.size()))
      freeReplyObject(reply);
    us = microseconds(Clock::now() - start);
  }
  std::printf("bulk %.1f %d\n", us, kBulkBytes);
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

struct Heal {
  long cutMs = 0;
  double backMs = -1;      // the heal -> bridge a says it is in step again
  double convergedMs = -1; // the heal -> both scripts and the hash hold the same
  std::size_t bytes = 0;   // names and values changed during the cut
};

// What the hash holds of the names, as variablesOf writes a script's.
std::string hashed(Client &client, const std::string &map, const std::vector<std::string> &names) {
  std::vector<std::string> command{"HMGET", "quendar:{" + map + "}"};
  command.insert(command.end(), names.begin(), names.end());
  Reply reply = client.command(command);
  std::map<std::string, std::string> fields;
  for (std::size_t i = 0; reply && i < reply->elements && i < names.size(); ++i)
    if (reply->element[i]->type == REDIS_REPLY_STRING && reply->element[i]->len > 0)
      fields[names[i]] = std::string(reply->element[i]->str, reply->element[i]->len);
  std::string text;
  for (const auto &[name, value] : fields)
    text += name + "=" + value + "\n";
  return text;
}

// Host a cut off from Redis for `cut`, both sides writing meanwhile (a the names both change
// last, so that its values win); then the heal, and the time until all hold what they should.
Heal partition(Hosts &h, int index, std::chrono::milliseconds cut) {
  const std::string stem = "h" + std::to_string(index) + "_";
  std::vector<std::string> names{stem + "both"};
  std::map<std::string, std::string> expected;
  h.net.cut("a", "redis");
  const auto cutAt = Clock::now();
  Heal heal;
  heal.cutMs = static_cast<long>(cut.count());
  for (int i = 0; i < 8; ++i) {
    const std::string name = stem + "a" + std::to_string(i), value = "from a " + std::to_string(i);
    h.a1->send("QUENDAR SETVAR," + name + "," + value);
    names.push_back(name);
    expected[name] = value;
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = stem + "b" + std::to_string(i), value = "from b " + std::to_string(i);
    h.b1->send("QUENDAR SETVAR," + name + "," + value);
    names.push_back(name);
    expected[name] = value;
  }
  h.b1->run("QUENDAR SETVAR," + stem + "both,from b");
  h.a1->run("QUENDAR SETVAR," + stem + "both,from a");
  expected[stem + "both"] = "from a";
  std::string want;
  for (const auto &[name, value] : expected) {
    want += name + "=" + value + "\n";
    heal.bytes += name.size() + value.size();
  }
  h.a1->settle();
  h.b1->settle();
  std::this_thread::sleep_until(cutAt + cut);

  // Bridge a's lines are read beside the polling: the one that says it is back.
  Clock::time_point healedAt;
  std::atomic<bool> healed{false};
  double backMs = -1;
  std::thread reader([&] {
    std::vector<std::string> before;
    h.bridgeA->awaitLine("in step", &before);
    while (!healed.load())
      std::this_thread::yield();
    backMs = microseconds(Clock::now() - healedAt) / 1000;
  });
  healedAt = Clock::now();
  h.net.heal("a");
  healed.store(true);
  const auto deadline = healedAt + std::chrono::milliseconds(kTimeoutMs);
  while (Clock::now() < deadline) {
    if (hashed(h.client, h.map, names) == want && variablesOf(*h.a1, names) == want &&
        variablesOf(*h.b1, names) == want) {
      heal.convergedMs = microseconds(Clock::now() - healedAt) / 1000;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  heal.backMs = backMs;
  if (heal.convergedMs < 0)
    std::printf("partition %d: no convergence within %d ms\n", index, kTimeoutMs);
  return heal;
}

std::vector<int> numbers(const std::string &list) {
  std::vector<int> out;
  std::istringstream words(list);
  for (std::string word; std::getline(words, word, ',');)
    out.push_back(std::atoi(word.c_str()));
  return out;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::string(argv[1]) == "--round-trips")
    return measureRoundTrips(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (const std::string why = unavailable(); !why.empty()) {
    std::printf("cannot measure: %s\n", why.c_str());
    return 77;
  }
  int rounds = 200, heals = 3, cutMs = 6000;
  std::vector<int> delays, cores;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (i + 1 < argc && word == "--cores")
      cores = numbers(argv[++i]);
    else if (i + 1 < argc && word == "--heals")
      heals = std::atoi(argv[++i]);
    else if (i + 1 < argc && word == "--cut-ms")
      cutMs = std::atoi(argv[++i]);
    else
      positional.push_back(word);
  }
  if (!positional.empty())
    rounds = std::atoi(positional[0].c_str());
  for (std::size_t i = 1; i < positional.size(); ++i)
    delays.push_back(std::atoi(positional[i].c_str()));
  if (delays.empty())
    delays = {0, 20, 50};
  // Redis, two bridges, three scripts, R: cores 1 to 7 (0 left to the rest of the machine).
  if (cores.empty())
    cores = {1, 2, 3, 4, 5, 6, 7};
  if (cores.size() < 7) {
    std::printf("cannot measure: 7 cores needed (Redis, two bridges, three scripts, R), %zu "
                "given\n",
                cores.size());
    return 2;
  }
  // The heals land anywhere in a retry's cycle: each cut is longer by a share of 2.5 s.
  std::mt19937 random(20261231);
  std::printf("delay  M p50  M p99  R p50  R p99  L p50  L p99  1.5R+2L p50  (us; %d rounds)\n",
              rounds);
  std::vector<std::string> lines; // for the reader of figures, after the tables
  std::vector<std::pair<int, Heal>> healed;
  for (const int delay : delays) {
    Hosts h(uniqueName("figures"), Link{delay, 0}, Hosts::Redis::One, cores);
    std::unique_ptr<Host> a2 = h.script("a2", "a");
    const LinkSamples link = measureLink(h, cores[6], rounds);
    const Spread r = spread(link.roundTrips);
    const Spread l = spread(changes(*h.a1, *a2, "local", rounds));
    a2.reset();
    const Spread m = spread(changes(*h.a1, *h.b1, "across", rounds));
    std::printf("%3d ms %6.0f %6.0f %6.0f %6.0f %6.0f %6.0f %12.0f\n", delay, m.p50, m.p99, r.p50,
                r.p99, l.p50, l.p99, 1.5 * r.p50 + 2 * l.p50);
    std::fflush(stdout);
    char line[160];
    std::snprintf(line, sizeof line, "m %d %.1f %.1f %.1f %.1f %.1f %.1f", delay, m.p50, m.p99,
                  r.p50, r.p99, l.p50, l.p99);
    lines.push_back(line);
    // The bulk SET took a round trip more than its bytes' time on the wire.
    const double usPerByte =
        link.bulkUs > r.p50 && link.bulkBytes > 0 ? (link.bulkUs - r.p50) / link.bulkBytes : -1;
    for (int i = 0; i < heals; ++i) {
      const auto cut = std::chrono::milliseconds(cutMs + static_cast<int>(random() % 2500));
      const Heal heal = partition(h, i, cut);
      const double transferUs = usPerByte < 0 ? -1 : usPerByte * static_cast<double>(heal.bytes);
      std::snprintf(line, sizeof line, "heal %d %ld %.1f %.1f %.1f %.1f %zu", delay, heal.cutMs,
                    heal.backMs, heal.convergedMs, r.p50, transferUs, heal.bytes);
      lines.push_back(line);
      healed.emplace_back(delay, heal);
    }
  }
  if (!healed.empty()) {
    std::printf("\ndelay  cut ms  back ms  converged ms  (after the heal; %d partitions a delay)\n",
                heals);
    for (const auto &[delay, heal] : healed)
      std::printf("%3d ms %7ld %8.0f %13.0f\n", delay, heal.cutMs, heal.backMs, heal.convergedMs);
  }
  std::printf("\n");
  for (const std::string &line : lines)
    std::printf("%s\n", line.c_str());
  return 0;
}
