// Map behaviour that rests on facts of the POSIX backend: a section is exactly the size its
// creator chose (Windows rounds it up to whole pages), and the warning box writes to stderr.
#include "MapFixture.h"

#include "platform/Error.h"
#include "platform/posix/SystemCalls.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {
using namespace maptest;

TEST_F(MapTest, WritesAreHeldToTheRealSizeOfTheSection) {
  const std::string name = uniqueName("realsize");
  Participant small(name, 64);
  small.map->SetValue("a", "1");
  small.map->Open();
  Participant big(name, 4096);
  big.map->Open();
  EXPECT_EQ(big.map->MaxSize(), 4096u);
  try {
    big.map->SetValue("a", std::string(100, 'w'));
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_STREQ(e.what(), "Can't write Strings. Strings are too large!");
  }
  EXPECT_EQ(RawSection(name).text(), "a=1\r\n"); // never a cut text
}

TEST_F(MapTest, LoadedWarnsAboutTheDefaultName) {
  vcl::TForm form(nullptr);
  auto *unnamed = new TRkShareMap(&form);
  unnamed->SetAutoOpen(false);
  ::testing::internal::CaptureStderr();
  unnamed->Loaded();
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("RkShareMap name error!"), std::string::npos);
  EXPECT_NE(shown.find("You must change the 'MapName' property to ensure the name is unique for "
                       "this map.\nThe name has to be the same in all applications that will share "
                       "the map.\nYou can use any characters except backslash '\\' (max. 245 "
                       "characters)."),
            std::string::npos);
  EXPECT_FALSE(unnamed->Active());
}

// A full session directory: whichever object finds no room, the message names the cause and the
// directory; any other failure keeps the fixed message of its step, with the reason after it.
TEST_F(MapTest, AFullSessionDirectoryIsNamed) {
  const std::string full = std::string("No space left in the session directory ") +
                           std::getenv("XDG_RUNTIME_DIR") + "/quendar";
  struct Row {
    const char *what;
    bool atConstruction; // the window's mailbox; else the n-th such call of Open
    const char *call;
    int nth;
    int code;
    std::string message;
  };
  const Row rows[] = {
      {"window", true, "posix_fallocate", 1, ENOSPC, full},
      {"variable section", false, "posix_fallocate", 1, ENOSPC, full},
      {"mutex", false, "posix_fallocate", 2, ENOSPC, full},
      {"participant section", false, "posix_fallocate", 3, EDQUOT, full},
      {"table of messages", false, "pwrite", 1, ENOSPC, full},
      {"variable section, another cause", false, "posix_fallocate", 1, EIO,
       "Unable to create file mapping!"},
      {"mutex, another cause", false, "posix_fallocate", 2, EIO, "Unable to create Mutex!"},
      {"table of messages, another cause", false, "pwrite", 1, EIO, "Could not create message!"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Participant> p;
    if (!row.atConstruction)
      p = std::make_unique<Participant>(uniqueName("full"));
    ASSERT_TRUE(platform::posix::failNthSystemCall(row.call, row.nth, row.code));
    try {
      if (row.atConstruction)
        p = std::make_unique<Participant>(uniqueName("full"));
      else
        p->map->Open();
      ADD_FAILURE() << "no exception";
    } catch (const vcl::Exception &e) {
      if (row.code == ENOSPC || row.code == EDQUOT)
        EXPECT_EQ(e.Message, row.message);
      else
        EXPECT_EQ(e.Message.rfind(row.message + " (", 0), 0u) << e.Message;
    }
    EXPECT_FALSE(platform::posix::systemCallFaultPending());
    platform::posix::clearSystemCallFaults();
  }
}

TEST_F(MapTest, EveryNameOfUpTo245BytesWorks) {
  // Escaped, these make file names far over the limit of one.
  for (char fill : {'/', '%', '.'}) {
    SCOPED_TRACE(fill);
    std::string name = std::string(1, fill) + uniqueName("long");
    name.resize(245, fill);
    Participant writer(name), reader(name);
    writer.map->Open();
    reader.map->Open();
    ASSERT_TRUE(writer.map->Active() && reader.map->Active());
    pump();
    writer.map->SetValue("a", "1");
    pump();
    EXPECT_EQ(reader.map->GetValue("a"), "1");
  }
}

} // namespace

namespace {
// A participant whose window's files were damaged can be told nothing: the write fails, saying
// whom it reached and why the rest were not told, after telling everyone else.
TEST_F(MapTest, AWriteThatAParticipantWithDamagedFilesCannotHearFailsWithTheReason) {
  const std::string name = uniqueName("damaged");
  Participant writer(name), healthy(name), damaged(name);
  const std::string locator = platform::namedObjectsDirectory() + "/w." + damaged.entry();
  ASSERT_EQ(::truncate(locator.c_str(), 0), 0);
  writer.map->Open();
  healthy.map->Open();
  damaged.map->Open();
  try {
    writer.map->SetValue("colour", "red");
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_EQ(
        std::string(e.what()),
        "The change reached 1 of 2 other participants; the rest were not told: read: " + locator +
            " holds no locator of window " + damaged.entry() + " (0 bytes): Invalid argument (22)");
  }
  pump();
  EXPECT_EQ(healthy.map->GetValue("colour"), "red");
}
} // namespace
