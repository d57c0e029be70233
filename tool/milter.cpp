// The milter front end.
#include "milter.h"

#include "connection_io.h"
#include "counters.h"
#include "log.h"
#include "outcome_log.h"
#include "rewrite.h"
#include "scoreboard.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <unistd.h>

namespace srs_tool {
namespace {

// Commands of the MTA, replies of the filter.
constexpr char option_negotiation = 'O';
constexpr char macro = 'D';
constexpr char mail_from = 'M';
constexpr char recipient = 'R';
constexpr char end_of_body = 'E';
constexpr char abort_message = 'A';
constexpr char quit = 'Q';
constexpr char quit_new_connection = 'K';
constexpr char reply_continue = 'c';
constexpr char reply_tempfail = 't';
constexpr char reply_change_from = 'e';

// The one change the filter makes (SMFIF_CHGFROM), and the steps it asks
// the MTA to leave out when the MTA offers to: connect, HELO, body,
// headers, end of headers, unknown commands, DATA. MAIL and RCPT it needs,
// but not to answer them (SMFIP_NR_MAIL, SMFIP_NR_RCPT): the MTA then goes
// on without waiting for the filter.
constexpr std::uint32_t action_change_from = 0x40;
constexpr std::uint32_t no_reply_to_mail = 0x4000;
constexpr std::uint32_t no_reply_to_rcpt = 0x8000;
constexpr std::uint32_t steps_not_needed =
    0x1 | 0x2 | 0x10 | 0x20 | 0x40 | 0x100 | 0x200 | no_reply_to_mail | no_reply_to_rcpt;
constexpr std::uint32_t protocol_version = 6;

// Bytes 0 to 3 of the data as a number in network order.
std::uint32_t number_at(std::string_view data, std::size_t offset) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<unsigned char>(data[offset + i]);
    return n;
}

void put_number(std::string &out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xff);
}

// The first NUL-terminated string of a MAIL or RCPT packet, without the
// angle brackets the MTA writes around the address.
std::string envelope_address(std::string_view data) {
    std::string_view text = data.substr(0, std::min(data.size(), data.find('\0')));
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

} // namespace

MilterPacket parse_milter_packet(std::string_view received, std::size_t limit) {
    MilterPacket p;
    if (received.size() < 4) return p;
    const std::uint32_t length = number_at(received, 0);
    if (length == 0) {
        p.status = MilterPacket::Status::malformed;
        return p;
    }
    if (length > limit) {
        p.status = MilterPacket::Status::too_long;
        return p;
    }
    if (received.size() < 4 + static_cast<std::size_t>(length)) return p;
    p.status = MilterPacket::Status::complete;
    p.command = received[4];
    p.data = received.substr(5, length - 1);
    p.size = 4 + static_cast<std::size_t>(length);
    return p;
}

std::string milter_packet(char command, std::string_view data) {
    std::string out;
    out.reserve(5 + data.size());
    put_number(out, static_cast<std::uint32_t>(data.size() + 1));
    out += command;
    out += data;
    return out;
}

void MilterSession::reset_message() {
    sender_.clear();
    have_sender_ = false;
    recipients_.clear();
}

bool MilterSession::handle(char command, std::string_view data, std::string &out) {
    switch (command) {
    case option_negotiation: {
        if (data.size() < 12) {
            counters::malformed();
            log().write(Severity::err, "milter: option negotiation of %zu bytes; connection closed",
                        data.size());
            return false;
        }
        const std::uint32_t actions = number_at(data, 4);
        const std::uint32_t steps = number_at(data, 8);
        may_change_sender_ = (actions & action_change_from) != 0;
        if (!may_change_sender_)
            log().write(Severity::warning,
                        "milter: the MTA does not let filters change the sender (protocol %u, "
                        "actions 0x%x; milter protocol 6 needed): its mail passes unchanged",
                        number_at(data, 0), actions);
        std::string reply;
        put_number(reply, std::min(number_at(data, 0), protocol_version));
        put_number(reply, actions & action_change_from);
        put_number(reply, steps & steps_not_needed);
        // Asked for only where offered; otherwise answered as before.
        quiet_mail_ = (steps & no_reply_to_mail) != 0;
        quiet_rcpt_ = (steps & no_reply_to_rcpt) != 0;
        out += milter_packet(option_negotiation, reply);
        return true;
    }
    case macro:
        return true; // no reply
    case mail_from:
        reset_message();
        sender_ = envelope_address(data);
        have_sender_ = true;
        if (!quiet_mail_) out += milter_packet(reply_continue, {});
        return true;
    case recipient:
        if (recipients_.size() < 10000) recipients_.push_back(envelope_address(data));
        if (!quiet_rcpt_) out += milter_packet(reply_continue, {});
        return true;
    case end_of_body:
        out += end_of_message();
        reset_message();
        return true;
    case abort_message:
        reset_message();
        return true; // no reply
    case quit_new_connection:
        reset_message();
        return true;
    case quit:
        return false;
    case 'C': // connect
    case 'H': // HELO
    case 'L': // a header
    case 'N': // end of headers
    case 'B': // a body chunk
    case 'T': // DATA
    case 'U': // an unknown SMTP command
        out += milter_packet(reply_continue, {});
        return true;
    default:
        counters::malformed();
        log().write(Severity::err, "milter: unknown command 0x%02x; connection closed",
                    static_cast<unsigned>(static_cast<unsigned char>(command)));
        return false;
    }
}

std::string MilterSession::end_of_message() {
    const std::string go_on = milter_packet(reply_continue, {});
    using counters::Action;
    using counters::Result;
    // The null sender (a bounce) is never rewritten.
    if (!have_sender_ || sender_.empty()) {
        counters::note(Action::forward, Result::null_sender);
        return go_on;
    }
    // The recipient that decides: the first one that is forwarded, in the
    // order the client gave them (one message has one sender).
    const std::string fallback(service_.policy.srs_domain.value_or(""));
    std::optional<std::string> srs_domain;
    for (const std::string &r : recipients_) {
        if (service_.forwarding == nullptr || !service_.forwarding->any()) {
            srs_domain = fallback;
            break;
        }
        if (const auto under = forwarded_under(*service_.forwarding, r, fallback)) {
            srs_domain = std::string(*under);
            break;
        }
    }
    if (!srs_domain || srs_domain->empty()) {
        counters::note(Action::forward, Result::not_forwarded);
        return go_on;
    }
    const auto address = split_address(sender_);
    if (!address || excluded_domain(service_.policy, address->domain)) {
        counters::note(Action::forward, address ? Result::excluded : Result::unrewritable);
        return go_on;
    }
    auto left_alone = [&](const char *why) {
        counters::note(Action::forward, Result::unrewritable);
        log().write(Severity::notice, "forward of '%s' left alone: %s", printable(sender_).c_str(),
                    why);
        return go_on;
    };
    if (!domain_name(address->domain))
        return left_alone("the domain is no domain name, it would not come back whole");
    const auto text = library_form(*address);
    if (!text) return left_alone("the local part would not come back whole");
    const Outcome outcome = forward(service_.keys, text->c_str(), srs_domain->c_str());
    log_forward(service_, text->c_str(), outcome);
    // A failure of ours (the store, memory): the message waits.
    if (temporary_failure(outcome.rc)) return milter_packet(reply_tempfail, {});
    if (outcome.failed()) return left_alone(outcome.message());
    if (!may_change_sender_) {
        counters::note(Action::forward, Result::unrewritable);
        return go_on;
    }
    const std::string changed = "<" + written(outcome.address.data()) + ">";
    return milter_packet(reply_change_from, std::string_view(changed.c_str(), changed.size() + 1)) +
           go_on;
}

void serve_milter(int fd, const Service &service) {
    // Kept for the process's next connection: a reused process does not
    // make it again.
    static std::vector<char> buffer(max_milter_packet + 4);
    std::size_t have = 0;
    MilterSession session(service);
    set_idle_time(fd, milter_idle_limit);
    Deadline deadline{};
    scoreboard::waiting();
    // The replies to the packets in hand, sent together once no whole
    // packet is left (an MTA that does not wait for each reply gets them
    // in one write).
    std::string replies;
    for (;;) {
        const MilterPacket p = parse_milter_packet(std::string_view(buffer.data(), have));
        if (p.status == MilterPacket::Status::complete) {
            scoreboard::working();
            counters::begin();
            const bool go_on = session.handle(p.command, p.data, replies);
            counters::end();
            if (!go_on) break;
            std::memmove(buffer.data(), buffer.data() + p.size, have - p.size);
            have -= p.size;
            if (stop_requested() || evicted()) break;
            scoreboard::waiting();
            if (have > 0) deadline = std::chrono::steady_clock::now() + request_timeout;
            continue;
        }
        if (!replies.empty()) {
            if (!send_all(fd, replies)) {
                replies.clear();
                break;
            }
            replies.clear();
        }
        if (p.status != MilterPacket::Status::incomplete) {
            counters::malformed();
            log().write(Severity::err, "milter: %s packet; connection closed",
                        p.status == MilterPacket::Status::too_long ? "an overlong" : "an empty");
            break;
        }
        // Between packets, wait at most the idle time (and follow a request
        // to end at once); inside one, until its deadline.
        const auto room = std::span(buffer).subspan(have);
        const auto got = have == 0 ? receive_blocking(fd, room, true)
                                   : receive(fd, room, deadline, false);
        if (!got || *got == 0) break;
        if (have == 0) deadline = std::chrono::steady_clock::now() + request_timeout;
        have += *got;
    }
    // What was answered before the end (a quit, a request to end) still
    // goes out.
    if (!replies.empty()) send_all(fd, replies);
    close(fd);
}

} // namespace srs_tool
