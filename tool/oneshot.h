// The one-shot actions: --forward and --reverse on the addresses of the
// command line.
#pragma once

#include "command_line.h"

namespace srs_tool {

// The address pass of the command line: every address argument in order,
// each outcome written to standard output as soon as it is known. Returns
// the program's exit status (always 255).
int process_addresses(int argc, char **argv, const CommandLine &line, const Keyring &keys);

} // namespace srs_tool
