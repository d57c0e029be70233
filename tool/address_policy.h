// The address policy every front end that sees whole addresses shares:
// how an address as a mail server writes it splits into local part and
// domain, when a local part needs quoting, which senders are left alone
// (the SRS domain and the --exclude= domains), and which addresses the
// library can carry through an SRS address and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace srs_tool {

// The domains whose senders are not rewritten.
struct AddressPolicy {
    std::optional<std::string_view> srs_domain; // --alias=
    std::vector<std::string_view> excludes;     // --exclude=
    // The SRS domains of the forwarding and mailbox domains (the milter's),
    // served beside the --alias= one.
    std::vector<std::string_view> more_srs_domains;
};

// True for the --alias= SRS domain and every other one the daemon serves;
// letter case ignored.
bool our_srs_domain(const AddressPolicy &policy, std::string_view domain);

// An address as Postfix writes it, split: the local part without its
// quotes (a quoted local part "john doe" gives john doe) and the domain.
struct MailAddress {
    std::string local;
    std::string domain;
};
std::optional<MailAddress> split_address(std::string_view address);

// The local part as it has to be written in an address: as it is when it
// is a dot-atom, quoted as a whole otherwise.
std::string quote_local_part(std::string_view local);

// True when the domain is one of our SRS domains or one of the --exclude= domains
// (".example.org" also covers its subdomains); letter case ignored.
bool excluded_domain(const AddressPolicy &policy, std::string_view domain);

// Letter case ignored (ASCII), as domains compare.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// A domain that comes back whole from an SRS address: a domain name
// (labels of letters, digits, '-' and '_', or of UTF-8, joined by single
// dots) or an address literal in brackets. Anything else (an '=', an '@',
// a blank) would be read back at another place.
bool domain_name(std::string_view domain);

// The address as the library reads it, or nothing when the library would
// split it elsewhere (a local part with an '@', or one that ends in a
// backslash, which would escape the '@'): no SRS address can carry such a
// local part, so the sender is better left as it is. Anything else the
// library cannot rewrite (too long, say) is its error to report.
std::optional<std::string> library_form(const MailAddress &a);

// A rewritten or restored address of the library, written as an address:
// split at its last '@' (a domain has none) and its local part quoted
// when it has to be.
std::string written(const char *address);

} // namespace srs_tool
