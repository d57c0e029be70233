// sqlite-store-load: database-mode forward and reverse with the SQLite
// store, in one process and in four at once, with synchronous NORMAL (the
// default) and FULL; then the expiry of a million stale entries while four
// processes forward. Reports rates, p99 and the slowest call.
//
//   sqlite-store-load [--forwards=N] [--stale=N]
//
// With --wal, the write-ahead log under the daemon's pattern instead: a
// parent attaches, then forks connection processes, W at a time, that each
// forward K senders on the inherited handle and end with srs_sqlite_detach
// and _exit(0) (with --no-detach: _exit alone), until N forwards in all.
// Every child looks at the size of FILE-wal after each of its forwards;
// reports the largest seen, the size at the end and the rate, and the cost
// of the stat() the store makes per transaction to notice a replaced file.
//
//   sqlite-store-load --wal [--forwards=N] [--workers=W] [--per-connection=K]
//                     [--no-detach]
#include <librewrite/librewrite.h>
#include <librewrite/srs_sqlite.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Per-call latencies in microseconds, the wall time they are set against, and failed calls;
// percentile sorts us in place, so the call order is gone after the first report.
struct Timings {
    std::vector<double> us;
    double seconds = 0;
    std::size_t failures = 0;

    // Calls per second, or 0 when no time was set; e.g. 5000 calls in 2.5 s give 2000.
    double rate() const { return seconds > 0 ? static_cast<double>(us.size()) / seconds : 0; }
    // Sorts us and takes the sample at floor(p × (size − 1)): with 100 samples, p = 0.99 gives
    // index 98 and p = 1.0 gives the largest. Returns 0 when there are no samples.
    double percentile(double p) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
    }
};

// Opens a handle on the fixed 12-byte secret, attaches the SQLite file and sets its synchronous
// level. Any failure ends the process with status 1, so callers never get back a half-attached
// handle.
srs_handle *attached(const std::string &path, int sync) {
    srs_handle *h = srs_open("bench-secret", 12, 0, 0, 0);
    if (h == nullptr || srs_sqlite_attach(h, path.c_str()) != SRS_OK ||
        srs_sqlite_set_synchronous(h, sync) != SRS_OK) {
        std::fprintf(stderr, "sqlite-store-load: cannot attach %s: %s\n", path.c_str(),
                     srs_sqlite_last_error(h));
        std::exit(1);
    }
    return h;
}

std::string sender(int process, std::size_t n) {
    return "someone." + std::to_string(process) + "." + std::to_string(n) + "@example.org";
}

// Forwards (and then reverses) `count` senders, timing each call.
void run(srs_handle *h, int process, std::size_t count, Timings &fwd, Timings *rev) {
    // Each address goes into made whatever the return code, so the reverse loop runs exactly count
    // times; fwd.seconds spans the whole loop, timing overhead included.
    std::vector<std::string> made;
    made.reserve(count);
    std::array<char, 512> buf;
    auto start = Clock::now();
    for (std::size_t n = 0; n < count; ++n) {
        const auto t0 = Clock::now();
        const int rc = srs_forward(h, sender(process, n).c_str(), "fwd.example", buf.data(),
                                   static_cast<uint32_t>(buf.size()));
        fwd.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (rc != SRS_OK) ++fwd.failures;
        made.emplace_back(buf.data());
    }
    fwd.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Without reverse timings the stale-expiry rounds stop after forwarding.
    if (rev == nullptr) return;
    start = Clock::now();
    for (const std::string &a : made) {
        const auto t0 = Clock::now();
        const int rc = srs_reverse(h, a.c_str(), buf.data(), static_cast<uint32_t>(buf.size()));
        rev->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (rc != SRS_OK) ++rev->failures;
    }
    rev->seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

// The same in `processes` children at once; their timings merged (rates
// summed over the wall-clock time of the whole run).
void run_processes(const std::string &path, int sync, int processes, std::size_t per_process,
                   Timings &fwd, Timings &rev, std::size_t stop_at_stale = 0) {
    std::vector<std::array<int, 2>> pipes(static_cast<std::size_t>(processes));
    std::vector<pid_t> pids;
    const auto start = Clock::now();
    for (int p = 0; p < processes; ++p) {
        auto &fd = pipes[static_cast<std::size_t>(p)];
        if (pipe(fd.data()) != 0) std::exit(1);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fd[0]);
            // Each child attaches its own handle after the fork instead of using one from the
            // parent.
            srs_handle *h = attached(path, sync);
            Timings f, r;
            if (stop_at_stale == 0) {
                run(h, p, per_process, f, &r);
            } else {
                // Forward in rounds until the stale entries are gone.
                sqlite3 *probe = nullptr;
                sqlite3_open(path.c_str(), &probe);
                for (std::size_t round = 0; round < 1000; ++round) {
                    // The number p * 1000 + round gives every round of every child fresh senders
                    // while rounds stay under 1000.
                    run(h, p * 1000 + static_cast<int>(round), 100, f, nullptr);
                    sqlite3_stmt *stmt = nullptr;
                    // The filled stale rows carry created 0, so this counts those still left; the
                    // rounds end when it reaches 0, or after 1000 rounds of 100 forwards.
                    sqlite3_prepare_v2(probe, "SELECT count(*) FROM srs_senders WHERE created < 86400",
                                       -1, &stmt, nullptr);
                    const bool gone = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 0;
                    sqlite3_finalize(stmt);
                    if (gone) break;
                }
                sqlite3_close(probe);
            }
            // The header is four doubles: forward count, reverse count, all failures and an unused
            // zero. The raw latency arrays follow, and the parent reads them back in the same
            // layout.
            const double counts[4] = {static_cast<double>(f.us.size()), static_cast<double>(r.us.size()),
                                      static_cast<double>(f.failures + r.failures), 0};
            [[maybe_unused]] ssize_t w = write(fd[1], counts, sizeof counts);
            w = write(fd[1], f.us.data(), f.us.size() * sizeof(double));
            w = write(fd[1], r.us.data(), r.us.size() * sizeof(double));
            // _exit skips the atexit handlers and static destructors the forked copy inherited.
            _exit(0);
        }
        close(fd[1]);
        pids.push_back(pid);
    }
    // A pipe read may return fewer bytes than asked, so this loops until n bytes arrive; on end of
    // file or error it stops and leaves the rest of out zeroed.
    auto read_all = [](int fd, void *out, std::size_t n) {
        auto *p = static_cast<char *>(out);
        while (n > 0) {
            const ssize_t got = read(fd, p, n);
            if (got <= 0) return;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
    };
    // Pipes are drained in child order: a child whose pipe is full blocks in write until its turn,
    // and reaping waits until every pipe has been read.
    for (int p = 0; p < processes; ++p) {
        const int fd = pipes[static_cast<std::size_t>(p)][0];
        double counts[4] = {0, 0, 0, 0};
        read_all(fd, counts, sizeof counts);
        std::vector<double> f(static_cast<std::size_t>(counts[0])), r(static_cast<std::size_t>(counts[1]));
        read_all(fd, f.data(), f.size() * sizeof(double));
        read_all(fd, r.data(), r.size() * sizeof(double));
        close(fd);
        fwd.us.insert(fwd.us.end(), f.begin(), f.end());
        rev.us.insert(rev.us.end(), r.begin(), r.end());
        // Reverse failures arrive summed into counts[2], so they all land in fwd.failures and
        // nothing is added to rev.failures.
        fwd.failures += static_cast<std::size_t>(counts[2]);
    }
    for (const pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Forward and reverse ran one after the other in each child: the wall
    // time is shared out by the number of calls.
    const double total = static_cast<double>(fwd.us.size() + rev.us.size());
    // E.g. 10 s of wall time with 5000 forwards and 5000 reverses gives each 5 s; in the stale run
    // there are no reverses, so forward gets it all.
    fwd.seconds = seconds * static_cast<double>(fwd.us.size()) / total;
    rev.seconds = seconds * static_cast<double>(rev.us.size()) / total;
}

void row(const char *what, int processes, Timings &t) {
    const double p99 = t.percentile(0.99); // sorts
    // Correct only because percentile has just sorted us: the last sample is then the slowest,
    // shown in milliseconds.
    const double slowest = t.us.empty() ? 0.0 : t.us.back() / 1000.0;
    std::printf("| %-24s | %d | %8zu | %9.0f | %8.0f | %9.1f | %zu |\n", what, processes, t.us.size(),
                t.rate(), p99, slowest, t.failures);
}

// ---- The write-ahead log under the daemon's pattern ---------------------------

long long file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// What the children of the --wal run share with the parent.
struct Shared {
    // Lives in an anonymous shared mapping, so the forked children's updates reach the parent;
    // this is the largest log size any child saw.
    std::atomic<long long> wal_max{0};
    std::atomic<long long> failures{0};
    std::atomic<long long> forwards{0};
};

// One connection process: K forwards on the handle attached before the
// fork, the log's size looked at after each.
[[noreturn]] void connection_process(srs_handle *h, const std::string &wal, int serial,
                                     std::size_t count, bool detach, Shared &shared) {
    std::array<char, 512> buf;
    long long largest = 0;
    long long failed = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if (srs_forward(h, sender(serial, n).c_str(), "fwd.example", buf.data(),
                        static_cast<uint32_t>(buf.size())) != SRS_OK) {
            if (failed++ == 0)
                std::fprintf(stderr, "sqlite-store-load: forward failed: %s\n",
                             srs_sqlite_last_error(h));
        }
        // A missing log reads as 0; measuring after every forward catches the peak between
        // checkpoints.
        largest = std::max(largest, file_size(wal));
    }
    // With --no-detach the process ends with the handle still attached.
    if (detach) srs_sqlite_detach(h);
    long long seen = shared.wal_max.load();
    // Raises wal_max to largest unless another child stored more. A failed compare_exchange_weak
    // reloads seen, and the loop ends once the store succeeds or seen is no longer smaller.
    while (largest > seen && !shared.wal_max.compare_exchange_weak(seen, largest)) {
    }
    shared.failures += failed;
    shared.forwards += static_cast<long long>(count);
    _exit(0);
}

// Nanoseconds of one stat() of the file, as the store makes per transaction.
double stat_cost(const std::string &path) {
    constexpr int rounds = 1000000;
    struct stat st{};
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
        stat(path.c_str(), &st);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
}

int wal_run(const std::string &dir, std::size_t forwards, int workers, std::size_t per_connection,
            bool detach) {
    const std::string path = dir + "/wal.db";
    const std::string wal = path + "-wal";
    // MAP_SHARED anonymous pages stay the same pages across fork, whereas each child would get its
    // own copy of heap memory.
    void *place = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
    if (place == MAP_FAILED) return 1;
    // Placement new builds the atomics in the mapping; munmap later releases it without running a
    // destructor.
    auto *shared = new (place) Shared;
    // Attached in the parent, as the daemon does, and used by the children.
    srs_handle *h = attached(path, SRS_SQLITE_SYNC_NORMAL);
    std::printf("sqlite-store-load --wal: %zu forwards, %d connection processes at a time, "
                "%zu forwards each, %s; database in %s\n\n",
                forwards, workers, per_connection,
                detach ? "srs_sqlite_detach before _exit" : "_exit without detach", dir.c_str());
    const auto start = Clock::now();
    std::size_t started = 0;
    int running = 0;
    int serial = 0;
    for (;;) {
        // Keeps up to workers children alive, each taking per_connection forwards or whatever is
        // left; e.g. 2500 forwards at 1000 each start children with 1000, 1000 and 500.
        while (running < workers && started < forwards) {
            const std::size_t count = std::min(per_connection, forwards - started);
            const pid_t pid = fork();
            if (pid < 0) return 1;
            if (pid == 0) connection_process(h, wal, serial, count, detach, *shared);
            ++serial;
            ++running;
            started += count;
        }
        // Starting stops while forwards remain only when running equals workers (at least 1), so
        // running 0 means every forward has been handed out.
        if (running == 0) break;
        int status = 0;
        if (wait(&status) > 0) {
            --running;
            // A child that was killed or exited non-zero counts as one more failure, on top of any
            // it counted itself.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++shared->failures;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long long wal_end = file_size(wal);
    const long long db_end = file_size(path);
    const double stat_ns = stat_cost(path);
    std::printf("| forwards | processes | s | forwards/s | WAL max MB | WAL at the end MB | "
                "database MB | failures |\n|---|---|---|---|---|---|---|---|\n");
    // serial is the number of connection processes forked; the rate divides the requested
    // forwards, not the counted ones, by the whole run's time.
    std::printf("| %lld | %d x %zu | %.1f | %.0f | %.2f | %.2f | %.1f | %lld |\n",
                shared->forwards.load(), serial, per_connection, seconds,
                static_cast<double>(forwards) / seconds,
                static_cast<double>(shared->wal_max.load()) / 1e6,
                static_cast<double>(wal_end) / 1e6, static_cast<double>(db_end) / 1e6,
                shared->failures.load());
    std::printf("\nstat() of the file, as the store makes one per forward and per reverse: "
                "%.0f ns\n",
                stat_ns);
    // Detached only after every child has been reaped, because the children used this same handle.
    srs_sqlite_detach(h);
    srs_close(h);
    const bool ok = shared->failures.load() == 0;
    munmap(place, sizeof(Shared));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    // --wal without --forwards runs a million forwards instead of this 50000.
    std::size_t forwards = 50000, stale = 1000000, per_connection = 1000;
    int workers = 4;
    bool wal = false, detach = true, forwards_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--forwards=", 0) == 0) {
            // The offsets skip each prefix: 11 characters for --forwards=, 8 for --stale=, 10 for
            // --workers= and 17 for --per-connection=.
            forwards = std::strtoul(arg.c_str() + 11, nullptr, 10);
            forwards_given = true;
        } else if (arg.rfind("--stale=", 0) == 0) {
            stale = std::strtoul(arg.c_str() + 8, nullptr, 10);
        } else if (arg == "--wal") {
            wal = true;
        } else if (arg.rfind("--workers=", 0) == 0) {
            // Clamped so that 0 or an unparsable value still gives one worker, and likewise one
            // forward per connection.
            workers = std::max(1, std::atoi(arg.c_str() + 10));
        } else if (arg.rfind("--per-connection=", 0) == 0) {
            per_connection = std::max<std::size_t>(1, std::strtoul(arg.c_str() + 17, nullptr, 10));
        } else if (arg == "--no-detach") {
            detach = false;
        } else {
            std::fprintf(stderr, "usage: sqlite-store-load [--forwards=N] [--stale=N]\n"
                                 "       sqlite-store-load --wal [--forwards=N] [--workers=W] "
                                 "[--per-connection=K] [--no-detach]\n");
            return 2;
        }
    }
    char dir_template[] = "/tmp/srs-sqlite-load-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    if (wal) return wal_run(dir, forwards_given ? forwards : 1000000, workers, per_connection, detach);
    std::printf("sqlite-store-load: %zu forwards per run, database files in %s (%s)\n\n", forwards,
                dir.c_str(), "the machine's /tmp");
    std::printf("| run | processes | calls | calls/s | p99 us | slowest ms | failures |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const int sync : {SRS_SQLITE_SYNC_NORMAL, SRS_SQLITE_SYNC_FULL}) {
        const char *name = sync == SRS_SQLITE_SYNC_NORMAL ? "NORMAL" : "FULL";
        // FULL gets a tenth of the forwards, e.g. 5000 of the default 50000; the four-process run
        // splits that count into quarters of 1250.
        const std::size_t count = sync == SRS_SQLITE_SYNC_NORMAL ? forwards : forwards / 10;
        {
            const std::string path = dir + "/one-" + name + ".db";
            srs_handle *h = attached(path, sync);
            Timings f, r;
            run(h, 0, count, f, &r);
            row((std::string("forward, ") + name).c_str(), 1, f);
            row((std::string("reverse, ") + name).c_str(), 1, r);
            srs_sqlite_detach(h);
            srs_close(h);
        }
        {
            const std::string path = dir + "/four-" + name + ".db";
            // Creating the file here keeps the four children from all creating it at once when
            // they attach.
            srs_close(attached(path, sync)); // the file exists before they start
            Timings f, r;
            run_processes(path, sync, 4, count / 4, f, r);
            row((std::string("forward, ") + name).c_str(), 4, f);
            row((std::string("reverse, ") + name).c_str(), 4, r);
        }
    }

    // A million stale entries, expired a batch per forward while four
    // processes forward.
    const std::string path = dir + "/stale.db";
    {
        srs_handle *h = attached(path, SRS_SQLITE_SYNC_NORMAL);
        srs_sqlite_detach(h);
        srs_close(h);
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // A recursive CTE counts from 1 to stale and inserts one row per number with created 0,
        // all in one transaction that also empties srs_meta.
        const std::string fill = "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                 "WHERE i < " + std::to_string(stale) +
                                 ") INSERT INTO srs_senders (id, address, created) SELECT "
                                 "printf('2222a%08d', i), 'someone@example.org', 0 FROM n; "
                                 "DELETE FROM srs_meta; COMMIT;";
        sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const auto size_before = std::filesystem::file_size(path);
    Timings f, r;
    const auto t0 = Clock::now();
    // per_process 0 with a nonzero stop_at_stale makes each child forward in rounds until the
    // probe finds no stale rows.
    run_processes(path, SRS_SQLITE_SYNC_NORMAL, 4, 0, f, r, stale);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // row sorts f.us, so the back() printed next is the slowest forward.
    row("forward during expiry", 4, f);
    std::printf("\n%zu stale entries expired in %.1f s while 4 processes forwarded %zu senders; "
                "slowest forward %.1f ms (target: none over 100 ms); file %.1f MB before, "
                "%.1f MB after\n",
                stale, took, f.us.size(), f.us.empty() ? 0.0 : f.us.back() / 1000.0,
                static_cast<double>(size_before) / 1e6,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // The exit status depends only on the expiry run's forwards; failures in the earlier rows are
    // printed but do not change it.
    return f.failures == 0 ? 0 : 1;
}
