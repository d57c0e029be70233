// The milter front end: the mail filter protocol that Postfix (smtpd_milters,
// non_smtpd_milters) and Sendmail speak to their filters, on a socket of its
// own. It sees a message's envelope sender and every envelope recipient, and
// at the end of the message changes the sender to an SRS address when a
// recipient is forwarded (forwarding.h), under that recipient's SRS domain.
//
// A packet is a 4-byte length in network order (counting the command byte),
// a command byte and its data. The filter answers the option negotiation
// with the steps it needs (envelope only), no reply to MAIL and RCPT where
// the MTA offers that (SMFIP_NR_MAIL, SMFIP_NR_RCPT), and the one change it
// makes (SMFIF_CHGFROM); every other step with "continue" (MAIL and RCPT
// too, where the MTA did not offer to go without), and the end of the
// message with the sender change, if any, then "continue"; a failing store
// answers "tempfail", so the message waits. It never rejects a message.
#pragma once

#include "service.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace srs_tool {

// The largest packet read (the MTA's body chunks, which the filter asks
// not to get, are at most 65535 bytes).
inline constexpr std::size_t max_milter_packet = 65536 + 64;

// Postfix keeps the filter's connection for a whole SMTP session, which
// may idle between commands for up to its smtpd_timeout (300 s): the
// filter waits a little longer, so that it is never the one that ends a
// session.
inline constexpr std::chrono::seconds milter_idle_limit{330};

struct MilterPacket {
    enum class Status {
        incomplete, // more bytes are needed
        complete,   // command, data and size are set
        malformed,  // a length of 0
        too_long,   // a length above the limit
    };
    Status status = Status::incomplete;
    char command = 0;
    std::string_view data; // inside the bytes parsed
    std::size_t size = 0;  // bytes the whole packet takes
};

// Reads the packet at the start of `received`; never looks past it.
MilterPacket parse_milter_packet(std::string_view received, std::size_t limit = max_milter_packet);

// A packet: the command byte and its data, framed.
std::string milter_packet(char command, std::string_view data);

// One connection's state: the negotiated steps and the message in hand.
class MilterSession {
  public:
    explicit MilterSession(const Service &service) : service_(service) {}

    // Handles one packet, appending the reply packets (none for a macro or
    // an abort) to `out`. False when the connection is to end: the MTA
    // quit, or sent what no filter may be sent (the reason is logged).
    bool handle(char command, std::string_view data, std::string &out);

  private:
    std::string end_of_message();
    void reset_message();

    const Service &service_;
    std::string sender_;
    bool have_sender_ = false;
    std::vector<std::string> recipients_;
    bool may_change_sender_ = false;
    // MAIL and RCPT get no reply: the negotiation said so.
    bool quiet_mail_ = false;
    bool quiet_rcpt_ = false;
};

// Serves one connection: packets until the MTA quits or closes, sends a
// malformed one, or stays idle longer than an SMTP session may.
void serve_milter(int fd, const Service &service);

} // namespace srs_tool
