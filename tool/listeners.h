// The daemon's listening sockets: made under a temporary name beside their
// path and moved over it once the daemon serves (startup.cpp), taken over
// from a daemon still listening there, and removed only while they are
// still the ones this daemon bound.
#pragma once

#include "failure.h"
#include "frontends.h"

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>

namespace srs_tool {

inline constexpr const char *bind_failed = "ERROR: Could not bind to socket\n";

// A set-up failure with the system's reason: "what: strerror(errno)".
Failure system_failure(const char *message, const std::string &what);

// A loopback TCP address of the metrics (HOST:PORT, where HOST is an
// address of 127.0.0.0/8, [::1] or localhost, and PORT 1 to 65535).
struct LoopbackAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};
std::optional<LoopbackAddress> loopback_address(std::string_view text);

// What --metrics= may name: a unix socket's absolute path or a loopback
// TCP address.
bool metrics_address(std::string_view text);

// Whether the listener is a TCP one: a front end served in a process of
// its own, at an address that is no path.
bool tcp_listener(const FrontEnd &front_end, std::string_view address);

// A listening socket, the file it is bound to, and its front end.
struct Listener {
    std::string path;
    const FrontEnd *front_end = nullptr;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // Where it is bound until the start succeeds and it moves to `path`;
    // empty once it stands at `path`.
    std::string temporary{};
    pid_t taken_from = 0; // the process that listened at the path before
};

// What stands at the path may be replaced only when it is a socket (an
// old daemon's, or one still serving: it is taken over).
std::optional<Failure> replaceable(const std::string &path);

// Creates the socket, binds and listens. It is bound under a temporary
// name beside the path, so that a start that fails later leaves whatever
// serves at the path alone. Nothing but a socket is ever replaced at the
// path.
std::optional<Failure> open_listener(Listener &l);

// The path the socket file has now.
const std::string &bound_path(const Listener &l);

// The process that listens on the socket at the path, found by connecting
// to it (the peer's credentials name the listener); nothing when none does.
std::optional<pid_t> listening_at(const std::string &path);

// Removes the socket file, if it is still the one this daemon bound, under
// either of its names (the daemon process is not told when the starting
// process moved it to the path).
void remove_socket(const Listener &l);

void close_listener(Listener &l);

// 16 random hexadecimal digits, for names nobody can guess ahead.
std::string random_hex();

// A name in quotes, for a message.
std::string quoted(std::string_view name);

} // namespace srs_tool
