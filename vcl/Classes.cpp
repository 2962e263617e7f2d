// Component ownership and state, and the string list. The list fires its change handler after
// every change is complete, so a handler always sees the new lines and an exception it raises
// leaves the change in place.
#include "vcl/Classes.h"

#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstring>

namespace vcl {

// ---- TComponent -------------------------------------------------------------------------------

TComponent::TComponent(TComponent *owner) {
  if (owner)
    owner->insertComponent(this);
}

TComponent::~TComponent() {
  Destroying();
  // Newest first. Each one is taken off the list before it is freed, so it does not look for
  // itself in a list that is being emptied.
  while (!components_.empty()) {
    TComponent *component = components_.back();
    components_.pop_back();
    component->owner_ = nullptr;
    delete component;
  }
  if (owner_)
    owner_->removeComponent(this);
}

void TComponent::setDesigning(bool designing) {
  if (designing)
    state_ |= csDesigning;
  else
    state_ &= ~unsigned{csDesigning};
}

void TComponent::setLoading(bool loading) {
  if (loading)
    state_ |= csLoading;
  else
    state_ &= ~unsigned{csLoading};
}

void TComponent::Loaded() { state_ &= ~unsigned{csLoading}; }

void TComponent::Destroying() {
  if (state_ & csDestroying)
    return;
  state_ |= csDestroying;
  for (TComponent *component : components_)
    component->Destroying();
}

void TComponent::insertComponent(TComponent *component) {
  components_.push_back(component);
  component->owner_ = this;
}

void TComponent::removeComponent(TComponent *component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end())
    components_.erase(it);
  component->owner_ = nullptr;
}

// ---- TStringList ------------------------------------------------------------------------------

namespace {

// First index whose line does not order before `line`.
std::size_t lowerBound(const std::vector<std::string> &lines, std::string_view line) {
  auto it = std::lower_bound(
      lines.begin(), lines.end(), line,
      [](const std::string &a, std::string_view b) { return compareText(a, b) < 0; });
  return static_cast<std::size_t>(it - lines.begin());
}

// Adds `line` to `lines` by the list's rules; returns its index. `added` is false when a sorted
// list that ignores duplicates already held it.
std::size_t addLine(std::vector<std::string> &lines, std::string line, bool sorted,
                    TDuplicates duplicates, bool &added) {
  added = true;
  if (!sorted) {
    lines.push_back(std::move(line));
    return lines.size() - 1;
  }
  std::size_t index = lowerBound(lines, line);
  if (index < lines.size() && compareText(lines[index], line) == 0) {
    if (duplicates == TDuplicates::dupIgnore) {
      added = false;
      return index;
    }
    // Accepted duplicates go after their equals, in the order they came.
    while (index < lines.size() && compareText(lines[index], line) == 0)
      ++index;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), std::move(line));
  return index;
}

[[noreturn]] void indexError(int index) {
  throw Exception("List index out of bounds (" + intToStr(index) + ")");
}

} // namespace

void TStringList::changed() {
  if (OnChange)
    OnChange(this);
}

int TStringList::findSorted(std::string_view line, bool &found) const {
  std::size_t index = lowerBound(lines_, line);
  found = index < lines_.size() && compareText(lines_[index], line) == 0;
  return static_cast<int>(index);
}

void TStringList::replaceAll(std::vector<std::string> lines) {
  if (sorted_) {
    std::vector<std::string> ordered;
    ordered.reserve(lines.size());
    bool added = false;
    for (std::string &line : lines)
      addLine(ordered, std::move(line), true, duplicates_, added);
    lines.swap(ordered);
  }
  lines_.swap(lines);
  changed();
}

int TStringList::Add(std::string line) {
  bool added = false;
  std::size_t index = addLine(lines_, std::move(line), sorted_, duplicates_, added);
  if (added)
    changed();
  return static_cast<int>(index);
}

void TStringList::Put(int index, std::string line) {
  if (sorted_)
    throw Exception("Operation not allowed on sorted list");
  if (index < 0 || index >= Count())
    indexError(index);
  lines_[static_cast<std::size_t>(index)] = std::move(line);
  changed();
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count())
    indexError(index);
  lines_.erase(lines_.begin() + index);
  changed();
}

void TStringList::Replace(int index, int count, std::vector<std::string> lines) {
  replaceQuietly(index, count, std::move(lines));
  changed();
}

void TStringList::replaceQuietly(int index, int count, std::vector<std::string> lines) {
  if (sorted_)
    throw Exception("Operation not allowed on sorted list");
  if (index < 0 || index > Count())
    indexError(index);
  if (count < 0 || count > Count() - index)
    indexError(index + count);
  if (index == 0 && count == Count()) {
    lines_.swap(lines);
    return;
  }
  const auto from = lines_.begin() + index;
  const std::size_t common = std::min(static_cast<std::size_t>(count), lines.size());
  std::move(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(common), from);
  if (lines.size() > common)
    lines_.insert(from + static_cast<std::ptrdiff_t>(common),
                  std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(common)),
                  std::make_move_iterator(lines.end()));
  else
    lines_.erase(from + static_cast<std::ptrdiff_t>(common), from + count);
}

void TStringList::Clear() {
  if (lines_.empty())
    return;
  lines_.clear();
  changed();
}

int TStringList::IndexOf(std::string_view line) const {
  if (sorted_) {
    bool found = false;
    int index = findSorted(line, found);
    return found ? index : -1;
  }
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (sameText(lines_[i], line))
      return static_cast<int>(i);
  return -1;
}

int TStringList::IndexOfName(std::string_view name) const {
  std::size_t offset = 0;
  return IndexOfName(name, offset);
}

int TStringList::IndexOfName(std::string_view name, std::size_t &textOffset) const {
  // A name is the text before a line's first "=", so a name holding "=" is never found. Folding
  // keeps lengths, so only a line with its "=" right after as many bytes can match: most lines
  // are passed over on one byte.
  textOffset = 0;
  if (name.find('=') != std::string_view::npos) {
    for (const std::string &line : lines_)
      textOffset += line.size() + 2;
    return -1;
  }
  const std::size_t length = name.size();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string &line = lines_[i];
    if (line.size() > length && line[length] == '=' &&
        sameText(std::string_view(line).substr(0, length), name))
      return static_cast<int>(i);
    textOffset += line.size() + 2;
  }
  return -1;
}

std::string TStringList::Text() const {
  // This runs on every write of the shared map: size it once, then copy each line once.
  std::size_t size = 0;
  for (const std::string &line : lines_)
    size += line.size() + 2;
  std::string text(size, '\0');
  char *out = text.data();
  for (const std::string &line : lines_) {
    std::memcpy(out, line.data(), line.size());
    out += line.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  return text;
}

void TStringList::SetText(std::string_view text) { SetText(text, nullptr); }

void TStringList::SetText(std::string_view text, LineFilter keep) {
  if (!sorted_) {
    setTextInPlace(text, keep);
    return;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c != '\r' && c != '\n') {
      ++pos;
      continue;
    }
    if (const std::string_view line = text.substr(start, pos - start); !keep || keep(line))
      lines.emplace_back(line);
    ++pos;
    if (c == '\r' && pos < text.size() && text[pos] == '\n')
      ++pos; // CR LF is one break; LF CR is two
    start = pos;
  }
  if (const std::string_view last = text.substr(start); !last.empty() && (!keep || keep(last)))
    lines.emplace_back(last);
  replaceAll(std::move(lines));
}

void TStringList::setTextInPlace(std::string_view text, LineFilter keep) {
  // Every reload of the shared map comes here with the whole text: reuse the lines' buffers and
  // find the breaks with memchr rather than allocating every line anew and looking at each byte.
  std::size_t count = 0;
  auto emit = [&](const char *from, const char *to) {
    const auto length = static_cast<std::size_t>(to - from);
    if (keep && !keep(std::string_view(from, length)))
      return;
    if (count < lines_.size())
      lines_[count].assign(from, length);
    else
      lines_.emplace_back(from, length);
    ++count;
  };
  const char *at = text.data();
  const char *const end = at + text.size();
  const char *lf = nullptr; // the next LF at or after `at`, once looked for; null: none left
  bool looked = false;
  while (at < end) {
    if (!looked || (lf && lf < at)) {
      lf = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      looked = true;
    }
    const char *lineEnd = lf ? lf : end;
    // A CR before the LF ends the line there: a lone CR, or the CR of CR LF.
    if (const auto *cr = static_cast<const char *>(
            std::memchr(at, '\r', static_cast<std::size_t>(lineEnd - at)))) {
      emit(at, cr);
      at = cr + 1;
      if (at < end && *at == '\n')
        ++at; // CR LF is one break; LF CR is two
      continue;
    }
    emit(at, lineEnd);
    at = lf ? lf + 1 : end;
  }
  lines_.resize(count);
  changed();
}

std::string TStringList::Values(std::string_view name) const {
  int index = IndexOfName(name);
  if (index < 0)
    return {};
  const std::string &line = lines_[static_cast<std::size_t>(index)];
  // Skip by the queried name's length: a folding that changed lengths would still cut right after
  // the part the caller asked about.
  std::size_t skip = std::min(line.size(), name.size() + 1);
  return line.substr(skip);
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0)
      Delete(index);
    return;
  }
  if (index < 0)
    index = Add(std::string());
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append(1, '=').append(value);
  Put(index, std::move(line));
}

void TStringList::Assign(const TStringList &source) {
  replaceAll(
      source.lines_); // copied before anything changes, so assigning a list to itself is safe
}

void TStringList::SetSorted(bool sorted) {
  if (sorted == sorted_)
    return;
  sorted_ = sorted;
  if (!sorted || lines_.size() < 2)
    return;
  std::stable_sort(lines_.begin(), lines_.end(), [](const std::string &a, const std::string &b) {
    return compareText(a, b) < 0;
  });
  changed();
}

} // namespace vcl
