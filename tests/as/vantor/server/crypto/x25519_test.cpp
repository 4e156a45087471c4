/*
 * Checks an X25519 implementation against RFC 7748, against OpenSSL and against itself with fresh
 * key pairs. Bit 255 of u counts as part of the number here, while the RFC and OpenSSL mask it, so
 * comparisons with them keep the bit clear or expect another result. Keys are 32-byte
 * little-endian arrays, and x25519_hex turns a successful multiplication into hex for comparing.
 */
#include "as/vantor/server/crypto/x25519.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "as/vantor/server/crypto/crypto_random.h"
#include "tests/as/vantor/server/crypto/openssl_oracle_support.h"
#include "tests/support/hex.h"

namespace {

using test_support::from_hex;
using test_support::to_hex;

using key32 = std::array<uint8_t, 32>;

// Expects exactly 64 hex digits, because the copy takes a fixed 32 bytes.
key32 key_of(std::string_view hex) {
    const auto v = from_hex(hex);
    key32 k{};
    EXPECT_EQ(v.size(), 32u);
    std::memcpy(k.data(), v.data(), 32);
    return k;
}

// Meant for inputs with a non-zero result. The small-order test calls x25519 directly, since a
// zero secret would fail the check here.
std::string x25519_hex(const key32& scalar, const key32& u) {
    key32 out{};
    EXPECT_EQ(x25519(out.data(), scalar.data(), u.data()), x25519_ok);
    return to_hex(out.data(), 32);
}

// The curve's base point, u = 9. The bytes are little-endian, so the 9 goes first.
const key32 nine = [] {
    key32 k{};
    k[0] = 9;
    return k;
}();

TEST(X25519, PublishedVectors) {
    struct {
        const char* scalar;
        const char* u;
        const char* expected;
    } const cases[] = {
        // RFC 7748 section 5.2, first vector.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // Section 5.2, second vector: its u has bit 255 set, which counts here
        // (2^255 = 19 mod p) where the RFC masks it, hence another result.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "d5f33573c9f6b8129483acce1e2534e95d3c41af6b00d0d30437b87cada57e4a"},
    };
    for (const auto& c : cases) EXPECT_EQ(x25519_hex(key_of(c.scalar), key_of(c.u)), c.expected) << c.scalar;
}

TEST(X25519, Rfc7748DiffieHellman) {
    const key32 alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const key32 bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const char* alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const char* bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

    EXPECT_EQ(x25519_hex(alice, nine), alice_pub);
    EXPECT_EQ(x25519_hex(bob, nine), bob_pub);
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(x25519_hex(alice, key_of(bob_pub)), shared);
    EXPECT_EQ(x25519_hex(bob, key_of(alice_pub)), shared);

    key32 out{};
    // The base-point function must agree with a multiplication by the explicit u = 9.
    x25519_base(out.data(), alice.data());
    EXPECT_EQ(to_hex(out.data(), 32), alice_pub);
}

TEST(X25519, TopBitOfUAddsNineteen) {
    // u with bit 255 set equals the value of its low 255 bits plus 19.
    const key32 scalar = key_of("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    // Little-endian: the first byte gives 5 and the last sets bit 255. With p = 2^255 - 19 the
    // value 2^255 + 5 is 19 + 5 = 24 (mod p), which is what plus19 holds.
    key32 high = key_of("0500000000000000000000000000000000000000000000000000000000000080");
    key32 plus19{};
    plus19[0] = 5 + 19;
    EXPECT_EQ(x25519_hex(scalar, high), x25519_hex(scalar, plus19));
    // The top bit with an all-ones body: 2^256 - 1 = 2^255 - 19 + 2^255 + 18 = 0 + 19 + 18 (mod p).
    key32 all{};
    all.fill(0xff);
    key32 thirty_seven{};
    thirty_seven[0] = 37;
    EXPECT_EQ(x25519_hex(scalar, all), x25519_hex(scalar, thirty_seven));
}

// Points of small order give an all-zero shared secret; it is reported, so that
// no session key is derived from it. OpenSSL refuses the same points.
TEST(X25519, LowOrderInputsAreRefused) {
    const key32 scalar = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    struct {
        const char* name;
        const char* u;
        bool openssl;  // below 2^255, where OpenSSL reads u as we do
    } const cases[] = {
        {"0", "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"1", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"order 8 (a)", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", true},
        {"order 8 (b)", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", true},
        {"p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        // 2^256 - 38 = 2 * 2^255 - 38 = 2 * 19 - 38 = 0 (mod p): bit 255 counts.
        {"2^256 - 38", "daffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const auto& c : cases) {
        key32 out;
        // A fill other than zero makes the zeros expected below proof that the refused call wrote
        // the output.
        out.fill(0xA5);
        EXPECT_EQ(x25519(out.data(), scalar.data(), key_of(c.u).data()), x25519_zero_secret) << c.name;
        EXPECT_EQ(to_hex(out.data(), 32), std::string(64, '0')) << c.name;
        key32 theirs{};
        // OpenSSL would mask bit 255 of 2^256 - 38 and read 2^255 - 38 = p - 19, a different
        // point, so that case is left out of the comparison.
        if (c.openssl) {
            EXPECT_FALSE(ossl_x25519(theirs.data(), scalar.data(), key_of(c.u).data())) << c.name;
        }
    }
}

TEST(X25519, MatchesOpenSslOnRandomInputs) {
    for (int i = 0; i < 200; ++i) {
        key32 scalar{}, u{}, ours{}, theirs{}, base{};
        // The scalar goes in as drawn. OpenSSL fixes certain of its bits before multiplying, so
        // the results agree if x25519 treats those bits alike.
        ASSERT_TRUE(crypto_random_bytes(scalar.data(), 32));
        ASSERT_TRUE(crypto_random_bytes(u.data(), 32));
        u[31] &= 0x7f;  // OpenSSL masks the top bit; compare where both agree
        ASSERT_EQ(x25519(ours.data(), scalar.data(), u.data()), 0);
        ASSERT_TRUE(ossl_x25519(theirs.data(), scalar.data(), u.data()));
        // The inputs are random, so the message gives the scalar of a failing round.
        ASSERT_EQ(to_hex(ours.data(), 32), to_hex(theirs.data(), 32)) << "scalar " << to_hex(scalar.data(), 32);

        // OpenSSL with u = 9 is the reference for the base-point function.
        ASSERT_TRUE(ossl_x25519(theirs.data(), scalar.data(), nine.data()));
        x25519_base(base.data(), scalar.data());
        ASSERT_EQ(to_hex(base.data(), 32), to_hex(theirs.data(), 32));
    }
}

TEST(X25519, FreshKeyPairsAgree) {
    key32 a_priv{}, a_pub{}, b_priv{}, b_pub{}, s1{}, s2{};
    ASSERT_TRUE(x25519_make_key_pair(a_priv.data(), a_pub.data()));
    ASSERT_TRUE(x25519_make_key_pair(b_priv.data(), b_pub.data()));
    EXPECT_NE(a_priv, b_priv);
    // The public half of a pair must be the private half times the base point.
    EXPECT_EQ(x25519_hex(a_priv, nine), to_hex(a_pub.data(), 32));
    EXPECT_EQ(x25519(s1.data(), a_priv.data(), b_pub.data()), x25519_ok);
    EXPECT_EQ(x25519(s2.data(), b_priv.data(), a_pub.data()), x25519_ok);
    EXPECT_EQ(s1, s2);
}

}  // namespace
