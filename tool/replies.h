// The line protocol's and the command line's words for an outcome:
// "ERROR: ..." lines, the address, the case warning.
#pragma once

#include "rewrite.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace srs_tool {

// The lines of one outcome. Kept in fixed storage, so that serving a
// request allocates nothing; a longer text (an address of many kilobytes
// from the command line) moves to the heap whole, never cut.
class Reply {
  public:
    [[gnu::format(printf, 2, 3)]] void line(const char *format, ...);
    std::string_view text() const {
        return heap_.empty() ? std::string_view(fixed_.data(), size_) : std::string_view(heap_);
    }

  private:
    std::array<char, 1536> fixed_; // written before it is read
    std::size_t size_ = 0;
    std::string heap_;
};

// The line protocol's words for an outcome: one line, or two for a
// reverse whose hash matched only with case ignored.
void write_forward(Reply &out, const char *address, const Outcome &outcome);
void write_reverse(Reply &out, const char *address, const Outcome &outcome);

// Both at once: rewrite and write the lines.
void forward_address(Reply &out, const Keyring &keys, const char *address, const char *alias);
void reverse_address(Reply &out, const Keyring &keys, const char *address);

} // namespace srs_tool
