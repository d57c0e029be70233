// What the stores share inside: objects on the C heap and pthread locks
// (operator new and std::mutex would tie a store to the C++ runtime, which C
// programs linking it do not have); the identifiers and the checks of the
// callbacks' arguments; the store behind a handle, found only by the store
// that put it there; the reason of its last failure; and what happens to
// the stores' connections at fork(). Not installed: compiled once and put
// into each store's libraries (stores/CMakeLists.txt).
//
// fork(): a connection is used only by the process that opened it, and no
// connection crosses a fork. A fork handler (installed at the first attach)
// waits until no thread of the process is inside a store (each store's
// lock), has every store close the process's connection, and lets go of
// the locks on both sides; parent and child then open their own on their
// next use. So the child inherits no lock that a thread of the parent held
// and no connection that the parent goes on using. SQLite demands it: its
// process-wide state (the locks it believes a file's connections hold, the
// shared memory of the log, its own mutexes) must not come across a fork
// in use, and a connection carried into the child would confuse both
// processes' locks on the file. For a socket to Redis it means that no two
// processes can ever read each other's replies. Each connection also
// records the process that opened it, compared with the caller's at every
// use (process_id()): one that came across a fork that runs no fork
// handlers is never used by the child, which opens its own.
#pragma once

#include <librewrite/librewrite.h>

#include "address.h"   // lib/: the base32 alphabet
#include "timestamp.h" // lib/: the day of a time, as the day stamps count it

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

#include <pthread.h>
#include <sys/types.h>

namespace store_support {

// ---- Ownership -------------------------------------------------------------

template <class T> struct Destroy {
    void operator()(T *p) const {
        p->~T();
        std::free(p);
    }
};
template <class T> using Owned = std::unique_ptr<T, Destroy<T>>;

template <class T> Owned<T> make_owned() {
    void *place = std::malloc(sizeof(T));
    return Owned<T>(place == nullptr ? nullptr : ::new (place) T());
}

class PthreadLock {
  public:
    explicit PthreadLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PthreadLock() { pthread_mutex_unlock(&m_); }
    PthreadLock(const PthreadLock &) = delete;
    PthreadLock &operator=(const PthreadLock &) = delete;

  private:
    pthread_mutex_t &m_;
};

// ---- Processes -----------------------------------------------------------------

// The calling process's id, as getpid() tells it, but without a system call
// at every use: kept in a page that the kernel clears in every child,
// however the child was made (MADV_WIPEONFORK), so that a child finds no
// id there and asks once. Where the system has no such pages, getpid().
pid_t process_id();

// ---- Texts -------------------------------------------------------------------

using Text = std::array<char, 256>;

// Writes a message into text, cut to fit.
[[gnu::format(printf, 2, 3)]] void say(Text &text, const char *format, ...);

// ---- Identifiers and arguments ---------------------------------------------

// An identifier: 13 base32 characters, room for 64 bits.
inline constexpr std::size_t id_length = 13;
using Id = std::array<char, id_length>;

// librewrite reads addresses up to this many characters.
inline constexpr int max_address_length = 256;

inline constexpr std::int64_t seconds_per_day = rewrite::timestamp::seconds_per_day;
using rewrite::timestamp::day_of;

// The library's base32 alphabet (RFC 4648) in lower case.
inline constexpr auto base32_lower = [] {
    std::array<char, 32> lower{};
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = rewrite::address::base32_alphabet[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}();

// `count` base32 digits of value, most significant first, in an alphabet
// of 32 characters: a number written out, not RFC 4648's encoding of bytes
// (srs__base32enc), which would put the bits of a 64-bit value in other
// places.
inline void encode(std::uint64_t value, char *out, std::size_t count, std::string_view alphabet) {
    for (std::size_t i = count; i-- > 0;) {
        out[i] = alphabet[value & 31u];
        value >>= 5;
    }
}

inline std::string_view view(const Id &id) {
    return {id.data(), id.size()};
}

// 64 random bits from the system (getrandom), fetched a few at a time by
// each thread. The bits belong to the process that fetched them: a child
// never draws what its parent will draw too. False when there are none.
bool random_bits(std::uint64_t &bits);

// The insert callback's arguments: SRS_OK, or what the callback answers
// without asking its store.
int check_insert(const char *address, int address_len, const char *id, int room);

// The lookup callback's: SRS_OK with the stored form of the identifier in
// key (its letters folded to lower case: a mail system may have changed
// them), SRS_BAD_PARAMETER, or SRS_DB_LOOKUP_FAILED for a text that cannot
// be an identifier in the store's alphabet.
int check_lookup(const char *id, int id_len, const char *buf, std::string_view alphabet, Id &key);

// ---- The store behind a handle -----------------------------------------------

struct Attached;

// A store library: its callbacks (a handle with them has one of its
// stores), and what the shared code needs to do with one of its stores.
struct Kind {
    srs_db_insert_fn insert;
    srs_db_lookup_fn lookup;
    // Closes the calling process's connection, before a fork; with the
    // store's lock held.
    void (*close_own)(Attached &store);
    // Frees a store taken off its handle.
    void (*destroy)(Attached *store);
};

// What every store keeps behind the handle's context, its own state derived
// from it.
struct Attached {
    const Kind *kind;
    const srs_handle *handle = nullptr;
    // Held while the store is used: its connection, its last failure.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // The reason of the last failure the store answered, in the process
    // error_pid (a child inherits its parent's).
    Text error{};
    pid_t error_pid = 0;
    // The stores attached in the process.
    Attached *prev = nullptr, *next = nullptr;

    explicit Attached(const Kind &k) : kind(&k) {}
    ~Attached() { pthread_mutex_destroy(&lock); }
    Attached(const Attached &) = delete;
    Attached &operator=(const Attached &) = delete;

    // Keeps the reason of a failure for last_error and returns its result.
    // With `lock` held.
    int fail(int rc, const Text &why);
    int fail(int rc, const char *why);
    [[gnu::format(printf, 3, 4)]] int failf(int rc, const char *format, ...);

    // The reason of the last failure in this process ("" for none), copied
    // into the caller's text: the store's own may change meanwhile.
    const char *last_error(Text &copy);
};

// The handle's store of this kind, or null when it has none: no store, or
// another's. A context is only read by the store that put it there: it is
// looked for among the stores attached in this process, never read to find
// out whose it is. Not with a store's lock held: the fork handler takes the
// list's lock before the stores'.
Attached *attached_to(const Kind &kind, const srs_handle *h);

// Puts the store behind the handle (its context, its kind's callbacks) in
// place of the kind's store the handle had, which is freed.
void install(srs_handle *h, Attached *store);

// Takes the kind's store off the handle (context and callbacks) and frees
// it. SRS_OK, SRS_BAD_HANDLE or SRS_DB_NOT_IN_USE (no store of this kind:
// nothing is touched).
int detach(const Kind &kind, srs_handle *h);

} // namespace store_support
