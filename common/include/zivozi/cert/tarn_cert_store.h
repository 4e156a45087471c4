// The process-wide pinned-certificate store: trust entries the application
// vouches for, the list of SHA-1 pins that were matched (with the SHA-256
// fingerprint of the same certificate), and the host names for which
// revocation-class findings are forgiven. All texts are kept as given;
// fingerprints and serial numbers are spaced upper-case hex.
// Thread-safe: one lock guards the three collections, so the application may
// add entries while connections verify on other threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tn_x509_verify {

struct trust_cert_info {
    const char* sn_hex = nullptr;
    const char* fp_hex = nullptr;
    const char* ca_fp_hex = nullptr;
    const char* dns_names = nullptr;
    const char* issuer_cn = nullptr;
    const char* trusted_host = nullptr;
};

struct trust_cert_entry {
    std::string sn_hex;
    std::string fp_hex;
    std::string ca_fp_hex;
    std::string dns_names;
    std::string issuer_cn;
    std::string trusted_host;
};

class CTarnCertStore {
public:
    static CTarnCertStore& Instance();

    void AddTrustCert(trust_cert_entry entry);
    void SetNoRevocationCheckUrls(const std::string& text);
    std::string GetNoRevocationCheckUrls() const;
    std::string GetImmigrateFingerPrintList() const;
    bool FindFullMatch(const std::string& sn, const std::string& fp, const std::string& ca_fp, const std::string& dns,
                       const std::string& issuer, std::set<std::string>& hosts) const;
    bool FindFingerprint(const std::string& sha256, const std::string& sha1);
    void UpdateImmigrateFingerPrint(const std::string& sha256, const std::string& sha1);
    // Empties all three collections (tests).
    void Clear();
    // Counts the changes of the trust entries and the host list: a result
    // computed from the store holds while this stays the same.
    uint64_t Generation() const;

private:
    void update_immigrate_locked(const std::string& sha256, const std::string& sha1);

    mutable std::mutex lock_;
    std::vector<trust_cert_entry> entries_;
    std::string immigrate_;
    std::string no_revocation_check_urls_;
    uint64_t generation_ = 0;
};

// True when host equals one of the ";"-separated parts of list (exact).
bool list_contains_host(const std::string& list, const std::string& host);

}  // namespace tn_x509_verify

extern "C" {
void tarn_add_trust_cert(const tn_x509_verify::trust_cert_info* info);
void tarn_set_no_revocation_check_urls(const char* text);
// A copy of the immigrate list; the caller frees it with tarn_free_text.
char* tarn_get_immigrate_fingerprint_list();
void tarn_free_text(char* text);
}
