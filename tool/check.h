// srs --check: the daemon's set-up, checked without serving.
#pragma once

#include "command_line.h"

namespace srs_tool {

// Checks what the daemon started with these settings would need, as the
// identities that will need it: the starting process (binding the sockets,
// writing the PID file, reading the secrets) and the daemon's user (reading
// the secrets again at reload, the store, a forward and a reverse). Writes
// one line per finding to standard output ("ok: ", "warning: " or
// "FAILED: "), a summary, and for the socketmap front end the main.cf
// lines to use. 0 when nothing failed, 1 otherwise.
int run_check(const CommandLine &line, Keyring &keys);

} // namespace srs_tool
