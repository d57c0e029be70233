// The address policy of the front ends.
#include "address_policy.h"

#include <cstring>

#include <strings.h>

namespace srs_tool {
namespace {

// The characters of a dot-atom besides letters, digits and '.' (RFC 5322);
// bytes from 0x80 up count as well (UTF-8, RFC 6531).
bool atom_char(unsigned char c) {
    // Letters, digits and every byte from 0x80 up pass at once, so a UTF-8 local part is judged by
    // its lead and continuation bytes alone.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)
        return true;
    // The c != '\0' test is needed because std::strchr also finds the string's own terminator,
    // which would otherwise let a NUL byte count as an atom character.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

bool dot_atom(std::string_view text) {
    // Reading text[i + 1] after a dot is in range only because a trailing dot was refused here:
    // the last character is never '.'.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (text[i + 1] == '.') return false;
        } else if (!atom_char(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The sizes are compared first, so strncasecmp reads exactly a.size() bytes of each view and never
// relies on a terminator the views may lack.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool domain_name(std::string_view domain) {
    if (domain.size() > 255) return false;
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        const std::string_view inside = domain.substr(1, domain.size() - 2);
        return inside.find_first_not_of("0123456789abcdefABCDEF.:IPv") == std::string_view::npos;
    }
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const auto c = static_cast<unsigned char>(domain[i]);
        if (c == '.') {
            // As in dot_atom, domain[i + 1] stays in range because a domain ending in '.' was
            // refused above.
            if (domain[i + 1] == '.') return false;
        } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c >= 0x80)) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> library_form(const MailAddress &a) {
    if (a.local.find('@') != std::string::npos || a.local.back() == '\\') return std::nullopt;
    std::string text = a.local + "@" + a.domain;
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

std::string written(const char *address) {
    const std::string_view text(address);
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return quote_local_part(text.substr(0, at)) + std::string(text.substr(at));
}

std::optional<MailAddress> split_address(std::string_view address) {
    MailAddress a;
    std::size_t at;
    if (!address.empty() && address.front() == '"') {
        // A quoted local part: up to the closing quote, backslash escapes
        // taken out; the '@' must follow it.
        std::size_t i = 1;
        // An escape takes the next character literally: "a\"b"@x gives the local part a"b. A
        // backslash that is the last byte is copied as it is.
        for (; i < address.size() && address[i] != '"'; ++i) {
            if (address[i] == '\\' && i + 1 < address.size()) ++i;
            a.local += address[i];
        }
        // Running off the end without a closing quote, or a quote not followed at once by '@',
        // gives nothing rather than a guess.
        if (i >= address.size()) return std::nullopt; // no closing quote
        at = i + 1;
        if (at >= address.size() || address[at] != '@') return std::nullopt;
    } else {
        at = address.rfind('@');
        if (at == std::string_view::npos) return std::nullopt;
        a.local = address.substr(0, at);
    }
    a.domain = address.substr(at + 1);
    if (a.local.empty() || a.domain.empty()) return std::nullopt;
    return a;
}

std::string quote_local_part(std::string_view local) {
    // Example: "john doe" is no dot-atom (the blank), so it becomes "\"john doe\""; a '"' or '\'
    // inside gets a backslash before it.
    if (dot_atom(local)) return std::string(local);
    std::string quoted = "\"";
    for (const char c : local) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool our_srs_domain(const AddressPolicy &policy, std::string_view domain) {
    if (policy.srs_domain && equal_ignoring_case(domain, *policy.srs_domain)) return true;
    for (const std::string_view srs : policy.more_srs_domains)
        if (equal_ignoring_case(domain, srs)) return true;
    return false;
}

bool excluded_domain(const AddressPolicy &policy, std::string_view domain) {
    if (our_srs_domain(policy, domain)) return true;
    for (const std::string_view entry : policy.excludes) {
        if (equal_ignoring_case(domain, entry)) return true;
        // A leading dot marks a suffix entry; a lone "." is too short to count as one.
        if (entry.size() > 1 && entry.front() == '.') {
            // ".example.org": the domain itself and every domain below it.
            const std::string_view parent = entry.substr(1);
            if (equal_ignoring_case(domain, parent)) return true;
            // Matching the suffix with its dot keeps label boundaries: ".example.org" covers
            // "mail.example.org" but not "badexample.org", whose last 12 characters are
            // "dexample.org".
            if (domain.size() > entry.size() &&
                equal_ignoring_case(domain.substr(domain.size() - entry.size()), entry))
                return true;
        }
    }
    return false;
}

} // namespace srs_tool
