/*
 * Answers and checks HTTP Digest logins against state held in the authenticator. challenge() has
 * to come first: it stores the nonce and realm that check() later compares with, and until then
 * check() refuses everything. check() parses the header, rebuilds the expected hash from the
 * password and the request, and compares it with the peer's. A further challenge replaces the
 * nonce, so answers to the earlier one stop matching.
 */
#include "as/vantor/server/negotiation/digest_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <cstdio>
#include <strings.h>

#include "as/vantor/server/crypto/crypto_random.h"

namespace {

// Commas count as blanks, so repeated or trailing separators such as `a=1,, b=2,` are accepted.
void skip_blanks(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ',')) s.remove_prefix(1);
}

}  // namespace

bool parse_digest_credentials(std::string_view text, digest_credentials& out) {
    constexpr std::string_view scheme = "Digest";
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // The length test comes first because text[scheme.size()] is read below; a bare "Digest" is
    // refused.
    if (text.size() <= scheme.size() || strncasecmp(text.data(), scheme.data(), scheme.size()) != 0 ||
        text[scheme.size()] != ' ')
        return false;
    text.remove_prefix(scheme.size());
    // Fields are gathered in a local, so `out` stays untouched on every failure.
    digest_credentials c;
    bool have_username = false, have_realm = false, have_nonce = false, have_uri = false, have_response = false;
    for (skip_blanks(text); !text.empty(); skip_blanks(text)) {
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        std::string_view name = text.substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        text.remove_prefix(eq + 1);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        std::string value;
        if (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
            for (;;) {
                if (text.empty()) return false;  // unterminated
                const char ch = text.front();
                text.remove_prefix(1);
                if (ch == '"') break;
                // A backslash makes the next character literal: `a\"b` inside quotes yields `a"b`,
                // and the quote does not end the value.
                if (ch == '\\') {
                    if (text.empty()) return false;
                    value += text.front();
                    text.remove_prefix(1);
                    continue;
                }
                value += ch;
            }
        } else {
            // An unquoted value runs to the next comma or, without one, to the end of the text.
            const size_t end = text.find(',');
            std::string_view token = text.substr(0, end);
            while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
            value.assign(token);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        }
        // Something must separate a closing quote from what follows: `realm="a"b` is refused.
        if (!text.empty() && text.front() != ',' && text.front() != ' ') return false;
        // Names match in any letter case. Unknown ones are parsed and dropped, and a repeated
        // field keeps its last value.
        auto is = [&](const char* n) { return name.size() == std::strlen(n) && strncasecmp(name.data(), n, name.size()) == 0; };
        if (is("username")) c.username = std::move(value), have_username = true;
        else if (is("realm")) c.realm = std::move(value), have_realm = true;
        else if (is("nonce")) c.nonce = std::move(value), have_nonce = true;
        else if (is("uri")) c.uri = std::move(value), have_uri = true;
        else if (is("response")) c.response = std::move(value), have_response = true;
    }
    // The flags record presence, so an empty value such as `username=""` still counts as given.
    if (!(have_username && have_realm && have_nonce && have_uri && have_response)) return false;
    out = std::move(c);
    return true;
}

std::string md5_hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first: the byte 0x3f becomes "3f".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool digest_authenticator::check(std::string_view authorization, std::string_view password, std::string_view method,
                                 std::string_view uri) const {
    if (nonce_.empty() || password.empty()) return false;
    digest_credentials c;
    if (!parse_digest_credentials(authorization, c)) return false;
    if (c.nonce != nonce_ || c.realm != realm_) return false;
    const std::string ha1 = md5_hex(c.username + ":" + c.realm + ":" + std::string(password));
    // This uses the method and URI of the actual request, not the header's uri field, so a
    // response computed for another request does not match.
    const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
    const std::string expected = md5_hex(ha1 + ":" + c.nonce + ":" + ha2);
    // The sizes must agree first, since CRYPTO_memcmp reads expected.size() bytes from both sides.
    // It takes the same time wherever the bytes differ. Upper-case hex in the response does not
    // match.
    return !expected.empty() && c.response.size() == expected.size() &&
           CRYPTO_memcmp(c.response.data(), expected.data(), expected.size()) == 0;
}

std::string digest_authenticator::challenge(std::string_view realm) {
    unsigned char raw[16];
    crypto_random_bytes(raw, sizeof raw);
    static constexpr char hex[] = "0123456789ABCDEF";
    nonce_.clear();
    for (unsigned char b : raw) {
        nonce_ += hex[b >> 4];
        nonce_ += hex[b & 15];
    }
    realm_.assign(realm);
    return "Digest realm=\"" + realm_ + "\", nonce=\"" + nonce_ + "\"";
}
