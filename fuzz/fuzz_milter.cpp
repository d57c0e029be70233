// The milter front end on arbitrary bytes. The packet parser never reads
// past what it was given, never accepts a length of 0 or one above the
// limit, and reports a packet exactly as its length frames it. The bytes,
// read as a stream of packets the way serve_milter reads them, go through
// one MilterSession: every reply is a well-framed packet of a reply
// command, each command gets the replies it should (none for a macro or an
// abort, none for MAIL and RCPT once the filter asked the MTA for none,
// which it does whenever the MTA offers it), and a sender is changed only
// at the end of a message, to a NUL-terminated "<address>" under the
// forwarding domain's SRS domain that reverses to the sender the MTA gave.
#include "address_policy.h"
#include "log.h"
#include "milter.h"
// The program's rewrite.h (the library has one of its own on the path).
#include "../tool/rewrite.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using Status = srs_tool::MilterPacket::Status;

// The SRS domain of the one forwarding domain below.
constexpr std::string_view fwd_srs_domain = "srs.fwd.example";

const srs_tool::Service &service() {
    static srs_tool::Keyring keys = [] {
        srs_tool::Keyring made;
        static char secret[] = "fuzz-secret";
        made.secret_list.push_back(secret);
        check(!srs_tool::open_handles(made, false));
        return made;
    }();
    static const srs_tool::Forwarding forwarding = [] {
        srs_tool::Forwarding f;
        f.forward_domains.push_back({"fwd.example", fwd_srs_domain});
        return f;
    }();
    static const srs_tool::Service s{
        keys, {"srs.example", {"local.example", ".corp.example"}, {}}, false, &forwarding};
    return s;
}

std::uint32_t number_at(std::string_view bytes, std::size_t offset) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i)
        n = (n << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return n;
}

// What the parser has to say about `bytes`, worked out on its own, and the
// checks that the parser said it. The fuzzer's buffer ends where `bytes`
// does when it is a suffix of the input, so AddressSanitizer sees any read
// beyond it; the prefixes checked below catch a parser that would look
// past a shorter view.
srs_tool::MilterPacket parsed(std::string_view bytes, std::size_t limit) {
    const srs_tool::MilterPacket p = srs_tool::parse_milter_packet(bytes, limit);
    if (bytes.size() < 4) {
        check(p.status == Status::incomplete);
        return p;
    }
    const std::uint32_t length = number_at(bytes, 0);
    if (length == 0) {
        check(p.status == Status::malformed);
    } else if (length > limit) {
        check(p.status == Status::too_long);
    } else if (bytes.size() - 4 < length) {
        check(p.status == Status::incomplete);
    } else {
        check(p.status == Status::complete);
        check(p.size == 4 + std::size_t{length} && p.size <= bytes.size());
        check(p.command == bytes[4]);
        check(p.data.size() == length - 1);
        check(p.data.empty() || p.data.data() == bytes.data() + 5);
    }
    return p;
}

// The cut packet must wait for more bytes, wherever it is cut.
void check_prefixes(std::string_view bytes, const srs_tool::MilterPacket &p, std::size_t limit) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, p.size - 1}) {
        if (cut >= p.size) continue;
        check(srs_tool::parse_milter_packet(bytes.substr(0, cut), limit).status ==
              Status::incomplete);
    }
}

// The reply packets of one command, split; every one whole and of a reply
// command.
std::string split_replies(std::string_view out, std::string_view *change) {
    std::string commands;
    while (!out.empty()) {
        const auto p = srs_tool::parse_milter_packet(out);
        check(p.status == Status::complete);
        check(p.command == 'O' || p.command == 'c' || p.command == 't' || p.command == 'e');
        if (p.command == 'e') *change = p.data;
        commands += p.command;
        out.remove_prefix(p.size);
    }
    return commands;
}

bool forwarded_recipient(std::string_view data) {
    std::string_view text = data.substr(0, data.find('\0'));
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        text = text.substr(1, text.size() - 2);
    const std::size_t at = text.rfind('@');
    return at != std::string_view::npos &&
           srs_tool::equal_ignoring_case(text.substr(at + 1), "fwd.example");
}

// The address of a MAIL packet, as the session keeps it.
std::string sender_of(std::string_view data) {
    std::string_view text = data.substr(0, data.find('\0'));
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// The changed sender: "<address>" and one NUL, the address under the SRS
// domain, and reversing it gives back the sender of the MAIL packet (as
// the library reads both).
void check_change(std::string_view change, const std::string &sender) {
    check(change.size() >= 3 && change.front() == '<' && change.back() == '\0');
    check(change[change.size() - 2] == '>');
    const std::string_view inner = change.substr(1, change.size() - 3);
    check(inner.find('\0') == std::string_view::npos);
    const auto address = srs_tool::split_address(inner);
    check(address && srs_tool::equal_ignoring_case(address->domain, fwd_srs_domain));
    const auto text = srs_tool::library_form(*address);
    check(text.has_value());
    const srs_tool::Outcome back = srs_tool::reverse(service().keys, text->c_str());
    check(!back.failed());
    const auto original = srs_tool::split_address(sender);
    check(original.has_value());
    // A sender that is itself an SRS address comes back in the library's
    // spelling of its tag and separators (an SRS1 sender as the SRS0
    // address behind it): only its reversal is checked.
    if (srs_tool::equal_ignoring_case(std::string_view(original->local).substr(0, 3), "srs"))
        return;
    const auto restored = srs_tool::split_address(srs_tool::written(back.address.data()));
    check(restored && restored->local == original->local &&
          srs_tool::equal_ignoring_case(restored->domain, original->domain));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The session logs what it refuses: formatted, then sent to a socket
    // nobody listens on, and dropped.
    srs_tool::log().set_path("/nonexistent/srs-fuzz-log");
    service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);

    // A small limit as well as the real one: overlong lengths within reach.
    parsed(bytes, 16);

    srs_tool::MilterSession session(service());
    bool may_change = false, have_sender = false, forwarded = false;
    // The MTA offered to go without a reply to MAIL, to RCPT.
    bool quiet_mail = false, quiet_rcpt = false;
    std::string sender;
    while (!bytes.empty()) {
        const auto p = parsed(bytes, srs_tool::max_milter_packet);
        if (p.status != Status::complete) break;
        check_prefixes(bytes, p, srs_tool::max_milter_packet);
        bytes.remove_prefix(p.size);

        std::string out;
        const bool go_on = session.handle(p.command, p.data, out);
        std::string_view change;
        const std::string replies = split_replies(out, &change);
        switch (p.command) {
        case 'O':
            if (p.data.size() < 12) {
                check(!go_on && replies.empty());
                break;
            }
            check(go_on && replies == "O");
            may_change = (number_at(p.data, 4) & 0x40) != 0;
            quiet_mail = (number_at(p.data, 8) & 0x4000) != 0;
            quiet_rcpt = (number_at(p.data, 8) & 0x8000) != 0;
            {
                // The reply: a version no higher than offered, no action
                // but the sender change, no step the MTA did not offer.
                const std::string_view reply(out.data() + 5, out.size() - 5);
                check(reply.size() == 12);
                check(number_at(reply, 0) <= number_at(p.data, 0) && number_at(reply, 0) <= 6);
                check((number_at(reply, 4) & ~std::uint32_t{0x40}) == 0);
                check((number_at(reply, 8) & ~number_at(p.data, 8)) == 0);
                // No reply to MAIL and RCPT asked for whenever offered.
                check((number_at(reply, 8) & 0xc000) == (number_at(p.data, 8) & 0xc000));
            }
            break;
        case 'D':
        case 'A':
        case 'K':
            check(go_on && replies.empty());
            if (p.command != 'D') have_sender = forwarded = false;
            break;
        case 'M':
            check(go_on && replies == (quiet_mail ? "" : "c"));
            sender = sender_of(p.data);
            have_sender = true;
            forwarded = false;
            break;
        case 'R':
            check(go_on && replies == (quiet_rcpt ? "" : "c"));
            forwarded = forwarded || forwarded_recipient(p.data);
            break;
        case 'E':
            check(go_on && (replies == "c" || replies == "t" || replies == "ec"));
            if (replies == "ec") {
                // Only for a message with a sender, a forwarded recipient
                // and an MTA that lets filters change the sender.
                check(may_change && have_sender && forwarded && !sender.empty());
                check_change(change, sender);
            }
            have_sender = forwarded = false;
            break;
        case 'C':
        case 'H':
        case 'L':
        case 'N':
        case 'B':
        case 'T':
        case 'U':
            check(go_on && replies == "c");
            break;
        default: // 'Q' and whatever no MTA sends
            check(!go_on && replies.empty());
            break;
        }
        if (!go_on) break;
    }
    return 0;
}
