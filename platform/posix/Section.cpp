// Named sections on POSIX: a file in the session directory per section, reserved in full at
// creation (so a full tmpfs fails here, never as SIGBUS later) and mapped shared.
#include "platform/Section.h"
#include "platform/Faults.h"
#include "platform/posix/Posix.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace platform {

struct Section::State {
  posix::HeldFile file;
  bool existed = false;
};

namespace {

bool reserve(int fd, void *context, Error *error) {
  const auto capacity = *static_cast<const std::uint32_t *>(context);
  // posix_fallocate reports its error as its result, not in errno.
  int code = posix::sys::posix_fallocate(fd, 0, static_cast<off_t>(capacity));
  return code == 0 || posix::failWith(error, "posix_fallocate", code);
}

} // namespace

Section::Section() = default;
Section::Section(Section &&) noexcept = default;
Section &Section::operator=(Section &&other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Section::~Section() { close(); }

Section Section::createOrOpen(const std::string &name, std::uint32_t capacity, Error *error) {
  int code = 0;
  if (injectedFault(Service::SectionCreate, &code)) {
    posix::failWith(error, "openat", code, name);
    return {};
  }
  // As CreateFileMappingA: a page-file backed section cannot have the size 0.
  if (capacity == 0) {
    posix::failWith(error, "section size", EINVAL, name);
    return {};
  }
  auto state = std::make_unique<State>();
  if (name.empty()) {
    // No name: a section of its own that nobody else can open, as on Windows.
    state->file.fd.reset(posix::sys::memfd_create("quendar-section", MFD_CLOEXEC));
    if (!state->file.fd) {
      posix::failWith(error, "memfd_create", errno);
      return {};
    }
    std::uint32_t size = capacity;
    if (!reserve(state->file.fd.get(), &size, error))
      return {};
  } else {
    if (!posix::openHeldFile('s', name, state->file, error, reserve, &capacity))
      return {};
    state->existed = !state->file.created;
  }
  Section section;
  section.state_ = std::move(state);
  return section;
}

Section Section::openExisting(const std::string &name, Error *error) {
  int code = 0;
  if (injectedFault(Service::SectionCreate, &code)) {
    posix::failWith(error, "openat", code, name);
    return {};
  }
  if (name.empty()) {
    posix::failWith(error, "openat", ENOENT, "no name");
    return {};
  }
  auto state = std::make_unique<State>();
  if (!posix::openExistingHeldFile('s', name, state->file, error))
    return {};
  state->existed = true;
  Section section;
  section.state_ = std::move(state);
  return section;
}

bool isMissingSection(const Error &error) { return error.code == ENOENT; }

bool sectionsCanBeListed() { return true; }

bool listSections(std::vector<std::string> &names, Error *error) {
  return posix::listHeldObjects('s', names, error);
}

bool Section::alreadyExisted() const { return state_ && state_->existed; }

void Section::close() {
  if (!state_)
    return;
  if (!state_->file.fileName.empty())
    posix::releaseHeldFile(state_->file);
  state_.reset();
}

SectionView SectionView::map(const Section &section, Error *error) {
  int code = 0;
  if (injectedFault(Service::ViewMap, &code)) {
    posix::failWith(error, "mmap", code);
    return {};
  }
  if (!section.state_) {
    posix::failWith(error, "mmap", EBADF, "no section");
    return {};
  }
  const int fd = section.state_->file.fd.get();
  // The file's own size: an opener that asked for more gets the creator's size.
  struct stat st;
  if (posix::sys::fstat(fd, &st) != 0) {
    posix::failWith(error, "fstat", errno);
    return {};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void *data = posix::sys::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    posix::failWith(error, "mmap", errno);
    return {};
  }
  SectionView view;
  view.data_ = static_cast<char *>(data);
  view.size_ = size;
  return view;
}

void SectionView::unmap() {
  if (data_)
    ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

} // namespace platform
