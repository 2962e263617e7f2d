// watch, in C++: joins a map (creating it if need be), sets a variable when asked, then prints
// each change of the other participants as it arrives; with --count N it ends after N of them.
//
//     watch [--count N] MAP [NAME VALUE]
#include <quendar/quendar.hpp>

#include <iostream>
#include <string>

int main(int argc, char **argv) {
  long count = -1; // no end
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--count") {
    count = std::stol(argv[2]);
    first = 3;
  }
  if (argc != first + 1 && argc != first + 3) {
    std::cerr << "usage: watch [--count N] MAP [NAME VALUE]\n";
    return 2;
  }
  try {
    quendar::Map map(argv[first], 4096);
    if (argc == first + 3)
      map.set(argv[first + 1], argv[first + 2]);
    std::cout << "watching " << argv[first] << std::endl;
    while (count != 0) {
      map.wait();
      for (const quendar::Change &c : map.dispatch()) {
        switch (c.kind) {
        case quendar::Kind::New:
          std::cout << "new " << c.name << "=" << c.value;
          break;
        case quendar::Kind::Set:
          std::cout << "set " << c.name << "=" << c.value << " (was " << c.old << ")";
          break;
        case quendar::Kind::Removed:
          std::cout << "removed " << c.name << " (was " << c.old << ")";
          break;
        case quendar::Kind::Joined:
          std::cout << "joined " << c.handle;
          break;
        case quendar::Kind::Left:
          std::cout << "left " << c.handle;
          break;
        }
        std::cout << std::endl;
        if (--count == 0)
          break;
      }
    }
  } catch (const quendar::Error &e) {
    std::cerr << "watch: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
