// Rewriting one address with the keyring's handles: the outcome, for a
// front end to put in its own words.
#pragma once

#include "keyring.h"

#include <array>
#include <cstdint>

namespace srs_tool {

// Size of the result buffer handed to the library.
inline constexpr uint32_t result_size = 256;

// What rewriting one address came to, for a front end to put in its own
// words: the library's result and, unless that is an error, the address.
struct Outcome {
    int rc = SRS_BAD_HANDLE;
    std::array<char, result_size> address; // terminated when rc is no error
    const srs_handle *handle = nullptr;    // the one that gave rc (its store's reason)

    bool failed() const { return SRS_IS_ERROR(rc); }
    bool case_broken() const { return rc == SRS_CASE_BROKEN; }
    const char *message() const { return describe(rc); }
};

// Forwards the address with the first secret.
Outcome forward(const Keyring &keys, const char *address, const char *alias);

// Reverses the address, trying the handles in order while the hash does
// not match; the outcome of the secret whose hash matched (or of the last
// try), except that a temporary failure is never replaced by a permanent
// one.
Outcome reverse(const Keyring &keys, const char *address);

// Failures of ours (the store, memory): the request may succeed later, so
// the mail waits; never reported as a refused address.
bool temporary_failure(int rc);

// The reverse failures that mean a refused bounce (forged, expired or
// malformed), as against an address that is simply no SRS address.
bool refused_bounce(int rc);

} // namespace srs_tool
