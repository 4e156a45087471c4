// One audio packet as the facade hands it to the playout core and as the queue
// gives it back. `data` points to payload bytes the record does not own.
#pragma once

#include <cstdint>

namespace simpleWren {

struct PacketRecord {
    int32_t payloadType = 0;
    uint16_t seq = 0;
    uint64_t timeMs = 0;
    int32_t ssrc = 0;
    uint8_t* data = nullptr;
    uint16_t length = 0;
    uint16_t order = 0;           // 0 inserted; 1 or 2: copy made from redundancy, its distance
    uint16_t extra = 0;           // the caller's value
    uint16_t fromRedundancy = 0;  // 1 for a copy made from redundancy
};

}  // namespace simpleWren
