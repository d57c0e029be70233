// What the stores share inside (store_support.h).
#include "store_support.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

namespace store_support {

// ---- Processes -----------------------------------------------------------------

namespace {

pthread_once_t pid_page_once = PTHREAD_ONCE_INIT;
pid_t *pid_slot = nullptr; // in a page cleared in every child; null without one

// Maps one private page and asks the kernel to wipe it in every child; if the page size, mmap or
// madvise fails, or MADV_WIPEONFORK is not defined, pid_slot stays null and process_id falls back
// to getpid() at each call.
extern "C" void make_pid_page() {
#ifdef MADV_WIPEONFORK
    const long size = sysconf(_SC_PAGESIZE);
    if (size <= 0) return;
    void *page = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (madvise(page, static_cast<std::size_t>(size), MADV_WIPEONFORK) != 0) {
        munmap(page, static_cast<std::size_t>(size));
        return;
    }
    pid_slot = static_cast<pid_t *>(page);
#endif
}

} // namespace

// The slot reads 0 on first use and in a fresh child (wiped page), so getpid() runs once per
// process; threads racing here all store the same pid, which is why relaxed atomics suffice.
pid_t process_id() {
    pthread_once(&pid_page_once, make_pid_page);
    if (pid_slot == nullptr) return getpid();
    pid_t pid = __atomic_load_n(pid_slot, __ATOMIC_RELAXED);
    if (pid == 0) {
        pid = getpid();
        __atomic_store_n(pid_slot, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

// vsnprintf truncates to the 256 characters of Text and always terminates it.
void say(Text &text, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
}

// ---- Identifiers and arguments ---------------------------------------------

bool random_bits(std::uint64_t &bits) {
    struct Pool {
        std::array<std::uint64_t, 16> bits;
        std::size_t left = 0;
        pid_t pid = 0;
    };
    // Each thread keeps its own 16 words; a child inherits the forking thread's pool, so the pid
    // check makes it fetch fresh bits instead of repeating what the parent will draw.
    thread_local Pool pool;
    const pid_t me = process_id();
    if (pool.left == 0 || pool.pid != me) {
        ssize_t got = 0;
        do
            got = getrandom(pool.bits.data(), sizeof pool.bits, 0);
        while (got < 0 && errno == EINTR);
        // A short read or error leaves the pool unusable and answers false; EINTR alone is
        // retried.
        if (got != static_cast<ssize_t>(sizeof pool.bits)) return false;
        pool.left = pool.bits.size();
        pool.pid = me;
    }
    // Draws from the top down: after a refill left is 16, so the first call returns bits[15] and
    // leaves 15; the used word is zeroed.
    bits = pool.bits[--pool.left];
    pool.bits[pool.left] = 0;
    return true;
}

// The buffer must hold more than the 13 identifier characters: room 13 gives SRS_BUFFER_TOO_SMALL,
// room 14 passes.
int check_insert(const char *address, int address_len, const char *id, int room) {
    if (address == nullptr || id == nullptr || address_len <= 0 || address_len > max_address_length)
        return SRS_BAD_PARAMETER;
    if (room <= static_cast<int>(id_length)) return SRS_BUFFER_TOO_SMALL;
    return SRS_OK;
}

int check_lookup(const char *id, int id_len, const char *buf, std::string_view alphabet, Id &key) {
    if (id == nullptr || buf == nullptr) return SRS_BAD_PARAMETER;
    // A text of the wrong length cannot be an identifier, so it is a failed lookup, not a bad
    // parameter.
    if (id_len < 0 || static_cast<std::size_t>(id_len) != id_length) return SRS_DB_LOOKUP_FAILED;
    for (std::size_t i = 0; i < id_length; ++i) {
        char c = id[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (alphabet.find(c) == std::string_view::npos) return SRS_DB_LOOKUP_FAILED;
        key[i] = c;
    }
    return SRS_OK;
}

// ---- Failures --------------------------------------------------------------

int Attached::fail(int rc, const Text &why) {
    error = why;
    error_pid = process_id();
    return rc;
}

int Attached::fail(int rc, const char *why) {
    say(error, "%s", why);
    error_pid = process_id();
    return rc;
}

int Attached::failf(int rc, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error.data(), error.size(), format, args);
    va_end(args);
    error_pid = process_id();
    return rc;
}

// Copies under the lock; error_pid is 0 until a failure, and no process has id 0, so an unfailed
// store gives "".
const char *Attached::last_error(Text &copy) {
    const PthreadLock held(lock);
    if (error_pid == process_id())
        copy = error;
    else
        copy[0] = '\0';
    return copy.data();
}

// ---- The stores of the process, and fork() ---------------------------------

namespace {

pthread_mutex_t stores_lock = PTHREAD_MUTEX_INITIALIZER;
Attached *stores = nullptr; // every store attached in this process
pthread_once_t handlers_once = PTHREAD_ONCE_INIT;

// Before a fork: waits until no thread uses a store, then has each close
// the process's connection, so that none crosses the fork. The locks stay
// held through the fork and are let go on both sides.
extern "C" void before_fork() {
    // Takes the list lock before each store's lock, the order attached_to requires; every lock
    // stays held across fork.
    pthread_mutex_lock(&stores_lock);
    for (Attached *s = stores; s != nullptr; s = s->next) {
        pthread_mutex_lock(&s->lock);
        s->kind->close_own(*s);
    }
}

// Serves parent and child alike, releasing each store's lock and then the list's.
extern "C" void after_fork() {
    for (Attached *s = stores; s != nullptr; s = s->next)
        pthread_mutex_unlock(&s->lock);
    pthread_mutex_unlock(&stores_lock);
}

extern "C" void install_fork_handlers() {
    pthread_atfork(before_fork, after_fork, after_fork);
}

void enlist(Attached *s) {
    pthread_once(&handlers_once, install_fork_handlers);
    const PthreadLock held(stores_lock);
    s->next = stores;
    if (stores != nullptr) stores->prev = s;
    stores = s;
}

void delist(Attached *s) {
    const PthreadLock held(stores_lock);
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else if (stores == s)
        stores = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

} // namespace

// The callback comparison rejects other stores without locking; the context is only matched by
// address against listed stores, never dereferenced.
Attached *attached_to(const Kind &kind, const srs_handle *h) {
    if (h == nullptr || h->db_insert != kind.insert || h->db_lookup != kind.lookup) return nullptr;
    const void *context = srs_get_db_context(h);
    if (context == nullptr) return nullptr;
    const PthreadLock held(stores_lock);
    for (Attached *s = stores; s != nullptr; s = s->next)
        if (static_cast<const void *>(s) == context && s->kind == &kind && s->handle == h) return s;
    return nullptr;
}

// The old store is looked up before the new one is listed, and freed only after the handle points
// at the new one.
void install(srs_handle *h, Attached *store) {
    Attached *old = attached_to(*store->kind, h);
    store->handle = h;
    enlist(store);
    srs_set_db_context(h, store);
    srs_set_db_functions(h, store->kind->insert, store->kind->lookup);
    if (old != nullptr) {
        delist(old);
        old->kind->destroy(old);
    }
}

// Callbacks and context are cleared, then the store is delisted before it is destroyed, so the
// fork handler never walks a freed store.
int detach(const Kind &kind, srs_handle *h) {
    if (h == nullptr) return SRS_BAD_HANDLE;
    Attached *s = attached_to(kind, h);
    if (s == nullptr) return SRS_DB_NOT_IN_USE;
    srs_set_db_functions(h, nullptr, nullptr);
    srs_set_db_context(h, nullptr);
    delist(s);
    kind.destroy(s);
    return SRS_OK;
}

} // namespace store_support
