/*
 * Sharpens the luma crop of one picture into another and copies the chroma crop. Process validates
 * both descriptors, builds the blurred luma directly in the output, and lets the mask kernel
 * combine it with the untouched input, so no scratch buffer is needed. The blur must therefore be
 * complete before the mask runs. The kernel table is picked at construction from the CPU word, and
 * Process changes no member.
 */
#include "vpp/sharpen.h"

#include "vpp/kernel_choice.h"

#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr int32_t kSinglePlane = 0xd00;

constexpr rvcResult kNullValue = code(0xFFB6FFBF);
constexpr rvcResult kUnknownParam = code(0xFFAAFFBB);
constexpr rvcResult kBadCrop = code(0xFFA0FFBD);
constexpr rvcResult kCropOutside = code(0xFF9FFFBD);
constexpr rvcResult kNullPlane = code(0xFF9EFFBF);
constexpr rvcResult kBadFormat = code(0xFF9DFFBB);
constexpr rvcResult kOverlap = code(0xFF9CFFBD);
constexpr rvcResult kShortStride = code(0xFF9BFFBD);

// The sums are taken in 64 bits so that a large origin plus size cannot wrap and pass. The crop
// size itself is not tested for sign; Process does that first.
bool crop_inside(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && int64_t{p.cropX} + p.cropWidth <= p.width &&
           int64_t{p.cropY} + p.cropHeight <= p.height;
}

// The chroma planes and the bytes and rows of their crop.
struct chroma_layout {
    int planes;      // 0, 1 (interleaved) or 2
    int32_t x, y;    // crop origin in the plane, bytes and rows
    int32_t bytes, rows;
};

// NV12 keeps its chroma as two-byte pairs, so w / 2 pairs fill w bytes and only the rows are
// halved. Single-plane pictures take the default, and with 0 planes the chroma loops do not run.
chroma_layout chroma_of(const rvcVppPicDesc& p, int32_t w, int32_t h) {
    switch (p.format) {
        case ns_util::VIDEOFMT_I420: return {2, p.cropX / 2, p.cropY / 2, w / 2, h / 2};
        case ns_util::VIDEOFMT_I444: return {2, p.cropX, p.cropY, w, h};
        case ns_util::VIDEOFMT_NV12: return {1, p.cropX, p.cropY / 2, w, h / 2};
        default: return {0, 0, 0, 0, 0};
    }
}

// The first and one past the last byte of a crop of `bytes` x `rows` in a plane.
struct span_bytes {
    uintptr_t begin, end;
};

// The last row counts only its own bytes: 4 rows of 16 bytes at stride 64 span 3 * 64 + 16 = 208
// bytes. Needs at least one row.
span_bytes extent(const uint8_t* plane, int64_t stride, int32_t x, int32_t y, int32_t bytes, int32_t rows) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(plane + y * stride + x);
    return {first, first + static_cast<uintptr_t>((rows - 1) * stride + bytes)};
}

}  // namespace

rvcCSharpen* rvcCSharpen::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCSharpen(cpu_word); }

rvcCSharpen::rvcCSharpen(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), table_(rvcChooseForm(kernels::sharpen::forms(), cpu_word).fn) {}

rvcResult rvcCSharpen::GetParam(int32_t param, void* value) {
    // Unlike the null value test, this one does not depend on value, so an unknown param with a
    // null value reports kUnknownParam.
    if (param != kParamEnabled) return kUnknownParam;
    if (!value) return kNullValue;
    *static_cast<int32_t*>(value) = 1;
    return 0;
}

rvcResult rvcCSharpen::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    const int32_t w = in.cropWidth, h = in.cropHeight;
    if (w <= 0 || h <= 0 || w % 2 || h % 2 || out.cropWidth != w || out.cropHeight != h) return kBadCrop;
    if (!crop_inside(in) || !crop_inside(out)) return kCropOutside;
    if (in.format != out.format || (in.format != ns_util::VIDEOFMT_I420 && in.format != ns_util::VIDEOFMT_I444 &&
                                    in.format != ns_util::VIDEOFMT_NV12 && in.format != kSinglePlane))
        return kBadFormat;
    const chroma_layout ci = chroma_of(in, w, h), co = chroma_of(out, w, h);
    // Index 0 is luma, so the loop runs up to and including ci.planes.
    for (int i = 0; i <= ci.planes; ++i)
        if (!in.plane[i] || !out.plane[i]) return kNullPlane;
    if (in.stride[0] < in.width || out.stride[0] < out.width) return kShortStride;
    // I420 chroma rows round up for an odd picture width: 35 luma samples need 18 chroma bytes.
    const int32_t chroma_row = in.format == ns_util::VIDEOFMT_I420 ? (in.width + 1) / 2 : in.width;
    const int32_t chroma_row_out = out.format == ns_util::VIDEOFMT_I420 ? (out.width + 1) / 2 : out.width;
    for (int i = 1; i <= ci.planes; ++i)
        if (in.stride[i] < chroma_row || out.stride[i] < chroma_row_out) return kShortStride;
    const uint8_t* src = in.plane[0] + in.cropY * in.stride[0] + in.cropX;
    uint8_t* dst = out.plane[0] + out.cropY * out.stride[0] + out.cropX;
    // The blur writes the output while later rows and the mask still read the input.
    const span_bytes a = extent(in.plane[0], in.stride[0], in.cropX, in.cropY, w, h);
    const span_bytes b = extent(out.plane[0], out.stride[0], out.cropX, out.cropY, w, h);
    // The spans include the gaps between rows, so two crops side by side in one buffer are refused
    // too.
    if (a.begin < b.end && b.begin < a.end) return kOverlap;

    std::memcpy(dst, src, static_cast<size_t>(w));
    // The blur reads the row above and below each row, so it starts at row 1 and covers h - 2
    // rows. The first and last rows are plain copies; a crop of two rows has nothing to blur.
    if (h > 2) table_->blur3x3(dst + out.stride[0], out.stride[0], src + in.stride[0], in.stride[0], w, h - 2);
    if (h > 1) std::memcpy(dst + (h - 1) * out.stride[0], src + (h - 1) * in.stride[0], static_cast<size_t>(w));
    // The mask works in place on the blurred bytes. In the copied rows and edge columns the
    // difference from the source is 0, so they keep the source value.
    table_->unsharpMask(dst, out.stride[0], src, in.stride[0], w, h, setting_);

    for (int i = 1; i <= ci.planes; ++i) {
        const uint8_t* s = in.plane[i] + ci.y * in.stride[i] + ci.x;
        uint8_t* d = out.plane[i] + co.y * out.stride[i] + co.x;
        // The overlap test covers luma alone, so both pictures may name the same chroma plane; a
        // crop with the same start is skipped.
        if (s == d) continue;
        for (int32_t y = 0; y < ci.rows; ++y)
            std::memmove(d + y * out.stride[i], s + y * in.stride[i], static_cast<size_t>(ci.bytes));
    }
    return 0;
}

}  // namespace ns_vpp
