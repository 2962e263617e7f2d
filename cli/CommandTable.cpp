// The command table. A new subcommand is a file that defines its Command, and one entry here.
#include "cli/CommandTable.h"

namespace cli {

// Each defined in the file of its command.
extern const Command kList, kDump, kGet, kSet, kUnset, kLoad, kWho, kWatch, kBridge;

namespace {
const Command *const kTable[] = {&kList, &kDump, &kGet,   &kSet,   &kUnset,
                                 &kLoad, &kWho,  &kWatch, &kBridge};
} // namespace

std::span<const Command *const> commands() { return kTable; }

} // namespace cli
