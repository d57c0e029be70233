// The keyring: the secrets and where they came from, the library handles
// opened with them (one per secret, the first forwards), and the store
// those handles share in database mode.
//
// The store is attached by the identity that will use it (attach_store_as):
// the daemon's user when it has one (the starting process, root, takes its
// ids for the moment, so that a file the store makes belongs to that user),
// otherwise the process itself. A reload attaches in the daemon process,
// which already is that user.
#pragma once

#include "failure.h"
#include "librewrite.h"
#include "secrets.h"
#include "store.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace srs_tool {

struct RunAs;

// Where a secret came from, in argument order: a --secret= value, or the
// name of a secrets file (read again when the daemon reloads).
struct SecretSource {
    bool file;
    const char *text;
};

// Takes the handle's store off it, then closes it.
struct HandleCloser {
    void operator()(srs_handle *h) const;
};
using Handle = std::unique_ptr<srs_handle, HandleCloser>;

// Called with a warning's text (a secrets file others may read).
using Warn = std::function<void(const std::string &)>;

struct Keyring {
    int hash_length = 6;
    char separator = '=';
    // Secrets in argument order; each is either an argument string or a copy
    // of a secrets-file line kept in file_secrets.
    std::vector<const char *> secret_list;
    std::vector<std::unique_ptr<SecretCopy>> file_secrets;
    std::vector<SecretSource> secret_sources;
    // The files read while the command line is read, for the check of their
    // owners once the daemon's user is known.
    std::vector<std::pair<const char *, SecretsFile>> files_read;

    std::optional<StoreSpec> store;       // database mode
    std::string_view store_password_file; // --storeauth=
    // After a reload while the store could not be attached: the handles are
    // new but have no store yet, and answer as a failing store does until
    // attach_pending_store() succeeds.
    bool store_pending = false;
    std::string store_pending_reason;
    std::string store_warning; // of the last attach, for the log ("" for none)

    srs_handle *forward_handle = nullptr;
    std::vector<Handle> handle_list;
};

// Appends a secret; false when memory is short, the list then unchanged.
bool add_secret(Keyring &keys, const char *text);

// Reads one secrets file, appending one secret per non-empty line (lines of
// more than 1023 characters count as several). Its owner is checked later
// (check_secret_owners). A file that others may read is reported to `warn`.
std::optional<Failure> read_secrets_file(const char *path, Keyring &keys, const Warn &warn);

// The daemon's secrets files belong to root, to whoever runs it or to its
// user, and so does every symbolic link on the way to one.
std::optional<Failure> check_secret_owners(Keyring &keys, std::optional<uid_t> user);

// Opens the handles: one with the first secret (`one`), or one per secret.
// The store is not attached here (attach_store_as).
std::optional<Failure> open_handles(Keyring &keys, bool one);

// Attaches the store to every handle as `user` (see above), or as this
// process without one; on success the store's warning is kept in
// store_warning. A failure as the one who asked says it: the daemon's
// start-up for a user ("ERROR: Could not open store", or "Could not switch
// user"), the command line otherwise.
std::optional<Failure> attach_store_as(Keyring &keys, const std::optional<RunAs> &user);

// Reads every secret again from where it came from (the files as they are
// now, owned as check_secret_owners says) and opens new handles with them.
// On success they replace the old ones; on failure nothing changes and the
// reason is returned. A store that cannot be attached does not keep the new
// secrets out: the handles then wait for it (store_pending).
std::optional<std::string> reload_secrets(Keyring &keys, const Warn &warn,
                                          std::optional<uid_t> user);

// Attaches the store to every handle of a reload that could not (see
// store_pending). True once they have it; on failure the reason is kept.
bool attach_pending_store(Keyring &keys);

} // namespace srs_tool
