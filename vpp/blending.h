// Blending (video-processing algorithm 7): lays an xYUV foreground (alpha
// plane followed by Y in one allocation, U and V at half size; see
// matting.h) over a rectangle of an I420 background, in place. A foreground
// whose crop differs from the rectangle is first brought to its size: the
// colour planes by the bilinear scaler when the crop is larger in both
// directions, else by the cubic resampler, the alpha plane by nearest
// neighbour. The rectangle travels in the foreground's extension block
// (bytes 8..23: x, y, width, height).
//
// Threads: one Process at a time per object (the scratch picture and the
// owned scalers belong to the object).
#pragma once

#include "vpp/bilinear_scaler.h"
#include "vpp/matting.h"
#include "vpp/upsample_scaler.h"
#include "vpp/vpp_algo_base.h"
#include "vpp/work_buffer.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

class rvcCBlending : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 7;

    static rvcCBlending* Create(uint32_t cpu_word);
    explicit rvcCBlending(uint32_t cpu_word);

    // `in`: the xYUV foreground; `out`: the I420 background, changed inside
    // the rectangle only.
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

private:
    // Alpha, Y, U, V of a rectangle w x h: luma stride w rounded up to 16.
    // False when the buffer cannot grow to it.
    bool PrepareScratch(int32_t w, int32_t h);

    std::unique_ptr<rvcCBilinear> bilinear_;
    std::unique_ptr<rvcCUpsample> upsample_;
    work_buffer scratch_;  // grows, zero-filled, kept until destruction
    rvcVppPicDesc scratch_desc_;
    uint8_t* scratch_alpha_ = nullptr;
};

}  // namespace ns_vpp
