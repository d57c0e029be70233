// The daemon's front ends: each is a protocol served on a unix socket of
// its own (or its own process). Start-up, supervisor and check know them only through this
// table; a new one is a file with its serve function and a row here (plus
// its option in command_line.cpp).
#pragma once

#include "command_line.h"
#include "service.h"

#include <optional>
#include <span>
#include <string_view>

namespace srs_tool {

struct FrontEnd {
    // In the start-up log line: "socket '/run/srs/srsd'".
    const char *name;
    // Its requests' label in the metrics ("line"); null for one without
    // requests of its own.
    const char *label;
    // Its socket's path as the command line gives it; nothing when it is
    // not served.
    std::optional<std::string_view> (*path)(const DaemonSettings &);
    // Serves one accepted connection in its own process, then returns.
    void (*serve)(int fd, const Service &service);
    // Keeps its connection for many requests: after a reload the process
    // finishes the request in hand and closes it, so that the client's next
    // request reaches a process with the new secrets.
    bool keeps_connection;
    // Reverses addresses too (the milter only forwards).
    bool reverses;
    // Spoken to by Postfix's services: the user postfix with its group
    // alone connects, chrooted in the queue directory (for --check).
    bool postfix;
    // Served by one process of its own, one connection at a time, outside
    // the connection cap and untouched by a reload (the metrics); its
    // socket may also be a loopback TCP address (HOST:PORT).
    bool own_process;
    // Its connection processes are reused: a process serves many
    // connections at once and accepts them on its listener itself, for a
    // while and a number of connections (supervisor.h), instead of ending
    // with its first (a fork and an exit a connection cost more than a
    // short connection's work). The milter's alone: the supervisor serves
    // them with its sessions (serve is for a process without the
    // scoreboard).
    bool reuses_process;
};

// In the order their sockets are set up and named.
std::span<const FrontEnd> front_ends();

} // namespace srs_tool
