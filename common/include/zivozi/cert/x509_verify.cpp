#include "common/include/zivozi/cert/x509_verify.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/include/zivozi/cert/cert_status.h"
#include "common/include/zivozi/cert/tarn_cert_store.h"
#include "common/platform/util/h/log.h"

namespace tn_x509_verify {

namespace {

std::mutex g_settings_lock;
chain_trust_settings g_settings;

struct store_deleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct store_ctx_deleter {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct bio_deleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Adds every CRL of one file (PEM blocks, else one DER CRL).
void add_crl_file(X509_STORE* store, const std::string& path) {
    std::unique_ptr<BIO, bio_deleter> bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) return;
    int added = 0;
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_crl(store, crl);
        X509_CRL_free(crl);
        ++added;
    }
    if (added == 0) {
        BIO_reset(bio.get());
        if (X509_CRL* crl = d2i_X509_CRL_bio(bio.get(), nullptr)) {
            X509_STORE_add_crl(store, crl);
            X509_CRL_free(crl);
        }
    }
}

// The trust file parsed once and kept while it stays the same file (name,
// size and modification time): a new trust store copies its certificates
// and CRLs instead of parsing the file again.
struct trust_file_cache {
    std::mutex lock;
    std::string path;
    struct timespec mtime{};
    off_t size = -1;
    STACK_OF(X509_INFO)* infos = nullptr;
};

trust_file_cache& trust_cache() {
    static trust_file_cache c;
    return c;
}

bool add_trust_file(X509_STORE* store, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    trust_file_cache& c = trust_cache();
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.infos || c.path != path || c.size != st.st_size || c.mtime.tv_sec != st.st_mtim.tv_sec ||
        c.mtime.tv_nsec != st.st_mtim.tv_nsec) {
        if (c.infos) sk_X509_INFO_pop_free(c.infos, X509_INFO_free);
        c.infos = nullptr;
        if (BIO* bio = BIO_new_file(path.c_str(), "r")) {
            c.infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
        if (!c.infos) return false;
        c.path = path;
        c.size = st.st_size;
        c.mtime = st.st_mtim;
    }
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(c.infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(c.infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    return added > 0;
}

void add_crl_dir(X509_STORE* store, const std::string& dir) {
    if (dir.empty()) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        add_crl_file(store, dir + "/" + e->d_name);
    }
    closedir(d);
}

// What a file looks like from outside: name, size and modification time.
std::string file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + ":missing";
    return path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// The CRL folder's files, each by its identity, in name order.
std::string crl_dir_identity(const std::string& dir) {
    if (dir.empty()) return {};
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    std::string id = dir;
    // Appended piece by piece: `"|" + string` trips a false -Wrestrict of g++ 12 at -O3.
    for (const std::string& n : names) {
        id += '|';
        id += file_identity(dir + "/" + n);
    }
    return id;
}

// The engine's trust store, built once and shared by every chain check
// while its inputs stay the same (the trust file and, for checks with
// revocation, the CRL folder's files): filling a store with a full CA bundle
// costs far more than a handshake, and a store is safe to share for
// lookups. One store per kind of check (with or without revocation).
struct built_store_cache {
    std::mutex lock;
    std::string key[2];
    X509_STORE* store[2] = {nullptr, nullptr};
    // Every validity bound of the store's certificates and CRLs, ascending.
    std::vector<time_t> bounds[2];
};

// The validity bounds of what a store holds: not-before and not-after of its
// certificates, last and next update of its CRLs.
std::vector<time_t> store_bounds(X509_STORE* store) {
    std::vector<time_t> out;
    auto add = [&out](const ASN1_TIME* t) {
        time_t v = 0;
        if (asn1_time_seconds(t, v)) out.push_back(v);
    };
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; objects && i < sk_X509_OBJECT_num(objects); ++i) {
        const X509_OBJECT* o = sk_X509_OBJECT_value(objects, i);
        if (const X509* x = X509_OBJECT_get0_X509(o)) {
            add(X509_get0_notBefore(x));
            add(X509_get0_notAfter(x));
        } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(o)) {
            add(X509_CRL_get0_lastUpdate(crl));
            add(X509_CRL_get0_nextUpdate(crl));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What a trust store for these settings is built from: the trust file and,
// for checks with revocation, the CRL folder's files, each by its identity.
std::string store_key(const chain_trust_settings& settings, bool check_revocation) {
    std::string key = settings.ca_file.empty() ? std::string() : file_identity(settings.ca_file);
    if (check_revocation) {
        key += '#';
        key += crl_dir_identity(settings.crl_dir);
    }
    return key;
}

built_store_cache& store_cache() {
    static built_store_cache c;
    return c;
}

// A counted reference to the store for these settings, or null; lowers
// stable_until to the first validity bound of its contents after now.
X509_STORE* shared_store(const chain_trust_settings& settings, bool check_revocation, time_t now,
                         time_t& stable_until) {
    const std::string key = store_key(settings, check_revocation);
    built_store_cache& c = store_cache();
    std::lock_guard<std::mutex> g(c.lock);
    const int slot = check_revocation ? 1 : 0;
    if (!c.store[slot] || c.key[slot] != key) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        if (!settings.ca_file.empty() && !add_trust_file(store, settings.ca_file))
            KPL_LOG_INFO("[CChainVerifier::build_chain] cannot load the trust file " << settings.ca_file.c_str());
        if (check_revocation) {
            add_crl_dir(store, settings.crl_dir);
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        }
        if (c.store[slot]) X509_STORE_free(c.store[slot]);
        c.store[slot] = store;
        c.key[slot] = key;
        c.bounds[slot] = store_bounds(store);
    }
    const std::vector<time_t>& bounds = c.bounds[slot];
    const auto next = std::upper_bound(bounds.begin(), bounds.end(), now);
    if (next != bounds.end()) stable_until = std::min(stable_until, *next);
    X509_STORE_up_ref(c.store[slot]);
    return c.store[slot];
}

// Verify callback of the engine: every finding is ORed into the bits kept
// in the context's application data, and the walk goes on so that all of
// them are seen.
int collect_finding(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* bits = static_cast<uint32_t*>(X509_STORE_CTX_get_app_data(ctx));
        if (bits) *bits |= chain_trust_from_openssl_error(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

bool has_zero_unit(const ASN1_STRING* s) {
    const unsigned char* d = ASN1_STRING_get0_data(s);
    const size_t n = static_cast<size_t>(ASN1_STRING_length(s));
    switch (ASN1_STRING_type(s)) {
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_UTF8STRING:  // a zero byte of UTF-8 is the code point U+0000
        return std::memchr(d, 0, n) != nullptr;
    case V_ASN1_BMPSTRING:
        for (size_t i = 0; i + 1 < n; i += 2)
            if (d[i] == 0 && d[i + 1] == 0) return true;
        return false;
    case V_ASN1_UNIVERSALSTRING:
        for (size_t i = 0; i + 3 < n; i += 4)
            if (!d[i] && !d[i + 1] && !d[i + 2] && !d[i + 3]) return true;
        return false;
    default:
        return false;
    }
}

// The request record's copy of a cert-info text (with room for the four
// trailing zero bytes its readers may rely on).
char* cert_info_copy(const std::string& text) {
    char* out = new char[text.size() + 5]();
    std::copy(text.begin(), text.end(), out);
    return out;
}

bool is_revocation_class(int r, bool revocation_only) {
    return r == -204 || r == -205 || r == -206 || (revocation_only && r == -207);
}

}  // namespace

void set_chain_trust_settings(const chain_trust_settings& settings) {
    std::lock_guard<std::mutex> g(g_settings_lock);
    g_settings = settings;
}

chain_trust_settings get_chain_trust_settings() {
    std::lock_guard<std::mutex> g(g_settings_lock);
    return g_settings;
}

bool common_name_has_nul(X509* leaf) {
    const X509_NAME* name = leaf ? X509_get_subject_name(leaf) : nullptr;
    if (!name) return false;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != NID_commonName) continue;
        if (const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e); s && has_zero_unit(s)) return true;
    }
    return false;
}

std::unique_ptr<X509Certificate> certificate_from_chain(STACK_OF(X509)* chain) {
    const int n = chain ? sk_X509_num(chain) : 0;
    if (n <= 0) return nullptr;
    std::vector<X509*> intermediates;
    std::vector<std::string> ders;
    for (int i = 0; i < n; ++i) {
        X509* x = sk_X509_value(chain, i);
        if (i > 0) intermediates.push_back(x);
        std::string der;
        if (der_encode(x, der)) ders.push_back(std::move(der));
    }
    return X509Certificate::CreateFromChain(sk_X509_value(chain, 0), intermediates, ders);
}

check_cache& revocation_check_cache() {
    static check_cache c;
    return c;
}

check_cache& cert_info_cache() {
    static check_cache c;
    return c;
}

void create_chain_verifier(std::unique_ptr<IVerifier>& holder) { holder = std::make_unique<CChainVerifier>(); }

void create_win_verifier(std::unique_ptr<IVerifier>& holder) { create_chain_verifier(holder); }

void IVerifier::do_verify(x509_verify_req* req) {
    request = *req;
    STACK_OF(X509)* chain = nullptr;
    if (req->revocation_only) {
        chain = req->peer_chain;
        req->ok_ = 1;
    } else {
        chain = X509_STORE_CTX_get0_chain(req->store_ctx);
    }
    if (!chain) {
        KPL_LOG_INFO("[IVerifier::do_verify] X509_STORE_CTX_get_chain return failure");
        return;
    }
    cert = certificate_from_chain(chain);
    if (!cert) {
        req->ok_ = 0;
        KPL_LOG_INFO("[IVerifier::do_verify] Failed to create X509Certificate, chain count:" << sk_X509_num(chain));
        return;
    }
    if (VerifyWithTarnCertStore() == 0) {
        req->ok_ = 1;
        KPL_LOG_INFO("[IVerifier::do_verify] VerifyWithTarnCertStore return GOOD");
        return;
    }
    const bool revocation_only = req->revocation_only != 0;
    const int r = revocation_only ? VerifyRevocationWithOSCertStore() : VerifyWithOSCertStore();
    const std::string host = request.hostname_ ? request.hostname_ : "";
    bool accept = false;
    if (is_revocation_class(r, revocation_only))
        accept = should_ignore_revoke_error_for(host, r);
    else
        accept = revocation_only || r == 0;

    if (accept) {
        *req = request;
        req->ok_ = 1;
        return;
    }
    req->ok_ = 0;
    const std::string text = cert->CertInfo(host, r);
    req->cert_info = cert_info_copy(text);
    KPL_LOG_INFO("[IVerifier::do_verify] Verify with OS cert store return:" << r << " CertInfo:" << text.c_str());
}

int IVerifier::VerifyWithTarnCertStore() {
    if (!cert) return -2;
    const std::string sn = cert->SerialHex();
    const std::string fp = cert->Sha256Hex();
    CTarnCertStore& store = CTarnCertStore::Instance();
    std::set<std::string> hosts;
    if (store.FindFullMatch(sn, fp, cert->CaFingerprintHex(), cert->JoinedDnsNames(), cert->issuer.common_name,
                            hosts)) {
        KPL_LOG_INFO("[IVerifier::VerifyWithTarnCertStore] Cert is valid,  SN:"
                     << sn.c_str() << " Stored host size:" << hosts.size()
                     << " RequestHost:" << (request.hostname_ ? request.hostname_ : "NULL"));
        const std::string host = request.hostname_ ? request.hostname_ : "";
        if (!host.empty() && hosts.count(host)) return 0;
        return cert->VerifyHostName(host) ? 0 : -200;
    }
    return store.FindFingerprint(fp, cert->Sha1Hex()) ? 0 : -2;
}

bool IVerifier::should_ignore_revoke_error(const std::string& host) { return should_ignore_revoke_error_for(host, -205); }

bool IVerifier::should_ignore_revoke_error_for(const std::string& host, int r) {
    const std::string list = CTarnCertStore::Instance().GetNoRevocationCheckUrls();
    if (list_contains_host(list, host)) {
        KPL_LOG_INFO("[IVerifier::should_ignore_revoke_error] ignore by no_revocation_check_urls: "
                     << list.c_str() << " hostname is: " << host.c_str());
        return true;
    }
    if (!cert) return false;
    KPL_LOG_INFO("[IVerifier::should_ignore_revoke_error] ocsp_uri: " << cert->ocsp_uri.c_str()
                                                                       << " hostname is: " << host.c_str());
    // A leaf without an OCSP responder excuses only "could not tell"; a
    // revoked or invalid certificate is never forgiven for that reason.
    return cert->ocsp_uri.empty() && (r == -204 || r == -205);
}

int64_t CChainVerifier::build_chain(bool check_revocation, bool server_purpose) {
    const chain_trust_settings settings = trust ? *trust : get_chain_trust_settings();
    // The engine judges the chain at the current time: its answer holds
    // until a certificate or CRL it may use starts or stops being valid.
    const time_t now = std::time(nullptr);
    std::unique_ptr<X509_STORE, store_deleter> store(shared_store(settings, check_revocation, now, stable_until));
    std::unique_ptr<X509_STORE_CTX, store_ctx_deleter> ctx(X509_STORE_CTX_new());
    const std::unique_ptr<os_chain_context> chain = cert->CreateOSChainContext();
    if (!store || !ctx || !chain) {
        result_keepable = false;
        return -2;
    }
    stable_until = earlier_bound(X509_get0_notBefore(chain->leaf.get()), now, stable_until);
    stable_until = earlier_bound(X509_get0_notAfter(chain->leaf.get()), now, stable_until);
    stable_until = next_validity_bound(chain->untrusted.get(), now, stable_until);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), chain->leaf.get(), chain->untrusted.get()) != 1) {
        result_keepable = false;
        return -2;
    }
    if (server_purpose) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    uint32_t bits = 0;
    X509_STORE_CTX_set_app_data(ctx.get(), &bits);
    X509_STORE_CTX_set_verify_cb(ctx.get(), collect_finding);
    const int rc = X509_verify_cert(ctx.get());
    if (rc <= 0 && bits == 0) {
        // The engine stopped without naming a finding: count the chain as broken.
        const uint32_t e = chain_trust_from_openssl_error(X509_STORE_CTX_get_error(ctx.get()));
        bits |= e ? e : chain_trust::invalid_extension;
    }
    return bits;
}

int CChainVerifier::VerifyWithOSCertStore() {
    const std::string host = request.hostname_ ? request.hostname_ : "";
    if (!cert || !cert->os_cert_handle()) return -9;
    flags |= cert_status::REV_CHECKING_ENABLED;
    const bool check_revocation = !request.skip_chain_revocation;
    int64_t chain = build_chain(check_revocation, true);
    if (chain < 0) {
        flags |= cert_status::INVALID;
        return static_cast<int>(chain);
    }
    if (chain & chain_trust::is_not_valid_for_usage) {
        chain = build_chain(check_revocation, false);
        if (chain < 0) {
            flags |= cert_status::INVALID;
            return static_cast<int>(chain);
        }
    }
    const uint32_t bits = static_cast<uint32_t>(chain);
    flags |= cert_status_from_chain_status(bits);
    if (common_name_has_nul(cert->os_cert_handle())) flags |= cert_status::INVALID;
    // The SSL server policy: the chain's findings, and the leaf must be
    // usable for server authentication (the retry above never excuses it).
    uint32_t policy = ssl_policy_status(bits);
    if (policy == sec_status::ok && X509_check_purpose(cert->cert_handle(), X509_PURPOSE_SSL_SERVER, 0) != 1)
        policy = sec_status::wrong_usage;
    if (policy != sec_status::ok) flags |= cert_status_from_net_error(net_error_from_security_status(policy));
    flags &= ~cert_status::NO_REVOCATION_MECHANISM;
    if (!cert->VerifyHostName(host)) flags |= cert_status::COMMON_NAME_INVALID;
    return (flags & cert_status::error_mask) == 0 ? 0 : net_error_from_cert_status(flags);
}

int CChainVerifier::VerifyRevocationWithOSCertStore() {
    if (!cert || !cert->os_cert_handle()) return -9;
    flags |= cert_status::REV_CHECKING_ENABLED;
    const int64_t chain = build_chain(true, true);
    if (chain < 0) {
        flags |= cert_status::INVALID;
        return static_cast<int>(chain);
    }
    const uint32_t bits = static_cast<uint32_t>(chain);
    flags |= cert_status_from_chain_status(bits);
    if (common_name_has_nul(cert->os_cert_handle())) flags |= cert_status::INVALID;
    const uint32_t policy = ssl_policy_status(bits);
    if (policy != sec_status::ok) flags |= cert_status_from_net_error(net_error_from_security_status(policy));
    flags &= ~cert_status::NO_REVOCATION_MECHANISM;
    return (flags & cert_status::error_mask) == 0 ? 0 : net_error_from_cert_status(flags);
}

}  // namespace tn_x509_verify

extern "C" {

int x509_verify_req_init(x509_verify_req* req) {
    if (!req) return 0;
    *req = x509_verify_req{};
    req->ok_ = 1;
    return 0;
}

void x509_verify_req_free(x509_verify_req* req) {
    if (!req) return;
    delete[] req->cert_info;
    req->cert_info = nullptr;
}

void tarn_verify_with_system_cert_store(x509_verify_req* req) {
    if (!req || !req->store_ctx) return;
    KPL_LOG_INFO("[tarn_verify_with_system_cert_store] Verify error:" << X509_STORE_CTX_get_error(req->store_ctx));
    std::unique_ptr<tn_x509_verify::IVerifier> verifier;
    tn_x509_verify::create_win_verifier(verifier);
    verifier->do_verify(req);
}

void tarn_verify_revocation_with_system_cert_store(x509_verify_req* req) {
    using namespace tn_x509_verify;
    if (!req || !req->peer_chain) return;
    req->revocation_only = 1;
    // Everything the result depends on, read before the check so that a
    // change made while it runs keys a new entry.
    const time_t now = std::time(nullptr);
    const chain_trust_settings settings = get_chain_trust_settings();
    const std::string chain = chain_key(req->peer_chain);
    std::string key;
    if (!chain.empty()) {
        key = std::to_string(CTarnCertStore::Instance().Generation());
        key += '\n';
        key += store_key(settings, true);
        key += '\n';
        key += req->hostname_ ? req->hostname_ : "";
        key += '\0';
        key += chain;
    }
    cached_check kept;
    if (!key.empty() && revocation_check_cache().find(key, now, kept)) {
        req->ok_ = kept.ok;
        if (!kept.text.empty()) req->cert_info = cert_info_copy(kept.text);
        return;
    }
    std::unique_ptr<IVerifier> verifier;
    create_win_verifier(verifier);
    verifier->trust = settings;
    verifier->do_verify(req);
    if (!key.empty() && verifier->result_keepable)
        revocation_check_cache().put(key, {req->ok_, req->cert_info ? req->cert_info : ""}, now,
                                     verifier->stable_until);
}

void tarn_get_cert_info(x509_verify_req* req) {
    using namespace tn_x509_verify;
    if (!req || !req->peer_chain) return;
    const std::string chain = chain_key(req->peer_chain);
    std::string key;
    if (!chain.empty()) {
        key = std::to_string(req->error_code);
        key += '\n';
        key += req->hostname_ ? req->hostname_ : "";
        key += '\0';
        key += chain;
    }
    cached_check kept;
    if (key.empty() || !cert_info_cache().find(key, 0, kept)) {
        auto cert = certificate_from_chain(req->peer_chain);
        if (!cert) return;
        kept.text = cert->CertInfo(req->hostname_ ? req->hostname_ : "", static_cast<int>(req->error_code));
        // The text is made of the certificates alone: it holds at every time.
        cert_info_cache().put(key, kept, 0, check_cache::k_forever);
    }
    delete[] req->cert_info;
    req->cert_info = cert_info_copy(kept.text);
}
}
