/*
 * Turns camera frames into I420 pictures with an alpha plane through one shared procedure and four
 * ways of filling the planes. Receive tests the frame, applies the optional rate gate, lets
 * Configure prepare the algorithm, and has Process build and fill the output; a subclass supplies
 * Fill and may add Configure and Finish. Finish works on the new frame while its items can still
 * be changed, either to re-map the face block or to set a flag. A frame is delivered only when
 * these steps succeed.
 */
#include "orrery/orrery/source/bgfx/bg_erasers.h"

#include <cstring>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_buffers.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/elements/lum_process.h"
#include "orrery/orrery/source/elements/region_planes.h"
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

namespace {

constexpr int32_t kMemory = static_cast<int32_t>(FrameMode::memory);
constexpr uint32_t kFaceAlignment = 64;

// Integer division drops the remainder once to - 1 is added: 1270 rounded to 32 is 1301 / 32 = 40,
// times 32 = 1280. An exact multiple stays as it is.
uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

}  // namespace

// ---- shared frame procedure

CBackgroundEraserBase::CBackgroundEraserBase(const char* pool_tag, bool padded)
    : pool_tag_(pool_tag), padded_(padded) {}

void CBackgroundEraserBase::SetGate(float fps) {
    gate_ = rate_counter_t(fps);
    gated_ = true;
}

IMemoryBufferAllocator* CBackgroundEraserBase::OutputPool() {
    return EnsurePool(pool_tag_, &allocator_) ? allocator_.get() : nullptr;
}

ErrorCode CBackgroundEraserBase::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, kMemory)) return err::invalid_argument;
    // A true tick means the frame is to be dropped. It gets a success code and leaves before
    // Configure, so it costs no key detection or processing.
    if (gated_ && gate_.tick(static_cast<uint32_t>(GetFrameInt_69DF7BB1(frame)))) return err::ok;
    if (!Configure(frame)) return err::failed;
    com_ptr<IContainer> result = Process(frame);
    if (!result) return err::failed;
    DeliverVideo(result.get());
    return err::ok;
}

com_ptr<IContainer> CBackgroundEraserBase::Process(IContainer* frame) {
    const int32_t format = GetFrameFormatValue(frame);
    if (format < kFormatI420 || format > kFormatNV21 || format == kFormatRGBA32) return nullptr;
    InputPlanes planes;
    if (!AddressFramePlanes(frame, &planes)) return nullptr;
    // Chroma is stored at half size in both directions, so an odd last column or row is cut: 641 x
    // 361 becomes 640 x 360, and a side of 1 becomes 0 and fails the frame.
    const uint32_t w = static_cast<uint32_t>(planes.rect.width) & ~1u;
    const uint32_t h = static_cast<uint32_t>(planes.rect.height) & ~1u;
    if (w == 0 || h == 0) return nullptr;
    // S and H are the stored size, w and h the picture inside it. A padded 636 x 358 region is
    // stored as 640 x 368; an unpadded one keeps its own size.
    const uint32_t S = padded_ ? RoundUp(w, 32) : w;
    const uint32_t H = padded_ ? RoundUp(h, 16) : h;

    com_ptr<IMemoryBuffer> buffer;
    uint8_t* d = nullptr;
    IMemoryBufferAllocator* pool = OutputPool();
    // Luma and alpha take S * H bytes each and the two chroma planes a quarter of that each, 5/2
    // in all: 640 x 368 needs 588800. The product is formed in 64 bits so that it does not wrap at
    // 32.
    if (pool == nullptr || !AllocExactBuffer(pool, uint64_t{S} * H * 5 / 2, &buffer, &d)) {
        return nullptr;
    }
    const AlphaPlanes p = PlanesOfI420A(d, S, H, 0, 0);
    const Output out{p.y, p.u, p.v, p.a, p.stride_y, p.stride_uv, H};
    if (!Fill(frame, planes, GetFrameRotationValue(frame), w, h, out)) return nullptr;

    const int32_t range = IsRgbFormat(format) && format != kFormatRGBA32 ? 0 : GetFrameInt_27A82BF8(frame);
    // The frame is declared at the stored size with the picture as its rectangle, so readers can
    // tell the padding from the image.
    com_ptr<IContainer> result = NewResultFrame(frame, buffer.get(), kFormatI420A, range, S, H,
                                                OrreryRect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
    if (!result || !Finish(result.get())) return nullptr;
    result->LockStore();
    return result;
}

bool CBackgroundEraserBase::FaceBuffer(com_ptr<IMemoryBuffer>* out, uint8_t** data) {
    if (!face_allocator_ && Failed(CMemoryBufferAllocator::Create(kFaceAlignment, face_allocator_.put()))) {
        return false;
    }
    return AllocExactBuffer(face_allocator_.get(), kFaceBlockBytes, out, data);
}

// Has three outcomes: true without present means there is nothing to re-map and the frame passes
// as it is, true with present gives the bytes, and false fails the frame.
bool CBackgroundEraserBase::FaceBlockOf(IContainer* result, const uint8_t** data, bool* present) {
    *present = false;
    com_ptr<IMemoryBuffer> block;
    if (Failed(result->GetUnknown(key::face_block, IID_IMemoryBuffer, block.put_void())) || !block) return true;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (Failed(block->GetData(&bytes)) || bytes == nullptr) return true;
    // A block shorter than a face block cannot be re-mapped: the frame fails.
    if (Failed(block->GetLength(&length)) || length < kFaceBlockBytes) return false;
    *data = bytes;
    *present = true;
    // The local reference ends here, but the container still holds the block; RemapFaceBlock reads
    // the bytes before it replaces that item.
    return true;
}

// ---- background extraction

CVideoBackgroundEraser::CVideoBackgroundEraser()
    : CBackgroundEraserBase("CVideoBackgroundEraser::m_pAllocator", true) {}

CVideoBackgroundEraser::~CVideoBackgroundEraser() { ReleaseAlgorithm(); }

// Only records the key; Configure applies it later, on a frame that has passed the frame test.
bool CVideoBackgroundEraser::Init(const BackgroundColorKey* key) {
    has_key_ = key != nullptr;
    if (has_key_) key_ = *key;
    pending_ = true;
    return true;
}

// Does its work until one key has been applied. pending_ is cleared only at the end, so after a
// failed detection or SetMode this frame is refused and the next one tries again; after a success
// the key is not looked for again.
bool CVideoBackgroundEraser::Configure(IContainer* frame) {
    if (!pending_) return true;
    BackgroundColorKey key = key_;
    if (!has_key_) {
        com_ptr<IVideoBackgroundExtractHelper> helper;
        if (CreateVideoBackgroundExtractHelper(helper.put()) != err::ok || !helper ||
            helper->DetectKeyColor(frame, &key) != err::ok) {
            return false;
        }
    }
    if (!CVideoBackgroundExtractProcess(*this).SetMode(key.settings, key.colour)) return false;
    pending_ = false;
    return true;
}

bool CVideoBackgroundEraser::Fill(IContainer*, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
                                  const Output& out) {
    CameraPicture camera;
    if (!ToCameraPicture(planes, &camera)) return false;
    // The region may have an odd side, so the picture is cut to the even size the output was laid
    // out for.
    camera.width = w;
    camera.height = h;
    const uint32_t size[2] = {w, h};
    return ExtractWithMask(rotation, camera, out.y, out.u, out.v, out.a, out.stride_y, out.stride_uv, size,
                           out.rows);
}

// ---- algorithm 19

CVideoBackgroundEraser2::CVideoBackgroundEraser2()
    : CBackgroundEraserBase("CVideoBackgroundEraser2::m_pAllocator", true) {
    SetGate(24.0f);
}

CVideoBackgroundEraser2::~CVideoBackgroundEraser2() { ReleaseAlgorithm(); }

bool CVideoBackgroundEraser2::Fill(IContainer*, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
                                   const Output& out) {
    CameraPicture camera;
    if (!ToCameraPicture(planes, &camera)) return false;
    camera.width = w;
    camera.height = h;
    const uint32_t size[2] = {w, h};
    return RunWithMask19(rotation, camera, out.y, out.u, out.v, out.a, out.stride_y, out.stride_uv, size);
}

// Process_8000013 fills a new block; the old one stays in the result until that succeeds, and a
// failure fails the whole frame.
bool CVideoBackgroundEraser2::Finish(IContainer* result) {
    return RemapFaceBlock(result, [this](const uint8_t* in, uint8_t* to) { return Process_8000013(in, to); });
}

// ---- media-AI background process

CVideoBackgroundEraser2_LUM::CVideoBackgroundEraser2_LUM()
    : CBackgroundEraserBase("CVideoBackgroundEraser2_LUM::m_pAllocator", false) {}

CVideoBackgroundEraser2_LUM::~CVideoBackgroundEraser2_LUM() { ReleaseProcessor(); }

bool CVideoBackgroundEraser2_LUM::Init(float fps, int32_t mode, const void* data, uint32_t size) {
    SetGate(fps);
    return SetBackground(mode, data, size);
}

bool CVideoBackgroundEraser2_LUM::Fill(IContainer*, const InputPlanes& planes, int32_t rotation, uint32_t w,
                                       uint32_t h, const Output& out) {
    // The region gets two strides for three planes, so a third plane must have the same row step
    // as the second.
    RegionPlanes region;
    region.format = planes.format;
    region.p0 = planes.plane[0];
    region.p1 = planes.plane[1];
    region.p2 = planes.plane[2];
    region.s0 = planes.stride[0];
    region.s1 = planes.stride[1];
    LumImageBlock source;
    if (!LumPictureOfRegion(region, static_cast<int32_t>(w), static_cast<int32_t>(h), &source)) return false;
    const int32_t size[2] = {static_cast<int32_t>(w), static_cast<int32_t>(h)};
    return ReplaceWithMask(rotation, source, out.y, out.u, out.v, out.a, out.stride_y, out.stride_uv, size);
}

bool CVideoBackgroundEraser2_LUM::Finish(IContainer* result) {
    return RemapFaceBlock(result, [this](const uint8_t* in, uint8_t* to) { return UpdateFaceList(in, to); });
}

// ---- fixed mask

CVideoBackgroundSillyEraser::CVideoBackgroundSillyEraser()
    : CBackgroundEraserBase("CVideoBackgroundSillyEraser::m_pAllocator", false) {}

CVideoBackgroundSillyEraser::~CVideoBackgroundSillyEraser() { ReleaseAlgorithm(); }

// Turns the bitmap's alpha channel into a mask of one byte per pixel, which Fill scales for each
// frame. The mask members are assigned only after the steps that can fail.
bool CVideoBackgroundSillyEraser::Init(compat::win::gdi::hbitmap bitmap) {
    // The bitmap's picture and the mask come from the element's own pool.
    IMemoryBufferAllocator* allocator = OutputPool();
    if (allocator == nullptr) return false;
    com_ptr<IContainer> picture;
    if (!CreateVideoFrameFromImage(bitmap, allocator, picture.put()) || !picture) return false;
    const int32_t format = GetFrameFormatValue(picture.get());
    // Both formats keep alpha in the fourth byte of a pixel, so the order of red and blue does not
    // matter to the loop below.
    if (format != kFormatRGBA32 && format != kFormatBGRA32) return false;
    const OrrerySize size = GetFrameSize(picture.get());
    com_ptr<IMemoryBuffer> source;
    uint8_t* pixels = nullptr;
    uint32_t length = 0;
    // The loop below reads W * H * 4 tightly packed bytes, so a shorter buffer is refused first.
    // Both sides are tested to be positive before they are cast to unsigned.
    if (size.width <= 0 || size.height <= 0 || !FramePicture(picture.get(), &source, &pixels, &length) ||
        uint64_t{length} < uint64_t{static_cast<uint32_t>(size.width)} * static_cast<uint32_t>(size.height) * 4) {
        return false;
    }
    const auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    com_ptr<IMemoryBuffer> plane;
    uint8_t* mask = nullptr;
    if (!AllocExactBuffer(allocator, uint64_t{W} * H, &plane, &mask)) return false;
    for (uint32_t y = 0; y < H; ++y) {
        const uint8_t* row = pixels + uint64_t{W} * 4 * y;
        uint8_t* to = mask + uint64_t{W} * y;
        // Takes the alpha byte alone: pixel x = 2 comes from byte 4 * 2 + 3 = 11 of its row.
        for (uint32_t x = 0; x < W; ++x) to[x] = row[4 * x + 3];
    }
    com_ptr<IContainer> frame;
    if (Failed(CreateContainer(frame.put())) || !frame) return false;
    SetFrameBuffer(frame.get(), plane.get());
    SetFrameSize(frame.get(), &size);
    frame->LockStore();
    mask_ = std::move(frame);
    mask_size_[0] = W;
    mask_size_[1] = H;
    return true;
}

// The rotation is not used, so the mask lies over the picture as it is stored. Alpha is written
// first, then the camera picture is brought to I420 by the routine for its format.
bool CVideoBackgroundSillyEraser::Fill(IContainer*, const InputPlanes& planes, int32_t, uint32_t w, uint32_t h,
                                       const Output& out) {
    const uint8_t* mask = GetFrameData(mask_.get());
    const uint32_t size[2] = {w, h};
    // The alpha row step is given as w, which equals out.stride_y only because this eraser is
    // unpadded; with padding S could exceed w and the mask rows would drift out of line.
    if (mask == nullptr || !Special11_D00(mask, static_cast<int32_t>(mask_size_[0]), mask_size_, out.a,
                                          static_cast<int32_t>(w), size)) {
        return false;
    }
    const uint8_t* const* p = planes.plane;
    const int32_t s0 = planes.stride[0], s1 = planes.stride[1];
    switch (planes.format) {
        // Both formats share one copy because the planes are taken by role: plane[1] goes to U and
        // plane[2] to V, with one stride for the two.
        case kFormatI420:
        case kFormatYV12:
            CopyI420(p[0], p[1], p[2], s0, s1, s1, out.y, out.u, out.v, out.stride_y, out.stride_uv, out.stride_uv, w,
                     h);
            return true;
        case kFormatYUY2:
            return ConvertColor_500_700(p[0], s0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        case kFormatUYVY:
            return ConvertColor_300_500(p[0], s0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        case kFormatBGR24:
        case kFormatBGR24BottomUp:
            return ConvertColor_500_A(p[0], s0, 0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        case kFormatRGB24:
        case kFormatRGB24BottomUp:
            return ConvertColor_500_B(p[0], s0, 0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        case kFormatBGRA32:
            return ConvertColor_500_C(p[0], s0, 0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        case kFormatNV12:
            return ConvertColor_500_800(p[0], p[1], s0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        case kFormatNV21:
            return ConvertNV21ToI420(p[0], p[1], s0, out.y, out.u, out.v, out.stride_y, out.stride_uv, w, h);
        // A format without a case here fails the frame, even though the alpha plane is already
        // filled.
        default:
            return false;
    }
}

// Marks the result as composed; if the flag cannot be stored, the frame is not delivered.
bool CVideoBackgroundSillyEraser::Finish(IContainer* result) {
    return Succeeded(result->SetBool(key::video_composed, true));
}

// ---- creation

ErrorCode CreateVideoBackgroundEraser(const BackgroundColorKey* key, IKplUnknown** out) {
    // The arguments after the output pointer match the class's Init, here and in the functions
    // below. Asking for plain IKplUnknown lets the agent treat the erasers alike as stages.
    return CreateBackgroundElement<CVideoBackgroundEraser>(IID_IKplUnknown, reinterpret_cast<void**>(out), key);
}

ErrorCode CreateVideoBackgroundEraser2(IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundEraser2>(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode CreateVideoBackgroundEraser2_LUM(float fps, int32_t mode, const void* data, uint32_t size,
                                           IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundEraser2_LUM>(IID_IKplUnknown, reinterpret_cast<void**>(out), fps,
                                                                 mode, data, size);
}

ErrorCode CreateVideoBackgroundSillyEraser(compat::win::gdi::hbitmap bitmap, IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundSillyEraser>(IID_IKplUnknown, reinterpret_cast<void**>(out),
                                                                bitmap);
}

}  // namespace Orrery
