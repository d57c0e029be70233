// Which mail is forwarded, for the milter: the forwarding domains (every
// recipient forwarded, each domain under an SRS domain of its own), the
// domains that hold mailboxes (forwarded only where the administrator's
// alias file sends an address elsewhere), and that file, in Postfix's
// virtual(5) source format, read at the start and again on SIGHUP.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace srs_tool {

struct DomainRule {
    std::string_view domain;
    std::optional<std::string_view> srs_domain; // nothing: the --alias= one
};

struct Forwarding {
    std::vector<DomainRule> forward_domains; // --forward-domain=DOMAIN:SRS-DOMAIN
    std::vector<DomainRule> local_domains;   // --local-domain=DOMAIN[:SRS-DOMAIN]
    std::optional<std::string_view> alias_file; // --virtual=FILE

    // From the alias file: addresses ("user@domain") and whole domains
    // ("@domain") whose mail leaves this server, in lower case.
    std::set<std::string> forwarded;

    // True when anything is configured: the milter then rewrites only what
    // these rules call forwarded.
    bool any() const { return !forward_domains.empty() || !local_domains.empty() || alias_file; }
};

// Reads the alias file (when one is given) into `forwarded`. On failure the
// table is left as it was and the reason is returned.
std::optional<std::string> load_alias_file(Forwarding &f);

// The alias file's forwardings out of its text. An entry is a key, then its
// targets separated by commas or blanks, continued on lines that begin with
// a blank; it forwards when one of its targets is an address outside the
// domains that hold mailboxes here (an address of a forwarding domain
// leaves in turn). Keys without a domain (a bare local part, which Postfix
// matches against its own origin) are not read.
std::set<std::string> forwarded_entries(std::string_view text, const Forwarding &f);

// The SRS domain that mail to `recipient` (an address as the client wrote
// it, without angle brackets) is forwarded under, or nothing when it is
// delivered here. `fallback` is the --alias= SRS domain.
std::optional<std::string_view> forwarded_under(const Forwarding &f, std::string_view recipient,
                                                std::string_view fallback);

} // namespace srs_tool
