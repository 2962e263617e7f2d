// A change from a program through the C API to another program: quendar_set in the writer,
// quendar_wait and quendar_dispatch in each reader, which stamps the record of the write.
#include "bench/ApiRoles.h"

#include "platform/ChildProcess.h"
#include "platform/Library.h"
#include "quendar/quendar.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace bench {
namespace {

// Waits, up to `limitMs`, for `done()`, handling the map's messages meanwhile.
bool waitWhileDispatching(quendar_map *map, const std::function<bool()> &done, int limitMs) {
  const std::uint64_t deadline = now() + static_cast<std::uint64_t>(limitMs) * kMs;
  const quendar_change *changes = nullptr;
  size_t count = 0;
  while (!done()) {
    if (now() > deadline)
      return false;
    quendar_wait(map, 2);
    quendar_dispatch(map, &changes, &count);
  }
  return true;
}

quendar_map *open(const Args &args, std::uint32_t createSize) {
  quendar_map *map = nullptr;
  if (quendar_open(args.text("map").c_str(), createSize, &map) != QUENDAR_OK)
    std::fprintf(stderr, "bench: %s\n", quendar_error_message());
  return map;
}

std::size_t participants(quendar_map *map) {
  quendar_participant *list = nullptr;
  size_t count = 0;
  quendar_participants(map, &list, &count);
  quendar_free(list);
  return count;
}

// Sets the `lines` (NAME=VALUE) in one write, says it is ready and waits, up to `limitMs`, for its
// `readers` to join and be ready; closes the map and says why when that fails.
bool fillAndAwaitReaders(quendar_map *map, const std::vector<std::string> &lines, Shared &sh,
                         std::uint64_t readers, int limitMs) {
  std::vector<std::string> names, values;
  for (const std::string &line : lines) {
    names.emplace_back(sharemap::nameOf(line));
    values.emplace_back(sharemap::valueOf(line));
  }
  std::vector<const char *> namePointers, valuePointers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    namePointers.push_back(names[i].c_str());
    valuePointers.push_back(values[i].c_str());
  }
  if (quendar_set_many(map, namePointers.data(), valuePointers.data(), names.size()) !=
      QUENDAR_OK) {
    std::fprintf(stderr, "bench: %s\n", quendar_error_message());
    quendar_close(map);
    return false;
  }
  sh.ready.fetch_add(1);
  if (!waitWhileDispatching(
          map, [&] { return participants(map) == readers + 1 && sh.ready.load() == readers + 1; },
          limitMs)) {
    std::fprintf(stderr, "bench: the readers did not join\n");
    quendar_close(map);
    return false;
  }
  return true;
}

// Creates the map with the text of `--size` bytes (one write), waits for `--readers` to join,
// then sets the variable seq `--count` times, paced, stamping before and after each quendar_set.
int apiWriter(const Args &args, Shared &sh) {
  const std::uint64_t readers = args.number("readers", 1);
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  quendar_map *map = open(args, capacityFor(args.number("size")));
  if (!map)
    return 3;
  if (!fillAndAwaitReaders(map, mapLines(args.number("size")), sh, readers, 20000))
    return 3;
  waitWhileDispatching(
      map, [] { return false; }, 20); // let the readers settle into their waits
  Pacer pacer(args.number("pace-ns", 200000));
  const quendar_change *changes = nullptr;
  size_t none = 0;
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    quendar_dispatch(map, &changes, &none);
    pacer.wait();
    sh.sent[seq] = now();
    quendar_set(map, "seq", seqValue(seq).c_str());
    sh.sentEnd[seq] = now();
  }
  waitWhileDispatching(
      map, [&] { return sh.finished.load() >= readers || sh.stop.load() != 0; }, 5000);
  quendar_close(map);
  return 0;
}

// Joins the map and stamps each record of seq with the sequence number it carries; ends once it
// saw the last one, or when told to.
int apiReader(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  const std::uint64_t count = args.number("count");
  quendar_map *map = open(args, 0);
  if (!map)
    return 3;
  std::uint64_t last = 0, events = 0;
  bool sawLast = false;
  sh.ready.fetch_add(1);
  const std::uint64_t cpuStart = threadCpuNow();
  while (!sawLast && sh.stop.load() == 0) {
    if (quendar_wait(map, 100) != QUENDAR_OK)
      continue;
    const quendar_change *changes = nullptr;
    size_t n = 0;
    quendar_dispatch(map, &changes, &n);
    const std::uint64_t t = now();
    for (size_t i = 0; i < n; ++i) {
      const quendar_change &c = changes[i];
      std::uint64_t seq = 0;
      if (!c.name || std::strcmp(c.name, "seq") != 0 || !c.value ||
          !parseSeq(c.value, std::strlen(c.value), seq) || seq >= kMaxSeq)
        continue;
      ++events;
      if (sh.received[index][seq] == 0)
        sh.received[index][seq] = t;
      last = seq;
      sawLast = sawLast || seq + 1 == count;
    }
  }
  sh.slots[index].v[kCpuNs] = threadCpuNow() - cpuStart;
  sh.slots[index].v[kEvents] = events;
  sh.slots[index].v[kLast] = last;
  sh.finished.fetch_add(1);
  quendar_close(map);
  return 0;
}

// ---- flat cost: maps of many variables, one changed per write ---------------------------------

// The C API's writer of a flat-cost cell: the map of `--vars` variables in one quendar_set_many,
// its `--readers` joined, then the writes of flatWrites through quendar_set.
int flatApiWriter(const Args &args, Shared &sh) {
  const std::uint64_t readers = args.number("readers", 1);
  const bool middle = args.has("middle");
  quendar_map *map = open(args, flatCapacity(args.number("vars")));
  if (!map)
    return 3;
  if (!fillAndAwaitReaders(map, flatLines(args.number("vars"), middle), sh, readers, 60000))
    return 3;
  waitWhileDispatching(
      map, [] { return false; }, 20);
  const quendar_change *changes = nullptr;
  size_t none = 0;
  flatWrites(
      sh, args, [&](std::uint64_t seq) { quendar_set(map, "seq", flatValue(seq, middle).c_str()); },
      [&] { quendar_dispatch(map, &changes, &none); });
  quendar_close(map);
  return 0;
}

// The C API's reader of a flat-cost cell, asleep in poll on the map's descriptor: it stamps when
// poll woke it (`dispatched`) and when quendar_dispatch handed it the record of seq (`received`).
int flatApiReader(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  quendar_map *map = open(args, 0);
  if (!map)
    return 3;
  int fd = -1;
  quendar_fileno(map, &fd);
  std::uint64_t events = 0;
  sh.ready.fetch_add(1);
  while (sh.stop.load() == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const std::uint64_t woke = now();
    const quendar_change *changes = nullptr;
    size_t n = 0;
    quendar_dispatch(map, &changes, &n);
    const std::uint64_t t = now();
    for (size_t i = 0; i < n; ++i) {
      std::uint64_t seq = 0;
      const quendar_change &c = changes[i];
      if (!c.name || std::strcmp(c.name, "seq") != 0 || !c.value || std::strlen(c.value) < 8 ||
          !parseSeq(c.value, 8, seq) || seq >= kMaxSeq)
        continue;
      ++events;
      if (sh.received[index][seq] == 0) {
        sh.received[index][seq] = t;
        if (index == 0)
          sh.dispatched[seq] = woke;
      }
    }
  }
  sh.slots[index].v[kEvents] = events;
  quendar_close(map);
  return 0;
}

// Python's writer of a flat-cost cell: bench/flat_writer.py on python/quendar and this build's
// libquendar, in place of this process (so on its cores), told where in the shared file to stamp.
int flatPythonWriter(const Args &args, Shared &sh) {
  const std::string script = std::string(QUENDAR_SOURCE_DIR) + "/bench/flat_writer.py";
  setenv("PYTHONPATH", (std::string(QUENDAR_SOURCE_DIR) + "/python").c_str(), 1);
  setenv("QUENDAR_LIBRARY", (platform::executableDirectory() + "/libquendar.so").c_str(), 1);
  auto at = [&](const void *field) {
    return std::to_string(static_cast<const char *>(field) - reinterpret_cast<const char *>(&sh));
  };
  std::vector<std::string> line = {
      "python3",     script,
      "--shared",    args.text("shared"),
      "--map",       args.text("map"),
      "--vars",      args.text("vars"),
      "--capacity",  std::to_string(flatCapacity(args.number("vars"))),
      "--readers",   args.text("readers", "1"),
      "--middle",    args.has("middle") ? "1" : "0",
      "--count",     std::to_string(std::min<std::uint64_t>(args.number("count"), kMaxSeq)),
      "--budget-ms", args.text("budget-ms", "2000"),
      "--ready",     at(&sh.ready),
      "--sent",      at(sh.sent),
      "--sent-end",  at(sh.sentEnd)};
  std::vector<char *> argv;
  for (std::string &word : line)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execvp("python3", argv.data());
  std::fprintf(stderr, "bench: python3: %s\n", std::strerror(errno));
  return 3;
}

// `quendar watch --json` as a flat-cost cell's reader: the tool beside the harness, its lines
// read as they come; each record of seq is stamped when its line was read.
int flatWatchReader(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  platform::ChildProcess watch = platform::ChildProcess::spawn(
      {platform::executableDirectory() + "/quendar", "watch", "--json", args.text("map")});
  if (!watch)
    return 3;
  sh.ready.fetch_add(1);
  std::string line;
  const std::string key = "\"name\":\"seq\"", value = "\"value\":\"";
  while (sh.stop.load() == 0) {
    if (!watch.readLine(line, 100))
      continue;
    const std::uint64_t t = now();
    const std::size_t at = line.find(value);
    std::uint64_t seq = 0;
    if (line.find(key) == std::string::npos || at == std::string::npos ||
        line.size() < at + value.size() + 8 || !parseSeq(line.data() + at + value.size(), 8, seq) ||
        seq >= kMaxSeq)
      continue;
    if (sh.received[index][seq] == 0)
      sh.received[index][seq] = t;
  }
  watch.interrupt();
  if (watch.wait(2000) < 0)
    watch.kill();
  return 0;
}

// ---- one writer, several maps: what a post costs when a writer has more targets than it keeps ---

// The cell's own session (`--session`), set before the first platform call: its window handles
// start from 1, so that the participant lists of its maps hold as many as the cell needs.
std::vector<quendar_map *> openMaps(const Args &args, std::uint32_t createSize) {
  setenv("XDG_RUNTIME_DIR", args.text("session").c_str(), 1);
  std::vector<quendar_map *> maps;
  for (std::uint64_t m = 0; m < args.number("maps"); ++m) {
    quendar_map *map = nullptr;
    const std::string name = args.text("map") + "-" + std::to_string(m);
    if (quendar_open(name.c_str(), createSize, &map) != QUENDAR_OK) {
      std::fprintf(stderr, "bench: %s: %s\n", name.c_str(), quendar_error_message());
      break;
    }
    maps.push_back(map);
  }
  return maps;
}

void closeMaps(std::vector<quendar_map *> &maps) {
  for (quendar_map *map : maps)
    quendar_close(map);
}

// Takes whatever came for any of `maps`, waiting up to `timeoutMs` for it; the records it found.
std::size_t dispatchAll(const std::vector<quendar_map *> &maps, int timeoutMs) {
  std::vector<pollfd> fds;
  for (quendar_map *map : maps) {
    int fd = -1;
    quendar_fileno(map, &fd);
    fds.push_back({fd, POLLIN, 0});
  }
  ::poll(fds.data(), fds.size(), timeoutMs);
  std::size_t records = 0;
  for (quendar_map *map : maps) {
    const quendar_change *changes = nullptr;
    size_t n = 0;
    quendar_dispatch(map, &changes, &n);
    records += n;
  }
  return records;
}

// Creates `--maps` maps, waits until each has `--readers` others, then `--count` times sets seq in
// each map in turn, stamping each set (write k, map m: stamp k x maps + m), with `--gap-ns`
// between the rounds of sets so that every reader is asleep again when the next one comes.
int mapsWriter(const Args &args, Shared &sh) {
  const std::uint64_t readers = args.number("readers");
  std::vector<quendar_map *> maps = openMaps(args, 4096);
  if (maps.size() != args.number("maps"))
    return 3;
  for (quendar_map *map : maps)
    quendar_set(map, "seq", "--------");
  sh.ready.fetch_add(1);
  const std::uint64_t deadline = now() + 120000 * kMs;
  for (bool all = false; !all && now() < deadline;) {
    dispatchAll(maps, 5);
    all = sh.ready.load() == readers + 1;
    for (quendar_map *map : maps)
      all = all && participants(map) == readers + 1;
  }
  if (now() >= deadline) {
    std::fprintf(stderr, "bench: the readers did not join every map\n");
    return 3;
  }
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq / maps.size());
  const std::uint64_t gap = args.number("gap-ns");
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    dispatchAll(maps, 0);
    sleepUntil(now() + gap);
    for (std::size_t m = 0; m < maps.size(); ++m) {
      const std::size_t stamp = seq * maps.size() + m;
      sh.sent[stamp] = now();
      quendar_set(maps[m], "seq", seqValue(seq).c_str());
      sh.sentEnd[stamp] = now();
    }
  }
  closeMaps(maps);
  return 0;
}

// Joins every map of the cell and takes what comes, asleep in poll between changes, until told.
int mapsReader(const Args &args, Shared &sh) {
  std::vector<quendar_map *> maps = openMaps(args, 0);
  if (maps.size() != args.number("maps"))
    return 3;
  sh.ready.fetch_add(1);
  std::uint64_t records = 0;
  while (sh.stop.load() == 0)
    records += dispatchAll(maps, 100);
  sh.slots[args.number("index")].v[kEvents] = records;
  closeMaps(maps);
  return 0;
}

const Role kApiRoles[] = {
    {"flat-api-writer", flatApiWriter, "map vars readers middle count budget-ms burst pace-ns"},
    {"flat-api-reader", flatApiReader, "map index"},
    {"flat-py-writer", flatPythonWriter, "map vars readers middle count budget-ms pace-ns"},
    {"flat-watch-reader", flatWatchReader, "map index"},
    {"maps-writer", mapsWriter, "session map maps readers count gap-ns"},
    {"maps-reader", mapsReader, "session map maps index"},
    {"api-writer", apiWriter, "map size count readers pace-ns"},
    {"api-reader", apiReader, "map size count index"},
};

} // namespace

std::span<const Role> apiRoles() { return kApiRoles; }

} // namespace bench
