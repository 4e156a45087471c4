/*
 * Looks for the redundancy flag in the header bits of a packet's first frame, without decoding any
 * audio.
 */
#include "audio/codec/opus_fec.h"

#include <opus/opus.h>

namespace simpleWren {

bool OpusPacketHasFec(const uint8_t* payload, int length) {
    if (payload == nullptr || length <= 0) return false;
    if (payload[0] & 0x80) return false;  // CELT-only configurations carry no redundancy
    int ms = opus_packet_get_samples_per_frame(payload, 48000) / 48;
    if (ms < 10) ms = 10;
    int width = 0;
    switch (ms) {
        case 10:
        case 20: width = 2; break;
        case 40: width = 3; break;
        case 60: width = 4; break;
        default: return false;
    }
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    if (opus_packet_parse(payload, length, nullptr, frames, sizes, nullptr) <= 0) return false;
    if (sizes[0] < 2) return false;
    const int channels = (payload[0] & 0x04) ? 2 : 1;
    for (int k = 0; k < channels; ++k) {
        // Each channel has one voice flag per 20 ms and then its FEC flag, width bits in all. At
        // 20 ms width is 2: mono tests 0x40, stereo also 0x10.
        if (frames[0][0] & (0x80 >> (width - 1 + k * width))) return true;
    }
    return false;
}

}  // namespace simpleWren
