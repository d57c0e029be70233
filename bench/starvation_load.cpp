// starvation-load: a real Postfix lookup (`postmap -q` over the daemon's
// socketmap socket) while every connection process of the daemon is taken
// by clients that send nothing (idle) or trickle a request ("9999:" and
// then a byte now and then), more of them than --maxchildren= (the default,
// 256). The daemon is to end the process whose client has waited longest
// without a whole request, so that the lookup is answered within a second.
//
//   starvation-load [--repetitions=N] [--clients=C] [--srs=PATH] [--verbose]
//
// Cases: no crowd (what postmap costs by itself), C idle clients, C slow
// clients (a byte every 5 s, and every 1 s), C/2 of each, and C idle
// clients with postmap coming at once. Each repetition connects the crowd,
// waits until the daemon has all its processes and one second more (every
// crowd client has then waited past the daemon's 250 ms, and those beyond
// the cap have been let in), then sends one request of our own on a new
// connection, timed from the connect to the reply (the daemon's side of
// the wait, without postmap's start-up), and keeps that connection; then
// runs postmap, which needs room made too. At once: postmap as soon as the
// daemon has all its processes, behind the crowd beyond the cap, before
// anyone has waited 250 ms; the raw request after it. Then it closes
// everything and waits until the daemon's processes have gone.
//
// Reports postmap's wall time (median and max), whether it answered the
// right address, the raw request's time, and how many crowd connections
// the daemon closed (the client saw EOF): before the first lookup, while
// the raw request waited, while postmap ran, and in all.
//
// Without postmap (Debian package: postfix) its cases are skipped and the
// raw request is still measured.
#include "load.h"
#include "peer.h"
#include "spawner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using load::Run;
using load::alive;
using namespace std::chrono_literals;

volatile std::sig_atomic_t interrupted = 0;
extern "C" void note_interrupt(int) {
    interrupted = 1;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// An owned descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// A client of the crowd: idle (sends nothing) or slow (sends "9999:" at
// once, then a byte every `trickle`).
struct Client {
    Fd fd;
    bool slow = false;
    Clock::time_point next_byte{};
    std::size_t sent = 0;
    bool closed = false;
};

class Crowd {
  public:
    // Connects `idle` idle and `slow` slow clients, interleaved; false if a
    // connection failed.
    bool connect(const std::string &path, int idle, int slow, std::chrono::milliseconds trickle) {
        trickle_ = trickle;
        int idle_left = idle, slow_left = slow;
        for (int i = 0; idle_left + slow_left > 0; ++i) {
            const bool is_slow = slow_left > 0 && (idle_left == 0 || i % 2 == 1);
            --(is_slow ? slow_left : idle_left);
            clients_.push_back(Client{Fd(peer::connect_to(path)), is_slow, Clock::now(), 0, false});
            Client &c = clients_.back();
            if (!c.fd.ok()) return false;
            fcntl(c.fd.get(), F_SETFL, fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
            if (c.slow) send_some(c, "9999:");
        }
        return true;
    }

    // Serves the crowd (its bytes out, closes seen) until `done` holds or
    // `limit` has passed; whether `done` held.
    template <class Done> bool pump(Done done, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        std::vector<pollfd> fds;
        std::vector<Client *> owners;
        for (;;) {
            if (done()) return true;
            const auto now = Clock::now();
            if (now >= deadline || interrupted) return false;
            fds.clear();
            owners.clear();
            auto wake = std::min(deadline, now + 10ms);
            for (Client &c : clients_) {
                if (c.closed) continue;
                if (c.slow) {
                    if (c.next_byte <= now) send_some(c, "x");
                    wake = std::min(wake, c.next_byte);
                }
                if (c.closed) continue;
                fds.push_back({c.fd.get(), POLLIN, 0});
                owners.push_back(&c);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
            const int ready =
                poll(fds.data(), fds.size(),
                     static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
            if (ready <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0) drain(*owners[i]);
        }
    }

    int closed() const {
        return static_cast<int>(std::count_if(clients_.begin(), clients_.end(),
                                              [](const Client &c) { return c.closed; }));
    }
    void clear() { clients_.clear(); }

  private:
    void send_some(Client &c, const char *bytes) {
        const std::size_t n = std::strlen(bytes);
        const ssize_t put = send(c.fd.get(), bytes, n, MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            c.closed = true;
        else if (put > 0)
            c.sent += static_cast<std::size_t>(put);
        c.next_byte = Clock::now() + trickle_;
        // Never more than the request announced: the client stays slow.
        if (c.sent >= 9999 + 5) c.next_byte = Clock::time_point::max();
    }
    // Whatever came (nothing should), until EOF or nothing more.
    void drain(Client &c) {
        char buf[512];
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = recv(c.fd.get(), buf, sizeof buf, 0);
            if (got > 0) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            c.closed = true;
            return;
        }
    }

    std::vector<Client> clients_;
    std::chrono::milliseconds trickle_{1000};
};

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() > tail.size() &&
           s.compare(s.size() - tail.size(), std::string::npos, tail) == 0;
}

struct Postmap {
    bool ran = false;
    double ms = 0;
    bool right = false;
    std::string output;
};

// postmap -c CONF -q KEY socketmap:unix:PATH:forward, its output read and
// its end waited for at most `limit` (then it is killed).
Postmap run_postmap(const std::string &conf, const std::string &path, const std::string &key,
                    const std::string &expected_tail, std::chrono::milliseconds limit) {
    Postmap result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    Fd read_end(out[0]), write_end(out[1]);
    const std::vector<std::string> args{"postmap", "-c", conf,
                                        "-q",      key,  "socketmap:unix:" + path + ":forward"};
    const auto t0 = Clock::now();
    const pid_t pid = spawner::spawn(args, {.out = spawner::Stream::to(write_end.get()),
                                            .err = spawner::Stream::to(write_end.get()),
                                            .search_path = true});
    write_end.reset();
    if (pid <= 0) return result;
    result.ran = true;
    const auto deadline = t0 + limit;
    char buf[1024];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || interrupted) break;
        pollfd p{read_end.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
        const ssize_t n = read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (result.output.size() < 4096) result.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    bool ended = false;
    while (!ended) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || got < 0) {
            ended = true;
            break;
        }
        if (Clock::now() >= deadline || interrupted) break;
        std::this_thread::sleep_for(1ms);
    }
    result.ms = ms_since(t0);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.output += "(killed after " + std::to_string(limit.count()) + " ms)";
        return result;
    }
    std::string line = result.output;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    result.right = WIFEXITED(status) && WEXITSTATUS(status) == 0 && line.rfind("SRS0=", 0) == 0 &&
                   ends_with(line, expected_tail);
    return result;
}

struct Probe {
    Fd fd;
    double ms = 0;
    std::string reply = "(no reply)";
};

// One socketmap request on a new connection, which is kept open; the
// time from before the connect to the whole reply, at most `limit`.
Probe raw_request(const std::string &path, const std::string &payload,
                  std::chrono::milliseconds limit) {
    Probe p;
    const auto t0 = Clock::now();
    p.fd = Fd(peer::connect_to(path));
    const std::string request = std::to_string(payload.size()) + ":" + payload + ",";
    if (!p.fd.ok() || send(p.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request.size())) {
        p.ms = ms_since(t0);
        return p;
    }
    std::string got;
    const auto deadline = t0 + limit;
    char buf[1024];
    for (;;) {
        const auto colon = got.find(':');
        if (colon != std::string::npos) {
            const std::size_t length = std::strtoul(got.c_str(), nullptr, 10);
            if (got.size() >= colon + length + 2) {
                p.reply = got.substr(colon + 1, length);
                break;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || interrupted) break;
        pollfd w{p.fd.get(), POLLIN, 0};
        if (poll(&w, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
        const ssize_t n = recv(p.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    p.ms = ms_since(t0);
    return p;
}

struct Case {
    const char *name;
    int idle;
    int slow;
    std::chrono::milliseconds trickle;
    bool at_once = false;
};

struct Repetition {
    std::optional<Postmap> postmap;
    double raw_ms = -1;
    bool raw_right = false;
    int closed_before = 0, closed_raw = 0, closed_during = 0, closed_end = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string range(const std::vector<int> &v) {
    if (v.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *lo == *hi ? std::to_string(*lo) : std::to_string(*lo) + "-" + std::to_string(*hi);
}

int bench(int argc, char **argv) {
    int repetitions = 5;
    int clients = 300;
    bool verbose = false;
    std::string srs = SRS_BINARY_DEFAULT;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--repetitions=", 0) == 0)
            repetitions = std::atoi(arg.c_str() + 14);
        else if (arg.rfind("--clients=", 0) == 0)
            clients = std::atoi(arg.c_str() + 10);
        else if (arg.rfind("--srs=", 0) == 0)
            srs = arg.substr(6);
        else if (arg == "--verbose")
            verbose = true;
        else {
            std::fprintf(stderr, "usage: starvation-load [--repetitions=N] [--clients=C] "
                                 "[--srs=PATH] [--verbose]\n");
            return 2;
        }
    }
    if (repetitions < 1 || repetitions > 100 || clients < 2 || clients > 5000) {
        std::fprintf(stderr, "starvation-load: 1-100 repetitions, 2-5000 clients\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, note_interrupt);
    std::signal(SIGTERM, note_interrupt);

    // The crowd's sockets, postmap's pipe and the raw requests: raise the soft
    // limit of descriptors to the hard one when it is short.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < static_cast<rlim_t>(clients) + 64) {
        std::fprintf(stderr, "starvation-load: %llu descriptors allowed, %d clients need more\n",
                     static_cast<unsigned long long>(files.rlim_cur), clients);
        return 1;
    }

    Run run;
    char dir_template[] = "/tmp/srs-starve-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("starvation-load: mkdtemp");
        return 1;
    }
    run.folder.path = dir_template;
    const std::string dir = run.folder.path;
    const std::string map_path = dir + "/socketmap", pid_file = dir + "/pid",
                      conf = dir + "/postfix";
    std::filesystem::create_directory(conf);
    std::ofstream(conf + "/main.cf").close();
    // Postfix lets a main.cf changed in the last second or two "cool down"
    // (it reads it again every 300 ms until it is older): dated a minute
    // back, the first lookup does not pay up to 2 s for that.
    {
        std::error_code ignored;
        const auto cf = std::filesystem::path(conf) / "main.cf";
        std::filesystem::last_write_time(
            cf, std::filesystem::last_write_time(cf, ignored) - std::chrono::minutes(1), ignored);
    }

    {
        std::vector<std::string> args{srs,
                                      "-d",
                                      "--socketmap=" + map_path,
                                      "--alias=forwarder.example",
                                      "--secret=starve-secret",
                                      "--pidfile=" + pid_file};
        const pid_t starter = spawner::spawn(args, {.out = spawner::Stream::dev_null()});
        if (starter > 0) {
            // The starting process exits once the daemon serves.
            int status = 0;
            if (!peer::wait_until([&] { return waitpid(starter, &status, WNOHANG) != 0; }, 30s)) {
                kill(starter, SIGKILL);
                waitpid(starter, &status, 0);
            }
        }
    }
    peer::wait_until([&] { return (run.daemon.pid = peer::listener_pid(map_path)) > 0; }, 10s);
    if (run.daemon.pid <= 0) {
        // Not serving, perhaps there all the same: its PID file, if any,
        // names the process to stop.
        std::ifstream in(pid_file);
        in >> run.daemon.pid;
        if (run.daemon.pid <= 0) run.daemon.pid = -1;
        std::fprintf(stderr, "starvation-load: the daemon did not come up in %s\n", dir.c_str());
        return 1;
    }
    const pid_t daemon = run.daemon.pid;

    const bool have_postmap = [] {
        const char *path = std::getenv("PATH");
        std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/postmap";
            if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
            start = end + 1;
        }
        return false;
    }();
    if (!have_postmap)
        std::printf("starvation-load: postmap is not installed (Debian package: postfix): "
                    "postmap cases skipped, raw requests still measured\n");
    // postmap looks in the PATH; Debian keeps it in /usr/sbin.
    {
        const char *path = std::getenv("PATH");
        setenv("PATH", (std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin").c_str(), 1);
    }

    const std::string key = "alice@orig.example";
    const std::string tail = "=orig.example=alice@forwarder.example";
    const int half = clients / 2;
    const std::vector<Case> cases{
        {"no crowd", 0, 0, 1000ms},
        {"idle", clients, 0, 1000ms},
        {"slow, a byte every 5 s", 0, clients, 5000ms},
        {"slow, a byte every 1 s", 0, clients, 1000ms},
        {"idle and slow (1 s)", half, clients - half, 1000ms},
        {"idle, lookup at once", clients, 0, 1000ms, true},
    };
    const int cap = 256; // the daemon's default --maxchildren=

    std::printf("starvation-load: %d repetitions, daemon cap %d, %s\n\n", repetitions, cap,
                dir.c_str());
    std::printf("| crowd | clients | postmap median ms | postmap max ms | right answers | "
                "raw request median / max ms | crowd closed before / during raw / during postmap "
                "| crowd closed in all |\n|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    bool failed = false, given_up = false;
    double worst_postmap = 0, worst_raw = 0;
    for (const Case &c : cases) {
        std::vector<Repetition> reps;
        for (int r = 0; r < repetitions && !interrupted; ++r) {
            Repetition rep;
            Crowd crowd;
            const int total = c.idle + c.slow;
            if (!crowd.connect(map_path, c.idle, c.slow, c.trickle)) {
                std::fprintf(stderr, "starvation-load: %s: a crowd connection failed\n", c.name);
                failed = given_up = true;
                break;
            }
            // Every process of the daemon taken (or the whole crowd served),
            // then, unless the lookup comes at once, a second more: every
            // crowd client has then waited long enough, and those beyond
            // the cap have been let in.
            const int busy = std::min(total, cap);
            if (!crowd.pump([&] { return peer::children_of(daemon, false) >= busy; }, 15s) &&
                !interrupted)
                std::fprintf(stderr, "starvation-load: %s: the daemon took %d processes, not %d\n",
                             c.name, peer::children_of(daemon, false), busy);
            if (!c.at_once) crowd.pump([] { return false; }, total > 0 ? 1000ms : 0ms);
            rep.closed_before = crowd.closed();
            // The raw request's connection is kept (idle from its reply on,
            // so never the longest waiting): a lookup after it needs room
            // made too.
            Fd kept;
            const auto ask_raw = [&] {
                const int closed = crowd.closed();
                std::atomic<bool> done{false};
                Probe probe;
                std::jthread ask([&] {
                    probe = raw_request(map_path, "forward " + key, 30s);
                    done = true;
                });
                crowd.pump([&] { return done.load(); }, 40s);
                ask.join();
                rep.raw_ms = probe.ms;
                rep.raw_right =
                    probe.reply.rfind("OK SRS0=", 0) == 0 && ends_with(probe.reply, tail);
                kept = std::move(probe.fd);
                rep.closed_raw = crowd.closed() - closed;
                if (!rep.raw_right && !interrupted) {
                    failed = true;
                    std::fprintf(stderr, "starvation-load: %s: raw request answered %s\n", c.name,
                                 probe.reply.c_str());
                }
            };
            const auto ask_postmap = [&] {
                if (!have_postmap) return;
                const int closed = crowd.closed();
                std::atomic<bool> done{false};
                Postmap result;
                std::jthread lookup([&] {
                    result = run_postmap(conf, map_path, key, tail, 30s);
                    done = true;
                });
                crowd.pump([&] { return done.load(); }, 40s);
                lookup.join();
                rep.postmap = result;
                rep.closed_during = crowd.closed() - closed;
                if (!result.right && !interrupted) {
                    failed = true;
                    std::fprintf(stderr, "starvation-load: %s: postmap answered %s\n", c.name,
                                 result.output.c_str());
                }
            };
            // At once, postmap goes first: it is the lookup that waits
            // behind the crowd beyond the cap.
            if (c.at_once) {
                ask_postmap();
                ask_raw();
            } else {
                ask_raw();
                ask_postmap();
            }
            // A repetition cut short by a signal is no measurement.
            if (interrupted) break;
            if (verbose)
                std::fprintf(stderr, "  %s #%d: postmap %.1f ms, raw %.1f ms, closed %d/%d/%d\n",
                             c.name, r + 1, rep.postmap ? rep.postmap->ms : -1.0, rep.raw_ms,
                             rep.closed_before, rep.closed_raw, rep.closed_during);
            rep.closed_end = crowd.closed();
            kept.reset();
            crowd.clear();
            if (!peer::wait_until([&] { return peer::children_of(daemon, false) == 0; }, 15s)) {
                std::fprintf(stderr, "starvation-load: %s: connection processes left\n", c.name);
                failed = true;
            }
            reps.push_back(std::move(rep));
        }
        if (reps.empty()) break;
        std::vector<double> postmap_ms, raw_ms;
        std::vector<int> before, raw_closed, during, end;
        int right = 0, ran = 0;
        for (const Repetition &rep : reps) {
            if (rep.postmap) {
                ++ran;
                postmap_ms.push_back(rep.postmap->ms);
                right += rep.postmap->right ? 1 : 0;
            }
            raw_ms.push_back(rep.raw_ms);
            before.push_back(rep.closed_before);
            raw_closed.push_back(rep.closed_raw);
            during.push_back(rep.closed_during);
            end.push_back(rep.closed_end);
        }
        const double max_postmap =
            postmap_ms.empty() ? 0 : *std::max_element(postmap_ms.begin(), postmap_ms.end());
        const double max_raw = raw_ms.empty() ? 0 : *std::max_element(raw_ms.begin(), raw_ms.end());
        if (c.idle + c.slow > 0) {
            worst_postmap = std::max(worst_postmap, max_postmap);
            worst_raw = std::max(worst_raw, max_raw);
        }
        char postmap_cells[96];
        if (have_postmap)
            std::snprintf(postmap_cells, sizeof postmap_cells, "%.0f | %.0f | %d/%d",
                          median(postmap_ms), max_postmap, right, ran);
        else
            std::snprintf(postmap_cells, sizeof postmap_cells, "skipped | skipped | -");
        std::printf("| %s | %d | %s | %.1f / %.1f | %s / %s / %s | %s |\n", c.name, c.idle + c.slow,
                    postmap_cells, median(raw_ms), max_raw, range(before).c_str(),
                    range(raw_closed).c_str(), have_postmap ? range(during).c_str() : "-",
                    range(end).c_str());
        std::fflush(stdout);
        if (interrupted || given_up) break;
    }
    if (interrupted) {
        std::fprintf(stderr, "starvation-load: interrupted\n");
        return 1;
    }
    // Both lookups count: whichever comes first waits for the room.
    const double worst = std::max(worst_postmap, worst_raw);
    std::printf("\nslowest lookup under a crowd: postmap %s, raw request %.0f ms (target: within "
                "1000 ms): %s\n",
                have_postmap ? (std::to_string(std::lround(worst_postmap)) + " ms").c_str()
                             : "skipped",
                worst_raw, worst <= 1000 ? "met" : "missed");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    // An exception unwinds bench() here, which stops the daemon and removes
    // the run's folder on its way.
    try {
        return bench(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "starvation-load: %s\n", e.what());
        return 1;
    }
}
