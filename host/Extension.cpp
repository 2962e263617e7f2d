// Loading an extension and calling its entry points.
#include "host/Extension.h"

#include <cstring>

namespace host {

std::optional<ArgumentBlock> makeBlock(const std::vector<std::string> &params) {
  ArgumentBlock block{};
  std::size_t used = 0;
  for (const std::string &param : params) {
    if (param.size() + 1 > kBlockSize - used)
      return std::nullopt;
    std::memcpy(block.data() + used, param.data(), param.size());
    used += param.size() + 1; // the NUL is already there
  }
  return block;
}

namespace {

// The library hands out addresses of C functions as object pointers; every platform we build for
// converts one into the other faithfully.
template <typename Function>
Function entryPoint(const platform::Library &library, const char *name) {
  return reinterpret_cast<Function>(library.symbol(name));
}

} // namespace

bool Extension::load(const std::string &path, EventCallback callback, std::string &reason) {
  platform::Error error;
  platform::Library library = platform::Library::load(path, &error);
  if (!library) {
    reason = error.detail.empty() ? std::string(error.call) : error.detail;
    return false;
  }
  auto init = entryPoint<platform::InitProc>(library, "Init");
  auto commandProc = entryPoint<platform::CommandProcPtr>(library, "CommandProc");
  auto funcProc = entryPoint<platform::FuncProcPtr>(library, "FuncProc");
  auto statProc = entryPoint<platform::StatProcPtr>(library, "StatProc");
  const char *missing = !init          ? "Init"
                        : !commandProc ? "CommandProc"
                        : !funcProc    ? "FuncProc"
                        : !statProc    ? "StatProc"
                                       : nullptr;
  if (missing) {
    reason = std::string("missing entry point '") + missing + "'";
    return false;
  }

  // Keep the library before Init runs: an event raised inside Init already reaches the host.
  library_ = std::move(library);
  commandProc_ = commandProc;
  funcProc_ = funcProc;
  statProc_ = statProc;
  // The host gives no meaning to Init's first and third arguments or to what it writes back.
  std::int32_t ignoredA = 0, ignoredB = 0;
  const char *word = init(0, callback, 0, &ignoredA, &ignoredB);
  if (!word || !*word) {
    unload();
    reason = "Init returned no command word";
    return false;
  }
  word_ = word;
  return true;
}

std::int32_t Extension::command(ArgumentBlock &block) {
  return commandProc_ ? commandProc_(block.data()) : 0;
}

std::string Extension::function(ArgumentBlock &block) {
  if (!funcProc_)
    return {};
  const char *reply = funcProc_(block.data());
  return reply ? std::string(reply) : std::string();
}

std::int32_t Extension::status() { return statProc_ ? statProc_() : 0; }

void Extension::unload() {
  commandProc_ = nullptr;
  funcProc_ = nullptr;
  statProc_ = nullptr;
  library_.unload();
}

} // namespace host
