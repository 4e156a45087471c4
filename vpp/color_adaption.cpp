/*
 * Converts the crop of one picture into an equally sized crop of another, changing only how the
 * samples are coded. SetParam stores the mode in target_, and Process reads it to choose between
 * the I420 range kernels and the 709 to 601 matrix kernels for NV12 and YUYV. The kernel table is
 * picked once, at construction, from the caller's CPU word. Process finishes its checks before the
 * first kernel runs, so a rejected call leaves the output untouched.
 */
#include "vpp/color_adaption.h"

#include "vpp/kernel_choice.h"
#include "vpp/picture_checks.h"

#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kSizeMismatch = code(0xFF47FFBD);
constexpr rvcResult kFormatMismatch = code(0xFF42FFFF);
constexpr rvcResult kNotHandled = code(0xFF22FFFF);
constexpr rvcResult kBadMatrix = code(0xFF57FFBB);
constexpr rvcResult kNullValue = code(0xFF76FFBF);
constexpr rvcResult kUnknownParam = code(0xFF51FFBB);

// The sums are formed in 64 bits, so a huge offset cannot wrap round and pass. An empty crop on
// the right or bottom edge is accepted.
bool crop_ok(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && p.cropWidth >= 0 && p.cropHeight >= 0 &&
           int64_t{p.cropX} + p.cropWidth <= p.width && int64_t{p.cropY} + p.cropHeight <= p.height;
}

}  // namespace

rvcCColorAdaption* rvcCColorAdaption::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCColorAdaption(cpu_word); }

rvcCColorAdaption::rvcCColorAdaption(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), table_(rvcChooseForm(kernels::adaption::forms(), cpu_word).fn) {}

// The last successful call decides the mode: a range call after a matrix call puts target_ back to
// 0 or 1. A refused call changes nothing.
rvcResult rvcCColorAdaption::SetParam(int32_t param, void* value) {
    if (!value) return kNullValue;
    if (param == kParamRange) {
        range_ = *static_cast<int32_t*>(value);
        target_ = range_ != 0 ? 0 : 1;
        source_ = range_ != 0 ? 1 : 0;
        return 0;
    }
    if (param == kParamMatrix) {
        const int32_t* pair = static_cast<int32_t*>(value);
        if (pair[0] != 2 || pair[1] != 0) return kBadMatrix;
        target_ = 2;
        source_ = 0;
        return 0;
    }
    return kUnknownParam;
}

rvcResult rvcCColorAdaption::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullValue;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    if (in.cropWidth != out.cropWidth || in.cropHeight != out.cropHeight) return kSizeMismatch;
    if (in.format != out.format) return kFormatMismatch;
    const bool matrix = target_ == 2;
    const bool i420 = in.format == ns_util::VIDEOFMT_I420, nv12 = in.format == ns_util::VIDEOFMT_NV12;
    const bool yuyv = in.format == ns_util::VIDEOFMT_YUYV || in.format == ns_util::VIDEOFMT_YUY2;
    // target_ starts at 1, so NV12 is refused until the matrix has been set, and I420 is refused
    // from then until a range is set.
    if (matrix ? !(nv12 || yuyv) : !i420) return kNotHandled;
    // Crops must lie inside both pictures.
    if (!crop_ok(in) || !crop_ok(out)) return kSizeMismatch;
    // Rows shorter than the picture's, or chroma planes with strides of their
    // own (both are stepped by plane 1's), would be read or written past.
    if (!checks::rows_fit(in) || !checks::rows_fit(out)) return kSizeMismatch;
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (w == 0 || h == 0) return 0;
    if (i420) {
        const bool to_video = target_ == 1;
        const uint8_t* sy = in.plane[0] + in.cropY * in.stride[0] + in.cropX;
        uint8_t* dy = out.plane[0] + out.cropY * out.stride[0] + out.cropX;
        (to_video ? table_->luma_full_to_video : table_->luma_video_to_full)(sy, in.stride[0], dy, out.stride[0], w, h);
        const auto chroma = to_video ? table_->chroma_full_to_video : table_->chroma_video_to_full;
        for (int i = 1; i < 3; ++i) {
            const uint8_t* s = in.plane[i] + (in.cropY / 2) * in.stride[1] + in.cropX / 2;
            uint8_t* d = out.plane[i] + (out.cropY / 2) * out.stride[1] + out.cropX / 2;
            chroma(s, in.stride[1], d, out.stride[1], w / 2, h / 2);
        }
        return 0;
    }
    if (nv12) {
        // A U, V pair takes two bytes and spans two luma columns, so the chroma byte offset is the
        // full cropX while the row is halved: cropX 8 starts at byte 8, pair 4.
        table_->nv12_709_to_601(in.plane[0] + in.cropY * in.stride[0] + in.cropX, in.stride[0],
                                in.plane[1] + (in.cropY / 2) * in.stride[1] + in.cropX, in.stride[1],
                                out.plane[0] + out.cropY * out.stride[0] + out.cropX, out.stride[0],
                                out.plane[1] + (out.cropY / 2) * out.stride[1] + out.cropX, out.stride[1], w, h);
        return 0;
    }
    // Each pixel takes two bytes, so cropX counts double; it is widened first so that the doubling
    // cannot overflow.
    table_->yuyv_709_to_601(in.plane[0] + in.cropY * in.stride[0] + 2 * int64_t{in.cropX}, in.stride[0],
                            out.plane[0] + out.cropY * out.stride[0] + 2 * int64_t{out.cropX}, out.stride[0], w, h);
    return 0;
}

}  // namespace ns_vpp
