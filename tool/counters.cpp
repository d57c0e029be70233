// The daemon's counters in shared anonymous memory.
#include "counters.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <span>

#include <sys/mman.h>

namespace srs_tool::counters {
namespace {

using Counter = std::atomic<std::uint64_t>;
static_assert(Counter::is_always_lock_free);

// Adds with a relaxed operation: a count needs no order with anything
// else, and a reader takes each number as it stands.
void add(Counter &c, std::uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
}

struct SharedFrontEnd {
    Counter connections;
    Counter malformed;
    std::array<std::array<Counter, result_count>, action_count> requests;
    std::array<Counter, latency_bounds.size() + 1> latency;
    Counter latency_sum_ns;
};

// The counts of the connection processes of one scoreboard slot, one after
// the other: a process adds only to its own slot's (a reader sums the
// slots), so that processes on different cores never fight over the same
// cache line on every request. A slot's counts go on growing when another
// process takes the slot.
struct alignas(64) Slot {
    std::array<SharedFrontEnd, max_front_ends> front_ends;
    std::array<Counter, store_error_kinds.size()> store_errors;
};

// The daemon's own, and the time it started.
struct alignas(64) Header {
    std::atomic<std::int64_t> started;
    Counter cap_full, ended_for_room, reloads, failed_reloads;
    Counter processes, process_limit, secrets;
};

Header *shared = nullptr;
// The slots, and one more for processes without a slot (shared by them).
std::span<Slot> slots;

// This process's slot and front end, and the request in hand.
Slot *my_slot = nullptr;
SharedFrontEnd *mine = nullptr;
Clock::time_point begun{};
bool in_request = false;
bool noted = false;
Action noted_action{};
Result noted_result{};

// The latency bounds in nanoseconds, for the comparison on every request.
constexpr std::array<std::int64_t, latency_bounds.size()> bounds_ns = [] {
    std::array<std::int64_t, latency_bounds.size()> ns{};
    for (std::size_t i = 0; i < ns.size(); ++i)
        ns[i] = static_cast<std::int64_t>(latency_bounds[i] * 1e9 + 0.5);
    return ns;
}();

std::uint64_t get(const Counter &c) {
    return c.load(std::memory_order_relaxed);
}

} // namespace

bool belongs(Action action, Result result) {
    switch (result) {
    case Result::store_error:
    case Result::internal_error:
        return true;
    case Result::rewritten:
    case Result::null_sender:
    case Result::excluded:
    case Result::not_forwarded:
    case Result::unrewritable:
        return action == Action::forward;
    default:
        return action == Action::reverse;
    }
}

bool create(std::size_t slot_count) {
#ifdef SRS_TOOL_NO_COUNTERS
    // The benchmarks' build without counters, to measure what they cost.
    (void)slot_count;
    errno = ENOTSUP;
    return false;
#else
    static_assert(sizeof(Header) % alignof(Slot) == 0);
    const std::size_t size = sizeof(Header) + (slot_count + 1) * sizeof(Slot);
    void *memory =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    // Zero-filled memory is every counter at zero.
    shared = static_cast<Header *>(memory);
    slots = std::span(reinterpret_cast<Slot *>(static_cast<char *>(memory) + sizeof(Header)),
                      slot_count + 1);
    shared->started.store(static_cast<std::int64_t>(std::time(nullptr)));
    return true;
#endif
}

bool active() {
    return shared != nullptr;
}

Snapshot read() {
    Snapshot s;
    if (shared == nullptr) return s;
    s.started = shared->started.load(std::memory_order_relaxed);
    for (const Slot &slot : slots) {
        for (std::size_t f = 0; f < max_front_ends; ++f) {
            const SharedFrontEnd &from = slot.front_ends[f];
            Snapshot::FrontEnd &to = s.front_ends[f];
            to.connections += get(from.connections);
            to.malformed += get(from.malformed);
            for (std::size_t a = 0; a < action_count; ++a)
                for (std::size_t r = 0; r < result_count; ++r)
                    to.requests[a][r] += get(from.requests[a][r]);
            for (std::size_t b = 0; b < to.latency.size(); ++b)
                to.latency[b] += get(from.latency[b]);
            to.latency_sum_ns += get(from.latency_sum_ns);
        }
        for (std::size_t k = 0; k < s.store_errors.size(); ++k)
            s.store_errors[k] += get(slot.store_errors[k]);
    }
    s.cap_full = get(shared->cap_full);
    s.ended_for_room = get(shared->ended_for_room);
    s.reloads = get(shared->reloads);
    s.failed_reloads = get(shared->failed_reloads);
    s.processes = get(shared->processes);
    s.process_limit = get(shared->process_limit);
    s.secrets = get(shared->secrets);
    return s;
}

std::uint64_t Snapshot::requests(Action action) const {
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < result_count; ++r)
        n += requests(action, static_cast<Result>(r));
    return n;
}

std::uint64_t Snapshot::requests(Action action, Result result) const {
    std::uint64_t n = 0;
    for (const FrontEnd &f : front_ends)
        n += f.requests[static_cast<std::size_t>(action)][static_cast<std::size_t>(result)];
    return n;
}

std::uint64_t Snapshot::malformed() const {
    std::uint64_t n = 0;
    for (const FrontEnd &f : front_ends)
        n += f.malformed;
    return n;
}

std::uint64_t Snapshot::connections() const {
    std::uint64_t n = 0;
    for (const FrontEnd &f : front_ends)
        n += f.connections;
    return n;
}

std::uint64_t Snapshot::store_failures() const {
    std::uint64_t n = 0;
    for (const std::uint64_t e : store_errors)
        n += e;
    return n;
}

void cap_full() {
    if (shared != nullptr) add(shared->cap_full);
}

void ended_for_room() {
    if (shared != nullptr) add(shared->ended_for_room);
}

void reloaded(bool succeeded) {
    if (shared != nullptr) add(succeeded ? shared->reloads : shared->failed_reloads);
}

void set_processes(std::size_t now, std::size_t limit) {
    if (shared == nullptr) return;
    shared->processes.store(now, std::memory_order_relaxed);
    shared->process_limit.store(limit, std::memory_order_relaxed);
}

void set_secrets(std::size_t count) {
    if (shared != nullptr) shared->secrets.store(count, std::memory_order_relaxed);
}

void use_slot(std::optional<std::size_t> slot) {
    if (shared == nullptr) return;
    my_slot = slot && *slot + 1 < slots.size() ? &slots[*slot] : &slots.back();
}

void serving(std::size_t front_end) {
    if (shared != nullptr && my_slot == nullptr) my_slot = &slots.back();
    mine = my_slot != nullptr && front_end < max_front_ends ? &my_slot->front_ends[front_end]
                                                            : nullptr;
}

void connection() {
    if (mine != nullptr) add(mine->connections);
}

void begin() {
    if (mine == nullptr) return;
    in_request = true;
    noted = false;
    begun = Clock::now();
}

void note(Action action, Result result) {
    noted = true;
    noted_action = action;
    noted_result = result;
}

void malformed() {
    if (mine != nullptr) add(mine->malformed);
}

void end() {
    if (mine == nullptr || !in_request) return;
    in_request = false;
    if (!noted) return;
    noted = false;
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun).count();
    add(mine->requests[static_cast<std::size_t>(noted_action)]
                      [static_cast<std::size_t>(noted_result)]);
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(bounds_ns.begin(), bounds_ns.end(), ns) - bounds_ns.begin());
    add(mine->latency[bucket]);
    add(mine->latency_sum_ns, static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)));
}

void store_failed(std::string_view kind) {
    if (shared == nullptr) return;
    Slot &slot = my_slot != nullptr ? *my_slot : slots.back();
    const auto at = std::find(store_error_kinds.begin(), store_error_kinds.end(), kind);
    add(slot.store_errors[at == store_error_kinds.end()
                                 ? 0
                                 : static_cast<std::size_t>(at - store_error_kinds.begin())]);
}

} // namespace srs_tool::counters
