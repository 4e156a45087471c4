// SRP-6a (RFC 5054) for PIN pairing: the receiver is the server, the peer's
// user name and the PIN are the identity and password; the default group is
// RFC 5054's 2048-bit group with SHA-1. After a successful proof the session
// key protects the Pair-Setup messages with AES-GCM. The client role is here
// too (the receiver does not use it; it completes the protocol for tests and
// test senders). Big numbers are OpenSSL's.
//
// Numbers enter the hashes in their minimal big-endian form, except where a
// padded form is named: PAD(y) is y left-filled with zero bytes to the length
// of N. Public values travel padded to N's length.
//
//   x  = H(s | H(I | ":" | P)),  v = g^x,  k = H(N | PAD(g))
//   B  = k v + g^b,  A = g^a,  u = H(PAD(A) | PAD(B))
//   S  = (A v^u)^b = (B - k g^x)^(a + u x)
//   K  = H(S | 00000000) | H(S | 00000001)
//   M1 = H((H(N) xor H(g)) | H(I) | s | A | B | K),  M2 = H(A | M1 | K)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "as/vantor/server/crypto/digest.h"

struct bignum_st;

// ---- hash selector -------------------------------------------------------

enum srp_hash { SRP_HASH_SHA1 = 0, SRP_HASH_SHA224 = 1, SRP_HASH_SHA256 = 2, SRP_HASH_SHA384 = 3, SRP_HASH_SHA512 = 4 };

// Digest length of the selector, -1 for an unknown one.
int srp_hash_length(int selector);

// One-shot hash; false (nothing written) for an unknown selector.
bool srp_hash_oneshot(int selector, const void* data, size_t length, uint8_t* out);

// Incremental hash; with an unknown selector every step does nothing and
// reports false.
class srp_hash_ctx {
public:
    bool init(int selector);
    bool update(const void* data, size_t length);
    bool final(uint8_t* out);

private:
    digest_ctx ctx_;
};

// ---- group ---------------------------------------------------------------

struct bn_deleter {
    void operator()(bignum_st* n) const;  // clears before freeing
};
using bn_ptr = std::unique_ptr<bignum_st, bn_deleter>;

enum srp_group_kind { SRP_GROUP_2048 = 0, SRP_GROUP_CUSTOM = 1 };

struct srp_group {
    bn_ptr N;  // prime modulus
    bn_ptr g;  // generator
};

// Kind SRP_GROUP_2048 takes RFC 5054's 2048-bit group (the texts are not
// read); SRP_GROUP_CUSTOM parses the two hexadecimal texts. Null on a bad
// text, a modulus that is even or longer than 2048 bits, or no memory.
std::unique_ptr<srp_group> srp_group_create(int kind, const char* N_hex, const char* g_hex);

// Largest modulus in bytes (the room for padded public values).
inline constexpr int srp_max_modulus_bytes = 256;

// ---- server --------------------------------------------------------------

struct srp_server {
    int salt_len = 0;
    uint8_t salt[16] = {};
    int B_len = 0;
    uint8_t B_bytes[srp_max_modulus_bytes] = {};
    bool authenticated = false;
    std::string user;
    int hash = SRP_HASH_SHA1;
    std::unique_ptr<srp_group> group;
    bn_ptr s, v, b, B;
    uint8_t M1[64] = {};  // the proof expected from the peer
    uint8_t M2[64] = {};  // our proof
    uint8_t K[128] = {};  // the session key
    int K_len = 0;
    // From the last successful verification: the scrambler u and the shared
    // secret S.
    bn_ptr u, S;

    srp_server() = default;
    srp_server(const srp_server&) = delete;
    srp_server& operator=(const srp_server&) = delete;
    ~srp_server();
};

// SHA-1, the 2048-bit group, everything else empty.
void srp_server_init(srp_server& st);

// Starts an exchange for user name I and password P with a fresh 16-byte salt
// and a fresh private value b from the CSPRNG. Gives out the salt and B (as
// many bytes as N has, 256 for the 2048-bit group); both point into the
// state and stay valid until the next start or reset. True when both are
// given.
bool srp_server_start(srp_server& st, std::string_view user, std::string_view password, const uint8_t** salt_out,
                      int* salt_len_out, const uint8_t** B_out, int* B_len_out);

// The same with the salt and the private value b given (big-endian bytes).
bool srp_server_start_with(srp_server& st, std::string_view user, std::string_view password, const uint8_t* salt,
                           size_t salt_len, const uint8_t* b, size_t b_len, const uint8_t** salt_out,
                           int* salt_len_out, const uint8_t** B_out, int* B_len_out);

// Checks the peer's A (1 to N's length bytes, not 0 modulo N) and proof M1
// (at least the digest length; its first digest-length bytes count). On a
// match the state is authenticated and M2 (digest length) is given out,
// pointing into the state. A failed verification gives out nothing and keeps
// no key.
bool srp_server_verify(srp_server& st, const uint8_t* A, size_t A_len, const uint8_t* M1, size_t M1_len,
                       const uint8_t** M2_out, int* M2_len_out);

bool srp_server_authenticated(const srp_server& st);

// Not authenticated; s, v, b, B released, outputs and keys cleared.
void srp_server_reset(srp_server& st);

// Reset, group released, user name cleared.
void srp_server_destroy(srp_server& st);

// ---- client --------------------------------------------------------------

struct srp_client {
    int A_len = 0;
    uint8_t A_bytes[srp_max_modulus_bytes] = {};
    bool authenticated = false;
    int hash = SRP_HASH_SHA1;
    std::unique_ptr<srp_group> group;
    bn_ptr a, A, S;
    uint8_t M1[64] = {};  // our proof
    uint8_t M2[64] = {};  // the proof expected from the server
    uint8_t K[128] = {};
    int K_len = 0;

    srp_client() = default;
    srp_client(const srp_client&) = delete;
    srp_client& operator=(const srp_client&) = delete;
    ~srp_client();
};

void srp_client_init(srp_client& cl);

// Answers the server's challenge (salt and B) with a fresh private value a:
// gives out A (N's length) and the proof M1, pointing into the state. Fails
// for a B that is 0 modulo N or longer than N, or u = 0.
bool srp_client_process_challenge(srp_client& cl, std::string_view user, std::string_view password,
                                  const uint8_t* salt, size_t salt_len, const uint8_t* B, size_t B_len,
                                  const uint8_t** A_out, int* A_len_out, const uint8_t** M1_out, int* M1_len_out);

// The same with the private value a given (big-endian bytes).
bool srp_client_process_challenge_with(srp_client& cl, std::string_view user, std::string_view password,
                                       const uint8_t* salt, size_t salt_len, const uint8_t* B, size_t B_len,
                                       const uint8_t* a, size_t a_len, const uint8_t** A_out, int* A_len_out,
                                       const uint8_t** M1_out, int* M1_len_out);

// Compares the server's M2 with the expected one; sets and returns the flag.
bool srp_client_verify(srp_client& cl, const uint8_t* M2, size_t M2_len);

bool srp_client_authenticated(const srp_client& cl);

void srp_client_destroy(srp_client& cl);

// ---- Pair-Setup messages -------------------------------------------------
//
// AES-128-GCM with a 16-byte IV and no additional data; key = the first 16
// bytes of SHA-512("Pair-Setup-AES-Key" | K), IV = the first 16 bytes of
// SHA-512("Pair-Setup-AES-IV" | K) with its last byte raised by 2 for what
// the server sends and by 1 for what the client sends. Messages are 32 bytes
// (the receiver's public key) with a 16-byte tag.

// Server's message; needs a successful verification.
bool pair_setup_encrypt(const srp_server& st, const uint8_t* plaintext, size_t length, uint8_t ciphertext[32],
                        uint8_t tag[16]);
// Server reads the client's message; true when the tag verifies.
bool pair_setup_decrypt(const srp_server& st, const uint8_t ciphertext[32], const uint8_t tag[16],
                        uint8_t plaintext[32]);
// Client's message, and the client reading the server's.
bool pair_setup_client_encrypt(const srp_client& cl, const uint8_t* plaintext, size_t length,
                               uint8_t ciphertext[32], uint8_t tag[16]);
bool pair_setup_client_decrypt(const srp_client& cl, const uint8_t ciphertext[32], const uint8_t tag[16],
                               uint8_t plaintext[32]);
