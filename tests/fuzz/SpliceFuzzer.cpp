// The map's splices under arbitrary runs of writes: writers with the journal and without it,
// single changes and batches, the readers told at arbitrary moments. Whatever the run, every
// participant must end with the list that a whole load of the section gives, and the records of a
// reader with the journal, replayed on where they started, must give its variables.
// An input is a run of records of three bytes and a value: op, name, length, then that many bytes.
//   op % 8 == 0-2: SetValue by the writer with the journal; 3-4: by the one without;
//            5: a batch of the next (name % 4 + 2) records' changes, by one or the other;
//            6-7: every participant takes in what it was told so far.
// Names are drawn from a few, in both cases, so that changes meet the same variables; a value's
// CR and LF become other bytes, since a map refuses them, and so does NUL, which no caller can
// pass. The map is large enough for every variable, so that no write fails.
#include "Session.h"
#include "platform/MessageLoop.h"
#include "platform/Section.h"
#include "sharemap/Changes.h"
#include "sharemap/MapFormat.h"
#include "sharemap/RkShareMap.h"
#include "tests/support/Variables.h"
#include "vcl/Forms.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSize = 1 << 14;
const char *const kMap = "fuzz-splice";

void check(bool holds, const char *what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

void pump() {
  for (int i = 0; i < 64 && platform::dispatchPendingMessages() > 0; ++i) {
  }
}

struct Participant {
  explicit Participant(bool hints) : form(std::make_unique<vcl::TForm>(nullptr)) {
    map = new TRkShareMap(form.get());
    map->SetMapName(kMap);
    map->SetMaxSize(kSize);
    map->SetHints(hints);
    map->Open();
  }
  std::unique_ptr<vcl::TForm> form; // frees the map
  TRkShareMap *map;
};

std::string nameOf(std::uint8_t byte) {
  static const char *const kNames[] = {"alpha", "Alpha", "b", "B", "c", "delta", "e", "f",
                                       "g",     "h",     "i", "j", "k", "l",     "m", "n"};
  return kNames[byte % 16];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::useSessionOfItsOwn();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Participant ours(true), plain(false), reader(true), plainReader(false);
  pump();
  sharemap::ChangeQueue records;
  reader.map->ChangeRecords = &records;
  std::map<std::string, std::string> replayed =
      test::variablesOf(sharemap::linesOf(reader.map->MapStrings()));

  using Change = std::pair<std::string, std::string>;
  const auto changeAt = [&](std::size_t &at, Change &change) {
    if (size - at < 3)
      return false;
    const std::uint8_t name = data[at + 1];
    std::size_t length = data[at + 2] % 48;
    at += 3;
    length = std::min(length, size - at);
    std::string value(reinterpret_cast<const char *>(data) + at, length);
    at += length;
    for (char &c : value)
      if (c == '\r' || c == '\n' || c == '\0')
        c = '_';
    change = {nameOf(name), value};
    return true;
  };
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t op = data[at] % 8;
    Change change;
    if (op <= 4) {
      if (!changeAt(at, change))
        break;
      (op <= 2 ? ours : plain).map->SetValue(change.first, change.second);
    } else if (op == 5) {
      if (size - at < 2)
        break;
      const std::size_t count = data[at + 1] % 4 + 2u;
      at += 2;
      std::vector<Change> batch;
      while (batch.size() < count && changeAt(at, change))
        batch.push_back(change);
      (count % 2 ? ours : plain).map->SetValues(batch);
    } else {
      ++at;
      pump();
    }
  }
  pump();

  const platform::Section section = platform::Section::openExisting(kMap);
  const platform::SectionView view = platform::SectionView::map(section);
  check(static_cast<bool>(view), "the map's section is there");
  const std::vector<std::string> whole =
      sharemap::variableLines(sharemap::sectionText(view.data(), view.size()), view.size());
  check(sharemap::linesOf(ours.map->MapStrings()) == whole,
        "the writer of ours holds the whole load");
  check(sharemap::linesOf(plain.map->MapStrings()) == whole,
        "the writer without the journal holds it");
  check(sharemap::linesOf(reader.map->MapStrings()) == whole,
        "the reader of ours holds the whole load");
  check(sharemap::linesOf(plainReader.map->MapStrings()) == whole,
        "the reader without the journal holds it");
  test::replay(replayed, records.take());
  check(replayed == test::variablesOf(whole), "the reader's records replay to its variables");
  reader.map->ChangeRecords = nullptr;
  return 0;
}
