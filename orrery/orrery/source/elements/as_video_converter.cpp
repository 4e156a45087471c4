/*
 * Turns screen pictures and separate cursor updates into video frames with the cursor drawn in. A
 * new picture is stored as I420 or 24-bit rows by StorePicture, then BuildFrame saves the pixels
 * under the cursor, blends the cursor and sets the attributes, and DeliverNew sends the frame and
 * keeps it as lastFrame. A cursor update needs no new picture: CleanCopy copies the last one and
 * puts the saved pixels back, and BuildFrame draws the cursor at its new place. Both receive paths
 * work under state_lock_ and take the output's lock inside it, so code holding the output's lock
 * must not wait for state_lock_.
 */
#include "orrery/orrery/source/elements/as_video_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/video_layout.h"

namespace Orrery {

namespace {

constexpr int32_t kASFormatI420 = asfmt::i420;
constexpr int32_t kASFormatBGRA = asfmt::bgra;
constexpr int32_t kASFormatBGRABottomUp = asfmt::bgra_bottom_up;
constexpr int32_t kASFormatI444 = asfmt::i444;
constexpr int32_t kASFormatNV12 = asfmt::nv12;

bool ReadInt(IContainer* frame, const IID& key, int32_t* out) { return Succeeded(frame->GetInt32(key, out)); }

bool ReadPair(IContainer* frame, const IID& key, OrrerySize* out) {
    return Succeeded(GetContainerSizePairSigned(frame, key, &out->width, &out->height));
}

// The buffer under `key` with its data and length; false when absent or empty.
bool ReadBuffer(IContainer* frame, const IID& key, com_ptr<IMemoryBuffer>* buffer, const uint8_t** data,
                uint32_t* length) {
    // The caller's com_ptr holds the buffer, so it must outlive every use of the raw data pointer.
    if (Failed(frame->GetUnknown(key, IID_IMemoryBuffer, buffer->put_void())) || !*buffer) return false;
    uint8_t* bytes = nullptr;
    if (Failed((*buffer)->GetData(&bytes)) || bytes == nullptr) return false;
    *length = 0;
    (*buffer)->GetLength(length);
    *data = bytes;
    return *length != 0;
}

// Converting a double outside the int32 range is undefined, so the value is limited first. The
// cast then cuts toward zero: -3.7 becomes -3.
int32_t ClampToInt32(double value) {
    return static_cast<int32_t>(std::clamp(value, double{INT32_MIN}, double{INT32_MAX}));
}

}  // namespace

CASData2VideoFrameConverter::CASData2VideoFrameConverter() { state_lock_.Init(0); }

CASData2VideoFrameConverter::~CASData2VideoFrameConverter() {
    output_.Disconnect();
    ReleaseLastFrame();
    ReleaseAlgorithm();
}

ErrorCode CASData2VideoFrameConverter::Create(IKplUnknown** out, IASPlacementContext* placement) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CASData2VideoFrameConverter();
    if (element == nullptr) return err::out_of_memory;
    // May be null; Place then leaves the frame showing the whole valid part of the picture.
    element->placementContext = placement;
    // Held across the setup, so that the Release below leaves the caller's reference from
    // QueryInterface, or on failure none.
    element->CKplUnknown::AddRef();
    ErrorCode r = err::failed;
    if (element->AttachFrameAllocator()) r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

ErrorCode CreateASData2VideoFrameConverter(IASPlacementContext* placement_context, IKplUnknown** out) {
    return CASData2VideoFrameConverter::Create(out, placement_context);
}

// Must agree with the switch in StorePicture: only the two BGRA formats are kept as 24-bit rows,
// while I420, NV12 and I444 all end up as I420. The blend, the saved area and the output format
// are chosen by this answer.
bool CASData2VideoFrameConverter::StoredAsI420() const {
    return storedFormat != kASFormatBGRA && storedFormat != kASFormatBGRABottomUp;
}

ErrorCode CASData2VideoFrameConverter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Several bases lead to IKplUnknown; going through CKplUnknown picks one of them, so the
    // identity pointer is the same for each query.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// lastFrame is a raw pointer that owns one reference. Outside the destructor the callers hold
// state_lock_; setting it to null makes a second call harmless.
void CASData2VideoFrameConverter::ReleaseLastFrame() {
    if (lastFrame != nullptr) lastFrame->Release();
    lastFrame = nullptr;
}

ErrorCode CASData2VideoFrameConverter::OnConnect() {
    const ErrorCode r = guard_.OnConnect();
    if (r != err::ok) return r;
    CAutoLock hold(state_lock_);
    // A new upstream may start with an id equal to the stored one. Without lastFrame its first
    // picture is converted instead of being answered with a repetition.
    ReleaseLastFrame();
    return r;
}

ErrorCode CASData2VideoFrameConverter::OnDisconnect() {
    const ErrorCode r = guard_.OnDisconnect();
    CAutoLock hold(state_lock_);
    // The state is cleared whenever the guard lets go. With pictureStore empty, later cursor
    // updates are only remembered until a picture arrives. Swapping with an empty vector gives the
    // memory back, which clear() would not do.
    ReleaseLastFrame();
    storedFrameId = 0;
    cursorShapeId = 0;
    pictureStore.reset();
    picture_store_bytes_ = 0;
    under_area_ = OrreryRect{};
    std::vector<uint8_t>().swap(under_cursor_);
    std::vector<uint8_t>().swap(next_under_);
    std::vector<uint8_t>().swap(cursorImage);
    scratch.Free();
    return r;
}

// Converts the frame into a new allocator buffer and returns it through out. The stored members
// change only after the conversion has succeeded, so a refused frame leaves the previous picture
// and its description matching. pictureStore then stays empty until BuildFrame takes the buffer
// over.
ErrorCode CASData2VideoFrameConverter::StorePicture(IContainer* frame, com_ptr<IMemoryBuffer>* out) {
    // The frame check holds the data at least as long as the picture in its
    // format, and the rectangle inside the picture.
    const int32_t format = GetASFrameFormatValue(frame);
    const OrrerySize size = GetASFrameSize(frame);
    const uint8_t* data = GetASFrameData(frame);
    if (data == nullptr) return err::invalid_argument;
    const auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    const uint64_t pixels = uint64_t{W} * H;
    OrrerySize stored = size;
    OrreryRect rect = GetASFrameRect(frame);
    IMemoryBufferAllocator* allocator = FrameAllocator();
    if (allocator == nullptr) return err::failed;
    // The frame buffer of `length` bytes the picture is converted into.
    com_ptr<IMemoryBuffer> buffer;
    auto take = [&](uint64_t length) -> uint8_t* {
        uint8_t* bytes = nullptr;
        // Alloc takes a 32-bit length, so a longer picture is refused instead of being cut short.
        // A 40000x40000 picture at three bytes a pixel needs 4800000000 bytes and fails here.
        if (length == 0 || length > UINT32_MAX || Failed(allocator->Alloc(static_cast<uint32_t>(length), buffer.put())) ||
            !buffer || Failed(buffer->GetData(&bytes)) || bytes == nullptr) {
            return nullptr;
        }
        buffer->SetLength(static_cast<uint32_t>(length));
        return bytes;
    };
    {
        switch (format) {
            case kASFormatI420: {
                // Full luma plus two quarter-size chroma planes: 1920x1080 takes 2073600 + 518400
                // + 518400 = 3110400 bytes.
                uint8_t* y = take(pixels * 3 / 2);
                if (y == nullptr) return err::out_of_memory;
                std::memcpy(y, data, pixels * 3 / 2);
                break;
            }
            case kASFormatNV12: {
                uint8_t* y = take(pixels * 3 / 2);
                if (y == nullptr) return err::out_of_memory;
                // The interleaved chroma that follows the luma is split into separate planes, so
                // that blending and saving need to know only the I420 layout.
                if (!ConvertColor_500_800(data, data + pixels, size.width, y, y + pixels, y + pixels + pixels / 4,
                                          size.width, size.width / 2, W, H)) {
                    return err::failed;
                }
                break;
            }
            case kASFormatI444: {
                // Halved chroma needs even sizes, so an odd last column or row is dropped:
                // 1367x769 is stored as 1366x768.
                const uint32_t w2 = W & ~1u, h2 = H & ~1u;
                if (w2 == 0 || h2 == 0) return err::invalid_argument;
                // The stored picture's valid part starts on even pixels.
                if (rect.x & 1) ++rect.x, --rect.width;
                if (rect.y & 1) ++rect.y, --rect.height;
                // With the corner rounded up and the size down, the rectangle stays inside both
                // the old one and the trimmed picture: x 3, width 10 becomes x 4, width 8.
                rect.width &= ~1;
                rect.height &= ~1;
                if (rect.width <= 0 || rect.height <= 0) return err::invalid_argument;
                const uint64_t even = uint64_t{w2} * h2;
                uint8_t* y = take(even * 3 / 2);
                if (y == nullptr) return err::out_of_memory;
                // The source planes keep their full size and stride, even when odd; only the
                // target uses the trimmed width and height.
                if (!ConvertI444ToI420(data, data + pixels, data + 2 * pixels, size.width, y, y + even,
                                       y + even + even / 4, static_cast<int32_t>(w2), static_cast<int32_t>(w2 / 2), w2,
                                       h2)) {
                    return err::failed;
                }
                stored = OrrerySize{static_cast<int32_t>(w2), static_cast<int32_t>(h2)};
                break;
            }
            case kASFormatBGRA:
            case kASFormatBGRABottomUp: {
                const uint64_t stride = Stride24(W);
                uint8_t* rows = take(stride * H);
                if (rows == nullptr) return err::out_of_memory;
                const uint64_t src_pitch = uint64_t{W} * 4;
                for (uint32_t row = 0; row < H; ++row) {
                    // Bottom-up pictures are turned over here, so stored rows run top-down in both
                    // cases: with H = 4, row 0 is read from source row 3. Each call converts one
                    // row, which is why both strides can be 0.
                    const uint32_t from = format == kASFormatBGRA ? row : H - 1 - row;
                    Reduce32To24(data + from * src_pitch, 0, rows + row * stride, 0, W, 1);
                }
                break;
            }
            default: return err::invalid_argument;
        }
    }
    uint32_t length = 0;
    buffer->GetLength(&length);
    storedFormat = format;
    int32_t range = 0;
    frame->GetInt32(key::as_color_range, &range);
    storedRange = range;
    storedSize = stored;
    storedRect = rect;
    screenSize = GetFrameSize_A7D81FA9(frame);
    // ReceiveASData compares this with the next frame's id to recognize a repetition.
    storedFrameId = GetASFrameInt_EFBF65FB(frame);
    // The last picture is replaced: its cursor area no longer applies.
    pictureStore.reset();
    // Describes the buffer that BuildFrame will move into pictureStore. CleanCopy allocates and
    // copies this many bytes, so the two must change together.
    picture_store_bytes_ = length;
    under_area_ = OrreryRect{};
    *out = std::move(buffer);
    return err::ok;
}

// Returns false only when scratch cannot grow. A cursor part that rounds to nothing or cannot be
// converted counts as drawn, and the frame goes out without it.
bool CASData2VideoFrameConverter::BlendCursorI420(uint8_t* picture, const OrreryRect& inside,
                                                  const OrreryRect& bitmap) {
    // Whole chroma samples on both sides: corners and sizes rounded down to even.
    const uint32_t bx = static_cast<uint32_t>(bitmap.x) & ~1u, by = static_cast<uint32_t>(bitmap.y) & ~1u;
    const uint32_t bw = static_cast<uint32_t>(bitmap.width) & ~1u, bh = static_cast<uint32_t>(bitmap.height) & ~1u;
    const int32_t ix = inside.x & ~1, iy = inside.y & ~1, iw = inside.width & ~1, ih = inside.height & ~1;
    if (bw == 0 || bh == 0) return true;
    const uint64_t area = uint64_t{bw} * bh;
    // Alpha and luma take one byte a pixel each, U and V a quarter each. A 32x32 part needs 1024 +
    // 1024 + 256 + 256 = 2560 bytes, and u starts at 2048.
    if (!scratch.Resize(area * 5 / 2)) return false;
    // The cursor part as an alpha plane followed by I420.
    uint8_t* stacked = scratch.Data();
    uint8_t* u = stacked + 2 * area;
    uint8_t* v = u + area / 4;
    const uint64_t pitch = uint64_t{static_cast<uint32_t>(cursorShape.bitmap.width)} * 4;
    // The pitch covers the full bitmap width, since only the part starting at bx, by may be
    // visible.
    const uint8_t* from = cursorImage.data() + by * pitch + uint64_t{bx} * 4;
    if (!ConvertBGRAToI420AStacked(from, static_cast<int32_t>(pitch), storedRange == 0 ? 1 : 0, stacked, u, v,
                                   static_cast<int32_t>(bw), static_cast<int32_t>(bw / 2), bw, bh)) {
        return true;  // nothing drawn
    }
    const auto W = static_cast<uint32_t>(storedSize.width), H = static_cast<uint32_t>(storedSize.height);
    const uint64_t luma = uint64_t{W} * H;
    // The target is given by its corners and may differ in size from the cursor part, because the
    // cursor can be displayed larger or smaller than its bitmap.
    BlendXYUVToI420(stacked, u, v, static_cast<int32_t>(bw), static_cast<int32_t>(bw / 2), bw, bh, ix, iy, ix + iw,
                    iy + ih, picture, picture + luma, picture + luma + luma / 4, static_cast<int32_t>(W),
                    static_cast<int32_t>(W / 2), W, H);
    return true;
}

bool CASData2VideoFrameConverter::BlendCursor24(uint8_t* picture, const OrreryRect& inside,
                                                const OrreryRect& bitmap) {
    const auto W = static_cast<uint32_t>(storedSize.width), H = static_cast<uint32_t>(storedSize.height);
    const auto cw = static_cast<uint32_t>(cursorShape.bitmap.width),
               ch = static_cast<uint32_t>(cursorShape.bitmap.height);
    const auto ix = static_cast<uint32_t>(inside.x), iy = static_cast<uint32_t>(inside.y);
    const auto iw = static_cast<uint32_t>(inside.width), ih = static_cast<uint32_t>(inside.height);
    const auto bx = static_cast<uint32_t>(bitmap.x), by = static_cast<uint32_t>(bitmap.y);
    const auto bw = static_cast<uint32_t>(bitmap.width), bh = static_cast<uint32_t>(bitmap.height);
    // At equal sizes the cursor is blended straight from its image. A 32-pixel bitmap shown at 48
    // pixels goes through the scaler below.
    if (bw == iw && bh == ih) {
        AlphaBlendOnto24(cursorImage.data(), cw, ch, bx, by, iw, ih, picture, W, H, ix, iy);
        return true;
    }
    if (bw == 0 || bh == 0) return true;
    // The visible part of the bitmap scaled to its size on the picture first.
    if (!scratch.Resize(uint64_t{iw} * ih * 4)) return false;
    // Skips the hidden rows and columns. The scaled result holds the visible part alone, in rows
    // of iw * 4 bytes, so the blend below starts at 0, 0.
    const uint8_t* from = cursorImage.data() + (uint64_t{by} * cw + bx) * 4;
    ScaleBilinear32(from, static_cast<int32_t>(cw * 4), bw, bh, scratch.Data(), static_cast<int32_t>(iw * 4), iw, ih);
    AlphaBlendOnto24(scratch.Data(), iw, ih, 0, 0, iw, ih, picture, W, H, ix, iy);
    return true;
}

// Clips the displayed cursor to the picture and finds the bitmap part that stays visible. A 32x32
// bitmap shown 64x64 at x -16, y 0 gives an area at x 0, 48 wide, and a bitmap part at x 8, 24
// wide. An empty result means there is nothing to draw, and bitmap must not be used then.
OrreryRect CASData2VideoFrameConverter::CursorArea(OrreryRect* bitmap) const {
    if (cursorImage.empty()) return OrreryRect{};
    OrreryRect inside = cursorRect;
    *bitmap = OrreryRect{0, 0, cursorShape.bitmap.width, cursorShape.bitmap.height};
    if (!IntersectAndMap(&inside, OrreryRect{0, 0, storedSize.width, storedSize.height}, bitmap)) return OrreryRect{};
    // The mapped part's corner and size are rounded apart: a cursor hanging
    // over the top or left edge can map one column or row past its bitmap.
    bitmap->width = std::min(bitmap->width, cursorShape.bitmap.width - bitmap->x);
    bitmap->height = std::min(bitmap->height, cursorShape.bitmap.height - bitmap->y);
    if (bitmap->width <= 0 || bitmap->height <= 0) return OrreryRect{};
    return inside;
}

// Copies the bytes under area out of the picture when save is set, and back into it otherwise.
// Both directions work out the same planes from area, storedSize and the stored format, so these
// must not change in between; StorePicture therefore empties under_area_ when it replaces them.
void CASData2VideoFrameConverter::MoveArea(uint8_t* picture, const OrreryRect& area, std::vector<uint8_t>& bytes,
                                           bool save) const {
    const auto W = static_cast<uint32_t>(storedSize.width), H = static_cast<uint32_t>(storedSize.height);
    struct plane {
        uint8_t* base;
        uint64_t stride;
        uint32_t x, y, w, h;  // bytes across, rows
    } planes[3];
    int count = 0;
    if (StoredAsI420()) {
        // The blend touches the even-rounded luma rectangle and the chroma
        // samples under it.
        const uint32_t x = static_cast<uint32_t>(area.x) & ~1u, y = static_cast<uint32_t>(area.y) & ~1u;
        const uint32_t w = std::min(static_cast<uint32_t>(area.width) & ~1u, W - x);
        const uint32_t h = std::min(static_cast<uint32_t>(area.height) & ~1u, H - y);
        const uint64_t luma = uint64_t{W} * H;
        planes[count++] = {picture, W, x, y, w, h};
        planes[count++] = {picture + luma, W / 2, x / 2, y / 2, w / 2, h / 2};
        planes[count++] = {picture + luma + luma / 4, W / 2, x / 2, y / 2, w / 2, h / 2};
    } else {
        // Three bytes a pixel: an area at x 10, 20 wide, starts 30 bytes into the row and is 60
        // bytes across.
        planes[count++] = {picture, Stride24(W), static_cast<uint32_t>(area.x) * 3, static_cast<uint32_t>(area.y),
                           static_cast<uint32_t>(area.width) * 3, static_cast<uint32_t>(area.height)};
    }
    // Rows are packed without padding, one plane after the other: a 32x32 area in I420 takes 1024
    // + 256 + 256 = 1536 bytes. Restoring reads them in the same order.
    uint64_t total = 0;
    for (int p = 0; p < count; ++p) total += uint64_t{planes[p].w} * planes[p].h;
    if (save) bytes.resize(total);
    uint8_t* kept = bytes.data();
    for (int p = 0; p < count; ++p) {
        const plane& pl = planes[p];
        for (uint32_t r = 0; r < pl.h; ++r, kept += pl.w) {
            uint8_t* row = pl.base + (uint64_t{pl.y} + r) * pl.stride + pl.x;
            if (save)
                std::memcpy(kept, row, pl.w);
            else
                std::memcpy(row, kept, pl.w);
        }
    }
}

// Gives the last picture without its cursor. The stored buffer also belongs to a frame built
// earlier, so the pixels are put back in a new copy and not in place. The result is empty without
// a stored picture or memory, and BuildFrame answers that with null.
com_ptr<IMemoryBuffer> CASData2VideoFrameConverter::CleanCopy() {
    IMemoryBufferAllocator* allocator = FrameAllocator();
    uint8_t* last = nullptr;
    if (allocator == nullptr || !pictureStore || Failed(pictureStore->GetData(&last)) || last == nullptr) return {};
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* out = nullptr;
    if (Failed(allocator->Alloc(picture_store_bytes_, buffer.put())) || !buffer || Failed(buffer->GetData(&out)) ||
        out == nullptr) {
        return {};
    }
    std::memcpy(out, last, picture_store_bytes_);
    buffer->SetLength(picture_store_bytes_);
    if (under_area_.width > 0 && under_area_.height > 0) MoveArea(out, under_area_, under_cursor_, false);
    return buffer;
}

// Takes a picture without a cursor and returns a frame whose one reference belongs to the caller,
// or null. The members describing the last picture change only after the last step that can return
// null, so a failed cursor update leaves pictureStore and its saved pixels matching.
IContainer* CASData2VideoFrameConverter::BuildFrame(com_ptr<IMemoryBuffer> buffer) {
    uint8_t* out = nullptr;
    if (!buffer || Failed(buffer->GetData(&out)) || out == nullptr) return nullptr;
    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return nullptr;
    com_ptr<IContainer> frame(made);
    OrreryRect bitmap;
    const OrreryRect area = CursorArea(&bitmap);
    const bool covered = area.width > 0 && area.height > 0;
    if (covered) {
        // Must run before the blend, which overwrites these pixels. They go into next_under_
        // because under_cursor_ still belongs to the picture in pictureStore.
        MoveArea(out, area, next_under_, true);
        const bool drawn = StoredAsI420() ? BlendCursorI420(out, area, bitmap) : BlendCursor24(out, area, bitmap);
        if (!drawn) return nullptr;
    }
    const int32_t format = StoredAsI420() ? kFormatI420 : kFormatBGR24;
    if (!SetFrameBuffer(frame.get(), buffer.get()) || !SetFrameFormat(frame.get(), format) ||
        !SetFrameInt_27A82BF8(frame.get(), StoredAsI420() ? storedRange : 0) ||
        !SetFrameSize(frame.get(), &storedSize) || !SetFrameRect(frame.get(), &storedRect) ||
        Failed(frame->SetBool(key::video_keep_sharp, true))) {
        return nullptr;
    }
    Place(frame.get());
    // This picture is now the last one: its cursor area is what was kept.
    pictureStore = std::move(buffer);
    under_area_ = covered ? area : OrreryRect{};
    // Swapping keeps the memory of both vectors, so later cursor areas can reuse it.
    under_cursor_.swap(next_under_);
    return frame.detach();
}

// Lets the placement context choose which part of the picture is shown and writes it as the
// frame's rectangle. If there is no context or it does not answer ok, the rectangle set by
// BuildFrame stays. The member placement keeps the last choice, relative to storedRect, for
// comparison with the next.
void CASData2VideoFrameConverter::Place(IContainer* frame) {
    const OrreryRect rect = storedRect;
    OrreryRect out;
    bool placed = false;
    if (placementContext != nullptr) {
        // Screen coordinates into picture coordinates.
        const double sx = screenSize.width > 0 ? double(rect.width) / screenSize.width : 1.0;
        // A 3840x2160 screen in a 1920x1080 picture gives factors of 0.5, so a cursor at 1000, 600
        // is passed on as 500, 300. Without a screen size the factor is 1.
        const double sy = screenSize.height > 0 ? double(rect.height) / screenSize.height : 1.0;
        const uint32_t size[2] = {static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height)};
        const int32_t position[2] = {ClampToInt32(cursorPosition.width * sx), ClampToInt32(cursorPosition.height * sy)};
        const OrreryRect cursor{ClampToInt32(cursorRect.x * sx), ClampToInt32(cursorRect.y * sy),
                                ClampToInt32(cursorRect.width * sx), ClampToInt32(cursorRect.height * sy)};
        const bool has_cursor = !cursorImage.empty();
        // Null for both pointers tells the context that there is no cursor to follow.
        placed = placementContext->GetPlacement(size, has_cursor ? position : nullptr, has_cursor ? &cursor : nullptr,
                                                &out) == err::ok;
    }
    if (!placed) {
        // Remembering the whole part means that a smaller choice later differs in size and is
        // marked as a layout change.
        placement = OrreryRect{0, 0, rect.width, rect.height};
        return;
    }
    if (StoredAsI420()) {
        // One chroma sample covers two pixels each way, so the choice is rounded to even values.
        // Masking rounds downward for negative values too: -3 becomes -4.
        out.x &= ~1;
        out.y &= ~1;
        out.width &= ~1;
        out.height &= ~1;
    }
    // The choice is relative to the valid part, so its corner is added: rect.x 16 and out.x 100
    // give 116.
    const OrreryRect shown{rect.x + out.x, rect.y + out.y, out.width, out.height};
    SetFrameRect(frame, &shown);
    // Compares with the frame before, since placement is replaced each time: a drift of 50 pixels
    // a frame stays unmarked, while a jump of 81 on either axis is marked. The 64-bit difference
    // cannot overflow.
    const bool moved = std::abs(int64_t{out.x} - placement.x) > 80 || std::abs(int64_t{out.y} - placement.y) > 80;
    if (out.width != placement.width || out.height != placement.height || moved) {
        frame->SetBool(key::video_layout_changed, true);
    }
    placement = out;
}

// Needs state_lock_ held and takes over the caller's reference to frame. The time stamp is set
// before LockStore, as the last change made to the container here. With no input connected the
// frame is still kept, so that it can be repeated later.
ErrorCode CASData2VideoFrameConverter::DeliverNew(IContainer* frame, int32_t timestamp) {
    SetFrameInt_69DF7BB1(frame, timestamp);
    frame->LockStore();
    {
        CAutoLock hold(output_.lock_);
        if (output_.input_ != nullptr) output_.input_->Receive(frame);
    }
    ReleaseLastFrame();
    lastFrame = frame;  // takes the caller's reference
    return err::ok;
}

// Answers an unchanged picture with a copy of lastFrame; any other picture is stored, gets the
// cursor drawn in and is delivered as new.
ErrorCode CASData2VideoFrameConverter::ReceiveASData(IContainer* as_frame) {
    if (!IsValidASFrame(as_frame)) return err::invalid_argument;
    const int32_t timestamp = GetASFrameInt_9C24D870(as_frame);
    const int32_t id = GetASFrameInt_EFBF65FB(as_frame);
    int32_t changed = 0;
    as_frame->GetInt32(key::as_changed_count, &changed);

    CAutoLock hold(state_lock_);
    // The same id without changes means the same picture. lastFrame already shows the current
    // cursor, because a cursor update replaces it. It is null after a connect or a failed build,
    // which forces a full conversion.
    if (id == storedFrameId && changed == 0 && lastFrame != nullptr) {
        auto* made = new (std::nothrow) CContainer();
        if (made == nullptr) return err::out_of_memory;
        com_ptr<IContainer> repeat(made);
        // lastFrame has already been delivered and locked, so the new time stamp and the
        // repetition mark go into a fresh container.
        if (Failed(lastFrame->CopyAllItemsTo(repeat.get())) || !SetFrameInt_69DF7BB1(repeat.get(), timestamp) ||
            Failed(repeat->SetBool(key::video_repeated, true))) {
            return err::failed;
        }
        repeat->LockStore();
        CAutoLock deliver(output_.lock_);
        if (output_.input_ != nullptr) output_.input_->Receive(repeat.get());
        return err::ok;
    }
    // StorePicture records the new id before the frame is built. If BuildFrame then fails, an old
    // lastFrame would be repeated under that id, so it is dropped first.
    ReleaseLastFrame();
    com_ptr<IMemoryBuffer> picture;
    const ErrorCode stored = StorePicture(as_frame, &picture);
    if (stored != err::ok) return stored;
    IContainer* built = BuildFrame(std::move(picture));
    if (built == nullptr) return err::failed;
    return DeliverNew(built, timestamp);
}

// Checks the whole update before touching any member, so a refused one leaves the current cursor
// in place. An accepted change is stored and, once there is a picture, sent at once as a new frame
// with the cursor's time stamp.
ErrorCode CASData2VideoFrameConverter::ReceiveCursorData(IContainer* cursor_frame) {
    if (cursor_frame == nullptr) return err::failed;
    int32_t id = 0, timestamp = 0, planes = 0, stride = 0, depth = 0;
    OrrerySize hot, bitmap, display, position;
    com_ptr<IMemoryBuffer> mask_buffer, color_buffer;
    const uint8_t *mask = nullptr, *color = nullptr;
    uint32_t mask_length = 0, color_length = 0;
    if (!ReadInt(cursor_frame, key::cursor_id, &id) || !ReadInt(cursor_frame, key::cursor_timestamp, &timestamp) ||
        !ReadPair(cursor_frame, key::cursor_hot_spot, &hot) ||
        !ReadPair(cursor_frame, key::cursor_shape_size, &bitmap) ||
        !ReadInt(cursor_frame, key::cursor_stride, &stride) ||
        !ReadInt(cursor_frame, key::cursor_color_planes, &planes) ||
        !ReadInt(cursor_frame, key::cursor_bits_per_pixel, &depth) ||
        !ReadPair(cursor_frame, key::cursor_display_size, &display) ||
        !ReadPair(cursor_frame, key::cursor_position, &position) ||
        !ReadBuffer(cursor_frame, key::cursor_mask, &mask_buffer, &mask, &mask_length) ||
        !ReadBuffer(cursor_frame, key::cursor_color, &color_buffer, &color, &color_length)) {
        return err::failed;
    }
    depth &= 0xFF;
    if (bitmap.width <= 0 || bitmap.height <= 0 || stride <= 0 || (depth != 1 && depth != 32)) return err::failed;
    const auto width = static_cast<uint32_t>(bitmap.width), height = static_cast<uint32_t>(bitmap.height);
    if (depth == 32 && uint64_t{static_cast<uint32_t>(stride)} < uint64_t{width} * 4) return err::failed;
    // One bit a pixel, with rows padded to 32 bits: a width of 33 gives (64 / 32) * 4 = 8 bytes.
    const uint32_t mask_row = ((width + 31) / 32) * 4;
    const uint32_t color_row = depth == 1 ? mask_row : static_cast<uint32_t>(stride);
    // Dividing the length avoids a row-times-height product that could overflow 32 bits. A 32x32
    // mask needs 4 bytes a row: 128 bytes pass, while 127 / 32 = 3 is refused.
    if (mask_length < height || color_length < height || mask_length / height < mask_row ||
        color_length / height < color_row) {
        return err::failed;
    }

    CAutoLock hold(state_lock_);
    const uint64_t image_bytes = uint64_t{width} * height * 4;
    // An update with the same shape, size and position produces no frame. The byte count is
    // compared as well, so an id that returns with another bitmap area is not skipped.
    if (id == cursorShapeId && !cursorImage.empty() && cursorImage.size() == image_bytes &&
        display.width == cursorDisplaySize.width && display.height == cursorDisplaySize.height &&
        position.width == cursorPosition.width && position.height == cursorPosition.height) {
        return err::ok;
    }
    try {
        cursorImage.resize(image_bytes);
    } catch (const std::bad_alloc&) {
        // With no image left, CursorArea returns an empty rectangle and frames go out without a
        // cursor until a later update can be stored.
        cursorShapeId = 0;
        std::vector<uint8_t>().swap(cursorImage);
        return err::out_of_memory;
    }
    // Monochrome masks are mask_row bytes a row; colour rows `stride`.
    CopyCursorBits(width, height, color_row, static_cast<uint32_t>(depth), mask, color, cursorImage.data());
    cursorShapeId = id;
    cursorShape = ASCursorShape{hot, bitmap, stride, planes, depth};
    cursorDisplaySize = display;
    cursorPosition = position;
    // Where the hot spot's displayed offset puts the cursor_frame, truncated.
    const double hx = static_cast<double>(hot.width) * display.width / width;
    const double hy = static_cast<double>(hot.height) * display.height / height;
    cursorRect = OrreryRect{ClampToInt32(position.width - hx), ClampToInt32(position.height - hy), display.width,
                            display.height};
    // No picture has arrived yet; the stored cursor is drawn when ReceiveASData builds the first
    // frame.
    if (!pictureStore) return err::ok;
    // If the build below fails, the next unchanged screen frame is converted anew instead of
    // repeating a frame with the old cursor.
    ReleaseLastFrame();
    IContainer* built = BuildFrame(CleanCopy());
    if (built == nullptr) return err::failed;
    return DeliverNew(built, timestamp);
}

}  // namespace Orrery
