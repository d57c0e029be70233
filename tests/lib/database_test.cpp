// Database mode with a small in-memory store, and unique identifiers.
#include "oracle.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using oracle::Handle;

// The callbacks carry no context of their own: the store is reached through
// this fixture's statics.
class Database : public testing::Test {
  protected:
    // Maps each identifier that insert hands out to the sender bytes it was given. SetUp clears
    // it, so every test starts with an empty store and can inspect or seed entries directly.
    static inline std::map<std::string, std::string> store;
    // Counter appended to id_prefix. It is reset in SetUp, so the first identifier in a test is
    // the prefix plus "0", for example "id0" or "x=y=0".
    static inline int next_id = 0;
    // Value that insert returns. An error value makes insert return before it stores anything or
    // writes an identifier, which lets tests inject callback failures. A non-error value is stored
    // and then returned as is.
    static inline int insert_result = SRS_OK;
    static inline std::string id_prefix = "id";
    // Record the room and sender length of the latest insert call. SetUp does not reset them, but
    // each test that reads them calls forward first, so the values come from that test.
    static inline int last_room = 0;
    static inline int last_length = 0;
    // Identifier text of the latest lookup call. It is copied before the search, so it is set even
    // when the lookup fails.
    static inline std::string last_lookup;
    // Number of lookup calls. Tests check that it stays 0 to show a rejection happened before the
    // store was consulted.
    static inline int lookups = 0;

    // The statics are shared by all tests, so each one is put back to its default here. The handle
    // uses the secret "secret", which the expected hashes below are computed with. ASSERT_EQ ends
    // the test at once if the callbacks cannot be registered.
    void SetUp() override {
        store.clear();
        next_id = 0;
        insert_result = SRS_OK;
        id_prefix = "id";
        lookups = 0;
        last_lookup.clear();
        h = oracle::open("secret");
        ASSERT_EQ(srs_set_db_functions(h.get(), insert, lookup), SRS_OK);
    }

    // Insert callback. The address is read by the given length, not up to a terminator. The new
    // key is written into id with snprintf bounded by room, and insert_result is returned whether
    // or not it is an error.
    static int insert(srs_handle *, const char *address, int length, char *id, int room) {
        last_room = room;
        last_length = length;
        // Checked before next_id is incremented, so a failed insert consumes no identifier and
        // adds nothing to the store.
        if (SRS_IS_ERROR(insert_result)) return insert_result;
        const std::string key = id_prefix + std::to_string(next_id++);
        store[key] = std::string(address, static_cast<std::size_t>(length));
        std::snprintf(id, static_cast<std::size_t>(room), "%s", key.c_str());
        return insert_result;
    }

    // Lookup callback. The id is read by its length. It returns SRS_DB_LOOKUP_FAILED for an
    // unknown key and SRS_BUFFER_TOO_SMALL unless the sender plus its terminator fits; "a@b", for
    // example, needs len >= 4.
    static int lookup(srs_handle *, const char *id, int length, char *buf, uint32_t len) {
        ++lookups;
        last_lookup.assign(id, static_cast<std::size_t>(length));
        const auto it = store.find(last_lookup);
        if (it == store.end()) return SRS_DB_LOOKUP_FAILED;
        if (it->second.size() + 1 > len) return SRS_BUFFER_TOO_SMALL;
        std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
        return SRS_OK;
    }

    // Forwards with the alias "fwd.example" into a 512-byte buffer filled with '#'. On error only
    // the first four bytes are returned, so "####" shows that nothing was written. On success the
    // text is read up to its terminator.
    std::pair<int, std::string> forward(const char *address) {
        std::array<char, 512> out;
        out.fill('#');
        const int rc = srs_forward(h.get(), address, "fwd.example", out.data(), out.size());
        return {rc, SRS_IS_ERROR(rc) ? std::string(out.data(), 4) : std::string(out.data())};
    }

    // Mirrors forward for srs_reverse, including the "####" marker on error.
    std::pair<int, std::string> reverse(const std::string &address) {
        std::array<char, 512> out;
        out.fill('#');
        const int rc = srs_reverse(h.get(), address.c_str(), out.data(), out.size());
        return {rc, SRS_IS_ERROR(rc) ? std::string(out.data(), 4) : std::string(out.data())};
    }

    // Opened in SetUp, so it carries the secret "secret" and both store callbacks.
    Handle h;
};

TEST_F(Database, RoundTripThroughTheStore) {
    // on_one_day yields the call's result together with the stamp text ts that the expected
    // address is built from.
    const auto [fwd, ts] = oracle::on_one_day([&] { return forward("Jane.Doe@Example.ORG"); });
    ASSERT_EQ(fwd.first, SRS_OK);
    // The identifier replaces domain and local part; the hash covers it.
    const std::string hash = oracle::hash_text("secret", oracle::lower(ts + "id0")).substr(0, 6);
    EXPECT_EQ(fwd.second, "SRS0=" + hash + "=" + ts + "=id0@fwd.example");
    // With timestamps on, the identifier is offered 253 bytes, three fewer than in
    // OptionsShapeTheAddress, where timestamps are off.
    EXPECT_EQ(last_room, 253);
    EXPECT_EQ(last_length, 20);
    // The sender is stored with its case unchanged.
    EXPECT_EQ(store["id0"], "Jane.Doe@Example.ORG");

    // Reversing parses the identifier out of the address and asks lookup for it; the sender comes
    // back from the store.
    const auto back = reverse(fwd.second);
    EXPECT_EQ(back.first, SRS_OK);
    EXPECT_EQ(back.second, "Jane.Doe@Example.ORG");
    EXPECT_EQ(last_lookup, "id0");
}

TEST_F(Database, OptionsShapeTheAddress) {
    // Without timestamps there is no stamp field, and the hash covers the identifier alone.
    srs_set_option(h.get(), SRS_OPT_TIMESTAMP, 0);
    auto r = forward("a@b");
    EXPECT_EQ(r.second,
              "SRS0=" + oracle::hash_text("secret", "id0").substr(0, 6) + "=id0@fwd.example");
    EXPECT_EQ(last_room, 256);
    EXPECT_EQ(reverse(r.second).second, "a@b");

    // With hashing also off, the address is just the tag, the separator and the identifier. The
    // second forward gets id1 because next_id has not been reset within the test.
    srs_set_option(h.get(), SRS_OPT_HASH, 0);
    r = forward("c@d");
    EXPECT_EQ(r.second, "SRS0=id1@fwd.example");
    EXPECT_EQ(reverse(r.second).second, "c@d");
}

TEST_F(Database, IdentifiersWithEqualsSignsComeBackWhole) {
    // The identifier contains separators, so reverse must pass everything after the hash and stamp
    // fields to lookup, not cut it at the first '='.
    id_prefix = "x=y=";
    const auto r = forward("a@b");
    ASSERT_EQ(r.first, SRS_OK);
    EXPECT_EQ(reverse(r.second).second, "a@b");
    EXPECT_EQ(last_lookup, "x=y=0");
}

TEST_F(Database, CaseChangedIdentifierReachesTheLookup) {
    // An upper-case prefix gives the identifier "ID0". Lower-casing the whole address turns it
    // into "id0", a key the case-sensitive map does not hold.
    id_prefix = "ID";
    const auto r = forward("a@b");
    // The hash passes with case ignored; a failing lookup decides the result.
    const auto back = reverse(oracle::lower(r.second));
    EXPECT_EQ(last_lookup, "id0");
    EXPECT_EQ(back.first, SRS_DB_LOOKUP_FAILED);
    // A lookup that finds the sender keeps the hash check's verdict: 1 when
    // lower-casing changed the hash, as outside database mode.
    store["id0"] = "a@b";
    // The hash is the six characters right after "SRS0=", which is five characters long.
    const std::string hash = r.second.substr(5, 6);
    const bool changed = hash != oracle::lower(hash);
    EXPECT_EQ(reverse(oracle::lower(r.second)).first, changed ? SRS_CASE_BROKEN : SRS_OK);
    // The unchanged address matches both the hash and the stored key.
    EXPECT_EQ(reverse(r.second).first, SRS_OK);
}

// Each handle carries its own store through its context: no registry.
TEST(DatabaseContext, CallbacksReadTheirHandlesContext) {
    using Store = std::map<std::string, std::string>;
    // Captureless, so it can be turned into a plain function pointer. Its store comes from the
    // handle's context, and its keys are "k" plus the store size, so the first key is "k0".
    auto insert = [](srs_handle *h, const char *address, int length, char *id, int room) {
        auto &store = *static_cast<Store *>(srs_get_db_context(h));
        const std::string key = "k" + std::to_string(store.size());
        store[key] = std::string(address, static_cast<std::size_t>(length));
        std::snprintf(id, static_cast<std::size_t>(room), "%s", key.c_str());
        return SRS_OK;
    };
    // Copies the sender with snprintf bounded by len and returns SRS_DB_LOOKUP_FAILED for unknown
    // keys.
    auto lookup = [](srs_handle *h, const char *id, int length, char *buf, uint32_t len) {
        const auto &store = *static_cast<const Store *>(srs_get_db_context(h));
        const auto it = store.find(std::string(id, static_cast<std::size_t>(length)));
        if (it == store.end()) return SRS_DB_LOOKUP_FAILED;
        std::snprintf(buf, len, "%s", it->second.c_str());
        return SRS_OK;
    };
    Store first, second;
    Handle a = oracle::open("secret"), b = oracle::open("secret");
    // A fresh handle has no context.
    EXPECT_EQ(srs_get_db_context(a.get()), nullptr);
    // A null handle is refused when setting a context and yields null when getting one.
    EXPECT_EQ(srs_set_db_context(nullptr, &first), SRS_BAD_HANDLE);
    EXPECT_EQ(srs_get_db_context(nullptr), nullptr);
    // Gives a and b the same callbacks but different stores.
    for (auto &[h, store] : {std::pair{a.get(), &first}, std::pair{b.get(), &second}}) {
        ASSERT_EQ(srs_set_db_context(h, store), SRS_OK);
        // Unary + converts each captureless lambda to the function pointer type that
        // srs_set_db_functions takes.
        ASSERT_EQ(srs_set_db_functions(h, +insert, +lookup), SRS_OK);
    }
    std::array<char, 256> out{}, back{};
    ASSERT_EQ(srs_forward(a.get(), "alice@a.example", "fwd", out.data(), out.size()), SRS_OK);
    // Forwarding through a inserts into first only.
    EXPECT_EQ(first.at("k0"), "alice@a.example");
    EXPECT_TRUE(second.empty());
    // Same secret, same identifier, other store: not found there.
    EXPECT_EQ(srs_reverse(b.get(), out.data(), back.data(), back.size()), SRS_DB_LOOKUP_FAILED);
    // The handle that made the address finds its own entry.
    ASSERT_EQ(srs_reverse(a.get(), out.data(), back.data(), back.size()), SRS_OK);
    EXPECT_STREQ(back.data(), "alice@a.example");
}

TEST_F(Database, CallbackErrorsPassThrough) {
    // Both error codes come back from srs_forward unchanged, and the output buffer stays "####".
    for (const int rc : {SRS_DB_ERROR, SRS_DB_LOOKUP_FAILED}) {
        insert_result = rc;
        const auto r = forward("a@b");
        EXPECT_EQ(r.first, rc);
        EXPECT_EQ(r.second, "####");
    }
    insert_result = SRS_CASE_BROKEN; // not an error: the call goes on
    EXPECT_EQ(forward("a@b").first, SRS_OK);

    // Builds an address with a valid hash and today's stamp around the identifier "nope", which
    // the store lacks, so only the lookup can fail.
    const std::string unknown =
        "SRS0=" +
        oracle::hash_text("secret", oracle::lower(oracle::stamp_days_ago(0) + "nope"))
            .substr(0, 6) +
        "=" + oracle::stamp_days_ago(0) + "=nope@fwd";
    EXPECT_EQ(reverse(unknown).first, SRS_DB_LOOKUP_FAILED);
}

TEST_F(Database, ForgedOrExpiredAddressesNeverReachTheStore) {
    // Forwarding here uses insert only, so lookups is still 0 afterwards.
    const auto r = forward("a@b");
    std::string forged = r.second;
    // A letter that differs in more than case (a case-only change still matches).
    forged[5] = (forged[5] == 'x' || forged[5] == 'X') ? 'y' : 'x';
    EXPECT_EQ(reverse(forged).first, SRS_HASH_FORGED);

    // A stamp 40 days old, with a hash that is correct for it, must fail as expired rather than as
    // forged.
    const std::string old = oracle::stamp_days_ago(40);
    const std::string expired =
        "SRS0=" + oracle::hash_text("secret", oracle::lower(old + "id0")).substr(0, 6) + "=" + old +
        "=id0@fwd";
    EXPECT_EQ(reverse(expired).first, SRS_TIMESTAMP_EXPIRED);
    // Neither the forged nor the expired address reached lookup.
    EXPECT_EQ(lookups, 0);
}

TEST_F(Database, MissingCallbacks) {
    // Lookup only: plain addresses need the insert callback, SRS0 inputs don't.
    srs_set_db_functions(h.get(), nullptr, lookup);
    // A plain sender cannot be stored without insert.
    EXPECT_EQ(forward("a@b").first, SRS_DB_ERROR);
    // An SRS0 input is rewritten to SRS1 without using the store.
    EXPECT_EQ(forward("SRS0=x=y=z=w@hop").first, SRS_OK);

    // Insert only: reverse answers 516, but only after the stamp check.
    srs_set_db_functions(h.get(), insert, nullptr);
    const auto r = forward("a@b");
    ASSERT_EQ(r.first, SRS_OK);
    // The hash and stamp pass, and the missing lookup callback gives SRS_DB_ERROR.
    EXPECT_EQ(reverse(r.second).first, SRS_DB_ERROR);
    const std::string old = oracle::stamp_days_ago(40);
    // The hash here is arbitrary; expiry is reported anyway, which shows the stamp is checked
    // before the hash.
    EXPECT_EQ(reverse("SRS0=abcdef=" + old + "=id0@fwd").first, SRS_TIMESTAMP_EXPIRED);

    // SRS1 addresses never touch the store.
    srs_set_db_functions(h.get(), insert, lookup);
    std::array<char, 256> srs1;
    // SRS0 input forwarded with the store callbacks set still becomes SRS1.
    ASSERT_EQ(srs_forward(h.get(), "SRS0=x=y=z=w@hop", "fwd", srs1.data(), srs1.size()), SRS_OK);
    EXPECT_EQ(reverse(srs1.data()).second, "SRS0=x=y=z=w@hop");
    // Neither the forward nor the reverse of the SRS1 address called lookup.
    EXPECT_EQ(lookups, 0);
}

TEST_F(Database, SendersLongerThanWhatIsReadAreRefused) {
    // 256 characters reach the store whole; a longer sender is refused
    // rather than stored cut short.
    const std::string longest = std::string(250, 'l') + "@d.org";
    ASSERT_EQ(longest.size(), 256u);
    EXPECT_EQ(forward(longest.c_str()).first, SRS_OK);
    EXPECT_EQ(last_length, 256);
    EXPECT_EQ(store["id0"], longest);
    // 257 characters are refused, and the store size shows insert was never called for it.
    EXPECT_EQ(forward((longest + "x").c_str()).first, SRS_ADDRESS_TOO_LONG);
    EXPECT_EQ(store.size(), 1u);
}

// An 8-byte buffer cannot hold the result. The output stays untouched, yet the store already has
// its entry, so insert runs before the size check.
TEST_F(Database, StoredEntryStaysWhenTheBufferIsTooSmall) {
    std::array<char, 8> small;
    small.fill('#');
    EXPECT_EQ(srs_forward(h.get(), "a@b", "fwd", small.data(), small.size()), SRS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(small.data(), small.size()), "########");
    EXPECT_EQ(store.size(), 1u);
}

// srs_generate_unique_id writes the oracle text of the input under the handle's secret, cut to fit
// the given length.
TEST(UniqueId, IsTheBase64HmacOfTheText) {
    Handle h = oracle::open("secret");
    struct Case {
        const char *text;
        uint32_t length;
        std::string expected;
    };
    // Whole oracle text over the input exactly as given.
    const std::string full = oracle::hash_text("secret", "User@Example.com");
    // A length of 29 or 64 holds the whole text plus its terminator. A length of 7 holds 6
    // characters plus the terminator, and 1 holds only the terminator.
    const Case cases[] = {
        {"User@Example.com", 29, full},
        {"User@Example.com", 64, full},
        {"User@Example.com", 7, full.substr(0, 6)},
        {"User@Example.com", 1, ""},
        {"", 29, oracle::hash_text("secret", "")},
        {"user@example.com", 29, oracle::hash_text("secret", "user@example.com")}, // no folding
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.length);
        // Four spare '#' bytes past length reveal any write beyond the stated size.
        std::vector<char> buf(c.length + 4, '#');
        ASSERT_EQ(srs_generate_unique_id(h.get(), c.text, buf.data(), c.length), SRS_OK);
        EXPECT_EQ(std::string(buf.data()), c.expected);
        // strncpy-style: the rest of the buffer is zero-filled, nothing past it.
        for (uint32_t i = static_cast<uint32_t>(c.expected.size()); i < c.length; ++i)
            EXPECT_EQ(buf[i], '\0');
        // The byte at index length is the first one past the buffer given to the call, so it must
        // keep its fill.
        EXPECT_EQ(buf[c.length], '#');
    }
    // The text is case-sensitive: the same address in another case gives another identifier.
    EXPECT_NE(full, oracle::hash_text("secret", "user@example.com"));

    // A different secret gives a different identifier for the same text.
    Handle other = oracle::open("another");
    std::array<char, 29> a, b;
    srs_generate_unique_id(h.get(), "x", a.data(), a.size());
    srs_generate_unique_id(other.get(), "x", b.data(), b.size());
    EXPECT_STRNE(a.data(), b.data());
}

TEST(UniqueId, Errors) {
    Handle h = oracle::open("secret");
    std::array<char, 4> buf{'#', '#', '#', '#'};
    // A null handle is checked first, then a null text, then a zero length.
    EXPECT_EQ(srs_generate_unique_id(nullptr, "x", buf.data(), 4), SRS_BAD_HANDLE);
    EXPECT_EQ(srs_generate_unique_id(h.get(), nullptr, buf.data(), 4), SRS_BAD_PARAMETER);
    EXPECT_EQ(srs_generate_unique_id(h.get(), "x", buf.data(), 0), SRS_BAD_PARAMETER);
    // None of the refused calls wrote to the buffer.
    EXPECT_EQ(std::string(buf.data(), 4), "####");
}

} // namespace
