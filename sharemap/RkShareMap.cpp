// The shared map: named objects, the text format of the two sections, writes under the map mutex
// followed by an announcement to every other participant, and reloads on announcement.
#include "sharemap/RkShareMap.h"

#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unordered_set>

namespace {

constexpr const char *kNameWarning =
    "You must change the 'MapName' property to ensure the name is unique for this map.\n"
    "The name has to be the same in all applications that will share the map.\n"
    "You can use any characters except backslash '\\' (max. 245 characters).";

// Sets a flag for the length of a scope, and clears it however the scope ends.
class FlagScope {
public:
  explicit FlagScope(bool &flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope &) = delete;
  FlagScope &operator=(const FlagScope &) = delete;

private:
  bool &flag_;
};

} // namespace

TRkShareMap::TRkShareMap(vcl::TComponent *owner) : vcl::TComponent(owner) {
  strings_.OnChanging = [this](vcl::TObject *) { setAside(); };
  strings_.OnChange = [this](vcl::TObject *) { StringsChanged(); };
  appList_.SetSorted(true);
  appList_.SetDuplicates(vcl::TDuplicates::dupIgnore);
  appList_.OnChange = [this](vcl::TObject *) { AppListChanged(); };

  auto *form = dynamic_cast<vcl::TForm *>(owner);
  if (!form)
    throw vcl::Exception("Owner must be TForm");
  ownerWindow_ = form->Handle();
  ownEntry_ = sharemap::participantEntry(ownerWindow_);

  instance_ = platform::makeObjectInstance(&TRkShareMap::WndProcEntry, this);
  if (!instance_)
    throw vcl::Exception("Out of resources");
  // A map that could not take the window's messages would never hear anyone: say so now.
  if (!platform::setWindowProc(ownerWindow_, instance_, &previousProc_)) {
    platform::freeObjectInstance(instance_);
    instance_ = nullptr;
    throw vcl::Exception("Unable to subclass the window!");
  }
}

TRkShareMap::~TRkShareMap() {
  Destroying(); // freed on its own too, the map is being destroyed before it closes
  try {
    Close();
  } catch (...) {
    // A failed Close still must not leave the window calling into a freed object.
  }
  if (instance_) {
    platform::setWindowProc(ownerWindow_, previousProc_);
    platform::freeObjectInstance(instance_);
  }
  // What a failed Open or Close left held goes with the members: views, sections, mutex.
}

void TRkShareMap::Loaded() {
  vcl::TComponent::Loaded();
  if (hasState(vcl::csDesigning))
    return;
  if (mapName_ == kDefaultMapName)
    platform::warningBox(kNameWarning, "RkShareMap name error!");
  if (autoOpen_)
    Open();
}

void TRkShareMap::SetMaxSize(std::uint32_t value) {
  if (value == maxSize_ || objects_ || !leftovers_.empty())
    return;
  const std::size_t needed = strings_.textLength() + 1;
  if (value < needed)
    value = static_cast<std::uint32_t>(needed);
  if (value < 32)
    value = 32;
  maxSize_ = value;
}

void TRkShareMap::SetAutoSynchronize(bool value) {
  if (value == autoSynchronize_)
    return;
  autoSynchronize_ = value;
  if (value && objects_)
    WriteStrings();
}

void TRkShareMap::SetMapName(const std::string &value) {
  if (value == mapName_ || objects_ || !leftovers_.empty() ||
      value.size() > sharemap::kMaxMapNameLength)
    return;
  mapName_ = value;
}

void TRkShareMap::SetMapStrings(const vcl::TStringList &value) {
  const std::string text = value.Text();
  if (text == strings_.Text())
    return;
  if (maxSize_ < text.size())
    throw sharemap::TooLarge(text.size() + 1, maxSize_);
  strings_.Assign(value);
}

bool TRkShareMap::writesThrough() const {
  return objects_ && autoSynchronize_ && !updatingStrings_;
}

namespace {

// A variable that a splice touches, as it was before.
struct Affected {
  std::string name; // as its first line spelled it before, or as the splice's line does
  bool had = false;
  std::string before;
};

// The variables that replacing lines [first, first + count) by `added` may change: their names,
// those of the new lines first, in order, then those of the old ones.
std::vector<Affected> affectedBy(const vcl::TStringList &lines, const sharemap::NameIndex &index,
                                 std::size_t first, std::size_t count,
                                 std::span<const std::string_view> added) {
  std::vector<Affected> affected;
  affected.reserve(added.size() + count);
  std::unordered_set<std::string> seen;
  const auto visit = [&](std::string_view line) {
    if (line.find('=') == std::string_view::npos)
      return;
    const std::string_view name = sharemap::nameOf(line);
    if (name.empty() || !seen.insert(sharemap::foldedName(name)).second)
      return; // a line without a name is no variable
    Affected variable;
    variable.name = std::string(name);
    const int at = index.find(lines, name);
    if (at >= 0) {
      const std::string_view was = lines.Strings(at);
      variable.had = true;
      variable.name = std::string(sharemap::nameOf(was));
      variable.before = std::string(sharemap::valueOf(was));
    }
    affected.push_back(std::move(variable));
  };
  for (const std::string_view line : added)
    visit(line);
  for (std::size_t i = first; i < first + count; ++i)
    visit(lines.Strings(static_cast<int>(i)));
  return affected;
}

// The records of what the splice did to each affected variable: new, set or removed; a name
// that changed only its spelling, with the same value, is no change.
void recordChanges(const vcl::TStringList &lines, const sharemap::NameIndex &index,
                   std::vector<Affected> &affected, sharemap::ChangeQueue &queue) {
  using Kind = sharemap::Change::Kind;
  std::vector<sharemap::Change> removed;
  for (Affected &variable : affected) {
    const int at = index.find(lines, variable.name);
    if (at < 0) {
      if (variable.had)
        removed.push_back(
            {Kind::Removed, std::move(variable.name), {}, std::move(variable.before)});
      continue;
    }
    const std::string_view line = lines.Strings(at);
    std::string name(sharemap::nameOf(line));
    std::string value(sharemap::valueOf(line));
    if (!variable.had)
      queue.push({Kind::New, std::move(name), std::move(value), {}});
    else if (value != variable.before)
      queue.push({Kind::Set, std::move(name), std::move(value), std::move(variable.before)});
  }
  for (sharemap::Change &change : removed)
    queue.push(std::move(change));
}

} // namespace

void TRkShareMap::SetValue(std::string_view name, std::string_view value) {
  // Such a line could never be read back by its name, or would reach the others as other lines:
  // the change refuses it.
  sharemap::ChangeText change;
  change.add(name, value);
  if (!writesThrough()) {
    setLocal(name, value);
    return;
  }
  // A participant that has not yet taken in another one's change must not undo it: the change is
  // made on the newest shared text, with the mutex held from the look at the section to the copy
  // into it.
  MapLock lock(*this);
  if (!nobodyWroteSince()) // else the text we hold is the section's, and so is the journal
    takeInStrings(false);
  catchUpAppList();
  writeChanges(lock, change, true);
} // the mutex is released here; then the others are told

void TRkShareMap::SetValues(sharemap::Changes changes) {
  setValues(sharemap::ChangeText(changes), nullptr);
}

void TRkShareMap::SetValues(sharemap::ChangeText &&changes) {
  sharemap::ChangeText batch;
  batch.swap(changes); // ours from here
  setValues(batch, &batch);
}

void TRkShareMap::setValues(const sharemap::ChangeText &changes, sharemap::ChangeText *taken) {
  if (!writesThrough()) {
    std::vector<std::string> lines = sharemap::linesOf(strings_);
    if (!sharemap::applyChanges(lines, changes))
      return;
    const std::size_t needed = sharemap::textLength(lines) + 1;
    if (needed > maxSize_)
      throw sharemap::TooLarge(needed, maxSize_);
    strings_.Replace(0, strings_.Count(), std::move(lines));
    return;
  }
  MapLock lock(*this);
  if (!nobodyWroteSince() && !sectionHoldsSharedText()) {
    const std::string_view shared =
        sharemap::sectionText(objects_.variables().data(), objects_.variables().size());
    // Someone wrote since we last read. The batch goes on that text too, but a batch that fails
    // must leave the local list as it was: it is tried on a copy before the text is taken in.
    std::vector<std::string> lines = sharemap::variableLines(shared, objects_.variables().size());
    if (!sharemap::applyChanges(lines, changes))
      return;
    const std::size_t needed = sharemap::textLength(lines) + 1;
    if (needed > roomForStrings())
      throw sharemap::TooLarge(needed, roomForStrings());
    takeInStrings(false);
  } else {
    journalSeen(); // the section is the text we hold: it holds every entry so far
    inStep();
  }
  catchUpAppList();
  writeChanges(lock, changes, false, taken);
} // the mutex is released here; then the others are told

const sharemap::NameIndex &TRkShareMap::index() const {
  if (!index_.valid())
    index_.rebuild(strings_);
  return index_;
}

int TRkShareMap::IndexOfName(std::string_view name) const { return index().find(strings_, name); }

std::string TRkShareMap::GetValue(std::string_view name) const {
  const int line = IndexOfName(name);
  if (line < 0)
    return {};
  const std::string_view text = strings_.Strings(line);
  return std::string(text.substr(std::min(text.size(), name.size() + 1)));
}

namespace {

constexpr std::uint32_t kRemoved = UINT32_MAX; // the change of an edit that removes its line

// The lines an edit leaves: the change's, or none; held here, not in a vector of their own.
class EditLines {
public:
  EditLines(const sharemap::ChangeText &changes, std::uint32_t change)
      : line_(change == kRemoved ? std::string_view() : changes.line(change)),
        count_(change == kRemoved ? 0 : 1) {}
  std::span<const std::string_view> lines() const { return {&line_, count_}; }

private:
  std::string_view line_;
  std::size_t count_;
};

} // namespace

// What a batch does to the list: lines replaced or removed, in the order of the lines, and lines
// appended, each the line of one of the batch's changes; or, for a list in which a name has more
// than one line, the lines from `first` on as they become.
struct TRkShareMap::Plan {
  bool changed = false;
  bool newVariable = false;                                 // one change that appends
  std::vector<std::pair<std::size_t, std::uint32_t>> edits; // (line, change or kRemoved)
  std::vector<std::uint32_t> appended;                      // changes
  bool whole = false;
  std::size_t first = 0;
  std::vector<std::string> tail;
  std::size_t length = 0; // of the text afterwards
};

TRkShareMap::Plan TRkShareMap::planChanges(const sharemap::ChangeText &changes) const {
  const sharemap::NameIndex &names = index();
  const vcl::TStringList &lines = strings_;
  const auto lineCount = static_cast<std::size_t>(lines.Count());
  Plan plan;
  plan.length = lines.textLength();
  if (!names.unique() && changes.size() > 1) {
    // Removing the first line of a name makes a later one the variable, which a later change of
    // the batch may meet: such a list is rare (only damage makes it), and takes the plain way.
    std::vector<std::string> after = sharemap::linesOf(lines);
    if (!sharemap::applyChanges(after, changes))
      return plan;
    std::size_t first = 0;
    while (first < lineCount && first < after.size() &&
           lines.Strings(static_cast<int>(first)) == after[first])
      ++first;
    plan.changed = plan.whole = true;
    plan.first = first;
    plan.tail.assign(std::make_move_iterator(after.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(after.end()));
    plan.length = sharemap::textLength(after);
    return plan;
  }
  // Each name's state after the changes so far: its line (or -1), whether the batch removed that
  // line, its edit of that line and its appended line (or -1). Found by name through a flat table
  // of state numbers and their names' hashes, which a batch of a million changes keeps in a few
  // bytes each, and whose probes look at another name only when its hash is the same.
  struct State {
    std::uint32_t change; // the first of the name's, whose spelling the table compares
    int line = -1;
    bool removed = false;
    int edit = -1;
    int appended = -1;
  };
  std::vector<State> states;
  states.reserve(changes.size());
  std::size_t slots = 16;
  while (slots < 2 * changes.size())
    slots *= 2;
  struct Slot {
    std::uint32_t state = 0; // its number + 1; 0: none
    std::uint32_t hash = 0;
  };
  std::vector<Slot> table(changes.size() > 1 ? slots : 0);
  const auto stateOf = [&](std::string_view name, std::size_t hash,
                           std::uint32_t change) -> State & {
    if (table.empty()) {
      states.push_back({change, names.find(lines, name, hash)});
      return states.back();
    }
    std::size_t slot = hash & (slots - 1);
    for (; table[slot].state != 0; slot = (slot + 1) & (slots - 1))
      if (table[slot].hash == static_cast<std::uint32_t>(hash) &&
          vcl::sameText(changes.name(states[table[slot].state - 1].change), name))
        return states[table[slot].state - 1];
    states.push_back({change, names.find(lines, name, hash)});
    table[slot] = {static_cast<std::uint32_t>(states.size()), static_cast<std::uint32_t>(hash)};
    return states.back();
  };
  // Each change's name and hash are found some changes ahead, and its slots in the table and in
  // the index asked for then: a batch of a million is a cache miss at every change otherwise.
  constexpr std::uint32_t kAhead = 16;
  std::pair<std::string_view, std::size_t> ahead[kAhead];
  const auto lookAhead = [&](std::uint32_t change) {
    auto &[name, hash] = ahead[change % kAhead];
    name = changes.name(change);
    hash = sharemap::NameIndex::hashOf(name);
    if (!table.empty())
      __builtin_prefetch(&table[hash & (slots - 1)], 1);
    names.prefetch(hash);
  };
  for (std::uint32_t i = 0; i < std::min<std::size_t>(kAhead, changes.size()); ++i)
    lookAhead(i);
  std::vector<std::pair<std::size_t, std::uint32_t>> &edits = plan.edits;
  std::vector<std::uint32_t> &appended = plan.appended; // kRemoved for one appended, then removed
  // A batch of new variables appends as many lines as it has changes: room for them at once.
  appended.reserve(changes.size() > 1 ? changes.size() : 0);
  for (std::uint32_t i = 0; i < changes.size(); ++i) {
    const auto [name, hash] = ahead[i % kAhead];
    if (i + kAhead < changes.size())
      lookAhead(i + kAhead);
    const std::string_view value = changes.line(i).substr(name.size() + 1);
    State &state = stateOf(name, hash, i);
    std::optional<std::string_view> current; // the variable's value so far
    if (state.appended >= 0) {
      current = changes.value(appended[static_cast<std::size_t>(state.appended)]);
    } else if (state.line >= 0 && !state.removed && state.edit >= 0) {
      current = changes.value(edits[static_cast<std::size_t>(state.edit)].second);
    } else if (state.line >= 0 && !state.removed) {
      const std::string_view line = lines.Strings(state.line);
      current = line.substr(std::min(line.size(), name.size() + 1));
    }
    if (!current) {
      if (value.empty())
        continue;
      state.appended = static_cast<int>(appended.size());
      appended.push_back(i);
      continue;
    }
    if (*current == value)
      continue;
    const bool removal = value.empty();
    if (state.appended >= 0) {
      appended[static_cast<std::size_t>(state.appended)] = removal ? kRemoved : i;
      if (removal)
        state.appended = -1;
    } else {
      if (state.edit < 0) {
        state.edit = static_cast<int>(edits.size());
        edits.emplace_back(static_cast<std::size_t>(state.line), kRemoved);
      }
      edits[static_cast<std::size_t>(state.edit)].second = removal ? kRemoved : i;
      state.removed = removal;
    }
  }
  // A batch can add and then remove the same new variable: that is no change.
  appended.erase(std::remove(appended.begin(), appended.end(), kRemoved), appended.end());
  std::sort(edits.begin(), edits.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  plan.changed = !edits.empty() || !appended.empty();
  plan.newVariable = changes.size() == 1 && !appended.empty();
  for (const auto &[line, change] : edits)
    plan.length = plan.length - lines.Strings(static_cast<int>(line)).size() - 2 +
                  (change == kRemoved ? 0 : changes.line(change).size() + 2);
  for (const std::uint32_t change : appended)
    plan.length += changes.line(change).size() + 2;
  return plan;
}

void TRkShareMap::writeChanges(MapLock &lock, const sharemap::ChangeText &changes, bool single,
                               sharemap::ChangeText *taken) {
  Plan plan = planChanges(changes);
  if (!plan.changed)
    return;
  const std::size_t room = roomForStrings();
  if (plan.length + 1 > room) {
    if (single)
      failSingle(lock, plan, changes, room);
    throw sharemap::TooLarge(plan.length + 1, room);
  }
  const std::size_t count = static_cast<std::size_t>(strings_.Count());
  // A few edits are spliced one by one, from the last, so that each costs what it moved; more
  // are one splice of the lines from the first on.
  constexpr std::size_t kFewEdits = 4;
  if (!plan.whole && plan.edits.size() > kFewEdits) {
    plan.whole = true;
    plan.first = plan.edits.front().first;
    std::size_t edit = 0;
    for (std::size_t i = plan.first; i < count; ++i) {
      if (edit < plan.edits.size() && plan.edits[edit].first == i) {
        if (plan.edits[edit].second != kRemoved)
          plan.tail.emplace_back(changes.line(plan.edits[edit].second));
        ++edit;
      } else {
        plan.tail.emplace_back(strings_.Strings(static_cast<int>(i)));
      }
    }
    for (const std::uint32_t change : plan.appended)
      plan.tail.emplace_back(changes.line(change));
  }
  const bool inPlace = mirrors_; // the section holds the list's text
  const std::size_t oldLength = strings_.textLength();
  const std::size_t first = plan.whole           ? plan.first
                            : plan.edits.empty() ? count
                                                 : plan.edits.front().first;
  const std::size_t from = strings_.offsetOf(first);
  // Edits that keep every line's length leave the bytes after the last one as they are.
  bool lengthsKept = !plan.whole && plan.appended.empty();
  std::size_t to = 0;
  // Where the changed text ends in the text before: the bytes after it are the same in both
  // texts, only moved when a length changed, and a reader of ours takes in only what is before.
  std::size_t oldEnd = oldLength;
  if (plan.whole) {
    const std::vector<std::string_view> tail(plan.tail.begin(), plan.tail.end());
    spliceList(plan.first, count - plan.first, tail, false);
  } else {
    for (auto edit = plan.edits.rbegin(); edit != plan.edits.rend(); ++edit) {
      const auto &[line, change] = *edit;
      const std::size_t was = strings_.Strings(static_cast<int>(line)).size();
      const std::size_t size = change == kRemoved ? 0 : changes.line(change).size();
      lengthsKept = lengthsKept && change != kRemoved && was == size;
      if (edit == plan.edits.rbegin()) {
        to = strings_.offsetOf(line) + size + 2;
        if (plan.appended.empty())
          oldEnd = strings_.offsetOf(line) + was + 2;
      }
      spliceList(line, 1, EditLines(changes, change).lines(), false);
    }
    appendLines(changes, plan.appended);
  }
  if (taken)
    sharemap::ChangeText().swap(*taken);
  if (inPlace) {
    // The text's change, not the bytes written: a length changed in the middle moves the whole
    // tail in the section, which the readers hold already.
    const std::size_t length = strings_.textLength();
    const std::size_t removed = oldEnd - from;
    const std::size_t inserted = removed + length - oldLength;
    char *out = objects_.variables().data();
    countWrite();
    if (lengthsKept)
      sharemap::writeTextSpan(strings_.textSpan(from, to), from, length, out);
    else if (!plan.whole && plan.edits.size() == 1 && plan.appended.empty())
      sharemap::moveTextSpan(strings_.textSpan(from, from + inserted), from, length, oldEnd, out);
    else
      sharemap::writeTextSpan(strings_.textSpan(from, length), from, length, out);
    announced_ =
        journalWrite({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(removed),
                      static_cast<std::uint32_t>(inserted), static_cast<std::uint32_t>(oldLength)});
    inStep();
  } else {
    copyStrings(plan.length);
  }
  lock.announce(objects_.syncMessage(), announced_);
  // A new variable is two changes of the list, an empty line and then the variable, and the
  // others hear of both, though the text goes in once.
  if (single && plan.newVariable)
    lock.announce(objects_.syncMessage(), announced_);
}

void TRkShareMap::failSingle(MapLock &lock, const Plan &plan, const sharemap::ChangeText &changes,
                             std::size_t room) {
  const std::size_t needed = plan.length + 1;
  const std::size_t count = static_cast<std::size_t>(strings_.Count());
  setAside(); // the list changes, the section does not, or not as far
  if (plan.newVariable) {
    // It ends where the first of those two writes of old ended: the empty line is written and
    // announced when it fits, and the list holds the variable all the same.
    const std::size_t withEmptyLine = strings_.textLength() + 2 + 1;
    const std::string_view emptyLine[] = {{}};
    spliceList(count, 0, emptyLine, false);
    if (withEmptyLine <= room) {
      copyStrings(withEmptyLine - 1);
      lock.announce(objects_.syncMessage(), announced_);
      setAside();
      spliceList(count, 1, EditLines(changes, plan.appended.front()).lines(), false);
    }
    throw sharemap::TooLarge(withEmptyLine <= room ? needed : withEmptyLine, room);
  }
  // As of old, the local list has changed when the write fails.
  const auto &[line, change] = plan.edits.front();
  spliceList(line, 1, EditLines(changes, change).lines(), false);
  throw sharemap::TooLarge(needed, room);
}

void TRkShareMap::appendLines(const sharemap::ChangeText &changes,
                              const std::vector<std::uint32_t> &which) {
  if (which.empty())
    return;
  std::size_t size = 0;
  for (const std::uint32_t change : which)
    size += changes.line(change).size() + 2;
  const std::size_t first = static_cast<std::size_t>(strings_.Count());
  index();
  strings_.replaceQuietly(static_cast<int>(first), 0, which.size(), size, [&](char *out) {
    for (const std::uint32_t change : which) {
      const std::string_view line = changes.line(change);
      std::memcpy(out, line.data(), line.size());
      out += line.size();
      *out++ = '\r';
      *out++ = '\n';
    }
  });
  index_.spliced(strings_, first, 0, which.size());
}

void TRkShareMap::spliceList(std::size_t first, std::size_t count,
                             std::span<const std::string_view> lines, bool others) {
  const std::size_t added = lines.size();
  const bool recording = others && ChangeRecords;
  std::vector<Affected> affected;
  if (recording)
    affected = affectedBy(strings_, index(), first, count, lines);
  index();
  index_.forget(strings_, first, count);
  strings_.replaceQuietly(static_cast<int>(first), static_cast<int>(count), lines);
  index_.spliced(strings_, first, count, added);
  if (recording)
    recordChanges(strings_, index_, affected, *ChangeRecords);
}

std::size_t TRkShareMap::roomForStrings() const {
  // The section may be smaller than our capacity when another participant created it.
  return std::min<std::size_t>(maxSize_, objects_.variables().size());
}

void TRkShareMap::copyStrings(std::size_t length) {
  // A list that was the lines of the shared text, changed by the map's own checked edits, still
  // is; one that was edited from outside may hold a line with a break in it, which would be more
  // than one line once written.
  bool clean = true;
  for (int i = 0; !mirrors_ && clean && i < strings_.Count(); ++i)
    clean = sharemap::isValidValue(strings_.Strings(i));
  countWrite();
  sharemap::writeText(strings_, objects_.variables().data());
  const auto before = static_cast<std::uint32_t>(sharedText().size());
  announced_ = journalWrite({0, before, static_cast<std::uint32_t>(length), before});
  if (clean)
    mirror();
  else
    sharedText_.assign(std::string_view(objects_.variables().data(), length));
  inStep();
}

void TRkShareMap::setLocal(std::string_view name, std::string_view value) {
  // One look in the index serves both the comparison and the change of an existing variable.
  const int index = IndexOfName(name);
  if (index < 0) {
    if (!value.empty())
      strings_.SetValues(name, value); // a new variable: appended, then filled, as the list does
    return;
  }
  const std::string_view line = strings_.Strings(index);
  const std::string_view current = line.substr(std::min(line.size(), name.size() + 1));
  if (current == value)
    return;
  if (value.empty()) {
    strings_.Delete(index);
    return;
  }
  std::string changed;
  changed.reserve(name.size() + 1 + value.size());
  changed.append(name).append(1, '=').append(value);
  strings_.Put(index, changed);
}

void TRkShareMap::Open() {
  if (objects_)
    return;
  // Say so: silently doing nothing here left a script believing that it had joined.
  if (!leftovers_.empty())
    throw vcl::Exception("An earlier opening of the map failed part of the way; close it first");
  objects_ = sharemap::MapObjects::open(mapName_, maxSize_, leftovers_);
  sharedText_.assign(
      sharemap::sectionText(objects_.variables().data(), objects_.variables().size()));
  mirrors_ = false;
  inStepAt_.reset(); // read without the mutex
  openJournal();

  {
    // Reading the participant list, adding the own entry and writing it back form one step under
    // the mutex, so that participants joining at the same moment do not drop each other.
    MapLock lock(*this);
    joinAppList();
  } // the others hear of the join, and OnAppListChange fires, once the mutex is released

  if (objects_.existed())
    ReadStrings();
  else
    WriteStrings();
}

void TRkShareMap::openJournal() {
  vouched_ = false;
  // Without it the map works as any peer's: readers compare, and nothing is said of it.
  if (hints_)
    objects_.openJournal(sharemap::journalSectionName(mapName_), sharemap::kJournalSize);
}

void TRkShareMap::Close() {
  if (!objects_) {
    // What an opening that failed part of the way left held goes, so that the next Open works.
    leftovers_.release();
    return;
  }
  {
    // Under the mutex for the same reason as in Open.
    MapLock lock(*this);
    leaveAppList();
  } // the others are told while the sections still exist
  objects_.close();
}

void TRkShareMap::joinAppList() {
  const std::string before = appList_.Text();
  // A section made just now can already list someone who joined since it was made.
  const std::string section = copyText(objects_.participants());
  const bool existed = objects_.existed();
  const std::string text = existed ? section : before + section;
  std::vector<std::string> damaged;
  const std::string alive = withoutDeadParticipants(text, &damaged);
  if (!damaged.empty())
    reportDamage(damaged);
  if (existed || alive != before)
    loadAppList(alive);
  const int count = appList_.Count();
  appList_.Add(ownEntry_);
  if (appList_.Count() == count && alive != text)
    WriteAppList(); // only the dead were dropped: they must leave the section too
}

void TRkShareMap::leaveAppList() {
  // The section may hold a later list than ours (an announcement still queued); leaving from
  // that one keeps the others' changes.
  const std::string text = copyText(objects_.participants());
  std::vector<std::string> damaged;
  if (text != appList_.Text())
    loadAppList(text, &damaged);
  if (!damaged.empty())
    reportDamage(damaged);
  const int index = appList_.IndexOf(ownEntry_);
  if (index >= 0)
    appList_.Delete(index); // written without the damage, as without us
  else if (!damaged.empty())
    WriteAppList();
}

TRkShareMap::MapLock::MapLock(TRkShareMap &map)
    : map_(map), outer_(map.lock_), exceptionsBefore_(std::uncaught_exceptions()) {
  if (outer_)
    return;
  held_ = map_.Lock();
  map_.lock_ = this;
}

TRkShareMap::MapLock::~MapLock() noexcept(false) {
  if (outer_)
    return;
  map_.lock_ = nullptr;
  if (held_)
    map_.Unlock();
  const bool stepThrew = std::uncaught_exceptions() > exceptionsBefore_;
  std::exception_ptr failure;
  for (const Deferred &what : deferred_) {
    try {
      perform(what);
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
  if (failure && !stepThrew)
    std::rethrow_exception(failure);
}

void TRkShareMap::MapLock::announce(std::uint32_t messageId, std::uint32_t generation) {
  MapLock &owner = outer_ ? *outer_ : *this;
  owner.deferred_.push_back({Deferred::Announce, messageId, generation});
}

void TRkShareMap::MapLock::appListChanged() {
  MapLock &owner = outer_ ? *outer_ : *this;
  owner.deferred_.push_back({Deferred::AppListEvent, 0, 0});
}

void TRkShareMap::MapLock::perform(const Deferred &what) {
  if (what.kind == Deferred::Announce)
    map_.Notify(what.messageId, what.generation);
  else if (map_.OnAppListChange)
    map_.OnAppListChange(&map_);
}

std::string TRkShareMap::copyText(const platform::SectionView &view) {
  MapLock lock(*this);
  const char *data = view.data();
  return std::string(sharemap::sectionText(data, view.size()));
}

void TRkShareMap::ReadStrings() { readStrings(0); }

void TRkShareMap::readStrings(std::uint32_t hint) {
  if (!objects_)
    return;
  {
    MapLock lock(*this);
    hint_ = hint;
    try {
      takeInStrings(true);
    } catch (...) {
      hint_ = 0;
      throw;
    }
    hint_ = 0;
  }
  // Every announcement is one change for the owner, whether or not the text differed. The flag
  // stays set while the handler runs, so that what it changes stays local.
  if (hasState(vcl::csDestroying))
    return;
  FlagScope updating(updatingStrings_);
  if (OnChange)
    OnChange(this);
}

void TRkShareMap::takeInStrings(bool reload) {
  // An announcement of a writer of ours says which journal entry it made: when every entry since
  // the text we hold can be vouched for, they tell what changed, and nothing else is looked at.
  if (reload && hint_ != 0 && mirrors_ && takeInHinted())
    return;
  const platform::SectionView &section = objects_.variables();
  if (mirrors_) {
    // The list is the lines of the text last read or written: only the lines that differ from
    // it are taken in, compared in place in the section, in one pass that also says when nobody
    // else wrote, as is most often the case.
    if (const std::optional<sharemap::LineSplice> splice = sharemap::diffSection(
            {strings_.text().beforeGap(), strings_.text().afterGap()}, section.data(),
            section.size(), static_cast<std::size_t>(strings_.Count()))) {
      journalSeen();
      if (!splice->unchanged())
        applySplice(*splice);
      inStep();
      return;
    }
  }
  const std::string_view text = sharemap::sectionText(section.data(), section.size());
  const bool whole = text.size() < section.size(); // else cut, or damage without a NUL
  journalSeen();
  sharemap::countWholeText();
  // A writer keeps what it changed on its own (in an OnChange handler, or while not
  // synchronising) as long as nobody else wrote; a reload makes the list the section's.
  if (!reload && text.size() == sharedText().size() && sharedText().sameAs(text.data())) {
    inStep();
    return;
  }
  std::vector<std::string_view> lines; // of the section, which nobody changes while we hold it
  const bool clean = sharemap::appendVariableLines(
                         sharemap::wholeLines(text, objects_.variables().size()), lines) &&
                     whole;
  sharemap::countLinesTakenIn(static_cast<std::size_t>(strings_.Count()) + lines.size());
  spliceList(0, static_cast<std::size_t>(strings_.Count()), lines, true);
  if (clean) {
    mirror();
  } else {
    sharedText_.assign(text);
    mirrors_ = false;
  }
  inStep();
}

bool TRkShareMap::sectionHoldsSharedText() const {
  const vcl::GapText &shared = sharedText();
  const std::size_t length = shared.size();
  // The text ends at its first NUL: with none in ours, the same bytes and a NUL after them are
  // the same text. Counted as a look at the whole text when it settles the look; otherwise the
  // comparison that follows is.
  const bool same = length < objects_.variables().size() &&
                    objects_.variables().data()[length] == '\0' &&
                    shared.sameAs(objects_.variables().data());
  if (same)
    sharemap::countWholeText();
  return same;
}

void TRkShareMap::applySplice(const sharemap::LineSplice &splice) {
  std::vector<std::string_view> lines; // of the section, which nobody changes while we hold it
  const bool clean = sharemap::appendVariableLines(splice.text, lines);
  sharemap::countLinesTakenIn(splice.lineCount + lines.size());
  // Lines that the list leaves out: the text read, as it stands, is no longer the list's.
  if (!clean)
    setAside();
  spliceList(splice.firstLine, splice.lineCount, lines, true);
  if (!clean)
    sharedText_.replace(splice.offset, splice.length, splice.text);
}

sharemap::JournalView TRkShareMap::journal() const {
  const platform::SectionView &view = objects_.journal();
  return hints_ && view ? sharemap::JournalView(view.data(), view.size())
                        : sharemap::JournalView(nullptr, 0);
}

bool TRkShareMap::nobodyWroteSince() const {
  const std::optional<std::uint64_t> changes = objects_.mutex().changes();
  return changes && inStepAt_ == changes;
}

void TRkShareMap::inStep() { inStepAt_ = objects_.mutex().changes(); }

void TRkShareMap::countWrite() {
  // Before the first byte, not after the last: a writer that dies part of the way through
  // leaves a count that no one holds.
  objects_.mutex().countChange();
  inStepAt_.reset();
}

void TRkShareMap::journalSeen() {
  const sharemap::JournalView entries = journal();
  vouched_ = static_cast<bool>(entries);
  seenGeneration_ = entries ? entries.generation() : 0;
  inStepAt_.reset(); // until what was seen is taken in
}

std::uint32_t TRkShareMap::journalWrite(const sharemap::TextSplice &splice) {
  sharemap::JournalView entries = journal();
  if (!entries)
    return 0;
  vouched_ = vouched_ && seenGeneration_ == entries.generation();
  const std::uint32_t generation = entries.append(splice);
  seenGeneration_ = generation;
  return generation;
}

bool TRkShareMap::takeInHinted() {
  const sharemap::JournalView entries = journal();
  if (!entries || !vouched_)
    return false;
  const std::uint32_t newest = entries.generation();
  if (newest == seenGeneration_)
    return true; // we hold every write of ours already; another's is announced with 0
  // Where the mutex counts every write, and each leaves at most one entry, as many changes as
  // entries since the text we hold say that every write left one; fewer entries, that someone
  // wrote without one, which only a look at the text can tell.
  const std::optional<std::uint64_t> changes = objects_.mutex().changes();
  if (changes &&
      !(inStepAt_ && newest > seenGeneration_ && *changes - *inStepAt_ == newest - seenGeneration_))
    return false;
  sharemap::TextSplice changed;
  if (!entries.since(seenGeneration_, strings_.textLength(), changed))
    return false;
  // The section's text must end where the entries say it does; the bytes outside what they
  // changed are taken to be those we hold.
  const char *data = objects_.variables().data();
  const std::size_t length = std::size_t{changed.before} - changed.removed + changed.inserted;
  if (length >= objects_.variables().size() || data[length] != '\0')
    return false;
  // Whole lines, as diffLines gives them: from the start of the first changed line to where a
  // line starts in both texts.
  const vcl::GapText &before = strings_.text();
  std::size_t start = changed.offset;
  while (start > 0 && before.at(start - 1) != '\n')
    --start;
  std::size_t beforeEnd = changed.offset + changed.removed;
  std::size_t afterEnd = changed.offset + changed.inserted;
  const auto startsLineBefore = [&](std::size_t at) {
    return at == 0 || before.at(at - 1) == '\n';
  };
  const auto startsLineAfter = [&](std::size_t at) { return at == 0 || data[at - 1] == '\n'; };
  while (beforeEnd < before.size() && !(startsLineBefore(beforeEnd) && startsLineAfter(afterEnd))) {
    ++beforeEnd;
    ++afterEnd;
  }
  // Every byte taken from the section must be text, the whole lines' too, not only the entries'
  // range: a writer without the journal that shortened the text in place leaves the old bytes
  // and the old NUL after its own, and that NUL could stand where the entries put the end. Taken
  // in, its bytes would become our text, and the whole comparison that the writer's announcement
  // brings would find that text in the section and see no change.
  if (std::memchr(data + start, '\0', afterEnd - start) != nullptr)
    return false;
  sharemap::LineSplice splice;
  splice.firstLine = strings_.lineAt(start);
  splice.lineCount = strings_.lineAt(beforeEnd) - splice.firstLine;
  splice.offset = start;
  splice.length = beforeEnd - start;
  splice.text = std::string_view(data + start, afterEnd - start);
  if (!splice.unchanged())
    applySplice(splice);
  seenGeneration_ = newest;
  inStep();
  return true;
}

void TRkShareMap::ReadAppList() {
  if (objects_)
    loadAppList(copyText(objects_.participants()));
}

void TRkShareMap::loadAppList(std::string_view text, std::vector<std::string> *damaged) {
  std::string entries;
  entries.reserve(text.size());
  sharemap::forEachLine(text, [&](std::string_view line) {
    if (sharemap::windowOf(line) != 0)
      entries.append(line).append("\r\n");
    else if (damaged)
      damaged->emplace_back(line);
  });
  FlagScope updating(updatingAppList_);
  // The records go in before OnAppListChange tells of them, from within the load's change.
  std::vector<std::string> before;
  if (ChangeRecords)
    before = sharemap::linesOf(appList_); // a few entries: 2000 bytes at most
  appListBefore_ = ChangeRecords ? &before : nullptr;
  try {
    appList_.SetText(entries);
  } catch (...) {
    appListBefore_ = nullptr;
    throw;
  }
  appListBefore_ = nullptr;
}

void TRkShareMap::reportDamage(const std::vector<std::string> &damaged) const {
  std::string first = damaged.front().substr(0, 40);
  for (char &c : first)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  std::fprintf(stderr,
               "quendar: map '%s': removed %zu line(s) that name no participant from the "
               "participant list, the first '%s'\n",
               mapName_.c_str(), damaged.size(), first.c_str());
  std::fflush(stderr);
}

std::string TRkShareMap::withoutDeadParticipants(const std::string &text,
                                                 std::vector<std::string> *damaged) const {
  std::vector<std::string> alive;
  for (std::string &entry : sharemap::participantEntries(text)) {
    // A line that is not a handle names nobody: no participant could ever be told through it.
    const platform::WindowHandle window = sharemap::windowOf(entry);
    if (window == 0 && damaged)
      damaged->push_back(entry);
    if (window == 0 || (window != ownerWindow_ && !platform::isWindow(window)))
      continue;
    alive.push_back(std::move(entry));
  }
  return sharemap::textOf(alive);
}

void TRkShareMap::WriteBuffer(const platform::SectionView &view, const vcl::TStringList &list,
                              std::uint32_t messageId, std::uint32_t capacity) {
  if (!view)
    return;
  const std::size_t length = list.textLength();
  // The section may be smaller than our capacity when another participant created it.
  const std::size_t room = std::min<std::size_t>(capacity, view.size());
  if (length + 1 > room && &list == &appList_)
    throw vcl::Exception(noRoomMessage()); // the list grows only by a joiner
  if (length + 1 > room)
    throw sharemap::TooLarge(length + 1, room);
  MapLock lock(*this);
  if (&list == &strings_) {
    copyStrings(length);
    lock.announce(messageId, announced_);
  } else {
    sharemap::writeText(list, view.data());
    lock.announce(messageId);
  }
}

std::string TRkShareMap::noRoomMessage() const {
  std::size_t held = 0;
  sharemap::forEachLine(
      sharemap::sectionText(objects_.participants().data(), objects_.participants().size()),
      [&](std::string_view) { ++held; });
  return "The map has no room for another participant: its participant list holds " +
         std::to_string(held) + ", in " + std::to_string(kAppListSize) + " bytes";
}

void TRkShareMap::WriteStrings() {
  MapLock lock(*this);
  catchUpAppList();
  WriteBuffer(objects_.variables(), strings_, objects_.syncMessage(), maxSize_);
}

void TRkShareMap::catchUpAppList() {
  if (!objects_)
    return;
  // Announcements of joins can be lost (a receiver's queue is bounded), and a participant that
  // missed one would never tell that joiner of its writes. The section is the truth: take it in
  // before each write of the variables, while the mutex keeps it from changing under us.
  const std::string_view text =
      sharemap::sectionText(objects_.participants().data(), objects_.participants().size());
  if (!sharemap::holdsLines(text, appList_)) {
    // A line that is not a handle would fail the posting loop and with it a write that landed:
    // it goes from the section now, while we hold the mutex, as a joiner would drop it.
    std::vector<std::string> damaged;
    loadAppList(text, &damaged);
    if (!damaged.empty()) {
      reportDamage(damaged);
      if (appList_.IndexOf(ownEntry_) >= 0)
        WriteAppList();
    }
  }
  // A damaged or rewritten section can lack us; without our entry nobody would tell us anything.
  if (appList_.IndexOf(ownEntry_) < 0)
    appList_.Add(ownEntry_);
}

void TRkShareMap::WriteAppList() {
  WriteBuffer(objects_.participants(), appList_, objects_.handlesMessage(), kAppListSize);
}

void TRkShareMap::Notify(std::uint32_t messageId, std::uint32_t generation) {
  // A new variable is announced twice and a receiver that keeps up hears both; a longer run of
  // equal announcements is merged into those two. A receiver reloads whatever the section holds,
  // so one announcement after the last write is all it needs. That is why a journalled write is
  // announced with the same lParam each time, not with its generation: the journal holds that,
  // and announcements that differed would no longer merge, so that a burst of writes would flood
  // every receiver's queue.
  platform::Error failure, error;
  int told = 0, undelivered = 0;
  const platform::PostOptions options{.mergeAfter = 2, .error = &error};
  for (const platform::WindowHandle window : windows_) {
    if (window == ownerWindow_)
      continue;
    // A participant that is gone fails silently; one that is there and could not be told is kept
    // from hearing the write until some later one.
    if (platform::postMessage(window, messageId, ownerWindow_, generation != 0 ? kJournalled : 0,
                              options))
      ++told;
    else if (error.code != 0 && undelivered++ == 0)
      failure = error;
  }
  // Only a variable announcement that did not arrive is the write's failure: a missed participant
  // announcement heals at the next write of anyone, which reads the participant section first.
  if (undelivered > 0 && messageId == objects_.syncMessage())
    throw vcl::Exception("The change reached " + std::to_string(told) + " of " +
                         std::to_string(told + undelivered) +
                         " other participants; the rest were not told: " + failure.text());
}

bool TRkShareMap::Lock() {
  if (!objects_)
    return false;
  platform::NamedMutex &mutex = objects_.mutex();
  // While the map is being destroyed (the library unloading, under the loader lock on Windows) a
  // participant stopped with the mutex held must not freeze this process: the wait is bounded,
  // and a map that gives up leaves its entry to the next joiner, which drops dead participants.
  const bool destroying = hasState(vcl::csDestroying);
  platform::WaitResult result;
  if (!LockPatience) {
    result = destroying ? mutex.wait(kUnloadWaitMs) : mutex.wait();
  } else {
    std::uint32_t waited = 0;
    while ((result = mutex.wait(kLockSliceMs)) == platform::WaitResult::TimedOut) {
      waited += kLockSliceMs;
      if ((destroying && waited >= kUnloadWaitMs) || !LockPatience(waited))
        break;
    }
  }
  // An abandoned mutex is ours all the same: the text under it is whole, since a writer only
  // copies while holding it and the reader takes what the section holds.
  if (result != platform::WaitResult::Acquired && result != platform::WaitResult::Abandoned)
    throw vcl::Exception("Unable to lock the map!");
  return true;
}

void TRkShareMap::Unlock() { objects_.mutex().release(); }

void TRkShareMap::StringsChanged() {
  // Only what the map's own writes and reloads make keeps the list in step with the text last
  // read or written (which went aside before the change), and its index; they change the list
  // quietly.
  index_.invalidate();
  if (hasState(vcl::csDestroying))
    return;
  if (updatingStrings_) {
    if (OnChange)
      OnChange(this);
  } else if (objects_ && autoSynchronize_) {
    WriteStrings();
  }
}

void TRkShareMap::setAside() {
  if (!mirrors_)
    return;
  const vcl::GapText &text = strings_.text();
  sharedText_.assign(text.beforeGap());
  sharedText_.append(text.afterGap());
  mirrors_ = false;
}

void TRkShareMap::mirror() {
  vcl::GapText().swap(sharedText_); // its memory too: the list's text is the one now
  mirrors_ = true;
}

void TRkShareMap::AppListChanged() {
  // Parsed here, once per change, not at every write: the list only ever holds entries that name
  // a window (a load leaves the others out), so each converts.
  windows_.clear();
  for (int i = 0; i < appList_.Count(); ++i)
    if (const platform::WindowHandle window = sharemap::windowOf(appList_.Strings(i)))
      windows_.push_back(window);
  if (appListBefore_ && ChangeRecords) {
    for (sharemap::Change &change :
         sharemap::compareParticipants(*appListBefore_, sharemap::linesOf(appList_), ownEntry_))
      ChangeRecords->push(std::move(change));
    appListBefore_ = nullptr;
  }
  if (!updatingAppList_ && objects_)
    WriteAppList();
  if (hasState(vcl::csDestroying))
    return;
  if (lock_)
    lock_->appListChanged();
  else if (OnAppListChange)
    OnAppListChange(this);
}

void TRkShareMap::WndProcEntry(void *self, platform::Message &message) {
  static_cast<TRkShareMap *>(self)->WndProc(message);
}

void TRkShareMap::WndProc(platform::Message &message) {
  if (objects_) {
    try {
      if (message.msg == objects_.syncMessage())
        readStrings(static_cast<std::uint32_t>(message.lParam));
      else if (message.msg == objects_.handlesMessage())
        ReadAppList();
    } catch (...) {
      // A failed reception ends here: the window procedure is called by the system's dispatcher,
      // which no exception may cross. The flags are clear again and the next announcement reloads.
    }
  }
  message.result = platform::callWindowProc(previousProc_, ownerWindow_, message.msg,
                                            message.wParam, message.lParam);
}
