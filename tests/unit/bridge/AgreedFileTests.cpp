// The bridge's journal of what it agreed on: it gives back what was written, also after a kill
// that cut its last line, and stays the size of what it holds.
#include "bridge/AgreedFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

using bridge::AgreedFile;
using bridge::Variables;

struct Directory {
  Directory() {
    std::random_device random;
    path =
        (std::filesystem::temp_directory_path() / ("qagreed-" + std::to_string(random()))).string();
    std::filesystem::create_directory(path);
  }
  ~Directory() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(AgreedFile, GivesBackTheLastAgreementOfEachNameAndLeavesOutACutLine) {
  Directory dir;
  ASSERT_FALSE(dir.path.empty());
  std::string path;
  {
    AgreedFile file(dir.path, "shop", "Redis at h:1", {});
    EXPECT_EQ(file.load(), std::nullopt); // a first start
    file.setParticipants({"12", "345"});
    file.agreedAll({{"a", "1"}, {"b", "x=y"}});
    file.agreed("a", "2");
    file.agreed("b", std::nullopt);
    file.agreed("c", "");
    path = file.path();
  }
  std::ofstream(path, std::ios::app) << "a=cut by a kill"; // no line break
  AgreedFile again(dir.path, "shop", "Redis at h:1", {});
  EXPECT_EQ(again.load(), (Variables{{"a", "2"}, {"c", ""}}));
  EXPECT_EQ(again.participants(), (std::vector<std::string>{"12", "345"}));
  // Another map, or another Redis, has a file of its own.
  EXPECT_EQ(AgreedFile(dir.path, "shop", "Redis at h:2", {}).load(), std::nullopt);
  EXPECT_EQ(AgreedFile(dir.path, "shop2", "Redis at h:1", {}).load(), std::nullopt);
}

TEST(AgreedFile, IsRewrittenWhenItOutgrowsWhatItHolds) {
  Directory dir;
  AgreedFile file(dir.path, "m", "t", {});
  file.agreedAll({});
  for (int i = 0; i < 5000; ++i)
    file.agreed("n", std::to_string(i));
  // At most 1024 lines past twice what it holds (of 7 bytes each here, after the participants'
  // line of 2), then it starts afresh.
  EXPECT_LE(std::filesystem::file_size(file.path()), 2 + (2 * 1 + 1024 + 1) * 7u);
  EXPECT_EQ(AgreedFile(dir.path, "m", "t", {}).load(), (Variables{{"n", "4999"}}));
}

TEST(AgreedFile, WithoutADirectoryKeepsNothing) {
  AgreedFile file("", "m", "t", {});
  file.agreedAll({{"a", "1"}});
  EXPECT_EQ(file.load(), std::nullopt);
}

TEST(AgreedFile, AFileThatCannotBeWrittenIsToldOnceAndThenLeftAlone) {
  std::vector<std::string> lines;
  AgreedFile file("/nonexistent-directory-of-the-test", "m", "t",
                  [&](const std::string &line) { lines.push_back(line); });
  file.agreedAll({{"a", "1"}});
  file.agreed("a", "2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot create /nonexistent-directory-of-the-test/bridge-"),
            std::string::npos)
      << lines[0];
}

} // namespace
