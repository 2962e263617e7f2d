// The Windows backend's own tests: main runs a helper when started with --child=NAME (each prints
// what it was given, one line per item), otherwise the tests.
#include "platform/win32/WinApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Prints every argument after the child flag between brackets, so that blanks show.
int childArgs(int argc, char **argv) {
  for (int i = 2; i < argc; ++i)
    std::cout << "[" << argv[i] << "]\n";
  std::cout << "done" << std::endl;
  return 0;
}

// Prints every variable of the environment whose name is argv[2] in any case, as name=value.
int childEnvironment(int argc, char **argv) {
  if (argc < 3)
    return 2;
  const std::size_t length = std::strlen(argv[2]);
  if (char *block = GetEnvironmentStringsA()) {
    for (const char *entry = block; *entry; entry += std::strlen(entry) + 1)
      if (_strnicmp(entry, argv[2], length) == 0 && entry[length] == '=')
        std::cout << entry << "\n";
    FreeEnvironmentStringsA(block);
  }
  std::cout << "done" << std::endl;
  return 0;
}

// Waits for standard input to end, so that the parent can kill it while it runs.
int childIdle() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Prints a growing count without end, each line as soon as it is made.
int childTicker() {
  for (long count = 0;; ++count) {
    std::cout << count << std::endl;
    Sleep(1);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child=args") == 0)
    return childArgs(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--child=environment") == 0)
    return childEnvironment(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--child=idle") == 0)
    return childIdle();
  if (argc >= 2 && std::strcmp(argv[1], "--child=ticker") == 0)
    return childTicker();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
