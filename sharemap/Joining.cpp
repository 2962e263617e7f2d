/*
 * Opens a map by one of two routes. The program route looks for the section first and settles
 * MaxSize before Open, from the section's view or else from the given size; the script route
 * leaves finding or making the map to Open and asks Existed afterwards.
 */
#include "sharemap/Joining.h"

#include "platform/Section.h"

#include <algorithm>
#include <limits>

namespace sharemap {

namespace {

Joined joinAsProgram(TRkShareMap &map, std::optional<std::uint32_t> createSize) {
  platform::Error error;
  const platform::Section existing = platform::Section::openExisting(map.MapName(), &error);
  if (!existing) {
    // Only a missing section may lead on to creation; another failure throws, since the map may
    // well exist.
    if (!platform::isMissingSection(error))
      throw MapUnreadable("cannot open the map '" + map.MapName() + "': " + error.text());
    if (!createSize)
      return Joined::Missing;
    map.SetMaxSize(*createSize);
  } else if (const platform::SectionView view = platform::SectionView::map(existing)) {
    // The map checks a write against its own MaxSize, 4096 unless told.
    map.SetMaxSize(static_cast<std::uint32_t>(
        std::min<std::size_t>(view.size(), std::numeric_limits<std::uint32_t>::max())));
  }
  map.Open();
  return existing ? Joined::Existing : Joined::Created;
}

} // namespace

Joined joinMap(TRkShareMap &map, JoinPolicy policy, std::optional<std::uint32_t> size) {
  if (policy == JoinPolicy::Program)
    return joinAsProgram(map, size);
  if (size)
    map.SetMaxSize(*size);
  map.SetAutoOpen(true);
  map.SetAutoSynchronize(true);
  map.Open();
  return map.Existed() ? Joined::Existing : Joined::Created;
}

} // namespace sharemap
