// The line protocol: parsing, reading and answering one request line.
#include "line_protocol.h"

#include "connection_io.h"
#include "counters.h"
#include "outcome_log.h"
#include "replies.h"
#include "scoreboard.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// Reads the request into `buffer`: up to the first newline, at most its
// size, within the time allowed. Returns the number of bytes read, or
// nothing when the time ran out.
std::optional<std::size_t> read_request(int fd, std::span<char> buffer) {
    std::size_t n = 0;
    const Deadline deadline = std::chrono::steady_clock::now() + request_timeout;
    while (n < buffer.size()) {
        const auto got = receive(fd, buffer.subspan(n), deadline);
        if (!got) return std::nullopt;
        if (*got == 0) break; // the client finished writing, or left
        const auto *newline = static_cast<const char *>(std::memchr(buffer.data() + n, '\n', *got));
        if (newline != nullptr) return static_cast<std::size_t>(newline - buffer.data()) + 1;
        n += *got;
    }
    return n;
}

// A field of the request as a terminated text: the field lies inside the
// received bytes, and the byte after it (a blank, the newline or the byte
// past the end, all no longer needed) becomes its terminator.
const char *terminated(std::string_view field, std::span<char> received) {
    char *start = received.data() + (field.data() - received.data());
    start[field.size()] = '\0';
    return start;
}

} // namespace

Request parse_request(std::string_view received) {
    // n counts the characters read, the newline included when one was read.
    std::string_view line = received.substr(0, std::min(received.size(), max_request));
    line = line.substr(0, std::min(line.size(), line.find('\0')));
    const std::size_t n = line.size();
    if (n != 0 && line[n - 1] == '\n') line.remove_suffix(1);

    Request request;
    const bool has_command = line.size() >= 8;
    if (has_command && strncasecmp(line.data(), "forward ", 8) == 0) {
        // The blank that ends the address is looked for at positions 8 to
        // n - 2: in a line without its newline the last character is left
        // out of the search.
        if (n < 10) return request;
        const std::size_t k = line.substr(0, n - 1).find(' ', 8);
        if (k == std::string_view::npos) return request;
        request.kind = Request::Kind::forward;
        request.address = line.substr(8, k - 8);
        request.alias = line.substr(k + 1);
    } else if (has_command && strncasecmp(line.data(), "reverse ", 8) == 0) {
        request.kind = Request::Kind::reverse;
        request.address = line.substr(8);
    }
    return request;
}

void serve_line_protocol(int fd, const Service &service) {
    // A client that stops reading cannot hold the reply's send for ever.
    const timeval send_limit{static_cast<time_t>(request_timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    // One byte more than a request may have, for the last terminator.
    std::array<char, max_request + 1> received;
    const auto n = read_request(fd, std::span(received.data(), max_request));
    if (evicted() && (!n || *n == 0 || received[*n - 1] != '\n')) {
        // Ended for room: the client waited longest without a whole
        // request, and gets none answered.
        close(fd);
        return;
    }
    scoreboard::working();
    counters::begin();
    const Request request = n ? parse_request(std::string_view(received.data(), *n))
                              : Request{Request::Kind::malformed, {}, {}};
    Reply reply;
    switch (request.kind) {
    case Request::Kind::forward: {
        // The alias is read first: terminating the address overwrites the
        // blank in front of it.
        const char *alias = terminated(request.alias, received);
        const char *address = terminated(request.address, received);
        const Outcome outcome = forward(service.keys, address, alias);
        write_forward(reply, address, outcome);
        log_forward(service, address, outcome);
        break;
    }
    case Request::Kind::reverse: {
        const char *address = terminated(request.address, received);
        const Outcome outcome = reverse(service.keys, address);
        write_reverse(reply, address, outcome);
        log_reverse(service, address, outcome);
        break;
    }
    case Request::Kind::malformed:
        counters::malformed();
        reply.line("ERROR\n");
        break;
    }
    counters::end();
    send_all(fd, reply.text());
    close(fd);
}

} // namespace srs_tool
