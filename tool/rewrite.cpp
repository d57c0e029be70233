// Forward and reverse with the keyring's handles.
#include "rewrite.h"

#include <optional>

namespace srs_tool {

Outcome forward(const Keyring &keys, const char *address, const char *alias) {
    Outcome outcome;
    outcome.address[0] = '\0';
    if (keys.store_pending) {
        outcome.rc = SRS_DB_ERROR; // never a rewrite without the store
        return outcome;
    }
    outcome.handle = keys.forward_handle;
    outcome.rc =
        srs_forward(keys.forward_handle, address, alias, outcome.address.data(), result_size);
    return outcome;
}

Outcome reverse(const Keyring &keys, const char *address) {
    Outcome outcome; // SRS_BAD_HANDLE: no handle at all
    outcome.address[0] = '\0';
    // Only a hash that does not match says "not this secret": the next one
    // is tried. Any other result is the address's own (its hash matched, or
    // it fails whatever the secret) and ends the search. A temporary failure
    // met on the way is kept: a later "forged" must not turn a bounce that
    // could not be checked into a refused one.
    if (keys.store_pending) {
        outcome.rc = SRS_DB_ERROR;
        return outcome;
    }
    std::optional<Outcome> kept;
    for (const Handle &handle : keys.handle_list) {
        outcome.handle = handle.get();
        outcome.rc = srs_reverse(handle.get(), address, outcome.address.data(), result_size);
        if (!outcome.failed()) return outcome;
        if (outcome.rc == SRS_OUT_OF_MEMORY) {
            if (!kept) kept = outcome; // perhaps before the hash was checked: go on
            continue;
        }
        if (outcome.rc != SRS_HASH_FORGED) break;
    }
    if (kept && !temporary_failure(outcome.rc)) return *kept;
    return outcome;
}

bool temporary_failure(int rc) {
    return is_store_error(rc) || rc == SRS_OUT_OF_MEMORY;
}

bool refused_bounce(int rc) {
    return rc == SRS_HASH_FORGED || rc == SRS_TIMESTAMP_EXPIRED || rc == SRS_BAD_SYNTAX ||
           rc == SRS_TIMESTAMP_BAD_CHARS || rc == SRS_HASH_TOO_SHORT;
}

} // namespace srs_tool
