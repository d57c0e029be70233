// The daemon and its connection processes.
#include "daemon.h"

#include "actions.h"
#include "connection.h"
#include "log.h"
#include "request.h"
#include "scoreboard.h"
#include "socketmap.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <span>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// ---- Signals ------------------------------------------------------------------
// The daemon's handlers only write the signal's number into a pipe; the
// accept loop reads it and does the work (reaping, reloading, ending).
int signal_pipe[2] = {-1, -1};

extern "C" void note_signal(int signal_number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t ignored = write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void handle(int signal_number, void (*handler)(int), int flags = 0) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

// An accept failure that passes: the daemon goes on accepting.
bool transient(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

// Failures that are a shortage of resources: wait a little for them to
// come back rather than spin.
bool shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void pause_briefly() {
    const timespec delay{0, 50'000'000}; // 50 ms
    nanosleep(&delay, nullptr);
}


// Reads the request into `buffer`: up to the first newline, at most its
// size, within the time allowed. Returns the number of bytes read, or
// nothing when the time ran out.
std::optional<std::size_t> read_request(int fd, std::span<char> buffer) {
    std::size_t n = 0;
    const Deadline deadline = std::chrono::steady_clock::now() + request_timeout;
    while (n < buffer.size()) {
        const auto got = receive(fd, buffer.subspan(n), deadline);
        if (!got) return std::nullopt;
        if (*got == 0) break; // the client finished writing, or left
        const auto *newline = static_cast<const char *>(std::memchr(buffer.data() + n, '\n', *got));
        if (newline != nullptr) return static_cast<std::size_t>(newline - buffer.data()) + 1;
        n += *got;
    }
    return n;
}

// A field of the request as a terminated text: the field lies inside the
// received bytes, and the byte after it (a blank, the newline or the byte
// past the end, all no longer needed) becomes its terminator.
const char *terminated(std::string_view field, std::span<char> received) {
    char *start = received.data() + (field.data() - received.data());
    start[field.size()] = '\0';
    return start;
}

// ---- Setting up ---------------------------------------------------------------

// A set-up failure: the message of the line protocol's daemon (written with
// a newline after it) and what went wrong, for standard error and the log.
struct SetupError {
    const char *message;
    std::string reason;
};

SetupError system_error(const char *message, const std::string &what) {
    return {message, what + ": " + std::strerror(errno)};
}

constexpr const char *bind_failed = "ERROR: Could not bind to socket\n";

// The file this daemon wrote as its PID file.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
} pid_file_id;

// 16 random hexadecimal digits, for names nobody can guess ahead.
std::string random_hex() {
    std::array<unsigned char, 8> random{};
    if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Not to be had: time and pid still make a name that is not taken.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(random.data(), &now, std::min(sizeof now, random.size()));
        random[0] ^= static_cast<unsigned char>(getpid());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : random) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// A name in quotes, for a message. (Built in place: "'" + std::string(...)
// trips a false -Wrestrict of GCC 12 at -O3.)
std::string quoted(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    text += '\'';
    text += name;
    text += '\'';
    return text;
}

// A listening socket, the file it is bound to, and its protocol.
struct Listener {
    enum class Protocol { line, socketmap };
    std::string path;
    Protocol protocol = Protocol::line;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    // Where it is bound until the start succeeds and it moves to `path`;
    // empty once it stands at `path`.
    std::string temporary{};
    pid_t taken_from = 0; // the process that listened at the path before
};

bool fits(const std::string &path) {
    return path.size() < sizeof(sockaddr_un::sun_path) && path.find('\0') == std::string::npos;
}

// What stands at the path may be replaced only when it is a socket (an
// old daemon's, or one still serving: it is taken over).
std::optional<SetupError> replaceable(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        return SetupError{bind_failed, "'" + path + "' exists and is not a socket; left as it is"};
    return std::nullopt;
}

// Creates the socket, binds and listens. It is bound under a temporary
// name beside the path, so that a start that fails later leaves whatever
// serves at the path alone; commit_listener() moves it over the path.
// Nothing but a socket is ever replaced at the path.
std::optional<SetupError> open_listener(Listener &l) {
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return system_error("ERROR: Could not create socket\n", "socket");

    // An empty path would bind an abstract socket, which every local user
    // can reach; a path that does not fit is never bound under a cut name.
    if (l.path.empty()) return SetupError{bind_failed, "the socket path is empty"};
    if (!fits(l.path))
        return SetupError{bind_failed, "'" + l.path + "': the socket path is longer than " +
                                           std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                                           " bytes"};
    if (auto refused = replaceable(l.path)) return refused;

    // The temporary name is random: nobody can take it ahead (in a
    // directory others may write) or share it (two daemons of one pid in
    // two containers).
    const std::size_t slash = l.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : l.path.substr(0, slash + 1);
    auto bind_at = [&](const std::string &name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
        return bind(l.fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    };
    std::string bound;
    for (int attempt = 0;; ++attempt) {
        l.temporary = dir + ".srs-" + random_hex();
        if (!fits(l.temporary)) {
            // No room for a temporary name: the old way, the path cleared
            // first.
            l.temporary.clear();
            bound = l.path;
            struct stat st {};
            if (lstat(bound.c_str(), &st) == 0 && unlink(bound.c_str()) != 0)
                return system_error(bind_failed, "'" + l.path + "'");
            if (!bind_at(bound)) return system_error(bind_failed, "'" + l.path + "'");
            break;
        }
        bound = l.temporary;
        if (bind_at(bound)) break;
        if (errno != EADDRINUSE || attempt == 4) {
            const int error = errno;
            l.temporary.clear(); // nothing of ours there
            errno = error;
            return system_error(bind_failed, "'" + l.path + "'");
        }
    }
    struct stat st {};
    if (lstat(bound.c_str(), &st) == 0) {
        l.device = st.st_dev;
        l.inode = st.st_ino;
    }
    if (listen(l.fd, SOMAXCONN) != 0)
        return system_error("ERROR: Could not listen to socket\n", "'" + l.path + "'");
    fcntl(l.fd, F_SETFL, fcntl(l.fd, F_GETFL) | O_NONBLOCK);
    return std::nullopt;
}

// The path the socket file has now.
const std::string &bound_path(const Listener &l) {
    return l.temporary.empty() ? l.path : l.temporary;
}

// The process that listens on the socket at the path, found by connecting
// to it (the peer's credentials name the listener); nothing when none does.
std::optional<pid_t> listening_at(const std::string &path) {
    struct stat st {};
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

// Removes the socket file, if it is still the one this daemon bound, under
// either of its names (the daemon process is not told when the starting
// process moved it to the path).
void remove_socket(const Listener &l) {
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
    l.fd = -1;
}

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

// Takes the user's uid, gid and groups for good.
std::optional<SetupError> drop_privileges(const RunAs &user) {
    const std::string who = "user '" + user.name + "'";
    if (initgroups(user.name.c_str(), user.gid) != 0) return system_error("ERROR: Could not switch user\n", "groups of " + who);
    if (setgid(user.gid) != 0) return system_error("ERROR: Could not switch user\n", "group of " + who);
    if (setuid(user.uid) != 0) return system_error("ERROR: Could not switch user\n", who);
    const bool became = getuid() == user.uid && geteuid() == user.uid && getgid() == user.gid &&
                        getegid() == user.gid;
    // Once another user, root must be out of reach.
    const bool root_back = user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0);
    if (!became || root_back)
        return SetupError{"ERROR: Could not switch user\n", who + ": root could be taken back"};
    return std::nullopt;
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

// ---- Serving ------------------------------------------------------------------

class Daemon {
  public:
    Daemon(Settings &settings, std::vector<Listener> &listeners)
        : settings_(settings), listeners_(listeners) {}
    // Before it serves: signals go to the accept loop.
    void install_handlers();
    // Serves until asked to end or until accepting fails for good.
    void run();

  private:
    void on_signals();
    void reap();
    void reload();
    void begin_stop();
    // Accepts what waits at one listener, as long as there is room; false
    // when the listener failed for good. `events` are what poll saw.
    bool accept_from(const Listener &l, short events);
    void start_connection(int connection, Listener::Protocol protocol);
    // Out of room while a client waits: ends the connection process whose
    // client has waited longest, if one has waited long enough.
    void make_room();

    // A connection process: its scoreboard slot and protocol.
    struct Child {
        std::optional<std::size_t> slot;
        Listener::Protocol protocol;
    };

    Settings &settings_;
    std::vector<Listener> &listeners_;
    std::map<pid_t, Child> children_;
    // Attaches the store that a reload could not, once a connection
    // process found it back.
    void retry_store();
    // How long the process ended for room has to go.
    std::chrono::steady_clock::time_point evicting_until_{};
    // The process ended for room, until it is reaped; meanwhile no other is.
    pid_t evicting_ = 0;
    // No process had waited long enough: look again at this time.
    std::chrono::steady_clock::time_point look_again_{};
    std::chrono::steady_clock::time_point last_eviction_log_{};
    unsigned long evictions_ = 0;
    // A member, not a local of run(): a connection process ends with _exit()
    // from inside run(), and what it still holds stays reachable.
    std::vector<pollfd> fds_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point kill_at_;
};

void Daemon::install_handlers() {
    handle(SIGCHLD, note_signal, SA_NOCLDSTOP);
    handle(SIGHUP, note_signal);
    handle(SIGTERM, note_signal);
    handle(SIGINT, note_signal);
    // Replies are sent with MSG_NOSIGNAL; this also keeps a client that
    // leaves early from ending a connection process by signal.
    std::signal(SIGPIPE, SIG_IGN);
}

void Daemon::run() {
    std::vector<pollfd> &fds = fds_;
    for (;;) {
        if (stopping_ && children_.empty()) return;
        fds.clear();
        fds.push_back({signal_pipe[0], POLLIN, 0});
        const bool room = children_.size() < static_cast<std::size_t>(settings_.max_children);
        int timeout = -1;
        // Without room the listeners are still watched, so that a waiting
        // client is seen and room made for it; not while a process ended
        // for room has yet to go, nor right after none could be.
        const auto now = std::chrono::steady_clock::now();
        const bool watch = room || (evicting_ == 0 && now >= look_again_);
        if (!room && evicting_ == 0 && now < look_again_)
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(look_again_ - now).count() + 1);
        if (!stopping_ && watch)
            for (const Listener &l : listeners_)
                fds.push_back({l.fd, POLLIN, 0});
        // A connection process attached the store that a reload could not:
        // it is back, and the daemon takes it too (at once, not in a wait
        // for a store that is away).
        if (settings_.store_pending && !stopping_ && scoreboard::store_back()) retry_store();
        if (evicting_ != 0 && now >= evicting_until_) {
            // It did not go (it had a whole request after all): another may.
            evicting_ = 0;
        }
        if (evicting_ != 0) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  evicting_until_ - now).count() + 1;
            timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
        }
        if (stopping_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                kill_at_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Those still running had their time: the daemon ends now.
                for (const auto &[pid, child] : children_)
                    kill(pid, SIGKILL);
                reap();
                timeout = 100;
            } else {
                timeout = static_cast<int>(std::min<long long>(left.count(), 1000));
            }
        }
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log().write(Severity::err, "poll failed: %s", std::strerror(errno));
            pause_briefly();
            continue;
        }
        if (fds[0].revents != 0) on_signals();
        for (std::size_t i = 1; i < fds.size() && !stopping_; ++i) {
            if (fds[i].revents == 0) continue;
            const Listener &l = listeners_[i - 1];
            if (children_.size() >= static_cast<std::size_t>(settings_.max_children)) {
                make_room();
                break;
            }
            if (!accept_from(l, fds[i].revents)) {
                // Accepting failed for good: the daemon ends, its socket file
                // left where it is.
                for (Listener &each : listeners_)
                    close_listener(each);
                return;
            }
        }
    }
}

void Daemon::on_signals() {
    std::array<unsigned char, 64> got;
    bool hangup = false, stop = false, child = false;
    for (;;) {
        const ssize_t n = read(signal_pipe[0], got.data(), got.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            hangup |= got[static_cast<std::size_t>(i)] == SIGHUP;
            stop |= got[static_cast<std::size_t>(i)] == SIGTERM ||
                    got[static_cast<std::size_t>(i)] == SIGINT;
            child |= got[static_cast<std::size_t>(i)] == SIGCHLD;
        }
    }
    if (child) reap();
    if (hangup && !stopping_) reload();
    if (stop && !stopping_) begin_stop();
}

void Daemon::reap() {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
        const auto child = children_.find(pid);
        if (child == children_.end()) continue;
        if (child->second.slot) scoreboard::release(*child->second.slot);
        children_.erase(child);
        if (pid == evicting_) evicting_ = 0;
    }
}

void Daemon::retry_store() {
    scoreboard::clear_store_back();
    if (attach_pending_store(settings_)) {
        log().write(Severity::notice, "store '%s' attached to the new secrets",
                    std::string(settings_.store->text).c_str());
        if (!settings_.store_warning.empty())
            log().write(Severity::warning, "%s", settings_.store_warning.c_str());
    }
}

void Daemon::make_room() {
    // A client of ours that waited this long is not about to send: a mail
    // server writes its request as soon as it is connected.
    constexpr auto min_wait = std::chrono::milliseconds(250);
    const auto pid = scoreboard::longest_waiting(min_wait);
    // The slots are written by the connection processes too: only a pid of
    // the daemon's own children is signalled.
    if (!pid || children_.count(*pid) == 0) {
        look_again_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        return;
    }
    kill(*pid, SIGUSR2);
    evicting_ = *pid;
    evicting_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ++evictions_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_eviction_log_ >= std::chrono::minutes(1)) {
        last_eviction_log_ = now;
        log().write(Severity::warning,
                    "all %d connection processes busy: ending those whose clients wait longest "
                    "(%lu so far)",
                    settings_.max_children, evictions_);
    }
}

void Daemon::reload() {
    const auto failed = reload_secrets(settings_, [](const std::string &warning) {
        std::string text = warning;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        log().write(Severity::warning, "%s", text.c_str());
    });
    if (failed)
        log().write(Severity::err, "reload failed, serving with the old secrets: %s",
                    failed->c_str());
    else {
        log().write(Severity::notice, "reloaded: %zu secrets", settings_.secret_list.size());
        if (!settings_.store_pending && !settings_.store_warning.empty())
            log().write(Severity::warning, "%s", settings_.store_warning.c_str());
        if (settings_.store_pending) {
            log().write(Severity::err,
                        "store '%s' could not be attached to the new secrets: %s; each new "
                        "connection tries again, requests fail as the store's until then",
                        std::string(settings_.store->text).c_str(),
                        settings_.store_pending_reason.c_str());
            scoreboard::clear_store_back();
        }
        // Processes that keep their connection (socketmap) finish the
        // request in hand and close it: the client's next request comes to a
        // process with the new secrets.
        for (const auto &[pid, child] : children_)
            if (child.protocol == Listener::Protocol::socketmap) kill(pid, SIGTERM);
    }
}

void Daemon::begin_stop() {
    stopping_ = true;
    kill_at_ = std::chrono::steady_clock::now() + stop_grace;
    for (Listener &l : listeners_) {
        close_listener(l);
        remove_socket(l);
    }
    // Connection processes finish the reply in progress, then end.
    for (const auto &[pid, child] : children_)
        kill(pid, SIGTERM);
    log().write(Severity::notice, "ending: %zu connection processes still to finish",
                children_.size());
}

bool Daemon::accept_from(const Listener &l, short events) {
    while (children_.size() < static_cast<std::size_t>(settings_.max_children)) {
        const int connection = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            start_connection(connection, l.protocol);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // A listening socket hangs up only when it was shut down: it will
            // never have a connection again.
            if ((events & (POLLHUP | POLLERR | POLLNVAL)) == 0) return true;
            log().write(Severity::err, "the socket '%s' was shut down; ending", l.path.c_str());
            return false;
        }
        if (!transient(error)) {
            log().write(Severity::err, "accept on '%s' failed: %s; ending", l.path.c_str(),
                        std::strerror(error));
            return false;
        }
        if (shortage(error)) {
            pause_briefly();
            return true;
        }
    }
    return true;
}

void Daemon::start_connection(int connection, Listener::Protocol protocol) {
    const std::optional<std::size_t> slot = scoreboard::claim();
    // Signals wait until the new process has handlers of its own: one that
    // came before would run the daemon's handler there and be taken for
    // the daemon's (a SIGTERM meant for the process would end the daemon).
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t child = fork();
    if (child == 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        watch_connection(connection);
        handle(SIGCHLD, SIG_DFL);
        handle(SIGHUP, SIG_IGN);
        handle(SIGTERM, note_stop);
        handle(SIGINT, note_stop);
        handle(SIGUSR2, note_eviction);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (slot) scoreboard::use_slot(*slot);
        for (Listener &l : listeners_)
            close_listener(l);
        log().after_fork();
        // A store the daemon could not attach after a reload: perhaps it is
        // back (the daemon is told); without it every request fails as the
        // store's.
        if (settings_.store_pending && attach_pending_store(settings_)) scoreboard::note_store_back();
        if (protocol == Listener::Protocol::socketmap)
            serve_socketmap(connection, settings_);
        else
            serve_connection(connection, settings_);
        // This process's store connections are closed in order (an SQLite
        // connection that is closed lets the journal be reset); the
        // daemon's own are not touched.
        for (const Handle &h : settings_.handle_list)
            detach_store(h.get());
        _exit(0); // nothing buffered, nothing to run at exit
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (child > 0) {
        if (slot) scoreboard::assign(*slot, child);
        children_[child] = Child{slot, protocol};
    } else {
        if (slot) scoreboard::release(*slot);
        log().write(Severity::err, "fork failed: %s", std::strerror(errno));
    }
    close(connection);
}

} // namespace

void serve_connection(int fd, const Settings &settings) {
    // A client that stops reading cannot hold the reply's send for ever.
    const timeval send_limit{static_cast<time_t>(request_timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    // One byte more than a request may have, for the last terminator.
    std::array<char, max_request + 1> received;
    const auto n = read_request(fd, std::span(received.data(), max_request));
    if (evicted() && (!n || *n == 0 || received[*n - 1] != '\n')) {
        // Ended for room: the client waited longest without a whole
        // request, and gets none answered.
        close(fd);
        return;
    }
    scoreboard::working();
    const Request request = n ? parse_request(std::string_view(received.data(), *n))
                              : Request{Request::Kind::malformed, {}, {}};
    Reply reply;
    switch (request.kind) {
    case Request::Kind::forward: {
        // The alias is read first: terminating the address overwrites the
        // blank in front of it.
        const char *alias = terminated(request.alias, received);
        const char *address = terminated(request.address, received);
        const Outcome outcome = forward(settings, address, alias);
        write_forward(reply, address, outcome);
        log_forward(settings, address, outcome);
        break;
    }
    case Request::Kind::reverse: {
        const char *address = terminated(request.address, received);
        const Outcome outcome = reverse(settings, address);
        write_reverse(reply, address, outcome);
        log_reverse(settings, address, outcome);
        break;
    }
    case Request::Kind::malformed:
        reply.line("ERROR\n");
        break;
    }
    send_all(fd, reply.text());
    close(fd);
}

// The signals that end the daemon or reload it.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, signal_number);
    return set;
}

// The daemon process from the moment it serves until its orderly end;
// `ready` (when not -1) is told that it serves.
int serve(Settings &settings, std::vector<Listener> &listeners, int ready) {
    if (!scoreboard::create(static_cast<std::size_t>(settings.max_children)))
        log().write(Severity::warning, "no scoreboard (%s): without room, waiting clients wait",
                    std::strerror(errno));
    Daemon daemon(settings, listeners);
    daemon.install_handlers();
    // Held back until now in the foreground; not blocked otherwise.
    const sigset_t ending = ending_signals();
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    if (ready >= 0) {
        [[maybe_unused]] const ssize_t said = write(ready, "1", 1);
        close(ready);
    }
    std::string sockets;
    for (const Listener &l : listeners)
        sockets += (sockets.empty() ? "" : ", ") +
                   std::string(l.protocol == Listener::Protocol::socketmap ? "socketmap '" : "socket '") +
                   l.path + "'";
    log().write(Severity::notice, "started: %s, %zu secrets, at most %d connection processes",
                sockets.c_str(), settings.secret_list.size(), settings.max_children);
    if (!settings.store_warning.empty())
        log().write(Severity::warning, "%s", settings.store_warning.c_str());
    daemon.run();

    for (Listener &l : listeners)
        close_listener(l);
    settings.handle_list.clear();
    settings.forward_handle = nullptr;
    settings.secret_list.clear();
    settings.secret_list.shrink_to_fit();
    settings.file_secrets.clear();
    settings.file_secrets.shrink_to_fit();
    // The PID file goes only while it is this daemon's: a daemon that took
    // the path over has written its own there.
    if (settings.pid_file) {
        const std::string path(*settings.pid_file);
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

int run_daemon(Settings &settings) {
    ensure_standard_streams();
    close_inherited_descriptors();
    log().set_path(settings.syslog_path);
    if (settings.log_to_stderr)
        log().to_standard_error();
    else
        check_logger(std::string(settings.syslog_path));

    // The line protocol's socket, unless only the socketmap one was asked
    // for; the socketmap one when it was.
    std::vector<Listener> listeners;
    if (!settings.socketmap_path || settings.socket_given)
        listeners.push_back(Listener{std::string(settings.socket_path)});
    if (settings.socketmap_path)
        listeners.push_back(
            Listener{std::string(*settings.socketmap_path), Listener::Protocol::socketmap});
    int pid_fd = -1;
    std::string pid_temporary; // the pid file, until the start succeeds
    // A failure before the daemon serves: the banner and the message on
    // standard output, the reason on standard error and in the log. What
    // the failed start made goes; what served before it is left alone.
    auto fail = [&](const SetupError &e) {
        std::printf("%s\n%s\n", banner, e.message);
        std::fflush(stdout);
        std::fprintf(stderr, "srs: %s\n", e.reason.c_str());
        std::string what = e.message;
        if (what.rfind("ERROR: ", 0) == 0) what.erase(0, 7);
        while (!what.empty() && what.back() == '\n')
            what.pop_back();
        log().write(Severity::err, "start-up failed: %s: %s", what.c_str(), e.reason.c_str());
        for (Listener &l : listeners) {
            close_listener(l);
            remove_socket(l);
        }
        if (pid_fd >= 0) close(pid_fd);
        if (!pid_temporary.empty()) unlink(pid_temporary.c_str());
        return 1;
    };

    if (listeners.size() == 2 && listeners[0].path == listeners[1].path)
        return fail(SetupError{bind_failed, quoted(listeners[0].path) +
                                                ": the same path for both protocols"});
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (auto failed = open_listener(listeners[i])) return fail(*failed);
    if (settings.pid_file) {
        // Written beside the path and moved over it once the daemon serves:
        // a start that fails never touches the pid file of one that runs.
        const std::string path(*settings.pid_file);
        std::string name = path + ".XXXXXX";
        pid_fd = mkostemp(name.data(), O_CLOEXEC);
        if (pid_fd < 0) return fail(system_error("ERROR: Could not write pid file\n", "'" + path + "'"));
        pid_temporary = name;
        fchmod(pid_fd, 0644);
        struct stat st {};
        if (fstat(pid_fd, &st) == 0) pid_file_id = {st.st_dev, st.st_ino};
    }
    if (settings.user) {
        for (const Listener &l : listeners)
            if (lchown(bound_path(l).c_str(), settings.user->uid, settings.user->gid) != 0 ||
                (settings.user->group_given && chmod(bound_path(l).c_str(), 0770) != 0))
                return fail(system_error(bind_failed, "socket '" + l.path + "' for user '" +
                                                          settings.user->name + "'"));
        // The store, opened (and made, when missing) with the user's rights,
        // taken for the moment only: a failure still cleans up as root.
        if (settings.store) {
            std::optional<std::string> failed;
            const RunAs &u = *settings.user;
            // Root's own groups come back afterwards, as they were.
            std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
            const int group_count = getgroups(static_cast<int>(groups.size()), groups.data());
            const gid_t egid = getegid();
            if (group_count < 0 || initgroups(u.name.c_str(), u.gid) != 0 || setegid(u.gid) != 0 ||
                seteuid(u.uid) != 0)
                return fail(system_error("ERROR: Could not switch user\n", "user '" + u.name + "'"));
            for (const Handle &h : settings.handle_list)
                if (!failed) failed = attach_store(*settings.store, h.get());
            if (seteuid(0) != 0 || setegid(egid) != 0 ||
                setgroups(static_cast<std::size_t>(group_count), groups.data()) != 0)
                return fail(system_error("ERROR: Could not switch user\n", "back to root"));
            if (failed)
                return fail(SetupError{"ERROR: Could not open store\n",
                                       "'" + std::string(settings.store->text) + "' as user '" +
                                           u.name + "': " + *failed});
            settings.store_warning = store_warning(*settings.store, settings.handle_list.front().get());
            if (!settings.store_warning.empty())
                std::fprintf(stderr, "srs: warning: %s\n", settings.store_warning.c_str());
        }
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
    auto commit = [&](pid_t pid) -> std::optional<SetupError> {
        const std::string pid_path(settings.pid_file.value_or(""));
        if (pid_fd >= 0) {
            const std::string text = std::to_string(pid) + "\n";
            const bool written = write(pid_fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
            close(pid_fd);
            pid_fd = -1;
            if (!written) return system_error("ERROR: Could not write pid file\n", quoted(pid_path));
        }
        // What can be checked is checked before anything moves.
        for (const Listener &l : listeners)
            if (!l.temporary.empty())
                if (auto refused = replaceable(l.path)) return refused;
        struct stat st {};
        if (!pid_temporary.empty() && lstat(pid_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return system_error("ERROR: Could not write pid file\n", quoted(pid_path));
        }
        for (Listener &l : listeners) {
            if (l.temporary.empty()) continue;
            const std::optional<pid_t> previous = listening_at(l.path);
            if (!move(l.temporary, l.path)) {
                const auto failed = system_error(bind_failed, quoted(l.path));
                undo();
                return failed;
            }
            if (previous && *previous != pid) l.taken_from = *previous;
        }
        if (!pid_temporary.empty() && !move(pid_temporary, pid_path)) {
            const auto failed = system_error("ERROR: Could not write pid file\n", quoted(pid_path));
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

    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(system_error("ERROR: Could not create socket\n", "pipe"));
    if (settings.foreground) {
        // This process serves: the paths are taken (as root, who may write
        // their directories), then the user's rights. A request to end
        // waits for the handlers (serve()), so that it ends in order.
        const sigset_t ending = ending_signals();
        sigprocmask(SIG_BLOCK, &ending, nullptr);
        if (auto failed = commit(getpid())) return fail(*failed);
        if (settings.user) {
            if (auto failed = drop_privileges(*settings.user)) {
                undo();
                return fail(*failed);
            }
        }
        settle();
        report_started();
        return serve(settings, listeners, -1);
    }

    // The daemon process says through `ready` that it serves ("1"), or why
    // it could not ("0", the message, a NUL, the reason); the starting
    // process reports only then, and only then moves the sockets and the
    // pid file to their paths.
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0)
        return fail(system_error("ERROR: Could not create socket\n", "pipe"));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return fail(system_error("ERROR: fork() failed", "fork"));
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
                return fail(SetupError{message.c_str(),
                                       nul == std::string::npos ? "" : said.substr(nul + 1)});
            }
            errno = ECHILD;
            return fail(system_error("ERROR: Could not listen to socket\n",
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
    if (settings.user) {
        if (auto failed = drop_privileges(*settings.user)) {
            std::string said = std::string("0") + failed->message + '\0' + failed->reason;
            [[maybe_unused]] const ssize_t ignored = write(ready[1], said.data(), said.size());
            _exit(1);
        }
    }
    // Listening again makes the socket's credentials this process's: a
    // client that asks for its peer (SO_PEERCRED) learns the daemon's
    // process id and user, not those of the starting process.
    for (const Listener &l : listeners)
        listen(l.fd, SOMAXCONN);
    return serve(settings, listeners, ready[1]);
}

} // namespace srs_tool
