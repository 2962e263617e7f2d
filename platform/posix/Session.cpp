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
// Empty when it is; else why not.
std::string runtimeDirectoryFault(const char *path, uid_t uid) {
  struct stat st;
  if (path[0] != '/')
    return "is not an absolute path";
  if (sys::fstatat(AT_FDCWD, path, &st, 0) != 0)
    return "cannot be used (" + systemMessage(errno) + ")";
  if (!S_ISDIR(st.st_mode))
    return "is not a directory";
  if (st.st_uid != uid)
    return "is owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid);
  if ((st.st_mode & 0777) != 0700)
    return "is not private (mode " + octal(st.st_mode) + ", not 0700)";
  return {};
}

bool isDirectory(const char *path) {
  struct stat st;
  return sys::fstatat(AT_FDCWD, path, &st, 0) == 0 && S_ISDIR(st.st_mode);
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

// Where a private session's name is kept, and the name (empty: none).
struct PrivateSessionName {
  std::string file;
  std::string leaf;
};

// The name of the user's private session, kept in $HOME/.quendar-session: a file of the user's
// own, open to nobody else, in a directory other users cannot write. Without `make` only what the
// file holds; with it, under a lock of the file, a session directory that another process of the
// user just made is taken, else a new name is drawn at random and its directory made (0700) in
// `base`, so that nobody can have made it first, and the file rewritten. Empty, with `error`
// filled, when there is none.
PrivateSessionName privateSessionName(const std::string &base, uid_t uid, bool make,
                                      Error *error = nullptr) {
  PrivateSessionName name;
  const char *home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    failWith(error, "session directory", ENOENT,
             "HOME names no directory to keep a private session's name in");
    return name;
  }
  name.file =
      std::string(home) + (std::string_view(home).ends_with('/') ? "" : "/") + ".quendar-session";
  auto none = [&](const char *call, int code, const std::string &detail) {
    failWith(error, call, code, detail);
    return PrivateSessionName{name.file, {}};
  };
  const int flags = (make ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  Fd fd(retryOnEintr(
      [&] { return sys::openat(AT_FDCWD, name.file.c_str(), flags | O_CLOEXEC, 0600); }));
  if (!fd)
    return none("openat", errno, name.file);
  struct stat st;
  if (sys::fstat(fd.get(), &st) != 0)
    return none("fstat", errno, name.file);
  if (!S_ISREG(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    return none("session directory", EACCES,
                name.file + " is not a file of uid " + std::to_string(uid) +
                    " open to nobody else");
  if (make && retryOnEintr([&] { return sys::flock(fd.get(), LOCK_EX); }) != 0)
    return none("flock", errno, name.file);
  const std::string prefix = "quendar-" + std::to_string(uid) + "-";
  char text[64];
  const ssize_t got = retryOnEintr([&] { return sys::pread(fd.get(), text, sizeof text, 0); });
  std::string current(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (!current.empty() && current.back() == '\n')
    current.pop_back();
  const bool valid =
      current.size() == prefix.size() + 32 && current.starts_with(prefix) &&
      current.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
  if (valid && !make) {
    name.leaf = current;
    return name;
  }
  if (!make)
    return name;
  const std::string dir = base + "/";
  if (valid && sys::fstatat(AT_FDCWD, (dir + current).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISLNK(st.st_mode) && checkPrivate(st, uid, dir + current, nullptr)) {
    name.leaf = current;
    return name;
  }
  static const char hex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[16];
    if (sys::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return none("getrandom", errno, "");
    std::string leaf = prefix;
    for (unsigned char byte : random) {
      leaf += hex[byte >> 4];
      leaf += hex[byte & 15];
    }
    if (sys::mkdirat(AT_FDCWD, (dir + leaf).c_str(), 0700) != 0) {
      if (errno == EEXIST)
        continue;
      return none("mkdirat", errno, dir + leaf);
    }
    const std::string line = leaf + "\n";
    const bool emptied = sys::ftruncate(fd.get(), 0) == 0;
    if (!emptied || retryOnEintr([&] {
                      return sys::pwrite(fd.get(), line.data(), line.size(), 0);
                    }) != static_cast<ssize_t>(line.size())) {
      const int code = errno;
      sys::unlinkat(AT_FDCWD, (dir + leaf).c_str(), AT_REMOVEDIR);
      return none(emptied ? "pwrite" : "ftruncate", code, name.file);
    }
    name.leaf = std::move(leaf);
    return name;
  }
  return none("mkdirat", EEXIST, dir + prefix + "...");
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
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      note_(std::move(other.note_)) {}

SessionDirectory &SessionDirectory::operator=(SessionDirectory &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    note_ = std::move(other.note_);
  }
  return *this;
}

SessionDirectory::~SessionDirectory() {
  if (fd_ >= 0)
    ::close(fd_);
}

SessionDirectory SessionDirectory::open(Error *error) {
  const uid_t uid = ::geteuid();
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string note; // why the session is not where a user would first look
  if (runtime && runtime[0] != '\0') {
    const std::string fault = runtimeDirectoryFault(runtime, uid);
    if (fault.empty())
      return openAt(runtime, "quendar", uid, error);
    note = std::string("XDG_RUNTIME_DIR ") + runtime + " " + fault;
  }
  const std::string base = isDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string shared = "quendar-" + std::to_string(uid);
  auto noted = [&](SessionDirectory result, const std::string &more, const std::string &file) {
    const std::string why = note.empty() || more.empty() ? note + more : note + "; " + more;
    if (result && !why.empty())
      result.note_ = why + ": the session is " + result.path() +
                     (file.empty() ? "" : " (its name kept in " + file + ")");
    return result;
  };
  // A private session made once the shared name was found taken is kept while it exists, so that
  // every process of the user goes on meeting in it.
  const PrivateSessionName kept = privateSessionName(base, uid, false);
  if (!kept.leaf.empty())
    if (SessionDirectory result = openAt(base, kept.leaf, uid, nullptr))
      return noted(std::move(result), base + "/" + shared + " was found taken before", kept.file);
  Error sharedError;
  SessionDirectory result = openAt(base, shared, uid, &sharedError);
  if (result || std::string_view(sharedError.call) != "session directory") {
    if (!result)
      failWith(error, sharedError.call, sharedError.code, sharedError.detail);
    return noted(std::move(result), "", "");
  }
  // Taken: any user can make the shared name first (a directory, a link, a file). A name that only
  // this user knows cannot be taken, and it is kept where no other user may write.
  Error privateError;
  const PrivateSessionName made = privateSessionName(base, uid, true, &privateError);
  if (!made.leaf.empty() && (result = openAt(base, made.leaf, uid, &privateError)))
    return noted(std::move(result), sharedError.detail, made.file);
  failWith(error, sharedError.call, sharedError.code,
           sharedError.detail + ", and no private session could be made instead (" +
               privateError.text() + "); set XDG_RUNTIME_DIR to a private directory of yours");
  return {};
}

SessionDirectory SessionDirectory::openAt(std::string base, const std::string &leaf, uid_t uid,
                                          Error *error) {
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
    else if (!r->directory.note().empty())
      std::fprintf(stderr, "quendar: %s\n", r->directory.note().c_str());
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
  DIR *stream = copy ? sys::fdopendir(copy.get()) : nullptr;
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
