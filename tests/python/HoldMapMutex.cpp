// A participant stopped in the middle of a write, for the Python tests: takes the mutex of the map
// named on the command line, says "held", and keeps it until its standard input ends.
#include "platform/Mutex.h"
#include "sharemap/MapFormat.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_map_mutex MAP\n");
    return 2;
  }
  platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(sharemap::mutexName(argv[1]));
  if (!mutex || mutex.wait() != platform::WaitResult::Acquired)
    return 1;
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  mutex.release();
  return 0;
}
