// The command table of `quendar`: one entry per subcommand, in the order of `quendar --help`.
#pragma once

#include "cli/Command.h"

#include <span>

namespace cli {

std::span<const Command *const> commands();

} // namespace cli
