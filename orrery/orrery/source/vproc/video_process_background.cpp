// The members of CVideoProcess on person/background separation: background
// extraction (algorithm 14), the second segmentation (algorithm 19, which the
// library of this program lacks: every member of its group fails at its
// first call), frame blur (algorithm 33) and the composition operations of
// the special method (algorithm 26).
#include <cstring>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {

// The ids below pack two things: the low byte is the algorithm number and the high byte picks one
// of its parameters or operations. 0x0400000E is selector 4 of algorithm 14 (0x0E), 0x05000013 is
// selector 5 of 19 (0x13), 0x03000021 is selector 3 of 33 (0x21), and 0x1A is 26. A bare algorithm
// number is therefore selector 0, which is how SetPictureParam(kAlgoExtract, d) hands over a
// picture while Process takes the same number as the algorithm to run.
constexpr int32_t kAlgoExtract = 14;
constexpr int32_t kParamMode = 0x0100000E;
constexpr int32_t kParamQuery2 = 0x0200000E;
constexpr int32_t kParamQuery3 = 0x0300000E;
constexpr int32_t kParamExtractRotation = 0x0400000E;
constexpr int32_t kParamQuery5 = 0x0500000E;
constexpr int32_t kParamExtractMask = 0x0800000E;
// The literal does not fit in int32_t, so the cast spells out the conversion to a negative value.
// The bit pattern is what matters, not the sign.
constexpr int32_t kParamOpenCLSwitch = static_cast<int32_t>(0xFE00000E);
constexpr int32_t kAlgoSegment = 19;
constexpr int32_t kParamSegmentRotation = 0x01000013;
constexpr int32_t kParamSegmentMask = 0x05000013;
constexpr int32_t kParamSegmentEnable = 0x07000013;
constexpr int32_t kControlSegmentFaces = 0x08000013;
constexpr int32_t kAlgoBlur = 33;
constexpr int32_t kParamBlurVariant = 0x03000021;
constexpr int32_t kParamBlurRotation = 0x04000021;
constexpr int32_t kParamComposeBackground = 0x0200001A;
constexpr int32_t kComposeOp1 = 0x0100001A;
constexpr int32_t kComposeOp3 = 0x0300001A;
constexpr int32_t kComposeOp4 = 0x0400001A;
constexpr int32_t kComposeOp9 = 0x0900001A;
constexpr int32_t kComposeOpA = 0x0A00001A;
// This is bit 26, whereas the flag read back is bit 27. A result that still equals the preset
// therefore gives a false flag: 0x04000000 >> 27 is 0.
constexpr int32_t kQuery3ExPreset = 0x04000000;
constexpr int32_t kQuery3ExFlagBit = 27;

// Record sizes in bytes. The plane that belongs to a record starts directly behind it, at record +
// 72 or record + 80, so a caller's buffer has to be larger than the record itself.
constexpr size_t kCompositionRecord = 72;
constexpr size_t kExtractionRecord = 80;

// The extension the background queries carry; the library fills the result.
struct QueryBlock {
    int32_t in0;
    int32_t in1;
    // In and out: it holds the preset before the call and the library's answer after it.
    int32_t result;
    uint8_t bytes[3];
    uint8_t reserved;
};
// The size is passed to the library as extSize, so a changed or reordered field breaks the binary
// layout. These asserts catch a change of size but not a swap of two fields of equal size.
static_assert(sizeof(QueryBlock) == 16);

// A 48-byte block pointing at an 80-byte extraction record.
struct InfoBlock {
    // Puts the pointer at offset 40. The total of 48 holds only with 8-byte pointers, so a 32-bit
    // build stops at the assert.
    uint8_t zero[40];
    void* record;
};
static_assert(sizeof(InfoBlock) == 48);

// A 72-byte block pointing at the record that goes with a picture.
struct LinkBlock {
    // Puts the pointer at offset 64, not 40 as in InfoBlock. The two blocks are not
    // interchangeable.
    uint8_t zero[64];
    void* record;
};
static_assert(sizeof(LinkBlock) == 72);

// The composition outputs' 72-byte block.
struct OutputBlock {
    // 44 bytes, three ints of 4 and 16 more bytes make 72, with value at offset 44, width at 48
    // and height at 52.
    uint8_t zero[44];
    int32_t value;
    int32_t width;
    int32_t height;
    uint8_t zero2[16];
};
static_assert(sizeof(OutputBlock) == 72);

// The records are plain byte arrays with no promised alignment, so integers go in and out through
// memcpy instead of a cast pointer. Byte order is that of the machine.
void StoreInt(uint8_t* at, int32_t v) { std::memcpy(at, &v, sizeof(v)); }
int32_t LoadInt(const uint8_t* at) {
    int32_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}
// Stores the address itself, not what it points at, so the record borrows the memory and is valid
// only as long as that memory stays in place.
void StorePointer(uint8_t* at, const void* p) { std::memcpy(at, &p, sizeof(p)); }

// An I420 output whose planes hold `rows` luma rows (more than its height:
// the padding below the picture that block-wise writers may use).
void HoldRows(rvcVppPicDesc& d, uint32_t rows) {
    // Call this after i420, because height and strides are read from the descriptor. With rows no
    // larger than the height, the plane sizes already there are kept.
    if (rows <= static_cast<uint32_t>(d.height)) return;
    // The product is formed in unsigned arithmetic, where overflow wraps instead of being
    // undefined. With strides 640 and 320, a height of 360 and 368 rows, the luma plane becomes
    // 640 * 368 = 235520 bytes and each chroma plane 320 * 368 / 2 = 58880.
    d.planeSize[0] = static_cast<int32_t>(static_cast<uint32_t>(d.stride[0]) * rows);
    d.planeSize[1] = static_cast<int32_t>((static_cast<uint32_t>(d.stride[1]) * rows) >> 1);
    d.planeSize[2] = static_cast<int32_t>((static_cast<uint32_t>(d.stride[2]) * rows) >> 1);
}

// All three plane pointers name the same buffer and both strides are equal, so no field is left
// unset. The semi-planar makers start from this and then redirect planes 1 and 2.
CVideoProcess::CameraPicture Packed(int32_t format, const uint8_t* p, int32_t stride, uint32_t w, uint32_t h) {
    CVideoProcess::CameraPicture c;
    c.format = format;
    c.plane[0] = c.plane[1] = c.plane[2] = p;
    c.stride_y = c.stride_uv = stride;
    c.width = w;
    c.height = h;
    return c;
}

}  // namespace

// ---------------------------------------------------------------- pictures

CVideoProcess::CameraPicture CVideoProcess::Camera_500(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                       int32_t stride_y, int32_t stride_uv, uint32_t width,
                                                       uint32_t height) {
    // The picture borrows the caller's planes and copies no pixels, so they have to stay alive
    // until the run that uses it returns. U and V share one stride.
    CameraPicture c;
    c.format = ns_util::VIDEOFMT_I420;
    c.plane[0] = y;
    c.plane[1] = u;
    c.plane[2] = v;
    c.stride_y = stride_y;
    c.stride_uv = stride_uv;
    c.width = width;
    c.height = height;
    return c;
}
// The packed makers differ in the format tag alone. CameraDesc later chooses the memory layout
// from that tag, so a wrong tag means misread pixels, not an error here.
CVideoProcess::CameraPicture CVideoProcess::Camera_4(const uint8_t* p, int32_t stride, uint32_t w, uint32_t h) {
    return Packed(ns_util::VIDEOFMT_BGR888, p, stride, w, h);
}
CVideoProcess::CameraPicture CVideoProcess::Camera_9(const uint8_t* p, int32_t stride, uint32_t w, uint32_t h) {
    return Packed(ns_util::VIDEOFMT_RGB888, p, stride, w, h);
}
CVideoProcess::CameraPicture CVideoProcess::Camera_5(const uint8_t* p, int32_t stride, uint32_t w, uint32_t h) {
    return Packed(ns_util::VIDEOFMT_BGRA, p, stride, w, h);
}
CVideoProcess::CameraPicture CVideoProcess::Camera_700(const uint8_t* p, int32_t stride, uint32_t w, uint32_t h) {
    return Packed(ns_util::VIDEOFMT_YUYV, p, stride, w, h);
}
CVideoProcess::CameraPicture CVideoProcess::Camera_300(const uint8_t* p, int32_t stride, uint32_t w, uint32_t h) {
    return Packed(ns_util::VIDEOFMT_UYVY, p, stride, w, h);
}
CVideoProcess::CameraPicture CVideoProcess::Camera_800(const uint8_t* y, const uint8_t* uv, int32_t stride, uint32_t w,
                                                       uint32_t h) {
    CameraPicture c = Packed(ns_util::VIDEOFMT_NV12, y, stride, w, h);
    // Planes 1 and 2 both point at the interleaved chroma. The single stride serves luma and
    // chroma alike.
    c.plane[1] = c.plane[2] = uv;
    return c;
}
CVideoProcess::CameraPicture CVideoProcess::Camera_900(const uint8_t* y, const uint8_t* vu, int32_t stride, uint32_t w,
                                                       uint32_t h) {
    // Same layout as NV12 with V stored before U. The format tag is the only thing that tells the
    // two apart.
    CameraPicture c = Packed(ns_util::VIDEOFMT_NV21, y, stride, w, h);
    c.plane[1] = c.plane[2] = vu;
    return c;
}

// Turns the neutral camera picture into the library's descriptor, choosing the helper by format.
// Whatever is not I420, NV12 or NV21 is taken as a single packed plane, so a new planar format
// needs its own branch; otherwise its chroma pointers would be dropped silently.
void CVideoProcess::CameraDesc(rvcVppPicDesc& d, const CameraPicture& c) {
    if (c.format == ns_util::VIDEOFMT_I420) {
        i420(d, c.plane[0], c.plane[1], c.plane[2], c.stride_y, c.stride_uv, c.width, c.height);
    } else if (c.format == ns_util::VIDEOFMT_NV12 || c.format == ns_util::VIDEOFMT_NV21) {
        // stride_uv is not passed on, so a semi-planar picture cannot have a chroma stride of its
        // own.
        semi_planar(d, c.plane[0], c.plane[1], c.stride_y, c.width, c.height, c.format);
    } else {
        packed(d, c.plane[0], c.stride_y, c.width, c.height, c.format);
    }
}

// ---------------------------------------------------------------- set-up

bool CVideoProcess::SetExtractionRotation(int32_t degrees) {
    int32_t code = RotationCode(degrees);
    // Tests vpp_ instead of creating it, so callers run EnsureVpp first; without a library object
    // this just returns false. SetParam reports success as 0.
    return vpp_ != nullptr && vpp_->SetParam(kParamExtractRotation, &code) == 0;
}

bool CVideoProcess::SetFlag_FE00000E(uint8_t enable) {
    if (!EnsureVpp()) return false;
    // SetParam receives an address, so the byte is widened into an int32_t local first. Passing
    // the address of the uint8_t would expose three unrelated bytes beside it.
    int32_t value = enable;
    return vpp_->SetParam(kParamOpenCLSwitch, &value) == 0;
}

bool CVideoProcess::SetRotation19(int32_t degrees) {
    int32_t code = RotationCode(degrees);
    // Counterpart of SetExtractionRotation for algorithm 19, with the same precondition that
    // EnsureVpp has already run.
    return vpp_ != nullptr && vpp_->SetParam(kParamSegmentRotation, &code) == 0;
}

bool CVideoProcess::SetPictureParam(int32_t packed_id, const rvcVppPicDesc& desc) {
    // SetParam takes a non-const pointer, hence the cast. EnsureVpp stands first so that vpp_ is
    // not dereferenced when it could not be created.
    return EnsureVpp() && vpp_->SetParam(packed_id, const_cast<rvcVppPicDesc*>(&desc)) == 0;
}

bool CVideoProcess::SetMode(int32_t value, uint8_t c0, uint8_t c1, uint8_t c2) {
    if (!EnsureVpp()) return false;
    // Eight bytes: value in bytes 0 to 3, c0, c1 and c2 in bytes 4 to 6, and byte 7 left at zero
    // by the initialiser.
    uint8_t bytes[8] = {};
    std::memcpy(bytes, &value, sizeof(value));
    bytes[4] = c0;
    bytes[5] = c1;
    bytes[6] = c2;
    return vpp_->SetParam(kParamMode, bytes) == 0;
}

bool CVideoProcess::SetBackgroundPictureRGBPlanar(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                                                  int32_t stride, uint32_t width, uint32_t height) {
    // This member, SetParamA, SetParamB, SetParamC and SetMask all end in the same parameter, the
    // bare id 14. They differ only in the pixel layout they describe.
    rvcVppPicDesc d;
    three_planes(d, p0, p1, p2, stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return SetPictureParam(kAlgoExtract, d);
}

// The first argument is ignored here and in the three setters that follow, so its value has no
// effect.
bool CVideoProcess::SetParamA(int32_t, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    packed(d, pixels, stride, width, height, ns_util::VIDEOFMT_BGRA);
    return SetPictureParam(kAlgoExtract, d);
}
bool CVideoProcess::SetParamB(int32_t, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    packed(d, pixels, stride, width, height, ns_util::VIDEOFMT_RGBA);
    return SetPictureParam(kAlgoExtract, d);
}
bool CVideoProcess::SetParamC(int32_t, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    packed(d, pixels, stride, width, height, ns_util::VIDEOFMT_RGB888);
    return SetPictureParam(kAlgoExtract, d);
}
// Despite the name, this passes an I420 picture under the same id as the setters above. The mask
// used by ExtractWithMask travels under kParamExtractMask instead.
bool CVideoProcess::SetMask(int32_t, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                            int32_t stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    i420(d, y, u, v, stride_y, stride_uv, width, height);
    return SetPictureParam(kAlgoExtract, d);
}

// Shared body of the background queries. SetParam acts as a call with an answer: the picture goes
// in with a QueryBlock attached as its extension, and the result is read from that block
// afterwards. The four output pointers are written without a null check, and only after success.
bool CVideoProcess::QueryBackground(int32_t packed_id, int32_t in0, int32_t in1, int32_t preset, const uint8_t* p0,
                                    const uint8_t* p1, const uint8_t* p2, int32_t stride, uint32_t width,
                                    uint32_t height, int32_t* value, uint8_t* b0, uint8_t* b1, uint8_t* b2) {
    if (!EnsureVpp()) return false;
    QueryBlock query{in0, in1, preset, {0, 0, 0}, 0};
    rvcVppPicDesc d;
    three_planes(d, p0, p1, p2, stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    // The descriptor refers to the block on this stack frame, so the block has to be read before
    // the function returns.
    d.ext = &query;
    d.extSize = sizeof(query);
    if (vpp_->SetParam(packed_id, &d) != 0) return false;
    *value = query.result;
    *b0 = query.bytes[0];
    *b1 = query.bytes[1];
    *b2 = query.bytes[2];
    return true;
}

bool CVideoProcess::QueryBackgroundParam2(int32_t in0, int32_t in1, const uint8_t* p0, const uint8_t* p1,
                                          const uint8_t* p2, int32_t stride, uint32_t width, uint32_t height,
                                          int32_t* value, uint8_t* b0, uint8_t* b1, uint8_t* b2) {
    // The only query that forwards in0 and in1; the others send zeros.
    return QueryBackground(kParamQuery2, in0, in1, 0, p0, p1, p2, stride, width, height, value, b0, b1, b2);
}
bool CVideoProcess::QueryBackgroundParam3(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                                          uint32_t width, uint32_t height, int32_t* value, uint8_t* b0, uint8_t* b1,
                                          uint8_t* b2) {
    // Uses the same id as QueryBackgroundParam3Ex but a preset of 0, and returns the raw result
    // without splitting out a flag.
    return QueryBackground(kParamQuery3, 0, 0, 0, p0, p1, p2, stride, width, height, value, b0, b1, b2);
}
bool CVideoProcess::QueryBackgroundParam5(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                                          uint32_t width, uint32_t height, int32_t* value, uint8_t* b0, uint8_t* b1,
                                          uint8_t* b2) {
    return QueryBackground(kParamQuery5, 0, 0, 0, p0, p1, p2, stride, width, height, value, b0, b1, b2);
}
bool CVideoProcess::QueryBackgroundParam3Ex(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int32_t stride,
                                            uint32_t width, uint32_t height, int32_t* value, uint8_t* b0,
                                            uint8_t* b1, uint8_t* b2, bool* flag) {
    // The answer lands in a local first because two outputs come from it: value receives the whole
    // word and flag receives bit 27. A result of 0x08000000 gives true, 0x04000000 gives false. On
    // failure neither is touched.
    int32_t result = 0;
    if (!QueryBackground(kParamQuery3, 0, 0, kQuery3ExPreset, p0, p1, p2, stride, width, height, &result, b0, b1,
                         b2)) {
        return false;
    }
    *value = result;
    *flag = ((static_cast<uint32_t>(result) >> kQuery3ExFlagBit) & 1u) != 0;
    return true;
}

// ---------------------------------------------------------------- runs

bool CVideoProcess::ExtractBackgroundRGBPlanar(const uint8_t* src0, const uint8_t* src1, const uint8_t* src2,
                                               int32_t src_stride, uint8_t* dst0, uint8_t* dst1, uint8_t* dst2,
                                               int32_t dst_stride, uint32_t width, uint32_t height) {
    // CanExtractBackground is asked after EnsureVpp, as in Run. Unlike Run, this path sets no
    // rotation.
    if (!EnsureVpp() || !CanExtractBackground()) return false;
    rvcVppPicDesc in, out;
    three_planes(in, src0, src1, src2, src_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    three_planes(out, dst0, dst1, dst2, dst_stride, width, height, ns_util::VIDEOFMT_RGB_PLANAR);
    return vpp_->Process(kAlgoExtract, &in, &out) == 0;
}

// Common step for algorithms 14, 19 and 33. It uses vpp_ unchecked, so every caller has to pass
// EnsureVpp first and set its parameters before coming here.
bool CVideoProcess::RunCamera(int32_t algorithm, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u,
                              uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                              uint32_t dst_height, uint32_t rows) {
    rvcVppPicDesc in, out;
    CameraDesc(in, camera);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    HoldRows(out, rows);
    // The output's crop takes the camera's size, not the destination's. A 1280x720 camera with a
    // 720x1280 destination gives a descriptor of 720x1280 with a crop of 1280x720. This has to
    // follow i420, which fills in the descriptor.
    out.cropWidth = static_cast<int32_t>(camera.width);
    out.cropHeight = static_cast<int32_t>(camera.height);
    return vpp_->Process(algorithm, &in, &out) == 0;
}

bool CVideoProcess::Run(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                        int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height,
                        uint32_t rows) {
    // The order of this chain matters: the library object must exist before it is asked or
    // configured, and the rotation must be set before the frame is processed. The first failure
    // ends it.
    return EnsureVpp() && CanExtractBackground() && SetExtractionRotation(degrees) &&
           RunCamera(kAlgoExtract, camera, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height,
                     rows);
}

bool CVideoProcess::ExtractWithInfo(int32_t degrees, const CameraPicture& camera, const int32_t rect[4], int32_t value,
                                    const uint32_t size[2], uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                                    int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width,
                                    uint32_t dst_height, uint32_t rows, uint8_t* record) {
    // Unlike Run, this does not ask CanExtractBackground; a refusal shows up as a failing Process.
    if (!EnsureVpp() || !SetExtractionRotation(degrees)) return false;
    rvcVppPicDesc in, out;
    CameraDesc(in, camera);
    // The record is built locally so that the caller's first 80 bytes change only on success.
    // Layout: rectangle at 0, crop width and height at 16 and 20, the width again at 24, plane
    // pointer at 32, value at 52, size at 56 and 60. Compose fills the same layout for operation
    // 9.
    uint8_t local[kExtractionRecord] = {};
    std::memcpy(local, rect, 16);
    StoreInt(local + 16, in.cropWidth);
    StoreInt(local + 20, in.cropHeight);
    StoreInt(local + 24, in.cropWidth);
    // Points past the caller's own record, not into the local copy, so plane data written through
    // it lands directly in the caller's buffer. That buffer must extend beyond the 80 bytes.
    StorePointer(local + 32, record + kExtractionRecord);
    StoreInt(local + 52, value);
    StoreInt(local + 56, static_cast<int32_t>(size[0]));
    StoreInt(local + 60, static_cast<int32_t>(size[1]));
    // The library reaches the record through in.ext, then info.record, then local. All three live
    // on this frame until Process has returned.
    InfoBlock info{};
    info.record = local;
    in.ext = &info;
    in.extSize = sizeof(info);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
    // Set unconditionally, unlike HoldRows, so rows has to be the real row count; 0 would declare
    // empty planes. Strides of 1280 and 640 with 736 rows give 942080 and 235520 bytes.
    out.planeSize[0] = static_cast<int32_t>(static_cast<uint32_t>(dst_stride_y) * rows);
    out.planeSize[1] = out.planeSize[2] = static_cast<int32_t>((static_cast<uint32_t>(dst_stride_uv) * rows) >> 1);
    if (vpp_->Process(kAlgoExtract, &in, &out) != 0) return false;
    // Copies back the library's changes together with the pointer at offset 32. That pointer is an
    // absolute address and goes stale if the buffer is moved or copied, which is why Compose and
    // ComposeOpA write it anew.
    std::memcpy(record, local, sizeof(local));
    return true;
}

// Shared by algorithms 14 and 19, which pass their own mask parameter id. Like RunCamera, it
// relies on the caller for EnsureVpp and rotation.
bool CVideoProcess::RunWithMask(int32_t algorithm, int32_t mask_param, const CameraPicture& camera, uint8_t* dst_y,
                                uint8_t* dst_u, uint8_t* dst_v, const uint8_t* mask, int32_t stride_y,
                                int32_t stride_uv, const uint32_t size[2], uint32_t rows) {
    rvcVppPicDesc in, mask_desc, out;
    CameraDesc(in, camera);
    // The mask has the destination's size and luma stride, so both must be laid out alike. Its
    // crop is then narrowed to that of the camera picture.
    packed(mask_desc, mask, stride_y, size[0], size[1], 0xD00);
    mask_desc.cropWidth = in.cropWidth;
    mask_desc.cropHeight = in.cropHeight;
    // The mask has to be in place before Process runs; if it is refused, the frame is not
    // processed at all.
    if (vpp_->SetParam(mask_param, &mask_desc) != 0) return false;
    i420(out, dst_y, dst_u, dst_v, stride_y, stride_uv, size[0], size[1]);
    HoldRows(out, rows);
    out.cropWidth = in.cropWidth;
    out.cropHeight = in.cropHeight;
    return vpp_->Process(algorithm, &in, &out) == 0;
}

bool CVideoProcess::ExtractWithMask(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u,
                                    uint8_t* dst_v, const uint8_t* mask, int32_t stride_y, int32_t stride_uv,
                                    const uint32_t size[2], uint32_t rows) {
    // Sets the rotation before the mask and the run, and skips the CanExtractBackground test that
    // Run makes.
    return EnsureVpp() && SetExtractionRotation(degrees) &&
           RunWithMask(kAlgoExtract, kParamExtractMask, camera, dst_y, dst_u, dst_v, mask, stride_y, stride_uv, size,
                       rows);
}

// ---------------------------------------------------------------- algorithm 19

bool CVideoProcess::Run19(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                          int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height) {
    // Same sequence as Run, without the CanExtractBackground test and with the declared default
    // for rows.
    return EnsureVpp() && SetRotation19(degrees) &&
           RunCamera(kAlgoSegment, camera, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

// The four SetPicture19 members mirror the setters of algorithm 14 with the bare id 19, and they
// too ignore their first argument.
bool CVideoProcess::SetPicture19_5(int32_t, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    packed(d, pixels, stride, width, height, ns_util::VIDEOFMT_BGRA);
    return SetPictureParam(kAlgoSegment, d);
}
bool CVideoProcess::SetPicture19_A(int32_t, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    packed(d, pixels, stride, width, height, ns_util::VIDEOFMT_RGBA);
    return SetPictureParam(kAlgoSegment, d);
}
bool CVideoProcess::SetPicture19_9(int32_t, const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    packed(d, pixels, stride, width, height, ns_util::VIDEOFMT_RGB888);
    return SetPictureParam(kAlgoSegment, d);
}
bool CVideoProcess::SetPicture19_500(int32_t, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                     int32_t stride_uv, uint32_t width, uint32_t height) {
    rvcVppPicDesc d;
    i420(d, y, u, v, stride_y, stride_uv, width, height);
    return SetPictureParam(kAlgoSegment, d);
}

bool CVideoProcess::Enable_7000013() {
    // SetParam needs an address, so the constant 1 has to live in a variable.
    int32_t one = 1;
    return EnsureVpp() && vpp_->SetParam(kParamSegmentEnable, &one) == 0;
}

bool CVideoProcess::RunWithMask19(int32_t degrees, const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u,
                                  uint8_t* dst_v, const uint8_t* mask, int32_t stride_y, int32_t stride_uv,
                                  const uint32_t size[2]) {
    // Follows ExtractWithMask with the ids of algorithm 19; rows is left at its default.
    return EnsureVpp() && SetRotation19(degrees) &&
           RunWithMask(kAlgoSegment, kParamSegmentMask, camera, dst_y, dst_u, dst_v, mask, stride_y, stride_uv, size);
}

bool CVideoProcess::Process_8000013(const uint8_t* src_list, uint8_t* dst_list) {
    if (!EnsureVpp()) return false;
    // Control works in place on this copy, so the const source stays unchanged and the destination
    // is written only on success. Source and destination may be the same buffer.
    uint8_t list[kFaceListSize];
    std::memcpy(list, src_list, sizeof(list));
    if (vpp_->Control(kControlSegmentFaces, list, nullptr) != 0) return false;
    std::memcpy(dst_list, list, sizeof(list));
    return true;
}

// ---------------------------------------------------------------- blur

bool CVideoProcess::BlurWithMask(int32_t degrees, const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v,
                                 const uint8_t* mask, int32_t stride_y, int32_t stride_uv, uint8_t* dst_y,
                                 uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv,
                                 const uint32_t size[2]) {
    if (!EnsureVpp()) return false;
    int32_t code = RotationCode(degrees);
    rvcVppPicDesc mask_desc, in, out;
    // The mask has no stride of its own: it shares the luma stride and the size of the source
    // frame.
    single_plane(mask_desc, mask, stride_y, size[0], size[1]);
    // Rotation and mask both precede Process. The mask goes under the bare id 33, the rotation
    // under its own selector.
    if (vpp_->SetParam(kParamBlurRotation, &code) != 0 || vpp_->SetParam(kAlgoBlur, &mask_desc) != 0) return false;
    i420(in, src_y, src_u, src_v, stride_y, stride_uv, size[0], size[1]);
    i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, size[0], size[1]);
    return vpp_->Process(kAlgoBlur, &in, &out) == 0;
}

bool CVideoProcess::Process33(const CameraPicture& camera, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                              int32_t dst_stride_y, int32_t dst_stride_uv, uint32_t dst_width, uint32_t dst_height) {
    // Unlike BlurWithMask, this sets neither rotation nor mask, and it accepts any camera format
    // CameraDesc can describe instead of I420 alone.
    return EnsureVpp() &&
           RunCamera(kAlgoBlur, camera, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, dst_width, dst_height);
}

bool CVideoProcess::Enable_Variant() {
    int32_t one = 1;
    return EnsureVpp() && vpp_->SetParam(kParamBlurVariant, &one) == 0;
}

// ---------------------------------------------------------------- composition

bool CVideoProcess::Compose(int32_t operation, const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v,
                            int32_t bg_stride_y, int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag,
                            int32_t value, int32_t degrees, const CameraPicture& camera, const uint8_t* record,
                            uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y,
                            int32_t dst_stride_uv, uint8_t* extraction) {
    if (!EnsureVpp()) return false;
    rvcVppPicDesc background;
    i420(background, bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv, bg_size[0], bg_size[1]);
    // The background goes in under an id of algorithm 26, but the rotation is set through the
    // parameter of algorithm 14. A composition therefore changes the same rotation setting that
    // the extraction members use.
    if (vpp_->SetParam(kParamComposeBackground, &background) != 0 || !SetExtractionRotation(degrees)) return false;

    // Operation 3 takes the 80-byte extraction record; the others take the 72-byte one. Reading
    // the wrong size would also misplace the plane pointer computed below.
    const size_t record_size = operation == kComposeOp3 ? kExtractionRecord : kCompositionRecord;
    uint8_t copy[kExtractionRecord] = {};
    std::memcpy(copy, record, record_size);
    // The pointer inside the caller's record may date from an earlier location, so it is replaced
    // with the bytes directly behind this record: record + 80 for operation 3, otherwise record +
    // 72.
    StorePointer(copy + 32, record + record_size);

    rvcVppPicDesc in, out;
    CameraDesc(in, camera);
    // Both blocks are declared outside the branches because in.ext still points at the chosen one
    // when RunSpecial runs.
    LinkBlock link{};
    InfoBlock info{};
    if (operation == kComposeOp3) {
        info.record = copy;
        in.ext = &info;
        in.extSize = sizeof(info);
    } else {
        link.record = copy;
        in.ext = &link;
        in.extSize = sizeof(link);
    }
    OutputBlock output{};
    // A zero flag is sent as -1, so a caller that passes -1 with the flag set gets the same block
    // as one that clears the flag.
    output.value = flag != 0 ? value : -1;
    output.width = static_cast<int32_t>(bg_size[0]);
    output.height = static_cast<int32_t>(bg_size[1]);
    LinkBlock out_link{};
    out_link.record = &output;
    if (operation == kComposeOp9) {
        // Operation 9 writes a plane instead of a picture, straight behind the 80-byte record in
        // extraction and with no padding between rows. For a 640x480 crop that is 307200 bytes
        // from offset 80, so the buffer needs 307280.
        packed(out, extraction + kExtractionRecord, in.cropWidth, static_cast<uint32_t>(in.cropWidth),
               static_cast<uint32_t>(in.cropHeight), 0xD00);
    } else {
        i420(out, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, bg_size[0], bg_size[1]);
    }
    out.ext = &out_link;
    out.extSize = sizeof(out_link);
    if (!RunSpecial(operation, &in, &out)) return false;
    if (operation == kComposeOp9) {
        // Translates the 72-byte layout into the 80-byte one that ExtractWithInfo produces and
        // operation 3 reads. The rectangle stays at 0 and the int at 40 stays put, the int at 44
        // moves to 52, and the eight bytes at 48 move to 56. Unlisted bytes are zero. It reads
        // copy, the record the library was given, not the caller's original.
        uint8_t filled[kExtractionRecord] = {};
        std::memcpy(filled, copy, 16);
        StoreInt(filled + 16, in.cropWidth);
        StoreInt(filled + 20, in.cropHeight);
        StoreInt(filled + 24, in.cropWidth);
        StorePointer(filled + 32, extraction + kExtractionRecord);
        StoreInt(filled + 40, LoadInt(copy + 40));
        StoreInt(filled + 52, LoadInt(copy + 44));
        std::memcpy(filled + 56, copy + 48, 8);
        std::memcpy(extraction, filled, sizeof(filled));
    }
    return true;
}

bool CVideoProcess::ComposeOp1(const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride_y,
                               int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value,
                               int32_t degrees, const CameraPicture& camera, const uint8_t* record, uint8_t* dst_y,
                               uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) {
    // Passing nullptr for extraction is fine because Compose touches it for operation 9 alone.
    return Compose(kComposeOp1, bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv, bg_size, flag, value, degrees, camera,
                   record, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, nullptr);
}

// Here record must be an 80-byte extraction record with its plane behind it, as ExtractWithInfo
// leaves it, not the 72-byte kind that ComposeOp1 takes.
bool CVideoProcess::ComposeOp3(const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride_y,
                               int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value,
                               int32_t degrees, const CameraPicture& camera, const uint8_t* record, uint8_t* dst_y,
                               uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) {
    return Compose(kComposeOp3, bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv, bg_size, flag, value, degrees, camera,
                   record, dst_y, dst_u, dst_v, dst_stride_y, dst_stride_uv, nullptr);
}

bool CVideoProcess::ComposeOp9(const uint8_t* bg_y, const uint8_t* bg_u, const uint8_t* bg_v, int32_t bg_stride_y,
                               int32_t bg_stride_uv, const uint32_t bg_size[2], uint8_t flag, int32_t value,
                               int32_t degrees, const CameraPicture& camera, const uint8_t* record,
                               uint8_t* extraction) {
    // The null destination planes are never read, since operation 9 describes its output from
    // extraction instead.
    return Compose(kComposeOp9, bg_y, bg_u, bg_v, bg_stride_y, bg_stride_uv, bg_size, flag, value, degrees, camera,
                   record, nullptr, nullptr, nullptr, 0, 0, extraction);
}

bool CVideoProcess::ComposeOp4(const uint32_t size[2], const int32_t rect_in[4], int32_t rect_out[4]) {
    // One array serves as both input and output: input.rect points at it and it is also the output
    // argument. rect_in is left alone, rect_out changes only on success, and the two may be the
    // same array.
    int32_t copy[4];
    std::memcpy(copy, rect_in, sizeof(copy));
    // The field order is the layout the library sees: two 4-byte sizes, then the pointer at offset
    // 8.
    struct {
        uint32_t width;
        uint32_t height;
        int32_t* rect;
    } input{size[0], size[1], copy};
    if (!RunSpecial(kComposeOp4, &input, copy)) return false;
    std::memcpy(rect_out, copy, sizeof(copy));
    return true;
}

bool CVideoProcess::ComposeOpA(const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int32_t src_stride_y,
                               int32_t src_stride_uv, const uint32_t size[2], const uint8_t* record, uint8_t* dst_y,
                               uint8_t* dst_u, uint8_t* dst_v, uint8_t* mask, int32_t dst_stride_y,
                               int32_t dst_stride_uv) {
    uint8_t copy[kCompositionRecord];
    std::memcpy(copy, record, sizeof(copy));
    // As in Compose, the stored pointer is replaced so that it matches where the record lies now.
    StorePointer(copy + 32, record + kCompositionRecord);
    rvcVppPicDesc in, out;
    i420(in, src_y, src_u, src_v, src_stride_y, src_stride_uv, size[0], size[1]);
    LinkBlock link{};
    link.record = copy;
    in.ext = &link;
    in.extSize = sizeof(link);
    // The library's output is the mask alone, using the destination's luma stride. The destination
    // picture is not part of this descriptor.
    single_plane(out, mask, dst_stride_y, size[0], size[1]);
    if (!RunSpecial(kComposeOpA, &in, &out)) return false;
    // The picture itself is copied over unchanged, and only once the mask has been made, so a
    // failure leaves the destination planes as they were. Each chroma stride is passed twice, once
    // for U and once for V.
    CopyI420(src_y, src_u, src_v, src_stride_y, src_stride_uv, src_stride_uv, dst_y, dst_u, dst_v, dst_stride_y,
             dst_stride_uv, dst_stride_uv, size[0], size[1]);
    return true;
}

}  // namespace Orrery
