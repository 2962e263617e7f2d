// An extension loaded into the host: a library and its four entry points (platform/EntryPoints.h),
// the only things the host knows of it.
#pragma once

#include "platform/EntryPoints.h"
#include "platform/Library.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The argument block of CommandProc and FuncProc: the parameters as consecutive NUL-terminated
// strings, then zeros up to its end. The extension reads all of it, whatever the strings' lengths.
constexpr std::size_t kBlockSize = 256;
using ArgumentBlock = std::array<char, kBlockSize>;

// The block holding `params`, or nothing when they do not fit.
std::optional<ArgumentBlock> makeBlock(const std::vector<std::string> &params);

using EventCallback = ::EventCallback;

class Extension {
public:
  // Loads the library, finds the four entry points and calls Init with `callback`. On failure
  // returns false with the reason, and nothing stays loaded. Call on the thread that will run the
  // message loop: the extension's windows belong to it.
  bool load(const std::string &path, EventCallback callback, std::string &reason);
  // The text Init returned: the script's command word and the name of the function.
  const std::string &word() const { return word_; }

  std::int32_t command(ArgumentBlock &block);
  std::string function(ArgumentBlock &block);
  std::int32_t status();

  // Unloads the library, which is what lets the extension close its map and tell the others.
  void unload();

private:
  platform::Library library_;
  platform::CommandProcPtr commandProc_ = nullptr;
  platform::FuncProcPtr funcProc_ = nullptr;
  platform::StatProcPtr statProc_ = nullptr;
  std::string word_;
};

} // namespace host
