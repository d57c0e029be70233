// The metrics front end.
#include "metrics.h"

#include "connection_io.h"
#include "counters.h"
#include "exposition.h"

#include <array>

#include <sys/socket.h>
#include <unistd.h>

namespace srs_tool {
namespace {

std::string response(std::string_view status, std::string_view type, std::string_view body,
                     std::string_view extra_header = {}) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
    out += extra_header;
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

} // namespace

HttpRequest parse_http_request(std::string_view received) {
    HttpRequest r;
    // Never more than a head may have: one that has not ended within it is
    // refused, however it goes on.
    received = received.substr(0, max_http_request);
    // The request line alone decides; the head must still end (a blank
    // line), so that the reply does not meet a client still writing.
    const std::size_t line_end = received.find('\n');
    if (line_end == std::string_view::npos) {
        if (received.size() >= max_http_request) r.status = HttpRequest::Status::bad;
        return r;
    }
    std::string_view line = received.substr(0, line_end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos ||
        line.find(' ', second + 1) != std::string_view::npos ||
        !line.substr(second + 1).starts_with("HTTP/1.")) {
        r.status = HttpRequest::Status::bad;
        return r;
    }
    const bool ended = received.find("\r\n\r\n") != std::string_view::npos ||
                       received.find("\n\n") != std::string_view::npos;
    if (!ended) {
        if (received.size() >= max_http_request) r.status = HttpRequest::Status::bad;
        return r;
    }
    const std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    target = target.substr(0, target.find('?'));
    if (method != "GET")
        r.status = HttpRequest::Status::not_allowed;
    else if (target != "/metrics")
        r.status = HttpRequest::Status::not_found;
    else
        r.status = HttpRequest::Status::metrics;
    return r;
}

std::string http_reply(HttpRequest::Status status) {
    constexpr std::string_view text = "text/plain; charset=utf-8";
    switch (status) {
    case HttpRequest::Status::metrics: {
        const auto labels = front_end_labels();
        return response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                        prometheus_text(counters::read(), labels));
    }
    case HttpRequest::Status::not_found:
        return response("404 Not Found", text, "only /metrics is served here\n");
    case HttpRequest::Status::not_allowed:
        return response("405 Method Not Allowed", text, "only GET is served here\n",
                        "Allow: GET\r\n");
    default:
        return response("400 Bad Request", text, "not an HTTP request\n");
    }
}

void serve_metrics(int fd, const Service &) {
    set_idle_time(fd, http_timeout);
    std::array<char, max_http_request> buffer;
    std::size_t have = 0;
    const Deadline deadline = std::chrono::steady_clock::now() + http_timeout;
    HttpRequest request;
    while (request.status == HttpRequest::Status::incomplete) {
        const auto got = receive(fd, std::span(buffer).subspan(have), deadline, true);
        if (!got || *got == 0) break;
        have += *got;
        request = parse_http_request(std::string_view(buffer.data(), have));
    }
    if (request.status != HttpRequest::Status::incomplete) {
        send_all(fd, http_reply(request.status));
        // What the client still sends (the rest of a head too long) is read
        // and dropped for a moment: closed with it unread, the connection
        // would be reset, and the reply lost with it.
        shutdown(fd, SHUT_WR);
        const Deadline drain = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (std::size_t dropped = 0; dropped < 65536;) {
            const auto got = receive(fd, buffer, drain, true);
            if (!got || *got == 0) break;
            dropped += *got;
        }
    }
    close(fd);
}

} // namespace srs_tool
