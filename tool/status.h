// srs --status: a running daemon's counters, fetched from its metrics
// address (--metrics=) as Prometheus would, summed up in a few lines.
#pragma once

#include "command_line.h"

namespace srs_tool {

// Prints the summary on standard output: status 0; or why the daemon could
// not be read on standard error: status 1.
int run_status(const CommandLine &line);

} // namespace srs_tool
