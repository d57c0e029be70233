// The daemon's listening sockets.
#include "listeners.h"

#include "log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// A path fits only if it leaves room in sun_path for its terminating NUL and holds no NUL of its
// own, which would cut the bound name short. With Linux's 108-byte sun_path, 107 characters is the
// longest that fits.
bool fits(const std::string &path) {
    return path.size() < sizeof(sockaddr_un::sun_path) && path.find('\0') == std::string::npos;
}

} // namespace

// errno is read when this is called, so it must come straight after the failing call. That is why
// open_listener restores errno before calling it.
Failure system_failure(const char *message, const std::string &what) {
    return {message, what + ": " + std::strerror(errno)};
}

std::string random_hex() {
    std::array<unsigned char, 8> random{};
    // If getrandom fails or returns short, the clock count fills the 8 bytes instead, and the
    // pid's low byte is mixed into the first.
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Not to be had: time and pid still make a name that is not taken.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(random.data(), &now, std::min(sizeof now, random.size()));
        random[0] ^= static_cast<unsigned char>(getpid());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high nibble first: 0xa3 becomes "a3", so 8 bytes make 16 digits.
    for (const unsigned char byte : random) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// Built in place: "'" + std::string(...) trips a false -Wrestrict of GCC
// 12 at -O3.
std::string quoted(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    text += '\'';
    text += name;
    text += '\'';
    return text;
}

std::optional<Failure> replaceable(const std::string &path) {
    struct stat st {};
    // A missing path passes, and so does a socket. lstat does not follow links, so a symbolic link
    // is refused even when it points at a socket.
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        return Failure{bind_failed, "'" + path + "' exists and is not a socket; left as it is"};
    return std::nullopt;
}

std::optional<LoopbackAddress> loopback_address(std::string_view text) {
    // The last colon splits host from port, so a bracketed IPv6 host keeps its own colons. For
    // example, "[::1]:8080" gives host "[::1]" and port 8080.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    // At most five digits keeps the sum far from overflow before the range check. "00000" is then
    // refused as port 0 and "99999" as above 65535.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    LoopbackAddress a;
    if (host == "localhost") host = "127.0.0.1";
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six.sin6_addr) != 1 ||
            !IN6_IS_ADDR_LOOPBACK(&six.sin6_addr))
            return std::nullopt;
        std::memcpy(&a.address, &six, sizeof six);
        a.length = sizeof six;
        return a;
    }
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &four.sin_addr) != 1 ||
        (ntohl(four.sin_addr.s_addr) >> 24) != 127)
        return std::nullopt;
    std::memcpy(&a.address, &four, sizeof four);
    a.length = sizeof four;
    return a;
}

bool metrics_address(std::string_view text) {
    return text.starts_with('/') || loopback_address(text).has_value();
}

bool tcp_listener(const FrontEnd &front_end, std::string_view address) {
    // Any address not starting with '/' counts as TCP here. Whether it parses as HOST:PORT is
    // checked only when open_tcp_listener runs.
    return front_end.own_process && !address.starts_with('/');
}

namespace {

// A loopback TCP listener: no file, nothing to place or remove.
std::optional<Failure> open_tcp_listener(Listener &l) {
    const auto address = loopback_address(l.path);
    if (!address) return Failure{bind_failed, quoted(l.path) + ": no loopback HOST:PORT"};
    l.fd = socket(address->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return system_failure("ERROR: Could not create socket\n", "socket");
    const int on = 1;
    // The result is ignored. Without the option, a restart could fail to bind while the old port
    // still has connections in TIME_WAIT.
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(l.fd, reinterpret_cast<const sockaddr *>(&address->address), address->length) != 0)
        return system_failure(bind_failed, quoted(l.path));
    if (listen(l.fd, SOMAXCONN) != 0)
        return system_failure("ERROR: Could not listen to socket\n", quoted(l.path));
    // With O_NONBLOCK set, an accept when no connection is waiting returns at once instead of
    // blocking.
    fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
    return std::nullopt;
}

} // namespace

std::optional<Failure> open_listener(Listener &l) {
    if (l.front_end != nullptr && tcp_listener(*l.front_end, l.path)) return open_tcp_listener(l);
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return system_failure("ERROR: Could not create socket\n", "socket");

    // An empty path would bind an abstract socket, which every local user
    // can reach; a path that does not fit is never bound under a cut name.
    if (l.path.empty()) return Failure{bind_failed, "the socket path is empty"};
    if (!fits(l.path))
        return Failure{bind_failed, "'" + l.path + "': the socket path is longer than " +
                                        std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                                        " bytes"};
    if (auto refused = replaceable(l.path)) return refused;

    // The temporary name is random: nobody can take it ahead (in a
    // directory others may write) or share it (two daemons of one pid in
    // two containers).
    const std::size_t slash = l.path.rfind('/');
    // dir keeps its trailing slash: "/run/srs/sock" gives the temporary "/run/srs/.srs-" followed
    // by 16 hex digits. A path with no slash gets its temporary name in the current directory.
    const std::string dir = slash == std::string::npos ? "" : l.path.substr(0, slash + 1);
    auto bind_at = [&](const std::string &name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // The length covers the name and its terminator, which the zeroed address already holds.
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        return bind(l.fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    };
    std::string bound;
    for (int attempt = 0;; ++attempt) {
        l.temporary = dir + ".srs-" + random_hex();
        // The temporary name is 21 bytes longer than dir. When it does not fit, an existing file
        // at the path is unlinked first and the path itself is bound.
        if (!fits(l.temporary)) {
            // No room for a temporary name: the old way, the path cleared
            // first.
            l.temporary.clear();
            bound = l.path;
            struct stat st {};
            if (lstat(bound.c_str(), &st) == 0 && unlink(bound.c_str()) != 0)
                return system_failure(bind_failed, "'" + l.path + "'");
            if (!bind_at(bound)) return system_failure(bind_failed, "'" + l.path + "'");
            break;
        }
        bound = l.temporary;
        if (bind_at(bound)) break;
        // Only a name collision is retried, with five names at most (attempts 0 to 4). Any other
        // bind error ends the loop at once.
        if (errno != EADDRINUSE || attempt == 4) {
            const int error = errno;
            l.temporary.clear(); // nothing of ours there
            // errno is put back so that system_failure reports the bind's own error.
            errno = error;
            return system_failure(bind_failed, "'" + l.path + "'");
        }
    }
    struct stat st {};
    // The recorded device and inode let remove_socket unlink only this file. If lstat fails here
    // they stay 0, and remove_socket then removes nothing.
    if (lstat(bound.c_str(), &st) == 0) {
        l.device = st.st_dev;
        l.inode = st.st_ino;
    }
    if (listen(l.fd, SOMAXCONN) != 0)
        return system_failure("ERROR: Could not listen to socket\n", "'" + l.path + "'");
    fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
    return std::nullopt;
}

const std::string &bound_path(const Listener &l) {
    return l.temporary.empty() ? l.path : l.temporary;
}

std::optional<pid_t> listening_at(const std::string &path) {
    struct stat st {};
    // Nothing is returned for a path that is missing, is not a socket, or would not fit in the
    // connect address.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !fits(path)) return std::nullopt;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    std::optional<pid_t> pid;
    ucred cred{};
    socklen_t length = sizeof cred;
    // A full backlog answers EAGAIN: it listens all the same.
    if ((connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
         errno == EAGAIN) &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.pid > 0)
        pid = cred.pid;
    close(fd);
    return pid;
}

void remove_socket(const Listener &l) {
    // The temporary name is tried first, then the path. Each is unlinked only while it is a socket
    // with the recorded device and inode, so a file some other process has bound since is left
    // alone.
    for (const std::string *path : {&l.temporary, &l.path}) {
        struct stat st {};
        if (!path->empty() && l.inode != 0 && lstat(path->c_str(), &st) == 0 &&
            S_ISSOCK(st.st_mode) && st.st_dev == l.device && st.st_ino == l.inode &&
            unlink(path->c_str()) != 0)
            log().write(Severity::err, "could not remove the socket '%s': %s", path->c_str(),
                        std::strerror(errno));
    }
}

void close_listener(Listener &l) {
    if (l.fd >= 0) close(l.fd);
    // fd is reset to -1, so a second call closes nothing. The socket file stays; remove_socket
    // deals with it.
    l.fd = -1;
}

} // namespace srs_tool
