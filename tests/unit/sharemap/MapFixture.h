// Test fixture for the map: participants with forms of their own, raw views of the sections, and
// map names unique per run.
#pragma once

#include "platform/Faults.h"
#include "platform/MessageLoop.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "sharemap/RkShareMap.h"
#include "tests/support/Support.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace maptest {

using test::pump;
using test::uniqueName;

// One participant: a form of its own with a map, counting the map's events.
struct Participant {
  explicit Participant(const std::string &name, std::uint32_t maxSize = 4096) {
    form = std::make_unique<vcl::TForm>(nullptr);
    map = new TRkShareMap(form.get());
    map->OnChange = [this](vcl::TObject *) { ++changes; };
    map->OnAppListChange = [this](vcl::TObject *) { ++appListChanges; };
    map->SetMapName(name);
    map->SetMaxSize(maxSize);
  }

  std::string entry() const { return vcl::uintToStr(map->OwnerWindow()); }
  std::vector<std::string> appList() const { return sharemap::linesOf(map->AppList()); }

  std::unique_ptr<vcl::TForm> form; // frees the map
  TRkShareMap *map;
  int changes = 0;
  int appListChanges = 0;
};

inline std::vector<std::string> sorted(std::vector<std::string> entries) {
  vcl::TStringList list;
  list.SetSorted(true);
  for (std::string &e : entries)
    list.Add(std::move(e));
  return sharemap::linesOf(list);
}

// A raw view of a named section, as another program would see it.
struct RawSection {
  explicit RawSection(const std::string &name, std::uint32_t capacity = 4096)
      : section(platform::Section::createOrOpen(name, capacity)),
        view(platform::SectionView::map(section)), name_(name) {}
  std::string text() const { return std::string(view.data(), strnlen(view.data(), view.size())); }
  void write(const std::string &text) { std::memcpy(view.data(), text.c_str(), text.size() + 1); }
  // Writes a map's variable section as a participant that keeps no journal does: under the map's
  // mutex, counted as a change where the mutex keeps a count. Then only a look at the text tells
  // the map's writers that it changed.
  void writeAsPeer(std::string_view bytes) {
    platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(sharemap::mutexName(name_));
    ASSERT_TRUE(mutex);
    ASSERT_NE(mutex.wait(), platform::WaitResult::Failed);
    mutex.countChange();
    std::memcpy(view.data(), bytes.data(), std::min(bytes.size(), view.size()));
    if (bytes.size() < view.size())
      view.data()[bytes.size()] = '\0';
    mutex.release();
  }

  platform::Section section;
  platform::SectionView view;

private:
  std::string name_;
};

class MapTest : public ::testing::Test {
protected:
  void TearDown() override { platform::clearFaults(); }
};

} // namespace maptest
