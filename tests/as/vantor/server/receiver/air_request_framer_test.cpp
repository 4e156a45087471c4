#include "as/vantor/server/transport/air_request_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using violation = air_request_framer::violation;

std::vector<air_request> frame_all(air_request_framer& f) {
    std::vector<air_request> out;
    air_request r;
    while (f.next(r)) out.push_back(r);
    return out;
}

std::vector<air_request> frame(const std::string& bytes) {
    air_request_framer f;
    f.feed(bytes.data(), bytes.size());
    EXPECT_EQ(f.error(), violation::none);
    return frame_all(f);
}

TEST(AirRequestFramer, ParsesRequestLineHeadersAndBody) {
    const auto r = frame(
        "SET_PARAMETER rtsp://1.2.3.4/1 RTSP/1.0\r\nCSeq: 3\r\nName :  spaced value \t\r\n"
        "content-length: 5\r\nno colon here\r\n\r\nhello");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].request_line, "SET_PARAMETER rtsp://1.2.3.4/1 RTSP/1.0");
    EXPECT_EQ(r[0].header_or_empty("CSeq"), "3");
    EXPECT_EQ(r[0].header_or_empty("Name"), "spaced value");
    // Names keep their spelling; any spelling of the length frames the body.
    EXPECT_EQ(r[0].header_or_empty("content-length"), "5");
    EXPECT_EQ(r[0].header("Content-Length"), nullptr);
    EXPECT_EQ(r[0].body, "hello");
    EXPECT_EQ(r[0].headers.size(), 3u);
    EXPECT_FALSE(r[0].discovery);
}

TEST(AirRequestFramer, DiscoveryLineAndPeerHeadersNamedLikeInternals) {
    struct Case {
        std::string bytes, request_line;
        bool discovery;
    } const cases[] = {
        {"GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\n\r\n", "GET /info RTSP/1.0", true},
        {"GET /info?txtAirPlay&txtRAOP RTSP/1.0\r\nCSeq: 1\r\n\r\n", "GET /info?txtAirPlay&txtRAOP RTSP/1.0", false},
        // A peer cannot set the request line or the discovery marker through headers.
        {"GET /info RTSP/1.0\r\nMOTHEDS: POST /pair-setup RTSP/1.0\r\nBluetooth LE: 1\r\n\r\n", "GET /info RTSP/1.0",
         false},
        {"OPTIONS * RTSP/1.0\r\n\r\n", "OPTIONS * RTSP/1.0", false},
    };
    for (const auto& c : cases) {
        const auto r = frame(c.bytes);
        ASSERT_EQ(r.size(), 1u) << c.bytes;
        EXPECT_EQ(r[0].request_line, c.request_line);
        EXPECT_EQ(r[0].discovery, c.discovery) << c.bytes;
        EXPECT_TRUE(r[0].body.empty());
    }
}

// Three pipelined requests: with a body, with Content-Length 0, without one.
const std::string pipelined =
    "POST /fp-setup RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n0123456789"
    "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 0\r\n\r\n"
    "GET /info RTSP/1.0\r\nCSeq: 3\r\n\r\n";

void expect_pipelined(const std::vector<air_request>& r) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].body, "0123456789");
    EXPECT_EQ(r[1].request_line, "OPTIONS * RTSP/1.0");
    EXPECT_TRUE(r[1].body.empty());
    EXPECT_EQ(r[2].header_or_empty("CSeq"), "3");
    EXPECT_TRUE(r[2].body.empty());
}

TEST(AirRequestFramer, PipelinedRequestsSplitAnywhere) {
    expect_pipelined(frame(pipelined));
    for (size_t a = 0; a <= pipelined.size(); ++a) {
        for (size_t b = a; b <= pipelined.size(); b += 7) {
            air_request_framer f;
            f.feed(pipelined.data(), a);
            f.feed(pipelined.data() + a, b - a);
            f.feed(pipelined.data() + b, pipelined.size() - b);
            ASSERT_EQ(f.error(), violation::none);
            expect_pipelined(frame_all(f));
            EXPECT_EQ(f.pending(), 0u);
        }
    }
    // One byte at a time.
    air_request_framer f;
    for (char c : pipelined) f.feed(&c, 1);
    expect_pipelined(frame_all(f));
}

TEST(AirRequestFramer, ContentLengthMustBePlainUnsignedWithinTheCap) {
    struct Case {
        std::string headers;
        violation expected;
    } const cases[] = {
        {"Content-Length: -1\r\n", violation::bad_content_length},
        {"Content-Length: -2\r\n", violation::bad_content_length},
        {"Content-Length: +5\r\n", violation::bad_content_length},
        {"Content-Length: abc\r\n", violation::bad_content_length},
        {"Content-Length: 0x10\r\n", violation::bad_content_length},
        {"Content-Length: 1 2\r\n", violation::bad_content_length},
        {"Content-Length:\r\n", violation::bad_content_length},
        {"Content-Length: 4294967297\r\n", violation::body_too_large},
        {"Content-Length: 99999999999\r\n", violation::bad_content_length},
        {"Content-Length: 2097153\r\n", violation::body_too_large},
        {"Content-Length: 4\r\nContent-Length: 5\r\n", violation::bad_content_length},
        {"Content-Length: 4\r\ncontent-LENGTH: 40\r\n", violation::bad_content_length},
        {"Content-Length: 4\r\nContent-Length: 04\r\n", violation::none},
    };
    for (const auto& c : cases) {
        air_request_framer f;
        const std::string bytes = "POST /x RTSP/1.0\r\n" + c.headers + "\r\nabcd";
        f.feed(bytes.data(), bytes.size());
        EXPECT_EQ(f.error(), c.expected) << c.headers;
        air_request r;
        EXPECT_EQ(f.next(r), c.expected == violation::none) << c.headers;
        // Once violated, nothing more is framed.
        const std::string more = "OPTIONS * RTSP/1.0\r\n\r\n";
        f.feed(more.data(), more.size());
        if (c.expected != violation::none) {
            EXPECT_FALSE(f.next(r));
        }
    }
}

TEST(AirRequestFramer, HeaderBlockAndBodyAreCapped) {
    // A header block that never ends is refused as soon as it passes 16 KiB.
    air_request_framer f;
    const std::string start = "GET /info RTSP/1.0\r\nX-Filler: ";
    f.feed(start.data(), start.size());
    const std::string filler(1024, 'a');
    for (int i = 0; i < 15; ++i) f.feed(filler.data(), filler.size());
    EXPECT_EQ(f.error(), violation::none);
    f.feed(filler.data(), filler.size());
    EXPECT_EQ(f.error(), violation::header_too_large);

    // A complete block just inside the cap is framed; one byte more is not.
    for (const size_t extra : {0, 1}) {
        std::string block = "GET /info RTSP/1.0\r\nX: ";
        block += std::string(air_request_framer::max_header_block - block.size() - 4 + extra, 'b');
        block += "\r\n\r\n";
        air_request_framer g;
        g.feed(block.data(), block.size());
        EXPECT_EQ(g.error(), extra ? violation::header_too_large : violation::none);
    }

    // A body of exactly the cap is framed.
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n";
    air_request_framer h;
    h.feed(head.data(), head.size());
    const std::string body(air_request_framer::max_body, 'z');
    h.feed(body.data(), body.size());
    air_request r;
    ASSERT_TRUE(h.next(r));
    EXPECT_EQ(r.body.size(), air_request_framer::max_body);
}

// One request at a time: after any request the rest of the stream can be
// taken unread, however it was split; looks like a request or not.
TEST(AirRequestFramer, OneAtATimeLeavesTheStreamAfterARequestUnread) {
    const std::string request = "POST /stream HTTP/1.1\r\nContent-Length: 4\r\n\r\nplst";
    // Binary stream bytes that would be a framing violation, then bytes that
    // would frame as a request.
    std::string stream("\x80\x00\x00\x00\x01\x00", 6);
    stream += "GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\nGET /y HTTP/1.1\r\n\r\n";
    const std::string all = request + stream;
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        air_request_framer f;
        f.set_one_at_a_time(true);
        air_request r;
        f.feed(all.data(), cut);
        bool got = f.next(r);
        if (!got) {
            f.feed(all.data() + cut, all.size() - cut);
            ASSERT_TRUE(f.next(r)) << cut;
            EXPECT_EQ(f.take_unframed(), stream) << cut;
        } else {
            std::string rest = f.take_unframed();
            rest.append(all, cut, std::string::npos);
            EXPECT_EQ(rest, stream) << cut;
        }
        EXPECT_EQ(f.error(), violation::none) << cut;
        EXPECT_EQ(r.body, "plst");
        EXPECT_EQ(f.pending(), 0u);
    }
    // Without the switch the same mode frames pipelined requests one by one.
    air_request_framer f;
    f.set_one_at_a_time(true);
    f.feed(pipelined.data(), pipelined.size());
    EXPECT_GT(f.pending(), 0u);
    expect_pipelined(frame_all(f));
}

}  // namespace

namespace {

TEST(AirRequestFramer, LinesEndingInLfAloneAreRead) {
    struct Case {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"LF only", "POST /x HTTP/1.1\nCSeq: 4\nContent-Length: 3\n\nabc"},
        {"CR LF then LF", "POST /x HTTP/1.1\r\nCSeq: 4\r\nContent-Length: 3\r\n\nabc"},
        {"LF then CR LF", "POST /x HTTP/1.1\nCSeq: 4\nContent-Length: 3\n\r\nabc"},
        {"mixed", "POST /x HTTP/1.1\r\nCSeq: 4\nContent-Length: 3\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        // Whole, and a byte at a time (the empty line may be split anywhere).
        for (const bool bytewise : {false, true}) {
            air_request_framer f;
            if (bytewise) {
                for (const char b : c.bytes) f.feed(&b, 1);
            } else {
                f.feed(c.bytes.data(), c.bytes.size());
            }
            EXPECT_EQ(f.error(), violation::none) << c.what;
            const auto r = frame_all(f);
            ASSERT_EQ(r.size(), 1u) << c.what << (bytewise ? " (bytewise)" : "");
            EXPECT_EQ(r[0].request_line, "POST /x HTTP/1.1") << c.what;
            EXPECT_EQ(r[0].header_or_empty("CSeq"), "4") << c.what;
            EXPECT_EQ(r[0].body, "abc") << c.what;
            EXPECT_EQ(f.pending(), 0u) << c.what;
        }
    }
    // The body is never searched for the end of a header block: a following
    // LF-only request is framed after it.
    const auto two = frame("POST /a RTSP/1.0\nContent-Length: 4\n\n\n\n\n\nGET /info RTSP/1.0\nCSeq: 2\n\n");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].body, "\n\n\n\n");
    EXPECT_EQ(two[1].request_line, "GET /info RTSP/1.0");
    EXPECT_EQ(two[1].header_or_empty("CSeq"), "2");
    // A lone CR does not end a line.
    const auto cr = frame("GET /info RTSP/1.0\rCSeq: 9\n\n");
    ASSERT_EQ(cr.size(), 1u);
    EXPECT_EQ(cr[0].request_line, "GET /info RTSP/1.0\rCSeq: 9");
}

}  // namespace
