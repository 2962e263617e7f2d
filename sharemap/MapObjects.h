// The named objects of one map, held together: its variable and participant sections mapped, its
// mutex and its two registered messages. An object of this class holds all of them or none; what
// an opening that failed part of the way had already made is held apart, in Leftovers, where it
// can be seen, kept as long as the map's rules say, and released.
#pragma once

#include "platform/Mutex.h"
#include "platform/Section.h"
#include "vcl/SysUtils.h"

#include <cstdint>
#include <string>

namespace sharemap {

// The map's section exists but could not be looked at: "cannot open the map 'NAME': REASON" (or
// "cannot map the map ...", "cannot open the mutex of the map ...").
class MapUnreadable : public vcl::Exception {
public:
  using vcl::Exception::Exception;
};

class Leftovers;

class MapObjects {
public:
  MapObjects() = default; // holds nothing
  MapObjects(MapObjects &&) noexcept = default;
  MapObjects &operator=(MapObjects &&) noexcept = default;

  // Creates or opens every object of the map `mapName`, in the order every participant makes them:
  // the variable section (`capacity` bytes when made now) and its view, its message, the mutex,
  // the participant section and its view, its message. Raises the map's Exception for the step
  // that failed ("Unable to create file mapping!", "Unable to map view of buffer!", "Could not
  // create message!", "Unable to create Mutex!", the platform's reason after it), having moved
  // what the steps before it made into `leftovers`, which must be empty. Holds everything when it
  // returns.
  static MapObjects open(const std::string &mapName, std::uint32_t capacity, Leftovers &leftovers);
  // The sections and the mutex of a map that exists, for a look from outside that never joins: no
  // message is registered and no section is made. Empty when there is no such map; raises
  // MapUnreadable when it exists but cannot be opened. A map being made this moment may not have
  // its participant section yet: then participants() is an empty view.
  static MapObjects look(const std::string &mapName);

  // Releases the objects in the order a leaving participant lets them go: the mutex, the
  // journal, the participant section, the variable section. Then it holds nothing.
  void close();
  // Opens, beside the map's own sections, the section `name` of `size` bytes in which our writers
  // say where they wrote, when it can be had: a map without it works as any peer's. Released with
  // the others.
  void openJournal(const std::string &name, std::uint32_t size);

  explicit operator bool() const { return static_cast<bool>(variablesView_); }
  // True when either section already existed when it was opened: the map was joined, not made.
  bool existed() const { return existed_; }
  const platform::SectionView &variables() const { return variablesView_; }
  const platform::SectionView &participants() const { return participantsView_; }
  const platform::SectionView &journal() const { return journalView_; } // empty without one
  platform::NamedMutex &mutex() { return mutex_; }
  const platform::NamedMutex &mutex() const { return mutex_; }
  std::uint32_t syncMessage() const { return syncMessage_; }
  std::uint32_t handlesMessage() const { return handlesMessage_; }

private:
  friend class Leftovers;
  platform::Section variables_;
  platform::SectionView variablesView_;
  platform::NamedMutex mutex_;
  platform::Section participants_;
  platform::SectionView participantsView_;
  platform::Section journal_;
  platform::SectionView journalView_;
  std::uint32_t syncMessage_ = 0;
  std::uint32_t handlesMessage_ = 0;
  bool existed_ = false;
};

// What the steps before a failed one of MapObjects::open made, each held as that step left it (a
// section whose view could not be mapped is held without one). Nothing else is ever in it.
class Leftovers {
public:
  // The variable section is always the first step: leftovers that are not empty hold it.
  bool empty() const { return !held_.variables_ && !held_.variablesView_; }
  void release() { held_.close(); }

private:
  friend class MapObjects;
  MapObjects held_; // the one place where a MapObjects holds only some of the objects
};

} // namespace sharemap
