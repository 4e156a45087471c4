/*
 * Checks picture descriptors and runs the two row or plane kernels over them. Each object picks
 * its kernel once, at construction, from the CPU word it is given, and Process only reads that
 * pointer afterwards. Process returns 0 on success or a code naming the first check that failed,
 * so the order of the checks decides which error a caller sees.
 */
#include "vpp/deinterlace_nearest.h"

#include "vpp/kernel_choice.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

namespace di {
constexpr rvcResult kNullInput = code(0xFFAEFFBF);
constexpr rvcResult kNullOutput = code(0xFFA9FFBF);
constexpr rvcResult kOddCrop = code(0xFFA4FFBD);
constexpr rvcResult kCropMismatch = code(0xFF9FFFBD);
constexpr rvcResult kInputOutside = code(0xFF99FFBD);
constexpr rvcResult kOutputOutside = code(0xFF93FFBD);
constexpr rvcResult kShortStride = code(0xFF8EFFBD);
constexpr rvcResult kNotI420 = code(0xFF80FFFF);
}  // namespace di

namespace ne {
constexpr rvcResult kBadSize = code(0xFFB1FFBD);
constexpr rvcResult kNullPlane = code(0xFFB0FFBF);
constexpr rvcResult kCropOutside = code(0xFFAFFFBD);
constexpr rvcResult kShortStride = code(0xFFADFFBD);
}  // namespace ne

// The sums are taken in 64 bits so that a large origin plus a large size cannot wrap round and
// pass.
bool crop_inside(const rvcVppPicDesc& p) {
    return p.cropX >= 0 && p.cropY >= 0 && p.cropWidth >= 0 && p.cropHeight >= 0 &&
           int64_t{p.cropX} + p.cropWidth <= p.width && int64_t{p.cropY} + p.cropHeight <= p.height;
}

bool size_fits(const rvcVppPicDesc& p) {
    return p.cropWidth >= 0 && p.cropHeight >= 0 && p.cropWidth <= p.width && p.cropHeight <= p.height;
}

}  // namespace

// The volatile access keeps the compiler from dropping a read whose value goes nowhere, or a write
// of the same value.
int rvcProbePointer(void* p, int mode) {
    if (!p) return 0;
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    const uint8_t v = *b;
    if (mode == 2) *b = v;
    return 1;
}

// Returns null when the allocation fails instead of throwing.
rvcCDeinterlace* rvcCDeinterlace::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCDeinterlace(cpu_word); }

rvcCDeinterlace::rvcCDeinterlace(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), blend_(rvcChooseForm(kernels::deinterlace::forms(), cpu_word).fn) {}

rvcResult rvcCDeinterlace::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc) return di::kNullInput;
    if (!out_desc) return di::kNullOutput;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    // An empty output crop succeeds before any plane pointer is examined, so null planes are
    // accepted in that case.
    if (out.cropWidth == 0 || out.cropHeight == 0) return 0;
    for (int i = 0; i < 3; ++i) {
        if (!rvcProbePointer(in.plane[i], 1)) return di::kNullInput;
        if (!rvcProbePointer(out.plane[i], 2)) return di::kNullOutput;
    }
    const int32_t w = in.cropWidth, h = in.cropHeight;
    // Even sizes make the halved chroma dimensions exact.
    if (w <= 0 || h <= 0 || w % 2 || h % 2) return di::kOddCrop;
    if (out.cropWidth != w || out.cropHeight != h) return di::kCropMismatch;
    if (!crop_inside(in)) return di::kInputOutside;
    if (!crop_inside(out)) return di::kOutputOutside;
    if (in.format != ns_util::VIDEOFMT_I420 || out.format != ns_util::VIDEOFMT_I420) return di::kNotI420;
    if (in.stride[0] < w || out.stride[0] < w || in.stride[1] < w / 2 || in.stride[2] < w / 2 ||
        out.stride[1] < w / 2 || out.stride[2] < w / 2)
        return di::kShortStride;
    for (int i = 0; i < 3; ++i) {
        const int32_t pw = i ? w / 2 : w, ph = i ? h / 2 : h;
        const uint8_t* s = in.plane[i];
        uint8_t* d = out.plane[i];
        const int64_t ss = in.stride[i], ds = out.stride[i];
        // The first and last rows lack a neighbour on one side and are copied. With four rows, 0
        // and 3 are copied while 1 and 2 are blended; a chroma plane of one row gets just this
        // copy.
        std::memcpy(d, s, static_cast<size_t>(pw));
        // The kernel takes the row above as its source, hence r - 1. Input and output must not
        // overlap, since a blended row would otherwise feed the next one.
        for (int32_t r = 1; r + 1 < ph; ++r) blend_(s + (r - 1) * ss, d + r * ds, ss, pw);
        if (ph > 1) std::memcpy(d + (ph - 1) * ds, s + (ph - 1) * ss, static_cast<size_t>(pw));
    }
    return 0;
}

rvcCNearest* rvcCNearest::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCNearest(cpu_word); }

rvcCNearest::rvcCNearest(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), reduce_(rvcChooseForm(kernels::nearest::forms(), cpu_word).fn) {}

rvcResult rvcCNearest::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return ne::kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    // Compares sizes after halving with rounding up, so an odd output may be one short: an input
    // width of 1920 gives 240, which both 479 and 480 match.
    if (((out.cropWidth + 1) >> 1) != ((in.cropWidth / 4 + 1) >> 1) ||
        ((out.cropHeight + 1) >> 1) != ((in.cropHeight / 4 + 1) >> 1))
        return ne::kBadSize;
    // Only the crop sizes count (the origins are not used): they must fit
    // their pictures.
    if (!size_fits(in) || !size_fits(out)) return ne::kCropOutside;
    if (!in.plane[0] || !out.plane[0]) return ne::kNullPlane;
    if (in.stride[0] < in.width || out.stride[0] < out.width) return ne::kShortStride;
    // From each plane's first sample: min(ceil(in / 4), output crop) samples
    // each way, so that nothing past the output crop's size is written.
    const int32_t w = std::min<int64_t>(in.cropWidth, int64_t{4} * out.cropWidth);
    const int32_t h = std::min<int64_t>(in.cropHeight, int64_t{4} * out.cropHeight);
    if (w <= 0 || h <= 0) return 0;
    // The kernel's step is the distance between sampled rows, so four strides make it take every
    // fourth row.
    reduce_(out.plane[0], w, h, out.stride[0], 4 * in.stride[0], in.plane[0]);
    return 0;
}

}  // namespace ns_vpp
