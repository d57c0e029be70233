// What every connection process needs, whatever protocol it speaks:
// bounded reads, complete writes, and the daemon's requests to end.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

namespace srs_tool {

using Deadline = std::chrono::steady_clock::time_point;

// How long a connection may take to deliver a request, and stay idle.
inline constexpr std::chrono::seconds request_timeout{10};

// Set when the daemon asks its connection processes to end (SIGTERM): the
// reply in progress is finished, no further request is read.
bool stop_requested();
extern "C" void note_stop(int signal_number);

// Set when the daemon, out of room for a waiting client, ends this process
// because its own client has waited longest (SIGUSR2): waiting for that
// client ends at once; a request already whole is still answered.
bool evicted();
extern "C" void note_eviction(int signal_number);

// The connection whose reading an eviction ends (shut down for reading).
void watch_connection(int fd);

// Receives what has arrived, or what arrives before the deadline: the
// number of bytes (0 once the client has finished writing or left), or
// nothing when the time ran out, the process was evicted, or the daemon
// asked to end while nothing had been received. The bytes have usually arrived by the time this is
// called, so a read is tried before waiting.
std::optional<std::size_t> receive(int fd, std::span<char> buffer, Deadline deadline,
                                   bool give_up_on_stop = false);

// Bounds every later read and write on the connection (SO_RCVTIMEO,
// SO_SNDTIMEO): a client that stops reading or writing cannot hold the
// process for longer.
void set_idle_time(int fd, std::chrono::seconds limit);

// Receives what has arrived or waits for it in a blocking read, which the
// idle time of set_idle_time bounds: the number of bytes (0 once the client
// has finished writing or left), or nothing when the idle time ran out, the
// process was evicted, or the daemon asked to end (and `give_up_on_stop`).
std::optional<std::size_t> receive_blocking(int fd, std::span<char> buffer, bool give_up_on_stop);

// Sends all of it; false when the client left or stopped reading (the
// send time limit of set_idle_time ran out).
bool send_all(int fd, std::string_view text);

} // namespace srs_tool
