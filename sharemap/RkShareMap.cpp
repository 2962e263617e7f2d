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
  const std::size_t needed = sharemap::textLength(strings_.lines()) + 1;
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

std::string TRkShareMap::GetValue(std::string_view name) const { return strings_.Values(name); }

bool TRkShareMap::writesThrough() const {
  return objects_ && autoSynchronize_ && !updatingStrings_;
}

void TRkShareMap::SetValue(std::string_view name, std::string_view value) {
  // Such a line could never be read back by its name, or would reach the others as other lines.
  sharemap::checkVariable(name, value);
  if (!writesThrough()) {
    setLocal(name, value);
    return;
  }
  // Each write copies the whole list. A participant that has not yet taken in another one's
  // write would write its older list over it and that change would be lost for everyone; so the
  // change is made on the newest shared text, with the mutex held from the look at the section to
  // the copy into it.
  MapLock lock(*this);
  takeInStrings(false);
  catchUpAppList();
  writeValue(lock, name, value);
} // the mutex is released here; then the others are told

void TRkShareMap::SetValues(sharemap::Changes changes) {
  for (const auto &[name, value] : changes)
    sharemap::checkVariable(name, value);
  if (!writesThrough()) {
    std::vector<std::string> lines = strings_.lines();
    if (!sharemap::applyChanges(lines, changes))
      return;
    const std::size_t needed = sharemap::textLength(lines) + 1;
    if (needed > maxSize_)
      throw sharemap::TooLarge(needed, maxSize_);
    strings_.Replace(0, strings_.Count(), std::move(lines));
    return;
  }
  MapLock lock(*this);
  // On the newest shared text, as SetValue; but taken in only once the whole batch fits, so that
  // a batch that fails leaves the local list as it was.
  const std::string_view shared =
      sharemap::sectionText(objects_.variables().data(), objects_.variables().size());
  const bool current = shared.size() < objects_.variables().size() && shared == sharedText_;
  std::vector<std::string> lines =
      current ? strings_.lines() : sharemap::variableLines(shared, objects_.variables().size());
  if (!sharemap::applyChanges(lines, changes))
    return;
  const std::size_t needed = sharemap::textLength(lines) + 1;
  const std::size_t room = roomForStrings();
  if (needed > room)
    throw sharemap::TooLarge(needed, room);
  catchUpAppList();
  strings_.replaceQuietly(0, strings_.Count(), std::move(lines));
  copyStrings(needed - 1);
  lock.announce(objects_.syncMessage());
} // the mutex is released here; then the others are told

void TRkShareMap::writeValue(MapLock &lock, std::string_view name, std::string_view value) {
  std::size_t offset = 0; // of the variable's line in the text, or of its end
  const int index = strings_.IndexOfName(name, offset);
  const std::size_t length = mirrors_ ? sharedText_.size() : sharemap::textLength(strings_.lines());
  const std::size_t room = roomForStrings();
  std::string line;
  line.reserve(name.size() + 1 + value.size());
  line.append(name).append(1, '=').append(value);
  if (index < 0) {
    if (value.empty())
      return;
    // A new variable is two changes of the list, an empty line and then the variable, and the
    // others hear of both (two announcements), though the text goes in once.
    const int last = strings_.Count();
    const std::size_t needed = length + line.size() + 2 + 1;
    if (needed > room) {
      // It ends where the first of those two writes of old ended: the empty line is written and
      // announced when it fits, and the list holds the variable all the same.
      const std::size_t withEmptyLine = length + 2 + 1;
      strings_.replaceQuietly(last, 0, {std::string()});
      if (withEmptyLine <= room) {
        copyStrings(withEmptyLine - 1);
        lock.announce(objects_.syncMessage());
        strings_.replaceQuietly(last, 1, {std::move(line)});
      }
      mirrors_ = false;
      throw sharemap::TooLarge(withEmptyLine <= room ? needed : withEmptyLine, room);
    }
    if (mirrors_)
      copyChange(offset, 0, line);
    strings_.replaceQuietly(last, 0, {std::move(line)});
    if (!mirrors_)
      copyStrings(needed - 1);
    lock.announce(objects_.syncMessage());
    lock.announce(objects_.syncMessage());
    return;
  }
  const std::string &old = strings_.Strings(index);
  if (std::string_view(old).substr(std::min(old.size(), name.size() + 1)) == value)
    return;
  const std::size_t needed = length - old.size() + (value.empty() ? 0 : line.size() + 2) - 2 + 1;
  if (needed > room) {
    // As of old, the local list has changed when the write fails.
    strings_.replaceQuietly(index, 1,
                            value.empty() ? std::vector<std::string>() : std::vector{line});
    mirrors_ = false;
    throw sharemap::TooLarge(needed, room);
  }
  if (mirrors_)
    copyChange(offset, old.size() + 2, value.empty() ? std::string_view() : line);
  strings_.replaceQuietly(index, 1, value.empty() ? std::vector<std::string>() : std::vector{line});
  if (!mirrors_)
    copyStrings(needed - 1);
  lock.announce(objects_.syncMessage());
}

void TRkShareMap::copyChange(std::size_t offset, std::size_t length, std::string_view line) {
  // The section holds the text last read or written (the catch-up has just seen to that, under
  // the same lock), so only the text from the changed line on goes in.
  std::string replacement;
  if (!line.empty())
    replacement.append(line).append("\r\n");
  sharedText_.replace(offset, length, replacement);
  sharemap::writeTextFrom(sharedText_, offset, objects_.variables().data());
}

std::size_t TRkShareMap::roomForStrings() const {
  // The section may be smaller than our capacity when another participant created it.
  return std::min<std::size_t>(maxSize_, objects_.variables().size());
}

void TRkShareMap::copyStrings(std::size_t length) {
  // A list that was the lines of the shared text, changed by the map's own checked edits, still
  // is; one that was edited from outside may hold a line with a break in it, which would be more
  // than one line once written.
  const bool clean =
      mirrors_ ||
      std::none_of(strings_.lines().begin(), strings_.lines().end(), [](const std::string &line) {
        return line.find_first_of("\r\n") != std::string::npos;
      });
  sharemap::writeText(strings_.lines(), objects_.variables().data());
  sharedText_.assign(objects_.variables().data(), length);
  mirrors_ = clean;
}

void TRkShareMap::setLocal(std::string_view name, std::string_view value) {
  // One search by name serves both the comparison and the change of an existing variable: on a
  // map of many variables that search is most of what a write costs before the copy.
  const int index = strings_.IndexOfName(name);
  if (index < 0) {
    if (!value.empty())
      strings_.SetValues(name, value); // a new variable: appended, then filled, as the list does
    return;
  }
  const std::string &line = strings_.Strings(index);
  const std::string_view current =
      std::string_view(line).substr(std::min(line.size(), name.size() + 1));
  if (current == value)
    return;
  if (value.empty()) {
    strings_.Delete(index);
    return;
  }
  std::string changed;
  changed.reserve(name.size() + 1 + value.size());
  changed.append(name).append(1, '=').append(value);
  strings_.Put(index, std::move(changed));
}

void TRkShareMap::Open() {
  if (objects_)
    return;
  // Say so: silently doing nothing here left a script believing that it had joined.
  if (!leftovers_.empty())
    throw vcl::Exception("An earlier opening of the map failed part of the way; close it first");
  objects_ = sharemap::MapObjects::open(mapName_, maxSize_, leftovers_);
  sharedText_ = sharemap::sectionText(objects_.variables().data(), objects_.variables().size());
  mirrors_ = false;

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

void TRkShareMap::MapLock::announce(std::uint32_t messageId) {
  MapLock &owner = outer_ ? *outer_ : *this;
  owner.deferred_.push_back({Deferred::Announce, messageId});
}

void TRkShareMap::MapLock::appListChanged() {
  MapLock &owner = outer_ ? *outer_ : *this;
  owner.deferred_.push_back({Deferred::AppListEvent, 0});
}

void TRkShareMap::MapLock::perform(const Deferred &what) {
  if (what.kind == Deferred::Announce)
    map_.Notify(what.messageId);
  else if (map_.OnAppListChange)
    map_.OnAppListChange(&map_);
}

std::string TRkShareMap::copyText(const platform::SectionView &view) {
  MapLock lock(*this);
  const char *data = view.data();
  return std::string(sharemap::sectionText(data, view.size()));
}

void TRkShareMap::ReadStrings() {
  if (!objects_)
    return;
  {
    MapLock lock(*this);
    takeInStrings(true);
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
  const std::string_view text =
      sharemap::sectionText(objects_.variables().data(), objects_.variables().size());
  const bool whole = text.size() < objects_.variables().size(); // else cut, or damage without a NUL
  if (mirrors_ && whole) {
    // The list is the lines of the text last read or written: only the lines that differ from
    // it are taken in, compared in place in the section.
    const sharemap::LineSplice splice =
        sharemap::diffLines(sharedText_, text, static_cast<std::size_t>(strings_.Count()));
    if (splice.unchanged())
      return;
    std::vector<std::string> lines;
    mirrors_ = sharemap::appendVariableLines(splice.text, lines);
    strings_.replaceQuietly(static_cast<int>(splice.firstLine), static_cast<int>(splice.lineCount),
                            std::move(lines));
    sharedText_.replace(splice.offset, splice.length, splice.text);
    return;
  }
  // A writer keeps what it changed on its own (in an OnChange handler, or while not
  // synchronising) as long as nobody else wrote; a reload makes the list the section's.
  if (!reload && text == sharedText_)
    return;
  std::vector<std::string> lines;
  mirrors_ = sharemap::appendVariableLines(sharemap::wholeLines(text, objects_.variables().size()),
                                           lines) &&
             whole;
  strings_.replaceQuietly(0, strings_.Count(), std::move(lines));
  sharedText_.assign(text);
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
  appList_.SetText(entries);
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
  const std::size_t length = sharemap::textLength(list.lines());
  // The section may be smaller than our capacity when another participant created it.
  const std::size_t room = std::min<std::size_t>(capacity, view.size());
  if (length + 1 > room && &list == &appList_)
    throw vcl::Exception(noRoomMessage()); // the list grows only by a joiner
  if (length + 1 > room)
    throw sharemap::TooLarge(length + 1, room);
  MapLock lock(*this);
  if (&list == &strings_)
    copyStrings(length);
  else
    sharemap::writeText(list.lines(), view.data());
  lock.announce(messageId);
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
  if (!sharemap::holdsLines(text, appList_.lines())) {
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

void TRkShareMap::Notify(std::uint32_t messageId) {
  // A new variable is announced twice and a receiver that keeps up hears both; a longer run of
  // equal announcements is merged into those two. A receiver reloads whatever the section holds,
  // so one announcement after the last write is all it needs.
  platform::Error failure, error;
  int told = 0, undelivered = 0;
  const platform::PostOptions options{.mergeAfter = 2, .error = &error};
  for (const platform::WindowHandle window : windows_) {
    if (window == ownerWindow_)
      continue;
    // A participant that is gone fails silently; one that is there and could not be told is kept
    // from hearing the write until some later one.
    if (platform::postMessage(window, messageId, ownerWindow_, 0, options))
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
  // read or written; they change the list quietly.
  mirrors_ = false;
  if (hasState(vcl::csDestroying))
    return;
  if (updatingStrings_) {
    if (OnChange)
      OnChange(this);
  } else if (objects_ && autoSynchronize_) {
    WriteStrings();
  }
}

void TRkShareMap::AppListChanged() {
  // Parsed here, once per change, not at every write: the list only ever holds entries that name
  // a window (a load leaves the others out), so each converts.
  windows_.clear();
  for (const std::string &entry : appList_.lines())
    if (const platform::WindowHandle window = sharemap::windowOf(entry))
      windows_.push_back(window);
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
        ReadStrings();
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
