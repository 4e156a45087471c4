/*
 * Turns a request given as text into an answer by running it through the real framer and
 * dispatcher, and builds the FairPlay exchange and key wrap on top of that, with the caller's CSeq
 * counter running through every request.
 */
#include "tests/as/vantor/server/receiver/negotiation_driver_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "as/vantor/server/transport/air_request_framer.h"
#include "tests/support/hex.h"

namespace receiver_test {

negotiation_answer dispatch_request(air_negotiation& target, int& cseq, const std::string& request_line,
                                    const std::string& headers, const std::string& body) {
    // The increment comes first, so a counter at 0 sends CSeq: 1 and is left at 1 for the next
    // call.
    std::string raw = request_line + "\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers;
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    air_request_framer f;
    f.feed(raw.data(), raw.size());
    air_request r;
    // The whole request went in with one feed, so a single next() must yield it; a failure is
    // recorded but dispatch still runs.
    EXPECT_TRUE(f.next(r)) << raw;
    negotiation_answer a;
    air_reply_buffer reply;
    a.code = air_dispatch(target, r, reply);
    a.reply.assign(reply.view());
    return a;
}

bytes fairplay_handshake(air_negotiation& target, int& cseq) {
    // Built from the iterator range, so zero bytes among the random ones don't cut the body short.
    auto text = [](const bytes& b) { return std::string(b.begin(), b.end()); };
    bytes s1 = random_bytes(16);
    std::memcpy(s1.data(), "FPLY\x03", 5);
    EXPECT_EQ(dispatch_request(target, cseq, "POST /fp-setup RTSP/1.0", "", text(s1)).code, air_send);
    bytes s2 = random_bytes(164);
    std::memcpy(s2.data(), "FPLY", 4);
    EXPECT_EQ(dispatch_request(target, cseq, "POST /fp-setup RTSP/1.0", "", text(s2)).code, air_fairplay_done);
    // Random on each call, so a key must be wrapped with these exact bytes.
    return s2;
}

std::string fairplay_wrapped_key(const bytes& step2, const bytes& key) {
    return oracle_words("fp_standin_oracle.py", {"wrap", test_support::to_hex(step2), test_support::to_hex(key)})
        .at(0);
}

}  // namespace receiver_test
