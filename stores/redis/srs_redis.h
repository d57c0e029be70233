/*
 * librewrite-redis: a Redis store for librewrite's database mode.
 *
 * srs_redis_attach gives a handle a Redis server and installs the store's
 * callbacks: forward rewriting then keeps each sender in Redis under a
 * random identifier (SRS0=HASH=TT=ID@alias), as a key PREFIX:ID that
 * expires by itself once no valid address can reach it, and reverse
 * rewriting looks it up there. Several forwarders (processes, machines)
 * that share their secrets and one Redis reverse each other's addresses.
 *
 * Connections open lazily, one per process and handle: a handle attached
 * before fork() opens its own connection in the child on first use and
 * never touches the one it inherited. The threads of a process may share a
 * handle; they take turns on its connection.
 *
 * With Redis Sentinel (srs_redis_attach_sentinel) the store asks the
 * sentinels where the master is and follows it through a failover; with
 * srs_redis_set_wait a forward is answered only once replicas hold the
 * entry, so that a failover cannot lose an address that was handed out.
 *
 * Results are librewrite's codes; test them with SRS_IS_ERROR.
 *
 * This header is plain C99 and may be included from C and C++. Include it
 * as <librewrite/srs_redis.h>.
 */
#ifndef LIBREWRITE_SRS_REDIS_H
#define LIBREWRITE_SRS_REDIS_H

#include <librewrite/librewrite.h>

/* Marks what the store's library exports: the functions declared here. */
#ifndef LIBREWRITE_REDIS_API
#if defined(__GNUC__) || defined(__clang__)
#define LIBREWRITE_REDIS_API __attribute__((visibility("default")))
#else
#define LIBREWRITE_REDIS_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Identifiers are this many characters of lower-case base32 (a-z, 2-7):
 * 64 random bits. Lookups ignore letter case. */
#define SRS_REDIS_ID_LENGTH 13

/* How an entry outlives its day stamp: stored for (max_age + 1) days plus
 * this many seconds, for the clocks of several machines. */
#define SRS_REDIS_TTL_MARGIN 3600

/* The most sentinels srs_redis_attach_sentinel takes, and the most
 * replicas srs_redis_set_wait waits for. */
#define SRS_REDIS_MAX_SENTINELS 16
#define SRS_REDIS_MAX_WAIT 100

/* Settings of srs_redis_attach; a NULL pointer means every default. */
typedef struct srs_redis_options {
    const char *prefix;        /* key prefix; NULL or "": "srs" (keys "srs:ID") */
    const char *password_file; /* file whose first line is the password (AUTH); NULL: none */
    int timeout_ms;            /* connect and command timeout; 0: 1000 */
} srs_redis_options;

/* Gives the handle the Redis server at server: a unix socket
 * "/path/to/redis.sock" (beginning with '/') or "HOST:PORT" (a name or an
 * address; IPv6 as "[::1]:6379"). Checks the server once (connect, AUTH
 * when a password is given, PING), reads its eviction policy (see
 * srs_redis_eviction_policy), closes that connection and installs the
 * store's context and callbacks; the callbacks connect when first used, in
 * each process. A handle already attached moves to the new server. Returns
 * 0, SRS_BAD_HANDLE (NULL handle), SRS_BAD_PARAMETER (server NULL or not of
 * those forms, a negative timeout, a prefix longer than 100 bytes, a
 * password file that cannot be read or whose first line is empty),
 * SRS_OUT_OF_MEMORY or SRS_DB_ERROR (the server cannot be reached, refuses
 * the password or does not answer PING: see srs_redis_last_error); on error
 * the handle is unchanged. Like the library's setters, not while another
 * thread uses the handle. */
LIBREWRITE_REDIS_API int srs_redis_attach(srs_handle *handle, const char *server,
                                          const srs_redis_options *options);

/* Like srs_redis_attach, for a master that Redis Sentinel watches: the
 * store asks the sentinels where the master named master_name is (SENTINEL
 * get-master-addr-by-name), connects to it, checks with ROLE that it is
 * the master and uses it. sentinels lists the sentinels separated by
 * commas, at most SRS_REDIS_MAX_SENTINELS, each a unix socket
 * ("/path/to/sentinel.sock", without a comma) or "HOST:PORT" ("[::1]:26379"
 * for IPv6), e.g. "10.0.0.1:26379,10.0.0.2:26379,10.0.0.3:26379". They are
 * asked in turn, first the one that answered last, each for an equal share
 * of the time left, one share kept for the master. master_name is 1 to 128
 * printable characters without blanks. options as for srs_redis_attach:
 * password_file is the master's (and so its replicas') password;
 * sentinel_password_file, or NULL, a file whose first line is the
 * sentinels' own (their requirepass).
 *
 * Each process connects on first use, asking the sentinels then. A lost
 * connection, a READONLY reply (the master was made a replica) or a server
 * that ROLE shows is no longer the master makes the store ask the
 * sentinels again and send the command once more. A kept connection is
 * checked with the sentinels again when its last check is a second old or
 * more (a master replaced while it still runs takes writes that it loses
 * later), and when no sentinel answers, the master they named last is used
 * as long as ROLE shows it is the master. timeout_ms bounds the
 * whole of a forward or reverse here, all of it (the sentinels, the
 * connect, the commands, the wait of srs_redis_set_wait): what does not
 * fit fails with SRS_DB_ERROR, and the next call asks the sentinels again.
 *
 * Returns as srs_redis_attach, and SRS_BAD_PARAMETER for a master_name or
 * sentinels text not of those forms (NULL included) or a sentinel password
 * file that cannot be read or whose first line is empty; SRS_DB_ERROR when
 * no sentinel names the master, or the master named cannot be reached, is
 * not the master or refuses the password (see srs_redis_last_error). On
 * error the handle is unchanged. Not while another thread uses the handle. */
LIBREWRITE_REDIS_API int srs_redis_attach_sentinel(srs_handle *handle, const char *master_name,
                                                   const char *sentinels,
                                                   const srs_redis_options *options,
                                                   const char *sentinel_password_file);

/* Answered means replicated: after the SET of each new entry the store
 * waits (WAIT) until `replicas` replicas of the master acknowledge it, and
 * the forward fails with SRS_DB_ERROR when fewer do in time, so that the
 * mail is deferred rather than sent out with an address a failover could
 * forget. The wait is bounded by timeout_ms: through Sentinel by what is
 * left of the call's, otherwise a timeout_ms of its own after the SET.
 * 0, the setting after every attach, answers without waiting. The entry
 * of a forward that failed stays in Redis until it expires; its
 * identifier was never handed out. Returns 0, SRS_BAD_HANDLE (NULL),
 * SRS_DB_NOT_IN_USE (the handle has no Redis store) or SRS_BAD_PARAMETER
 * (replicas below 0 or above SRS_REDIS_MAX_WAIT). Not while another thread
 * uses the handle. */
LIBREWRITE_REDIS_API int srs_redis_set_wait(srs_handle *handle, int replicas);

/* Removes the callbacks and context from the handle and closes this
 * process's connection. Call it before srs_close, not while another thread
 * uses the handle. Returns 0, SRS_BAD_HANDLE (NULL) or SRS_DB_NOT_IN_USE
 * (the handle has no Redis store, e.g. another store's; nothing done).
 *
 * In a child process, on a handle attached before the fork (a daemon's
 * connection process, just before _exit): detach closes the child's own
 * connection, if it made one, and frees the child's copy of the store. No
 * connection crosses a fork (a fork handler closes the process's
 * connection and both processes connect again on their next call); one
 * that came across a fork without handlers is closed in the child alone,
 * without a word to the server. */
LIBREWRITE_REDIS_API int srs_redis_detach(srs_handle *handle);

/* The server's maxmemory-policy, read at srs_redis_attach (CONFIG GET
 * maxmemory-policy), e.g. "noeviction"; "" when it could not be read (the
 * server renamed or disabled CONFIG, or refuses it to the user) and for a
 * handle without a Redis store. Under any policy but "noeviction" a full
 * server makes room by evicting keys, the store's entries among them (each
 * has a time to live): the bounces they would reverse are then lost. A
 * program should warn unless it is "noeviction". The policy read at attach
 * is kept: a later CONFIG SET is not seen. Never NULL; valid until the
 * handle is detached or attached again. */
LIBREWRITE_REDIS_API const char *srs_redis_eviction_policy(const srs_handle *handle);

/* The text of the last failure of the handle's store in this process:
 * hiredis's message (e.g. "Connection refused"), the server's error reply
 * or a timeout, with the command and the server. Every SRS_DB_ERROR a
 * forward or reverse answers leaves its reason here, for that handle alone
 * (another handle, even on the same server, keeps its own); a later
 * success does not clear it. For a handle without a Redis store, why
 * srs_redis_attach last failed on it in the calling thread (forgotten by
 * srs_redis_detach, to be called before srs_close in any case). "" when
 * there is none or the handle is NULL; never NULL. The text stays until
 * the thread's next srs_redis_last_error. */
LIBREWRITE_REDIS_API const char *srs_redis_last_error(const srs_handle *handle);

#ifdef __cplusplus
}
#endif

#endif /* LIBREWRITE_SRS_REDIS_H */
