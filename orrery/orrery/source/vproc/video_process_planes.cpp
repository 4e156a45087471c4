// CVideoProcess: conversions into I420, colour adaption, rotation, mirror,
// placing pictures with their own alpha, and the region-to-I420 buffer.
#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/video_layout.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

// Ids passed to Process. The members below also store them in last_algorithm_, so the object
// remembers which algorithm was started last.
constexpr int32_t kAlgoColorConvert = 1;
constexpr int32_t kAlgoRotate = 2;
constexpr int32_t kAlgoBlend = 7;
constexpr int32_t kAlgoAdaption = 13;
constexpr int32_t kAlgoMirror = 21;
constexpr int32_t kAlgoMatte = 24;
// Both parameters belong to algorithm 13, which is 0x0D; the second id adds a high byte to tell
// the two apart.
constexpr int32_t kParamAdaptionMode = 0x0D;
constexpr int32_t kParamAdaptionOption = 0x0100000D;
// Selectors for Adapt, not values for the library. The setters chosen by them hold the numbers
// that are actually sent.
constexpr int32_t kAdaptMode0 = 0, kAdaptMode1 = 1, kAdaptOption = 2;

// The placement block that travels as the extension of a blended or matted
// picture: 64-bit zero, then x, y, width, height of the destination rectangle.
struct Placement {
    // The size is 8 + 4 * 4 = 24 bytes, as the assertion pins. The struct is passed as raw memory,
    // so the field order is part of the contract.
    uint64_t zero = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
};
static_assert(sizeof(Placement) == 24);

}  // namespace

// Common end of the converters below: they describe their source, and this method sets the mode,
// describes the I420 destination and runs the conversion. A mode set here stays in force, so a
// later call that passes null runs with it.
bool CVideoProcess::ConvertIntoI420(const rvcVppPicDesc& in, const int32_t* mode, uint8_t* dst_y, uint8_t* dst_u,
                                    uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                                    uint32_t height) {
    if (!EnsureVpp()) return false;
    // Without a mode the conversion runs with the mode last set.
    if (mode != nullptr && !SetColorMode(*mode)) return false;
    rvcVppPicDesc out;
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    // Stored before the run, so the value names the last algorithm attempted even if Process
    // fails. A failure in EnsureVpp or SetColorMode leaves it untouched.
    last_algorithm_ = kAlgoColorConvert;
    return Vpp()->Process(kAlgoColorConvert, &in, &out) == 0;
}

bool CVideoProcess::ConvertColor_500_700(const uint8_t* src, int32_t src_stride, uint8_t* dst_y, uint8_t* dst_u,
                                         uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                         uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_YUYV);
    // The source is already YUV, so no mode is passed and the current one is kept. The stride goes
    // through signed, which leaves room for sources read from the last row upwards.
    return ConvertIntoI420(in, nullptr, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertColor_300_500(const uint8_t* src, int32_t src_stride, uint8_t* dst_y, uint8_t* dst_u,
                                         uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                         uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_UYVY);
    return ConvertIntoI420(in, nullptr, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

// The RGB converters differ in the pixel format they declare. They take the mode by value and pass
// its address, which is how ConvertIntoI420 tells a mode of 0 from no mode.
bool CVideoProcess::ConvertColor_500_A(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                       uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                       uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_BGR888);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertColor_500_B(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                       uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                       uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_RGB888);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertColor_500_C(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                       uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                       uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_BGRA);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertRGBAToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                      uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                      uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_RGBA);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertNV21ToI420(const uint8_t* src_y, const uint8_t* src_vu, int32_t src_stride,
                                      uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                      int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    // One stride describes both planes: a chroma row holds half as many samples pairs as luma has
    // pixels, two bytes each, so it is as long as a luma row.
    semi_planar(in, src_y, src_vu, src_stride, width, height, ns_util::VIDEOFMT_NV21);
    return ConvertIntoI420(in, nullptr, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertI444ToI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                      int32_t src_stride, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                      int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    // In 4:4:4 the chroma planes have full resolution, so a single stride serves the three source
    // planes, while the I420 destination needs separate luma and chroma strides.
    three_planes(in, src_y, src_u, src_v, src_stride, width, height, ns_util::VIDEOFMT_I444);
    return ConvertIntoI420(in, nullptr, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

bool CVideoProcess::SetColorAdaptionMode0() {
    int32_t value = 0;
    return EnsureVpp() && Vpp()->SetParam(kParamAdaptionMode, &value) == 0;
}

bool CVideoProcess::SetColorAdaptionMode1() {
    int32_t value = 1;
    return EnsureVpp() && Vpp()->SetParam(kParamAdaptionMode, &value) == 0;
}

bool CVideoProcess::SetColorAdaptionOption() {
    // This parameter is sent as two integers, unlike the single integer of the two modes above, so
    // the array must keep both elements.
    int32_t values[2] = {2, 0};
    return EnsureVpp() && Vpp()->SetParam(kParamAdaptionOption, values) == 0;
}

// Sets the parameter that belongs to the chosen variant, then runs algorithm 13. The variants
// share that algorithm, so the setting is sent again before every run instead of relying on what
// an earlier call left behind.
bool CVideoProcess::Adapt(int32_t which, const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    if (!EnsureVpp()) return false;
    // A selector other than kAdaptMode0 or kAdaptMode1 ends up in the option branch, so a new
    // selector needs its own case here.
    const bool set = which == kAdaptMode0   ? SetColorAdaptionMode0()
                     : which == kAdaptMode1 ? SetColorAdaptionMode1()
                                            : SetColorAdaptionOption();
    if (!set) return false;
    last_algorithm_ = kAlgoAdaption;
    return Vpp()->Process(kAlgoAdaption, &in, &out) == 0;
}

bool CVideoProcess::AdaptColor_500(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                   int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                                   uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                                   uint32_t height) {
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, width, height);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    return Adapt(kAdaptMode0, in, out);
}

bool CVideoProcess::AdaptColor_500_B(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                     int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                                     uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width,
                                     uint32_t height) {
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, width, height);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
    return Adapt(kAdaptMode1, in, out);
}

bool CVideoProcess::AdaptColor_800(const uint8_t* src_y, const uint8_t* src_uv, int32_t src_stride, uint8_t* dst_y,
                                   uint8_t* dst_uv, int32_t dst_stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    semi_planar(in, src_y, src_uv, src_stride, width, height, ns_util::VIDEOFMT_NV12);
    // Input and output are both NV12 of the same size; the adaption changes the samples but not
    // the layout.
    semi_planar(out, dst_y, dst_uv, dst_stride, width, height, ns_util::VIDEOFMT_NV12);
    return Adapt(kAdaptOption, in, out);
}

bool CVideoProcess::AdaptColor_700(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                   uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_YUYV);
    packed(out, dst, dst_stride, width, height, ns_util::VIDEOFMT_YUYV);
    return Adapt(kAdaptOption, in, out);
}

// The angle is a setting of the library object, not an argument of Process, so it has to be set
// before the run. If it is refused, nothing is run and last_algorithm_ keeps its value.
bool CVideoProcess::RunRotation(int32_t degrees, const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    if (!EnsureVpp() || !SetRotateAngle(degrees)) return false;
    last_algorithm_ = kAlgoRotate;
    return Vpp()->Process(kAlgoRotate, &in, &out) == 0;
}

bool CVideoProcess::Process2_500(int32_t degrees, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                 int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                 uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                 int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                 uint32_t dst_height) {
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height);
    // The destination size comes from the caller and nothing here swaps the sides. For a quarter
    // turn of a 1280x720 picture the caller passes 720x1280.
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    return RunRotation(degrees, in, out);
}

// Rotates a picture with a fourth plane in two runs: the I420 planes first, then the extra plane
// as a picture of its own. If the second run fails, the result is false although the I420
// destination has already been written.
bool CVideoProcess::Process2_D00(int32_t degrees, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                 const uint8_t* src_plane, int32_t src_stride_y, int32_t src_stride_uv,
                                 uint32_t src_width, uint32_t src_height, uint8_t* dst_y, uint8_t* dst_u,
                                 uint8_t* dst_v, uint8_t* dst_plane, int32_t dst_stride_y, int32_t dst_stride_uv,
                                 uint32_t dst_width, uint32_t dst_height) {
    if (!Process2_500(degrees, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, dst_y, dst_u,
                      dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height)) {
        return false;
    }
    rvcVppPicDesc in, out;
    // The extra plane has the full picture size and uses the luma stride, so both buffers must be
    // laid out with the same row length as Y.
    single_plane(in, src_plane, src_stride_y, src_width, src_height);
    single_plane(out, dst_plane, dst_stride_y, dst_width, dst_height);
    return RunRotation(degrees, in, out);
}

bool CVideoProcess::RotateRGBPlanar(int32_t degrees, const uint8_t* src0, const uint8_t* src1, const uint8_t* src2,
                                    int32_t src_stride, uint32_t src_width, uint32_t src_height, uint8_t* dst0,
                                    uint8_t* dst1, uint8_t* dst2, int32_t dst_stride, uint32_t dst_width,
                                    uint32_t dst_height) {
    rvcVppPicDesc in, out;
    three_planes(in, src0, src1, src2, src_stride, src_width, src_height, ns_util::VIDEOFMT_RGB_PLANAR);
    three_planes(out, dst0, dst1, dst2, dst_stride, dst_width, dst_height, ns_util::VIDEOFMT_RGB_PLANAR);
    return RunRotation(degrees, in, out);
}

// The size array holds width, then height. Mirroring keeps the dimensions, so one size describes
// both pictures.
bool CVideoProcess::Mirror_500(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                               int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y, uint8_t* dst_u,
                               uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, const uint32_t size[2]) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, size[0], size[1]);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size[0], size[1]);
    last_algorithm_ = kAlgoMirror;
    return Vpp()->Process(kAlgoMirror, &in, &out) == 0;
}

// Works in two runs like Process2_D00, so a false result can come after the I420 planes were
// already mirrored.
bool CVideoProcess::Mirror_D00(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                               const uint8_t* src_plane, int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y,
                               uint8_t* dst_u, uint8_t* dst_v, uint8_t* dst_plane, int32_t dst_stride_y,
                               int32_t dst_stride_uv, const uint32_t size[2]) {
    if (!Mirror_500(src_y, src_u, src_v, src_stride_y, src_stride_uv, dst_y, dst_u, dst_v, dst_stride_y,
                    dst_stride_uv, size)) {
        return false;
    }
    rvcVppPicDesc in, out;
    single_plane(in, src_plane, src_stride_y, size[0], size[1]);
    single_plane(out, dst_plane, dst_stride_y, size[0], size[1]);
    // Mirror_500 has succeeded by now, so the library object exists and last_algorithm_ already
    // holds the mirror id; neither step is repeated.
    return Vpp()->Process(kAlgoMirror, &in, &out) == 0;
}

// Shared body of blending and matting. The rectangle is given by two corners, x1 and y1 being
// exclusive, and reaches the library as an extension of the input picture. No check is made that
// the corners are ordered or lie inside the destination.
bool CVideoProcess::PlaceXYUV(int32_t algorithm, bool crop_to_rect, const uint8_t* src_y, const uint8_t* src_u,
                              const uint8_t* src_v, int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                              uint32_t src_height, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t* dst_y,
                              uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                              uint32_t dst_width, uint32_t dst_height) {
    if (!EnsureVpp()) return false;
    Placement place;
    // Corners become origin and size: (100, 50) to (420, 230) gives x 100, y 50, width 320 and
    // height 180.
    place.x = x0, place.y = y0, place.width = x1 - x0, place.height = y1 - y0;
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height);
    // The helper described plain I420, so format and first plane size are overwritten afterwards;
    // calling it later would undo both.
    in.format = ns_util::VIDEOFMT_xYUV;
    // The first plane is declared with twice the luma bytes: stride 640 and height 360 give 2 *
    // 640 * 360 = 460800. The product is formed unsigned, then cast to the signed field.
    in.planeSize[0] = static_cast<int32_t>(2 * static_cast<uint32_t>(src_stride_y) * src_height);
    if (crop_to_rect) {
        // With cropping, the same rectangle also selects the part of the source, so source and
        // destination use the same coordinates. Without it the crop stays as the helper left it.
        in.cropX = x0, in.cropY = y0, in.cropWidth = place.width, in.cropHeight = place.height;
    }
    // The block is a local, which is enough because the descriptor pointing to it does not outlive
    // this call either.
    in.ext = &place;
    in.extSize = sizeof(place);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    last_algorithm_ = algorithm;
    return Vpp()->Process(algorithm, &in, &out) == 0;
}

bool CVideoProcess::BlendXYUVToI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                    int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                    uint32_t src_height, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                    uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                    int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height) {
    return PlaceXYUV(kAlgoBlend, false, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, x0,
                     y0, x1, y1, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

bool CVideoProcess::MatteXYUVToI420(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                    int32_t src_stride_y, int32_t src_stride_uv, uint32_t src_width,
                                    uint32_t src_height, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                    uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                    int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height) {
    return PlaceXYUV(kAlgoMatte, true, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_width, src_height, x0,
                     y0, x1, y1, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// Hands back an I420 or YV12 source with an added reference, or converts the region into a new,
// tightly packed I420 buffer. The outputs are written after the last step that can fail, so on
// false they are unchanged. On true the caller owns one reference to the returned buffer in both
// cases.
bool CVideoProcess::ConvertToI420Buffer(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, int32_t format,
                                        int32_t range, const uint32_t size[2], const OrreryRect* rect,
                                        IMemoryBuffer** out_buffer, int32_t* out_format, int32_t* out_range,
                                        uint32_t out_size[2], OrreryRect* out_rect) {
    if (source == nullptr || size == nullptr || rect == nullptr || out_buffer == nullptr || out_format == nullptr ||
        out_range == nullptr || out_size == nullptr || out_rect == nullptr) {
        return false;
    }
    if (format == kFormatI420 || format == kFormatYV12) {
        // No copy is made here, so the result shares its memory with the source. The reference
        // added matches the one a new buffer would carry, which lets callers release both alike.
        source->AddRef();
        *out_buffer = source;
        *out_format = format;
        *out_range = range;
        // The full size and the rectangle are passed on as they came: the region is not cut out,
        // and the rectangle is not checked on this path. The allocator may be null here.
        out_size[0] = size[0], out_size[1] = size[1];
        *out_rect = *rect;
        return true;
    }
    // The range test relies on the numeric order of the format constants, with YUY2 as the lowest
    // and NV21 as the highest accepted here.
    if (allocator == nullptr || format < kFormatYUY2 || format > kFormatNV21) return false;
    // The region must lie inside the picture, and the source must hold the
    // whole picture; subsampled chroma starts at an even sample.
    const uint32_t W = size[0], H = size[1];
    // The casts come before the sign checks below; a negative coordinate turns into a huge number
    // here, but the checks reject it before it is used as an offset.
    const auto x = static_cast<uint32_t>(rect->x), y = static_cast<uint32_t>(rect->y);
    // Width and height are rounded down to even for the halved chroma planes: 101 becomes 100, and
    // 1 becomes 0, which is then refused.
    const uint32_t w = static_cast<uint32_t>(rect->width) & ~1u, h = static_cast<uint32_t>(rect->height) & ~1u;
    // The bounds are tested with the sizes before rounding, so a region of width 101 must fit with
    // all 101 pixels. The sums are 64-bit so that they cannot wrap around.
    if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 || w == 0 || h == 0 ||
        uint64_t{x} + static_cast<uint32_t>(rect->width) > W || uint64_t{y} + static_cast<uint32_t>(rect->height) > H) {
        return false;
    }
    // For 4:2:2 an odd x would start in the middle of a pixel pair. 4:2:0 also shares chroma
    // between rows, so y must be even too, and W and H must be even for the chroma offset below.
    // RGB regions may start anywhere.
    if ((IsVideoFormat422(format) && (x & 1)) || (IsVideoFormat420(format) && ((x | y | W | H) & 1))) return false;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The length is compared with the whole picture, not just the region, because the offsets
    // below are computed from the full rows and height.
    if (Failed(source->GetData(&data)) || Failed(source->GetLength(&length)) || data == nullptr ||
        length < VideoPictureBytes(format, W, H)) {
        return false;
    }
    // Both sides are even, so the area is a multiple of 4 and the divisions by 2 and 4 below are
    // exact. It is kept in 64 bits because the product can exceed 32 bits; the next check limits
    // the total to what Alloc and SetLength accept.
    const uint64_t area = uint64_t{w} * h;
    if (area * 3 / 2 > UINT32_MAX) return false;
    // Holds the new buffer during the conversion, so the early returns below release it without
    // further code.
    com_ptr<IMemoryBuffer> made;
    uint8_t* out = nullptr;
    // The length is set to the full I420 size before the samples are written, so the buffer
    // already reports it when it is handed out.
    if (Failed(allocator->Alloc(static_cast<uint32_t>(area * 3 / 2), made.put())) || !made ||
        Failed(made->GetData(&out)) || out == nullptr || Failed(made->SetLength(static_cast<uint32_t>(area * 3 / 2)))) {
        return false;
    }
    // The planes follow each other without gaps. For 1280x720 the area is 921600, so U starts at
    // 921600, V at 1152000, and the total is 1382400 bytes.
    uint8_t *dy = out, *du = out + area, *dv = out + area + area / 4;
    const auto sy = static_cast<int32_t>(w), suv = static_cast<int32_t>(w / 2);
    const uint64_t row = VideoRowBytes(format, W);
    // Bytes per pixel in the first plane, used for the horizontal offset. The 3-byte case relies
    // on the 24-bit formats being numbered without others between them; NV12 and NV21 fall to 1,
    // their luma sample size.
    const uint64_t pixel = format == kFormatYUY2 || format == kFormatUYVY ? 2
                           : format >= kFormatBGR24 && format <= kFormatRGB24BottomUp ? 3
                           : format == kFormatRGBA32 || format == kFormatBGRA32 ? 4
                                                                                    : 1;
    // The first pixel of the region; bottom-up pictures are read from their
    // stored last row upwards.
    int64_t stride = static_cast<int64_t>(row);
    const uint8_t* first = data + uint64_t{y} * row + uint64_t{x} * pixel;
    if (IsVideoFormatBottomUp(format)) {
        // Row y counted from the top is stored at H - 1 - y: with H 480, y 0 is stored row 479 and
        // y 10 is row 469. The negative stride then walks towards the start of the buffer.
        first = data + uint64_t{H - 1 - y} * row + uint64_t{x} * pixel;
        stride = -stride;
    }
    // The converters take a 32-bit stride, so a longer row is refused before the cast can cut it.
    if (stride > INT32_MAX || stride < INT32_MIN) return false;
    const auto s = static_cast<int32_t>(stride);
    // RGB samples are converted for video range, the range the result reports.
    constexpr int32_t kVideoRangeMode = 1;
    bool done = false;
    // YUV sources keep the range they came with, as their conversion sets no mode; the RGB cases
    // replace it with 0.
    int32_t result_range = range;
    switch (format) {
        case kFormatYUY2: done = ConvertColor_500_700(first, s, dy, du, dv, sy, suv, w, h); break;
        case kFormatUYVY: done = ConvertColor_300_500(first, s, dy, du, dv, sy, suv, w, h); break;
        // Both row orders share one converter, since the start pointer and the sign of the stride
        // already account for the difference.
        case kFormatBGR24:
        case kFormatBGR24BottomUp:
            done = ConvertColor_500_A(first, s, kVideoRangeMode, dy, du, dv, sy, suv, w, h);
            result_range = 0;
            break;
        case kFormatRGB24:
        case kFormatRGB24BottomUp:
            done = ConvertColor_500_B(first, s, kVideoRangeMode, dy, du, dv, sy, suv, w, h);
            result_range = 0;
            break;
        case kFormatRGBA32:
            done = ConvertRGBAToI420(first, s, kVideoRangeMode, dy, du, dv, sy, suv, w, h);
            result_range = 0;
            break;
        case kFormatBGRA32:
            done = ConvertColor_500_C(first, s, kVideoRangeMode, dy, du, dv, sy, suv, w, h);
            result_range = 0;
            break;
        case kFormatNV12:
        case kFormatNV21: {
            // The chroma plane follows W * H luma bytes and has one row for two picture rows. x is
            // added unhalved because a pair takes two bytes for two pixels. With W 640, H 480, x
            // 10 and y 20 the offset is 307200 + 10 * 640 + 10 = 313610.
            const uint8_t* chroma = data + uint64_t{W} * H + uint64_t{y / 2} * W + x;
            done = format == kFormatNV12 ? ConvertColor_500_800(first, chroma, s, dy, du, dv, sy, suv, w, h)
                                         : ConvertNV21ToI420(first, chroma, s, dy, du, dv, sy, suv, w, h);
            break;
        }
        default: return false;
    }
    if (!done) return false;
    *out_buffer = made.detach();
    *out_format = kFormatI420;
    *out_range = result_range;
    // The reported size is the rounded region, not the source picture, and the rectangle starts at
    // 0, 0 because the region has been cut out. A caller must not apply the old offset again.
    out_size[0] = w, out_size[1] = h;
    out_rect->Set(0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h));
    return true;
}

}  // namespace Orrery
