/*
 * Builds RTP packets byte by byte, without the library's own builders, so the tests have an
 * independent source of input. The element bytes are made first, then packet() puts the fixed
 * header and the extension block before the payload, with the marker set from the frame's end
 * flag. packetizer carries sequence, timestamp and frame number from one frame to the next, while
 * the single-packet functions take them from the caller.
 */
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"

#include <cstring>

namespace media_test {

namespace {

void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

bytes packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const bytes& elements,
             const bytes& payload) {
    // 0x90 is version 2 with the extension flag set and no padding or CSRCs. pt has to stay below
    // 128, or it would set the marker bit.
    bytes p = {0x90, static_cast<uint8_t>((marker ? 0x80 : 0) | pt)};
    put16(p, seq);
    put32(p, ts);
    put32(p, ssrc);
    bytes area = elements;
    while (area.size() % 4 != 0) area.push_back(0);
    p.push_back(0xBE);
    p.push_back(0xDE);
    put16(p, static_cast<uint16_t>(area.size() / 4));
    p.insert(p.end(), area.begin(), area.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Element 3: 0x35, flags, flags, frame number, reference number.
bytes frame_info(bool protect, bool start, bool end, uint16_t number) {
    bytes e = {0x35, static_cast<uint8_t>(protect ? 0x80 : 0),
               static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 0x10)};
    put16(e, number);
    // Refers to the preceding frame; for number 0 the cast wraps to 0xFFFF.
    put16(e, static_cast<uint16_t>(number - 1));
    return e;
}

}  // namespace

std::vector<bytes> packetizer::frame(const bytes& nal) {
    std::vector<bytes> pieces;
    if (nal.size() <= mtu_payload) {
        pieces.push_back(nal);
    } else {
        const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
        // Starts at 1 because the NAL header byte travels split between the indicator and the FU
        // header. For 2201 bytes and a limit of 1100 the pieces begin at 1 and 1101, and the
        // second ends at 2201, so it gets the end bit 0x40.
        for (size_t at = 1; at < nal.size(); at += mtu_payload) {
            const size_t n = std::min<size_t>(mtu_payload, nal.size() - at);
            bytes piece = {indicator, static_cast<uint8_t>((at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0) |
                                                           (nal[0] & 0x1F))};
            piece.insert(piece.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                         nal.begin() + static_cast<std::ptrdiff_t>(at + n));
            pieces.push_back(piece);
        }
    }
    std::vector<bytes> out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool start = i == 0, end = i + 1 == pieces.size();
        bytes elements = frame_info(protect, start, end, frame_number);
        elements.insert(elements.end(), {0x70, stream_id, 0x63});
        put16(elements, width);
        put16(elements, height);
        out.push_back(packet(payload_type, sequence++, timestamp, ssrc, end, elements, pieces[i]));
    }
    // Moves on once per frame, so its packets share number and timestamp while sequence grows with
    // each packet.
    ++frame_number;
    timestamp += timestamp_step;
    return out;
}

bytes video_packet(uint16_t sequence, uint32_t timestamp, uint16_t frame_number, bool start, bool end,
                   const bytes& payload, uint8_t payload_type) {
    return packet(payload_type, sequence, timestamp, 4660, end, frame_info(false, start, end, frame_number), payload);
}

// The masks keep two_bit and layer to two bits each, so a larger value cannot spill into the
// flags.
bytes video_packet_ex(uint16_t sequence, uint32_t timestamp, const frame_info_ex_bits& bits, const bytes& payload) {
    // Element 4: 0x47, flags, flags with the two-bit value and layer, frame,
    // reference and base numbers.
    bytes e = {0x47, 0,
               static_cast<uint8_t>((bits.start ? 0x80 : 0) | (bits.end ? 0x40 : 0) | (bits.refresh ? 0x20 : 0) |
                                    (bits.stream_flag ? 0x10 : 0) | (bits.two_bit & 3) << 2 | (bits.layer & 3))};
    put16(e, bits.frame_number);
    put16(e, static_cast<uint16_t>(bits.frame_number - 1));
    put16(e, bits.base_frame_number);
    return packet(99, sequence, timestamp, 4660, bits.end, e, payload);
}

Orrery::CSimpleBuffer* to_buffer(Orrery::CSimpleBufferPoolBase& pool, const bytes& data) {
    Orrery::CSimpleBuffer* b = pool.GetBuffer(static_cast<uint32_t>(data.size()));
    if (b == nullptr) return nullptr;
    // An empty vector may return a null data(), which memcpy must not be given even for size 0.
    if (!data.empty()) std::memcpy(b->Data(), data.data(), data.size());
    b->SetLength(static_cast<uint32_t>(data.size()));
    return b;
}

bytes of_buffer(const Orrery::CSimpleBuffer* buffer) {
    return bytes(buffer->Data(), buffer->Data() + buffer->GetLength());
}

}  // namespace media_test
