/*
 * Keeps one background picture and turns it into a frame the extraction can take.
 * PrepareBackground gives a large picture away whole; for a small one it builds a frame of the
 * camera's size, through PreparePacked for the 24-bit and 32-bit formats and PrepareI420 for the
 * rest. Both crop to the target's aspect, scale, and wrap the pixels with PreparedFrame. The
 * prepared size serves as a cache key: SetImageFrame zeroes it, a successful preparation stores
 * it, and an equal size yields no new frame.
 */
#include "orrery/orrery/source/bgfx/background_image_helper.h"

#include <cstring>
#include <vector>

#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/image_kernels.h"

namespace Orrery {

namespace {

// Row length of a packed picture: 24-bit rows are padded to 4 bytes.
uint64_t PackedPitch(uint32_t bytes_per_pixel, uint32_t width) {
    // For a width of 5, 24-bit rows take 15 bytes padded to 16, while 32-bit rows take 20 and need
    // no padding.
    return bytes_per_pixel == 3 ? (3 * uint64_t{width} + 3) & ~uint64_t{3} : 4 * uint64_t{width};
}

bool IsBottomUp(int32_t format) { return format == kFormatBGR24BottomUp || format == kFormatRGB24BottomUp; }

// A locked frame of a prepared picture.
com_ptr<IContainer> PreparedFrame(IMemoryBuffer* buffer, int32_t format, uint32_t width, uint32_t height,
                                  const int32_t* range) {
    com_ptr<IContainer> f;
    if (CreateContainer(f.put()) != err::ok || !f) return nullptr;
    const OrrerySize size{static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (!SetFrameBuffer(f.get(), buffer) || !SetFrameFormat(f.get(), format) || !SetFrameSize(f.get(), &size) ||
        !SetFrameInt_69DF7BB1(f.get(), 0)) {
        return nullptr;
    }
    // Only the I420 path passes a range; packed frames go without this attribute.
    if (range != nullptr) SetFrameInt_27A82BF8(f.get(), *range);
    // Locked last, so every attribute has to be written above this line.
    f->LockStore();
    return f;
}

}  // namespace

CVideoBackgroundImageHelper::CVideoBackgroundImageHelper(const char* allocator_tag) : CConvert2I420(allocator_tag) {}

CVideoBackgroundImageHelper::~CVideoBackgroundImageHelper() = default;

bool CVideoBackgroundImageHelper::SetImage(compat::win::gdi::hbitmap bitmap) {
    IMemoryBufferAllocator* allocator = GetAllocator();
    if (allocator == nullptr) return false;
    com_ptr<IContainer> frame;
    if (!CreateVideoFrameFromImage(bitmap, allocator, frame.put()) || !frame) return false;
    SetImageFrame(frame.get());
    return true;
}

void CVideoBackgroundImageHelper::SetImageFrame(IContainer* frame) {
    if (frame != image_.get()) image_ = com_ptr<IContainer>(frame);
    // Zero matches no real camera size, so the next frame prepares the picture again, even when
    // the same container was set twice.
    prepared_w_ = prepared_h_ = 0;
}

// The prepared size may stay: without an image PrepareBackground returns before reading it, and
// SetImageFrame zeroes it.
void CVideoBackgroundImageHelper::Reset() {
    image_.reset();
    ReleaseAlgorithm();
}

bool CVideoBackgroundImageHelper::PrepareBackground(IContainer* frame, IContainer** out) {
    *out = nullptr;
    if (!image_) return true;
    const OrrerySize image_size = GetFrameSize(image_.get());
    const OrreryRect turned =
        Rotate(GetFrameRotationValue(image_.get()), image_size.width, image_size.height, GetFrameRect(image_.get()));
    // Both sides must exceed 16 after the turn: 17 x 17 is handed over, while 1920 x 16 is still
    // prepared here.
    if (turned.width > 16 && turned.height > 16) {
        // The helper's reference goes to the caller; the image is forgotten.
        *out = image_.detach();
        return true;
    }
    // Only a camera frame whose picture is there sets the size to prepare,
    // so a frame item cannot ask for a picture larger than its own buffer.
    InputPlanes camera;
    if (frame == nullptr || !AddressFramePlanes(frame, &camera)) return false;
    const OrreryRect valid = camera.rect;
    const int32_t rotation = GetFrameRotationValue(frame);
    // The target is the upright size: a 640 x 480 camera frame with rotation 90 asks for 480 x
    // 640.
    const bool quarter = rotation == 90 || rotation == 270;
    const auto tw = static_cast<uint32_t>(quarter ? valid.height : valid.width);
    const auto th = static_cast<uint32_t>(quarter ? valid.width : valid.height);
    // The picture given out earlier still fits, so `*out` stays null and the caller has nothing to
    // set.
    if (tw == prepared_w_ && th == prepared_h_) return true;
    // The upper limit also bounds the buffers: 16384 x 16384 at 4 bytes is 1073741824 bytes, which
    // still fits the 32-bit sizes and strides.
    if (tw == 0 || th == 0 || tw > 16384 || th > 16384) return false;

    const int32_t format = GetFrameFormatValue(image_.get());
    com_ptr<IContainer> made;
    bool ok = false;
    // The range test relies on the 24-bit formats having consecutive values, from kFormatBGR24 to
    // kFormatRGB24BottomUp.
    if (format >= kFormatBGR24 && format <= kFormatRGB24BottomUp) {
        ok = PreparePacked(format, 3, turned, tw, th, made.put());
    } else if (format == kFormatRGBA32 || format == kFormatBGRA32) {
        ok = PreparePacked(format, 4, turned, tw, th, made.put());
    } else {
        ok = PrepareI420(GetFrameInt_27A82BF8(frame), tw, th, made.put());
    }
    if (!ok || !made) return false;
    // Stored only on success, so a failed preparation is tried again with the next frame. These
    // are the sizes before PrepareI420 rounds them: a 641 x 481 camera matches next time although
    // its I420 picture is 640 x 480.
    prepared_w_ = tw;
    prepared_h_ = th;
    *out = made.detach();
    return true;
}

bool CVideoBackgroundImageHelper::PreparePacked(int32_t format, uint32_t bpp, const OrreryRect& turned, uint32_t tw,
                                                uint32_t th, IContainer** out) {
    IContainer* image = image_.get();
    const OrrerySize size = GetFrameSize(image);
    if (size.width <= 0 || size.height <= 0) return false;
    const auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    const uint8_t* data = GetFrameData(image);
    const uint64_t pitch = PackedPitch(bpp, W);
    // The size item is not enough on its own: the buffer must really hold that many bytes before
    // rows are read. The second limit keeps offsets within a signed 32-bit value.
    if (data == nullptr || PictureBytes(format, W, H) > GetFrameDataLength(image) || pitch * H > 0x7FFFFFFF) {
        return false;
    }
    // The image top-down, then turned upright.
    std::vector<uint8_t> upright(pitch * H);
    for (uint32_t r = 0; r < H; ++r) {
        // A bottom-up image of 3 rows is read in the order 2, 1, 0, so the steps below handle
        // top-down pixels only.
        const uint32_t from = IsBottomUp(format) ? H - 1 - r : r;
        std::memcpy(upright.data() + pitch * r, data + pitch * from, bpp * uint64_t{W});
    }
    uint32_t uw = W, uh = H;
    uint64_t upitch = pitch;
    const int32_t rotation = GetFrameRotationValue(image);
    if (rotation == 90 || rotation == 180 || rotation == 270) {
        uw = rotation == 180 ? W : H;
        uh = rotation == 180 ? H : W;
        // The pitch has to follow the new width: a 24-bit 5 x 3 image has rows of 16 bytes, and
        // after a quarter turn it is 3 x 5 with rows of 12.
        upitch = PackedPitch(bpp, uw);
        std::vector<uint8_t> turned_pixels(upitch * uh);
        if (bpp == 3) {
            RotatePlane24(rotation, upright.data(), static_cast<int32_t>(pitch), W, H, turned_pixels.data(),
                          static_cast<int32_t>(upitch), uw, uh);
        } else {
            RotatePlane32(rotation, upright.data(), static_cast<int32_t>(pitch), W, H, turned_pixels.data(),
                          static_cast<int32_t>(upitch), uw, uh);
        }
        upright.swap(turned_pixels);
    }
    const OrrerySize target{static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    const OrreryRect crop = FitAspect(target, turned);
    // The crop derives from the image's own rectangle item, so it is tested against the upright
    // pixels before scaling reads them. The sums are 64-bit so that they cannot wrap.
    if (crop.x < 0 || crop.y < 0 || crop.width <= 0 || crop.height <= 0 ||
        static_cast<uint64_t>(crop.x) + static_cast<uint32_t>(crop.width) > uw ||
        static_cast<uint64_t>(crop.y) + static_cast<uint32_t>(crop.height) > uh) {
        return false;
    }
    const uint64_t out_pitch = PackedPitch(bpp, tw);
    std::vector<uint8_t> scaled(out_pitch * th);
    const uint8_t* from = upright.data() + upitch * static_cast<uint32_t>(crop.y) + bpp * uint64_t(crop.x);
    if (bpp == 3) {
        ScaleBilinear24(from, static_cast<int32_t>(upitch), static_cast<uint32_t>(crop.width),
                        static_cast<uint32_t>(crop.height), scaled.data(), static_cast<int32_t>(out_pitch), tw, th);
    } else {
        ScaleBilinear32(from, static_cast<int32_t>(upitch), static_cast<uint32_t>(crop.width),
                        static_cast<uint32_t>(crop.height), scaled.data(), static_cast<int32_t>(out_pitch), tw, th);
    }
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* dst = nullptr;
    if (!AllocExactBuffer(GetAllocator(), out_pitch * th, &buffer, &dst)) return false;
    for (uint32_t r = 0; r < th; ++r) {
        // The frame keeps the image's format, so a bottom-up one gets its rows back in bottom-up
        // order.
        const uint32_t to = IsBottomUp(format) ? th - 1 - r : r;
        std::memcpy(dst + out_pitch * to, scaled.data() + out_pitch * r, out_pitch);
    }
    com_ptr<IContainer> f = PreparedFrame(buffer.get(), format, tw, th, nullptr);
    if (!f) return false;
    *out = f.detach();
    return true;
}

bool CVideoBackgroundImageHelper::PrepareI420(int32_t range, uint32_t tw, uint32_t th, IContainer** out) {
    // I420 halves both sides for chroma, so 641 becomes 640; a side of 1 becomes 0 and is refused.
    tw &= ~1u;
    th &= ~1u;
    if (tw == 0 || th == 0) return false;
    com_ptr<IContainer> converted;
    if (!Convert(image_.get(), range, true, converted.put()) || !converted) return false;
    const OrrerySize target{static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    OrreryRect crop = FitAspect(target, GetFrameRect(converted.get()));
    // The chroma planes are addressed at even corners and sides.
    crop.x &= ~1;
    crop.y &= ~1;
    // A side of 7 becomes 6, and a side of 1 becomes 2; without that floor 1 & ~1 would leave an
    // empty crop.
    crop.width = crop.width < 2 ? 2 : crop.width & ~1;
    crop.height = crop.height < 2 ? 2 : crop.height & ~1;
    const OrrerySize csize = GetFrameSize(converted.get());
    InputPlanes src;
    if (csize.width <= 0 || csize.height <= 0 ||
        !AddressInputPlanes(GetFrameFormatValue(converted.get()), GetFrameData(converted.get()),
                            GetFrameDataLength(converted.get()), static_cast<uint32_t>(csize.width),
                            static_cast<uint32_t>(csize.height), crop, &src)) {
        return false;
    }
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* dst = nullptr;
    // Y takes tw x th bytes and the two chroma planes half as much again: 640 x 480 needs 460800.
    // The division is exact because both sides are even.
    if (!AllocExactBuffer(GetAllocator(), uint64_t{tw} * th * 3 / 2, &buffer, &dst)) return false;
    const I420Layout l = I420LayoutAt(dst, tw, th);
    if (!ScaleI420(src.plane[0], src.plane[1], src.plane[2], src.stride[0], src.stride[1],
                   static_cast<uint32_t>(crop.width), static_cast<uint32_t>(crop.height), l.y, l.u, l.v, l.stride_y,
                   l.stride_uv, tw, th)) {
        return false;
    }
    // The same range went into Convert above, so the frame's attribute agrees with its pixels.
    com_ptr<IContainer> f = PreparedFrame(buffer.get(), kFormatI420, tw, th, &range);
    if (!f) return false;
    *out = f.detach();
    return true;
}

}  // namespace Orrery
