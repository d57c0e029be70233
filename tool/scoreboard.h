// The scoreboard: a slot per connection process, in memory that the
// daemon maps before its first fork and shares with every connection
// process. A connection process says in its slot whether it waits for its
// client (and since when) or works on a request; the daemon, when it has
// no room for a waiting client, ends the process that has waited longest.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <sys/types.h>

namespace srs_tool::scoreboard {

using Clock = std::chrono::steady_clock;

// The daemon: maps room for `slots` connection processes. False when the
// memory cannot be had (the daemon then runs without eviction).
bool create(std::size_t slots);

// The daemon, before it forks a connection process: a free slot, marked as
// waiting from now; nothing when there is none. assign() then names the
// process (the slot counts only from then on).
std::optional<std::size_t> claim();
void assign(std::size_t slot, pid_t pid);

// The daemon: the slot is free again (its process ended).
void release(std::size_t slot);

// The daemon: the process that has waited longest for its client, at least
// `min_wait`; nothing when none has.
std::optional<pid_t> longest_waiting(Clock::duration min_wait);

// A connection process attached the store that the daemon waits for
// (after a reload while it was down); the daemon reads and clears it.
void note_store_back();
bool store_back();
void clear_store_back();

// A connection process: the slot it was given. Without one (the one-shot
// program, or no scoreboard) the two calls below do nothing.
void use_slot(std::size_t slot);

// A connection process waits for its client from now on (for a request,
// or for the rest of one)...
void waiting();

// ...or works on a request it has whole, and is not to be ended for room.
void working();

} // namespace srs_tool::scoreboard
