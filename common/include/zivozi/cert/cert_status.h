// Certificate status bits, the chain engine's trust-status bits and the
// conversions between them, security status codes and network error codes.
// The chain engine is our own (OpenSSL's X509_verify_cert); its findings are
// expressed in the trust-status bits the verifier was written against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tn_x509_verify {

// Certificate status bits (the verifier's `flags`).
namespace cert_status {
constexpr uint32_t COMMON_NAME_INVALID = 0x1;
constexpr uint32_t DATE_INVALID = 0x2;
constexpr uint32_t AUTHORITY_INVALID = 0x4;
constexpr uint32_t NO_REVOCATION_MECHANISM = 0x10;
constexpr uint32_t UNABLE_TO_CHECK_REVOCATION = 0x20;
constexpr uint32_t REVOKED = 0x40;
constexpr uint32_t INVALID = 0x80;
constexpr uint32_t WEAK_SIGNATURE_ALGORITHM = 0x100;
constexpr uint32_t NON_UNIQUE_NAME = 0x400;
constexpr uint32_t WEAK_KEY = 0x800;
constexpr uint32_t PINNED_KEY_MISSING = 0x2000;
constexpr uint32_t NAME_CONSTRAINT_VIOLATION = 0x4000;
constexpr uint32_t VALIDITY_TOO_LONG = 0x8000;
constexpr uint32_t REV_CHECKING_ENABLED = 0x20000;
constexpr uint32_t error_mask = 0xffff;
}  // namespace cert_status

// Chain trust-status bits (error part of a chain's status).
namespace chain_trust {
constexpr uint32_t is_not_time_valid = 0x1;
constexpr uint32_t is_revoked = 0x4;
constexpr uint32_t is_not_signature_valid = 0x8;
constexpr uint32_t is_not_valid_for_usage = 0x10;
constexpr uint32_t is_untrusted_root = 0x20;
constexpr uint32_t revocation_status_unknown = 0x40;
constexpr uint32_t is_cyclic = 0x80;
constexpr uint32_t invalid_extension = 0x100;
constexpr uint32_t invalid_policy_constraints = 0x200;
constexpr uint32_t invalid_basic_constraints = 0x400;
constexpr uint32_t invalid_name_constraints = 0x800;
constexpr uint32_t has_not_supported_name_constraint = 0x1000;
constexpr uint32_t has_not_defined_name_constraint = 0x2000;
constexpr uint32_t has_not_permitted_name_constraint = 0x4000;
constexpr uint32_t has_excluded_name_constraint = 0x8000;
constexpr uint32_t is_partial_chain = 0x10000;
constexpr uint32_t ctl_is_not_time_valid = 0x20000;
constexpr uint32_t ctl_is_not_signature_valid = 0x40000;
constexpr uint32_t ctl_is_not_valid_for_usage = 0x80000;
constexpr uint32_t is_offline_revocation = 0x1000000;
constexpr uint32_t no_issuance_chain_policy = 0x2000000;
constexpr uint32_t is_explicit_distrust = 0x4000000;
constexpr uint32_t has_not_supported_critical_ext = 0x8000000;
}  // namespace chain_trust

// Security status codes the chain policy and the engine report.
namespace sec_status {
constexpr uint32_t ok = 0;
constexpr uint32_t invalid_handle = 0x80090301;
constexpr uint32_t wrong_principal = 0x80090322;
constexpr uint32_t cn_no_match = 0x800B010F;
constexpr uint32_t sec_untrusted_root = 0x80090325;
constexpr uint32_t untrusted_root = 0x800B0109;
constexpr uint32_t illegal_message = 0x80090326;
constexpr uint32_t cert_unknown = 0x80090327;
constexpr uint32_t role = 0x800B0103;
constexpr uint32_t wrong_usage = 0x800B0110;
constexpr uint32_t sec_cert_expired = 0x80090328;
constexpr uint32_t expired = 0x800B0101;
constexpr uint32_t algorithm_mismatch = 0x80090331;
constexpr uint32_t revoked = 0x80092010;
constexpr uint32_t no_revocation_check = 0x80092012;
constexpr uint32_t revocation_offline = 0x80092013;
constexpr uint32_t cert_signature = 0x80096004;
}  // namespace sec_status

int net_error_from_security_status(uint32_t status);
uint32_t cert_status_from_chain_status(uint32_t chain_error_bits);
uint32_t cert_status_from_net_error(int code);
int net_error_from_cert_status(uint32_t bits);
// True when the error part is non-zero and only revocation-class.
bool is_minor_cert_status(uint32_t bits);
// A host name as the chain policy's server name: every byte becomes one
// UTF-16 unit of the same value (host names are ASCII).
std::u16string to_wide_host(std::string_view host);

// One OpenSSL verification error (X509_V_ERR_*) as chain trust-status bits;
// an error the table does not know counts as a broken chain (never as none).
uint32_t chain_trust_from_openssl_error(int verify_error);
// The SSL server policy over the chain's trust-status bits: the first
// finding as a security status code (0 when the chain passes).
uint32_t ssl_policy_status(uint32_t chain_error_bits);

}  // namespace tn_x509_verify
