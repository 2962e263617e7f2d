// Named sections: existed or new, the creator's size, zero fill, sharing between processes, and
// the lifetime (held while anyone holds it, a dead holder's hold gone, removed with the last one).
#include "tests/support/Harness.h"

#include "platform/Section.h"

#include <algorithm>
#include <cstring>

using platform::Error;
using platform::Section;
using platform::SectionView;

namespace {

// An empty range also satisfies all_of, so callers check the view, and usually its size, before
// they rely on this.
bool allZero(const SectionView &view) {
  return std::all_of(view.data(), view.data() + view.size(), [](char c) { return c == 0; });
}

// A held section with its view, failing the test when either cannot be had.
struct Mapped {
  // Members are destroyed in reverse order, so the view goes first and the hold on the name after
  // it.
  Section section;
  SectionView view;
};
// It returns a value, which rules out the ASSERT macros here. A failure is recorded and the caller
// still gets a Mapped, perhaps with an empty view, so callers test the view before they touch its
// data.
Mapped openMapped(const std::string &name, std::uint32_t capacity) {
  Error error;
  Mapped m;
  m.section = Section::createOrOpen(name, capacity, &error);
  EXPECT_TRUE(m.section) << error.text();
  if (m.section) {
    m.view = SectionView::map(m.section, &error);
    EXPECT_TRUE(m.view) << error.text();
  }
  return m;
}

} // namespace

PLATFORM_CHILD(sectionOpen) {
  // args: name capacity. Reports what it found, then writes its own text.
  Mapped m = openMapped(args.at(0), static_cast<std::uint32_t>(std::stoul(args.at(1))));
  if (!m.view)
    return 1;
  // The data is read as a C string before the child overwrites it. A zero-filled section prints as
  // nothing, which gives "new 4096 " with a trailing space.
  test::say(std::string(m.section.alreadyExisted() ? "existed" : "new") + " " +
            std::to_string(m.view.size()) + " " + m.view.data());
  // The copy comes before "written" is said, so a parent that has read that line can expect the
  // text in its own view.
  std::strcpy(m.view.data(), "from the child");
  test::say("written");
  // Blocking here keeps m alive. The parent ends it either by closing the input, which leads to
  // exit code 0, or by a kill, after which no destructor runs.
  std::string line;
  test::hear(line); // holds the section until told (or killed)
  return 0;
}

TEST(Section, NewIsZeroFilledAndLaterOpenersShareItWithTheCreatorsSize) {
  const std::string name = test::uniqueName("section");
  Mapped first = openMapped(name, 8192);
  ASSERT_TRUE(first.view);
  EXPECT_FALSE(first.section.alreadyExisted());
  ASSERT_EQ(first.view.size(), 8192u);
  EXPECT_TRUE(allZero(first.view));
  std::strcpy(first.view.data(), "from the creator");

  // A larger capacity does not grow it; a smaller one does not shrink it.
  for (std::uint32_t capacity : {65536u, 4096u}) {
    // Each later opener is gone before the next iteration, while first holds the section
    // throughout. Both 65536 and 4096 must therefore yield the creator's 8192.
    Mapped later = openMapped(name, capacity);
    ASSERT_TRUE(later.view);
    EXPECT_TRUE(later.section.alreadyExisted());
    EXPECT_EQ(later.view.size(), 8192u);
    EXPECT_STREQ(later.view.data(), "from the creator");
  }
}

TEST(Section, NamesAreCaseSensitiveAndDistinctNamesAreDistinctSections) {
  const std::string name = test::uniqueName("Case");
  Mapped upper = openMapped(name, 4096);
  // The capital in "Case" makes the lowercased copy a different name.
  std::string lowerName = name;
  std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);
  Mapped lower = openMapped(lowerName, 4096);
  ASSERT_TRUE(upper.view && lower.view);
  EXPECT_FALSE(lower.section.alreadyExisted());
  // If both names led to one section, the 'U' written here would show up in the lower view instead
  // of 0.
  upper.view.data()[0] = 'U';
  EXPECT_EQ(lower.view.data()[0], 0);
}

TEST(Section, TheLastReleaseRemovesItAndViewsOutliveTheirHold) {
  const std::string name = test::uniqueName("section");
  // Two openers in one process count as two separate holds, which is what lets a close below
  // without freeing the name.
  Mapped a = openMapped(name, 4096);
  Mapped b = openMapped(name, 4096);
  ASSERT_TRUE(a.view && b.view);
  std::strcpy(a.view.data(), "kept");

  a.section.close(); // b still holds it
  EXPECT_STREQ(a.view.data(), "kept") << "a view stays usable after its section's close";
  Mapped c = openMapped(name, 4096);
  ASSERT_TRUE(c.view);
  EXPECT_TRUE(c.section.alreadyExisted());
  EXPECT_STREQ(c.view.data(), "kept");

  // Assigning an empty Mapped drops hold and view together. As a's hold is already closed, these
  // are the last two, and only a's view remains to be unmapped.
  b = {};
  c = {};
  a.view.unmap();
  // The doubled size tells a new section from the old one: a leftover would report 4096 bytes and
  // still contain "kept".
  Mapped d = openMapped(name, 2 * 4096);
  ASSERT_TRUE(d.view);
  EXPECT_FALSE(d.section.alreadyExisted());
  EXPECT_EQ(d.view.size(), 2 * 4096u);
  EXPECT_TRUE(allZero(d.view));
}

TEST(Section, SizeZeroFailsAndHoldsNothing) {
  const std::string name = test::uniqueName("section");
  Error error;
  // The failed object stays in scope while the name is opened again below, so a hold hidden in it
  // would make the later opener report that the section existed.
  Section none = Section::createOrOpen(name, 0, &error);
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.alreadyExisted());
  EXPECT_NE(error.code, 0);
  Mapped later = openMapped(name, 4096);
  EXPECT_FALSE(later.section.alreadyExisted());
}

TEST(Section, AnotherProcessFindsItWithItsSizeAndContentAndWritesBack) {
  const std::string name = test::uniqueName("section");
  Mapped mine = openMapped(name, 8192);
  ASSERT_TRUE(mine.view);
  std::strcpy(mine.view.data(), "from the parent");

  // The child asks for 65536 but must report 8192, the size given by the creator.
  platform::ChildProcess child = test::startChild("sectionOpen", {name, "65536"});
  EXPECT_EQ(test::nextLine(child), "existed 8192 from the parent");
  EXPECT_EQ(test::nextLine(child), "written");
  // The parent's view was mapped before the child started, so seeing the new text needs no
  // remapping.
  EXPECT_STREQ(mine.view.data(), "from the child");
  child.closeInput();
  EXPECT_EQ(child.wait(60000), 0);

  // The child's hold ended with it; ours keeps the section.
  Mapped again = openMapped(name, 4096);
  EXPECT_TRUE(again.section.alreadyExisted());
}

TEST(Section, NameIsNewAgainOnceEveryHolderIsKilled) {
  const std::string name = test::uniqueName("section");
  platform::ChildProcess first = test::startChild("sectionOpen", {name, "4096"});
  // Both lines are read before the second child starts. Otherwise that child could open the
  // section before the text is in it and print an empty string.
  EXPECT_EQ(test::nextLine(first), "new 4096 ");
  EXPECT_EQ(test::nextLine(first), "written");
  platform::ChildProcess second = test::startChild("sectionOpen", {name, "4096"});
  EXPECT_EQ(test::nextLine(second), "existed 4096 from the child");
  EXPECT_EQ(test::nextLine(second), "written");

  first.kill();
  // The hold goes with the process, so the checks wait until the process has really ended.
  first.wait(60000);
  {
    // The inner scope ends this hold before the second child is killed. If it lasted longer, the
    // test itself would keep the name in use.
    Mapped during = openMapped(name, 4096); // one holder is still alive
    EXPECT_TRUE(during.section.alreadyExisted());
    EXPECT_STREQ(during.view.data(), "from the child");
  }
  second.kill();
  second.wait(60000);
  Mapped after = openMapped(name, 8192);
  ASSERT_TRUE(after.view);
  EXPECT_FALSE(after.section.alreadyExisted());
  EXPECT_EQ(after.view.size(), 8192u);
  EXPECT_TRUE(allZero(after.view));
}

TEST(Section, OpenExistingNeverCreatesAndFindsOnlyWhatSomeoneHolds) {
  // A '/' and a '%' as well: names that the POSIX backend escapes come back as they were.
  const std::string name = test::uniqueName("existing/100%");
  Error error;
  EXPECT_FALSE(Section::openExisting(name, &error));
  EXPECT_TRUE(platform::isMissingSection(error)) << error.text();
  EXPECT_FALSE(Section::openExisting(name)); // the failed look made nothing

  // The same vector is passed to both listings. The later count of 0 therefore also requires that
  // listSections replaces what the vector held.
  std::vector<std::string> names;
  {
    Mapped creator = openMapped(name, 300);
    ASSERT_TRUE(creator.view);
    std::strcpy(creator.view.data(), "shared");
    Section other = Section::openExisting(name, &error);
    ASSERT_TRUE(other) << error.text();
    EXPECT_TRUE(other.alreadyExisted());
    SectionView view = SectionView::map(other, &error);
    ASSERT_TRUE(view) << error.text();
    EXPECT_STREQ(view.data(), "shared");
    // 300 is not a multiple of the page size, so the view may be larger than requested and just
    // the lower bound is checked.
    EXPECT_GE(view.size(), 300u);
    if (platform::sectionsCanBeListed()) {
      ASSERT_TRUE(platform::listSections(names, &error)) << error.text();
      // Two holders still make one entry, and other sections may be listed as well, so the test
      // counts this name instead of comparing the whole list.
      EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);
    } else {
      EXPECT_FALSE(platform::listSections(names, &error));
      EXPECT_TRUE(names.empty());
    }
  }
  // The last holder gone, the name is free again: neither opened nor listed.
  EXPECT_FALSE(Section::openExisting(name, &error));
  EXPECT_TRUE(platform::isMissingSection(error)) << error.text();
  if (platform::sectionsCanBeListed()) {
    ASSERT_TRUE(platform::listSections(names, &error)) << error.text();
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0);
  }
}

TEST(Section, OpenExistingFindsNothingOfAHolderThatDied) {
  const std::string name = test::uniqueName("died");
  platform::ChildProcess child = test::startChild("sectionOpen", {name, "4096"});
  EXPECT_EQ(test::nextLine(child), "new 4096 ");
  EXPECT_EQ(test::nextLine(child), "written");
  // The temporary drops its hold at the end of the statement. Kept in a variable, it would hold
  // the name past the child's death and spoil the last check.
  EXPECT_TRUE(Section::openExisting(name));
  child.kill();
  child.wait(60000);
  Error error;
  EXPECT_FALSE(Section::openExisting(name, &error));
  EXPECT_TRUE(platform::isMissingSection(error)) << error.text();
}
