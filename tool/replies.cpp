// The words of the line protocol and the command line.
#include "replies.h"

#include <algorithm>
#include <cstdarg>

namespace srs_tool {

// Appends to what earlier calls wrote. While nothing is on the heap, the text is formatted
// straight into the fixed room left; it fits only when n is below that room, because vsnprintf
// needs a byte for the terminator. Otherwise the fixed text moves to the heap, and n, the length
// vsnprintf reports, sizes a second pass. Example: with 1500 bytes used, a 40-character line meets
// 36 bytes of room, so the heap takes the 1500 bytes and grows to 1540.
void Reply::line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = 0;
    if (heap_.empty()) {
        const std::size_t room = fixed_.size() - size_;
        n = std::vsnprintf(fixed_.data() + size_, room, format, args);
        if (n >= 0 && static_cast<std::size_t>(n) < room) {
            size_ += static_cast<std::size_t>(n);
            n = -1; // done
        } else {
            heap_.assign(fixed_.data(), size_);
        }
    } else {
        n = std::vsnprintf(nullptr, 0, format, args);
    }
    if (n > 0) {
        const std::size_t old = heap_.size();
        heap_.resize(old + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(heap_.data() + old, static_cast<std::size_t>(n) + 1, format, again);
        heap_.pop_back(); // the terminator
    }
    va_end(again);
    va_end(args);
}

void write_forward(Reply &out, const char *address, const Outcome &outcome) {
    if (outcome.failed())
        out.line("ERROR: Address '%s' failed - %s\n", address, outcome.message());
    else
        out.line("%s\n", outcome.address.data());
}

// A case-broken result is no error, so the address is written and then its warning.
void write_reverse(Reply &out, const char *address, const Outcome &outcome) {
    if (outcome.failed()) {
        out.line("ERROR: Could not validate address '%s' - %s\n", address, outcome.message());
        return;
    }
    out.line("%s\n", outcome.address.data());
    if (outcome.case_broken()) out.line("WARNING: Case broken on hash in address '%s'\n", address);
}

void forward_address(Reply &out, const Keyring &keys, const char *address, const char *alias) {
    write_forward(out, address, forward(keys, address, alias));
}

void reverse_address(Reply &out, const Keyring &keys, const char *address) {
    write_reverse(out, address, reverse(keys, address));
}

} // namespace srs_tool
