// The daemon's start-up: the sockets bound and listening, the PID file
// written, the store opened as the daemon's user, then the daemon process
// made; the starting process reports only once that process serves.
#include "startup.h"

#include "listeners.h"
#include "log.h"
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

// The file this daemon wrote as its PID file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
} pid_file_id;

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
int serve(const CommandLine &line, Keyring &keys, std::vector<Listener> &listeners, int ready) {
    supervise(keys, line, listeners, ready);
    keys.handle_list.clear();
    keys.forward_handle = nullptr;
    keys.secret_list.clear();
    keys.secret_list.shrink_to_fit();
    keys.file_secrets.clear();
    keys.file_secrets.shrink_to_fit();
    // The PID file goes only while it is this daemon's: a daemon that took
    // the path over has written its own there.
    if (line.daemon.pid_file) {
        const std::string path(*line.daemon.pid_file);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && st.st_dev == pid_file_id.device &&
            st.st_ino == pid_file_id.inode && unlink(path.c_str()) != 0)
            log().write(Severity::err, "could not remove the pid file '%s': %s", path.c_str(),
                        std::strerror(errno));
    }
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
    int pid_fd = -1;
    std::string pid_temporary; // the pid file, until the start succeeds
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
        if (pid_fd >= 0) close(pid_fd);
        if (!pid_temporary.empty()) unlink(pid_temporary.c_str());
        return 1;
    };

    for (std::size_t i = 0; i < listeners.size(); ++i)
        for (std::size_t j = i + 1; j < listeners.size(); ++j)
            if (listeners[i].path == listeners[j].path)
                return fail(Failure{bind_failed, quoted(listeners[i].path) +
                                                     ": the same path for both protocols"});
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (auto failed = open_listener(listeners[i])) return fail(*failed);
    if (daemon.pid_file) {
        // Written beside the path and moved over it once the daemon serves:
        // a start that fails never touches the pid file of one that runs.
        const std::string path(*daemon.pid_file);
        std::string name = path + ".XXXXXX";
        pid_fd = mkostemp(name.data(), O_CLOEXEC);
        if (pid_fd < 0)
            return fail(system_failure("ERROR: Could not write pid file\n", "'" + path + "'"));
        pid_temporary = name;
        fchmod(pid_fd, 0644);
        struct stat st {};
        if (fstat(pid_fd, &st) == 0) pid_file_id = {st.st_dev, st.st_ino};
    }
    if (daemon.user) {
        for (const Listener &l : listeners)
            if (lchown(bound_path(l).c_str(), daemon.user->uid, daemon.user->gid) != 0 ||
                (daemon.user->group_given && chmod(bound_path(l).c_str(), 0770) != 0))
                return fail(system_failure(bind_failed, "socket '" + l.path + "' for user '" +
                                                            daemon.user->name + "'"));
        // The store, opened (and made, when missing) with the user's rights,
        // taken for the moment only: a failure still cleans up as root.
        if (auto failed = attach_store_as(keys, daemon.user)) return fail(*failed);
        if (!keys.store_warning.empty())
            std::fprintf(stderr, "srs: warning: %s\n", keys.store_warning.c_str());
    }
    // Moves what the start made to its paths, once the daemon (process
    // `pid`) serves: the PID file's text, then the sockets (a live socket
    // taken over is said), then the PID file. What stood at a path is kept
    // under a backup name until every move has succeeded, so that a failure
    // half way puts everything back (undo) and the daemon that served
    // before goes on serving, with its PID file.
    struct Move {
        std::string from, to, backup; // backup empty: nothing stood at `to`
    };
    std::vector<Move> moved;
    auto undo = [&] {
        for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
            if (!m->backup.empty())
                rename(m->backup.c_str(), m->to.c_str());
            else
                rename(m->to.c_str(), m->from.c_str());
        }
        moved.clear();
    };
    auto move = [&](const std::string &from, const std::string &to) {
        Move m{from, to, {}};
        struct stat st {};
        if (lstat(to.c_str(), &st) == 0) {
            m.backup = to + ".srs-old-" + random_hex();
            if (link(to.c_str(), m.backup.c_str()) != 0) m.backup.clear();
        }
        if (rename(from.c_str(), to.c_str()) != 0) {
            const int error = errno;
            if (!m.backup.empty()) unlink(m.backup.c_str());
            errno = error;
            return false;
        }
        moved.push_back(std::move(m));
        return true;
    };
    auto commit = [&](pid_t pid) -> std::optional<Failure> {
        const std::string pid_path(daemon.pid_file.value_or(""));
        if (pid_fd >= 0) {
            const std::string text = std::to_string(pid) + "\n";
            const bool written =
                write(pid_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(pid_fd);
            pid_fd = -1;
            if (!written)
                return system_failure("ERROR: Could not write pid file\n", quoted(pid_path));
        }
        // What can be checked is checked before anything moves.
        for (const Listener &l : listeners)
            if (!l.temporary.empty())
                if (auto refused = replaceable(l.path)) return refused;
        struct stat st {};
        if (!pid_temporary.empty() && lstat(pid_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return system_failure("ERROR: Could not write pid file\n", quoted(pid_path));
        }
        for (Listener &l : listeners) {
            if (l.temporary.empty()) continue;
            const std::optional<pid_t> previous = listening_at(l.path);
            if (!move(l.temporary, l.path)) {
                const auto failed = system_failure(bind_failed, quoted(l.path));
                undo();
                return failed;
            }
            if (previous && *previous != pid) l.taken_from = *previous;
        }
        if (!pid_temporary.empty() && !move(pid_temporary, pid_path)) {
            const auto failed =
                system_failure("ERROR: Could not write pid file\n", quoted(pid_path));
            undo();
            return failed;
        }
        return std::nullopt;
    };
    // Every move has held: the backups go, and a takeover is said (the
    // other daemon still runs but serves nobody at this path now).
    auto settle = [&] {
        for (const Move &m : moved)
            if (!m.backup.empty()) unlink(m.backup.c_str());
        moved.clear();
        pid_temporary.clear();
        for (Listener &l : listeners) {
            l.temporary.clear();
            if (l.taken_from == 0) continue;
            std::fprintf(stderr,
                         "srs: took over the socket '%s' from process %ld, which still runs but "
                         "is no longer reached there\n",
                         l.path.c_str(), static_cast<long>(l.taken_from));
            log().write(Severity::warning,
                        "took over the socket '%s' from process %ld, which still runs but is no "
                        "longer reached there",
                        l.path.c_str(), static_cast<long>(l.taken_from));
        }
    };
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
        if (auto failed = commit(getpid())) return fail(*failed);
        if (daemon.user) {
            if (auto failed = drop_privileges(*daemon.user)) {
                undo();
                return fail(*failed);
            }
        }
        settle();
        report_started();
        return serve(line, keys, listeners, -1);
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
        if (auto failed = commit(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return fail(*failed);
        }
        settle();
        report_started();
        return 0;
    }

    if (pid_fd >= 0) close(pid_fd);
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
    return serve(line, keys, listeners, ready[1]);
}

} // namespace srs_tool
