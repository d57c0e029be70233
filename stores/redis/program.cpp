// What the program srs asks of the Redis store (store_program.h). The
// target is the --store= value after its scheme (tool/store.cpp):
//
//   redis:SERVER[,SETTING...]
//   redis-sentinel:MASTER@SENTINEL[,SENTINEL...][,SETTING...]
//
// SERVER and each SENTINEL a unix socket's path or HOST:PORT; the settings
// wait=N (answered means replicated: srs_redis_set_wait), timeout=MS and,
// through Sentinel, sentinelauth=FILE (the sentinels' password file). They
// live in the value, beside the places they are about, so that a unit file
// changes one option, and the program needs no options of its own for them.
#include <librewrite/srs_redis.h>

#include "store_program.h"

#include <string>
#include <string_view>

namespace srs_store {
namespace {

// The target, read.
struct Target {
    std::string server;    // redis:
    std::string master;    // redis-sentinel: the master's name
    std::string sentinels; //   and the sentinels
    int wait = 0;
    int timeout_ms = 0; // 0: the store's default
    std::string sentinel_password_file;
};

// Why the last attach of the calling thread failed before it reached the
// store (a setting it could not read), for the handle it was for.
struct Refused {
    const srs_handle *handle = nullptr;
    std::string why;
};
thread_local Refused refused;

// A whole decimal number from 0 to most; -1 when the text is not one.
int number(std::string_view text, int most) {
    if (text.empty() || text.size() > 9) return -1;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= most ? value : -1;
}

// The settings at the end of the target, taken off it; the reason when
// one is not right. An item is a setting when it has a '=' and does not
// begin with '/' (a path).
std::string take_settings(std::string_view &rest, Target &t) {
    for (std::size_t comma; (comma = rest.rfind(',')) != std::string_view::npos;) {
        const std::string_view item = rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (item.empty() || item.front() == '/' || equals == std::string_view::npos) break;
        const std::string_view name = item.substr(0, equals);
        const std::string_view value = item.substr(equals + 1);
        if (name == "wait") {
            if ((t.wait = number(value, SRS_REDIS_MAX_WAIT)) < 0)
                return "wait= takes a number of replicas, 0 to " +
                       std::to_string(SRS_REDIS_MAX_WAIT) + ": " + std::string(item);
        } else if (name == "timeout") {
            if ((t.timeout_ms = number(value, 600000)) <= 0)
                return "timeout= takes milliseconds, 1 to 600000: " + std::string(item);
        } else if (name == "sentinelauth") {
            if (value.empty()) return "sentinelauth= takes a file: " + std::string(item);
            t.sentinel_password_file = value;
        } else {
            return "unknown setting (wait=, timeout=, sentinelauth=): " + std::string(item);
        }
        rest = rest.substr(0, comma);
    }
    return {};
}

// The target read into t; the reason when it cannot be.
std::string read_target(std::string_view target, Target &t) {
    std::string_view rest = target;
    if (std::string why = take_settings(rest, t); !why.empty()) return why;
    if (rest.empty()) return "no server before the settings";
    const std::size_t at = rest.front() == '/' ? std::string_view::npos : rest.find('@');
    if (at == std::string_view::npos) {
        if (!t.sentinel_password_file.empty())
            return "sentinelauth= is for redis-sentinel: stores";
        t.server = rest;
    } else {
        t.master = rest.substr(0, at);
        t.sentinels = rest.substr(at + 1);
    }
    return {};
}

int attach(srs_handle *handle, const char *target, const char *password_file) {
    Target t;
    if (std::string why = read_target(target, t); !why.empty()) {
        refused = Refused{handle, std::move(why)};
        return SRS_BAD_PARAMETER;
    }
    if (refused.handle == handle) refused = Refused{};
    srs_redis_options options{};
    options.password_file = password_file;
    options.timeout_ms = t.timeout_ms;
    const int rc =
        t.master.empty()
            ? srs_redis_attach(handle, t.server.c_str(), &options)
            : srs_redis_attach_sentinel(handle, t.master.c_str(), t.sentinels.c_str(), &options,
                                        t.sentinel_password_file.empty()
                                            ? nullptr
                                            : t.sentinel_password_file.c_str());
    if (SRS_IS_ERROR(rc)) return rc;
    return srs_redis_set_wait(handle, t.wait);
}

int detach(srs_handle *handle) {
    if (refused.handle == handle) refused = Refused{};
    return srs_redis_detach(handle);
}

const char *last_error(const srs_handle *handle) {
    if (handle != nullptr && refused.handle == handle) return refused.why.c_str();
    return srs_redis_last_error(handle);
}

// Every failure of the store is SRS_DB_ERROR, librewrite's own.
bool owns(int) {
    return false;
}

// A server that evicts keys when it is full (maxmemory-policy other than
// noeviction) loses entries without a word.
std::string warning(const srs_handle *handle, std::string_view store_text) {
    const std::string policy = srs_redis_eviction_policy(handle);
    if (policy == "noeviction") return {};
    return "store '" + std::string(store_text) + "': the Redis server's maxmemory-policy is " +
           (policy.empty() ? std::string("unknown (CONFIG GET is refused)") : "'" + policy + "'") +
           ", not 'noeviction': a full server evicts entries, and bounces to them are lost";
}

} // namespace

extern const Program redis_program{"redis", attach, detach, last_error,
                                   owns,    srs_geterrormsg, warning, nullptr};

} // namespace srs_store
