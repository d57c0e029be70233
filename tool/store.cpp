// The stores the program can use: a registry of the stores this srs was
// built with (each answers for itself, stores/store_program.h), and the
// table of the --store= schemes that name them.
#include "store.h"

#include "store_program.h"

#include <span>

namespace srs_store {
#define REWRITE_STORE(name) extern const Program name##_program;
#include "rewrite_stores.inc"
#undef REWRITE_STORE
} // namespace srs_store

namespace srs_tool {
namespace {

using srs_store::Program;

// The stores that were built, from the list CMake made of them.
const Program *const built_list[] = {
#define REWRITE_STORE(name) &srs_store::name##_program,
#include "rewrite_stores.inc"
#undef REWRITE_STORE
    nullptr};
const std::span<const Program *const> built_stores(built_list, std::size(built_list) - 1);

const Program *built(std::string_view name) {
    for (const Program *store : built_stores)
        if (store->name == name) return store;
    return nullptr;
}

// What the target of a scheme must look like.
bool any_target(std::string_view) {
    return true;
}

// A unix socket's path, or HOST:PORT with a port; settings may follow,
// after a comma (the store reads them: stores/redis/program.cpp).
bool server_target(std::string_view server) {
    if (server.front() == '/') return true;
    server = server.substr(0, server.find(','));
    const std::size_t colon = server.rfind(':');
    return colon != std::string_view::npos && colon != 0 && colon + 1 != server.size() &&
           server.find_first_not_of("0123456789", colon + 1) == std::string_view::npos &&
           server.find('@') == std::string_view::npos;
}

// MASTER@SENTINEL[,SENTINEL...][,SETTING...]: a master's name (no blanks,
// no '/') and the first sentinel, the rest as the store reads it.
bool sentinel_target(std::string_view target) {
    const std::size_t at = target.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == target.size()) return false;
    const std::string_view master = target.substr(0, at);
    return master.find_first_of(" \t/,") == std::string_view::npos &&
           server_target(target.substr(at + 1));
}

// The schemes of --store=SCHEME:TARGET: the store (its folder in stores/)
// and its name for messages, and what a target must look like.
struct Scheme {
    std::string_view prefix;
    std::string_view store;
    const char *title;
    bool (*acceptable)(std::string_view target);
};
constexpr Scheme schemes[] = {
    {"sqlite:", "sqlite", "SQLite", any_target},
    {"redis:", "redis", "Redis", server_target},
    {"redis-sentinel:", "redis", "Redis", sentinel_target},
};

const Scheme *scheme_of(std::string_view store) {
    for (const Scheme &scheme : schemes)
        if (scheme.store == store) return &scheme;
    return nullptr;
}

// The store that serves a choice, or null when this srs was built without it.
const Program *store_of(const StoreSpec &choice) {
    const Scheme *scheme = scheme_of(choice.store);
    return scheme == nullptr ? nullptr : built(scheme->store);
}

} // namespace

std::optional<StoreSpec> parse_store(std::string_view value) {
    for (const Scheme &scheme : schemes) {
        if (value.substr(0, scheme.prefix.size()) != scheme.prefix ||
            value.size() == scheme.prefix.size())
            continue;
        const std::string_view target = value.substr(scheme.prefix.size());
        if (!scheme.acceptable(target)) return std::nullopt;
        return StoreSpec{scheme.store, target, value, {}};
    }
    return std::nullopt;
}

std::optional<std::string> attach_store(const StoreSpec &choice, srs_handle *handle) {
    const Scheme *scheme = scheme_of(choice.store);
    if (scheme == nullptr) return std::string("unknown store");
    const Program *store = built(scheme->store);
    if (store == nullptr)
        return std::string("this srs was built without the ") + scheme->title + " store";
    const std::string target(choice.target);
    const std::string password(choice.password_file);
    if (const int rc =
            store->attach(handle, target.c_str(), password.empty() ? nullptr : password.c_str());
        SRS_IS_ERROR(rc))
        return std::string(store->describe(rc)) + ": " + store->last_error(handle);
    return std::nullopt;
}

std::string store_warning(const StoreSpec &choice, const srs_handle *handle) {
    const Program *store = store_of(choice);
    if (store == nullptr || store->warning == nullptr) return {};
    return store->warning(handle, choice.text);
}

void detach_store(srs_handle *handle) {
    for (const Program *store : built_stores)
        store->detach(handle);
}

bool is_store_error(int rc) {
    if (rc == SRS_DB_ERROR) return true;
    for (const Program *store : built_stores)
        if (store->owns(rc)) return true;
    return false;
}

std::string_view store_error_kind(int rc) {
    if (rc == SRS_DB_LOOKUP_FAILED) return "entry_missing";
    for (const Program *store : built_stores)
        if (store->owns(rc) && store->error_kind != nullptr)
            if (const char *kind = store->error_kind(rc)) return kind;
    return "error";
}

const char *describe(int rc) {
    for (const Program *store : built_stores)
        if (store->owns(rc)) return store->describe(rc);
    return srs_geterrormsg(rc);
}

const char *store_error(const StoreSpec &choice, const srs_handle *handle) {
    // The function of the store the handle has: another store's would
    // give its own last failure, perhaps an old one.
    const Program *store = store_of(choice);
    return store == nullptr ? "" : store->last_error(handle);
}

} // namespace srs_tool
