/*
 * Decides whether a video, AS, cursor or audio frame carries the items its kind needs and, where
 * pixels sit in memory, whether enough bytes back the described picture. Required items fail the
 * frame when missing; optional ones keep a default set before the read, and fail it only on an
 * error other than absence. Video checks build on each other: format and size, then rectangle,
 * then buffer length, with the frame's mode choosing how far to go. AS and cursor frames use their
 * own size arithmetic, while audio frames are checked for presence only.
 */
#include "orrery/orrery/source/core/frame_checks.h"

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container_serialization.h"
#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {

namespace {

bool IsEven(int64_t v) { return (v & 1) == 0; }

bool IsPlanar420(int32_t format) {
    return format == kFormatI420 || format == kFormatYV12 || format == kFormatNV12 || format == kFormatNV21 ||
           format == kFormatI420A;
}
bool IsPacked422(int32_t format) { return format == kFormatYUY2 || format == kFormatUYVY; }
// Relies on the RGB constants being contiguous; a new format numbered between these two would be
// accepted as RGB.
bool IsRgb(int32_t format) { return format >= kFormatBGR24 && format <= kFormatBGRA32; }

// The bytes a picture needs, times two (so 3/2 and 5/2 stay whole).
uint64_t TwiceBytesPerPixel(int32_t format) {
    // Tested before the general 4:2:0 case, which also matches I420A. Its 5/2 bytes per pixel are
    // the usual 3/2 plus one full byte.
    if (format == kFormatI420A) return 5;
    if (IsPlanar420(format)) return 3;
    if (IsPacked422(format)) return 4;
    if (format >= kFormatBGR24 && format <= kFormatRGB24BottomUp) return 6;
    if (format == kFormatRGBA32 || format == kFormatBGRA32) return 8;
    // Zero would make the needed length zero, so callers must reject unknown formats first, as
    // IsValidPictureBuffer does through IsValidPictureDesc.
    return 0;
}

// Whether the rectangle lies inside the picture, compared as unsigned and
// with its far edges included, in 64 bits so nothing wraps.
bool RegionInside(const OrrerySize& size, const OrreryRect& rect) {
    const uint64_t w = static_cast<uint32_t>(size.width), h = static_cast<uint32_t>(size.height);
    const uint64_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    const uint64_t rw = static_cast<uint32_t>(rect.width), rh = static_cast<uint32_t>(rect.height);
    // In a 1920-wide picture x = 1280 with width 640 just fits, while x = -8 reads as 4294967288
    // and fails.
    return rw != 0 && rh != 0 && x + rw <= w && y + rh <= h;
}

// Reads an optional item: absent is fine, another failure is not.
bool Optional(ErrorCode result) { return Succeeded(result) || result == err::item_not_found; }

bool RequiredInt(IContainer* frame, const IID& key, int32_t* value) {
    return Succeeded(frame->GetInt32(key, value));
}

bool RequiredSize(IContainer* frame, const IID& key, OrrerySize* size) {
    return Succeeded(GetContainerSizePairSigned(frame, key, &size->width, &size->height));
}

bool OptionalRect(IContainer* frame, const IID& key, OrreryRect* rect) {
    int32_t fields[4] = {};
    const ErrorCode result = frame->GetBlob(key, fields, sizeof(fields), nullptr);
    if (!Optional(result)) return false;
    // The caller's rectangle changes only on success, so its whole-picture default survives an
    // absent item. Unlike GetAttributeRect, a stored empty rectangle is kept, and RegionInside
    // then rejects it.
    if (Succeeded(result)) rect->Set(fields[0], fields[1], fields[2], fields[3]);
    return true;
}

// A buffer item with data and a non-zero length.
bool BufferHasData(IContainer* frame, const IID& key, uint32_t* length) {
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(frame->GetUnknown(key, IID_IMemoryBuffer, buffer.put_void())) || !buffer) return false;
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    buffer->GetLength(length);
    // The length may have been written even when this answers false, so it is meaningful only
    // after true.
    return data != nullptr && *length != 0;
}

}  // namespace

bool IsValidPictureFormat(int32_t format, int32_t range_flag, const OrrerySize& size) {
    if (range_flag != 0 && range_flag != 1) return false;
    if (size.width == 0 || size.height == 0) return false;
    // 4:2:0 shares one chroma sample pair among 2 x 2 pixels, so both sides must be even; packed
    // 4:2:2 shares it across a horizontal pair, so only the width must be.
    if (IsPlanar420(format)) return IsEven(size.width) && IsEven(size.height);
    if (IsPacked422(format)) return IsEven(size.width);
    return IsRgb(format);
}

bool IsValidPictureDesc(int32_t format, int32_t range_flag, const OrrerySize& size, const OrreryRect& rect) {
    if (!IsValidPictureFormat(format, range_flag, size) || !RegionInside(size, rect)) return false;
    if (IsPlanar420(format)) {
        // The crop follows the same chroma grid: an odd edge would cut through a shared sample.
        // For packed 4:2:2 the vertical values are free.
        return IsEven(rect.x) && IsEven(rect.y) && IsEven(rect.width) && IsEven(rect.height);
    }
    if (IsPacked422(format)) return IsEven(rect.x) && IsEven(rect.width);
    return true;
}

bool IsValidPictureBuffer(int32_t format, int32_t range_flag, const OrrerySize& size, const OrreryRect& rect,
                          uint32_t length) {
    if (!IsValidPictureDesc(format, range_flag, size, rect)) return false;
    // Halving comes last so the doubled byte count stays exact: 1920 x 1080 NV12 needs 2073600 x 3
    // / 2 = 3110400 bytes.
    const uint64_t needed = uint64_t{static_cast<uint32_t>(size.width)} * static_cast<uint32_t>(size.height) *
                            TwiceBytesPerPixel(format) / 2;
    return length >= needed;
}

bool IsValidRotation(int32_t degrees) { return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270; }

bool IsValidCursorBits(const OrrerySize& size, int32_t stride, int32_t bits_per_pixel, uint32_t mask_length,
                       uint32_t color_length) {
    // Rejecting non-positive values first makes the unsigned casts below lossless and the
    // divisions by height valid.
    if (size.width <= 0 || size.height <= 0 || stride <= 0) return false;
    // Mask rows hold one bit per pixel, padded to 32 bits: width 32 takes 4 bytes, width 33 takes
    // 8. The division must precede the multiplication to round up.
    const uint64_t mask_row = (uint64_t{static_cast<uint32_t>(size.width)} + 31) / 32 * 4;
    uint64_t color_row = 0;
    if (bits_per_pixel == 1) {
        // One-bit colour data uses the mask's row size; the stride must be positive but is
        // otherwise not consulted.
        color_row = mask_row;
    } else if (bits_per_pixel == 32) {
        // A 32-bit row may carry padding, so the stride sets the row size once it covers the
        // width: 32 pixels need at least 128.
        if (uint64_t{static_cast<uint32_t>(stride)} < uint64_t{static_cast<uint32_t>(size.width)} * 4) return false;
        color_row = static_cast<uint32_t>(stride);
    } else {
        return false;
    }
    const uint32_t height = static_cast<uint32_t>(size.height);
    if (mask_length < height || color_length < height) return false;
    // Comparing bytes per row avoids a product that could overflow. A 32 x 32 cursor at stride 128
    // passes with 128 mask bytes (4 per row) and 4096 colour bytes (128 per row).
    return mask_length / height >= mask_row && color_length / height >= color_row;
}

bool IsValidVideoFrame(IContainer* frame, int32_t mode) {
    if (frame == nullptr) return false;
    int32_t timestamp = 0, format = 0;
    OrrerySize size;
    if (!RequiredInt(frame, key::video_timestamp, &timestamp) || !RequiredInt(frame, key::video_format, &format) ||
        !RequiredSize(frame, key::video_size, &size)) {
        return false;
    }
    int32_t range = 0, rotation = 0;
    // The default is the whole picture, so the size has to be read before this.
    OrreryRect rect{0, 0, size.width, size.height};
    if (!Optional(frame->GetInt32(key::video_range, &range)) || !OptionalRect(frame, key::video_rect, &rect) ||
        !Optional(frame->GetInt32(key::video_rotation, &rotation)) || !IsValidRotation(rotation)) {
        return false;
    }
    int32_t type = 0;
    // Only the item's presence matters; the type written is not used.
    const bool has_accel = Succeeded(frame->GetItemType(key::video_accel_frame, &type));
    if (mode == static_cast<int32_t>(FrameMode::any)) {
        // An accelerated item wins even if a memory buffer is present, and a later hardware
        // failure does not fall back to that buffer.
        mode = static_cast<int32_t>(has_accel ? FrameMode::hardware : FrameMode::memory);
    }
    if (mode == static_cast<int32_t>(FrameMode::memory)) {
        uint32_t length = 0;
        return BufferHasData(frame, key::video_buffer, &length) &&
               IsValidPictureBuffer(format, range, size, rect, length);
    }
    if (mode == static_cast<int32_t>(FrameMode::hardware)) {
        com_ptr<IVideoAccelFrame> accel;
        if (Failed(frame->GetUnknown(key::video_accel_frame, IID_IVideoAccelFrame, accel.put_void())) || !accel ||
            GetFrameAccelHandle(frame) == nullptr) {
            return false;
        }
        // There is no byte length to compare for a surface in video memory, so the check stops at
        // the description.
        return IsValidPictureDesc(format, range, size, rect);
    }
    return false;
}

bool IsValidASFrame(IContainer* frame) {
    if (frame == nullptr) return false;
    int32_t sequence = 0, value_9c = 0, format = 0;
    OrrerySize size, second, third;
    // The sequence, the timestamp and the last two sizes only have to be present; their values are
    // not judged.
    if (!RequiredInt(frame, key::as_sequence, &sequence) || !RequiredInt(frame, key::as_timestamp, &value_9c) ||
        !RequiredInt(frame, key::as_format, &format) || !RequiredSize(frame, key::as_size, &size) ||
        !RequiredSize(frame, key::as_screen_size, &second) || !RequiredSize(frame, key::as_source_size, &third)) {
        return false;
    }
    int32_t flag = 0, count = 0;
    OrreryRect rect{0, 0, size.width, size.height};
    if (!Optional(frame->GetInt32(key::as_color_range, &flag)) || (flag != 0 && flag != 1) ||
        !OptionalRect(frame, key::as_rect, &rect)) {
        return false;
    }
    const ErrorCode counted = frame->GetInt32(key::as_changed_count, &count);
    if (!Optional(counted)) return false;
    // The changed list is optional, but a count brings its blob with it: 3 entries need at least
    // 48 bytes, and a count of 0 still needs the blob item. The 64-bit product cannot wrap.
    if (Succeeded(counted)) {
        uint32_t blob = 0;
        if (count < 0 || Failed(frame->GetBlobSize(key::as_changed_rects, &blob)) ||
            blob < uint64_t{static_cast<uint32_t>(count)} * 16) {
            return false;
        }
    }
    uint32_t length = 0;
    // Without a usable buffer the raw form must be complete: a non-null pointer and a positive
    // length, which replaces whatever the buffer check left in `length`.
    if (!BufferHasData(frame, key::as_buffer, &length)) {
        void* pointer = nullptr;
        int32_t raw_length = 0;
        if (Failed(frame->GetPointer(key::as_pointer, &pointer)) || pointer == nullptr ||
            Failed(frame->GetInt32(key::as_pointer_length, &raw_length)) || raw_length <= 0) {
            return false;
        }
        length = static_cast<uint32_t>(raw_length);
    }
    // The sign test comes before the sizes are widened, where a negative side would turn into a
    // huge number. Positive 32-bit sides keep the pixel count below 2^62, so even four bytes per
    // pixel fit in 64 bits.
    if (size.width <= 0 || size.height <= 0 || !RegionInside(size, rect)) return false;
    // The pixels come from a peer: the data must hold the whole picture.
    const uint64_t pixels = static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height);
    uint64_t needed = 0;
    // At 1280 x 720 formats 1 and 7 need 1382400 bytes, 2 and 3 need 3686400, and 6 needs 2764800;
    // other values are refused.
    switch (format) {
        case 1:
        case 7:
            if (!IsEven(size.width) || !IsEven(size.height)) return false;
            needed = pixels * 3 / 2;
            break;
        case 2:
        case 3: needed = pixels * 4; break;
        case 6: needed = pixels * 3; break;
        default: return false;
    }
    return length >= needed;
}

bool IsValidCursorFrame(IContainer* frame) {
    if (frame == nullptr) return false;
    int32_t id = 0, second = 0, flag = 0, stride = 0;
    uint8_t depth = 0;
    OrrerySize a, shape, c, d;
    if (!RequiredInt(frame, key::cursor_id, &id) || !RequiredInt(frame, key::cursor_timestamp, &second) ||
        !RequiredInt(frame, key::cursor_color_planes, &flag) || !RequiredSize(frame, key::cursor_hot_spot, &a) ||
        !RequiredSize(frame, key::cursor_shape_size, &shape) || !RequiredSize(frame, key::cursor_display_size, &c) ||
        !RequiredSize(frame, key::cursor_position, &d) || Failed(GetFrameInt_B2F3410C(frame, &stride)) ||
        Failed(GetAttributeByte(frame, key::cursor_bits_per_pixel, &depth))) {
        return false;
    }
    uint32_t mask_length = 0, color_length = 0;
    // Both buffers must be non-empty, even for a one-bit cursor.
    if (!BufferHasData(frame, key::cursor_mask, &mask_length) ||
        !BufferHasData(frame, key::cursor_color, &color_length)) {
        return false;
    }
    // Only the shape size is measured against the data; the hot spot, display size and position
    // just had to be present.
    return IsValidCursorBits(shape, stride, depth, mask_length, color_length);
}

bool IsValidAudioFrame(IContainer* frame) {
    if (frame == nullptr) return false;
    int32_t timestamp = 0, channels = 0, rate = 0, bits = 0;
    uint32_t length = 0;
    // Channel count, rate and sample bits are not range-checked, nor is the length matched to
    // them.
    return RequiredInt(frame, key::audio_timestamp, &timestamp) && RequiredInt(frame, key::audio_channels, &channels) &&
           RequiredInt(frame, key::audio_rate, &rate) && RequiredInt(frame, key::audio_bits, &bits) &&
           BufferHasData(frame, key::audio_buffer, &length);
}

}  // namespace Orrery
