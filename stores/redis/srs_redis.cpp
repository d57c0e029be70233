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
    Server server;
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

    Store() : Attached(redis_store) {}
    ~Store() {
        let_go();
        explicit_bzero(password.data(), password.size());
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

    void name(Text &text) const {
        if (server.local)
            say(text, "%s", server.path.data());
        else
            say(text, "%s:%d", server.host.data(), server.port);
    }

    // Sends a command and reads its reply. Any failure leaves the connection
    // closed: one that timed out may still deliver the late reply, which
    // would be taken for the next command's.
    Failure exchange(redisContext *&c, const Command &command, Reply &reply, Text &why) const {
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
                say(why, "no answer within %d ms (sending)", timeout_ms);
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
                    say(why, "no answer within %d ms", timeout_ms);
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
        redisContext *c = server.local
                              ? redisConnectUnixWithTimeout(server.path.data(), timeout)
                              : redisConnectWithTimeout(server.host.data(), server.port, timeout);
        Text where;
        name(where);
        if (c == nullptr) {
            say(why, "connecting to %s: out of memory", where.data());
            return nullptr;
        }
        if (c->err != 0 || redisSetTimeout(c, timeout) != REDIS_OK) {
            say(why, "connecting to %s: %s", where.data(),
                c->err != 0 ? c->errstr : "cannot set the timeout");
            redisFree(c);
            return nullptr;
        }
        // Not handed to programs the host process runs.
        const int flags = fcntl(c->fd, F_GETFD);
        if (flags >= 0) fcntl(c->fd, F_SETFD, flags | FD_CLOEXEC);
        if (password_length == 0) return c;

        Command auth(2);
        auth.arg("AUTH").arg(std::string_view(password.data(), password_length));
        Reply reply;
        const bool fits = auth.complete();
        const Failure failure = fits ? exchange(c, auth, reply, why) : Failure::other;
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

    int insert(const srs_handle &h, std::string_view address, char *out) {
        const PthreadLock held(lock);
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
            const Reply reply = run(set, "SET");
            if (reply == nullptr) return SRS_DB_ERROR;
            if (reply->type == REDIS_REPLY_NIL) continue; // taken: draw again
            if (reply->type == REDIS_REPLY_STATUS) {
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
        const Reply reply = run(get, "GET");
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
    // then its eviction policy is read there.
    int check(Text &why) {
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
