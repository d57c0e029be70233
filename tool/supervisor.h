// The supervisor: the daemon process's accept loop. It forks a connection
// process per accepted connection (at most --maxchildren= at once, making
// room by ending the one whose client waited longest), reaps them, reloads
// the keyring on SIGHUP and ends in order on SIGTERM. It knows the front
// ends only through their table. Connection processes of front ends that
// reuse them serve connection after connection, accepting on their
// listener themselves while idle.
#pragma once

#include "command_line.h"
#include "listeners.h"

#include <chrono>
#include <vector>

#include <signal.h>

namespace srs_tool {

// How long the daemon, once asked to end, waits for its connection
// processes before it kills those still running.
inline constexpr std::chrono::seconds stop_grace{30};

// A reused connection process (FrontEnd::reuses_process) waits at most
// this long with no connection for the next one, and accepts at most this
// many, before it ends: whatever it holds (memory, store connections) is
// given back now and then.
inline constexpr std::chrono::seconds reuse_idle_limit{60};
inline constexpr unsigned reuse_connection_limit = 1000;

// The daemon's handlers only write the signal's number into this pipe;
// the accept loop reads it and does the work. Made before the daemon
// process is, with the pipe on which reused connection processes wake
// the daemon: false when they could not be.
bool open_signal_pipe();

// The signals that end the daemon, reload it or ask for its summary
// (SIGUSR1, which would end it before its handler is in place).
sigset_t ending_signals();

// Serves from the moment the sockets listen until the daemon is asked to
// end (and its connection processes have ended) or accepting fails for
// good; `ready` (when not -1) is told that it serves. The listeners are
// closed when it returns.
void supervise(Keyring &keys, CommandLine &line, std::vector<Listener> &listeners, int ready);

} // namespace srs_tool
