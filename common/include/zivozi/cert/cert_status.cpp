/*
 * Translates certificate verification findings between OpenSSL errors, trust-status bits,
 * certificate status bits, security status codes and negative network error codes. An OpenSSL
 * error first becomes trust bits. From there cert_status_from_chain_status keeps several findings
 * side by side, while ssl_policy_status picks one by priority, and net_error_from_security_status
 * can turn that one into a network error. The functions hold no state, and several mappings merge
 * inputs, so converting there and back need not restore the original value.
 */
#include "common/include/zivozi/cert/cert_status.h"

#include <openssl/x509_vfy.h>

namespace tn_x509_verify {

// Several codes share a result, for instance both untrusted-root codes give -202. A status without
// its own case becomes -2, so an unfamiliar code is not taken for success.
int net_error_from_security_status(uint32_t status) {
    switch (status) {
    case sec_status::ok: return 0;
    case sec_status::invalid_handle: return -9;
    case sec_status::wrong_principal:
    case sec_status::cn_no_match: return -200;
    case sec_status::sec_untrusted_root:
    case sec_status::untrusted_root: return -202;
    case sec_status::illegal_message: return -107;
    case sec_status::cert_unknown:
    case sec_status::role:
    case sec_status::wrong_usage: return -207;
    case sec_status::sec_cert_expired:
    case sec_status::expired: return -201;
    case sec_status::algorithm_mismatch: return -113;
    case sec_status::revoked: return -206;
    case sec_status::no_revocation_check: return -204;
    case sec_status::revocation_offline: return -205;
    default: return -2;
    }
}

// Each test adds its own bit, so an expired chain with an untrusted root (0x21) yields
// DATE_INVALID and AUTHORITY_INVALID together, 0x6.
uint32_t cert_status_from_chain_status(uint32_t e) {
    using namespace chain_trust;
    uint32_t bits = 0;
    if (e & (is_not_time_valid | ctl_is_not_time_valid)) bits |= cert_status::DATE_INVALID;
    if (e & (is_untrusted_root | is_partial_chain | is_explicit_distrust)) bits |= cert_status::AUTHORITY_INVALID;
    // Offline revocation suppresses this bit, because the next test reports it more precisely. The
    // pair 0x1000040 thus gives only UNABLE_TO_CHECK_REVOCATION.
    if ((e & revocation_status_unknown) && !(e & is_offline_revocation)) bits |= cert_status::NO_REVOCATION_MECHANISM;
    if (e & is_offline_revocation) bits |= cert_status::UNABLE_TO_CHECK_REVOCATION;
    if (e & is_revoked) bits |= cert_status::REVOKED;
    if (e & (is_not_valid_for_usage | ctl_is_not_valid_for_usage)) bits |= cert_status::INVALID;
    if (e & is_not_signature_valid) bits |= cert_status::INVALID;
    // The mask covers is_cyclic through has_excluded_name_constraint (0xFF80),
    // ctl_is_not_signature_valid, no_issuance_chain_policy and has_not_supported_critical_ext. A
    // trust bit added later needs its own test or a place in this mask.
    if (e & 0x0A04FF80u) bits |= cert_status::INVALID;
    return bits;
}

// Returns 0 for a code without a certificate status bit, so 0 does not mean that the connection
// succeeded. Both -203 and -207 map to INVALID, which converts back to -207.
uint32_t cert_status_from_net_error(int code) {
    switch (code) {
        case -200: return cert_status::COMMON_NAME_INVALID;
        case -201: return cert_status::DATE_INVALID;
        case -202: return cert_status::AUTHORITY_INVALID;
        case -203: return cert_status::INVALID;
        case -204: return cert_status::NO_REVOCATION_MECHANISM;
        case -205: return cert_status::UNABLE_TO_CHECK_REVOCATION;
        case -206: return cert_status::REVOKED;
        case -207: return cert_status::INVALID;
        case -208: return cert_status::WEAK_SIGNATURE_ALGORITHM;
        case -210: return cert_status::NON_UNIQUE_NAME;
        case -211: return cert_status::WEAK_KEY;
        case -212: return cert_status::NAME_CONSTRAINT_VIOLATION;
        case -213: return cert_status::VALIDITY_TOO_LONG;
        case -150: return cert_status::PINNED_KEY_MISSING;
        default: return 0;
    }
}

// Reduces a set of bits to one error by table order, not by numeric value. REVOKED with
// DATE_INVALID (0x42) gives -206 because the revoked row comes first, so moving a row changes
// which problem is reported.
int net_error_from_cert_status(uint32_t bits) {
    struct row {
        uint32_t bit;
        int code;
    };
    static constexpr row order[] = {
        {cert_status::REVOKED, -206},
        {cert_status::INVALID, -207},
        {cert_status::PINNED_KEY_MISSING, -150},
        {cert_status::AUTHORITY_INVALID, -202},
        {cert_status::COMMON_NAME_INVALID, -200},
        {cert_status::NAME_CONSTRAINT_VIOLATION, -212},
        {cert_status::WEAK_SIGNATURE_ALGORITHM, -208},
        {cert_status::WEAK_KEY, -211},
        {cert_status::DATE_INVALID, -201},
        {cert_status::VALIDITY_TOO_LONG, -213},
        {cert_status::UNABLE_TO_CHECK_REVOCATION, -205},
        {cert_status::NO_REVOCATION_MECHANISM, -204},
    };
    for (const row& r : order)
        if (bits & r.bit) return r.code;
    // Reached when no row matches, including for zero bits, so callers should ask only when an
    // error bit is set.
    return -9;
}

// Bits above the error mask, such as REV_CHECKING_ENABLED, do not influence the answer. 0x20010 is
// minor, 0x12 is not because of its date bit, and 0 is not minor since it holds no error.
bool is_minor_cert_status(uint32_t bits) {
    const uint32_t err = bits & cert_status::error_mask;
    return err != 0 && (err & ~(cert_status::NO_REVOCATION_MECHANISM | cert_status::UNABLE_TO_CHECK_REVOCATION)) == 0;
}

std::u16string to_wide_host(std::string_view host) {
    std::u16string wide;
    wide.reserve(host.size());
    // Going through unsigned char prevents sign extension: where char is signed, byte 0xE9 would
    // otherwise become 0xFFE9 instead of 0x00E9.
    for (char c : host) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return wide;
}

// Handles one error per call; a caller with several findings can combine the results with OR, as
// they are bit sets.
uint32_t chain_trust_from_openssl_error(int e) {
    using namespace chain_trust;
    switch (e) {
    case X509_V_OK: return 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return is_not_time_valid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return is_partial_chain;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return is_untrusted_root;
    case X509_V_ERR_CERT_REJECTED: return is_explicit_distrust;
    // Keys that are too small and weak digests share the bit of a failed signature, so they end up
    // as INVALID in cert_status_from_chain_status, not as WEAK_KEY.
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK: return is_not_signature_valid;
    case X509_V_ERR_CERT_REVOKED: return is_revoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER: return revocation_status_unknown;
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    // A revocation list that exists but cannot be used sets both bits, unlike a missing list
    // above, which sets only the unknown bit. The extra bit selects revocation_offline instead of
    // no_revocation_check in ssl_policy_status.
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR: return is_offline_revocation | revocation_status_unknown;
    case X509_V_ERR_INVALID_PURPOSE: return is_not_valid_for_usage;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: return invalid_basic_constraints;
    case X509_V_ERR_PERMITTED_VIOLATION: return has_not_permitted_name_constraint;
    case X509_V_ERR_EXCLUDED_VIOLATION: return has_excluded_name_constraint;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX: return has_not_supported_name_constraint;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION: return has_not_supported_critical_ext;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY: return invalid_policy_constraints;
    default: return invalid_extension;  // unknown finding: the chain is not good
    }
}

// The order of the tests is the priority. A chain that is both expired and untrusted (0x21)
// returns untrusted_root, and revocation that could not be checked surfaces only when none of the
// earlier tests matched.
uint32_t ssl_policy_status(uint32_t e) {
    using namespace chain_trust;
    if (e & is_revoked) return sec_status::revoked;
    if (e & (is_not_signature_valid | is_cyclic | invalid_extension | invalid_basic_constraints |
             invalid_policy_constraints | has_not_supported_critical_ext))
        return sec_status::cert_signature;
    if (e & (is_untrusted_root | is_partial_chain | is_explicit_distrust)) return sec_status::untrusted_root;
    if (e & (is_not_time_valid | ctl_is_not_time_valid)) return sec_status::expired;
    if (e & (is_not_valid_for_usage | ctl_is_not_valid_for_usage)) return sec_status::wrong_usage;
    if (e & (invalid_name_constraints | has_not_supported_name_constraint | has_not_defined_name_constraint |
             has_not_permitted_name_constraint | has_excluded_name_constraint))
        return sec_status::cert_unknown;
    if (e & is_offline_revocation) return sec_status::revocation_offline;
    if (e & revocation_status_unknown) return sec_status::no_revocation_check;
    return sec_status::ok;
}

}  // namespace tn_x509_verify
