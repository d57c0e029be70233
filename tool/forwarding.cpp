// Which mail is forwarded.
#include "forwarding.h"

#include "address_policy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// An alias file larger than this is refused (it is read whole).
constexpr std::size_t max_alias_file = 64 << 20;

// Lower-cases byte by byte. The lambda takes unsigned char, so bytes above 127 reach std::tolower
// as non-negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Linear search: the first rule whose domain equals `domain` ignoring case, or null. The pointer
// points into `rules` and is valid only while that vector is unchanged.
const DomainRule *find_rule(const std::vector<DomainRule> &rules, std::string_view domain) {
    for (const DomainRule &rule : rules)
        if (equal_ignoring_case(rule.domain, domain)) return &rule;
    return nullptr;
}

// A target of an alias entry that is delivered on this server: a bare
// local user, or an address in a domain that holds mailboxes here.
bool stays_here(std::string_view target, const Forwarding &f) {
    // The last '@' splits the address, so "a@b@c" is looked up under the domain "c".
    const std::size_t at = target.rfind('@');
    // A target without '@' is a bare local user, delivered here.
    if (at == std::string_view::npos) return true;
    return find_rule(f.local_domains, target.substr(at + 1)) != nullptr;
}

} // namespace

// Works in two passes: it first joins physical lines into logical entries, then reads each entry's
// key and targets.
std::set<std::string> forwarded_entries(std::string_view text, const Forwarding &f) {
    std::set<std::string> out;
    // Logical lines: a line that begins with a blank continues the one
    // before; '#' at the start of a line makes it a comment.
    std::vector<std::string> entries;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        // A last line without a newline ends at the end of the text.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(from, end - from);
        from = end + 1;
        // Drops a CR so that files with CRLF line ends read like LF ones.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        // An indented line continues the entry before it. An indented line with no entry before it
        // starts one of its own.
        if (first > 0 && !entries.empty())
            entries.back().append(1, ' ').append(line.substr(first));
        else
            entries.emplace_back(line.substr(first));
        if (end == text.size()) break;
    }
    for (const std::string &entry : entries) {
        // The key ends at the first blank. A line holding only a key has no targets and is
        // skipped.
        const std::size_t key_end = entry.find_first_of(" \t");
        if (key_end == std::string::npos) continue;
        // Keys are stored in lower case, and forwarded_under lowers the recipient before its
        // lookup to match.
        const std::string key = lower(std::string_view(entry).substr(0, key_end));
        // Keys that name a domain: "user@domain" and "@domain" (a bare
        // local part depends on Postfix's own settings and is not read).
        if (key.find('@') == std::string::npos) continue;
        std::string_view rest = std::string_view(entry).substr(key_end);
        bool leaves = false;
        while (!rest.empty() && !leaves) {
            const std::size_t start = rest.find_first_not_of(" \t,");
            if (start == std::string_view::npos) break;
            rest.remove_prefix(start);
            // When no separator follows, npos is clamped, so the last target runs to the end of
            // `rest`.
            const std::size_t stop = std::min(rest.find_first_of(" \t,"), rest.size());
            leaves = !stays_here(rest.substr(0, stop), f);
            rest.remove_prefix(stop);
        }
        if (leaves) out.insert(key);
    }
    return out;
}

std::optional<std::string> load_alias_file(Forwarding &f) {
    if (!f.alias_file) return std::nullopt;
    const std::string path(*f.alias_file);
    // O_NONBLOCK keeps open from waiting on a FIFO at this path. The fstat check below then
    // refuses anything that is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "could not open '" + path + "': " + std::strerror(errno);
    struct stat st {};
    std::string text;
    std::optional<std::string> failed;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failed = "'" + path + "' is not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > max_alias_file) {
        failed = "'" + path + "' is larger than 64 MiB";
    } else {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        // Retries on EINTR. It stops at end of file or on an error, and `text` is then cut to the
        // bytes actually read.
        while (have < text.size()) {
            const ssize_t got = read(fd, text.data() + have, text.size() - have);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        text.resize(have);
    }
    // The descriptor is closed on every path once open has succeeded.
    close(fd);
    if (failed) return failed;
    // `forwarded` is replaced only here, after a successful read. Every failure returns earlier
    // and keeps the old table.
    f.forwarded = forwarded_entries(text, f);
    return std::nullopt;
}

// Checks in order: the forwarding domains (every recipient), then the alias table by exact
// address, then by "@domain".
std::optional<std::string_view> forwarded_under(const Forwarding &f, std::string_view recipient,
                                                std::string_view fallback) {
    const std::size_t at = recipient.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view domain = recipient.substr(at + 1);
    if (const DomainRule *rule = find_rule(f.forward_domains, domain))
        return rule->srs_domain.value_or(fallback);
    const std::string key = lower(recipient);
    if (f.forwarded.count(key) == 0 && f.forwarded.count(key.substr(at)) == 0) return std::nullopt;
    const DomainRule *local = find_rule(f.local_domains, domain);
    // A local domain's own SRS domain is used when it has one. Any other forwarded address falls
    // back to `fallback`.
    return local != nullptr && local->srs_domain ? *local->srs_domain : fallback;
}

} // namespace srs_tool
