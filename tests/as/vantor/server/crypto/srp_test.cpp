/*
 * Checks an SRP server and client against each other and against outside references: the RFC 5054
 * vectors, OpenSSL's SRP functions and a Python script. An exchange has a fixed order: the
 * server's start gives salt and B, the client answers with A and M1, the server checks M1 and
 * gives M2, and the client checks M2. The exchange struct packs these steps for the pairing tests,
 * while other tests make the calls themselves to fix private values, feed bad input or change the
 * hash or the group.
 */
#include "as/vantor/server/crypto/srp.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <cstring>
#include <string>
#include <vector>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/ed25519.h"
#include "tests/as/vantor/server/crypto/oracle_support.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

// OpenSSL's SRP helpers serve as a second opinion only; they are deprecated,
// so this file silences the deprecation warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/srp.h>

namespace {

using test_support::from_hex;
using test_support::to_hex;

// Owns one BIGNUM and wipes it on release; a null pointer is fine, as BN_clear_free ignores it.
// Copying is deleted because two holders would free the same number twice. bn_of can still return
// one by value, since C++17 builds the returned temporary in place.
struct bn_holder {
    BIGNUM* n;
    explicit bn_holder(BIGNUM* p) : n(p) {}
    ~bn_holder() { BN_clear_free(n); }
    bn_holder(const bn_holder&) = delete;
    bn_holder& operator=(const bn_holder&) = delete;
};

// Reads the bytes as a big-endian number. Leading zero bytes do not survive: {0x00, 0x05} and
// {0x05} both become 5.
bn_holder bn_of(const std::vector<uint8_t>& bytes) {
    return bn_holder(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Writes the number in its shortest form, without leading zero bytes, so zero has no bytes at all.
// A value that must keep its padded length has to be compared as raw bytes instead.
std::string hex_of(const BIGNUM* n) {
    std::vector<uint8_t> b(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    return to_hex(b);
}

// OpenSSL's view of one exchange, from the same inputs.
struct openssl_view {
    // S_server and S_client are the same secret reached by the two sides' different formulas, so a
    // correct exchange gives equal strings.
    std::string v, A, B, u, S_server, S_client;
};

// Rebuilds the exchange from its private values: x from salt, user and password, the verifier v =
// g^x mod N, then A from a, B from b and v, and u from A and B. S is worked out twice, from the
// server's values and from the client's. OpenSSL's SRP helpers hash with SHA-1, so the results
// compare with an SRP_HASH_SHA1 exchange.
openssl_view openssl_second_opinion(const BIGNUM* N, const BIGNUM* g, const std::string& user,
                                    const std::string& password, const std::vector<uint8_t>& salt,
                                    const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    bn_holder s = bn_of(salt), an = bn_of(a), bn = bn_of(b);
    BN_CTX* ctx = BN_CTX_new();
    bn_holder x(SRP_Calc_x(s.n, user.c_str(), password.c_str()));
    bn_holder v(BN_new());
    BN_mod_exp(v.n, g, x.n, N, ctx);
    BN_CTX_free(ctx);
    bn_holder A(SRP_Calc_A(an.n, N, g));
    bn_holder B(SRP_Calc_B(bn.n, N, g, v.n));
    bn_holder u(SRP_Calc_u(A.n, B.n, N));
    bn_holder Ss(SRP_Calc_server_key(A.n, v.n, u.n, bn.n, N));
    bn_holder Sc(SRP_Calc_client_key(N, B.n, g, x.n, an.n, u.n));
    // The values are matched to the fields by position. As the fields are all strings, a swapped
    // pair would still compile.
    return {hex_of(v.n), hex_of(A.n), hex_of(B.n), hex_of(u.n), hex_of(Ss.n), hex_of(Sc.n)};
}

// Decodes and encodes the constant again, which puts it in the letter case that to_hex uses; the
// string comparisons below depend on that.
std::string upper_strip(std::string_view hex) { return to_hex(from_hex(hex)); }

// K, M1, M2 (and optionally the Pair-Setup ciphertext and tag) from the
// Python oracle.
std::vector<std::string> python_proofs(const srp_server& st, const std::string& A_hex,
                                       const std::string& plaintext_hex = "") {
    // The script takes its arguments by position. It is given the server's own S, so it confirms
    // what is derived from S and not S itself. The server must have been through
    // srp_server_verify, or S would not be there to pass.
    std::vector<std::string> args{"sha1",
                                  hex_of(st.group->N.get()),
                                  hex_of(st.group->g.get()),
                                  st.user,
                                  hex_of(st.s.get()),
                                  A_hex,
                                  hex_of(st.B.get()),
                                  hex_of(st.S.get())};
    if (!plaintext_hex.empty()) args.push_back(plaintext_hex);
    const auto run =
        test_support::run_python_file(test_support::source_path("tests/as/vantor/server/crypto/srp_proofs.py"), args);
    // A failing script is recorded but does not stop the test, so callers assert the number of
    // words before they index the result.
    EXPECT_EQ(run.status, 0) << run.out;
    return words_of(run.out);
}

// RFC 5054, Appendix B.
const char rfc_N[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0E0D5D8E250B98BE4"
    "8E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9A"
    "FD5138FE8376435B9FC61D2FC0EB06E3";
const char rfc_salt[] = "BEB25379D1A8581EB5A727673A2441EE";
const char rfc_v[] =
    "7E273DE8696FFC4F4E337D05B4B375BEB0DDE1569E8FA00A9886D8129BADA1F1822223CA1A605B530E379BA4729FDC59F105B4787E5186F5"
    "C671085A1447B52A48CF1970B4FB6F8400BBF4CEBFBB168152E08AB5EA53D15C1AFF87B2B9DA6E04E058AD51CC72BFC9033B564E26480D78"
    "E955A5E29E7AB245DB2BE315E2099AFB";
const char rfc_a[] = "60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393";
const char rfc_b[] = "E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20";
const char rfc_A[] =
    "61D5E490F6F1B79547B0704C436F523DD0E560F0C64115BB72557EC44352E8903211C04692272D8B2D1A5358A2CF1B6E0BFCF99F921530EC"
    "8E39356179EAE45E42BA92AEACED825171E1E8B9AF6D9C03E1327F44BE087EF06530E69F66615261EEF54073CA11CF5858F0EDFDFE15EFEA"
    "B349EF5D76988A3672FAC47B0769447B";
const char rfc_B[] =
    "BD0C61512C692C0CB6D041FA01BB152D4916A1E77AF46AE105393011BAF38964DC46A0670DD125B95A981652236F99D9B681CBF87837EC99"
    "6C6DA04453728610D0C6DDB58B318885D7D82C7F8DEB75CE7BD4FBAA37089E6F9C6059F388838E7A00030B331EB76840910440B1B27AAEAE"
    "EB4012B7D7665238A8E3FB004B117B58";
const char rfc_u[] = "CE38B9593487DA98554ED47D70A7AE5F462EF019";
const char rfc_S[] =
    "B0DC82BABCF30674AE450C0287745E7990A3381F63B387AAF271A10D233861E359B48220F7C4693C9AE12B0A6F67809F0876E2D013800D6C"
    "41BB59B6D5979B5C00A172B4A2A5903A0BDCAF8A709585EB2AFAFA8F3499B200210DCC1F10EB33943CD67FC88A2F39A4BE5BEC4EC0A3212D"
    "C346D7E474B29EDE8A469FFECA686E5A";

// Both private values are injected, which makes each intermediate value comparable with a
// published one. The RFC's group here has 1024 bits (N is 256 hex digits), so it has to come in as
// a custom group.
TEST(Srp, Rfc5054AppendixBThroughTheCustomGroup) {
    srp_server st;
    srp_server_init(st);
    // Init has already set the default group, so the custom one replaces it afterwards, before the
    // start that computes v and B from it.
    st.group = srp_group_create(SRP_GROUP_CUSTOM, rfc_N, "2");
    ASSERT_TRUE(st.group);
    const auto salt = from_hex(rfc_salt), b = from_hex(rfc_b), a = from_hex(rfc_a);

    const uint8_t *salt_out = nullptr, *B_out = nullptr;
    int salt_len = 0, B_len = 0;
    ASSERT_TRUE(srp_server_start_with(st, "alice", "password123", salt.data(), salt.size(), b.data(), b.size(),
                                      &salt_out, &salt_len, &B_out, &B_len));
    EXPECT_EQ(to_hex(salt_out, static_cast<size_t>(salt_len)), upper_strip(rfc_salt));
    EXPECT_EQ(hex_of(st.v.get()), upper_strip(rfc_v));
    EXPECT_EQ(to_hex(B_out, static_cast<size_t>(B_len)), upper_strip(rfc_B));

    srp_client cl;
    srp_client_init(cl);
    cl.group = srp_group_create(SRP_GROUP_CUSTOM, rfc_N, "2");
    const uint8_t *A_out = nullptr, *M1 = nullptr;
    int A_len = 0, M1_len = 0;
    // The client is fed the salt and B that the server gave out, not the constants, so the
    // hand-over itself is tested.
    ASSERT_TRUE(srp_client_process_challenge_with(cl, "alice", "password123", salt_out, static_cast<size_t>(salt_len),
                                                  B_out, static_cast<size_t>(B_len), a.data(), a.size(), &A_out,
                                                  &A_len, &M1, &M1_len));
    EXPECT_EQ(to_hex(A_out, static_cast<size_t>(A_len)), upper_strip(rfc_A));
    EXPECT_EQ(hex_of(cl.S.get()), upper_strip(rfc_S));

    const uint8_t* M2 = nullptr;
    int M2_len = 0;
    ASSERT_TRUE(srp_server_verify(st, A_out, static_cast<size_t>(A_len), M1, static_cast<size_t>(M1_len), &M2, &M2_len));
    // u and S depend on A, so the server's copies can be compared after it has verified, not after
    // the start.
    EXPECT_EQ(hex_of(st.u.get()), upper_strip(rfc_u));
    EXPECT_EQ(hex_of(st.S.get()), upper_strip(rfc_S));
    ASSERT_EQ(M2_len, 20);
    EXPECT_TRUE(srp_client_verify(cl, M2, 20));

    // K, M1 and M2 as an independent script computes them.
    const auto py = python_proofs(st, upper_strip(rfc_A));
    ASSERT_EQ(py.size(), 3u);
    EXPECT_EQ(to_hex(st.K, static_cast<size_t>(st.K_len)), py[0]);
    // K is two SHA-1 digests long: 2 * 20 = 40 bytes.
    EXPECT_EQ(st.K_len, 40);
    EXPECT_EQ(to_hex(M1, 20), py[1]);
    EXPECT_EQ(to_hex(M2, 20), py[2]);

    // OpenSSL's own SRP arithmetic agrees on every value.
    const auto ossl = openssl_second_opinion(st.group->N.get(), st.group->g.get(), "alice", "password123", salt, a, b);
    EXPECT_EQ(ossl.v, upper_strip(rfc_v));
    EXPECT_EQ(ossl.A, upper_strip(rfc_A));
    EXPECT_EQ(ossl.B, upper_strip(rfc_B));
    EXPECT_EQ(ossl.u, upper_strip(rfc_u));
    EXPECT_EQ(ossl.S_server, upper_strip(rfc_S));
    EXPECT_EQ(ossl.S_client, upper_strip(rfc_S));
}

TEST(Srp, DefaultGroupIsRfc5054Group2048) {
    srp_server st;
    srp_server_init(st);
    ASSERT_TRUE(st.group);
    EXPECT_EQ(st.hash, SRP_HASH_SHA1);
    // The entry belongs to OpenSSL's built-in table, so it is not freed here.
    SRP_gN* gn = SRP_get_default_gN("2048");
    ASSERT_NE(gn, nullptr);
    EXPECT_EQ(BN_cmp(st.group->N.get(), gn->N), 0);
    EXPECT_EQ(BN_cmp(st.group->g.get(), gn->g), 0);
}

// One PIN pairing between our server and our client; private values may be
// given (empty = fresh random ones).
struct exchange {
    srp_server server;
    srp_client client;
    // A copy of the padded 256-byte form, so that tests can send it again, shorten it or look at
    // its first byte.
    std::vector<uint8_t> A;
    // Becomes true when the server has accepted M1 and the client has then accepted M2. It stays
    // false if run stops before the server's check.
    bool ok = false;

    // Runs the four steps once. An empty client_pin means that the client uses the server's PIN.
    // The ASSERT macros need a void function and merely return from this one, so the result
    // travels in ok and callers must look at it.
    void run(const std::string& user, const std::string& pin, const std::vector<uint8_t>& b = {},
             const std::vector<uint8_t>& a = {}, const std::string& client_pin = "") {
        srp_server_init(server);
        srp_client_init(client);
        const uint8_t *salt = nullptr, *B = nullptr;
        int salt_len = 0, B_len = 0;
        // B depends on the verifier, and through it on user, PIN and salt. A b picked for its
        // short B gives that B again under the same three values, so a given b also fixes the salt
        // instead of drawing one.
        bool started = b.empty()
                           ? srp_server_start(server, user, pin, &salt, &salt_len, &B, &B_len)
                           : [&] {
                                 // The salt that private_value_with_short_public() assumes.
                                 const uint8_t s[16] = {0x80};
                                 return srp_server_start_with(server, user, pin, s, 16, b.data(), b.size(), &salt,
                                                              &salt_len, &B, &B_len);
                             }();
        ASSERT_TRUE(started);
        ASSERT_EQ(salt_len, 16);
        ASSERT_EQ(B_len, 256);
        const uint8_t *A_out = nullptr, *M1 = nullptr;
        int A_len = 0, M1_len = 0;
        // The verifier on the server comes from pin in either case; a different client_pin changes
        // the client's side alone.
        const std::string& pw = client_pin.empty() ? pin : client_pin;
        bool answered = a.empty() ? srp_client_process_challenge(client, user, pw, salt, 16, B, 256, &A_out, &A_len,
                                                                 &M1, &M1_len)
                                  : srp_client_process_challenge_with(client, user, pw, salt, 16, B, 256, a.data(),
                                                                      a.size(), &A_out, &A_len, &M1, &M1_len);
        // A client with the wrong PIN gets this far too: it still produces an A and an M1, and the
        // mismatch shows when the server checks M1.
        ASSERT_TRUE(answered);
        ASSERT_EQ(A_len, 256);
        ASSERT_EQ(M1_len, 20);
        A.assign(A_out, A_out + 256);
        const uint8_t* M2 = nullptr;
        int M2_len = 0;
        // The order matters: M2 is the server's answer to an accepted M1, so the client has
        // nothing to check until this succeeds.
        ok = srp_server_verify(server, A_out, 256, M1, 20, &M2, &M2_len);
        if (ok) {
            ASSERT_EQ(M2_len, 20);
            ok = srp_client_verify(client, M2, 20);
        }
    }
};

TEST(Srp, PinPairingEndToEnd) {
    exchange ex;
    ex.run("366B4165DD64AD3A", "3939");
    ASSERT_TRUE(ex.ok);
    EXPECT_TRUE(srp_server_authenticated(ex.server));
    EXPECT_TRUE(srp_client_authenticated(ex.client));
    ASSERT_EQ(ex.server.K_len, 40);
    EXPECT_EQ(0, std::memcmp(ex.server.K, ex.client.K, 40));

    // The server sends its Ed25519 public key; the client reads it back.
    uint8_t seed[32], pk[32], epk[32], tag[16], opened[32];
    ASSERT_TRUE(ed25519_make_key_pair(seed, pk));
    ASSERT_TRUE(pair_setup_encrypt(ex.server, pk, 32, epk, tag));
    ASSERT_TRUE(pair_setup_client_decrypt(ex.client, epk, tag, opened));
    EXPECT_EQ(0, std::memcmp(opened, pk, 32));

    // The client's message goes the other way with the other IV.
    uint8_t cpk[32], cepk[32], ctag[16], copened[32];
    ASSERT_TRUE(crypto_random_bytes(cpk, 32));
    ASSERT_TRUE(pair_setup_client_encrypt(ex.client, cpk, 32, cepk, ctag));
    ASSERT_TRUE(pair_setup_decrypt(ex.server, cepk, ctag, copened));
    EXPECT_EQ(0, std::memcmp(copened, cpk, 32));
    EXPECT_FALSE(pair_setup_decrypt(ex.server, epk, tag, copened));  // the server's own message: wrong IV

    // A wrong tag is refused, and nothing is left in the output.
    uint8_t bad_tag[16];
    std::memcpy(bad_tag, tag, 16);
    // One flipped bit in the last byte is enough to tell whether the comparison covers the tag to
    // its end.
    bad_tag[15] ^= 0x80;
    // The buffer still holds the key from the good decryption. Filling it with 0xAA makes the zero
    // found below proof that the refused call cleared it.
    std::memset(opened, 0xAA, 32);
    EXPECT_FALSE(pair_setup_client_decrypt(ex.client, epk, bad_tag, opened));
    EXPECT_EQ(opened[0], 0);

    // Only 32-byte messages.
    EXPECT_FALSE(pair_setup_encrypt(ex.server, pk, 31, epk, tag));

    // The Python oracle: K, M1, M2 and the Pair-Setup message (IV byte 16 + 2).
    const auto py = python_proofs(ex.server, to_hex(ex.A), to_hex(pk, 32));
    // Passing a plaintext adds the ciphertext and the tag to the usual three words.
    ASSERT_EQ(py.size(), 5u);
    EXPECT_EQ(to_hex(ex.server.K, 40), py[0]);
    EXPECT_EQ(to_hex(ex.server.M1, 20), py[1]);
    EXPECT_EQ(to_hex(ex.server.M2, 20), py[2]);
    // epk and tag must still be those of the first encryption, so this also relies on the refused
    // 31-byte call having left both untouched.
    EXPECT_EQ(to_hex(epk, 32), py[3]);
    EXPECT_EQ(to_hex(tag, 16), py[4]);

    // Compared as numbers: both sides reached the same secret by their own formulas.
    EXPECT_EQ(BN_cmp(ex.server.S.get(), ex.client.S.get()), 0);
}

// Just the client's PIN differs. The server must refuse M1, and must then hold no key that
// pair_setup_encrypt could use.
TEST(Srp, WrongPinFailsAndLeavesNoKey) {
    exchange ex;
    ex.run("user", "1234", {}, {}, "1235");
    EXPECT_FALSE(ex.ok);
    EXPECT_FALSE(srp_server_authenticated(ex.server));
    EXPECT_EQ(ex.server.K_len, 0);
    uint8_t pk[32] = {}, epk[32], tag[16];
    EXPECT_FALSE(pair_setup_encrypt(ex.server, pk, 32, epk, tag));
}

// Draws private values until g^x mod N has a leading zero byte (about one in
// 256), so that the padded forms matter.
std::vector<uint8_t> private_value_with_short_public(bool for_server) {
    auto grp = srp_group_create(SRP_GROUP_2048, nullptr, nullptr);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    std::vector<uint8_t> x(32);
    for (int tries = 0; tries < 20000; ++tries) {
        crypto_random_bytes(x.data(), 32);
        // Keeps the private value at its full 32 bytes, for example 0x05 becomes 0x85, so that the
        // public value is the short one.
        x[0] |= 0x80;
        if (!for_server) {
            BIGNUM* e = BN_bin2bn(x.data(), 32, nullptr);
            BN_mod_exp(r, grp->g.get(), e, grp->N.get(), ctx);
            BN_free(e);
            // N has 256 bytes and BN_num_bytes does not count leading zero bytes, so a smaller
            // result means that the padded form starts with zero.
            if (BN_num_bytes(r) < 256) break;
        } else {
            // B also depends on v; try the real start.
            srp_server st;
            srp_server_init(st);
            uint8_t s[16] = {0x80};
            const uint8_t *so, *bo;
            int sl, bl;
            // User "u", PIN "p" and this salt all enter B. A caller must start with the same
            // three, or the returned value gives a different B.
            srp_server_start_with(st, "u", "p", s, 16, x.data(), 32, &so, &sl, &bo, &bl);
            if (BN_num_bytes(st.B.get()) < 256) break;
        }
    }
    BN_free(r);
    BN_CTX_free(ctx);
    return x;
}

TEST(Srp, PublicValuesWithLeadingZeroBytePairAll) {
    // B with a leading zero byte: still given out, padded to 256 bytes.
    {
        const auto b = private_value_with_short_public(true);
        srp_server st;
        srp_server_init(st);
        uint8_t s[16] = {0x80};
        const uint8_t *so = nullptr, *bo = nullptr;
        int sl = 0, bl = 0;
        // Uses the user, PIN and salt of the search, so the short B comes out again.
        ASSERT_TRUE(srp_server_start_with(st, "u", "p", s, 16, b.data(), 32, &so, &sl, &bo, &bl));
        // Guards the test itself: without a short B the padding checks below would prove nothing.
        ASSERT_LT(BN_num_bytes(st.B.get()), 256);
        EXPECT_EQ(bl, 256);
        EXPECT_EQ(bo[0], 0);
    }
    // And the whole exchange works with such a B, and with such an A.
    exchange with_short_B;
    // Again user "u" and PIN "p"; run supplies the matching salt because b is given.
    with_short_B.run("u", "p", private_value_with_short_public(true));
    ASSERT_LT(BN_num_bytes(with_short_B.server.B.get()), 256);
    EXPECT_TRUE(with_short_B.ok);

    exchange with_short_A;
    // A depends on the client's private value and the group alone, so the server may draw its salt
    // and b at random here.
    with_short_A.run("u", "p", {}, private_value_with_short_public(false));
    ASSERT_EQ(with_short_A.A[0], 0);
    EXPECT_TRUE(with_short_A.ok);
    // u pads both values to N's length, as OpenSSL's SRP arithmetic does.
    for (exchange* ex : {&with_short_A, &with_short_B}) {
        // As a number, A has lost its leading zero byte. SRP_Calc_u pads it back to 256 bytes
        // before hashing, so an implementation that hashed 255 bytes would get another u.
        bn_holder A = bn_of(ex->A);
        bn_holder u(SRP_Calc_u(A.n, ex->server.B.get(), ex->server.group->N.get()));
        EXPECT_EQ(BN_cmp(u.n, ex->server.u.get()), 0);
    }
    const auto py = python_proofs(with_short_A.server, to_hex(with_short_A.A));
    ASSERT_EQ(py.size(), 3u);
    EXPECT_EQ(to_hex(with_short_A.server.M1, 20), py[1]);
}

// One good exchange supplies a valid A and M1. The cases then spoil one of the two at a time and
// send them to the same server without a new start, which also shows that a refusal does not use
// up the start.
TEST(Srp, VerifyRefusesBadInputs) {
    exchange ex;
    ex.run("user", "0000");
    ASSERT_TRUE(ex.ok);
    const auto N = [&] {
        std::vector<uint8_t> n(256);
        BN_bn2binpad(ex.server.group->N.get(), n.data(), 256);
        return n;
    }();
    const std::vector<uint8_t> M1(ex.client.M1, ex.client.M1 + 20);
    std::vector<uint8_t> wrong_M1 = M1;
    wrong_M1[19] ^= 1;
    std::vector<uint8_t> two_N(257, 0);
    {
        unsigned carry = 0;
        // Doubles N from its last byte to its first, carrying one bit: 0xFF gives 2 * 255 = 510 =
        // 0x1FE, so 0xFE is stored and 1 is carried. The result sits one place further right to
        // leave room in front.
        for (int i = 255; i >= 0; --i) {
            const unsigned t = 2u * N[static_cast<size_t>(i)] + carry;
            two_N[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(t);
            carry = t >> 8;
        }
        // N has its top bit set, so the last carry is 1 and 2N really needs 257 bytes.
        two_N[0] = static_cast<uint8_t>(carry);
    }
    // An A that is 0 modulo N would make the server's S zero whatever the PIN, so a matching proof
    // would say nothing about the client. That is why 0, N and 2N must be refused in their
    // different lengths.
    struct {
        const char* what;
        std::vector<uint8_t> A;
        std::vector<uint8_t> M1;
    } const cases[] = {
        {"A = 0 (256 bytes)", std::vector<uint8_t>(256, 0), M1},
        {"A = 0 (1 byte)", std::vector<uint8_t>(1, 0), M1},
        {"A = N", N, M1},
        {"A = 2N (longer than N)", two_N, M1},
        {"no A", {}, M1},
        {"short A", {0x05}, M1},
        {"A cut short", std::vector<uint8_t>(ex.A.begin(), ex.A.end() - 1), M1},  // its last byte: a leading zero would leave the number as it is
        {"wrong proof", ex.A, wrong_M1},
        {"proof too short", ex.A, std::vector<uint8_t>(M1.begin(), M1.begin() + 19)},
    };
    for (const auto& c : cases) {
        // Neither value is a valid result, so the null and the zero expected below must have been
        // written by the refused call. The pointer is not dereferenced.
        const uint8_t* M2 = reinterpret_cast<const uint8_t*>(1);
        int M2_len = -1;
        EXPECT_FALSE(srp_server_verify(ex.server, c.A.empty() ? nullptr : c.A.data(), c.A.size(), c.M1.data(),
                                       c.M1.size(), &M2, &M2_len))
            << c.what;
        EXPECT_EQ(M2, nullptr) << c.what;
        EXPECT_EQ(M2_len, 0) << c.what;
        // The server was authenticated before the first case, so a refused attempt must also drop
        // the key of an earlier success.
        EXPECT_FALSE(srp_server_authenticated(ex.server)) << c.what;
        EXPECT_EQ(ex.server.K_len, 0) << c.what;
    }
    // The start still holds: the right answer verifies after all those.
    const uint8_t* M2 = nullptr;
    int M2_len = 0;
    // The refusals cleared the key but not the salt, b and B of the start, so the original answer
    // still fits.
    EXPECT_TRUE(srp_server_verify(ex.server, ex.A.data(), 256, M1.data(), 20, &M2, &M2_len));

    // Before any start, and after a reset, nothing verifies.
    srp_server fresh;
    srp_server_init(fresh);
    EXPECT_FALSE(srp_server_verify(fresh, ex.A.data(), 256, M1.data(), 20, &M2, &M2_len));
    // The very A and M1 that were just accepted must fail once the reset has removed the start.
    srp_server_reset(ex.server);
    EXPECT_FALSE(srp_server_verify(ex.server, ex.A.data(), 256, M1.data(), 20, &M2, &M2_len));

    // The client refuses a B that is 0 modulo N.
    srp_client cl;
    srp_client_init(cl);
    uint8_t salt[16] = {0x80};
    const uint8_t *A_out, *M1_out;
    int A_len, M1_len;
    // N itself serves as B. It has the right length of 256 bytes, so the refusal can come from its
    // value alone.
    EXPECT_FALSE(srp_client_process_challenge(cl, "u", "p", salt, 16, N.data(), 256, &A_out, &A_len, &M1_out, &M1_len));
    EXPECT_EQ(A_len, 0);
}

TEST(Srp, HashSelector) {
    struct {
        int sel;
        int len;
        const char* abc;  // FIPS 180 digests of "abc", first 8 bytes
    } const cases[] = {
        {SRP_HASH_SHA1, 20, "a9993e364706816a"},   {SRP_HASH_SHA224, 28, "23097d223405d822"},
        {SRP_HASH_SHA256, 32, "ba7816bf8f01cfea"}, {SRP_HASH_SHA384, 48, "cb00753f45a35e8b"},
        {SRP_HASH_SHA512, 64, "ddaf35a193617aba"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(srp_hash_length(c.sel), c.len);
        // 64 bytes hold the longest of these digests, SHA-512.
        uint8_t one[64], inc[64];
        ASSERT_TRUE(srp_hash_oneshot(c.sel, "abc", 3, one));
        EXPECT_EQ(to_hex(one, 8), c.abc);
        srp_hash_ctx ctx;
        ASSERT_TRUE(ctx.init(c.sel));
        // Splitting the input into "a" and "bc" must give the same digest as the one-shot call.
        ASSERT_TRUE(ctx.update("a", 1));
        ASSERT_TRUE(ctx.update("bc", 2));
        ASSERT_TRUE(ctx.final(inc));
        EXPECT_EQ(0, std::memcmp(one, inc, static_cast<size_t>(c.len)));
    }
    uint8_t out[64];
    for (int bad : {-1, 5, 100}) {
        EXPECT_EQ(srp_hash_length(bad), -1);
        EXPECT_FALSE(srp_hash_oneshot(bad, "abc", 3, out));
        srp_hash_ctx ctx;
        EXPECT_FALSE(ctx.init(bad));
        // After a failed init the context has no hash to work with, so update and final must
        // report failure too.
        EXPECT_FALSE(ctx.update("a", 1));
        EXPECT_FALSE(ctx.final(out));
    }

    // Another selector runs the same protocol; K is two digests long.
    srp_server st;
    srp_client cl;
    srp_server_init(st);
    srp_client_init(cl);
    // Init chooses SHA-1, so the selector is changed after it and before the start. Both sides
    // need the same one, or their proofs would not match.
    st.hash = cl.hash = SRP_HASH_SHA512;
    const uint8_t *salt, *B, *A, *M1, *M2;
    int salt_len, B_len, A_len, M1_len, M2_len;
    ASSERT_TRUE(srp_server_start(st, "u", "p", &salt, &salt_len, &B, &B_len));
    ASSERT_TRUE(srp_client_process_challenge(cl, "u", "p", salt, 16, B, 256, &A, &A_len, &M1, &M1_len));
    EXPECT_EQ(M1_len, 64);
    ASSERT_TRUE(srp_server_verify(st, A, 256, M1, 64, &M2, &M2_len));
    // The proof is one SHA-512 digest of 64 bytes and K is two, 128 bytes.
    EXPECT_EQ(st.K_len, 128);
    EXPECT_TRUE(srp_client_verify(cl, M2, static_cast<size_t>(M2_len)));
}

TEST(Srp, GroupCreation) {
    // The built-in group does not read the two strings, so text that is not hex does no harm.
    EXPECT_TRUE(srp_group_create(SRP_GROUP_2048, "ignored", "ignored"));
    EXPECT_TRUE(srp_group_create(SRP_GROUP_CUSTOM, rfc_N, "2"));
    EXPECT_FALSE(srp_group_create(SRP_GROUP_CUSTOM, "EEAF0AB9XX", "2"));  // not hex
    EXPECT_FALSE(srp_group_create(SRP_GROUP_CUSTOM, "EEAF0AB8", "2"));    // even
    EXPECT_FALSE(srp_group_create(SRP_GROUP_CUSTOM, rfc_N, ""));
    EXPECT_FALSE(srp_group_create(SRP_GROUP_CUSTOM, nullptr, "2"));
    // Both strings are valid here, so it is the unknown selector that is refused.
    EXPECT_FALSE(srp_group_create(7, rfc_N, "2"));
    // 515 hex digits make 2060 bits. The final 1 keeps the number odd, so its size is the reason
    // for the refusal.
    EXPECT_FALSE(srp_group_create(SRP_GROUP_CUSTOM, (std::string(514, 'F') + "1").c_str(), "2"));  // > 2048 bits
}

TEST(Srp, StartRestartsAndSaltsDiffer) {
    srp_server st;
    srp_server_init(st);
    const uint8_t *salt, *B;
    int salt_len, B_len;
    ASSERT_TRUE(srp_server_start(st, "u", "p", &salt, &salt_len, &B, &B_len));
    // Copies are needed because the second start may reuse the storage that these pointers refer
    // to.
    const std::vector<uint8_t> first_salt(salt, salt + 16), first_B(B, B + 256);
    // With the top bit of the first byte set, the salt keeps its 16 bytes when it is turned into a
    // number and back.
    EXPECT_GE(first_salt[0], 0x80);
    ASSERT_TRUE(srp_server_start(st, "u", "p", &salt, &salt_len, &B, &B_len));
    EXPECT_NE(first_salt, std::vector<uint8_t>(salt, salt + 16));
    EXPECT_NE(first_B, std::vector<uint8_t>(B, B + 256));
    srp_server_destroy(st);
    EXPECT_FALSE(srp_server_start(st, "u", "p", &salt, &salt_len, &B, &B_len));  // no group any more
    // B still pointed at the previous value, so the failed start must have reset it.
    EXPECT_EQ(B, nullptr);
}

}  // namespace

#pragma GCC diagnostic pop
