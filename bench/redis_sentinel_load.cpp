// redis-sentinel-load: the Redis store through Redis Sentinel, beside the
// plain store on the same master, against a master, two replicas and three
// sentinels it starts itself (tests/support/redis_sentinel.h: loopback
// TCP, persistence off, as in the tests).
//
//   redis-sentinel-load [--requests=N] [--failovers=N]
//
// Rates: one process forwards N senders, then reverses every address and
// checks the sender, timing every call; four ways to the same master:
// the plain store over TCP and through the sentinels, each without and
// with a wait for one replica (wait=1: WAIT 1 after every SET). Each runs
// once with the program, the master and the replicas on one core, and
// once free to run on any core.
//
// Failover: one process forwards without a pause through the sentinels
// with wait=1 while the master is killed (SIGKILL); the time from its death
// (reaped) until the first forward asked after it succeeds, the forwards
// that failed meanwhile (each deferred mail) and the longest call.
// down-after-milliseconds is 1000 here (Sentinel's default is 30000): the
// failover takes that long plus the sentinels' election and promotion.
// A fresh set for each failover.
#include <librewrite/srs_redis.h>

#include "redis_sentinel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sched.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    std::vector<std::uint32_t> ns;
    double seconds = 0;
    long errors = 0;
};

double percentile(std::vector<std::uint32_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))] / 1000.0;
}

std::uint32_t since(Clock::time_point t0) {
    return static_cast<std::uint32_t>(std::min<long long>(
        std::chrono::nanoseconds(Clock::now() - t0).count(), UINT32_MAX));
}

// n forwards, then n reverses, each call timed.
std::pair<Run, Run> work(srs_handle *h, int n, int round) {
    Run fwd, rev;
    std::vector<std::string> senders, addresses(static_cast<std::size_t>(n));
    char buf[512];
    for (int i = 0; i < n; ++i)
        senders.push_back("user" + std::to_string(i) + ".r" + std::to_string(round) + "@example.org");
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        const bool ok = srs_forward(h, senders[static_cast<std::size_t>(i)].c_str(), "fwd.example",
                                    buf, sizeof buf) == SRS_OK;
        fwd.ns.push_back(since(t0));
        if (ok)
            addresses[static_cast<std::size_t>(i)] = buf;
        else
            ++fwd.errors;
    }
    fwd.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        const bool ok = !SRS_IS_ERROR(srs_reverse(h, addresses[static_cast<std::size_t>(i)].c_str(),
                                                  buf, sizeof buf)) &&
                        senders[static_cast<std::size_t>(i)] == buf;
        rev.ns.push_back(since(t0));
        if (!ok) ++rev.errors;
    }
    rev.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {fwd, rev};
}

// Pins a process (0: this one) to the first core it may run on, or lets
// it run on every core it was allowed at start.
void place(pid_t pid, bool one_core) {
    static cpu_set_t allowed;
    static bool known = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (!known) return;
    cpu_set_t set = allowed;
    if (one_core) {
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &set);
                break;
            }
    }
    sched_setaffinity(pid, sizeof set, &set);
}

void row(const char *way, int wait, const char *cores, const char *call, const Run &run) {
    std::printf("| %-8s | %d | %-4s | %-7s | %zu | %.0f | %.1f | %.1f | %.1f | %ld |\n", way, wait,
                cores, call, run.ns.size(), static_cast<double>(run.ns.size()) / run.seconds,
                percentile(run.ns, 0.5), percentile(run.ns, 0.99), percentile(run.ns, 1.0),
                run.errors);
}

bool start_set(redis_test::ReplicatedSet &set) {
    std::string why;
    if (!set.start(why)) {
        std::fprintf(stderr, "redis-sentinel-load: %s\n", why.c_str());
        return false;
    }
    return true;
}

struct Failover {
    double ms = 0;          // death to the first good forward asked after it
    long failed = 0;        // forwards that failed meanwhile
    double longest_ms = 0;  // the longest forward of the run
    bool done = false;
};

// Forwards through the sentinels (wait=1) while the master is killed.
Failover fail_over() {
    Failover out;
    redis_test::ReplicatedSet set({.replicas = 2, .password = "", .sentinel_password = "", .down_after_ms = 1000});
    if (!start_set(set)) return out;
    srs_handle *h = srs_open("bench-secret", 12, 0, 0, 0);
    if (srs_redis_attach_sentinel(h, redis_test::ReplicatedSet::name, set.sentinel_list().c_str(),
                                  nullptr, nullptr) != SRS_OK ||
        srs_redis_set_wait(h, 1) != SRS_OK) {
        std::fprintf(stderr, "redis-sentinel-load: %s\n", srs_redis_last_error(h));
        srs_close(h);
        return out;
    }
    char buf[512];
    long n = 0;
    auto forward = [&] {
        const auto t0 = Clock::now();
        const bool ok = srs_forward(h, ("f" + std::to_string(n++) + "@example.org").c_str(),
                                    "fwd.example", buf, sizeof buf) == SRS_OK;
        out.longest_ms = std::max(out.longest_ms, since(t0) / 1e6);
        return ok;
    };
    for (int i = 0; i < 1000; ++i)
        forward();
    redis_test::Server *master = set.at(set.named_port());
    if (master == nullptr) return out;
    master->stop(); // SIGKILL, and reaped
    const auto dead = Clock::now();
    while (Clock::now() - dead < std::chrono::seconds(120)) {
        if (forward()) {
            out.ms = std::chrono::duration<double, std::milli>(Clock::now() - dead).count();
            out.done = true;
            break;
        }
        ++out.failed;
    }
    srs_redis_detach(h);
    srs_close(h);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    int requests = 20000;
    int failovers = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.rfind("--requests=", 0) == 0)
            requests = std::atoi(argv[i] + std::strlen("--requests="));
        else if (arg.rfind("--failovers=", 0) == 0)
            failovers = std::atoi(argv[i] + std::strlen("--failovers="));
        else {
            std::fprintf(stderr, "usage: redis-sentinel-load [--requests=N] [--failovers=N]\n");
            return 2;
        }
    }
    if (const std::string missing = redis_test::ReplicatedSet::missing(); !missing.empty()) {
        std::printf("redis-sentinel-load: skipped, %s\n", missing.c_str());
        return 0;
    }

    long errors = 0;
    {
        redis_test::ReplicatedSet set({.replicas = 1, .password = "", .sentinel_password = "", .down_after_ms = 30000});
        if (!start_set(set)) return 1;
        const std::string master = "127.0.0.1:" + std::to_string(set.servers()[0]->port());
        std::printf("Redis store on a master with one replica, over loopback TCP: %d forwards "
                    "then %d reverses per row\n\n",
                    requests, requests);
        std::printf("| way | wait | cores | call | calls | calls/s | p50 us | p99 us | max us | "
                    "errors |\n|---|---|---|---|---|---|---|---|---|---|\n");
        int round = 0;
        for (const bool one_core : {true, false})
            for (const bool sentinel : {false, true})
                for (const int wait : {0, 1}) {
                    srs_handle *h = srs_open("bench-secret", 12, 0, 0, 0);
                    const int rc =
                        sentinel ? srs_redis_attach_sentinel(h, redis_test::ReplicatedSet::name,
                                                             set.sentinel_list().c_str(), nullptr,
                                                             nullptr)
                                 : srs_redis_attach(h, master.c_str(), nullptr);
                    if (rc != SRS_OK || srs_redis_set_wait(h, wait) != SRS_OK) {
                        std::fprintf(stderr, "redis-sentinel-load: %s\n", srs_redis_last_error(h));
                        return 1;
                    }
                    work(h, 1000, ++round); // warm-up: the connection open
                    place(0, one_core);
                    for (auto &s : set.servers())
                        place(s->pid(), one_core);
                    const auto [fwd, rev] = work(h, requests, ++round);
                    place(0, false);
                    for (auto &s : set.servers())
                        place(s->pid(), false);
                    const char *way = sentinel ? "sentinel" : "plain";
                    const char *cores = one_core ? "one" : "any";
                    row(way, wait, cores, "forward", fwd);
                    row(way, wait, cores, "reverse", rev);
                    errors += fwd.errors + rev.errors;
                    srs_redis_detach(h);
                    srs_close(h);
                }
    }

    std::printf("\nFailover under forwards through the sentinels with wait=1 "
                "(down-after-milliseconds 1000):\n\n| run | death to the next forward ms | "
                "forwards failed meanwhile | longest forward ms |\n|---|---|---|---|\n");
    std::vector<double> times;
    for (int i = 0; i < failovers; ++i) {
        const Failover f = fail_over();
        if (!f.done) {
            std::fprintf(stderr, "redis-sentinel-load: no forward succeeded after the failover\n");
            return 1;
        }
        times.push_back(f.ms);
        std::printf("| %d | %.0f | %ld | %.1f |\n", i + 1, f.ms, f.failed, f.longest_ms);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty())
        std::printf("\nmedian death to the next forward: %.0f ms; errors in the rates: %ld\n",
                    times[times.size() / 2], errors);
    return errors == 0 ? 0 : 1;
}
