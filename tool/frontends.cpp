// The table of front ends.
#include "frontends.h"

#include "line_protocol.h"
#include "milter.h"
#include "socketmap.h"

#include <array>

namespace srs_tool {
namespace {

constexpr std::array table{
    // The line protocol: served unless only the other front ends were asked for.
    FrontEnd{"socket",
             [](const DaemonSettings &d) -> std::optional<std::string_view> {
                 if ((d.socketmap_path || d.milter_path) && !d.socket_given) return std::nullopt;
                 return d.socket_path;
             },
             serve_line_protocol, false, false, false},
    // Postfix's socketmap tables.
    FrontEnd{"socketmap", [](const DaemonSettings &d) { return d.socketmap_path; }, serve_socketmap,
             true, true, false},
    // The milter protocol. A reload leaves its connections alone: Postfix
    // keeps one for a whole SMTP session, and one ended in the middle of a
    // message would defer it. Postfix opens one for each SMTP session, often
    // of a single message: its processes are reused.
    FrontEnd{"milter", [](const DaemonSettings &d) { return d.milter_path; }, serve_milter, false,
             true, true},
};

} // namespace

std::span<const FrontEnd> front_ends() {
    return table;
}

} // namespace srs_tool
