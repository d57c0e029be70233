// srs__get_domain_start and strncpytolower.
#include "librewrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Returned by srs__get_domain_start for a null or empty address, or when an escaped '@' comes
// before any plain one. An address with no '@' at all gives 0 instead.
constexpr std::uint32_t kUnusable = 0xFFFFFFFFu;

// A copy of text (with its terminator) at the very end of a heap block of
// exact size, so that AddressSanitizer reports any read past the terminator.
std::unique_ptr<char[]> exact_copy(std::string_view text) {
    // Allocating exactly size + 1 bytes puts the terminator on the last byte of the block, so a
    // read one byte past it falls outside the allocation.
    std::unique_ptr<char[]> p(new char[text.size() + 1]);
    std::memcpy(p.get(), text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

struct DomainCase {
    const char *name;
    std::string address;
    std::uint32_t expected;
};

TEST(AddressDomainStart, NullAddressIsUnusable) {
    EXPECT_EQ(srs__get_domain_start(nullptr), kUnusable);
}

// The table traces the scan. In "ab@cd" the '@' is at index 2, so the domain starts at 3. A
// backslash skips the byte after it, so in "a\\xb@c" the '@' is at index 4 and the result is 5.
// The '@' counts up to index 255: 255 'a's then '@' gives 256, while at index 256 the result is 0.
// In "escape crosses limit" the backslash sits at 254, the 'x' at 255 and the '@' at 256, beyond
// the limit.
TEST(AddressDomainStart, Table) {
    const std::string a254(254, 'a');
    const std::string a255(255, 'a');
    const std::string a256(256, 'a');
    const DomainCase cases[] = {
        {"empty", "", kUnusable},
        {"at first", "@x", 1},
        {"plain", "ab@cd", 3},
        {"first of two", "ab@cd@ef", 3},
        {"no at", "abc", 0},
        {"lone at", "@", 1},
        {"high byte before at", "\xC4@x", 2},
        {"escaped byte skipped", "a\\xb@c", 5},
        {"escaped at met first", "a\\@b@c", kUnusable},
        {"escaped at leading", "\\@b", kUnusable},
        {"escaped backslash", "\\\\@c", 3},
        {"escape ends string", "a\\x", 0},
        {"trailing backslash", "abc\\", 0},
        {"at index 255", a255 + "@d", 256},
        {"at index 256", a256 + "@d", 0},
        {"escaped at at 254", a254 + "\\@", kUnusable},
        {"escaped at at 255", a255 + "\\@", kUnusable},
        {"escape crosses limit", a254 + "\\x@", 0},
        {"long, no at", std::string(300, 'b'), 0},
        // Bytes after the terminator must never be looked at.
        {"at after terminator", std::string("ab\0@x", 5), 0},
        {"at after trailing backslash", std::string("ab\\\0@x", 6), 0},
        {"at after escaped pair", std::string("a\\x\0@x", 6), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each address gets its own exact-size copy.
        const auto buf = exact_copy(c.address);
        EXPECT_EQ(srs__get_domain_start(buf.get()), c.expected);
    }
}

// n is the limit passed to strncpytolower, written is the prefix dst must hold afterwards, and ret
// is the expected return value.
struct LowerCase {
    const char *name;
    std::string_view src; // terminator included where it is part of the input
    std::int32_t n;
    std::string_view written; // bytes expected at the start of dst
    std::int32_t ret;
};

using namespace std::string_view_literals;

TEST(AddressToLower, Table) {
    constexpr char kSentinel = '#';
    // The return counts the bytes copied before the terminator and never the terminator itself. n
    // caps every byte written, the terminator included, so n = 4 on "ABC" writes "abc\0" but
    // returns 3. A zero or negative n writes nothing. Only 'A' to 'Z' change: the characters next
    // to them and bytes above 0x7F are copied as they are.
    const LowerCase cases[] = {
        {"address", "Alice@Example.ORG\0"sv, 50, "alice@example.org\0"sv, 17},
        {"limit before end", "ABC\0"sv, 2, "ab"sv, 2},
        {"limit at terminator", "ABC\0"sv, 3, "abc"sv, 3},
        {"limit includes terminator", "ABC\0"sv, 4, "abc\0"sv, 3},
        {"zero limit", "ABC\0"sv, 0, ""sv, 0},
        {"negative limit", "ABC\0"sv, -5, ""sv, 0},
        {"empty", "\0"sv, 5, "\0"sv, 0},
        {"stops at terminator", "AB\0CD\0"sv, 6, "ab\0"sv, 2},
        {"neighbours of letters", "@[`{Z\xC4\xDA\0"sv, 10, "@[`{z\xC4\xDA\0"sv, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // src without extra bytes after its last one (ASan catches over-reads).
        std::vector<char> src(c.src.begin(), c.src.end());
        // Filling dst with the sentinel lets the loop below catch any byte written past the
        // expected prefix.
        std::vector<char> dst(64, kSentinel);
        EXPECT_EQ(strncpytolower(dst.data(), src.data(), c.n), c.ret);
        EXPECT_EQ(std::string_view(dst.data(), c.written.size()), c.written);
        for (std::size_t i = c.written.size(); i < dst.size(); ++i)
            ASSERT_EQ(dst[i], kSentinel) << "byte " << i << " written";
    }
}

TEST(AddressToLower, EveryByteValue) {
    // Bytes 1 to 255 in order, with the terminator at index 255.
    char src[256];
    for (int b = 1; b <= 255; ++b)
        src[b - 1] = static_cast<char>(b);
    src[255] = '\0';
    char dst[256];
    std::memset(dst, 0x55, sizeof dst);
    // A limit of 256 covers the terminator, so all 255 bytes come back as the count.
    ASSERT_EQ(strncpytolower(dst, src, 256), 255);
    for (int b = 1; b <= 255; ++b) {
        // Only 0x41 to 0x5A move, by +0x20.
        const int expected = (b >= 0x41 && b <= 0x5A) ? b + 0x20 : b;
        EXPECT_EQ(static_cast<unsigned char>(dst[b - 1]), expected) << "byte " << b;
    }
    EXPECT_EQ(dst[255], '\0');
}

TEST(AddressToLower, InPlace) {
    // Source and destination are the same buffer. sizeof buf is 15 with the terminator, and the
    // return is 14.
    char buf[] = "MiXeD@Case.ORG";
    EXPECT_EQ(strncpytolower(buf, buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "mixed@case.org");
}

} // namespace
