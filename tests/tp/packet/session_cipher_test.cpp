// Key agreement and session cipher against Python: pow for Diffie-Hellman,
// python3-cryptography for HKDF-SHA256 and AES-256-GCM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tp/h/pkg_session_cipher.h"

namespace {

using test_support::from_hex;
using test_support::to_hex;

// Checks the key agreement and the session cipher against values that a Python child process
// computes from the same inputs. Two key pairs exchange public values as decimal text and must
// reach one shared secret; a secret, with k_uid as salt, gives a 32-byte key; two ciphers started
// with that key and opposite directions seal and open payloads. Refusals are checked by return
// code, 507 for groups and public values and 17 for the cipher.
const kpl::uuid_t k_uid{0x0102030405060708ull, 0x1112131415161718ull};
const std::string k_a = "123456789012345678901234567890123456789";
const std::string k_b = "987654321098765432109876543210987654321098765";

TEST(SessionKeyAgreement, GroupIsA768BitSafePrime) {
    // A safe prime needs both p and (p - 1) / 2 to be prime. The Fermat test to six bases shows
    // this with high probability; it is not a proof.
    const auto py = test_support::run_python(
        "import sys\n"
        "p = int(sys.argv[1])\n"
        "q = (p - 1) // 2\n"
        "fermat = lambda n: all(pow(a, n - 1, n) == 1 for a in (2, 3, 5, 7, 11, 13))\n"
        "print(p.bit_length(), fermat(p), fermat(q), len(sys.argv[1]) <= 255)\n",
        {kpl::dh_group_768_prime()});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "768 True True True\n");
    EXPECT_EQ(kpl::dh_check_group(kpl::dh_group_768_prime(), kpl::dh_group_generator), 0);
}

TEST(SessionKeyAgreement, SecretsMatchPythonPow) {
    const std::string& p = kpl::dh_group_768_prime();
    kpl::dh_key_pair_t a, b;
    ASSERT_EQ(a.set_private(p, "2", k_a), 0);
    ASSERT_EQ(b.set_private(p, "2", k_b), 0);
    std::vector<uint8_t> sa, sb;
    ASSERT_EQ(a.shared_secret(b.public_text(), sa), 0);
    ASSERT_EQ(b.shared_secret(a.public_text(), sb), 0);
    EXPECT_EQ(sa, sb);
    // 768 bits are 96 bytes. The width is fixed, as to_bytes(96) is in the script, so leading
    // zeros stay; a shortened secret would derive another key.
    EXPECT_EQ(sa.size(), 96u);
    const auto py = test_support::run_python(
        "import sys\n"
        "p, a, b = (int(x) for x in sys.argv[1:4])\n"
        "A, B = pow(2, a, p), pow(2, b, p)\n"
        "print(A, B, pow(B, a, p).to_bytes(96, 'big').hex())\n",
        {p, k_a, k_b});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, a.public_text() + " " + b.public_text() + " " + to_hex(sa) + "\n");

    // Fresh pairs agree too.
    kpl::dh_key_pair_t c, d;
    ASSERT_EQ(c.generate(p, "2"), 0);
    ASSERT_EQ(d.generate(p, "2"), 0);
    std::vector<uint8_t> sc, sd;
    ASSERT_EQ(c.shared_secret(d.public_text(), sc), 0);
    ASSERT_EQ(d.shared_secret(c.public_text(), sd), 0);
    EXPECT_EQ(sc, sd);
    EXPECT_NE(c.public_text(), d.public_text());
}

TEST(SessionKeyAgreement, RefusesWeakGroupsAndValues) {
    const std::string& p = kpl::dh_group_768_prime();
    // p − 1, p − 2, p, p + 2 as decimal text, and that p + 2 is composite.
    const auto py = test_support::run_python(
        "import sys\np = int(sys.argv[1])\nprint(p - 1, p - 2, p, p + 2, pow(2, p + 1, p + 2) != 1)\n", {p});
    ASSERT_EQ(py.status, 0) << py.err;
    std::vector<std::string> v;
    {
        std::string cur;
        for (char ch : py.out) {
            if (ch == ' ' || ch == '\n') {
                v.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
    }
    ASSERT_EQ(v.size(), 5u);
    // By Fermat, 2^(n - 1) mod n other than 1 proves n composite, here for n = p + 2, so the row
    // below really holds a composite.
    ASSERT_EQ(v[4], "True");
    const std::string &p_minus_1 = v[0], &p_minus_2 = v[1], &p_plus_2 = v[3];
    // A generator must lie strictly between 1 and p - 1: the powers of 1 are all 1, and p - 1
    // squares to 1, so its powers take two values. p - 2 is the highest accepted.
    struct row {
        const char* name;
        std::string p, g;
        int rc;
    } groups[] = {
        {"the group", p, "2", 0},
        {"64-bit prime", "18446744073709551557", "2", 507},
        {"composite of 768 bits", p_plus_2, "2", 507},
        {"g = 1", p, "1", 507},
        {"g = p - 1", p, p_minus_1, 507},
        {"g = p - 2", p, p_minus_2, 0},
        {"not decimal", "12a", "2", 507},
        {"signed", "-" + p, "2", 507},
        {"empty g", p, "", 507},
    };
    for (const row& r : groups) EXPECT_EQ(kpl::dh_check_group(r.p, r.g), r.rc) << r.name;
    // A peer's value has the same bounds: 1 makes the secret 1 whatever the private key, and p - 1
    // makes it 1 or p - 1.
    const std::string publics[] = {"0", "1", p_minus_1, p, "18446744073709551557x"};
    for (const std::string& pub : publics) EXPECT_EQ(kpl::dh_check_public(p, pub), 507) << pub;
    EXPECT_EQ(kpl::dh_check_public(p, "2"), 0);
    kpl::dh_key_pair_t a;
    ASSERT_EQ(a.set_private(p, "2", k_a), 0);
    std::vector<uint8_t> s;
    // shared_secret makes this check itself, so a caller that skips dh_check_public still gets
    // 507.
    EXPECT_EQ(a.shared_secret(p_minus_1, s), 507);
    EXPECT_EQ(a.shared_secret("1", s), 507);
    kpl::dh_key_pair_t weak;
    EXPECT_EQ(weak.generate("18446744073709551557", "2"), 507);
}

TEST(SessionCipher, KeyAndPayloadsMatchPythonCryptography) {
    const std::vector<uint8_t> secret = from_hex("00ff" "0156d6dfddd44cb66065d89a7e246919" "abcdef");
    uint8_t key[32];
    ASSERT_EQ(kpl::derive_session_key(secret, k_uid, kpl::default_session_info(), key), 0);

    kpl::session_cipher_t client, server;
    // Direction sets the first four bytes of the 12-byte nonce, C or S and three zeros, before the
    // 8-byte counter. Both sides share one key, so without this their equal counters would repeat
    // a nonce, which breaks GCM.
    client.start(key, kpl::session_cipher_t::client_direction);
    server.start(key, kpl::session_cipher_t::server_direction);
    std::vector<uint8_t> sealed0, sealed1;
    const std::string msg = "<command name=\"start\"/>";
    ASSERT_EQ(client.seal(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<uint32_t>(msg.size()), sealed0), 0);
    ASSERT_EQ(client.seal(reinterpret_cast<const uint8_t*>(msg.data()), static_cast<uint32_t>(msg.size()), sealed1), 0);
    // Counter, ciphertext, tag: 8 + 23 + 16 = 47 bytes.
    EXPECT_EQ(sealed0.size(), 8 + msg.size() + 16);
    EXPECT_NE(sealed0, sealed1);  // a new counter, a new nonce
    EXPECT_EQ(client.next_counter(), 2u);

    // The script derives the key on its own, opens both payloads with the client's nonce, and
    // seals a reply as the server with counter 5. That also shows that the client can open a first
    // message whose counter is not 0.
    const auto py = test_support::run_python(
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "secret, salt, info, s0, s1 = sys.argv[1:6]\n"
        "key = HKDF(hashes.SHA256(), 32, bytes.fromhex(salt), info.encode()).derive(bytes.fromhex(secret))\n"
        "g = AESGCM(key)\n"
        "out = []\n"
        "for s in (s0, s1):\n"
        "    b = bytes.fromhex(s)\n"
        "    out.append(g.decrypt(b'C\\0\\0\\0' + b[:8], b[8:], None).decode())\n"
        "reply = g.encrypt(b'S\\0\\0\\0' + (5).to_bytes(8, 'big'), b'ok', None)\n"
        "print(key.hex(), out[0], out[1], ((5).to_bytes(8, 'big') + reply).hex())\n",
        {to_hex(secret), "0102030405060708" "1112131415161718", kpl::default_session_info(), to_hex(sealed0),
         to_hex(sealed1)});
    ASSERT_EQ(py.status, 0) << py.err;
    const std::string prefix = to_hex(key, 32) + " " + msg + " " + msg + " ";
    ASSERT_EQ(py.out.rfind(prefix, 0), 0u) << py.out;
    std::string reply_hex = py.out.substr(prefix.size());
    reply_hex.pop_back();
    const std::vector<uint8_t> reply = from_hex(reply_hex);
    std::vector<uint8_t> plain;
    ASSERT_EQ(client.open(reply.data(), static_cast<uint32_t>(reply.size()), plain), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "ok");

    // The server opens what the client sealed; its own direction does not.
    ASSERT_EQ(server.open(sealed1.data(), static_cast<uint32_t>(sealed1.size()), plain), 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), msg);
    EXPECT_EQ(client.open(sealed1.data(), static_cast<uint32_t>(sealed1.size()), plain), 17);

    struct bad {
        const char* name;
        std::vector<uint8_t> payload;
    } bads[] = {
        {"counter and tag only", std::vector<uint8_t>(sealed0.begin(), sealed0.begin() + 24)},
        {"shorter than a tag", std::vector<uint8_t>(sealed0.begin(), sealed0.begin() + 16)},
        {"empty", {}},
        {"flipped tag", sealed0},
        {"flipped counter", sealed0},
        {"flipped ciphertext", sealed0},
    };
    // These indexes follow the order of the rows above, so a row added before them moves them.
    // Byte 7 is the last of the counter and byte 8 the first of the ciphertext; changing the
    // counter fails the tag through the nonce.
    bads[3].payload.back() ^= 1;
    bads[4].payload[7] ^= 1;
    bads[5].payload[8] ^= 1;
    for (const bad& b : bads)
        EXPECT_EQ(server.open(b.payload.empty() ? nullptr : b.payload.data(), static_cast<uint32_t>(b.payload.size()),
                              plain),
                  17)
            << b.name;

    // A cipher that was never started has no key and refuses to seal with the same 17 as a failed
    // open.
    kpl::session_cipher_t idle;
    EXPECT_EQ(idle.seal(reinterpret_cast<const uint8_t*>("x"), 1, plain), 17);
    EXPECT_EQ(kpl::derive_session_key({}, k_uid, "", key), 2);
}

}  // namespace
