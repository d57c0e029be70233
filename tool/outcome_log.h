// The log lines of an outcome, the same for every front end, and its
// count among the daemon's counters.
#pragma once

#include "rewrite.h"
#include "service.h"

namespace srs_tool {

// A refused bounce is logged with its address, a case-broken reverse with
// its warning; successful rewrites only with --verbose.
void log_forward(const Service &service, const char *address, const Outcome &outcome);
void log_reverse(const Service &service, const char *address, const Outcome &outcome);

} // namespace srs_tool
