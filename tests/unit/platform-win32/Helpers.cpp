// The helpers of the Windows backend's own tests, run by the shared harness in processes of their
// own: each prints what it was given, one line per item, and then "done".
#include "platform/win32/WinApi.h"

#include "tests/support/Harness.h"

#include <cstring>
#include <iostream>
#include <string>

// Prints every argument between brackets, so that blanks show.
PLATFORM_CHILD(args) {
  for (const std::string &arg : args)
    std::cout << "[" << arg << "]\n";
  std::cout << "done" << std::endl;
  return 0;
}

// Prints every variable of the environment whose name is the argument in any case, as name=value.
PLATFORM_CHILD(environment) {
  if (args.empty())
    return 2;
  const std::size_t length = args[0].size();
  if (char *block = GetEnvironmentStringsA()) {
    for (const char *entry = block; *entry; entry += std::strlen(entry) + 1)
      if (_strnicmp(entry, args[0].c_str(), length) == 0 && entry[length] == '=')
        std::cout << entry << "\n";
    FreeEnvironmentStringsA(block);
  }
  std::cout << "done" << std::endl;
  return 0;
}

// Waits for standard input to end, so that the parent can kill it while it runs.
PLATFORM_CHILD(idle) {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Prints a growing count without end, each line as soon as it is made.
PLATFORM_CHILD(ticker) {
  for (long count = 0;; ++count) {
    std::cout << count << std::endl;
    Sleep(1);
  }
}
