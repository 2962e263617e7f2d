// The README's sessions at two prompts, replayed from the README itself at pseudo-terminals, key
// by key: each terminal must show exactly the lines its column shows (the bare prompts left above
// an event aside), and `quendar watch` beside them exactly its block, numbers aside. So the README
// cannot tell a newcomer what the programs no longer do. POSIX only: there is no line editor under
// Wine.
#include "Terminal.h"
#include "Tool.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace {
using namespace scenario;

constexpr const char *kBin = "build/native/bin/";
constexpr const char *kPrompt = "vdshost> ";
constexpr const char *kBarePrompt = "vdshost>";

using Block = std::vector<std::string>;

// The README's indented blocks, each a run of lines indented by four spaces between blank lines.
std::vector<Block> readmeBlocks() {
  std::ifstream readme(QUENDAR_README, std::ios::binary);
  EXPECT_TRUE(readme) << QUENDAR_README;
  std::vector<Block> blocks;
  bool inBlock = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("    ", 0) == 0 && line.find_first_not_of(' ') != std::string::npos) {
      if (!inBlock)
        blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      inBlock = true;
    } else {
      inBlock = false;
    }
  }
  return blocks;
}

bool isPair(const Block &block) {
  return block.front().rfind(std::string("$ ") + kBin + "vdshost", 0) == 0 &&
         block.front().find('|') != std::string::npos;
}
bool isWatch(const Block &block) {
  return block.front().rfind(std::string("$ ") + kBin + "quendar watch ", 0) == 0;
}

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> all;
  for (std::string word; in >> word;)
    all.push_back(word);
  return all;
}

// A line of the README that stands for any line of the same text, whatever its numbers.
std::regex anyNumbers(const std::string &line) {
  std::string pattern;
  for (std::size_t i = 0; i < line.size();) {
    if (std::isdigit(static_cast<unsigned char>(line[i]))) {
      pattern += "[0-9]+";
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
        ++i;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(line[i]) != std::string::npos)
      pattern += '\\';
    pattern += line[i++];
  }
  return std::regex(pattern);
}

// A program of the README's `$ build/native/bin/PROGRAM ARGS` at a terminal, with what its screen
// must show: that command line first, as the README shows it.
struct Screen {
  explicit Screen(const std::string &command) : expected{command} {
    std::vector<std::string> argv = words(command.substr(2 + std::strlen(kBin)));
    const std::string program = argv.front();
    argv.erase(argv.begin());
    terminal = std::make_unique<Terminal>(program, argv);
  }
  // The command line, then what the terminal shows, without the bare prompts.
  static std::vector<std::string> shown(const std::string &command,
                                        const std::vector<std::string> &lines) {
    std::vector<std::string> all{command};
    for (const std::string &line : lines)
      if (line != kBarePrompt)
        all.push_back(line);
    return all;
  }
  bool showsSoFar(const std::vector<std::string> &lines, bool numbersAside) const {
    const std::vector<std::string> all = shown(expected.front(), lines);
    if (all.size() < expected.size())
      return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (numbersAside ? !std::regex_match(all[i], anyNumbers(expected[i])) : all[i] != expected[i])
        return false;
    return true;
  }
  // Waits until the screen shows the lines expected so far (and, with `prompted`, a prompt after
  // them); fails the test with both when it does not.
  bool expectShown(bool numbersAside, bool prompted = false) {
    const bool ok = terminal->waitFor([&](const std::vector<std::string> &lines) {
      return showsSoFar(lines, numbersAside) &&
             (!prompted || (!lines.empty() && lines.back() == kBarePrompt));
    });
    if (!ok)
      ADD_FAILURE() << "the README shows:\n"
                    << join(expected) << "the terminal shows:\n"
                    << join(shown(expected.front(), screenLines(terminal->transcript())));
    return ok;
  }
  static std::string join(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
      text += "  | " + line + "\n";
    return text;
  }

  std::unique_ptr<Terminal> terminal;
  std::vector<std::string> expected;
};

// Replays a block of two columns, row by row: a row's `vdshost> TEXT` is typed in its column's
// terminal, any other text must appear there. A `quendar watch` block beside it starts, as the
// README says, before the second prompt's first line, and shows one line for each QUENDAR
// command typed after that.
void replay(const Block &pair, const Block *watchBlock) {
  const std::size_t bar = pair.front().find('|');
  std::vector<std::unique_ptr<Screen>> columns;
  std::unique_ptr<Screen> watch;
  std::size_t watchLines = 1;
  for (const std::string &row : pair) {
    ASSERT_GT(row.size(), bar) << row;
    ASSERT_EQ(row[bar], '|') << "a row out of its columns: " << row;
    const std::string cells[2] = {
        row.substr(0, row.find_last_not_of(' ', bar - 1) + 1),
        row.substr(std::min(row.find_first_not_of(' ', bar + 1), row.size()))};
    if (columns.empty()) {
      for (const std::string &command : cells) {
        columns.push_back(std::make_unique<Screen>(command));
        ASSERT_TRUE(columns.back()->expectShown(false, true));
      }
      continue;
    }
    const std::size_t column = cells[0].empty() ? 1 : 0;
    ASSERT_TRUE(cells[1 - column].empty()) << "a row with two cells: " << row;
    const std::string &cell = cells[column];
    Screen &screen = *columns[column];
    screen.expected.push_back(cell);
    if (cell.rfind(kPrompt, 0) != 0) {
      ASSERT_TRUE(screen.expectShown(false));
      continue;
    }
    const std::string typed = cell.substr(std::strlen(kPrompt));
    if (watchBlock && !watch && column == 1) {
      watch = std::make_unique<Screen>(watchBlock->front());
      const std::string map = words(watchBlock->front()).back();
      // It must be in the map before the second prompt joins, or it would miss the join.
      bool joined = false;
      for (int i = 0; i < kTimeoutMs / 20 && !joined; ++i) {
        for (const std::string &line : runTool({"who", map}).out)
          joined = joined || line.find("\tquendar\t") != std::string::npos;
        if (!joined)
          ::usleep(20000);
      }
      ASSERT_TRUE(joined) << "quendar watch never joined " << map;
    }
    screen.terminal->type(typed + "\r");
    ASSERT_TRUE(screen.expectShown(false, true));
    if (watch && typed.rfind("QUENDAR ", 0) == 0) {
      ASSERT_LT(watchLines, watchBlock->size() - 1) << "no line in the README for " << typed;
      watch->expected.push_back((*watchBlock)[watchLines++]);
      ASSERT_TRUE(watch->expectShown(true));
    }
  }
  // Nothing more comes than the README shows.
  for (std::unique_ptr<Screen> &screen : columns) {
    screen->terminal->waitFor(
        [&](const std::vector<std::string> &lines) {
          return Screen::shown(screen->expected.front(), lines).size() > screen->expected.size();
        },
        300);
    EXPECT_EQ(Screen::shown(screen->expected.front(), screenLines(screen->terminal->transcript())),
              screen->expected);
  }
  if (watchBlock) {
    ASSERT_TRUE(watch) << "the second prompt typed nothing";
    ASSERT_EQ(watchBlock->back(), "^C");
    watch->terminal->type("\x03");
    EXPECT_EQ(watch->terminal->exitCode(), 0);
    watch->expected = *watchBlock;
    watch->expectShown(true);
    const auto all =
        Screen::shown(watch->expected.front(), screenLines(watch->terminal->transcript()));
    EXPECT_EQ(all.size(), watch->expected.size()) << Screen::join(all);
  }
}

TEST(Readme, TheTwoPromptsTriedByHandShowWhatTheReadmeShows) {
  const std::vector<Block> blocks = readmeBlocks();
  const Block *pair = nullptr;
  for (std::size_t i = 0; i < blocks.size() && !pair; ++i)
    if (isPair(blocks[i]) && !(i + 1 < blocks.size() && isWatch(blocks[i + 1])))
      pair = &blocks[i];
  ASSERT_TRUE(pair) << "no two-prompt session without watch in the README";
  replay(*pair, nullptr);
}

TEST(Readme, WatchBesideTwoPromptsShowsWhatTheReadmeShows) {
  const std::vector<Block> blocks = readmeBlocks();
  auto watch = std::find_if(blocks.begin(), blocks.end(), isWatch);
  ASSERT_NE(watch, blocks.end()) << "no quendar watch session in the README";
  ASSERT_NE(watch, blocks.begin());
  ASSERT_TRUE(isPair(*(watch - 1))) << "no two prompts before the watch session";
  replay(*(watch - 1), &*watch);
}

} // namespace
