// The moves of the handle types that hold no backend state of their own: the same on every system.
#include "platform/Library.h"
#include "platform/Section.h"

#include <utility>

namespace platform {

SectionView::SectionView() = default;
SectionView::SectionView(SectionView &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
SectionView &SectionView::operator=(SectionView &&other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}
SectionView::~SectionView() { unmap(); }

Library::Library(Library &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
Library &Library::operator=(Library &&other) noexcept {
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
Library::~Library() { unload(); }

} // namespace platform
