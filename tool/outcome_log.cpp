// The log lines and counters of an outcome.
#include "outcome_log.h"

#include "counters.h"
#include "log.h"
#include "store.h"

namespace srs_tool {
namespace {

using counters::Action;
using counters::Result;

// What the library's result comes to, for the counters.
Result forward_result(int rc) {
    // Store errors are sorted out before the specific codes, so a code that is_store_error accepts
    // is counted as store_error and never as an internal error or an unrewritable address.
    if (!SRS_IS_ERROR(rc)) return Result::rewritten;
    if (is_store_error(rc)) return Result::store_error;
    if (rc == SRS_OUT_OF_MEMORY) return Result::internal_error;
    return Result::unrewritable;
}

// Same order as forward_result. A code that is neither a store error nor one of the five listed
// below falls to syntax.
Result reverse_result(int rc) {
    if (!SRS_IS_ERROR(rc)) return Result::reversed;
    if (is_store_error(rc)) return Result::store_error;
    switch (rc) {
    case SRS_OUT_OF_MEMORY:
        return Result::internal_error;
    case SRS_NOT_SRS:
        return Result::not_srs;
    case SRS_HASH_FORGED:
        return Result::forged;
    case SRS_TIMESTAMP_EXPIRED:
        return Result::expired;
    case SRS_DB_LOOKUP_FAILED:
        return Result::entry_missing;
    default:
        return Result::syntax;
    }
}

// A failing store is the administrator's business: logged with its reason.
void log_store_failure(const Service &service, const char *what, const char *address,
                       const Outcome &outcome) {
    if (!is_store_error(outcome.rc)) return;
    counters::store_failed(store_error_kind(outcome.rc));
    const char *reason = outcome.handle != nullptr && service.keys.store
                             ? store_error(*service.keys.store, outcome.handle)
                         : service.keys.store_pending ? service.keys.store_pending_reason.c_str()
                                                      : "";
    log().write(Severity::err, "%s '%s': store '%s' failed: %s: %s", what,
                printable(address).c_str(),
                service.keys.store ? printable(service.keys.store->text).c_str() : "",
                outcome.message(), *reason != '\0' ? printable(reason).c_str() : "no reason given");
}

} // namespace

void log_forward(const Service &service, const char *address, const Outcome &outcome) {
    // Every forward is counted, failures included, before anything is logged.
    counters::note(Action::forward, forward_result(outcome.rc));
    log_store_failure(service, "forward", address, outcome);
    // Failures other than store failures leave no line here. Only the counters see them.
    if (service.verbose && !outcome.failed())
        log().write(Severity::info, "forward '%s' to '%s'", printable(address).c_str(),
                    printable(outcome.address.data()).c_str());
}

void log_reverse(const Service &service, const char *address, const Outcome &outcome) {
    counters::note(Action::reverse, reverse_result(outcome.rc));
    log_store_failure(service, "reverse", address, outcome);
    // With a store, a well-formed address whose entry is absent counts twice: once as a reverse
    // result (entry_missing) and once as a store failure. Without a store, the same code falls to
    // the failure branch.
    if (outcome.rc == SRS_DB_LOOKUP_FAILED && service.keys.store) {
        counters::store_failed("entry_missing");
        // A valid address whose sender is gone: the store lost data (a
        // restart without persistence, an eviction, a file removed).
        log().write(Severity::err, "reverse '%s': store '%s': entry missing",
                    printable(address).c_str(), printable(service.keys.store->text).c_str());
    } else if (outcome.failed()) {
        // Failures that are not refused bounces are counted but not logged.
        if (refused_bounce(outcome.rc))
            log().write(Severity::notice, "refused reverse of '%s': %s", printable(address).c_str(),
                        outcome.message());
    } else if (outcome.case_broken()) {
        // Logged even without --verbose, since it is a warning about a reverse that did succeed.
        log().write(Severity::info, "reverse '%s' to '%s': case broken on hash",
                    printable(address).c_str(), printable(outcome.address.data()).c_str());
    } else if (service.verbose) {
        log().write(Severity::info, "reverse '%s' to '%s'", printable(address).c_str(),
                    printable(outcome.address.data()).c_str());
    }
}

} // namespace srs_tool
