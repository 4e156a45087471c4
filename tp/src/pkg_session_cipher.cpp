/*
 * Agrees on a session key and encrypts packets with it, using OpenSSL. A dh_key_pair_t checks the
 * group, makes a key pair and turns the peer's public value into a shared secret;
 * derive_session_key mixes that secret with the connection's uid and an info text into the 32-byte
 * key for session_cipher_t. Big numbers are passed around as decimal text and parsed again at each
 * use. A sealed payload carries its own counter in front of the ciphertext and tag, so packets can
 * be opened in any order.
 */
#include "tp/h/pkg_session_cipher.h"

#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

namespace kpl {

namespace {

// Wipes the number before freeing it, since private keys and shared secrets pass through this
// pointer type.
struct bn_free_t {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ctx_free_t {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free_t>;
using bn_ctx_ptr = std::unique_ptr<BN_CTX, ctx_free_t>;

// Decimal text only: digits, no sign, no leading zero beyond "0".
bn_ptr from_text(const std::string& text) {
    // The length limit bounds the cost of the conversion and of the arithmetic that follows.
    if (text.empty() || text.size() > 1024) return nullptr;
    for (char c : text)
        if (c < '0' || c > '9') return nullptr;
    BIGNUM* b = nullptr;
    // BN_dec2bn returns the number of digits it consumed and 0 on error, so any difference from
    // the text's length is a failure.
    if (BN_dec2bn(&b, text.c_str()) != static_cast<int>(text.size())) {
        BN_clear_free(b);
        return nullptr;
    }
    return bn_ptr(b);
}

// An empty string stands for failure; from_text turns it down, so the error shows at the next use.
std::string to_text(const BIGNUM* b) {
    char* t = BN_bn2dec(b);
    if (!t) return {};
    std::string s(t);
    OPENSSL_free(t);
    return s;
}

// 2 <= v <= p - 2
bool in_range(const BIGNUM* v, const BIGNUM* p) {
    // For p = 23 the limit is 21: 2 and 21 pass, 1 and 22 do not. The values 0, 1 and p - 1 are
    // kept out because their powers are only 0, 1 or p - 1, which would make the secret guessable.
    bn_ptr limit(BN_dup(p));
    if (!limit || !BN_sub_word(limit.get(), 2)) return false;
    return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, limit.get()) <= 0;
}

struct cipher_ctx_free_t {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free_t>;

// Both ends use the same key, so the direction byte keeps their nonces apart when their counters
// are equal. The counter follows with its highest byte first: 258 ends in 01 02.
void make_nonce(uint8_t direction, uint64_t counter, uint8_t nonce[12]) {
    nonce[0] = direction;
    nonce[1] = nonce[2] = nonce[3] = 0;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

}  // namespace

// Converted from hex to the decimal form that from_text reads, once at the first call; later calls
// return the same string.
const std::string& dh_group_768_prime() {
    static const std::string text = [] {
        BIGNUM* b = nullptr;
        BN_hex2bn(&b,
                  "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                  "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF");
        std::string s = b ? to_text(b) : std::string();
        BN_free(b);
        return s;
    }();
    return text;
}

const std::string& default_session_info() {
    static const std::string info = "tarn packet session key";
    return info;
}

namespace {
std::mutex g_info_lock;
// A static inside the function is set up on first use, so it does not depend on the order in which
// globals are initialised. Callers hold g_info_lock while they use the reference.
std::string& info_setting() {
    static std::string info = default_session_info();
    return info;
}
}  // namespace

void set_session_info(const std::string& info) {
    std::lock_guard<std::mutex> g(g_info_lock);
    info_setting() = info;
}

// Returns a copy made under the lock, so a later set_session_info cannot change it in the caller's
// hands.
std::string session_info() {
    std::lock_guard<std::mutex> g(g_info_lock);
    return info_setting();
}

int dh_check_group(const std::string& p_text, const std::string& g_text) {
    bn_ptr p = from_text(p_text), g = from_text(g_text);
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!p || !g || !ctx) return cipher_rc::refused;
    // The cheap size test comes before the primality test, which is the costly step.
    if (BN_num_bits(p.get()) < static_cast<int>(dh_min_prime_bits)) return cipher_rc::refused;
    // BN_check_prime gives 1 for a probable prime, 0 for a composite and -1 on error, so anything
    // but 1 is refused.
    if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1) return cipher_rc::refused;
    return in_range(g.get(), p.get()) ? cipher_rc::ok : cipher_rc::refused;
}

// Here p serves only as the bound for the value; whether it is prime is checked by dh_check_group.
int dh_check_public(const std::string& p_text, const std::string& pub_text) {
    bn_ptr p = from_text(p_text), v = from_text(pub_text);
    if (!p || !v) return cipher_rc::refused;
    return in_range(v.get(), p.get()) ? cipher_rc::ok : cipher_rc::refused;
}

int dh_key_pair_t::generate(const std::string& p_text, const std::string& g_text) {
    const int rc = dh_check_group(p_text, g_text);
    if (rc != 0) return rc;
    bn_ptr p = from_text(p_text);
    bn_ptr range(BN_dup(p.get()));
    bn_ptr x(BN_new());
    // For p = 23 the range is 20, so x is drawn from 0 to 19 and ends up in 2 to 21.
    if (!range || !x || !BN_sub_word(range.get(), 3)) return cipher_rc::failed;
    // x in [0, p − 4], then + 2: 2 .. p − 2.
    if (BN_priv_rand_range(x.get(), range.get()) != 1 || !BN_add_word(x.get(), 2)) return cipher_rc::failed;
    return set_private(p_text, g_text, to_text(x.get()));
}

// Computes g^x mod p: p = 23, g = 5 and x = 6 give 8. The group itself is not checked here, as
// generate does that first. The members are written only after the exponentiation has succeeded,
// so a failure before that leaves an earlier pair in place.
int dh_key_pair_t::set_private(const std::string& p_text, const std::string& g_text, const std::string& priv) {
    bn_ptr p = from_text(p_text), g = from_text(g_text), x = from_text(priv);
    bn_ptr y(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!p || !g || !x || !y || !ctx) return cipher_rc::failed;
    if (!in_range(x.get(), p.get())) return cipher_rc::refused;
    if (BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get()) != 1) return cipher_rc::failed;
    p_ = p_text;
    g_ = g_text;
    private_ = priv;
    public_ = to_text(y.get());
    return cipher_rc::ok;
}

// Needs a private value from generate or set_private. The peer's value is range-checked against
// the stored prime before it is used.
int dh_key_pair_t::shared_secret(const std::string& peer_public, std::vector<uint8_t>& out) const {
    if (private_.empty()) return cipher_rc::failed;
    if (dh_check_public(p_, peer_public) != 0) return cipher_rc::refused;
    bn_ptr p = from_text(p_), x = from_text(private_), peer = from_text(peer_public);
    bn_ptr s(BN_new());
    bn_ctx_ptr ctx(BN_CTX_new());
    if (!p || !x || !peer || !s || !ctx) return cipher_rc::failed;
    if (BN_mod_exp(s.get(), peer.get(), x.get(), p.get(), ctx.get()) != 1) return cipher_rc::failed;
    // The secret is padded with leading zeros to the prime's length, 96 bytes for 768 bits.
    // Without that, a small result would give fewer bytes, and two ends that pad differently would
    // derive different keys.
    out.assign(static_cast<size_t>(BN_num_bytes(p.get())), 0);
    if (BN_bn2binpad(s.get(), out.data(), static_cast<int>(out.size())) < 0) return cipher_rc::failed;
    return cipher_rc::ok;
}

// HKDF over SHA-256, with the uid as a 16-byte salt, highest byte first. Both ends need the same
// secret, uid and info to arrive at the same key.
int derive_session_key(const std::vector<uint8_t>& secret, const uuid_t& uid, const std::string& info,
                       uint8_t key[32]) {
    if (secret.empty() || !key) return cipher_rc::missing;
    uint8_t salt[16];
    for (int i = 0; i < 8; ++i) {
        salt[i] = static_cast<uint8_t>(uid.first >> (56 - 8 * i));
        salt[8 + i] = static_cast<uint8_t>(uid.second >> (56 - 8 * i));
    }
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return cipher_rc::failed;
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference, so the fetched handle can go at once.
    EVP_KDF_free(kdf);
    if (!kctx) return cipher_rc::failed;
    // A writable array because the parameter constructor takes a non-const pointer; the size 0
    // passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const int ok = EVP_KDF_derive(kctx, key, 32, params);
    EVP_KDF_CTX_free(kctx);
    OPENSSL_cleanse(salt, sizeof salt);
    return ok == 1 ? cipher_rc::ok : cipher_rc::failed;
}

// OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
session_cipher_t::~session_cipher_t() { OPENSSL_cleanse(key_, sizeof key_); }

// Sets the counter back to 0, so each start needs a fresh key: the same key and direction again
// would repeat nonces, which GCM does not tolerate. The two ends have to pass opposite directions.
void session_cipher_t::start(const uint8_t key[32], uint8_t own_direction) {
    std::memcpy(key_, key, sizeof key_);
    own_ = own_direction;
    peer_ = own_direction == client_direction ? server_direction : client_direction;
    counter_ = 0;
    started_ = true;
}

int session_cipher_t::seal(const uint8_t* plain, uint32_t length, std::vector<uint8_t>& out) {
    // At the highest counter value sealing stops for good, since a wrap would bring used nonces
    // back.
    if (!started_ || counter_ == UINT64_MAX || (!plain && length > 0)) return cipher_rc::failed;
    // The number is used up before anything can fail, so a failed call leaves a gap and never a
    // nonce used twice.
    const uint64_t counter = counter_++;
    uint8_t nonce[12];
    make_nonce(own_, counter, nonce);
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return cipher_rc::failed;
    out.assign(counter_size + length + tag_size, 0);
    std::memcpy(out.data(), nonce + 4, counter_size);
    int n = 0;
    // The cipher is chosen first without a key, because the nonce length has to be set before the
    // nonce is given.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_, nonce) != 1)
        return cipher_rc::failed;
    if (length > 0 && EVP_EncryptUpdate(ctx.get(), out.data() + counter_size, &n, plain, static_cast<int>(length)) != 1)
        return cipher_rc::failed;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + counter_size + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out.data() + counter_size + length) != 1)
        return cipher_rc::failed;
    return cipher_rc::ok;
}

int session_cipher_t::open(const uint8_t* payload, uint32_t length, std::vector<uint8_t>& out) const {
    // Something must remain besides counter and tag, so an empty plaintext is refused.
    if (!started_ || !payload || length <= counter_size + tag_size) return cipher_rc::failed;
    uint64_t counter = 0;
    for (uint32_t i = 0; i < counter_size; ++i) counter = (counter << 8) | payload[i];
    uint8_t nonce[12];
    // The sender sealed with its own direction, which is peer_ here; a packet that this end sealed
    // itself therefore fails the tag check.
    make_nonce(peer_, counter, nonce);
    const uint32_t n_plain = length - counter_size - tag_size;
    // GCM releases plaintext before the tag is verified, so it goes into a local buffer. That
    // buffer is wiped on failure, and out changes only after the final step has accepted the tag.
    std::vector<uint8_t> plain(n_plain, 0);
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return cipher_rc::failed;
    int n = 0;
    uint8_t tag[tag_size];
    std::memcpy(tag, payload + counter_size + n_plain, tag_size);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_, nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, payload + counter_size, static_cast<int>(n_plain)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return cipher_rc::failed;
    }
    out.swap(plain);
    return cipher_rc::ok;
}

}  // namespace kpl
