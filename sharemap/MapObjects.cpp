// Opening a map's named objects as one step that either holds them all or says which one failed.
#include "sharemap/MapObjects.h"

#include "platform/Messages.h"
#include "sharemap/MapFormat.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sharemap {
namespace {

// Registered as the window messages of old were: through a 256-byte buffer, so that every
// participant cuts an over-long name alike.
std::uint32_t registerMessage(const std::string &name, platform::Error &error) {
  char buffer[256];
  const std::size_t length = std::min(name.size(), sizeof buffer - 1);
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
  return platform::registerWindowMessage(buffer, &error);
}

} // namespace

void MapObjects::close() {
  mutex_.close();
  journalView_.unmap();
  journal_.close();
  participantsView_.unmap();
  participants_.close();
  variablesView_.unmap();
  variables_.close();
  syncMessage_ = handlesMessage_ = 0;
  existed_ = false;
}

void MapObjects::openJournal(const std::string &name, std::uint32_t size) {
  journal_ = platform::Section::createOrOpen(name, size);
  if (journal_)
    journalView_ = platform::SectionView::map(journal_);
  if (!journalView_)
    journal_.close();
}

MapObjects MapObjects::open(const std::string &mapName, std::uint32_t capacity,
                            Leftovers &leftovers) {
  MapObjects made;
  const auto failed = [&](const platform::Error &error, const char *message) {
    leftovers.held_ = std::move(made);
    return vcl::Exception(vcl::failureMessage(error, message));
  };
  platform::Error error;
  // A section and its view, as the map's steps make each of its two; either existing means the
  // map was joined.
  const auto section = [&](const std::string &name, std::uint32_t size, platform::Section &held,
                           platform::SectionView &view) {
    held = platform::Section::createOrOpen(name, size, &error);
    if (!held)
      throw failed(error, "Unable to create file mapping!");
    made.existed_ = made.existed_ || held.alreadyExisted();
    view = platform::SectionView::map(held, &error);
    if (!view)
      throw failed(error, "Unable to map view of buffer!");
  };
  const auto message = [&](const std::string &name) {
    const std::uint32_t id = registerMessage(name, error);
    if (id == 0)
      throw failed(error, "Could not create message!");
    return id;
  };
  section(mapName, capacity, made.variables_, made.variablesView_);
  made.syncMessage_ = message(syncMessageName(mapName));
  made.mutex_ = platform::NamedMutex::createOrOpen(mutexName(mapName), &error);
  if (!made.mutex_)
    throw failed(error, "Unable to create Mutex!");
  section(participantSectionName(mapName), kParticipantSectionSize, made.participants_,
          made.participantsView_);
  made.handlesMessage_ = message(handlesMessageName(mapName));
  return made;
}

MapObjects MapObjects::look(const std::string &mapName) {
  MapObjects found;
  platform::Error error;
  found.variables_ = platform::Section::openExisting(mapName, &error);
  if (!found.variables_) {
    if (platform::isMissingSection(error))
      return {};
    throw MapUnreadable("cannot open the map '" + mapName + "': " + error.text());
  }
  found.existed_ = true;
  found.variablesView_ = platform::SectionView::map(found.variables_, &error);
  if (!found.variablesView_)
    throw MapUnreadable("cannot map the map '" + mapName + "': " + error.text());
  found.participants_ = platform::Section::openExisting(participantSectionName(mapName), &error);
  if (found.participants_)
    found.participantsView_ = platform::SectionView::map(found.participants_, &error);
  // The mutex lives as long as the map's participants hold it; opening it cannot create a map.
  found.mutex_ = platform::NamedMutex::createOrOpen(mutexName(mapName), &error);
  if (!found.mutex_)
    throw MapUnreadable("cannot open the mutex of the map '" + mapName + "': " + error.text());
  return found;
}

} // namespace sharemap
