#include "as/vantor/server/intake/air_audio_intake.h"

#include <memory>
#include <new>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/contract/liveplay.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

int air_audio_intake::on_packet(const uint8_t* packet, size_t length, uint8_t codec, const keys& k,
                                liveplay_it* pipeline) {
    if (!packet || length < rtp_header) return 0;
    const uint8_t type = packet[1] & 0x7F;
    const uint32_t rtp_time = be32(packet + 4);
    if (type == payload_sync) {
        if (length < sync_size) return 0;
        const uint64_t ntp = uint64_t(be32(packet + 8)) << 32 | be32(packet + 12);
        air_audio_clock::sync_point p;
        const uint32_t wall = uint32_t((ntp >> 22) - (ntp >> 28) - (ntp >> 29));
        p.ms = int32_t(int64_t(wall) - 2208988800000LL);
        p.rtp = rtp_time;
        p.applies_from = be32(packet + 16);
        clock_.add_sync(p);
    } else if (type == payload_audio) {
        clock_.on_audio(int16_t(packet[2] << 8 | packet[3]), rtp_time);
    }
    if (codec == 100) return -1;
    if (type != payload_audio) return 0;
    if (!k.ready) return 0;
    const size_t payload = length - rtp_header;
    if (payload == 0 || !pipeline || !k.cipher || !k.iv) return -1;

    int32_t packet_type, width = 8;
    switch (codec) {
        case 0:
            packet_type = liveplay_pcm;
            width = 16;
            break;
        case 1: packet_type = liveplay_alac; break;
        case 3: packet_type = liveplay_aac_eld; break;
        default: return -1;
    }
    std::unique_ptr<uint8_t[]> big;
    uint8_t* out = buffer_;
    if (payload > sizeof buffer_) {
        big.reset(new (std::nothrow) uint8_t[payload]);
        if (!big) return -1;
        out = big.get();
    }
    if (!k.cipher->process(k.iv, packet + rtp_header, out, payload)) return -1;
    liveplay_packet_info info;
    info.sequence = clock_.current_sequence();
    info.time = clock_.current_ms();
    liveplay_packet p;
    p.type = packet_type;
    p.sample_width = width;
    p.info = &info;
    p.payload = out;
    p.payload_length = int32_t(payload);
    return pipeline->push(p);
}
