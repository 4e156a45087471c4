// AES-GCM protection of the Pair-Setup messages under the SRP session key.
#include <algorithm>

#include <openssl/crypto.h>

#include "as/vantor/server/crypto/aes_gcm.h"
#include "as/vantor/server/crypto/srp.h"

namespace {

// Both SRP roles seal and open a fixed 32-byte message in each direction with AES-GCM. The public
// functions only pick the IV increment of the sending side and pass K on to seal or open, which
// let derive turn K into a key and an IV. Reader and sender of a message must use the same
// increment, or the tag does not verify. Key and IV depend on K and the direction alone, so GCM's
// rule of unique IVs holds for one message per direction under a K.
constexpr size_t message_len = 32;
constexpr uint8_t from_server = 2;  // IV increment of what the server sends
constexpr uint8_t from_client = 1;  // IV increment of what the client sends

struct gcm_key {
    uint8_t key[16];
    uint8_t iv[16];
    // Runs on every return from seal and open, also when derive stopped halfway.
    ~gcm_key() {
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
    }
};

// Hashes K behind two different labels and keeps the first 16 of 64 digest bytes each time. A
// K_len of 0, as in a cleared state, is refused.
bool derive(gcm_key& out, const uint8_t* K, int K_len, uint8_t increment) {
    if (K_len <= 0) return false;
    uint8_t d[64];
    const byte_view k(K, static_cast<size_t>(K_len));
    if (!sha512(d, {std::string_view("Pair-Setup-AES-Key"), k})) return false;
    std::copy(d, d + 16, out.key);
    if (!sha512(d, {std::string_view("Pair-Setup-AES-IV"), k})) return false;
    std::copy(d, d + 16, out.iv);
    OPENSSL_cleanse(d, sizeof d);
    // Both directions share the key, so this keeps their IVs apart. The byte wraps without a
    // carry: 0xff raised by 2 becomes 0x01.
    out.iv[15] = static_cast<uint8_t>(out.iv[15] + increment);
    return true;
}

bool seal(const uint8_t* K, int K_len, uint8_t increment, const uint8_t* plaintext, size_t length,
          uint8_t* ciphertext, uint8_t* tag) {
    gcm_key gk;
    size_t out_len = 0;
    // The length is checked first because the callers' ciphertext buffers hold just 32 bytes.
    return plaintext && length == message_len && derive(gk, K, K_len, increment) &&
           aes_gcm_encrypt(plaintext, length, nullptr, 0, gk.key, gk.iv, 16, ciphertext, &out_len, tag) &&
           out_len == message_len;
}

bool open(const uint8_t* K, int K_len, uint8_t increment, const uint8_t* ciphertext, const uint8_t* tag,
          uint8_t* plaintext) {
    gcm_key gk;
    size_t out_len = 0;
    return ciphertext && tag && derive(gk, K, K_len, increment) &&
           aes_gcm_decrypt(ciphertext, message_len, tag, nullptr, 0, gk.key, gk.iv, 16, plaintext, &out_len) &&
           out_len == message_len;
}

}  // namespace

bool pair_setup_encrypt(const srp_server& st, const uint8_t* plaintext, size_t length, uint8_t ciphertext[32],
                        uint8_t tag[16]) {
    return st.authenticated && seal(st.K, st.K_len, from_server, plaintext, length, ciphertext, tag);
}

bool pair_setup_decrypt(const srp_server& st, const uint8_t ciphertext[32], const uint8_t tag[16],
                        uint8_t plaintext[32]) {
    return st.authenticated && open(st.K, st.K_len, from_client, ciphertext, tag, plaintext);
}

bool pair_setup_client_encrypt(const srp_client& cl, const uint8_t* plaintext, size_t length,
                               uint8_t ciphertext[32], uint8_t tag[16]) {
    return seal(cl.K, cl.K_len, from_client, plaintext, length, ciphertext, tag);
}

bool pair_setup_client_decrypt(const srp_client& cl, const uint8_t ciphertext[32], const uint8_t tag[16],
                               uint8_t plaintext[32]) {
    return open(cl.K, cl.K_len, from_server, ciphertext, tag, plaintext);
}
