// Reading a map without joining it.
#include "cli/MapReader.h"

#include "cli/Command.h"
#include "sharemap/MapFormat.h"

namespace cli {
namespace {

std::string textOf(const platform::SectionView &view) {
  if (!view)
    return {};
  return std::string(sharemap::sectionText(view.data(), view.size()));
}

} // namespace

bool MapReader::open(const std::string &name) {
  try {
    objects_ = sharemap::MapObjects::look(name);
  } catch (const sharemap::MapUnreadable &error) {
    throw Failure(error.Message);
  }
  return static_cast<bool>(objects_);
}

void MapReader::read() {
  platform::NamedMutex &mutex = objects_.mutex();
  const platform::WaitResult result = mutex.wait(kLockWaitMs);
  if (result == platform::WaitResult::TimedOut)
    throw Failure(lockGivenUpMessage());
  if (result == platform::WaitResult::Failed)
    throw Failure("cannot wait for the map's mutex");
  // An abandoned mutex is held all the same; the texts are whole, as writers copy only under it.
  variables_ = textOf(objects_.variables());
  participants_ = textOf(objects_.participants());
  mutex.release();
}

std::vector<std::string> MapReader::variables() const {
  return sharemap::variableLines(variables_, objects_.variables().size());
}

std::vector<std::string> MapReader::participants() const {
  return sharemap::participantEntries(participants_);
}

} // namespace cli
