// SRP groups.
#include <openssl/bn.h>

#include "as/vantor/server/crypto/srp.h"

namespace {

// RFC 5054, Appendix A: the 2048-bit group.
const char group_2048_N[] =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5"
    "EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB69"
    "4B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
// Both texts go through parse_hex and the same checks as a custom group.
const char group_2048_g[] = "2";

// BN_hex2bn stops at the first character that is not a hex digit and returns how many it used. For
// "2x" that is 1, text[1] is not the end, and the text is refused.
bn_ptr parse_hex(const char* text) {
    if (!text || !*text) return nullptr;
    BIGNUM* n = nullptr;
    const int used = BN_hex2bn(&n, text);
    // Takes ownership before the check, so a number parsed from a bad text is freed too.
    bn_ptr owned(n);
    if (used <= 0 || text[used] != '\0') return nullptr;  // trailing junk
    return owned;
}

}  // namespace

void bn_deleter::operator()(bignum_st* n) const { BN_clear_free(n); }

std::unique_ptr<srp_group> srp_group_create(int kind, const char* N_hex, const char* g_hex) {
    if (kind == SRP_GROUP_2048) {
        N_hex = group_2048_N;
        g_hex = group_2048_g;
    } else if (kind != SRP_GROUP_CUSTOM) {
        return nullptr;
    }
    auto grp = std::make_unique<srp_group>();
    grp->N = parse_hex(N_hex);
    grp->g = parse_hex(g_hex);
    // Leaves g between 1 and N - 1. The size limit lets padded public values fit the fixed buffers
    // in the server and client states, and Montgomery arithmetic needs an odd modulus.
    if (!grp->N || !grp->g || BN_is_negative(grp->N.get()) || BN_is_negative(grp->g.get()) || !BN_is_odd(grp->N.get()) || BN_num_bytes(grp->N.get()) > srp_max_modulus_bytes ||
        BN_is_zero(grp->g.get()) || BN_cmp(grp->g.get(), grp->N.get()) >= 0)
        return nullptr;
    return grp;
}
