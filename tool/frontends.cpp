// The table of front ends.
#include "frontends.h"

#include "line_protocol.h"
#include "socketmap.h"

#include <array>

namespace srs_tool {
namespace {

constexpr std::array table{
    // The line protocol: served unless only --socketmap= was given.
    FrontEnd{"socket",
             [](const DaemonSettings &d) -> std::optional<std::string_view> {
                 if (d.socketmap_path && !d.socket_given) return std::nullopt;
                 return d.socket_path;
             },
             serve_line_protocol, false, false},
    // Postfix's socketmap tables.
    FrontEnd{"socketmap", [](const DaemonSettings &d) { return d.socketmap_path; }, serve_socketmap,
             true, true},
};

} // namespace

std::span<const FrontEnd> front_ends() {
    return table;
}

} // namespace srs_tool
