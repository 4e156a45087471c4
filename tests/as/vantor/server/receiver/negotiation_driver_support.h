// Drives a request handler as a connection would, one raw request at a time:
// the framer reads the text, the handler answers, the answer is kept.
#pragma once

#include <cstdint>
#include <string>

#include "as/vantor/server/negotiation/air_negotiation.h"
#include "tests/as/vantor/server/receiver/receiver_test_support.h"

namespace receiver_test {

struct negotiation_answer {
    int32_t code = -1;
    std::string reply;
    // The status line, the header block (with its blank line) and the body.
    std::string status() const { return reply.substr(0, reply.find("\r\n")); }
    std::string head() const { return reply.substr(0, reply.find("\r\n\r\n") + 4); }
    std::string body() const { return reply.substr(reply.find("\r\n\r\n") + 4); }
    bool has_header(const std::string& line) const { return reply.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// One request: the line, a CSeq counted up in *cseq, the headers (each ending
// in CRLF), a Content-Length when there is a body, then the body.
negotiation_answer dispatch_request(air_negotiation& target, int& cseq, const std::string& request_line,
                                    const std::string& headers = "", const std::string& body = "");

// Both FairPlay steps over RTSP (the stand-in answers step 1 and completes
// with step 2); returns the step-2 request, which the key wrap needs.
bytes fairplay_handshake(air_negotiation& target, int& cseq);

// The AES key wrapped for the session as a sender would (the stand-in's
// Python oracle), base64 as ANNOUNCE and SETUP carry it.
std::string fairplay_wrapped_key(const bytes& step2, const bytes& key);

}  // namespace receiver_test
