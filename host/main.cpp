// vdshost: loads an extension and runs a script file, standard input, or an interactive prompt
// against it. Whatever ends the run (the end of the script, `exit`, an error), the extension is
// unloaded before the process exits, so that it leaves its map and the other participants hear.
#include "host/Host.h"

#include "platform/Console.h"
#include "platform/Library.h"
#include "platform/LineBuffer.h"
#include "platform/MessageLoop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const kUsage = "usage: vdshost [--extension FILE] [SCRIPT | -]\n";
const char *const kHelp =
    "\nRuns SCRIPT, standard input (\"-\", or a pipe) or a prompt at a terminal against an\n"
    "extension, and prints each event the extension raises as \"event: NAME\".\n"
    "\noptions:\n"
    "  --extension FILE      the extension to load (default: the one beside vdshost, else the\n"
    "                        one installed with it)\n"
    "  -h, --help            this text\n"
    "  --version             the version of vdshost\n"
    "\nscript commands (one a line; # starts a comment):\n"
    "  WORD PARAMETERS       the extension's command, as QUENDAR CREATE,shop\n"
    "  print TEXT            prints TEXT\n"
    "  wait [SECONDS]        handles messages for SECONDS (default 0)\n"
    "  wait event[,SECONDS]  takes the next event, waiting at most SECONDS (default no limit)\n"
    "  exit [CODE]           ends with exit status CODE (0 to 255, default 0)\n"
    "\nfunctions: @WORD(ARGUMENTS) the extension's, @event() the event the last wait event\n"
    "took, @ok() 1 when the last command did its job, @status() the extension's status.\n"
    "\nexit status: the script's exit CODE, 0 at its end, 2 when the extension cannot be\n"
    "loaded, the script cannot be read, or a line of a script is faulty; off Windows 130,\n"
    "143 or 129 after SIGINT (Ctrl+C), SIGTERM or SIGHUP, which leave the map as exit does.\n";

int usageError(const std::string &message) {
  std::fprintf(stderr, "vdshost: %s\n", message.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// The lines of a script file, without their line breaks (LF or CR LF).
bool readScript(const std::string &path, std::vector<std::string> &lines) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) {
    std::fprintf(stderr, "vdshost: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  platform::LineBuffer text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    text.append(chunk, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "vdshost: cannot read %s\n", path.c_str());
    return false;
  }
  for (std::string line; text.takeRest(line);)
    lines.push_back(std::move(line));
  return true;
}

int run(int argc, char **argv) {
  std::string extension;
  std::string script;
  bool haveScript = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--extension" && i + 1 < argc) {
      extension = argv[++i];
    } else if (arg.rfind("--extension=", 0) == 0) {
      extension = arg.substr(std::strlen("--extension="));
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--version") {
      std::puts("vdshost " QUENDAR_VERSION);
      return 0;
    } else if (arg == "--extension") {
      return usageError("--extension needs a FILE");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (haveScript) {
      return usageError("one SCRIPT at a time, and '" + arg + "' is a second one");
    } else {
      script = arg;
      haveScript = true;
    }
  }
  if (extension.empty()) {
    // The extension built beside the host, else the one installed with it; its file name comes
    // from the build.
    std::string folder = platform::executableDirectory();
    extension = folder.empty() ? QUENDAR_DEFAULT_EXTENSION : folder + "/" QUENDAR_DEFAULT_EXTENSION;
    std::error_code error;
    if (!folder.empty() && !std::filesystem::exists(extension, error))
      extension = folder + "/" QUENDAR_INSTALLED_EXTENSION;
  }

  std::vector<std::string> lines;
  const bool fromFile = haveScript && script != "-";
  if (fromFile && !readScript(script, lines))
    return 2;

  // Ctrl+C, a kill or a closed terminal end the run through unload, as `exit` does, so that
  // the others hear at once that this participant left.
  platform::catchEndSignals();
  host::Host host;
  if (!host.load(extension))
    return 2;
  int code = 0;
  if (fromFile) {
    code = host.runLines(lines);
  } else {
    std::unique_ptr<platform::LineInput> input = platform::LineInput::standardInput();
    // "-" asks for standard input as a script, even on a terminal.
    const bool interactive = !haveScript && input->isTerminal();
    std::unique_ptr<host::LineEditor> editor =
        interactive ? host::makeLineEditor(host::Host::kPrompt) : nullptr;
    code = editor ? host.runEditor(*editor) : host.runInput(*input, interactive);
  }
  host.unload();
  return code;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    // The host (and with it the extension) is already gone by the time this runs.
    std::fprintf(stderr, "vdshost: %s\n", error.what());
    return 2;
  }
}
