// Writing replies: status line, header lines and body into a growable text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class air_reply {
public:
    explicit air_reply(std::string& out) : out_(out) {}
    air_reply& line(std::string_view text) {
        out_.append(text);
        out_.append("\r\n");
        return *this;
    }
    air_reply& status(std::string_view protocol, std::string_view text) {
        out_.append(protocol);
        out_.append(" ");
        return line(text);
    }
    // A value never ends its line early: CR and LF in it (a peer's echoed
    // text) are left out.
    air_reply& header(std::string_view name, std::string_view value) {
        out_.append(name);
        out_.append(": ");
        for (const char c : value)
            if (c != '\r' && c != '\n') out_.push_back(c);
        return line("");
    }
    air_reply& header(std::string_view name, uint64_t value) { return header(name, std::to_string(value)); }
    // "CSeq: <value>" when the request had a non-empty CSeq.
    air_reply& cseq(std::string_view value) {
        if (!value.empty()) header("CSeq", value);
        return *this;
    }
    air_reply& server() { return header("Server", "AirTunes/220.68"); }
    air_reply& date();
    air_reply& end() { return line(""); }
    air_reply& body(std::string_view bytes) {
        out_.append(bytes);
        return *this;
    }
    void clear() { out_.clear(); }

private:
    std::string& out_;
};

// The current UTC time in the C asctime layout without its newline.
std::string air_reply_date();
