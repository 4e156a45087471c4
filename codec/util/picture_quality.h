// Picture-quality measures of decoded or processed pictures against their
// source: PSNR per plane and combined, and SSIM (8x8 windows stepped by 4
// samples over 4x4 block sums, the usual constants for 8-bit samples).
//
// Identical pictures have no error: their PSNR is rvcPsnrInfinite (+inf);
// nothing divides by a zero error. Sequence values follow the common tools:
// PSNR from the mean squared error over all frames, SSIM the mean of the
// frames' values.
//
// Threads: the functions are pure; an accumulator belongs to one thread.
#pragma once

#include "codec/util/picture_desc.h"

#include <cstdint>
#include <limits>
#include <string>

namespace ns_util {

inline constexpr double rvcPsnrInfinite = std::numeric_limits<double>::infinity();

// Sum of squared differences of two 8-bit planes.
uint64_t rvcPlaneSse(const uint8_t* a, int64_t stride_a, const uint8_t* b, int64_t stride_b, int32_t width,
                     int32_t height);
// PSNR of a mean squared error for samples of peak value `peak`; +inf for 0.
double rvcPsnrFromMse(double mse, double peak = 255.0);
// SSIM of two 8-bit planes (1.0 for identical planes; planes smaller than
// 8x8 give 1.0 when identical and 0.0 otherwise, having no whole window).
double rvcPlaneSsim(const uint8_t* a, int64_t stride_a, const uint8_t* b, int64_t stride_b, int32_t width,
                    int32_t height);

struct rvcQuality {
    double y = 0, u = 0, v = 0, all = 0;
};

// Sums PSNR and SSIM over the frames of a sequence of I420 pictures.
class rvcCQualityAccumulator {
public:
    // Both descriptors I420 of the same size; false otherwise (nothing counted).
    bool AddFrame(const rvcVppPicDesc& reference, const rvcVppPicDesc& distorted);
    int32_t frames() const { return frames_; }
    rvcQuality Psnr() const;
    rvcQuality Ssim() const;
    // The values of the last frame added.
    rvcQuality FramePsnr() const { return frame_psnr_; }
    rvcQuality FrameSsim() const { return frame_ssim_; }

private:
    int32_t frames_ = 0;
    double mse_sum_[3] = {0, 0, 0};
    double mse_all_sum_ = 0;
    double ssim_sum_[3] = {0, 0, 0};
    double ssim_all_sum_ = 0;
    rvcQuality frame_psnr_, frame_ssim_;
};

// Compares two raw I420 files frame by frame. Answers false with a message
// in `error` when a file cannot be read, the size is refused, the files hold
// different numbers of frames, or a frame is cut short.
bool rvcCompareYuvFiles(const char* reference, const char* distorted, int32_t width, int32_t height,
                        rvcCQualityAccumulator* out, std::string* error);

}  // namespace ns_util
