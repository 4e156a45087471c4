// The members of CVideoProcess that run the special method (algorithm 26):
// crop to fill, alpha compositing, fitting with bars, face remapping, colour
// conversion of one colour, un-premultiplying and the overlay.
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

constexpr int32_t kSpecial = 26;
// The operation goes in the top byte and the algorithm in the low one: Packed(0x0E) gives
// 0x0E00001A, 0x1A being 26. The shift is done unsigned so that an id above 0x7F would not
// overflow a signed integer.
constexpr int32_t Packed(int32_t id) { return static_cast<int32_t>((static_cast<uint32_t>(id) << 24) | kSpecial); }

constexpr int32_t kCropToFill = Packed(0x0E);
constexpr int32_t kAlphaComposite = Packed(0x0F);
constexpr int32_t kFitWithBars = Packed(0x11);
constexpr int32_t kColourToYUV = Packed(0x12);
constexpr int32_t kRemapFaces = Packed(0x14);
constexpr int32_t kUnpremultiply = Packed(0x1D);
constexpr int32_t kOverlayRotation = Packed(0x15);
constexpr int32_t kOverlayPicture = Packed(0x16);
constexpr int32_t kOverlayStyle = Packed(0x17);
constexpr int32_t kOverlayApply = Packed(0x18);
constexpr uint32_t kSmallSide = 16;

}  // namespace

// The special method reads its second block through a pointer to it.
bool CVideoProcess::RunSpecial(int32_t operation, void* in, void* out) {
    if (!EnsureVpp()) return false;
    // The input block is passed directly but the output block one level deeper: Control gets the
    // address of this local, which exists only until RunSpecial returns.
    void* second = out;
    return vpp_->Control(operation, in, &second) == 0;
}

// Describes both pictures as I420 and runs the operation once. Sizes are width then height, and
// source and destination each have their own, so the two may differ in size and shape.
bool CVideoProcess::Special0E_500(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                  int32_t src_stride_y, int32_t src_stride_uv, const uint32_t src_size[2],
                                  uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                  int32_t dst_stride_uv, const uint32_t dst_size[2]) {
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, src_size[0], src_size[1]);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_size[0], dst_size[1]);
    return RunSpecial(kCropToFill, &in, &out);
}

// Handles a picture with a fourth plane in two runs of the same operation: the three I420 planes
// first, then the extra plane alone. False from the second run comes after the first has already
// succeeded, so the destination's colour planes may then be new while its extra plane is not.
bool CVideoProcess::Special0E_D00(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                  const uint8_t* src_plane, int32_t src_stride_y, int32_t src_stride_uv,
                                  const uint32_t src_size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                  uint8_t* dst_plane, int32_t dst_stride_y, int32_t dst_stride_uv,
                                  const uint32_t dst_size[2]) {
    if (!Special0E_500(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_size, dst_y, dst_u, dst_v, dst_stride_y,
                       dst_stride_uv, dst_size)) {
        return false;
    }
    rvcVppPicDesc in, out;
    // The extra plane has no stride of its own: it is read with the luma stride and at full luma
    // size, and the destination plane below follows the same rule.
    single_plane(in, src_plane, src_stride_y, src_size[0], src_size[1]);
    single_plane(out, dst_plane, dst_stride_y, dst_size[0], dst_size[1]);
    return RunSpecial(kCropToFill, &in, &out);
}

// Blends a foreground over a background through a mask. All pictures share one size; only the
// strides differ between foreground, background and destination.
bool CVideoProcess::Special0F_500(const uint8_t* fg_y, const uint8_t* fg_u, const uint8_t* fg_v, const uint8_t* mask,
                                  int32_t stride_y, int32_t stride_uv, const uint8_t* bg_y, const uint8_t* bg_u,
                                  const uint8_t* bg_v, int32_t bg_stride_y, int32_t bg_stride_uv, uint8_t* dst_y,
                                  uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                  const uint32_t size[2]) {
    // The operation receives a pointer to the first of three consecutive descriptors, so their
    // order is part of the call: foreground, mask, background.
    rvcVppPicDesc three[3], out;
    i420(three[0], fg_y, fg_u, fg_v, stride_y, stride_uv, size[0], size[1]);
    // The mask is laid out like the foreground's luma plane, one byte per pixel position at the
    // same stride, so a mask with another stride has to be copied first.
    single_plane(three[1], mask, stride_y, size[0], size[1]);
    i420(three[2], bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv, size[0], size[1]);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size[0], size[1]);
    return RunSpecial(kAlphaComposite, three, &out);
}

// Runs the compositing with the background planes as both third input and output. The result
// replaces the background in place, so a caller that still needs the old background must keep a
// copy; the return value is that of the compositing run.
bool CVideoProcess::IsReady(const uint8_t* fg_y, const uint8_t* fg_u, const uint8_t* fg_v, const uint8_t* mask,
                            int32_t stride_y, int32_t stride_uv, uint8_t* bg_y, uint8_t* bg_u, uint8_t* bg_v,
                            int32_t bg_stride_y, int32_t bg_stride_uv, const uint32_t size[2]) {
    return Special0F_500(fg_y, fg_u, fg_v, mask, stride_y, stride_uv, bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv,
                         bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv, size);
}

bool CVideoProcess::Special11_D00(const uint8_t* src, int32_t src_stride, const uint32_t src_size[2], uint8_t* dst,
                                  int32_t dst_stride, const uint32_t dst_size[2]) {
    rvcVppPicDesc in, out;
    single_plane(in, src, src_stride, src_size[0], src_size[1]);
    single_plane(out, dst, dst_stride, dst_size[0], dst_size[1]);
    return RunSpecial(kFitWithBars, &in, &out);
}

// Passes the face list and three groups of four integers to the library, which works on the list
// in place. Both list pointers must cover kFaceListSize bytes.
bool CVideoProcess::Special14(const uint8_t* src_list, uint8_t* dst_list, const int32_t a[4], const int32_t b[4],
                              const int32_t c[4]) {
    // The run works on a local copy, so dst_list stays untouched on failure, and src_list and
    // dst_list may be the same buffer.
    uint8_t list[kFaceListSize];
    std::memcpy(list, src_list, sizeof list);
    // The groups are packed back to back into 48 bytes: a fills integers 0 to 3, b 4 to 7 and c 8
    // to 11.
    int32_t records[12];
    std::memcpy(records, a, 16);
    std::memcpy(records + 4, b, 16);
    std::memcpy(records + 8, c, 16);
    if (!RunSpecial(kRemapFaces, records, list)) return false;
    std::memcpy(dst_list, list, sizeof list);
    return true;
}

// Converts one colour through the library. The unnamed integer is ignored, and the three outputs
// are written only after the run succeeds.
bool CVideoProcess::ConvertColorToYUV(uint8_t c0, uint8_t c1, uint8_t c2, int32_t, uint8_t* out0, uint8_t* out1,
                                      uint8_t* out2) {
    uint8_t colour[3] = {c0, c1, c2};
    uint8_t result[3] = {0, 0, 0};
    if (!RunSpecial(kColourToYUV, colour, result)) return false;
    *out0 = result[0];
    *out1 = result[1];
    *out2 = result[2];
    return true;
}

// Only the colour goes through the conversion; alpha is passed on unchanged. On failure none of
// the four outputs is written.
bool CVideoProcess::ConvertColorToYUVA(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t alpha, int32_t reserved,
                                       uint8_t* out0, uint8_t* out1, uint8_t* out2, uint8_t* out_alpha) {
    if (!ConvertColorToYUV(c0, c1, c2, reserved, out0, out1, out2)) return false;
    *out_alpha = alpha;
    return true;
}

// Chooses between a plain routine for small pictures and the library for the rest.
bool CVideoProcess::Unpremultiply(int32_t in_format, int32_t out_format, const uint8_t* src, int32_t src_stride,
                                  uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    // One short side is enough to take this path: 200 by 15 goes here, 16 by 16 goes to the
    // library. It needs no library interface, reports success unconditionally and does not look at
    // the two formats. A zero width or height ends up here too.
    if (width < kSmallSide || height < kSmallSide) {
        UnpremultiplyAlpha32(src, src_stride, dst, dst_stride, width, height);
        return true;
    }
    rvcVppPicDesc in, out;
    packed(in, src, src_stride, width, height, in_format);
    packed(out, dst, dst_stride, width, height, out_format);
    return RunSpecial(kUnpremultiply, &in, &out);
}

bool CVideoProcess::UnpremultiplyBGRA(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                      uint32_t width, uint32_t height) {
    return Unpremultiply(ns_util::VIDEOFMT_PBGRA, ns_util::VIDEOFMT_BGRA, src, src_stride, dst, dst_stride, width,
                         height);
}

bool CVideoProcess::UnpremultiplyRGBA(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                                      uint32_t width, uint32_t height) {
    return Unpremultiply(ns_util::VIDEOFMT_PRGBA, ns_util::VIDEOFMT_RGBA, src, src_stride, dst, dst_stride, width,
                         height);
}

// Hands over the overlay picture as a parameter; the picture it is drawn on is named later, in
// ApplyOverlay. Both use the same interface object, so the parameter has to be set again if that
// object is replaced.
bool CVideoProcess::SetOverlayPicture(int32_t format, const uint8_t* pixels, int32_t stride, const uint32_t size[2]) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc d;
    packed(d, pixels, stride, size[0], size[1], format);
    return vpp_->SetParam(kOverlayPicture, &d) == 0;
}

bool CVideoProcess::SetOverlayPicture_A(const uint8_t* pixels, int32_t stride, const uint32_t size[2]) {
    return SetOverlayPicture(ns_util::VIDEOFMT_RGBA, pixels, stride, size);
}

bool CVideoProcess::SetOverlayPicture_5(const uint8_t* pixels, int32_t stride, const uint32_t size[2]) {
    return SetOverlayPicture(ns_util::VIDEOFMT_BGRA, pixels, stride, size);
}

bool CVideoProcess::SetOverlayStyle(float s0, float s1, float s2, float s3) {
    if (!EnsureVpp()) return false;
    float style[4] = {s0, s1, s2, s3};
    return vpp_->SetParam(kOverlayStyle, style) == 0;
}

// Draws on the caller's I420 picture. The rotation is sent on every call, while picture and style
// come from the earlier setters.
bool CVideoProcess::ApplyOverlay(int32_t degrees, uint8_t* y, uint8_t* u, uint8_t* v, int32_t stride_y,
                                 int32_t stride_uv, const uint32_t size[2]) {
    // RunSpecial makes this check as well, but the rotation parameter below already needs vpp_.
    if (!EnsureVpp()) return false;
    int32_t code = RotationCode(degrees);
    if (vpp_->SetParam(kOverlayRotation, &code) != 0) return false;
    rvcVppPicDesc d;
    i420(d, y, u, v, stride_y, stride_uv, size[0], size[1]);
    // The same descriptor is input and output, so the overlay is drawn in place.
    return RunSpecial(kOverlayApply, &d, &d);
}

}  // namespace Orrery
