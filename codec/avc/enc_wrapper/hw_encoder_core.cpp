/*
 * Runs one picture through a derived core's encoder, turning exceptions into result codes and
 * holding output back while a requested IDR is missing. SetFrameConfig stores the requested type,
 * EncodeFrame may overwrite it with the coded type, and EncodeFrameGuarded compares the two. So
 * SetFrameConfig must come before each encode.
 */
#include "codec/avc/enc_wrapper/hw_encoder_core.h"

#include <cmath>
#include <new>

namespace ns_codec {

using ns_util::rvcResult;

rvcCHwEncoderCore::~rvcCHwEncoderCore() = default;

rvcResult rvcCHwEncoderCore::Init(const rvcHwEncCoreParams& init_params) {
    rvcCHwEncoderCore::Uninit();
    err_.reset(new (std::nothrow) ns_util::rvcCErrHelp(init_params.events));
    return err_ ? 0 : hwecode::create_failed;
}

rvcResult rvcCHwEncoderCore::Uninit() {
    err_.reset();
    transformOpen_.store(0);
    return 0;
}

rvcResult rvcCHwEncoderCore::SetFrameConfig(const rvcEncLayerState* layer, int32_t frame_mode, int32_t frame_type) {
    layer_config_ = layer;
    frameMode_ = frame_mode;
    frame_type_ = frame_type;
    return 0;
}

rvcResult rvcCHwEncoderCore::EncodeFrameGuarded(const ns_util::rvcVppPicDesc* input,
                                                ns_util::rvcEncodeOutput* output) {
    if (output == nullptr) return hwecode::not_initialised;
    if (!initialised_) {
        output->produced = 0;
        return hwecode::not_initialised;
    }
    // Copied first because EncodeFrame can replace frame_type_ with the type it found in the
    // output.
    const int32_t requested = frame_type_;
    output->count = 1;
    output->produced = 1;
    rvcResult r = 0;
    try {
        r = EncodeFrame(input, output);
    } catch (...) {
        r = hwecode::crash;
        if (err_) err_->Print(0, "[hwE]=%d,crash", r);
    }
    if (ns_util::rvcFailed(r)) {
        output->produced = 0;
        return r;
    }
    if (requested == 2 && frame_type_ != 2) awaitingIdr_ = 1;
    // Five frames in a row are withheld with result 0; a sixth without an IDR returns no_idr and
    // ends the wait.
    if (awaitingIdr_) {
        if (frame_type_ == 2) {
            awaitingIdr_ = 0;
            droppedFrames_ = 0;
        } else {
            // Withheld: nothing of this frame reaches the caller.
            output->produced = 0;
            if (output->units != nullptr) output->units[0].filled = output->units[0].length = 0;
            if (droppedFrames_ < 5) {
                ++droppedFrames_;
                return 0;
            }
            awaitingIdr_ = 0;
            droppedFrames_ = 0;
            return hwecode::no_idr;
        }
    }
    return 0;
}

int32_t rvcHwEncSliceRows(int32_t height, int32_t slice_count) {
    // Rounds rows up: 1080 lines in 4 slices give 270 lines each, which is 17 rows.
    const int32_t q = height / (slice_count > 0 ? slice_count : 1);
    return q / 16 + (q % 16 != 0 ? 1 : 0);
}

int32_t rvcHwEncTransformBitrate(int32_t bitrate, float frame_rate) {
    // The negated comparison also turns a NaN rate into 0. 1,000,000 at 15 frames per second
    // becomes 2,000,000.
    if (!(std::fabs(frame_rate) > 0.000001f) || bitrate == 0) return 0;
    return static_cast<int32_t>(static_cast<double>(bitrate) * 30.0 / frame_rate + 0.5);
}

}  // namespace ns_codec
