// The counters in Prometheus' text format, read back, and summed up.
#include "exposition.h"

#include "frontends.h"

#include <librewrite/librewrite.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace srs_tool {
namespace {

using counters::Action;
using counters::Result;
using counters::Snapshot;

// The position of each name is read as the Action with that number, both when writing and when
// parsing. The order here therefore has to follow the Action enum.
constexpr std::array<std::string_view, counters::action_count> action_names{"forward", "reverse"};

// A bucket's bound as people write it ("0.0001", "2.5").
std::string bound(double value) {
    // "%g" keeps up to six significant digits and drops trailing zeros, so 0.0001 prints as
    // "0.0001" and 2.5 as "2.5". Any "%g" output of a double fits in 32 bytes.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%g", value);
    return text.data();
}

// Seconds from nanoseconds, to the nanosecond.
std::string seconds(std::uint64_t ns) {
    std::array<char, 48> text{};
    // The whole seconds are followed by a nine-digit, zero-padded fraction, so no floating-point
    // rounding occurs. For example, 1'500'000'000 ns prints as "1.500000000" and 42 ns as
    // "0.000000042".
    std::snprintf(text.data(), text.size(), "%llu.%09llu",
                  static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000));
    return text.data();
}

// Builds the exposition in one string. Call family before each group of series, because it writes
// the HELP and TYPE header lines for that group. text is rvalue-qualified, so it moves the buffer
// out and has to be the last call, as in std::move(w).text().
class Writer {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // One series: labels as name="value" pairs already written.
    void series(std::string_view name, std::string_view labels, std::string_view value) {
        // A series without labels is written with no braces: just the name, a space and the value.
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    // The counter form writes the number in decimal through std::to_string.
    void series(std::string_view name, std::string_view labels, std::uint64_t value) {
        series(name, labels, std::to_string(value));
    }
    std::string text() && { return std::move(out_); }

  private:
    std::string out_;
};

// Builds one name="value" pair with the value inserted as given. Callers join several pairs with
// commas.
std::string label(std::string_view name, std::string_view value) {
    std::string text(name);
    text += "=\"";
    text += value;
    text += '"';
    return text;
}

// The unit of the summary: "3d 04:05:06".
std::string duration(std::int64_t seconds) {
    // A negative span, such as a start time later than now, shows as zero. For example, 273906 s
    // gives 3 days, then 273906/3600 = 76, and 76 % 24 = 4 hours; then 4565 % 60 = 5 minutes and 6
    // seconds, printed as "3d 04:05:06".
    if (seconds < 0) seconds = 0;
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%lldd %02lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text.data();
}

std::string utc(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r is the reentrant POSIX form. It splits epoch seconds into calendar fields in UTC
    // rather than local time.
    gmtime_r(&t, &parts);
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text.data();
}

// One line of the exposition split up: name, labels, value.
struct Sample {
    // All three views point into the line given to parse_sample, so a Sample is only valid while
    // that text lives.
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> labels;
    std::string_view value;
};

// The name runs up to the first '{' or space, and a line with neither, or with an empty name, is
// rejected. For example, frontend_x{a="1",b="2"} 7 5000 yields the name frontend_x, the pairs
// (a,1) and (b,2), and the value 7; the trailing 5000 is dropped.
std::optional<Sample> parse_sample(std::string_view line) {
    Sample s;
    const std::size_t name_end = line.find_first_of("{ ");
    if (name_end == std::string_view::npos || name_end == 0) return std::nullopt;
    s.name = line.substr(0, name_end);
    std::size_t at = name_end;
    if (line[at] == '{') {
        ++at;
        while (at < line.size() && line[at] != '}') {
            // Each pass reads one pair. The key runs from the current position to the next =", and
            // the value runs to the next double quote after that.
            const std::size_t equals = line.find("=\"", at);
            if (equals == std::string_view::npos) return std::nullopt;
            const std::size_t close = line.find('"', equals + 2);
            if (close == std::string_view::npos) return std::nullopt;
            s.labels.emplace_back(line.substr(at, equals - at),
                                  line.substr(equals + 2, close - equals - 2));
            at = close + 1;
            // The comma between pairs is optional. A pair followed directly by '}' ends the loop.
            if (at < line.size() && line[at] == ',') ++at;
        }
        // Reaching the end of the line without a '}' rejects the sample.
        if (at >= line.size()) return std::nullopt;
        ++at; // the '}'
    }
    // Exactly one space must follow the name or the '}'. Anything else, including an empty value
    // position, rejects the line.
    if (at >= line.size() || line[at] != ' ') return std::nullopt;
    s.value = line.substr(at + 1);
    // A second space begins the optional timestamp, which is discarded.
    if (const std::size_t blank = s.value.find(' '); blank != std::string_view::npos)
        s.value = s.value.substr(0, blank); // a timestamp
    return s;
}

// An absent label gives an empty view. front_end_of never matches an empty name, because it skips
// front ends whose name is empty.
std::string_view label_of(const Sample &s, std::string_view name) {
    for (const auto &[n, v] : s.labels)
        if (n == name) return v;
    return {};
}

// Only a whole unsigned decimal is accepted: "12" gives 12. "1.500000000", "-1", "+Inf" and "12x"
// give nothing, and so does a number above 2^64-1, which from_chars reports as
// result_out_of_range.
std::optional<std::uint64_t> count_of(std::string_view value) {
    std::uint64_t n = 0;
    const auto done = std::from_chars(value.data(), value.data() + value.size(), n);
    if (done.ec != std::errc() || done.ptr != value.data() + value.size()) return std::nullopt;
    return n;
}

// A linear search that returns the position of name in names, or nothing when name is absent.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N> &names,
                                    std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// Maps the frontend label back to its slot by position in labels. It uses the same max_front_ends
// bound as prometheus_text, so a name beyond that bound is never matched.
std::optional<std::size_t> front_end_of(const Sample &s, FrontEndLabels labels) {
    const std::string_view name = label_of(s, "frontend");
    for (std::size_t i = 0; i < labels.size() && i < counters::max_front_ends; ++i)
        if (!labels[i].name.empty() && labels[i].name == name) return i;
    return std::nullopt;
}

} // namespace

// Produces one entry per front end, in the order front_ends() yields them, and turns a null label
// into an empty name. The index of each entry is the index that prometheus_text and
// parse_prometheus_text use for s.front_ends.
std::vector<FrontEndLabel> front_end_labels() {
    std::vector<FrontEndLabel> labels;
    for (const FrontEnd &f : front_ends())
        labels.push_back({f.label != nullptr ? f.label : "", f.reverses});
    return labels;
}

// Writes every family as a HELP/TYPE header followed by its series, in a fixed order.
// Per-front-end families cover only named slots below max_front_ends. srs_build_info comes first,
// with the constant value 1; parse_prometheus_text relies on it to recognise this output. The
// latency histogram has no reader in parse_prometheus_text, so it does not survive a round trip.
std::string prometheus_text(const Snapshot &s, FrontEndLabels labels) {
    Writer w;
    // Only the first max_front_ends entries of labels have counters in the snapshot. Extra entries
    // are ignored.
    const std::size_t fronts = std::min(labels.size(), counters::max_front_ends);

    w.family("srs_build_info", "gauge", "The version of srs that serves (always 1).");
    w.series("srs_build_info", label("version", srs_version()), 1);
    w.family("srs_start_time_seconds", "gauge",
             "When the daemon started, in seconds since the epoch.");
    w.series("srs_start_time_seconds", "", static_cast<std::uint64_t>(s.started));

    w.family("srs_requests_total", "counter",
             "Requests answered, by front end, action and outcome.");
    for (std::size_t f = 0; f < fronts; ++f) {
        // A front end with an empty name is left out of this family and out of every other
        // per-front-end family below.
        if (labels[f].name.empty()) continue;
        for (std::size_t a = 0; a < counters::action_count; ++a)
            for (std::size_t r = 0; r < counters::result_count; ++r) {
                // A front end that does not reverse writes no reverse series at all.
                // counters::belongs then drops each outcome that does not pair with the action.
                if (static_cast<Action>(a) == Action::reverse && !labels[f].reverses) continue;
                if (!counters::belongs(static_cast<Action>(a), static_cast<Result>(r))) continue;
                w.series("srs_requests_total",
                         label("frontend", labels[f].name) + "," + label("action", action_names[a]) +
                             "," + label("outcome", counters::result_names[r]),
                         s.front_ends[f].requests[a][r]);
            }
    }
    w.family("srs_malformed_requests_total", "counter",
             "Requests that were not the front end's protocol, by front end.");
    for (std::size_t f = 0; f < fronts; ++f)
        if (!labels[f].name.empty())
            w.series("srs_malformed_requests_total", label("frontend", labels[f].name),
                     s.front_ends[f].malformed);
    w.family("srs_request_duration_seconds", "histogram",
             "Time from a whole request to its reply, by front end.");
    for (std::size_t f = 0; f < fronts; ++f) {
        if (labels[f].name.empty()) continue;
        const Snapshot::FrontEnd &fe = s.front_ends[f];
        const std::string front = label("frontend", labels[f].name);
        // Prometheus buckets are cumulative. Per-bucket counts 3, 2 and 0 become bucket values 3,
        // 5 and 5. The final running total also serves as _count.
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b < fe.latency.size(); ++b) {
            cumulative += fe.latency[b];
            // A bucket index past the end of latency_bounds is labelled +Inf.
            const std::string le = b < counters::latency_bounds.size()
                                       ? bound(counters::latency_bounds[b])
                                       : std::string("+Inf");
            w.series("srs_request_duration_seconds_bucket", front + "," + label("le", le),
                     cumulative);
        }
        // The sum is written in exact decimal seconds. count_of cannot read that form back.
        w.series("srs_request_duration_seconds_sum", front,
                 seconds(fe.latency_sum_ns));
        w.series("srs_request_duration_seconds_count", front, cumulative);
    }
    w.family("srs_connections_total", "counter", "Connections accepted, by front end.");
    for (std::size_t f = 0; f < fronts; ++f)
        if (!labels[f].name.empty())
            w.series("srs_connections_total", label("frontend", labels[f].name),
                     s.front_ends[f].connections);
    w.family("srs_store_errors_total", "counter",
             "Failures of the store, by kind; each deferred its mail or refused its bounce.");
    for (std::size_t k = 0; k < counters::store_error_kinds.size(); ++k)
        w.series("srs_store_errors_total", label("kind", counters::store_error_kinds[k]),
                 s.store_errors[k]);
    w.family("srs_connection_processes", "gauge", "Connection processes running now.");
    w.series("srs_connection_processes", "", s.processes);
    w.family("srs_connection_processes_limit", "gauge",
             "The most connection processes the daemon runs at once (--maxchildren=).");
    w.series("srs_connection_processes_limit", "", s.process_limit);
    w.family("srs_connection_cap_full_total", "counter",
             "Times a client found every connection process busy.");
    w.series("srs_connection_cap_full_total", "", s.cap_full);
    w.family("srs_connections_ended_for_room_total", "counter",
             "Connection processes ended to make room for a waiting client.");
    w.series("srs_connections_ended_for_room_total", "", s.ended_for_room);
    w.family("srs_reloads_total", "counter", "Reloads (SIGHUP), by result.");
    // Successful and failed reloads are two series of one family, told apart by the result label.
    w.series("srs_reloads_total", label("result", "success"), s.reloads);
    w.series("srs_reloads_total", label("result", "failure"), s.failed_reloads);
    w.family("srs_secrets", "gauge", "Secrets the daemon holds (the first one forwards).");
    w.series("srs_secrets", "", s.secrets);
    return std::move(w).text();
}

// Reads the text line by line and skips comment lines and lines that parse_sample cannot split.
// Each known series name, together with its labels, sets one snapshot field; unknown names and
// labels are ignored. Fields that do not appear keep their default values. Without an
// srs_build_info line the whole text is refused, so metrics from another source are not taken as a
// snapshot.
std::optional<Snapshot> parse_prometheus_text(std::string_view text, FrontEndLabels labels) {
    Snapshot s;
    bool ours = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // A final line without a newline is still read; the text then becomes empty and the loop
        // ends.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto sample = parse_sample(line);
        if (!sample) continue;
        const auto n = count_of(sample->value);
        // srs_build_info is checked before the value is tested, so its value does not matter.
        if (sample->name == "srs_build_info") {
            ours = true;
            continue;
        }
        // From here on, any value that is not a whole unsigned decimal drops the sample. This
        // covers bucket bounds and the duration sum.
        if (!n) continue;
        const std::string_view name = sample->name;
        if (name == "srs_start_time_seconds") {
            s.started = static_cast<std::int64_t>(*n);
        } else if (name == "srs_requests_total") {
            const auto f = front_end_of(*sample, labels);
            const auto a = index_of(action_names, label_of(*sample, "action"));
            const auto r = index_of(counters::result_names, label_of(*sample, "outcome"));
            // The front end, action and outcome must all be recognised. If any one is unknown, the
            // sample is dropped.
            if (f && a && r) s.front_ends[*f].requests[*a][*r] = *n;
        } else if (name == "srs_malformed_requests_total") {
            if (const auto f = front_end_of(*sample, labels)) s.front_ends[*f].malformed = *n;
        } else if (name == "srs_connections_total") {
            if (const auto f = front_end_of(*sample, labels)) s.front_ends[*f].connections = *n;
        } else if (name == "srs_store_errors_total") {
            if (const auto k = index_of(counters::store_error_kinds, label_of(*sample, "kind")))
                s.store_errors[*k] = *n;
        } else if (name == "srs_connection_processes") {
            s.processes = *n;
        } else if (name == "srs_connection_processes_limit") {
            s.process_limit = *n;
        } else if (name == "srs_connection_cap_full_total") {
            s.cap_full = *n;
        } else if (name == "srs_connections_ended_for_room_total") {
            s.ended_for_room = *n;
        } else if (name == "srs_reloads_total") {
            (label_of(*sample, "result") == "failure" ? s.failed_reloads : s.reloads) = *n;
        } else if (name == "srs_secrets") {
            s.secrets = *n;
        }
    }
    if (!ours) return std::nullopt;
    return s;
}

// Turns a snapshot into five human-readable lines: uptime, forward, reverse, failures, and
// connections with reloads. now is in epoch seconds, like s.started.
std::vector<std::string> summary(const Snapshot &s, std::int64_t now) {
    using R = Result;
    const auto fw = [&](R r) { return s.requests(Action::forward, r); };
    const auto rv = [&](R r) { return s.requests(Action::reverse, r); };
    const std::uint64_t forwards = s.requests(Action::forward);
    const std::uint64_t reverses = s.requests(Action::reverse);
    // Store errors and internal errors on either action count as deferred.
    const std::uint64_t deferred = fw(R::store_error) + fw(R::internal_error) +
                                   rv(R::store_error) + rv(R::internal_error);
    // Every forward outcome except rewritten and the two error outcomes counts as left alone.
    const std::uint64_t left_alone =
        fw(R::null_sender) + fw(R::excluded) + fw(R::not_forwarded) + fw(R::unrewritable);
    const std::uint64_t refused =
        rv(R::forged) + rv(R::expired) + rv(R::syntax) + rv(R::entry_missing);
    std::vector<std::string> lines;
    // Formats one line with printf rules into 512 bytes. snprintf cuts off anything longer rather
    // than overflowing.
    auto add = [&](const char *format, auto... values) {
        std::array<char, 512> text{};
        std::snprintf(text.data(), text.size(), format, values...);
        lines.emplace_back(text.data());
    };
    using ull = unsigned long long;
    // The c_str pointers come from temporaries that live until the end of this full expression, so
    // they stay valid for the whole call.
    add("up %s (since %s), %llu secrets", duration(now - s.started).c_str(),
        utc(s.started).c_str(), static_cast<ull>(s.secrets));
    add("forward: %llu requests, %llu rewritten, %llu left alone (%llu excluded, %llu not "
        "forwarded, %llu null sender, %llu unrewritable)",
        static_cast<ull>(forwards), static_cast<ull>(fw(R::rewritten)),
        static_cast<ull>(left_alone), static_cast<ull>(fw(R::excluded)),
        static_cast<ull>(fw(R::not_forwarded)), static_cast<ull>(fw(R::null_sender)),
        static_cast<ull>(fw(R::unrewritable)));
    add("reverse: %llu requests, %llu reversed, %llu not ours, %llu bounces refused (%llu "
        "forged, %llu expired, %llu syntax, %llu entry missing)",
        static_cast<ull>(reverses), static_cast<ull>(rv(R::reversed)),
        static_cast<ull>(rv(R::not_srs)), static_cast<ull>(refused),
        static_cast<ull>(rv(R::forged)), static_cast<ull>(rv(R::expired)),
        static_cast<ull>(rv(R::syntax)), static_cast<ull>(rv(R::entry_missing)));
    add("failures: %llu requests deferred, %llu store errors, %llu malformed requests",
        static_cast<ull>(deferred), static_cast<ull>(s.store_failures()),
        static_cast<ull>(s.malformed()));
    add("connections: %llu accepted, %llu of %llu processes running, cap full %llu times (%llu "
        "ended for room); reloads: %llu (%llu failed)",
        static_cast<ull>(s.connections()), static_cast<ull>(s.processes),
        static_cast<ull>(s.process_limit), static_cast<ull>(s.cap_full),
        static_cast<ull>(s.ended_for_room), static_cast<ull>(s.reloads + s.failed_reloads),
        static_cast<ull>(s.failed_reloads));
    return lines;
}

} // namespace srs_tool
