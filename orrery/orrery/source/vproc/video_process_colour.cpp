// The colour-conversion set of the image-processing base beyond the
// conversions the graph's own elements use most: every pairing of the
// library's colour converter (algorithm 1) that the base offers, the RGB
// scalers (algorithm 5) and chroma up-sampling (algorithm 12).
#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {
// The members below that call Process themselves pass one of these numbers as its first argument
// and store the same number in last_algorithm_ just before the call. The chroma number does a
// second job as the parameter id in GetChromaUpsampleInfo.
constexpr int32_t kAlgoColorConvert = 1;
constexpr int32_t kAlgoCubic = 5;
constexpr int32_t kAlgoChromaUpsample = 12;
}  // namespace

// Runs one conversion between two descriptions that the caller has already filled in. The mode is
// a pointer so that it can be absent: members that take a colour mode pass the address of their
// argument, which is never null, while those under "without a colour mode" pass nullptr and no
// mode is sent on their behalf. Both paths end in the same Process call, so a change here reaches
// each member that builds its own pair of descriptions.
bool CVideoProcess::ConvertDescs(const int32_t* mode, const rvcVppPicDesc& in, const rvcVppPicDesc& out) {
    // This has to come first, because vpp_ is dereferenced below without a null test of its own.
    if (!EnsureVpp()) return false;
    // The mode is a setting made ahead of the conversion and not an argument of Process, so it
    // must be in place before the picture is handed over. If the setting is refused the member
    // stops here, and the picture is not converted under some other mode.
    if (mode != nullptr && !SetColorMode(*mode)) return false;
    // Stored before the outcome is known: a conversion that Process refuses still leaves 1 here,
    // while a failure in either check above returns before this store.
    last_algorithm_ = kAlgoColorConvert;
    // Process reports success as 0, so the comparison turns its code into the bool that callers
    // expect; the code itself is not kept.
    return vpp_->Process(kAlgoColorConvert, &in, &out) == 0;
}

// ---- into I420

bool CVideoProcess::ConvertRGBA4444ToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                          uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                          int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    // The 16-bit source is described as one packed plane. With four bits for each of four channels
    // a pixel takes two bytes, so a row of 640 pixels needs 1280 bytes before any padding.
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_RGBA4444);
    // The destination is passed as loose plane pointers and strides, with one stride for luma and
    // one shared by both chroma planes. The address of the local mode is enough, since it stays
    // valid until this call returns.
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

// Follows the same path as the RGBA4444 member. Both sources have two bytes to a pixel, so a wrong
// format tag would not show up as a wrong row length, only as wrong colours.
bool CVideoProcess::ConvertRGB565ToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                        uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                        uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_RGB565);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

// Here a pixel takes four bytes, so a row of 640 pixels needs 2560 bytes. The format tag is what
// tells the library where alpha sits among the four; the pixels are not reordered here.
bool CVideoProcess::ConvertARGBToI420(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                      uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                      uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_ARGB);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

// The three source planes share one stride, so a caller whose planes have different row lengths
// cannot use this member. The planes go into the description in the order given, and that order
// decides which plane is read as which colour.
bool CVideoProcess::ConvertRGBPlanarToI420(const uint8_t* src0, const uint8_t* src1, const uint8_t* src2,
                                           int32_t src_stride, int32_t mode, uint8_t* dst_y, uint8_t* dst_u,
                                           uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                           uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    three_planes(in, src0, src1, src2, src_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height);
}

// ---- out of I444

bool CVideoProcess::ConvertI444ToBGR888(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                        uint32_t height) {
    // The single stride is passed twice because I444 does not subsample chroma: for a picture 640
    // pixels wide the luma, U and V rows are each 640 samples long. ConvertToPacked takes separate
    // luma and chroma strides to serve the subsampled formats as well.
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I444, y, u, v, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR888, width, height);
}

// The mode comes first in the members that convert out of YUV, but after the source stride in
// those that convert into I420. Both are int32_t, so swapping mode and a stride compiles without
// complaint.
bool CVideoProcess::ConvertI444ToBGR555(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                        uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I444, y, u, v, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR555, width, height);
}

// BGR565 and BGR555 both fill two bytes per pixel, so the same buffer and stride fit either; they
// differ in the bits given to green, six here against five in the 555 form.
bool CVideoProcess::ConvertI444ToBGR565(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                        uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I444, y, u, v, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR565, width, height);
}

// The destination needs four bytes per pixel here, against three for BGR888: 2560 bytes rather
// than 1920 for a row of 640.
bool CVideoProcess::ConvertI444ToRGBA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      int32_t stride, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                      uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I444, y, u, v, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_RGBA, width, height);
}

// ---- out of I420

bool CVideoProcess::ConvertI420ToBGR888(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride,
                                        uint32_t width, uint32_t height) {
    // I420 halves chroma in both directions, so luma and chroma strides are passed separately. For
    // a 640 by 480 picture, U and V are 320 by 240 each, and the width and height given here are
    // still those of the luma plane.
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I420, y, u, v, stride_y, stride_uv, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR888, width, height);
}

bool CVideoProcess::ConvertI420ToBGR555(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride,
                                        uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I420, y, u, v, stride_y, stride_uv, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR555, width, height);
}

bool CVideoProcess::ConvertI420ToBGR565(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride,
                                        uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I420, y, u, v, stride_y, stride_uv, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR565, width, height);
}

// Differs from the BGR888 member in the destination tag alone. The row size is the same three
// bytes per pixel, so mixing up the two gives a picture with red and blue exchanged and no error.
bool CVideoProcess::ConvertI420ToRGB888(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                        int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride,
                                        uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I420, y, u, v, stride_y, stride_uv, dst, dst_stride,
                           ns_util::VIDEOFMT_RGB888, width, height);
}

bool CVideoProcess::ConvertI420ToRGBA(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                      int32_t stride_y, int32_t stride_uv, uint8_t* dst, int32_t dst_stride,
                                      uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_I420, y, u, v, stride_y, stride_uv, dst, dst_stride,
                           ns_util::VIDEOFMT_RGBA, width, height);
}

// ConvertToPacked accepts a single destination pointer, so the planar outputs cannot go through
// it. This member and the other planar ones fill both descriptions themselves and call
// ConvertDescs, which does the work of readying the library and setting the mode.
bool CVideoProcess::ConvertI420ToRGBPlanar(int32_t mode, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                           int32_t stride_y, int32_t stride_uv, uint8_t* dst0, uint8_t* dst1,
                                           uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    i420(in, y, u, v, stride_y, stride_uv, width, height);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return ConvertDescs(&mode, in, out);
}

// ---- out of packed 4:2:2

bool CVideoProcess::ConvertYUYVToBGR888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    // A packed 4:2:2 picture has one plane, yet ConvertToPacked has parameters for three, so the
    // same pointer and stride are repeated in each place. Two pixels share four bytes, which makes
    // a row of 640 pixels 1280 bytes long.
    return ConvertToPacked(mode, ns_util::VIDEOFMT_YUYV, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR888, width, height);
}

bool CVideoProcess::ConvertYUYVToBGR555(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_YUYV, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR555, width, height);
}

bool CVideoProcess::ConvertYUYVToBGR565(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_YUYV, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR565, width, height);
}

bool CVideoProcess::ConvertYUYVToRGB888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_YUYV, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_RGB888, width, height);
}

// UYVY has the same row size as YUYV but puts chroma ahead of luma in each group of four bytes.
// The tag is the only thing that separates the two paths, so a wrong one swaps brightness and
// colour.
bool CVideoProcess::ConvertUYVYToBGR888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_UYVY, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR888, width, height);
}

bool CVideoProcess::ConvertUYVYToBGR555(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_UYVY, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR555, width, height);
}

bool CVideoProcess::ConvertUYVYToBGR565(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_UYVY, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR565, width, height);
}

bool CVideoProcess::ConvertUYVYToRGB888(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                        int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_UYVY, src, src, src, src_stride, src_stride, dst, dst_stride,
                           ns_util::VIDEOFMT_RGB888, width, height);
}

// With the source described through packed, no pointer has to be repeated as it is for
// ConvertToPacked. The three outputs share dst_stride, and each needs room for height rows of it.
bool CVideoProcess::ConvertYUYVToRGBPlanar(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst0,
                                           uint8_t* dst1, uint8_t* dst2, int32_t dst_stride, uint32_t width,
                                           uint32_t height) {
    rvcVppPicDesc in, out;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_YUYV);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return ConvertDescs(&mode, in, out);
}

// Keeps to the YUYV member step by step apart from the source tag; a change to how planar outputs
// are described has to be made in both.
bool CVideoProcess::ConvertUYVYToRGBPlanar(int32_t mode, const uint8_t* src, int32_t src_stride, uint8_t* dst0,
                                           uint8_t* dst1, uint8_t* dst2, int32_t dst_stride, uint32_t width,
                                           uint32_t height) {
    rvcVppPicDesc in, out;
    packed(in, src, src_stride, width, height, ns_util::VIDEOFMT_UYVY);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return ConvertDescs(&mode, in, out);
}

// ---- out of NV12 / NV21

bool CVideoProcess::ConvertNV12ToBGR888(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                        uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    // The interleaved chroma plane fills both chroma arguments. One stride serves luma and chroma
    // because halving the width and storing two samples per position cancel out: 640 luma bytes
    // per row against 320 UV pairs, again 640 bytes.
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV12, y, uv, uv, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR888, width, height);
}

bool CVideoProcess::ConvertNV12ToBGR555(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                        uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV12, y, uv, uv, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR555, width, height);
}

bool CVideoProcess::ConvertNV12ToBGR565(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                        uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV12, y, uv, uv, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGR565, width, height);
}

bool CVideoProcess::ConvertNV12ToRGB888(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                        uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV12, y, uv, uv, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_RGB888, width, height);
}

// NV21 stores V before U, the reverse of NV12. The pointer is passed unchanged, with no offset by
// a byte to swap the pair, so the order is conveyed by the NV21 tag alone.
bool CVideoProcess::ConvertNV21ToBGRA(int32_t mode, const uint8_t* y, const uint8_t* vu, int32_t stride,
                                      uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV21, y, vu, vu, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_BGRA, width, height);
}

bool CVideoProcess::ConvertNV21ToRGB888(int32_t mode, const uint8_t* y, const uint8_t* vu, int32_t stride,
                                        uint8_t* dst, int32_t dst_stride, uint32_t width, uint32_t height) {
    return ConvertToPacked(mode, ns_util::VIDEOFMT_NV21, y, vu, vu, stride, stride, dst, dst_stride,
                           ns_util::VIDEOFMT_RGB888, width, height);
}

// The source is described with semi_planar, which takes the chroma plane once, instead of the
// doubled pointer used for ConvertToPacked.
bool CVideoProcess::ConvertNV12ToRGBPlanar(int32_t mode, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                           uint8_t* dst0, uint8_t* dst1, uint8_t* dst2, int32_t dst_stride,
                                           uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    semi_planar(in, y, uv, stride, width, height, ns_util::VIDEOFMT_NV12);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return ConvertDescs(&mode, in, out);
}

// The tag must stay NV21 to match the vu plane; with NV12 the call has the same shape but U and V
// change places.
bool CVideoProcess::ConvertNV21ToRGBPlanar(int32_t mode, const uint8_t* y, const uint8_t* vu, int32_t stride,
                                           uint8_t* dst0, uint8_t* dst1, uint8_t* dst2, int32_t dst_stride,
                                           uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    semi_planar(in, y, vu, stride, width, height, ns_util::VIDEOFMT_NV21);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return ConvertDescs(&mode, in, out);
}

// ---- without a colour mode

bool CVideoProcess::ConvertI420ToYUYV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                      int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                      uint32_t height) {
    rvcVppPicDesc in, out;
    i420(in, y, u, v, stride_y, stride_uv, width, height);
    packed(out, dst, dst_stride, width, height, ns_util::VIDEOFMT_YUYV);
    // Source and destination are both YUV here, so there is no matrix or range to choose and
    // nullptr is passed for the mode.
    return ConvertDescs(nullptr, in, out);
}

// The source has one chroma row for two luma rows, while the packed 4:2:2 output carries chroma on
// each row. That vertical step from 240 to 480 chroma rows, for a picture 480 high, is left to the
// library.
bool CVideoProcess::ConvertI420ToUYVY(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                      int32_t stride_uv, uint8_t* dst, int32_t dst_stride, uint32_t width,
                                      uint32_t height) {
    rvcVppPicDesc in, out;
    i420(in, y, u, v, stride_y, stride_uv, width, height);
    packed(out, dst, dst_stride, width, height, ns_util::VIDEOFMT_UYVY);
    return ConvertDescs(nullptr, in, out);
}

// Both formats hold the same number of samples, 4:2:0 on either side, so only the chroma layout
// changes: two planes become one interleaved plane. The output has a single stride for both of its
// planes, unlike the input.
bool CVideoProcess::ConvertI420ToNV12(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                      int32_t stride_uv, uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride,
                                      uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    i420(in, y, u, v, stride_y, stride_uv, width, height);
    semi_planar(out, dst_y, dst_uv, dst_stride, width, height, ns_util::VIDEOFMT_NV12);
    return ConvertDescs(nullptr, in, out);
}

namespace {

// Fills both descriptions for the four packed-to-planar members below, which differ only in the
// source format. It touches no object state and reports nothing, so each caller still has to pass
// the result to ConvertDescs.
void PackedToRGBPlanarDescs(rvcVppPicDesc& in, rvcVppPicDesc& out, int32_t format, const uint8_t* src,
                            int32_t src_stride, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2, int32_t dst_stride,
                            uint32_t width, uint32_t height) {
    packed(in, src, src_stride, width, height, format);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
}

}  // namespace

bool CVideoProcess::ConvertBGR888ToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1,
                                             uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    PackedToRGBPlanarDescs(in, out, ns_util::VIDEOFMT_BGR888, src, src_stride, dst0, dst1, dst2, dst_stride, width,
                           height);
    // RGB to RGB needs no YUV matrix, hence the nullptr; the channels are only separated into
    // planes.
    return ConvertDescs(nullptr, in, out);
}

bool CVideoProcess::ConvertRGB888ToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1,
                                             uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    PackedToRGBPlanarDescs(in, out, ns_util::VIDEOFMT_RGB888, src, src_stride, dst0, dst1, dst2, dst_stride, width,
                           height);
    return ConvertDescs(nullptr, in, out);
}

// The source has four bytes per pixel and the destination three planes, so the fourth channel has
// nowhere to go in the output. Callers that need alpha have to take it from the source themselves.
bool CVideoProcess::ConvertBGRAToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1,
                                           uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    PackedToRGBPlanarDescs(in, out, ns_util::VIDEOFMT_BGRA, src, src_stride, dst0, dst1, dst2, dst_stride, width,
                           height);
    return ConvertDescs(nullptr, in, out);
}

bool CVideoProcess::ConvertRGBAToRGBPlanar(const uint8_t* src, int32_t src_stride, uint8_t* dst0, uint8_t* dst1,
                                           uint8_t* dst2, int32_t dst_stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc in, out;
    PackedToRGBPlanarDescs(in, out, ns_util::VIDEOFMT_RGBA, src, src_stride, dst0, dst1, dst2, dst_stride, width,
                           height);
    return ConvertDescs(nullptr, in, out);
}

// ---- with a separate alpha plane

bool CVideoProcess::ConvertWithAlpha(int32_t in_format, const uint8_t* src, int32_t src_stride, int32_t mode,
                                     uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, uint8_t* alpha,
                                     int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc in;
    packed(in, src, src_stride, width, height, in_format);
    // Colour goes first, and a failure returns before the alpha plane is touched. The loop below
    // reads src again after this call, so the destination planes must not overlap the source.
    if (!ConvertIntoI420(in, &mode, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, width, height)) return false;
    // Alpha is copied here by hand because the I420 output has no plane for it. A height or width
    // of zero makes the loops do nothing.
    for (uint32_t r = 0; r < height; ++r) {
        // The stride is widened to 64 bits before the multiplication. An int32_t times a uint32_t
        // would be worked out as unsigned 32-bit, which wraps for large pictures and turns a
        // negative stride into a huge offset.
        const uint8_t* p = src + static_cast<int64_t>(src_stride) * r;
        // The alpha plane has no stride of its own; it uses the luma stride, so its buffer needs
        // the same row length as dst_y.
        uint8_t* a = alpha + static_cast<int64_t>(dst_stride_y) * r;
        // Alpha is the last of four bytes, so pixel 0 is read from byte 3 and pixel 2 from byte
        // 11. This holds for both BGRA and RGBA; an in_format with alpha first or with another
        // pixel size would need a different index.
        for (uint32_t x = 0; x < width; ++x) a[x] = p[4 * x + 3];
    }
    return true;
}

// BGRA and RGBA can share ConvertWithAlpha because they differ only in the order of the colour
// bytes, which the format tag settles.
bool CVideoProcess::ConvertBGRAToI420A(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                       uint8_t* dst_u, uint8_t* dst_v, uint8_t* alpha, int32_t dst_stride_y,
                                       int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    return ConvertWithAlpha(ns_util::VIDEOFMT_BGRA, src, src_stride, mode, dst_y, dst_u, dst_v, alpha, dst_stride_y,
                            dst_stride_uv, width, height);
}

bool CVideoProcess::ConvertRGBAToI420A(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst_y,
                                       uint8_t* dst_u, uint8_t* dst_v, uint8_t* alpha, int32_t dst_stride_y,
                                       int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    return ConvertWithAlpha(ns_util::VIDEOFMT_RGBA, src, src_stride, mode, dst_y, dst_u, dst_v, alpha, dst_stride_y,
                            dst_stride_uv, width, height);
}

// Writes alpha and luma into one buffer, alpha on top and luma directly beneath it. The buffer at
// dst therefore needs twice height rows of dst_stride_y, while U and V remain separate planes.
bool CVideoProcess::ConvertBGRAToI420AStacked(const uint8_t* src, int32_t src_stride, int32_t mode, uint8_t* dst,
                                              uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                                              int32_t dst_stride_uv, uint32_t width, uint32_t height) {
    // Luma starts after height rows of alpha: with a stride of 640 and a height of 480 it begins
    // 307200 bytes into dst. The start of dst is then passed as the alpha plane in the call below.
    uint8_t* luma = dst + static_cast<int64_t>(dst_stride_y) * height;
    return ConvertWithAlpha(ns_util::VIDEOFMT_BGRA, src, src_stride, mode, luma, dst_u, dst_v, dst, dst_stride_y,
                            dst_stride_uv, width, height);
}

// ---- scalers and chroma up-sampling

bool CVideoProcess::ScaleRGBPlanar(const uint8_t* src0, const uint8_t* src1, const uint8_t* src2, int32_t src_stride,
                                   uint32_t src_width, uint32_t src_height, uint8_t* dst0, uint8_t* dst1,
                                   uint8_t* dst2, int32_t dst_stride, uint32_t dst_width, uint32_t dst_height) {
    // The scalers call Process themselves rather than through ConvertDescs, which is tied to
    // algorithm 1, so they need their own check that vpp_ is ready.
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in, out;
    three_planes(in, src0, src1, src2, src_stride, src_width, src_height, ns_util::VIDEOFMT_RGB_PLANAR);
    // No scale factor is passed. The ratio follows from the two descriptions, for example 1280 by
    // 720 in and 640 by 360 out for a half-size picture, and width and height may scale by
    // different amounts.
    three_planes(out, dst0, dst1, dst2, dst_stride, dst_width, dst_height, ns_util::VIDEOFMT_RGB_PLANAR);
    last_algorithm_ = kAlgoCubic;
    return vpp_->Process(kAlgoCubic, &in, &out) == 0;
}

// Works like ScaleRGBPlanar on a single interleaved plane. Both descriptions carry the same format
// because this algorithm is used here to change the size and not the layout.
bool CVideoProcess::ScaleRGB888(const uint8_t* src, int32_t src_stride, uint32_t src_width, uint32_t src_height,
                                uint8_t* dst, int32_t dst_stride, uint32_t dst_width, uint32_t dst_height) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in, out;
    packed(in, src, src_stride, src_width, src_height, ns_util::VIDEOFMT_RGB888);
    packed(out, dst, dst_stride, dst_width, dst_height, ns_util::VIDEOFMT_RGB888);
    last_algorithm_ = kAlgoCubic;
    return vpp_->Process(kAlgoCubic, &in, &out) == 0;
}

bool CVideoProcess::UpsampleChromaI420ToI444(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                             int32_t src_stride_y, int32_t src_stride_uv, uint8_t* dst_y,
                                             uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride, uint32_t width,
                                             uint32_t height) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc in, out;
    // Both descriptions are given the same width and height, because the luma size does not
    // change. For 640 by 480 the chroma planes grow from 320 by 240 to 640 by 480.
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, width, height);
    // The I444 planes are all full size, so one destination stride covers them, and the U and V
    // buffers must be as large as the luma buffer.
    three_planes(out, dst_y, dst_u, dst_v, dst_stride, width, height, ns_util::VIDEOFMT_I444);
    last_algorithm_ = kAlgoChromaUpsample;
    return vpp_->Process(kAlgoChromaUpsample, &in, &out) == 0;
}

bool CVideoProcess::GetChromaUpsampleInfo(int32_t* out) {
    *out = 0;
    // The caller's value has been cleared by this point, so any failure from here on leaves it at
    // 0. The pointer itself is not tested and must not be null.
    if (!EnsureVpp()) return false;
    // The library writes into a local, and the caller's value is replaced only once the query has
    // succeeded, so a refused query cannot leave a partial answer behind.
    int32_t answer = 0;
    if (vpp_->GetParam(kAlgoChromaUpsample, &answer) != 0) return false;
    *out = answer;
    return true;
}

}  // namespace Orrery
