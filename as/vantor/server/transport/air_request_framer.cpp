/*
 * Cuts a byte stream into requests: feed appends bytes, step turns them into finished requests in
 * ready_, and next hands these out in order. step works in two phases, remembered in
 * have_headers_: it finds and parses the header block, then waits for body_length_ bytes. A
 * violation is final for feed, which then ignores input, but requests finished before it can still
 * be taken. In one-at-a-time mode the bytes behind a finished request stay raw, so take_unframed
 * can hand them to another reader.
 */
#include "as/vantor/server/transport/air_request_framer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <strings.h>

#include "as/vantor/server/transport/air_text.h"

namespace {

constexpr std::string_view discovery_line = "GET /info?txtAirPlay&txtRAOP";

bool is_content_length(std::string_view name) {
    constexpr std::string_view cl = "content-length";
    return name.size() == cl.size() && strncasecmp(name.data(), cl.data(), cl.size()) == 0;
}

// Lines end with LF, CR LF being read as LF with the CR dropped (as HTTP
// servers commonly read them). The line starting at `from`, and in `next` where
// the following one starts (npos after the last line).
std::string_view line_at(std::string_view block, size_t from, size_t& next) {
    size_t end = block.find('\n', from);
    next = end == std::string_view::npos ? std::string_view::npos : end + 1;
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

bool air_request_framer::parse_content_length(std::string_view text, size_t cap, size_t& out) {
    text = trim_text(text);
    // Ten digits stay below 10^10, so the sum cannot wrap in a 64-bit size_t. Signs, inner blanks
    // and an empty text are refused, and `out` is left alone on failure.
    if (text.empty() || text.size() > 10) return false;
    size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + size_t(c - '0');
    }
    if (value > cap) return false;
    out = value;
    return true;
}

void air_request_framer::parse_header_block(std::string_view block, air_request& out) {
    size_t next = 0;
    const std::string_view first = line_at(block, 0, next);
    // Taken only if the block is one line without a colon; the peer's line is then replaced by a
    // fixed one and the header map stays empty.
    if (next == std::string_view::npos && first.find(':') == std::string_view::npos &&
        first.find(discovery_line) != std::string_view::npos) {
        // The discovery request arrives as a single line.
        out.request_line = "GET /info RTSP/1.0";
        out.discovery = true;
        return;
    }
    out.request_line = std::string(first);
    while (next != std::string_view::npos) {
        // `next` is both start and result here; line_at takes the start by value, so overwriting
        // it does no harm.
        const std::string_view line = line_at(block, next, next);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim_text(line.substr(0, colon));
        if (name.empty()) continue;
        out.headers[std::string(name)] = std::string(trim_text(line.substr(colon + 1)));
    }
}

void air_request_framer::feed(const void* data, size_t length) {
    if (error_ != violation::none || length == 0) return;
    buffer_.append(static_cast<const char*>(data), length);
    // One feed may complete several requests. The loop ends when step lacks bytes or has set an
    // error.
    while ((!one_at_a_time_ || ready_.empty()) && step()) {
    }
}

bool air_request_framer::step() {
    if (!have_headers_) {
        // The header block ends with an empty line: LF LF or LF CR LF.
        size_t end = std::string::npos, after = 0;
        for (size_t lf = buffer_.find('\n', scanned_); lf != std::string::npos; lf = buffer_.find('\n', lf + 1)) {
            const size_t rest = buffer_.size() - lf - 1;
            if (rest >= 1 && buffer_[lf + 1] == '\n') {
                after = lf + 2;
            } else if (rest >= 2 && buffer_[lf + 1] == '\r' && buffer_[lf + 2] == '\n') {
                // In "A: b\r\n\r\n" the LF at index 5 matches here: the block ends at 4, without
                // its CR, and the body starts at 8.
                after = lf + 3;
            } else if (rest < 2) {
                break;  // the bytes that decide have not come yet
            } else {
                continue;
            }
            end = lf > 0 && buffer_[lf - 1] == '\r' ? lf - 1 : lf;
            break;
        }
        if (end == std::string::npos) {
            // Searched again from the last line end that may still start the empty line.
            const size_t last_lf = buffer_.rfind('\n');
            // With no LF yet, nothing seen so far can start the empty line, so the next search
            // begins at the new bytes.
            scanned_ = last_lf == std::string::npos ? buffer_.size() : std::max(scanned_, last_lf);
            // Checked before the block is complete as well, so a peer that never sends the empty
            // line cannot make the buffer grow without end.
            if (buffer_.size() > max_header_block) error_ = violation::header_too_large;
            return false;
        }
        if (after > max_header_block) {
            error_ = violation::header_too_large;
            return false;
        }
        current_ = air_request{};
        // A view into buffer_, valid only until the erase below; parse_header_block copies what it
        // keeps.
        const std::string_view block(buffer_.data(), end);
        parse_header_block(block, current_);
        // Every spelling of Content-Length counts, and all must agree: two
        // readings of one request are how requests get smuggled.
        body_length_ = 0;
        bool seen = false;
        // Reads the raw block again because the map is case-sensitive and keeps only the last of
        // repeated names, which would hide a disagreement.
        size_t line_start = 0;
        while (line_start != std::string_view::npos) {
            const std::string_view line = line_at(block, line_start, line_start);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos || !is_content_length(trim_text(line.substr(0, colon)))) continue;
            size_t value = 0;
            // Without a cap here, a well-formed but huge number is reported as body_too_large and
            // not as a bad length.
            if (!parse_content_length(line.substr(colon + 1), SIZE_MAX, value)) {
                error_ = violation::bad_content_length;
                return false;
            }
            if (value > max_body) {
                error_ = violation::body_too_large;
                return false;
            }
            // Numbers are compared, not texts: "5" and "05" agree, "5" and "6" do not.
            if (seen && value != body_length_) {
                error_ = violation::bad_content_length;
                return false;
            }
            seen = true;
            body_length_ = value;
        }
        buffer_.erase(0, after);
        scanned_ = 0;
        have_headers_ = true;
    }
    // Later calls resume here while the body is still arriving. Without a Content-Length the
    // length is 0 and the request is complete at once.
    if (buffer_.size() < body_length_) return false;
    current_.body.assign(buffer_, 0, body_length_);
    buffer_.erase(0, body_length_);
    have_headers_ = false;
    body_length_ = 0;
    ready_.push_back(std::move(current_));
    current_ = air_request{};
    return true;
}

bool air_request_framer::next(air_request& out) {
    // feed stops framing while a request is waiting, so the buffer may already hold the next one
    // whole; it is framed only when asked for.
    if (ready_.empty() && one_at_a_time_ && error_ == violation::none) step();
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

// Belongs between requests: a header block already parsed has left the buffer and is discarded
// here, not returned. Finished requests in ready_ and the error state are untouched.
std::string air_request_framer::take_unframed() {
    std::string rest = std::move(buffer_);
    // A moved-from string has unspecified content, hence the explicit clear.
    buffer_.clear();
    scanned_ = 0;
    have_headers_ = false;
    body_length_ = 0;
    current_ = air_request{};
    return rest;
}
