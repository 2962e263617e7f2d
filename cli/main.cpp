// quendar: looks into a shared variable map from a shell, changes it, and watches it change.
// Finds the subcommand in the table, parses its command line, and turns failures into messages
// and exit statuses: 1 for a failure, 2 for a fault of the command line.
#include "cli/Command.h"
#include "cli/CommandTable.h"

#include "platform/Console.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

void printError(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "quendar: %s\n", message.c_str());
  std::fflush(stderr);
}

// "  LEFT  TEXT", TEXT from column 22 on, broken between words before column 100.
std::string helpLine(std::string left, const std::string &text) {
  constexpr std::size_t kIndent = 20, kWidth = 98;
  left.resize(std::max<std::size_t>(left.size() + 2, kIndent), ' ');
  std::string lines = "  " + left;
  std::size_t column = left.size();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string word = text.substr(start, end - start);
    if (column > left.size() && column + 1 + word.size() > kWidth) {
      lines += "\n  " + std::string(kIndent, ' ');
      column = kIndent;
    } else if (column > left.size()) {
      lines += ' ';
      ++column;
    }
    lines += word;
    column += word.size();
    start = end + 1;
  }
  return lines + "\n";
}

std::string overallHelp() {
  std::string help = "usage: quendar COMMAND [OPTIONS] [ARGUMENTS]\n\n"
                     "Looks into a shared variable map from a shell, changes it, and watches it\n"
                     "change.\n\ncommands:\n";
  for (const cli::Command *command : cli::commands())
    help += helpLine(std::string(command->name) + " " + command->arguments, command->summary);
  help += "\noptions:\n";
  help += helpLine("--help", "this text; `quendar COMMAND --help` tells more of one command");
  help += helpLine("--version", "the version of quendar");
  help += helpLine("--", "ends the options: what follows is an argument, even \"--x\"");
  // The options that several commands take, each with the commands that take it.
  std::vector<std::pair<const cli::Option *, std::string>> options;
  for (const cli::Command *command : cli::commands())
    for (const cli::Option &option : command->options) {
      auto same = [&](const auto &known) {
        return known.first->shown == std::string(option.shown);
      };
      auto known = std::find_if(options.begin(), options.end(), same);
      if (known == options.end())
        options.emplace_back(&option, command->name);
      else
        known->second += std::string(", ") + command->name;
    }
  // They go after the command, not before it, so a section of their own keeps them apart from
  // the options above.
  std::string shared;
  for (const auto &[option, users] : options)
    if (users.find(',') != std::string::npos)
      shared += helpLine(option->shown, users + ": " + option->help);
  if (!shared.empty())
    help += "\noptions of several commands:\n" + shared;
  help += "\nexit status: 0 done, 1 failed (no such map or variable, a write that failed, a\n"
          "map whose mutex another process kept for " +
          std::to_string(cli::kLockWaitMs / 1000) +
          " s: every command gives up then),\n"
          "2 a fault of the command line.\n";
  return help;
}

int run(int argc, char **argv) {
  platform::binaryStandardStreams();
  if (argc < 2) {
    std::fputs(overallHelp().c_str(), stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(overallHelp().c_str(), stdout);
    return 0;
  }
  if (first == "--version") {
    std::puts("quendar " QUENDAR_VERSION);
    return 0;
  }
  const cli::Command *command = nullptr;
  for (const cli::Command *c : cli::commands())
    if (first == c->name)
      command = c;
  if (!command) {
    if (first.size() > 1 && first[0] == '-')
      printError("unknown option " + first + "; `quendar --help` lists the options");
    else
      printError("unknown command '" + first + "'; `quendar --help` lists them");
    return 2;
  }
  try {
    bool wantsHelp = false;
    const cli::Invocation invocation = cli::parseCommandLine(
        *command, std::span<char *const>(argv + 2, static_cast<std::size_t>(argc - 2)), wantsHelp);
    if (wantsHelp) {
      std::fputs(cli::helpOf(*command).c_str(), stdout);
      return 0;
    }
    return command->run(invocation);
  } catch (const cli::UsageError &error) {
    printError(std::string(command->name) + ": " + error.what());
    std::fprintf(stderr, "%s\n", cli::usageOf(*command).c_str());
    return 2;
  }
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const cli::Failure &error) {
    printError(error.what());
  } catch (const vcl::Exception &error) {
    printError(error.Message); // the map's own message
  } catch (const std::exception &error) {
    printError(error.what());
  }
  return 1;
}
