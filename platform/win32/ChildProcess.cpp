// Child processes on Windows: CreateProcessA with inherited pipe ends for its standard streams, and
// a reader thread per output pipe (an anonymous pipe cannot be waited on with a time-out).
#include "platform/win32/WinApi.h"

#include "platform/ChildProcess.h"
#include "platform/LineBuffer.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex> // std::lock_guard
#include <set>

#include <tlhelp32.h>

namespace platform {

using namespace win32;

namespace {

// What a child ended by kill() reports: the code of a SIGKILL on POSIX, so that callers see one
// value on both systems. TerminateProcess lets us choose it.
constexpr UINT kKilledExitCode = 128 + 9;

// Inheritance is all or nothing: a child gets every inheritable handle of this process, including
// the pipe ends of a child being started on another thread at the same moment, and a write end
// leaked that way keeps its reader from ever seeing the end. So pipes are made, handed over and
// closed under this lock. Neither it nor the streams' use std::mutex or std::condition_variable,
// which the win32-thread runtime (the 64-bit builds) lacks.
Lock spawnLock;

// The lines read from one of the child's output pipes. Shared with its reader thread, which may
// outlive the ChildProcess when a grandchild still holds the pipe's other end.
struct Stream {
  Lock lock;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  std::deque<std::string> lines;
  LineBuffer partial;
  bool ended = false;
  HANDLE pipe = nullptr;

  ~Stream() {
    if (pipe)
      CloseHandle(pipe);
  }

  bool take(std::string &line, int timeoutMs) {
    std::lock_guard<Lock> guard(lock);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
    while (lines.empty() && !ended) {
      DWORD wait = INFINITE;
      if (timeoutMs >= 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
          break;
        wait = static_cast<DWORD>(deadline - now);
      }
      SleepConditionVariableSRW(&changed, lock.native(), wait, 0);
    }
    if (lines.empty())
      return false;
    line = std::move(lines.front());
    lines.pop_front();
    return true;
  }
};

DWORD WINAPI readPipe(void *parameter) {
  std::unique_ptr<std::shared_ptr<Stream>> hold(static_cast<std::shared_ptr<Stream> *>(parameter));
  Stream &stream = **hold;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    // Once every write end is closed the read fails with ERROR_BROKEN_PIPE: that is the end.
    const BOOL ok = ReadFile(stream.pipe, buffer, sizeof buffer, &got, nullptr);
    std::lock_guard<Lock> guard(stream.lock);
    if (!ok || got == 0) {
      for (std::string line; stream.partial.takeRest(line);)
        stream.lines.push_back(std::move(line));
      stream.ended = true;
      WakeAllConditionVariable(&stream.changed);
      return 0;
    }
    // The C runtime of a Windows child writes its standard streams in text mode: CR LF, which
    // the line buffer takes as one break.
    stream.partial.append(buffer, got);
    for (std::string line; stream.partial.takeLine(line);)
      stream.lines.push_back(std::move(line));
    WakeAllConditionVariable(&stream.changed);
  }
}

HANDLE startReader(const std::shared_ptr<Stream> &stream) {
  auto *parameter = new std::shared_ptr<Stream>(stream);
  HANDLE thread = startThread(readPipe, parameter);
  if (!thread) {
    delete parameter;
    std::lock_guard<Lock> guard(stream->lock);
    stream->ended = true;
  }
  return thread;
}

void joinReader(HANDLE thread) {
  if (!thread)
    return;
  if (WaitForSingleObject(thread, 5000) == WAIT_TIMEOUT) {
    // A grandchild still holds the write end; stop waiting for it to let go.
    CancelSynchronousIo(thread);
    WaitForSingleObject(thread, 100);
  }
  CloseHandle(thread);
}

// The command line as the C runtime of the child splits it again: quotes around an argument
// with blanks or quotes, a quote inside escaped, and backslashes doubled only where they precede
// a quote.
void appendArgument(std::string &line, const std::string &argument) {
  if (!line.empty())
    line += ' ';
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

bool sameName(const std::string &entry, const std::string &name) {
  // Entries such as "=C:=C:\dir" start with '=', which is part of their name.
  const std::size_t equals = entry.find('=', 1);
  return equals == name.size() && _strnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
}

// Windows compares the names of environment variables ignoring case, so an addition replaces a
// variable whose name differs only in case.
std::string environmentBlock(const std::vector<std::pair<std::string, std::string>> &additions) {
  std::vector<std::string> entries;
  if (char *block = GetEnvironmentStringsA()) {
    for (const char *entry = block; *entry; entry += std::strlen(entry) + 1)
      entries.emplace_back(entry);
    FreeEnvironmentStringsA(block);
  }
  for (const auto &[name, value] : additions) {
    std::erase_if(entries, [&](const std::string &entry) { return sameName(entry, name); });
    entries.push_back(name + "=" + value);
  }
  std::string block;
  for (const std::string &entry : entries) {
    block += entry;
    block += '\0';
  }
  block += '\0';
  if (entries.empty())
    block += '\0';
  return block;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    if (read)
      CloseHandle(std::exchange(read, nullptr));
    if (write)
      CloseHandle(std::exchange(write, nullptr));
  }
  // Both ends inheritable at first; `keep` is ours and must not go to the child.
  bool create(HANDLE Pipe::*keep) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreatePipe(&read, &write, &inheritable, 64 * 1024) &&
           SetHandleInformation(this->*keep, HANDLE_FLAG_INHERIT, 0);
  }
};

} // namespace

struct ChildProcess::State {
  HANDLE process = nullptr;
  DWORD id = 0;
  HANDLE input = nullptr;
  std::shared_ptr<Stream> output = std::make_shared<Stream>();
  std::shared_ptr<Stream> errors = std::make_shared<Stream>();
  HANDLE outputReader = nullptr;
  HANDLE errorReader = nullptr;
  bool exited = false;
  int exitCode = 0;
  std::vector<HANDLE> suspendedThreads; // what suspend() stopped, for resume()

  ~State() {
    resumeAll();
    if (process && !exited) {
      TerminateProcess(process, kKilledExitCode);
      WaitForSingleObject(process, 10000);
    }
    if (input)
      CloseHandle(input);
    joinReader(outputReader);
    joinReader(errorReader);
    if (process)
      CloseHandle(process);
  }

  void resumeAll() {
    for (HANDLE thread : suspendedThreads) {
      ResumeThread(thread);
      CloseHandle(thread);
    }
    suspendedThreads.clear();
  }
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess &&) noexcept = default;
ChildProcess &ChildProcess::operator=(ChildProcess &&) noexcept = default;
ChildProcess::~ChildProcess() = default;

ChildProcess
ChildProcess::spawn(const std::vector<std::string> &argv,
                    const std::vector<std::pair<std::string, std::string>> &environment,
                    Error *error) {
  ChildProcess child;
  if (argv.empty()) {
    fail(error, "CreateProcessA", ERROR_INVALID_PARAMETER, "no program given");
    return child;
  }
  std::string commandLine;
  for (const std::string &argument : argv)
    appendArgument(commandLine, argument);
  std::string block = environmentBlock(environment);
  const std::string program = nativePath(argv[0]);

  auto state = std::make_unique<State>();
  std::lock_guard<Lock> guard(spawnLock);
  Pipe in, out, err;
  if (!in.create(&Pipe::write) || !out.create(&Pipe::read) || !err.create(&Pipe::read)) {
    failWithLastError(error, "CreatePipe");
    return child;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read;
  startup.hStdOutput = out.write;
  startup.hStdError = err.write;
  PROCESS_INFORMATION info{};
  // DETACHED_PROCESS: no console at all, since its standard streams are the pipes. A console of
  // its own would cost a console host process per child (one that under Wine outlives a killed
  // child and keeps its pipes open), and sharing ours would hand it our Ctrl+C.
  if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                      block.data(), nullptr, &startup, &info)) {
    failWithLastError(error, "CreateProcessA", argv[0]);
    return child;
  }
  CloseHandle(info.hThread);
  state->process = info.hProcess;
  state->id = info.dwProcessId;
  state->input = std::exchange(in.write, nullptr);
  state->output->pipe = std::exchange(out.read, nullptr);
  state->errors->pipe = std::exchange(err.read, nullptr);
  // Our copies of the child's ends go now: the child then holds the only ones, and its output
  // ends when it does.
  in.closeBoth();
  out.closeBoth();
  err.closeBoth();
  state->outputReader = startReader(state->output);
  state->errorReader = startReader(state->errors);
  child.state_ = std::move(state);
  return child;
}

bool ChildProcess::write(const std::string &text) {
  if (!state_ || !state_->input)
    return false;
  // Never a zero-byte write: the reader at the other end would take it for the end of input.
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    if (!WriteFile(state_->input, text.data() + done, static_cast<DWORD>(text.size() - done),
                   &wrote, nullptr))
      return false; // ERROR_NO_DATA once the child closed its end; no signal as on POSIX
    done += wrote;
  }
  return true;
}

void ChildProcess::closeInput() {
  if (state_ && state_->input)
    CloseHandle(std::exchange(state_->input, nullptr));
}

bool ChildProcess::readLine(std::string &line, int timeoutMs) {
  return state_ && state_->output->take(line, timeoutMs);
}

bool ChildProcess::readErrorLine(std::string &line, int timeoutMs) {
  return state_ && state_->errors->take(line, timeoutMs);
}

void ChildProcess::kill() {
  // TerminateProcess only starts the end; wait() sees it complete.
  if (state_ && !state_->exited)
    TerminateProcess(state_->process, kKilledExitCode);
}

// A child started without a console of its own (DETACHED_PROCESS) has no console that
// GenerateConsoleCtrlEvent could reach.
bool ChildProcess::interrupt() { return false; }

bool ChildProcess::suspend() {
  if (!state_ || state_->exited || WaitForSingleObject(state_->process, 0) != WAIT_TIMEOUT)
    return false;
  // Windows suspends threads, not processes. A thread running while we look can start another,
  // so look again until a look finds none that is not stopped yet: then none is left to start one.
  std::set<DWORD> stopped;
  for (HANDLE thread : state_->suspendedThreads)
    stopped.insert(GetThreadId(thread));
  for (bool found = true; found;) {
    found = false;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
      return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != state_->id || stopped.count(entry.th32ThreadID))
        continue;
      HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
      if (!thread)
        continue; // ended meanwhile
      if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
        CloseHandle(thread);
        continue;
      }
      state_->suspendedThreads.push_back(thread);
      stopped.insert(entry.th32ThreadID);
      found = true;
    }
    CloseHandle(snapshot);
  }
  return !state_->suspendedThreads.empty();
}

bool ChildProcess::resume() {
  if (!state_ || state_->exited)
    return false;
  state_->resumeAll();
  return WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT;
}

int ChildProcess::wait(int timeoutMs) {
  if (!state_)
    return -1;
  if (!state_->exited) {
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (WaitForSingleObject(state_->process, timeout) != WAIT_OBJECT_0)
      return -1;
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    state_->exited = true;
    state_->exitCode = static_cast<int>(code);
  }
  return state_->exitCode;
}

int ChildProcess::pid() const { return state_ ? static_cast<int>(state_->id) : -1; }

} // namespace platform
