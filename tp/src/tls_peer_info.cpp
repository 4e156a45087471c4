// The peer certificate as one line of text, and the OpenSSL info callback.
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "common/platform/util/h/log.h"
#include "tp/h/ssl_ctx.h"

namespace kpl {

namespace {

// Follows the table's order, not the certificate's, and repeats a label for each value it has:
// country US with units A and B gives "C=US;OU=A;OU=B;". Attributes outside the table are left
// out.
std::string entries_of(const X509_NAME* name) {
    static constexpr struct {
        int nid;
        const char* label;
    } k_labels[] = {{NID_countryName, "C"},           {NID_stateOrProvinceName, "ST"}, {NID_localityName, "L"},
                    {NID_organizationName, "ON"},     {NID_organizationalUnitName, "OU"},
                    {NID_commonName, "CN"},           {NID_pkcs9_emailAddress, "emailAddress"}};
    std::string out;
    if (!name) return out;
    for (const auto& l : k_labels) {
        for (int i = X509_NAME_get_index_by_NID(name, l.nid, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(name, l.nid, i)) {
            const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
            unsigned char* utf8 = nullptr;
            // A failed conversion returns a negative length and leaves utf8 null, so the label
            // appears with an empty value, as in "OU=;", and OPENSSL_free has nothing to do.
            const int n = ASN1_STRING_to_UTF8(&utf8, v);
            out += l.label;
            out += "=";
            if (n > 0) {
                // A NUL inside a name ends the text shown.
                out.append(reinterpret_cast<const char*>(utf8), strnlen(reinterpret_cast<const char*>(utf8), n));
            }
            out += ";";
            OPENSSL_free(utf8);
        }
    }
    return out;
}

std::string alt_names_of(X509* cert) {
    std::string out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        std::string text;
        // These three kinds all hold an IA5String, so the ia5 member serves each of them. As in
        // entries_of, the text ends at the first NUL.
        if (g->type == GEN_DNS || g->type == GEN_EMAIL || g->type == GEN_URI) {
            const ASN1_STRING* s = g->d.ia5;
            text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        strnlen(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)));
        } else if (g->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = g->d.ip;
            // Zero-filled, so an address that is neither 4 nor 16 bytes long gives empty text.
            char buf[64] = {};
            if (ip->length == 4)
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip->data[0], ip->data[1], ip->data[2], ip->data[3]);
            else if (ip->length == 16)
                inet_ntop(AF_INET6, ip->data, buf, sizeof buf);
            text = buf;
        }
        char head[32];
        std::snprintf(head, sizeof head, "[%d][%d][", i, g->type);
        out.append(head);
        out.append(text);
        out.append("];");
        // The cut can fall inside an entry, and the entries after it are not read.
        if (out.size() > 1023) {
            out.resize(1023);
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

}  // namespace

// Leaves text untouched when there is no certificate. A date that asn1_time_to_text cannot read
// comes out blank, since that function clears its output first.
int ssl_ctx_t::export_peer_certificate(const SSL* ssl, std::string& text) {
    X509* cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (!cert) {
        KPL_LOG_WARNING("ssl_ctx_t::export_peer_certificate failed to get peer certifiate" << log_this(this));
        return ssl_err_no_peer_cert;
    }
    std::string start, end;
    asn1_time_to_text(X509_get0_notBefore(cert), start);
    asn1_time_to_text(X509_get0_notAfter(cert), end);
    std::string t = "Subject:";
    t.append(entries_of(X509_get_subject_name(cert)));
    t.append(", Subject altname:");
    t.append(alt_names_of(cert));
    t.append(",Start date:");
    t.append(start);
    t.append(",Expire date:");
    t.append(end);
    t.append(",Issuer:");
    t.append(entries_of(X509_get_issuer_name(cert)));
    // The issuer is appended last, so long alternate names, up to 1023 characters on their own,
    // can push it out of the 511 kept.
    if (t.size() > 511) t.resize(511);
    // SSL_get1_peer_certificate handed over a reference. The names and times used above point into
    // cert, so it is released only once the text is built.
    X509_free(cert);
    text = std::move(t);
    KPL_LOG_INFO("SSL certificate info" << text << log_this(this));
    return 0;
}

// The where argument is a set of bits: one tells the kind of event, others the role and the
// direction. What ret means depends on the kind: a return code on exit, an alert code for alerts.
void ssl_info_callback(const SSL* ssl, int where, int ret) {
    const char* role = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "undef";
    const char* dir = (where & SSL_CB_READ) ? "read" : "write";
    const void* c = ssl;
    if (where & SSL_CB_LOOP) {
        KPL_LOG_INFO("[" << c << "]SSL_" << role << kv("SSL_state_string_long(ssl)", SSL_state_string_long(ssl))
                         << kv("SSL_get_cipher_name(ssl)", SSL_get_cipher_name(ssl)));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) return;
        if (ret < 0) {
            // Wanting to read or write is how a non-blocking handshake leaves whenever it waits
            // for the socket, so it is not logged as a failure.
            const int e = SSL_get_error(ssl, ret);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        }
        KPL_LOG_INFO("[" << c << "]SSL_" << role << kv("SSL_state_string_long(ssl)", SSL_state_string_long(ssl))
                         << kv("ret", ret));
    } else if (where & SSL_CB_ALERT) {
        // For alerts ret packs level and description: 552 is 0x0228, level 2 (fatal) and
        // description 40 (handshake failure).
        KPL_LOG_WARNING("[" << c << "]SSL alert " << dir
                            << kv("SSL_alert_type_string_long(ret)", SSL_alert_type_string_long(ret))
                            << kv("SSL_alert_desc_string_long(ret)", SSL_alert_desc_string_long(ret)));
    } else if (where & SSL_CB_HANDSHAKE_START) {
        KPL_LOG_INFO("[" << c << "]SSL handshake started " << dir
                         << kv("SSL_alert_type_string_long(ret)", SSL_alert_type_string_long(ret))
                         << kv("SSL_alert_desc_string_long(ret)", SSL_alert_desc_string_long(ret)));
    } else if (where & SSL_CB_HANDSHAKE_DONE) {
        // No renegotiation once a connection is up.
        SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_NO_RENEGOTIATION);
        KPL_LOG_INFO("[" << c << "]SSL handshake done " << dir
                         << kv("SSL_alert_type_string_long(ret)", SSL_alert_type_string_long(ret))
                         << kv("SSL_alert_desc_string_long(ret)", SSL_alert_desc_string_long(ret)));
    } else {
        KPL_LOG_INFO("[" << c << "]SSL state " << kv("SSL_state_string_long(ssl)", SSL_state_string_long(ssl))
                         << kv("SSL_alert_type_string_long(ret)", SSL_alert_type_string_long(ret))
                         << kv("SSL_alert_desc_string_long(ret)", SSL_alert_desc_string_long(ret)));
    }
}

}  // namespace kpl
