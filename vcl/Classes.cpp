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

[[noreturn]] void indexError(int index) {
  throw Exception("List index out of bounds (" + intToStr(index) + ")");
}

// Writes each line followed by CR LF from `out` on.
void writeLines(char *out, const std::string_view *lines, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!lines[i].empty())
      std::memcpy(out, lines[i].data(), lines[i].size());
    out += lines[i].size();
    *out++ = '\r';
    *out++ = '\n';
  }
}

// Adds `shift` to every start in [from, to), in blocks of a fixed count, which the compiler makes
// vector additions of.
void addTo(std::size_t *from, std::size_t *to, std::size_t shift) {
  constexpr std::size_t kBlock = 16;
  for (; to - from >= static_cast<std::ptrdiff_t>(kBlock); from += kBlock)
    for (std::size_t i = 0; i < kBlock; ++i)
      from[i] += shift;
  for (; from != to; ++from)
    *from += shift;
}

// Calls `visit` with each line of `text` (breaks: CR LF, lone CR, lone LF; a last line without a
// break counts). The breaks are found with memchr: this runs on every whole text a map takes in.
template <class Visit> void forEachTextLine(std::string_view text, Visit &&visit) {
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
      visit(std::string_view(at, static_cast<std::size_t>(cr - at)));
      at = cr + 1;
      if (at < end && *at == '\n')
        ++at; // CR LF is one break; LF CR is two
      continue;
    }
    visit(std::string_view(at, static_cast<std::size_t>(lineEnd - at)));
    at = lf ? lf + 1 : end;
  }
}

} // namespace

void TStringList::changing() {
  if (OnChanging)
    OnChanging(this);
}

void TStringList::changed() {
  if (OnChange)
    OnChange(this);
}

void TStringList::checkReplace(int index, int count) const {
  if (sorted_)
    throw Exception("Operation not allowed on sorted list");
  if (index < 0 || index > Count())
    indexError(index);
  if (count < 0 || count > Count() - index)
    indexError(index + count);
}

void TStringList::shiftFrom(std::size_t line) {
  if (shift_ != 0 && line > shiftFrom_)
    addTo(starts_.data() + shiftFrom_, starts_.data() + line, shift_);
  else if (shift_ != 0 && line < shiftFrom_)
    addTo(starts_.data() + line, starts_.data() + shiftFrom_, 0 - shift_);
  shiftFrom_ = line;
}

template <class Write>
void TStringList::splice(std::size_t first, std::size_t count, std::size_t added, std::size_t size,
                         Write &&write) {
  const std::size_t from = offsetOf(first);
  const std::size_t oldEnd = offsetOf(first + count);
  if (added != count) {
    // The starts after the splice move within the vector: they take in the pending shift first.
    shiftFrom(starts_.size());
    const auto at = starts_.begin() + static_cast<std::ptrdiff_t>(first) + 1;
    if (added > count)
      starts_.insert(at, added - count, 0);
    else
      starts_.erase(at, at + static_cast<std::ptrdiff_t>(count - added));
    shift_ = 0;
  }
  // The starts of the new lines are their own; those after them carry the shift.
  shiftFrom(first + added + 1);
  write(text_.open(from, oldEnd - from, size), starts_.data() + first);
  shift_ += from + size - oldEnd; // modulo: also when shorter
}

void TStringList::spliceLines(std::size_t first, std::size_t count, const std::string_view *lines,
                              std::size_t added) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < added; ++i)
    size += lines[i].size() + 2;
  splice(first, count, added, size, [&](char *out, std::size_t *starts) {
    writeLines(out, lines, added);
    for (std::size_t i = 0; i < added; ++i)
      starts[i + 1] = starts[i] + lines[i].size() + 2;
  });
}

std::size_t TStringList::lineAt(std::size_t offset) const {
  // The first line that starts at or after `offset`; the starts rise with the lines.
  std::size_t low = 0, high = starts_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (offsetOf(middle) < offset)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

int TStringList::findSorted(std::string_view line, bool &found) const {
  // The first line that does not order before `line`.
  int low = 0, high = Count();
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (compareText(Strings(middle), line) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  found = low < Count() && compareText(Strings(low), line) == 0;
  return low;
}

void TStringList::replaceAll(std::vector<std::string_view> lines, bool keepDuplicates) {
  if (sorted_) {
    const auto before = [](std::string_view a, std::string_view b) {
      return compareText(a, b) < 0;
    };
    std::stable_sort(lines.begin(), lines.end(), before);
    // As if added one by one: of equal lines the first that came stays, or all of them do.
    if (!keepDuplicates && duplicates_ == TDuplicates::dupIgnore)
      lines.erase(std::unique(lines.begin(), lines.end(),
                              [](std::string_view a, std::string_view b) {
                                return compareText(a, b) == 0;
                              }),
                  lines.end());
  }
  // The views may be this list's own lines: the new text is made aside before it replaces them.
  GapText text;
  std::size_t size = 0;
  for (std::string_view line : lines)
    size += line.size() + 2;
  writeLines(text.open(0, 0, size), lines.data(), lines.size());
  std::vector<std::size_t> starts(lines.size() + 1);
  for (std::size_t i = 0; i < lines.size(); ++i)
    starts[i + 1] = starts[i] + lines[i].size() + 2;
  changing();
  text_.swap(text);
  starts_.swap(starts);
  shiftFrom_ = 1;
  shift_ = 0;
  changed();
}

int TStringList::Add(std::string_view line) {
  std::size_t index = starts_.size() - 1;
  if (sorted_) {
    bool found = false;
    index = static_cast<std::size_t>(findSorted(line, found));
    if (found && duplicates_ == TDuplicates::dupIgnore)
      return static_cast<int>(index);
    // Accepted duplicates go after their equals, in the order they came.
    while (found && index < starts_.size() - 1 &&
           compareText(Strings(static_cast<int>(index)), line) == 0)
      ++index;
  }
  std::string copy; // of a line of this list's own, which the change may move
  if (text_.holds(line.data()))
    line = copy.assign(line);
  changing();
  spliceLines(index, 0, &line, 1);
  changed();
  return static_cast<int>(index);
}

void TStringList::Put(int index, std::string_view line) {
  if (sorted_)
    throw Exception("Operation not allowed on sorted list");
  if (index < 0 || index >= Count())
    indexError(index);
  std::string copy; // of a line of this list's own, which the change may move
  if (text_.holds(line.data()))
    line = copy.assign(line);
  changing();
  spliceLines(static_cast<std::size_t>(index), 1, &line, 1);
  changed();
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count())
    indexError(index);
  changing();
  spliceLines(static_cast<std::size_t>(index), 1, nullptr, 0);
  changed();
}

void TStringList::Replace(int index, int count, const std::vector<std::string> &lines) {
  checkReplace(index, count);
  changing();
  replaceQuietly(index, count, lines);
  changed();
}

void TStringList::replaceQuietly(int index, int count, const std::vector<std::string> &lines) {
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  replaceQuietly(index, count, views);
}

void TStringList::replaceQuietly(int index, int count, std::span<const std::string_view> lines) {
  checkReplace(index, count);
  spliceLines(static_cast<std::size_t>(index), static_cast<std::size_t>(count), lines.data(),
              lines.size());
}

void TStringList::replaceQuietly(int index, int count, std::size_t lines, std::size_t size,
                                 const std::function<void(char *out)> &write) {
  checkReplace(index, count);
  splice(static_cast<std::size_t>(index), static_cast<std::size_t>(count), lines, size,
         [&](char *out, std::size_t *starts) {
           write(out);
           const std::string_view text(out, size);
           for (std::size_t line = 0, at = 0; line < lines; ++line) {
             at = text.find('\n', at) + 1;
             starts[line + 1] = starts[0] + at;
           }
         });
}

void TStringList::Clear() {
  if (Count() == 0)
    return;
  changing();
  text_.assign({});
  starts_.assign(1, 0);
  shiftFrom_ = 1;
  shift_ = 0;
  changed();
}

int TStringList::IndexOf(std::string_view line) const {
  if (sorted_) {
    bool found = false;
    int index = findSorted(line, found);
    return found ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (sameText(Strings(i), line))
      return i;
  return -1;
}

int TStringList::IndexOfName(std::string_view name) const {
  // A name is the text before a line's first "=", so a name holding "=" is never found. Folding
  // keeps lengths, so only a line with its "=" right after as many bytes can match: most lines
  // are passed over on one byte.
  if (name.find('=') != std::string_view::npos)
    return -1;
  const std::size_t length = name.size();
  for (int i = 0; i < Count(); ++i) {
    const std::string_view line = Strings(i);
    if (line.size() > length && line[length] == '=' && sameText(line.substr(0, length), name))
      return i;
  }
  return -1;
}

std::string TStringList::Text() const {
  std::string text;
  text.reserve(text_.size());
  text.append(text_.beforeGap()).append(text_.afterGap());
  return text;
}

void TStringList::SetText(std::string_view text) { SetText(text, nullptr); }

void TStringList::SetText(std::string_view text, LineFilter keep) {
  std::vector<std::string_view> lines;
  forEachTextLine(text, [&](std::string_view line) {
    if (!keep || keep(line))
      lines.push_back(line);
  });
  replaceAll(std::move(lines));
}

std::string TStringList::Values(std::string_view name) const {
  int index = IndexOfName(name);
  if (index < 0)
    return {};
  const std::string_view line = Strings(index);
  // Skip by the queried name's length: a folding that changed lengths would still cut right after
  // the part the caller asked about.
  return std::string(line.substr(std::min(line.size(), name.size() + 1)));
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0)
      Delete(index);
    return;
  }
  if (index < 0)
    index = Add(std::string_view());
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append(1, '=').append(value);
  Put(index, line);
}

std::vector<std::string_view> TStringList::lineViews() const {
  std::vector<std::string_view> lines(static_cast<std::size_t>(Count()));
  for (int i = 0; i < Count(); ++i)
    lines[static_cast<std::size_t>(i)] = Strings(i);
  return lines;
}

void TStringList::Assign(const TStringList &source) {
  replaceAll(source.lineViews()); // made aside first, so assigning a list to itself is safe
}

void TStringList::SetSorted(bool sorted) {
  if (sorted == sorted_)
    return;
  sorted_ = sorted;
  if (!sorted || Count() < 2)
    return;
  replaceAll(lineViews(), true);
}

} // namespace vcl
