// socketmap-load: the daemon's socketmap front end under clients that keep
// their connections, as Postfix's services do, beside
// minimal-netstring-server (fork per connection, the same framing, one
// fixed reply per request: the floor of this design), and beside the same
// daemon's line protocol (a connection per request) at the same client
// count. Beside it too, the same program built without its counters
// (srs-uncounted): what the counters cost, while the counted daemon's
// metrics are scraped once a second as Prometheus would.
//
//   socketmap-load [--requests=N] [--clients=C] [--store=sqlite|redis] [--srs=PATH]
//                  [--minimal=PATH] [--uncounted=PATH]
//
// With --store= the daemon runs in database mode: an SQLite file in the
// run's directory, or a redis-server started there on a unix socket.
//
// Each socketmap client opens one connection and sends forward and reverse
// requests one after another on it, checking that the sender comes back.
// The three servers take turns, a quarter of the requests at a time.
// Reports requests per second, latency p50/p99, errors, and the daemon's
// CPU time per request (its own and its connection processes', read from
// /proc once they have ended).
#include "load.h"
#include "peer.h"
#include "spawner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using load::Clock;
using load::Stats;
using load::cpu_seconds;
using load::dot_atom_sender;
using load::drive;
using namespace std::chrono_literals;

// A persistent connection that speaks netstrings.
class Connection {
  public:
    explicit Connection(const std::string &path) : fd_(peer::connect_to(path)) {}
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    bool ok() const { return fd_ >= 0; }

    std::optional<std::string> ask(const std::string &payload) {
        const std::string request = std::to_string(payload.size()) + ":" + payload + ",";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return std::nullopt;
        for (;;) {
            const auto colon = buffer_.find(':');
            if (colon != std::string::npos) {
                const std::size_t length = std::strtoul(buffer_.c_str(), nullptr, 10);
                const std::size_t size = colon + 1 + length + 1;
                if (buffer_.size() >= size) {
                    std::string reply = buffer_.substr(colon + 1, length);
                    buffer_.erase(0, size);
                    return reply;
                }
            }
            char chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

template <class F> auto timed(Stats &s, F f) {
    const auto t0 = Clock::now();
    auto result = f();
    s.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++s.units;
    return result;
}

// Forward, then reverse, on one kept connection, until the share is done.
Stats socketmap_run(const std::string &path, int clients, std::size_t total) {
    return drive(clients, total, [&](std::size_t share, std::mt19937 &rng, Stats &s) {
        Connection c(path);
        if (!c.ok()) {
            s.errors += share;
            return;
        }
        for (std::size_t done = 0; done + 2 <= share; done += 2) {
            const std::string sender = dot_atom_sender(rng);
            const auto fwd = timed(s, [&] { return c.ask("forward " + sender); });
            if (!fwd) {
                s.errors += share - done;
                return;
            }
            if (fwd->rfind("OK SRS0=", 0) != 0) {
                ++s.errors;
                continue;
            }
            const auto back = timed(s, [&] { return c.ask("reverse " + fwd->substr(3)); });
            if (!back || *back != "OK " + sender) ++s.errors;
        }
    });
}

// The minimal server: the same requests, its one fixed reply.
Stats minimal_run(const std::string &path, int clients, std::size_t total) {
    return drive(clients, total, [&](std::size_t share, std::mt19937 &rng, Stats &s) {
        Connection c(path);
        if (!c.ok()) {
            s.errors += share;
            return;
        }
        for (std::size_t done = 0; done < share; ++done) {
            const std::string sender = peer::random_sender(rng);
            const auto reply = timed(s, [&] { return c.ask("forward " + sender); });
            if (!reply || reply->rfind("OK ", 0) != 0) ++s.errors;
        }
    });
}

// The line protocol: a connection per request.
Stats line_run(const std::string &path, int clients, std::size_t total) {
    return drive(clients, total, [&](std::size_t share, std::mt19937 &rng, Stats &s) {
        for (std::size_t done = 0; done + 2 <= share; done += 2) {
            const std::string sender = peer::random_sender(rng);
            const auto fwd = timed(s, [&] {
                return peer::ask(path, "forward " + sender + " forwarder.example\n", 30s);
            });
            if (!fwd || fwd->rfind("SRS0=", 0) != 0) {
                ++s.errors;
                continue;
            }
            const auto back = timed(s, [&] { return peer::ask(path, "reverse " + *fwd, 30s); });
            if (!back || *back != sender + "\n") ++s.errors;
        }
    });
}

// GET /metrics once a second until `done`, as a Prometheus server would.
void scrape_every_second(const std::string &path, const std::atomic<bool> &done,
                         std::size_t &scrapes) {
    while (!done.load()) {
        const int fd = peer::connect_to(path);
        if (fd >= 0) {
            const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                char chunk[16384];
                std::size_t got = 0;
                ssize_t n;
                while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0)
                    got += static_cast<std::size_t>(n);
                if (got > 0) ++scrapes;
            }
            close(fd);
        }
        for (int i = 0; i < 10 && !done.load(); ++i)
            std::this_thread::sleep_for(100ms);
    }
}

// Starts a program, looked up in PATH (redis-server), with standard output
// on /dev/null; its process id.
pid_t spawn(const std::vector<std::string> &args) {
    return spawner::spawn(args, {.out = spawner::Stream::dev_null(), .search_path = true});
}

void row(const char *name, const Stats &s, double cpu_us, double ratio) {
    std::printf("| %-18s | %7zu | %9.0f | %7.0f | %7.0f | %6zu | %7.1f | %5.2f |\n", name,
                s.units, s.rate(), s.percentile(0.5), s.percentile(0.99), s.errors, cpu_us,
                ratio);
}

} // namespace

int main(int argc, char **argv) {
    std::size_t requests = 64000;
    int clients = 64;
    std::string srs = SRS_BINARY_DEFAULT;
    std::string minimal = MINIMAL_SERVER_DEFAULT;
    std::string uncounted = SRS_UNCOUNTED_DEFAULT;
    std::string store;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--store=", 0) == 0) {
            store = arg.substr(8);
            if (store != "sqlite" && store != "redis") {
                std::fprintf(stderr, "socketmap-load: --store=sqlite or --store=redis\n");
                return 2;
            }
            continue;
        }
        if (arg.rfind("--requests=", 0) == 0)
            requests = std::strtoul(arg.c_str() + 11, nullptr, 10);
        else if (arg.rfind("--clients=", 0) == 0)
            clients = std::atoi(arg.c_str() + 10);
        else if (arg.rfind("--srs=", 0) == 0)
            srs = arg.substr(6);
        else if (arg.rfind("--minimal=", 0) == 0)
            minimal = arg.substr(10);
        else if (arg.rfind("--uncounted=", 0) == 0)
            uncounted = arg.substr(12);
        else {
            std::fprintf(stderr, "usage: socketmap-load [--requests=N] [--clients=C] [--srs=PATH] "
                                 "[--minimal=PATH] [--uncounted=PATH]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/srs-smload-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string map_path = dir + "/socketmap", line_path = dir + "/line",
                      minimal_path = dir + "/minimal", pid_file = dir + "/pid",
                      metrics_path = dir + "/metrics", bare_map_path = dir + "/socketmap-bare";

    std::vector<std::string> daemon_args{
        srs, "-d", "--socketmap=" + map_path, "--socket=" + line_path, "--alias=forwarder.example",
        "--secret=load-secret", "--secret=older-secret", "--pidfile=" + pid_file,
        "--maxchildren=1024", "--metrics=" + metrics_path};
    pid_t redis = -1;
    if (store == "sqlite") daemon_args.push_back("--store=sqlite:" + dir + "/senders.db");
    if (store == "redis") {
        redis = spawn({"redis-server", "--port", "0", "--unixsocket", dir + "/redis.sock", "--save",
                       "", "--appendonly", "no", "--dir", dir});
        if (redis <= 0 || !peer::wait_until([&] { return peer::connect_to(dir + "/redis.sock") >= 0; },
                                            5s)) {
            std::fprintf(stderr, "socketmap-load: redis-server did not start\n");
            return 1;
        }
        daemon_args.push_back("--store=redis:" + dir + "/redis.sock");
    }
    const pid_t starter = spawn(daemon_args);
    if (starter > 0) waitpid(starter, nullptr, 0);
    // The same daemon without counters (and without metrics to serve).
    pid_t bare = -1;
    if (!uncounted.empty()) {
        std::vector<std::string> bare_args = daemon_args;
        bare_args[0] = uncounted;
        std::erase_if(bare_args, [](const std::string &a) {
            return a.rfind("--socket=", 0) == 0 || a.rfind("--pidfile=", 0) == 0 ||
                   a.rfind("--metrics=", 0) == 0;
        });
        for (std::string &a : bare_args)
            if (a.rfind("--socketmap=", 0) == 0) a = "--socketmap=" + bare_map_path;
        const pid_t bare_starter = spawn(bare_args);
        if (bare_starter > 0) waitpid(bare_starter, nullptr, 0);
        peer::wait_until([&] { return (bare = peer::listener_pid(bare_map_path)) > 0; }, 5s);
        if (bare <= 0) {
            std::fprintf(stderr, "socketmap-load: %s did not come up\n", uncounted.c_str());
            return 1;
        }
    }
    const pid_t minimal_server = spawn({minimal, minimal_path});
    pid_t daemon = -1, minimal_pid = -1;
    peer::wait_until([&] { return (daemon = peer::listener_pid(map_path)) > 0; }, 5s);
    peer::wait_until([&] { return (minimal_pid = peer::listener_pid(minimal_path)) > 0; }, 5s);
    if (daemon <= 0 || minimal_pid <= 0) {
        std::fprintf(stderr, "socketmap-load: a server did not come up in %s\n", dir.c_str());
        return 1;
    }

    // The line protocol costs a fork per request: a tenth of the requests
    // gives its rate just as well.
    const std::size_t line_requests = std::max<std::size_t>(requests / 10, 2000);
    Stats floor, map, line;
    double map_cpu = 0, line_cpu = 0;
    std::atomic<bool> done{false};
    std::size_t scrapes = 0;
    std::thread scraper(scrape_every_second, metrics_path, std::cref(done), std::ref(scrapes));
    constexpr int rounds = 4;
    // The daemon's one child left is its metrics process.
    auto settled = [&] { peer::wait_until([&] { return peer::children_of(daemon, false) <= 1; }, 10s); };
    // What the counters cost: socketmap runs of the daemon with and without
    // them, taking turns at going first, before anything else (the line
    // protocol's thousands of forks slow the runs that come after them).
    Stats counted, bare_map;
    double counted_cpu = 0, bare_cpu = 0;
    auto run_on = [&](pid_t pid, const std::string &path, Stats &stats, double &cpu) {
        const double before = cpu_seconds(pid);
        stats.add(socketmap_run(path, clients, requests / rounds));
        peer::wait_until([&] { return peer::children_of(pid, false) <= (pid == daemon ? 1 : 0); },
                         10s);
        cpu += cpu_seconds(pid) - before;
    };
    // Twice the rounds of the runs below, each as long: the difference is
    // small beside the machine's own swings.
    for (int round = 0; bare > 0 && round < 2 * rounds; ++round) {
        if (round % 2 == 0) run_on(daemon, map_path, counted, counted_cpu);
        run_on(bare, bare_map_path, bare_map, bare_cpu);
        if (round % 2 == 1) run_on(daemon, map_path, counted, counted_cpu);
    }
    for (int round = 0; round < rounds; ++round) {
        floor.add(minimal_run(minimal_path, clients, requests / rounds));
        double before = cpu_seconds(daemon);
        map.add(socketmap_run(map_path, clients, requests / rounds));
        settled();
        map_cpu += cpu_seconds(daemon) - before;
        before = cpu_seconds(daemon);
        line.add(line_run(line_path, clients, line_requests / rounds));
        settled();
        line_cpu += cpu_seconds(daemon) - before;
    }
    done = true;
    scraper.join();
    std::printf("socketmap-load: %d clients, %zu socketmap requests, %zu line requests, %s\n\n",
                clients, map.units, line.units,
                store.empty() ? "no store" : ("database mode with the " + store + " store").c_str());
    std::printf("| server | requests | req/s | p50 us | p99 us | errors | daemon CPU us/req | "
                "ratio |\n|---|---|---|---|---|---|---|---|\n");
    row("minimal netstring", floor, 0, 1.0);
    row("srs socketmap", map, 1e6 * map_cpu / static_cast<double>(map.units),
        map.rate() / floor.rate());
    row("srs line protocol", line, 1e6 * line_cpu / static_cast<double>(line.units),
        line.rate() / floor.rate());
    std::printf("\nsocketmap / minimal: %.2f (target >= 0.8); socketmap / line protocol: %.1f "
                "(target >= 10)\n",
                map.rate() / floor.rate(), map.rate() / line.rate());
    if (bare > 0) {
        std::printf("\n| socketmap, first | requests | req/s | p50 us | p99 us | errors | daemon CPU "
                    "us/req |\n|---|---|---|---|---|---|---|\n");
        for (const auto &[name, stats, cpu] :
             {std::tuple{"with counters", &counted, counted_cpu},
              std::tuple{"without counters", &bare_map, bare_cpu}})
            std::printf("| %-16s | %7zu | %9.0f | %7.0f | %7.0f | %6zu | %7.2f |\n", name,
                        stats->units, stats->rate(), stats->percentile(0.5),
                        stats->percentile(0.99), stats->errors,
                        1e6 * cpu / static_cast<double>(stats->units));
        std::printf("counters: %.1f%% of socketmap throughput (target <= 3%%), %+.2f us of daemon "
                    "CPU a request; %zu scrapes of the metrics in all\n",
                    100.0 * (1.0 - counted.rate() / bare_map.rate()),
                    1e6 * (counted_cpu / static_cast<double>(counted.units) -
                           bare_cpu / static_cast<double>(bare_map.units)),
                    scrapes);
    }

    kill(daemon, SIGTERM);
    if (bare > 0) kill(bare, SIGTERM);
    if (redis > 0) {
        kill(redis, SIGTERM);
        waitpid(redis, nullptr, 0);
    }
    kill(minimal_server, SIGTERM);
    waitpid(minimal_server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return map.errors + line.errors + floor.errors + counted.errors + bare_map.errors == 0 ? 0 : 1;
}
