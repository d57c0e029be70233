// The scoreboard: a slot per connection process, in memory that the
// daemon maps before its first fork and shares with every connection
// process. A connection process says in its slot whether it waits for its
// client (and since when) or works on a request; the daemon, when it has
// no room for a waiting client, ends the process that has waited longest.
//
// A connection process of a front end whose processes are reused
// (frontends.h) says too when it is idle: between two connections,
// waiting to accept the next one on its listener itself. The daemon counts
// the idle ones per listener (it leaves a listener to them while there are
// any), ends an idle one first when it needs room, and ends them all on a
// reload. The generation, which the daemon bumps on each reload, tells a
// process whether the secrets it has are still the daemon's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace srs_tool::scoreboard {

using Clock = std::chrono::steady_clock;

// Listeners whose idle processes are counted: more than there are front
// ends.
inline constexpr std::size_t max_listeners = 8;

// The daemon: maps room for `slots` connection processes. False when the
// memory cannot be had (the daemon then runs without eviction, and
// without reuse).
bool create(std::size_t slots);

// Whether there is a scoreboard.
bool shared();

// The daemon, before it forks a connection process: a free slot, marked as
// waiting from now; nothing when there is none. assign() then names the
// process (the slot counts only from then on).
std::optional<std::size_t> claim();
void assign(std::size_t slot, pid_t pid);

// The daemon: the slot is free again (its process ended); if the process
// ended while idle, it no longer counts as such.
void release(std::size_t slot);

// The daemon: the process that has waited longest for its client, at least
// `min_wait`; nothing when none has. Idle processes are not among them.
std::optional<pid_t> longest_waiting(Clock::duration min_wait);

// A connection process attached the store that the daemon waits for
// (after a reload while it was down); the daemon reads and clears it.
void note_store_back();
bool store_back();
void clear_store_back();

// A connection process: the slot it was given. Without one (the one-shot
// program, or no scoreboard) the calls below do nothing.
void use_slot(std::size_t slot);

// A connection process waits for its client from now on (for a request,
// or for the rest of one)...
void waiting();

// ...or works on a request it has whole, and is not to be ended for room.
void working();

// A process serving many connections at once (the milter's): waits for
// the one of its clients that has waited longest, since `since`.
void waiting_since(Clock::time_point since);

// ---- Reused connection processes --------------------------------------------

// The secrets' generation: the daemon's next_generation() makes a new one
// once a reload has succeeded.
std::uint32_t generation();
void next_generation();

// The daemon: how many processes are idle at the listener (or about to
// accept from it).
int idle_count(std::size_t listener);

// A connection process whose connection ended: idle at the listener from
// now on.
void idle(std::size_t listener);

// An idle process about to accept: false when the daemon has ended it
// meanwhile (it is to end, and accept nothing). Then, once accept() has
// answered: accepted() when it gave a connection (true when that was the
// listener's last idle process: the daemon is to watch the listener again),
// or back_to_idle() when it did not.
bool begin_accepting();
bool accepted();
void back_to_idle();

// An idle process that ends of its own accord (its idle time ran out, the
// secrets are old, it was asked to end) or stops accepting (it has as many
// connections as it serves at once): it no longer counts as idle. True
// when it was the listener's last idle process (the daemon is to watch
// the listener again).
bool leave_idle();

// A milter process: how many connections it serves now. Idle, with room
// for more, it may have some: the daemon ends those with fewest first, and
// on a reload signals only those with none (the others finish theirs).
void sessions(int count);

// Whether the daemon has ended this process while it was idle.
bool ended();

// The daemon: ends the process idle longest (at any listener): it no
// longer counts as idle and will accept nothing; its pid, to be signalled.
// Nothing when no process is idle.
std::optional<pid_t> end_longest_idle();

// The daemon, after next_generation(): ends every idle process, once those
// about to accept have (within `limit`) either accepted, before the new
// generation counted, or not; their pids, to be signalled. After it, no
// process accepts a connection with secrets older than the generation.
std::vector<pid_t> end_idle_processes(Clock::duration limit);

} // namespace srs_tool::scoreboard
