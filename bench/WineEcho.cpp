// The Windows side of the bridge phase under Wine (quendar_bench --phases bridge --wine): a
// participant of the Windows machine's map that answers each new value of `seq` by setting `echo`
// to it, so that the harness times the whole way there and back on its own clock. It says "ready"
// on standard output once it has joined, and ends when standard input does.
#include "platform/MessageLoop.h"
#include "sharemap/Participant.h"

#include <cstdio>
#include <memory>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quendar_bench_echo MAP\n");
    return 2;
  }
  std::string heard, answered;
  TRkShareMap *map = nullptr;
  // Answered from the loop, not from inside OnChange, which runs within the map's reload.
  sharemap::Participant participant(
      {.mapName = argv[1], .onChange = [&] { heard = map->GetValue("seq"); }});
  map = &participant.map();
  try {
    participant.join();
  } catch (const vcl::Exception &error) {
    std::fprintf(stderr, "quendar_bench_echo: %s\n", error.Message.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::unique_ptr<platform::LineInput> input = platform::LineInput::standardInput();
  platform::runMessageLoop(
      [&] {
        if (heard != answered) {
          answered = heard;
          map->SetValue("echo", answered);
        }
        std::string line;
        while (input->takeLine(line)) {
        }
        return input->atEnd();
      },
      [&] {
        return platform::LoopWait{input.get(), {}, -1};
      });
  return 0;
}
