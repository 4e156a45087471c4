// Method 1 of the wrapper: camera picture (I420, NV12, NV21 or YUYV) to
// planar RGB on the device, optionally rotated by a multiple of 90 degrees.
//
// Prepare's list: entry 0 = input vmkPicture (value: keep it on the device),
// entry 1 = output vmkPicture (value: keep it on the device), entry 2 =
// pointer to the rotation code (0 none, 1 90 degrees clockwise, 2 180
// degrees, 3 90 degrees counter-clockwise).
//
// Threads: the wrapper's.
#pragma once

#include "vpp/opencl/wrapper.h"

namespace ns_vmk {

// The index of a VIDEOFMT_* code in the conversion table: the code itself
// below 0x100, else (code >> 8) + 15; -1 for a code outside the table.
int vmkFormatIndex(int32_t format);

// Kernel kinds by [input format index][output format index]; -1 marks a
// conversion the layer has no kernel for.
struct vmkConversionTable {
    static constexpr int kSize = 32;
    int8_t kinds[kSize][kSize];

    vmkConversionTable();
    // The kernel kind that converts `in_format` to `out_format`, or -1.
    int Lookup(int32_t in_format, int32_t out_format) const;
};

class vmkColorSpaceCvt final : public vmkMethod {
public:
    vmkColorSpaceCvt() : vmkMethod(1) {}
    rvcResult Init(vmkWrapper* wrapper) override;
    rvcResult Release() override;
    rvcResult Run() override;
    rvcResult Prepare(vmkParam* params, unsigned count) override;
    rvcResult Map(vmkParam* params, unsigned count, unsigned type, int reserved) override;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint32_t pitch0_ = 0;
    uint32_t pitch1_ = 0;
    uint32_t offset1_ = 0;  // the plane offsets set with them
    uint32_t offset2_ = 0;
    vmkBuffer* input_ = nullptr;
    vmkBuffer* output_ = nullptr;
    vmkKernel* kernel_ = nullptr;
    vmkConversionTable table_;
    int32_t rotation_ = 4;
    // What the kernel writes in each output plane: rows of columns at a pitch.
    uint32_t out_rows_ = 0;
    uint32_t out_cols_ = 0;
    uint32_t out_pitch_[3] = {};
    uint32_t used_kinds_ = 0;  // bit per kernel kind whose buffers this method marked
};

}  // namespace ns_vmk
