// Programs in processes of their own writing one map at once: each write is made on the newest
// text, whether the writer heard of the others' writes before it or not, so none is lost.
#include "tests/support/Harness.h"

#include "ApiFixture.h"

#include <string>
#include <vector>

namespace {

constexpr int kWriters = 3;
constexpr int kVariables = 20; // each writer's own
constexpr int kWrites = 1500;  // each writer's

std::string variable(int writer, int i) {
  return "w" + std::to_string(writer) + "v" + std::to_string(i % kVariables);
}
// Its length changes from one write to the next, so that the text after it moves.
std::string value(int i) {
  return std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x');
}

} // namespace

// Writes its variables kWrites times in turn, hearing of the others only now and then.
PLATFORM_CHILD(apiWriter) {
  const int writer = std::stoi(args.at(1));
  quendar_map *map = nullptr;
  if (quendar_open(args.at(0).c_str(), 0, &map) != QUENDAR_OK)
    return 2;
  test::say("ready");
  std::string line;
  test::hear(line);
  for (int i = 0; i < kWrites; ++i) {
    if (quendar_set(map, variable(writer, i).c_str(), value(i).c_str()) != QUENDAR_OK)
      return 3;
    if (i % 50 == 0) {
      const quendar_change *changes = nullptr;
      std::size_t count = 0;
      quendar_dispatch(map, &changes, &count);
    }
  }
  quendar_close(map);
  return 0;
}

TEST(ApiProcesses, WritersInProcessesOfTheirOwnLoseNoChangeOfEachOther) {
  const std::string name = test::uniqueName("writers");
  apitest::Opened creator(name, 1 << 18);
  // Variables before, between and after theirs, which no one changes.
  std::vector<std::string> names, values;
  for (int i = 0; i < 2000; ++i) {
    names.push_back("fill" + std::to_string(i));
    values.push_back(std::string(20, 'f'));
  }
  std::vector<const char *> namePointers, valuePointers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    namePointers.push_back(names[i].c_str());
    valuePointers.push_back(values[i].c_str());
  }
  ASSERT_EQ(quendar_set_many(creator, namePointers.data(), valuePointers.data(), names.size()),
            QUENDAR_OK);

  std::vector<platform::ChildProcess> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(test::startChild("apiWriter", {name, std::to_string(w)}));
    ASSERT_EQ(test::nextLine(writers.back()), "ready");
  }
  for (platform::ChildProcess &writer : writers)
    writer.write("go\n");
  for (platform::ChildProcess &writer : writers)
    EXPECT_EQ(writer.wait(120000), 0);

  apitest::Opened fresh(name, 0); // reads the section as it is now
  for (int w = 0; w < kWriters; ++w)
    for (int i = kWrites - kVariables; i < kWrites; ++i) {
      char *got = nullptr;
      EXPECT_EQ(quendar_get(fresh, variable(w, i).c_str(), &got), QUENDAR_OK) << variable(w, i);
      EXPECT_EQ(got ? std::string(got) : "<none>", value(i)) << variable(w, i);
      quendar_free(got);
    }
  for (std::size_t i = 0; i < names.size(); ++i) {
    char *got = nullptr;
    EXPECT_EQ(quendar_get(fresh, names[i].c_str(), &got), QUENDAR_OK) << names[i];
    EXPECT_EQ(got ? std::string(got) : "<none>", values[i]) << names[i];
    quendar_free(got);
  }
}
