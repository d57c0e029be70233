// Syslog lines over the local datagram socket.
#include "log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace srs_tool {
namespace {

constexpr int facility_mail = 2 << 3;

} // namespace

std::optional<std::string> logger_problem(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return "the path does not fit in a socket address";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    std::memcpy(address.sun_path, path.data(), path.size());
    std::optional<std::string> why;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        why = std::strerror(errno);
    close(fd);
    return why;
}

Log &log() {
    static Log the_log;
    return the_log;
}

void Log::after_fork() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void Log::write(Severity severity, const char *format, ...) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!standard_error_) {
        if (path_.empty() || path_.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.data(), path_.size());
    }

    // To the logger: <PRI>Mmm dd hh:mm:ss srs[PID]: text, as RFC 3164
    // writes it. To standard error: srs[PID]: text and a newline, "error: "
    // or "warning: " before the text of those.
    std::array<char, 1024> line;
    int n = 0;
    if (standard_error_) {
        static constexpr const char *words[] = {"", "", "", "error: ", "warning: ", "", ""};
        n = std::snprintf(line.data(), line.size(), "srs[%ld]: %s", static_cast<long>(getpid()),
                          words[static_cast<int>(severity)]);
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::array<char, 32> stamp;
        std::strftime(stamp.data(), stamp.size(), "%b %e %H:%M:%S", &local);
        n = std::snprintf(line.data(), line.size(), "<%d>%s srs[%ld]: ",
                          facility_mail | static_cast<int>(severity), stamp.data(),
                          static_cast<long>(getpid()));
    }
    if (n < 0) return;
    va_list args;
    va_start(args, format);
    const int text = std::vsnprintf(line.data() + n, line.size() - static_cast<std::size_t>(n),
                                    format, args);
    va_end(args);
    if (text < 0) return;
    // Room is kept for the newline of standard error.
    std::size_t size =
        std::min(line.size() - 2, static_cast<std::size_t>(n) + static_cast<std::size_t>(text));

    const int saved = errno;
    if (standard_error_) {
        line[size++] = '\n';
        // One write: lines of several processes do not interleave. Never
        // waited for: when standard error cannot take the line now (a
        // full pipe nobody reads), it is dropped, as a logger's would be.
        pollfd p{2, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
            [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), size);
        }
    } else {
        if (fd_ < 0) fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ >= 0)
            sendto(fd_, line.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    errno = saved;
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    const std::size_t n = std::min(text.size(), limit);
    out.reserve(n + 8);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

} // namespace srs_tool
