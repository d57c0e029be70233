// Redis with Sentinel for one test or benchmark: a master, its replicas
// (replicaof) and three redis-sentinel processes, each in a temporary
// folder of its own, on loopback ports (the sentinels on a unix socket as
// well), persistence off. Ready once every replica's link to the master is
// up and every sentinel knows the master, every replica and the two other
// sentinels, so that a failover can start at once; everything is killed
// when the object goes, also when the test fails (and with the test, should
// it be killed first: spawn_quietly).
#pragma once

#include "redis_server.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace redis_test {

// The redis-sentinel program: $REDIS_SENTINEL, else the first on PATH;
// empty when there is none.
inline std::string sentinel_program() {
    if (const char *given = std::getenv("REDIS_SENTINEL"); given != nullptr && *given != '\0')
        return given;
    return on_path("redis-sentinel");
}

// Polls a condition every 10 ms until it holds or the time is up; whether
// it held.
template <class Condition> bool poll_until(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The fields of a reply that is a flat array of names and values (INFO's
// lines aside), e.g. SENTINEL MASTER's.
inline std::map<std::string, std::string> fields(const redisReply *r) {
    std::map<std::string, std::string> out;
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY) return out;
    for (std::size_t i = 0; i + 1 < r->elements; i += 2)
        if (r->element[i]->type == REDIS_REPLY_STRING && r->element[i + 1]->type == REDIS_REPLY_STRING)
            out[std::string(r->element[i]->str, r->element[i]->len)] =
                std::string(r->element[i + 1]->str, r->element[i + 1]->len);
    return out;
}

// One "name:value" line of an INFO reply; empty when it has none.
inline std::string info_field(const redisReply *r, const std::string &name) {
    if (r == nullptr || r->type != REDIS_REPLY_STRING) return {};
    std::istringstream lines(std::string(r->str, r->len));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    return {};
}

// One redis-sentinel, on a free loopback port and a unix socket.
class Sentinel {
  public:
    Sentinel() = default;
    ~Sentinel() { stop(); }
    Sentinel(const Sentinel &) = delete;
    Sentinel &operator=(const Sentinel &) = delete;

    std::string socket() const { return dir_.file("sentinel.sock"); }
    std::string tcp_address() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(dir_.file("sentinel.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Starts it with these configuration lines (its `sentinel monitor` and
    // the rest) and waits until it answers; false with the reason in why.
    bool start(const std::string &config, const std::string &password, std::string &why) {
        const std::string program = sentinel_program();
        if (program.empty()) {
            why = "redis-sentinel is not installed (Debian package redis-sentinel)";
            return false;
        }
        password_ = password;
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port();
            // Sentinel rewrites its configuration file: one of its own.
            std::ofstream(dir_.file("sentinel.conf"))
                << "port " << port_ << "\nbind 127.0.0.1\nunixsocket " << socket()
                << "\nunixsocketperm 700\ndaemonize no\ndir " << dir_.file("")
                << "\nlogfile " << dir_.file("sentinel.log") << "\n"
                << config;
            pid_ = spawn_quietly({program, dir_.file("sentinel.conf")});
            if (pid_ > 0 && wait_ready(why)) return true;
            stop(); // a port taken meanwhile: try another
        }
        if (why.empty()) why = "redis-sentinel did not start";
        why += '\n' + log();
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // A connection of the test's own, over the unix socket.
    Client client() const {
        Client c = connect_unix(socket());
        if (c != nullptr && c->err == 0 && !password_.empty()) command(c.get(), {"AUTH", password_});
        return c;
    }

  private:
    bool wait_ready(std::string &why) {
        const bool answered = poll_until(
            [&] {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return true;
                }
                const Client c = connect_unix(socket());
                return c != nullptr && c->err == 0 && command(c.get(), {"PING"}) != nullptr;
            },
            std::chrono::seconds(30));
        if (pid_ <= 0) why = "redis-sentinel ended at start";
        else if (!answered) why = "redis-sentinel did not answer within 30 s";
        return pid_ > 0 && answered;
    }

    TempDir dir_;
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct SetOptions {
    int replicas = 1;
    std::string password;          // requirepass (and masterauth) of every server; "" none
    std::string sentinel_password; // requirepass of the sentinels; "" none
    int down_after_ms = 1000;      // no answer this long: the master is down
};

// A master, its replicas and three sentinels watching it as `name`, with a
// quorum of two.
class ReplicatedSet {
  public:
    static constexpr const char *name = "srsmaster";

    explicit ReplicatedSet(SetOptions options = {}) : options_(std::move(options)) {}
    ReplicatedSet(const ReplicatedSet &) = delete;
    ReplicatedSet &operator=(const ReplicatedSet &) = delete;

    const SetOptions &options() const { return options_; }
    // The servers, the first master first.
    std::vector<std::unique_ptr<Server>> &servers() { return servers_; }
    std::array<Sentinel, 3> &sentinels() { return sentinels_; }

    // The sentinels as a store's list: the first on its unix socket, the
    // others over TCP.
    std::string sentinel_list() const {
        return sentinels_[0].socket() + "," + sentinels_[1].tcp_address() + "," +
               sentinels_[2].tcp_address();
    }

    // What is not installed, for a skip ("" when both are).
    static std::string missing() {
        if (server_program().empty())
            return "redis-server is not installed (Debian package redis-server)";
        if (sentinel_program().empty())
            return "redis-sentinel is not installed (Debian package redis-sentinel)";
        return {};
    }

    // Starts everything and waits until it is ready; false with the reason.
    bool start(std::string &why) {
        if (why = missing(); !why.empty()) return false;
        servers_.push_back(std::make_unique<Server>(true, server_args()));
        if (!servers_[0]->start(why)) return false;
        servers_[0]->set_password(options_.password);
        const std::string master_port = std::to_string(servers_[0]->port());
        for (int i = 0; i < options_.replicas; ++i) {
            std::vector<std::string> args = server_args();
            args.insert(args.end(), {"--replicaof", "127.0.0.1", master_port});
            servers_.push_back(std::make_unique<Server>(true, args));
            if (!servers_.back()->start(why)) return false;
            servers_.back()->set_password(options_.password);
        }
        // The replicas are in sync before the sentinels start, whose first
        // look at the master then shows them all.
        if (!poll_until([&] { return linked_replicas(*servers_[0]) == options_.replicas; },
                        std::chrono::seconds(60))) {
            why = "the replicas did not come in sync within 60 s";
            return false;
        }
        std::string config = "sentinel monitor " + std::string(name) + " 127.0.0.1 " + master_port +
                             " 2\nsentinel down-after-milliseconds " + name + " " +
                             std::to_string(options_.down_after_ms) +
                             "\nsentinel failover-timeout " + name +
                             " 5000\nsentinel parallel-syncs " + name + " 2\n";
        if (!options_.password.empty())
            config += "sentinel auth-pass " + std::string(name) + " " + quoted(options_.password) +
                      "\n";
        if (!options_.sentinel_password.empty())
            config += "requirepass " + quoted(options_.sentinel_password) +
                      "\nsentinel sentinel-pass " + quoted(options_.sentinel_password) + "\n";
        for (Sentinel &s : sentinels_)
            if (!s.start(config, options_.sentinel_password, why)) return false;
        if (!poll_until([&] { return settled(servers_[0]->port()); }, std::chrono::seconds(60))) {
            why = "the sentinels did not settle within 60 s (each to know the master, " +
                  std::to_string(options_.replicas) + " replicas and 2 other sentinels)\n" +
                  sentinels_[0].log();
            return false;
        }
        return true;
    }

    // The master's port as the first sentinel that answers names it; 0
    // when none does.
    int named_port() {
        for (Sentinel &s : sentinels_) {
            if (s.pid() <= 0) continue;
            const Client c = s.client();
            if (c == nullptr || c->err != 0) continue;
            const Reply r = command(c.get(), {"SENTINEL", "get-master-addr-by-name", name});
            if (r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2)
                return std::atoi(r->element[1]->str);
        }
        return 0;
    }

    // Every sentinel names the master on this port.
    bool all_name(int port) {
        for (Sentinel &s : sentinels_) {
            const Client c = s.client();
            if (c == nullptr || c->err != 0) return false;
            const Reply r = command(c.get(), {"SENTINEL", "get-master-addr-by-name", name});
            if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
                std::atoi(r->element[1]->str) != port)
                return false;
        }
        return true;
    }

    // The server listening on port, or null.
    Server *at(int port) {
        for (auto &s : servers_)
            if (s->port() == port) return s.get();
        return nullptr;
    }

    // Every sentinel names the master on master_port and knows the replicas
    // (those that run, each linked to it) and the two other sentinels.
    bool settled(int master_port) {
        int running_replicas = 0;
        for (auto &s : servers_)
            if (s->pid() > 0 && s->port() != master_port) ++running_replicas;
        for (Sentinel &s : sentinels_) {
            const Client c = s.client();
            if (c == nullptr || c->err != 0) return false;
            auto master = fields(command(c.get(), {"SENTINEL", "MASTER", name}).get());
            if (master["port"] != std::to_string(master_port) || master["flags"] != "master" ||
                master["num-other-sentinels"] != "2")
                return false;
            const Reply replicas = command(c.get(), {"SENTINEL", "REPLICAS", name});
            if (replicas == nullptr || replicas->type != REDIS_REPLY_ARRAY) return false;
            int good = 0;
            for (std::size_t i = 0; i < replicas->elements; ++i) {
                auto replica = fields(replicas->element[i]);
                if (replica["flags"] == "slave" && replica["master-link-status"] == "ok" &&
                    replica["master-port"] == std::to_string(master_port))
                    ++good;
            }
            if (good != running_replicas) return false;
        }
        return true;
    }

    // Replicas whose link to this master is up, as the master counts them
    // (connected_slaves counts those still syncing too).
    int linked_replicas(const Server &master) {
        const Client c = master.client();
        if (c == nullptr || c->err != 0) return -1;
        const Reply info = command(c.get(), {"INFO", "replication"});
        int online = 0;
        for (int i = 0; i < 16; ++i)
            if (info_field(info.get(), "slave" + std::to_string(i)).find("state=online") !=
                std::string::npos)
                ++online;
        return online;
    }

    std::string logs() {
        std::string out;
        for (Sentinel &s : sentinels_)
            out += "---- sentinel\n" + s.log();
        for (auto &s : servers_)
            out += "---- server " + std::to_string(s->port()) + "\n" + s->log();
        return out;
    }

  private:
    // A value in a configuration file, in double quotes.
    static std::string quoted(const std::string &value) {
        std::string out = "\"";
        for (const char c : value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    std::vector<std::string> server_args() const {
        // A replica that becomes master starts its replicas' sync at once
        // (Redis waits 5 s for more by default).
        std::vector<std::string> args{"--repl-diskless-sync-delay", "0"};
        if (!options_.password.empty())
            args.insert(args.end(), {"--requirepass", options_.password, "--masterauth",
                                     options_.password});
        return args;
    }

    SetOptions options_;
    std::vector<std::unique_ptr<Server>> servers_;
    std::array<Sentinel, 3> sentinels_;
};

} // namespace redis_test
