// Database mode for the program: --store=sqlite:PATH, --store=redis:/PATH
// (a unix socket), --store=redis:HOST:PORT or
// --store=redis-sentinel:MASTER@SENTINEL,... (the master that Redis
// Sentinel names; settings such as wait=N may follow the Redis targets)
// puts every handle in database mode with that store.
#pragma once

#include "librewrite.h"

#include <optional>
#include <string>
#include <string_view>

namespace srs_tool {

struct StoreSpec {
    std::string_view store;   // the store's folder in stores/: "sqlite", "redis"
    std::string_view target;  // the file, or the Redis server (or sentinels) and settings
    std::string_view text;    // the whole --store= value, for messages
    std::string_view password_file; // Redis: --storeauth=
};

// The value of --store=, or nothing when it names no store.
std::optional<StoreSpec> parse_store(std::string_view value);

// Attaches the store to the handle; the reason when that fails.
std::optional<std::string> attach_store(const StoreSpec &choice, srs_handle *handle);

// What an administrator must hear about a store just attached to the
// handle ("" for nothing): a Redis server that evicts keys when it is full
// (maxmemory-policy other than noeviction) loses entries without a word.
std::string store_warning(const StoreSpec &choice, const srs_handle *handle);

// Takes whatever store the handle has off it (before srs_close).
void detach_store(srs_handle *handle);

// True for the results of a failing store: worth trying again later.
bool is_store_error(int rc);

// The kind of a store failure, as the daemon counts it: "error",
// "entry_missing" (SRS_DB_LOOKUP_FAILED), or the store's own ("busy", ...).
std::string_view store_error_kind(int rc);

// The text of a result, the stores' own results included.
const char *describe(int rc);

// The store's reason for the handle's last failure ("" without one).
const char *store_error(const StoreSpec &choice, const srs_handle *handle);

} // namespace srs_tool
