// The daemon's start-up.
#pragma once

#include "command_line.h"

namespace srs_tool {

// Sets up the sockets, then forks: the starting process reports and returns
// its exit status (0 once the sockets listen, 1 when the set-up failed);
// the daemon process serves until it is asked to end (SIGTERM, SIGINT) or
// accepting fails for good, and then returns 0. With --foreground this
// process serves.
int run_daemon(CommandLine &line, Keyring &keys);

} // namespace srs_tool
