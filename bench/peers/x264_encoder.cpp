/*
 * Codes I420 pictures with one libx264 encoder and counts the bytes it gives out. The contiguous
 * forms work out plane addresses and end in Encode(), which lends the planes to libx264 without
 * copying them first. Encode() and Flush() both pass their output through Take(), which appends it
 * to the kept stream if asked. Open() must succeed before any of them.
 */
#include "x264_encoder.h"

#include <cstddef>

#include <x264.h>

namespace bench_peers {

X264Encoder::~X264Encoder() {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
}

bool X264Encoder::Open(const X264Settings& s) {
    x264_param_t param;
    if (x264_param_default_preset(&param, s.preset, s.tune) != 0) return false;
    param.i_threads = s.threads;
    param.b_sliced_threads = s.slicedThreads ? 1 : 0;
    param.i_lookahead_threads = 1;
    param.i_bframe = 0;
    param.i_width = s.width;
    param.i_height = s.height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    param.i_log_level = X264_LOG_NONE;
    // Parameter sets are written before each keyframe, so a pass that begins with an IDR picture
    // can be decoded by itself.
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    if (s.keyint > 0) param.i_keyint_max = s.keyint;
    if (s.plainCpu) param.cpu = 0;
    // A constant QP wins over a bitrate; 0 is a valid QP, hence the negative default.
    if (s.qp >= 0) {
        param.rc.i_rc_method = X264_RC_CQP;
        param.rc.i_qp_constant = s.qp;
    } else if (s.bitrateKbps > 0) {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = s.bitrateKbps;
    }
    // The profile comes last because it limits the settings made above.
    if (s.profile != nullptr && x264_param_apply_profile(&param, s.profile) != 0) return false;
    encoder_ = x264_encoder_open(&param);
    width_ = s.width;
    height_ = s.height;
    return encoder_ != nullptr;
}

// libx264 lays the payloads of one call's NAL units end to end, so `size` bytes from the first
// cover them all. They are copied at once because the next encoder call may reuse that memory.
// Zero and negative sizes pass through untouched.
int X264Encoder::Take(int size, void* nals) {
    if (size > 0 && keep_) {
        const x264_nal_t* n = static_cast<const x264_nal_t*>(nals);
        stream_.insert(stream_.end(), n[0].p_payload, n[0].p_payload + size);
    }
    return size;
}

int X264Encoder::Encode(const uint8_t* const planes[3], const int strides[3], bool idr) {
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    for (int p = 0; p < 3; ++p) {
        pic.img.plane[p] = const_cast<uint8_t*>(planes[p]);
        pic.img.i_stride[p] = strides[p];
    }
    // Timestamps must keep rising, so the count runs on across clips, even when an IDR picture
    // starts one over.
    pic.i_pts = pts_++;
    if (idr) pic.i_type = X264_TYPE_IDR;
    x264_nal_t* nals = nullptr;
    int count = 0;
    return Take(x264_encoder_encode(encoder_, &nals, &count, &pic, &out), nals);
}

int X264Encoder::EncodeI420(const uint8_t* picture, bool idr) {
    const size_t luma = size_t(width_) * size_t(height_);
    // For 1280 x 720, U starts at byte 921600 and V at 1152000, a quarter of the luma size later.
    const uint8_t* planes[3] = {picture, picture + luma, picture + luma + luma / 4};
    const int strides[3] = {width_, width_ / 2, width_ / 2};
    return Encode(planes, strides, idr);
}

int64_t X264Encoder::EncodeClipI420(const uint8_t* pictures, int count) {
    const size_t bytesPerPicture = size_t(width_) * size_t(height_) * 3 / 2;
    int64_t total = 0;
    for (int n = 0; n < count; ++n) {
        const int size = EncodeI420(pictures + bytesPerPicture * size_t(n), n == 0);
        if (size < 0) return -1;
        total += size;
    }
    return total;
}

int X264Encoder::Flush() {
    int total = 0;
    // A null picture asks for held-back output; one call need not give out everything, so this
    // repeats until none is delayed.
    while (x264_encoder_delayed_frames(encoder_) > 0) {
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = Take(x264_encoder_encode(encoder_, &nals, &count, nullptr, &out), nals);
        if (size < 0) return -1;
        total += size;
    }
    return total;
}

}  // namespace bench_peers
