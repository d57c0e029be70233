// The scoreboard in shared anonymous memory.
#include "scoreboard.h"

#include <atomic>
#include <cstdint>
#include <span>

#include <sys/mman.h>

namespace srs_tool::scoreboard {
namespace {

// One process's slot. Lock-free atomics, so that processes share them
// through the mapping.
struct Slot {
    std::atomic<pid_t> pid;
    // Clock ticks since the process began to wait; 0 while it works.
    std::atomic<std::int64_t> waiting_since;
};
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// A claimed slot whose process is not named yet.
constexpr pid_t reserved = -1;

// The shared part ahead of the slots.
struct Header {
    std::atomic<int> store_back;
};
static_assert(std::atomic<int>::is_always_lock_free);

Header *header = nullptr;
std::span<Slot> board;
Slot *mine = nullptr;

std::int64_t now() {
    // Never 0, which means "working".
    return Clock::now().time_since_epoch().count() | 1;
}

} // namespace

bool create(std::size_t slots) {
    // The header takes the room of a slot, so the slots stay aligned.
    static_assert(sizeof(Header) <= sizeof(Slot) && alignof(Slot) >= alignof(Header));
    void *memory = mmap(nullptr, (slots + 1) * sizeof(Slot), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // Zero-filled memory is a free slot (pid 0) and a clear header.
    header = static_cast<Header *>(memory);
    board = std::span(static_cast<Slot *>(memory) + 1, slots);
    return true;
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
            board[i].pid.store(reserved, std::memory_order_release);
            return i;
        }
    return std::nullopt;
}

void assign(std::size_t slot, pid_t pid) {
    if (slot < board.size()) board[slot].pid.store(pid, std::memory_order_release);
}

void release(std::size_t slot) {
    if (slot < board.size()) board[slot].pid.store(0, std::memory_order_release);
}

std::optional<pid_t> longest_waiting(Clock::duration min_wait) {
    const std::int64_t latest = now() - min_wait.count();
    std::optional<pid_t> found;
    std::int64_t oldest = latest;
    for (const Slot &s : board) {
        const pid_t pid = s.pid.load(std::memory_order_acquire);
        const std::int64_t since = s.waiting_since.load(std::memory_order_relaxed);
        if (pid > 0 && since != 0 && since <= oldest) {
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

} // namespace srs_tool::scoreboard
