// What the program srs asks of the Redis store (store_program.h).
#include <librewrite/srs_redis.h>

#include "store_program.h"

namespace srs_store {
namespace {

int attach(srs_handle *handle, const char *server, const char *password_file) {
    srs_redis_options options{};
    options.password_file = password_file;
    return srs_redis_attach(handle, server, &options);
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

extern const Program redis_program{"redis", attach,          srs_redis_detach, srs_redis_last_error,
                                   owns,    srs_geterrormsg, warning};

} // namespace srs_store
