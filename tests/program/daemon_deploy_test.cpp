// The daemon as an administrator deploys it, run as a separate process:
// clients that connect without blocking, the descriptors its processes
// hold, the user it runs as, the cap on connection processes, SIGHUP,
// SIGTERM with a request in flight, reused milter processes, and its
// syslog lines, read from a datagram socket of the test's own (no system
// logger needed).
//
// Every daemon is started with --pidfile= in a private directory and
// killed by process id when its test ends.
#include "oracle.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kNotSrs = "Address is not a SRS address";
const std::string kForged = "Hash verification failed (forged)";
const std::string kExpired = "Time stamp expired";

std::string reverse_error(const std::string &address, const std::string &message) {
    return "ERROR: Could not validate address '" + address + "' - " + message + "\n";
}

// The SRS0 address a forwarder with `secret` makes of local@domain today.
std::string srs0(std::string_view secret, const std::string &stamp, const std::string &local,
                 const std::string &domain, const std::string &alias = "fwd.example") {
    const std::string hash =
        oracle::hash_text(secret, oracle::lower(stamp + domain + local)).substr(0, 6);
    return "SRS0=" + hash + "=" + stamp + "=" + domain + "=" + local + "@" + alias;
}

using process::LogCapture;

// Generous: the daemon forks and signals on a machine that may be busy.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s) {
    return peer::wait_until(condition, limit);
}

// Fields of /proc/PID/status, such as "Uid:".
std::string status_field(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return line.substr(name.size());
    return {};
}

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Children of a process that still run (not zombies).
std::vector<pid_t> live_children(pid_t parent) {
    return peer::children_where(parent, [](char state) { return state != 'Z'; });
}

// What a process's descriptors point at ("/dev/null", "socket:[123]", ...).
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(entry.path().filename().string() + " -> " +
                      std::filesystem::read_symlink(entry.path(), ec).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A private directory (mode 0755, so that a daemon run as another user
// can reach what is in it), removed at the end.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/srs-deploy-XXXXXX";
        path_ = mkdtemp(name);
        chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const std::string &content, mode_t mode = 0600) const {
        const std::string path = path_ + "/" + name;
        // Replaced, not rewritten in place: as an administrator does with mv.
        const std::string temporary = path + ".new";
        std::ofstream(temporary, std::ios::binary) << content;
        chmod(temporary.c_str(), mode);
        std::filesystem::rename(temporary, path);
        return path;
    }

  private:
    std::string path_;
};

// `srs -d` with its socket, PID file and log in a private directory and the
// given further arguments. pid() is the daemon's process id from its PID
// file, -1 when it did not start.
class Deployed {
  public:
    Deployed(const TempDir &dir, std::vector<std::string> args)
        : socket_(dir.path() + "/sock"), pid_file_(dir.path() + "/srs.pid") {
        std::vector<std::string> all{"-d", "--socket=" + socket_, "--pidfile=" + pid_file_,
                                     "--syslog=" + dir.path() + "/log"};
        all.insert(all.end(), args.begin(), args.end());
        start_ = process::run(all);
        if (start_.status == 0) pid_ = std::stoi(process::read_file(pid_file_));
    }
    ~Deployed() {
        if (pid_ > 0) {
            for (const pid_t child : live_children(pid_))
                kill(child, SIGKILL);
            kill(pid_, SIGKILL);
        }
    }
    Deployed(const Deployed &) = delete;
    Deployed &operator=(const Deployed &) = delete;

    pid_t pid() const { return pid_; }
    void forget() { pid_ = -1; }
    const process::Outcome &start() const { return start_; }
    const std::string &socket() const { return socket_; }
    const std::string &pid_file() const { return pid_file_; }
    std::optional<std::string> ask(const std::string &request) const {
        return peer::ask(socket_, request);
    }

  private:
    std::string socket_, pid_file_;
    process::Outcome start_;
    pid_t pid_ = -1;
};

std::string shown(const std::optional<std::string> &reply) {
    return reply ? *reply : "(no reply)";
}

// A connection that has sent nothing yet: it holds a connection process.
int hold_connection(const std::string &path) {
    return peer::connect_to(path);
}

// Sends the request on a held connection and reads the reply.
std::optional<std::string> finish(int fd, const std::string &request) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    auto reply = peer::read_all(fd, 30s);
    close(fd);
    return reply;
}

// ---- Clients that do not wait --------------------------------------------------

// Mail servers connect without blocking: every one of 64 clients that
// connect at the same moment must get through at once and be answered.
TEST(DaemonBacklog, SixtyFourNonBlockingClientsAreAllServed) {
    TempDir dir;
    Deployed d(dir, {"--secret=s3cret"});
    ASSERT_GT(d.pid(), 0) << d.start().out << d.start().err;
    constexpr int kClients = 64;
    std::atomic<int> refused{0};
    std::vector<std::optional<std::string>> replies(kClients);
    std::barrier together(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, d.socket().c_str(), sizeof a.sun_path - 1);
            together.arrive_and_wait();
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                ++refused;
                close(fd);
                return;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            replies[static_cast<std::size_t>(i)] = finish(fd, "reverse a@b\n");
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(refused, 0) << "connects that failed at once (EAGAIN)";
    for (const auto &reply : replies)
        EXPECT_EQ(shown(reply), reverse_error("a@b", kNotSrs));
}

// ---- Descriptors ----------------------------------------------------------------

TEST(DaemonDescriptors, ProcessesHoldOnlyWhatTheyNeed) {
    TempDir dir;
    // A descriptor the starting process inherits from its parent, as from
    // a careless shell.
    const std::string leaked_path = dir.path() + "/leaked";
    std::ofstream(leaked_path) << "x";
    const int leaked = open(leaked_path.c_str(), O_RDONLY); // no O_CLOEXEC: inherited
    ASSERT_GE(leaked, 3);
    Deployed d(dir, {"--secret=s3cret"});
    close(leaked);
    ASSERT_GT(d.pid(), 0);

    for (const std::string &fd : descriptors(d.pid()))
        EXPECT_EQ(fd.find(leaked_path), std::string::npos) << "the daemon holds " << fd;

    const int held = hold_connection(d.socket());
    ASSERT_GE(held, 0);
    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] { return (children = live_children(d.pid())).size() == 1; }));
    // The standard streams and the connection: nothing else, once the new
    // process has let go of what it had from the daemon (it may not have
    // run yet when it is first seen).
    std::vector<std::string> fds;
    EXPECT_TRUE(eventually([&] { return (fds = descriptors(children.front())).size() == 4; }));
    ASSERT_EQ(fds.size(), 4u) << testing::PrintToString(fds);
    EXPECT_EQ(fds[0], "0 -> /dev/null");
    EXPECT_EQ(fds[1].rfind("1 -> ", 0), 0u);
    EXPECT_EQ(fds[2].rfind("2 -> ", 0), 0u);
    EXPECT_NE(fds[3].find(" -> socket:["), std::string::npos) << fds[3];
    EXPECT_EQ(shown(finish(held, "reverse a@b\n")), reverse_error("a@b", kNotSrs));
}

// ---- The user it runs as ------------------------------------------------------

TEST(DaemonUser, RunsAsTheGivenUserAndGivesItTheSocket) {
    if (geteuid() != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "CI runs the tests as root; this one needs it";
        GTEST_SKIP() << "needs root (the daemon is started as root and switches to 'nobody')";
    }
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user 'nobody' here";
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    // Read as root at the start: nobody could not read this file.
    const std::string secrets = dir.file("secrets", "s3cret\n", 0600);
    const mode_t umask_before = umask(007); // the mail server's group may connect
    Deployed d(dir, {"--secretfile=" + secrets, "--user=nobody"});
    umask(umask_before);
    ASSERT_GT(d.pid(), 0) << d.start().out << d.start().err;

    EXPECT_EQ(words(status_field(d.pid(), "Uid:")), std::vector<std::string>(4, uid));
    EXPECT_EQ(words(status_field(d.pid(), "Gid:")), std::vector<std::string>(4, gid));
    for (const std::string &group : words(status_field(d.pid(), "Groups:")))
        EXPECT_NE(group, "0") << "still in root's group";
    EXPECT_EQ(status_field(d.pid(), "CapEff:"), "\t0000000000000000");
    struct stat st {};
    ASSERT_EQ(stat(d.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nobody->pw_gid);

    const auto [reply, stamp] = oracle::on_one_day([&] { return d.ask("forward a@b.example fwd.example\n"); });
    EXPECT_EQ(shown(reply), srs0("s3cret", stamp, "a", "b.example") + "\n");
    // A mail server's user in the socket's group may connect, another may not.
    auto connects_as = [&](std::vector<gid_t> groups) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(54321) != 0 ||
                setuid(54321) != 0)
                _exit(2);
            const int fd = peer::connect_to(d.socket());
            _exit(fd >= 0 ? 0 : 1);
        }
        return child > 0 ? process::wait_for(child, 30s) : -1;
    };
    EXPECT_EQ(connects_as({nobody->pw_gid}), 0) << "a member of the socket's group";
    EXPECT_EQ(connects_as({}), 1) << "a user outside the socket's group";

    // SIGHUP reads the file again as nobody, who cannot: the daemon says
    // why and keeps the secrets it has.
    dir.file("secrets", "other\n", 0600);
    kill(d.pid(), SIGHUP);
    EXPECT_NE(log.wait_for("reload failed").find("Permission denied"), std::string::npos);
    const auto [again, stamp2] = oracle::on_one_day([&] { return d.ask("forward a@b.example fwd.example\n"); });
    EXPECT_EQ(shown(again), srs0("s3cret", stamp2, "a", "b.example") + "\n");
    // Readable by nobody, it is read.
    chown(secrets.c_str(), nobody->pw_uid, nobody->pw_gid);
    kill(d.pid(), SIGHUP);
    EXPECT_NE(log.wait_for("reloaded: 1 secrets"), "");
    const auto [third, stamp3] = oracle::on_one_day([&] { return d.ask("forward a@b.example fwd.example\n"); });
    EXPECT_EQ(shown(third), srs0("other", stamp3, "a", "b.example") + "\n");
}

// ---- The cap on connection processes --------------------------------------------

// At the cap, a waiting client gets the place of the connection whose own
// client has waited longest without a whole request (idle, or trickling):
// that one is closed unanswered, the waiting ones are all served, and there
// are never more connection processes than the cap.
TEST(DaemonCap, WaitingClientsTakeThePlaceOfIdleOnes) {
    TempDir dir;
    Deployed d(dir, {"--secret=s3cret", "--maxchildren=3"});
    ASSERT_GT(d.pid(), 0);
    constexpr int kHeld = 3, kWaiting = 12;
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i)
        held.push_back(hold_connection(d.socket()));
    ASSERT_TRUE(eventually([&] { return live_children(d.pid()).size() == kHeld; }));
    // One of them has begun a request and stopped: as idle as the others.
    ASSERT_EQ(send(held[0], "reverse a@", 10, MSG_NOSIGNAL), 10);

    std::atomic<int> answered{0};
    std::atomic<std::size_t> most{0};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most.load(), live_children(d.pid()).size());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.emplace_back([&] {
            if (shown(peer::ask(d.socket(), "reverse a@b\n")) == reverse_error("a@b", kNotSrs))
                ++answered;
        });
    for (auto &t : waiting)
        t.join();
    done = true;
    watcher.join();
    EXPECT_EQ(answered, kWaiting);
    EXPECT_LE(most, static_cast<std::size_t>(kHeld)) << "more connection processes than the cap";
    // The held ones were closed for them, without a reply.
    for (const int fd : held) {
        const auto reply = finish(fd, "b\n");
        EXPECT_TRUE(!reply || reply->empty()) << *reply;
    }
}

// A socketmap client that sends requests and never reads the replies is
// cut off once a reply cannot be sent within the send limit (10 s): it
// cannot hold a connection process, nor the only one, for longer.
TEST(DaemonCap, AClientThatTakesNoRepliesIsCutOff) {
    TempDir dir;
    const std::string map = dir.path() + "/map";
    Deployed d(dir, {"--secret=s3cret", "--maxchildren=1", "--socketmap=" + map,
                     "--alias=srs.example"});
    ASSERT_GT(d.pid(), 0) << d.start().err;
    const int greedy = peer::connect_to(map);
    ASSERT_GE(greedy, 0);
    const std::string one = "forward someone@orig.example";
    std::string requests;
    for (int i = 0; i < 4000; ++i)
        requests += std::to_string(one.size()) + ":" + one + ",";
    // Sent without waiting: what the socket takes; the rest is not needed.
    const int flags = fcntl(greedy, F_GETFL);
    fcntl(greedy, F_SETFL, flags | O_NONBLOCK);
    ASSERT_GT(send(greedy, requests.data(), requests.size(), MSG_NOSIGNAL), 0);
    ASSERT_TRUE(eventually([&] { return live_children(d.pid()).size() == 1; }));
    // Another client is served once that process gave up (the send limit
    // and a margin for a busy machine).
    EXPECT_EQ(peer::socketmap_ask(map, "reverse a@b.example", 60s), "NOTFOUND ");
    close(greedy);
}

// ---- Signals ----------------------------------------------------------------------

TEST(DaemonSignals, HangupReadsTheSecretsFilesAgain) {
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    const std::string secrets = dir.file("secrets", "old\n");
    // A relative name: read again from the same directory.
    const std::string relative = std::filesystem::relative(secrets).string();
    Deployed d(dir, {"--secretfile=" + relative, "--secret=fixed"});
    ASSERT_GT(d.pid(), 0) << d.start().err;
    EXPECT_NE(log.wait_for("started"), "");

    auto forward = [&] {
        return oracle::on_one_day([&] { return d.ask("forward a@b.example fwd.example\n"); });
    };
    const auto [by_old, stamp] = forward();
    EXPECT_EQ(shown(by_old), srs0("old", stamp, "a", "b.example") + "\n");

    // A new first secret, the old one kept for reversing.
    dir.file("secrets", "new\nold\n");
    kill(d.pid(), SIGHUP);
    EXPECT_NE(log.wait_for("reloaded: 3 secrets"), "");
    const auto [by_new, stamp2] = forward();
    EXPECT_EQ(shown(by_new), srs0("new", stamp2, "a", "b.example") + "\n");
    const std::string old_address = by_old->substr(0, by_old->size() - 1);
    EXPECT_EQ(shown(d.ask("reverse " + old_address + "\n")), "a@b.example\n");

    // A file that cannot serve keeps the secrets the daemon has. A FIFO is
    // refused without waiting for a writer: the daemon goes on serving.
    const std::pair<std::string, std::function<void()>> broken[] = {
        {"NUL byte", [&] { dir.file("secrets", std::string("x\0y\n", 4)); }},
        {"No such file", [&] { std::filesystem::remove(secrets); }},
        {"it is not a regular file", [&] { std::filesystem::create_directory(secrets); }},
        {"it is not a regular file", [&] {
             std::filesystem::remove(secrets);
             mkfifo(secrets.c_str(), 0600);
         }},
    };
    for (const auto &[reason, breaking] : broken) {
        SCOPED_TRACE(reason);
        breaking();
        kill(d.pid(), SIGHUP);
        EXPECT_NE(log.wait_for("reload failed, serving with the old secrets").find(reason),
                  std::string::npos);
        const auto [still, stamp3] = forward();
        EXPECT_EQ(shown(still), srs0("new", stamp3, "a", "b.example") + "\n");
    }
}

TEST(DaemonSignals, TerminateFinishesTheRequestInFlightAndEndsInOrder) {
    // This process adopts the daemon when its starting process ends, so
    // that the daemon's exit status can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    Deployed d(dir, {"--secret=s3cret"});
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_GT(d.pid(), 0);

    const int in_flight = hold_connection(d.socket());
    ASSERT_TRUE(eventually([&] { return live_children(d.pid()).size() == 1; }));
    ASSERT_EQ(send(in_flight, "reverse a@", 10, MSG_NOSIGNAL), 10);
    kill(d.pid(), SIGTERM);
    // It stops accepting at once and removes its socket...
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(d.socket()); }));
    EXPECT_EQ(peer::connect_to(d.socket()), -1);
    // ... while the request in flight gets its whole reply.
    EXPECT_EQ(shown(finish(in_flight, "b\n")), reverse_error("a@b", kNotSrs));

    int status = -1;
    pid_t waited = 0;
    eventually([&] { return (waited = waitpid(d.pid(), &status, WNOHANG)) != 0; });
    if (waited == d.pid()) d.forget();
    ASSERT_TRUE(WIFEXITED(status)) << "the daemon did not end by itself within 30 s";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(d.pid_file()));
    EXPECT_NE(log.wait_for("ended"), "");
}

// A socket that another daemon bound at the path in the meantime is not
// removed by the one that ends.
TEST(DaemonSignals, TerminateLeavesASuccessorsSocket) {
    TempDir dir;
    Deployed first(dir, {"--secret=first"});
    ASSERT_GT(first.pid(), 0);
    const std::string path = first.socket();
    // The successor takes the PID file's path over too.
    process::Outcome started = process::run({"-d", "--socket=" + path, "--secret=second",
                                             "--pidfile=" + first.pid_file()});
    ASSERT_EQ(started.status, 0);
    // The takeover is said, with the process that no longer serves there.
    EXPECT_NE(started.err.find("srs: took over the socket '" + path + "' from process " +
                               std::to_string(first.pid()) +
                               ", which still runs but is no longer reached there\n"),
              std::string::npos)
        << started.err;
    const pid_t second = std::stoi(process::read_file(first.pid_file()));
    ASSERT_NE(second, first.pid());
    kill(first.pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return kill(first.pid(), 0) != 0 || status_field(first.pid(), "State:").find('Z') != std::string::npos; }));
    // The first leaves the successor's socket and PID file alone.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(peer::listener_pid(path), second);
    EXPECT_EQ(process::read_file(first.pid_file()), std::to_string(second) + "\n");
    kill(second, SIGKILL);
}

// A second start on the path of a running daemon that fails part way
// leaves it serving there, with its PID file as it was; one that succeeds
// takes the path over.
TEST(DaemonStart, AFailedSecondStartLeavesTheRunningDaemonAlone) {
    TempDir dir;
    Deployed first(dir, {"--secret=first"});
    ASSERT_GT(first.pid(), 0) << first.start().err;
    const std::string pid_text = process::read_file(first.pid_file());
    // (A start that fails later, at its store, with the daemon's own PID
    // file named: StoreProgram.AFailedSecondStartAtTheStoreLeavesTheRunningDaemonAlone.)
    const std::vector<std::vector<std::string>> failing = {
        // The PID file cannot be written: after the socket was bound.
        {"--pidfile=" + dir.path() + "/missing/srs.pid"},
        // Its path is a directory: found once the daemon process serves,
        // before anything is moved.
        {"--pidfile=" + dir.path()},
    };
    for (const auto &extra : failing) {
        SCOPED_TRACE(extra.back());
        std::vector<std::string> args{"-d", "--socket=" + first.socket(), "--secret=second"};
        args.insert(args.end(), extra.begin(), extra.end());
        const process::Outcome second = process::run(args);
        EXPECT_EQ(second.status, 1) << second.out << second.err;
        EXPECT_EQ(peer::listener_pid(first.socket()), first.pid());
        EXPECT_EQ(shown(first.ask("forward a@b.example fwd.example\n")).rfind("SRS0=", 0), 0u);
        EXPECT_EQ(process::read_file(first.pid_file()), pid_text);
    }
    // Nothing of the failed starts is left beside the path.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".srs-", 0), std::string::npos)
            << entry.path();
}

// ---- Reused milter processes ---------------------------------------------------------

// The MTA's side of a milter connection, as Postfix speaks it: protocol 6,
// every action and every step offered (so MAIL and RCPT go unanswered).
class MilterClient {
  public:
    explicit MilterClient(const std::string &path) : fd_(peer::connect_to(path)) {
        const timeval limit{30, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~MilterClient() { end(); }
    MilterClient(const MilterClient &) = delete;
    MilterClient &operator=(const MilterClient &) = delete;

    // The option negotiation; whether the filter answered it.
    bool negotiate() {
        return put('O', number(6) + number(0x1ff) + number(0x1fffff)) && take().first == 'O';
    }
    // One message from `sender` to list@fwd.example: the new sender the end
    // of the message is answered with ("(none)" when it is not changed,
    // "(no reply)" when a reply is missing).
    std::string message(const std::string &sender) {
        if (!put_bytes(message_bytes(sender, {"list@fwd.example"}))) return "(no reply)";
        return change();
    }
    // The packets of a message from `sender` to `recipients`, framed.
    static std::string message_bytes(const std::string &sender,
                                     const std::vector<std::string> &recipients) {
        std::string bytes = packet('M', "<" + sender + ">" + std::string(1, '\0'));
        for (const std::string &r : recipients)
            bytes += packet('R', "<" + r + ">" + std::string(1, '\0'));
        return bytes + packet('E', "");
    }
    // Sends bytes as they are (a part of a packet, or several).
    bool put_bytes(const std::string &bytes) {
        return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
    }
    // The reply to the end of a message, as message() says it.
    std::string change() {
        const auto [command, data] = take();
        if (command == 'c') return "(none)";
        if (command != 'e' || data.size() < 3 || take().first != 'c') return "(no reply)";
        return data.substr(1, data.size() - 3); // without "<", ">" and the NUL
    }
    // Whether the filter closed the connection (its end seen within the
    // read bound, with no reply before it).
    bool closed_by_filter() {
        char byte;
        return fd_ >= 0 && recv(fd_, &byte, 1, 0) == 0;
    }
    // Quits and closes.
    void end() {
        if (fd_ < 0) return;
        put('Q', "");
        close(fd_);
        fd_ = -1;
    }

  private:
    static std::string number(std::uint32_t n) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((n >> shift) & 0xff);
        return out;
    }
    static std::string packet(char command, const std::string &data) {
        return number(static_cast<std::uint32_t>(data.size() + 1)) + command + data;
    }
    bool put(char command, const std::string &data) { return put_bytes(packet(command, data)); }
    // One reply packet: its command (0 when none came) and data.
    std::pair<char, std::string> take() {
        while (buffer_.size() < 5 || buffer_.size() < 4 + length()) {
            char chunk[512];
            const ssize_t got = fd_ >= 0 ? recv(fd_, chunk, sizeof chunk, 0) : -1;
            if (got <= 0) return {0, {}};
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
        const std::size_t size = 4 + length();
        std::pair<char, std::string> reply{buffer_[4], buffer_.substr(5, size - 5)};
        buffer_.erase(0, size);
        return reply;
    }
    std::size_t length() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 4; ++i)
            n = (n << 8) | static_cast<unsigned char>(buffer_[i]);
        return n;
    }
    int fd_;
    std::string buffer_;
};

// A connection process idle between milter connections: asleep in the
// wait for the next one (what /proc says it waits in). False when that
// cannot be read here.
bool idle_at_listener(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_epoll_pwait;
}

bool can_see_waits() {
    return std::ifstream("/proc/self/syscall").good();
}

// The SRS address a milter with `secret` makes of local@orig.example for
// list@fwd.example, today; the milter's reply, and the stamp.
std::pair<std::string, std::string> milter_forward(MilterClient &c, const std::string &local) {
    return oracle::on_one_day([&] { return c.message(local + "@orig.example"); });
}

// A daemon with a milter socket: `srs -d --milter=...` in a private
// directory, forwarding fwd.example under srs.fwd.example.
std::vector<std::string> milter_options(const TempDir &dir, std::vector<std::string> more) {
    std::vector<std::string> args{"--milter=" + dir.path() + "/milter", "--alias=srs.example",
                                  "--forward-domain=fwd.example:srs.fwd.example"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One process serves milter connection after milter connection: the
// daemon forks once, and the process that served the first (its pid in
// the log line of each rewrite) serves the others, each with its own
// rewrite.
TEST(MilterReuse, OneProcessServesConnectionAfterConnection) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    Deployed d(dir, milter_options(dir, {"--secret=s3cret", "--verbose"}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    std::set<std::string> served_by;
    pid_t first = -1;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string local = "user" + std::to_string(i);
        MilterClient c(dir.path() + "/milter");
        ASSERT_TRUE(c.negotiate());
        const auto [changed, stamp] = milter_forward(c, local);
        EXPECT_EQ(changed, srs0("s3cret", stamp, local, "orig.example", "srs.fwd.example"));
        c.end();
        const std::string line = log.wait_for("forward '" + local + "@orig.example' to");
        const auto open = line.find(" srs[");
        ASSERT_NE(open, std::string::npos) << line;
        served_by.insert(line.substr(open, line.find(']', open) - open));
        // Before the next connection, the process is back at its listener
        // (otherwise the daemon, which watches the listener while no
        // process is idle, might well take the next one itself).
        std::vector<pid_t> children;
        ASSERT_TRUE(eventually([&] { return (children = live_children(d.pid())).size() == 1; }));
        if (first < 0) first = children.front();
        EXPECT_EQ(children.front(), first);
        ASSERT_TRUE(eventually([&] { return idle_at_listener(first); }));
    }
    EXPECT_EQ(served_by.size(), 1u) << testing::PrintToString(served_by);
}

// After a reload no connection is served with the old secret. A process
// with a connection open during the reload keeps it, and the old secret,
// to its end (an SMTP session is not cut), but accepts no other: the next
// connection gets a new process with the new secret. That one, idle with
// no connection at the next reload, ends at once; the first ends after
// its connection instead of waiting for another.
TEST(MilterReuse, AfterAReloadNewConnectionsGetTheNewSecret) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    const std::string secrets = dir.file("secrets", "old\n");
    Deployed d(dir, milter_options(dir, {"--secretfile=" + secrets}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    const std::string milter = dir.path() + "/milter";
    {
        MilterClient c(milter);
        ASSERT_TRUE(c.negotiate());
        const auto [changed, stamp] = milter_forward(c, "before");
        EXPECT_EQ(changed, srs0("old", stamp, "before", "orig.example", "srs.fwd.example"));
    }
    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] {
        return (children = live_children(d.pid())).size() == 1 && idle_at_listener(children[0]);
    }));
    const pid_t in_session = children.front();
    // A session in progress: the idle process takes it.
    MilterClient session(milter);
    ASSERT_TRUE(session.negotiate());
    EXPECT_EQ(live_children(d.pid()), std::vector<pid_t>{in_session});

    auto gone = [&](pid_t pid) {
        const auto now = live_children(d.pid());
        return std::find(now.begin(), now.end(), pid) == now.end();
    };
    dir.file("secrets", "new\nold\n");
    kill(d.pid(), SIGHUP);
    ASSERT_NE(log.wait_for("reloaded: 2 secrets"), "");
    {
        MilterClient c(milter);
        ASSERT_TRUE(c.negotiate());
        const auto [changed, stamp] = milter_forward(c, "after");
        EXPECT_EQ(changed, srs0("new", stamp, "after", "orig.example", "srs.fwd.example"));
    }
    // Served by a new process, idle once its connection ended.
    pid_t idle_one = -1;
    ASSERT_TRUE(eventually([&] {
        for (const pid_t child : live_children(d.pid()))
            if (child != in_session && idle_at_listener(child)) idle_one = child;
        return idle_one > 0;
    }));
    // The session goes on in its process, with the secret it began with.
    {
        const auto [during, stamp] = milter_forward(session, "during");
        EXPECT_EQ(during, srs0("old", stamp, "during", "orig.example", "srs.fwd.example"));
    }
    dir.file("secrets", "newer\nnew\nold\n");
    kill(d.pid(), SIGHUP);
    ASSERT_NE(log.wait_for("reloaded: 3 secrets"), "");
    EXPECT_TRUE(eventually([&] { return gone(idle_one); })) << "the idle process did not end";
    EXPECT_FALSE(gone(in_session));
    {
        const auto [during, stamp] = milter_forward(session, "still");
        EXPECT_EQ(during, srs0("old", stamp, "still", "orig.example", "srs.fwd.example"));
    }
    {
        MilterClient c(milter);
        ASSERT_TRUE(c.negotiate());
        const auto [changed, stamp] = milter_forward(c, "last");
        EXPECT_EQ(changed, srs0("newer", stamp, "last", "orig.example", "srs.fwd.example"));
    }
    EXPECT_FALSE(gone(in_session));
    session.end();
    EXPECT_TRUE(eventually([&] { return gone(in_session); }))
        << "the session's process did not end after its connection";
}

// SIGTERM ends idle milter processes at once: the daemon does not wait for
// them (it would wait its grace of 30 s, then kill them, and say so).
TEST(MilterReuse, TerminateDoesNotWaitForIdleProcesses) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    Deployed d(dir, milter_options(dir, {"--secret=s3cret"}));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_GT(d.pid(), 0) << d.start().err;
    {
        // Three at once: served by one process or more, idle once these end.
        std::vector<std::unique_ptr<MilterClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<MilterClient>(dir.path() + "/milter"));
            ASSERT_TRUE(clients.back()->negotiate());
        }
    }
    ASSERT_TRUE(eventually([&] {
        const auto children = live_children(d.pid());
        return !children.empty() &&
               std::all_of(children.begin(), children.end(), idle_at_listener);
    }));
    // And one connection open, between two messages, when the daemon is
    // asked to end: it is closed, not waited for.
    MilterClient open(dir.path() + "/milter");
    ASSERT_TRUE(open.negotiate());
    const pid_t daemon = d.pid();
    kill(daemon, SIGTERM);
    int status = -1;
    pid_t waited = 0;
    // Longer than the grace, so that a daemon that waits it out still ends
    // here, and says so.
    eventually([&] { return (waited = waitpid(daemon, &status, WNOHANG)) != 0; }, 60s);
    if (waited == daemon) d.forget();
    ASSERT_EQ(waited, daemon) << "the daemon did not end within 60 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(log.wait_for("]: ended"), "");
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("killed"), std::string::npos) << line;
}

// Idle milter processes count toward --maxchildren=; with all of them idle,
// a socketmap client that waits gets the place of one of them at once
// (without one, it would wait for an idle process's 60 s to run out).
// Here one process, which served two connections at once, is all there is.
TEST(MilterReuse, IdleProcessesMakeRoomForOtherClients) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    const std::string map = dir.path() + "/map";
    Deployed d(dir,
               milter_options(dir, {"--secret=s3cret", "--maxchildren=1", "--socketmap=" + map}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    {
        MilterClient a(dir.path() + "/milter"), b(dir.path() + "/milter");
        ASSERT_TRUE(a.negotiate());
        ASSERT_TRUE(b.negotiate());
    }
    ASSERT_TRUE(eventually([&] {
        const auto children = live_children(d.pid());
        return children.size() == 1 &&
               std::all_of(children.begin(), children.end(), idle_at_listener);
    }));
    const auto [reply, stamp] = oracle::on_one_day(
        [&] { return peer::socketmap_ask(map, "forward someone@orig.example", 30s); });
    EXPECT_EQ(reply, "OK " + srs0("s3cret", stamp, "someone", "orig.example", "srs.example"));
    EXPECT_LE(live_children(d.pid()).size(), 1u);
    // The milter is served still, by the process left idle.
    MilterClient c(dir.path() + "/milter");
    ASSERT_TRUE(c.negotiate());
    const auto [changed, day] = milter_forward(c, "later");
    EXPECT_EQ(changed, srs0("s3cret", day, "later", "orig.example", "srs.fwd.example"));
}

// ---- Many milter connections in one process ------------------------------------------

// A daemon with one milter process, idle at its listener with one
// connection in hand (`first`, negotiated); then `more` connections, each
// negotiated, which that process takes (the daemon leaves the listener to
// it while it has room). Its pid.
pid_t one_process_with(const Deployed &d, MilterClient &first,
                       std::vector<std::unique_ptr<MilterClient>> &more, int count,
                       const std::string &path) {
    if (!first.negotiate()) return -1;
    std::vector<pid_t> children;
    if (!eventually([&] {
            return (children = live_children(d.pid())).size() == 1 &&
                   idle_at_listener(children.front());
        }))
        return -1;
    for (int i = 0; i < count; ++i) {
        more.push_back(std::make_unique<MilterClient>(path));
        if (!more.back()->negotiate()) return -1;
    }
    return children.front();
}

// Twenty connections served by one process at once, their packets
// interleaved byte by byte: each gets the sender change of its own
// message.
TEST(MilterSessions, ManyConnectionsInOneProcessEachGetTheirOwnChange) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    Deployed d(dir, milter_options(dir, {"--secret=s3cret"}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    const std::string path = dir.path() + "/milter";
    MilterClient first(path);
    std::vector<std::unique_ptr<MilterClient>> clients;
    const pid_t process = one_process_with(d, first, clients, 19, path);
    ASSERT_GT(process, 0);
    clients.insert(clients.begin(), nullptr); // first stays where it is
    auto client = [&](std::size_t i) -> MilterClient & { return i == 0 ? first : *clients[i]; };
    const std::size_t n = clients.size();
    auto local = [](std::size_t i) { return "user" + std::to_string(i); };
    const auto [changes, stamp] = oracle::on_one_day([&] {
        std::vector<std::string> bytes;
        for (std::size_t i = 0; i < n; ++i)
            bytes.push_back(MilterClient::message_bytes(
                local(i) + "@orig.example", {"list@fwd.example", "someone@elsewhere.example"}));
        for (std::size_t at = 0;; ++at) {
            bool any = false;
            for (std::size_t i = 0; i < n; ++i)
                if (at < bytes[i].size()) {
                    any = true;
                    EXPECT_TRUE(client(i).put_bytes(bytes[i].substr(at, 1)));
                }
            if (!any) break;
        }
        std::vector<std::string> got;
        for (std::size_t i = 0; i < n; ++i)
            got.push_back(client(i).change());
        return got;
    });
    ASSERT_EQ(changes.size(), n);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(changes[i], srs0("s3cret", stamp, local(i), "orig.example", "srs.fwd.example"))
            << i;
    // With every connection still open, the daemon has no other process:
    // this one serves them all.
    EXPECT_EQ(live_children(d.pid()), std::vector<pid_t>{process});
}

// A connection that sends a malformed packet is closed, and said so; the
// others of its process go on, before and after it.
TEST(MilterSessions, AMalformedPacketClosesThatConnectionOnly) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    Deployed d(dir, milter_options(dir, {"--secret=s3cret"}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    const std::string path = dir.path() + "/milter";
    MilterClient first(path);
    std::vector<std::unique_ptr<MilterClient>> more;
    const pid_t process = one_process_with(d, first, more, 2, path);
    ASSERT_GT(process, 0);
    // Half a message's first packet here, then a packet of length 0 there.
    const std::string bytes =
        MilterClient::message_bytes("half@orig.example", {"list@fwd.example"});
    ASSERT_TRUE(more[0]->put_bytes(bytes.substr(0, 7)));
    ASSERT_TRUE(more[1]->put_bytes(std::string(4, '\0')));
    EXPECT_TRUE(more[1]->closed_by_filter());
    EXPECT_NE(log.wait_for("milter: an empty packet; connection closed"), "");
    {
        const auto [changed, stamp] = milter_forward(first, "whole");
        EXPECT_EQ(changed, srs0("s3cret", stamp, "whole", "orig.example", "srs.fwd.example"));
    }
    // The rest of the half message (the whole of one more, should the day
    // change meanwhile).
    bool rest_sent = false;
    const auto [changed, stamp] = oracle::on_one_day([&] {
        EXPECT_TRUE(more[0]->put_bytes(rest_sent ? bytes : bytes.substr(7)));
        rest_sent = true;
        return more[0]->change();
    });
    EXPECT_EQ(changed, srs0("s3cret", stamp, "half", "orig.example", "srs.fwd.example"));
    EXPECT_EQ(live_children(d.pid()), std::vector<pid_t>{process});
}

// A connection that sends part of a packet and then nothing does not hold
// the others of its process: they are answered meanwhile.
TEST(MilterSessions, ASlowConnectionDoesNotHoldTheOthers) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    Deployed d(dir, milter_options(dir, {"--secret=s3cret"}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    const std::string path = dir.path() + "/milter";
    MilterClient slow(path);
    std::vector<std::unique_ptr<MilterClient>> more;
    const pid_t process = one_process_with(d, slow, more, 2, path);
    ASSERT_GT(process, 0);
    ASSERT_TRUE(slow.put_bytes(MilterClient::message_bytes("slow@orig.example", {}).substr(0, 9)));
    for (int round = 0; round < 3; ++round)
        for (const auto &c : more) {
            const std::string local = "quick" + std::to_string(round);
            const auto [changed, stamp] = milter_forward(*c, local);
            EXPECT_EQ(changed, srs0("s3cret", stamp, local, "orig.example", "srs.fwd.example"));
        }
    EXPECT_EQ(live_children(d.pid()), std::vector<pid_t>{process});
}

// A milter process ended to make room keeps its connection to its end (an
// SMTP session is not cut): the waiting client is served once it has.
TEST(MilterSessions, AProcessEndedForRoomFinishesItsConnections) {
    if (!can_see_waits()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    TempDir dir;
    const std::string map = dir.path() + "/map";
    Deployed d(dir,
               milter_options(dir, {"--secret=s3cret", "--maxchildren=1", "--socketmap=" + map}));
    ASSERT_GT(d.pid(), 0) << d.start().err;
    MilterClient session(dir.path() + "/milter");
    std::vector<std::unique_ptr<MilterClient>> none;
    const pid_t process = one_process_with(d, session, none, 0, dir.path() + "/milter");
    ASSERT_GT(process, 0);
    std::pair<std::string, std::string> looked_up;
    std::thread waiting([&] {
        looked_up = oracle::on_one_day(
            [&] { return peer::socketmap_ask(map, "forward someone@orig.example", 30s); });
    });
    // The session goes on, whether or not the daemon has asked its process
    // to end yet.
    for (int i = 0; i < 3; ++i) {
        const std::string local = "kept" + std::to_string(i);
        const auto [changed, stamp] = milter_forward(session, local);
        EXPECT_EQ(changed, srs0("s3cret", stamp, local, "orig.example", "srs.fwd.example"));
    }
    session.end();
    waiting.join();
    EXPECT_EQ(looked_up.first,
              "OK " + srs0("s3cret", looked_up.second, "someone", "orig.example", "srs.example"));
}

// ---- Logging ------------------------------------------------------------------------

// For service managers and containers: --foreground serves in the process
// that was started (its PID in the PID file), --log=stderr writes the log
// to standard error; SIGTERM ends it in order, its files removed.
TEST(DaemonForeground, ServesInItsOwnProcessAndLogsToStandardError) {
    TempDir dir;
    const std::string socket = dir.path() + "/sock", pid_file = dir.path() + "/pid";
    const std::string out = dir.path() + "/out", err = dir.path() + "/err";
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = process::spawn({"-d", "--foreground", "--log=stderr",
                                      "--socket=" + socket, "--pidfile=" + pid_file,
                                      "--secret=s3cret"},
                                     out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    ASSERT_GT(pid, 0);
    // Killed on every way out of the test but its orderly end.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(eventually([&] {
        return process::read_file(out).find("Daemon started\n") != std::string::npos;
    })) << process::read_file(out) << process::read_file(err);
    EXPECT_EQ(process::read_file(pid_file), std::to_string(pid) + "\n");
    EXPECT_EQ(peer::listener_pid(socket), pid);
    const auto [reply, stamp] =
        oracle::on_one_day([&] { return peer::ask(socket, "forward a@b.example fwd.example\n"); });
    EXPECT_EQ(shown(reply), srs0("s3cret", stamp, "a", "b.example") + "\n");
    EXPECT_NE(process::read_file(err).find("srs[" + std::to_string(pid) + "]: started: socket '" +
                                           socket + "'"),
              std::string::npos)
        << process::read_file(err);
    kill(pid, SIGTERM);
    EXPECT_EQ(process::wait_for(pid, 30s), 0);
    reaper.pid = -1;
    EXPECT_NE(process::read_file(err).find("srs[" + std::to_string(pid) + "]: ended\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    // Nothing said about a missing system logger: it is not used.
    EXPECT_EQ(process::read_file(err).find("no system logger"), std::string::npos);
}

// A log socket that nobody serves is said once, at the start.
TEST(DaemonLog, AMissingLoggerIsSaidAtTheStart) {
    TempDir dir;
    Deployed without(dir, {"--secret=s3cret", "--syslog=" + dir.path() + "/nobody-here"});
    ASSERT_GT(without.pid(), 0);
    EXPECT_EQ(without.start().err, "srs: warning: no system logger at '" + dir.path() +
                                       "/nobody-here' (No such file or directory): nothing will "
                                       "be logged; --log=stderr sends the log to standard error\n");
    TempDir other;
    LogCapture log(other.path() + "/log");
    Deployed with(other, {"--secret=s3cret"}); // --syslog= names the capture
    ASSERT_GT(with.pid(), 0);
    EXPECT_EQ(with.start().err, "");
}

TEST(DaemonLog, StartRefusedBouncesAndEnd) {
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    const std::string today = oracle::stamp_days_ago(0);
    Deployed d(dir, {"--secret=s3cret", "--secret=older"});
    ASSERT_GT(d.pid(), 0);
    const std::string pid = std::to_string(d.pid());
    // Facility mail (2), severity notice (5): <21>; ident srs with the pid.
    const std::string started = log.wait_for("started");
    EXPECT_EQ(started.rfind("<21>", 0), 0u) << started;
    EXPECT_NE(started.find(" srs[" + pid + "]: started: socket '" + d.socket() + "', 2 secrets"),
              std::string::npos)
        << started;

    std::string forged = srs0("s3cret", today, "u", "example.com");
    forged[5] = forged[5] == '0' ? '1' : '0';
    const std::string expired = srs0("s3cret", oracle::stamp_days_ago(40), "u", "example.com");
    const std::string good = srs0("older", today, "u", "example.com");
    struct Case {
        std::string address, logged; // empty: nothing logged
    };
    const Case cases[] = {
        {forged, "refused reverse of '" + forged + "': " + kForged},
        {expired, "refused reverse of '" + expired + "': " + kExpired},
        {"SRS0=abc@fwd.example", "refused reverse of 'SRS0=abc@fwd.example': The SRS syntax was faulty"},
        {"SRS0=abcdef=!!=x=y@fwd", "refused reverse of 'SRS0=abcdef=!!=x=y@fwd': Time stamp contained bad characters"},
        // Control bytes of a client never reach the log as they are.
        {"SRS0=a\x01\x1b[31m@fwd", "refused reverse of 'SRS0=a\\x01\\x1b[31m@fwd': The SRS syntax was faulty"},
        {"user@example.com", ""}, // no bounce at all
        {good, ""},               // served: logged only with --verbose
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        ASSERT_TRUE(d.ask("reverse " + c.address + "\n"));
        if (!c.logged.empty()) {
            const std::string line = log.wait_for(c.logged);
            EXPECT_NE(line, "");
            EXPECT_NE(line.find(" srs["), std::string::npos);
        }
    }
    kill(d.pid(), SIGTERM);
    EXPECT_NE(log.wait_for("]: ended"), "");
    d.forget();
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("user@example.com"), std::string::npos) << line;
        EXPECT_EQ(line.find(good), std::string::npos) << line;
    }

    // With --verbose every rewrite is logged too.
    TempDir verbose_dir;
    LogCapture verbose_log(verbose_dir.path() + "/log");
    Deployed verbose(verbose_dir, {"--secret=s3cret", "--verbose"});
    ASSERT_GT(verbose.pid(), 0);
    const auto [reply, stamp] =
        oracle::on_one_day([&] { return verbose.ask("forward a@b.example fwd.example\n"); });
    ASSERT_TRUE(reply);
    const std::string made = reply->substr(0, reply->size() - 1);
    EXPECT_NE(verbose_log.wait_for("forward 'a@b.example' to '" + made + "'"), "");
    ASSERT_TRUE(verbose.ask("reverse " + made + "\n"));
    EXPECT_NE(verbose_log.wait_for("reverse '" + made + "' to 'a@b.example'"), "");
}

TEST(DaemonLog, StartUpFailureIsLoggedWithItsReason) {
    TempDir dir;
    LogCapture log(dir.path() + "/log");
    const auto o = process::run({"-d", "--socket=" + dir.path() + "/missing/sock",
                                 "--syslog=" + log.path(), "--secret=s3cret"});
    EXPECT_EQ(o.status, 1);
    const std::string line = log.wait_for("start-up failed");
    // Facility mail, severity err: <19>.
    EXPECT_EQ(line.rfind("<19>", 0), 0u) << line;
    EXPECT_NE(line.find("Could not bind to socket: '" + dir.path() + "/missing/sock': No such file or directory"),
              std::string::npos)
        << line;
}

} // namespace
