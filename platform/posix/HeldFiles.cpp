// Held files, the scheme that gives named sections and mutexes their lifetime: a file per object
// in the session directory, a shared flock per holder (so a holder's death releases its hold), and
// the last holder's release removes it; all of it under the session lock.
#include "platform/posix/Posix.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"

#include <fcntl.h>
#include <string_view>
#include <sys/file.h>

namespace platform::posix {
namespace {

// A file name that objectFileName cut to fit cannot give its name back. The file beside it, of the
// same name with the kind in upper case ("S." for "s."), keeps the whole name for a listing; it
// is made and removed with the object's file, under the session lock.
bool isCut(const std::string &fileName) { return fileName.find("%#") != std::string::npos; }

std::string wholeNameFile(const std::string &fileName) {
  std::string file = fileName;
  file[0] = static_cast<char>(file[0] - 'a' + 'A');
  return file;
}

// Removes an object's file, and the file of its whole name if it has one; errno is that of the
// first removal.
int removeObjectFile(const SessionDirectory &dir, const std::string &fileName) {
  const int result = sys::unlinkat(dir.fd(), fileName.c_str(), 0);
  if (isCut(fileName)) {
    const int saved = errno;
    sys::unlinkat(dir.fd(), wholeNameFile(fileName).c_str(), 0);
    errno = saved;
  }
  return result;
}

} // namespace

bool openHeldFile(char kind, const std::string &name, HeldFile &out, Error *error,
                  bool (*initialise)(int fd, void *context, Error *error), void *context) {
  SessionLock lock;
  if (!lock.acquire(error))
    return false;
  const SessionDirectory &dir = *session();
  const std::string fileName = objectFileName(kind, name);
  const std::string where = dir.path() + "/" + fileName;

  // At most twice: a file whose holders all died is removed and then made anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool created = true;
    Fd fd(openInSession(dir, fileName, O_RDWR | O_CREAT | O_EXCL));
    if (!fd && errno == EEXIST) {
      created = false;
      fd.reset(openInSession(dir, fileName, O_RDWR));
      if (!fd)
        return failWith(error, "openat", errno, where);
      // Under the session lock only holders keep locks on the file, and they keep shared ones:
      // an exclusive lock means nobody holds it any more. A fresh file (rather than emptying this
      // one) leaves a view that some process still maps of the old one intact.
      if (sys::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        if (removeObjectFile(dir, fileName) != 0)
          return failWith(error, "unlinkat", errno, where);
        continue;
      }
      if (errno != EWOULDBLOCK)
        return failWith(error, "flock", errno, where);
    } else if (!fd) {
      return failWith(error, "openat", errno, where);
    }
    if (sys::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      int code = errno;
      if (created)
        sys::unlinkat(dir.fd(), fileName.c_str(), 0);
      return failWith(error, "flock", code, where);
    }
    if (created && initialise && !initialise(fd.get(), context, error)) {
      int code = errno;
      sys::unlinkat(dir.fd(), fileName.c_str(), 0);
      errno = code;
      return false;
    }
    if (created && isCut(fileName)) {
      const std::string_view whole(name.c_str()); // as objectFileName reads it
      Fd file(openInSession(dir, wholeNameFile(fileName), O_WRONLY | O_CREAT | O_TRUNC));
      const ssize_t put =
          file ? retryOnEintr([&] { return sys::write(file.get(), whole.data(), whole.size()); })
               : -1;
      if (put != static_cast<ssize_t>(whole.size())) {
        const int code = put < 0 ? errno : EIO;
        removeObjectFile(dir, fileName);
        return failWith(error, file ? "write" : "openat", code,
                        dir.path() + "/" + wholeNameFile(fileName));
      }
    }
    out.fd = std::move(fd);
    out.fileName = fileName;
    out.created = created;
    return true;
  }
  return failWith(error, "openat", EEXIST, where);
}

bool openExistingHeldFile(char kind, const std::string &name, HeldFile &out, Error *error) {
  SessionLock lock;
  if (!lock.acquire(error))
    return false;
  const SessionDirectory &dir = *session();
  const std::string fileName = objectFileName(kind, name);
  const std::string where = dir.path() + "/" + fileName;
  Fd fd(openInSession(dir, fileName, O_RDWR));
  if (!fd)
    return failWith(error, "openat", errno, where);
  // As in openHeldFile: an exclusive lock means that nobody holds it, and such a file is gone.
  if (sys::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    removeObjectFile(dir, fileName);
    return failWith(error, "openat", ENOENT, where);
  }
  if (errno != EWOULDBLOCK)
    return failWith(error, "flock", errno, where);
  if (sys::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
    return failWith(error, "flock", errno, where);
  out.fd = std::move(fd);
  out.fileName = fileName;
  out.created = false;
  return true;
}

bool listHeldObjects(char kind, std::vector<std::string> &names, Error *error) {
  names.clear();
  SessionLock lock;
  if (!lock.acquire(error))
    return false;
  const SessionDirectory &dir = *session();
  std::vector<std::string> files;
  if (!sessionFileNames(dir, files))
    return failWith(error, "opendir", errno, dir.path());
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
  for (const std::string &file : files) {
    if (file.size() < 2 || file[0] != kind || file[1] != '.')
      continue;
    Fd fd(openInSession(dir, file, O_RDONLY));
    // Under the session lock only holders lock the file: one that can be locked exclusively is
    // held by nobody. Giving the probe's lock up again is closing the descriptor.
    if (!fd || sys::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
      continue;
    std::string name;
    if (isCut(file)) {
      Fd whole(openInSession(dir, wholeNameFile(file), O_RDONLY));
      char buffer[4096];
      ssize_t got = 0;
      while (whole && (got = retryOnEintr(
                           [&] { return sys::read(whole.get(), buffer, sizeof buffer); })) > 0)
        name.append(buffer, static_cast<std::size_t>(got));
      if (whole && got == 0 && !name.empty()) {
        names.push_back(std::move(name));
        continue;
      }
      name.clear(); // no whole name to be had: the prefix, as for any other file name
    }
    for (std::size_t i = 2; i < file.size(); ++i) {
      if (file[i] == '%' && i + 2 < file.size()) {
        name += static_cast<char>(hex(file[i + 1]) * 16 + hex(file[i + 2]));
        i += 2;
      } else {
        name += file[i];
      }
    }
    names.push_back(std::move(name));
  }
  return true;
}

void releaseHeldFile(HeldFile &file) {
  if (!file.fd)
    return;
  SessionLock lock;
  // Without the session lock the file stays; the next opener then finds it unheld and makes it
  // anew.
  if (lock.acquire(nullptr) && sys::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0)
    removeObjectFile(*session(), file.fileName);
  file.fd.reset();
}

} // namespace platform::posix
