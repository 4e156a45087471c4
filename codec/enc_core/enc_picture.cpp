/*
 * Keeps a bordered I420 picture in one buffer, laid out as luma, Cb, Cr, each plane with its
 * border. Allocate sets the strides and the plane pointers, which point at the first picture
 * sample and not at the buffer's start; the copies and the padding work from them. Loading samples
 * leaves the borders alone, so PadBorders has to follow before anything reads outside the picture.
 */
#include "codec/enc_core/enc_picture.h"

#include <cstring>

#include "codec/enc_core/enc_core_result.h"
#include "codec/util/yuv_picture.h"

namespace ns_avc {

ns_util::rvcResult rvcEncPicture::Allocate(int32_t width, int32_t height) {
    // Rejected sizes return before any member changes, so an earlier allocation survives.
    if (width <= 0 || height <= 0 || width % 16 || height % 16 || width > 8192 || height > 8192)
        return enc_core_error::kBadConfig;
    width_ = width;
    height_ = height;
    // Width 1920 gives a luma stride of 1984 and a chroma stride of 960 + 32 = 992.
    strideY_ = width + 2 * kLumaBorder;
    strideC_ = width / 2 + 2 * kChromaBorder;
    const size_t lumaSize = static_cast<size_t>(strideY_) * (height + 2 * kLumaBorder);
    const size_t chromaSize = static_cast<size_t>(strideC_) * (height / 2 + 2 * kChromaBorder);
    storage_.assign(lumaSize + 2 * chromaSize, 0);
    // Skips the top border rows and then the left border, so negative offsets down to -kLumaBorder
    // stay in the buffer.
    y_ = storage_.data() + kLumaBorder * strideY_ + kLumaBorder;
    u_ = storage_.data() + lumaSize + kChromaBorder * strideC_ + kChromaBorder;
    v_ = u_ + chromaSize;
    return 0;
}

void rvcEncPicture::CopyFromI420(const uint8_t* frame) {
    for (int32_t r = 0; r < height_; ++r)
        std::memcpy(y_ + r * strideY_, frame + static_cast<size_t>(r) * width_, width_);
    const uint8_t* cb = frame + static_cast<size_t>(width_) * height_;
    const uint8_t* cr = cb + static_cast<size_t>(width_ / 2) * (height_ / 2);
    for (int32_t r = 0; r < height_ / 2; ++r) {
        std::memcpy(u_ + r * strideC_, cb + static_cast<size_t>(r) * (width_ / 2), width_ / 2);
        std::memcpy(v_ + r * strideC_, cr + static_cast<size_t>(r) * (width_ / 2), width_ / 2);
    }
}

// The size is not checked against the picture, so the caller must keep it within; odd sizes round
// down for chroma.
void rvcEncPicture::ExportI420(std::vector<uint8_t>* out, int32_t width, int32_t height) const {
    for (int32_t r = 0; r < height; ++r) out->insert(out->end(), y_ + r * strideY_, y_ + r * strideY_ + width);
    for (const uint8_t* plane : {u_, v_})
        for (int32_t r = 0; r < height / 2; ++r)
            out->insert(out->end(), plane + r * strideC_, plane + r * strideC_ + width / 2);
}

void rvcEncPicture::CopyFrom(const rvcEncPicture& other) {
    storage_ = other.storage_;
    width_ = other.width_;
    height_ = other.height_;
    strideY_ = other.strideY_;
    strideC_ = other.strideC_;
    // The plane pointers are rebuilt as offsets into this picture's own buffer; copied as they
    // are, they would point into the other's storage.
    y_ = storage_.data() + (other.y_ - other.storage_.data());
    u_ = storage_.data() + (other.u_ - other.storage_.data());
    v_ = storage_.data() + (other.v_ - other.storage_.data());
    frame_num = other.frame_num;
    poc = other.poc;
    exact = other.exact;
}

void rvcEncPicture::PadBorders() {
    ns_util::rvcPadBorderGeneric(y_, width_, height_, strideY_, kLumaBorder, kLumaBorder);
    ns_util::rvcPadBorderGeneric(u_, width_ / 2, height_ / 2, strideC_, kChromaBorder, kChromaBorder);
    ns_util::rvcPadBorderGeneric(v_, width_ / 2, height_ / 2, strideC_, kChromaBorder, kChromaBorder);
}

}  // namespace ns_avc
