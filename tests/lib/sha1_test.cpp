// SHA-1 of librewrite: the FIPS 180 example digests, a differential check
// against OpenSSL's libcrypto for every length up to 300 bytes fed in random
// pieces, the block buffering of mSHA1_process, the digest read-back and the
// descriptor mHMACD_SHA1.
#include "librewrite.h"

#include "bytes.h"
#include "implementations.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using bytes::hex;
using bytes::random_bytes;
using bytes::random_pieces;

namespace {

// Sha1Known and Sha1Differential are parameterized suites. Their tests never read GetParam, so
// every parameter value runs the same checks against the same expected digests.
REWRITE_EACH_COMPRESSION(Sha1Known);
REWRITE_EACH_COMPRESSION(Sha1Differential);

using Digest = std::array<unsigned char, 20>;

// The reference digest comes from OpenSSL's one-shot SHA1. Every differential check below compares
// the library's lowercase hex against hex of this result.
Digest openssl_sha1(const std::vector<unsigned char> &data) {
    Digest d;
    SHA1(data.data(), data.size(), d.data());
    return d;
}

// Feeds data to process(ctx, ...) in the given pieces.
template <typename Process>
void feed(Process process, void *ctx, const std::vector<unsigned char> &data,
          const std::vector<std::size_t> &pieces) {
    // at is the offset of the next piece. The pieces must add up to data.size(), which the closing
    // assertion checks. For example, pieces {3, 0, 61} over 64 bytes make calls of 3, 0 and 61
    // bytes at offsets 0, 3 and 3. Each piece is narrowed to int32_t for process.
    std::size_t at = 0;
    for (std::size_t k : pieces) {
        process(ctx, data.data() + at, static_cast<int32_t>(k));
        at += k;
    }
    // A fatal assertion inside this void helper returns only from feed, not from the calling test,
    // so the caller still goes on to end and compare the digest.
    ASSERT_EQ(at, data.size());
}

// The sizes are joined with a trailing space. A failing split can be read back from the failure
// message and replayed.
std::string pieces_text(const std::vector<std::size_t> &pieces) {
    std::string s;
    for (std::size_t k : pieces)
        s += std::to_string(k) + " ";
    return s;
}

// The whole input goes in one process call. For empty input the length is 0, and std::vector::data
// may then be null.
Digest sha1_whole(const std::vector<unsigned char> &data) {
    mSHA1_ctx ctx;
    Digest d;
    mSHA1_start(&ctx);
    mSHA1_process(&ctx, data.data(), static_cast<int32_t>(data.size()));
    mSHA1_end(&ctx, d.data());
    return d;
}

// The bytes are taken without a terminator, so "" yields zero bytes and "abc" yields three.
std::vector<unsigned char> bytes_of(const std::string &s) {
    return {s.begin(), s.end()};
}

// ---- Known digests ----------------------------------------------------------

struct KnownCase {
    // name labels the SCOPED_TRACE. digest is the expected lowercase hex, compared as a string
    // against hex().
    const char *name;
    std::string message;
    const char *digest;
};

// Each message is hashed three ways: in one call, one byte per call, and in random pieces. All
// three must give the same digest.
TEST_P(Sha1Known, FipsExamplesWholeAndInPieces) {
    // The messages are 0, 3, 56 and 112 bytes long. 56 leaves 56 bytes buffered, which is too many
    // for padding plus length in one block. 112 leaves 48, which fits.
    const KnownCase cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmno"
         "pqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
    };
    // A fixed seed keeps the random splits the same on every run, so a failure message names a
    // split that can be repeated.
    std::mt19937 rng(180);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = bytes_of(c.message);
        EXPECT_EQ(hex(sha1_whole(data)), c.digest);

        // One byte at a time.
        mSHA1_ctx ctx;
        Digest d;
        // The context is used twice in this loop iteration, restarted after end each time. This
        // relies on start resetting everything end leaves behind.
        mSHA1_start(&ctx);
        for (unsigned char b : data)
            mSHA1_process(&ctx, &b, 1);
        mSHA1_end(&ctx, d.data());
        EXPECT_EQ(hex(d), c.digest);

        // random_pieces gives the split sizes for data.size() bytes. feed asserts that they add up
        // to the full length.
        const auto pieces = random_pieces(rng, data.size());
        mSHA1_start(&ctx);
        feed(mSHA1_process, &ctx, data, pieces);
        mSHA1_end(&ctx, d.data());
        EXPECT_EQ(hex(d), c.digest) << "pieces: " << pieces_text(pieces);
    }
}

TEST_P(Sha1Known, OneMillionA) {
    const char *expected = "34aa973cd4c4daa4f61eeb2bdbad27316534016f";
    const std::vector<unsigned char> chunk(1000, 'a');
    // Piece sizes coprime with 64 keep the buffer partly filled across calls;
    // 1000 is the plain case.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{997}, std::size_t{13}}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        mSHA1_ctx ctx;
        mSHA1_start(&ctx);
        std::size_t left = 1000000;
        while (left != 0) {
            // k is also bounded by chunk.size(), so every read stays inside the 1000-byte vector.
            // With piece 997 the last call gets 1000000 − 997·1003 = 9 bytes. With 13 it gets 1
            // byte.
            const std::size_t k = std::min({piece, left, chunk.size()});
            mSHA1_process(&ctx, chunk.data(), static_cast<int32_t>(k));
            left -= k;
        }
        // bit_count counts only bits already compressed, and buffered holds the bytes not yet
        // compressed. Their sum is the total input length whatever the split. Here 1000000 is
        // 15625 whole blocks, so it is 8000000 bits.
        EXPECT_EQ(ctx.bit_count + 8u * ctx.buffered, 8000000u);
        Digest d;
        mSHA1_end(&ctx, d.data());
        EXPECT_EQ(hex(d), expected);
    }
}

// ---- Differential against OpenSSL ------------------------------------------

TEST_P(Sha1Differential, EveryLengthUpTo300InRandomPieces) {
    std::mt19937 rng(20240601);
    // Lengths 0 to 300 cover every tail size from 0 to 63 after zero to four whole blocks,
    // including the 55/56 padding edge.
    for (std::size_t n = 0; n <= 300; ++n) {
        const auto data = random_bytes(rng, n);
        const std::string expected = hex(openssl_sha1(data));
        SCOPED_TRACE("length " + std::to_string(n));

        EXPECT_EQ(hex(sha1_whole(data)), expected);

        // Three random splits are tried per length, each on a fresh context, and each must match
        // the OpenSSL digest.
        for (int round = 0; round < 3; ++round) {
            const auto pieces = random_pieces(rng, n);
            mSHA1_ctx ctx;
            Digest d;
            mSHA1_start(&ctx);
            feed(mSHA1_process, &ctx, data, pieces);
            mSHA1_end(&ctx, d.data());
            EXPECT_EQ(hex(d), expected) << "pieces: " << pieces_text(pieces);
        }
    }
}

// Here the hash runs only through the descriptor's function pointers, on untyped storage of
// ctx_size bytes instead of an mSHA1_ctx object.
TEST_P(Sha1Differential, ThroughTheDescriptor) {
    const mHMACD &desc = mHMACD_SHA1;
    // A zero or negative ctx_size would make the allocation below meaningless, so the test stops
    // here first.
    ASSERT_GT(desc.ctx_size, 0);
    // operator new[] memory is aligned for any fundamental type.
    std::unique_ptr<unsigned char[]> storage(
        new unsigned char[static_cast<std::size_t>(desc.ctx_size)]);
    void *ctx = storage.get();

    std::mt19937 rng(7);
    for (std::size_t n = 0; n <= 300; ++n) {
        const auto data = random_bytes(rng, n);
        const auto pieces = random_pieces(rng, n);
        SCOPED_TRACE("length " + std::to_string(n) + ", pieces: " + pieces_text(pieces));
        // A single buffer serves every length. Each round depends on start returning 0 and
        // clearing what the previous round left.
        EXPECT_EQ(desc.start(ctx), 0);
        feed(desc.process, ctx, data, pieces);
        Digest d;
        // The digest is zeroed first, so any byte that end fails to write stays 0 and shows up in
        // the hex comparison.
        d.fill(0);
        EXPECT_EQ(desc.end(ctx, d.data()), 0);
        EXPECT_EQ(hex(d), hex(openssl_sha1(data)));
    }
}

TEST_P(Sha1Differential, UnalignedSource) {
    // Whole blocks are compressed straight from the caller's memory: start
    // them at every offset within a word.
    std::mt19937 rng(11);
    // 208 bytes let a 200-byte window start at every offset from 1 to 7 and still stay inside the
    // vector.
    const auto backing = random_bytes(rng, 200 + 8);
    for (std::size_t offset = 1; offset < 8; ++offset) {
        // data is an aligned copy for OpenSSL. The library reads the same 200 bytes at backing +
        // offset: three whole blocks straight from the unaligned source, plus an 8-byte tail.
        const std::vector<unsigned char> data(backing.begin() + static_cast<std::ptrdiff_t>(offset),
                                              backing.begin() +
                                                  static_cast<std::ptrdiff_t>(offset + 200));
        mSHA1_ctx ctx;
        Digest d;
        mSHA1_start(&ctx);
        mSHA1_process(&ctx, backing.data() + offset, 200);
        mSHA1_end(&ctx, d.data());
        EXPECT_EQ(hex(d), hex(openssl_sha1(data))) << "offset " << offset;
    }
}

// ---- Buffering -----------------------------------------------------------

TEST(Sha1Buffering, OneWholeBlockLeavesNothingBuffered) {
    const std::vector<unsigned char> data(64, 0x61);
    mSHA1_ctx ctx;
    mSHA1_start(&ctx);
    // Exactly one block in one call is compressed at once instead of being kept in the buffer.
    mSHA1_process(&ctx, data.data(), 64);
    // An empty buffer and 512 counted bits show the block has already entered the state.
    EXPECT_EQ(ctx.buffered, 0u);
    EXPECT_EQ(ctx.bit_count, 512u);
    Digest d;
    mSHA1_end(&ctx, d.data());
    EXPECT_EQ(hex(d), hex(openssl_sha1(data)));
}

// 70 bytes fed as 30, then 0, then 40 must leave the same context as one 70-byte call. In the
// split, the 40-byte call fills the buffer to 64 bytes, compresses it and keeps the remaining 6.
TEST(Sha1Buffering, SplitInputMatchesWholeInput) {
    std::mt19937 rng(3);
    const auto data = random_bytes(rng, 70);

    mSHA1_ctx whole;
    mSHA1_start(&whole);
    mSHA1_process(&whole, data.data(), 70);

    mSHA1_ctx split;
    mSHA1_start(&split);
    mSHA1_process(&split, data.data(), 30);
    EXPECT_EQ(split.buffered, 30u);
    EXPECT_EQ(split.bit_count, 0u);
    // A zero-length call must leave the buffer and counters as they are.
    mSHA1_process(&split, data.data() + 30, 0);
    EXPECT_EQ(split.buffered, 30u);
    mSHA1_process(&split, data.data() + 30, 40);

    // Both contexts have compressed one block (512 bits) and hold input bytes 64 to 69 in buffer.
    for (const mSHA1_ctx *c : {&whole, &split}) {
        EXPECT_EQ(c->bit_count, 512u);
        EXPECT_EQ(c->buffered, 6u);
        EXPECT_EQ(0, std::memcmp(c->buffer, data.data() + 64, 6));
    }
    // The chaining state must match byte for byte, not just the final digest.
    EXPECT_EQ(0, std::memcmp(whole.state, split.state, sizeof whole.state));

    Digest a, b;
    mSHA1_end(&whole, a.data());
    mSHA1_end(&split, b.data());
    EXPECT_EQ(hex(a), hex(b));
    EXPECT_EQ(hex(a), hex(openssl_sha1(data)));
}

TEST(Sha1Buffering, TailsAroundTheLengthField) {
    // 55 buffered bytes take the padding and length in one final block,
    // 56 to 63 need a second one; 64 + 55.. adds a whole block before.
    std::mt19937 rng(5);
    for (std::size_t n : {55u, 56u, 57u, 62u, 63u, 64u + 55u, 64u + 56u, 64u + 63u}) {
        const auto data = random_bytes(rng, n);
        mSHA1_ctx ctx;
        mSHA1_start(&ctx);
        mSHA1_process(&ctx, data.data(), static_cast<int32_t>(n));
        // After process, buffered is n mod 64 and bit_count covers the whole blocks. For n = 120
        // that is 56 buffered bytes and 512 bits, so end needs two more blocks.
        EXPECT_EQ(ctx.buffered, n % 64) << n;
        EXPECT_EQ(ctx.bit_count, 512u * (n / 64)) << n;
        Digest d;
        mSHA1_end(&ctx, d.data());
        EXPECT_EQ(hex(d), hex(openssl_sha1(data))) << n;
    }
}

// mSHA1_block compresses one block into the state and returns 0. It leaves bit_count, buffered and
// buffer untouched, so the caller must account for the block.
TEST(Sha1Buffering, BlockCompressesOnly) {
    std::mt19937 rng(9);
    const auto block = random_bytes(rng, 64);
    mSHA1_ctx ctx;
    mSHA1_start(&ctx);
    // A marker pattern in the buffer shows whether mSHA1_block writes to it.
    std::memset(ctx.buffer, 0xA5, sizeof ctx.buffer);
    EXPECT_EQ(mSHA1_block(&ctx, block.data()), 0);
    EXPECT_EQ(ctx.bit_count, 0u);
    EXPECT_EQ(ctx.buffered, 0u);
    for (unsigned char b : ctx.buffer)
        ASSERT_EQ(b, 0xA5);

    // Accounting for the block by hand gives the digest of the block.
    ctx.bit_count = 512;
    Digest d;
    // end pads using bit_count plus the 0 buffered bytes. The length field therefore reads 512
    // bits, matching the 64-byte message.
    mSHA1_end(&ctx, d.data());
    EXPECT_EQ(hex(d), hex(openssl_sha1(block)));
}

// 150 bytes leave two compressed blocks and 22 buffered bytes. start must clear the counters and
// the state, or the "abc" digest below would differ.
TEST(Sha1Buffering, StartResetsAUsedContext) {
    std::mt19937 rng(13);
    const auto junk = random_bytes(rng, 150);
    mSHA1_ctx ctx;
    mSHA1_start(&ctx);
    mSHA1_process(&ctx, junk.data(), 150);
    mSHA1_start(&ctx);
    EXPECT_EQ(ctx.bit_count, 0u);
    EXPECT_EQ(ctx.buffered, 0u);
    const auto data = bytes_of("abc");
    mSHA1_process(&ctx, data.data(), 3);
    Digest d;
    mSHA1_end(&ctx, d.data());
    EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// ---- Reading the digest ----------------------------------------------------

TEST(Sha1Digest, EndWithoutOutputThenGethash) {
    std::mt19937 rng(17);
    // 0 tests empty input, 56 needs two final blocks, 64 leaves an empty buffer, and 100 crosses
    // one block boundary.
    for (std::size_t n : {0u, 3u, 56u, 64u, 100u}) {
        const auto data = random_bytes(rng, n);
        const std::string expected = hex(openssl_sha1(data));
        mSHA1_ctx ctx;
        mSHA1_start(&ctx);
        mSHA1_process(&ctx, data.data(), static_cast<int32_t>(n));
        // With a null output, end still returns 0. The digest is read afterwards from the context
        // through gethash.
        EXPECT_EQ(mSHA1_end(&ctx, nullptr), 0);

        // The arrays are 32 bytes with different fill patterns, so any write beyond the 20 digest
        // bytes shows at indices 20 to 31.
        std::array<unsigned char, 32> first, second;
        first.fill(0xEE);
        second.fill(0x11);
        EXPECT_EQ(mSHA1_gethash(&ctx, first.data()), 0);
        // A second gethash must give the same bytes, so reading the digest does not alter the
        // context.
        EXPECT_EQ(mSHA1_gethash(&ctx, second.data()), 0);
        EXPECT_EQ(hex(first.data(), 20), expected) << n;
        EXPECT_EQ(hex(second.data(), 20), expected) << n;
        // Exactly 20 bytes are written.
        for (std::size_t i = 20; i < first.size(); ++i) {
            EXPECT_EQ(first[i], 0xEE) << i;
            EXPECT_EQ(second[i], 0x11) << i;
        }
    }
}

TEST(Sha1Digest, EndWithOutputThenGethashAgree) {
    const auto data = bytes_of("abc");
    mSHA1_ctx ctx;
    mSHA1_start(&ctx);
    mSHA1_process(&ctx, data.data(), 3);
    Digest from_end, from_get;
    from_end.fill(0);
    from_get.fill(0);
    EXPECT_EQ(mSHA1_end(&ctx, from_end.data()), 0);
    // gethash after an end that already wrote output must repeat that digest. Its return value is
    // not checked here.
    mSHA1_gethash(&ctx, from_get.data());
    EXPECT_EQ(hex(from_end), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(from_get), hex(from_end));
}

// ---- Descriptor ------------------------------------------------------------

TEST(Sha1Descriptor, Fields) {
    // SHA-1 uses 64-byte blocks and a 20-byte digest. ctx_size must equal the real context size,
    // because callers allocate that many bytes.
    EXPECT_EQ(mHMACD_SHA1.block_size, 64);
    EXPECT_EQ(mHMACD_SHA1.digest_size, 20);
    EXPECT_EQ(mHMACD_SHA1.ctx_size, static_cast<int32_t>(sizeof(mSHA1_ctx)));
    // The descriptor must point at these exact functions, not at wrappers.
    EXPECT_TRUE(mHMACD_SHA1.start == &mSHA1_start);
    EXPECT_TRUE(mHMACD_SHA1.block == &mSHA1_block);
    EXPECT_TRUE(mHMACD_SHA1.process == &mSHA1_process);
    EXPECT_TRUE(mHMACD_SHA1.end == &mSHA1_end);
}

} // namespace
