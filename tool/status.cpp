// srs --status.
#include "status.h"

#include "exposition.h"
#include "listeners.h"
#include "metrics.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// The most of a reply that is read: the exposition is a few kilobytes.
constexpr std::size_t max_reply = 1 << 20;

// The outcome of one fetch: either the body after the HTTP head, or a message saying why there is
// none.
struct Fetched {
    std::string body;
    std::string error; // empty when the body is the exposition
};

// A socket connected to the address within the time left, or -1 with errno.
int connect_to(std::string_view address, std::chrono::steady_clock::time_point deadline) {
    // Either address form is copied into this storage, and the length passed to connect is that of
    // the form actually used.
    sockaddr_storage where{};
    socklen_t length = 0;
    if (address.starts_with('/')) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // The bytes are copied without a terminator, so at least one zeroed byte of sun_path must
        // stay after them; a path of sizeof sun_path bytes or more is refused.
        if (address.size() >= sizeof un.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(un.sun_path, address.data(), address.size());
        std::memcpy(&where, &un, sizeof un);
        length = sizeof un;
    } else {
        const auto loopback = loopback_address(address);
        if (!loopback) {
            errno = EINVAL;
            return -1;
        }
        where = loopback->address;
        length = loopback->length;
    }
    // Non-blocking, so that a connect that does not finish at once can be waited for only until
    // the deadline.
    const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&where), length) != 0) {
        if (errno != EINPROGRESS) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // Once the socket is writable, the connect's outcome is read from SO_ERROR; a negative
        // time left becomes 0, which makes poll return at once.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            // When there is no socket error (poll timed out or failed), the failure is reported as
            // a timeout.
            errno = error != 0 ? error : ETIMEDOUT;
            return -1;
        }
    }
    return fd;
}

// A single deadline, set here, covers connecting, sending the request and reading the whole reply.
Fetched fetch(std::string_view address) {
    const auto deadline = std::chrono::steady_clock::now() + http_timeout;
    const int fd = connect_to(address, deadline);
    if (fd < 0) return {{}, std::strerror(errno)};
    // With "Connection: close" the daemon ends the connection after the reply, so the reply is
    // complete when recv returns 0.
    std::string request = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string reply;
    std::array<char, 16384> buffer;
    std::string error;
    while (error.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "no reply in time";
            break;
        }
        // Waits to write while any of the request is still unsent, and to read only after that.
        pollfd p{fd, static_cast<short>(request.empty() ? POLLIN : POLLOUT), 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout loops back to the deadline check above, which then ends the loop.
        if (ready <= 0) continue;
        if (!request.empty()) {
            const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EINTR) error = std::strerror(errno);
                continue;
            }
            // A partial send drops only the bytes that went, and the rest waits for the next
            // writable poll.
            request.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno != EAGAIN && errno != EINTR) error = std::strerror(errno);
            continue;
        }
        if (got == 0) break;
        reply.append(buffer.data(), static_cast<std::size_t>(got));
        // The size is checked after each append, so the reply may exceed max_reply by up to one
        // buffer before the loop stops.
        if (reply.size() > max_reply) error = "the reply is too long";
    }
    close(fd);
    if (!error.empty()) return {{}, error};
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.") || head_end == std::string::npos)
        return {{}, "no HTTP reply"};
    // In "HTTP/1.1 200 OK" the first blank is at 8, so the code is compared at 9 through 11.
    const std::size_t blank = reply.find(' ');
    if (reply.compare(blank + 1, 3, "200") != 0)
        return {{}, "the reply is '" + reply.substr(0, reply.find('\r')) + "'"};
    return {reply.substr(head_end + 4), {}};
}

} // namespace

int run_status(const CommandLine &line) {
    // The metrics address must be set on the command line before this is called.
    const std::string_view address = *line.daemon.metrics_address;
    const Fetched got = fetch(address);
    if (!got.error.empty()) {
        std::fprintf(stderr, "srs: no status from the daemon at '%.*s': %s\n",
                     static_cast<int>(address.size()), address.data(), got.error.c_str());
        return 1;
    }
    const auto labels = front_end_labels();
    // No snapshot means the body is not srs's own metrics exposition, even though the HTTP reply
    // was 200.
    const auto snapshot = parse_prometheus_text(got.body, labels);
    if (!snapshot) {
        std::fprintf(stderr, "srs: no status from the daemon at '%.*s': not the metrics of srs\n",
                     static_cast<int>(address.size()), address.data());
        return 1;
    }
    // The summary is given the current time in whole seconds.
    for (const std::string &text :
         summary(*snapshot, static_cast<std::int64_t>(std::time(nullptr))))
        std::printf("%s\n", text.c_str());
    return 0;
}

} // namespace srs_tool
