// The command line of srs: options, secrets files and handles.
#include "options.h"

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

// The secret list's capacity grows by this many entries at a time and is reserved ahead, so that a
// shortage of memory shows up in the reserve, where it can be caught, and not later.
constexpr std::size_t secret_list_growth = 32;
// Hash characters that can be reversed: the base64 text of the digest has
// 27 characters before its pad '=', which no hash field may hold.
constexpr int max_hash_length = 27;
// Secrets are measured with strnlen up to this cap when a handle is opened, so only the first
// this-many characters of a longer one count.
constexpr std::size_t max_secret_length = SRS_MAX_SECRET_LENGTH;

// Shared by every out-of-memory exit; failure() builds its message string from it.
const char *const out_of_memory = "ERROR: Out of memory\n\n";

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
};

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
};

// The option name of an argument that begins with '-': after one dash, and
// after a second one when there is one.
const char *option_name(const char *arg) {
    // Example: "-secret=x" and "--secret=x" both give "secret=x"; a third dash stays, so "---x"
    // gives "-x", which no entry matches.
    const char *name = arg + 1;
    return *name == '-' ? name + 1 : name;
}

// Formats one string argument into a std::string: the first snprintf only measures, then the
// string is sized to that count.
std::string format(const char *fmt, const char *text) {
    const int n = std::snprintf(nullptr, 0, fmt, text);
    std::string out(static_cast<std::size_t>(n), '\0');
    // Size plus one lets snprintf put its terminating NUL in the slot that std::string keeps past
    // its last character.
    std::snprintf(out.data(), out.size() + 1, fmt, text);
    return out;
}

// Errors built here stop the program with status 1 and their message on standard error.
Exit failure(std::string message) {
    return Exit{1, std::move(message), stderr};
}

// Appends a secret; false when memory is short, the list then unchanged.
bool append_secret(Settings &settings, const char *text) {
    // The list holds pointers only: into argv for --secret= values, into file_secrets for secrets
    // read from files.
    auto &list = settings.secret_list;
    try {
        // Growing only when full, by a fixed step, keeps the push_back below from reallocating, so
        // the list is either extended by one or left exactly as it was.
        if (list.size() == list.capacity()) list.reserve(list.capacity() + secret_list_growth);
    } catch (const std::bad_alloc &) {
        return false;
    }
    list.push_back(text);
    return true;
}

// An option of the daemon met before -d: "ERROR: socket must come after d".
Exit daemon_only(const char *word) {
    return failure(format("ERROR: %s must come after d\n\n", word));
}

// Looks the daemon's user up; only root can become another user.
std::optional<Exit> set_user(Settings &settings, const char *name) {
    // The reentrant lookup writes the entry's strings into the 16 KiB buffer; a lookup error and
    // an unknown name are reported alike.
    passwd entry{};
    passwd *found = nullptr;
    std::array<char, 16384> buffer;
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return failure(format("ERROR: Unknown user '%s'\n\n", name));
    // Checked after the lookup, so a name that does not exist is reported as unknown even when the
    // caller is not root.
    if (geteuid() != 0)
        return failure(format("ERROR: Only root can run the daemon as user '%s'\n\n", name));
    // The uid and gid are kept now; a --group= anywhere on the command line replaces the gid after
    // the loop.
    settings.user = RunAs{name, found->pw_uid, found->pw_gid};
    return std::nullopt;
}

// The secrets of a file's content, appended in order.
bool append_file_secrets(Settings &settings, std::string_view content) {
    try {
        // Each piece becomes a SecretCopy owned through unique_ptr, so the object itself does not
        // move when file_secrets reallocates, and the pointer taken from it stays where it was.
        split_secrets(content, [&](std::string_view piece) {
            settings.file_secrets.push_back(std::make_unique<SecretCopy>(piece));
            // A failed append is turned into bad_alloc to leave split_secrets at once; the catch
            // below turns it into a false return.
            if (!append_secret(settings, settings.file_secrets.back()->c_str()))
                throw std::bad_alloc();
        });
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool set_run_mode(Settings &settings, RunMode mode) {
    // The first mode set wins: any later one, the same mode included, is refused, which
    // read_command_line reports as mutually exclusive flags.
    if (settings.run_mode != RunMode::none) return false;
    settings.run_mode = mode;
    return true;
}

} // namespace

// Example: " -12x" gives -12, "99999999999" gives INT_MAX, "-99999999999" gives INT_MIN, and text
// without digits gives 0.
int parse_decimal(const char *text) {
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Stopping one past INT_MAX keeps the product within long long, and that value still
        // clamps to INT_MAX, or becomes exactly INT_MIN once negated.
        if (value > INT_MAX) {
            value = INT_MAX + 1LL;
            break;
        }
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Reads one secrets file into the settings; its outcome, with
// Status::ok also when memory ran short (then `short_of_memory`).
SecretsFile load_secrets_file(const char *path, Settings &settings,
                              const std::function<void(const std::string &)> &warn,
                              bool &short_of_memory, bool check_owners,
                              std::optional<uid_t> user) {
    std::string content;
    SecretsFile outcome = read_whole_file(path, content);
    // check_owners is false at start-up, where the owner is judged after the loop against the
    // final --user=, and true on reload, where that user is known.
    if (check_owners) outcome = check_owner(outcome, user);
    short_of_memory = false;
    if (outcome.status != SecretsFile::Status::ok) {
        wipe(content);
        return outcome;
    }
    if (outcome.readable_by_others) warn(secrets_file_warning(path));
    short_of_memory = !append_file_secrets(settings, content);
    wipe(content);
    return outcome;
}

std::optional<Exit> read_secrets_file(const char *path, Settings &settings,
                                      const std::function<void(const std::string &)> &warn) {
    bool short_of_memory = false;
    // The owner is checked once the whole command line is read (--user=
    // may come later): until then any owner is let through here.
    const SecretsFile outcome =
        load_secrets_file(path, settings, warn, short_of_memory, false, std::nullopt);
    // The first file that cannot be read stops the command line with that file's own message.
    if (outcome.status != SecretsFile::Status::ok)
        return failure(secrets_file_error(outcome, path));
    if (short_of_memory) return failure(out_of_memory);
    try {
        // Each file read is remembered with its outcome, so the owner check after the loop can
        // judge it once --user= is known.
        settings.secret_files_read.emplace_back(path, outcome);
    } catch (const std::bad_alloc &) {
        return failure(out_of_memory);
    }
    return std::nullopt;
}

// Builds a complete fresh set of secrets and handles beside the running one and swaps them in only
// when every step succeeded; on failure the settings stay as they were and the returned reason
// tells why.
std::optional<std::string> reload_secrets(Settings &settings,
                                          const std::function<void(const std::string &)> &warn) {
    // A start-up message as a reason: without "ERROR: " and the newlines.
    auto reason = [](std::string message) {
        // Example: "ERROR: No secret specified\n\n" becomes "No secret specified".
        if (message.rfind("ERROR: ", 0) == 0) message.erase(0, 7);
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        return message;
    };
    Settings fresh;
    // Only the settings that shape a handle are copied; the secrets themselves are read again from
    // their recorded sources, in their original order.
    fresh.run_mode = settings.run_mode;
    fresh.hash_length = settings.hash_length;
    fresh.separator = settings.separator;
    // The handles are opened without the store, which is attached below.
    fresh.store_password_file = settings.store_password_file;
    try {
        fresh.secret_sources = settings.secret_sources;
    } catch (const std::bad_alloc &) {
        return "Out of memory";
    }
    // A --secret= source is its argv text again; a file source is read again and, unlike at
    // start-up, its owner is checked at once, against --user= when one was given.
    for (const SecretSource &source : fresh.secret_sources) {
        if (!source.file) {
            if (!append_secret(fresh, source.text)) return "Out of memory";
        } else {
            bool short_of_memory = false;
            const SecretsFile outcome =
                load_secrets_file(source.text, fresh, warn, short_of_memory, true,
                                  settings.user ? std::optional<uid_t>(settings.user->uid) : std::nullopt);
            if (outcome.status != SecretsFile::Status::ok)
                return secrets_file_reason(outcome, source.text);
            if (short_of_memory) return "Out of memory";
        }
    }
    if (fresh.secret_list.empty()) return "No secret specified";
    if (auto failed = open_handles(fresh)) return reason(failed->message);
    fresh.store = settings.store;
    if (fresh.store) fresh.store->password_file = settings.store_password_file;
    // A store that cannot be attached does not fail the reload: the new handles go on with the
    // store marked pending, its reason kept.
    if (fresh.store && !attach_pending_store(fresh)) fresh.store_pending = true;
    // Every swap comes after every step that can fail; secret_list and file_secrets move together,
    // so the list's pointers still point at the objects they were taken from.
    settings.secret_list.swap(fresh.secret_list);
    settings.file_secrets.swap(fresh.file_secrets);
    settings.handle_list.swap(fresh.handle_list);
    settings.forward_handle = fresh.forward_handle;
    settings.store_pending = fresh.store_pending;
    settings.store_pending_reason.swap(fresh.store_pending_reason);
    return std::nullopt; // the old secrets and handles go with `fresh`
}

bool attach_pending_store(Settings &settings) {
    // With no store configured there is nothing to attach and the call succeeds.
    if (!settings.store) return true;
    std::optional<std::string> failed;
    // Once one handle fails, the rest are not tried; failed holds the first reason.
    for (const Handle &h : settings.handle_list)
        if (!failed) failed = attach_store(*settings.store, h.get());
    if (!failed) {
        settings.store_pending = false;
        settings.store_pending_reason.clear();
        // The warning is taken from the first handle only, as open_handles does at start-up.
        if (!settings.handle_list.empty())
            settings.store_warning = store_warning(*settings.store, settings.handle_list.front().get());
        return true;
    }
    // None of them half attached: all wait for the store alike.
    for (const Handle &h : settings.handle_list)
        detach_store(h.get());
    // If even copying the reason runs out of memory, it is left empty; the false return still
    // tells the caller that the store waits.
    try {
        settings.store_pending_reason = *failed;
    } catch (const std::bad_alloc &) {
        settings.store_pending_reason.clear();
    }
    return false;
}

// Example: "mail.example.org" passes; "a..b" fails at the second dot, "example." fails because its
// last label is empty, and "ex_ample.org" fails on the underscore.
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
        // label counts the characters since the last dot, so a label of 64 characters is refused.
        if (++label > 63) return false;
    }
    return label != 0;
}

// Reads the options left to right in one pass, leaving address arguments to the address pass;
// returns an Exit when the program is to stop now, and nothing when it goes on with the settings
// filled.
std::optional<Exit> read_command_line(int argc, char **argv, Settings &settings) {
    // --check anywhere: the secrets files are left to the check, which
    // reports each problem instead of stopping at the first.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' && strcasecmp(option_name(argv[i]), "check") == 0) settings.check = true;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') continue; // an address, for the address pass

        const char *name = option_name(arg);
        const Entry *match = nullptr;
        // Prefix entries compare only their own length, so "--secret=abc" matches "secret=" with
        // value "abc"; exact entries must match the whole name, so "-daemon" is an unknown flag.
        for (const Entry &e : entries) {
            const std::size_t n = std::strlen(e.name);
            if (e.prefix ? strncasecmp(name, e.name, n) == 0 : strcasecmp(name, e.name) == 0) {
                match = &e;
                break;
            }
        }
        if (match == nullptr) return failure(format("ERROR: Unknown flag '%s'\n\n", arg));
        // For an exact entry the value is the empty string at the name's end.
        const char *value = name + std::strlen(match->name);

        switch (match->option) {
        case Option::address:
            break;
        case Option::alias: {
            const char *at = std::strchr(value, '@');
            settings.alias = at != nullptr ? at + 1 : value;
            break;
        }
        case Option::check:
            // The daemon's options follow, with or without -d.
            if (settings.run_mode == RunMode::daemon) break;
            [[fallthrough]];
        case Option::daemon:
        case Option::forward:
        case Option::reverse: {
            // Example: in "--check -d --socket=s" --check already set the daemon mode, so this -d
            // is skipped; without --check a second -d is refused like any second mode.
            if (match->option == Option::daemon && settings.check &&
                settings.run_mode == RunMode::daemon)
                break;
            // Only forward and reverse choose their own mode; -d and --check both give the daemon
            // mode.
            const RunMode mode = match->option == Option::forward   ? RunMode::forward
                                 : match->option == Option::reverse ? RunMode::reverse
                                                                    : RunMode::daemon;
            if (!set_run_mode(settings, mode))
                return failure("ERROR: reverse, forward and d flags are mutually exclusive\n\n");
            break;
        }
        case Option::hash_length:
            // 1 to 27 is accepted; "--hashlength=abc" parses to 0 and is refused.
            settings.hash_length = parse_decimal(value);
            if (settings.hash_length <= 0 || settings.hash_length > max_hash_length)
                return failure("ERROR: Invalid hash length\n\n");
            break;
        case Option::help:
            print_usage(stdout);
            // Help stops the program with status 0 and nothing more to write.
            return Exit{0, "", stdout};
        case Option::secret:
            // The argv text itself is kept, both as a live secret and as a source for a reload.
            if (!append_secret(settings, value)) return failure(out_of_memory);
            try {
                settings.secret_sources.push_back({false, value});
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            break;
        case Option::secret_file: {
            try {
                settings.secret_sources.push_back({true, value});
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            // Under --check the file is only recorded; the check reads it and reports its problems
            // itself.
            if (settings.check) break;
            auto warn = [](const std::string &text) { std::fputs(text.c_str(), stderr); };
            if (auto failed = read_secrets_file(value, settings, warn)) return failed;
            break;
        }
        case Option::separator:
            if (value[0] != '+' && value[0] != '-' && value[0] != '=') {
                // The character may be the terminator of an empty value: the
                // message then carries that zero byte between the quotes.
                std::string message = "ERROR: Invalid separtor ' '\n\n";
                // The character is written between the message's quotes: "--separator=x" puts 'x'
                // there.
                message[message.find('\'') + 1] = value[0];
                return failure(std::move(message));
            }
            settings.separator = value[0];
            break;
        case Option::socket:
            // Daemon-only options must follow -d or --check, since the mode is only known at that
            // point of the same left-to-right pass.
            if (settings.run_mode != RunMode::daemon)
                return failure("ERROR: socket must come after d\n\n");
            settings.socket_path = value;
            settings.socket_given = true;
            break;
        case Option::socketmap:
            if (settings.run_mode != RunMode::daemon) return daemon_only("socketmap");
            settings.socketmap_path = value;
            break;
        case Option::exclude:
            if (settings.run_mode != RunMode::daemon) return daemon_only("exclude");
            try {
                settings.excludes.push_back(value);
            } catch (const std::bad_alloc &) {
                return failure(out_of_memory);
            }
            break;
        case Option::user:
            if (settings.run_mode != RunMode::daemon) return daemon_only("user");
            // The user is looked up at once, and a caller that is not root is refused here.
            if (auto failed = set_user(settings, value)) return failed;
            break;
        case Option::pid_file:
            if (settings.run_mode != RunMode::daemon) return daemon_only("pidfile");
            settings.pid_file = value;
            break;
        case Option::max_children:
            if (settings.run_mode != RunMode::daemon) return daemon_only("maxchildren");
            settings.max_children = parse_decimal(value);
            // Zero, negative and non-numeric values are refused; very large ones arrive clamped to
            // INT_MAX by parse_decimal.
            if (settings.max_children <= 0)
                return failure("ERROR: Invalid maximum of connection processes\n\n");
            break;
        case Option::syslog:
            if (settings.run_mode != RunMode::daemon) return daemon_only("syslog");
            settings.syslog_path = value;
            break;
        case Option::verbose:
            if (settings.run_mode != RunMode::daemon) return daemon_only("verbose");
            settings.verbose = true;
            break;
        case Option::foreground:
            if (settings.run_mode != RunMode::daemon) return daemon_only("foreground");
            settings.foreground = true;
            break;
        case Option::log:
            if (settings.run_mode != RunMode::daemon) return daemon_only("log");
            if (strcasecmp(value, "stderr") == 0)
                settings.log_to_stderr = true;
            else if (strcasecmp(value, "syslog") == 0)
                settings.log_to_stderr = false;
            else
                return failure(format("ERROR: Invalid log '%s': use stderr or syslog\n\n", value));
            break;
        case Option::store:
            settings.store = parse_store(value);
            if (!settings.store)
                return failure(format("ERROR: Invalid store '%s': use sqlite:PATH, redis:/PATH or "
                                      "redis:HOST:PORT\n\n",
                                      value));
            break;
        case Option::store_password_file:
            // Only remembered here; open_handles copies it into the store before attaching.
            settings.store_password_file = value;
            break;
        case Option::group: {
            if (settings.run_mode != RunMode::daemon) return daemon_only("group");
            group entry{};
            group *found = nullptr;
            std::array<char, 16384> buffer;
            // Resolved at once, but applied only after the loop, since --user= may come after it.
            if (getgrnam_r(value, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
                return failure(format("ERROR: Unknown group '%s'\n\n", value));
            // value points into argv, whose strings last as long as the program, so the
            // string_view stays valid.
            settings.group = std::pair<std::string_view, gid_t>(value, found->gr_gid);
            break;
        }
        case Option::queue_directory:
            if (settings.run_mode != RunMode::daemon) return daemon_only("queuedir");
            settings.queue_directory = value;
            break;
        case Option::version:
            // Version and help are the only options that end the program with status 0.
            return Exit{0, "srs " + std::string(srs_version()) + "\n", stdout};
        }
    }

    // --group= is the group of --user=, in place of the user's own.
    if (settings.group) {
        // The group only replaces the gid of --user=; on its own it is an error.
        if (!settings.user) return failure("ERROR: group needs user\n\n");
        settings.user->gid = settings.group->second;
        settings.user->group_given = true;
    }

    // The check looks at everything else itself.
    if (settings.check) return std::nullopt;

    // The daemon's secrets files belong to root, to whoever runs it or to
    // its user, and so does every symbolic link on the way to one: nobody
    // else may choose the secret that makes bounces valid. (The one-shot
    // actions only compute what they print, with whatever file they are
    // given.)
    if (settings.run_mode != RunMode::daemon) settings.secret_files_read.clear();
    // Each file read during the pass is judged now against the final --user=, which may have
    // followed its --secretfile=.
    for (const auto &[path, read] : settings.secret_files_read) {
        const SecretsFile checked =
            check_owner(read, settings.user ? std::optional<uid_t>(settings.user->uid) : std::nullopt);
        if (checked.status != SecretsFile::Status::ok) return failure(secrets_file_error(checked, path));
    }
    settings.secret_files_read.clear();

    // The socketmap front end forwards into the SRS domain of --alias=.
    if ((settings.run_mode == RunMode::forward || settings.socketmap_path) && !settings.alias)
        return failure("ERROR: You must specify an alias\n\n");
    // The daemon's SRS domain is where every bounce comes back to: a typo
    // there would hand out senders that nobody can reach.
    if (settings.run_mode == RunMode::daemon && settings.alias && !srs_domain_name(*settings.alias))
        return failure(format("ERROR: Invalid alias '%s': the SRS domain must be a domain name "
                              "(letters, digits, hyphens and dots, no empty label, at most 253 "
                              "characters)\n\n",
                              printable(*settings.alias, 300).c_str()));
    if (settings.secret_list.empty()) return failure("ERROR: No secret specified\n\n");
    // Handles are opened at the end, so every option, --store= and --user= included, is known
    // before any handle exists.
    if (auto failed = open_handles(settings)) return failed;
    // A missing mode is reported only after the secrets were found and the handles opened, and,
    // unlike the other errors, on standard output.
    if (settings.run_mode == RunMode::none)
        return Exit{1, "ERROR: You must specify one of forward, reverse or d\n\n", stdout};
    return std::nullopt;
}

void HandleCloser::operator()(srs_handle *h) const {
    // The store is detached before the handle is closed, so no handle is closed with a store still
    // attached.
    detach_store(h);
    srs_close(h);
}

// Opens one handle per secret, in the list's order, or only the first secret's handle in forward
// mode; forward_handle ends up on the first secret's handle either way, which needs a non-empty
// secret list.
std::optional<Exit> open_handles(Settings &settings) {
    auto open = [&](const char *secret) -> srs_handle * {
        // The length passed is at most max_secret_length, so a longer secret counts by its first
        // characters only.
        const auto len = static_cast<uint32_t>(strnlen(secret, max_secret_length));
        const auto hash_length = static_cast<uint32_t>(settings.hash_length);
        srs_handle *h = srs_open(secret, len, 0, hash_length, hash_length);
        if (h != nullptr) srs_set_separator(h, settings.separator);
        return h;
    };
    const char *const init_failed = "ERROR: SRS initialisation failed\n\n";

    if (settings.store) settings.store->password_file = settings.store_password_file;
    // Database mode: the store on every handle, checked now.
    // A daemon that switches user opens its store only as that user (a
    // file made by root could not be written by it): run_daemon does it.
    auto attach = [&](srs_handle *h) -> std::optional<Exit> {
        if (!settings.store || (settings.run_mode == RunMode::daemon && settings.user))
            return std::nullopt;
        if (const auto failed = attach_store(*settings.store, h)) {
            std::string message = "ERROR: Could not open store '";
            message += settings.store->text;
            message += "': " + *failed + "\n\n";
            return failure(std::move(message));
        }
        // The warning is printed only when the first handle gets the store, since handle_list is
        // still empty then.
        if (settings.handle_list.empty()) { // the first handle: said once
            settings.store_warning = store_warning(*settings.store, h);
            if (!settings.store_warning.empty())
                std::fprintf(stderr, "srs: warning: %s\n", settings.store_warning.c_str());
        }
        return std::nullopt;
    };
    if (settings.run_mode == RunMode::forward) {
        // Forward mode uses only the first secret; later secrets stay in the list but get no
        // handle.
        Handle h(open(settings.secret_list.front()));
        if (!h) return failure(init_failed);
        if (auto failed = attach(h.get())) return failed;
        settings.forward_handle = h.get();
        settings.handle_list.push_back(std::move(h));
        return std::nullopt;
    }
    try {
        // Reserved in advance, so the push_back in the loop needs no further allocation.
        settings.handle_list.reserve(settings.secret_list.size());
    } catch (const std::bad_alloc &) {
        return failure(out_of_memory);
    }
    for (const char *secret : settings.secret_list) {
        Handle h(open(secret));
        // A failure midway returns with the handles opened so far left in handle_list.
        if (!h) return failure(init_failed);
        if (auto failed = attach(h.get())) return failed;
        settings.handle_list.push_back(std::move(h));
    }
    // front() exists here because both callers refuse an empty secret list before calling.
    settings.forward_handle = settings.handle_list.front().get();
    return std::nullopt;
}

void print_usage(std::FILE *out) {
    std::fprintf(out, "%s\n", banner);
    std::fputs("\n"
               "Syntax: srs <flags> <address>+\n"
               "\n"
               "    Actions\n",
               out);
    auto line = [out](const char *option, const char *text) {
        // %-17s pads each option name to 17 columns, so the descriptions line up.
        std::fprintf(out, "        %-17s%s\n", option, text);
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
    std::fputs("    More options (all but --version and --check only after -d or --check)\n", out);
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
    line("--store=", "Database mode: sqlite:PATH, redis:/PATH or redis:HOST:PORT");
    line("--storeauth=", "Redis store: file whose first line is the password");
    line("--check", "Check the daemon's set-up given by the options that follow");
    line("--queuedir=", "Postfix's queue directory, for --check (default /var/spool/postfix)");
    line("--group=", "With --user=: run with this group; its members connect");
    std::fputs("\n", out);
}

std::optional<const char *> address_argument(const char *arg) {
    // A bare argument is itself an address; "-address=x" and "--ADDRESS=x" both give "x", the name
    // compared without regard to case; any other option gives nothing.
    if (arg[0] != '-') return arg;
    const char *name = option_name(arg);
    if (strncasecmp(name, "address=", 8) == 0) return name + 8;
    return std::nullopt;
}

} // namespace srs_tool
