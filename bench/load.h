// What the load benchmarks share: the statistics of a run, clients as
// threads, random senders, and the daemon's CPU time and end.
#pragma once

#include "peer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace load {

using Clock = std::chrono::steady_clock;

// Units done (requests, transactions), errors and latencies of a run.
struct Stats {
    double seconds = 0;
    std::size_t units = 0;
    std::size_t errors = 0;
    std::vector<double> latencies_us;

    double rate() const { return seconds > 0 ? static_cast<double>(units) / seconds : 0; }
    double percentile(double p) const {
        if (latencies_us.empty()) return 0;
        std::vector<double> v = latencies_us;
        const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    }
    void add(const Stats &o) {
        seconds += o.seconds;
        units += o.units;
        errors += o.errors;
        latencies_us.insert(latencies_us.end(), o.latencies_us.begin(), o.latencies_us.end());
    }
};

// `clients` threads share `total` units; each calls `session` once with its
// share, its generator and its statistics.
template <class Session> Stats drive(int clients, std::size_t total, Session session) {
    std::vector<Stats> partial(static_cast<std::size_t>(clients));
    const std::size_t share = total / static_cast<std::size_t>(clients);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 11u);
            session(share, rng, partial[static_cast<std::size_t>(t)]);
        });
    for (auto &th : threads)
        th.join();
    Stats all;
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const Stats &s : partial)
        all.add(s);
    return all;
}

// A random sender whose local part needs no quotes (no dots).
std::string dot_atom_sender(std::mt19937 &rng) {
    std::string sender = peer::random_sender(rng);
    const auto at = sender.find('@');
    std::replace(sender.begin(), sender.begin() + static_cast<std::ptrdiff_t>(at), '.', '_');
    return sender;
}

// CPU seconds of a process and of its children that have ended and been
// reaped (utime, stime, cutime, cstime).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(line.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i >= 14 && i <= 17) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process, of its children that have ended and been
// reaped, and of those still running (a daemon's reused connection
// processes, idle between connections, do not end after a run). The
// running ones' time is read in nanoseconds (schedstat): in clock ticks,
// each of many processes that ran a few milliseconds would be cut to a
// whole tick. A child that ends between the two looks is missed or counted
// twice: a run's figures are taken once its work is done, when the
// children only sleep.
double tree_cpu_seconds(pid_t pid) {
    double seconds = cpu_seconds(pid);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close_paren = line.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        pid_t parent = 0;
        if (!(rest >> state >> parent) || parent != pid) continue;
        std::ifstream schedstat(entry.path() / "schedstat");
        double nanoseconds = 0;
        if (schedstat >> nanoseconds) seconds += nanoseconds / 1e9;
    }
    return seconds;
}

// Whether a process is still there (a zombie is not: the daemon was left
// to init by the process that started it).
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
    const char state = line[close_paren + 2];
    return state != 'Z' && state != 'X';
}

// The run's folder, removed at the end; the daemon in it, stopped first
// (members are destroyed in reverse order), on every way out.
struct Run {
    struct Folder {
        std::string path;
        ~Folder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } folder;
    struct Daemon {
        pid_t pid = -1;
        ~Daemon() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            if (!peer::wait_until([&] { return !alive(pid); }, std::chrono::seconds(15))) {
                ::kill(pid, SIGKILL);
                peer::wait_until([&] { return !alive(pid); }, std::chrono::seconds(5));
            }
        }
    } daemon;
};

} // namespace load
