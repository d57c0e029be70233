// The command line of srs: the action, the daemon's settings, and the
// secrets and store, which go into the keyring as they are read.
#pragma once

#include "address_policy.h"
#include "forwarding.h"
#include "keyring.h"
#include "privileges.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace srs_tool {

// First line of the usage text, and what the daemon's starting process says.
inline constexpr const char *banner =
    "srs - Sender Rewriting Scheme: rewrites envelope senders for mail forwarding and reverses "
    "them for bounces";

enum class RunMode { none, forward, reverse, daemon };

// Connection processes the daemon runs at once unless --maxchildren= says
// otherwise.
inline constexpr int default_max_children = 256;

// The options that only the daemon (and its check) reads.
struct DaemonSettings {
    // The sockets: the line protocol's unless only --socketmap= was given.
    std::string_view socket_path = "/tmp/srsd";
    bool socket_given = false;                      // --socket= was given
    std::optional<std::string_view> socketmap_path; // Postfix's socketmap protocol
    std::optional<std::string_view> milter_path;    // the milter protocol
    // The counters for Prometheus: a unix socket's path or a loopback
    // HOST:PORT.
    std::optional<std::string_view> metrics_address;
    std::vector<std::string_view> excludes;         // --exclude= domains
    Forwarding forwarding;                          // which mail the milter rewrites

    std::optional<RunAs> user;
    std::optional<std::pair<std::string_view, gid_t>> group; // --group=
    std::optional<std::string_view> pid_file;
    int max_children = default_max_children;
    bool verbose = false;       // log every successful rewrite too
    bool foreground = false;    // --foreground: serve in this process
    bool log_to_stderr = false; // --log=stderr
    std::string_view syslog_path = "/dev/log";
    std::string_view queue_directory = "/var/spool/postfix"; // Postfix's, for --check
};

struct CommandLine {
    RunMode run_mode = RunMode::none;
    // --check: the daemon's set-up is checked, not served. The secrets
    // files are then read by the check itself (as the daemon's user too).
    bool check = false;
    // --status: the summary of a running daemon, fetched from its metrics
    // address, is printed.
    bool status = false;
    std::optional<std::string_view> alias;
    DaemonSettings daemon;
};

// Which senders the front ends leave alone.
inline AddressPolicy address_policy(const CommandLine &line) {
    AddressPolicy policy{line.alias, line.daemon.excludes, {}};
    for (const auto *rules : {&line.daemon.forwarding.forward_domains,
                              &line.daemon.forwarding.local_domains})
        for (const DomainRule &rule : *rules)
            if (rule.srs_domain) policy.more_srs_domains.push_back(*rule.srs_domain);
    return policy;
}

// How the program ends instead of going on to its action: --help,
// --version, or a failure, whose message goes to `stream` exactly as it
// stands.
struct Exit {
    int status;
    std::string message;
    std::FILE *stream;
};

// Reads the options (the first pass over the arguments), the secrets into
// the keyring, and opens its handles (and, unless the daemon switches
// user, attaches the store). Returns nothing when the program is to go on
// to its action.
std::optional<Exit> read_command_line(int argc, char **argv, CommandLine &line, Keyring &keys);

// A domain name as the daemon's SRS domain must be: labels of letters,
// digits and hyphens (at most 63 characters each) joined by single dots, at
// most 253 characters, no empty label.
bool srs_domain_name(std::string_view domain);

// The value of a hash length option, read the way atoi reads a number but
// without overflow (saturated).
int parse_decimal(const char *text);

void print_usage(std::FILE *out);

// An address argument of the address pass, or nothing for an option.
std::optional<const char *> address_argument(const char *arg);

} // namespace srs_tool
