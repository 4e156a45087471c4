// The test peer's video packetiser: H.264 NAL units into RTP packets as the
// screen-share sender makes them (RFC 6184 single NAL unit or FU-A
// fragments, payload type 99) with the 0xBEDE block (frame-information
// element 3, stream id, picture size), one frame per NAL unit. Written from
// the wire tables, not from the receiver's code.
#pragma once

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/core/recycling.h"

namespace media_test {

using bytes = std::vector<uint8_t>;

struct packetizer {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t timestamp_step = 3000;
    uint16_t frame_number = 0;
    uint32_t ssrc = 4660;
    uint8_t payload_type = 99;
    uint32_t mtu_payload = 1100;
    uint8_t stream_id = 0;
    uint16_t width = 1280, height = 720;
    bool protect = false;  // FEC blocks are marked by the FEC test itself

    // The packets of one frame carrying `nal`.
    std::vector<bytes> frame(const bytes& nal);
};

// One RTP packet with a frame-information element of the given bits.
bytes video_packet(uint16_t sequence, uint32_t timestamp, uint16_t frame_number, bool start, bool end,
                   const bytes& payload, uint8_t payload_type = 99);

// One RTP packet (payload type 99) whose only element is the extended
// frame-information element (id 4) with these fields.
struct frame_info_ex_bits {
    bool start = false, end = false, refresh = false, stream_flag = false;
    uint8_t two_bit = 0, layer = 0;
    uint16_t frame_number = 0, base_frame_number = 0;
};
bytes video_packet_ex(uint16_t sequence, uint32_t timestamp, const frame_info_ex_bits& bits, const bytes& payload);

// A pool buffer holding `data` (one reference for the caller).
Orrery::CSimpleBuffer* to_buffer(Orrery::CSimpleBufferPoolBase& pool, const bytes& data);
bytes of_buffer(const Orrery::CSimpleBuffer* buffer);

}  // namespace media_test
