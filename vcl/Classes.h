// The component model the map is written against: TObject, events, TComponent with ownership and
// component state, and TStringList with its text form, name=value access, sorting and change
// notification.
#pragma once

#include "vcl/GapText.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

class TObject {
public:
  virtual ~TObject() = default;
};

// An event: a handler that receives the object that raised it. Empty when unassigned.
using TNotifyEvent = std::function<void(TObject *sender)>;

enum ComponentStateFlag : unsigned {
  csLoading = 1u << 0,    // being read from a form resource; Loaded() ends it
  csDesigning = 1u << 1,  // in a designer: Loaded() must not act
  csDestroying = 1u << 2, // being destroyed: events must not fire any more
};

// A component: an owner frees what it owns. Destruction marks the component and everything it
// owns as being destroyed before anything is freed, then frees the owned components, newest first.
// A derived destructor runs before this one, so one that must see csDestroying (for example to keep
// its events quiet) calls Destroying() first; an owner's destruction has marked it already.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent *owner);
  ~TComponent() override;
  TComponent(const TComponent &) = delete;
  TComponent &operator=(const TComponent &) = delete;

  TComponent *Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent *Components(int index) const { return components_[static_cast<std::size_t>(index)]; }

  unsigned ComponentState() const { return state_; }
  bool hasState(ComponentStateFlag flag) const { return (state_ & flag) != 0; }
  void setDesigning(bool designing);
  void setLoading(bool loading);

  // Called once the component has been read from a form resource; clears csLoading.
  virtual void Loaded();
  // Marks this component and everything it owns (recursively) as being destroyed.
  void Destroying();

private:
  void insertComponent(TComponent *component);
  void removeComponent(TComponent *component);

  TComponent *owner_ = nullptr;
  std::vector<TComponent *> components_;
  unsigned state_ = 0;
};

enum class TDuplicates { dupAccept, dupIgnore };

// An ordered list of 8-bit text lines. Every append, replacement, deletion, load, clear of a
// non-empty list or assignment of a whole list is one change and fires OnChange once, after the
// list has changed, and OnChanging before it changes. The lines are kept as the list's text, each
// followed by CR LF, in one gap text: a list costs its text and a number per line, and a change the
// lines it replaces.
class TStringList : public TObject {
public:
  TStringList() = default;
  TStringList(const TStringList &) = delete;
  TStringList &operator=(const TStringList &) = delete;

  int Count() const { return static_cast<int>(starts_.size() - 1); }
  // Line `index`, valid until the next change of the list.
  std::string_view Strings(int index) const {
    const auto line = static_cast<std::size_t>(index);
    return text_.view(offsetOf(line), offsetOf(line + 1) - 2);
  }

  // Appends (or, when Sorted, inserts in order) and returns the line's index. A sorted list with
  // dupIgnore that already holds the text (ignoring case) changes nothing and returns that index.
  int Add(std::string_view line);
  // Replaces line `index` (one change). Not allowed on a sorted list (it would break the order).
  // Put and Delete raise Exception for an index outside 0..Count()-1 and then change nothing.
  void Put(int index, std::string_view line);
  void Delete(int index);
  void Clear();
  // Replaces the `count` lines from `index` on by `lines` (one change). Not allowed on a sorted
  // list; a range outside 0..Count() raises Exception and changes nothing.
  void Replace(int index, int count, const std::vector<std::string> &lines);
  // The same without firing OnChanging and OnChange: for the owner of a list that tells of its
  // changes itself.
  void replaceQuietly(int index, int count, const std::vector<std::string> &lines);
  void replaceQuietly(int index, int count, std::span<const std::string_view> lines);
  // The same for `lines` lines of `size` bytes in all, each followed by CR LF and none holding a
  // break, which `write` puts at the pointer it is given: lines made in place, not copied in.
  void replaceQuietly(int index, int count, std::size_t lines, std::size_t size,
                      const std::function<void(char *out)> &write);

  // Index of the first line equal to `line` ignoring case, or -1.
  int IndexOf(std::string_view line) const;
  // Index of the first line whose name (text before its first "=") equals `name` ignoring case.
  int IndexOfName(std::string_view name) const;

  // Every line followed by CR LF; the empty text for an empty list.
  std::string Text() const;
  // That text as the list holds it, valid until the next change.
  const GapText &text() const { return text_; }
  // Bytes [from, to) of it in one piece, where `from` and `to` are where lines start: the gap is
  // moved out of the way, which changes no line and leaves their views valid no longer.
  std::string_view textSpan(std::size_t from, std::size_t to) { return text_.span(from, to); }
  // Where line `line` starts in Text(); `line` may be Count(), for the end of the text.
  std::size_t offsetOf(std::size_t line) const {
    return starts_[line] + (line >= shiftFrom_ ? shift_ : 0);
  }
  std::size_t textLength() const { return text_.size(); }
  // The line that starts at `offset` of the text (Count() at its end); an offset inside a line
  // gives the line after it.
  std::size_t lineAt(std::size_t offset) const;
  // Clears and refills the list, one line per text line (breaks: CR LF, lone CR, lone LF; a last
  // line without a break counts; a break at the very end adds none). One change, always.
  void SetText(std::string_view text);
  // The same, leaving out every line for which `keep` returns false: still one change.
  using LineFilter = bool (*)(std::string_view line);
  void SetText(std::string_view text, LineFilter keep);

  // The value of the named variable: the line's text after the first (name length + 1) bytes, or
  // the empty text when no line has that name.
  std::string Values(std::string_view name) const;
  // Sets the named variable: replaces its line by name=value; with no such line appends an empty
  // line and then replaces it (two changes). An empty value deletes the line, if any.
  void SetValues(std::string_view name, std::string_view value);

  // Replaces the lines by those of `source`, as one change.
  void Assign(const TStringList &source);

  bool Sorted() const { return sorted_; }
  // Sorting on sorts the lines at once (ignoring case, duplicates kept); with two lines or more
  // that is one change.
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }

  TNotifyEvent OnChanging;
  TNotifyEvent OnChange;

private:
  void changing();
  void changed();
  // Raises, changing nothing, for a replacement of a sorted list or of a range outside it.
  void checkReplace(int index, int count) const;
  int findSorted(std::string_view line, bool &found) const;
  // Replaces `count` lines from `first` on by `added` lines of `size` bytes (their breaks
  // included), which `write` puts at the pointer it is given; the line starts kept up to date.
  template <class Write>
  void splice(std::size_t first, std::size_t count, std::size_t added, std::size_t size,
              Write &&write);
  void spliceLines(std::size_t first, std::size_t count, const std::string_view *lines,
                   std::size_t added);
  // The lines become `lines` (ordered when Sorted, and then without the duplicates that
  // dupIgnore keeps out unless `keepDuplicates`), as one change. They may be this list's own.
  void replaceAll(std::vector<std::string_view> lines, bool keepDuplicates = false);
  // Every line, as views valid until the next change.
  std::vector<std::string_view> lineViews() const;
  // Makes the pending shift start at `line`.
  void shiftFrom(std::size_t line);

  GapText text_;
  // Line i starts at starts_[i], plus shift_ from line shiftFrom_ on: a change of length moves
  // every later line's start, and the next change is most often near the last one (the same line
  // again), so the shift is added only to the lines between the two. One more start than lines:
  // the text's end.
  std::vector<std::size_t> starts_{0};
  std::size_t shiftFrom_ = 1;
  std::size_t shift_ = 0; // modulo: also when the text grew shorter
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupAccept;
};

} // namespace vcl
