// milter-load: the daemon's milter front end under clients that speak the
// milter protocol as Postfix's smtpd does, beside the same daemon's
// socketmap front end doing one forward lookup per message.
//
//   milter-load [--transactions=N] [--lookups=N] [--clients=C]
//               [--per-connection=K] [--srs=PATH]
//
// A milter transaction: connect, option negotiation (version 6, every
// action, every protocol step offered), MAIL from a random sender, RCPT to
// a mailbox and RCPT to a forwarded address, end of message, which is
// answered with the sender changed to an SRS address under the forwarding
// domain's SRS domain, then quit; a reply to MAIL and RCPT is waited for
// unless the filter asked for none. Once one transaction to a connection
// (the unit the project's target counts), once K messages to a connection,
// as a Postfix SMTP session that carries several. The socketmap clients
// keep one connection each, as Postfix's services do, and ask one forward
// lookup per message. The three runs take turns, a quarter at a time.
//
// Reports transactions (messages, lookups) per second, latency p50/p99,
// errors and the daemon's CPU time per unit (its own and its connection
// processes', read from /proc once the run's work is done: those that ended
// and the reused milter processes still idle), and the ratios the
// project's target is stated in: a milter transaction to cost at most 3
// socketmap lookups.
#include "load.h"
#include "peer.h"
#include "spawner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using load::Clock;
using load::dot_atom_sender;
using load::drive;
using load::Run;
using load::Stats;
using load::tree_cpu_seconds;
using namespace std::chrono_literals;

// A reply that takes longer than this counts as lost: the run goes on
// instead of hanging on a daemon that stopped answering.
constexpr timeval reply_limit{30, 0};

// A client connection with bounded reads and writes.
class Connection {
  public:
    explicit Connection(const std::string &path) : fd_(peer::connect_to(path)) {
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &reply_limit, sizeof reply_limit);
    }
    ~Connection() {
        if (fd_ >= 0) close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    bool ok() const { return fd_ >= 0; }

    bool put(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Until `whole` says how many bytes at the start of the buffer make a
    // reply (0: not yet), then those bytes; nothing on EOF or time-out.
    template <class Whole> std::optional<std::string> take(Whole whole) {
        for (;;) {
            if (const std::size_t size = whole(std::string_view(buffer_)); size > 0) {
                std::string reply = buffer_.substr(0, size);
                buffer_.erase(0, size);
                return reply;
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

// ---- The milter protocol, the MTA's side ------------------------------------

void put_number(std::string &out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xff);
}

std::uint32_t number_at(std::string_view bytes, std::size_t offset) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return n;
}

std::string packet(char command, std::string_view data) {
    std::string out;
    put_number(out, static_cast<std::uint32_t>(data.size() + 1));
    out += command;
    out += data;
    return out;
}

struct Packet {
    char command = 0;
    std::string data;
};

// One reply packet; nothing on EOF, time-out, or a length no filter sends.
std::optional<Packet> read_packet(Connection &c) {
    bool bad = false;
    const auto bytes = c.take([&](std::string_view b) -> std::size_t {
        if (b.size() < 4) return 0;
        const std::uint32_t length = number_at(b, 0);
        if (length == 0 || length > 65536 + 64) {
            bad = true;
            return b.size(); // taken, and refused below
        }
        return b.size() >= 4 + std::size_t{length} ? 4 + std::size_t{length} : 0;
    });
    if (!bytes || bad) return std::nullopt;
    return Packet{(*bytes)[4], bytes->substr(5)};
}

// A packet sent, and the one reply of `expected` it must get unless the
// filter asked for none.
bool ask(Connection &c, char command, std::string_view data, char expected, bool no_reply) {
    if (!c.put(packet(command, data))) return false;
    if (no_reply) return true;
    const auto reply = read_packet(c);
    return reply && reply->command == expected;
}

// The steps after which the filter sends no reply, when it asks for that
// in the negotiation (SMFIP_NR_MAIL, SMFIP_NR_RCPT): the MTA then goes on
// at once, as Postfix does.
constexpr std::uint32_t no_reply_to_mail = 0x4000, no_reply_to_rcpt = 0x8000;

// What Postfix offers: protocol version 6, every action, every step. The
// steps the filter chose, or nothing.
std::optional<std::uint32_t> negotiate(Connection &c) {
    std::string offer;
    put_number(offer, 6);
    put_number(offer, 0x1ff);
    put_number(offer, 0x1fffff);
    if (!c.put(packet('O', offer))) return std::nullopt;
    const auto reply = read_packet(c);
    // The filter has to take the sender change, or the run measures nothing.
    if (!reply || reply->command != 'O' || reply->data.size() < 12 ||
        (number_at(reply->data, 4) & 0x40) == 0)
        return std::nullopt;
    return number_at(reply->data, 8);
}

std::string null_terminated(const std::string &text) {
    return std::string(text.c_str(), text.size() + 1);
}

// One message: MAIL, RCPT to a mailbox, RCPT to a forwarded address, end
// of message. The new sender ("<SRS0=...@srs.fwd.example>" and a NUL), or
// nothing when a reply was missing or not the one expected.
std::optional<std::string> message(Connection &c, std::uint32_t steps, const std::string &sender) {
    const bool quiet_mail = (steps & no_reply_to_mail) != 0,
               quiet_rcpt = (steps & no_reply_to_rcpt) != 0;
    if (!ask(c, 'M', null_terminated("<" + sender + ">"), 'c', quiet_mail) ||
        !ask(c, 'R', null_terminated("<a@mbox.example>"), 'c', quiet_rcpt) ||
        !ask(c, 'R', null_terminated("<list@fwd.example>"), 'c', quiet_rcpt) ||
        !c.put(packet('E', {})))
        return std::nullopt;
    const auto change = read_packet(c);
    const auto go_on = read_packet(c);
    if (!change || change->command != 'e' || !go_on || go_on->command != 'c') return std::nullopt;
    return change->data;
}

bool rewritten(const std::string &change) {
    static constexpr std::string_view tail = "@srs.fwd.example>";
    return change.rfind("<SRS0=", 0) == 0 && change.size() > tail.size() + 1 &&
           change.back() == '\0' &&
           change.compare(change.size() - 1 - tail.size(), tail.size(), tail) == 0;
}

// ---- The socketmap protocol ---------------------------------------------------

std::optional<std::string> lookup(Connection &c, const std::string &payload) {
    if (!c.put(std::to_string(payload.size()) + ":" + payload + ",")) return std::nullopt;
    const auto reply = c.take([](std::string_view b) -> std::size_t {
        const auto colon = b.find(':');
        if (colon == std::string_view::npos) return 0;
        const std::size_t length =
            std::strtoul(std::string(b.substr(0, colon)).c_str(), nullptr, 10);
        return b.size() >= colon + length + 2 ? colon + length + 2 : 0;
    });
    if (!reply) return std::nullopt;
    const auto colon = reply->find(':');
    return reply->substr(colon + 1, reply->size() - colon - 2);
}

// ---- Load ------------------------------------------------------------------

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Connections of `per_connection` messages each, until the share of
// messages is done. With one message a connection the unit timed is the
// whole transaction, connect to quit; otherwise each message, MAIL to the
// end of message (the connection's set-up falls between them, in the rate
// but in no latency).
Stats milter_run(const std::string &path, int clients, std::size_t total,
                 std::size_t per_connection) {
    return drive(clients, total, [&](std::size_t share, std::mt19937 &rng, Stats &s) {
        std::size_t done = 0;
        while (done < share) {
            const std::size_t batch = std::min(per_connection, share - done);
            const auto t0 = Clock::now();
            Connection c(path);
            const auto steps = c.ok() ? negotiate(c) : std::nullopt;
            if (!steps) {
                s.errors += batch;
                done += batch;
                continue;
            }
            std::size_t sent = 0;
            for (; sent < batch; ++sent) {
                const auto m0 = Clock::now();
                const auto change = message(c, *steps, dot_atom_sender(rng));
                if (!change) break;
                if (!rewritten(*change)) ++s.errors;
                ++s.units;
                if (per_connection > 1) s.latencies_us.push_back(micros_since(m0));
            }
            c.put(packet('Q', {}));
            if (per_connection == 1 && sent == 1) s.latencies_us.push_back(micros_since(t0));
            s.errors += batch - sent; // lost with the connection
            done += batch;
        }
    });
}

// One forward lookup a message, over kept connections.
Stats socketmap_run(const std::string &path, int clients, std::size_t total) {
    return drive(clients, total, [&](std::size_t share, std::mt19937 &rng, Stats &s) {
        Connection c(path);
        if (!c.ok()) {
            s.errors += share;
            return;
        }
        for (std::size_t done = 0; done < share; ++done) {
            const auto t0 = Clock::now();
            const auto reply = lookup(c, "forward " + dot_atom_sender(rng));
            if (!reply) {
                s.errors += share - done;
                return;
            }
            s.latencies_us.push_back(micros_since(t0));
            ++s.units;
            if (reply->rfind("OK SRS0=", 0) != 0) ++s.errors;
        }
    });
}

// CPU seconds of a process and of its children that have ended and been
// reaped (utime, stime, cutime, cstime).
void row(const char *name, const char *unit, const Stats &s, double cpu_us) {
    std::printf("| %-28s | %-11s | %6zu | %8.0f | %6.0f | %6.0f | %6zu | %7.1f |\n", name, unit,
                s.units, s.rate(), s.percentile(0.5), s.percentile(0.99), s.errors, cpu_us);
}

} // namespace

int main(int argc, char **argv) {
    std::size_t transactions = 20480, lookups = 64000, per_connection = 10;
    int clients = 64;
    std::string srs = SRS_BINARY_DEFAULT;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--transactions=", 0) == 0)
            transactions = std::strtoul(arg.c_str() + 15, nullptr, 10);
        else if (arg.rfind("--lookups=", 0) == 0)
            lookups = std::strtoul(arg.c_str() + 10, nullptr, 10);
        else if (arg.rfind("--clients=", 0) == 0)
            clients = std::atoi(arg.c_str() + 10);
        else if (arg.rfind("--per-connection=", 0) == 0)
            per_connection = std::strtoul(arg.c_str() + 17, nullptr, 10);
        else if (arg.rfind("--srs=", 0) == 0)
            srs = arg.substr(6);
        else {
            std::fprintf(stderr, "usage: milter-load [--transactions=N] [--lookups=N] "
                                 "[--clients=C] [--per-connection=K] [--srs=PATH]\n");
            return 2;
        }
    }
    if (clients <= 0 || per_connection < 2 || transactions < static_cast<std::size_t>(clients) ||
        lookups < static_cast<std::size_t>(clients)) {
        std::fprintf(stderr, "milter-load: at least one transaction and one lookup per client, "
                             "and --per-connection=2 or more\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Run run;
    char dir_template[] = "/tmp/srs-milterload-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::perror("milter-load: mkdtemp");
        return 1;
    }
    run.folder.path = dir_template;
    const std::string milter_path = run.folder.path + "/milter",
                      map_path = run.folder.path + "/socketmap";

    // The daemon's log goes nowhere: its lines are no part of the load.
    const pid_t starter = spawner::spawn(
        {srs, "-d", "--milter=" + milter_path, "--socketmap=" + map_path, "--alias=srs.example",
         "--forward-domain=fwd.example:srs.fwd.example", "--secret=load-secret", "--log=stderr"},
        {.out = spawner::Stream::dev_null(), .err = spawner::Stream::dev_null()});
    if (starter > 0) waitpid(starter, nullptr, 0);
    pid_t milter_pid = -1;
    peer::wait_until([&] { return (run.daemon.pid = peer::listener_pid(map_path)) > 0; }, 5s);
    peer::wait_until([&] { return (milter_pid = peer::listener_pid(milter_path)) > 0; }, 5s);
    if (run.daemon.pid <= 0 || milter_pid != run.daemon.pid) {
        std::fprintf(stderr, "milter-load: the daemon did not come up in %s\n",
                     run.folder.path.c_str());
        return 1;
    }
    const pid_t daemon = run.daemon.pid;
    // The run's work done: the daemon's processes use no more CPU time
    // (those of the socketmap end with their connections; the milter's stay,
    // idle). Ticks are of 10 ms: unchanged over 200 ms is done.
    auto settled = [&] {
        double last = -1;
        peer::wait_until(
            [&] {
                const double now = tree_cpu_seconds(daemon);
                const bool same = now == last;
                last = now;
                if (!same) std::this_thread::sleep_for(200ms);
                return same;
            },
            10s);
    };

    // One transaction, unmeasured: the changed sender is the one the
    // socketmap reverse map gives back the sender for.
    {
        Connection c(milter_path);
        const std::string sender = "sender@orig.example";
        const auto steps = c.ok() ? negotiate(c) : std::nullopt;
        const auto change = steps ? message(c, *steps, sender) : std::nullopt;
        if (change) c.put(packet('Q', {}));
        Connection m(map_path);
        const auto back = change && rewritten(*change) && m.ok()
                              ? lookup(m, "reverse " + change->substr(1, change->size() - 3))
                              : std::nullopt;
        if (!back || *back != "OK " + sender) {
            std::fprintf(stderr,
                         "milter-load: the milter did not change the sender to one that "
                         "reverses (%s)\n",
                         change ? change->c_str() : "no change");
            return 1;
        }
    }
    settled();

    Stats single, several, map;
    double single_cpu = 0, several_cpu = 0, map_cpu = 0;
    constexpr int rounds = 4;
    auto measured = [&](double &cpu, auto work) {
        const double before = tree_cpu_seconds(daemon);
        auto s = work();
        settled();
        cpu += tree_cpu_seconds(daemon) - before;
        return s;
    };
    // Every client's share of messages a whole number of connections.
    const std::size_t batch = static_cast<std::size_t>(clients) * per_connection;
    const std::size_t several_round =
        std::max<std::size_t>(transactions / rounds / batch, 1) * batch;
    for (int round = 0; round < rounds; ++round) {
        single.add(measured(single_cpu, [&] {
            return milter_run(milter_path, clients, transactions / rounds, 1);
        }));
        several.add(measured(several_cpu, [&] {
            return milter_run(milter_path, clients, several_round, per_connection);
        }));
        map.add(
            measured(map_cpu, [&] { return socketmap_run(map_path, clients, lookups / rounds); }));
    }

    auto per_unit_us = [](double cpu, const Stats &s) {
        return s.units > 0 ? 1e6 * cpu / static_cast<double>(s.units) : 0;
    };
    const double single_us = per_unit_us(single_cpu, single),
                 several_us = per_unit_us(several_cpu, several), map_us = per_unit_us(map_cpu, map);
    std::printf("milter-load: %d clients, %u cores; milter: %zu transactions one to a "
                "connection, %zu messages %zu to a connection; socketmap: %zu forward lookups "
                "over kept connections\n\n",
                clients, std::thread::hardware_concurrency(), single.units, several.units,
                per_connection, map.units);
    std::printf("| front end | unit | units | units/s | p50 us | p99 us | errors | daemon CPU "
                "us/unit |\n|---|---|---|---|---|---|---|---|\n");
    row("milter, 1 message/connection", "transaction", single, single_us);
    const std::string several_name =
        "milter, " + std::to_string(per_connection) + " messages/connection";
    row(several_name.c_str(), "message", several, several_us);
    row("socketmap, kept connections", "lookup", map, map_us);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    std::printf("\nA milter transaction in socketmap lookups (target <= 3):\n"
                "  by rate (lookups/s / transactions/s): %.1f; by daemon CPU: %.1f\n"
                "  with %zu messages to a connection, a message: %.1f by rate, %.1f by CPU\n",
                ratio(map.rate(), single.rate()), ratio(single_us, map_us), per_connection,
                ratio(map.rate(), several.rate()), ratio(several_us, map_us));
    return single.errors + several.errors + map.errors == 0 ? 0 : 1;
}
