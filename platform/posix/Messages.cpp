// Registered messages on POSIX: a table file of the session, one fixed 256-byte record per name,
// appended under the session lock; record i is message 0xC000 + i. Each process keeps what it has
// read of the table, so a lookup reads only the records added since.
#include "platform/Messages.h"
#include "platform/Faults.h"
#include "platform/posix/Posix.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kRecord = 256; // a name of up to 255 bytes and its NUL
constexpr std::uint32_t kFirst = 0xC000;
constexpr std::uint32_t kEntries = 0x4000;

// Names compare ignoring the case of a to z only, so the key folds just those.
std::string fold(const char *name, std::size_t length) {
  std::string key(name, length);
  for (char &c : key)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return key;
}

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint32_t> ids; // folded name -> message
  std::uint32_t known = 0;                            // records read so far
  posix::Fd fd;
};

Table &table() {
  static Table *t = new Table; // never destroyed: other threads may register during exit
  return *t;
}

// Reads the records other processes added since the last look. A record cut short by a writer
// that died is not counted: the next append writes over it.
bool catchUp(Table &t, std::uint32_t &count) {
  struct stat st;
  if (posix::sys::fstat(t.fd.get(), &st) != 0)
    return false;
  count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) / kRecord, kEntries));
  if (count <= t.known)
    return true;
  std::vector<char> records((count - t.known) * kRecord);
  const auto offset = static_cast<off_t>(t.known) * static_cast<off_t>(kRecord);
  ssize_t got = posix::retryOnEintr(
      [&] { return posix::sys::pread(t.fd.get(), records.data(), records.size(), offset); });
  if (got != static_cast<ssize_t>(records.size()))
    return false;
  for (std::uint32_t i = 0; i < count - t.known; ++i) {
    const char *record = records.data() + i * kRecord;
    t.ids.emplace(fold(record, strnlen(record, kRecord - 1)), kFirst + t.known + i);
  }
  t.known = count;
  return true;
}

} // namespace

std::uint32_t registerWindowMessage(const char *name, Error *error) {
  int code = 0;
  if (injectedFault(Service::MessageRegister, &code)) {
    errno = code;
    fail(error, "RegisterWindowMessage", code);
    return 0;
  }
  const std::size_t length = name ? std::strlen(name) : 0;
  if (length == 0 || length >= kRecord) {
    errno = EINVAL;
    fail(error, "RegisterWindowMessage", 0, "an empty name, or one over 255 bytes");
    return 0;
  }
  const std::string key = fold(name, length);
  Table &t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (auto found = t.ids.find(key); found != t.ids.end())
    return found->second;

  posix::SessionLock lock;
  if (!lock.acquire(error))
    return 0;
  const std::string path = posix::session()->path() + "/messages";
  if (!t.fd) {
    t.fd.reset(posix::openInSession(*posix::session(), "messages", O_RDWR | O_CREAT));
    if (!t.fd) {
      posix::failWith(error, "openat", errno, path);
      return 0;
    }
  }
  std::uint32_t count = 0;
  if (!catchUp(t, count)) {
    posix::failWith(error, "pread", errno, path);
    return 0;
  }
  if (auto found = t.ids.find(key); found != t.ids.end())
    return found->second;
  if (count >= kEntries) {
    // Every later name fails the same way, and the map only reports that it could not create a
    // message: say once per process which table is full.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      std::fprintf(stderr,
                   "quendar: the table of registered messages %s/messages is full (%u names); "
                   "no new name gets a message (the file may be removed while no program uses the "
                   "session)\n",
                   posix::session()->path().c_str(), static_cast<unsigned>(kEntries));
    errno = ENOSPC;
    // Said above; not a full directory, which the code alone would make it look like.
    fail(error, "RegisterWindowMessage", 0, "the table " + path + " is full");
    return 0;
  }
  // The name as given is stored; only the comparison folds case.
  char record[kRecord] = {};
  std::memcpy(record, name, length);
  const auto offset = static_cast<off_t>(count) * static_cast<off_t>(kRecord);
  ssize_t put =
      posix::retryOnEintr([&] { return posix::sys::pwrite(t.fd.get(), record, kRecord, offset); });
  if (put != static_cast<ssize_t>(kRecord)) {
    // A full tmpfs takes part of a record, or none of it.
    posix::failWith(error, "pwrite", put < 0 ? errno : ENOSPC, path);
    return 0;
  }
  t.ids.emplace(key, kFirst + count);
  t.known = count + 1;
  return kFirst + count;
}

} // namespace platform
