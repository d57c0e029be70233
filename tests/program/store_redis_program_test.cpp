// The program's database mode with the Redis store, against a real
// redis-server started by the test: one-shot runs, two daemons that share
// secrets and one Redis (as two forwarding hosts would) reversing each
// other's addresses over both protocols, and the server failing under a
// running daemon; through Redis Sentinel, two daemons that go on through
// the death of the master.
#include "oracle.h"
#include "process.h"
#include "redis_sentinel.h"
#include "redis_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// A started redis-server, or a skip (a failure under CI) saying why not.
#define START_REDIS(server)                                                                        \
    do {                                                                                           \
        std::string why;                                                                           \
        if (!(server).start(why)) {                                                                \
            if (redis_test::under_ci()) FAIL() << why;                                             \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)

// A daemon on two sockets of a private directory, killed at the end.
class Daemon {
  public:
    Daemon(const std::string &dir, const std::vector<std::string> &extra)
        : line_(dir + "/line"), map_(dir + "/map") {
        std::vector<std::string> args{"-d", "--socket=" + line_, "--socketmap=" + map_,
                                      "--alias=srs.example", "--pidfile=" + dir + "/pid"};
        args.insert(args.end(), extra.begin(), extra.end());
        start_ = process::run(args);
        if (start_.status == 0) pid_ = std::stoi(process::read_file(dir + "/pid"));
    }
    ~Daemon() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    pid_t pid() const { return pid_; }
    const process::Outcome &start() const { return start_; }
    std::string line(const std::string &request) const {
        const auto reply = peer::ask(line_, request);
        return reply ? reply->substr(0, reply->find('\n')) : "(no reply)";
    }
    std::string map(const std::string &request) const { return peer::socketmap_ask(map_, request); }

  private:
    std::string line_, map_;
    process::Outcome start_;
    pid_t pid_ = -1;
};

TEST(StoreRedisProgram, OneShotAndTwoDaemonsShareOneRedis) {
    redis_test::Server server;
    START_REDIS(server);
    const std::string store = "--store=redis:" + server.socket();

    // One-shot: forward here, reverse with another run of the program.
    const auto fwd = process::run({"--forward", "--secret=shared", "--alias=srs.example", store,
                                   "Alice@Orig.Example"});
    ASSERT_EQ(fwd.status, 255) << fwd.err;
    const std::string address = fwd.out.substr(0, fwd.out.find('\n'));
    ASSERT_EQ(address.rfind("SRS0=", 0), 0u) << address;
    EXPECT_EQ(address.size(), std::string("SRS0=HHHHHH=TT=@srs.example").size() + 13) << address;
    const auto back = process::run({"--reverse", "--secret=shared", store, address});
    EXPECT_EQ(back.out, "Alice@Orig.Example\n");

    // Two daemons, standing for two forwarding hosts: same secrets, one
    // Redis, each reverses what the other wrote.
    redis_test::TempDir a_dir, b_dir;
    Daemon a(a_dir.file(""), {"--secret=shared", store});
    Daemon b(b_dir.file(""), {"--secret=shared", store});
    ASSERT_GT(a.pid(), 0) << a.start().err;
    ASSERT_GT(b.pid(), 0) << b.start().err;
    const std::string by_a = a.line("forward bob@orig.example srs.example\n");
    const std::string by_b = b.map("forward carol@orig.example");
    ASSERT_EQ(by_b.rfind("OK SRS0=", 0), 0u) << by_b;
    EXPECT_EQ(b.line("reverse " + by_a + "\n"), "bob@orig.example");
    EXPECT_EQ(b.map("reverse " + by_a), "OK bob@orig.example");
    EXPECT_EQ(a.map("reverse " + by_b.substr(3)), "OK carol@orig.example");
    EXPECT_EQ(a.line("reverse " + address + "\n"), "Alice@Orig.Example");

    // The server goes away under the running daemons: the mail waits
    // (TEMP), the line protocol answers the store's error; once the server
    // is back, both serve again without a restart.
    server.stop();
    EXPECT_EQ(a.map("forward dave@orig.example"), "TEMP An error occurred querying database");
    EXPECT_EQ(b.map("reverse " + by_a), "TEMP An error occurred querying database");
    EXPECT_EQ(a.line("forward dave@orig.example srs.example\n"),
              "ERROR: Address 'dave@orig.example' failed - An error occurred querying database");
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    // The data lived in memory only here (persistence off): what was made
    // before is gone, which is why the server needs appendonly (docs/stores.md).
    const std::string again = a.map("forward erin@orig.example");
    ASSERT_EQ(again.rfind("OK SRS0=", 0), 0u) << again;
    EXPECT_EQ(b.map("reverse " + again.substr(3)), "OK erin@orig.example");
}

// The reply rule of srs(1), REPLIES: what a bounce to an SRS address gets,
// by the command line, the line protocol and socketmap, with one secret and
// with two (the weeks after a rotation), the store up, without the entry,
// and gone while the daemons hold their connections. A failure of the
// store is never answered as a forged address, whichever secret is tried
// last.
TEST(StoreRedisProgram, TheReplyRule) {
    redis_test::Server server;
    START_REDIS(server);
    const std::string store = "--store=redis:" + server.socket();
    auto forwarded = [&](const std::string &secret, const std::string &sender) {
        const auto o = process::run({"--forward", "--secret=" + secret, "--alias=srs.example",
                                     store, sender});
        EXPECT_EQ(o.status, 255) << o.err;
        return o.out.substr(0, o.out.find('\n'));
    };
    const std::string by_old = forwarded("old", "alice@orig.example");
    const std::string by_new = forwarded("new", "bob@orig.example");
    const std::string gone = forwarded("old", "carol@orig.example");
    std::string forged = by_new;
    // A letter that differs in more than case (a case-only change still matches).
    forged[5] = (forged[5] == 'x' || forged[5] == 'X') ? 'y' : 'x';
    // The entry of `gone` leaves the store (an eviction, a restart without
    // persistence): its identifier is the last field of the local part.
    {
        const std::string local = gone.substr(0, gone.find('@'));
        std::string id = local.substr(local.rfind('=') + 1);
        for (char &c : id)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto client = server.client();
        const redis_test::Reply deleted = redis_test::command(client.get(), {"DEL", "srs:" + id});
        ASSERT_NE(deleted, nullptr);
        ASSERT_EQ(deleted->integer, 1) << "srs:" << id;
    }

    redis_test::TempDir one_dir, two_dir;
    Daemon one(one_dir.file(""), {"--secret=new", store});
    Daemon two(two_dir.file(""), {"--secret=new", "--secret=old", store});
    ASSERT_GT(one.pid(), 0) << one.start().err;
    ASSERT_GT(two.pid(), 0) << two.start().err;

    const std::string forged_text = "Hash verification failed (forged)";
    const std::string missing_text = "Database ID lookup failed";
    const std::string store_text = "An error occurred querying database";
    auto refused = [](const std::string &address, const std::string &message) {
        return "ERROR: Could not validate address '" + address + "' - " + message;
    };
    struct Case {
        const char *name;
        const Daemon &daemon;
        std::string address, line, map;
    };
    const Case up[] = {
        {"two secrets, made with the old", two, by_old, "alice@orig.example", "OK alice@orig.example"},
        {"two secrets, made with the new", two, by_new, "bob@orig.example", "OK bob@orig.example"},
        {"two secrets, forged", two, forged, refused(forged, forged_text), "NOTFOUND "},
        {"two secrets, entry missing", two, gone, refused(gone, missing_text), "NOTFOUND "},
        {"one secret, made with another", one, by_old, refused(by_old, forged_text), "NOTFOUND "},
    };
    const Case down[] = {
        {"two secrets, made with the old", two, by_old, refused(by_old, store_text),
         "TEMP " + store_text},
        {"two secrets, made with the new", two, by_new, refused(by_new, store_text),
         "TEMP " + store_text},
        {"one secret, made with it", one, by_new, refused(by_new, store_text), "TEMP " + store_text},
        // No hash matches: no store is asked, the bounce is refused.
        {"two secrets, forged", two, forged, refused(forged, forged_text), "NOTFOUND "},
        {"one secret, made with another", one, by_old, refused(by_old, forged_text), "NOTFOUND "},
    };
    auto check = [&](const Case &c) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.daemon.line("reverse " + c.address + "\n"), c.line);
        EXPECT_EQ(c.daemon.map("reverse " + c.address), c.map);
    };
    for (const Case &c : up)
        check(c);
    // The command line follows the same rule.
    const std::vector<std::string> two_secrets{"--reverse", "--secret=new", "--secret=old", store};
    auto one_shot = [&](const std::string &address) {
        std::vector<std::string> args = two_secrets;
        args.push_back(address);
        return process::run(args).out;
    };
    EXPECT_EQ(one_shot(by_old), "alice@orig.example\n");
    EXPECT_EQ(one_shot(gone), refused(gone, missing_text) + "\n");
    EXPECT_EQ(one_shot(forged), refused(forged, forged_text) + "\n");

    // The store goes away under the daemons, which hold connections to it.
    server.stop();
    for (const Case &c : down)
        check(c);
}

// SIGHUP while the store is down still retires the old secret: the new
// secrets take over at once, requests fail as the store's (TEMP) until it
// is back, and the daemon attaches it again by itself. A kept socketmap
// connection is closed after the reload, so that its client's next request
// meets the new secrets.
TEST(StoreRedisProgram, AReloadWhileTheStoreIsDownReplacesTheSecrets) {
    redis_test::Server server;
    START_REDIS(server);
    redis_test::TempDir dir;
    process::LogCapture log(dir.file("log"));
    const std::string secrets = dir.file("secrets");
    std::ofstream(secrets) << "old\n";
    chmod(secrets.c_str(), 0600);
    Daemon d(dir.file(""), {"--secretfile=" + secrets, "--store=redis:" + server.socket(),
                            "--syslog=" + dir.file("log")});
    ASSERT_GT(d.pid(), 0) << d.start().err;
    const std::string before = d.map("forward alice@orig.example");
    ASSERT_EQ(before.rfind("OK SRS0=", 0), 0u) << before;

    // A client that keeps its connection, as Postfix does.
    const int kept = peer::connect_to(dir.file("map"));
    ASSERT_GE(kept, 0);
    const std::string payload = "forward bob@orig.example";
    const std::string request = std::to_string(payload.size()) + ":" + payload + ",";
    ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char reply[512];
    pollfd p{kept, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    ASSERT_GT(read(kept, reply, sizeof reply), 0);

    server.stop();
    {
        std::ofstream(secrets + ".new") << "new\nold\n";
        chmod((secrets + ".new").c_str(), 0600);
        std::filesystem::rename(secrets + ".new", secrets);
    }
    kill(d.pid(), SIGHUP);
    EXPECT_NE(log.wait_for("reloaded: 2 secrets"), "");
    EXPECT_NE(log.wait_for("could not be attached to the new secrets"), "");
    // The kept connection is closed by its process.
    const auto rest = peer::read_all(kept, 30s);
    close(kept);
    EXPECT_TRUE(rest && rest->empty()) << (rest ? *rest : "(still open)");
    EXPECT_EQ(d.map("forward carol@orig.example"), "TEMP An error occurred querying database");
    const std::string failure = log.wait_for("store 'redis:" + server.socket() + "' failed");
    EXPECT_NE(failure.find("forward 'carol@orig.example'"), std::string::npos) << failure;

    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    // The next connection finds it back, and the daemon then takes it too.
    const std::string after = d.map("forward dave@orig.example");
    ASSERT_EQ(after.rfind("OK SRS0=", 0), 0u) << after;
    EXPECT_NE(log.wait_for("attached to the new secrets"), "");
    // Made with the new first secret: another daemon with only "new" reverses it.
    EXPECT_EQ(process::run({"--reverse", "--secret=new", "--store=redis:" + server.socket(),
                            after.substr(3)})
                  .out,
              "dave@orig.example\n");
}

// A Redis that evicts keys when it is full loses entries without a word:
// said at the start, on standard error and in the log.
TEST(StoreRedisProgram, AnEvictingRedisIsSaid) {
    redis_test::Server evicting(false, {"--maxmemory-policy", "allkeys-lru"});
    START_REDIS(evicting);
    redis_test::TempDir dir;
    process::LogCapture log(dir.file("log"));
    const std::string store = "--store=redis:" + evicting.socket();
    const std::string warning = "srs: warning: store 'redis:" + evicting.socket() +
                                "': the Redis server's maxmemory-policy is 'allkeys-lru', not "
                                "'noeviction': a full server evicts entries, and bounces to them "
                                "are lost\n";
    Daemon d(dir.file(""), {"--secret=s", store, "--syslog=" + dir.file("log")});
    ASSERT_GT(d.pid(), 0) << d.start().err;
    EXPECT_EQ(d.start().err, warning);
    EXPECT_NE(log.wait_for("maxmemory-policy is 'allkeys-lru'"), "");
    const auto one_shot = process::run({"--forward", "--secret=s", "--alias=srs.example", store,
                                        "a@orig.example"});
    EXPECT_EQ(one_shot.err, warning);

    // noeviction, Redis's default: nothing said.
    redis_test::Server keeping;
    START_REDIS(keeping);
    EXPECT_EQ(process::run({"--forward", "--secret=s", "--alias=srs.example",
                            "--store=redis:" + keeping.socket(), "a@orig.example"})
                  .err,
              "");
}

TEST(StoreRedisProgram, AnUnreachableRedisIsAStartUpError) {
    redis_test::TempDir dir;
    const auto o = process::run({"-d", "--socket=" + dir.file("sock"), "--secret=s",
                                 "--store=redis:" + dir.file("no-redis.sock")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("ERROR: Could not open store 'redis:" + dir.file("no-redis.sock") +
                              "': An error occurred querying database: ",
                          0),
              0u)
        << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("sock")));
}

// ---- Through Redis Sentinel ----------------------------------------------------

// What --store=redis-sentinel: and the settings of the Redis targets may
// be: the forms the command line refuses, and the settings the store
// refuses when it is opened, each with its reason.
TEST(StoreRedisProgram, SentinelStoreValues) {
    redis_test::TempDir dir;
    const std::string nowhere = dir.file("no-sentinel.sock");
    for (const std::string &value : std::vector<std::string>{
             "redis-sentinel:", "redis-sentinel:m", "redis-sentinel:@" + nowhere,
          "redis-sentinel:m@", "redis-sentinel:a b@" + nowhere, "redis-sentinel:m@localhost",
          "redis:m@localhost:6379"}) {
        SCOPED_TRACE(value);
        const auto o = process::run({"--forward", "--secret=s", "--alias=srs.example",
                                     "--store=" + value, "a@orig.example"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("ERROR: Invalid store '" + value + "'", 0), 0u) << o.err;
    }
    const std::string invalid = "One of the parameters passed was invalid: ";
    struct Case {
        std::string value, reason;
    };
    const Case cases[] = {
        {"redis-sentinel:m@" + nowhere + ",wait=x",
         invalid + "wait= takes a number of replicas, 0 to 100: wait=x"},
        {"redis-sentinel:m@" + nowhere + ",wait=101",
         invalid + "wait= takes a number of replicas, 0 to 100: wait=101"},
        {"redis:" + nowhere + ",timeout=0", invalid + "timeout= takes milliseconds, 1 to 600000: timeout=0"},
        {"redis:" + nowhere + ",sentinelauth=/f", invalid + "sentinelauth= is for redis-sentinel: stores"},
        {"redis:127.0.0.1:1,colour=red",
         invalid + "unknown setting (wait=, timeout=, sentinelauth=): colour=red"},
        {"redis-sentinel:m@" + nowhere + ",wait=1,timeout=300",
         "An error occurred querying database: no sentinel named the master m: connecting to " +
             nowhere + ": No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const auto o = process::run({"--forward", "--secret=s", "--alias=srs.example",
                                     "--store=" + c.value, "a@orig.example"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "ERROR: Could not open store '" + c.value + "': " + c.reason + "\n\n");
    }
}

// A socketmap client that keeps its connection, as Postfix does, and makes
// a new one when the daemon closed it.
class KeptMap {
  public:
    explicit KeptMap(std::string path) : path_(std::move(path)) {}
    ~KeptMap() {
        if (fd_ >= 0) close(fd_);
    }
    KeptMap(const KeptMap &) = delete;
    KeptMap &operator=(const KeptMap &) = delete;

    // The reply's payload, or "(no reply)".
    std::string ask(const std::string &request) {
        if (fd_ < 0 && (fd_ = peer::connect_to(path_)) < 0) return "(no reply)";
        const std::string netstring = std::to_string(request.size()) + ":" + request + ",";
        std::string got;
        if (send(fd_, netstring.data(), netstring.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(netstring.size())) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            char buf[1024];
            while (!complete(got) && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (!complete(got)) {
            close(fd_);
            fd_ = -1;
            return "(no reply)";
        }
        const std::size_t colon = got.find(':');
        return got.substr(colon + 1, got.size() - colon - 2);
    }

  private:
    // A whole netstring (a reply that is not one never is).
    static bool complete(const std::string &got) {
        const std::size_t colon = got.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 6) return false;
        std::size_t length = 0;
        for (std::size_t i = 0; i < colon; ++i) {
            if (got[i] < '0' || got[i] > '9') return false;
            length = length * 10 + static_cast<std::size_t>(got[i] - '0');
        }
        return got.size() == colon + 1 + length + 1 && got.back() == ',';
    }
    std::string path_;
    int fd_ = -1;
};

// What two daemons saw while the master died under them.
struct FailoverRun {
    long answered = 0;           // forwards answered OK
    long answered_after = 0;     // of them, after the sentinels named the new master
    long deferred = 0;           // requests answered TEMP
    long refused_in_flight = 0;  // reverses of answered addresses refused while running
    long lost = 0;               // answered addresses refused afterwards
    long wrong = 0;              // replies that are neither OK, TEMP nor NOTFOUND, or wrong senders
    std::chrono::milliseconds slowest{0};
    std::chrono::milliseconds failover{-1}; // the master's death to the next answered forward
    std::string first_wrong;
    bool daemons_went_on = false; // both still the processes that started
};

// Two daemons (two forwarding hosts: same secret, same Redis through three
// sentinels), each with a client that forwards and reverses without a
// pause, one over a kept socketmap connection, the other a new connection
// per request. The master is killed with SIGKILL after 100 answered
// forwards; the run goes on until the sentinels have promoted a replica
// and 100 more forwards were answered; then every address that was ever
// answered is reversed once more.
FailoverRun fail_over_under_two_daemons(const std::string &settings, std::string &trouble) {
    FailoverRun run;
    redis_test::ReplicatedSet set({.replicas = 2,
                                   .password = "data pw",
                                   .sentinel_password = "sentinel pw",
                                   .down_after_ms = 1000});
    if (!set.start(trouble)) return run;
    redis_test::TempDir dir;
    const std::string data_pw = dir.file("data-pw"), sentinel_pw = dir.file("sentinel-pw");
    std::ofstream(data_pw) << "data pw\n";
    std::ofstream(sentinel_pw) << "sentinel pw\n";
    const std::string store = "--store=redis-sentinel:" + std::string(redis_test::ReplicatedSet::name) +
                              "@" + set.sentinel_list() + ",timeout=1000,sentinelauth=" +
                              sentinel_pw + settings;
    const std::vector<std::string> options{"--secret=shared", store, "--storeauth=" + data_pw};

    // A one-shot forward and a reverse by another run of the program.
    std::vector<std::string> once = options;
    once.insert(once.end(), {"--forward", "--alias=srs.example", "Alice@Orig.Example"});
    const auto fwd = process::run(once);
    const std::string first = fwd.out.substr(0, fwd.out.find('\n'));
    std::vector<std::string> back = options;
    back.insert(back.end(), {"--reverse", first});
    if (process::run(back).out != "Alice@Orig.Example\n") {
        trouble = "one-shot through the sentinels: " + fwd.out + fwd.err;
        return run;
    }

    redis_test::TempDir a_dir, b_dir;
    Daemon a(a_dir.file(""), options);
    Daemon b(b_dir.file(""), options);
    if (a.pid() <= 0 || b.pid() <= 0) {
        trouble = "a daemon did not start: " + a.start().err + b.start().err;
        return run;
    }

    struct Made {
        std::string address, sender;
    };
    std::mutex lock;
    std::vector<Made> made[2]; // by daemon a, by daemon b
    std::atomic<bool> stop{false}, switched{false};
    std::atomic<long> answered{0}, answered_after{0}, deferred{0}, refused{0}, wrong{0},
        slowest_ms{0};
    std::atomic<long long> first_after_kill_ns{0};
    std::atomic<long long> killed_ns{0};
    std::string first_wrong;
    const auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto note_wrong = [&](const std::string &what) {
        const std::lock_guard<std::mutex> held(lock);
        if (wrong++ == 0) first_wrong = what;
    };
    const auto client = [&](int me, const std::function<std::string(const std::string &)> &ask) {
        for (long n = 0; !stop; ++n) {
            const std::string sender = "u" + std::to_string(me) + "." + std::to_string(n) + "@orig.example";
            const long long asked_ns = now_ns();
            auto t0 = std::chrono::steady_clock::now();
            const std::string reply = ask("forward " + sender);
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            long seen = slowest_ms;
            while (took.count() > seen && !slowest_ms.compare_exchange_weak(seen, took.count())) {
            }
            if (reply.rfind("OK SRS0=", 0) == 0) {
                ++answered;
                if (switched) ++answered_after;
                // The first forward asked after the master was gone.
                long long expected = 0;
                if (killed_ns != 0 && asked_ns > killed_ns)
                    first_after_kill_ns.compare_exchange_strong(expected, now_ns());
                const std::lock_guard<std::mutex> held(lock);
                made[me].push_back({reply.substr(3), sender});
            } else if (reply.rfind("TEMP ", 0) == 0) {
                ++deferred;
                // As a mail server would, try again a little later, rather
                // than fork a connection process per turn of a loop.
                std::this_thread::sleep_for(2ms);
            } else {
                note_wrong("forward " + sender + ": " + reply);
            }
            // The other daemon's latest address.
            Made other;
            {
                const std::lock_guard<std::mutex> held(lock);
                if (made[1 - me].empty()) continue;
                other = made[1 - me].back();
            }
            t0 = std::chrono::steady_clock::now();
            const std::string again = ask("reverse " + other.address);
            took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
            seen = slowest_ms;
            while (took.count() > seen && !slowest_ms.compare_exchange_weak(seen, took.count())) {
            }
            if (again == "OK " + other.sender) {
            } else if (again.rfind("TEMP ", 0) == 0) {
                ++deferred;
            } else if (again == "NOTFOUND ") {
                ++refused;
            } else {
                note_wrong("reverse " + other.address + ": " + again);
            }
        }
    };
    KeptMap kept(a_dir.file("map"));
    std::thread ta(client, 0, [&](const std::string &r) { return kept.ask(r); });
    std::thread tb(client, 1, [&](const std::string &r) { return b.map(r); });
    // Stops and joins the clients: when they have done their part, and on
    // every early return.
    const auto finish = [&] {
        stop = true;
        for (std::thread *t : {&ta, &tb})
            if (t->joinable()) t->join();
    };
    struct Finish {
        const std::function<void()> f;
        ~Finish() { f(); }
    } finally{finish};

    const int old_port = set.named_port();
    if (!redis_test::poll_until([&] { return answered >= 100; }, 60s)) {
        trouble = "fewer than 100 forwards answered in 60 s before the failover";
        return run;
    }
    redis_test::Server *master = set.at(old_port);
    if (master == nullptr) {
        trouble = "the sentinels name no master of the set";
        return run;
    }
    master->stop(); // SIGKILL, and reaped: gone
    killed_ns = now_ns();
    if (!redis_test::poll_until(
            [&] {
                const int port = set.named_port();
                return port != 0 && port != old_port && set.all_name(port);
            },
            60s)) {
        trouble = "the sentinels named no new master within 60 s\n" + set.logs();
        return run;
    }
    switched = true;
    if (!redis_test::poll_until([&] { return answered_after >= 100; }, 60s)) {
        trouble = "fewer than 100 forwards answered in the 60 s after the failover\n" + set.logs();
        return run;
    }
    finish();

    // Every address answered, reversed once more, by the daemon that did
    // not make it.
    KeptMap kept_a(a_dir.file("map")), kept_b(b_dir.file("map"));
    for (int by = 0; by < 2; ++by)
        for (const Made &m : made[by]) {
            std::string reply;
            for (int attempt = 0; attempt < 50; ++attempt) {
                reply = (by == 0 ? kept_b : kept_a).ask("reverse " + m.address);
                if (reply.rfind("TEMP ", 0) != 0) break;
            }
            if (reply == "NOTFOUND ")
                ++run.lost;
            else if (reply != "OK " + m.sender)
                note_wrong("reverse afterwards " + m.address + ": " + reply);
        }

    run.daemons_went_on = kill(a.pid(), 0) == 0 && kill(b.pid(), 0) == 0 &&
                          process::read_file(a_dir.file("pid")) == std::to_string(a.pid()) + "\n" &&
                          process::read_file(b_dir.file("pid")) == std::to_string(b.pid()) + "\n";
    run.answered = answered;
    run.answered_after = answered_after;
    run.deferred = deferred;
    run.refused_in_flight = refused;
    run.wrong = wrong;
    run.first_wrong = first_wrong;
    run.slowest = std::chrono::milliseconds(slowest_ms.load());
    if (first_after_kill_ns != 0)
        run.failover = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(first_after_kill_ns - killed_ns));
    return run;
}

// What a run says, as the test's output and its properties.
void report(const char *name, const FailoverRun &run) {
    std::printf("%s: %ld forwards answered (%ld after the failover), %ld requests deferred, "
                "failover %lld ms (the master's death to the next answered forward), slowest "
                "request %lld ms, %ld answered addresses refused while running, %ld lost\n",
                name, run.answered, run.answered_after, run.deferred,
                static_cast<long long>(run.failover.count()),
                static_cast<long long>(run.slowest.count()), run.refused_in_flight, run.lost);
    testing::Test::RecordProperty("answered", static_cast<int>(run.answered));
    testing::Test::RecordProperty("failover_ms", static_cast<int>(run.failover.count()));
    testing::Test::RecordProperty("slowest_ms", static_cast<int>(run.slowest.count()));
    testing::Test::RecordProperty("lost", static_cast<int>(run.lost + run.refused_in_flight));
}

#define START_SENTINELS()                                                                          \
    do {                                                                                           \
        if (const std::string missing = redis_test::ReplicatedSet::missing(); !missing.empty()) {  \
            if (redis_test::under_ci()) FAIL() << missing;                                         \
            GTEST_SKIP() << missing;                                                               \
        }                                                                                          \
    } while (0)

// The store's timeout (timeout=1000) and the scheduling of a busy machine:
// no request waits longer, failover or not.
constexpr auto request_bound = 1000ms + 2000ms;

// Answered means replicated (wait=1): the master dies, the daemons follow
// the new master without a restart, and not one address they answered,
// before, during or after the failover, is lost.
TEST(StoreRedisProgram, TwoDaemonsSurviveTheDeathOfTheMaster) {
    START_SENTINELS();
    std::string trouble;
    const FailoverRun run = fail_over_under_two_daemons(",wait=1", trouble);
    ASSERT_EQ(trouble, "");
    report("wait=1", run);
    EXPECT_EQ(run.wrong, 0) << run.first_wrong;
    EXPECT_TRUE(run.daemons_went_on);
    EXPECT_LT(run.slowest, request_bound);
    EXPECT_GT(run.failover.count(), 0);
    EXPECT_EQ(run.refused_in_flight, 0);
    EXPECT_EQ(run.lost, 0);
}

// The same without a wait: what was answered but not yet on a replica
// when the master died is lost; counted and said, not asserted (it
// depends on the timing of the kill).
TEST(StoreRedisProgram, TwoDaemonsThroughAFailoverWithoutWait) {
    START_SENTINELS();
    std::string trouble;
    const FailoverRun run = fail_over_under_two_daemons("", trouble);
    ASSERT_EQ(trouble, "");
    report("no wait", run);
    EXPECT_EQ(run.wrong, 0) << run.first_wrong;
    EXPECT_TRUE(run.daemons_went_on);
    EXPECT_LT(run.slowest, request_bound);
    EXPECT_GT(run.failover.count(), 0);
}

} // namespace
