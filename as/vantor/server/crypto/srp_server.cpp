// The server role of SRP-6a.
#include <openssl/crypto.h>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/srp_internal.h"

using namespace srp_detail;

namespace {

// Wipes only what a verification produces. The values from the start step (s, v, b, B) stay, so
// another verification can follow.
void clear_keys(srp_server& st) {
    OPENSSL_cleanse(st.M1, sizeof st.M1);
    OPENSSL_cleanse(st.M2, sizeof st.M2);
    OPENSSL_cleanse(st.K, sizeof st.K);
    st.K_len = 0;
    st.u.reset();
    st.S.reset();
}

template <typename T>
void set_out(T** p, T* v) {
    if (p) *p = v;
}
void set_len(int* p, int v) {
    if (p) *p = v;
}

}  // namespace

srp_server::~srp_server() { clear_keys(*this); }

// Destroys first, so a state that was already used can be initialised again.
void srp_server_init(srp_server& st) {
    srp_server_destroy(st);
    st.hash = SRP_HASH_SHA1;
    st.group = srp_group_create(SRP_GROUP_2048, nullptr, nullptr);
}

// Keeps the group, the hash choice and the user name. The salt, B and M2 pointers handed out
// earlier point into st, so from here on they show wiped bytes.
void srp_server_reset(srp_server& st) {
    st.authenticated = false;
    st.s.reset();
    st.v.reset();
    st.b.reset();
    st.B.reset();
    st.salt_len = 0;
    OPENSSL_cleanse(st.salt, sizeof st.salt);
    st.B_len = 0;
    OPENSSL_cleanse(st.B_bytes, sizeof st.B_bytes);
    clear_keys(st);
}

void srp_server_destroy(srp_server& st) {
    srp_server_reset(st);
    st.group.reset();
    st.user.clear();
}

bool srp_server_authenticated(const srp_server& st) { return st.authenticated; }

bool srp_server_start(srp_server& st, std::string_view user, std::string_view password, const uint8_t** salt_out,
                      int* salt_len_out, const uint8_t** B_out, int* B_len_out) {
    // s: 128 random bits, b: 256 random bits, each with its top bit set.
    uint8_t salt[16], b[32];
    if (!crypto_random_bytes(salt, sizeof salt) || !crypto_random_bytes(b, sizeof b)) {
        srp_server_reset(st);
        set_out(salt_out, static_cast<const uint8_t*>(nullptr));
        set_out(B_out, static_cast<const uint8_t*>(nullptr));
        set_len(salt_len_out, 0);
        set_len(B_len_out, 0);
        return false;
    }
    // The top bit keeps the salt's number at its full 16 bytes. With a leading zero byte it would
    // shrink, and compute_x would hash fewer bytes than the client was sent.
    salt[0] |= 0x80;
    b[0] |= 0x80;
    const bool ok = srp_server_start_with(st, user, password, salt, sizeof salt, b, sizeof b, salt_out, salt_len_out,
                                          B_out, B_len_out);
    OPENSSL_cleanse(b, sizeof b);
    return ok;
}

// The deterministic half of the start: the caller supplies salt and b. The returned pointers refer
// to buffers inside st and hold their contents until the next reset, start or destroy.
bool srp_server_start_with(srp_server& st, std::string_view user, std::string_view password, const uint8_t* salt,
                           size_t salt_len, const uint8_t* b, size_t b_len, const uint8_t** salt_out,
                           int* salt_len_out, const uint8_t** B_out, int* B_len_out) {
    set_out(salt_out, static_cast<const uint8_t*>(nullptr));
    set_out(B_out, static_cast<const uint8_t*>(nullptr));
    set_len(salt_len_out, 0);
    set_len(B_len_out, 0);
    srp_server_reset(st);
    // Kept because srp_server_verify hashes the name into M1. The password is not stored; only v,
    // derived from it, is.
    st.user.assign(user);

    const int dlen = srp_hash_length(st.hash);
    if (!st.group || dlen < 0 || !salt || !b || salt_len > 64 || b_len > 512) return false;
    const BIGNUM* N = st.group->N.get();
    const BIGNUM* g = st.group->g.get();
    const int n_len = BN_num_bytes(N);

    bn_ctx_ptr ctx(BN_CTX_secure_new());
    st.s.reset(BN_bin2bn(salt, static_cast<int>(salt_len), nullptr));
    st.b.reset(BN_bin2bn(b, static_cast<int>(b_len), nullptr));
    st.v = bn_new();
    st.B = bn_new();
    bn_ptr gb = bn_new(), kv = bn_new();
    if (!ctx || !st.s || !st.b || !st.v || !st.B || !gb || !kv) {
        srp_server_reset(st);
        return false;
    }
    bn_ptr x = compute_x(st.hash, st.s.get(), user, password);
    bn_ptr k = compute_k(st.hash, *st.group);
    // v = g^x and B = k*v + g^b, all mod N. With toy numbers N = 23, g = 5, x = 6, b = 3, k = 2: v
    // = 8, g^b = 10, and B = 16 + 10 = 26 = 3 mod 23.
    if (!x || !k || !mod_exp_secret(st.v.get(), g, x.get(), N, ctx.get()) ||
        !mod_exp_secret(gb.get(), g, st.b.get(), N, ctx.get()) ||
        BN_mod_mul(kv.get(), k.get(), st.v.get(), N, ctx.get()) != 1 ||
        BN_mod_add(st.B.get(), kv.get(), gb.get(), N, ctx.get()) != 1) {
        srp_server_reset(st);
        return false;
    }

    bool salt_given = false;
    // The salt is handed out only when its number exactly fills st.salt. Otherwise the call
    // returns false at the end, yet B is still set and the state remains in place for a
    // verification.
    if (BN_num_bytes(st.s.get()) == static_cast<int>(sizeof st.salt)) {
        st.salt_len = BN_bn2bin(st.s.get(), st.salt);
        set_out(salt_out, static_cast<const uint8_t*>(st.salt));
        set_len(salt_len_out, st.salt_len);
        salt_given = true;
    }
    // B travels padded to N's length, whatever its leading bytes.
    if (BN_bn2binpad(st.B.get(), st.B_bytes, n_len) != n_len) return false;
    st.B_len = n_len;
    set_out(B_out, static_cast<const uint8_t*>(st.B_bytes));
    set_len(B_len_out, st.B_len);
    return salt_given;
}

// Needs a preceding start. The earlier result and keys are dropped before any check, so a failed
// call also ends an earlier authentication.
bool srp_server_verify(srp_server& st, const uint8_t* A, size_t A_len, const uint8_t* M1, size_t M1_len,
                       const uint8_t** M2_out, int* M2_len_out) {
    st.authenticated = false;
    set_out(M2_out, static_cast<const uint8_t*>(nullptr));
    set_len(M2_len_out, 0);
    clear_keys(st);

    const int dlen = srp_hash_length(st.hash);
    if (!st.group || !st.s || !st.v || !st.b || !st.B || dlen < 0) return false;
    const BIGNUM* N = st.group->N.get();
    const size_t n_len = static_cast<size_t>(BN_num_bytes(N));
    // Limiting A to N's length lets compute_u pad it. A may still be N or larger in value, which
    // is why it is reduced below.
    if (!A || A_len == 0 || A_len > n_len || !M1 || M1_len < static_cast<size_t>(dlen)) return false;

    bn_ctx_ptr ctx(BN_CTX_secure_new());
    bn_ptr a_num(BN_bin2bn(A, static_cast<int>(A_len), nullptr));
    bn_ptr rem = bn_new(), vu = bn_new(), base = bn_new(), S = bn_new();
    if (!ctx || !a_num || !rem || !vu || !base || !S) return false;
    // Such an A would make S zero whatever the password is, so the proof would no longer depend on
    // knowing it.
    if (BN_nnmod(rem.get(), a_num.get(), N, ctx.get()) != 1 || BN_is_zero(rem.get())) return false;  // A = 0 mod N

    bn_ptr u = compute_u(st.hash, *st.group, a_num.get(), st.B.get());
    // With u = 0, v^u is 1 and the password's verifier would drop out of S.
    if (!u || BN_is_zero(u.get())) return false;
    // S = (A * v^u)^b mod N
    if (BN_mod_exp(vu.get(), st.v.get(), u.get(), N, ctx.get()) != 1 ||
        BN_mod_mul(base.get(), a_num.get(), vu.get(), N, ctx.get()) != 1 ||
        !mod_exp_secret(S.get(), base.get(), st.b.get(), N, ctx.get()))
        return false;
    // The proofs are written straight into st, so a mismatch must wipe them again. CRYPTO_memcmp
    // takes the same time wherever the first difference lies, and M2 is handed out only after M1
    // has matched.
    if (!compute_proofs(st.hash, *st.group, st.user, st.s.get(), a_num.get(), st.B.get(), S.get(), st.K, &st.K_len,
                        st.M1, st.M2) ||
        CRYPTO_memcmp(M1, st.M1, static_cast<size_t>(dlen)) != 0) {
        clear_keys(st);
        return false;
    }
    st.u = std::move(u);
    st.S = std::move(S);
    st.authenticated = true;
    set_out(M2_out, static_cast<const uint8_t*>(st.M2));
    set_len(M2_len_out, dlen);
    return true;
}
