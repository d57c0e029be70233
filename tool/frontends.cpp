// The table of front ends.
#include "frontends.h"

#include "line_protocol.h"
#include "metrics.h"
#include "milter.h"
#include "socketmap.h"
#include "counters.h"

#include <array>

namespace srs_tool {
namespace {

constexpr std::array table{
    // The line protocol: served unless only the other front ends were asked for.
    FrontEnd{"socket", "line",
             [](const DaemonSettings &d) -> std::optional<std::string_view> {
                 if ((d.socketmap_path || d.milter_path) && !d.socket_given) return std::nullopt;
                 return d.socket_path;
             },
             serve_line_protocol, false, true, false, false, false},
    // Postfix's socketmap tables.
    FrontEnd{"socketmap", "socketmap", [](const DaemonSettings &d) { return d.socketmap_path; },
             serve_socketmap, true, true, true, false, false},
    // The milter protocol. A reload leaves its connections alone: Postfix
    // keeps one for a whole SMTP session, and one ended in the middle of a
    // message would defer it. Postfix opens one for each SMTP session, often
    // of a single message: its processes are reused.
    FrontEnd{"milter", "milter", [](const DaemonSettings &d) { return d.milter_path; },
             serve_milter, false, false, true, false, true},
    // The counters for Prometheus (and srs --status), in a process of its
    // own: a scrape never waits for room among the connection processes.
    FrontEnd{"metrics", nullptr, [](const DaemonSettings &d) { return d.metrics_address; },
             serve_metrics, false, false, false, true, false},
};
static_assert(table.size() <= counters::max_front_ends);

} // namespace

std::span<const FrontEnd> front_ends() {
    return table;
}

} // namespace srs_tool
