// What the program srs asks of each store it was built with. tool/store.cpp
// keeps a registry of them, fed by the list of the stores that were built
// (rewrite_stores.inc, made by stores/CMakeLists.txt: REWRITE_STORE(name)
// for each), so that neither the program nor its build names a store; each
// store answers in stores/<name>/program.cpp, compiled into the program.
#pragma once

#include <librewrite/librewrite.h>

#include <string>
#include <string_view>

namespace srs_store {

struct Program {
    // The store's folder in stores/, by which the program's table of
    // --store= schemes finds it.
    std::string_view name;
    // Attaches the store at target to the handle; password_file is a file
    // with the store's password (--storeauth=), or null. A result code; the
    // handle is unchanged on error.
    int (*attach)(srs_handle *handle, const char *target, const char *password_file);
    // Takes the store off the handle, when the handle has one of this kind
    // (SRS_DB_NOT_IN_USE, nothing done, otherwise).
    int (*detach)(srs_handle *handle);
    // Why the handle's store last failed, or why attaching it failed ("" for
    // nothing; never null).
    const char *(*last_error)(const srs_handle *handle);
    // True for a result code of the store's own, beyond librewrite's: an
    // error of the store, like SRS_DB_ERROR.
    bool (*owns)(int rc);
    // The text of a result code, the store's own included.
    const char *(*describe)(int rc);
    // What an administrator must hear about the store just attached to the
    // handle ("" for nothing); store_text is the whole --store= value. Null
    // for a store that never has anything to say.
    std::string (*warning)(const srs_handle *handle, std::string_view store_text);
    // The kind of one of the store's own result codes, as the daemon counts
    // store failures ("busy", "read_only", "corrupt"); null, or null for a
    // code, when it is just "error".
    const char *(*error_kind)(int rc);
};

} // namespace srs_store
