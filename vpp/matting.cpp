/*
 * Validates a foreground and a background description, then blends the one over the other through
 * the kernel table picked at construction. The checks run from the extension block to the
 * rectangle and then the planes, and a failed one returns its code before a sample is written.
 */
#include "vpp/matting.h"

#include "vpp/kernel_choice.h"

#include <cstring>
#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

constexpr rvcResult kNotXyuv = code(0xFE80FFBB);
constexpr rvcResult kEmptyRect = code(0xFE7BFFBD);
constexpr rvcResult kShortExt = code(0xFE7CFFBD);
constexpr rvcResult kRectOutside = code(0xFE77FFBD);
constexpr rvcResult kOddRect = code(0xFE74FFBE);
constexpr rvcResult kBadBackground = code(0xFE5EFFBB);
constexpr rvcResult kNullPlane = code(0xFE73FFBF);
constexpr rvcResult kForegroundSmall = code(0xFE72FFBD);
constexpr rvcResult kShortStride = code(0xFE71FFBD);

}  // namespace

rvcCMatting* rvcCMatting::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCMatting(cpu_word); }

rvcCMatting::rvcCMatting(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), table_(rvcChooseForm(kernels::matting::forms(), cpu_word).fn) {}

rvcResult rvcCMatting::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return kNullPlane;
    const rvcVppPicDesc& fg = *in_desc;
    const rvcVppPicDesc& bg = *out_desc;
    // Without an extension block there is nothing to lay over: the call succeeds and leaves the
    // background as it is, whatever the foreground's format.
    if (!fg.ext) return 0;
    if (fg.format != ns_util::VIDEOFMT_xYUV) return kNotXyuv;
    // The rectangle is read only from a block that holds it.
    if (fg.extSize < kOverlayExtBytes) return kShortExt;
    rvcVppOverlayRect r;
    // Copied rather than cast, so the block needs no particular alignment. The 16 bytes from
    // offset 8 end at 24, the size checked above.
    std::memcpy(&r, static_cast<const uint8_t*>(fg.ext) + 8, sizeof r);
    if (r.width <= 0 || r.height <= 0) return kEmptyRect;
    // The sums are taken in 64 bits, since a large x plus width could overflow an int and slip
    // past the comparison.
    if (r.x < 0 || r.y < 0 || int64_t{r.x} + r.width > bg.cropWidth || int64_t{r.y} + r.height > bg.cropHeight)
        return kRectOutside;
    // One odd value sets the low bit of the combined word; the kernel needs even sizes because
    // each chroma sample covers 2x2 luma samples.
    if ((r.x | r.y | r.width | r.height) & 1) return kOddRect;
    // An NV21 background has no planar chroma to blend from.
    if (bg.format != ns_util::VIDEOFMT_I420) return kBadBackground;
    for (int i = 0; i < 3; ++i)
        if (!fg.plane[i] || !bg.plane[i]) return kNullPlane;
    if (r.width > fg.width || r.height > fg.height || r.width > bg.width || r.height > bg.height)
        return kForegroundSmall;
    if (fg.stride[0] < r.width || bg.stride[0] < r.width) return kShortStride;
    // Luma starts after fg.height rows of alpha, not r.height: 1080 rows at stride 1920 put it
    // 2073600 bytes in.
    const uint8_t* fy = fg.plane[0] + int64_t{fg.height} * fg.stride[0];
    table_->matteI420OnI420(fg.plane[0], fg.stride[0], fy, fg.plane[1], fg.plane[2], fg.stride[0], bg.plane[0],
                            bg.plane[1], bg.plane[2], bg.stride[0], bg.plane[0], bg.plane[1], bg.plane[2], bg.stride[0],
                            r.width, r.height);
    return 0;
}

}  // namespace ns_vpp
