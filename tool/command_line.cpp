// The command line of srs: its options, read in one pass.
#include "command_line.h"

#include "listeners.h"
#include "log.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// Hash characters that can be reversed: the base64 text of the digest has
// 27 characters before its pad '=', which no hash field may hold.
constexpr int max_hash_length = 27;

// Shared text for every exit caused by a failed allocation, whether from a push_back that throws
// std::bad_alloc or from add_secret returning false.
const char *const out_of_memory = "ERROR: Out of memory\n\n";

// One value per entry of the table below. The switch in read_command_line has a case for each
// value, so a new option needs both a table entry and a case.
enum class Option {
    address,
    alias,
    daemon,
    forward,
    hash_length,
    help,
    reverse,
    secret,
    secret_file,
    separator,
    socket,
    user,
    pid_file,
    max_children,
    syslog,
    verbose,
    foreground,
    log,
    version,
    socketmap,
    exclude,
    store,
    store_password_file,
    check,
    queue_directory,
    group,
    milter,
    forward_domain,
    local_domain,
    alias_file,
    metrics,
    status,
};

// A name is matched case-insensitively against the argument after its dashes. Every prefix entry
// ends in '=', so "--socket" without '=' matches no entry and is an unknown flag. A non-prefix
// entry must match the whole name, which leaves its value empty.
struct Entry {
    const char *name;
    bool prefix; // matches any name that begins with it; the rest is the value
    Option option;
};

// Searched in this order; the first entry that matches wins.
constexpr std::array entries{
    Entry{"address=", true, Option::address},
    Entry{"alias=", true, Option::alias},
    Entry{"d", false, Option::daemon},
    Entry{"forward", false, Option::forward},
    Entry{"hashlength=", true, Option::hash_length},
    Entry{"help", false, Option::help},
    Entry{"reverse", false, Option::reverse},
    Entry{"secret=", true, Option::secret},
    Entry{"secretfile=", true, Option::secret_file},
    Entry{"separator=", true, Option::separator},
    Entry{"socket=", true, Option::socket},
    // Added since; none is a prefix of an earlier entry's name.
    Entry{"user=", true, Option::user},
    Entry{"pidfile=", true, Option::pid_file},
    Entry{"maxchildren=", true, Option::max_children},
    Entry{"syslog=", true, Option::syslog},
    Entry{"verbose", false, Option::verbose},
    Entry{"foreground", false, Option::foreground},
    Entry{"log=", true, Option::log},
    Entry{"version", false, Option::version},
    Entry{"socketmap=", true, Option::socketmap},
    Entry{"exclude=", true, Option::exclude},
    Entry{"store=", true, Option::store},
    Entry{"storeauth=", true, Option::store_password_file},
    Entry{"check", false, Option::check},
    Entry{"queuedir=", true, Option::queue_directory},
    Entry{"group=", true, Option::group},
    Entry{"milter=", true, Option::milter},
    Entry{"forward-domain=", true, Option::forward_domain},
    Entry{"local-domain=", true, Option::local_domain},
    Entry{"virtual=", true, Option::alias_file},
    Entry{"metrics=", true, Option::metrics},
    Entry{"status", false, Option::status},
};

// The option name of an argument that begins with '-': after one dash, and
// after a second one when there is one.
const char *option_name(const char *arg) {
    // Strips at most two dashes: "-d" and "--d" both give "d", but "---d" gives "-d", which
    // matches no entry.
    const char *name = arg + 1;
    return *name == '-' ? name + 1 : name;
}

// The first snprintf only measures. The string's buffer always has room for a terminator past
// size(), so the second call can write n characters plus the zero byte. For example, "ERROR:
// Unknown user '%s'\n\n" with "bob" gives a 26-character message.
std::string format(const char *fmt, const char *text) {
    const int n = std::snprintf(nullptr, 0, fmt, text);
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, text);
    return out;
}

// Every failure of the parse ends with status 1 and its message on standard error.
Exit failure(std::string message) {
    return Exit{1, std::move(message), stderr};
}

// An option of the daemon met before -d: "ERROR: socket must come after d".
Exit daemon_only(const char *word) {
    return failure(format("ERROR: %s must come after d\n\n", word));
}

// Looks the daemon's user up; only root can become another user.
std::optional<Exit> set_user(DaemonSettings &daemon, const char *name) {
    // A 16 KiB buffer on the stack holds the entry's strings. An error from getpwnam_r, including
    // one for a buffer too small, is reported the same way as a name with no entry.
    passwd entry{};
    passwd *found = nullptr;
    std::array<char, 16384> buffer;
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return failure(format("ERROR: Unknown user '%s'\n\n", name));
    // The user is looked up before privileges are tested, so a misspelt name is reported as
    // unknown even to a caller that is not root.
    if (geteuid() != 0)
        return failure(format("ERROR: Only root can run the daemon as user '%s'\n\n", name));
    // The gid is the user's primary group from the password entry. A --group= given anywhere in
    // the daemon's options replaces it after the loop.
    daemon.user = RunAs{name, found->pw_uid, found->pw_gid};
    return std::nullopt;
}

// DOMAIN:SRS-DOMAIN (the SRS domain optional when `optional`): nothing when
// it is not that.
std::optional<DomainRule> domain_rule(std::string_view value, bool optional) {
    // With no colon, substr(0, npos) takes the whole value. Only the domain part is screened, and
    // only for emptiness, spaces, tabs and '@'. The SRS part must pass srs_domain_name. So
    // "example.org:" and "a:b:c" fail, because "" and "b:c" are not domain names, and
    // ":srs.example.net" fails for its empty domain.
    const std::size_t colon = value.find(':');
    const std::string_view domain = value.substr(0, colon);
    if (domain.empty() || domain.find_first_of(" \t@") != std::string_view::npos) return std::nullopt;
    if (colon == std::string_view::npos) {
        if (!optional) return std::nullopt;
        return DomainRule{domain, std::nullopt};
    }
    const std::string_view srs = value.substr(colon + 1);
    if (!srs_domain_name(srs)) return std::nullopt;
    return DomainRule{domain, srs};
}

// The first action wins. Any second one returns false, even a repeat of the same action, so
// "--forward --forward" is reported as mutually exclusive.
bool set_run_mode(CommandLine &line, RunMode mode) {
    if (line.run_mode != RunMode::none) return false;
    line.run_mode = mode;
    return true;
}

} // namespace

// Reads like atoi: leading white space, one optional sign, then digits up to the first non-digit.
// "12abc" gives 12, while "" and "abc" give 0.
int parse_decimal(const char *text) {
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Stopping at INT_MAX + 1 keeps the long long from overflowing. It also makes the negation
        // land exactly on INT_MIN: "99999999999" gives INT_MAX and "-99999999999" gives INT_MIN.
        if (value > INT_MAX) {
            value = INT_MAX + 1LL;
            break;
        }
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// label counts the characters of the current label. A dot with label 0 rejects a leading dot or
// "a..b". The final test rejects a trailing dot, so "example.org." fails.
bool srs_domain_name(std::string_view domain) {
    if (domain.empty() || domain.size() > 253) return false;
    std::size_t label = 0;
    for (const char c : domain) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '-') return false;
        if (++label > 63) return false;
    }
    return label != 0;
}

// Runs two pre-scans and then one pass that applies options in argument order. The checks that
// follow the loop run in a fixed order, so with several problems the first one listed below is the
// one reported.
std::optional<Exit> read_command_line(int argc, char **argv, CommandLine &line, Keyring &keys) {
    DaemonSettings &daemon = line.daemon;
    // --check anywhere: the secrets files are left to the check, which
    // reports each problem instead of stopping at the first.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && strcasecmp(option_name(argv[i]), "check") == 0) line.check = true;
    // --status anywhere: only the metrics address is needed, the daemon's
    // other options may stand beside it.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && strcasecmp(option_name(argv[i]), "status") == 0) line.status = true;
    // Arguments without a leading dash are skipped. So is --address=, whose case does nothing;
    // address_argument reads both later.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') continue; // an address, for the address pass

        const char *name = option_name(arg);
        const Entry *match = nullptr;
        for (const Entry &e : entries) {
            const std::size_t n = std::strlen(e.name);
            if (e.prefix ? strncasecmp(name, e.name, n) == 0 : strcasecmp(name, e.name) == 0) {
                match = &e;
                break;
            }
        }
        if (match == nullptr) return failure(format("ERROR: Unknown flag '%s'\n\n", arg));
        // For a prefix entry this is the text after '='. For an exact entry it points at the
        // argument's terminating zero byte, so it is an empty string.
        const char *value = name + std::strlen(match->name);

        switch (match->option) {
        case Option::address:
            break;
        case Option::alias: {
            const char *at = std::strchr(value, '@');
            line.alias = at != nullptr ? at + 1 : value;
            break;
        }
        // --check and --status put the parse in daemon mode, so the daemon-only options may follow
        // them without -d. When daemon mode is already set, from -d or from the other of the two,
        // nothing more is done. After --forward, the fall-through makes set_run_mode fail as
        // mutually exclusive.
        case Option::check:
        case Option::status:
            // The daemon's options follow, with or without -d.
            if (line.run_mode == RunMode::daemon) break;
            [[fallthrough]];
        case Option::daemon:
        case Option::forward:
        case Option::reverse: {
            // "--check -d" is accepted: -d then finds daemon mode already set by --check and does
            // nothing. Without --check or --status, a second -d is rejected.
            if (match->option == Option::daemon && (line.check || line.status) &&
                line.run_mode == RunMode::daemon)
                break;
            const RunMode mode = match->option == Option::forward   ? RunMode::forward
                                 : match->option == Option::reverse ? RunMode::reverse
                                                                    : RunMode::daemon;
            if (!set_run_mode(line, mode))
                return failure("ERROR: reverse, forward and d flags are mutually exclusive\n\n");
            break;
        }
        case Option::hash_length:
            // A repeated option overwrites the earlier one. "0", "abc" and "28" are all rejected;
            // 1 to 27 pass.
            keys.hash_length = parse_decimal(value);
            if (keys.hash_length <= 0 || keys.hash_length > max_hash_length)
                return failure("ERROR: Invalid hash length\n\n");
            break;
        case Option::help:
            // The usage is printed here, so the Exit carries an empty message. Options after
            // --help are never read, while those before it have already taken effect, for example
            // secrets files already read.
            print_usage(stdout);
            return Exit{0, "", stdout};
        case Option::secret:
            // The secret goes into the keyring at once. The source list records it as literal
            // (false) rather than as a file.
            if (!add_secret(keys, value)) return failure(out_of_memory);
            try {
                keys.secret_sources.push_back({false, value});
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            break;
        case Option::secret_file: {
            try {
                // Each file is recorded even when it is not read now. That is why the pre-scans
                // run first: a later --check or --status must stop an earlier --secretfile= from
                // being read here.
                keys.secret_sources.push_back({true, value});
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            if (line.check || line.status) break;
            auto warn = [](const std::string &text) { std::fputs(text.c_str(), stderr); };
            // Warnings from reading the file go straight to standard error. The first failure ends
            // the parse with its message.
            if (auto failed = read_secrets_file(value, keys, warn)) return failure(failed->message);
            break;
        }
        case Option::separator:
            // Only the first character is tested, so "--separator=+x" is accepted as '+'.
            if (value[0] != '+' && value[0] != '-' && value[0] != '=') {
                // The character may be the terminator of an empty value: the
                // message then carries that zero byte between the quotes.
                std::string message = "ERROR: Invalid separtor ' '\n\n";
                // find('\'') + 1 is the space between the quotes, which is replaced by the
                // offending character.
                message[message.find('\'') + 1] = value[0];
                return failure(std::move(message));
            }
            keys.separator = value[0];
            break;
        case Option::socket:
            if (line.run_mode != RunMode::daemon)
                return failure("ERROR: socket must come after d\n\n");
            daemon.socket_path = value;
            // Records that the path was chosen rather than left at its default.
            daemon.socket_given = true;
            break;
        case Option::socketmap:
            if (line.run_mode != RunMode::daemon) return daemon_only("socketmap");
            daemon.socketmap_path = value;
            break;
        case Option::exclude:
            if (line.run_mode != RunMode::daemon) return daemon_only("exclude");
            try {
                // Repeatable: each --exclude= adds a domain, in argument order.
                daemon.excludes.push_back(value);
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            break;
        case Option::user:
            if (line.run_mode != RunMode::daemon) return daemon_only("user");
            if (auto failed = set_user(daemon, value)) return failed;
            break;
        case Option::pid_file:
            if (line.run_mode != RunMode::daemon) return daemon_only("pidfile");
            daemon.pid_file = value;
            break;
        case Option::max_children:
            if (line.run_mode != RunMode::daemon) return daemon_only("maxchildren");
            // "0", "-5" and "x" are rejected. An oversized number saturates at INT_MAX and is
            // accepted.
            daemon.max_children = parse_decimal(value);
            if (daemon.max_children <= 0)
                return failure("ERROR: Invalid maximum of connection processes\n\n");
            break;
        case Option::syslog:
            if (line.run_mode != RunMode::daemon) return daemon_only("syslog");
            daemon.syslog_path = value;
            break;
        case Option::verbose:
            if (line.run_mode != RunMode::daemon) return daemon_only("verbose");
            daemon.verbose = true;
            break;
        case Option::foreground:
            if (line.run_mode != RunMode::daemon) return daemon_only("foreground");
            daemon.foreground = true;
            break;
        case Option::log:
            if (line.run_mode != RunMode::daemon) return daemon_only("log");
            // Compared case-insensitively, and a later --log= overrides an earlier one.
            if (strcasecmp(value, "stderr") == 0)
                daemon.log_to_stderr = true;
            else if (strcasecmp(value, "syslog") == 0)
                daemon.log_to_stderr = false;
            else
                return failure(format("ERROR: Invalid log '%s': use stderr or syslog\n\n", value));
            break;
        case Option::store:
            // Not daemon-only: the store may be given to --forward and --reverse too.
            keys.store = parse_store(value);
            if (!keys.store)
                return failure(format("ERROR: Invalid store '%s': use sqlite:PATH, redis:/PATH, "
                                      "redis:HOST:PORT or redis-sentinel:MASTER@HOST:PORT,...\n\n",
                                      value));
            break;
        case Option::store_password_file:
            // Only the path is kept here. Nothing in this parse reads the file.
            keys.store_password_file = value;
            break;
        case Option::group: {
            if (line.run_mode != RunMode::daemon) return daemon_only("group");
            group entry{};
            group *found = nullptr;
            // Same 16 KiB buffer and error handling as the user lookup. Combining the group with
            // the user waits until after the loop, so --group= and --user= may come in either
            // order.
            std::array<char, 16384> buffer;
            if (getgrnam_r(value, &entry, buffer.data(), buffer.size(), &found) != 0 ||
                found == nullptr)
                return failure(format("ERROR: Unknown group '%s'\n\n", value));
            daemon.group = std::pair<std::string_view, gid_t>(value, found->gr_gid);
            break;
        }
        case Option::milter:
            if (line.run_mode != RunMode::daemon) return daemon_only("milter");
            daemon.milter_path = value;
            break;
        case Option::forward_domain:
        case Option::local_domain: {
            const bool forward = match->option == Option::forward_domain;
            if (line.run_mode != RunMode::daemon)
                return daemon_only(forward ? "forward-domain" : "local-domain");
            // A forward rule must name its SRS domain; a local rule may leave it out.
            const auto rule = domain_rule(value, !forward);
            if (!rule)
                return failure(format(forward ? "ERROR: Invalid forward domain '%s': use "
                                                "DOMAIN:SRS-DOMAIN\n\n"
                                              : "ERROR: Invalid local domain '%s': use DOMAIN or "
                                                "DOMAIN:SRS-DOMAIN\n\n",
                                      printable(value, 300).c_str()));
            try {
                (forward ? daemon.forwarding.forward_domains : daemon.forwarding.local_domains)
                    .push_back(*rule);
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            break;
        }
        case Option::alias_file:
            if (line.run_mode != RunMode::daemon) return daemon_only("virtual");
            daemon.forwarding.alias_file = value;
            break;
        case Option::metrics:
            if (line.run_mode != RunMode::daemon) return daemon_only("metrics");
            if (!metrics_address(value))
                return failure(format("ERROR: Invalid metrics address '%s': use a unix socket's "
                                      "absolute path or a loopback HOST:PORT (127.0.0.1:9612, "
                                      "[::1]:9612, localhost:9612)\n\n",
                                      printable(value, 300).c_str()));
            // Stored only after metrics_address has accepted it.
            daemon.metrics_address = value;
            break;
        case Option::queue_directory:
            if (line.run_mode != RunMode::daemon) return daemon_only("queuedir");
            daemon.queue_directory = value;
            break;
        case Option::version:
            // Like --help, this ends the parse at once, and later options are never read.
            return Exit{0, "srs " + std::string(srs_version()) + "\n", stdout};
        }
    }

    // --group= is the group of --user=, in place of the user's own.
    if (daemon.group) {
        // Tested before the --check return, so even a check fails on --group= without --user=.
        if (!daemon.user) return failure("ERROR: group needs user\n\n");
        daemon.user->gid = daemon.group->second;
        daemon.user->group_given = true;
    }

    // The check looks at everything else itself; the status needs nothing
    // but the address.
    if (line.check) return std::nullopt;
    // Status mode needs only the metrics address; the other daemon options are parsed but not
    // validated further.
    if (line.status) {
        if (!daemon.metrics_address)
            return failure("ERROR: status needs --metrics=, the daemon's metrics address\n\n");
        return std::nullopt;
    }

    // The daemon's secrets files belong to root, to whoever runs it or to
    // its user, and so does every symbolic link on the way to one: nobody
    // else may choose the secret that makes bounces valid. (The one-shot
    // actions only compute what they print, with whatever file they are
    // given.)
    if (line.run_mode != RunMode::daemon) keys.files_read.clear();
    if (auto failed = check_secret_owners(keys, daemon.user ? std::optional<uid_t>(daemon.user->uid)
                                                            : std::nullopt))
        return failure(failed->message);

    // The socketmap front end forwards into the SRS domain of --alias=, and
    // so does the milter where no forwarding rule names another.
    if ((line.run_mode == RunMode::forward || daemon.socketmap_path || daemon.milter_path) &&
        !line.alias)
        return failure("ERROR: You must specify an alias\n\n");
    // The daemon's SRS domain is where every bounce comes back to: a typo
    // there would hand out senders that nobody can reach.
    if (line.run_mode == RunMode::daemon && line.alias && !srs_domain_name(*line.alias))
        return failure(format("ERROR: Invalid alias '%s': the SRS domain must be a domain name "
                              "(letters, digits, hyphens and dots, no empty label, at most 253 "
                              "characters)\n\n",
                              printable(*line.alias, 300).c_str()));
    // At least one secret is needed, from --secret= or from a secrets file read above.
    if (keys.secret_list.empty()) return failure("ERROR: No secret specified\n\n");
    if (auto failed = load_alias_file(daemon.forwarding))
        return failure("ERROR: Could not read alias file: " + *failed + "\n\n");
    if (auto failed = open_handles(keys, line.run_mode == RunMode::forward))
        return failure(failed->message);
    // A daemon that switches user opens its store only as that user (a
    // file made by root could not be written by it): its start-up does.
    if (keys.store && !(line.run_mode == RunMode::daemon && daemon.user)) {
        if (auto failed = attach_store_as(keys, std::nullopt)) return failure(failed->message);
        if (!keys.store_warning.empty())
            std::fprintf(stderr, "srs: warning: %s\n", keys.store_warning.c_str());
    }
    // Tested last. So "srs --secret=x a@b" reports this error, while "srs a@b" reports the missing
    // secret first. This message goes to standard output, still with status 1.
    if (line.run_mode == RunMode::none)
        return Exit{1, "ERROR: You must specify one of forward, reverse or d\n\n", stdout};
    return std::nullopt;
}

void print_usage(std::FILE *out) {
    std::fprintf(out, "%s\n", banner);
    std::fputs("\n"
               "Syntax: srs <flags> <address>+\n"
               "\n"
               "    Actions\n",
               out);
    // Each option is padded to 16 columns. A longer one such as "--forward-domain=" (17
    // characters) pushes its text one column right.
    auto line = [out](const char *option, const char *text) {
        std::fprintf(out, "        %-16s %s\n", option, text);
    };
    line("-d", "Run daemon");
    line("--forward", "Perform SRS forward on address");
    line("--reverse", "Perform SRS reverse on address");
    std::fputs("\n    Options\n", out);
    line("--address=", "Different way of specifying addresses to process");
    line("--alias=", "Alias domain (or address) for SRS forward");
    line("--hashlength=", "Characters in hash length");
    line("--help", "Display this help");
    line("--secret=", "SRS secret");
    line("--secretfile=", "Read file for SRS secret(s)");
    line("--separator=", "SRS separator, must be + - or =");
    line("--socket=", "Specify SRS socket for daemon");
    std::fputs("\nMultiple secrets and addresses supported, can also use - instead of --\n\n", out);
    std::fputs("    More options (all but --version, --check and --status only after -d, --check or "
               "--status)\n",
               out);
    line("--version", "Print the version of srs");
    line("--user=", "Run the daemon as this user, once its socket is bound");
    line("--pidfile=", "Write the daemon's process id to this file");
    line("--maxchildren=", "Most connection processes at once (default 256)");
    line("--syslog=", "Log socket of the system logger (default /dev/log)");
    line("--verbose", "Log every successful rewrite as well");
    line("--foreground", "Serve in this process, for a service manager");
    line("--log=", "stderr: log to standard error instead of syslog");
    line("--socketmap=", "Serve Postfix's socketmap protocol on this socket");
    line("--exclude=", "Socketmap: leave senders of this domain alone");
    line("--store=", "Database mode: sqlite:PATH, redis:/PATH, redis:HOST:PORT or "
                     "redis-sentinel:MASTER@SENTINELS");
    line("--storeauth=", "Redis store: file whose first line is the password");
    line("--milter=", "Serve the milter protocol on this socket (Postfix, Sendmail)");
    line("--forward-domain=", "Milter: DOMAIN:SRS-DOMAIN, all its mail is forwarded");
    line("--local-domain=", "Milter: DOMAIN[:SRS-DOMAIN] with mailboxes here");
    line("--virtual=", "Milter: alias file (virtual(5)) saying which addresses forward");
    line("--check", "Check the daemon's set-up given by the options that follow");
    line("--queuedir=", "Postfix's queue directory, for --check (default /var/spool/postfix)");
    line("--group=", "With --user=: run with this group; its members connect");
    line("--metrics=", "Serve the counters for Prometheus on this socket or loopback HOST:PORT");
    line("--status", "Print a running daemon's summary, read from its --metrics= address");
    std::fputs("\n", out);
}

std::optional<const char *> address_argument(const char *arg) {
    // Arguments without a dash are addresses as they stand. "--address=a@b" and "-ADDRESS=a@b"
    // both give "a@b", which is the only way to pass an address that begins with '-'. Any other
    // option gives nothing.
    if (arg[0] != '-') return arg;
    const char *name = option_name(arg);
    if (strncasecmp(name, "address=", 8) == 0) return name + 8;
    return std::nullopt;
}

} // namespace srs_tool
