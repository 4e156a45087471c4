/*
 * Checks the picture descriptors for rotate and mirror, then hands each plane to a kernel that
 * moves the bytes. An object picks its kernels once, at construction, from the CPU word, and
 * Process calls them through the kept pointer. Rotate needs a successful SetParam before its first
 * Process, and the angle then holds for later calls. Both Process methods write to the output only
 * after their last check, so an error return leaves the destination as it was.
 */
#include "vpp/rotate_mirror.h"

#include "vpp/kernel_choice.h"

#include <new>

namespace ns_vpp {


namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// The single-plane format the media graph rotates and mirrors.
constexpr int32_t kSinglePlane = 0xd00;

namespace rot {
// Also returned for a width or height of zero or less.
constexpr rvcResult kNotMultipleOf16 = code(0xFF84FFBD);
constexpr rvcResult kNoAngle = code(0xFF7EFFBA);
constexpr rvcResult kNullValue = code(0xFFA2FFBF);
constexpr rvcResult kUnknownParam = code(0xFF97FFBB);
constexpr rvcResult kBadAngle = code(0xFF96FFBB);
constexpr rvcResult kBadFormat = code(0xFF7DFFBB);
constexpr rvcResult kNullPlane = code(0xFF7CFFBF);
constexpr rvcResult kShortStride = code(0xFF7BFFBD);
constexpr rvcResult kOutputTooSmall = code(0xFF7AFFBD);
}  // namespace rot

namespace mir {
constexpr rvcResult kOddSize = code(0xFFB8FFBD);
constexpr rvcResult kCropMismatch = code(0xFFB4FFBD);
constexpr rvcResult kNullPlane = code(0xFFAEFFBF);
constexpr rvcResult kBadFormat = code(0xFFA9FFBB);
constexpr rvcResult kSizeMismatch = code(0xFFB3FFBD);
constexpr rvcResult kShortStride = code(0xFFB2FFBD);
}  // namespace mir

bool multiple_of_16(int64_t v) { return v % 16 == 0; }
// A null pointer passes this test, so null planes need a check of their own.
bool multiple_of_16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

}  // namespace

// Returns null when the allocation fails, because the nothrow form of new does not throw.
rvcCRotate* rvcCRotate::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCRotate(cpu_word); }

rvcCRotate::rvcCRotate(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), table_(rvcChooseForm(kernels::rotate::forms(), cpu_word).fn) {}

rvcResult rvcCRotate::SetParam(int32_t param, void* value) {
    // The null test comes first, so an unknown param with a null value reports kNullValue.
    if (!value) return rot::kNullValue;
    if (param != kParamAngle) return rot::kUnknownParam;
    const int32_t angle = *static_cast<int32_t*>(value);
    // The code later picks a table entry: only the three angles are kept.
    if (angle < 1 || angle > 3) return rot::kBadAngle;
    angle_ = angle;
    return 0;
}

rvcResult rvcCRotate::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return rot::kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    const int32_t w = in.width, h = in.height;
    // The full-size kernels need multiples of 16. Half of such a size is the multiple of 8 that
    // the I420 chroma kernels need: 1920x1088 gives chroma of 960x544. Address and stride are held
    // to 16 for plane 0 alone.
    if (w <= 0 || h <= 0 || !multiple_of_16(w) || !multiple_of_16(h) || !multiple_of_16(in.stride[0]) ||
        !multiple_of_16(out.stride[0]) || !multiple_of_16(in.plane[0]) || !multiple_of_16(out.plane[0]))
        return rot::kNotMultipleOf16;
    // The angle stays 0 until SetParam accepts one; 0 would select table position -2.
    if (angle_ == 0) return rot::kNoAngle;
    const bool full_chroma = in.format == ns_util::VIDEOFMT_I444 || in.format == ns_util::VIDEOFMT_RGB_PLANAR;
    const bool half_chroma = in.format == ns_util::VIDEOFMT_I420;
    if (!full_chroma && !half_chroma && in.format != kSinglePlane) return rot::kBadFormat;
    // The output is written in the input's layout; its planes are sized for its own format.
    if (out.format != in.format) return rot::kBadFormat;
    const int planes = in.format == kSinglePlane ? 1 : 3;
    for (int i = 0; i < planes; ++i)
        if (!in.plane[i] || !out.plane[i]) return rot::kNullPlane;
    // A quarter turn swaps the sides: a 1920x1088 input needs an output of at least 1088x1920, and
    // for I420 output chroma strides of at least 544.
    const bool turned = angle_ != 2;
    const int32_t ow = turned ? h : w, oh = turned ? w : h;
    if (out.width < ow || out.height < oh) return rot::kOutputTooSmall;
    if (in.stride[0] < w || out.stride[0] < ow) return rot::kShortStride;
    const int32_t cw = half_chroma ? w / 2 : w, ch = half_chroma ? h / 2 : h;
    // Each chroma plane at its own stride.
    for (int i = 1; i < planes; ++i)
        if (in.stride[i] < cw || out.stride[i] < (turned ? ch : cw)) return rot::kShortStride;

    // Angle 3 gives position 4 for luma. I420 chroma then takes position 5, while I444 and planar
    // RGB stay at position 4 because their other two planes are full size.
    const int luma_slot = kernels::rotate::luma_position(angle_);
    table_->slot[luma_slot](in.plane[0], out.plane[0], w, h, in.stride[0], out.stride[0]);
    if (planes == 1) return 0;
    const auto chroma = table_->slot[half_chroma ? luma_slot + 1 : luma_slot];
    for (int i = 1; i < 3; ++i) chroma(in.plane[i], out.plane[i], cw, ch, in.stride[i], out.stride[i]);
    return 0;
}

rvcCMirror* rvcCMirror::Create(uint32_t cpu_word) { return new (std::nothrow) rvcCMirror(cpu_word); }

rvcCMirror::rvcCMirror(uint32_t cpu_word)
    : rvcIVppAlgoBase(kTypeId), mirrorRow_(rvcChooseForm(kernels::mirror::forms(), cpu_word).fn) {}

rvcResult rvcCMirror::Process(const rvcVppPicDesc* in_desc, const rvcVppPicDesc* out_desc) {
    if (!in_desc || !out_desc) return mir::kNullPlane;
    const rvcVppPicDesc& in = *in_desc;
    const rvcVppPicDesc& out = *out_desc;
    const int32_t w = in.width, h = in.height;
    // Even sizes are enough because the row kernel takes any width: an I420 picture 34 wide has
    // chroma rows of 17 bytes.
    if (w <= 0 || h <= 0 || w % 2 || h % 2) return mir::kOddSize;
    // The crop sizes must agree even though the whole picture is mirrored and the crop plays no
    // part in the copy.
    if (out.cropWidth != in.cropWidth || out.cropHeight != in.cropHeight) return mir::kCropMismatch;
    // A format other than single-plane is held to three planes before the format itself is tested,
    // so an unsupported one with a null plane reports kNullPlane.
    const int planes = in.format == kSinglePlane ? 1 : 3;
    for (int i = 0; i < planes; ++i)
        if (!in.plane[i] || !out.plane[i]) return mir::kNullPlane;
    if (in.format != out.format || (in.format != ns_util::VIDEOFMT_I420 && in.format != kSinglePlane))
        return mir::kBadFormat;
    // The whole picture is written: the output must be as large.
    if (out.width != w || out.height != h) return mir::kSizeMismatch;
    if (in.stride[0] < w || out.stride[0] < w) return mir::kShortStride;
    for (int i = 1; i < planes; ++i)
        if (in.stride[i] < w / 2 || out.stride[i] < w / 2) return mir::kShortStride;
    mirrorRow_(in.plane[0], out.plane[0], w, h, in.stride[0], out.stride[0]);
    for (int i = 1; i < planes; ++i) mirrorRow_(in.plane[i], out.plane[i], w / 2, h / 2, in.stride[i], out.stride[i]);
    return 0;
}

}  // namespace ns_vpp
