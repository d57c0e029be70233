// The milter front end in this process: its framing, its replies to the
// MTA's steps, and which recipients count as forwarded.
#include "forwarding.h"
#include "keyring.h"
#include "milter.h"
#include "rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using srs_tool::MilterPacket;

std::string number(std::uint32_t n) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((n >> shift) & 0xff);
    return out;
}

std::string packet(char command, std::string_view data = {}) {
    return srs_tool::milter_packet(command, data);
}

TEST(MilterFraming, PacketsAreReadWholeAndNeverBeyondTheLimit) {
    struct Case {
        std::string received;
        MilterPacket::Status status;
        char command;
        std::string data;
        std::size_t size;
    };
    const std::string mail = number(7) + "M<a@b>" + std::string(1, '\0');
    const Case cases[] = {
        {"", MilterPacket::Status::incomplete, 0, "", 0},
        {number(5).substr(0, 3), MilterPacket::Status::incomplete, 0, "", 0},
        {number(5) + "Mab", MilterPacket::Status::incomplete, 0, "", 0},
        {mail, MilterPacket::Status::complete, 'M', std::string("<a@b>\0", 6), 11},
        {mail + "extra", MilterPacket::Status::complete, 'M', std::string("<a@b>\0", 6), 11},
        {number(1) + "Q", MilterPacket::Status::complete, 'Q', "", 5},
        {number(0) + "Q", MilterPacket::Status::malformed, 0, "", 0},
        {number(65601) + "B", MilterPacket::Status::too_long, 0, "", 0},
        {number(0xffffffff), MilterPacket::Status::too_long, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.received));
        const MilterPacket p = srs_tool::parse_milter_packet(c.received);
        EXPECT_EQ(p.status, c.status);
        if (c.status != MilterPacket::Status::complete) continue;
        EXPECT_EQ(p.command, c.command);
        EXPECT_EQ(p.data, c.data);
        EXPECT_EQ(p.size, c.size);
    }
    EXPECT_EQ(packet('c'), number(1) + "c");
}

// A daemon's milter: one secret, fwd.example forwarded whole, mbox.example
// with mailboxes and one forwarded address, local.example excluded.
struct Milter {
    srs_tool::Keyring keys;
    srs_tool::Forwarding forwarding;
    srs_tool::Service service{keys, {"srs.mbox.example", {"local.example"}, {}}, false, &forwarding};

    Milter() {
        static char secret[] = "milter-secret";
        keys.secret_list.push_back(secret);
        EXPECT_FALSE(srs_tool::open_handles(keys, false).has_value());
        forwarding.forward_domains = {{"fwd.example", "srs.fwd.example"}};
        forwarding.local_domains = {{"mbox.example", "srs.mbox.example"}};
        forwarding.forwarded = srs_tool::forwarded_entries(
            "dave@mbox.example dave@dest.example\ninfo@mbox.example carol@mbox.example\n",
            forwarding);
        service.policy.more_srs_domains = {"srs.fwd.example", "srs.mbox.example"};
    }

    // The replies to a sequence of packets, and whether the session goes on.
    std::pair<std::string, bool> talk(const std::vector<std::string> &packets) {
        srs_tool::MilterSession session(service);
        std::string out;
        for (const std::string &p : packets) {
            const MilterPacket parsed = srs_tool::parse_milter_packet(p);
            EXPECT_EQ(parsed.status, MilterPacket::Status::complete);
            if (!session.handle(parsed.command, parsed.data, out)) return {out, false};
        }
        return {out, true};
    }

    // The sender a change of sender names, reversed with the keyring.
    std::string reversed(const std::string &changed) {
        const srs_tool::Outcome o = srs_tool::reverse(keys, changed.c_str());
        return o.failed() ? "(" + std::string(o.message()) + ")" : std::string(o.address.data());
    }
};

std::string negotiation(std::uint32_t version, std::uint32_t actions, std::uint32_t steps) {
    return packet('O', number(version) + number(actions) + number(steps));
}

std::string from(const std::string &sender) {
    return packet('M', "<" + sender + ">" + std::string(1, '\0') + "SIZE=100" + std::string(1, '\0'));
}

std::string to(const std::string &recipient) {
    return packet('R', "<" + recipient + ">" + std::string(1, '\0'));
}

TEST(MilterReplies, NegotiationAsksForTheEnvelopeAndTheSenderChangeOnly) {
    Milter m;
    // Postfix offers protocol 6, actions 0x1ff and every step to skip:
    // the filter takes the sender change (0x40), skips connect, HELO,
    // body, headers, end of headers, unknown commands and DATA, and asks
    // for no reply to MAIL and RCPT (0x4000, 0x8000).
    EXPECT_EQ(m.talk({negotiation(6, 0x1ff, 0x1fffff)}).first,
              packet('O', number(6) + number(0x40) + number(0xc373)));
    // An MTA that does not offer to go without those replies: they are
    // not asked for.
    EXPECT_EQ(m.talk({negotiation(6, 0x1ff, 0x3ff)}).first,
              packet('O', number(6) + number(0x40) + number(0x373)));
    // An older MTA: its version, and no change it cannot make.
    EXPECT_EQ(m.talk({negotiation(2, 0x3f & ~0x40u, 0x7f)}).first,
              packet('O', number(2) + number(0) + number(0x73)));
    // Too short to be one: the connection ends.
    EXPECT_FALSE(m.talk({packet('O', "short")}).second);
}

TEST(MilterReplies, EndOfMessageChangesTheSenderOfForwardedMailOnly) {
    Milter m;
    const std::string go_on = packet('c');
    // Each case twice: with an MTA that lets MAIL and RCPT go unanswered
    // (Postfix), and with one that waits for a reply to each.
    struct Negotiation {
        std::string offer, reply;
        bool replies_to_envelope;
    };
    const Negotiation negotiations[] = {
        {negotiation(6, 0x1ff, 0x1fffff), packet('O', number(6) + number(0x40) + number(0xc373)),
         false},
        {negotiation(6, 0x1ff, 0x3ff), packet('O', number(6) + number(0x40) + number(0x373)), true},
    };
    struct Case {
        const char *what;
        std::vector<std::string> steps;
        const char *srs_domain; // of the changed sender, or null: unchanged
    };
    const Case cases[] = {
        {"a forwarded domain", {from("alice@orig.example"), to("list@fwd.example")},
         "srs.fwd.example"},
        {"an address the alias file forwards", {from("alice@orig.example"), to("dave@mbox.example")},
         "srs.mbox.example"},
        {"a mailbox here", {from("alice@orig.example"), to("carol@mbox.example")}, nullptr},
        {"a local alias", {from("alice@orig.example"), to("info@mbox.example")}, nullptr},
        {"the first forwarded recipient decides",
         {from("alice@orig.example"), to("carol@mbox.example"), to("dave@mbox.example"),
          to("list@fwd.example")},
         "srs.mbox.example"},
        {"the null sender", {from(""), to("list@fwd.example")}, nullptr},
        {"an excluded sender", {from("bob@local.example"), to("list@fwd.example")}, nullptr},
        {"a sender of an SRS domain", {from("x@srs.fwd.example"), to("list@fwd.example")}, nullptr},
        {"a message aborted, then another",
         {from("alice@orig.example"), to("list@fwd.example"), packet('A'), from("erin@orig.example"),
          to("carol@mbox.example")},
         nullptr},
        {"macros get no reply", {packet('D', std::string("Mi\0x\0", 5)), from("alice@orig.example"),
          to("list@fwd.example")},
         "srs.fwd.example"},
    };
    for (const auto &[hello, head, replies_to_envelope] : negotiations) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(replies_to_envelope ? "MAIL and RCPT answered"
                                             : "MAIL and RCPT unanswered");
            std::vector<std::string> steps{hello};
            steps.insert(steps.end(), c.steps.begin(), c.steps.end());
            steps.push_back(packet('E'));
            const auto [out, alive] = m.talk(steps);
            EXPECT_TRUE(alive);
            std::size_t expected_continues = 0;
            for (const std::string &s : c.steps)
                if (replies_to_envelope && (s[4] == 'M' || s[4] == 'R')) ++expected_continues;
            // The negotiation's reply, a "continue" per MAIL and RCPT where the
            // MTA waits for one, then the end of the message: a change of
            // sender or none, and "continue".
            ASSERT_EQ(out.substr(0, head.size()), head);
            std::string rest = out.substr(head.size());
            for (std::size_t i = 0; i < expected_continues; ++i) {
                ASSERT_EQ(rest.substr(0, go_on.size()), go_on);
                rest = rest.substr(go_on.size());
            }
            if (c.srs_domain == nullptr) {
                EXPECT_EQ(rest, go_on);
                continue;
            }
            const MilterPacket change = srs_tool::parse_milter_packet(rest);
            ASSERT_EQ(change.status, MilterPacket::Status::complete);
            EXPECT_EQ(change.command, 'e');
            const std::string_view data = change.data;
            ASSERT_TRUE(data.size() > 3 && data.front() == '<' &&
                        data.substr(data.size() - 2) == std::string_view(">\0", 2));
            const std::string address(data.substr(1, data.size() - 3));
            EXPECT_TRUE(address.ends_with(std::string("@") + c.srs_domain)) << address;
            const std::string sender(c.steps[c.steps[0][4] == 'D' ? 1 : 0].substr(6));
            EXPECT_EQ(m.reversed(address), sender.substr(0, sender.find('>')));
            EXPECT_EQ(rest.substr(change.size), go_on);
        }
    }
}

TEST(MilterReplies, QuitAndUnknownCommandsEndTheConnection) {
    Milter m;
    EXPECT_FALSE(m.talk({packet('Q')}).second);
    EXPECT_FALSE(m.talk({packet('Z')}).second);
    // Steps the filter asked to skip, sent all the same, are answered.
    const auto [out, alive] = m.talk({packet('C', "host"), packet('H', "helo"), packet('T'),
                                      packet('L', "Subject"), packet('N'), packet('B', "body")});
    EXPECT_TRUE(alive);
    std::string six;
    for (int i = 0; i < 6; ++i)
        six += packet('c');
    EXPECT_EQ(out, six);
}

TEST(MilterForwarding, WhichRecipientsAreForwardedAndUnderWhichSrsDomain) {
    srs_tool::Forwarding f;
    f.forward_domains = {{"fwd.example", "srs.fwd.example"}, {"plain.example", std::nullopt}};
    f.local_domains = {{"mbox.example", "srs.mbox.example"}, {"other.example", std::nullopt}};
    f.forwarded = srs_tool::forwarded_entries(
        "# the administrator's aliases\n"
        "dave@mbox.example      dave@dest.example\n"
        "info@mbox.example      carol@mbox.example, root\n"
        "team@mbox.example      carol@mbox.example,\n"
        "    out@far.example\n"
        "relay@mbox.example     x@fwd.example\n"
        "@catch.example         someone@far.example\n"
        "bob@other.example      bob\n"
        "root                   admin@far.example\n",
        f);
    struct Case {
        const char *recipient;
        const char *srs_domain; // null: not forwarded
    };
    const Case cases[] = {
        {"list@fwd.example", "srs.fwd.example"},
        {"LIST@Fwd.Example", "srs.fwd.example"},
        {"any@plain.example", "srs.default.example"},
        {"dave@mbox.example", "srs.mbox.example"},
        {"Dave@MBOX.example", "srs.mbox.example"},
        {"carol@mbox.example", nullptr},
        {"info@mbox.example", nullptr},
        {"team@mbox.example", "srs.mbox.example"},
        {"relay@mbox.example", "srs.mbox.example"},
        {"anyone@catch.example", "srs.default.example"},
        {"bob@other.example", nullptr},
        {"root@mbox.example", nullptr},
        {"x@elsewhere.example", nullptr},
        {"no-domain", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.recipient);
        const auto under = srs_tool::forwarded_under(f, c.recipient, "srs.default.example");
        if (c.srs_domain == nullptr)
            EXPECT_FALSE(under.has_value()) << *under;
        else
            EXPECT_EQ(under.value_or("(not forwarded)"), c.srs_domain);
    }
}

} // namespace
