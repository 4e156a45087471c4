// A picture of the encoder core: an I420 frame with replicated borders (32
// luma and 16 chroma samples on every side), so that motion compensation may
// read around the picture without clamping. Source pictures and
// reconstructions use the same record; the counters are those the picture
// was coded with.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/result.h"

namespace ns_avc {

class rvcEncPicture {
public:
    static constexpr int32_t kLumaBorder = 32;
    static constexpr int32_t kChromaBorder = 16;

    // width and height are coded sizes (multiples of 16).
    ns_util::rvcResult Allocate(int32_t width, int32_t height);
    // Copies a packed I420 frame of the picture's size (Y, then U, then V).
    void CopyFromI420(const uint8_t* frame);
    // Appends the picture as packed I420, cropped to width x height.
    void ExportI420(std::vector<uint8_t>* out, int32_t width, int32_t height) const;
    void CopyFrom(const rvcEncPicture& other);
    // Replicates the edge samples into the borders.
    void PadBorders();

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int64_t stride_y() const { return strideY_; }
    int64_t stride_c() const { return strideC_; }
    uint8_t* y() const { return y_; }
    uint8_t* u() const { return u_; }
    uint8_t* v() const { return v_; }

    int32_t frame_num = 0;
    int32_t poc = 0;
    int32_t qp = 28;  // the QP the picture was coded with
    int32_t idr = 0;
    // Screen content: per macroblock 1 where the reconstruction is exact (a
    // text macroblock, a block copy, or a copy without residual of exact
    // macroblocks of its reference); empty for other pictures.
    std::vector<uint8_t> exact;

private:
    std::vector<uint8_t> storage_;
    int32_t width_ = 0, height_ = 0;
    int64_t strideY_ = 0, strideC_ = 0;
    uint8_t* y_ = nullptr;
    uint8_t* u_ = nullptr;
    uint8_t* v_ = nullptr;
};

}  // namespace ns_avc
