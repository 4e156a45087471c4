// The packet record that packet intake, the packet buffer and the control
// step pass around. The payload is borrowed: the buffer copies it on insert.
#pragma once

#include <cstdint>

namespace simpleWren {

enum JbPacketKind : int16_t {
    kJbPacketOrdinary = 0,
    kJbPacketRebuilt = 1,    // a copy rebuilt from in-band redundancy
    kJbPacketOpusFrame = 2,  // one frame cut out of a multi-frame Opus packet
};

struct JbPacket {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;  // after any time-stamp scaling
    uint32_t ssrc = 0;
    int32_t payloadType = 0;  // the buffer stores the low 16 bits; -1 marks an empty record
    const uint8_t* payload = nullptr;
    int16_t length = 0;       // payload bytes
    int16_t oddStart = 0;     // the payload starts one byte after `payload`
    int16_t redundancy = 0;   // 0 primary; 1 or 2: stands in for the packet 1 or 2 sequence numbers earlier
    int16_t kind = kJbPacketOrdinary;
};

}  // namespace simpleWren
