// The metrics front end: the daemon's counters for Prometheus, over HTTP
// on a loopback TCP address or a unix socket (--metrics=). It answers
// "GET /metrics" and nothing else, one connection at a time, in a process
// of its own outside the connection cap: a scrape neither waits for a
// connection process nor takes one from the mail.
#pragma once

#include "service.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace srs_tool {

// A request head longer than this is refused.
inline constexpr std::size_t max_http_request = 8192;
// How long a client may take to send its request and to read the reply.
inline constexpr std::chrono::seconds http_timeout{5};

struct HttpRequest {
    enum class Status {
        incomplete,  // the head has not ended yet
        metrics,     // GET /metrics
        not_found,   // GET of another path
        not_allowed, // another method
        bad,         // not an HTTP request head
    };
    Status status = Status::incomplete;
};

// Reads the request head at the start of `received` (up to its blank line).
HttpRequest parse_http_request(std::string_view received);

// The whole reply to a request: status line, headers and, for a GET of
// /metrics, the exposition of the counters.
std::string http_reply(HttpRequest::Status status);

// Serves one connection: one request, one reply, then the connection ends.
void serve_metrics(int fd, const Service &service);

} // namespace srs_tool
