// Named sections of shared memory (page-file backed mappings) and views of them.
// A section exists while any process holds it; the last release removes it, and a process that
// dies releases its hold, so a name whose holders all died is new (zero-filled) at the next open.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class SectionView;

// A hold on a named section. Move-only; the destructor releases the hold.
class PLATFORM_API Section {
public:
  Section();
  Section(Section &&) noexcept;
  Section &operator=(Section &&) noexcept;
  ~Section();

  // Creates the section `name` with `capacity` bytes, all zero, or opens the existing one, which
  // keeps the size its creator chose. On failure returns an empty Section and fills `error`;
  // nothing is held then. (CreateFileMappingA with INVALID_HANDLE_VALUE and PAGE_READWRITE.)
  // A capacity of 0 fails; an empty name makes a section of its own that nobody else can open.
  // Off Windows the whole capacity is reserved here, so a full tmpfs fails the creation.
  static Section createOrOpen(const std::string &name, std::uint32_t capacity,
                              Error *error = nullptr);

  // Opens the section `name` only when it exists; never creates one (OpenFileMappingA with
  // FILE_MAP_ALL_ACCESS). A name whose holders all died does not exist. On failure returns an
  // empty Section and fills `error` (isMissingSection tells "there is none" apart from "it could
  // not be opened"); nothing is held then.
  static Section openExisting(const std::string &name, Error *error = nullptr);

  explicit operator bool() const { return state_ != nullptr; }
  // True when the section already existed at createOrOpen (ERROR_ALREADY_EXISTS).
  bool alreadyExisted() const;
  // Releases the hold (CloseHandle); views mapped from it stay usable until unmapped. Off Windows
  // a view does not keep the name alive: once every hold is released, the next createOrOpen makes
  // a new section even while an old view is still mapped somewhere.
  void close();

private:
  friend class SectionView;
  struct State;
  std::unique_ptr<State> state_;
};

// A mapping of a whole section into this process, read/write. Move-only; the destructor unmaps.
class PLATFORM_API SectionView {
public:
  SectionView();
  SectionView(SectionView &&) noexcept;
  SectionView &operator=(SectionView &&) noexcept;
  ~SectionView();

  // Maps the whole section with full access (MapViewOfFile with FILE_MAP_ALL_ACCESS, length 0).
  // On failure returns an empty view and fills `error`; the section stays held.
  static SectionView map(const Section &section, Error *error = nullptr);

  explicit operator bool() const { return data_ != nullptr; }
  char *data() const { return data_; }
  // The bytes that can be used: the section's real size (exactly, not rounded to pages), which for
  // a section that already existed is the size its creator chose, not the capacity this process
  // asked for.
  std::size_t size() const { return size_; }
  void unmap();

private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
};

// True when `error`, filled by Section::openExisting, says only that there is no such section.
PLATFORM_API bool isMissingSection(const Error &error);

// The names of the sections of the session that exist now, in no particular order. Off Windows
// only: Windows has no documented way to list named objects, and there sectionsCanBeListed() is
// false and listSections fails, filling `error` and leaving `names` empty.
PLATFORM_API bool sectionsCanBeListed();
PLATFORM_API bool listSections(std::vector<std::string> &names, Error *error = nullptr);

} // namespace platform
