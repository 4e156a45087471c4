// What an RTCP parser hands to its receiver: the records of sender and
// receiver reports and of the feedback messages, the receiver interface
// (`Orrery::IRtcpProcessCallback`, one operation per packet kind) and the
// walk that cuts a compound RTCP buffer into packets.
//
// Every pointer handed to a callback operation points into storage that lives
// only for the duration of the call.
#pragma once

#include <algorithm>
#include <cstdint>

// Sender information of an SR (RFC 3550 6.4.1).
struct rtcp_sender_info {
    uint64_t ntp_timestamp;  // seconds in the high 32 bits, fraction in the low 32 bits
    uint32_t rtp_timestamp;
    uint32_t packet_count;
    uint32_t octet_count;
};

// One report block (RFC 3550 6.4.1); 24 bytes on the wire.
struct rtcp_report_block {
    uint32_t ssrc;
    uint32_t lost;  // fraction lost in bits 0-7, cumulative number lost in bits 8-31
    uint32_t highest_sequence;
    uint32_t jitter;
    uint32_t last_sr;
    uint32_t delay_since_last_sr;
};

// A generic NACK entry (RFC 4585 6.2.1).
struct rtcp_nack_item {
    uint16_t pid;
    uint16_t blp;
};

// A slice loss entry (RFC 4585 6.3.2): First in bits 0-12, Number in bits
// 13-25, PictureID in bits 26-31.
struct rtcp_sli_item {
    uint32_t word;
    uint32_t first() const { return word & 0x1FFF; }
    uint32_t number() const { return (word >> 13) & 0x1FFF; }
    uint32_t picture_id() const { return word >> 26; }
};

namespace Orrery {

// The receiver of dispatched RTCP packets.
class IRtcpProcessCallback {
public:
    virtual void OnSenderReport(uint32_t ssrc, const rtcp_sender_info* info, const rtcp_report_block* blocks,
                                uint32_t count) = 0;
    virtual void OnReceiverReport(uint32_t ssrc, const rtcp_report_block* blocks, uint32_t count) = 0;
    // Never called by the dispatcher.
    virtual void OnSourceDescription() = 0;
    // `reason` is NUL-terminated, or null when the BYE has none.
    virtual void OnBye(const uint32_t* ssrcs, uint32_t count, const char* reason) = 0;
    // `name` is the 4 name bytes as stored (one native word over them).
    virtual void OnApp(uint32_t ssrc, uint32_t subtype, uint32_t name, const uint8_t* data, uint32_t length) = 0;
    virtual void OnFir(uint32_t ssrc) = 0;
    virtual void OnNack(uint32_t sender_ssrc, uint32_t media_ssrc, const rtcp_nack_item* items, uint32_t count) = 0;
    virtual void OnPli(uint32_t sender_ssrc, uint32_t media_ssrc) = 0;
    virtual void OnSli(uint32_t sender_ssrc, uint32_t media_ssrc, const rtcp_sli_item* items, uint32_t count) = 0;

protected:
    ~IRtcpProcessCallback() = default;
};

// Cuts a compound RTCP buffer into packets by their length words: while 4 or
// more bytes remain, (length word + 1) x 4 bytes, at most what remains; a
// rest of 1 to 3 bytes is one last piece. A null buffer gives none.
template <typename Handler>
void ForEachRtcpPiece(const uint8_t* data, uint32_t length, Handler&& handler) {
    if (data == nullptr) return;
    uint32_t at = 0;
    while (at < length) {
        const uint32_t left = length - at;
        uint32_t size = left;
        if (left >= 4) {
            const uint64_t words = (uint32_t{data[at + 2]} << 8 | data[at + 3]) + 1ull;
            size = static_cast<uint32_t>(std::min<uint64_t>(words * 4, left));
        }
        handler(data + at, size);
        at += size;
    }
}

}  // namespace Orrery
