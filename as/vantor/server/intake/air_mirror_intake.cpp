#include "as/vantor/server/intake/air_mirror_intake.h"

#include <cstring>
#include <new>

#include "as/vantor/contract/liveplay.h"

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

}  // namespace

bool air_mirror_intake::init() {
    if (!accumulator_) accumulator_.reset(new (std::nothrow) uint8_t[accumulator_size]);
    if (!frame_) frame_.reset(new (std::nothrow) uint8_t[frame_size]);
    restart_stream();
    return accumulator_ && frame_;
}

void air_mirror_intake::reset() {
    start_ = fill_ = frame_fill_ = 0;
}

void air_mirror_intake::restart_stream() {
    reset();
    std::memset(counter_state_, 0, sizeof counter_state_);
    offset_a_ = offset_b_ = 0;
}

int air_mirror_intake::on_data(const uint8_t* data, size_t length, const fp_component& fp, fp_context* context,
                               const aes_schedule* schedule, const uint8_t* iv, liveplay_it* pipeline) {
    if (!accumulator_ || !frame_ || (!data && length)) return ok;
    const size_t held = fill_ - start_;
    if (length > accumulator_size - held) {
        reset();
        return overflow;
    }
    // Move the unread bytes down only when the new ones would not fit behind
    // them, so each byte moves at most once per refill, never once per packet.
    if (length > accumulator_size - fill_) {
        std::memmove(accumulator_.get(), accumulator_.get() + start_, held);
        start_ = 0;
        fill_ = held;
    }
    if (length) std::memcpy(accumulator_.get() + fill_, data, length);
    fill_ += length;

    int result = ok;
    while (fill_ - start_ >= header_size) {
        uint8_t* packet = accumulator_.get() + start_;
        const size_t payload = le32(packet);
        if (payload == 0) {
            start_ += header_size;
            continue;
        }
        if (payload > max_payload) {
            reset();
            return packet_error;
        }
        if (fill_ - start_ < header_size + payload) break;
        size_t written = frame_size - frame_fill_;
        bool ready = false;
        if (fp.fp_decrypt_mirror_payload(context, schedule, counter_state_, iv, &offset_a_, &offset_b_, packet, payload,
                                         frame_.get() + frame_fill_, &written, &ready) != 0 ||
            written > frame_size - frame_fill_) {
            reset();
            return packet_error;
        }
        const uint64_t ntp = le64(packet + 8);
        start_ += header_size + payload;
        frame_fill_ += written;
        if (ready) {
            liveplay_packet_info info;
            info.time = ntp_to_ms(ntp);
            liveplay_packet p;
            p.type = liveplay_h264_mirror;
            p.sample_width = 8;
            p.info = &info;
            p.payload = frame_.get();
            p.payload_length = int32_t(frame_fill_);
            result = pipeline ? pipeline->push(p) : -28;
            frame_fill_ = 0;
        }
    }
    if (start_ == fill_) start_ = fill_ = 0;
    return result;
}
