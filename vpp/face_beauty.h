// Face beautification (video-processing algorithm 15): smooths the skin of
// the faces in an I420 picture, picture after picture, and leaves the rest
// as it was. Per picture it builds a half-, quarter- and sixteenth-
// resolution pyramid, takes the face boxes from the caller's face list (the
// pointer at byte 32 of the input's extension block) or from its own face
// detector, tracks the faces and learns a colour model of each face's skin,
// turns the models into a skin mask, estimates the noise of the first face,
// smooths the quarter-resolution luma with an edge-aware recursive filter
// and adds the smoothed detail back into the luma through a guided filter
// under the skin mask. Chroma is copied; a picture without faces is copied.
//
// Threads: one instance serves one stream; one Process at a time, all work
// on the caller's thread.
#pragma once

#include "vpp/bilinear_kernels.h"
#include "vpp/face_beauty_kernels.h"
#include "vpp/face/face_detect.h"
#include "vpp/face_list.h"
#include "vpp/guided_kernels.h"
#include "vpp/special_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ns_vpp {

class rvcCFaceBeautification : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 15;
    enum : int32_t { kParamStrength = 0 };
    static constexpr int32_t kMinSize = 180;
    static constexpr int32_t kMaxFaces = rvcVppFaceList::kCapacity;

    // One face as the algorithm follows it from picture to picture.
    struct face {
        int32_t box[4] = {};     // quarter resolution, clamped: left, top, width, height
        int32_t region[4] = {};  // colour-model region, sixteenth resolution
        int32_t mask[4] = {};    // skin-mask region, quarter resolution
        int32_t mean[3] = {};    // window means of Y, U, V
        int32_t low[3] = {}, high[3] = {};
        int32_t below[3] = {}, above[3] = {};  // spreads, rounded up
        int32_t m = 0, o = 0;                  // face width and height, unclamped
        float cx = 0, cy = 0;
        float fall_x = 0, fall_up = 0, fall_down = 0;  // 512 / P^2, 512 / Q^2, 512 / R^2
        float model[9] = {};
        bool tracked = false, small = false;
        bool carried = false;  // kept from the previous picture, not listed in this one
        bool has_model = false;
        uint32_t id = 0;
        uint32_t history = 0;  // colour changes, one bit a picture
    };

    // The settings of the current picture.
    struct settings {
        int32_t r = 0, t = 0;  // the averaged noise estimate
        int32_t flat_threshold = 0;
        float eps = 0, scale = 0;
        int32_t slope = 0, offset = 0;
        int32_t h1 = 0, h2 = 0, v1 = 0, v2 = 0;  // recursion coefficients
    };

    static rvcCFaceBeautification* Create(uint32_t cpu_word);
    explicit rvcCFaceBeautification(uint32_t cpu_word);

    // `in` and `out` may describe the same picture.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    // Param 0: double strength 0..1 (stored as at least 0.01).
    rvcResult SetParam(int32_t param, void* value) override;

    // State, for tests and diagnostics.
    double strength() const { return strength_; }
    const std::vector<face>& faces() const { return faces_; }
    const settings& current_settings() const { return set_; }
    // The per-picture noise estimate (r, t) before averaging.
    std::array<int32_t, 2> last_estimate() const { return {last_r_, last_t_}; }
    // Quarter-resolution skin mask of the last picture with faces (W/4 x H/4,
    // stride W/4 + 2).
    const uint8_t* skin_mask() const { return skin_.data(); }

    // The window statistics of one 256-bin histogram (exposed for tests).
    struct window_stats {
        int32_t low, high, mean, below, above;
    };
    static window_stats histogram_window(const float* h);
    // The noise estimate (r, t) from a histogram of variance roots over n samples.
    static std::array<int32_t, 2> noise_estimate(const uint32_t* h, int64_t n);
    static settings derive(int32_t r, int32_t t, double strength, int32_t w4, int32_t h4);

private:
    bool prepare(int32_t w, int32_t h);
    bool read_faces(const rvcVppPicDesc& in, rvcVppFaceList& list, rvcResult& rc);
    void new_records(const rvcVppFaceList& list);
    void colour_statistics(face& f);
    void colour_model(face& f, bool fresh);
    void noise_and_settings();
    void sixteenth_planes();
    void skin_mask_of(const face& f);
    void smooth_and_blend(const uint8_t* y, int64_t ys, uint8_t* out, int64_t os);

    const kernels::beauty::table* k_;
    const kernels::guided::table* guided_;
    kernels::bilinear::fixed_fn half_, quarter_;
    kernels::special::resample_fn up2_;
    uint32_t cpu_word_;

    double strength_ = 0.01;
    std::unique_ptr<rvcCFaceDetect> detector_;

    int32_t w_ = 0, h_ = 0, w4_ = 0, h4_ = 0, w16_ = 0, h16_ = 0;
    int64_t qs_ = 0;  // stride of the bordered quarter-resolution luma
    std::vector<uint8_t> sqrt_;
    std::vector<uint8_t> yh_, lq_, uq_, vq_, mean3_, flat_, prob_, skin_, a_, b_, smooth_, gt_;
    std::vector<uint16_t> var3_;
    std::vector<uint32_t> sum_;
    std::vector<uint64_t> sq_;
    std::vector<int16_t> c0_, c1_, d0_, d1_;
    std::vector<uint8_t> y16_, u16_, v16_, flat16_, soft16_, pad_;
    std::vector<uint8_t> a2_, b2_, mean2_, g2_, detail2_, detail_;
    std::vector<int32_t> cols_, rows_;

    std::vector<face> faces_, previous_;
    settings set_{};
    int32_t last_r_ = 0, last_t_ = 0;
    std::array<std::array<int32_t, 2>, 16> noise_{};
    int32_t noise_sum_[2] = {0, 0};
    int32_t noise_next_ = 0;
    bool noise_full_ = false;
};

}  // namespace ns_vpp
