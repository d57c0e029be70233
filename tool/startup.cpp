// The daemon's start-up: the sockets bound and listening, the PID file
// written, the store opened as the daemon's user, then the daemon process
// made; the starting process reports only once that process serves.
#include "startup.h"

#include "listeners.h"
#include "log.h"
#include "placement.h"
#include "supervisor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// Standard input, output and error are open (on /dev/null when they were
// not), so that no socket can take their numbers.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) close(null);
        }
}

// Closes every descriptor but the standard streams: nothing the starting
// shell left open reaches the daemon or its connection processes.
void close_inherited_descriptors() {
    if (close_range(3, ~0U, 0) == 0) return;
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd)
        close(static_cast<int>(fd));
}

// What the daemon process says through its ready pipe, read until it
// closes it, for at most a minute (it has nothing to wait for).
std::string read_ready(int fd) {
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::array<char, 512> buffer;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return said;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return said;
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return said;
        said.append(buffer.data(), static_cast<std::size_t>(got));
        if (said == "1") return said; // it serves; the pipe stays open in it
    }
}

// The daemon process from the moment it serves until its orderly end;
// `ready` (when not -1) is told that it serves.
int serve(CommandLine &line, Keyring &keys, std::vector<Listener> &listeners,
          const Placement &placement, int ready) {
    supervise(keys, line, listeners, ready);
    keys.handle_list.clear();
    keys.forward_handle = nullptr;
    keys.secret_list.clear();
    keys.secret_list.shrink_to_fit();
    keys.file_secrets.clear();
    keys.file_secrets.shrink_to_fit();
    placement.remove_pid_file();
    log().write(Severity::notice, "ended");
    return 0;
}

// Whether anything will receive the log: a warning on standard error when
// the system logger's socket is missing or no datagram socket.
void check_logger(const std::string &path) {
    if (const auto why = logger_problem(path))
        std::fprintf(stderr,
                     "srs: warning: no system logger at '%s' (%s): nothing will be logged; "
                     "--log=stderr sends the log to standard error\n",
                     path.c_str(), why->c_str());
}

} // namespace

int run_daemon(CommandLine &line, Keyring &keys) {
    const DaemonSettings &daemon = line.daemon;
    ensure_standard_streams();
    close_inherited_descriptors();
    log().set_path(daemon.syslog_path);
    if (daemon.log_to_stderr)
        log().to_standard_error();
    else
        check_logger(std::string(daemon.syslog_path));

    // A socket for each front end the command line asks for.
    std::vector<Listener> listeners;
    for (const FrontEnd &front_end : front_ends())
        if (const auto path = front_end.path(daemon))
            listeners.push_back(Listener{std::string(*path), &front_end});
    Placement placement(listeners, daemon.pid_file);
    // A failure before the daemon serves: the banner and the message on
    // standard output, the reason on standard error and in the log. What
    // the failed start made goes; what served before it is left alone.
    auto fail = [&](const Failure &e) {
        std::printf("%s\n%s\n", banner, e.message.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "srs: %s\n", e.reason.c_str());
        log().write(Severity::err, "start-up failed: %s", log_form(e).c_str());
        for (Listener &l : listeners) {
            close_listener(l);
            remove_socket(l);
        }
        placement.discard();
        return 1;
    };

    for (std::size_t i = 0; i < listeners.size(); ++i)
        for (std::size_t j = i + 1; j < listeners.size(); ++j)
            if (listeners[i].path == listeners[j].path)
                return fail(Failure{bind_failed, quoted(listeners[i].path) +
                                                     ": the same path for two front ends"});
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (auto failed = open_listener(listeners[i])) return fail(*failed);
    if (auto failed = placement.make_pid_file()) return fail(*failed);
    if (daemon.user) {
        for (const Listener &l : listeners)
            if (!tcp_listener(*l.front_end, l.path) &&
                (lchown(bound_path(l).c_str(), daemon.user->uid, daemon.user->gid) != 0 ||
                 (daemon.user->group_given && chmod(bound_path(l).c_str(), 0770) != 0)))
                return fail(system_failure(bind_failed, "socket '" + l.path + "' for user '" +
                                                            daemon.user->name + "'"));
        // The store, opened (and made, when missing) with the user's rights,
        // taken for the moment only: a failure still cleans up as root.
        if (auto failed = attach_store_as(keys, daemon.user)) return fail(*failed);
        if (!keys.store_warning.empty())
            std::fprintf(stderr, "srs: warning: %s\n", keys.store_warning.c_str());
    }
    auto report_started = [] {
        std::printf("%s\nDaemon started\n", banner);
        std::fflush(stdout);
    };

    if (!open_signal_pipe())
        return fail(system_failure("ERROR: Could not create socket\n", "pipe"));
    if (daemon.foreground) {
        // This process serves: the paths are taken (as root, who may write
        // their directories), then the user's rights. A request to end
        // waits for the handlers (serve()), so that it ends in order.
        const sigset_t ending = ending_signals();
        sigprocmask(SIG_BLOCK, &ending, nullptr);
        if (auto failed = placement.commit(getpid())) return fail(*failed);
        if (daemon.user) {
            if (auto failed = drop_privileges(*daemon.user)) {
                placement.undo();
                return fail(*failed);
            }
        }
        placement.settle();
        report_started();
        return serve(line, keys, listeners, placement, -1);
    }

    // The daemon process says through `ready` that it serves ("1"), or why
    // it could not ("0", the message, a NUL, the reason); the starting
    // process reports only then, and only then moves the sockets and the
    // pid file to their paths.
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0)
        return fail(system_failure("ERROR: Could not create socket\n", "pipe"));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return fail(system_failure("ERROR: fork() failed", "fork"));
    if (pid > 0) {
        close(ready[1]);
        const std::string said = read_ready(ready[0]);
        close(ready[0]);
        if (said.empty() || said[0] != '1') {
            if (said.empty()) kill(pid, SIGKILL); // silent for a minute: it will not serve
            waitpid(pid, nullptr, 0);
            if (said.size() > 1) {
                // The daemon process's own failure, as it would have said it.
                const std::size_t nul = said.find('\0');
                const std::string message = said.substr(1, nul - 1);
                return fail(
                    Failure{message.c_str(), nul == std::string::npos ? "" : said.substr(nul + 1)});
            }
            errno = ECHILD;
            return fail(system_failure("ERROR: Could not listen to socket\n",
                                       "the daemon process ended before it served"));
        }
        if (auto failed = placement.commit(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return fail(*failed);
        }
        placement.settle();
        report_started();
        return 0;
    }

    placement.close_pid_file();
    close(ready[0]);
    if (daemon.user) {
        if (auto failed = drop_privileges(*daemon.user)) {
            std::string said = "0" + failed->message + '\0' + failed->reason;
            [[maybe_unused]] const ssize_t ignored = write(ready[1], said.data(), said.size());
            _exit(1);
        }
    }
    // Listening again makes the socket's credentials this process's: a
    // client that asks for its peer (SO_PEERCRED) learns the daemon's
    // process id and user, not those of the starting process.
    for (const Listener &l : listeners)
        listen(l.fd, SOMAXCONN);
    return serve(line, keys, listeners, placement, ready[1]);
}

} // namespace srs_tool
