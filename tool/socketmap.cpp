// The socketmap front end.
#include "socketmap.h"

#include "connection_io.h"
#include "counters.h"
#include "log.h"
#include "outcome_log.h"
#include "scoreboard.h"

#include <array>
#include <cstring>

#include <strings.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// Digits of the longest length a request may announce.
constexpr std::size_t max_length_digits = 5;

// A failure of ours (the store, memory) is worth trying again later.
std::string temporary_reply(const Outcome &outcome) {
    return "TEMP " + std::string(outcome.message());
}

const std::string not_found = "NOTFOUND ";

// A sender that is not rewritten passes unchanged: the mail goes on with
// it rather than waiting in the queue for a rewrite that can never come.
std::string left_alone(const std::string_view key, const char *why) {
    counters::note(counters::Action::forward, counters::Result::unrewritable);
    log().write(Severity::notice, "forward of '%s' left alone: %s", printable(key).c_str(), why);
    return not_found;
}

std::string forward_reply(const Service &service, std::string_view key) {
    const auto address = split_address(key);
    if (!address) {
        counters::note(counters::Action::forward, counters::Result::unrewritable);
        return not_found;
    }
    if (excluded_domain(service.policy, address->domain)) {
        counters::note(counters::Action::forward, counters::Result::excluded);
        return not_found;
    }
    if (!domain_name(address->domain))
        return left_alone(key, "the domain is no domain name, it would not come back whole");
    const auto text = library_form(*address);
    if (!text) return left_alone(key, "the local part would not come back whole");
    const std::string alias(service.policy.srs_domain.value_or(""));
    const Outcome outcome = forward(service.keys, text->c_str(), alias.c_str());
    log_forward(service, text->c_str(), outcome);
    if (temporary_failure(outcome.rc)) return temporary_reply(outcome);
    if (outcome.failed()) return left_alone(key, outcome.message());
    return "OK " + written(outcome.address.data());
}

std::string reverse_reply(const Service &service, std::string_view key) {
    const auto address = split_address(key);
    const auto text = address && our_srs_domain(service.policy, address->domain)
                          ? library_form(*address)
                          : std::nullopt;
    if (!text) {
        counters::note(counters::Action::reverse, counters::Result::not_srs);
        return not_found;
    }
    const Outcome outcome = reverse(service.keys, text->c_str());
    log_reverse(service, text->c_str(), outcome);
    // Forged, expired, malformed or no SRS address at all: not found, so
    // that Postfix rejects the bounce at once. Only a failing store is
    // worth a later try.
    if (outcome.failed())
        return temporary_failure(outcome.rc) ? temporary_reply(outcome) : not_found;
    return "OK " + written(outcome.address.data());
}

} // namespace

Netstring parse_netstring(std::string_view received, std::size_t limit) {
    Netstring n;
    std::size_t length = 0, digits = 0;
    while (digits < received.size() && received[digits] >= '0' && received[digits] <= '9') {
        if (digits == max_length_digits) {
            n.status = Netstring::Status::too_long;
            return n;
        }
        length = length * 10 + static_cast<std::size_t>(received[digits] - '0');
        ++digits;
    }
    if (digits == received.size()) {
        n.status = Netstring::Status::incomplete;
        return n;
    }
    if (digits == 0 || received[digits] != ':') {
        n.status = Netstring::Status::malformed;
        return n;
    }
    if (length > limit) {
        n.status = Netstring::Status::too_long;
        return n;
    }
    const std::size_t end = digits + 1 + length; // where the ',' must stand
    if (received.size() <= end) {
        n.status = Netstring::Status::incomplete;
        return n;
    }
    if (received[end] != ',') {
        n.status = Netstring::Status::malformed;
        return n;
    }
    n.status = Netstring::Status::complete;
    n.payload = received.substr(digits + 1, length);
    n.size = end + 1;
    return n;
}

std::string netstring(std::string_view payload) {
    return std::to_string(payload.size()) + ":" + std::string(payload) + ",";
}

std::string answer_socketmap(const Service &service, std::string_view request) {
    const std::size_t blank = request.find(' ');
    if (blank == std::string_view::npos) {
        counters::malformed();
        return "PERM malformed request: no key";
    }
    const std::string_view name = request.substr(0, blank);
    const std::string_view key = request.substr(blank + 1);
    const bool is_forward = equal_ignoring_case(name, "forward");
    if (!is_forward && !equal_ignoring_case(name, "reverse")) {
        counters::malformed();
        return "PERM unknown map '" + printable(name, 40) + "': use forward or reverse";
    }
    // The null sender, as Postfix writes it, and an empty key.
    if (key.empty() || key == "\"\"" || key == "<>") {
        counters::note(is_forward ? counters::Action::forward : counters::Action::reverse,
                       is_forward ? counters::Result::null_sender : counters::Result::not_srs);
        return not_found;
    }
    return is_forward ? forward_reply(service, key) : reverse_reply(service, key);
}

void serve_socketmap(int fd, const Service &service) {
    // Room for the longest request, its length and its two delimiters.
    std::array<char, max_socketmap_request + max_length_digits + 2> buffer;
    std::size_t have = 0;
    // Between requests the process waits in a plain blocking read, bounded
    // by the idle time: the next request usually comes after the reply has
    // gone, and a read that is tried first and then waited for would cost
    // two system calls more per request. Once a request has begun, the
    // whole of it must arrive within the same time, counted from its first
    // byte: a client that trickles a byte now and then cannot keep the
    // process.
    set_idle_time(fd, request_timeout);
    Deadline deadline{};
    scoreboard::waiting();
    for (;;) {
        const Netstring n = parse_netstring(std::string_view(buffer.data(), have));
        if (n.status == Netstring::Status::complete) {
            scoreboard::working();
            counters::begin();
            std::string reply = answer_socketmap(service, n.payload);
            if (reply.size() > max_socketmap_reply) reply = "PERM reply too long";
            counters::end();
            // A client that does not take its replies gets no more of them.
            if (!send_all(fd, netstring(reply))) break;
            std::memmove(buffer.data(), buffer.data() + n.size, have - n.size);
            have -= n.size;
            if (stop_requested() || evicted()) break;
            scoreboard::waiting();
            // The next request's first bytes came with this one.
            if (have > 0) deadline = std::chrono::steady_clock::now() + request_timeout;
            continue;
        }
        if (n.status == Netstring::Status::malformed) {
            counters::malformed();
            send_all(fd, netstring("PERM malformed request: not a netstring"));
            break;
        }
        if (n.status == Netstring::Status::too_long) {
            counters::malformed();
            send_all(fd, netstring("PERM request too long: at most " +
                                   std::to_string(max_socketmap_request) + " bytes"));
            break;
        }
        // Incomplete: between requests, wait at most the idle time (and
        // follow a request to end at once); inside one, until its deadline.
        const auto room = std::span(buffer).subspan(have);
        const auto got =
            have == 0 ? receive_blocking(fd, room, true) : receive(fd, room, deadline, false);
        if (!got || *got == 0) break;
        if (have == 0) deadline = std::chrono::steady_clock::now() + request_timeout;
        have += *got;
    }
    close(fd);
}

} // namespace srs_tool
