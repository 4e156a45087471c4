// Cuts the byte stream of a control connection (RTSP 1.0 and HTTP 1.1 on one
// socket) into requests: a header block up to the empty line, then exactly
// Content-Length bytes of body. Pipelined requests are framed one after the
// other; nothing of a following request is ever taken as a body.
//
// Limits, each a framing violation after which the connection must close:
// a header block over 16 KiB, a Content-Length that is not a plain unsigned
// decimal, above the 2 MiB body cap, or repeated with a different value.
//
// Thread: owned by one connection, used on its server's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "as/vantor/server/transport/air_request.h"

class air_request_framer {
public:
    static constexpr size_t max_header_block = 16 * 1024;
    static constexpr size_t max_body = 2 * 1024 * 1024;

    enum class violation { none, header_too_large, bad_content_length, body_too_large };

    // Adds bytes; complete requests queue up for next(). After a violation
    // further bytes are ignored.
    void feed(const void* data, size_t length);
    // Takes the oldest complete request; false when none is complete.
    bool next(air_request& out);
    // One request at a time: at most one request is framed ahead, and the
    // bytes after it stay unread until next() asks for the following one, so
    // the stream may stop being requests after any request.
    void set_one_at_a_time(bool on) { one_at_a_time_ = on; }
    // One-at-a-time mode, right after next() handed out a request: takes the
    // bytes received after it (the start of whatever follows) and forgets
    // them.
    std::string take_unframed();
    violation error() const { return error_; }
    // Bytes held of an incomplete request.
    size_t pending() const { return buffer_.size(); }

    // Parses one header block (without its closing empty line) into the
    // request line, headers and discovery marker.
    static void parse_header_block(std::string_view block, air_request& out);
    // Reads a Content-Length value: a plain unsigned decimal (no sign, no
    // blanks inside, at most `cap`); false otherwise.
    static bool parse_content_length(std::string_view text, size_t cap, size_t& out);

private:
    // One framing step over the buffer; false when it needs more bytes or failed.
    bool step();

    std::string buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ already searched for the empty line
    bool have_headers_ = false;
    size_t body_length_ = 0;
    air_request current_;
    std::deque<air_request> ready_;
    violation error_ = violation::none;
    bool one_at_a_time_ = false;
};
