// HTTP Digest authentication (RFC 2617 without qop, as RTSP senders speak it)
// for the receiver's password: the server issues a nonce per connection and
// accepts only a response computed over that nonce and its own realm.
//
// Thread: one per connection, used on its server's thread.
#pragma once

#include <string>
#include <string_view>

// The fields of an Authorization: Digest header.
struct digest_credentials {
    std::string username, realm, nonce, uri, response;
};

// Parses `Digest k="v", k=v, ...`; false when the text is not Digest, a value
// is malformed (unterminated quote, missing '='), or a needed field is missing.
bool parse_digest_credentials(std::string_view authorization, digest_credentials& out);

// MD5 as 32 lower-case hex digits.
std::string md5_hex(std::string_view text);

class digest_authenticator {
public:
    // Checks the Authorization header against the nonce and realm issued on
    // this connection, the password and the request's method and URI.
    bool check(std::string_view authorization, std::string_view password, std::string_view method,
               std::string_view uri) const;
    // Issues a fresh nonce (CSPRNG, 32 upper-case hex digits) for the realm and
    // returns the WWW-Authenticate value that announces it.
    std::string challenge(std::string_view realm);
    const std::string& nonce() const { return nonce_; }

private:
    std::string nonce_, realm_;
};
