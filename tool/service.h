// What a connection process serves with, whatever its protocol: the
// keyring, the address policy, and whether every rewrite is logged.
#pragma once

#include "address_policy.h"
#include "forwarding.h"
#include "keyring.h"

namespace srs_tool {

struct Service {
    const Keyring &keys;
    AddressPolicy policy;
    bool verbose = false;
    // Which mail the milter rewrites (null: all of it).
    const Forwarding *forwarding = nullptr;
};

} // namespace srs_tool
