// The daemon's counters: what it did since it started, in memory that the
// daemon maps before its first fork and shares with every process it
// makes, so that each connection process adds to the same numbers with
// atomic operations. A reload leaves them as they are; a new daemon starts
// them at zero. The metrics front end (metrics.h) and SIGUSR1 read them.
//
// Without the mapping (the one-shot program, a daemon that could not have
// the memory) every call below does nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace srs_tool::counters {

using Clock = std::chrono::steady_clock;

enum class Action : std::uint8_t { forward, reverse };
inline constexpr std::size_t action_count = 2;

// What a request came to. Forwards: rewritten, or left alone (null_sender,
// excluded, not_forwarded, unrewritable). Reverses: reversed, not_srs (no
// address of ours, answered as not found), or a refused bounce (forged,
// expired, syntax, entry_missing). Either: a failure of ours that defers
// the mail (store_error, internal_error).
enum class Result : std::uint8_t {
    rewritten,
    null_sender,
    excluded,
    not_forwarded,
    unrewritable,
    reversed,
    not_srs,
    forged,
    expired,
    syntax,
    entry_missing,
    store_error,
    internal_error,
};
inline constexpr std::size_t result_count = 13;
// Their names in the exposition, in the order above.
inline constexpr std::array<std::string_view, result_count> result_names{
    "rewritten", "null_sender", "excluded",      "not_forwarded", "unrewritable",
    "reversed",  "not_srs",     "forged",        "expired",       "syntax",
    "entry_missing", "store_error", "internal_error"};
// Whether a result belongs to an action (the exposition shows only these).
bool belongs(Action action, Result result);

// Store failures by kind: "error" (the store failed or did not answer),
// "busy", "read_only", "corrupt" (the SQLite store's own), "entry_missing"
// (a valid address whose entry is gone).
inline constexpr std::array<std::string_view, 5> store_error_kinds{
    "error", "busy", "read_only", "corrupt", "entry_missing"};

// Upper bounds of the request duration histogram, in seconds; the last
// bucket (+Inf) takes the rest.
inline constexpr std::array<double, 15> latency_bounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,     2.5,   5};

// Front ends with requests, as many as the daemon can have (their index
// is their row in the table of front ends).
inline constexpr std::size_t max_front_ends = 4;

// A copy of the counters at one moment, for the exposition and the
// summary.
struct Snapshot {
    struct FrontEnd {
        std::uint64_t connections = 0;
        std::uint64_t malformed = 0;
        std::array<std::array<std::uint64_t, result_count>, action_count> requests{};
        // Per bucket, not cumulative; the last is +Inf.
        std::array<std::uint64_t, latency_bounds.size() + 1> latency{};
        std::uint64_t latency_sum_ns = 0;
    };
    std::int64_t started = 0; // seconds since the epoch
    std::array<FrontEnd, max_front_ends> front_ends{};
    std::array<std::uint64_t, store_error_kinds.size()> store_errors{};
    std::uint64_t cap_full = 0;       // times a client found no room
    std::uint64_t ended_for_room = 0; // connection processes ended to make room
    std::uint64_t reloads = 0, failed_reloads = 0;
    std::uint64_t processes = 0, process_limit = 0, secrets = 0; // now

    std::uint64_t requests(Action action) const;
    std::uint64_t requests(Action action, Result result) const;
    std::uint64_t malformed() const;
    std::uint64_t connections() const;
    std::uint64_t store_failures() const;
};

// The daemon, before its first fork: maps the counters (all zero), room
// for the connection processes of `slots` scoreboard slots, and notes the
// time it started. False when the memory cannot be had.
bool create(std::size_t slots);
bool active();
Snapshot read();

// The daemon's own: the cap, the reloads and what it runs now.
void cap_full();
void ended_for_room();
void reloaded(bool succeeded);
void set_processes(std::size_t now, std::size_t limit);
void set_secrets(std::size_t count);

// A connection process: its scoreboard slot (nothing: it has none, and
// shares the counts of those without), then the front end (its row in
// the table) it serves.
void use_slot(std::optional<std::size_t> slot);
void serving(std::size_t front_end);
// A connection accepted for it.
void connection();

// A request, from the moment it is whole (begin) until its reply is ready
// to go (end): it is counted, and its duration goes into the histogram,
// before the client can have the reply, so that a client that has its
// reply finds it counted. The result is noted in between. A request that comes to no result (a milter packet
// other than the end of a message) is not counted.
void begin();
void note(Action action, Result result);
void malformed();
void end();

// A failing store, by kind (store_error_kinds; anything else is "error").
void store_failed(std::string_view kind);

} // namespace srs_tool::counters
