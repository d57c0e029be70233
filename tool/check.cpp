// srs --check: finds, before a start, what would keep the daemon from
// serving or Postfix from reaching it, each problem once and with the
// identity that has it.
#include "check.h"

#include "frontends.h"
#include "listeners.h"
#include "log.h"
#include "rewrite.h"
#include "secrets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// The address the round trip forwards and reverses.
constexpr const char *probe_sender = "srs-check@check.invalid";
// How long the checks run as the daemon's user may take (the store has
// its own, shorter, timeouts).
constexpr auto user_checks_limit = std::chrono::seconds(60);

// Every finding goes out as one "kind: text" line the moment it is made; only failures are
// counted, and add_failed folds in the count a child process reports through its exit status.
class Findings {
  public:
    void ok(const std::string &text) { say("ok", text); }
    void warn(const std::string &text) { say("warning", text); }
    void fail(const std::string &text) {
        say("FAILED", text);
        ++failed_;
    }
    int failed() const { return failed_; }
    void add_failed(int count) { failed_ += count; }

  private:
    // Flushing after each line keeps the order intact when a forked child writes to the same
    // standard output, and leaves nothing buffered that a fork would copy.
    static void say(const char *kind, const std::string &text) {
        std::printf("%s: %s\n", kind, text.c_str());
        std::fflush(stdout);
    }
    int failed_ = 0;
};

// A name in quotes, as it can be printed.
std::string shown(std::string_view text) {
    // The text passes through printable before the quotes are added around it.
    std::string out = printable(text);
    out.insert(out.begin(), '\'');
    out.push_back('\'');
    return out;
}

// Falls back to the numeric id when the lookup fails or there is no entry, so a message can always
// name the owner.
std::string user_name(uid_t uid) {
    passwd entry{}, *found = nullptr;
    std::array<char, 16384> buffer;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    group entry{}, *found = nullptr;
    std::array<char, 16384> buffer;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(gid);
}

// As ls -l shows it: "drwxr-x--- srs postfix".
std::string mode_text(const struct stat &st) {
    // The loop walks the nine permission bits from 0400 down to 0001: mode 0750 on a directory
    // owned by srs, group postfix, gives "drwxr-x--- srs postfix".
    std::string text = S_ISDIR(st.st_mode) ? "d" : S_ISSOCK(st.st_mode) ? "s" : "-";
    constexpr std::string_view rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        text += (st.st_mode & (0400 >> i)) != 0 ? rwx[static_cast<std::size_t>(i)] : '-';
    return text + " " + user_name(st.st_uid) + " " + group_name(st.st_gid);
}

// Who runs: a process's user and group.
struct Identity {
    uid_t uid;
    gid_t gid;
    // When true, check_socket assumes the daemon makes its sockets 0770; otherwise their mode
    // comes from the umask.
    bool group_given = false; // --group=: the sockets are made 0770
    std::string name() const { return "user " + shown(user_name(uid)); }
};

// Who connects to a socket: a user with one group (Postfix's services run
// with their group alone), or any member of a group.
struct Client {
    // Unset for a group-only client, which then never matches the owner test in granted and never
    // counts as root.
    std::optional<uid_t> uid;
    gid_t gid;
    std::string name() const {
        return uid ? "user " + shown(user_name(*uid)) + " (group " + shown(group_name(gid)) + ")"
                   : "group " + shown(group_name(gid));
    }
    // Whether the file's mode grants the permission `bit` (4, 2 or 1) to it.
    bool granted(const struct stat &st, mode_t bit) const {
        // Follows the kernel's order: uid 0 passes; an owner gets the owner bits only, even if the
        // group bits would grant more; then the group bits, then the others' bits. For bit 2 the
        // owner test reads 0200, the group test 0020.
        if (uid && *uid == 0) return true;
        if (uid && st.st_uid == *uid) return (st.st_mode & (bit << 6)) != 0;
        if (st.st_gid == gid) return (st.st_mode & (bit << 3)) != 0;
        return (st.st_mode & bit) != 0;
    }
};

// A relative path is joined to the working directory; if that cannot be read the path is returned
// unchanged.
std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    std::array<char, 4096> cwd{};
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return path;
    return std::string(cwd.data()) + "/" + path;
}

// Examples: "socket" gives ".", "/socket" gives "/", "/var/spool/postfix/srs/socket" gives
// "/var/spool/postfix/srs".
std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A directory the identity running this check must write: the socket's or
// the PID file's.
std::optional<std::string> cannot_write_in(const std::string &dir, const Identity &who) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        return "directory " + shown(dir) + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return shown(dir) + " is not a directory";
    // AT_EACCESS checks with the effective ids, the identity running this check; write and search
    // are both needed to create an entry.
    if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return who.name() + " cannot write in " + shown(dir) + " (" + mode_text(st) + ")";
    return std::nullopt;
}

mode_t current_umask() {
    // The umask can only be read by setting it, so a strict value is set for a moment and the old
    // one put straight back.
    const mode_t mask = umask(077);
    umask(mask);
    return mask;
}

// A loopback TCP address (the metrics): whether it can be bound now. One
// in use is only a warning: it may be this daemon's, running.
void check_tcp_address(Findings &f, std::string_view what, std::string_view address) {
    const std::string text = std::string(what) + " " + shown(address);
    const auto where = loopback_address(address);
    if (!where) {
        f.fail(text + ": no loopback HOST:PORT");
        return;
    }
    // SO_REUSEADDR keeps a port left in TIME_WAIT by an earlier run from being reported as in use.
    const int fd = socket(where->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&where->address), where->length) == 0;
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    if (fd >= 0) close(fd);
    if (bound)
        f.ok(text + ": can be bound");
    else if (error == EADDRINUSE)
        f.warn(text + ": in use now (a daemon of ours, running?): a start fails while it is");
    else
        f.fail(text + ": cannot be bound: " + std::strerror(error));
}

void check_socket(Findings &f, const std::string &path, bool postfix, std::string_view client_kind,
                  const Identity &starter, const Identity &daemon,
                  std::string_view queue_directory) {
    const std::string name = "socket " + shown(path);
    // The path must fit in sun_path together with its terminating NUL, hence the >= test.
    if (path.empty()) return f.fail("socket: the path is empty");
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return f.fail(name + ": longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                      " bytes");
    struct stat st {};
    // lstat does not follow a symbolic link; an existing socket passes, since only something other
    // than a socket is reported.
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        f.fail(name + ": something that is not a socket stands there; the daemon leaves it as it "
                      "is and does not start");

    // Bound and moved into place by the starting process.
    const std::string full = absolute(path);
    const std::string dir = directory_of(full);
    if (auto problem = cannot_write_in(dir, starter)) {
        f.fail(name + ": " + *problem);
        return;
    }
    f.ok(name + ": can be made by " + starter.name() + " in " + shown(dir));

    // Reached by whoever connects: every directory on the way searchable,
    // the socket writable.
    Client client{std::nullopt, daemon.gid};
    if (postfix) {
        passwd entry{}, *found = nullptr;
        std::array<char, 16384> buffer;
        if (getpwnam_r("postfix", &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr)
            return f.fail(name +
                          ": there is no user 'postfix' to reach it (is Postfix installed?)");
        client = Client{found->pw_uid, found->pw_gid};
    }
    // Every prefix of the directory: "/var/spool/postfix/srs" gives "/", "/var", "/var/spool",
    // "/var/spool/postfix" and "/var/spool/postfix/srs".
    std::vector<std::string> steps{"/"};
    for (std::size_t from = 1; from < dir.size();) {
        std::size_t slash = dir.find('/', from);
        if (slash == std::string::npos) slash = dir.size();
        steps.push_back(dir.substr(0, slash));
        from = slash + 1;
    }
    for (const std::string &step : steps) {
        struct stat on_way {};
        // A step that cannot be stat'd is passed over here; bit 1 is search permission on a
        // directory.
        if (stat(step.c_str(), &on_way) != 0 || client.granted(on_way, 1)) continue;
        const std::string problem = name + ": " + client.name() +
                                    " cannot reach it: it may not search " + shown(step) + " (" +
                                    mode_text(on_way) + ")";
        // The line protocol's client may well be the daemon's own user.
        return postfix ? f.fail(problem) : f.warn(problem);
    }
    struct stat socket_st {};
    // The socket's mode is computed, not read: with --group= it is 0770, else 0777 minus the
    // umask, so umask 022 gives 0755, which denies write to a client that is neither owner nor in
    // the group.
    socket_st.st_mode =
        static_cast<mode_t>(S_IFSOCK | (daemon.group_given ? 0770 : 0777 & ~current_umask()));
    socket_st.st_uid = daemon.uid;
    socket_st.st_gid = daemon.gid;
    if (!client.granted(socket_st, 2)) {
        if (postfix)
            return f.fail(name + ": " + client.name() + " cannot connect: the socket would be " +
                          mode_text(socket_st) +
                          "; run the daemon with group 'postfix': the unit's Group=postfix "
                          "and UMask=0007, or --user= with --group=postfix");
        // The line protocol's client may well be the daemon's own user.
        return f.warn(name + ": only " + shown(user_name(daemon.uid)) +
                      " can connect: the socket would be " + mode_text(socket_st) +
                      "; " + std::string(client_kind) + " in group " + shown(group_name(daemon.gid)) +
                      " needs umask 007");
    }
    f.ok(name + ": reachable by " + client.name() + " (" + mode_text(socket_st) + ")");

    if (!postfix) return;
    // Trailing slashes come off ("/var/spool/postfix/" gives "/var/spool/postfix"), but a lone "/"
    // is kept.
    std::string queue(queue_directory);
    while (queue.size() > 1 && queue.back() == '/')
        queue.pop_back();
    // The '/' after the prefix keeps "/var/spool/postfix2/srs" from counting as under
    // "/var/spool/postfix".
    if (full.size() > queue.size() + 1 && full.compare(0, queue.size(), queue) == 0 &&
        full[queue.size()] == '/')
        f.ok(name + ": under Postfix's queue directory " + shown(queue) + ", named " +
             shown(full.substr(queue.size() + 1)) +
             " in main.cf, which chrooted services reach as well");
    else
        f.fail(name + ": outside Postfix's queue directory " + shown(queue) +
               ": its chrooted services (smtpd, cleanup) cannot reach it and answer 451; put it "
               "under that directory, for example " +
               shown(queue + "/srs/socket") + " (--queuedir= names another queue directory)");
}

// Reads every secrets file as the identity running now; the count of
// secrets, or nothing when one failed.
std::optional<std::size_t> check_secrets(Findings &f, const CommandLine &line, const Keyring &keys,
                                         const Identity &who, const char *when) {
    std::size_t total = 0;
    bool all_read = true;
    for (const SecretSource &source : keys.secret_sources) {
        // A source that is not a file counts as one secret and is not read here.
        if (!source.file) {
            ++total;
            continue;
        }
        std::string content;
        SecretsFile outcome = read_whole_file(source.text, content);
        // The file is also checked against the daemon's user as its owner, when --user= is given.
        outcome = check_owner(
            outcome, line.daemon.user ? std::optional<uid_t>(line.daemon.user->uid) : std::nullopt);
        const std::string name = "secrets file " + shown(source.text);
        if (outcome.status != SecretsFile::Status::ok) {
            // The content is wiped on the failing path as well as after counting.
            wipe(content);
            f.fail(name + ": " + who.name() + " " + when + ": " +
                   secrets_file_reason(outcome, source.text));
            all_read = false;
            continue;
        }
        std::size_t count = 0;
        // Only the number of secrets is kept; the secrets themselves are not held past this point.
        split_secrets(content, [&](std::string_view) { ++count; });
        wipe(content);
        if (count == 0) {
            f.fail(name + ": holds no secret");
            all_read = false;
            continue;
        }
        total += count;
        f.ok(name + ": " + std::to_string(count) + (count == 1 ? " secret" : " secrets") +
             ", read by " + who.name() + " " + when);
        if (outcome.readable_by_others)
            f.warn(name + ": group or others can read it; make it mode 0600");
    }
    // One unreadable file makes the whole result empty, even if others were read.
    if (!all_read) return std::nullopt;
    return total;
}

// The milter's alias file, read as the identity running now.
void check_alias_file(Findings &f, const CommandLine &line, const Identity &who, const char *when) {
    if (!line.daemon.forwarding.alias_file) return;
    // A copy is loaded so that the settings passed in stay unchanged.
    Forwarding copy = line.daemon.forwarding;
    const std::string name = "alias file " + shown(*copy.alias_file);
    if (auto failed = load_alias_file(copy))
        return f.fail(name + ": " + who.name() + " " + when + ": " + *failed);
    f.ok(name + ": " + std::to_string(copy.forwarded.size()) +
         " forwarded addresses or domains, read by " + who.name() + " " + when);
}

// What the daemon's user does: the secrets again at reload (when it is
// not the one who starts), the store, a forward and a reverse.
void check_as_daemon(Findings &f, const CommandLine &line, Keyring &keys, const Identity &daemon,
                     bool other_user) {
    if (other_user) check_alias_file(f, line, daemon, "at reload (SIGHUP)");
    // Past the alias file, nothing more is checked as this user if its reading of the secrets
    // fails.
    if (other_user && !check_secrets(f, line, keys, daemon, "at reload (SIGHUP)")) return;
    auto ignore = [](const std::string &) {};
    const auto user = line.daemon.user ? std::optional<uid_t>(line.daemon.user->uid) : std::nullopt;
    // Builds the handles in keys, opening the store if one is set; the log callback drops its
    // messages.
    if (auto failed = reload_secrets(keys, ignore, user)) {
        f.fail("secrets: " + *failed);
        return;
    }
    const std::string who = daemon.name();
    if (keys.store) {
        const std::string name = "store " + shown(keys.store->text);
        if (keys.store_pending)
            return f.fail(name + ": " + who + " cannot use it: " + keys.store_pending_reason);
        f.ok(name + ": opened by " + who);
        if (!keys.store_warning.empty()) f.warn(keys.store_warning);
    }
    // Without --alias= the probe is forwarded into "srs.invalid".
    const std::string alias(line.alias.value_or("srs.invalid"));
    const Outcome there = forward(keys, probe_sender, alias.c_str());
    auto reason = [&](const Outcome &o) {
        std::string text = o.message();
        // The store's own reason is added only for a store error with a known handle, and only
        // when that reason is not empty.
        if (keys.store && o.handle != nullptr && is_store_error(o.rc)) {
            const char *why = store_error(*keys.store, o.handle);
            if (*why != '\0') text += std::string(": ") + why;
        }
        return text;
    };
    const std::string trip = "round trip as " + who;
    if (there.failed())
        return f.fail(trip + ": the forward of " + shown(probe_sender) +
                      " failed: " + reason(there));
    const Outcome back = reverse(keys, there.address.data());
    if (back.failed())
        return f.fail(trip + ": the reverse of " + shown(there.address.data()) +
                      " failed: " + reason(back));
    // The reverse must give back the probe byte for byte, not just succeed.
    if (std::strcmp(back.address.data(), probe_sender) != 0)
        return f.fail(trip + ": " + shown(there.address.data()) + " reversed to " +
                      shown(back.address.data()));
    f.ok(trip + ": " + shown(probe_sender) + " -> " + shown(there.address.data()) + " -> back" +
         (keys.store ? ", written to the store and read back" : ""));
}

// Runs check_as_daemon in a process of the daemon's user (the starting
// process is root): its findings are its own lines, its failures its
// status.
void check_as_user(Findings &f, const CommandLine &line, Keyring &keys, const RunAs &user) {
    const Identity daemon{user.uid, user.gid, user.group_given};
    // Flushed before fork so text still buffered is not written twice, once by each process.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return f.fail(std::string("the checks as ") + daemon.name() +
                      ": fork: " + std::strerror(errno));
    if (pid == 0) {
        Findings mine;
        // The groups are set before the user: once setuid drops root, the process could no longer
        // change its groups.
        if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 ||
            setuid(user.uid) != 0) {
            mine.fail("could not become " + daemon.name() + ": " + std::strerror(errno));
            // _exit skips destructors and exit handlers of the copied process; output is flushed
            // by hand before it.
            _exit(1);
        }
        check_as_daemon(mine, line, keys, daemon, true);
        std::fflush(stdout);
        // Clearing the handles before _exit closes the store's connections, which _exit alone
        // would not run down in order.
        keys.handle_list.clear(); // the store's connections closed in order
        // An exit status holds only 0 to 255, so the failure count is capped at 100 before it
        // becomes the status.
        _exit(std::min(mine.failed(), 100));
    }
    const auto deadline = std::chrono::steady_clock::now() + user_checks_limit;
    int status = 0;
    pid_t done = 0;
    // Polls every 20 ms without blocking until the child ends or the 60 s limit passes; a child
    // past it is killed and reaped below.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return f.fail("the checks as " + daemon.name() + " did not end within " +
                      std::to_string(user_checks_limit.count()) + " s");
    }
    if (done < 0 || !WIFEXITED(status))
        return f.fail("the checks as " + daemon.name() + " ended abnormally");
    // The child's exit status is its own count of failures, added to this process's.
    f.add_failed(WEXITSTATUS(status));
}

} // namespace

int run_check(const CommandLine &line, Keyring &keys) {
    const DaemonSettings &settings = line.daemon;
    Findings f;
    // The effective ids, those that bind the sockets and write the PID file.
    const Identity starter{geteuid(), getegid()};
    const Identity daemon =
        settings.user ? Identity{settings.user->uid, settings.user->gid, settings.user->group_given}
                      : starter;

    // The SRS domain.
    if (line.alias) {
        if (srs_domain_name(*line.alias))
            f.ok("SRS domain " + shown(*line.alias));
        else
            f.fail("SRS domain " + shown(*line.alias) +
                   ": not a domain name (letters, digits, hyphens and dots, no empty label, at "
                   "most 253 characters)");
    } else if (settings.socketmap_path || settings.milter_path) {
        f.fail(settings.socketmap_path ? "no SRS domain: --socketmap= needs --alias="
                                       : "no SRS domain: --milter= needs --alias=");
    }

    // The secrets, read at start by the starting process.
    const bool other_user = settings.user && settings.user->uid != starter.uid;
    const auto secrets =
        check_secrets(f, line, keys, starter, other_user ? "at start" : "at start and at reload");
    // Every file read but the total is zero: nothing to sign with.
    if (secrets && *secrets == 0) f.fail("no secret: give --secretfile=");
    check_alias_file(f, line, starter, other_user ? "at start" : "at start and at reload");

    // The sockets and the PID file, made by the starting process.
    for (const FrontEnd &front_end : front_ends())
        if (const auto path = front_end.path(settings)) {
            // A front end's path is checked as a loopback TCP address or as a Unix socket, as
            // tcp_listener decides.
            if (tcp_listener(front_end, *path))
                check_tcp_address(f, front_end.name, *path);
            else
                check_socket(f, std::string(*path), front_end.postfix,
                             front_end.own_process ? "a reader of the metrics" : "a mail server",
                             starter, daemon, settings.queue_directory);
        }
    if (settings.pid_file) {
        const std::string path(*settings.pid_file);
        if (auto problem = cannot_write_in(directory_of(absolute(path)), starter))
            f.fail("PID file " + shown(path) + ": " + *problem);
        else
            f.ok("PID file " + shown(path) + ": can be written by " + starter.name());
    }

    // The log.
    if (!settings.log_to_stderr) {
        const std::string path(settings.syslog_path);
        if (auto why = logger_problem(path))
            f.warn("no system logger at " + shown(path) + " (" + *why +
                   "): the daemon's log would be lost; --log=stderr sends it to standard error");
        else
            f.ok("system logger at " + shown(path));
    }

    // The rest as the daemon's user.
    if (secrets && *secrets > 0) {
        if (other_user)
            check_as_user(f, line, keys, *settings.user);
        else
            check_as_daemon(f, line, keys, daemon, false);
    }

    if (f.failed() == 0)
        std::printf("srs: check passed: the daemon can start with these settings\n");
    else
        std::printf("srs: check failed: %d %s\n", f.failed(),
                    f.failed() == 1 ? "problem" : "problems");

    if (settings.socketmap_path || settings.milter_path) {
        // The sockets as main.cf names them: relative to the queue
        // directory, which Postfix's services work in, chrooted or not.
        std::string queue(settings.queue_directory);
        while (queue.size() > 1 && queue.back() == '/')
            queue.pop_back();
        // Example: with queue "/var/spool/postfix", "/var/spool/postfix/srs/socket" is printed as
        // "srs/socket"; a path outside the queue stays absolute.
        auto in_main_cf = [&](std::string_view path) {
            std::string name = absolute(std::string(path));
            if (name.size() > queue.size() + 1 && name.compare(0, queue.size(), queue) == 0 &&
                name[queue.size()] == '/')
                name.erase(0, queue.size() + 1);
            return name;
        };
        // A missing or malformed alias is printed as a placeholder; further SRS domains are
        // appended unless their text already appears in the list.
        std::string domains = line.alias && srs_domain_name(*line.alias) ? std::string(*line.alias)
                                                                         : "YOUR-SRS-DOMAIN";
        for (const std::string_view srs : address_policy(line).more_srs_domains)
            if (domains.find(srs) == std::string::npos) domains += ", " + std::string(srs);
        std::printf("\n# main.cf lines for this daemon (then: postfix reload)\n");
        if (settings.milter_path) {
            const std::string milter = in_main_cf(*settings.milter_path);
            std::printf("smtpd_milters = unix:%s\n"
                        "non_smtpd_milters = unix:%s\n"
                        "milter_default_action = tempfail\n",
                        milter.c_str(), milter.c_str());
        }
        if (settings.socketmap_path) {
            const std::string map = in_main_cf(*settings.socketmap_path);
            // With a milter also configured, only the reverse map is printed; the
            // sender_canonical_maps lines appear only without one.
            if (!settings.milter_path)
                std::printf("sender_canonical_maps = socketmap:unix:%s:forward\n"
                            "sender_canonical_classes = envelope_sender\n",
                            map.c_str());
            std::printf("recipient_canonical_maps = socketmap:unix:%s:reverse\n"
                        "recipient_canonical_classes = envelope_recipient\n",
                        map.c_str());
        }
        std::printf("virtual_alias_domains = %s\n", domains.c_str());
    }
    std::fflush(stdout);
    // The handles are released before returning, closing any store connections opened by
    // check_as_daemon.
    keys.handle_list.clear();
    return f.failed() == 0 ? 0 : 1;
}

} // namespace srs_tool
