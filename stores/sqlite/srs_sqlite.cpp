// librewrite-sqlite: the SQLite store of librewrite's database mode.
//
// One table, one row per rewritten sender: its identifier (13 characters of
// lower-case base32: the day it was stored, then random bits), the address
// and the time it was stored; a second table holds the day up to which the
// entries have been expired. The identifier is the table's key, and since
// it begins with the day, the table is in the order of the days: an insert
// writes one b-tree page, and expiry deletes a range of the key.
//
// The store lives behind the handle's database context. Its connection is
// opened lazily by the process that uses it, and no connection crosses a
// fork(): SQLite keeps state for every open file in the process (locks, the
// shared-memory index of the log), and a child that inherited it from a
// connection open in its parent finds the file locked for good, or worse.
// The stores' fork handler (store_support.h) has this process's connections
// closed just before every fork, once the callbacks running in other
// threads are out of the store; parent and child each open their own again
// on their next use. (A connection that came across all the same, by a fork
// that runs no fork handlers, is recognised by the process id that opened
// it and never used, closed or freed.) Threads of a process share its
// connection, one at a time.
//
// Each transaction checks that the file at the path is still the one the
// connection has open (its device and inode, one stat()): a lookup before
// it reads, an insert once it is committed. A file removed or replaced
// behind the store's back gets a new connection on the path as it is now,
// and an entry that went into the old file is stored again in the new one,
// so that no forward answers OK for an entry in a file nobody can reach.
// The old file's log and index, found beside the new file under the same
// names, are removed first: SQLite would take them for the new file's and
// lay the old file's pages over it. They are known as the ones the old
// connection used, or, by a process that opens the file anew, as older than
// the file (a file moved into place that is older than the log, a backup,
// is not recognised that way: see the README).
//
// The log (FILE-wal) is kept short by the writers themselves: SQLite's own
// checkpoints after a commit never wait, and while writers of several
// processes overlap there is always a reader in the way of restarting the
// log, which then grows for ever (gigabytes beside a file of some MB). Here
// the writer whose commit finds the log past checkpoint_pages folds it into
// the file and has it start again, waiting briefly for the readers of the
// moment.
//
// Like librewrite itself the store needs no C++ runtime library at link
// time: objects live on the C heap, and the locks are pthread's.
#include "srs_sqlite.h"
#include "store_support.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using store_support::Attached;
using store_support::Id;
using store_support::id_length;
using store_support::seconds_per_day;
using store_support::Text;

// Base32 in the order of ASCII, so that identifiers sort as their values.
constexpr std::string_view id_alphabet = "234567abcdefghijklmnopqrstuvwxyz";
static_assert(id_length == SRS_SQLITE_ID_LENGTH);
// The day takes the first 4 characters (20 bits: days since 1970, good for
// some 2800 years), random bits the other 9 (45 bits).
constexpr std::size_t day_chars = 4;
constexpr std::size_t random_chars = id_length - day_chars;

constexpr int busy_timeout_ms = 5000;
// A fresh identifier is drawn when one is taken already; with 64 random bits
// that is all but impossible, so a few tries suffice.
constexpr int insert_attempts = 4;
// Entries deleted by one expiry batch: a few milliseconds of write lock.
constexpr int expiry_batch = 500;
// Free pages given back after each batch.
constexpr int vacuum_pages = 200;

// 'SRS0': the file is this store's, and its layout version.
constexpr std::int64_t application_id = 0x53525330;
constexpr std::int64_t layout_version = 1;

constexpr int wal_retry_ms = 10;
// The log is folded into the file by the writer whose commit finds it this
// many pages long or more (about 4 MB of 4 KB pages): every few hundred
// forwards, a copy of some MB and an fsync. The checkpoint (RESTART) holds
// the write lock and waits for the readers of the moment at most
// checkpoint_wait_ms, so that the next writer starts the log again from
// its beginning; when they are still there, the writer of a commit
// checkpoint_retry_pages later tries again. (TRUNCATE, which also empties
// the file, costs a third of the forwards a second on ext4: the log's
// blocks allocated anew each time.)
constexpr int checkpoint_pages = 1000;
constexpr int checkpoint_retry_pages = 100;
constexpr int checkpoint_wait_ms = 50;
// A log that started again is cut back to this size.
constexpr std::int64_t journal_size_limit = 4 * 1024 * 1024;
constexpr const char *schema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS srs_senders (
    id TEXT PRIMARY KEY NOT NULL,
    address TEXT NOT NULL,
    created INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS srs_meta (
    key TEXT PRIMARY KEY NOT NULL,
    value INTEGER NOT NULL
) WITHOUT ROWID;
PRAGMA application_id = 1397904176;
PRAGMA user_version = 1;
COMMIT;
)sql";
static_assert(application_id == 1397904176);
constexpr const char *insert_sql =
    "INSERT INTO srs_senders (id, address, created) VALUES (?, ?, ?)";
constexpr const char *lookup_sql = "SELECT address FROM srs_senders WHERE id = ?";
// Entries of days before the cutoff day: a range of the key. (The time
// check keeps entries of a file made before identifiers carried their day.)
constexpr const char *expire_sql =
    "DELETE FROM srs_senders WHERE id IN "
    "(SELECT id FROM srs_senders WHERE id < ?1 AND created < ?2 LIMIT 500)";
constexpr const char *expired_get_sql = "SELECT value FROM srs_meta WHERE key = 'expired'";
constexpr const char *expired_set_sql =
    "INSERT INTO srs_meta (key, value) VALUES ('expired', ?1) "
    "ON CONFLICT (key) DO UPDATE SET value = max(value, ?1)";

// ---- Ownership -------------------------------------------------------------

struct FinalizeStmt {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

using store_support::Destroy;
using store_support::make_owned;
using store_support::Owned;

// One run of a prepared statement: reset and unbound when the scope ends.
class Run {
  public:
    explicit Run(sqlite3_stmt *stmt) : stmt_(stmt) {}
    ~Run() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    bool bind(int index, std::string_view text) {
        return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_STATIC) == SQLITE_OK;
    }
    bool bind(int index, std::int64_t value) {
        return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    }
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt *get() const { return stmt_; }

  private:
    sqlite3_stmt *stmt_;
};

// Holds a connection's own (recursive) mutex, so that a statement's bind,
// step and reset run as one piece when threads share the handle.
class DbLock {
  public:
    explicit DbLock(sqlite3 *db) : m_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(m_); }
    ~DbLock() { sqlite3_mutex_leave(m_); }
    DbLock(const DbLock &) = delete;
    DbLock &operator=(const DbLock &) = delete;

  private:
    sqlite3_mutex *m_;
};

// ---- Results -----------------------------------------------------------------

// The store's result for an SQLite result code.
int result_of(int sqlite_rc) {
    switch (sqlite_rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return SRS_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return SRS_SQLITE_BUSY;
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
        return SRS_SQLITE_READONLY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return SRS_SQLITE_CORRUPT;
    case SQLITE_NOMEM:
        return SRS_OUT_OF_MEMORY;
    default:
        return SRS_DB_ERROR;
    }
}

void set_message(Text &m, const char *text) {
    store_support::say(m, "%s", text);
}

// ---- Identifiers -----------------------------------------------------------

// The identifier's first characters for a day.
std::array<char, day_chars> day_prefix(std::int64_t day) {
    std::array<char, day_chars> prefix;
    const std::int64_t clamped = day < 0 ? 0 : day >= (1 << 20) ? (1 << 20) - 1 : day;
    store_support::encode(static_cast<std::uint64_t>(clamped), prefix.data(), day_chars,
                          id_alphabet);
    return prefix;
}

// The day it is stored, then 45 random bits.
bool new_id(Id &id, std::time_t now) {
    std::uint64_t bits = 0;
    if (!store_support::random_bits(bits)) return false;
    const auto prefix = day_prefix(store_support::day_of(now));
    std::memcpy(id.data(), prefix.data(), day_chars);
    store_support::encode(bits, id.data() + day_chars, random_chars, id_alphabet);
    return true;
}

// Start of the first day whose stamps the handle still accepts at now:
// entries stored before it are out of every valid address's reach.
std::int64_t expiry_cutoff(const srs_handle &h, std::time_t now) {
    return (store_support::day_of(now) - static_cast<std::int64_t>(h.max_age)) * seconds_per_day;
}

// ---- Waiting for the write lock ------------------------------------------------

// SQLite's own busy handler sleeps longer and longer (up to 100 ms at a
// time) while other writers take the file in turn, so that a writer among
// several can wait a long time while the file was free again and again.
// This one tries again every fraction of a millisecond, with a random
// share so that waiting writers do not collide in step, until the
// connection's limit: the busy timeout, or the short wait of a checkpoint.
// Milliseconds of the monotonic clock (clock_gettime: std::chrono would
// need the C++ runtime).
std::int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How long a connection waits for a lock, and since when. Used by one
// thread at a time, like its connection.
struct Patience {
    std::int64_t limit_ms = busy_timeout_ms;
    std::int64_t since = 0;
    int waits = 0; // calls of the handler, for a checkpoint
};

extern "C" int wait_for_lock(void *arg, int tries) {
    Patience &patience = *static_cast<Patience *>(arg);
    ++patience.waits;
    const std::int64_t now = now_ms();
    if (tries == 0) patience.since = now;
    if (now - patience.since > patience.limit_ms) return 0;
    std::uint32_t jitter = 0;
    if (getrandom(&jitter, sizeof jitter, GRND_NONBLOCK) != sizeof jitter) jitter = 0;
    const std::uint32_t micros = tries < 10 ? 20 + jitter % 80 : 100 + jitter % 400;
    const timespec pause{0, static_cast<long>(micros) * 1000};
    nanosleep(&pause, nullptr);
    return 1;
}

// ---- Files ---------------------------------------------------------------------

// A file as the system knows it, whatever its name.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;

    // The file at path now; false (and nothing) when there is none.
    bool of(const char *path) {
        struct stat st {};
        if (stat(path, &st) != 0) return false;
        dev = st.st_dev;
        ino = st.st_ino;
        return true;
    }
    bool operator==(const FileId &) const = default;
};

// FILE-wal, FILE-shm: the files SQLite keeps beside the database. False when
// the name does not fit.
using Name = std::array<char, PATH_MAX + 8>;
bool companion(const char *path, const char *suffix, Name &name) {
    const int n = std::snprintf(name.data(), name.size(), "%s%s", path, suffix);
    return n > 0 && static_cast<std::size_t>(n) < name.size();
}

// Whether the file at `a` was made before the one at `b`, as far as the
// file system tells (statx's birth time; false where it has none).
bool born_before(const char *a, const char *b) {
    struct statx first {}, second {};
    if (statx(AT_FDCWD, a, 0, STATX_BTIME, &first) != 0 ||
        statx(AT_FDCWD, b, 0, STATX_BTIME, &second) != 0 ||
        (first.stx_mask & second.stx_mask & STATX_BTIME) == 0)
        return false;
    const auto &x = first.stx_btime, &y = second.stx_btime;
    return x.tv_sec < y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec < y.tv_nsec);
}

// An exclusive flock() on the folder of a database file: processes that
// find the file replaced at the same moment each remove the old file's log
// and open the new one in turn, so that none removes a log another has just
// made. Without a folder that can be opened there is no lock (and nobody to
// race with but processes of the same user).
class FolderLock {
  public:
    explicit FolderLock(const char *path) {
        Name folder;
        if (!companion(path, "", folder)) return;
        char *slash = std::strrchr(folder.data(), '/');
        if (slash == nullptr)
            std::strcpy(folder.data(), ".");
        else
            slash[slash == folder.data() ? 1 : 0] = '\0'; // "/senders.db": "/"
        fd_ = open(folder.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        for (const std::int64_t until = now_ms() + busy_timeout_ms;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            const int e = errno;
            timed_out_ = e == EWOULDBLOCK && now_ms() > until;
            if ((e != EWOULDBLOCK && e != EINTR) || timed_out_) break;
            sqlite3_sleep(1);
        }
        close(fd_);
        fd_ = -1;
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_); // lets go of the lock
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;
    bool timed_out() const { return timed_out_; }

  private:
    int fd_ = -1;
    bool timed_out_ = false;
};

// ---- A connection of one process -----------------------------------------------

extern "C" int after_commit(void *connection, sqlite3 *, const char *, int pages);

struct Connection {
    pid_t pid = 0; // the process that opened it, the only one that uses it
    sqlite3 *db = nullptr;
    FileId file; // the file it has open
    FileId log;  // its FILE-wal and FILE-shm, as found once opened
    FileId index;
    Patience patience;
    int next_checkpoint = checkpoint_pages; // log pages at which a commit checkpoints
    Stmt insert_stmt;
    Stmt lookup_stmt;
    Stmt expire_stmt;
    Stmt expired_get_stmt;
    Stmt expired_set_stmt;
    std::int64_t expired_day = -1; // the day this process last saw expiry done
    Text last_error{};
    Connection *abandoned_next = nullptr;

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        // The statements first, then the connection.
        insert_stmt.reset();
        lookup_stmt.reset();
        expire_stmt.reset();
        expired_get_stmt.reset();
        expired_set_stmt.reset();
        if (db != nullptr) sqlite3_close(db);
    }

    // The store's result for a failed SQLite call, its message kept (with
    // the system's reason where SQLite has one).
    int failed(int sqlite_rc) {
        const int os_error = db != nullptr ? sqlite3_system_errno(db) : 0;
        const char *text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(sqlite_rc);
        if (os_error != 0)
            std::snprintf(last_error.data(), last_error.size(), "%s (%s)", text,
                          std::strerror(os_error));
        else
            set_message(last_error, text);
        // A file that cannot be opened because it (or its file system)
        // cannot be written is a store that cannot be written.
        if ((sqlite_rc & 0xFF) == SQLITE_CANTOPEN &&
            (os_error == EROFS || os_error == EACCES || os_error == EPERM))
            return SRS_SQLITE_READONLY;
        const int rc = result_of(sqlite_rc);
        return rc == SRS_OK ? SRS_DB_ERROR : rc;
    }

    int exec(const char *sql) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? SRS_OK : failed(rc);
    }

    int prepare(const char *sql, Stmt &stmt) {
        sqlite3_stmt *raw = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
        stmt.reset(raw);
        return rc == SQLITE_OK ? SRS_OK : failed(rc);
    }

    // The first column of a one-row query, or -1 without a row.
    int query_int(const char *sql, std::int64_t &value) {
        Stmt stmt;
        if (const int rc = prepare(sql, stmt); rc != SRS_OK) return rc;
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt.get(), 0);
            return SRS_OK;
        }
        if (step == SQLITE_DONE) {
            value = -1;
            return SRS_OK;
        }
        return failed(step);
    }

    // A file of another program is refused: a foreign application id, or
    // tables but none of ours. `ready` when the file is this store's, set
    // up already.
    int check_owner(bool &ready) {
        std::int64_t id = 0, tables = 0, ours = 0, version = 0;
        ready = false;
        if (int rc = query_int("PRAGMA application_id", id); rc != SRS_OK) return rc;
        if (id == application_id) {
            if (int rc = query_int("PRAGMA user_version", version); rc != SRS_OK) return rc;
            ready = version == layout_version;
            return SRS_OK;
        }
        const bool foreign = id != 0;
        if (int rc = query_int("SELECT count(*) FROM sqlite_master", tables); rc != SRS_OK)
            return rc;
        if (int rc = query_int("SELECT count(*) FROM sqlite_master WHERE name = 'srs_senders'",
                               ours);
            rc != SRS_OK)
            return rc;
        if (foreign || (tables > 0 && ours == 0)) {
            set_message(last_error, "the file is not a store of srs: it belongs to another program");
            return SRS_SQLITE_CORRUPT;
        }
        return SRS_OK; // new, or made before the file carried the id
    }

    // Switching a new file to WAL mode needs the file to itself for a moment
    // and does not wait in the busy handler: processes that open a new file
    // at the same time retry here, as long as the busy timeout. The switch
    // is checked: a file system without shared memory keeps another mode.
    int use_wal() {
        for (int waited = 0;; waited += wal_retry_ms) {
            Stmt stmt;
            if (int rc = prepare("PRAGMA journal_mode = WAL", stmt); rc != SRS_OK) {
                if (rc != SRS_SQLITE_BUSY || waited > busy_timeout_ms) return rc;
                sqlite3_sleep(wal_retry_ms);
                continue;
            }
            const int step = sqlite3_step(stmt.get());
            if (step == SQLITE_ROW) {
                const auto *mode =
                    reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
                if (mode != nullptr && std::strcmp(mode, "wal") == 0) return SRS_OK;
                set_message(last_error, "the file could not be switched to WAL mode");
                return SRS_DB_ERROR;
            }
            if ((step & 0xFF) != SQLITE_BUSY || waited > busy_timeout_ms) return failed(step);
            sqlite3_sleep(wal_retry_ms);
        }
    }

    int check_wal() {
        Stmt stmt;
        if (int rc = prepare("PRAGMA journal_mode", stmt); rc != SRS_OK) return rc;
        const int step = sqlite3_step(stmt.get());
        if (step != SQLITE_ROW) return failed(step);
        const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
        if (mode != nullptr && std::strcmp(mode, "wal") == 0) return SRS_OK;
        stmt.reset();
        return use_wal(); // switched back by someone: switched again
    }

    // `locked`: the caller holds the folder's lock.
    int open(const char *path, int synchronous, bool locked) {
        const int rc = sqlite3_open_v2(
            path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) return failed(rc);
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_handler(db, wait_for_lock, &patience);
        if (const int r = identify(path); r != SRS_OK) return r;
        if (const int r = clear_stale_log(path, locked); r != SRS_OK) return r;
        // SQLite falls back to reading when the file or its file system
        // cannot be written: a store that cannot store.
        if (sqlite3_db_readonly(db, "main") == 1) {
            set_message(last_error, "the file can only be read (read-only file or file system)");
            return SRS_SQLITE_READONLY;
        }
        bool ready = false;
        int r = check_owner(ready);
        if (r == SRS_OK && ready) {
            // The usual case, in every new process: the file is set up; WAL
            // mode stays with the file, and is only checked.
            r = check_wal();
        } else if (r == SRS_OK) {
            // A new file (or one of an earlier store): free pages go back to
            // the file system (only takes effect before the first table),
            // WAL mode, the tables.
            r = exec("PRAGMA auto_vacuum = INCREMENTAL");
            if (r == SRS_OK) r = use_wal();
            if (r == SRS_OK) r = exec(schema);
            if (r != SRS_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        if (r == SRS_OK) r = set_synchronous(synchronous);
        char limit[64];
        std::snprintf(limit, sizeof limit, "PRAGMA journal_size_limit = %lld",
                      static_cast<long long>(journal_size_limit));
        if (r == SRS_OK) r = exec(limit);
        if (r != SRS_OK) return r;
        // In place of SQLite's checkpoints after a commit (see the top).
        sqlite3_wal_hook(db, after_commit, this);
        // The log and the index exist since the first read.
        Name name;
        if (companion(path, "-wal", name)) log.of(name.data());
        if (companion(path, "-shm", name)) index.of(name.data());
        for (auto [sql, stmt] : {std::pair{insert_sql, &insert_stmt}, std::pair{lookup_sql, &lookup_stmt},
                                 std::pair{expire_sql, &expire_stmt},
                                 std::pair{expired_get_sql, &expired_get_stmt},
                                 std::pair{expired_set_sql, &expired_set_stmt}})
            if (const int p = prepare(sql, *stmt); p != SRS_OK) return p;
        return SRS_OK;
    }

    // Notes which file the connection has open: the device and inode of the
    // path just after the open, confirmed by SQLite (whose own check looks
    // at the inode alone) to be the file it opened.
    int identify(const char *path) {
        if (!file.of(path)) {
            std::snprintf(last_error.data(), last_error.size(), "%.200s: %s", path,
                          std::strerror(errno));
            return SRS_DB_ERROR;
        }
        int moved = 0; // stays 0 where the file system cannot tell
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
            moved != 0) {
            set_message(last_error, "the file was replaced while it was opened");
            return SRS_DB_ERROR;
        }
        return SRS_OK;
    }

    // A log or an index made before the file cannot be the file's: it is an
    // old file's, left beside a new one (the old file removed or replaced
    // while other processes still had it open). SQLite would read the old
    // file's pages from it as if they were the new one's: it is removed
    // before the first read, under the folder's lock.
    int clear_stale_log(const char *path, bool locked) {
        Name log_name, index_name;
        if (!companion(path, "-wal", log_name) || !companion(path, "-shm", index_name))
            return SRS_OK;
        const auto stale = [&](const Name &name) { return born_before(name.data(), path); };
        if (!stale(log_name) && !stale(index_name)) return SRS_OK;
        std::optional<FolderLock> folder;
        if (!locked && folder.emplace(path).timed_out()) {
            set_message(last_error, "an old file's log lies beside the file, and other processes "
                                    "held the folder's lock too long");
            return SRS_SQLITE_BUSY;
        }
        for (const Name *name : {&log_name, &index_name})
            if (stale(*name)) unlink(name->data());
        return SRS_OK;
    }

    // Whether the path still leads to the file this connection has open.
    bool same_file(const char *path) const {
        FileId now;
        return now.of(path) && now == file;
    }

    // Before a connection whose file was removed or replaced is closed:
    // its log is folded into the file it has open (which may live on under
    // another name) and truncated, waiting briefly, and the log and index
    // it used are removed if they are still at their names beside the path.
    // (SQLite closes the connection to a moved file without a checkpoint and
    // deletes nothing.) With the folder's lock held.
    void leave(const char *path) {
        patience.limit_ms = checkpoint_wait_ms;
        patience.since = now_ms();
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        patience.limit_ms = busy_timeout_ms;
        for (const auto &[suffix, id] : {std::pair{"-wal", log}, std::pair{"-shm", index}}) {
            Name name;
            FileId there;
            if (companion(path, suffix, name) && there.of(name.data()) && there == id)
                unlink(name.data());
        }
    }

    // After a commit, with the log `pages` long (see the top). A checkpoint
    // that fails waits for a later commit; it never fails the insert. One
    // that another process runs at the moment (SQLite answers busy at once,
    // without waiting) is tried again at the next commit, which usually
    // finds the log started again.
    void checkpoint_if_long(int pages) {
        if (pages < checkpoint_pages) {
            next_checkpoint = checkpoint_pages;
            return;
        }
        if (pages < next_checkpoint) return;
        patience.limit_ms = checkpoint_wait_ms;
        patience.since = now_ms();
        patience.waits = 0;
        const int rc =
            sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        patience.limit_ms = busy_timeout_ms;
        next_checkpoint = rc == SQLITE_OK || patience.waits == 0
                              ? checkpoint_pages
                              : pages + checkpoint_retry_pages;
    }

    int set_synchronous(int mode) {
        return exec(mode == SRS_SQLITE_SYNC_FULL ? "PRAGMA synchronous = FULL"
                                                 : "PRAGMA synchronous = NORMAL");
    }

    int insert(std::string_view address, char *out) {
        const DbLock lock(db);
        for (int attempt = 0; attempt < insert_attempts; ++attempt) {
            Id id;
            const std::time_t now = std::time(nullptr);
            if (!new_id(id, now)) {
                set_message(last_error, "no random bytes for an identifier");
                return SRS_DB_ERROR;
            }
            Run run(insert_stmt.get());
            if (!run.bind(1, store_support::view(id)) || !run.bind(2, address) ||
                !run.bind(3, static_cast<std::int64_t>(now)))
                return failed(SQLITE_ERROR);
            const int rc = run.step();
            if (rc == SQLITE_DONE) {
                std::memcpy(out, id.data(), id.size());
                out[id.size()] = '\0';
                return SRS_OK;
            }
            if (rc != SQLITE_CONSTRAINT_PRIMARYKEY) return failed(rc);
        }
        set_message(last_error, "every identifier drawn was taken");
        return SRS_DB_ERROR;
    }

    int lookup(const Id &id, char *buf, std::uint32_t buf_len) {
        const DbLock lock(db);
        Run run(lookup_stmt.get());
        if (!run.bind(1, store_support::view(id))) return failed(SQLITE_ERROR);
        const int rc = run.step();
        if (rc == SQLITE_ROW) {
            const auto *text = sqlite3_column_text(run.get(), 0);
            const int bytes = sqlite3_column_bytes(run.get(), 0);
            if (text == nullptr || bytes < 0) return failed(SQLITE_ERROR);
            const auto size = static_cast<std::size_t>(bytes);
            if (size + 1 > std::size_t{buf_len}) return SRS_BUFFER_TOO_SMALL;
            std::memcpy(buf, text, size);
            buf[size] = '\0';
            return SRS_OK;
        }
        if (rc == SQLITE_DONE) return SRS_DB_LOOKUP_FAILED;
        return failed(rc);
    }

    // The day up to which the file's entries have been expired, -1 if never.
    int expired_through(std::int64_t &day) {
        Run run(expired_get_stmt.get());
        const int rc = run.step();
        if (rc == SQLITE_ROW) {
            day = sqlite3_column_int64(run.get(), 0);
            return SRS_OK;
        }
        if (rc == SQLITE_DONE) {
            day = -1;
            return SRS_OK;
        }
        return failed(rc);
    }

    // One batch: deletes at most expiry_batch stale entries in a short
    // transaction of its own and gives free pages back. `done` when fewer
    // were left, which is then recorded for the day.
    int expire_batch(std::int64_t cutoff, std::int64_t today, bool &done) {
        const DbLock lock(db);
        {
            Run run(expire_stmt.get());
            const auto prefix = day_prefix(cutoff / seconds_per_day);
            if (!run.bind(1, std::string_view(prefix.data(), prefix.size())) || !run.bind(2, cutoff))
                return failed(SQLITE_ERROR);
            if (const int rc = run.step(); rc != SQLITE_DONE) return failed(rc);
        }
        done = sqlite3_changes(db) < expiry_batch;
        char vacuum[64];
        std::snprintf(vacuum, sizeof vacuum, "PRAGMA incremental_vacuum(%d)", vacuum_pages);
        if (const int rc = exec(vacuum); rc != SRS_OK) return rc;
        if (!done) return SRS_OK;
        Run run(expired_set_stmt.get());
        if (!run.bind(1, today)) return failed(SQLITE_ERROR);
        if (const int rc = run.step(); rc != SQLITE_DONE) return failed(rc);
        expired_day = today;
        return SRS_OK;
    }

    // Expiry as forward rewriting does it on the way: at most once a day
    // for the file, one batch per call until the day's work is done.
    void expire_a_little(const srs_handle &h) {
        const std::time_t now = std::time(nullptr);
        const std::int64_t today = store_support::day_of(now);
        if (expired_day >= today) return;
        const DbLock lock(db);
        std::int64_t recorded = -1;
        if (expired_through(recorded) != SRS_OK) return;
        if (recorded >= today) {
            expired_day = recorded;
            return;
        }
        bool done = false;
        expire_batch(expiry_cutoff(h, now), today, done); // a failure waits for the next insert
    }
};

// SQLite's hook after each commit in WAL mode, the write lock let go.
extern "C" int after_commit(void *connection, sqlite3 *, const char *, int pages) {
    static_cast<Connection *>(connection)->checkpoint_if_long(pages);
    return SQLITE_OK;
}

// ---- The store ---------------------------------------------------------------

using store_support::PthreadLock;

int insert_callback(srs_handle *h, const char *address, int address_len, char *id, int room);
int lookup_callback(srs_handle *h, const char *id, int id_len, char *buf, uint32_t buf_len);
void close_store(Attached &store);
void destroy_store(Attached *store);

// The SQLite store among the stores (store_support.h).
const store_support::Kind sqlite_store{insert_callback, lookup_callback, close_store,
                                       destroy_store};

// Behind the handle: the file, and this process's connection to it. The
// lock (Attached::lock) is held while the connection is used.
struct Store : Attached {
    char *path = nullptr; // on the C heap
    int synchronous = SRS_SQLITE_SYNC_NORMAL;
    Connection *current = nullptr; // this process's, opened on first use
    Connection *abandoned = nullptr; // came across a fork without the fork handler

    Store() : Attached(sqlite_store) {}
    ~Store() {
        close_own();
        std::free(path);
    }

    // This process's connection, opened on first use, and opened again
    // when the file at the path is no longer the one it has open (unless
    // `check` is false: the caller checks after its transaction); null on
    // failure, with the store's result in rc and the reason kept. With
    // `lock` held.
    Connection *connection(int &rc, bool check = true) {
        const pid_t me = store_support::process_id();
        // Held while the connection to a replaced file gives way to one to
        // the file at the path now.
        std::optional<FolderLock> folder;
        if (current != nullptr && current->pid == me) {
            if (!check || current->same_file(path)) return current;
            folder.emplace(path);
            if (folder->timed_out()) {
                rc = fail(SRS_SQLITE_BUSY, "the file was removed or replaced, and other "
                                           "processes held its folder's lock too long");
                return nullptr;
            }
            current->leave(path);
            close_own();
        }
        if (current != nullptr) { // the parent's: kept reachable, never touched
            current->abandoned_next = abandoned;
            abandoned = current;
            current = nullptr;
        }
        Owned<Connection> fresh = make_owned<Connection>();
        if (fresh == nullptr) {
            rc = fail(SRS_OUT_OF_MEMORY, "out of memory");
            return nullptr;
        }
        fresh->pid = me;
        rc = fresh->open(path, synchronous, folder.has_value());
        if (rc != SRS_OK) {
            failf(rc, "%s%.200s",
                  folder ? "the file was removed or replaced; opening it again: " : "",
                  fresh->last_error.data());
            return nullptr;
        }
        current = fresh.release();
        return current;
    }

    // Closes this process's connection. With `lock` held, or before the
    // store is shared.
    void close_own() {
        if (current != nullptr && current->pid == store_support::process_id()) {
            Destroy<Connection>()(current);
            current = nullptr;
        }
    }
};

void close_store(Attached &store) {
    static_cast<Store &>(store).close_own();
}

void destroy_store(Attached *store) {
    Destroy<Store>()(static_cast<Store *>(store));
}

// The handle's SQLite store, or null when it has none (no store, or
// another's, whose context is not looked at).
Store *store_of(const srs_handle *h) {
    return static_cast<Store *>(store_support::attached_to(sqlite_store, h));
}

// Why the last srs_sqlite_attach of this process failed, for a handle that
// has no store to keep it.
Text attach_error{};

// ---- Callbacks -------------------------------------------------------------

// An insert that finds the file replaced after each of this many tries
// gives up.
constexpr int replaced_attempts = 3;

int insert_callback(srs_handle *h, const char *address, int address_len, char *id, int room) {
    Store *s = store_of(h);
    if (s == nullptr) return SRS_DB_ERROR;
    if (const int rc = store_support::check_insert(address, address_len, id, room); rc != SRS_OK)
        return rc;
    const std::string_view sender(address, static_cast<std::size_t>(address_len));
    const PthreadLock held(s->lock);
    // The file is checked once the entry is committed (which also covers a
    // file replaced before the insert): still at the path, the entry is
    // where every process will look for it; else it went with the old file
    // and is stored again in the one at the path now.
    for (int attempt = 0; attempt < replaced_attempts; ++attempt) {
        int rc = SRS_OK;
        Connection *c = s->connection(rc, attempt > 0);
        if (c == nullptr) return rc;
        if (rc = c->insert(sender, id); rc != SRS_OK) return s->fail(rc, c->last_error);
        if (c->same_file(s->path)) {
            c->expire_a_little(*h);
            return SRS_OK;
        }
    }
    return s->fail(SRS_DB_ERROR, "the file was replaced again and again while storing");
}

int lookup_callback(srs_handle *h, const char *id, int id_len, char *buf, uint32_t buf_len) {
    Store *s = store_of(h);
    if (s == nullptr) return SRS_DB_ERROR;
    Id key;
    if (const int rc = store_support::check_lookup(id, id_len, buf, id_alphabet, key); rc != SRS_OK)
        return rc;
    const PthreadLock held(s->lock);
    int rc = SRS_OK;
    Connection *c = s->connection(rc);
    if (c == nullptr) return rc;
    rc = c->lookup(key, buf, buf_len);
    return SRS_IS_ERROR(rc) && rc != SRS_DB_LOOKUP_FAILED && rc != SRS_BUFFER_TOO_SMALL
               ? s->fail(rc, c->last_error)
               : rc;
}

} // namespace

extern "C" {

int srs_sqlite_attach(srs_handle *handle, const char *path) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    if (path == nullptr) return SRS_BAD_PARAMETER;
    // Without SQLite's own locking a connection shared by threads is unsafe.
    if (sqlite3_threadsafe() == 0) return SRS_DB_ERROR;

    Owned<Store> store = make_owned<Store>();
    if (store == nullptr) return SRS_OUT_OF_MEMORY;
    store->path = strdup(path);
    if (store->path == nullptr) return SRS_OUT_OF_MEMORY;
    if (Store *old = store_of(handle)) store->synchronous = old->synchronous;
    // Open once to check the file, make it and its tables; then let go, so
    // that no process holds a connection it does not use (the daemon forks
    // its connection processes from here).
    int rc = SRS_OK;
    if (store->connection(rc) == nullptr) {
        // The reason, for srs_sqlite_last_error: kept by the handle's
        // current store, if it has one, and for the process.
        attach_error = store->error;
        if (Store *old = store_of(handle)) {
            const PthreadLock held(old->lock);
            old->fail(rc, store->error);
        }
        return rc;
    }
    store->close_own();
    store_support::install(handle, store.release()); // in place of the store it had
    return SRS_OK;
}

int srs_sqlite_detach(srs_handle *handle) {
    return store_support::detach(sqlite_store, handle);
}

int srs_sqlite_set_synchronous(srs_handle *handle, int mode) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    if (mode != SRS_SQLITE_SYNC_NORMAL && mode != SRS_SQLITE_SYNC_FULL) return SRS_BAD_PARAMETER;
    Store *s = store_of(handle);
    if (s == nullptr) return SRS_DB_NOT_IN_USE;
    const PthreadLock held(s->lock);
    s->synchronous = mode;
    Connection *c = s->current;
    if (c == nullptr || c->pid != store_support::process_id()) return SRS_OK;
    const int rc = c->set_synchronous(mode);
    return rc == SRS_OK ? SRS_OK : s->fail(rc, c->last_error);
}

int srs_sqlite_expire_at(srs_handle *handle, time_t now) {
    if (handle == nullptr) return SRS_BAD_HANDLE;
    Store *s = store_of(handle);
    if (s == nullptr) return SRS_DB_NOT_IN_USE;
    // Batch after batch, the file's write lock and the store let go in
    // between, so that forwards go on meanwhile.
    for (bool done = false; !done;) {
        const PthreadLock held(s->lock);
        int rc = SRS_OK;
        Connection *c = s->connection(rc);
        if (c == nullptr) return rc;
        if (rc = c->expire_batch(expiry_cutoff(*handle, now), store_support::day_of(now), done);
            rc != SRS_OK)
            return s->fail(rc, c->last_error);
    }
    return SRS_OK;
}

int srs_sqlite_expire(srs_handle *handle) {
    return srs_sqlite_expire_at(handle, std::time(nullptr));
}

const char *srs_sqlite_last_error(const srs_handle *handle) {
    thread_local Text copy{};
    Store *s = handle == nullptr ? nullptr : store_of(handle);
    return s == nullptr ? attach_error.data() : s->last_error(copy);
}

const char *srs_sqlite_errormsg(int code) {
    switch (code) {
    case SRS_SQLITE_BUSY:
        return "Database busy: other writers held it too long";
    case SRS_SQLITE_READONLY:
        return "Database cannot be written (read-only or full)";
    case SRS_SQLITE_CORRUPT:
        return "Database damaged, or not a store of srs";
    default:
        return srs_geterrormsg(code);
    }
}

} // extern "C"
