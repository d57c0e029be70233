// A real redis-server for one test or benchmark, in a temporary folder of
// its own: started with persistence off (`--save '' --appendonly no`), on a
// unix socket in that folder (and, when asked, a loopback TCP port), ready
// once it answers a command, and killed when the object goes, also when the
// test fails. Plus a client of the test's own, with hiredis, whose
// connecting and commands have a time limit.
#pragma once

#include <hiredis.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace redis_test {

namespace fs = std::filesystem;

// A program on PATH, or empty.
inline std::string on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The redis-server program: $REDIS_SERVER, else the first on PATH; empty
// when there is none.
inline std::string server_program() {
    if (const char *given = std::getenv("REDIS_SERVER"); given != nullptr && *given != '\0')
        return given;
    return on_path("redis-server");
}

// Under CI (CI=true) a missing redis-server is a failure, not a skip.
inline bool under_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// A fresh folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        std::string name = (fs::temp_directory_path() / "srs-redis-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        path_ = name;
    }
    ~TempDir() {
        // A daemon that is ending removes its own files from the folder at
        // the same time, which may fail a pass (an entry gone under it):
        // another pass takes the rest.
        std::error_code ignored;
        for (int pass = 0; pass < 3 && fs::exists(path_, ignored); ++pass)
            fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

struct FreeContext {
    void operator()(redisContext *c) const { redisFree(c); }
};
using Client = std::unique_ptr<redisContext, FreeContext>;
struct FreeReply {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, FreeReply>;

// How long the test's own connections wait to connect and for each reply:
// generous, for a busy machine, yet a server that never answers (stopped,
// or some other program on a port taken meanwhile) cannot hold a test.
inline constexpr timeval client_limit{30, 0};

// A connection of the test's own, with the time limit; its err is set (or
// it is null) when it failed.
inline Client connect_unix(const std::string &path) {
    Client c(redisConnectUnixWithTimeout(path.c_str(), client_limit));
    if (c != nullptr && c->err == 0) redisSetTimeout(c.get(), client_limit);
    return c;
}
inline Client connect_tcp(const std::string &host, int port) {
    Client c(redisConnectWithTimeout(host.c_str(), port, client_limit));
    if (c != nullptr && c->err == 0) redisSetTimeout(c.get(), client_limit);
    return c;
}

// Waits at most `limit` for a child process to end; its wait status, or
// nothing when it had to be killed for taking too long.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A command on the test's own connection; null when it got no reply.
inline Reply command(redisContext *c, const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    for (const auto &a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    return Reply(static_cast<redisReply *>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

// Starts a program of Redis's (argv[0] a path) with standard input and
// output on /dev/null, killed with the test should the test be killed
// before its destructors run (a time limit of ctest). Its process id, or
// -1.
inline pid_t spawn_quietly(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A loopback port that nothing listens on at the moment of asking.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

class Server {
  public:
    // tcp: listen on a free loopback port too; extra: further arguments
    // (e.g. --requirepass PASSWORD).
    explicit Server(bool tcp = false, std::vector<std::string> extra = {})
        : tcp_(tcp), extra_(std::move(extra)) {}
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    std::string socket() const { return dir_.file("redis.sock"); }
    int port() const { return port_; }
    std::string tcp_address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string file(const std::string &name) const { return dir_.file(name); }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(dir_.file("redis.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts the server (again: the same socket and port) and waits until it
    // answers; false with the reason in why.
    bool start(std::string &why) {
        const std::string program = server_program();
        if (program.empty()) {
            why = "redis-server is not installed (Debian package redis-server)";
            return false;
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (tcp_ && (port_ == 0 || attempt > 0)) port_ = free_port();
            if (spawn(program) && wait_ready(why)) return true;
            stop();
            if (!tcp_) break; // a TCP port may have been taken meanwhile: try another
        }
        if (why.empty()) why = "redis-server did not start";
        why += '\n';
        why += log();
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL); // also when stopped by SIGSTOP
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    void pause() const { kill(pid_, SIGSTOP); }
    void resume() const { kill(pid_, SIGCONT); }

    // A connection of the test's own, over the unix socket.
    Client client() const {
        Client c = connect_unix(socket());
        if (c != nullptr && c->err == 0 && !password_.empty()) command(c.get(), {"AUTH", password_});
        return c;
    }
    void set_password(std::string password) { password_ = std::move(password); }

  private:
    bool spawn(const std::string &program) {
        std::vector<std::string> args{program,         "--port",
                                      std::to_string(tcp_ ? port_ : 0),
                                      "--unixsocket",  socket(),
                                      "--unixsocketperm", "700",
                                      "--save",        "",
                                      "--appendonly",  "no",
                                      "--daemonize",   "no",
                                      "--dir",         dir_.file(""),
                                      "--logfile",     dir_.file("redis.log")};
        if (tcp_) args.insert(args.end(), {"--bind", "127.0.0.1"});
        args.insert(args.end(), extra_.begin(), extra_.end());
        pid_ = spawn_quietly(std::move(args));
        return pid_ > 0;
    }

    // Polls until the server answers a command (any reply: a server with a
    // password answers NOAUTH), the process ends, or 30 s pass.
    bool wait_ready(std::string &why) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why = "redis-server ended at start";
                return false;
            }
            Client c = tcp_ ? connect_tcp("127.0.0.1", port_) : connect_unix(socket());
            if (c != nullptr && c->err == 0 && command(c.get(), {"PING"}) != nullptr) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        why = "redis-server did not answer within 30 s";
        return false;
    }

    TempDir dir_;
    bool tcp_;
    std::vector<std::string> extra_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string password_;
};

} // namespace redis_test
