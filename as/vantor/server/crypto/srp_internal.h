// The arithmetic shared by the SRP server and client. Internal to the crypto
// folder; see srp.h for the formulas.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <string_view>

#include "as/vantor/server/crypto/srp.h"

namespace srp_detail {

struct bn_ctx_deleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ctx_ptr = std::unique_ptr<BN_CTX, bn_ctx_deleter>;

inline bn_ptr bn_new() { return bn_ptr(BN_new()); }

// Minimal big-endian bytes of n, into buf (room for srp_max_modulus_bytes
// bytes plus slack is enough for everything we hash). Returns the length.
int bn_bytes(const BIGNUM* n, uint8_t* buf, int room);

// H over the selector, false for an unknown selector or an OpenSSL failure.
bool hash_parts(int selector, uint8_t* out, std::initializer_list<byte_view> parts);

// H of the minimal form of n.
bool hash_bn(int selector, uint8_t* out, const BIGNUM* n);

// x = H(s | H(I | ":" | P)), marked for constant-time exponentiation.
bn_ptr compute_x(int selector, const BIGNUM* s, std::string_view user, std::string_view password);

// k = H(N | PAD(g)).
bn_ptr compute_k(int selector, const srp_group& grp);

// u = H(PAD(A) | PAD(B)).
bn_ptr compute_u(int selector, const srp_group& grp, const BIGNUM* A, const BIGNUM* B);

// K, M1 and M2 from S and the exchange's public values; K_len = 2 digests.
bool compute_proofs(int selector, const srp_group& grp, std::string_view user, const BIGNUM* s, const BIGNUM* A,
                    const BIGNUM* B, const BIGNUM* S, uint8_t* K, int* K_len, uint8_t* M1, uint8_t* M2);

// r = base^exp mod N with exp treated as secret.
bool mod_exp_secret(BIGNUM* r, const BIGNUM* base, BIGNUM* exp, const BIGNUM* N, BN_CTX* ctx);

}  // namespace srp_detail
