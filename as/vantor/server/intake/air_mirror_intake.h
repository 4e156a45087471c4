// Cuts the mirroring stream (TCP) into packets of a 128-byte header and a
// payload, has the FairPlay component decrypt each payload into the frame
// being assembled, and pushes every complete access unit (Annex B) into the
// playback pipeline with its time in milliseconds.
//
// Thread: fed on the media thread only; reset by SETUP on the control thread
// before the stream starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "as/vantor/server/fairplay/fp_component.h"

class aes_schedule;
class liveplay_it;

class air_mirror_intake {
public:
    static constexpr size_t header_size = 128;
    static constexpr size_t max_payload = 1024 * 1024;
    static constexpr size_t accumulator_size = 5 * 1024 * 1024;
    static constexpr size_t frame_size = 1024 * 1024;

    enum : int { ok = 0, packet_error = 1, overflow = 2 };

    // Allocates the buffers and starts a new stream (restart_stream); false
    // when out of memory.
    bool init();
    // Forgets buffered bytes and the frame being assembled (the key stream
    // runs on).
    void reset();
    // reset, and the stream's counter state back to its start (counter bytes
    // and both offsets zero): a new stream key.
    void restart_stream();

    // Stream bytes as they arrive. 0 normally, 1 after a packet error (the
    // buffered stream is dropped), 2 when the bytes would overflow the
    // accumulator (they are dropped and the stream restarts), or the pipeline's
    // result for the last frame pushed.
    // The payloads are decrypted under the stream's key `schedule` and `iv`
    // with the counter state this intake keeps from packet to packet.
    int on_data(const uint8_t* data, size_t length, const fp_component& fp, fp_context* context,
                const aes_schedule* schedule, const uint8_t* iv, liveplay_it* pipeline);

    // NTP 32.32 time to milliseconds, truncated to 32 bits.
    static uint32_t ntp_to_ms(uint64_t t) { return uint32_t((t >> 22) - (t >> 28) - (t >> 29)); }

private:
    std::unique_ptr<uint8_t[]> accumulator_;
    std::unique_ptr<uint8_t[]> frame_;
    size_t start_ = 0;  // first unread byte of the accumulator
    size_t fill_ = 0;   // end of the buffered bytes
    size_t frame_fill_ = 0;
    // The stream's counter-mode state, handed to the FairPlay component.
    uint8_t counter_state_[32] = {};
    uint32_t offset_a_ = 0, offset_b_ = 0;
};
