// The run's private session and the processes it starts: a fresh 0700 directory set as
// XDG_RUNTIME_DIR before the first platform call (every child inherits it, the destructor removes
// it), the harness started again for each role, and the servers of the peers.
#pragma once

#include "bench/Plan.h"
#include "bench/Shared.h"

#include "platform/ChildProcess.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace bench {

class Run {
public:
  Run();
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  const std::string &dir() const { return dir_; }
  const Cores &cores() const { return cores_; }
  Shared &shared() { return *shared_; }
  // A second stamp file, for the cell that takes turns with another (see Pacer): made at its
  // first use.
  Shared &partner();
  // A name no other run or cell uses (process id and a counter).
  std::string uniqueName(const std::string &what);

  // Starts the harness as `role`, on the cores of `cpus` when it is not empty. `exe`: another
  // build of the harness (--alt), to hold a change against this build in one run. With
  // `partner`, it stamps into partner() rather than shared(). Throws when it cannot start.
  platform::ChildProcess spawn(const std::string &role, std::vector<std::string> args,
                               const std::string &cpus = {}, const std::string &exe = {},
                               bool partner = false);

  // Waits for `done`, up to `limitMs`; false on time-out.
  bool waitFor(const std::function<bool()> &done, int limitMs);

  // Ends a cell: waits for the writer, then tells the others to stop (through `sh`, shared() when
  // null) and reaps them. A process that ran into trouble shows what it wrote to standard error.
  void finish(platform::ChildProcess &writer, std::vector<platform::ChildProcess> &others,
              const std::string &what, int limitMs = 30000, Shared *sh = nullptr);
  void complain(platform::ChildProcess &child, const std::string &what, int code);

  int troubles = 0;

private:
  std::string dir_;
  Cores cores_;
  std::string sharedPath_, partnerPath_;
  std::string exe_;
  Shared *shared_ = nullptr;
  Shared *partner_ = nullptr;
  int counter_ = 0;
};

// A server process of the run, started from PATH (on the cores of `cpus` when not empty) in the
// directory of `log` with its standard input on /dev/null and its output in `log`, stopped with
// SIGTERM (then SIGKILL) by the destructor.
class Server {
public:
  Server() = default;
  Server(const std::vector<std::string> &argv, const std::string &log, const std::string &cpus);
  ~Server() { stop(); }
  Server(Server &&other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  Server &operator=(Server &&other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
  }

  pid_t pid() const { return pid_; }
  // False once it has ended (reaped).
  bool running();

private:
  void stop();
  pid_t pid_ = 0;
};

// A redis-server of our own on a Unix socket in the private directory, nothing saved.
// A port of 127.0.0.1 that nothing listens on now; 0 when none can be found.
int freeLoopbackPort();

class RedisServer {
public:
  // On a Unix socket in `dir`; with a `loopbackPort`, on 127.0.0.1 too (for a Windows program
  // under Wine, which reaches no Unix socket).
  RedisServer(const std::string &dir, const std::string &cpus, int loopbackPort = 0);

  bool ready() const { return ready_; }
  const std::string &socket() const { return socket_; }
  int loopbackPort() const { return port_; }

private:
  std::string socket_;
  int port_;
  Server server_;
  bool ready_ = false;
};

// iceoryx's daemon for the I cells, started in the private directory with a configuration of its
// own there (memory pools for the cells' payloads) and its log beside it. iceoryx itself keeps its
// shared memory and sockets under fixed names, so a second daemon on the machine stops this one
// from starting: `problem` then says why.
class RoudiServer {
public:
  RoudiServer(const std::string &dir, const std::string &cpus);

  bool ready() const { return problem_.empty(); }
  const std::string &problem() const { return problem_; }

private:
  Server server_;
  std::string problem_;
};

} // namespace bench
