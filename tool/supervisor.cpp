// The supervisor: accept loop, connection processes, signals.
#include "supervisor.h"

#include "connection_io.h"
#include "counters.h"
#include "exposition.h"
#include "log.h"
#include "milter.h"
#include "scoreboard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ctime>
#include <time.h>
#include <unistd.h>

namespace srs_tool {

namespace {

// The daemon's handlers only write the signal's number into a pipe; the
// accept loop reads it and does the work (reaping, reloading, ending).
int signal_pipe[2] = {-1, -1};

// A reused connection process that accepted while it was the last one idle
// at its listener writes a byte here: the daemon is to watch the listener
// again. Its connection processes inherit the writing end.
int wake_pipe[2] = {-1, -1};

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

// A process of the daemon's (for `connection`, or -1): the daemon's
// handlers and signal pipe are not its own. Signals wait until it has
// handlers of its own: one that came before would run the daemon's handler
// there and be taken for the daemon's (a SIGTERM meant for the process
// would end the daemon).
pid_t fork_process(int connection) {
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        if (connection >= 0) watch_connection(connection);
        handle(SIGCHLD, SIG_DFL);
        handle(SIGHUP, SIG_IGN);
        handle(SIGUSR1, SIG_IGN);
        handle(SIGTERM, note_stop);
        handle(SIGINT, note_stop);
        handle(SIGUSR2, note_eviction);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return pid;
}

// A descriptor of the connection process's own, closed with it.
struct OwnedDescriptor {
    int fd = -1;
    OwnedDescriptor() = default;
    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
    ~OwnedDescriptor() {
        if (fd >= 0) close(fd);
    }
};

// The most milter connections one process serves at once. Modest: a
// store that blocks (database mode) holds every one of them while it does.
constexpr std::size_t max_sessions = 64;

// One milter connection of a process that serves many: its bytes in, the
// replies not yet sent, and how long it may take.
struct Session {
    Session(int connection, const Service &service) : fd(connection), milter(service) {}
    int fd;
    MilterSession milter;
    std::string in;  // at most one packet's bound beyond what was handled
    std::string out; // replies the client has not taken yet
    // Idle between packets (milter_idle_limit), inside a packet from its
    // first byte (request_timeout), or with replies it does not take
    // (milter_idle_limit): past it, the connection is closed.
    Deadline deadline;
    // Since when its client is waited for (the scoreboard's eviction).
    Deadline waited_since;
    bool writing = false; // watched for room to write rather than for bytes
    bool closing = false; // closed once its replies are out
};

void wake_daemon() {
    [[maybe_unused]] const ssize_t said = write(wake_pipe[1], "w", 1);
}

// A reused milter process: serves the connection it was started with and
// the ones it accepts on its listener (number `index`) itself, up to
// max_sessions at once, in one epoll loop. While it may accept and has
// room it counts as idle at the listener (the daemon leaves the listener
// to it); full, or no longer to accept, it does not (the daemon watches
// the listener again, and forks for a client that comes).
//
// It accepts no more once the daemon ended it (a reload, or room wanted:
// SIGUSR2), the secrets are old (`generation` is no longer the current
// one), it was asked to end (SIGTERM), or it has accepted
// reuse_connection_limit connections; it ends once it has none left, or
// once it has had none for reuse_idle_limit. SIGTERM also ends its
// connections, each after the replies in hand are out (a whole packet is
// always answered first). Room is not made by cutting its connections:
// each is an SMTP session that the MTA would defer mail of.
//
// What the scoreboard says of it: idle while it may accept and has room,
// whatever it has in hand (the daemon leaves the listener to it, and ends
// one with the fewest connections first when it needs room); otherwise
// busy, and waiting since its longest waiting connection began to wait,
// the rule for any busy process (a client that has waited long is not
// about to send), or working while it answers a packet, and once ended
// for room (it is not to be chosen again).
//
// Several processes wait at one listener, each in an epoll instance of its
// own with EPOLLEXCLUSIVE, so that a connection wakes one of them and not
// all; the process or the daemon that loses a race to accept simply finds
// nothing. The signals that end it are held back but while it sleeps.
void serve_milter_sessions(int first, int listener, std::size_t index, std::uint32_t generation,
                           Keyring &keys, const Service &service) {
    OwnedDescriptor epoll;
    epoll.fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll.fd < 0) {
        // Without one: this connection alone, as a process that is not
        // reused serves it.
        counters::connection();
        serve_milter(first, service);
        return;
    }
    // An eviction ends every connection here, in this loop: no single one
    // is shut down by the signal.
    watch_connection(-1);
    sigset_t ending, open;
    sigemptyset(&ending);
    for (const int signal_number : {SIGTERM, SIGINT, SIGUSR2})
        sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &open);
    using Clock = std::chrono::steady_clock;
    constexpr std::uint64_t listener_key = max_sessions;
    std::vector<std::unique_ptr<Session>> sessions(max_sessions);
    // Bytes as they come, before they join a connection's.
    static std::vector<char> scratch(max_milter_packet + 4);
    std::size_t count = 0;
    unsigned accepted = 0;
    bool may_accept = true; // until one of the reasons above
    bool counted = false;   // idle at the listener, and the listener watched
    Deadline idle_since = Clock::now();
    // Connections just accepted: the MTA writes its negotiation at once,
    // and it is usually there to be read without a wait.
    std::vector<std::size_t> fresh;

    auto watch = [&](std::size_t i, std::uint32_t events, int operation) {
        epoll_event wanted{};
        wanted.events = events;
        wanted.data.u64 = i;
        return epoll_ctl(epoll.fd, operation, sessions[i]->fd, &wanted) == 0;
    };
    auto close_session = [&](std::size_t i) {
        close(sessions[i]->fd);
        sessions[i].reset();
        --count;
        scoreboard::sessions(static_cast<int>(count));
        if (count == 0) idle_since = Clock::now();
    };
    auto add = [&](int connection) {
        ++accepted;
        counters::connection();
        // A store the daemon could not attach after a reload: perhaps it is
        // back (the daemon is told); without it every request fails as the
        // store's.
        if (keys.store_pending && attach_pending_store(keys)) scoreboard::note_store_back();
        std::size_t i = 0;
        while (sessions[i]) ++i;
        sessions[i] = std::make_unique<Session>(connection, service);
        ++count;
        scoreboard::sessions(static_cast<int>(count));
        const auto now = Clock::now();
        sessions[i]->deadline = now + milter_idle_limit;
        sessions[i]->waited_since = now;
        if (!watch(i, EPOLLIN, EPOLL_CTL_ADD))
            close_session(i);
        else
            fresh.push_back(i);
    };
    // No longer idle at the listener: full, or to accept no more.
    auto stop_counting = [&] {
        if (!counted) return;
        counted = false;
        epoll_ctl(epoll.fd, EPOLL_CTL_DEL, listener, nullptr);
        if (scoreboard::leave_idle()) wake_daemon();
    };
    auto start_counting = [&] {
        if (counted || !may_accept || count >= max_sessions) return;
        if (scoreboard::generation() != generation || scoreboard::ended()) {
            may_accept = false;
            return;
        }
        epoll_event wanted{};
        wanted.events = EPOLLIN | EPOLLEXCLUSIVE;
        wanted.data.u64 = listener_key;
        if (epoll_ctl(epoll.fd, EPOLL_CTL_ADD, listener, &wanted) != 0) {
            may_accept = false;
            return;
        }
        scoreboard::idle(index);
        counted = true;
    };
    auto accept_waiting = [&] {
        while (counted) {
            if (stop_requested() || evicted() || !scoreboard::begin_accepting()) {
                may_accept = false;
                stop_counting();
                return;
            }
            // Checked once about to accept: a reload that counted before
            // this look ends the process's accepting, one after it waits for
            // this accept.
            if (scoreboard::generation() != generation) {
                may_accept = false;
                stop_counting();
                return;
            }
            const int connection =
                accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                const int error = errno;
                scoreboard::back_to_idle();
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
                may_accept = false;
                stop_counting();
                return;
            }
            if (accepted + 1 >= reuse_connection_limit) may_accept = false;
            if (!may_accept || count + 1 >= max_sessions) {
                counted = false;
                epoll_ctl(epoll.fd, EPOLL_CTL_DEL, listener, nullptr);
                if (scoreboard::accepted()) wake_daemon();
            } else {
                scoreboard::back_to_idle();
            }
            add(connection);
        }
    };
    // Sends what it can of the replies; the rest when the client takes it.
    auto flush = [&](std::size_t i) {
        Session &s = *sessions[i];
        while (!s.out.empty()) {
            const ssize_t sent =
                send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                s.out.erase(0, static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!s.writing) {
                    s.writing = true;
                    s.deadline = Clock::now() + milter_idle_limit;
                    if (!watch(i, EPOLLOUT, EPOLL_CTL_MOD)) close_session(i);
                }
                return;
            }
            close_session(i); // the client left
            return;
        }
        if (s.closing) {
            close_session(i);
            return;
        }
        if (s.writing) {
            s.writing = false;
            s.deadline = Clock::now() + (s.in.empty() ? milter_idle_limit : request_timeout);
            if (!watch(i, EPOLLIN, EPOLL_CTL_MOD)) close_session(i);
        }
    };
    // Reads what came and answers the whole packets in it.
    auto take = [&](std::size_t i) {
        Session &s = *sessions[i];
        const std::size_t room = max_milter_packet + 4 - s.in.size();
        const ssize_t got = recv(s.fd, scratch.data(), room, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (got <= 0 || room == 0) {
            close_session(i); // the client finished or left
            return;
        }
        const bool was_empty = s.in.empty();
        s.in.append(scratch.data(), static_cast<std::size_t>(got));
        std::size_t used = 0;
        bool go_on = true;
        for (;;) {
            const MilterPacket p = parse_milter_packet(std::string_view(s.in).substr(used));
            if (p.status == MilterPacket::Status::complete) {
                scoreboard::working();
                counters::begin();
                go_on = s.milter.handle(p.command, p.data, s.out);
                counters::end();
                used += p.size;
                s.waited_since = Clock::now();
                if (!go_on || stop_requested()) {
                    go_on = false;
                    break;
                }
                continue;
            }
            if (p.status != MilterPacket::Status::incomplete) {
                counters::malformed();
                log().write(Severity::err, "milter: %s packet; connection closed",
                            p.status == MilterPacket::Status::too_long ? "an overlong"
                                                                       : "an empty");
                go_on = false;
            }
            break;
        }
        s.in.erase(0, used);
        if (s.in.empty())
            s.deadline = Clock::now() + milter_idle_limit;
        else if (was_empty || used > 0)
            s.deadline = Clock::now() + request_timeout;
        if (!go_on) s.closing = true;
        flush(i);
    };

    auto read_fresh = [&] {
        for (const std::size_t i : fresh)
            if (sessions[i] && !sessions[i]->writing) take(i);
        fresh.clear();
    };

    fcntl(first, F_SETFL, fcntl(first, F_GETFL) | O_NONBLOCK);
    add(first);
    read_fresh();
    std::array<epoll_event, 64> got{};
    for (;;) {
        const bool ending = stop_requested();
        if (ending || evicted() || (counted && scoreboard::ended())) {
            may_accept = false;
            stop_counting();
        }
        // To end: each connection once its replies are out.
        if (ending)
            for (std::size_t i = 0; i < max_sessions; ++i)
                if (sessions[i]) {
                    sessions[i]->closing = true;
                    flush(i);
                }
        start_counting();
        if (count == 0 && !counted) break;
        const auto now = Clock::now();
        Deadline next = Deadline::max();
        Deadline waited = idle_since;
        if (count == 0) {
            if (now >= idle_since + reuse_idle_limit) break;
            next = idle_since + reuse_idle_limit;
        }
        for (std::size_t i = 0; i < max_sessions; ++i) {
            if (!sessions[i]) continue;
            if (now >= sessions[i]->deadline) {
                close_session(i); // it took too long: closed, as ever, unlogged
                continue;
            }
            next = std::min(next, sessions[i]->deadline);
            waited = std::min(waited, sessions[i]->waited_since);
        }
        if (count == 0 && !counted) break;
        // Ended for room, it is not to be chosen again: it ends as soon as
        // its connections have.
        if (evicted())
            scoreboard::working();
        else
            scoreboard::waiting_since(count > 0 ? waited : idle_since);
        const auto left =
            next == Deadline::max()
                ? -1
                : std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        const int ready = epoll_pwait(epoll.fd, got.data(), static_cast<int>(got.size()),
                                      static_cast<int>(std::min<long long>(left, 3'600'000)),
                                      &open);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool listener_ready = false;
        for (int k = 0; k < ready; ++k) {
            const epoll_event &e = got[static_cast<std::size_t>(k)];
            if (e.data.u64 == listener_key) {
                // A listener shut down has no connection to give again.
                if ((e.events & (EPOLLHUP | EPOLLERR)) != 0) {
                    may_accept = false;
                    stop_counting();
                } else {
                    listener_ready = true;
                }
                continue;
            }
            const auto i = static_cast<std::size_t>(e.data.u64);
            if (i >= max_sessions || !sessions[i]) continue;
            if (sessions[i]->writing)
                flush(i);
            else
                take(i);
        }
        // After the connections' events: a slot freed above and taken
        // again is not mistaken for the old one.
        if (listener_ready) accept_waiting();
        read_fresh();
    }
    stop_counting();
    for (std::size_t i = 0; i < max_sessions; ++i)
        if (sessions[i]) close_session(i);
    sigprocmask(SIG_SETMASK, &open, nullptr);
}

class Daemon {
  public:
    Daemon(Keyring &keys, CommandLine &line, std::vector<Listener> &listeners)
        : keys_(keys), line_(line), listeners_(listeners) {}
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
    bool accept_from(Listener &l, short events);
    void start_connection(int connection, Listener &l);
    // In the new connection process: serves the connection, and when its
    // front end reuses processes the connections it accepts after it.
    [[noreturn]] void serve_connections(int connection, Listener &l, std::size_t slot,
                                        bool has_slot, std::uint32_t generation);
    // Whether the daemon watches the listener: not while a process is idle
    // there (it accepts what comes), unless one of them just ended.
    bool watched(std::size_t index) const;
    // The process of its own of a front end such as the metrics: started
    // with the daemon, started again (at most once a second) when it ends.
    void start_own_processes();
    void start_own_process(Listener &l);
    // The counters' summary, in the log (SIGUSR1).
    void log_summary();
    void count_processes();
    std::size_t own_wanted() const;
    // Out of room while a client waits: ends the connection process whose
    // client has waited longest, if one has waited long enough.
    void make_room();

    // A connection process: its scoreboard slot and front end.
    struct Child {
        std::optional<std::size_t> slot;
        const FrontEnd *front_end;
    };

    Keyring &keys_;
    CommandLine &line_;
    std::vector<Listener> &listeners_;
    std::map<pid_t, Child> children_;
    // The processes of their own, by listener (0: none running).
    std::map<const Listener *, pid_t> own_;
    std::chrono::steady_clock::time_point own_started_{};
    // A client found no room, and none has been accepted since.
    bool cap_full_ = false;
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
    // The listener (its index) of each entry of fds_ after the two pipes.
    std::vector<std::size_t> watched_;
    // A reused process ended: perhaps after a connection woke it, and
    // before it accepted it. The daemon looks at its listener once, and
    // takes what waits there even while other processes are idle (probing_,
    // in that round of the loop).
    bool look_at_reused_ = false;
    bool probing_ = false;
    bool stopping_ = false;
    bool killed_ = false;
    std::chrono::steady_clock::time_point kill_at_;
};

void Daemon::install_handlers() {
    handle(SIGCHLD, note_signal, SA_NOCLDSTOP);
    handle(SIGHUP, note_signal);
    handle(SIGUSR1, note_signal);
    handle(SIGTERM, note_signal);
    handle(SIGINT, note_signal);
    // Replies are sent with MSG_NOSIGNAL; this also keeps a client that
    // leaves early from ending a connection process by signal.
    std::signal(SIGPIPE, SIG_IGN);
}

void Daemon::run() {
    std::vector<pollfd> &fds = fds_;
    start_own_processes();
    for (;;) {
        if (stopping_ && children_.empty() && own_.empty()) return;
        probing_ = look_at_reused_;
        look_at_reused_ = false;
        fds.clear();
        watched_.clear();
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({wake_pipe[0], POLLIN, 0});
        const bool room = children_.size() < static_cast<std::size_t>(line_.daemon.max_children);
        int timeout = -1;
        // Without room the listeners are still watched, so that a waiting
        // client is seen and room made for it; not while a process ended
        // for room has yet to go, nor right after none could be.
        const auto now = std::chrono::steady_clock::now();
        const bool watch = room || (evicting_ == 0 && now >= look_again_);
        if (!room && evicting_ == 0 && now < look_again_)
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(look_again_ - now).count() +
                1);
        // Every listener keeps its place (index + 1) in the poll set; one
        // served by a process of its own is not watched here (fd -1).
        if (!stopping_ && watch)
            for (std::size_t i = 0; i < listeners_.size(); ++i)
                if (!listeners_[i].front_end->own_process && watched(i)) {
                    fds.push_back({listeners_[i].fd, POLLIN, 0});
                    watched_.push_back(i);
                }
        // A process of its own that ended is started again, once a second
        // at most.
        if (!stopping_ && own_.size() < own_wanted()) {
            const auto again = own_started_ + std::chrono::seconds(1);
            if (now >= again)
                start_own_processes();
            else {
                const int wait = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(again - now).count() + 1);
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        // A connection process attached the store that a reload could not:
        // it is back, and the daemon takes it too (at once, not in a wait
        // for a store that is away).
        if (keys_.store_pending && !stopping_ && scoreboard::store_back()) retry_store();
        if (evicting_ != 0 && now >= evicting_until_) {
            // It did not go (it had a whole request after all): another may.
            evicting_ = 0;
        }
        if (evicting_ != 0) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(evicting_until_ - now)
                    .count() +
                1;
            timeout =
                timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
        }
        if (stopping_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                kill_at_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Those still running had their time: the daemon ends now.
                if (!killed_ && !children_.empty())
                    log().write(Severity::warning,
                                "%zu connection processes still running %lld s after the "
                                "request to end: killed",
                                children_.size(), static_cast<long long>(stop_grace.count()));
                killed_ = true;
                for (const auto &[pid, child] : children_)
                    kill(pid, SIGKILL);
                for (const auto &[listener, pid] : own_)
                    kill(pid, SIGKILL);
                reap();
                timeout = 100;
            } else {
                timeout = static_cast<int>(std::min<long long>(left.count(), 1000));
            }
        }
        // A look at the listeners takes no wait: they may well have nothing.
        if (probing_) timeout = 0;
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log().write(Severity::err, "poll failed: %s", std::strerror(errno));
            pause_briefly();
            continue;
        }
        if (fds[0].revents != 0) on_signals();
        if (fds[1].revents != 0) {
            std::array<char, 64> bytes;
            while (read(wake_pipe[0], bytes.data(), bytes.size()) > 0) {
            }
        }
        for (std::size_t i = 2; i < fds.size() && !stopping_; ++i) {
            if (fds[i].revents == 0) continue;
            Listener &l = listeners_[watched_[i - 2]];
            if (children_.size() >= static_cast<std::size_t>(line_.daemon.max_children)) {
                make_room();
                break;
            }
            if (!accept_from(l, fds[i].revents)) {
                // Accepting failed for good: the daemon ends, its socket file
                // left where it is (and a process of its own with it).
                for (Listener &each : listeners_)
                    close_listener(each);
                for (const auto &[listener, pid] : own_)
                    kill(pid, SIGTERM);
                return;
            }
        }
    }
}

void Daemon::on_signals() {
    std::array<unsigned char, 64> got;
    bool hangup = false, stop = false, child = false, summary = false;
    for (;;) {
        const ssize_t n = read(signal_pipe[0], got.data(), got.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            hangup |= got[static_cast<std::size_t>(i)] == SIGHUP;
            stop |= got[static_cast<std::size_t>(i)] == SIGTERM ||
                    got[static_cast<std::size_t>(i)] == SIGINT;
            child |= got[static_cast<std::size_t>(i)] == SIGCHLD;
            summary |= got[static_cast<std::size_t>(i)] == SIGUSR1;
        }
    }
    if (child) reap();
    if (summary) log_summary();
    if (hangup && !stopping_) reload();
    if (stop && !stopping_) begin_stop();
}

void Daemon::reap() {
    pid_t pid;
    int status = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto own = own_.begin(); own != own_.end(); ++own)
            if (own->second == pid) {
                if (!stopping_)
                    log().write(Severity::err, "the %s process %ld ended (%s %d); starting another",
                                own->first->front_end->name, static_cast<long>(pid),
                                WIFSIGNALED(status) ? "signal" : "status",
                                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
                own_.erase(own);
                break;
            }
        const auto child = children_.find(pid);
        if (child == children_.end()) continue;
        if (child->second.slot) scoreboard::release(*child->second.slot);
        if (child->second.front_end->reuses_process) look_at_reused_ = true;
        children_.erase(child);
        if (pid == evicting_) evicting_ = 0;
    }
    count_processes();
}

void Daemon::count_processes() {
    counters::set_processes(children_.size(), static_cast<std::size_t>(line_.daemon.max_children));
}

void Daemon::log_summary() {
    for (const std::string &text :
         summary(counters::read(), static_cast<std::int64_t>(std::time(nullptr))))
        log().write(Severity::notice, "status: %s", text.c_str());
}

std::size_t Daemon::own_wanted() const {
    return static_cast<std::size_t>(std::count_if(
        listeners_.begin(), listeners_.end(),
        [](const Listener &l) { return l.front_end->own_process && l.fd >= 0; }));
}

void Daemon::start_own_processes() {
    own_started_ = std::chrono::steady_clock::now();
    for (Listener &l : listeners_)
        if (l.front_end->own_process && l.fd >= 0 && own_.count(&l) == 0) start_own_process(l);
}

void Daemon::start_own_process(Listener &l) {
    const pid_t pid = fork_process(-1);
    if (pid == 0) {
        close(wake_pipe[0]);
        close(wake_pipe[1]);
        for (Listener &other : listeners_)
            if (&other != &l) close_listener(other);
        log().after_fork();
        const Service service{keys_, address_policy(line_), line_.daemon.verbose,
                              &line_.daemon.forwarding};
        // One connection at a time: each is bounded in time by its front
        // end, and waiting for the next is broken off once a second to see
        // whether the daemon asked to end.
        while (!stop_requested()) {
            pollfd p{l.fd, POLLIN, 0};
            const int ready = poll(&p, 1, 1000);
            if (ready <= 0) continue;
            const int connection = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                l.front_end->serve(connection, service);
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (!transient(errno)) {
                log().write(Severity::err, "accept on %s '%s' failed: %s", l.front_end->name,
                            l.path.c_str(), std::strerror(errno));
                _exit(1);
            }
            pause_briefly();
        }
        _exit(0);
    }
    if (pid > 0)
        own_[&l] = pid;
    else
        log().write(Severity::err, "fork failed: %s", std::strerror(errno));
}

void Daemon::retry_store() {
    scoreboard::clear_store_back();
    if (attach_pending_store(keys_)) {
        log().write(Severity::notice, "store '%s' attached to the new secrets",
                    std::string(keys_.store->text).c_str());
        if (!keys_.store_warning.empty())
            log().write(Severity::warning, "%s", keys_.store_warning.c_str());
    }
}

bool Daemon::watched(std::size_t index) const {
    const Listener &l = listeners_[index];
    return !l.front_end->reuses_process || probing_ || scoreboard::idle_count(index) <= 0;
}

void Daemon::make_room() {
    // An idle process first: it has no client at all.
    if (const auto idle = scoreboard::end_longest_idle(); idle && children_.count(*idle) != 0) {
        kill(*idle, SIGUSR2);
        evicting_ = *idle;
        evicting_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return;
    }
    // A client of ours that waited this long is not about to send: a mail
    // server writes its request as soon as it is connected.
    constexpr auto min_wait = std::chrono::milliseconds(250);
    const auto pid = scoreboard::longest_waiting(min_wait);
    // Counted once until a client is accepted again (an idle process ended
    // above is not: no client had to wait for it).
    if (!cap_full_) {
        cap_full_ = true;
        counters::cap_full();
    }
    // The slots are written by the connection processes too: only a pid of
    // the daemon's own children is signalled.
    if (!pid || children_.count(*pid) == 0) {
        look_again_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        return;
    }
    kill(*pid, SIGUSR2);
    counters::ended_for_room();
    evicting_ = *pid;
    evicting_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    ++evictions_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_eviction_log_ >= std::chrono::minutes(1)) {
        last_eviction_log_ = now;
        log().write(Severity::warning,
                    "all %d connection processes busy: ending those whose clients wait longest "
                    "(%lu so far)",
                    line_.daemon.max_children, evictions_);
    }
}

void Daemon::reload() {
    const auto failed = reload_secrets(
        keys_,
        [](const std::string &warning) {
            std::string text = warning;
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            log().write(Severity::warning, "%s", text.c_str());
        },
        line_.daemon.user ? std::optional<uid_t>(line_.daemon.user->uid) : std::nullopt);
    counters::reloaded(!failed);
    counters::set_secrets(keys_.secret_list.size());
    if (failed)
        log().write(Severity::err, "reload failed, serving with the old secrets: %s",
                    failed->c_str());
    else {
        const auto refused = load_alias_file(line_.daemon.forwarding);
        // No connection accepted from now on is served with the old secrets
        // or forwarding: idle processes end, busy ones end with their
        // connection.
        scoreboard::next_generation();
        for (const pid_t pid : scoreboard::end_idle_processes(std::chrono::seconds(1)))
            if (children_.count(pid) != 0) kill(pid, SIGTERM);
        log().write(Severity::notice, "reloaded: %zu secrets", keys_.secret_list.size());
        if (refused)
            log().write(Severity::err, "alias file not read again, forwarding as before: %s",
                        refused->c_str());
        if (!keys_.store_pending && !keys_.store_warning.empty())
            log().write(Severity::warning, "%s", keys_.store_warning.c_str());
        if (keys_.store_pending) {
            log().write(Severity::err,
                        "store '%s' could not be attached to the new secrets: %s; each new "
                        "connection tries again, requests fail as the store's until then",
                        std::string(keys_.store->text).c_str(), keys_.store_pending_reason.c_str());
            scoreboard::clear_store_back();
        }
        // Processes that keep their connection (socketmap) finish the
        // request in hand and close it: the client's next request comes to a
        // process with the new secrets.
        for (const auto &[pid, child] : children_)
            if (child.front_end->keeps_connection) kill(pid, SIGTERM);
    }
}

void Daemon::begin_stop() {
    stopping_ = true;
    kill_at_ = std::chrono::steady_clock::now() + stop_grace;
    for (Listener &l : listeners_) {
        close_listener(l);
        remove_socket(l);
    }
    // Connection processes finish the reply in progress, then end; so
    // does a process of its own.
    for (const auto &[pid, child] : children_)
        kill(pid, SIGTERM);
    for (const auto &[listener, pid] : own_)
        kill(pid, SIGTERM);
    log().write(Severity::notice, "ending: %zu connection processes still to finish",
                children_.size());
}

bool Daemon::accept_from(Listener &l, short events) {
    const auto index = static_cast<std::size_t>(&l - listeners_.data());
    while (children_.size() < static_cast<std::size_t>(line_.daemon.max_children)) {
        // A process that went idle since the daemon began to watch takes
        // the connection (both trying is harmless: one finds nothing).
        if (!watched(index)) return true;
        const int connection = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            cap_full_ = false;
            start_connection(connection, l);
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

void Daemon::start_connection(int connection, Listener &l) {
    const std::optional<std::size_t> slot = scoreboard::claim();
    // The secrets' generation the new process serves with.
    const std::uint32_t generation = scoreboard::generation();
    const pid_t child = fork_process(connection);
    if (child == 0) {
        counters::use_slot(slot);
        serve_connections(connection, l, slot.value_or(0), slot.has_value(), generation);
    }
    if (child > 0) {
        if (slot) scoreboard::assign(*slot, child);
        children_[child] = Child{slot, l.front_end};
        count_processes();
    } else {
        if (slot) scoreboard::release(*slot);
        log().write(Severity::err, "fork failed: %s", std::strerror(errno));
    }
    close(connection);
}

void Daemon::serve_connections(int connection, Listener &l, std::size_t slot, bool has_slot,
                               std::uint32_t generation) {
    const auto index = static_cast<std::size_t>(&l - listeners_.data());
    // Reuse needs the scoreboard: the daemon counts the idle processes there.
    const bool reuse = l.front_end->reuses_process && has_slot && scoreboard::shared() &&
                       index < scoreboard::max_listeners;
    close(wake_pipe[0]);
    if (!reuse) close(wake_pipe[1]);
    if (has_slot) scoreboard::use_slot(slot);
    // The process keeps its own listener when it accepts from it.
    const int listener = reuse ? l.fd : -1;
    for (Listener &each : listeners_)
        if (each.fd != listener) close_listener(each);
    log().after_fork();
    const FrontEnd &front_end = *l.front_end;
    // The same for every connection the process serves: a reload ends it.
    const Service service{keys_, address_policy(line_), line_.daemon.verbose,
                          &line_.daemon.forwarding};
    counters::serving(static_cast<std::size_t>(&front_end - front_ends().data()));
    if (reuse) {
        serve_milter_sessions(connection, listener, index, generation, keys_, service);
    } else {
        watch_connection(connection);
        counters::connection();
        if (keys_.store_pending && attach_pending_store(keys_)) scoreboard::note_store_back();
        front_end.serve(connection, service);
        watch_connection(-1);
    }
    // This process's store connections are closed in order (an SQLite
    // connection that is closed lets the journal be reset); the daemon's
    // own are not touched.
    for (const Handle &h : keys_.handle_list)
        detach_store(h.get());
    _exit(0); // nothing buffered, nothing to run at exit
}

} // namespace

bool open_signal_pipe() {
    return pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
           pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

// The signals that end the daemon, reload it or ask for its summary.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&set, signal_number);
    return set;
}

void supervise(Keyring &keys, CommandLine &line, std::vector<Listener> &listeners,
               int ready) {
    if (!scoreboard::create(static_cast<std::size_t>(line.daemon.max_children)))
        log().write(Severity::warning, "no scoreboard (%s): without room, waiting clients wait",
                    std::strerror(errno));
    if (!counters::create(static_cast<std::size_t>(line.daemon.max_children)))
        log().write(Severity::warning, "no counters (%s): the metrics and the status say nothing",
                    std::strerror(errno));
    counters::set_secrets(keys.secret_list.size());
    counters::set_processes(0, static_cast<std::size_t>(line.daemon.max_children));
    Daemon daemon(keys, line, listeners);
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
        sockets +=
            (sockets.empty() ? "" : ", ") + std::string(l.front_end->name) + " '" + l.path + "'";
    log().write(Severity::notice, "started: %s, %zu secrets, at most %d connection processes",
                sockets.c_str(), keys.secret_list.size(), line.daemon.max_children);
    if (!keys.store_warning.empty())
        log().write(Severity::warning, "%s", keys.store_warning.c_str());
    daemon.run();
    for (Listener &l : listeners)
        close_listener(l);
}

} // namespace srs_tool
