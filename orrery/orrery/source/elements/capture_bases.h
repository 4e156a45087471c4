// What the capture sources keep besides their pins: the aspect-ratio crop
// (CVideoCapCropping) and the rotation mark (CVideoCapRotation) applied to
// the frames they build, and the crop arithmetic itself.
//
// Threads: the owner guards both bases with its output lock.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

// A capturer's picture: pixel format, colour-range flag, width and height.
struct VideoFormatDesc {
    int32_t format = 0;
    int32_t colour_range = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The largest rectangle of aspect a:b made of whole even-sized units (8 x 6
// for 4:3, 6 x 8 for 3:4, 32 x 18 for 16:9) centred in `rect`, its origin
// rounded down to even. False when `rect` is smaller than one unit. Unsigned
// 32-bit arithmetic throughout.
bool ComputeAspectCrop(uint32_t a, uint32_t b, const OrreryRect& rect, OrreryRect* crop);

class CVideoCapCropping {
public:
    virtual ~CVideoCapCropping() = default;

    // 1: 4:3, 2: 16:9, 3: 3:4; anything else leaves frames uncropped.
    void SetMode(int32_t mode) {
        mode_ = mode;
        dirty_ = true;
    }
    int32_t Mode() const { return mode_; }
    // The crop of `rect` for the mode, cached while rect and mode stay.
    bool GetCropRect(const OrreryRect& rect, OrreryRect* crop);
    // Modes 1 to 3: the frame's valid rectangle becomes its crop.
    void ApplyCrop(IContainer* frame);

private:
    bool dirty_ = true;
    bool last_result_ = false;
    OrreryRect cached_input_{0, 0, 0, 0};
    OrreryRect cached_crop_{0, 0, 0, 0};
    int32_t mode_ = 0;
};

class CVideoCapRotation {
public:
    virtual ~CVideoCapRotation() = default;

    // 1, 2, 3: 90, 180, 270 degrees; anything else 0.
    void SetCode(int32_t code) { code_ = code; }
    int32_t Code() const { return code_; }
    int32_t Degrees() const { return code_ >= 1 && code_ <= 3 ? code_ * 90 : 0; }
    void ApplyRotation(IContainer* frame) const;

private:
    int32_t code_ = 0;
};

}  // namespace Orrery
