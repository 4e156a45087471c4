/*
 * Keeps pinned entries and two text lists in memory, which the C functions at the end fill and
 * read through the single instance. Lookups come in two strengths: one compares five fields of an
 * entry and gathers the hosts of the matches, the other compares a fingerprint alone and may note
 * a SHA-1 hit in the immigrate list. Changes to the entries or the host list raise the generation
 * under the same lock, so a reader that remembers the number can tell when its result is outdated.
 * Noting a SHA-1 hit leaves the number alone.
 */
#include "common/include/zivozi/cert/tarn_cert_store.h"

#include <cstring>

#include "common/platform/util/h/log.h"

namespace tn_x509_verify {

CTarnCertStore& CTarnCertStore::Instance() {
    static CTarnCertStore store;
    return store;
}

void CTarnCertStore::AddTrustCert(trust_cert_entry entry) {
    std::lock_guard<std::mutex> g(lock_);
    entries_.push_back(std::move(entry));
    ++generation_;
}

void CTarnCertStore::SetNoRevocationCheckUrls(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    no_revocation_check_urls_ = text;
    ++generation_;
}

std::string CTarnCertStore::GetNoRevocationCheckUrls() const {
    std::lock_guard<std::mutex> g(lock_);
    return no_revocation_check_urls_;
}

std::string CTarnCertStore::GetImmigrateFingerPrintList() const {
    std::lock_guard<std::mutex> g(lock_);
    return immigrate_;
}

// The scan goes on after a match because several entries may pin one certificate for different
// hosts. Matches are added to hosts, which is not cleared first, and an entry without a trusted
// host still counts as found.
bool CTarnCertStore::FindFullMatch(const std::string& sn, const std::string& fp, const std::string& ca_fp,
                                   const std::string& dns, const std::string& issuer,
                                   std::set<std::string>& hosts) const {
    std::lock_guard<std::mutex> g(lock_);
    bool found = false;
    for (const trust_cert_entry& e : entries_) {
        if (e.sn_hex == sn && e.fp_hex == fp && e.ca_fp_hex == ca_fp && e.dns_names == dns && e.issuer_cn == issuer) {
            found = true;
            if (!e.trusted_host.empty()) hosts.insert(e.trusted_host);
        }
    }
    return found;
}

bool CTarnCertStore::FindFingerprint(const std::string& sha256, const std::string& sha1) {
    std::lock_guard<std::mutex> g(lock_);
    for (const trust_cert_entry& e : entries_) {
        // An empty pin is skipped first, or it would equal an empty digest passed in.
        if (e.fp_hex.empty() || (e.fp_hex != sha256 && e.fp_hex != sha1)) continue;
        // The lock is already held here and std::mutex is not recursive, so the public
        // UpdateImmigrateFingerPrint must not be called.
        if (e.fp_hex == sha1) update_immigrate_locked(sha256, sha1);
        return true;
    }
    return false;
}

void CTarnCertStore::UpdateImmigrateFingerPrint(const std::string& sha256, const std::string& sha1) {
    std::lock_guard<std::mutex> g(lock_);
    update_immigrate_locked(sha256, sha1);
}

// The caller holds lock_. With sha1 "AA" and sha256 "BB" the list grows by "AA:BB;"; a second call
// finds "BB" in it and changes nothing.
void CTarnCertStore::update_immigrate_locked(const std::string& sha256, const std::string& sha1) {
    if (sha256.empty() || sha1.empty() || immigrate_.find(sha256) != std::string::npos) return;
    immigrate_ += sha1 + ":" + sha256 + ";";
    KPL_LOG_INFO("[CTarnCertStore::UpdateImmigrateFingerPrint] immigrate fingerprint list: " << immigrate_.c_str());
}

void CTarnCertStore::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    entries_.clear();
    immigrate_.clear();
    no_revocation_check_urls_.clear();
    ++generation_;
}

uint64_t CTarnCertStore::Generation() const {
    std::lock_guard<std::mutex> g(lock_);
    return generation_;
}

bool list_contains_host(const std::string& list, const std::string& host) {
    if (list.empty()) return false;
    size_t start = 0;
    for (;;) {
        // In "a.com;b.com" the first part ends at 5 and the next starts at 6; the last part has no
        // ";" and runs to the end.
        const size_t semi = list.find(';', start);
        const std::string part = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (std::strcmp(part.c_str(), host.c_str()) == 0) return true;
        if (semi == std::string::npos) return false;
        start = semi + 1;
    }
}

}  // namespace tn_x509_verify

extern "C" {

void tarn_add_trust_cert(const tn_x509_verify::trust_cert_info* info) {
    if (!info) return;
    if (!info->sn_hex || !info->fp_hex || !info->dns_names) {
        KPL_LOG_INFO("[tarn_add_trust_cert] Failed, SN:" << (info->sn_hex ? info->sn_hex : "NULL")
                                                          << " FP:" << (info->fp_hex ? info->fp_hex : "NULL")
                                                          << " DNS:" << (info->dns_names ? info->dns_names : "NULL"));
        return;
    }
    // Building a std::string from a null pointer is undefined, so absent optional fields become
    // empty texts.
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    tn_x509_verify::CTarnCertStore::Instance().AddTrustCert({text(info->sn_hex), text(info->fp_hex),
                                                            text(info->ca_fp_hex), text(info->dns_names),
                                                            text(info->issuer_cn), text(info->trusted_host)});
}

void tarn_set_no_revocation_check_urls(const char* text) {
    tn_x509_verify::CTarnCertStore::Instance().SetNoRevocationCheckUrls(text ? text : "");
}

char* tarn_get_immigrate_fingerprint_list() {
    const std::string list = tn_x509_verify::CTarnCertStore::Instance().GetImmigrateFingerPrintList();
    char* out = new char[list.size() + 1];
    // The extra byte carries the terminator, so an empty list yields "" and not null.
    std::memcpy(out, list.c_str(), list.size() + 1);
    return out;
}

void tarn_free_text(char* text) { delete[] text; }
}
