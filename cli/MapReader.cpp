// Reading a map without joining it.
#include "cli/MapReader.h"

#include "cli/Command.h"
#include "vcl/Classes.h"

#include <cstring>

namespace cli {
namespace {

std::string textOf(const platform::SectionView &view) {
  if (!view)
    return {};
  return std::string(view.data(), strnlen(view.data(), view.size()));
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
  participantsSection_ = platform::Section::openExisting(name + "-AppList", &error);
  if (participantsSection_)
    participantsView_ = platform::SectionView::map(participantsSection_, &error);
  // The mutex lives as long as the map's participants hold it; opening it cannot create a map.
  mutex_ = platform::NamedMutex::createOrOpen(name + ".Mtx", &error);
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
  std::vector<std::string> lines;
  for (std::string &line : linesOf(variables_))
    if (!nameOf(line).empty())
      lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> MapReader::participants() const { return linesOf(participants_); }

std::vector<std::string> linesOf(const std::string &text) {
  vcl::TStringList list;
  list.SetText(text);
  return list.lines();
}

std::string nameOf(const std::string &line) {
  const std::size_t equals = line.find('=');
  return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

} // namespace cli
