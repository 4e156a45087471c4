// The client role of SRP-6a.
#include <openssl/crypto.h>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/srp_internal.h"

using namespace srp_detail;

namespace {

// Runs the client's side of the exchange on one srp_client. srp_client_init has to come first,
// since a challenge needs a group; processing the challenge then computes A, S, K and both proofs,
// and srp_client_verify compares the server's proof with the stored M2. Each new challenge and
// each failure while processing one goes through clear_client, which wipes the exchange but keeps
// hash and group, so the state can take another challenge.
void clear_client(srp_client& cl) {
    cl.authenticated = false;
    cl.a.reset();
    cl.A.reset();
    cl.S.reset();
    cl.A_len = 0;
    OPENSSL_cleanse(cl.A_bytes, sizeof cl.A_bytes);
    OPENSSL_cleanse(cl.M1, sizeof cl.M1);
    OPENSSL_cleanse(cl.M2, sizeof cl.M2);
    OPENSSL_cleanse(cl.K, sizeof cl.K);
    cl.K_len = 0;
}

}  // namespace

srp_client::~srp_client() { clear_client(*this); }

void srp_client_init(srp_client& cl) {
    srp_client_destroy(cl);
    cl.hash = SRP_HASH_SHA1;
    cl.group = srp_group_create(SRP_GROUP_2048, nullptr, nullptr);
}

void srp_client_destroy(srp_client& cl) {
    clear_client(cl);
    cl.group.reset();
}

bool srp_client_authenticated(const srp_client& cl) { return cl.authenticated; }

bool srp_client_process_challenge(srp_client& cl, std::string_view user, std::string_view password,
                                  const uint8_t* salt, size_t salt_len, const uint8_t* B, size_t B_len,
                                  const uint8_t** A_out, int* A_len_out, const uint8_t** M1_out, int* M1_len_out) {
    // The private value lives in this buffer only until the call below has taken it over, and is
    // wiped afterwards.
    uint8_t a[32];
    if (!crypto_random_bytes(a, sizeof a)) {
        // The function below, which otherwise clears the state, is not reached on this path, so an
        // earlier exchange's key has to be dropped here.
        clear_client(cl);
        if (A_out) *A_out = nullptr;
        if (M1_out) *M1_out = nullptr;
        if (A_len_out) *A_len_out = 0;
        if (M1_len_out) *M1_len_out = 0;
        return false;
    }
    // The bytes are big-endian, so this sets the top bit and a always has the full 256 bits: a
    // first byte of 0x05 becomes 0x85.
    a[0] |= 0x80;
    const bool ok = srp_client_process_challenge_with(cl, user, password, salt, salt_len, B, B_len, a, sizeof a,
                                                      A_out, A_len_out, M1_out, M1_len_out);
    OPENSSL_cleanse(a, sizeof a);
    return ok;
}

bool srp_client_process_challenge_with(srp_client& cl, std::string_view user, std::string_view password,
                                       const uint8_t* salt, size_t salt_len, const uint8_t* B, size_t B_len,
                                       const uint8_t* a, size_t a_len, const uint8_t** A_out, int* A_len_out,
                                       const uint8_t** M1_out, int* M1_len_out) {
    if (A_out) *A_out = nullptr;
    if (M1_out) *M1_out = nullptr;
    if (A_len_out) *A_len_out = 0;
    if (M1_len_out) *M1_len_out = 0;
    // Comes before the argument checks, so that a rejected call leaves no key or proof from an
    // earlier exchange. Pointers given out earlier then see zeros.
    clear_client(cl);

    const int dlen = srp_hash_length(cl.hash);
    // The upper limits also keep the casts to int below in range.
    if (!cl.group || dlen < 0 || !salt || salt_len == 0 || salt_len > 64 || !B || !a || a_len == 0 || a_len > 512)
        return false;
    const BIGNUM* N = cl.group->N.get();
    const BIGNUM* g = cl.group->g.get();
    const int n_len = BN_num_bytes(N);
    if (B_len == 0 || B_len > static_cast<size_t>(n_len)) return false;

    bn_ctx_ptr ctx(BN_CTX_secure_new());
    cl.a.reset(BN_bin2bn(a, static_cast<int>(a_len), nullptr));
    cl.A = bn_new();
    cl.S = bn_new();
    bn_ptr b_num(BN_bin2bn(B, static_cast<int>(B_len), nullptr));
    // As a number the salt loses its leading zero bytes, so 00 12 and 12 lead to the same x.
    bn_ptr s(BN_bin2bn(salt, static_cast<int>(salt_len), nullptr));
    bn_ptr rem = bn_new(), gx = bn_new(), base = bn_new(), ux = bn_new(), exp = bn_new();
    if (!ctx || !cl.a || !cl.A || !cl.S || !b_num || !s || !rem || !gx || !base || !ux || !exp) {
        clear_client(cl);
        return false;
    }
    bool ok = mod_exp_secret(cl.A.get(), g, cl.a.get(), N, ctx.get()) &&
              BN_nnmod(rem.get(), b_num.get(), N, ctx.get()) == 1 && !BN_is_zero(rem.get());
    // A small case with N = 23, g = 5, k = 3, x = 2, a = 4, u = 2 and B = 16: k g^x is 6, the base
    // 16 - 6 = 10, the exponent 4 + 2 * 2 = 8, and S = 10^8 mod 23 = 2. A server with b = 3 gets
    // the same from (4 * 2^2)^3. The exponent is summed without reduction, as N is not the modulus
    // for exponents.
    bn_ptr u = ok ? compute_u(cl.hash, *cl.group, cl.A.get(), b_num.get()) : nullptr;
    bn_ptr x = ok ? compute_x(cl.hash, s.get(), user, password) : nullptr;
    bn_ptr k = ok ? compute_k(cl.hash, *cl.group) : nullptr;
    // S = (B - k g^x)^(a + u x) mod N
    ok = ok && u && x && k && !BN_is_zero(u.get()) && mod_exp_secret(gx.get(), g, x.get(), N, ctx.get()) &&
         BN_mod_mul(gx.get(), k.get(), gx.get(), N, ctx.get()) == 1 &&
         BN_mod_sub(base.get(), b_num.get(), gx.get(), N, ctx.get()) == 1 &&
         BN_mul(ux.get(), u.get(), x.get(), ctx.get()) == 1 && BN_add(exp.get(), cl.a.get(), ux.get()) == 1 &&
         mod_exp_secret(cl.S.get(), base.get(), exp.get(), N, ctx.get()) &&
         compute_proofs(cl.hash, *cl.group, user, s.get(), cl.A.get(), b_num.get(), cl.S.get(), cl.K, &cl.K_len,
                        cl.M1, cl.M2) &&
         BN_bn2binpad(cl.A.get(), cl.A_bytes, n_len) == n_len;
    // compute_proofs may already have filled K and the proofs when a later step fails, so
    // everything is cleared again.
    if (!ok) {
        clear_client(cl);
        return false;
    }
    // A travels padded to N's length, whatever its leading bytes.
    cl.A_len = n_len;
    if (A_out) *A_out = cl.A_bytes;
    if (A_len_out) *A_len_out = cl.A_len;
    if (M1_out) *M1_out = cl.M1;
    if (M1_len_out) *M1_len_out = dlen;
    return true;
}

// K_len is above 0 only after a processed challenge. Without that test, an all-zero M2 would match
// the zeros of a cleared state. Bytes past the digest length are ignored, and a failed call takes
// back an earlier success.
bool srp_client_verify(srp_client& cl, const uint8_t* M2, size_t M2_len) {
    const int dlen = srp_hash_length(cl.hash);
    cl.authenticated = dlen > 0 && cl.K_len > 0 && M2 && M2_len >= static_cast<size_t>(dlen) &&
                       CRYPTO_memcmp(M2, cl.M2, static_cast<size_t>(dlen)) == 0;
    return cl.authenticated;
}
