// Light adaption (video-processing algorithm 28): brightness correction of
// camera pictures in I420. Each picture is analysed on a half-size
// brightness plane; a backlit scene (dark subject before a bright
// background) is corrected by local tone mapping over a guided-filter
// illumination estimate, other scenes by a global logarithmic curve. A face
// in the caller's face list steers the correction. Estimates move slowly
// from picture to picture and a change between the two corrections fades
// over 32 pictures. With the analysis switched off a fixed strength drives
// the local tone mapping.
//
// Threads: one instance serves one stream; one Process at a time.
#pragma once

#include "codec/util/picture_desc.h"
#include "vpp/bilinear_kernels.h"
#include "vpp/color_kernels.h"
#include "vpp/face_list.h"
#include "vpp/guided_kernels.h"
#include "vpp/light_adaption_kernels.h"
#include "vpp/upsample_bilinear_kernels.h"
#include "vpp/vpp_algo_base.h"

#include <array>
#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCLightAdaption : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 28;
    // Param 0: unsigned char, 0 switches the analysis off (fixed mode).
    // Param 1: double strength 0..1 for fixed mode.
    enum : int32_t { kParamAnalysis = 0, kParamStrength = 1 };
    // The window of the illumination estimate and the border around the
    // small image it needs.
    static constexpr int32_t kWindow = 81, kBorder = 40;
    // Pictures of a cross-fade.
    static constexpr int32_t kFadeSteps = 32;
    // Smallest crop (the local tone mapping works on 8 x 8 blocks).
    static constexpr int32_t kMinWidth = 32, kMinHeight = 8;

    static rvcCLightAdaption* Create(uint32_t cpu_word);
    explicit rvcCLightAdaption(uint32_t cpu_word);

    // `in` and `out` may describe the same picture.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;

    // State, for tests and diagnostics.
    bool backlit() const { return backlit_; }
    int32_t fade_step() const { return fade_step_; }
    double curve_param() const { return curve_; }
    double dark_level() const { return dark_; }
    double bright_level() const { return bright_; }
    double mean_level() const { return mean_; }
    int32_t face_brightness() const { return face_brightness_; }
    // The exponent column of the last 2-D table.
    int32_t column() const { return column_; }
    const std::array<int32_t, 256>& gain() const { return gain_; }
    // [illumination][luma], 8.8 fixed point; null before the first picture.
    const int32_t* gain_table() const { return table_.get(); }

    // The sampling step (log 2) of a histogram over a width x height region.
    static int32_t sampling_shift(int32_t width, int32_t height);
    // The exponent column for a curve parameter.
    static int32_t column_of(double a);

private:
    bool prepare(int32_t w, int32_t h);
    void histogram(const uint8_t* plane, int64_t stride, int32_t w, int32_t h, std::array<uint32_t, 256>& hist,
                   int64_t& count) const;
    double brightness(const std::array<uint32_t, 256>& hist, int32_t lo, int32_t hi) const;
    bool face_rect(int32_t pw, int32_t ph, int32_t r[4]) const;
    int32_t measure_face(int32_t pw, int32_t ph);
    double backlit_target(int32_t pw, int32_t ph, bool face_now, const std::array<uint32_t, 256>& hist);
    void estimate_tone(int32_t pw, int32_t ph, bool face_now, const std::array<uint32_t, 256>& hist, int64_t n);
    void build_curve();
    void build_table(double a);
    void blend_fade();
    void build_map(const uint8_t* luma, int64_t stride, int32_t w, int32_t h);

    const kernels::light::table* apply_;
    const kernels::guided::table* guided_;
    kernels::bilinear::fixed_fn down8_;
    kernels::upsample_bilinear::exact_fn up2_, up4_;
    kernels::color::max_component_fn brightness_map_;

    int32_t buf_w_ = 0, buf_h_ = 0;
    std::array<double, 256> ln_{};
    std::array<int32_t, 256> gain_{};
    std::unique_ptr<double[]> power_;  // [luma][illumination][column]
    std::unique_ptr<int32_t[]> table_, saved_;
    // Working buffers.
    std::unique_ptr<uint8_t[]> plane_, small_, ext_, box_mean_, a_, b_, filtered_, up2_buf_, up2_ext_, map_;
    std::unique_ptr<uint16_t[]> var_;
    std::unique_ptr<uint32_t[]> sum_;
    std::unique_ptr<uint64_t[]> sq_;

    // The current picture's face list.
    rvcVppFaceList faces_{};
    const uint8_t* crop_y_ = nullptr;
    const uint8_t* crop_u_ = nullptr;
    const uint8_t* crop_v_ = nullptr;
    int64_t y_stride_ = 0, uv_stride_ = 0;

    double dark_ = 4.0, bright_ = 251.0, mean_ = 200.0;
    int32_t face_brightness_ = 0;
    bool face_seen_ = false;
    uint32_t history_ = 0;
    bool backlit_ = false;
    double fixed_curve_ = 0.0, curve_ = 0.8, strength_ = 0.0;
    int32_t column_ = 0;
    int32_t fade_step_ = 0;
    bool fixed_ = false;
    int64_t pictures_ = 0;
};

}  // namespace ns_vpp
