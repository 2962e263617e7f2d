// The session directory (the one private directory that holds every named object of the user),
// the file names of objects inside it, its listing, and the session lock that serialises the
// making, opening and removing of named objects.
#include "platform/posix/Session.h"
#include "platform/posix/Posix.h"
#include "platform/posix/SystemCalls.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform::posix {
namespace {

bool refuse(Error *error, int code, const std::string &path, const std::string &reason) {
  return failWith(error, "session directory", code, path + " " + reason);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// XDG_RUNTIME_DIR is used only when it is what the convention promises: the user's own, private.
bool usableRuntimeDirectory(const char *path, uid_t uid) {
  struct stat st;
  return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid && (st.st_mode & 0777) == 0700;
}

bool isDirectory(const char *path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The checks on the directory itself; run on the open descriptor, so that what was checked is
// what is used.
bool checkPrivate(const struct stat &st, uid_t uid, const std::string &path, Error *error) {
  if (!S_ISDIR(st.st_mode))
    return refuse(error, ENOTDIR, path, "is not a directory");
  if (st.st_uid != uid)
    return refuse(error, EPERM, path,
                  "is owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid));
  if ((st.st_mode & 077) != 0)
    return refuse(error, EACCES, path,
                  "is open to group or others (mode " + octal(st.st_mode) + ")");
  return true;
}

struct Resolved {
  SessionDirectory directory;
  Error error;
};

// Opened once, under sessionLockMutex(): a process's one open file description of the lock file.
int sessionLockFd = -1;

std::mutex &sessionLockMutex() {
  static std::mutex *mutex = new std::mutex; // never destroyed: threads may outlive static cleanup
  return *mutex;
}

} // namespace

SessionDirectory::SessionDirectory(SessionDirectory &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SessionDirectory &SessionDirectory::operator=(SessionDirectory &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SessionDirectory::~SessionDirectory() {
  if (fd_ >= 0)
    ::close(fd_);
}

SessionDirectory SessionDirectory::open(Error *error) {
  const uid_t uid = ::geteuid();
  std::string base, leaf;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (usableRuntimeDirectory(runtime, uid)) {
    base = runtime;
    leaf = "quendar";
  } else {
    base = isDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
    leaf = "quendar-" + std::to_string(uid);
  }
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  std::string path = (base == "/" ? "" : base) + "/" + leaf;

  Fd parent(retryOnEintr(
      [&] { return sys::openat(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!parent) {
    failWith(error, "open", errno, base);
    return {};
  }
  const bool made = sys::mkdirat(parent.get(), leaf.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    failWith(error, "mkdirat", errno, path);
    return {};
  }
  // A directory this call made and could not finish is removed again (it is still empty), so a
  // failure leaves the parent as it was.
  auto failMade = [&](const char *call, int code) {
    if (made)
      sys::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
    failWith(error, call, code, path);
    return SessionDirectory();
  };
  struct stat st;
  if (sys::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failMade("fstatat", errno);
  if (S_ISLNK(st.st_mode)) {
    refuse(error, ELOOP, path, "is a symbolic link");
    return {};
  }
  if (!checkPrivate(st, uid, path, error))
    return {};
  // mkdir applied the umask (0500 or 0000 under an odd one), and a run under such a umask may have
  // left a directory like that: the owner's permissions are restored, which opens it to nobody
  // else. It was checked above not to be a link, so following one here cannot happen.
  if ((st.st_mode & 0700) != 0700 && sys::fchmodat(parent.get(), leaf.c_str(), 0700, 0) != 0)
    return failMade("fchmodat", errno);
  // Checked again on what was opened: the name could have been swapped in between.
  Fd dir(retryOnEintr([&] {
    return sys::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!dir)
    return failMade("openat", errno);
  if (sys::fstat(dir.get(), &st) != 0)
    return failMade("fstat", errno);
  if (!checkPrivate(st, uid, path, error))
    return {};

  SessionDirectory result;
  result.fd_ = dir.release();
  result.path_ = std::move(path);
  return result;
}

const SessionDirectory *session(Error *error) {
  static Resolved *resolved = [] {
    auto *r = new Resolved; // never destroyed: windows and holds outlive static cleanup
    r->directory = SessionDirectory::open(&r->error);
    // Without a session nothing of the map works and a script only sees its calls fail: say why,
    // once, where a user running it will look.
    if (!r->directory)
      std::fprintf(stderr, "quendar: no named object can be made or opened: %s\n",
                   r->error.text().c_str());
    return r;
  }();
  if (resolved->directory)
    return &resolved->directory;
  failWith(error, resolved->error.call, resolved->error.code, resolved->error.detail);
  return nullptr;
}

std::string objectFileName(char kind, const std::string &fullName) {
  static const char hex[] = "0123456789ABCDEF";
  // A name ends at its first NUL, as it does for the Windows calls that take it as a C string.
  const std::string_view name(fullName.c_str());
  std::string fileName;
  fileName += kind;
  fileName += '.';
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte == '/' || byte == '%' || (i == 0 && byte == '.')) {
      fileName += '%';
      fileName += hex[byte >> 4];
      fileName += hex[byte & 15];
    } else {
      fileName += static_cast<char>(byte);
    }
  }
  if (fileName.size() <= NAME_MAX)
    return fileName;

  // Too long for a file name (escaping can triple a name): a prefix that stops before an escape
  // it would cut, then "%#" and a 128-bit FNV-1a hash of the whole name. An escaped name has only
  // hex digits after '%', so no name that fits can look like this.
  __extension__ typedef unsigned __int128 Hash;
  const Hash prime = (static_cast<Hash>(0x1000000) << 64) | 0x13B;
  Hash hash = (static_cast<Hash>(0x6C62272E07BB0142u) << 64) | 0x62B821756295C58Du;
  for (const char c : name)
    hash = (hash ^ static_cast<unsigned char>(c)) * prime;
  constexpr std::size_t kHashText = 2 + 32;
  std::size_t cut = NAME_MAX - kHashText;
  if (fileName[cut - 1] == '%')
    cut -= 1;
  else if (fileName[cut - 2] == '%')
    cut -= 2;
  fileName.resize(cut);
  fileName += "%#";
  for (int shift = 124; shift >= 0; shift -= 4)
    fileName += hex[static_cast<unsigned>(hash >> shift) & 15];
  return fileName;
}

SessionLock::~SessionLock() {
  // Should the unlock fail, closing the only descriptor of the open file description drops the
  // lock all the same; the next acquire opens the file again.
  if (fd_ >= 0 && sys::flock(fd_, LOCK_UN) != 0) {
    ::close(sessionLockFd);
    sessionLockFd = -1;
  }
}

bool SessionLock::acquire(Error *error) {
  const SessionDirectory *dir = session(error);
  if (!dir)
    return false;
  threads_ = std::unique_lock<std::mutex>(sessionLockMutex());
  if (sessionLockFd < 0) {
    sessionLockFd = openInSession(*dir, "lock", O_RDWR | O_CREAT);
    if (sessionLockFd < 0) {
      int code = errno;
      threads_.unlock();
      return failWith(error, "openat", code, dir->path() + "/lock");
    }
  }
  if (retryOnEintr([&] { return sys::flock(sessionLockFd, LOCK_EX); }) != 0) {
    int code = errno;
    threads_.unlock();
    return failWith(error, "flock", code, dir->path() + "/lock");
  }
  fd_ = sessionLockFd;
  return true;
}

int openInSession(const SessionDirectory &dir, const std::string &fileName, int flags) {
  return retryOnEintr([&] {
    return sys::openat(dir.fd(), fileName.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
}

bool sessionFileNames(const SessionDirectory &dir, std::vector<std::string> &names) {
  names.clear();
  // fdopendir takes the descriptor over; the session keeps its own.
  Fd copy(sys::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR *stream = copy ? ::fdopendir(copy.get()) : nullptr;
  if (!stream)
    return false;
  copy.release();
  while (const dirent *entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(stream);
  return true;
}

} // namespace platform::posix
