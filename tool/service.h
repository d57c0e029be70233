// What a connection process serves with, whatever its protocol: the
// keyring, the address policy, and whether every rewrite is logged.
#pragma once

#include "address_policy.h"
#include "keyring.h"

namespace srs_tool {

struct Service {
    const Keyring &keys;
    AddressPolicy policy;
    bool verbose = false;
};

} // namespace srs_tool
