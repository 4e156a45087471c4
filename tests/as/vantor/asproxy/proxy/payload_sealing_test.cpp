// Sealed bodies against python3-cryptography's AESGCM in both directions,
// the nonce counter with its carries, the two key derivations against
// hashlib, and the bodies that must not open.
#include "as/vantor/asproxy/proxy/payload_sealing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using bytes = std::vector<uint8_t>;
using test_support::from_hex;
using test_support::to_hex;

// Compares the payload cipher with Python's AESGCM and hashlib, then checks what must be refused.
// pattern() makes repeatable bodies, key_of() derives a key for one channel kind, and seal() and
// open() wrap the cipher's pointer results. A sealed body is a 12-byte nonce, a 16-byte tag and
// the ciphertext, in that order. The oracle script reads that same layout, so agreement covers the
// byte order as well as the cryptography.
bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 3));
    return b;
}

asproxy_key key_of(const bytes& material, asproxy_channel_kind kind) {
    asproxy_key k{};
    EXPECT_TRUE(asproxy_derive_key(material.data(), material.size(), kind, k));
    return k;
}

// Copies the result out, since the cipher only hands back a pointer and a length. An empty vector
// can stand for failure because even an empty body seals to 28 bytes.
bytes seal(asproxy_payload_cipher& c, const bytes& body) {
    const uint8_t* out = nullptr;
    size_t n = 0;
    if (!c.seal(body.data(), body.size(), out, n)) return {};
    return bytes(out, out + n);
}

// The caller's body is written only on success, so after a refusal it still holds its earlier
// contents.
bool open(asproxy_payload_cipher& c, const bytes& sealed, bytes* body = nullptr) {
    const uint8_t* out = nullptr;
    size_t n = 0;
    if (!c.open(sealed.data(), sealed.size(), out, n)) return false;
    if (body) body->assign(out, out + n);
    return true;
}

// One line per request: "open key nonce|tag|ct" prints the plaintext hex (or
// FAIL); "seal key nonce pt" prints nonce|tag|ct as our sealed form.
const char* k_oracle = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin.read().split('\n'):
    if not line.strip():
        continue
    parts = line.split(' ')
    op, key = parts[0], bytes.fromhex(parts[1])
    if op == 'open':
        sealed = bytes.fromhex(parts[2])
        nonce, tag, ct = sealed[:12], sealed[12:28], sealed[28:]
        try:
            print(AESGCM(key).decrypt(nonce, ct + tag, None).hex() or '-')
        except Exception:
            print('FAIL')
    else:
        nonce, pt = bytes.fromhex(parts[2]), bytes.fromhex(parts[3]) if len(parts) > 3 else b''
        out = AESGCM(key).encrypt(nonce, pt, None)
        print((nonce + out[-16:] + out[:-16]).hex())
)";

// Requests travel on standard input and answers come back one line each in the same order, so
// callers match them by index. A script that fails is reported here together with its output.
std::vector<std::string> run_oracle(const std::string& requests) {
    test_support::run_options opt;
    opt.input = requests;
    const auto r = test_support::run_python(k_oracle, {}, opt);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The zero and the 0xFF show that material is raw bytes with a length; treating it as a C string
// would cut it at the zero and change both keys.
const bytes k_material = {'m', 'e', 'e', 't', 'i', 'n', 'g', '-', 'k', 'e', 'y', 0x00, 0xFF, 0x10};

TEST(PayloadSealing, KeysAreOneAndTwoRoundsOfSha256) {
    const auto r = test_support::run_python(
        "import sys,hashlib\n"
        "m=bytes.fromhex(sys.argv[1])\n"
        "print(hashlib.sha256(m).hexdigest())\n"
        "print(hashlib.sha256(hashlib.sha256(m).digest()).hexdigest())\n",
        {to_hex(k_material)});
    ASSERT_EQ(r.status, 0);
    const asproxy_key cmd = key_of(k_material, asproxy_channel_kind::command);
    const asproxy_key data = key_of(k_material, asproxy_channel_kind::data);
    // The command key must equal the first printed digest and the data key the second, which is
    // the hash of the first digest's raw bytes, not of its hex text.
    EXPECT_EQ(r.out, to_hex(cmd.data(), cmd.size()) + "\n" + to_hex(data.data(), data.size()) + "\n");
    asproxy_key k{};
    // Size 0 with a good pointer and a null pointer with a size are refused separately, so neither
    // check can hide behind the other.
    EXPECT_FALSE(asproxy_derive_key(k_material.data(), 0, asproxy_channel_kind::command, k));
    EXPECT_FALSE(asproxy_derive_key(nullptr, 4, asproxy_channel_kind::data, k));
}

TEST(PayloadSealing, OurSealedBodiesOpenInPythonAndPythonsOpenHere) {
    const asproxy_key key = key_of(k_material, asproxy_channel_kind::command);
    const std::string key_hex = to_hex(key.data(), key.size());
    // A fixed start makes the sealed bytes the same on every run.
    asproxy_nonce_counter start;
    start.word[0] = 0x01020304;
    start.word[1] = 0xA0B0C0D0;
    start.word[2] = 7;
    auto sealer = asproxy_payload_cipher::make_sealer(key, &start);
    auto opener = asproxy_payload_cipher::make_opener(key);
    ASSERT_TRUE(sealer && opener);

    // The sizes sit on both sides of the 16-byte AES block and include the empty body.
    const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 100, 1400, 65535};
    std::string requests;
    std::vector<bytes> bodies;
    for (size_t n : sizes) {
        bodies.push_back(pattern(n, static_cast<uint8_t>(n)));
        const bytes sealed = seal(*sealer, bodies.back());
        // The 28 extra bytes are the nonce (12) and the tag (16); the ciphertext is as long as the
        // body.
        ASSERT_EQ(sealed.size(), n + 28);
        requests += "open " + key_hex + " " + to_hex(sealed) + "\n";
    }
    // Python seals with nonces of its own; our opener takes them.
    for (size_t i = 0; i < sizes.size(); ++i)
        requests += "seal " + key_hex + " 00112233445566778899aa" + to_hex(&i, 1) + " " + to_hex(bodies[i]) + "\n";
    const auto lines = run_oracle(requests);
    ASSERT_EQ(lines.size(), 2 * sizes.size());
    // The first half of the answers belongs to the open requests and the second half to the seal
    // requests. An empty plaintext is printed as "-", because an empty hex string would be a blank
    // line.
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(lines[i], sizes[i] == 0 ? "-" : to_hex(bodies[i])) << "size " << sizes[i];
        const bytes theirs = from_hex(lines[sizes.size() + i]);
        bytes body;
        if (sizes[i] == 0) {
            // 28 bytes do not open: only bodies with content make the round trip.
            EXPECT_EQ(theirs.size(), 28u);
            EXPECT_FALSE(open(*opener, theirs));
            continue;
        }
        ASSERT_TRUE(open(*opener, theirs, &body)) << "size " << sizes[i];
        EXPECT_EQ(body, bodies[i]);
    }
}

TEST(PayloadSealing, NonceStepsByOneWithCarryIntoTheEarlierWords) {
    struct row {
        uint32_t start[3];
        uint32_t first[3];
    };
    // The counter steps before it is used, so the first nonce is the start plus one: 1,2,3 sends
    // 1,2,4. The third word is the lowest, and a carry moves towards the first. When all three are
    // full the counter wraps to zero without an error.
    const row rows[] = {
        {{1, 2, 3}, {1, 2, 4}},
        {{0, 0, 0xFFFFFFFF}, {0, 1, 0}},
        {{5, 0xFFFFFFFF, 0xFFFFFFFF}, {6, 0, 0}},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0}},
    };
    const asproxy_key key = key_of(k_material, asproxy_channel_kind::data);
    for (const row& r : rows) {
        asproxy_nonce_counter start;
        for (int w = 0; w < 3; ++w) start.word[w] = r.start[w];
        auto sealer = asproxy_payload_cipher::make_sealer(key, &start);
        ASSERT_TRUE(sealer);
        const bytes a = seal(*sealer, {1, 2, 3});
        const bytes b = seal(*sealer, {1, 2, 3});
        uint8_t want[12];
        // The expected nonces use the counter's own write and advance, so a wrong byte order would
        // go unnoticed in this loop; the literal check below pins it.
        asproxy_nonce_counter expected;
        for (int w = 0; w < 3; ++w) expected.word[w] = r.first[w];
        expected.write(want);
        EXPECT_EQ(to_hex(a.data(), 12), to_hex(want, 12));
        expected.advance();
        expected.write(want);
        EXPECT_EQ(to_hex(b.data(), 12), to_hex(want, 12));
    }
    // Little-endian words: 0x01020304 is written 04 03 02 01.
    asproxy_nonce_counter c;
    c.word[0] = 0x01020304;
    c.word[2] = 0xA1;
    uint8_t out[12];
    c.write(out);
    EXPECT_EQ(to_hex(out, 12), "0403020100000000a1000000");
}

TEST(PayloadSealing, DamagedShortOrForeignBodiesDoNotOpen) {
    const asproxy_key key = key_of(k_material, asproxy_channel_kind::command);
    auto sealer = asproxy_payload_cipher::make_sealer(key);
    auto opener = asproxy_payload_cipher::make_opener(key);
    ASSERT_TRUE(sealer && opener);
    const bytes body = pattern(40, 9);
    const bytes sealed = seal(*sealer, body);
    ASSERT_EQ(sealed.size(), 68u);
    // Flips each of the 544 bits in turn, through nonce, tag and ciphertext, so no part of the
    // sealed form may go unauthenticated.
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        bytes bad = sealed;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(open(*opener, bad)) << "bit " << bit;
    }
    // The untouched body opens after all those failures, so a refusal must not leave the opener
    // unusable.
    EXPECT_TRUE(open(*opener, sealed));
    // These lengths end inside the nonce, inside the tag, and just after the tag with no
    // ciphertext left.
    for (size_t n : {0u, 1u, 12u, 27u, 28u}) EXPECT_FALSE(open(*opener, bytes(sealed.begin(), sealed.begin() + n)));
    bytes cut(sealed.begin(), sealed.end() - 1);
    EXPECT_FALSE(open(*opener, cut));

    // A body sealed for the command connection does not open on the data one.
    asproxy_sealing_pair cmd, data;
    ASSERT_TRUE(asproxy_make_sealing_pair(k_material.data(), k_material.size(), asproxy_channel_kind::command, cmd));
    ASSERT_TRUE(asproxy_make_sealing_pair(k_material.data(), k_material.size(), asproxy_channel_kind::data, data));
    ASSERT_TRUE(cmd.sealed() && data.sealed());
    const bytes for_cmd = seal(*cmd.sealer, body);
    EXPECT_FALSE(open(*data.opener, for_cmd));
    EXPECT_TRUE(open(*cmd.opener, for_cmd));
    // Each side does only its own job.
    EXPECT_FALSE(open(*cmd.sealer, for_cmd));
    EXPECT_TRUE(seal(*cmd.opener, body).empty());
}

TEST(PayloadSealing, NoMaterialMeansNoSealingAndRandomStartsDiffer) {
    asproxy_sealing_pair pair;
    // Missing material counts as success with both ciphers left null, unlike asproxy_derive_key,
    // which returns false for it. Callers therefore have to ask sealed() and not rely on the
    // return value.
    EXPECT_TRUE(asproxy_make_sealing_pair(nullptr, 0, asproxy_channel_kind::command, pair));
    EXPECT_FALSE(pair.sealer || pair.opener);
    EXPECT_TRUE(asproxy_make_sealing_pair(k_material.data(), 0, asproxy_channel_kind::data, pair));
    EXPECT_FALSE(pair.sealed());

    const asproxy_key key = key_of(k_material, asproxy_channel_kind::command);
    // Without a given start each sealer picks its own. Two sealers share this key, and GCM loses
    // its protection if a nonce repeats under one key.
    auto a = asproxy_payload_cipher::make_sealer(key);
    auto b = asproxy_payload_cipher::make_sealer(key);
    ASSERT_TRUE(a && b);
    const bytes sa = seal(*a, {1}), sb = seal(*b, {1});
    EXPECT_NE(to_hex(sa.data(), 12), to_hex(sb.data(), 12));
    // A body over the limit is refused before any work.
    const uint8_t* out = nullptr;
    size_t n = 0;
    // Only one byte exists behind the pointer while the length claims one over the limit, so the
    // refusal has to come from the length before the body is read.
    static const uint8_t one = 0;
    EXPECT_FALSE(a->seal(&one, asproxy_max_sealed_body + 1, out, n));
}

}  // namespace
