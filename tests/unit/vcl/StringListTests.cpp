// The string list: its text form and loading, name=value access, setting values, sorting with
// duplicates ignored, and when its change handler fires.
#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vcl::TStringList;
using Lines = std::vector<std::string>;

// Strings returns views into the list's own text, which the next change may move, so the lines are
// copied into strings that stay valid afterwards.
Lines linesOf(const TStringList &list) {
  Lines lines;
  for (int i = 0; i < list.Count(); ++i)
    lines.emplace_back(list.Strings(i));
  return lines;
}

// A list that records its text each time its change handler fires, so that a test sees both how
// many changes there were and what the list held when each was announced; and its text before
// each, which OnChanging must have told of just before, once.
struct Watched {
  TStringList list;
  std::vector<std::string> seen;
  std::vector<std::string> before;

  // Both handlers capture this, so a Watched has to stay where it was constructed.
  Watched() {
    list.OnChanging = [this](vcl::TObject *sender) {
      EXPECT_EQ(sender, &list);
      // Between changes the two vectors are equally long. OnChanging makes before one longer and
      // OnChange evens them out again, so a missing or repeated call shows up as a size mismatch
      // at the next handler.
      EXPECT_EQ(before.size(), seen.size()) << "OnChanging twice before one change";
      before.push_back(list.Text());
    };
    list.OnChange = [this](vcl::TObject *sender) {
      EXPECT_EQ(sender, &list);
      EXPECT_EQ(before.size(), seen.size() + 1) << "a change without OnChanging before it";
      seen.push_back(list.Text());
    };
  }
  // Delegating installs the handlers before the lines go in, so the pairing checks cover these
  // Adds too. What they recorded is then dropped, and a test starts from a count of zero.
  explicit Watched(const Lines &lines) : Watched() {
    for (const auto &line : lines)
      list.Add(line);
    forget();
  }
  // Both vectors go together: the handlers compare their sizes, so clearing one alone would fail
  // the next change.
  void forget() {
    seen.clear();
    before.clear();
  }
  int changes() const { return static_cast<int>(seen.size()); }
};

TEST(StringListText, LoadsAndWritesTexts) {
  struct Case {
    std::string text;
    Lines lines;
    std::string written;
  };
  // Traced for "a\r\r\nb": the first CR ends "a" and is followed by another CR, so it stands
  // alone. The second CR ends an empty line and takes the LF with it, and "b" counts although no
  // break follows it. Writing puts CR LF after every line, so the last one gains a break too.
  const Case cases[] = {
      {"", {}, ""},
      {"a", {"a"}, "a\r\n"},
      {"a\r\n", {"a"}, "a\r\n"},
      {"a\r\nb", {"a", "b"}, "a\r\nb\r\n"},
      {"a\rb\r", {"a", "b"}, "a\r\nb\r\n"},
      {"a\nb\n", {"a", "b"}, "a\r\nb\r\n"},
      {"a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"}, // LF CR is two breaks
      {"a\r\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
      {"\r\n", {""}, "\r\n"},
      {"\n", {""}, "\r\n"},
      {"\r\n\r\n", {"", ""}, "\r\n\r\n"},
      {"a\r\n\r", {"a", ""}, "a\r\n\r\n"},
      {" x = 1 \r\n\tb\t", {" x = 1 ", "\tb\t"}, " x = 1 \r\n\tb\t\r\n"}, // nothing trimmed
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("text [" + c.text + "]");
    // Starting with old lines shows that a load replaces them, even when the text is empty.
    Watched w({"old=1", "old=2"});
    w.list.SetText(c.text);
    EXPECT_EQ(linesOf(w.list), c.lines);
    EXPECT_EQ(w.list.Text(), c.written);
    EXPECT_EQ(w.changes(), 1);
  }
}

// SetText doesn't compare old and new lines, so it fires for an identical text and for an empty
// text put into an empty list. Clear differs: it stays silent when there is nothing to remove.
TEST(StringListText, LoadIsOneChangeEvenWhenNothingDiffers) {
  Watched w({"a=1", "b=2"});
  w.list.SetText("a=1\r\nb=2\r\n");
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a=1\r\nb=2\r\n"}));

  Watched empty;
  empty.list.SetText("");
  EXPECT_EQ(empty.changes(), 1);
  EXPECT_EQ(empty.list.Count(), 0);
}

TEST(StringListText, ALoadCanLeaveLinesOutAndIsStillOneChange) {
  const auto noDigits = [](std::string_view line) {
    return line.find_first_of("0123456789") == std::string_view::npos;
  };
  for (bool sorted : {false, true}) {
    Watched w({"old"});
    w.list.SetSorted(sorted);
    w.forget();
    // Splits into "b", "1", "2", "a", "" and "c3". The filter sees a line without its break and
    // rejects those holding a digit, leaving "b", "a" and "". A sorted list orders what is left,
    // with the empty line first.
    w.list.SetText("b\r\n1\r2\na\n\rc3", noDigits);
    const std::vector<std::string> kept =
        sorted ? std::vector<std::string>{"", "a", "b"} : std::vector<std::string>{"b", "a", ""};
    EXPECT_EQ(linesOf(w.list), kept) << sorted;
    EXPECT_EQ(w.changes(), 1) << sorted;
  }
}

TEST(StringListValues, NamesBeforeTheFirstEqualsSignIgnoringCase) {
  TStringList list;
  for (const char *line : {"a=1", "A=2", " b =3", "c", "d=x=y", "=e", "\xC4=4"})
    list.Add(line);

  struct Case {
    const char *name;
    int index;
    const char *value;
  };
  const Case cases[] = {
      {"a", 0, "1"},                                        // first match wins
      {"A", 0, "1"},       {" b ", 2, "3"},  {"b", -1, ""}, // nothing trimmed
      {"c", -1, ""},                                        // a line without "=" has no name
      {"d", 4, "x=y"},     {"d=x", -1, ""},                 // a name with "=" is never found
      {"", 5, "e"},        {"\xE4", 6, "4"},                // a umlaut against its capital
      {"missing", -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list.IndexOfName(c.name), c.index);
    EXPECT_EQ(list.Values(c.name), c.value);
  }
  // Where each line starts in the text, and which line starts where.
  const std::string text = list.Text();
  // The loop runs one past the last line on purpose: the list keeps one more start than it has
  // lines, and that last one is the length of the text. Here the starts are 0, 5, 10, 17, 20, 27,
  // 31 and 36, for example 10 + 5 + 2 = 17 after " b =3".
  for (int i = 0; i <= list.Count(); ++i) {
    const std::size_t offset = list.offsetOf(static_cast<std::size_t>(i));
    // lineAt finds the first line starting at or after the offset. Every line takes at least its
    // two break bytes, so no two starts are equal and the search gives back exactly i.
    EXPECT_EQ(list.lineAt(offset), static_cast<std::size_t>(i));
    if (i < list.Count())
      EXPECT_EQ(text.substr(offset, list.Strings(i).size() + 2),
                std::string(list.Strings(i)) + "\r\n");
    else
      EXPECT_EQ(offset, text.size());
  }
}

// SetValues is built from Add, Put and Delete, so its changes are theirs. A new variable is an Add
// of an empty line followed by a Put, hence two texts; a replacement or deletion gives one, and an
// empty value for an unknown name gives none.
TEST(StringListValues, SettingValuesAndTheirChanges) {
  struct Case {
    const char *what;
    Lines before;
    std::string name, value;
    Lines after;
    std::vector<std::string> announced; // the text at each change
  };
  const Case cases[] = {
      {"replaces, spelled as in the call",
       {"x=0", "Name=1"},
       "NAME",
       "2",
       {"x=0", "NAME=2"},
       {"x=0\r\nNAME=2\r\n"}},
      {"same value is still a replacement", {"a=1"}, "a", "1", {"a=1"}, {"a=1\r\n"}},
      {"first match only", {"x=1", "X=2"}, "x", "3", {"x=3", "X=2"}, {"x=3\r\nX=2\r\n"}},
      {"new: empty line, then the variable",
       {"a=1"},
       "b",
       "2",
       {"a=1", "b=2"},
       {"a=1\r\n\r\n", "a=1\r\nb=2\r\n"}},
      {"new in an empty list", {}, "a", "1", {"a=1"}, {"\r\n", "a=1\r\n"}},
      {"a name with = appends each time",
       {"a=b=1"},
       "a=b",
       "2",
       {"a=b=1", "a=b=2"},
       {"a=b=1\r\n\r\n", "a=b=1\r\na=b=2\r\n"}},
      {"empty value deletes", {"a=1", "b=2"}, "A", "", {"b=2"}, {"b=2\r\n"}},
      {"empty value, no such line", {"a=1"}, "z", "", {"a=1"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Watched w(c.before);
    w.list.SetValues(c.name, c.value);
    EXPECT_EQ(linesOf(w.list), c.after);
    EXPECT_EQ(w.seen, c.announced);
  }
}

TEST(StringListChanges, EachOperationIsOneChange) {
  Watched w;
  EXPECT_EQ(w.list.Add("a"), 0);
  EXPECT_EQ(w.list.Add("b"), 1);
  w.list.Put(0, "c");
  w.list.Delete(1);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a\r\n", "a\r\nb\r\n", "c\r\nb\r\n", "c\r\n"}));
  // Each entry is the text the previous change left behind, which shows that OnChanging runs
  // before the text is touched.
  EXPECT_EQ(w.before, (std::vector<std::string>{"", "a\r\n", "a\r\nb\r\n", "c\r\nb\r\n"}));

  w.forget();
  w.list.Clear();
  w.list.Clear(); // already empty: no change
  EXPECT_EQ(w.seen, (std::vector<std::string>{""}));
  EXPECT_EQ(w.before, (std::vector<std::string>{"c\r\n"}));
}

TEST(StringListChanges, ALineOfTheListItselfMayBeGiven) {
  // A change may move the text that such a view points into (one that grows it regrows it): the
  // list copies the line first.
  TStringList list;
  list.SetText("a\r\nbb\r\n");
  // The argument is a view of the last line, inside the text that Add is about to grow. Ten rounds
  // make it likely that the storage is regrown under such a view.
  for (int i = 0; i < 10; ++i)
    list.Add(list.Strings(list.Count() - 1));
  list.Put(0, list.Strings(1));
  // This view starts in the middle of the line being replaced, so a view need not cover a whole
  // line to be recognised as the list's own.
  list.Put(1, list.Strings(1).substr(1));
  Lines expected{"bb", "b"};
  expected.insert(expected.end(), 10, "bb");
  EXPECT_EQ(linesOf(list), expected);
}

TEST(StringListChanges, AssignIsOneChange) {
  TStringList source;
  source.SetText("b=2\r\na=1\r\n");
  Watched w({"old"});
  w.list.Assign(source);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"b=2\r\na=1\r\n"}));

  w.forget();
  w.list.Assign(source); // the same lines again
  // The new text is built aside from views of the old one and then swapped in, so the lines
  // survive, and it still counts as a change.
  w.list.Assign(w.list); // itself
  EXPECT_EQ(w.changes(), 2);
  EXPECT_EQ(linesOf(w.list), linesOf(source));
}

// The index is checked before either handler is called. Put and Delete need an existing line, so 1
// is already out of range in a list of one.
TEST(StringListChanges, BadIndexRaisesAndChangesNothing) {
  Watched w({"a"});
  EXPECT_THROW(w.list.Put(1, "x"), vcl::Exception);
  EXPECT_THROW(w.list.Put(-1, "x"), vcl::Exception);
  EXPECT_THROW(w.list.Delete(1), vcl::Exception);
  EXPECT_EQ(linesOf(w.list), Lines{"a"});
  EXPECT_EQ(w.changes(), 0);
}

// Index may equal the line count, which makes an append, and a count of 0 removes nothing. With
// {1, 3, {"x"}}, "b", "c" and "d" go and "x" takes their place, so five lines become three.
TEST(StringListChanges, ReplacingARangeIsOneChange) {
  struct Row {
    int index, count;
    Lines with;
    Lines expected;
  };
  const Row rows[] = {
      {0, 5, {"x"}, {"x"}},                                         // the whole list
      {1, 1, {"x"}, {"a", "x", "c", "d", "e"}},                     // as many as were there
      {1, 3, {"x"}, {"a", "x", "e"}},                               // fewer
      {4, 1, {"x", "y", "z"}, {"a", "b", "c", "d", "x", "y", "z"}}, // more, at the end
      {5, 0, {"f"}, {"a", "b", "c", "d", "e", "f"}},                // an append
      {0, 0, {"_"}, {"_", "a", "b", "c", "d", "e"}},                // an insert before the first
      {2, 2, {}, {"a", "b", "e"}},                                  // a deletion
  };
  for (const Row &row : rows) {
    Watched w({"a", "b", "c", "d", "e"});
    w.list.Replace(row.index, row.count, row.with);
    EXPECT_EQ(linesOf(w.list), row.expected) << row.index << "+" << row.count;
    EXPECT_EQ(w.changes(), 1);
    // Does the same splice with the same range check but calls neither handler, so the count stays
    // at the 1 from Replace.
    w.list.replaceQuietly(0, w.list.Count(), {"q"});
    EXPECT_EQ(linesOf(w.list), Lines{"q"});
    EXPECT_EQ(w.changes(), 1) << "the quiet one fired";
  }
  Watched w({"a", "b"});
  // With two lines, index 3 lies past the append position 2; in the next call the index is good
  // but 1 + 2 reaches past the end.
  EXPECT_THROW(w.list.Replace(3, 0, {"x"}), vcl::Exception);
  EXPECT_THROW(w.list.Replace(1, 2, {"x"}), vcl::Exception);
  EXPECT_THROW(w.list.Replace(-1, 1, {"x"}), vcl::Exception);
  EXPECT_EQ(linesOf(w.list), (Lines{"a", "b"}));
  EXPECT_EQ(w.changes(), 0);
}

TEST(StringListChanges, HandlerExceptionPassesOutAfterTheChange) {
  TStringList list;
  list.OnChange = [](vcl::TObject *) { throw vcl::Exception("from the handler"); };
  // The steps build on each other: "a=1" stays in the list although Add throws, so the SetValues
  // after it finds the name and replaces the line with a single Put.
  EXPECT_THROW(list.Add("a=1"), vcl::Exception);
  EXPECT_THROW(list.SetValues("a", "2"), vcl::Exception);
  EXPECT_THROW(list.SetText("x\r\ny"), vcl::Exception);
  EXPECT_EQ(linesOf(list), (Lines{"x", "y"}));
  // A new variable: the handler's exception after the append ends the operation there.
  EXPECT_THROW(list.SetValues("b", "1"), vcl::Exception);
  // The empty line is what Add left; the exception came out before Put could turn it into "b=1".
  EXPECT_EQ(linesOf(list), (Lines{"x", "y", ""}));
}

// The participant list: sorted, duplicates ignored, compared ignoring case.
struct SortedList : Watched {
  // The base constructor has already set the handlers, but turning sorting on for a list of fewer
  // than two lines rearranges nothing and fires nothing.
  SortedList() {
    list.SetSorted(true);
    list.SetDuplicates(vcl::TDuplicates::dupIgnore);
  }
};

TEST(SortedStringList, OrdersByCharactersNotNumbers) {
  SortedList w;
  for (const char *line : {"200", "1000", "30", "3", "2000"})
    w.list.Add(line);
  EXPECT_EQ(linesOf(w.list), (Lines{"1000", "200", "2000", "3", "30"}));
  EXPECT_EQ(w.changes(), 5);
  EXPECT_EQ(w.list.IndexOf("2000"), 2);
  // The binary search stops at "200", the first line not ordering before "20". It isn't equal, so
  // the result is -1 rather than an insert position.
  EXPECT_EQ(w.list.IndexOf("20"), -1);
}

// An ignored duplicate returns before OnChanging is called, so four Adds give two changes, and the
// spelling that came first stays.
TEST(SortedStringList, DuplicatesIgnoringCaseAreNoChange) {
  SortedList w;
  w.list.Add("b");
  w.list.Add("Abc");
  EXPECT_EQ(w.list.Add("aBC"), 0); // already there: its index, nothing added
  EXPECT_EQ(w.list.Add("B"), 1);
  EXPECT_EQ(linesOf(w.list), (Lines{"Abc", "b"}));
  EXPECT_EQ(w.changes(), 2);
  EXPECT_EQ(w.list.IndexOf("ABC"), 0);
}

TEST(SortedStringList, LoadingSortsAndDropsDuplicatesAsOneChange) {
  SortedList w;
  w.list.Add("9");
  w.forget();
  // The sort is stable, so "x" stays ahead of "X" and is the one kept when neighbours that compare
  // equal are merged. The earlier "9" is replaced, not merged in.
  w.list.SetText("200\r\n1000\r\n200\r\nx\r\nX\r\n30");
  EXPECT_EQ(linesOf(w.list), (Lines{"1000", "200", "30", "x"}));
  EXPECT_EQ(w.seen, (std::vector<std::string>{"1000\r\n200\r\n30\r\nx\r\n"}));

  TStringList source;
  source.SetText("b\r\na\r\nA\r\n");
  // Assign copies lines, and the target's own sorting and duplicate rule apply: "b", "a", "A"
  // arrive as "a", "b".
  w.list.Assign(source);
  EXPECT_EQ(linesOf(w.list), (Lines{"a", "b"}));
}

TEST(SortedStringList, SortingOnSortsAtOnce) {
  Watched w({"b", "C", "a", "B"});
  w.list.SetSorted(true);
  // Switching sorting on keeps equal lines whatever the duplicates setting is; "b" stood before
  // "B" and the stable sort leaves it there.
  EXPECT_EQ(linesOf(w.list), (Lines{"a", "b", "B", "C"})); // duplicates kept, in their order
  EXPECT_EQ(w.changes(), 1);
  // Put is refused on a sorted list even for a valid index, since a line set at a chosen place
  // could break the order that the binary search relies on.
  EXPECT_THROW(w.list.Put(0, "z"), vcl::Exception);
}

} // namespace
