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
  platform::Error error;
  variablesSection_ = platform::Section::openExisting(name, &error);
  if (!variablesSection_) {
    if (platform::isMissingSection(error))
      return false;
    throw Failure("cannot open the map '" + name + "': " + error.text());
  }
  variablesView_ = platform::SectionView::map(variablesSection_, &error);
  if (!variablesView_)
    throw Failure("cannot map the map '" + name + "': " + error.text());
  // A map being made this moment may not have its participant section yet: then it lists nobody.
  participantsSection_ =
      platform::Section::openExisting(sharemap::participantSectionName(name), &error);
  if (participantsSection_)
    participantsView_ = platform::SectionView::map(participantsSection_, &error);
  // The mutex lives as long as the map's participants hold it; opening it cannot create a map.
  mutex_ = platform::NamedMutex::createOrOpen(sharemap::mutexName(name), &error);
  if (!mutex_)
    throw Failure("cannot open the mutex of the map '" + name + "': " + error.text());
  return true;
}

void MapReader::read() {
  const platform::WaitResult result = mutex_.wait(kLockWaitMs);
  if (result == platform::WaitResult::TimedOut)
    throw Failure(lockGivenUpMessage());
  if (result == platform::WaitResult::Failed)
    throw Failure("cannot wait for the map's mutex");
  // An abandoned mutex is held all the same; the texts are whole, as writers copy only under it.
  variables_ = textOf(variablesView_);
  participants_ = textOf(participantsView_);
  mutex_.release();
}

std::vector<std::string> MapReader::variables() const {
  return sharemap::variableLines(variables_, variablesView_.size());
}

std::vector<std::string> MapReader::participants() const {
  return sharemap::participantEntries(participants_);
}

} // namespace cli
