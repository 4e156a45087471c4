/*
 * Judges peer certificates by host name, by lists of accepted common names, by the system store
 * and by revocation status. The callbacks share one ssl_ex_data_t, kept in the SSL's ex-data slot
 * 0, so it has to be attached before the handshake for its settings to count. cert_verify_callback
 * can turn OpenSSL's refusal into acceptance through the system store or the application, and
 * records the outcome there; tmp_ssl_ocsp_callback then looks at revocation and can withdraw that
 * acceptance. ssl_local_verify_callback and ssl_peer_verify form a separate route that checks
 * names against configured lists. The remaining functions turn times and protocol codes into text.
 */
#include "tp/h/tls_verify.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include "common/include/zivozi/cert/x509_verify.h"
#include "common/platform/util/h/log.h"

namespace kpl {

namespace {

// ASCII only and independent of the locale, so a name folds the same way everywhere; other bytes
// pass unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "example.com." and "example.com" name the same host. Only one dot is dropped, so "a.." still
// ends in a dot.
std::string without_trailing_dot(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

bool numeric_host(const std::string& host) {
    in_addr a4{};
    in6_addr a6{};
    std::string h = host;
    // inet_pton takes "::1" but not "[::1]", so the brackets used in URLs come off first.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// One presented name against the host (both lower case, trailing dot gone).
bool name_matches(const std::string& name, const std::string& host, bool host_is_numeric) {
    const size_t star = name.find('*');
    if (star == std::string::npos) return name == host;
    if (host_is_numeric) return false;
    const size_t dots = static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
    // A pattern with fewer than two dots, such as "*.com", would cover a whole top-level domain,
    // so its star counts as an ordinary character. The same goes for a pattern that starts with an
    // encoded international label.
    if (dots < 2 || name.rfind("xn--", 0) == 0) return name == host;
    const size_t name_dot = name.find('.');
    const size_t host_dot = host.find('.');
    if (host_dot == std::string::npos || star > name_dot) return false;
    // Everything from the first dot on has to be equal, so the star stands for characters of the
    // leftmost label only.
    if (name.compare(name_dot, std::string::npos, host, host_dot, std::string::npos) != 0) return false;
    const std::string name_label = name.substr(0, name_dot);
    const std::string host_label = host.substr(0, host_dot);
    // The pattern's label counts the star as one character, so this length check makes the star
    // cover at least one character and keeps prefix and suffix from overlapping: "a*a" needs a
    // label of three or more. It also keeps the size subtraction below from wrapping.
    if (host_label.empty() || host_label.size() < name_label.size()) return false;
    // The characters of an encoded international label are not the ones a user sees, so a partial
    // match on them would mean nothing.
    if (host_label.rfind("xn--", 0) == 0) return false;
    const std::string prefix = name_label.substr(0, star);
    const std::string suffix = name_label.substr(star + 1);
    if (suffix.find('*') != std::string::npos) return false;
    return host_label.compare(0, prefix.size(), prefix) == 0 &&
           host_label.compare(host_label.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text of an IA5/ASN.1 string when it holds no NUL.
bool clean_text(const ASN1_STRING* s, std::string& out) {
    if (!s) return false;
    const char* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(s));
    const int n = ASN1_STRING_length(s);
    // A name holding a NUL is refused whole rather than cut, because a cut would turn
    // "a.com\0.b.com" into "a.com".
    if (!d || n <= 0 || std::memchr(d, 0, static_cast<size_t>(n))) return false;
    out.assign(d, static_cast<size_t>(n));
    return true;
}

bool all_digits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}
// Does no check of its own: both characters must already have passed all_digits.
int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

}  // namespace

ssl_ex_data_t* ssl_record_of(const SSL* ssl) {
    return ssl ? static_cast<ssl_ex_data_t*>(SSL_get_ex_data(ssl, 0)) : nullptr;
}

// Stores the bare pointer and registers no free function, so the record must stay alive while
// callbacks can still run on this SSL. SSL_set_app_data uses slot 0 too, and a call to it would
// replace the record.
void ssl_attach_record(SSL* ssl, ssl_ex_data_t* record) {
    if (ssl) SSL_set_ex_data(ssl, 0, record);
}

// Host and names get the same folding, lower case and no final dot, before name_matches compares
// them. The candidates are the DNS alternative names and the subject's first common name; one
// match is enough.
bool match_host_name(const char* host_in, X509* certificate) {
    if (!host_in || !certificate) return false;
    std::string host = lower(without_trailing_dot(host_in));
    // 253 characters is the longest a DNS name can be in text form.
    if (host.empty() || host.size() > 253) return false;
    const bool numeric = numeric_host(host);
    std::vector<std::string> names;
    if (auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
            std::string text;
            if (g->type == GEN_DNS && clean_text(g->d.dNSName, text)) names.push_back(text);
        }
        GENERAL_NAMES_free(sans);
    }
    if (const X509_NAME* subject = X509_get_subject_name(certificate)) {
        const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        std::string text;
        if (i >= 0 && clean_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)), text))
            names.push_back(text);
    }
    for (const std::string& n : names) {
        const std::string name = lower(without_trailing_dot(n));
        if (!name.empty() && name_matches(name, host, numeric)) return true;
    }
    return false;
}

// Compares without regard to case and gives wildcards no meaning. The verify result is also
// X509_V_OK when the peer sent no certificate, so the null check on peer has to stay.
bool check_peer_common_name(const SSL* ssl, const char* name) {
    if (!ssl || !name || SSL_get_verify_result(ssl) != X509_V_OK) return false;
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return false;
    char cn[256] = {};
    // Gives -1 when there is no common name; a long one is cut to 255 characters to fit the
    // buffer.
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    return n >= 0 && strcasecmp(cn, name) == 0;
}

// OpenSSL calls this while it walks the chain down to the leaf at depth 0, and also for errors it
// finds, so one certificate can come by more than once. Returning 1 lets verification go on, 0
// stops it. The verdict passes through up to three stages: OpenSSL's own result with the host
// name, then the system store, then the application callback.
int cert_verify_callback(int ok, X509_STORE_CTX* store_ctx) {
    KPL_LOG_INFO("::cert_verify_callback enter" << kv("ok", ok));
    SSL* ssl = store_ctx ? static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()))
                         : nullptr;
    if (!ssl) return ok;
    ssl_ex_data_t* record = ssl_record_of(ssl);
    if (!record) return ok;  // nothing to add to OpenSSL's own verdict
    // Cleared on each call, so an acceptance given for a certificate higher in the chain does not
    // carry over to the leaf.
    record->app_accepted = false;
    // A client always checks the server; the mode only matters for a server
    // deciding whether to judge its clients.
    if (!(record->verify_mode & ssl_verify_peer_bit) && SSL_is_server(ssl)) return 1;

    const int depth = X509_STORE_CTX_get_error_depth(store_ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(store_ctx);
    int result = ok;
    if (depth == 0) {
        // The host name concerns only the leaf. A mismatch turns OpenSSL's yes into a no; if
        // OpenSSL had already refused, its own error code is kept.
        result = ok && match_host_name(record->host_name.c_str(), cert) ? ok : 0;
        if (!result && ok) X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    }
    if (!(record->verify_flags & ssl_verify_flag_system) && result == 0) {
        record->error = ssl_err_cert_not_acceptable;
        return 0;
    }
    // Without the system flag a good result ends here, so neither the system store nor the
    // application callback is consulted.
    if (!(record->verify_flags & ssl_verify_flag_system)) return result;

    if (result == 0) {
        x509_verify_req req;
        x509_verify_req_init(&req);
        req.ok_ = 0;
        req.store_ctx = store_ctx;
        req.hostname_ = record->host_name.c_str();
        req.skip_chain_revocation = 1;
        tarn_verify_with_system_cert_store(&req);
        KPL_LOG_INFO("::cert_verify_callback" << kv("req.ok_", req.ok_) << kv("req.hostname_", record->host_name.c_str()));
        result = req.ok_ == 1 ? 1 : 0;
        if (result == 1) {
            // The store context still holds the error that led here, and SSL_get_verify_result
            // would report it later, so accepting the certificate includes resetting it.
            X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        } else if (req.cert_info) {
            // A callback result of 0 means accepted. Without cert_info the application is not
            // asked and the refusal stands.
            if (record->app_callback && record->app_callback(req.cert_info, store_ctx, 0) == 0) {
                KPL_LOG_INFO("::cert_verify_callback successful from application layer"
                             << kv("req.ok_", req.ok_) << kv("req.hostname_", record->host_name.c_str())
                             << kv("req.cert_info", req.cert_info));
                record->app_accepted = true;
                X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
                result = 1;
            } else {
                record->error = ssl_err_cert_not_acceptable;
                record->error_text = req.cert_info;
                KPL_LOG_WARNING("::cert_verify_callback failed" << kv("ex_data", static_cast<const void*>(record))
                                                                << kv("req.hostname_", record->host_name.c_str())
                                                                << kv("req.cert_info", req.cert_info));
            }
        } else {
            record->error = ssl_err_cert_not_acceptable;
        }
        x509_verify_req_free(&req);
    }
    // Here the leaf passed without the application's help. The callback still hears about it, but
    // its answer only decides app_accepted: a refusal leaves result at 1.
    if (result == 1 && depth == 0 && !record->app_accepted) {
        x509_verify_req req;
        x509_verify_req_init(&req);
        req.peer_chain = X509_STORE_CTX_get0_untrusted(store_ctx);
        req.hostname_ = record->host_name.c_str();
        tarn_get_cert_info(&req);
        KPL_LOG_INFO("::cert_verify_callback" << kv("ch", static_cast<const void*>(req.peer_chain))
                                              << kv("req.cert_info", req.cert_info ? req.cert_info : "")
                                              << kv("ssl", static_cast<const void*>(ssl)));
        if (req.cert_info && record->app_callback && record->app_callback(req.cert_info, store_ctx, 0) == 0)
            record->app_accepted = true;
        x509_verify_req_free(&req);
    }
    return result;
}

// Returns 1 for good, 0 for revoked and a negative number when there is no usable answer. The
// failing steps have numbers of their own, for instance -1 for no stapled response and -9 for one
// outside its validity period. reason_out receives -1 unless the response names a revocation
// reason.
int ocsp_stapled_status(SSL* ssl, int* reason_out) {
    if (reason_out) *reason_out = -1;
    const unsigned char* p = nullptr;
    const long len = SSL_get_tlsext_status_ocsp_resp(ssl, &p);
    if (!p || len <= 0) return -1;
    OCSP_RESPONSE* resp = d2i_OCSP_RESPONSE(nullptr, &p, len);
    if (!resp) return -2;
    int s = 0;
    OCSP_BASICRESP* basic = nullptr;
    X509* peer = nullptr;
    OCSP_CERTID* id = nullptr;
    // chain and store are borrowed from the SSL and its context, so they are not freed below; peer
    // comes from a get1 call, so it is. The issuer found later is an element of chain and is
    // borrowed too.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    int status = -1, reason = -1;
    ASN1_GENERALIZEDTIME *this_update = nullptr, *next_update = nullptr, *revoked_at = nullptr;
    // Runs once. A break jumps to the shared clean-up, where the free functions accept pointers
    // that are still null.
    do {
        if (OCSP_response_status(resp) != OCSP_RESPONSE_STATUS_SUCCESSFUL) { s = -3; break; }
        basic = OCSP_response_get1_basic(resp);
        if (!basic) { s = -4; break; }
        if (OCSP_basic_verify(basic, chain, store, 0) <= 0) { s = -5; break; }
        peer = SSL_get1_peer_certificate(ssl);
        if (!peer) { s = -6; break; }
        X509* issuer = nullptr;
        for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            if (X509_check_issued(c, peer) == X509_V_OK) {
                issuer = c;
                break;
            }
        }
        // An OCSP id is made from hashes of the issuer's name and key plus the serial number, so
        // without the issuer in the chain there is nothing to look up.
        id = issuer ? OCSP_cert_to_id(nullptr, peer, issuer) : nullptr;
        if (!id) { s = -7; break; }
        if (!OCSP_resp_find_status(basic, id, &status, &reason, &revoked_at, &this_update, &next_update)) { s = -8; break; }
        // Allows 300 seconds of clock difference, while -1 sets no limit on the response's age.
        // Both times point into basic, so they are used before it is freed.
        if (!OCSP_check_validity(this_update, next_update, 300, -1)) { s = -9; break; }
        KPL_LOG_INFO("tmp_ssl_ocsp_callback SSL certificate status: " << OCSP_cert_status_str(status)
                                                                       << kv("cert_status", status)
                                                                       << kv("ssl", static_cast<const void*>(ssl)));
        s = status == V_OCSP_CERTSTATUS_GOOD ? 1 : status == V_OCSP_CERTSTATUS_REVOKED ? 0
            : status == V_OCSP_CERTSTATUS_UNKNOWN ? -10 : -11;
    } while (false);
    OCSP_CERTID_free(id);
    X509_free(peer);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(resp);
    if (reason_out) *reason_out = reason;
    return s;
}

// Returns 1 to go on and 0 to refuse. A stapled answer of good or revoked is final. A negative
// status goes to the system's revocation check, whose verdict is returned: a missing staple (-1)
// therefore passes if that check sets ok_ to 1.
int tmp_ssl_ocsp_callback(SSL* ssl, void*) {
    ssl_ex_data_t* record = ssl_record_of(ssl);
    if (record && !(record->verify_mode & ssl_verify_peer_bit) && SSL_is_server(ssl)) {
        KPL_LOG_INFO("tmp_ssl_ocsp_callback, need not verify, return success" << kv("ssl", static_cast<const void*>(ssl)));
        return 1;
    }
    const int s = ocsp_stapled_status(ssl, nullptr);
    if (s == 1) return 1;
    const std::string host = record ? record->host_name : std::string();
    if (s < 0) {
        // Also after the owner accepted the certificate: the revocation-only
        // check forgives everything but a revocation finding.
        x509_verify_req req;
        x509_verify_req_init(&req);
        req.ok_ = 0;
        req.peer_chain = SSL_get_peer_cert_chain(ssl);
        req.hostname_ = record ? host.c_str() : nullptr;
        tarn_verify_revocation_with_system_cert_store(&req);
        KPL_LOG_INFO("tmp_ssl_ocsp_callback" << kv("result", s) << kv("req.ok_", req.ok_)
                                             << kv("req.hostname_", host.c_str())
                                             << kv("req.cert_info", req.cert_info ? req.cert_info : "")
                                             << kv("ssl", static_cast<const void*>(ssl)));
        const int verdict = req.ok_ == 1 ? 1 : 0;
        if (verdict != 1 && record) {
            record->error = ssl_err_cert_not_acceptable;
            if (req.cert_info) record->error_text = req.cert_info;
        }
        x509_verify_req_free(&req);
        return verdict;
    }
    // Revoked: always a failure.
    std::string text = "SSL certificate revocation;;;";
    x509_verify_req req;
    x509_verify_req_init(&req);
    req.peer_chain = SSL_get_peer_cert_chain(ssl);
    req.error_code = ssl_err_cert_not_acceptable;
    req.hostname_ = host.c_str();
    tarn_get_cert_info(&req);
    if (req.cert_info) text = req.cert_info;
    x509_verify_req_free(&req);
    if (record) {
        record->error = ssl_err_cert_not_acceptable;
        record->error_text = text;
        // Revocation outranks an acceptance the application gave earlier in cert_verify_callback.
        record->app_accepted = false;
    }
    KPL_LOG_WARNING("tmp_ssl_ocsp_callback failed, " << text.c_str() << kv("ssl", static_cast<const void*>(ssl)));
    return 0;
}

namespace {

// Both comparisons are strict, so a time that cannot be compared makes the certificate count as
// not valid.
bool valid_now(X509* cert) {
    // X509_cmp_current_time: -1 earlier, 1 later, 0 when it cannot compare.
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// The subject's (or issuer's) common name, at most 511 characters; false when absent.
bool common_name_of(const X509_NAME* name, std::string& out) {
    char cn[512] = {};
    // On failure out keeps its old value, so callers have to test the result before using it.
    if (!name || X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) < 0) return false;
    out = cn;
    return true;
}

// Like lower, changes ASCII letters only, so accented letters in a common name keep their case.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool listed(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// Dates are checked at whatever depth the call is for, names only at depth 1, the leaf's issuer,
// and at depth 0, the leaf itself. An empty list, or an SSL with no record attached, turns the
// name checks off.
int ssl_local_verify_callback(int ok, X509_STORE_CTX* store_ctx) {
    X509* cert = store_ctx ? X509_STORE_CTX_get_current_cert(store_ctx) : nullptr;
    if (!cert) return 0;
    const int err = X509_STORE_CTX_get_error(store_ctx);
    const int depth = X509_STORE_CTX_get_error_depth(store_ctx);
    // Goes by the error in the store context and not by ok, so past this point err is X509_V_OK.
    if (err != X509_V_OK) {
        KPL_LOG_ERROR("ssl_ctx_t::ssl_local_verify_callback  " << kv("err", err) << kv("depth", depth)
                                                               << kv("X509_verify_cert_error_string(err)",
                                                                     X509_verify_cert_error_string(err)));
        return 0;
    }
    if (!valid_now(cert)) {
        KPL_LOG_INFO("ssl_ctx_t::ssl_local_verify_callback  failed to verify validity");
        return 0;
    }
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return 0;
    const ssl_ex_data_t* record = ssl_record_of(ssl);
    std::string cn;
    if (record && depth == 1 && !record->ca_names.empty()) {
        if (!common_name_of(X509_get_subject_name(cert), cn)) {
            KPL_LOG_INFO("ssl_ctx_t::ssl_local_verify_callback failed to get subject name from certifiate");
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_INVALID_CA);
            return 0;
        }
        // The certificate's name is raised to upper case but the list is not, so ca_names has to
        // hold upper-case entries: "Example CA" is looked up as "EXAMPLE CA".
        if (!listed(record->ca_names, upper(cn))) {
            KPL_LOG_INFO("ssl_ctx_t::ssl_local_verify_callback failed to verify subject name "
                         << kv("sub_name_context", upper(cn).c_str()));
            // The context held X509_V_OK until now; without an error set here the refusal would
            // leave no cause behind.
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_INVALID_CA);
            return 0;
        }
    }
    if (record && depth == 0 && !record->leaf_names.empty()) {
        if (!common_name_of(X509_get_subject_name(cert), cn)) {
            KPL_LOG_INFO("ssl_ctx_t::ssl_local_verify_callback failed to get subject name from certifiate");
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT);
            return 0;
        }
        if (!listed(record->leaf_names, cn)) {
            KPL_LOG_INFO("ssl_ctx_t::ssl_local_verify_callback failed to verify issuer name "
                         << kv("signed_for_name_context", upper(cn).c_str()));
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_SUBJECT_ISSUER_MISMATCH);
            return 0;
        }
    }
    KPL_LOG_INFO("ssl_ctx_t::ssl_local_verify_callback verify result = "
                 << kv("X509_verify_cert_error_string(err)", X509_verify_cert_error_string(err)) << kv("depth", depth));
    return ok;
}

// Meant for a finished handshake, since it starts from the stored verify result. Returns 0 when
// all checks pass, OpenSSL's own code when the chain had failed, and otherwise one of the ssl_err
// values. An empty list skips its check; entries in both lists have to be upper case to match.
int ssl_peer_verify(const SSL* ssl, const std::vector<std::string>& issuer_names,
                    const std::vector<std::string>& subject_names) {
    const long r = SSL_get_verify_result(ssl);
    if (r != X509_V_OK) {
        KPL_LOG_ERROR("ssl_ctx_t::ssl_peer_verify verify local certificate result is not ok"
                      << kv("X509_verify_cert_error_string(ssl_err)", X509_verify_cert_error_string(r)));
        return static_cast<int>(r);
    }
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) {
        KPL_LOG_WARNING("ssl_ctx_t::ssl_peer_verify failed to get peer certifiate");
        return ssl_err_no_peer_cert;
    }
    int result = 0;
    std::string cn;
    // The first failing check decides the result. cn serves the subject and then the issuer, and
    // each common_name_of call fills it just before the look-up that uses it, so the order of
    // these branches matters.
    if (!valid_now(peer)) {
        KPL_LOG_ERROR("ssl_ctx_t::ssl_peer_verify failed to verify validity");
        result = ssl_err_cert_not_acceptable;
    } else if (!subject_names.empty() && !common_name_of(X509_get_subject_name(peer), cn)) {
        KPL_LOG_ERROR("ssl_ctx_t::ssl_peer_verify failed to get subject name from certifiate");
        result = ssl_err_cert_not_acceptable;
    } else if (!subject_names.empty() && !listed(subject_names, upper(cn))) {
        KPL_LOG_INFO("ssl_ctx_t::ssl_peer_verify failed to verify subject name " << kv("sub_name_context", upper(cn).c_str()));
        result = ssl_err_cert_not_acceptable;
    } else if (!issuer_names.empty() && !common_name_of(X509_get_issuer_name(peer), cn)) {
        KPL_LOG_ERROR("ssl_ctx_t::ssl_peer_verify failed to get subject name from certifiate");
        result = ssl_err_no_issuer_name;
    } else if (!issuer_names.empty() && !listed(issuer_names, upper(cn))) {
        KPL_LOG_ERROR("ssl_ctx_t::ssl_peer_verify failed to verify issuer name " << kv("issuer_name_context", upper(cn).c_str()));
        result = ssl_err_cert_not_acceptable;
    }
    X509_free(peer);
    return result;
}

// Returns 0 on success, 1 for a missing or too short time, 2 for a character that is not a digit
// and 3 for a month outside 1 to 12; out is empty after a failure. "240131235959Z" becomes
// "2024-01-31 23:59:59 GMT". Only the month is range-checked; day, hour, minute and second are
// copied as they stand.
int asn1_time_to_text(const ASN1_TIME* time, std::string& out) {
    out.clear();
    if (!time) return 1;
    const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    const size_t n = static_cast<size_t>(ASN1_STRING_length(time));
    // The four-digit-year form carries its century; two-digit years below 50
    // are 20YY, the others 19YY.
    const size_t off = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME ? 2 : 0;
    // Ten digits, from year to minute, are the least it accepts; the longer form needs twelve
    // because of its century.
    if (!p || n < 10 + off) return 1;
    if (!all_digits(p, 10 + off)) return 2;
    // Skips the century, so month, day and time sit at the same offsets from q in both forms.
    const char* q = p + off;
    const int month = two(q + 2);
    if (month < 1 || month > 12) return 3;
    // "20500101000000Z" has off 2 and gives 20 * 100 + 50 = 2050. In the short form 49 gives 2049
    // and 50 gives 1950.
    int year = off ? two(p) * 100 + two(p + 2) : (two(p) < 50 ? 2000 + two(p) : 1900 + two(p));
    // Seconds may be absent and then count as 0; the length test comes first so that the two
    // characters are there to read.
    const int seconds = n >= 12 + off && all_digits(q + 10, 2) ? two(q + 10) : 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %s", year, month, two(q + 4), two(q + 6), two(q + 8),
                  seconds, p[n - 1] == 'Z' ? "GMT" : "");
    out = buf;
    return 0;
}

const char* tls_version_name(int version) {
    // 0x0303 splits into major 3 and minor 3, which is TLS 1.2: TLS kept SSL 3.0's major number,
    // so TLS 1.0 starts at minor 1.
    const int major = (version >> 8) & 0xff, minor = version & 0xff;
    if (major == 2) return "SSLv2,";
    if (major != 3) return "SSL,";
    switch (minor) {
    case 1: return "TLSv1.0,";
    case 2: return "TLSv1.1,";
    case 3: return "TLSv1.2,";
    case 4: return "TLSv1.3,";
    default: return "SSLv3,";
    }
}

// The numbers are the content types of the TLS record layer; the handshake types below are a
// separate numbering, so 20 means something different in each.
const char* tls_content_type_name(int type) {
    switch (type) {
    case 20: return "TLS change cipher, ";
    case 21: return "TLS alert, ";
    case 22: return "TLS handshake, ";
    case 23: return "TLS app data, ";
    default: return "TLS Unknown, ";
    }
}

const char* tls_handshake_type_name(int major, int type) {
    // major is the version's high byte, as tls_version_name splits it, and these type numbers
    // apply only to SSL 3.0 and TLS.
    if (major != 3) return "Unknown";
    switch (type) {
    case 0: return "Hello request";
    case 1: return "Client hello";
    case 2: return "Server hello";
    case 4: return "Server new session ticket";
    case 11: return "CERT";
    case 12: return "Server key exchange";
    case 13: return "Request CERT";
    case 14: return "Server finished";
    case 15: return "CERT verify";
    case 16: return "Client key exchange";
    case 20: return "Finished";
    default: return "Unknown";
    }
}

}  // namespace kpl
