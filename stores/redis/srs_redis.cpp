// librewrite-redis: the Redis store of librewrite's database mode.
//
// One key per rewritten sender, PREFIX:ID, holding the address and expiring
// by itself once no valid address can reach it. The store lives behind the
// handle's database context: the server's place, the key prefix, the
// password and the timeout, and the connection of the process that uses it,
// opened on first use, which the process's threads take turns with. No
// connection crosses a fork (store_support.h): a connection shared by two
// processes would hand one of them the other's replies. The stores' fork
// handler has it closed before every fork, once no thread is inside the
// store, and parent and child each connect again on their next use; one
// that came across a fork that ran no fork handlers is known by the process
// id that opened it and never used by the child.
//
// With Redis Sentinel the server's place is not given but asked for: the
// sentinels name the master, and a process asks them whenever it opens its
// connection, so that a connection process forked long after a failover
// never starts from an address its parent learnt before it. A call there
// has one time limit for all it does, so that no forward or reverse waits
// longer than timeout_ms whatever the sentinels and the master do.
//
// hiredis connects (with a time limit) and parses replies; commands are
// written here, with send(MSG_NOSIGNAL), so that a server gone away never
// raises SIGPIPE in the program. Like librewrite itself the store needs no
// C++ runtime library at link time: objects live on the C heap and the
// locks are pthread's, so C programs link it with the C compiler.
#include "srs_redis.h"
#include "store_support.h"
#include "srs_redis_testing.h"

#include <hiredis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

using store_support::Attached;
using store_support::Id;
using store_support::id_length;
using store_support::say;
using store_support::Text;

// The library's base32 alphabet, in lower case.
constexpr std::string_view id_alphabet(store_support::base32_lower.data(),
                                       store_support::base32_lower.size());
static_assert(id_alphabet == "abcdefghijklmnopqrstuvwxyz234567");
static_assert(id_length == SRS_REDIS_ID_LENGTH);

constexpr int default_timeout_ms = 1000;
constexpr auto seconds_per_day = static_cast<std::uint64_t>(store_support::seconds_per_day);
// A fresh identifier is drawn when one is taken already; with 64 random bits
// that is all but impossible, so a few tries suffice.
constexpr int insert_attempts = 4;
constexpr std::string_view default_prefix = "srs";
constexpr std::size_t max_prefix_length = 100;
constexpr std::size_t max_password_length = 512;
constexpr std::size_t max_host_length = 255;
constexpr std::size_t policy_size = 32; // "allkeys-random", the longest policy, and more
constexpr std::size_t command_size = 1024; // the longest SET with the longest prefix fits
constexpr std::size_t max_master_name = 128;
static_assert(SRS_REDIS_MAX_SENTINELS > 0 && SRS_REDIS_MAX_WAIT > 0);
// WAIT's own timeout ends this long before the call's, at most: the server
// answers a WAIT that timed out at its next turn of the event loop, which
// comes at least every 100 ms (hz 10), and that answer must still arrive.
constexpr long wait_margin_ms = 100;
// A kept connection to the master is checked with the sentinels again when
// it was last checked this long ago: a master that the sentinels replaced
// while it still runs (a failover by hand, a network split) stays a master
// that takes writes until they turn it into a replica, some 10 s later,
// and what it takes then is lost.
constexpr long recheck_ms = 1000;

// ---- Ownership -------------------------------------------------------------

using store_support::Destroy;
using store_support::make_owned;
using store_support::Owned;

struct FreeReply {
    void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, FreeReply>;

using store_support::PthreadLock;

// ---- Identifiers -----------------------------------------------------------

std::atomic<srs_redis_testing::RandomSource> random_source{store_support::random_bits};

// 64 random bits as 13 base32 characters, most significant first.
bool random_id(Id &id) {
    std::uint64_t bits = 0;
    if (!random_source.load(std::memory_order_relaxed)(bits)) return false;
    store_support::encode(bits, id.data(), id_length, id_alphabet);
    return true;
}

// ---- Commands --------------------------------------------------------------

// A number in decimal, written at the end of digits. (Not std::to_chars,
// whose instantiations the library would export.)
using Digits = std::array<char, 20>;
std::string_view decimal(std::uint64_t value, Digits &digits) {
    std::size_t start = digits.size();
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return {digits.data() + start, digits.size() - start};
}

// A command in the protocol's request form (an array of bulk strings),
// written into a fixed buffer.
class Command {
  public:
    explicit Command(std::size_t args) {
        put('*');
        number(args);
        put("\r\n");
    }
    Command &arg(std::string_view text) {
        put('$');
        number(text.size());
        put("\r\n");
        put(text);
        put("\r\n");
        return *this;
    }
    // The key PREFIX:ID as one argument.
    Command &key(std::string_view prefix, const Id &id) {
        put('$');
        number(prefix.size() + 1 + id.size());
        put("\r\n");
        put(prefix);
        put(':');
        put(std::string_view(id.data(), id.size()));
        put("\r\n");
        return *this;
    }
    Command &arg(std::uint64_t value) {
        Digits digits;
        return arg(decimal(value, digits));
    }
    std::string_view text() const { return {buf_.data(), size_}; }
    bool complete() const { return !overflow_; }
    // Clears what was written (a password).
    void wipe() { explicit_bzero(buf_.data(), buf_.size()); }

  private:
    void put(char c) { put(std::string_view(&c, 1)); }
    void put(std::string_view s) {
        if (s.size() > buf_.size() - size_) {
            overflow_ = true;
            return;
        }
        std::memcpy(buf_.data() + size_, s.data(), s.size());
        size_ += s.size();
    }
    void number(std::size_t n) {
        Digits digits;
        put(decimal(n, digits));
    }

    std::array<char, command_size> buf_;
    std::size_t size_ = 0;
    bool overflow_ = false;
};

// ---- Time ------------------------------------------------------------------

// The end of the time a call may take, on the monotonic clock.
class Deadline {
  public:
    static Deadline after(long ms) {
        Deadline d;
        d.end_ = now_ms() + ms;
        return d;
    }
    // Milliseconds left, 0 or less when none.
    long left_ms() const { return end_ - now_ms(); }

    static long now_ms() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }

  private:
    long end_ = 0;
};

// A time limit for the socket; at least a millisecond, since zero would
// mean none.
timeval limit_of(long ms) {
    if (ms < 1) ms = 1;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// ---- The server ------------------------------------------------------------

struct Server {
    bool local = false; // a unix socket at path; else host and port
    std::array<char, sizeof(sockaddr_un{}.sun_path)> path{};
    std::array<char, max_host_length + 1> host{};
    int port = 0;
};

bool parse_port(std::string_view text, int &port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// The characters of text from position from on, count of them at most.
// (Not string_view::substr, which may throw and so needs the C++ runtime.)
std::string_view part(std::string_view text, std::size_t from,
                      std::size_t count = std::string_view::npos) {
    const std::size_t n = std::min(count, text.size() - std::min(from, text.size()));
    return {text.data() + std::min(from, text.size()), n};
}

// "/path" or "HOST:PORT", "[IPV6]:PORT".
bool parse_server(std::string_view text, Server &server) {
    if (text.empty()) return false;
    if (text.front() == '/') {
        if (text.size() >= server.path.size()) return false;
        server.local = true;
        std::memcpy(server.path.data(), text.data(), text.size());
        return true;
    }
    std::string_view host;
    std::string_view port;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = part(text, 1, close - 1);
        port = part(text, close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = part(text, 0, colon);
        port = part(text, colon + 1);
        if (host.find(':') != std::string_view::npos) return false; // IPv6 wants brackets
    }
    if (host.empty() || host.size() > max_host_length || !parse_port(port, server.port))
        return false;
    if (host.find('\0') != std::string_view::npos) return false;
    std::memcpy(server.host.data(), host.data(), host.size());
    return true;
}

// "S1,S2,...": each "/path" or "HOST:PORT" (as parse_server), at most
// `room`; their number, 0 when the text is not such a list.
std::size_t parse_server_list(std::string_view text, Server *servers, std::size_t room) {
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
        const std::size_t comma = text.find(',', from);
        const std::string_view item =
            part(text, from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        if (count == room || !parse_server(item, servers[count])) return 0;
        ++count;
        if (comma == std::string_view::npos) return count;
        from = comma + 1;
    }
}

// A master's name as the sentinels know it: printable, without blanks.
bool master_name_ok(std::string_view name) {
    if (name.empty() || name.size() > max_master_name) return false;
    for (const char c : name)
        if (c <= ' ' || c > '~') return false;
    return true;
}

// Appends to a text, cut to fit.
[[gnu::format(printf, 2, 3)]] void add(Text &text, const char *format, ...) {
    const std::size_t used = std::strlen(text.data());
    if (used + 1 >= text.size()) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data() + used, text.size() - used, format, args);
    va_end(args);
}

// Why a command got no reply.
enum class Failure {
    none,
    lost,    // the connection went away (the server closed or was restarted)
    timeout, // no answer within the timeout
    other,
};

// Reads the first line of a file, without its line end, into password.
int read_password(const char *path, std::array<char, max_password_length + 2> &password,
                  std::size_t &length, Text &why) {
    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        say(why, "password file %s: %s", path, std::strerror(errno));
        return SRS_BAD_PARAMETER;
    }
    const bool read = std::fgets(password.data(), static_cast<int>(password.size()), file) != nullptr;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        say(why, "password file %s: cannot be read", path);
        return SRS_BAD_PARAMETER;
    }
    length = read ? std::strlen(password.data()) : 0;
    const bool whole_line = length > 0 && password[length - 1] == '\n';
    if (!whole_line && length > max_password_length) {
        say(why, "password file %s: the password is longer than %zu bytes", path,
            max_password_length);
        return SRS_BAD_PARAMETER;
    }
    while (length > 0 && (password[length - 1] == '\n' || password[length - 1] == '\r'))
        --length;
    password[length] = '\0';
    if (length == 0) {
        say(why, "password file %s: the first line is empty", path);
        return SRS_BAD_PARAMETER;
    }
    return SRS_OK;
}

// ---- The store -------------------------------------------------------------

int insert_callback(srs_handle *h, const char *address, int address_len, char *id, int room);
int lookup_callback(srs_handle *h, const char *id, int id_len, char *buf, uint32_t buf_len);
void close_store(Attached &store);
void destroy_store(Attached *store);

// The Redis store among the stores (store_support.h).
const store_support::Kind redis_store{insert_callback, lookup_callback, close_store, destroy_store};

// Behind the handle: the server, and this process's connection to it. The
// lock (Attached::lock) is held while the connection is used.
struct Store : Attached {
    Server server; // through Sentinel: the master the sentinels named last
    std::array<char, max_prefix_length> prefix{};
    std::size_t prefix_length = 0;
    std::array<char, max_password_length + 2> password{};
    std::size_t password_length = 0; // 0: no AUTH
    timeval timeout{};
    int timeout_ms = default_timeout_ms;
    std::array<char, policy_size> eviction{}; // maxmemory-policy at attach; "" unknown
    // The connection, null until the first use and after a failure, and
    // the process that made it.
    redisContext *redis = nullptr;
    pid_t redis_pid = 0;
    long applied_ms = 0; // through Sentinel: the connection's socket time limit
    long checked_ms = 0; // through Sentinel: when the sentinels last confirmed the master
    bool named_once = false; // through Sentinel: `server` is one they named
    // Through Sentinel: the master's name, the sentinels, asked from
    // `first` on (the one that answered last), and their password.
    bool via_sentinels = false;
    std::array<char, max_master_name + 1> master{};
    std::array<Server, SRS_REDIS_MAX_SENTINELS> sentinels{};
    std::size_t sentinel_count = 0;
    std::size_t first = 0;
    std::array<char, max_password_length + 2> sentinel_password{};
    std::size_t sentinel_password_length = 0;
    int wait_replicas = 0; // WAIT after each SET for this many; 0: no WAIT

    Store() : Attached(redis_store) {}
    ~Store() {
        let_go();
        explicit_bzero(password.data(), password.size());
        explicit_bzero(sentinel_password.data(), sentinel_password.size());
    }

    // Closes this process's connection. With `lock` held, or before the
    // store is shared.
    void close_own() {
        if (redis != nullptr && redis_pid == store_support::process_id()) {
            redisFree(redis);
            redis = nullptr;
        }
    }

    // Lets go of the connection: this process's is closed; another's (one
    // that came across a fork that ran no fork handlers) without a word to
    // its server, its descriptor closed in this process alone, which sends
    // nothing while the process that made it still holds it.
    void let_go() {
        if (redis == nullptr) return;
        if (redis_pid == store_support::process_id()) {
            redisFree(redis);
        } else {
            const int fd = redisFreeKeepFd(redis);
            if (fd >= 0) close(fd);
        }
        redis = nullptr;
    }

    std::string_view key_prefix() const { return {prefix.data(), prefix_length}; }

    int configure(const char *server_text, const srs_redis_options *options, Text &why) {
        if (server_text == nullptr || !parse_server(server_text, server)) {
            say(why, "not a server (/path/to/redis.sock or HOST:PORT): %s",
                server_text == nullptr ? "(null)" : server_text);
            return SRS_BAD_PARAMETER;
        }
        return configure_options(options, why);
    }

    int configure_sentinels(const char *name, const char *list, const srs_redis_options *options,
                            const char *sentinel_password_file, Text &why) {
        if (name == nullptr || !master_name_ok(name)) {
            say(why, "not a master's name (1 to %zu printable characters without blanks): %s",
                max_master_name, name == nullptr ? "(null)" : name);
            return SRS_BAD_PARAMETER;
        }
        std::memcpy(master.data(), name, std::strlen(name) + 1);
        sentinel_count = list != nullptr ? parse_server_list(list, sentinels.data(), sentinels.size()) : 0;
        if (sentinel_count == 0) {
            say(why,
                "not a list of sentinels (/path/to/sentinel.sock or HOST:PORT, separated by "
                "commas, at most %d): %s",
                SRS_REDIS_MAX_SENTINELS, list == nullptr ? "(null)" : list);
            return SRS_BAD_PARAMETER;
        }
        via_sentinels = true;
        if (const int rc = configure_options(options, why); rc != SRS_OK) return rc;
        if (sentinel_password_file != nullptr)
            return read_password(sentinel_password_file, sentinel_password,
                                 sentinel_password_length, why);
        return SRS_OK;
    }

    int configure_options(const srs_redis_options *options, Text &why) {
        const char *p = options != nullptr ? options->prefix : nullptr;
        const std::string_view given = p != nullptr ? std::string_view(p) : std::string_view();
        const std::string_view chosen = given.empty() ? default_prefix : given;
        if (chosen.size() > prefix.size()) {
            say(why, "the key prefix is longer than %zu bytes", prefix.size());
            return SRS_BAD_PARAMETER;
        }
        std::memcpy(prefix.data(), chosen.data(), chosen.size());
        prefix_length = chosen.size();

        if (options != nullptr && options->timeout_ms < 0) {
            say(why, "negative timeout: %d ms", options->timeout_ms);
            return SRS_BAD_PARAMETER;
        }
        if (options != nullptr && options->timeout_ms > 0) timeout_ms = options->timeout_ms;
        timeout.tv_sec = timeout_ms / 1000;
        timeout.tv_usec = (timeout_ms % 1000) * 1000;

        if (options != nullptr && options->password_file != nullptr)
            return read_password(options->password_file, password, password_length, why);
        return SRS_OK;
    }

    void name(Text &text) const { name_of(server, text); }

    static void name_of(const Server &at, Text &text) {
        if (at.local)
            say(text, "%s", at.path.data());
        else
            say(text, "%s:%d", at.host.data(), at.port);
    }

    // Sends a command and reads its reply. Any failure leaves the connection
    // closed: one that timed out may still deliver the late reply, which
    // would be taken for the next command's.
    Failure exchange(redisContext *&c, const Command &command, Reply &reply, Text &why,
                     long limit_ms = -1) const {
        if (limit_ms < 0) limit_ms = timeout_ms;
        const std::string_view text = command.text();
        Failure failure = Failure::none;
        for (std::size_t sent = 0; sent < text.size() && failure == Failure::none;) {
            const ssize_t n = send(c->fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const int e = errno;
            if (e == EINTR) continue;
            failure = e == EAGAIN || e == EWOULDBLOCK ? Failure::timeout
                      : e == EPIPE || e == ECONNRESET || e == ENOTCONN ? Failure::lost
                                                                       : Failure::other;
            if (failure == Failure::timeout)
                say(why, "no answer within %ld ms (sending)", limit_ms);
            else
                say(why, "sending: %s", std::strerror(e));
        }
        if (failure == Failure::none) {
            void *raw = nullptr;
            const int rc = redisGetReply(c, &raw);
            const int e = errno;
            reply.reset(static_cast<redisReply *>(raw));
            if (rc != REDIS_OK || reply == nullptr) {
                const bool timed_out = (c->err == REDIS_ERR_IO && (e == EAGAIN || e == EWOULDBLOCK))
#ifdef REDIS_ERR_TIMEOUT
                                       || c->err == REDIS_ERR_TIMEOUT
#endif
                    ;
                if (timed_out) {
                    failure = Failure::timeout;
                    say(why, "no answer within %ld ms", limit_ms);
                } else {
                    failure = c->err == REDIS_ERR_EOF || (c->err == REDIS_ERR_IO && e == ECONNRESET)
                                  ? Failure::lost
                                  : Failure::other;
                    say(why, "reading the reply: %s", c->err != 0 ? c->errstr : "no reply");
                }
            }
        }
        if (failure != Failure::none) {
            reply.reset();
            redisFree(c);
            c = nullptr;
        }
        return failure;
    }

    // A new connection, authenticated when a password is set; null with the
    // reason in why.
    redisContext *connect(Text &why) const {
        return open(server, {password.data(), password_length}, nullptr, why);
    }

    // A new connection to `at`, authenticated with `secret` unless it is
    // empty; null with the reason in why. Connecting and AUTH each wait at
    // most timeout_ms, or, with a deadline, together what is left of it.
    redisContext *open(const Server &at, std::string_view secret, const Deadline *deadline,
                       Text &why) const {
        Text where;
        name_of(at, where);
        long limit_ms = timeout_ms;
        if (deadline != nullptr && (limit_ms = deadline->left_ms()) <= 0) {
            say(why, "connecting to %s: no time left", where.data());
            return nullptr;
        }
        const timeval limit = deadline != nullptr ? limit_of(limit_ms) : timeout;
        redisContext *c = at.local ? redisConnectUnixWithTimeout(at.path.data(), limit)
                                   : redisConnectWithTimeout(at.host.data(), at.port, limit);
        if (c == nullptr) {
            say(why, "connecting to %s: out of memory", where.data());
            return nullptr;
        }
        if (deadline != nullptr) limit_ms = deadline->left_ms();
        if (c->err != 0 || (deadline != nullptr && limit_ms <= 0) ||
            redisSetTimeout(c, deadline != nullptr ? limit_of(limit_ms) : timeout) != REDIS_OK) {
            say(why, "connecting to %s: %s", where.data(),
                c->err != 0 ? c->errstr : limit_ms <= 0 ? "no time left" : "cannot set the timeout");
            redisFree(c);
            return nullptr;
        }
        // Not handed to programs the host process runs.
        const int flags = fcntl(c->fd, F_GETFD);
        if (flags >= 0) fcntl(c->fd, F_SETFD, flags | FD_CLOEXEC);
        if (secret.empty()) return c;

        Command auth(2);
        auth.arg("AUTH").arg(secret);
        Reply reply;
        const bool fits = auth.complete();
        const Failure failure = fits ? exchange(c, auth, reply, why, limit_ms) : Failure::other;
        auth.wipe();
        if (!fits) {
            say(why, "the password does not fit a command");
        } else if (failure != Failure::none) {
            Text detail = why;
            say(why, "AUTH at %s: %s", where.data(), detail.data());
        } else if (reply->type == REDIS_REPLY_STATUS) {
            return c;
        } else {
            say(why, "AUTH at %s: %s", where.data(),
                reply->type == REDIS_REPLY_ERROR ? reply->str : "unexpected reply");
        }
        if (c != nullptr) redisFree(c);
        return nullptr;
    }

    // Runs a command on the process's connection, connecting first when
    // there is none (or only another process's). A connection made by an
    // earlier call that turns out to be lost is replaced once and the
    // command sent again; a timeout is never retried, so a stalled server
    // costs one timeout. With `lock` held.
    Reply run(const Command &command, const char *what) {
        Reply reply;
        if (!command.complete()) {
            failf(SRS_DB_ERROR, "%s: the command does not fit its buffer", what);
            return nullptr;
        }
        const pid_t me = store_support::process_id();
        if (redis != nullptr && redis_pid != me) let_go();
        const bool reused = redis != nullptr;
        Text why;
        if (!reused) {
            redis = connect(why);
            redis_pid = me;
        }
        if (redis == nullptr) {
            failf(SRS_DB_ERROR, "%s: %s", what, why.data());
            return nullptr;
        }
        Failure failure = exchange(redis, command, reply, why);
        if (failure == Failure::lost && reused) {
            Text lost = why;
            redis = connect(why);
            if (redis == nullptr) {
                Text detail = why;
                say(why, "%s (then: %s)", lost.data(), detail.data());
            } else {
                failure = exchange(redis, command, reply, why);
            }
        }
        if (reply == nullptr) {
            Text where;
            name(where);
            failf(SRS_DB_ERROR, "%s at %s: %s", what, where.data(), why.data());
        }
        return reply;
    }

    // ---- Through Sentinel ----

    // Gives the connection the time limit `ms`, unless the one it has is
    // within a few milliseconds of it: every call has a fresh deadline,
    // and two system calls a command for a millisecond more or less would
    // cost more than they bound.
    void apply_limit(long ms) {
        if (applied_ms != 0 && applied_ms - ms <= 5 && ms - applied_ms <= 5) return;
        redisSetTimeout(redis, limit_of(ms));
        applied_ms = ms;
    }

    // Asks one sentinel where the master is; true with its address in found.
    bool ask_sentinel(const Server &sentinel, const Deadline &deadline, Server &found,
                      Text &why) const {
        redisContext *c =
            open(sentinel, {sentinel_password.data(), sentinel_password_length}, &deadline, why);
        if (c == nullptr) return false;
        Text where;
        name_of(sentinel, where);
        Command ask(3);
        ask.arg("SENTINEL").arg("get-master-addr-by-name").arg(std::string_view(master.data()));
        Reply reply;
        Text detail;
        const long limit = deadline.left_ms();
        bool named = false;
        if (limit <= 0) {
            say(why, "SENTINEL at %s: no time left", where.data());
        } else if (redisSetTimeout(c, limit_of(limit)),
                   exchange(c, ask, reply, detail, limit) != Failure::none) {
            say(why, "SENTINEL at %s: %s", where.data(), detail.data());
        } else if (reply->type == REDIS_REPLY_NIL) {
            say(why, "SENTINEL at %s: no master is called %s there", where.data(), master.data());
        } else if (reply->type == REDIS_REPLY_ERROR) {
            say(why, "SENTINEL at %s: the server answers: %s", where.data(), reply->str);
        } else if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                   reply->element[0]->type == REDIS_REPLY_STRING &&
                   reply->element[1]->type == REDIS_REPLY_STRING &&
                   reply->element[0]->len > 0 && reply->element[0]->len <= max_host_length &&
                   std::memchr(reply->element[0]->str, '\0', reply->element[0]->len) == nullptr &&
                   parse_port({reply->element[1]->str, reply->element[1]->len}, found.port)) {
            found.local = false;
            found.host = {};
            std::memcpy(found.host.data(), reply->element[0]->str, reply->element[0]->len);
            named = true;
        } else {
            say(why, "SENTINEL at %s: unexpected reply", where.data());
        }
        if (c != nullptr) redisFree(c);
        return named;
    }

    // Asks the sentinels in turn where the master is, from the one that
    // answered last, each for an equal share of the time left with one
    // share kept for the master (a sentinel that stalls costs its share,
    // not the call); true with the address in found. With `lock` held.
    bool discover(const Deadline &deadline, Server &found, Text &why) {
        Text tried{};
        for (std::size_t i = 0; i < sentinel_count; ++i) {
            const std::size_t at = (first + i) % sentinel_count;
            const long shares = static_cast<long>(sentinel_count - i + 1);
            const Deadline share = Deadline::after(std::max(deadline.left_ms() / shares, 1L));
            Text step{};
            if (ask_sentinel(sentinels[at], share, found, step)) {
                first = at;
                return true;
            }
            add(tried, "%s%s", i == 0 ? "" : "; ", step.data());
            if (deadline.left_ms() <= 0) break;
        }
        say(why, "no sentinel named the master %s: %s", master.data(), tried.data());
        return false;
    }

    // A connection to the master the sentinels name, checked with ROLE;
    // null with the reason in why, and `again` true when asking the
    // sentinels once more may help (they answered, but what they named
    // cannot be used yet: a failover under way). When no sentinel answers,
    // the master they named last, if ROLE shows it still is one: sentinels
    // that are away do not take a working master away. With `lock` held.
    redisContext *open_master(const Deadline &deadline, Text &why, bool &again) {
        Text asked{};
        Server found;
        const bool named = discover(deadline, found, asked);
        if (named) {
            server = found;
            named_once = true;
        } else if (!named_once) {
            why = asked;
            again = false;
            return nullptr;
        }
        again = named;
        redisContext *c = open_named(deadline, why, again);
        if (c != nullptr) {
            checked_ms = Deadline::now_ms();
        } else if (!named) {
            Text detail = why;
            say(why, "%s (%s)", detail.data(), asked.data());
        }
        return c;
    }

    // A connection to `server`, checked with ROLE. With `lock` held.
    redisContext *open_named(const Deadline &deadline, Text &why, bool &again) {
        redisContext *c = open(server, {password.data(), password_length}, &deadline, why);
        if (c == nullptr) return nullptr;
        Text where;
        name(where);
        Command role(1);
        role.arg("ROLE");
        Reply reply;
        Text detail;
        const long limit = deadline.left_ms();
        if (limit <= 0) {
            say(why, "ROLE at %s: no time left", where.data());
        } else if (redisSetTimeout(c, limit_of(limit)),
                   exchange(c, role, reply, detail, limit) != Failure::none) {
            say(why, "ROLE at %s: %s", where.data(), detail.data());
        } else if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
                   reply->element[0]->type == REDIS_REPLY_STRING &&
                   std::string_view(reply->element[0]->str, reply->element[0]->len) == "master") {
            return c;
        } else if (reply->type == REDIS_REPLY_ERROR) {
            again = false;
            say(why, "ROLE at %s: the server answers: %s", where.data(), reply->str);
        } else {
            const bool named = reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
                               reply->element[0]->type == REDIS_REPLY_STRING;
            say(why, "ROLE at %s: %.*s, not the master", where.data(),
                named ? static_cast<int>(std::min<std::size_t>(reply->element[0]->len, 32)) : 7,
                named ? reply->element[0]->str : "unknown");
        }
        if (c != nullptr) redisFree(c);
        return nullptr;
    }

    // run() through Sentinel: the command on the process's connection to
    // the master, opened first (asking the sentinels) when there is none. A
    // lost connection, a READONLY reply or a server that is no longer the
    // master makes it ask the sentinels again and send the command once
    // more. All within the deadline. With `lock` held.
    Reply run_at_master(const Command &command, const char *what, const Deadline &deadline) {
        Reply reply;
        if (!command.complete()) {
            failf(SRS_DB_ERROR, "%s: the command does not fit its buffer", what);
            return nullptr;
        }
        if (redis != nullptr && redis_pid != store_support::process_id()) let_go();
        if (redis != nullptr && Deadline::now_ms() - checked_ms >= recheck_ms) recheck(deadline);
        Text why;
        bool at_master = false; // why is about the master, not the sentinels
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (redis == nullptr) {
                bool again = false;
                redis = open_master(deadline, why, again);
                redis_pid = store_support::process_id();
                applied_ms = 0;
                at_master = false;
                if (redis == nullptr && again) continue;
                if (redis == nullptr) break;
            }
            at_master = true;
            const long limit = deadline.left_ms();
            if (limit <= 0) {
                say(why, "no time left");
                break;
            }
            apply_limit(limit);
            const Failure failure = exchange(redis, command, reply, why, limit);
            if (failure == Failure::none) {
                if (reply->type != REDIS_REPLY_ERROR || std::strncmp(reply->str, "READONLY", 8) != 0)
                    return reply;
                // A master made a replica since the connection was opened.
                say(why, "the server answers: %s", reply->str);
                reply.reset();
                redisFree(redis);
                redis = nullptr;
                continue;
            }
            if (failure != Failure::lost) break;
        }
        Text where;
        name(where);
        if (at_master)
            failf(SRS_DB_ERROR, "%s at %s: %s", what, where.data(), why.data());
        else
            failf(SRS_DB_ERROR, "%s: %s", what, why.data());
        return nullptr;
    }

    // Asks the sentinels whether the kept connection's server is still the
    // master, and closes it when they name another. Sentinels that do not
    // answer leave it as it is (its server still answers as master); asked
    // again after recheck_ms. With `lock` held.
    void recheck(const Deadline &deadline) {
        Server found;
        Text ignored;
        if (discover(deadline, found, ignored) && !same(found, server)) {
            redisFree(redis);
            redis = nullptr;
        }
        checked_ms = Deadline::now_ms();
    }

    static bool same(const Server &a, const Server &b) {
        return a.local == b.local && a.port == b.port && a.path == b.path && a.host == b.host;
    }

    // Answered means replicated: WAIT until wait_replicas replicas hold
    // what the connection wrote (the SET just made), within the deadline.
    // With `lock` held, on the connection of that SET.
    int replicate(const Deadline &deadline) {
        Text where;
        name(where);
        const long left = deadline.left_ms();
        const long waited = left - std::min(wait_margin_ms, left / 2);
        if (waited < 1)
            return failf(SRS_DB_ERROR, "WAIT at %s: no time left to wait for %d replicas",
                         where.data(), wait_replicas);
        if (via_sentinels) apply_limit(left);
        Command wait(3);
        wait.arg("WAIT")
            .arg(static_cast<std::uint64_t>(wait_replicas))
            .arg(static_cast<std::uint64_t>(waited));
        Reply reply;
        Text why;
        if (exchange(redis, wait, reply, why, left) != Failure::none)
            return failf(SRS_DB_ERROR, "WAIT at %s: %s", where.data(), why.data());
        if (reply->type != REDIS_REPLY_INTEGER) return unexpected("WAIT", *reply);
        if (reply->integer >= wait_replicas) return SRS_OK;
        return failf(SRS_DB_ERROR, "WAIT at %s: %lld of %d replicas acknowledged the entry within %ld ms",
                     where.data(), reply->integer, wait_replicas, waited);
    }

    // ---- Forward and reverse ----

    int insert(const srs_handle &h, std::string_view address, char *out) {
        const PthreadLock held(lock);
        // Through Sentinel, one time limit for the whole call.
        const Deadline deadline = via_sentinels ? Deadline::after(timeout_ms) : Deadline();
        // The stamp of day d is accepted through the end of day d + max_age:
        // an entry stored at the start of day d must live max_age + 1 days.
        const std::uint64_t ttl =
            (std::uint64_t{h.max_age} + 1) * seconds_per_day + SRS_REDIS_TTL_MARGIN;
        for (int attempt = 0; attempt < insert_attempts; ++attempt) {
            Id id;
            if (!random_id(id))
                return failf(SRS_DB_ERROR, "no random bits for an identifier: %s",
                             std::strerror(errno));
            Command set(6);
            set.arg("SET").key(key_prefix(), id).arg(address).arg("EX").arg(ttl).arg("NX");
            const Reply reply = via_sentinels ? run_at_master(set, "SET", deadline) : run(set, "SET");
            if (reply == nullptr) return SRS_DB_ERROR;
            if (reply->type == REDIS_REPLY_NIL) continue; // taken: draw again
            if (reply->type == REDIS_REPLY_STATUS) {
                if (wait_replicas > 0) {
                    const int rc =
                        replicate(via_sentinels ? deadline : Deadline::after(timeout_ms));
                    if (rc != SRS_OK) return rc;
                }
                std::memcpy(out, id.data(), id.size());
                out[id.size()] = '\0';
                return SRS_OK;
            }
            return unexpected("SET", *reply);
        }
        return failf(SRS_DB_ERROR, "SET: %d identifiers in a row were taken", insert_attempts);
    }

    int lookup(const Id &id, char *buf, std::uint32_t buf_len) {
        const PthreadLock held(lock);
        Command get(2);
        get.arg("GET").key(key_prefix(), id);
        const Reply reply = via_sentinels
                                ? run_at_master(get, "GET", Deadline::after(timeout_ms))
                                : run(get, "GET");
        if (reply == nullptr) return SRS_DB_ERROR;
        switch (reply->type) {
        case REDIS_REPLY_NIL:
            return SRS_DB_LOOKUP_FAILED;
        case REDIS_REPLY_STRING: {
            const auto size = static_cast<std::size_t>(reply->len);
            if (size + 1 > std::size_t{buf_len}) return SRS_BUFFER_TOO_SMALL;
            std::memcpy(buf, reply->str, size);
            buf[size] = '\0';
            return SRS_OK;
        }
        default:
            return unexpected("GET", *reply);
        }
    }

    // An error reply (the server's message kept), or a reply of a type the
    // command never gives. With `lock` held.
    int unexpected(const char *what, const redisReply &reply) {
        Text where;
        name(where);
        if (reply.type == REDIS_REPLY_ERROR)
            return failf(SRS_DB_ERROR, "%s at %s: the server answers: %s", what, where.data(),
                         reply.str);
        return failf(SRS_DB_ERROR, "%s at %s: unexpected reply of type %d", what, where.data(),
                     reply.type);
    }

    // The server answers PING on a connection of its own, closed after;
    // then its eviction policy is read there. Through Sentinel: the master
    // they name is found (as a call finds it) and answers ROLE instead.
    int check(Text &why) {
        if (via_sentinels) {
            const Deadline deadline = Deadline::after(timeout_ms);
            bool again = true;
            redisContext *c = nullptr;
            for (int attempt = 0; attempt < 2 && c == nullptr && again; ++attempt)
                c = open_master(deadline, why, again);
            if (c == nullptr) return SRS_DB_ERROR;
            read_eviction(c);
            if (c != nullptr) redisFree(c);
            return SRS_OK;
        }
        redisContext *c = connect(why);
        if (c == nullptr) return SRS_DB_ERROR;
        Command ping(1);
        ping.arg("PING");
        Reply reply;
        Text where;
        name(where);
        int rc = SRS_DB_ERROR;
        if (exchange(c, ping, reply, why) != Failure::none) {
            Text detail = why;
            say(why, "PING at %s: %s", where.data(), detail.data());
        } else if (reply->type == REDIS_REPLY_STATUS) {
            rc = SRS_OK;
            read_eviction(c);
        } else {
            say(why, "PING at %s: %s", where.data(),
                reply->type == REDIS_REPLY_ERROR ? reply->str : "unexpected reply");
        }
        if (c != nullptr) redisFree(c);
        return rc;
    }

    // CONFIG GET maxmemory-policy: an array of the name and the value. A
    // server that renamed or disabled CONFIG, or a user it may not run it
    // for, answers an error: the policy stays unknown, and so it does after
    // any other failure (which closes the connection).
    void read_eviction(redisContext *&c) {
        Command get(3);
        get.arg("CONFIG").arg("GET").arg("maxmemory-policy");
        Reply reply;
        Text ignored;
        if (exchange(c, get, reply, ignored) != Failure::none) return;
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return;
        const redisReply *value = reply->element[1];
        if (value == nullptr || value->type != REDIS_REPLY_STRING ||
            value->len >= eviction.size())
            return;
        std::memcpy(eviction.data(), value->str, value->len);
        eviction[value->len] = '\0';
    }
};

void close_store(Attached &store) {
    static_cast<Store &>(store).close_own();
}

void destroy_store(Attached *store) {
    Destroy<Store>()(static_cast<Store *>(store));
}

// ---- Callbacks -------------------------------------------------------------

// The handle's Redis store, or null when it has none (no store, or
// another's, whose context is not looked at).
Store *store_of(const srs_handle *h) {
    return static_cast<Store *>(store_support::attached_to(redis_store, h));
}

int insert_callback(srs_handle *h, const char *address, int address_len, char *id, int room) {
    Store *s = store_of(h);
    if (s == nullptr) return SRS_DB_ERROR;
    if (const int rc = store_support::check_insert(address, address_len, id, room); rc != SRS_OK)
        return rc;
    return s->insert(*h, std::string_view(address, static_cast<std::size_t>(address_len)), id);
}

int lookup_callback(srs_handle *h, const char *id, int id_len, char *buf, uint32_t buf_len) {
    Store *s = store_of(h);
    if (s == nullptr) return SRS_DB_ERROR;
    Id key;
    if (const int rc = store_support::check_lookup(id, id_len, buf, id_alphabet, key); rc != SRS_OK)
        return rc;
    return s->lookup(key, buf, buf_len);
}

// Why the last srs_redis_attach of the calling thread failed, for a handle
// that has no store to keep it.
struct AttachFailure {
    const srs_handle *handle;
    Text text;
};
thread_local AttachFailure attach_failure{};
// What srs_redis_last_error hands out: a copy, stable while other threads
// fail on.
thread_local Text error_copy{};

// The end of an attach: the new store checked (rc), installed in place of
// the handle's store, or its failure kept.
int settle(srs_handle *handle, Store *old, Owned<Store> store, int rc, const Text &why) {
    if (rc != SRS_OK) {
        // Kept where srs_redis_last_error finds it: with the handle's
        // present store, else for this thread.
        if (old != nullptr) {
            const PthreadLock held(old->lock);
            old->fail(rc, why);
        } else {
            attach_failure = AttachFailure{handle, why};
        }
        return rc;
    }
    store_support::install(handle, store.release()); // in place of the store it had
    if (attach_failure.handle == handle) attach_failure = AttachFailure{};
    return SRS_OK;
}

} // namespace

namespace srs_redis_testing {

void set_random_source(RandomSource source) {
    random_source.store(source != nullptr ? source : store_support::random_bits);
}

} // namespace srs_redis_testing

extern "C" {

int srs_redis_attach(srs_handle *handle, const char *server, const srs_redis_options *options) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    Store *old = store_of(handle);
    Text why{};
    Owned<Store> store = make_owned<Store>();
    int rc = SRS_OUT_OF_MEMORY;
    if (store == nullptr)
        say(why, "out of memory");
    else
        rc = store->configure(server, options, why);
    if (rc == SRS_OK) rc = store->check(why);
    return settle(handle, old, std::move(store), rc, why);
}

int srs_redis_attach_sentinel(srs_handle *handle, const char *master_name, const char *sentinels,
                              const srs_redis_options *options,
                              const char *sentinel_password_file) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    Store *old = store_of(handle);
    Text why{};
    Owned<Store> store = make_owned<Store>();
    int rc = SRS_OUT_OF_MEMORY;
    if (store == nullptr)
        say(why, "out of memory");
    else
        rc = store->configure_sentinels(master_name, sentinels, options, sentinel_password_file,
                                        why);
    if (rc == SRS_OK) rc = store->check(why);
    return settle(handle, old, std::move(store), rc, why);
}

int srs_redis_set_wait(srs_handle *handle, int replicas) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    Store *s = store_of(handle);
    if (s == nullptr) return SRS_DB_NOT_IN_USE;
    const PthreadLock held(s->lock);
    if (replicas < 0 || replicas > SRS_REDIS_MAX_WAIT)
        return s->failf(SRS_BAD_PARAMETER, "wait for %d replicas: 0 to %d", replicas,
                        SRS_REDIS_MAX_WAIT);
    s->wait_replicas = replicas;
    return SRS_OK;
}

int srs_redis_detach(srs_handle *handle) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    if (attach_failure.handle == handle) attach_failure = AttachFailure{};
    return store_support::detach(redis_store, handle);
}

const char *srs_redis_eviction_policy(const srs_handle *handle) {
    const Store *s = store_of(handle);
    return s == nullptr ? "" : s->eviction.data();
}

const char *srs_redis_last_error(const srs_handle *handle) {
    if (handle == nullptr) return "";
    Store *s = store_of(handle);
    if (s == nullptr) return attach_failure.handle == handle ? attach_failure.text.data() : "";
    // Only this process's own failure, read under the store's lock.
    return s->last_error(error_copy);
}

} // extern "C"
