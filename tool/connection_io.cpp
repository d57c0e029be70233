// Helpers of the connection processes.
#include "connection_io.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace srs_tool {
namespace {

volatile sig_atomic_t stop_flag = 0;
volatile sig_atomic_t evict_flag = 0;
volatile sig_atomic_t connection_fd = -1;

} // namespace

void watch_connection(int fd) {
    connection_fd = fd;
}

extern "C" void note_stop(int) {
    stop_flag = 1;
}

extern "C" void note_eviction(int) {
    const int saved = errno;
    evict_flag = 1;
    // Whatever read waits, or is about to wait, ends at once: the flag
    // alone could be set just after a read checked it.
    if (connection_fd >= 0) shutdown(connection_fd, SHUT_RD);
    errno = saved;
}

bool stop_requested() {
    return stop_flag != 0;
}

bool evicted() {
    return evict_flag != 0;
}

std::optional<std::size_t> receive(int fd, std::span<char> buffer, Deadline deadline,
                                   bool give_up_on_stop) {
    for (;;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0; // the client is gone
        if ((give_up_on_stop && stop_requested()) || evicted()) return std::nullopt;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready == 0) return std::nullopt;
        if (ready < 0 && errno != EINTR) return 0;
    }
}

void set_idle_time(int fd, std::chrono::seconds limit) {
    const timeval t{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

std::optional<std::size_t> receive_blocking(int fd, std::span<char> buffer, bool give_up_on_stop) {
    for (;;) {
        if ((give_up_on_stop && stop_requested()) || evicted()) return std::nullopt;
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue; // a signal: perhaps the request to end
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt; // idle too long
        return 0;                                                         // the client is gone
    }
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false; // the client left, or stopped reading
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace srs_tool
