// The counters in words: Prometheus' text format for the metrics front
// end, its reading back for srs --status, and the summary for people that
// --status prints and SIGUSR1 logs.
#pragma once

#include "counters.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace srs_tool {

// The front ends with requests, by their row in the table of front ends:
// the label each has in the exposition ("line", "socketmap", "milter"; an
// empty one for a row without requests), and whether it reverses.
struct FrontEndLabel {
    std::string_view name;
    bool reverses = true;
};
using FrontEndLabels = std::span<const FrontEndLabel>;
std::vector<FrontEndLabel> front_end_labels();

// Prometheus' text exposition format (version 0.0.4): HELP and TYPE for
// each metric, every series the daemon has, zeros included.
std::string prometheus_text(const counters::Snapshot &s, FrontEndLabels labels);

// The counters read back from such a text (what --status fetched);
// nothing when it is not the daemon's exposition.
std::optional<counters::Snapshot> parse_prometheus_text(std::string_view text,
                                                        FrontEndLabels labels);

// A few lines for people: uptime, requests, refused bounces, failures,
// connections and the cap, reloads. `now` in seconds since the epoch.
std::vector<std::string> summary(const counters::Snapshot &s, std::int64_t now);

} // namespace srs_tool
