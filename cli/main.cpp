// quendar: looks into a shared variable map from a shell, changes it, and watches it change.
// Finds the subcommand in the table, parses its command line, and turns failures into messages
// and exit statuses: 1 for a failure, 2 for a fault of the command line.
#include "cli/CommandTable.h"

#include "platform/Console.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace {

void printError(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "quendar: %s\n", message.c_str());
  std::fflush(stderr);
}

std::string overallHelp() {
  std::string help = "usage: quendar COMMAND [OPTIONS] [ARGUMENTS]\n\n"
                     "Looks into a shared variable map from a shell, changes it, and watches it\n"
                     "change.\n\ncommands:\n";
  for (const cli::Command *command : cli::commands()) {
    std::string left = std::string(command->name) + " " + command->arguments;
    left.resize(std::max<std::size_t>(left.size() + 2, 20), ' ');
    help += "  " + left + command->summary + "\n";
  }
  help += "\noptions:\n"
          "  --help              this text; `quendar COMMAND --help` tells more of one command\n"
          "  --version           the version of quendar\n"
          "  --                  ends the options: what follows is an argument, even \"--x\"\n"
          "\nexit status: 0 done, 1 failed (no such map or variable, a write that failed),\n"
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
