// srs: rewrites mail envelope senders with the Sender Rewriting Scheme,
// from the command line or as a daemon on local sockets.
//
// The command line (command_line.cpp) fills the keyring (keyring.cpp) and
// names one action: the one-shot rewrites (oneshot.cpp), the check of a
// daemon's set-up (check.cpp), a running daemon's status (status.cpp), or
// the daemon (startup.cpp, supervisor.cpp,
// and the front ends of frontends.cpp).
#include "check.h"
#include "command_line.h"
#include "oneshot.h"
#include "startup.h"
#include "status.h"

#include <cstdio>

int main(int argc, char **argv) {
    srs_tool::CommandLine line;
    srs_tool::Keyring keys;
    if (const auto exit = srs_tool::read_command_line(argc, argv, line, keys)) {
        std::fwrite(exit->message.data(), 1, exit->message.size(), exit->stream);
        return exit->status;
    }
    if (line.check) return srs_tool::run_check(line, keys);
    if (line.status) return srs_tool::run_status(line);
    if (line.run_mode == srs_tool::RunMode::daemon) return srs_tool::run_daemon(line, keys);
    const int status = srs_tool::process_addresses(argc, argv, line, keys);
    std::fflush(stdout);
    return status;
}
