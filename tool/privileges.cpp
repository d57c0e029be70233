// Switching to the daemon's user.
#include "privileges.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <unistd.h>

namespace srs_tool {
namespace {

constexpr const char *cannot_switch = "ERROR: Could not switch user\n";

// Must run straight after the failing call, because it reads errno and any call in between could
// change it.
Failure system_failure(const std::string &what) {
    return Failure{cannot_switch, what + ": " + std::strerror(errno)};
}

} // namespace

// Root's groups and effective gid are saved before any switch. getgroups(0, nullptr) only counts
// them, and a failed count gives an empty vector; a failing second call stops the switch before it
// starts. The effective uid is given up last, since setting the groups and the gid needs root.
std::optional<Failure> as_user_for_now(const RunAs &user, const std::function<void()> &work) {
    // Root's own groups come back afterwards, as they were.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int group_count = getgroups(static_cast<int>(groups.size()), groups.data());
    const gid_t egid = getegid();
    if (group_count < 0 || initgroups(user.name.c_str(), user.gid) != 0 || setegid(user.gid) != 0 ||
        seteuid(user.uid) != 0)
        return system_failure("user '" + user.name + "'");
    work();
    // The switch is undone in reverse order. The effective uid goes back to 0 first, which the
    // real uid (still root) allows, and only then can the gid and groups be reset.
    if (seteuid(0) != 0 || setegid(egid) != 0 ||
        setgroups(static_cast<std::size_t>(group_count), groups.data()) != 0)
        return system_failure("back to root");
    return std::nullopt;
}

std::optional<Failure> drop_privileges(const RunAs &user) {
    const std::string who = "user '" + user.name + "'";
    if (initgroups(user.name.c_str(), user.gid) != 0) return system_failure("groups of " + who);
    if (setgid(user.gid) != 0) return system_failure("group of " + who);
    if (setuid(user.uid) != 0) return system_failure(who);
    const bool became = getuid() == user.uid && geteuid() == user.uid && getgid() == user.gid &&
                        getegid() == user.gid;
    // Once another user, root must be out of reach.
    const bool root_back = user.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0);
    if (!became || root_back) return Failure{cannot_switch, who + ": root could be taken back"};
    return std::nullopt;
}

} // namespace srs_tool
