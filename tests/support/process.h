// Running the real srs binary as a separate process, with time limits,
// talking to its daemon over the socket, and catching its syslog lines.
#pragma once

#include "peer.h"
#include "spawner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace process {

using peer::ask;
using peer::connect_to;
using peer::listener_pid;
using peer::read_all;

// Path of the program under test, given to the test binary by CMake.
inline std::string srs_path() {
    const char *p = std::getenv("SRS_BINARY");
    return p != nullptr ? p : SRS_BINARY_DEFAULT;
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when killed or timed out
};

inline std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts srs with the arguments, standard input from /dev/null, standard
// output and error to the given descriptors (-1: /dev/null). Returns the
// process id, or -1.
inline pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd) {
    std::vector<std::string> all{srs_path()};
    all.insert(all.end(), args.begin(), args.end());
    const auto stream = [](int fd) {
        return fd >= 0 ? spawner::Stream::to(fd) : spawner::Stream::dev_null();
    };
    return spawner::spawn(all, {.in = spawner::Stream::dev_null(),
                                .out = stream(out_fd),
                                .err = stream(err_fd)});
}

// Waits at most `limit` for the process to end: its exit status, or -1 when
// it was killed by a signal or had to be killed for taking too long.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "process " << pid << " did not end within " << limit.count()
                          << " ms; killed";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs srs with the arguments and waits at most `limit` for it to end. The
// standard output and error go to files, so a daemon that keeps them open
// cannot hold the test.
inline Outcome run(const std::vector<std::string> &args,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    char out_name[] = "/tmp/srs-test-out-XXXXXX";
    char err_name[] = "/tmp/srs-test-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    Outcome o;
    const pid_t pid = spawn(args, out_fd, err_fd);
    if (pid > 0) o.status = wait_for(pid, limit);
    close(out_fd);
    close(err_fd);
    o.out = read_file(out_name);
    o.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return o;
}

// Children of a process that have ended but were not reaped.
inline int zombie_children(pid_t parent) {
    return peer::children_of(parent, true);
}

// A daemon started in a private directory for one test, killed by process
// id when the test ends.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> secrets, std::string socket_name = "sock") {
        char dir[] = "/tmp/srs-daemon-XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/" + socket_name;
        std::vector<std::string> args{"-d", "--socket=" + path_};
        for (auto &s : secrets)
            args.push_back("--secret=" + s);
        start_ = run(args);
        // The starting process ends once the daemon serves: the wait is for
        // a slow machine only.
        if (start_.status == 0)
            peer::wait_until([&] { return (pid_ = listener_pid(path_)) > 0; },
                             std::chrono::seconds(30));
    }
    ~Daemon() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    void stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        pid_ = -1;
    }
    // The daemon ended by itself: its process id may be reused and is not
    // to be killed any more.
    void forget() { pid_ = -1; }
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    const Outcome &start() const { return start_; }
    std::optional<std::string> ask(const std::string &request) const {
        return process::ask(path_, request);
    }

  private:
    std::string dir_;
    std::string path_;
    pid_t pid_ = -1;
    Outcome start_;
};

// The syslog lines a daemon sends, caught on a datagram socket at a path of
// the test's choosing (given to the daemon with --syslog=): no system logger
// needed, and a test can wait for what the daemon says it did.
class LogCapture {
  public:
    explicit LogCapture(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        chmod(path.c_str(), 0666); // reachable for a daemon that runs as another user
    }
    ~LogCapture() { close(fd_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const std::string &path() const { return path_; }

    // The first line not seen before that holds `text`, waiting for it at
    // most `limit`; empty when none came.
    std::string wait_for(const std::string &text,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            receive();
            for (std::size_t i = 0; i < lines_.size(); ++i)
                if (!taken_.count(i) && lines_[i].find(text) != std::string::npos) {
                    taken_.insert(i);
                    return lines_[i];
                }
            if (std::chrono::steady_clock::now() > deadline) return {};
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    // Every line received so far.
    const std::vector<std::string> &lines() {
        receive();
        return lines_;
    }

  private:
    void receive() {
        char buf[2048];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            lines_.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> lines_;
    std::set<std::size_t> taken_;
};

} // namespace process
