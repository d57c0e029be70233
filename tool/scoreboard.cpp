// The scoreboard in shared anonymous memory.
#include "scoreboard.h"

#include <atomic>
#include <span>
#include <thread>

#include <sys/mman.h>

namespace srs_tool::scoreboard {
namespace {

// What a reused process does between connections. Only the process moves
// its slot out of busy, and from idle to accepting and back; only the
// daemon moves it from idle to ending. Each move out of idle or accepting
// is made by one of them alone, with an exchange, and that one takes the
// process off its listener's count.
enum State : int {
    is_busy = 0,  // serving a connection (or not reused at all)
    is_idle,      // waiting for the next connection
    is_accepting, // about to accept it (the generation checked)
    is_ending,    // ended by the daemon while idle: accepts nothing more
};

// One process's slot. Lock-free atomics, so that processes share them
// through the mapping.
struct Slot {
    std::atomic<pid_t> pid;
    // Clock ticks since the process began to wait (for its client, or for
    // a connection while idle); 0 while it works.
    std::atomic<std::int64_t> waiting_since;
    std::atomic<int> state;
    std::atomic<int> listener; // the one it is idle at
    // The connections a milter process serves at once (a reload does not
    // end one that has some: it accepts no more, and ends after them).
    std::atomic<int> sessions;
};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// A claimed slot whose process is not named yet.
constexpr pid_t reserved = -1;

// The shared part ahead of the slots.
struct Header {
    std::atomic<int> store_back;
    std::atomic<std::uint32_t> generation;
    std::atomic<int> idle[max_listeners];
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The slots start after the header, aligned.
constexpr std::size_t slots_offset =
    (sizeof(Header) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);

Header *header = nullptr;
std::span<Slot> board;
Slot *mine = nullptr;

std::int64_t now() {
    // Never 0, which means "working".
    return Clock::now().time_since_epoch().count() | 1;
}

// The slot's process no longer counts as idle at its listener: true when
// it was the last one there.
bool uncount(const Slot &s) {
    const auto listener = static_cast<std::size_t>(s.listener.load());
    return header != nullptr && listener < max_listeners &&
           header->idle[listener].fetch_sub(1) == 1;
}

} // namespace

bool create(std::size_t slots) {
    static_assert(alignof(Header) <= alignof(Slot));
    void *memory = mmap(nullptr, slots_offset + slots * sizeof(Slot), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // Zero-filled memory is a free, busy slot (pid 0) and a clear header.
    header = static_cast<Header *>(memory);
    board = std::span(reinterpret_cast<Slot *>(static_cast<char *>(memory) + slots_offset), slots);
    return true;
}

bool shared() {
    return header != nullptr;
}

void note_store_back() {
    if (header != nullptr) header->store_back.store(1, std::memory_order_release);
}

bool store_back() {
    return header != nullptr && header->store_back.load(std::memory_order_acquire) != 0;
}

void clear_store_back() {
    if (header != nullptr) header->store_back.store(0, std::memory_order_release);
}

std::optional<std::size_t> claim() {
    for (std::size_t i = 0; i < board.size(); ++i)
        if (board[i].pid.load(std::memory_order_relaxed) == 0) {
            board[i].waiting_since.store(now(), std::memory_order_relaxed);
            board[i].state.store(is_busy);
            board[i].sessions.store(0);
            board[i].pid.store(reserved, std::memory_order_release);
            return i;
        }
    return std::nullopt;
}

void assign(std::size_t slot, pid_t pid) {
    if (slot < board.size()) board[slot].pid.store(pid, std::memory_order_release);
}

void release(std::size_t slot) {
    if (slot >= board.size()) return;
    // A process that ended while idle (killed, or it crashed) did not take
    // itself off the count.
    const int was = board[slot].state.exchange(is_busy);
    if (was == is_idle || was == is_accepting) uncount(board[slot]);
    board[slot].pid.store(0, std::memory_order_release);
}

std::optional<pid_t> longest_waiting(Clock::duration min_wait) {
    const std::int64_t latest = now() - min_wait.count();
    std::optional<pid_t> found;
    std::int64_t oldest = latest;
    for (const Slot &s : board) {
        const pid_t pid = s.pid.load(std::memory_order_acquire);
        const std::int64_t since = s.waiting_since.load(std::memory_order_relaxed);
        if (pid > 0 && since != 0 && since <= oldest && s.state.load() == is_busy) {
            oldest = since;
            found = pid;
        }
    }
    return found;
}

void use_slot(std::size_t slot) {
    mine = slot < board.size() ? &board[slot] : nullptr;
}

void waiting() {
    if (mine != nullptr) mine->waiting_since.store(now(), std::memory_order_relaxed);
}

void working() {
    if (mine != nullptr) mine->waiting_since.store(0, std::memory_order_relaxed);
}

void waiting_since(Clock::time_point since) {
    if (mine != nullptr)
        mine->waiting_since.store(since.time_since_epoch().count() | 1, std::memory_order_relaxed);
}

void sessions(int count) {
    if (mine != nullptr) mine->sessions.store(count);
}

bool ended() {
    return mine != nullptr && mine->state.load() == is_ending;
}

std::uint32_t generation() {
    return header != nullptr ? header->generation.load() : 0;
}

void next_generation() {
    if (header != nullptr) header->generation.fetch_add(1);
}

int idle_count(std::size_t listener) {
    return header != nullptr && listener < max_listeners ? header->idle[listener].load() : 0;
}

void idle(std::size_t listener) {
    if (mine == nullptr || listener >= max_listeners) return;
    mine->listener.store(static_cast<int>(listener));
    mine->waiting_since.store(now(), std::memory_order_relaxed);
    // Counted first: the daemon that ends it takes it off the count.
    header->idle[listener].fetch_add(1);
    mine->state.store(is_idle);
}

bool begin_accepting() {
    if (mine == nullptr) return false;
    int expected = is_idle;
    // Sequentially consistent, as the daemon's bump of the generation and
    // its look at the slots: either the daemon sees this process about to
    // accept (and waits for it), or the process sees the new generation.
    return mine->state.compare_exchange_strong(expected, is_accepting);
}

bool accepted() {
    if (mine == nullptr) return false;
    mine->waiting_since.store(now(), std::memory_order_relaxed);
    mine->state.store(is_busy);
    const auto listener = static_cast<std::size_t>(mine->listener.load());
    return listener < max_listeners && header->idle[listener].fetch_sub(1) == 1;
}

void back_to_idle() {
    if (mine != nullptr) mine->state.store(is_idle);
}

bool leave_idle() {
    if (mine == nullptr) return false;
    const int was = mine->state.exchange(is_busy);
    return (was == is_idle || was == is_accepting) && uncount(*mine);
}

std::optional<pid_t> end_longest_idle() {
    // Another look when the process chosen began to accept meanwhile.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The one with the fewest connections in hand (none, most often),
        // of those the one idle longest.
        Slot *chosen = nullptr;
        std::int64_t oldest = 0;
        int fewest = 0;
        for (Slot &s : board) {
            const std::int64_t since = s.waiting_since.load(std::memory_order_relaxed);
            const int in_hand = s.sessions.load();
            if (s.pid.load() > 0 && s.state.load() == is_idle &&
                (chosen == nullptr || in_hand < fewest ||
                 (in_hand == fewest && since < oldest))) {
                chosen = &s;
                oldest = since;
                fewest = in_hand;
            }
        }
        if (chosen == nullptr) return std::nullopt;
        int expected = is_idle;
        if (chosen->state.compare_exchange_strong(expected, is_ending)) {
            uncount(*chosen);
            return chosen->pid.load();
        }
    }
    return std::nullopt;
}

std::vector<pid_t> end_idle_processes(Clock::duration limit) {
    std::vector<pid_t> ended;
    const auto until = Clock::now() + limit;
    for (;;) {
        bool about_to_accept = false;
        for (Slot &s : board) {
            int expected = is_idle;
            if (s.pid.load() > 0 && s.state.compare_exchange_strong(expected, is_ending)) {
                uncount(s);
                // One with connections in hand finishes them, then ends by
                // itself (it looks at its state once it has none: either
                // it sees it ended, or this sees it has none).
                if (s.sessions.load() == 0) ended.push_back(s.pid.load());
            } else if (expected == is_accepting) {
                // It accepts a connection made before the reload, or sees
                // the new generation and ends: a matter of microseconds.
                about_to_accept = true;
            }
        }
        if (!about_to_accept || Clock::now() >= until) return ended;
        std::this_thread::yield();
    }
}

} // namespace srs_tool::scoreboard
