// The run's session and its processes.
#include "bench/Run.h"

#include "platform/Library.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Sets up the private directory a run lives in, starts the harness again for each role, and starts
// the peer servers in that directory. A Run maps a stamp file and passes its path to each child,
// so the figures come back through shared memory. finish() raises the stop word in that mapping
// and collects the exit codes. RedisServer and RoudiServer each hold a Server, which owns one
// process id, and poll until the daemon is ready, has ended or has run out of time.
extern char **environ;

namespace bench {

Run::Run() {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/quendar-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the writable buffer from data(), and
  // pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = pattern;
  chmod(dir_.c_str(), 0700);
  // Before the first platform call: this process and every child use this session only.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  cores_ = usableCores();
  sharedPath_ = dir_ + "/stamps";
  shared_ = mapShared(sharedPath_, true);
  exe_ = platform::executablePath();
}

Run::~Run() {
  // FTW_DEPTH visits a directory after its contents, so each is empty when remove() reaches it.
  // FTW_PHYS does not follow symbolic links, which keeps the removal inside the run's tree.
  nftw(
      dir_.c_str(),
      [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string Run::uniqueName(const std::string &what) {
  return "bench-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++counter_);
}

Shared &Run::partner() {
  if (!partner_) {
    partnerPath_ = dir_ + "/stamps-partner";
    partner_ = mapShared(partnerPath_, true);
  }
  return *partner_;
}

platform::ChildProcess Run::spawn(const std::string &role, std::vector<std::string> args,
                                  const std::string &cpus, const std::string &exe, bool partner) {
  // Must come before argv is built: partner() fills partnerPath_ at its first use, and the path
  // would still be empty without it.
  if (partner)
    this->partner();
  std::vector<std::string> argv = {exe.empty() ? exe_ : exe, "--role", role, "--shared",
                                   partner ? partnerPath_ : sharedPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Goes after the caller's arguments: Args keeps the last value of a repeated key, so this list
  // wins over a --cpus in args.
  if (!cpus.empty()) {
    argv.push_back("--cpus");
    argv.push_back(cpus);
  }
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
  if (!child)
    throw std::runtime_error("cannot start " + role + ": " + error.text());
  return child;
}

bool Run::waitFor(const std::function<bool()> &done, int limitMs) {
  const std::uint64_t deadline = now() + static_cast<std::uint64_t>(limitMs) * 1000000u;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of 0.
  while (!done()) {
    if (now() > deadline)
      return false;
    usleep(200);
  }
  return true;
}

void Run::finish(platform::ChildProcess &writer, std::vector<platform::ChildProcess> &others,
                 const std::string &what, int limitMs, Shared *sh) {
  // The writer is waited for before stop is set, so the others keep listening while it still
  // writes. An empty writer handle counts as a clean end.
  int code = writer ? writer.wait(limitMs) : 0;
  if (code != 0)
    complain(writer, what + " writer", code);
  (sh ? *sh : shared()).stop.store(1);
  for (platform::ChildProcess &child : others) {
    // Each child gets its own 3 s, counted from its turn in the loop, so several stuck ones add
    // up.
    int c = child.wait(3000);
    if (c != 0)
      complain(child, what, c);
  }
}

void Run::complain(platform::ChildProcess &child, const std::string &what, int code) {
  // A negative code means there is no exit status to report: the child is killed and given a
  // second to go before its error lines are read.
  if (code < 0) {
    child.kill();
    child.wait(1000);
  }
  std::string line;
  std::fprintf(stderr, "bench: %s ended with %d\n", what.c_str(), code);
  while (child.readErrorLine(line, 0))
    std::fprintf(stderr, "  %s\n", line.c_str());
  ++troubles;
}

Server::Server(const std::vector<std::string> &args, const std::string &log,
               const std::string &cpus) {
  // posix_spawnp wants writable char pointers. They point into copy, which must stay alive and
  // unchanged until the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added: 1 is already the log here, so 2 shares its file offset
  // and the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // In the directory of its log: whatever a server leaves in its working directory stays in the
  // run's and goes with it.
  const std::string dir = log.substr(0, log.rfind('/'));
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The child takes the spawning thread's cores: pin this thread for the moment of the spawn.
  cpu_set_t before;
  // The order of the tests matters: the old mask is saved before pinTo() replaces it, and a
  // refused list leaves nothing to restore.
  const bool pinned =
      !cpus.empty() && sched_getaffinity(0, sizeof before, &before) == 0 && pinTo(cpus);
  // posix_spawnp returns its error rather than setting errno, and pid_ is unspecified after a
  // failure. 0 stands for no process throughout this class.
  if (posix_spawnp(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), environ) != 0)
    pid_ = 0;
  if (pinned)
    sched_setaffinity(0, sizeof before, &before);
  posix_spawn_file_actions_destroy(&actions);
}

// The test for 0 is essential, since kill(0, ...) would signal the caller's whole process group.
// SIGTERM gets 200 polls of 10 ms, about 2 s, before SIGKILL. Clearing pid_ once reaped makes a
// second call harmless.
void Server::stop() {
  if (pid_ == 0)
    return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

// Not a pure query: it reaps a process that has ended and clears pid_, so a later stop() cannot
// signal a number the system has reused.
bool Server::running() {
  if (pid_ == 0)
    return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = 0;
    return false;
  }
  return true;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The probe is
// closed before returning, so the number is free to bind but not reserved.
int freeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = probe >= 0 &&
                     ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0;
  if (probe >= 0)
    ::close(probe);
  return bound ? ntohs(address.sin_port) : 0;
}

// socket_ is declared before server_ and so is initialised first, as the arguments need it. With
// port 0 redis-server opens no TCP listener.
RedisServer::RedisServer(const std::string &dir, const std::string &cpus, int loopbackPort)
    : socket_(dir + "/redis.sock"), port_(loopbackPort),
      server_({"redis-server", "--port", std::to_string(loopbackPort), "--bind", "127.0.0.1",
               "--unixsocket", socket_, "--unixsocketperm", "700", "--save", "", "--appendonly",
               "no", "--daemonize", "no", "--dir", dir, "--logfile", dir + "/redis.log"},
              dir + "/redis.out", cpus) {
  const std::uint64_t deadline = now() + 5000000000u;
  // Ready means that a connection to the socket succeeded. If the server ends early or 5 s pass,
  // ready_ stays false and nothing is thrown.
  while (server_.running() && now() < deadline) {
    redisContext *c = redisConnectUnix(socket_.c_str());
    const bool up = c && !c->err;
    redisFree(c);
    if (up) {
      ready_ = true;
      return;
    }
    usleep(2000);
  }
}

namespace {

std::string roudiConfig(const std::string &dir) {
  // Chunks for the payloads of the cells (up to 16 KB and the chunk header), enough of them for
  // eight subscribers' full queues of the smallest.
  const std::string path = dir + "/roudi.toml";
  if (std::FILE *f = std::fopen(path.c_str(), "w")) {
    std::fputs("[general]\nversion = 1\n\n[[segment]]\n", f);
    // Size and count of each pool. A 16384-byte payload does not fit 4352 and takes a 16640 chunk,
    // which leaves 256 bytes for the header.
    const std::pair<int, int> pools[] = {{256, 8192}, {1280, 2048}, {4352, 2048}, {16640, 1024}};
    for (const auto &[size, count] : pools)
      std::fprintf(f, "\n[[segment.mempool]]\nsize = %d\ncount = %d\n", size, count);
    std::fclose(f);
  }
  return path;
}

bool logSays(const std::string &path, const char *words) {
  // A log that does not exist yet counts as not saying it, so the caller can poll from the moment
  // of the spawn.
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (!f)
    return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f))
    found = std::strstr(line, words) != nullptr;
  std::fclose(f);
  return found;
}

} // namespace

RoudiServer::RoudiServer(const std::string &dir, const std::string &cpus) {
  const std::string log = dir + "/iox-roudi.log";
  if (std::system("command -v iox-roudi >/dev/null 2>&1") != 0) {
    problem_ = "iox-roudi is not installed (the iceoryx package)";
    return;
  }
  // The move takes the process id out of the temporary, whose destructor then stops nothing.
  server_ = Server({"iox-roudi", "-c", roudiConfig(dir), "-l", "info"}, log, cpus);
  const std::uint64_t deadline = now() + 5000000000u;
  // Returning with problem_ still empty is what makes ready() true.
  while (server_.running() && now() < deadline) {
    if (logSays(log, "RouDi is ready for clients"))
      return;
    usleep(5000);
  }
  problem_ = server_.running() ? "iox-roudi did not get ready within 5 s"
                               : "iox-roudi ended at its start (another one running?), see " + log;
}

} // namespace bench
