// TRkShareMap: a list of named string variables kept in step across every process that opens a
// map of the same name. The text lives in a named shared section; each write is announced to the
// other participants with a registered window message, and each announcement makes them reload.
// Used on one thread: the one that owns the owner form's window.
#pragma once

#include "platform/Window.h"
#include "sharemap/Changes.h"
#include "sharemap/Journal.h"
#include "sharemap/MapFormat.h"
#include "sharemap/MapObjects.h"
#include "sharemap/NameIndex.h"
#include "vcl/Classes.h"
#include "vcl/GapText.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TRkShareMap : public vcl::TComponent {
public:
  static constexpr const char *kDefaultMapName = "Unique & Common name";
  static constexpr std::uint32_t kAppListSize = sharemap::kParticipantSectionSize;
  // The lParam of an announcement whose write left an entry in the journal (a peer posts 0).
  static constexpr platform::LParam kJournalled = 1;
  // How long the destructor waits for the map mutex before it leaves without rewriting the
  // participant list.
  static constexpr std::uint32_t kUnloadWaitMs = 2000;

  // The owner must be a vcl::TForm: its window is the participant's identity and receives the
  // announcements. Raises "Owner must be TForm" or "Out of resources".
  explicit TRkShareMap(vcl::TComponent *owner);
  // Closes an open map, puts the window's procedure back and releases whatever is still held,
  // even after a failed Open or Close. Never throws, and never waits longer than kUnloadWaitMs
  // for the map mutex: when it cannot have it, the participant list keeps this entry.
  ~TRkShareMap() override;

  // Shows the warning box while the name is the default one, then opens the map if AutoOpen.
  void Loaded() override;

  // Creates or opens the named objects and joins the map; nothing while it is open. A failure in
  // creating the objects leaves held what was made before it, and until Close releases that,
  // Open raises an Exception that says so.
  void Open();
  // Leaves the map (the others are told) and releases the named objects. On a map that is not
  // open, releases what a failed Open left held, if anything.
  void Close();

  std::string GetValue(std::string_view name) const;
  // The line of the variable list that holds the variable (the first whose name matches, ignoring
  // case), or -1: through the map's index, in constant time.
  int IndexOfName(std::string_view name) const;
  // Sets (or, with an empty value, removes) a variable when its value differs. A name containing
  // "=", CR or LF, or a value containing CR or LF, is refused with an Exception and no change.
  // On an open map the change is made on the newest shared text, so that a participant that has
  // not yet heard of another one's write does not undo it; it is SetValues' write of one change,
  // announced twice for a new variable (which is two changes of the list).
  void SetValue(std::string_view name, std::string_view value);
  // Several changes as one write: each (name, value) as SetValue makes it (an empty value
  // removes), all on the newest shared text under one lock, then one copy into the section of the
  // text from the first changed line on, then one SyncMessage. All or nothing: a refused name or
  // value, or a result that does not fit, raises before anything changes, the list included. On a
  // map that is not open (or not synchronising, or inside an OnChange handler) only the local list
  // changes, as one change, checked against MaxSize. A result equal to the list writes nothing.
  void SetValues(std::span<const std::pair<std::string, std::string>> changes);
  // The same with a batch the map may take: it is freed once the list holds the changes, before
  // the text goes into the section, and is empty afterwards, also when this raises.
  void SetValues(sharemap::ChangeText &&changes);

  std::uint32_t MaxSize() const { return maxSize_; }
  void SetMaxSize(std::uint32_t value);
  bool AutoOpen() const { return autoOpen_; }
  void SetAutoOpen(bool value) { autoOpen_ = value; }
  bool AutoSynchronize() const { return autoSynchronize_; }
  void SetAutoSynchronize(bool value);
  const std::string &MapName() const { return mapName_; }
  void SetMapName(const std::string &value);
  vcl::TStringList &MapStrings() { return strings_; }
  const vcl::TStringList &MapStrings() const { return strings_; }
  void SetMapStrings(const vcl::TStringList &value);
  // Whether this map keeps the journal of its writes beside the map's sections and announces each
  // write as journalled (lParam kJournalled), so that readers of ours take in only the splice
  // (true, the default); false makes it write and announce exactly as a peer that knows nothing of
  // the journal (lParam 0, no entry), and read as if there were none. Turned off it acts at once;
  // turned on, from the next Open, which opens the journal.
  bool Hints() const { return hints_; }
  void SetHints(bool value) { hints_ = value; }
  const std::string &Version() const { return version_; }
  void SetVersion(const std::string &) {}

  // The participant list: every open participant's window handle as decimal text, sorted.
  const vcl::TStringList &AppList() const { return appList_; }
  // The windows AppList names, in its order: its entries parsed once, whenever the list changes.
  const std::vector<platform::WindowHandle> &Participants() const { return windows_; }
  bool Active() const { return static_cast<bool>(objects_); }
  // True while open when either section already existed at Open: the map was joined, not made.
  bool Existed() const { return objects_.existed(); }
  platform::WindowHandle OwnerWindow() const { return ownerWindow_; }

  vcl::TNotifyEvent OnChange;
  vcl::TNotifyEvent OnAppListChange;

  // Where the map puts a record of each change of the others that it takes in (a variable new, set
  // or removed; a participant joined or left), before the event that tells of it fires; its own
  // writes are no news and make none. Unset (as scripts keep it), no record is made. Set it once
  // the map is open: what the opening takes in is where the records start from.
  sharemap::ChangeQueue *ChangeRecords = nullptr;

  // For a caller that must not hang on another process (a command-line tool): the map mutex is
  // then waited for in slices of kLockSliceMs, and after each slice that ended without it this is
  // asked, with the time waited so far, whether to go on. False makes the wait fail as a failed
  // wait does; what it throws passes out of the operation that waited, with nothing owned. Unset,
  // as scripts keep it, the wait has no limit (during destruction, kUnloadWaitMs either way).
  std::function<bool(std::uint32_t waitedMs)> LockPatience;
  static constexpr std::uint32_t kLockSliceMs = 100;

private:
  void ReadStrings();
  // ReadStrings for an announcement whose lParam is `hint` (kJournalled, or 0).
  void readStrings(std::uint32_t hint);
  void ReadAppList();
  void WriteBuffer(const platform::SectionView &view, const vcl::TStringList &list,
                   std::uint32_t messageId, std::uint32_t capacity);
  void WriteStrings();
  void WriteAppList();
  // Posts with lParam kJournalled after a write that left journal entry `generation`, else 0.
  void Notify(std::uint32_t messageId, std::uint32_t generation = 0);
  // Takes the map mutex, true when it was taken (false on a map that is not open); raises "Unable
  // to lock the map!", owning nothing, when the wait fails (or, during destruction, takes too
  // long, or LockPatience says no). Only MapLock calls these: the outermost lock of a step holds
  // the mutex, once, and the map is not closed while it does.
  bool Lock();
  void Unlock();

  void StringsChanged();
  void AppListChanged();
  void WndProc(platform::Message &message);
  static void WndProcEntry(void *self, platform::Message &message);

  // Holds the map mutex for one step and collects what must wait until it is released: the
  // announcements to post and the OnAppListChange events to fire. Leaving the scope releases the
  // mutex, then performs them in the order they arose, also when the step threw; a failure among
  // them passes out once all were performed, unless the step's own exception is on its way. A lock
  // taken inside another joins it: the outermost one releases and performs.
  class MapLock {
  public:
    explicit MapLock(TRkShareMap &map);
    ~MapLock() noexcept(false);
    MapLock(const MapLock &) = delete;
    MapLock &operator=(const MapLock &) = delete;

    void announce(std::uint32_t messageId, std::uint32_t generation = 0);
    void appListChanged();

  private:
    struct Deferred {
      enum Kind { Announce, AppListEvent } kind;
      std::uint32_t messageId;
      std::uint32_t generation;
    };
    void perform(const Deferred &what);

    TRkShareMap &map_;
    MapLock *outer_;
    bool held_ = false; // the outermost lock took the mutex
    int exceptionsBefore_;
    std::vector<Deferred> deferred_;
  };

  // The section's text up to its NUL, or up to its end when it holds none; copied under the mutex.
  std::string copyText(const platform::SectionView &view);
  // Loads a text into AppList as a reload: no write back, one OnAppListChange.
  // Damaged entries (lines that are not handles) are left out, and go to `damaged` when given.
  // Who joined and who left goes to ChangeRecords.
  void loadAppList(std::string_view text, std::vector<std::string> *damaged = nullptr);
  // Says once on standard error which damaged entries this participant removed from the section.
  void reportDamage(const std::vector<std::string> &damaged) const;
  // What a participant section without room for another entry holds, as the joiner hears it.
  std::string noRoomMessage() const;
  // The text without the entries that are not handles or name a window that no longer exists.
  std::string withoutDeadParticipants(const std::string &text,
                                      std::vector<std::string> *damaged) const;
  // Open's and Close's steps on the participant list, run under the map mutex.
  void joinAppList();
  void leaveAppList();
  // True when a change of the variables is written to the section at once.
  bool writesThrough() const;
  // A change of the local list only, as the list makes it (its change events fire).
  void setLocal(std::string_view name, std::string_view value);
  // The changes on the caught-up list, under the mutex: spliced quietly into the list, the text
  // from the first changed line on copied into the section once, announced through `lock` (twice
  // for SetValue's new variable). `single`: SetValue's change, which fails as of old (the list
  // changed, the empty line of a new variable written when it fits).
  // `taken`: the batch `changes` is, when the map may free it.
  void writeChanges(MapLock &lock, const sharemap::ChangeText &changes, bool single,
                    sharemap::ChangeText *taken = nullptr);
  void setValues(const sharemap::ChangeText &changes, sharemap::ChangeText *taken);
  struct Plan;
  Plan planChanges(const sharemap::ChangeText &changes) const;
  void failSingle(MapLock &lock, const Plan &plan, const sharemap::ChangeText &changes,
                  std::size_t room);
  // Appends the lines of `changes`' changes `which` quietly, made in place in the list's text, the
  // index kept up to date: a write's new variables.
  void appendLines(const sharemap::ChangeText &changes, const std::vector<std::uint32_t> &which);
  // Replaces `count` lines from `first` on by `lines` quietly, the index kept up to date; with
  // `others`, the changes are the others' and go to ChangeRecords.
  void spliceList(std::size_t first, std::size_t count, std::span<const std::string_view> lines,
                  bool others);
  const sharemap::NameIndex &index() const;
  // The bytes a text of the variable section may take, its NUL included.
  std::size_t roomForStrings() const;
  // Copies the list's text (`length` bytes) and its NUL into the variable section, under the mutex.
  void copyStrings(std::size_t length);
  // Takes the section's text into the list quietly, under the mutex, without the lines that no
  // participant writes. A writer (`reload` false) keeps its own local changes while the section
  // still holds the text last read or written.
  void takeInStrings(bool reload);
  // Takes in the splice of the journal's entries since the text last read, when it can vouch for
  // them; false when it cannot (the caller then compares the whole text).
  bool takeInHinted();
  // The text last read or written.
  const vcl::GapText &sharedText() const { return mirrors_ ? strings_.text() : sharedText_; }
  // Before the list changes otherwise than the section does: the text last read or written is
  // copied aside, when it was the list's own.
  void setAside();
  // Once the list is the lines of the text last read or written: the copy aside is dropped.
  void mirror();
  // True when the variable section's text is sharedText(): one comparison of its bytes.
  bool sectionHoldsSharedText() const;
  // Takes a splice of the text last read into the list and the text.
  void applySplice(const sharemap::LineSplice &splice);
  // The journal, when this map keeps one and it is open.
  sharemap::JournalView journal() const;
  // After a write that copied `splice` into the variable section: its journal entry, and the
  // generation to announce (0 without a journal).
  std::uint32_t journalWrite(const sharemap::TextSplice &splice);
  // After a look at the whole section under the mutex: every entry so far is in what we hold.
  void journalSeen();
  // Whether the mutex's count of changes says that nobody wrote the variable section since
  // the text last read or written was last its text; where the mutex keeps no count, never.
  bool nobodyWroteSince() const;
  // Under the mutex, once sharedText() is the section's text: the count that says when.
  void inStep();
  // Under the mutex, before the first byte of a write to the variable section.
  void countWrite();
  void catchUpAppList();
  // Opens the journal beside the map's sections when Hints is on; a journal that cannot be had
  // leaves the map without one.
  void openJournal();

  std::uint32_t maxSize_ = 4096;
  bool autoOpen_ = true;
  bool autoSynchronize_ = true;
  std::string mapName_ = kDefaultMapName;
  std::string version_ = "2.00.00.00";
  vcl::TStringList strings_;
  // The variable list's names and text offsets; forgotten whenever the list changes other than
  // by the map's own splices, and then rebuilt at the next look.
  mutable sharemap::NameIndex index_;
  vcl::TStringList appList_;

  // Held from Open to Close: the map is Active while it holds them.
  sharemap::MapObjects objects_;
  // What an Open that failed part of the way made; held until Close or destruction.
  sharemap::Leftovers leftovers_;

  bool updatingStrings_ = false;
  bool updatingAppList_ = false;
  bool hints_ = true;
  std::uint32_t seenGeneration_ = 0; // the journal's generation that sharedText() holds
  bool vouched_ = false;             // whether it does: false until a look at the whole text
  std::uint32_t hint_ = 0;           // the announcement's lParam while it is handled
  std::uint32_t announced_ = 0;      // the generation of the write in progress
  // Whether the list is the lines of the variable section's text as this participant last read or
  // wrote it (each followed by CR LF in it): then that text is the list's own, and a reload takes
  // in only what differs from it. When the list is not, the text is kept aside in sharedText_.
  bool mirrors_ = false;
  vcl::GapText sharedText_;
  // The mutex's count of changes when sharedText() was last the section's text; none: unknown.
  std::optional<std::uint64_t> inStepAt_;
  std::string ownEntry_; // the owner window's handle as the participant list spells it
  std::vector<platform::WindowHandle> windows_; // Participants(): whom Notify posts to
  MapLock *lock_ = nullptr;                     // the outermost lock of the step in progress
  // While a reload of the participant list that makes records is in progress: the list before it.
  const std::vector<std::string> *appListBefore_ = nullptr;

  platform::WindowHandle ownerWindow_ = 0;
  platform::WindowProc previousProc_ = nullptr;
  platform::WindowProc instance_ = nullptr;
};
