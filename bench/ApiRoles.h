// The roles of the C API's cell: a writer and readers that are programs on libquendar, the same
// change on the same map text as the map's own cell, so that the two compare.
#pragma once

#include "bench/Roles.h"

#include <span>

namespace bench {

// "api-writer" and "api-reader".
std::span<const Role> apiRoles();

} // namespace bench
