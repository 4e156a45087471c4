// The ALAC frame decoder over arbitrary frames: the first byte picks the
// stream values (Rice limit, history multiplier, initial history, output
// room), the rest is one frame, exactly sized, with nothing readable behind it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "as/vantor/server/liveplay/alac_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    ns_liveplay::alac_params p;
    p.frame_length = (pick & 0x80) ? 4096 : 352;
    // Low bits 0 pick the values AirPlay senders use (14, 40, 10).
    static const uint8_t kbs[16] = {14, 1, 2, 4, 8, 10, 12, 13, 15, 16, 18, 20, 24, 28, 30, 31};
    static const uint8_t pbs[4] = {40, 1, 100, 255};
    static const uint8_t mbs[4] = {10, 0, 40, 255};
    p.kb = kbs[pick & 0x0F];
    p.pb = pbs[(pick >> 4) & 3];
    p.mb = mbs[((pick >> 4) + (pick & 3)) & 3];
    ns_liveplay::alac_frame_decoder decoder(p);
    std::vector<uint8_t> frame(data + 1, data + size);
    const size_t room = (pick & 0x40) ? p.frame_length : p.frame_length / 2;
    std::vector<int16_t> pcm(size_t(p.frame_length) * 2);
    uint32_t frames = 0;
    decoder.decode(frame.data(), frame.size(), pcm.data(), room, &frames);
    if (frames > room) __builtin_trap();
    return 0;
}
