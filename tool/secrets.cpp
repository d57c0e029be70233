// Reading secrets files.
#include "secrets.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace srs_tool {
namespace {

constexpr std::size_t line_piece = 1023; // what one read of a 1024-byte buffer takes

} // namespace

// explicit_bzero is a write the compiler may not drop. clear() keeps the allocation, so the zeroed
// capacity stays with the string.
void wipe(std::string &buffer) {
    // The whole allocation, not only the bytes in use.
    explicit_bzero(buffer.data(), buffer.capacity());
    buffer.clear();
}

SecretCopy::~SecretCopy() {
    wipe(text_);
}

// The content is wiped first, so it is empty on every failure and holds the whole file only when
// the status is ok.
SecretsFile read_whole_file(const char *path, std::string &content) {
    SecretsFile outcome;
    wipe(content);
    // The links are followed here, each one's owner noted; the name they
    // lead to is opened without following another, and must be the file
    // that was found (not one put there since).
    std::string name = path;
    struct stat found {};
    for (int hops = 0;; ++hops) {
        // A name that is still a link after 40 hops fails as ELOOP.
        if (lstat(name.c_str(), &found) != 0 || (S_ISLNK(found.st_mode) && hops == 40)) {
            outcome.status = SecretsFile::Status::cannot_open;
            outcome.error = S_ISLNK(found.st_mode) ? ELOOP : errno;
            return outcome;
        }
        if (!S_ISLNK(found.st_mode)) break;
        outcome.link_owners.push_back(found.st_uid);
        std::array<char, 4096> target;
        const ssize_t n = readlink(name.c_str(), target.data(), target.size());
        // A target that fills the whole buffer may have been cut short, so it counts as too long;
        // an empty target fails too.
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            outcome.status = SecretsFile::Status::cannot_open;
            outcome.error = n < 0 ? errno : ENAMETOOLONG;
            return outcome;
        }
        const std::string next(target.data(), static_cast<std::size_t>(n));
        const std::size_t slash = name.rfind('/');
        // A relative target is taken from the link's directory: the link /etc/srs/secrets pointing
        // to keys gives /etc/srs/keys. An absolute target, or one reached from a name with no
        // slash, is used as it stands.
        name = next.front() == '/' || slash == std::string::npos ? next
                                                                  : name.substr(0, slash + 1) + next;
    }
    // Without blocking: opening a FIFO for reading would wait for a writer.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        outcome.status = SecretsFile::Status::cannot_open;
        outcome.error = errno;
        return outcome;
    }
    struct stat st {};
    // Device and inode must match what lstat found; otherwise the file was swapped between the
    // look and the open.
    if (fstat(fd, &st) != 0 || st.st_dev != found.st_dev || st.st_ino != found.st_ino) {
        outcome.status = SecretsFile::Status::cannot_read;
        outcome.error = fstat(fd, &st) != 0 ? errno : EAGAIN; // replaced meanwhile
        close(fd);
        return outcome;
    }
    // Directories, devices and FIFOs are refused only now, once opened without blocking.
    if (!S_ISREG(st.st_mode)) {
        outcome.status = SecretsFile::Status::not_regular;
        close(fd);
        return outcome;
    }
    outcome.owner = st.st_uid;
    // This records whether the group or other read bit is set, which secrets_file_warning puts
    // into words.
    outcome.readable_by_others = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;

    // Read into a buffer of the final size at once, so that growing it
    // leaves no copy of the secrets in freed memory.
    content.reserve(max_secrets_file + 1);
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            outcome.status = SecretsFile::Status::cannot_read;
            outcome.error = errno;
            break;
        }
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        if (std::memchr(chunk.data(), '\0', n) != nullptr) {
            outcome.status = SecretsFile::Status::nul_byte;
            break;
        }
        // The content never exceeds max_secrets_file, so the reserve above is never outgrown and
        // append never moves the bytes. A file of exactly that size passes.
        if (content.size() + n > max_secrets_file) {
            outcome.status = SecretsFile::Status::too_large;
            break;
        }
        content.append(chunk.data(), n);
    }
    // The chunk held secret bytes too.
    explicit_bzero(chunk.data(), chunk.size());
    close(fd);
    if (outcome.status != SecretsFile::Status::ok) wipe(content);
    return outcome;
}

// A status that has already failed passes through unchanged. Root, the process's effective uid and
// the given user are the allowed owners. Links are checked in the order they were followed, and
// the first foreign one is reported with its uid, before the file's own owner is checked.
SecretsFile check_owner(SecretsFile outcome, std::optional<uid_t> user) {
    if (outcome.status != SecretsFile::Status::ok) return outcome;
    auto allowed = [&](uid_t uid) { return uid == 0 || uid == geteuid() || (user && uid == *user); };
    for (const uid_t owner : outcome.link_owners)
        if (!allowed(owner)) {
            outcome.status = SecretsFile::Status::foreign;
            outcome.foreign_link = owner;
            return outcome;
        }
    if (!allowed(outcome.owner)) outcome.status = SecretsFile::Status::foreign;
    return outcome;
}

// Each line is one secret; empty lines are skipped and a last line without a newline is kept. A
// line longer than 1023 characters is cut into pieces, each one a secret: 2000 characters with no
// newline give pieces of 1023 and 977.
void split_secrets(std::string_view content, const std::function<void(std::string_view)> &add) {
    while (!content.empty()) {
        // One read: up to and including the first newline, at most 1023
        // characters.
        std::size_t n = std::min(content.size(), line_piece);
        const std::size_t newline = content.substr(0, n).find('\n');
        if (newline != std::string_view::npos) n = newline + 1;
        std::string_view piece = content.substr(0, n);
        content.remove_prefix(n);
        if (piece.back() == '\n') piece.remove_suffix(1);
        if (!piece.empty()) add(piece);
    }
}

// An ok status gives an empty string. Only cannot_open gives no reason, and every message ends
// with a blank line.
std::string secrets_file_error(const SecretsFile &outcome, const char *path) {
    std::string reason;
    switch (outcome.status) {
    case SecretsFile::Status::ok:
        return {};
    case SecretsFile::Status::cannot_open: {
        std::string message = "ERROR: Could not open file '";
        message += path;
        message += "'\n\n";
        return message;
    }
    case SecretsFile::Status::cannot_read:
        reason = std::strerror(outcome.error);
        break;
    case SecretsFile::Status::nul_byte:
        reason = "it holds a NUL byte, which would cut a secret short";
        break;
    case SecretsFile::Status::too_large:
        reason = "it is larger than 1 MiB";
        break;
    case SecretsFile::Status::not_regular:
        reason = "it is not a regular file";
        break;
    case SecretsFile::Status::foreign:
        reason = outcome.foreign_link
                     ? "it leads through a symbolic link of user " +
                           std::to_string(*outcome.foreign_link)
                     : "it belongs to user " + std::to_string(outcome.owner);
        reason += ", neither root nor the daemon's user";
        break;
    }
    return "ERROR: Could not read file '" + std::string(path) + "': " + reason + "\n\n";
}

// Gives the one-line, lower-case form. cannot_open gets its errno text here; the other statuses
// reuse the error with the word before the first space dropped and the trailing newlines cut, so
// "ERROR: Could not read file 'x': it is not a regular file" becomes "could not read file 'x': it
// is not a regular file".
std::string secrets_file_reason(const SecretsFile &outcome, const char *path) {
    if (outcome.status == SecretsFile::Status::cannot_open)
        return "could not open file '" + std::string(path) + "': " + std::strerror(outcome.error);
    std::string message = secrets_file_error(outcome, path);
    message.erase(0, message.find(' ') + 1); // "ERROR: "
    message[0] = 'c';
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    return message;
}

std::string secrets_file_warning(const char *path) {
    return "WARNING: Secrets file '" + std::string(path) +
           "' can be read by group or others; make it mode 0600\n";
}

} // namespace srs_tool
