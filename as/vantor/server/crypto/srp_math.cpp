// The arithmetic shared by the SRP server and client.
#include <openssl/crypto.h>

#include "as/vantor/server/crypto/srp_internal.h"

namespace srp_detail {

namespace {

// The selector doubles as the index into the table, so the table's order has to follow the
// selector values. The length check comes first because it is what keeps the index in range.
bool algo_of(int selector, digest_algo& algo) {
    if (srp_hash_length(selector) < 0) return false;
    static constexpr digest_algo table[] = {digest_algo::sha1, digest_algo::sha224, digest_algo::sha256,
                                            digest_algo::sha384, digest_algo::sha512};
    algo = table[selector];
    return true;
}

// A big number held as bytes for hashing, wiped afterwards.
struct bn_buffer {
    uint8_t data[srp_max_modulus_bytes * 2];
    int len = 0;
    ~bn_buffer() { OPENSSL_cleanse(data, sizeof data); }
    // Leading zero bytes are dropped, and zero itself gives length 0. On failure len is -1, which
    // view() would turn into a huge size, so view() may only be used after a true result.
    bool minimal(const BIGNUM* n) {
        len = bn_bytes(n, data, sizeof data);
        return len >= 0;
    }
    // Fills with zeros on the left up to the given length: 5 padded to 4 bytes is 00 00 00 05. A
    // number that needs more bytes than that fails.
    bool padded(const BIGNUM* n, int to) {
        len = to;
        return to <= int(sizeof data) && BN_bn2binpad(n, data, to) == to;
    }
    byte_view view() const { return byte_view(data, static_cast<size_t>(len)); }
};

bn_ptr bn_from_digest(const uint8_t* d, int len) { return bn_ptr(BN_bin2bn(d, len, nullptr)); }

}  // namespace

int bn_bytes(const BIGNUM* n, uint8_t* buf, int room) {
    if (!n || BN_num_bytes(n) > room) return -1;
    return BN_bn2bin(n, buf);
}

bool hash_parts(int selector, uint8_t* out, std::initializer_list<byte_view> parts) {
    digest_algo algo{};
    return algo_of(selector, algo) && digest(algo, out, parts);
}

bool hash_bn(int selector, uint8_t* out, const BIGNUM* n) {
    bn_buffer b;
    return b.minimal(n) && hash_parts(selector, out, {b.view()});
}

// x = H(s | H(user ":" password)), with s in its shortest form, so a salt's leading zero bytes do
// not enter the hash. For an unknown selector dlen is negative, but the first hash_parts then
// fails and the cast of dlen is not reached.
bn_ptr compute_x(int selector, const BIGNUM* s, std::string_view user, std::string_view password) {
    uint8_t inner[64], outer[64];
    bn_buffer sb;
    const int dlen = srp_hash_length(selector);
    if (!sb.minimal(s) || !hash_parts(selector, inner, {user, std::string_view(":"), password}) ||
        !hash_parts(selector, outer, {sb.view(), byte_view(inner, static_cast<size_t>(dlen))}))
        return nullptr;
    bn_ptr x = bn_from_digest(outer, dlen);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
    if (x) BN_set_flags(x.get(), BN_FLG_CONSTTIME);
    return x;
}

// k = H(N | g), with g padded to N's length: beside a 256-byte N, a one-byte g is hashed as 255
// zero bytes and then g.
bn_ptr compute_k(int selector, const srp_group& grp) {
    uint8_t d[64];
    bn_buffer nb, gb;
    const int n_len = BN_num_bytes(grp.N.get());
    if (!nb.minimal(grp.N.get()) || !gb.padded(grp.g.get(), n_len) ||
        !hash_parts(selector, d, {nb.view(), gb.view()}))
        return nullptr;
    return bn_from_digest(d, srp_hash_length(selector));
}

// u = H(A | B), both padded to N's length, so that both sides hash the same bytes even when A or B
// begins with zeros. A number longer than N gives null.
bn_ptr compute_u(int selector, const srp_group& grp, const BIGNUM* A, const BIGNUM* B) {
    uint8_t d[64];
    bn_buffer ab, bb;
    const int n_len = BN_num_bytes(grp.N.get());
    if (!ab.padded(A, n_len) || !bb.padded(B, n_len) || !hash_parts(selector, d, {ab.view(), bb.view()}))
        return nullptr;
    return bn_from_digest(d, srp_hash_length(selector));
}

// K is H(S | 0) followed by H(S | 1), so it needs room for two digests (40 bytes with SHA-1), and
// M1 and M2 need one each. After a failure the outputs may be partly written, and the caller has
// to clear them.
bool compute_proofs(int selector, const srp_group& grp, std::string_view user, const BIGNUM* s, const BIGNUM* A,
                    const BIGNUM* B, const BIGNUM* S, uint8_t* K, int* K_len, uint8_t* M1, uint8_t* M2) {
    const int dlen = srp_hash_length(selector);
    if (dlen < 0) return false;
    const size_t d = static_cast<size_t>(dlen);
    static const uint8_t counter0[4] = {0, 0, 0, 0}, counter1[4] = {0, 0, 0, 1};
    bn_buffer sb, ab, bb, premaster;
    if (!premaster.minimal(S) || !sb.minimal(s) || !ab.minimal(A) || !bb.minimal(B)) return false;
    if (!hash_parts(selector, K, {premaster.view(), byte_view(counter0, 4)}) ||
        !hash_parts(selector, K + d, {premaster.view(), byte_view(counter1, 4)}))
        return false;
    *K_len = 2 * dlen;

    uint8_t hn[64], hg[64], hi[64];
    if (!hash_bn(selector, hn, grp.N.get()) || !hash_bn(selector, hg, grp.g.get()) ||
        !hash_parts(selector, hi, {user}))
        return false;
    for (size_t i = 0; i < d; ++i) hn[i] ^= hg[i];
    const byte_view key(K, static_cast<size_t>(*K_len));
    // M1 = H(H(N) xor H(g) | H(user) | s | A | B | K) and M2 = H(A | M1 | K). M2 reads the
    // finished M1, so the order of the two calls matters.
    return hash_parts(selector, M1, {byte_view(hn, d), byte_view(hi, d), sb.view(), ab.view(), bb.view(), key}) &&
           hash_parts(selector, M2, {ab.view(), byte_view(M1, d), key});
}

// The flag makes BN_mod_exp take its constant-time path, which needs an odd N. It stays set on exp
// after the call, which is why exp is not const.
bool mod_exp_secret(BIGNUM* r, const BIGNUM* base, BIGNUM* exp, const BIGNUM* N, BN_CTX* ctx) {
    BN_set_flags(exp, BN_FLG_CONSTTIME);
    return BN_mod_exp(r, base, exp, N, ctx) == 1;
}

}  // namespace srp_detail
