// The program's database mode with the Redis store, against a real
// redis-server started by the test: one-shot runs, two daemons that share
// secrets and one Redis (as two forwarding hosts would) reversing each
// other's addresses over both protocols, and the server failing under a
// running daemon.
#include "oracle.h"
#include "process.h"
#include "redis_server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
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

} // namespace
