// The Redis store through Redis Sentinel, against real redis-server and
// redis-sentinel processes that each test starts in folders of its own
// (tests/support/redis_sentinel.h): the master found through the
// sentinels, asked in turn; answered means replicated (WAIT); a failover
// followed without a new attach; and no call outlasting its timeout,
// whatever stalls. Without redis-server or redis-sentinel the tests skip;
// under CI (CI=true) they fail instead.
#include "srs_redis.h"

#include "redis_sentinel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using redis_test::command;
using redis_test::Reply;

constexpr const char *alias = "fwd.example";
constexpr const char *data_password = "data s3cret";
constexpr const char *sentinel_password = "sentinel s3cret";

struct HandleCloser {
    void operator()(srs_handle *h) const {
        srs_redis_detach(h);
        srs_close(h);
    }
};
using Handle = std::unique_ptr<srs_handle, HandleCloser>;

Handle open_handle() {
    return Handle(srs_open("secret", 6, 0, 0, 0));
}

struct Outcome {
    int rc;
    std::string text;
    bool untouched; // the buffer as it was
};

Outcome forward(srs_handle *h, const std::string &sender) {
    std::vector<char> buf(512, '#');
    const int rc = srs_forward(h, sender.c_str(), alias, buf.data(), 512);
    Outcome o{rc, SRS_IS_ERROR(rc) ? "" : buf.data(), true};
    for (const char c : buf)
        if (c != '#') o.untouched = false;
    return o;
}

Outcome reverse(srs_handle *h, const std::string &address) {
    std::vector<char> buf(512, '#');
    const int rc = srs_reverse(h, address.c_str(), buf.data(), 512);
    return {rc, SRS_IS_ERROR(rc) ? "" : buf.data(), false};
}

std::string key_of(const std::string &rewritten) {
    const std::string local = rewritten.substr(0, rewritten.rfind('@'));
    std::string id = local.substr(local.rfind('=') + 1);
    for (char &c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "srs:" + id;
}

// What a server holds under a key ("<none>" for nothing).
std::string stored(const redis_test::Server &server, const std::string &key) {
    const auto client = server.client();
    const Reply r = command(client.get(), {"GET", key});
    if (r == nullptr) return "<no reply>";
    return r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<none>";
}

std::string last_error(const Handle &h) {
    return srs_redis_last_error(h.get());
}

// A loopback TCP listener that never accepts: a connect to it succeeds (the
// kernel completes it into the backlog) and nothing is ever answered, as
// from a sentinel that hangs.
class Stalled {
  public:
    Stalled() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Stalled() { close(fd_); }
    Stalled(const Stalled &) = delete;
    Stalled &operator=(const Stalled &) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A master with one replica, both with a password, and three sentinels
// with one of their own; slow to call the master down (5 s), so that a
// master stopped for a moment on purpose is never failed over.
class RedisSentinel : public testing::Test {
  protected:
    RedisSentinel()
        : set({.replicas = 1,
               .password = data_password,
               .sentinel_password = sentinel_password,
               .down_after_ms = 5000}) {}

    void SetUp() override {
        if (const std::string missing = redis_test::ReplicatedSet::missing(); !missing.empty()) {
            if (redis_test::under_ci()) FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        std::string why;
        ASSERT_TRUE(set.start(why)) << why;
        data_file = file("data-password", std::string(data_password) + "\n");
        sentinel_file = file("sentinel-password", std::string(sentinel_password) + "\n");
    }

    std::string file(const std::string &name, const std::string &content) {
        const std::string path = dir.file(name);
        std::ofstream(path) << content;
        return path;
    }

    // Attached through the sentinels with both passwords; sentinels: the
    // set's list unless given.
    Handle attached(int timeout_ms, const std::string &sentinels = "") {
        Handle h = open_handle();
        const srs_redis_options options{nullptr, data_file.c_str(), timeout_ms};
        const int rc = srs_redis_attach_sentinel(
            h.get(), redis_test::ReplicatedSet::name,
            (sentinels.empty() ? set.sentinel_list() : sentinels).c_str(), &options,
            sentinel_file.c_str());
        EXPECT_EQ(rc, SRS_OK) << last_error(h);
        return h;
    }

    redis_test::Server &master() { return *set.servers()[0]; }
    redis_test::Server &replica() { return *set.servers()[1]; }

    redis_test::TempDir dir;
    redis_test::ReplicatedSet set;
    std::string data_file, sentinel_file;
};

// ---- Texts and settings ------------------------------------------------------

// What attach makes of its arguments, with nothing listening anywhere.
TEST(RedisSentinelAttach, TextsAndSettings) {
    const std::string nothing = "127.0.0.1:" + std::to_string(redis_test::free_port());
    std::string seventeen = "/s.sock";
    for (int i = 1; i < 17; ++i)
        seventeen += ",/s.sock";
    struct Case {
        const char *name;
        std::string sentinels;
        const char *password_file;
        int rc;
    };
    const std::string long_name(129, 'm');
    const std::string longest_name(128, 'm');
    const Case cases[] = {
        {nullptr, nothing, nullptr, SRS_BAD_PARAMETER},
        {"", nothing, nullptr, SRS_BAD_PARAMETER},
        {"with blank", nothing, nullptr, SRS_BAD_PARAMETER},
        {long_name.c_str(), nothing, nullptr, SRS_BAD_PARAMETER},
        {"m", "", nullptr, SRS_BAD_PARAMETER},
        {"m", "localhost", nullptr, SRS_BAD_PARAMETER},
        {"m", "/a.sock,", nullptr, SRS_BAD_PARAMETER},
        {"m", ",/a.sock", nullptr, SRS_BAD_PARAMETER},
        {"m", "/a.sock,,/b.sock", nullptr, SRS_BAD_PARAMETER},
        {"m", seventeen, nullptr, SRS_BAD_PARAMETER},
        {"m", nothing, "/nonexistent/password", SRS_BAD_PARAMETER},
        {"m", "/nonexistent/a.sock," + nothing + ",[::1]:1", nullptr, SRS_DB_ERROR},
        {longest_name.c_str(), seventeen.substr(8), nullptr, SRS_DB_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " @ " + c.sentinels);
        Handle h = open_handle();
        EXPECT_EQ(srs_redis_attach_sentinel(h.get(), c.name, c.sentinels.c_str(), nullptr,
                                            c.password_file),
                  c.rc);
        EXPECT_NE(last_error(h), "");
        EXPECT_EQ(h->use_database, 0u);
        EXPECT_EQ(srs_get_db_context(h.get()), nullptr);
    }
    // Every sentinel is asked, and each says why it did not answer.
    Handle h = open_handle();
    ASSERT_EQ(srs_redis_attach_sentinel(h.get(), "m", ("/nonexistent/a.sock," + nothing).c_str(),
                                        nullptr, nullptr),
              SRS_DB_ERROR);
    const std::string why = last_error(h);
    EXPECT_NE(why.find("no sentinel named the master m: "), std::string::npos) << why;
    EXPECT_NE(why.find("/nonexistent/a.sock: No such file"), std::string::npos) << why;
    EXPECT_NE(why.find(nothing + ": Connection refused"), std::string::npos) << why;

    EXPECT_EQ(srs_redis_attach_sentinel(nullptr, "m", "/x", nullptr, nullptr), SRS_BAD_HANDLE);
    EXPECT_EQ(srs_redis_set_wait(nullptr, 1), SRS_BAD_HANDLE);
    EXPECT_EQ(srs_redis_set_wait(h.get(), 1), SRS_DB_NOT_IN_USE);
}

// ---- The master found, and answered means replicated -------------------------

// The sentinels are asked in turn: one that is not there and one that
// hangs come first, and still the call finds the master well within its
// time. Forward and reverse go to the master; with a wait for one replica
// the replica holds every entry the moment the forward is answered, and a
// wait for more replicas than there are fails the forward, the mail to be
// deferred, within the call's time.
TEST_F(RedisSentinel, TheMasterThroughTheSentinelsAndAnsweredMeansReplicated) {
    constexpr int timeout_ms = 4000;
    Stalled stalled;
    const auto started = Clock::now();
    Handle h = attached(timeout_ms, dir.file("no-sentinel.sock") + "," + stalled.address() + "," +
                                        set.sentinel_list());
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(timeout_ms));
    EXPECT_STREQ(srs_redis_eviction_policy(h.get()), "noeviction"); // the master's
    EXPECT_EQ(last_error(h), "");

    const Outcome plain = forward(h.get(), "alice@example.org");
    ASSERT_EQ(plain.rc, SRS_OK) << last_error(h);
    EXPECT_EQ(stored(master(), key_of(plain.text)), "alice@example.org");
    EXPECT_EQ(reverse(h.get(), plain.text).text, "alice@example.org");

    EXPECT_EQ(srs_redis_set_wait(h.get(), -1), SRS_BAD_PARAMETER);
    EXPECT_EQ(srs_redis_set_wait(h.get(), SRS_REDIS_MAX_WAIT + 1), SRS_BAD_PARAMETER);
    ASSERT_EQ(srs_redis_set_wait(h.get(), 1), SRS_OK);
    for (int i = 0; i < 20; ++i) {
        const std::string sender = "bob" + std::to_string(i) + "@example.org";
        const Outcome replicated = forward(h.get(), sender);
        ASSERT_EQ(replicated.rc, SRS_OK) << last_error(h);
        EXPECT_EQ(stored(replica(), key_of(replicated.text)), sender);
    }

    ASSERT_EQ(srs_redis_set_wait(h.get(), 2), SRS_OK); // one replica only
    const auto asked = Clock::now();
    const Outcome refused = forward(h.get(), "carol@example.org");
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(timeout_ms + 2000));
    EXPECT_EQ(refused.rc, SRS_DB_ERROR);
    EXPECT_TRUE(refused.untouched);
    EXPECT_NE(last_error(h).find("WAIT at 127.0.0.1:" + std::to_string(master().port()) +
                                 ": 1 of 2 replicas acknowledged the entry within "),
              std::string::npos)
        << last_error(h);
    EXPECT_EQ(reverse(h.get(), plain.text).text, "alice@example.org"); // a reverse never waits
}

// The passwords: each side's own, read from files; a wrong one is the
// attach's error, saying where.
TEST_F(RedisSentinel, PasswordsOfTheMasterAndOfTheSentinels) {
    const std::string wrong = file("wrong", "not it\n");
    struct Case {
        const char *name;
        std::string data, sentinel;
        int rc;
        std::string reason;
    };
    const Case cases[] = {
        {"both right", data_file, sentinel_file, SRS_OK, ""},
        {"the sentinels' wrong", data_file, wrong, SRS_DB_ERROR, "AUTH at " + set.sentinel_list().substr(0, set.sentinel_list().find(','))},
        {"the sentinels' missing", data_file, "", SRS_DB_ERROR, "NOAUTH"},
        {"the master's wrong", wrong, sentinel_file, SRS_DB_ERROR, "AUTH at 127.0.0.1:" + std::to_string(master().port())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = open_handle();
        const srs_redis_options options{"pw", c.data.c_str(), 4000};
        EXPECT_EQ(srs_redis_attach_sentinel(h.get(), redis_test::ReplicatedSet::name,
                                            set.sentinel_list().c_str(), &options,
                                            c.sentinel.empty() ? nullptr : c.sentinel.c_str()),
                  c.rc);
        EXPECT_NE(last_error(h).find(c.reason), std::string::npos) << last_error(h);
        if (c.rc == SRS_OK) {
            const Outcome fwd = forward(h.get(), "dave@example.org");
            ASSERT_EQ(fwd.rc, SRS_OK) << last_error(h);
            EXPECT_EQ(reverse(h.get(), fwd.text).text, "dave@example.org");
        }
    }
}

// ---- Failover ------------------------------------------------------------------

// A failover by hand (SENTINEL FAILOVER: the replica promoted, the master
// left running until the sentinels make it a replica, some seconds later)
// under a handle whose connection goes to the old master: once the
// sentinels name the new master, the next forward goes there, not to the
// old master that still takes writes, and without a new attach; what was
// answered before (with a wait for the replica) reverses there; so in a
// process forked afterwards from the same handle.
TEST_F(RedisSentinel, AFailoverIsFollowedWithoutANewAttach) {
    Handle h = attached(4000);
    ASSERT_EQ(srs_redis_set_wait(h.get(), 1), SRS_OK);
    const Outcome before = forward(h.get(), "erin@example.org");
    ASSERT_EQ(before.rc, SRS_OK) << last_error(h);
    const auto used = Clock::now();

    {
        const auto c = set.sentinels()[0].client();
        const Reply r = command(c.get(), {"SENTINEL", "FAILOVER", redis_test::ReplicatedSet::name});
        ASSERT_TRUE(r != nullptr && r->type == REDIS_REPLY_STATUS) << (r ? r->str : "no reply");
    }
    ASSERT_TRUE(redis_test::poll_until([&] { return set.all_name(replica().port()); }, 60s))
        << set.logs();
    // The store asks the sentinels about a kept connection once a second.
    std::this_thread::sleep_until(used + 1100ms);

    ASSERT_EQ(srs_redis_set_wait(h.get(), 0), SRS_OK); // the new master may have no replica yet
    const Outcome after = forward(h.get(), "frank@example.org");
    ASSERT_EQ(after.rc, SRS_OK) << last_error(h);
    EXPECT_EQ(stored(replica(), key_of(after.text)), "frank@example.org");
    EXPECT_EQ(reverse(h.get(), before.text).text, "erin@example.org");

    const std::string out = dir.file("child");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const Outcome fwd = forward(h.get(), "grace@example.org");
        std::ofstream(out) << fwd.rc << " " << stored(replica(), key_of(fwd.text)) << " "
                           << reverse(h.get(), before.text).text;
        srs_redis_detach(h.get());
        _exit(0);
    }
    ASSERT_TRUE(redis_test::wait_child(pid, 60s).has_value());
    std::ifstream in(out);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "0 grace@example.org erin@example.org");
}

// ---- Time limits -----------------------------------------------------------------

// Whatever stalls, a call takes at most its timeout: the master stopped
// (SIGSTOP), a replica that never acknowledges under a wait; the call
// fails (the mail is deferred) and says why. Every sentinel stopped, with
// the connection to the master lost, costs time but no failure: the master
// they named last is used while it answers as master. After each stall
// the next call succeeds without a new attach.
TEST_F(RedisSentinel, NoCallOutlastsItsTimeout) {
    constexpr int timeout_ms = 1200;
    // Scheduling on a busy machine, not the store's waiting.
    constexpr auto slack = 1500ms;
    struct Case {
        const char *name;
        int wait;
        std::vector<pid_t> stopped;
        bool drop_connection; // the master closes the handle's connection first
        int rc;
        std::string reason;
    };
    std::vector<pid_t> sentinel_pids;
    for (auto &s : set.sentinels())
        sentinel_pids.push_back(s.pid());
    const std::string at_master = "127.0.0.1:" + std::to_string(master().port());
    const Case cases[] = {
        {"the master", 0, {master().pid()}, false, SRS_DB_ERROR,
         "SET at " + at_master + ": no answer within"},
        {"the sentinels", 0, sentinel_pids, true, SRS_OK, ""},
        {"the replica, under a wait", 1, {replica().pid()}, false, SRS_DB_ERROR,
         "WAIT at " + at_master + ": 0 of 1 replicas acknowledged the entry"},
    };
    Handle h = attached(timeout_ms);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(srs_redis_set_wait(h.get(), c.wait), SRS_OK);
        ASSERT_EQ(forward(h.get(), "heidi@example.org").rc, SRS_OK) << last_error(h);
        if (c.drop_connection) {
            const auto client = master().client();
            command(client.get(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        }
        for (const pid_t pid : c.stopped)
            kill(pid, SIGSTOP);
        const auto asked = Clock::now();
        const Outcome stalled = forward(h.get(), "ivan@example.org");
        const auto took = Clock::now() - asked;
        for (const pid_t pid : c.stopped)
            kill(pid, SIGCONT);
        EXPECT_EQ(stalled.rc, c.rc) << last_error(h);
        EXPECT_LT(took, std::chrono::milliseconds(timeout_ms) + slack);
        EXPECT_NE(last_error(h).find(c.reason), std::string::npos) << last_error(h);

        const Outcome after = forward(h.get(), "judy@example.org");
        ASSERT_EQ(after.rc, SRS_OK) << last_error(h);
        EXPECT_EQ(reverse(h.get(), after.text).text, "judy@example.org");
    }
}

} // namespace
