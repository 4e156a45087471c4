/*
 * Checks Ed25519 key derivation, signing, single verification and batch verification. Known RFC
 * 8032 vectors come first, then random inputs compared with OpenSSL, then input that must be
 * refused: altered signatures, S values outside the allowed range, and keys that are not curve
 * points. The two sides report success differently: the ed25519 functions for signing and
 * verifying return 0 for good and -1 for a refused signature, while the OpenSSL verify helper
 * returns 1 for good.
 */
#include "as/vantor/server/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "as/vantor/server/crypto/crypto_random.h"
#include "tests/as/vantor/server/crypto/openssl_oracle_support.h"
#include "tests/support/hex.h"

namespace {

using test_support::from_hex;
using test_support::to_hex;

using key32 = std::array<uint8_t, 32>;
using sig64 = std::array<uint8_t, 64>;

// All fields are hex text. A signature is 64 bytes: R in bytes 0 to 31, then the scalar S, low
// byte first, in bytes 32 to 63.
struct rfc8032_case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const rfc8032_case rfc_cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
     "be24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
     "2aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
     "d28dc027beceea1ec40a"},
};

template <size_t n>
std::array<uint8_t, n> arr(std::string_view hex) {
    const auto v = from_hex(hex);
    std::array<uint8_t, n> a{};
    // A wrong length is reported, and the copy below is capped at the shorter size, so it neither
    // reads nor writes out of bounds; missing bytes stay zero.
    EXPECT_EQ(v.size(), n);
    std::memcpy(a.data(), v.data(), std::min(n, v.size()));
    return a;
}

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& c : rfc_cases) {
        const key32 seed = arr<32>(c.seed);
        const auto msg = from_hex(c.message);
        key32 pub{};
        ASSERT_EQ(ed25519_public_key(seed.data(), pub.data()), 0);
        EXPECT_EQ(to_hex(pub.data(), 32), c.public_key);
        sig64 sig{};
        // Signing takes the public key beside the seed, because the key is hashed into the
        // signature.
        ASSERT_EQ(ed25519_sign(msg.data(), msg.size(), seed.data(), pub.data(), sig.data()), 0);
        EXPECT_EQ(to_hex(sig.data(), 64), c.signature);
        EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), pub.data(), sig.data()), 0);
        // A changed message or a changed signature fails.
        std::vector<uint8_t> other = msg;
        // Even a zero byte must count: for the first vector the message goes from empty to one
        // byte long.
        other.push_back(0);
        EXPECT_EQ(ed25519_verify(other.data(), other.size(), pub.data(), sig.data()), -1);
        // Positions 0 and 31 are the two ends of R; 32 and 62 lie in S.
        for (int at : {0, 31, 32, 62}) {
            sig64 bad = sig;
            bad[at] ^= 0x01;
            EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), pub.data(), bad.data()), -1) << at;
        }
    }
}

TEST(Ed25519, MatchesOpenSslOnRandomInputs) {
    for (int i = 0; i < 100; ++i) {
        key32 seed{}, ours{}, theirs{};
        ASSERT_TRUE(crypto_random_bytes(seed.data(), 32));
        // Lengths run from 0 to 693 in steps of 7, so messages end at many offsets within
        // SHA-512's 128-byte blocks.
        std::vector<uint8_t> msg(static_cast<size_t>(i * 7));
        ASSERT_TRUE(crypto_random_bytes(msg.data(), msg.size()));
        ASSERT_EQ(ed25519_public_key(seed.data(), ours.data()), 0);
        ASSERT_TRUE(ossl_ed25519_public_key(seed.data(), theirs.data()));
        ASSERT_EQ(ours, theirs);

        sig64 sig_ours{}, sig_theirs{};
        ASSERT_EQ(ed25519_sign(msg.data(), msg.size(), seed.data(), ours.data(), sig_ours.data()), 0);
        ASSERT_TRUE(ossl_ed25519_sign(msg.data(), msg.size(), seed.data(), sig_theirs.data()));
        // Ed25519 signatures are deterministic, so two correct implementations must agree byte for
        // byte.
        ASSERT_EQ(to_hex(sig_ours.data(), 64), to_hex(sig_theirs.data(), 64));
        ASSERT_EQ(ed25519_verify(msg.data(), msg.size(), ours.data(), sig_ours.data()), 0);
        ASSERT_EQ(ossl_ed25519_verify(msg.data(), msg.size(), ours.data(), sig_ours.data()), 1);

        // Both refuse the same tampered signature.
        sig64 bad = sig_ours;
        // The damaged byte walks through the whole signature while the bit cycles through 0 to 4;
        // for i = 70 it is bit 0 of byte 6.
        bad[static_cast<size_t>(i % 64)] ^= static_cast<uint8_t>(1u << (i % 5));
        // Each result is turned into accepted or refused by its own convention before the two are
        // compared.
        EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), ours.data(), bad.data()) == 0,
                  ossl_ed25519_verify(msg.data(), msg.size(), ours.data(), bad.data()) == 1);
    }
}

TEST(Ed25519, SignatureWithForeignPublicKeyVerifiesUnderNeither) {
    key32 seed{}, pub{}, other_seed{}, other_pub{};
    ASSERT_TRUE(ed25519_make_key_pair(seed.data(), pub.data()));
    ASSERT_TRUE(ed25519_make_key_pair(other_seed.data(), other_pub.data()));
    const uint8_t msg[] = {1, 2, 3};
    sig64 sig{};
    // The seed and the public key belong to different pairs. Under pub the verifier hashes a
    // different key than the signer did; under other_pub the hash agrees, but S was made with the
    // wrong secret.
    ASSERT_EQ(ed25519_sign(msg, sizeof msg, seed.data(), other_pub.data(), sig.data()), 0);
    EXPECT_EQ(ed25519_verify(msg, sizeof msg, pub.data(), sig.data()), -1);
    EXPECT_EQ(ed25519_verify(msg, sizeof msg, other_pub.data(), sig.data()), -1);
    // The R half does not depend on the public key; S does.
    sig64 right{};
    // Signs the same message with the matching key as the reference for both halves.
    ed25519_sign(msg, sizeof msg, seed.data(), pub.data(), right.data());
    EXPECT_TRUE(std::equal(sig.begin(), sig.begin() + 32, right.begin()));
    EXPECT_FALSE(std::equal(sig.begin() + 32, sig.end(), right.begin() + 32));
}

// Adds L to the little-endian scalar in place.
void add_order(uint8_t* s) {
    // L is the order of the base point, stored low byte first; the final 0x10 is the 2^252 bit.
    const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Adds byte by byte with carry: 0xff + 0xed = 0x1ec stores 0xec and carries 1. For S below
        // L the sum stays under 2^253, so no carry is lost at the end.
        const unsigned t = s[i] + l[static_cast<size_t>(i)] + carry;
        s[i] = static_cast<uint8_t>(t);
        carry = t >> 8;
    }
}

TEST(Ed25519, RefusesNonCanonicalS) {
    const auto& c = rfc_cases[1];
    const key32 pub = arr<32>(c.public_key);
    const auto msg = from_hex(c.message);
    const sig64 good = arr<64>(c.signature);
    // The untouched signature must pass first; otherwise the refusals below would prove nothing.
    ASSERT_EQ(ed25519_verify(msg.data(), msg.size(), pub.data(), good.data()), 0);

    // S + L is below 2^253 and equals S modulo L: refused all the same.
    sig64 s_plus_l = good;
    add_order(s_plus_l.data() + 32);
    // Confirms that the top three bits are still clear. Here byte 63 goes from 0x00 to 0x10, so a
    // check of those bits alone would let it through and S has to be compared with L itself.
    ASSERT_EQ(s_plus_l[63] & 0xE0, 0);
    EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), pub.data(), s_plus_l.data()), -1);
    EXPECT_EQ(ossl_ed25519_verify(msg.data(), msg.size(), pub.data(), s_plus_l.data()), 0);

    // S = L exactly, and S with any of the three top bits set.
    sig64 s_is_l = good;
    // Adding L to a zeroed S gives exactly L, the smallest value that must be refused.
    std::memset(s_is_l.data() + 32, 0, 32);
    add_order(s_is_l.data() + 32);
    EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), pub.data(), s_is_l.data()), -1);
    // The first three values set one top bit each; 0xff sets them all together.
    for (uint8_t top : {0x20, 0x40, 0x80, 0xff}) {
        sig64 bad = good;
        bad[63] |= top;
        EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), pub.data(), bad.data()), -1) << int(top);
    }
}

TEST(Ed25519, RefusesPublicKeysOffTheCurve) {
    const auto& c = rfc_cases[0];
    // This signature covers the empty message, so the null pointer with length 0 below is the
    // right message and the key is what is wrong.
    const sig64 sig = arr<64>(c.signature);
    // y = 2 has no x on the curve; y = p is not canonical; y = 1 with the sign
    // bit set would need x = 0 to be odd.
    const char* keys[] = {
        "0200000000000000000000000000000000000000000000000000000000000000",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0100000000000000000000000000000000000000000000000000000000000080",
    };
    for (const char* k : keys) {
        const key32 pub = arr<32>(k);
        EXPECT_EQ(ed25519_verify(nullptr, 0, pub.data(), sig.data()), -1) << k;
    }
    int off_curve = 0;
    for (int i = 0; i < 64; ++i) {
        key32 pub{};
        ASSERT_TRUE(crypto_random_bytes(pub.data(), 32));
        const int ossl = ossl_ed25519_verify(nullptr, 0, pub.data(), sig.data());
        // A random key may or may not decode to a point, but the signature was not made for it, so
        // the answer is -1 in both cases.
        EXPECT_EQ(ed25519_verify(nullptr, 0, pub.data(), sig.data()), -1);
        // Counts each key that OpenSSL does not accept, whatever its reason.
        if (ossl != 1) ++off_curve;
    }
    EXPECT_GT(off_curve, 0);
}

// A batch's verdicts are OpenSSL's verdicts item by item; one bad signature
// anywhere makes the batch's answer -1 without hiding the good ones.
TEST(Ed25519, BatchVerdictsAreTheSingleChecksVerdicts) {
    constexpr size_t count = 24;
    std::vector<key32> pubs(count);
    std::vector<sig64> sigs(count);
    std::vector<std::vector<uint8_t>> msgs(count);
    for (size_t i = 0; i < count; ++i) {
        key32 seed{};
        ASSERT_TRUE(ed25519_make_key_pair(seed.data(), pubs[i].data()));
        // Lengths run from 0 to 115, so item 0 has an empty message.
        msgs[i].resize(i * 5);
        ASSERT_TRUE(crypto_random_bytes(msgs[i].data(), msgs[i].size()));
        ASSERT_EQ(ed25519_sign(msgs[i].data(), msgs[i].size(), seed.data(), pubs[i].data(), sigs[i].data()), 0);
    }
    // The items hold bare pointers into the three vectors and are built again for each call, so a
    // later run sees the damage done in between.
    const auto batch = [&](std::vector<int>& results) {
        std::vector<ed25519_signed_message> items;
        for (size_t i = 0; i < count; ++i)
            items.push_back({msgs[i].data(), msgs[i].size(), pubs[i].data(), sigs[i].data()});
        // 7 is neither verdict, so an entry the batch call leaves unwritten stands out.
        results.assign(count, 7);
        return ed25519_verify_batch(items.data(), count, results.data());
    };
    std::vector<int> results;
    EXPECT_EQ(batch(results), 0);
    EXPECT_EQ(results, std::vector<int>(count, 0));

    // Damage: a flipped R bit, S pushed past L, a key swapped with another's,
    // a changed message byte, a key off the curve.
    sigs[3][5] ^= 0x10;
    add_order(sigs[8].data() + 32);
    std::swap(pubs[11], pubs[12]);
    // Item 17 has 85 message bytes, so index 2 exists.
    msgs[17][2] ^= 1;
    pubs[20] = arr<32>("0200000000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(batch(results), -1);
    for (size_t i = 0; i < count; ++i) {
        const bool theirs = ossl_ed25519_verify(msgs[i].data(), msgs[i].size(), pubs[i].data(), sigs[i].data()) == 1;
        // Going item by item shows that undamaged entries keep their good verdict although the
        // batch as a whole failed.
        EXPECT_EQ(results[i] == 0, theirs) << "item " << i;
    }
    // The refused items are 3, 8, 11, 12, 17 and 20.
    EXPECT_EQ(std::count(results.begin(), results.end(), -1), 6);  // the swap breaks two

    // An empty batch counts as good, and its null pointers must not be read.
    EXPECT_EQ(ed25519_verify_batch(nullptr, 0, nullptr), 0);
}

}  // namespace
