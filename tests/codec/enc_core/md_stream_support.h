// Test aids of the mode decision: clips (ffmpeg's test sources cropped so
// that they move by known steps, scripted pictures), encoding a clip with a
// decision object, and the quality of a stream against its source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/mode_decision.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace md_test {

// Packed I420 frames of an ffmpeg source ("testsrc2", "mandelbrot") of
// width x height cropped from one picture of the source `scale` times as
// large, at (x0 + t*dx, y0 + t*dy) for frame t (whole-sample steps); empty
// when ffmpeg fails.
std::vector<std::vector<uint8_t>> MovingCrop(const std::string& source, int width, int height, int frames, int dx,
                                             int dy, int scale);

// The first frames of an ffmpeg source as it runs (its own motion), packed
// I420; empty when ffmpeg fails.
std::vector<std::vector<uint8_t>> SourceClip(const std::string& source, int width, int height, int frames);

// A decision that records what the wrapped one decided, per macroblock of the last picture.
class RecordingDecision : public ns_avc::rvcIMbDecision {
public:
    explicit RecordingDecision(ns_avc::rvcIMbDecision* inner, int mbCount) : inner_(inner), last_(size_t(mbCount)) {}
    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) override;
    ns_util::rvcResult BeginSlice(const ns_avc::rvcMbDecisionSlice& slice) override;
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     ns_avc::rvcMbDecisionRecord* out) override;
    // Passed on; the last levels asked for are kept.
    ns_util::rvcResult SetLevels(int32_t decisionLevel, int32_t motionLevel) override {
        levels_[0] = decisionLevel;
        levels_[1] = motionLevel;
        return inner_->SetLevels(decisionLevel, motionLevel);
    }
    const std::vector<ns_avc::rvcMbDecisionRecord>& last() const { return last_; }
    // The last SetLevels call's decision and motion levels (-1 -1: none).
    const int32_t* levels() const { return levels_; }

private:
    ns_avc::rvcIMbDecision* inner_;
    int32_t levels_[2] = {-1, -1};
    std::vector<ns_avc::rvcMbDecisionRecord> last_;
};

struct ClipResult {
    enc_test::Coded coded;
    std::vector<std::vector<ns_avc::rvcMbDecisionRecord>> decisions;  // per picture
};

// Encodes the frames (an IDR, then P pictures) with the decision, each
// picture with screenMap (null: none), or picture i with (*perPicture)[i]
// where perPicture is given; the first failing call's code, else 0.
ns_util::rvcResult EncodeClip(ns_avc::rvcCEncoderCore* core, ns_avc::rvcIMbDecision* decision,
                              const std::vector<std::vector<uint8_t>>& frames, int width, int height,
                              ClipResult* out, const ns_avc::rvcEncScreenMap* screenMap = nullptr,
                              const std::vector<const ns_avc::rvcEncScreenMap*>* perPicture = nullptr);

// PSNR (dB) of the luma of the reconstructions against the source frames.
double LumaPsnr(const std::vector<uint8_t>& recon, const std::vector<std::vector<uint8_t>>& frames, int width,
                int height);

// A screen-content stream (sc_level 2, QP 28, level 3.0, one reference),
// Baseline with CAVLC or Main with CABAC.
ns_avc::rvcEncStreamConfig ScreenStreamConfig(int width, int height, int cabac);

}  // namespace md_test
