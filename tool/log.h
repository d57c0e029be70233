// The daemon's log: syslog lines (facility mail, ident "srs", with the
// process id) sent as datagrams to the system logger's socket, /dev/log
// unless --syslog= names another. Sending never blocks: with no logger
// listening, or one that cannot keep up, a line is dropped. With
// --log=stderr the lines go to standard error instead, one write each.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace srs_tool {

enum class Severity { err = 3, warning = 4, notice = 5, info = 6 };

class Log {
  public:
    void set_path(std::string_view path) { path_ = path; }
    // Lines go to standard error instead ("srs[PID]: text"), for service
    // managers and containers without a system logger.
    void to_standard_error() { standard_error_ = true; }
    const std::string &path() const { return path_; }
    [[gnu::format(printf, 3, 4)]] void write(Severity severity, const char *format, ...);
    // In a new process: the socket inherited from the parent is closed, and
    // the first line opens one of the process's own.
    void after_fork();

  private:
    std::string path_ = "/dev/log";
    int fd_ = -1;
    bool standard_error_ = false;
};

// Why nothing would receive lines sent to the system logger's socket at
// `path` (missing, or no datagram socket); nothing when it takes them.
std::optional<std::string> logger_problem(const std::string &path);

// The program's one log.
Log &log();

// Text from a client made safe for a log line: bytes outside printable
// ASCII become \xHH, a backslash \\, and the text is cut after `limit`
// bytes of input (marked with "...").
std::string printable(std::string_view text, std::size_t limit = 300);

} // namespace srs_tool
