// Client of the ramglance kernel module: strict parsers for its four proc reports, a reader
// that keeps them open for cheap polling (or /proc/meminfo, where the module is not there), the
// /proc/meminfo counterparts of their values, and a watch that wakes on memory pressure (PSI) to
// take a snapshot.
// Nothing here throws; every fallible call returns a Result. Needs C++23 (std::expected).
// The header a consumer includes: each concern has its own below it.
#pragma once

#include "ramglance/error.hpp"
#include "ramglance/pressure.hpp"
#include "ramglance/reports.hpp"
#include "ramglance/scoped_fd.hpp"
