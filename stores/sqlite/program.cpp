// What the program srs asks of the SQLite store (store_program.h).
#include <librewrite/srs_sqlite.h>

#include "store_program.h"

namespace srs_store {
namespace {

// The store takes no password, so the third argument is ignored.
int attach(srs_handle *handle, const char *path, const char * /* no password */) {
    return srs_sqlite_attach(handle, path);
}

// True only for the three result codes the SQLite store defines itself.
bool owns(int rc) {
    return rc == SRS_SQLITE_BUSY || rc == SRS_SQLITE_READONLY || rc == SRS_SQLITE_CORRUPT;
}

const char *error_kind(int rc) {
    switch (rc) {
    case SRS_SQLITE_BUSY:
        return "busy";
    case SRS_SQLITE_READONLY:
        return "read_only";
    case SRS_SQLITE_CORRUPT:
        return "corrupt";
    default:
        // Codes the store does not own get no kind: null.
        return nullptr;
    }
}

} // namespace

// Registers the store as "sqlite"; owns and error_kind cover the same three codes.
extern const Program sqlite_program{"sqlite",         attach, srs_sqlite_detach,
                                    srs_sqlite_last_error, owns,   srs_sqlite_errormsg,
                                    nullptr,          error_kind};

} // namespace srs_store
