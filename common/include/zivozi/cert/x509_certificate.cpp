/*
 * Turns a chain of OpenSSL certificates into plain fields and answers questions about them.
 * CreateFromChain checks the chain against its DER texts, takes references and runs the private
 * constructor, which reads the validity times and lets Initialize derive digests, serial number,
 * OCSP address and names. Host matching and the cert-info text build on those fields, but read the
 * alternative names and dates from the leaf again at each call. The free functions before the
 * class convert names, times and bytes and handle reference counts; an owning pointer or stack
 * frees what it holds on early returns.
 */
#include "common/include/zivozi/cert/x509_certificate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace tn_x509_verify {

namespace {

struct general_names_deleter {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct aia_deleter {
    void operator()(AUTHORITY_INFO_ACCESS* a) const { AUTHORITY_INFO_ACCESS_free(a); }
};

// UTF-8 text of one name entry; false when it cannot be converted.
bool entry_text(const X509_NAME_ENTRY* entry, std::string& out) {
    out.clear();
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!data) return false;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return false;
    // The explicit length keeps embedded zero bytes, which VerifyHostName relies on to reject such
    // names.
    out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return true;
}

std::string first_of(const X509_NAME* name, int nid) {
    std::string out;
    // Starting at -1 makes the search include index 0.
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i >= 0 && !entry_text(X509_NAME_get_entry(name, i), out)) out.clear();
    return out;
}

std::vector<std::string> all_of(const X509_NAME* name, int nid) {
    std::vector<std::string> out;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
        std::string text;
        // An entry that cannot be converted ends the collection; the ones before it are kept.
        if (!entry_text(X509_NAME_get_entry(name, i), text)) break;
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<uint8_t> digest_of(X509* x, const EVP_MD* md) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(x, md, buf, &len)) return {};
    return std::vector<uint8_t>(buf, buf + len);
}

// 100 ns units since 1601 of a certificate time; 0 when it cannot be read.
uint64_t file_time_of(const ASN1_TIME* t) {
    struct tm tm {};
    // A null time is refused first because ASN1_TIME_to_tm would read it as the current time.
    if (!t || !ASN1_TIME_to_tm(t, &tm)) return 0;
    // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
    const int64_t unix_seconds = static_cast<int64_t>(timegm(&tm));
    constexpr int64_t k_1601_to_1970 = 11644473600LL;
    // Times before 1601 would turn negative and wrap in the unsigned cast below. For 1970-01-01
    // the result is 11644473600 * 10000000 = 116444736000000000.
    if (unix_seconds < -k_1601_to_1970) return 0;
    return static_cast<uint64_t>(unix_seconds + k_1601_to_1970) * 10000000ULL;
}

bool all_digits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}
// Both characters must already be known to be digits; "07" gives 7.
int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Splits at the first ".": the first label and the rest including the dot.
void split_first_label(std::string_view s, std::string_view& head, std::string_view& rest) {
    const size_t dot = s.find('.');
    head = s.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : s.substr(dot);
}

}  // namespace

void X509Principal::ParseName(const X509_NAME* name) {
    *this = X509Principal{};
    if (!name) return;
    common_name = first_of(name, NID_commonName);
    locality_name = first_of(name, NID_localityName);
    state_or_province_name = first_of(name, NID_stateOrProvinceName);
    country_name = first_of(name, NID_countryName);
    street_addresses = all_of(name, NID_streetAddress);
    organization_names = all_of(name, NID_organizationName);
    organization_unit_names = all_of(name, NID_organizationalUnitName);
    domain_components = all_of(name, NID_domainComponent);
}

std::string X509Principal::DisplayName() const {
    if (!common_name.empty()) return common_name;
    if (!organization_names.empty()) return organization_names.front();
    if (!organization_unit_names.empty()) return organization_unit_names.front();
    return {};
}

X509Principal X509Principal::FromCommonName(std::string name) {
    X509Principal p;
    p.common_name = std::move(name);
    return p;
}

// Elements that are null or cannot be referenced are left out, so the copy may be shorter than the
// source.
x509_stack_ref copy_cert_stack(const STACK_OF(X509)* stack) {
    x509_stack_ref out(sk_X509_new_null());
    if (!out) return out;
    for (int i = 0; stack && i < sk_X509_num(stack); ++i) {
        X509* x = sk_X509_value(stack, i);
        if (!x || !X509_up_ref(x)) continue;
        if (!sk_X509_push(out.get(), x)) {
            // The failed push left this reference outside the stack, so it is released by hand;
            // those already pushed go with out.
            X509_free(x);
            return {};
        }
    }
    return out;
}

bool oid_text_fits(const ASN1_OBJECT* oid) {
    if (!oid) return false;
    char text[128];
    // OBJ_obj2txt returns the full text length even when it had to cut the text, so a result of
    // 128 or more means it did not fit with its terminator. The last argument asks for the dotted
    // form instead of a name.
    const int n = OBJ_obj2txt(text, sizeof text, oid, 1);
    return n >= 0 && n < static_cast<int>(sizeof text);
}

bool blob_equal(const std::vector<uint8_t>* a, const std::vector<uint8_t>* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}

x509_ref x509_up_ref(X509* x) {
    if (!x || !X509_up_ref(x)) return {};
    return x509_ref(x);
}

std::string spaced_hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Two bytes such as 0A FF need 2 * 3 - 1 = 5 characters. Size zero is handled apart because
    // the subtraction would wrap.
    out.reserve(size ? size * 3 - 1 : 0);
    for (size_t i = 0; i < size; ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

bool der_encode(X509* certificate, std::string& out) {
    out.clear();
    if (!certificate) return false;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is freed with
    // OPENSSL_free after the copy.
    const int n = i2d_X509(certificate, &der);
    if (n <= 0 || !der) return false;
    out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return true;
}

int format_validity_date(const ASN1_TIME* time, std::string& out) {
    out.clear();
    if (!time) return -1;
    const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    const size_t n = static_cast<size_t>(ASN1_STRING_length(time));
    // A four-digit-year time (GeneralizedTime, used from 2050 on) carries the
    // century itself; a two-digit year means 20YY below 50, else 19YY.
    const bool four_digit_year = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    // Skips the century, so that month and day sit at the same distance in both forms.
    // "491231235959Z" uses offset 0 and gives 12/31/2049; "20500101000000Z" uses offset 2 and
    // gives 01/01/2050.
    const size_t off = four_digit_year ? 2 : 0;
    if (!p || n < 10 + off) return 1;
    if (!all_digits(p, 10 + off)) return 2;
    const int month = two_digits(p + 2 + off);
    if (month < 1 || month > 12) return 3;
    const int day = two_digits(p + 4 + off);
    int year = 0;
    if (four_digit_year) {
        year = two_digits(p) * 100 + two_digits(p + 2);
    } else {
        const int yy = two_digits(p);
        year = yy < 50 ? 2000 + yy : 1900 + yy;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", month, day, year);
    out = buf;
    return 0;
}

bool is_numeric_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;  // IPv6 literal (bracketed or not)
    std::string h(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    in_addr a4{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

// The texts run in chain order: ders[0] belongs to the leaf and ders[i] to intermediates[i - 1],
// hence the size check.
std::unique_ptr<X509Certificate> X509Certificate::CreateFromChain(X509* leaf, const std::vector<X509*>& intermediates,
                                                                  const std::vector<std::string>& ders) {
    if (!leaf || ders.empty() || ders.size() != intermediates.size() + 1) return nullptr;
    // Every DER text must decode to the chain element it was made from.
    std::vector<X509*> chain{leaf};
    chain.insert(chain.end(), intermediates.begin(), intermediates.end());
    for (size_t i = 0; i < ders.size(); ++i) {
        // d2i_X509 moves the pointer it is given, so it works on this local copy.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(ders[i].data());
        x509_ref decoded(d2i_X509(nullptr, &p, static_cast<long>(ders[i].size())));
        if (!decoded || !chain[i] || X509_cmp(decoded.get(), chain[i]) != 0) return nullptr;
    }
    x509_ref leaf_ref = x509_up_ref(leaf);
    if (!leaf_ref) return nullptr;
    std::vector<x509_ref> refs;
    for (X509* x : intermediates) {
        x509_ref r = x509_up_ref(x);
        if (!r) return nullptr;
        refs.push_back(std::move(r));
    }
    // The constructor is private, which keeps std::make_unique from calling it.
    return std::unique_ptr<X509Certificate>(new X509Certificate(std::move(leaf_ref), std::move(refs)));
}

// The handles are moved in before the body runs, because the times and Initialize read from them.
// A time that cannot be read stays 0.
X509Certificate::X509Certificate(x509_ref leaf, std::vector<x509_ref> intermediates)
    : os_cert_handle_(std::move(leaf)), intermediate_os_handles_(std::move(intermediates)) {
    valid_start = file_time_of(X509_get0_notBefore(os_cert_handle_.get()));
    valid_expiry = file_time_of(X509_get0_notAfter(os_cert_handle_.get()));
    Initialize();
}

// The pointers are borrowed and hold only while this object lives.
std::vector<X509*> X509Certificate::intermediate_handles() const {
    std::vector<X509*> out;
    for (const x509_ref& r : intermediate_os_handles_) out.push_back(r.get());
    return out;
}

std::unique_ptr<os_chain_context> X509Certificate::CreateOSChainContext() const {
    if (!os_cert_handle_) return nullptr;
    auto ctx = std::make_unique<os_chain_context>();
    ctx->leaf = x509_up_ref(os_cert_handle_.get());
    ctx->untrusted.reset(sk_X509_new_null());
    if (!ctx->leaf || !ctx->untrusted) return nullptr;
    for (const x509_ref& r : intermediate_os_handles_) {
        x509_ref copy = x509_up_ref(r.get());
        if (!copy || !sk_X509_push(ctx->untrusted.get(), copy.get())) return nullptr;
        // The stack owns the reference once the push has succeeded, so copy gives it up; otherwise
        // it would be freed twice. Before that point copy still frees it on failure.
        static_cast<void>(copy.release());
    }
    return ctx;
}

void X509Certificate::Initialize() {
    X509* x = os_cert_handle_.get();
    if (!x) return;
    fingerprint_sha256 = digest_of(x, EVP_sha256());
    fingerprint_sha1 = digest_of(x, EVP_sha1());

    ca_fingerprint_sha256.clear();
    // One digest runs over the DER of the intermediates in chain order, so reordering them changes
    // it. With no intermediates it is the SHA-256 of zero bytes, not an empty vector.
    if (EVP_MD_CTX* md = EVP_MD_CTX_new()) {
        bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
        for (const x509_ref& r : intermediate_os_handles_) {
            std::string der;
            if (ok && der_encode(r.get(), der)) ok = EVP_DigestUpdate(md, der.data(), der.size()) == 1;
        }
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (ok && EVP_DigestFinal_ex(md, buf, &len) == 1) ca_fingerprint_sha256.assign(buf, buf + len);
        EVP_MD_CTX_free(md);
    }

    ocsp_uri.clear();
    std::unique_ptr<AUTHORITY_INFO_ACCESS, aia_deleter> aia(
        static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr)));
    if (aia) {
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
            const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
            char method[128] = {};
            if (OBJ_obj2txt(method, sizeof method, ad->method, 0) <= 0) continue;
            // The type is checked before the union member is read. Each further OCSP address
            // overwrites the one before, so the last one stays.
            if (ad->location->type == GEN_URI && std::strcmp(method, "OCSP") == 0) {
                const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
                ocsp_uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                static_cast<size_t>(ASN1_STRING_length(uri)));
            }
        }
    }

    serial_number.clear();
    if (const ASN1_INTEGER* sn = X509_get0_serialNumber(x)) {
        const unsigned char* d = ASN1_STRING_get0_data(sn);
        serial_number.assign(d, d + ASN1_STRING_length(sn));
    }
    subject.ParseName(X509_get_subject_name(x));
    issuer.ParseName(X509_get_issuer_name(x));
}

// Addresses are returned as raw bytes, 4 for IPv4 and 16 for IPv6, not as text. Other kinds of
// names are passed over, and a leaf without the extension leaves both lists empty.
void X509Certificate::GetSubjectAltNames(std::vector<std::string>& dns, std::vector<std::string>& ips) const {
    dns.clear();
    ips.clear();
    std::unique_ptr<GENERAL_NAMES, general_names_deleter> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(os_cert_handle_.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
        if (g->type == GEN_DNS) {
            const ASN1_IA5STRING* s = g->d.dNSName;
            dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<size_t>(ASN1_STRING_length(s)));
        } else if (g->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* s = g->d.iPAddress;
            const int len = ASN1_STRING_length(s);
            if (len == 4 || len == 16)
                ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(len));
        }
    }
}

// The common name steps in whenever there is no DNS name, even if addresses are present, which
// differs from VerifyHostName. The list therefore has at least one element, possibly an empty
// text.
void X509Certificate::GetDnsNames(std::vector<std::string>& list) const {
    std::vector<std::string> ips;
    GetSubjectAltNames(list, ips);
    if (list.empty()) list.push_back(subject.common_name);
}

std::string X509Certificate::JoinedDnsNames() const {
    std::vector<std::string> names;
    GetDnsNames(names);
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.push_back(',');
        out += names[i];
    }
    return out;
}

bool X509Certificate::VerifyHostName(std::string_view host_in) const {
    if (host_in.empty() || host_in.size() > k_max_host_name) return false;
    std::string host(host_in);
    if (host.find('\0') != std::string::npos) return false;
    // Decided before the brackets and the trailing dot are changed below.
    const bool numeric = is_numeric_host(host);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (host.back() == '.') host.pop_back();
    // A host of "." has become empty here.
    if (host.empty()) return false;

    std::vector<std::string> dns, ips;
    GetSubjectAltNames(dns, ips);
    std::vector<std::string> presented;
    // The addresses serve only to decide this fallback: a leaf that lists addresses but no DNS
    // names presents nothing, so its common name is not tried.
    if (dns.empty() && ips.empty())
        presented.push_back(subject.common_name);
    else
        presented = dns;

    std::string_view ref_head, ref_rest;
    // The views point into host, which must not change from here on.
    split_first_label(host, ref_head, ref_rest);
    for (const std::string& raw : presented) {
        if (raw.empty() || raw.find('\0') != std::string::npos) continue;
        std::string name = lower_ascii(raw);
        if (name.back() == '.') name.pop_back();
        // A "*" is one character and stands for a label of at least one, so a longer presented
        // name cannot match.
        if (name.size() > host.size()) continue;
        std::string_view head, rest;
        split_first_label(name, head, rest);
        // Equal rests keep a wildcard to one label. For "a.example.com" the rest ".example.com"
        // agrees with "*.example.com", while "a.b.example.com" has ".b.example.com" and fails.
        // "*.com" has a single dot and is refused below even for "example.com".
        if (rest != ref_rest) continue;
        if (head == "*") {
            // The wildcard covers one label of a registered name only: at
            // least two labels after it, never a numeric host, never "xn--".
            const size_t dots = static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
            if (numeric || dots < 2 || ref_head.empty()) continue;
            if (lower_ascii(ref_head).rfind("xn--", 0) == 0) continue;
            return true;
        }
        // A head that merely contains a star, such as "w*", is compared literally.
        if (head == ref_head) return true;
    }
    return false;
}

// Fields follow a fixed order as ";Name:value". Joined DNS names and the two organizations are
// left out when absent, while the other fields appear even with an empty value.
std::string X509Certificate::CertInfo(std::string_view host, int error) const {
    std::string out = "FingerPrint:" + Sha256Hex();
    out += ";FPSHA1:" + Sha1Hex();
    out += ";SN:" + SerialHex();
    out += ";Subject:" + subject.common_name;
    out += ";Issuer:" + issuer.common_name;
    out += ";CA FingerPrint:" + CaFingerprintHex();
    out += ";Request Host:";
    out += host;
    const std::string joined = JoinedDnsNames();
    if (!joined.empty()) out += ";DNS Names:" + joined;
    out += ";Error:" + std::to_string(error);
    if (!subject.organization_names.empty()) out += ";SubjectOrgName:" + subject.organization_names.front();
    if (!issuer.organization_names.empty()) out += ";IssuerOrgName:" + issuer.organization_names.front();
    std::string date;
    // The return code is not needed: the function clears date first, so a failure gives an empty
    // value, and the second call cannot repeat the start date.
    format_validity_date(X509_get0_notBefore(os_cert_handle_.get()), date);
    out += ";ValidStart:" + date;
    format_validity_date(X509_get0_notAfter(os_cert_handle_.get()), date);
    out += ";ValidExpiry:" + date;
    return out;
}

}  // namespace tn_x509_verify
