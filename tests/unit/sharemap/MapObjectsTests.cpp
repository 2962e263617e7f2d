// A map's named objects as one holding: an opening that fails at any step holds what the steps
// before it made, exactly, and a look from outside never makes anything.
#include "platform/Faults.h"
#include "platform/Section.h"
#include "sharemap/MapFormat.h"
#include "sharemap/MapObjects.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Service;
using test::uniqueName;

class MapObjectsTest : public ::testing::Test {
protected:
  void TearDown() override { platform::clearFaults(); }
};

bool exists(const std::string &section) {
  return static_cast<bool>(platform::Section::openExisting(section));
}

// Each step that can fail, in order; `made` is how many of the map's two sections exist once it
// failed (held by the leftovers, and by nothing else).
TEST_F(MapObjectsTest, AnOpeningThatFailsHoldsOnlyWhatTheStepsBeforeMade) {
  struct Row {
    Service service;
    int nth;
    const char *message;
    int made;
  };
  const Row rows[] = {
      {Service::SectionCreate, 1, "Unable to create file mapping!", 0},
      {Service::ViewMap, 1, "Unable to map view of buffer!", 1},
      {Service::MessageRegister, 1, "Could not create message!", 1},
      {Service::MutexCreate, 1, "Unable to create Mutex!", 1},
      {Service::SectionCreate, 2, "Unable to create file mapping!", 1},
      {Service::ViewMap, 2, "Unable to map view of buffer!", 2},
      {Service::MessageRegister, 2, "Could not create message!", 2},
  };
  for (const Row &row : rows) {
    const std::string name = uniqueName("objects");
    sharemap::Leftovers leftovers;
    platform::failNthCall(row.service, row.nth, 12);
    try {
      sharemap::MapObjects::open(name, 4096, leftovers);
      ADD_FAILURE() << row.message << ": no exception";
    } catch (const vcl::Exception &e) {
      EXPECT_EQ(std::string(e.what()).rfind(row.message, 0), 0u) << e.what();
    }
    platform::clearFaults();
    EXPECT_EQ(leftovers.empty(), row.made == 0) << row.message;
    EXPECT_EQ(exists(name), row.made >= 1) << row.message;
    EXPECT_EQ(exists(sharemap::participantSectionName(name)), row.made >= 2) << row.message;

    leftovers.release();
    EXPECT_TRUE(leftovers.empty());
    EXPECT_FALSE(exists(name)) << row.message << ": released, yet still there";
    sharemap::Leftovers none;
    const sharemap::MapObjects fresh = sharemap::MapObjects::open(name, 4096, none);
    EXPECT_TRUE(fresh);
    EXPECT_FALSE(fresh.existed()) << row.message << ": something outlived the release";
    EXPECT_TRUE(none.empty());
  }
}

TEST_F(MapObjectsTest, AnOpenMapHoldsEverythingUntilClosed) {
  const std::string name = uniqueName("objects");
  sharemap::Leftovers leftovers;
  // Sizes of whole pages: Windows rounds a section up to them.
  sharemap::MapObjects first = sharemap::MapObjects::open(name, 8192, leftovers);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first.existed());
  EXPECT_EQ(first.variables().size(), 8192u);
  EXPECT_GE(first.participants().size(), sharemap::kParticipantSectionSize);
  EXPECT_NE(first.syncMessage(), 0u);
  EXPECT_NE(first.handlesMessage(), first.syncMessage());

  // A second holder joins the same objects, with the size their creator chose.
  sharemap::MapObjects second = sharemap::MapObjects::open(name, 4096, leftovers);
  EXPECT_TRUE(second.existed());
  EXPECT_EQ(second.variables().size(), 8192u);
  EXPECT_EQ(second.syncMessage(), first.syncMessage());
  first.variables().data()[0] = 'x';
  EXPECT_EQ(second.variables().data()[0], 'x');

  first.close();
  EXPECT_FALSE(first);
  EXPECT_TRUE(exists(name));
  second = sharemap::MapObjects(); // moved over: the old holding is released
  EXPECT_FALSE(exists(name));
  EXPECT_FALSE(exists(sharemap::participantSectionName(name)));
}

TEST_F(MapObjectsTest, ALookNeverMakesAMap) {
  const std::string name = uniqueName("look");
  EXPECT_FALSE(sharemap::MapObjects::look(name));
  EXPECT_FALSE(exists(name));

  // A map whose participant section is not made yet is seen with an empty one.
  platform::Section half = platform::Section::createOrOpen(name, 4096);
  sharemap::MapObjects looked = sharemap::MapObjects::look(name);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked.variables().size(), 4096u);
  EXPECT_FALSE(looked.participants());
  EXPECT_TRUE(looked.mutex());
  EXPECT_EQ(looked.syncMessage(), 0u);
  EXPECT_FALSE(exists(sharemap::participantSectionName(name)));

  sharemap::Leftovers leftovers;
  const sharemap::MapObjects whole = sharemap::MapObjects::open(name, 4096, leftovers);
  EXPECT_TRUE(sharemap::MapObjects::look(name).participants());

  platform::failNthCall(Service::ViewMap, 1, 12);
  try {
    sharemap::MapObjects::look(name);
    ADD_FAILURE() << "no exception";
  } catch (const sharemap::MapUnreadable &e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot map the map '" + name + "': ", 0), 0u)
        << e.what();
  }
}

} // namespace
