// The daemon's user: looked up at start-up, taken for a moment (to open
// the store as that user) and taken for good once the sockets are bound.
#pragma once

#include "failure.h"

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace srs_tool {

// The user the daemon runs as (--user=), with its own group or the one
// --group= names.
struct RunAs {
    std::string name;
    uid_t uid;
    gid_t gid;
    bool group_given = false; // --group=: its members connect (sockets 0770)
};

// Runs `work` with the user's effective ids and groups, then takes root's
// back as they were. A failure when either switch failed.
std::optional<Failure> as_user_for_now(const RunAs &user, const std::function<void()> &work);

// Takes the user's uid, gid and groups for good, and checks that root
// cannot be taken back.
std::optional<Failure> drop_privileges(const RunAs &user);

} // namespace srs_tool
