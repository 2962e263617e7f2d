// Named sections on Windows: page-file backed file mappings, which the system itself keeps alive
// while any process holds a handle and zero-fills when new.
#include "platform/win32/WinApi.h"

#include "platform/Section.h"

namespace platform {

using namespace win32;

struct Section::State {
  HANDLE handle = nullptr;
  bool existed = false;
};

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
  Section section;
  if (faultHit(Service::SectionCreate)) {
    failWithLastError(error, "CreateFileMappingA", name);
    return section;
  }
  // A successful call that created the section need not clear the thread's last error, so clear
  // it first: only then does ERROR_ALREADY_EXISTS afterwards mean what it says.
  SetLastError(ERROR_SUCCESS);
  // Names share one namespace with mutexes and events: a mutex of the same name makes this fail
  // with ERROR_INVALID_HANDLE. A backslash is refused unless it ends a "Local\" or "Global\"
  // prefix.
  HANDLE handle =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, capacity, name.c_str());
  const DWORD code = GetLastError();
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    fail(error, "CreateFileMappingA", static_cast<int>(code), name);
    return section;
  }
  // Unlike an exclusive create on POSIX, opening an existing section succeeds and hands back a
  // valid handle; only the last error tells the two apart, and the existing size is kept.
  section.state_ = std::make_unique<State>(State{handle, code == ERROR_ALREADY_EXISTS});
  return section;
}

Section Section::openExisting(const std::string &name, Error *error) {
  Section section;
  if (faultHit(Service::SectionCreate)) {
    failWithLastError(error, "OpenFileMappingA", name);
    return section;
  }
  HANDLE handle = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (handle == nullptr) {
    failWithLastError(error, "OpenFileMappingA", name);
    return section;
  }
  section.state_ = std::make_unique<State>(State{handle, true});
  return section;
}

// The system removes a mapping with its last handle, so a name nobody holds is simply not found.
bool isMissingSection(const Error &error) { return error.code == ERROR_FILE_NOT_FOUND; }

// Named objects can be enumerated only through the undocumented calls of the native object
// directory; nothing here stands on those, so listing is not offered.
bool sectionsCanBeListed() { return false; }

bool listSections(std::vector<std::string> &names, Error *error) {
  names.clear();
  return fail(error, "listSections", ERROR_NOT_SUPPORTED,
              "named objects cannot be listed through the documented API");
}

bool Section::alreadyExisted() const { return state_ && state_->existed; }

void Section::close() {
  if (state_) {
    CloseHandle(state_->handle);
    state_.reset();
  }
}

SectionView SectionView::map(const Section &section, Error *error) {
  SectionView view;
  if (!section) {
    fail(error, "MapViewOfFile", ERROR_INVALID_HANDLE, "no section");
    return view;
  }
  if (faultHit(Service::ViewMap)) {
    failWithLastError(error, "MapViewOfFile");
    return view;
  }
  void *data = MapViewOfFile(section.state_->handle, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!data) {
    failWithLastError(error, "MapViewOfFile");
    return view;
  }
  // Windows does not say how large a section is, only how large the mapped region is. That region
  // is page-rounded: it ends where the section's pages end, which is the creator's size rounded up
  // to the page size, and every byte of it is usable.
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(data, &info, sizeof info) == 0) {
    failWithLastError(error, "VirtualQuery");
    UnmapViewOfFile(data);
    return view;
  }
  view.data_ = static_cast<char *>(data);
  view.size_ = info.RegionSize;
  return view;
}

void SectionView::unmap() {
  if (data_) {
    UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
  }
}

} // namespace platform
