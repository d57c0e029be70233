// The hash token (digest under one secret, verification against every
// secret) and the two-character day stamp. Expected hashes come from
// OpenSSL through oracle.h.
#include "librewrite.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// The stamp alphabet: a 5-bit value v is written as kBase32[v], so 0 is 'A', 25 is 'Z' and 26 to
// 31 are '2' to '7'.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Seconds per day, used to turn day numbers into time_t values and back.
constexpr std::time_t kDay = 86400;

// Only ASCII letters count, because only their case can be flipped and still match.
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// XOR with 0x20 swaps the case of an ASCII letter. For other characters it gives some unrelated
// byte: '1' (0x31) becomes 0x11 and '+' (0x2B) becomes 0x0B.
char flip_case(char c) {
    return static_cast<char>(c ^ 0x20);
}

// The library's digest under one secret index, written as base64 text.
std::string lib_hash_text(const srs_handle *h, int index, const std::string &data) {
    // 24 bytes filled with 0xA5, so any write by srs__hash past the 20 digest bytes shows in bytes
    // 20 to 23.
    unsigned char digest[24];
    std::memset(digest, 0xA5, sizeof digest);
    // Starting at -1 means a call that never sets the length fails the check for 20.
    int digest_len = -1;
    EXPECT_EQ(srs__hash(h, index, data.data(), static_cast<int>(data.size()), digest, &digest_len),
              SRS_OK);
    EXPECT_EQ(digest_len, 20);
    for (int i = 20; i < 24; ++i)
        EXPECT_EQ(digest[i], 0xA5) << "byte " << i << " written";
    // 20 digest bytes give 7 base64 groups of 4, so 28 characters, the last one a single '='. One
    // more byte holds the terminator.
    char text[29];
    EXPECT_EQ(srs__base64enc(digest, 20, text, sizeof text), SRS_OK);
    return std::string(text);
}

int verify(const srs_handle *h, const std::string &data, const char *hash, int hash_len) {
    return srs__hash_verify(h, data.data(), static_cast<int>(data.size()), hash, hash_len);
}

// Verifies hash text held in a heap block of exactly its length, with no
// terminator after it, so that AddressSanitizer sees any read past it.
int verify_unterminated(const srs_handle *h, const std::string &data, const std::string &hash) {
    // An empty hash still gets a one-byte block so the pointer refers to an allocation. The length
    // passed is 0, and make_unique zeroes that spare byte.
    auto block = std::make_unique<char[]>(hash.size() == 0 ? 1 : hash.size());
    std::memcpy(block.get(), hash.data(), hash.size());
    return verify(h, data, block.get(), static_cast<int>(hash.size()));
}

// The first of "prefix0", "prefix1", ... for which pred holds.
template <class Pred> std::string first_candidate(const std::string &prefix, Pred pred) {
    // After 100000 tries the helper records a non-fatal failure and returns the bare prefix, so
    // the test goes on with a secret that may not meet pred.
    for (int i = 0; i < 100000; ++i) {
        std::string s = prefix + std::to_string(i);
        if (pred(s)) return s;
    }
    ADD_FAILURE() << "no candidate found for " << prefix;
    return prefix;
}

// ---- srs__hash ------------------------------------------------------------

TEST(HashTokenDigest, EachSecretIndexMatchesOpenSSL) {
    const std::string primary = "primary-key";
    const std::string further0 = "older-key";
    const std::string further1 = "0123456789abcdef0123456789ABCDEF"; // 32 bytes
    // The length 3 passed to srs_add_secret keeps the zero byte and the 'y' after it as part of
    // the key.
    const std::string further2("k\0y", 3);                           // zero byte inside
    auto h = oracle::open(primary);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(srs_add_secret(h.get(), further0.data(), 9), SRS_OK);
    ASSERT_EQ(srs_add_secret(h.get(), further1.data(), 32), SRS_OK);
    ASSERT_EQ(srs_add_secret(h.get(), further2.data(), 3), SRS_OK);
    // secret_count counts only the further secrets. The primary is held separately.
    ASSERT_EQ(h->secret_count, 3);

    struct Case {
        int index;
        const std::string &key;
    };
    // Every index outside 0 to secret_count − 1 must select the primary. That includes -2, INT_MIN
    // and INT_MAX, as well as -1 and 3, which sits exactly at the count.
    const Case cases[] = {
        {-1, primary}, {-2, primary},      {INT_MIN, primary}, {3, primary}, // 3 == count
        {4, primary},  {INT_MAX, primary}, {0, further0},      {1, further1}, {2, further2},
    };
    // The data covers empty input, zero bytes inside, and 200 bytes, longer than one SHA-1 block.
    const std::string datas[] = {
        "", "example.com", "tbexample.comuser", std::string("a\0b\0c", 5), std::string(200, 'x'),
    };
    for (const Case &c : cases)
        for (const std::string &data : datas) {
            SCOPED_TRACE(testing::Message() << "index " << c.index << " data size " << data.size());
            EXPECT_EQ(lib_hash_text(h.get(), c.index, data), oracle::hash_text(c.key, data));
        }
}

TEST(HashTokenDigest, OnlyLenBytesOfDataCount) {
    auto h = oracle::open("secret");
    ASSERT_NE(h, nullptr);
    const std::string data = "abcdefXYZ";
    unsigned char digest[20];
    int digest_len = 0;
    // Length 6 is passed, so only "abcdef" is hashed and "XYZ" must not change the digest.
    ASSERT_EQ(srs__hash(h.get(), -1, data.data(), 6, digest, &digest_len), SRS_OK);
    char text[29];
    ASSERT_EQ(srs__base64enc(digest, 20, text, sizeof text), SRS_OK);
    EXPECT_EQ(std::string(text), oracle::hash_text("secret", "abcdef"));

    // No further secret: index 0 is out of range and names the primary.
    EXPECT_EQ(lib_hash_text(h.get(), 0, "abcdef"), oracle::hash_text("secret", "abcdef"));
}

// ---- srs__hash_verify -----------------------------------------------------

class HashTokenVerify : public testing::Test {
  protected:
    void SetUp() override {
        // The test asserts hash_min is 1 after this open, which lets every hash length from 1 up
        // be accepted.
        h = oracle::open(secret, 0, 6, 1);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->hash_min, 1u);
        text = oracle::hash_text(secret, data);
        // The full text is 28 characters: 27 that carry the digest and one '=' of padding.
        ASSERT_EQ(text.size(), 28u);
        ASSERT_EQ(text[27], '=');
    }

    const std::string secret = "verify-secret";
    const std::string data = "tbexample.comalice";
    oracle::Handle h;
    std::string text; // 28 characters, the last '='
};

TEST_F(HashTokenVerify, EveryExactPrefixMatches) {
    for (int n = 1; n <= 27; ++n) {
        SCOPED_TRACE(testing::Message() << "length " << n);
        // Each prefix sits in a block of exactly its length, so the verifier must stop at hash_len
        // and never read a terminator.
        EXPECT_EQ(verify_unterminated(h.get(), data, text.substr(0, n)), SRS_OK);
    }
    // Inside an address the hash is followed by the separator.
    const std::string address = "SRS0=" + text.substr(0, 6) + "=TB=example.com=alice@fw.example";
    // The pointer skips "SRS0=" and the length is 6. The '=' right after the hash must not be
    // taken as part of it.
    EXPECT_EQ(verify(h.get(), data, address.c_str() + 5, 6), SRS_OK);
}

TEST_F(HashTokenVerify, AgainstTheFullTextAndBeyond) {
    const std::string full = text;                                // with its '='
    const std::string longer = text + "A";                        // 29 characters
    const std::string from_address = text.substr(0, 27) + "A=TB"; // no '=' at 28
    // A zero byte replaces the fourth character, within the 10 characters compared.
    const std::string cut = text.substr(0, 3) + std::string(1, '\0') + text.substr(4);
    struct Case {
        const char *what;
        const std::string &hash;
        int hash_len;
        int expected;
    };
    // Expected outcomes: the full 28-character text is accepted, even with a length that runs onto
    // or past its terminator. Any 29th real character, a 28th character other than '=', or a zero
    // byte inside the compared length is refused.
    const Case cases[] = {
        {"28 chars incl '='", full, 28, SRS_OK},
        {"terminator compared as 29th char", full, 29, SRS_OK},
        {"compare stops at the terminators", full, 40, SRS_OK},
        {"29 chars", longer, 29, SRS_CHECK_FAILED},
        {"28 chars, last not '='", from_address, 28, SRS_CHECK_FAILED},
        {"31 chars from an address", from_address, 31, SRS_CHECK_FAILED},
        {"terminator inside the compared length", cut, 10, SRS_CHECK_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(h.get(), data, c.hash.c_str(), c.hash_len), c.expected);
    }
}

TEST_F(HashTokenVerify, SingleCharacterChanges) {
    // Every position of the 27 hash characters: a letter whose case is
    // flipped still matches (SRS_CASE_BROKEN); any other change fails,
    // including the 0x20 partner of a non-letter, which only a careless
    // case fold would take for the same character.
    const std::string hash = text.substr(0, 27);
    // The counters show that both the letter branch and the non-letter branch ran at least once.
    int letters = 0, others = 0;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const char c = hash[i];
        std::vector<std::pair<char, int>> changes;
        if (is_letter(c)) {
            ++letters;
            changes.push_back({flip_case(c), SRS_CASE_BROKEN});
            // The neighbouring letter stands in for a different character. 'z' and 'Z' step back
            // instead, so the result stays a letter.
            const char other =
                (c == 'z' || c == 'Z') ? static_cast<char>(c - 1) : static_cast<char>(c + 1);
            changes.push_back({other, SRS_CHECK_FAILED});
            changes.push_back({flip_case(other), SRS_CHECK_FAILED});
            changes.push_back({'+', SRS_CHECK_FAILED});
        } else {
            ++others;
            changes.push_back({flip_case(c), SRS_CHECK_FAILED});
            // A non-letter is swapped for another base64 character: '+' and '/' for each other,
            // and a digit for the next digit, with '9' wrapping to '0'.
            if (c == '+')
                changes.push_back({'/', SRS_CHECK_FAILED});
            else if (c == '/')
                changes.push_back({'+', SRS_CHECK_FAILED});
            else
                changes.push_back({c == '9' ? '0' : static_cast<char>(c + 1), SRS_CHECK_FAILED});
            changes.push_back({'A', SRS_CHECK_FAILED});
        }
        // Each change is made on a fresh copy, so exactly one position differs from the true hash.
        for (const auto &[ch, expected] : changes) {
            std::string mutated = hash;
            mutated[i] = ch;
            SCOPED_TRACE(testing::Message()
                         << "position " << i << ": '" << c << "' -> '" << ch << "'");
            EXPECT_EQ(verify_unterminated(h.get(), data, mutated), expected);
        }
    }
    EXPECT_GT(letters, 0);
    EXPECT_GT(others, 0) << "hash text has no digit, '+' or '/': pick other data";
}

TEST_F(HashTokenVerify, WholeTextCaseFolded) {
    const std::string hash = text.substr(0, 27);
    std::string upper = hash;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // These guards make sure each fold really changes the text. A hash with no lowercase or no
    // uppercase letters would otherwise test nothing.
    ASSERT_NE(oracle::lower(hash), hash);
    ASSERT_NE(upper, hash);
    EXPECT_EQ(verify_unterminated(h.get(), data, oracle::lower(hash)), SRS_CASE_BROKEN);
    EXPECT_EQ(verify_unterminated(h.get(), data, upper), SRS_CASE_BROKEN);
    // The data counts as given, byte for byte.
    const std::string other = "TBexample.comalice";
    // The guard makes sure the two six-character prefixes differ, so the refusal comes from the
    // data being hashed as given.
    ASSERT_NE(oracle::hash_text(secret, other).substr(0, 6), hash.substr(0, 6));
    EXPECT_EQ(verify_unterminated(h.get(), other, hash.substr(0, 6)), SRS_CHECK_FAILED);
}

TEST_F(HashTokenVerify, LengthAgainstHashMin) {
    struct Case {
        uint32_t hash_min;
        int hash_len;
        bool right_chars;
        int expected;
    };
    // Expected rules: a length below hash_min gives SRS_HASH_TOO_SHORT even for wrong characters.
    // With hash_min 0, a length of 0 passes with nothing compared. A negative length fails the
    // check. A length above 6 is still compared in full.
    const Case cases[] = {
        {6, 5, true, SRS_HASH_TOO_SHORT},
        {6, 1, true, SRS_HASH_TOO_SHORT},
        {6, 0, true, SRS_HASH_TOO_SHORT},
        {6, 5, false, SRS_HASH_TOO_SHORT},
        {6, 6, true, SRS_OK},
        {6, 6, false, SRS_CHECK_FAILED},
        {6, 10, true, SRS_OK},
        {6, 27, true, SRS_OK}, // beyond hash_length 6
        {8, 7, true, SRS_HASH_TOO_SHORT},
        {8, 8, true, SRS_OK},
        {28, 27, true, SRS_HASH_TOO_SHORT},
        {1, 1, true, SRS_OK},
        {0, 0, true, SRS_OK},
        {0, 0, false, SRS_OK}, // nothing compared
        {0, -1, true, SRS_CHECK_FAILED},
        {6, -1, true, SRS_CHECK_FAILED},
        {6, INT_MIN, true, SRS_CHECK_FAILED},
    };
    std::string wrong = text.substr(0, 27);
    // The first character becomes '0' or '1', whichever differs from it. Both are base64
    // characters but not letters, so no case fold can make it match.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "hash_min " << c.hash_min << " length " << c.hash_len
                                        << (c.right_chars ? " right" : " wrong"));
        // hash_min is changed directly on the handle between cases.
        h->hash_min = c.hash_min;
        // Both strings are terminated, so lengths 28 and above stop at the terminator and do not
        // run off the buffer.
        const std::string &hash = c.right_chars ? text : wrong;
        EXPECT_EQ(verify(h.get(), data, hash.c_str(), c.hash_len), c.expected);
    }

    // Too short is decided before anything is read or hashed.
    h->hash_min = 6;
    // Null pointers with length 5, below hash_min 6, must return SRS_HASH_TOO_SHORT without
    // dereferencing the data or the hash.
    EXPECT_EQ(srs__hash_verify(h.get(), nullptr, 10, nullptr, 5), SRS_HASH_TOO_SHORT);
}

TEST(HashTokenVerifySecrets, FurtherSecretsAreTried) {
    const std::string data = "tbexample.combob";
    auto h = oracle::open("current", 0, 6, 6);
    ASSERT_NE(h, nullptr);
    const std::string by_old = oracle::hash_text("retired", data).substr(0, 6);
    const std::string by_older = oracle::hash_text("long-retired", data).substr(0, 6);
    const std::string by_current = oracle::hash_text("current", data).substr(0, 6);
    const std::string by_stranger = oracle::hash_text("stranger", data).substr(0, 6);
    ASSERT_NE(by_old, by_current);
    // by_older must hold an uppercase letter, so its lowered form really differs and the fold case
    // below can only pass through case-insensitive matching.
    ASSERT_NE(oracle::lower(by_older), by_older);

    EXPECT_EQ(verify_unterminated(h.get(), data, by_current), SRS_OK);
    // Before the further secrets are added, a hash made with one of them is refused.
    EXPECT_EQ(verify_unterminated(h.get(), data, by_old), SRS_CHECK_FAILED);

    ASSERT_EQ(srs_add_secret(h.get(), "retired", 7), SRS_OK);
    ASSERT_EQ(srs_add_secret(h.get(), "long-retired", 12), SRS_OK);
    struct Case {
        const std::string &hash;
        bool fold;
        int expected;
    };
    const Case cases[] = {
        {by_current, false, SRS_OK},       {by_old, false, SRS_OK},
        {by_older, false, SRS_OK},         {by_stranger, false, SRS_CHECK_FAILED},
        {by_older, true, SRS_CASE_BROKEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        EXPECT_EQ(verify_unterminated(h.get(), data, c.fold ? oracle::lower(c.hash) : c.hash),
                  c.expected);
    }
}

TEST(HashTokenVerifySecrets, FirstSecretMatchingEitherWayDecides) {
    // One-character hashes, with secrets searched so that one matches only
    // with case ignored and another matches exactly.
    const std::string data = "tbexample.comcarol";
    // The primary is chosen so that its first hash character is a letter whose case can be
    // flipped.
    const std::string primary = first_candidate(
        "primary-", [&](const std::string &s) { return is_letter(oracle::hash_text(s, data)[0]); });
    const char p = oracle::hash_text(primary, data)[0];
    const std::string hash(1, flip_case(p)); // the primary's first char, case flipped
    // exact's hash starts with the flipped character, so it matches the one-character hash
    // exactly. folded's starts with p, so it matches only when case is ignored. neither matches
    // either way.
    const std::string exact = first_candidate(
        "exact-", [&](const std::string &s) { return oracle::hash_text(s, data)[0] == hash[0]; });
    const std::string folded = first_candidate(
        "folded-", [&](const std::string &s) { return oracle::hash_text(s, data)[0] == p; });
    const std::string neither = first_candidate("neither-", [&](const std::string &s) {
        const char c = oracle::hash_text(s, data)[0];
        return c != p && c != hash[0];
    });

    struct Case {
        const char *what;
        std::vector<std::string> secrets; // primary first
        int expected;
    };
    // Secrets are tried in order, primary first. The first one that matches either way decides the
    // outcome: exactly gives SRS_OK, case-folded gives SRS_CASE_BROKEN. A later exact match does
    // not override an earlier folded one.
    const Case cases[] = {
        {"primary folded, further exact", {primary, exact}, SRS_CASE_BROKEN},
        {"further folded before further exact", {neither, folded, exact}, SRS_CASE_BROKEN},
        {"further exact before further folded", {neither, exact, folded}, SRS_OK},
        {"primary exact, further folded", {exact, folded}, SRS_OK},
        {"only folded", {neither, primary}, SRS_CASE_BROKEN},
        {"none", {neither}, SRS_CHECK_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The same open arguments as the fixture, which asserts hash_min 1, so a one-character
        // hash is long enough.
        auto h = oracle::open(c.secrets[0], 0, 6, 1);
        ASSERT_NE(h, nullptr);
        for (std::size_t i = 1; i < c.secrets.size(); ++i)
            ASSERT_EQ(srs_add_secret(h.get(), c.secrets[i].data(),
                                     static_cast<uint32_t>(c.secrets[i].size())),
                      SRS_OK);
        EXPECT_EQ(verify_unterminated(h.get(), data, hash), c.expected);
    }
}

// ---- Key states ----------------------------------------------------------

// Every secret the handle holds now: the primary first.
std::vector<std::string> secrets_of(const srs_handle *h) {
    // Explicit lengths keep zero bytes inside secrets. The order is the primary, then the further
    // secrets in array order.
    std::vector<std::string> out{std::string(h->secret, h->secret_len)};
    for (int i = 0; i < h->secret_count; ++i)
        out.emplace_back(h->secrets[i].secret, h->secrets[i].secret_len);
    return out;
}

// The handle hashes, identifies and verifies with exactly the secrets it
// holds now, as OpenSSL computes them; a hash made with a secret it no
// longer holds is refused.
void expect_current(srs_handle *h, const std::vector<std::string> &retired) {
    const std::string data = "tbexample.comalice";
    const std::vector<std::string> secrets = secrets_of(h);
    // Index -1 names the primary, so secrets[index + 1] lines up the handle's index with the list
    // from secrets_of.
    for (int index = -1; index < h->secret_count; ++index) {
        const std::string &secret = secrets[static_cast<std::size_t>(index + 1)];
        SCOPED_TRACE(testing::Message() << "index " << index << " secret " << secret);
        const std::string text = oracle::hash_text(secret, data);
        EXPECT_EQ(lib_hash_text(h, index, data), text);
        // An 8-character prefix of each secret's hash must verify.
        EXPECT_EQ(verify_unterminated(h, data, text.substr(0, 8)), SRS_OK);
    }
    char id[29];
    // The unique id must equal the full 28-character hash text of the data under the primary
    // secret.
    ASSERT_EQ(srs_generate_unique_id(h, data.c_str(), id, sizeof id), SRS_OK);
    EXPECT_EQ(std::string(id), oracle::hash_text(secrets[0], data));
    for (const std::string &old : retired)
        EXPECT_EQ(verify_unterminated(h, data, oracle::hash_text(old, data).substr(0, 8)),
                  SRS_CHECK_FAILED)
            << "still accepts " << old;
}

TEST(HashTokenKeyStates, FollowTheSecretsAsTheyAreNow) {
    auto h = oracle::open("primary-secret", 0, 6, 8);
    ASSERT_NE(h, nullptr);
    char out[256];
    // 200 forwards come before any secret is added, so the handle is already in use when its
    // secrets change.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(srs_forward(h.get(), "user@example.com", "fwd.example", out, sizeof out), SRS_OK);

    // Added after many rewrites, across both growths of the arrays.
    for (int i = 0; i < 17; ++i) {
        const std::string s = "further-secret-" + std::to_string(i);
        ASSERT_EQ(srs_add_secret(h.get(), s.data(), static_cast<uint32_t>(s.size())), SRS_OK);
    }
    expect_current(h.get(), {"stranger"});

    // Changed in place, bytes and lengths: the reading calls use the secret
    // as it is now, before and after a setter stores its states anew.
    const struct {
        const char *what;
        int index; // -1 the primary
        std::string secret;
    } changes[] = {
        {"primary bytes", -1, "PRIMARY-secret"},
        {"primary shorter", -1, "PRIMARY"},
        {"primary to 32 bytes", -1, "0123456789abcdef0123456789abcdef"},
        {"first further bytes", 0, "further-secret-X"},
        {"ninth further shorter", 8, "f8"},
        {"last further, a zero byte inside", 16, std::string("la\0st", 5)},
    };
    std::vector<std::string> retired{"stranger"};
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        // The secret bytes and length are overwritten in the handle's own storage, without any
        // library call.
        char *bytes = c.index < 0 ? h->secret : h->secrets[c.index].secret;
        uint32_t &len = c.index < 0 ? h->secret_len : h->secrets[c.index].secret_len;
        // The old secret is saved before being overwritten, so expect_current can check that
        // hashes made with it are refused.
        retired.emplace_back(bytes, len);
        std::memcpy(bytes, c.secret.data(), c.secret.size());
        len = static_cast<uint32_t>(c.secret.size());
        expect_current(h.get(), retired);
        // The handle's own separator is passed back, so only the setter's side effects on stored
        // state can matter.
        ASSERT_EQ(srs_set_separator(h.get(), h->separator), SRS_OK);
        expect_current(h.get(), retired);
    }

    // Removed by close: a handle opened next, likely in the same memory,
    // holds only its own secret.
    retired = secrets_of(h.get());
    h.reset();
    h = oracle::open("next-secret", 0, 6, 8);
    ASSERT_NE(h, nullptr);
    expect_current(h.get(), retired);
}

// ---- srs_timestamp_create -------------------------------------------------

std::string create(std::time_t t) {
    // Four '#' markers with no terminator: only the first two bytes may be written.
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(srs_timestamp_create(t, out), SRS_OK);
    EXPECT_EQ(out[2], '#') << "wrote past the two stamp characters";
    EXPECT_EQ(out[3], '#');
    return std::string(out, 2);
}

TEST(TimestampCreate, KnownDays) {
    struct Case {
        long long day;
        const char *stamp;
    };
    // The stamp is the day number mod 1024, written as two base32 characters, high 5 bits first.
    // 609 = 19·32 + 1 gives 'T','B'. 1023 = 31·32 + 31 gives "77". 26 gives "A2".
    const Case cases[] = {
        {0, "AA"},
        {1, "AB"},
        {25, "AZ"},
        {26, "A2"},
        {31, "A7"},
        {32, "BA"},
        {609, "TB"},
        {1023, "77"},
        {1024, "AA"},
        {1024 + 609, "TB"},
        {20 * 1024 + 609, "TB"},
        {(1LL << 31) + 609, "TB"},
        {(1LL << 40) + 1023, "77"},
    };
    for (const Case &c : cases)
        for (const std::time_t offset : {std::time_t{0}, kDay / 2, kDay - 1}) {
            const std::time_t t = static_cast<std::time_t>(c.day) * kDay + offset;
            SCOPED_TRACE(testing::Message() << "day " << c.day << " + " << offset << " s");
            EXPECT_EQ(create(t), c.stamp);
        }
    // Days count toward zero before 1970.
    EXPECT_EQ(create(-1), "AA");
    EXPECT_EQ(create(-(kDay - 1)), "AA");
    // Time −kDay is day −1, which wraps to 1023 and gives "77".
    EXPECT_EQ(create(-kDay), "77");
}

TEST(TimestampCreate, AgreesWithOracleOverTwoCycles) {
    // 2048 days span two full 1024-day cycles of the stamp.
    for (long long day = 0; day < 2048; ++day)
        for (const std::time_t offset : {std::time_t{0}, std::time_t{1}, kDay - 1}) {
            const std::time_t t = static_cast<std::time_t>(day) * kDay + offset;
            ASSERT_EQ(create(t), oracle::stamp(t)) << "time " << t;
        }
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(create(now), oracle::stamp(now));
}

// ---- srs_timestamp_check --------------------------------------------------

std::string stamp_of_value(unsigned value) {
    // This is the reverse of the stamp encoding: bits 5 to 9 give the first character and bits 0
    // to 4 the second. Value 609 gives "TB".
    return {kBase32[(value >> 5) & 31], kBase32[value & 31]};
}

int check(const srs_handle *h, const std::string &stamp, std::time_t now) {
    // Exactly two bytes on the heap: the check must not look further.
    auto block = std::make_unique<char[]>(2);
    // Only the two stamp characters are copied. No terminator follows them in the block.
    std::memcpy(block.get(), stamp.data(), 2);
    return srs_timestamp_check(h, block.get(), now);
}

TEST(TimestampCheck, WindowOverEveryValue) {
    struct Case {
        long long day;
        uint32_t max_age;
    };
    // The expected window is (today − value) mod 1024 ≤ max_age mod 1024. On day 5 with window 31,
    // values 998 to 1023 and 0 to 5 pass, since (5 − 998 + 1024) % 1024 = 31.
    const Case cases[] = {
        {20 * 1024 + 609, 31},
        {20 * 1024 + 5, 31},
        {5, 31}, // day < max_age: wraps
        {20 * 1024, 31},
        {20 * 1024 + 1023, 31},
        {20 * 1024 + 609, 0},
        {20 * 1024 + 609, 1},
        {20 * 1024 + 609, 100},
        {20 * 1024 + 609, 1023},
        {20 * 1024 + 609, 1024},
        {20 * 1024 + 609, 1024 + 31},
        {20 * 1024 + 5, 0xFFFFFFFFu},
        {20 * 1024 + 5, 0xFFFFFC00u}, // ≡ 1023, ≡ 0
    };
    auto h = oracle::open("secret");
    ASSERT_NE(h, nullptr);
    for (const Case &c : cases) {
        h->max_age = c.max_age;
        const unsigned today = static_cast<unsigned>(c.day % 1024);
        // max_age counts only mod 1024: 1024 + 31 gives 31, 0xFFFFFFFF gives 1023 and 0xFFFFFC00
        // gives 0.
        const unsigned window = c.max_age % 1024;
        unsigned accepted = 0;
        for (const std::time_t offset : {std::time_t{0}, kDay - 1}) {
            const std::time_t now = static_cast<std::time_t>(c.day) * kDay + offset;
            for (unsigned value = 0; value < 1024; ++value) {
                const bool valid = (today - value + 1024) % 1024 <= window;
                const int expected = valid ? SRS_OK : SRS_CHECK_FAILED;
                const std::string upper = stamp_of_value(value);
                SCOPED_TRACE(testing::Message() << "day " << c.day << " max_age " << c.max_age
                                                << " value " << value << " " << upper);
                ASSERT_EQ(check(h.get(), upper, now), expected);
                // The lowercase form of every stamp must give the same result.
                ASSERT_EQ(check(h.get(), oracle::lower(upper), now), expected);
                accepted += valid ? 1 : 0;
            }
        }
        // Each offset accepts window + 1 values, and there are two offsets. Window 31 gives 64 and
        // window 1023 gives all 2048.
        EXPECT_EQ(accepted, 2 * (window + 1));
    }
}

TEST(TimestampCheck, WindowEdges) {
    auto h = oracle::open("secret");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->max_age, 31u);
    struct Case {
        long long day;
        unsigned value;
        int expected;
    };
    const Case cases[] = {
        {20 * 1024 + 609, 609, SRS_OK},
        {20 * 1024 + 609, 578, SRS_OK},
        {20 * 1024 + 609, 577, SRS_CHECK_FAILED},
        {20 * 1024 + 609, 610, SRS_CHECK_FAILED},
        {20 * 1024 + 5, 998, SRS_OK},
        {20 * 1024 + 5, 1023, SRS_OK},
        {20 * 1024 + 5, 0, SRS_OK},
        {20 * 1024 + 5, 5, SRS_OK},
        {20 * 1024 + 5, 997, SRS_CHECK_FAILED},
        {20 * 1024 + 5, 6, SRS_CHECK_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "day " << c.day << " value " << c.value);
        // The check time is 3600 s into the day, so any second of the day must give the same
        // result.
        EXPECT_EQ(check(h.get(), stamp_of_value(c.value), c.day * kDay + 3600), c.expected);
    }
    EXPECT_EQ(stamp_of_value(609), "TB");
    // Lowercase and mixed-case stamps are accepted.
    EXPECT_EQ(check(h.get(), "tb", (20 * 1024 + 609) * kDay), SRS_OK);
    EXPECT_EQ(check(h.get(), "tB", (20 * 1024 + 609) * kDay), SRS_OK);
    // "tc" is 19·32 + 2 = 610, one day after today, so it is refused.
    EXPECT_EQ(check(h.get(), "tc", (20 * 1024 + 609) * kDay), SRS_CHECK_FAILED);
}

TEST(TimestampCheck, StampsMadeDaysAgo) {
    auto h = oracle::open("secret");
    ASSERT_NE(h, nullptr);
    const std::time_t now = std::time(nullptr);
    struct Case {
        uint32_t max_age;
        long long days_ago;
        int expected;
    };
    const Case cases[] = {
        {31, 0, SRS_OK},
        {31, 31, SRS_OK},
        {31, 32, SRS_CHECK_FAILED},
        {31, -1, SRS_CHECK_FAILED},
        {31, 1024, SRS_OK},
        {31, 1024 + 31, SRS_OK},
        {31, 1024 + 32, SRS_CHECK_FAILED},
        {0, 0, SRS_OK},
        {0, 1, SRS_CHECK_FAILED},
        {0, -1, SRS_CHECK_FAILED},
        {1024, 0, SRS_OK},
        {1024, 1, SRS_CHECK_FAILED},
        {1024, 1023, SRS_CHECK_FAILED},
        {1024 + 31, 31, SRS_OK},
        {1024 + 31, 32, SRS_CHECK_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "max_age " << c.max_age << " days ago " << c.days_ago);
        h->max_age = c.max_age;
        // The stamp is made by the oracle for a time days_ago before now. A negative value means a
        // stamp from a future day.
        const std::string stamp = oracle::stamp(now - static_cast<std::time_t>(c.days_ago) * kDay);
        EXPECT_EQ(check(h.get(), stamp, now), c.expected);
    }
}

TEST(TimestampCheck, CharactersOutsideTheAlphabet) {
    // With a window of 1023 days every well-formed stamp is valid, so a
    // character taken for some value would give 0 instead of 259.
    auto h = oracle::open("secret");
    ASSERT_NE(h, nullptr);
    h->max_age = 1023;
    const std::time_t now = (20 * 1024 + 609) * kDay;
    // Every byte value is tried in each position. Only 'A' to 'Z', 'a' to 'z' and '2' to '7' are
    // accepted. '0', '1', '8' and '9' must give SRS_BAD_CHARACTER.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool valid =
            (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '2' && b <= '7');
        const int expected = valid ? SRS_OK : SRS_BAD_CHARACTER;
        SCOPED_TRACE(testing::Message() << "byte " << b);
        EXPECT_EQ(check(h.get(), std::string{c, 'A'}, now), expected);
        EXPECT_EQ(check(h.get(), std::string{'7', c}, now), expected);
    }
}

TEST(TimestampCheck, BadFirstCharacterStopsTheRead) {
    auto h = oracle::open("secret");
    ASSERT_NE(h, nullptr);
    const std::time_t now = (20 * 1024 + 609) * kDay;
    // These bytes are outside the alphabet. Two of them have the top bit set, which makes them
    // negative where char is signed.
    for (const char first : {'\0', '0', '=', '\x80', '\xC1'}) {
        SCOPED_TRACE(testing::Message() << "byte " << (static_cast<int>(first) & 0xFF));
        // A one-byte block means that reading the second character after a bad first one would go
        // past the allocation.
        auto block = std::make_unique<char[]>(1); // no second byte to read
        block[0] = first;
        EXPECT_EQ(srs_timestamp_check(h.get(), block.get(), now), SRS_BAD_CHARACTER);
    }
    // A third character is never looked at.
    for (const char *stamp : {"TB", "TB=", "TB0", "TB\x80"})
        EXPECT_EQ(srs_timestamp_check(h.get(), stamp, now), SRS_OK) << stamp;
}

} // namespace
