/*
 * Checks the AES modes and the digests against answers computed elsewhere. GCM, CTR and CBC run on
 * random input, which goes as hex to a Python script whose printed words are the expected output;
 * the bare block cipher and the digests are compared with fixed published values. The cipher tests
 * also check round trips or in-place use, and that bad sizes, wrong tags and objects without a key
 * are refused.
 */
#include "as/vantor/server/crypto/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "as/vantor/server/crypto/aes_gcm.h"
#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/digest.h"
#include "tests/as/vantor/server/crypto/oracle_support.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using test_support::from_hex;
using test_support::to_hex;

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one. A failure is reported and the test goes on.
    EXPECT_TRUE(crypto_random_bytes(v.data(), n));
    return v;
}

std::vector<std::string> oracle(const std::vector<std::string>& args) {
    const auto run =
        test_support::run_python_file(test_support::source_path("tests/as/vantor/server/crypto/aes_oracle.py"), args);
    // The script's output is attached to the failure, so a Python error shows up in the test log.
    EXPECT_EQ(run.status, 0) << run.out;
    return words_of(run.out);
}

TEST(AesGcm, SixteenByteIvMatchesPycryptodome) {
    struct {
        // The lengths cover whole blocks, no data at all (the tag alone is checked), and partial
        // blocks: 17 = 16 + 1 and 100 = 6 * 16 + 4.
        size_t key_size, length, aad_length;
    } const cases[] = {{16, 32, 0}, {16, 0, 0}, {16, 17, 5}, {24, 100, 16}, {32, 64, 1}};
    for (const auto& c : cases) {
        // The IV is drawn as long as the key, because the call takes a single size for both: 16,
        // 24 or 32 bytes.
        const auto key = random_bytes(c.key_size), iv = random_bytes(c.key_size), pt = random_bytes(c.length),
                   aad = random_bytes(c.aad_length);
        // The spare byte keeps data() a real pointer when the length is 0.
        std::vector<uint8_t> ct(c.length + 1);
        uint8_t tag[16];
        // Starts at a value no case uses, so an encrypt call that leaves the length unwritten is
        // noticed even for empty input.
        size_t ct_len = 99;
        ASSERT_TRUE(aes_gcm_encrypt(pt.data(), pt.size(), aad.empty() ? nullptr : aad.data(), aad.size(), key.data(),
                                    iv.data(), c.key_size, ct.data(), &ct_len, tag));
        ASSERT_EQ(ct_len, c.length);
        const auto py = oracle({"gcm", to_hex(key), to_hex(iv), aad.empty() ? "-" : to_hex(aad), to_hex(pt)});
        // An empty ciphertext prints as an empty line.
        ASSERT_EQ(py.size(), c.length ? 2u : 1u);
        if (c.length) {
            EXPECT_EQ(to_hex(ct.data(), ct_len), py[0]);
        }
        // The tag is the last word either way: py[1] after a ciphertext, py[0] when the ciphertext
        // line is empty.
        EXPECT_EQ(to_hex(tag, 16), py.back()) << c.key_size << "/" << c.length;

        std::vector<uint8_t> back(c.length + 1);
        size_t back_len = 0;
        ASSERT_TRUE(aes_gcm_decrypt(ct.data(), ct_len, tag, aad.empty() ? nullptr : aad.data(), aad.size(), key.data(),
                                    iv.data(), c.key_size, back.data(), &back_len));
        ASSERT_EQ(back_len, c.length);
        // Drops the spare byte so that the vectors compare at equal length.
        back.resize(back_len);
        EXPECT_EQ(back, pt);
    }
}

TEST(AesGcm, RefusesWrongTagDataAndSizes) {
    const auto key = random_bytes(16), iv = random_bytes(16), pt = random_bytes(32), aad = random_bytes(4);
    uint8_t ct[32], tag[16], out[32];
    size_t len = 0;
    ASSERT_TRUE(aes_gcm_encrypt(pt.data(), 32, aad.data(), 4, key.data(), iv.data(), 16, ct, &len, tag));

    uint8_t bad_tag[16];
    std::memcpy(bad_tag, tag, 16);
    // One flipped bit in the tag must be enough for a refusal.
    bad_tag[0] ^= 1;
    EXPECT_FALSE(aes_gcm_decrypt(ct, 32, bad_tag, aad.data(), 4, key.data(), iv.data(), 16, out, &len));
    // The length was set by the encryption above, so zero here shows that the refused call reset
    // it.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), std::vector<uint8_t>(32, 0));  // wiped

    uint8_t bad_ct[32];
    std::memcpy(bad_ct, ct, 32);
    bad_ct[31] ^= 1;
    EXPECT_FALSE(aes_gcm_decrypt(bad_ct, 32, tag, aad.data(), 4, key.data(), iv.data(), 16, out, &len));
    EXPECT_FALSE(aes_gcm_decrypt(ct, 32, tag, nullptr, 0, key.data(), iv.data(), 16, out, &len));  // aad missing
    // The key and IV hold just 16 bytes, so 20 and 64 have to be turned down on the size alone,
    // before either buffer is read that far.
    for (size_t size : {0, 8, 15, 20, 64})
        EXPECT_FALSE(aes_gcm_encrypt(pt.data(), 32, nullptr, 0, key.data(), iv.data(), size, ct, &len, tag)) << size;
}

TEST(AesCtr, KeyStreamRunsOnAcrossSplitCalls) {
    const auto key = random_bytes(16), iv = random_bytes(16), pt = random_bytes(1000);
    const auto py = oracle({"ctr", to_hex(key), to_hex(iv), to_hex(pt)});
    ASSERT_EQ(py.size(), 1u);

    // Counter overflow of the low 64 bits is carried into the high half.
    const std::vector<uint8_t> wrap_iv = from_hex("0102030405060708fffffffffffffffe");
    // The low half starts two below its wrap: block 0 uses ...fffe, block 1 uses ...ffff, and
    // block 2 needs the high half to go from ...0708 to ...0709. The 1000 bytes therefore cross
    // the carry after 32 bytes.
    const auto py_wrap = oracle({"ctr", to_hex(key), to_hex(wrap_iv), to_hex(pt)});

    // Each row adds up to 1000. In the second, 1 + 15 fills a block across two calls and 17 leaves
    // one byte of the next block used; the zeros in the fourth must succeed without moving the key
    // stream.
    const std::vector<std::vector<size_t>> splits = {
        {1000}, {1, 15, 16, 17, 951}, {7, 7, 7, 979}, {0, 33, 0, 500, 467}, {16, 16, 968}};
    for (const auto& split : splits) {
        for (const auto* v : {&iv, &wrap_iv}) {
            // A new object for each run, so no position carries over from the previous split.
            aes_ctr ctr;
            ASSERT_TRUE(ctr.init(key.data(), 16, v->data()));
            std::vector<uint8_t> out(pt.size());
            size_t at = 0;
            for (size_t n : split) {
                ASSERT_TRUE(ctr.process(pt.data() + at, out.data() + at, n));
                at += n;
            }
            ASSERT_EQ(at, pt.size());
            EXPECT_EQ(to_hex(out), v == &iv ? py[0] : py_wrap[0]) << split.size();
        }
    }

    // In place, and decryption is the same operation.
    aes_ctr enc, dec;
    ASSERT_TRUE(enc.init(key.data(), 16, iv.data()));
    ASSERT_TRUE(dec.init(key.data(), 16, iv.data()));
    std::vector<uint8_t> buf = pt;
    // Stopping after 10 bytes leaves 6 key stream bytes of the first block, which the next call
    // has to use up first.
    ASSERT_TRUE(enc.process(buf.data(), buf.data(), 10));
    ASSERT_TRUE(enc.process(buf.data() + 10, buf.data() + 10, buf.size() - 10));
    EXPECT_EQ(to_hex(buf), py[0]);
    ASSERT_TRUE(dec.process(buf.data(), buf.data(), buf.size()));
    EXPECT_EQ(buf, pt);

    // A fresh init starts the counter again.
    ASSERT_TRUE(enc.init(key.data(), 16, iv.data()));
    std::vector<uint8_t> again(pt.size());
    // The stream had stopped inside a block (1000 = 62 * 16 + 8), so init must also discard the 8
    // key stream bytes left over.
    ASSERT_TRUE(enc.process(pt.data(), again.data(), pt.size()));
    EXPECT_EQ(to_hex(again), py[0]);

    aes_ctr unset;
    // Without a key, process must report failure instead of producing output.
    EXPECT_FALSE(unset.process(pt.data(), buf.data(), 1));
    EXPECT_FALSE(unset.init(key.data(), 15, iv.data()));
}

// FIPS-197 appendix C.1 (AES-128) and C.3 (AES-256); blocks are encrypted
// each on its own, one at a time or many in one call.
TEST(AesSchedule, Fips197Blocks) {
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = from_hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        const auto key = from_hex(c.key);
        aes_schedule schedule;
        ASSERT_TRUE(schedule.init(key.data(), key.size())) << c.key;
        uint8_t one[16];
        ASSERT_TRUE(schedule.encrypt_block(plain.data(), one));
        EXPECT_EQ(to_hex(one, 16), c.cipher);
        std::vector<uint8_t> three;
        for (int i = 0; i < 3; ++i) three.insert(three.end(), plain.begin(), plain.end());
        // Input and output are the same buffer. Equal plain blocks must give equal cipher blocks;
        // any chaining between them would change the second and third.
        ASSERT_TRUE(schedule.encrypt_blocks(three.data(), three.data(), 3));
        EXPECT_EQ(to_hex(three.data(), three.size()), std::string(c.cipher) + c.cipher + c.cipher);
    }
    aes_schedule unset;
    uint8_t block[16] = {};
    EXPECT_FALSE(unset.encrypt_block(block, block));
    // The plaintext serves as key bytes here; the length of 15 is what gets refused.
    EXPECT_FALSE(unset.init(plain.data(), 15));
}

TEST(AesCbc, WholeBlocksWithTheTailCopied) {
    const auto key = random_bytes(16), iv = random_bytes(16), pt = random_bytes(64);
    const auto py = oracle({"cbc", to_hex(key), to_hex(iv), to_hex(pt)});
    ASSERT_EQ(py.size(), 1u);

    aes_cbc enc, dec;
    // The last argument picks the direction: true encrypts, false decrypts.
    ASSERT_TRUE(enc.init(key.data(), 16, true));
    ASSERT_TRUE(dec.init(key.data(), 16, false));
    std::vector<uint8_t> ct(64);
    ASSERT_TRUE(enc.process(iv.data(), pt.data(), ct.data(), 64));
    EXPECT_EQ(to_hex(ct), py[0]);

    // Each message starts from its IV on the kept key schedule; a 0 to 15
    // byte tail after the whole blocks is copied unchanged.
    for (size_t len : {0, 5, 16, 17, 31, 64}) {
        // Builds the whole blocks from the ciphertext and the tail from the plaintext. For len =
        // 31 that is ct[0..15] followed by pt[16..30]; for len = 5 it is plaintext alone.
        std::vector<uint8_t> msg(ct.begin(), ct.begin() + static_cast<long>(len / 16 * 16));
        msg.insert(msg.end(), pt.begin() + static_cast<long>(msg.size()), pt.begin() + static_cast<long>(len));
        std::vector<uint8_t> out(len);
        ASSERT_TRUE(dec.process(iv.data(), msg.data(), out.data(), len));
        EXPECT_EQ(out, std::vector<uint8_t>(pt.begin(), pt.begin() + static_cast<long>(len))) << len;
        // In place.
        ASSERT_TRUE(dec.process(iv.data(), msg.data(), msg.data(), len));
        EXPECT_EQ(msg, out);
    }

    aes_cbc unset;
    std::vector<uint8_t> out(16);
    EXPECT_FALSE(unset.process(iv.data(), pt.data(), out.data(), 16));
    EXPECT_FALSE(unset.init(key.data(), 17, false));
}

TEST(Digest, Fips180Vectors) {
    uint8_t out[64];
    // The parts are hashed as one message, so "ab" and "c" must give the digest of "abc".
    ASSERT_TRUE(sha512(out, {std::string_view("ab"), std::string_view("c")}));
    EXPECT_EQ(to_hex(out, 64),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
              "643ce80e2a9ac94fa54ca49f");
    ASSERT_TRUE(digest(digest_algo::sha1, out, {std::string_view("abc")}));
    // The buffer is sized for SHA-512; SHA-1 fills the first 20 bytes and SHA-256 the first 32.
    EXPECT_EQ(to_hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // No parts at all is a valid, empty message.
    ASSERT_TRUE(digest(digest_algo::sha256, out, {}));
    EXPECT_EQ(to_hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
