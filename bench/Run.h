// The run's private session and the processes it starts: a fresh 0700 directory set as
// XDG_RUNTIME_DIR before the first platform call (every child inherits it, the destructor removes
// it), the harness started again for each role, and the servers of the peers.
#pragma once

#include "bench/Shared.h"

#include "platform/Process.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

class Run {
public:
  Run();
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  const std::string &dir() const { return dir_; }
  Shared &shared() { return *shared_; }
  // A name no other run or cell uses (process id and a counter).
  std::string uniqueName(const std::string &what);

  // Starts the harness as `role`. `exe`: another build of the harness (--alt), to hold a change
  // against this build in one run. Throws when it cannot start.
  platform::ChildProcess spawn(const std::string &role, std::vector<std::string> args,
                               const std::string &exe = {});

  // Waits for `done`, up to `limitMs`; false on time-out.
  bool waitFor(const std::function<bool()> &done, int limitMs);

  // Ends a cell: waits for the writer, then tells the others to stop and reaps them. A process
  // that ran into trouble shows what it wrote to standard error.
  void finish(platform::ChildProcess &writer, std::vector<platform::ChildProcess> &others,
              const std::string &what, int limitMs = 30000);
  void complain(platform::ChildProcess &child, const std::string &what, int code);

  int troubles = 0;

private:
  std::string dir_;
  std::string sharedPath_;
  std::string exe_;
  Shared *shared_ = nullptr;
  int counter_ = 0;
};

// A server process of the run (started from PATH with its standard streams on /dev/null), stopped
// with SIGTERM (then SIGKILL) by the destructor.
class Server {
public:
  Server() = default;
  Server(const std::vector<std::string> &argv, const std::string &dir);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  pid_t pid() const { return pid_; }
  // False once it has ended (reaped).
  bool running();

private:
  pid_t pid_ = 0;
};

// A redis-server of our own on a Unix socket in the private directory, nothing saved.
class RedisServer {
public:
  explicit RedisServer(const std::string &dir);

  bool ready() const { return ready_; }
  const std::string &socket() const { return socket_; }

private:
  std::string socket_;
  Server server_;
  bool ready_ = false;
};

} // namespace bench
