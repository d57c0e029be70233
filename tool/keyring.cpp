// The keyring: secrets, handles and the store they share.
#include "keyring.h"

#include "privileges.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <grp.h>
#include <unistd.h>

namespace srs_tool {
namespace {

// secret_list grows by this fixed step instead of by doubling.
constexpr std::size_t secret_list_growth = 32;
constexpr std::size_t max_secret_length = SRS_MAX_SECRET_LENGTH;

// Ends in the same line ends as the other "ERROR: " messages, as Failure.message expects.
const char *const out_of_memory = "ERROR: Out of memory\n\n";

// The secrets of a file's content, appended in order.
bool append_file_secrets(Keyring &keys, std::string_view content) {
    // Each piece is copied into a SecretCopy owned by file_secrets, and secret_list keeps a
    // pointer to its c_str(). The unique_ptr keeps that text in place when file_secrets
    // reallocates. A failed add_secret is turned into bad_alloc so it is handled like any other
    // allocation failure. Secrets appended before a failure remain in the keyring.
    try {
        split_secrets(content, [&](std::string_view piece) {
            keys.file_secrets.push_back(std::make_unique<SecretCopy>(piece));
            if (!add_secret(keys, keys.file_secrets.back()->c_str())) throw std::bad_alloc();
        });
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Reads one secrets file into the keyring; its outcome, with Status::ok
// also when memory ran short (then `short_of_memory`).
SecretsFile load_secrets_file(const char *path, Keyring &keys, const Warn &warn,
                              bool &short_of_memory, bool check_owners, std::optional<uid_t> user) {
    // The content is wiped on both the failure path and the success path.
    std::string content;
    SecretsFile outcome = read_whole_file(path, content);
    if (check_owners) outcome = check_owner(outcome, user);
    short_of_memory = false;
    if (outcome.status != SecretsFile::Status::ok) {
        wipe(content);
        return outcome;
    }
    // The warning is given only for a file that was otherwise accepted.
    if (outcome.readable_by_others) warn(secrets_file_warning(path));
    short_of_memory = !append_file_secrets(keys, content);
    wipe(content);
    return outcome;
}

} // namespace

// Reserving first means the push_back below cannot throw, so an allocation failure surfaces only
// as false. Only the pointer is stored, so the caller must keep `text` alive as long as the list.
bool add_secret(Keyring &keys, const char *text) {
    auto &list = keys.secret_list;
    try {
        if (list.size() == list.capacity()) list.reserve(list.capacity() + secret_list_growth);
    } catch (const std::bad_alloc &) {
        return false;
    }
    list.push_back(text);
    return true;
}

std::optional<Failure> read_secrets_file(const char *path, Keyring &keys, const Warn &warn) {
    bool short_of_memory = false;
    // The owner is checked once the whole command line is read (--user=
    // may come later): until then any owner is let through here.
    const SecretsFile outcome =
        load_secrets_file(path, keys, warn, short_of_memory, false, std::nullopt);
    if (outcome.status != SecretsFile::Status::ok)
        return Failure{secrets_file_error(outcome, path), {}};
    if (short_of_memory) return Failure{out_of_memory, {}};
    try {
        // The file and its outcome are remembered so that check_secret_owners can judge the owner
        // once the user is known.
        keys.files_read.emplace_back(path, outcome);
    } catch (const std::bad_alloc &) {
        return Failure{out_of_memory, {}};
    }
    return std::nullopt;
}

// Returns at the first file whose owner fails the check. files_read is cleared only when every
// file passes.
std::optional<Failure> check_secret_owners(Keyring &keys, std::optional<uid_t> user) {
    for (const auto &[path, read] : keys.files_read) {
        const SecretsFile checked = check_owner(read, user);
        if (checked.status != SecretsFile::Status::ok)
            return Failure{secrets_file_error(checked, path), {}};
    }
    keys.files_read.clear();
    return std::nullopt;
}

void HandleCloser::operator()(srs_handle *h) const {
    // The store is detached from the handle before srs_close frees it.
    detach_store(h);
    srs_close(h);
}

// With `one` set, only the first secret gets a handle. forward_handle is always the handle of the
// first secret.
std::optional<Failure> open_handles(Keyring &keys, bool one) {
    auto open = [&](const char *secret) {
        // The length is bounded by strnlen at the library's maximum secret length.
        const auto len = static_cast<uint32_t>(strnlen(secret, max_secret_length));
        const auto hash_length = static_cast<uint32_t>(keys.hash_length);
        Handle h(srs_open(secret, len, 0, hash_length, hash_length));
        if (h) srs_set_separator(h.get(), keys.separator);
        return h;
    };
    const Failure init_failed{"ERROR: SRS initialisation failed\n\n", {}};
    // The store is given the password file before any handle is attached to it.
    if (keys.store) keys.store->password_file = keys.store_password_file;
    const std::size_t count = one ? 1 : keys.secret_list.size();
    try {
        // Reserving the full count here keeps each push_back in the loop from throwing.
        keys.handle_list.reserve(count);
    } catch (const std::bad_alloc &) {
        return Failure{out_of_memory, {}};
    }
    for (std::size_t i = 0; i < count; ++i) {
        Handle h = open(keys.secret_list[i]);
        // Handles opened before the failing one stay in handle_list.
        if (!h) return init_failed;
        keys.handle_list.push_back(std::move(h));
    }
    keys.forward_handle = keys.handle_list.front().get();
    return std::nullopt;
}

std::optional<Failure> attach_store_as(Keyring &keys, const std::optional<RunAs> &user) {
    if (!keys.store) return std::nullopt;
    std::optional<std::string> failed;
    // Attaches the handles in order and stops at the first failure. Its reason is kept in
    // `failed`.
    auto attach = [&] {
        for (const Handle &h : keys.handle_list)
            if (!failed) failed = attach_store(*keys.store, h.get());
    };
    const std::string store(keys.store->text);
    if (user) {
        // Under a user, attaching runs with that user's identity, and a refusal to switch user is
        // returned as it stands. A store failure then keeps its reason apart from the message.
        if (auto refused = as_user_for_now(*user, attach)) return refused;
        if (failed)
            return Failure{"ERROR: Could not open store\n",
                           "'" + store + "' as user '" + user->name + "': " + *failed};
    } else {
        attach();
        if (failed)
            return Failure{"ERROR: Could not open store '" + store + "': " + *failed + "\n\n", {}};
    }
    // The store warning is derived from the first handle only.
    if (!keys.handle_list.empty())
        keys.store_warning = store_warning(*keys.store, keys.handle_list.front().get());
    return std::nullopt;
}

std::optional<std::string> reload_secrets(Keyring &keys, const Warn &warn,
                                          std::optional<uid_t> user) {
    // Everything is built in `fresh`, and `keys` changes only in the swaps below. Any early return
    // leaves the running secrets and handles untouched.
    Keyring fresh;
    fresh.hash_length = keys.hash_length;
    fresh.separator = keys.separator;
    // The handles are opened without the store, which is attached below.
    fresh.store_password_file = keys.store_password_file;
    try {
        fresh.secret_sources = keys.secret_sources;
    } catch (const std::bad_alloc &) {
        return "Out of memory";
    }
    for (const SecretSource &source : fresh.secret_sources) {
        if (!source.file) {
            if (!add_secret(fresh, source.text)) return "Out of memory";
        } else {
            bool short_of_memory = false;
            const SecretsFile outcome =
                load_secrets_file(source.text, fresh, warn, short_of_memory, true, user);
            if (outcome.status != SecretsFile::Status::ok)
                return secrets_file_reason(outcome, source.text);
            if (short_of_memory) return "Out of memory";
        }
    }
    if (fresh.secret_list.empty()) return "No secret specified";
    if (auto failed = open_handles(fresh, false)) return log_form(*failed);
    fresh.store = keys.store;
    if (fresh.store) fresh.store->password_file = keys.store_password_file;
    // A store that cannot be attached does not fail the reload. The keyring is marked pending
    // instead.
    if (fresh.store && !attach_pending_store(fresh)) fresh.store_pending = true;
    // secret_list and file_secrets are swapped together, so the pointers in one keep pointing at
    // the copies in the other.
    keys.secret_list.swap(fresh.secret_list);
    keys.file_secrets.swap(fresh.file_secrets);
    keys.handle_list.swap(fresh.handle_list);
    keys.forward_handle = fresh.forward_handle;
    keys.store_pending = fresh.store_pending;
    keys.store_pending_reason.swap(fresh.store_pending_reason);
    return std::nullopt; // the old secrets and handles go with `fresh`
}

// Attaches either every handle or none.
bool attach_pending_store(Keyring &keys) {
    if (!keys.store) return true;
    std::optional<std::string> failed;
    for (const Handle &h : keys.handle_list)
        if (!failed) failed = attach_store(*keys.store, h.get());
    if (!failed) {
        keys.store_pending = false;
        keys.store_pending_reason.clear();
        if (!keys.handle_list.empty())
            keys.store_warning = store_warning(*keys.store, keys.handle_list.front().get());
        return true;
    }
    // None of them half attached: all wait for the store alike.
    for (const Handle &h : keys.handle_list)
        detach_store(h.get());
    try {
        keys.store_pending_reason = *failed;
    } catch (const std::bad_alloc &) {
        // If copying the reason runs out of memory, the pending reason is left empty and the store
        // still counts as pending.
        keys.store_pending_reason.clear();
    }
    return false;
}

} // namespace srs_tool
