/*
 * Converts a caller's pixels from any of fourteen layouts to I420 and paints them on a memory draw
 * context with crop, rotation, mirroring and alpha. CreateMemoryPicture picks a class by the size
 * of the picture's rectangle. From then on, Update takes in pixels, SetDest stores the placement,
 * and Draw works out the visible part and calls the context. The general picture holds two stages:
 * the converted picture, and a cache with rotation, mirroring and alpha already applied. New
 * pixels or a changed transform drop the cache, and the next visible draw rebuilds it. Pictures
 * one pixel wide or high are doubled to two and then take the general path, while a single pixel
 * is kept as one colour.
 */
#include "orrery/orrery/source/render/memory_pictures.h"

#include <cstring>
#include <new>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/render/memory_draw_context.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {
namespace {

constexpr uint32_t kAlignment = 64;
// The colour mode that uses a YUV source unchanged.
constexpr int32_t kColourAsIs = 2;
// The converters' mode for video-range output.
constexpr int32_t kVideoRange = 1;

// The formats that bring their own alpha: 4, 5 and 14 in the fourth byte of each pixel, 12 as a
// separate plane. For the others, the alpha plane of a converted picture holds nothing meaningful
// until ApplyGlobalAlpha fills it.
bool IsAlphaFormat(int32_t f) { return f == 4 || f == 5 || f == 12 || f == 14; }
// Rows of 24-bit pixels are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and takes
// 16.
uint64_t BitmapPitch(uint64_t width) { return (width * 24 + 31) / 32 * 4; }
// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
uint32_t Up16(uint32_t v) { return (v + 15) & ~15u; }
// Clears the lowest bit, which rounds down for negative values too: 5 becomes 4 and -3 becomes -4.
int32_t EvenDown(int32_t v) { return v & ~1; }
bool Empty(const OrreryRect& r) { return r.width <= 0 || r.height <= 0; }

// Where the caller's picture lies: W x H buffer, the picture's origin x, y.
struct Source {
    // Points into the caller's buffer, which is read during Update and not kept afterwards.
    const uint8_t* data;
    uint64_t W, H;
    uint64_t x, y;
    const uint8_t* Packed(uint64_t bytes_per_pixel, uint64_t pitch) const { return data + y * pitch + x * bytes_per_pixel; }
    const uint8_t* Y() const { return data + y * W + x; }
    // Chroma has half the rows and half the columns, so both coordinates are halved. With W = 64,
    // the point (4, 2) is 34 bytes into the U plane.
    const uint8_t* U420() const { return data + W * H + (y / 2) * (W / 2) + x / 2; }
    const uint8_t* V420() const { return U420() + W * H / 4; }
    // U and V alternate in rows of W bytes, so the start has to fall on a pair: x = 5 begins at
    // byte 4.
    const uint8_t* UV12() const { return data + W * H + (y / 2) * W + (x & ~uint64_t{1}); }
    // The alpha plane follows Y, U and V, which together take W * H * 3 / 2 bytes, and has full
    // resolution.
    const uint8_t* A420() const { return data + W * H * 3 / 2 + y * W + x; }
};

// The planes of a working or cached picture of plane size pw x ph.
struct Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uint8_t* a;
    int32_t pitch;  // luma and alpha; chroma half of it
};

Planes PlanesOf(uint8_t* base, uint32_t pw, uint32_t ph) {
    // Y, U, V and a full-size alpha plane lie one after another, 5 / 2 of the area in total. A 32
    // x 16 plane has U at 512, V at 640, alpha at 768 and ends at 1280.
    const uint64_t area = uint64_t{pw} * ph;
    return {base, base + area, base + area * 5 / 4, base + area * 3 / 2, static_cast<int32_t>(pw)};
}

}  // namespace

uint64_t MemoryPictureBytes(int32_t format, uint32_t width, uint32_t height) {
    const uint64_t w = width, h = height;
    // The size of a whole buffer in each layout, with row padding for the 24-bit ones: 2 x 10
    // pixels have a pitch of 8 and take 80 bytes. An unknown format gives 0.
    switch (format) {
        case 1: case 4: case 5: case 14: return w * h * 4;
        case 2: case 3: case 13: return BitmapPitch(w) * h;
        case 6: case 7: case 10: return w * h * 3 / 2;
        case 8: case 9: return w * h * 2;
        case 11: return w * h * 3;
        case 12: return w * h * 5 / 2;
        default: return 0;
    }
}

// ---- the shared base

// What every memory picture is made for: its context, the caller's buffer
// and the part of it that is the picture.
class CMemoryDrawPic_420_Common {
public:
    virtual ~CMemoryDrawPic_420_Common() = default;

protected:
    CMemoryDrawCtx_I420* context_ = nullptr;
    int32_t variant_ = 0;  // the creation argument, kept and not consulted
    int32_t format_ = 0;
    int32_t colour_mode_ = 0;
    // The size of the caller's whole buffer; rect_ below is the part of it that forms the picture.
    int32_t src_w_ = 0, src_h_ = 0;
    OrreryRect rect_{0, 0, 0, 0};
};

// Holds what the picture classes share: the interface calls, the stored placement and the
// arithmetic for the visible part. A derived class supplies Init, Update and DrawNow, and may
// react to a changed transform or correct the crop.
class CMemoryDrawPic_420_Base : public CKplUnknown, public CMemoryDrawPic_420_Common, public IDrawPicture {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IDrawPicture) return Answer(static_cast<IDrawPicture*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    void UpdateData(const uint8_t* data) override {
        // Null data leaves the last picture in place. The interface has no return value, so a
        // failed conversion goes unreported here.
        if (data != nullptr) Update(data);
    }
    void SetFlags(int32_t) override {}
    void SetDest(const OrreryRect* crop, int32_t rotation, bool flip_rows, bool flip_columns, uint8_t alpha,
                 const OrreryRect* destination) override {
        // Compared before the new values are stored. Only rotation, flips and alpha count, because
        // they are worked into the cached picture; crop and destination are applied at each draw,
        // so moving or resizing a picture needs no new cache.
        if (rotation != rotation_ || flip_rows != flip_ || flip_columns != mirror_ || alpha != alpha_) {
            OnTransformChanged();
        }
        // A null rectangle becomes an empty one, and ComputeRects then finds nothing to draw.
        crop_ = crop != nullptr ? *crop : OrreryRect{0, 0, 0, 0};
        // Lets the doubled pictures turn the caller's crop into one that suits their own size.
        AdjustCrop(&crop_);
        dest_ = destination != nullptr ? *destination : OrreryRect{0, 0, 0, 0};
        rotation_ = rotation, flip_ = flip_rows, mirror_ = flip_columns, alpha_ = alpha;
    }
    void SetBlend(bool on) override { blend_ = on; }
    void Draw() override { DrawNow(); }

    // For the draw context's creation: the rectangle check and first set-up.
    virtual bool Init() = 0;

    // For tests: the last Update and Draw results.
    virtual bool Update(const uint8_t* data) = 0;
    virtual bool DrawNow() = 0;

    // Stores the creation arguments. It has to run before Init, which reads the format and the
    // rectangle.
    void Setup(CMemoryDrawCtx_I420* context, int32_t format, int32_t colour_mode, const int32_t size[2],
               const OrreryRect& rect, int32_t variant) {
        context_ = context, format_ = format, colour_mode_ = colour_mode, variant_ = variant;
        src_w_ = size[0], src_h_ = size[1], rect_ = rect;
    }

protected:
    virtual void OnTransformChanged() {}
    virtual void AdjustCrop(OrreryRect*) {}

    // The rotation (quarter turns) and mirror that together equal the
    // rotation code and both flags: rotated first, mirrored afterwards.
    void CanonicalTransform(int32_t* quarter_turns, bool* mirror) const {
        // Mirroring columns equals flipping rows plus a half turn, and the other way round, so
        // both flags reduce to one mirror and an angle. With rotation 1 and both flags set, the
        // flip cancels out and the angle becomes 270: three turns and no mirror. A row flip alone
        // gives two turns and a mirror.
        int32_t angle = rotation_ * 90;
        bool flip = flip_, mirrored = mirror_;
        if (mirrored) mirrored = false, flip = !flip, angle += 180;
        if (flip) flip = false, mirrored = !mirrored, angle += 180;
        *quarter_turns = ((angle % 360) + 360) % 360 / 90;
        *mirror = mirrored;
    }

    // A rectangle of the w x h picture moved where the transform puts it.
    OrreryRect Transformed(const OrreryRect& r, int32_t w, int32_t h) const {
        // The rectangle is rotated first and then mirrored within the rotated picture, whose width
        // is h after an odd number of turns. In a picture 100 wide, mirrored but not turned, a
        // rectangle at x 10 with width 20 moves to 100 - 10 - 20 = 70.
        int32_t turns = 0;
        bool mirror = false;
        CanonicalTransform(&turns, &mirror);
        OrreryRect out = Rotate(turns * 90, w, h, r);
        if (mirror) out.x = ((turns & 1) ? h : w) - out.x - out.width;
        return out;
    }

    // The visible part: `src` in the transformed picture's coordinates,
    // `dst` on the canvas. False when nothing is visible.
    bool ComputeRects(OrreryRect* src, OrreryRect* dst) const {
        const int32_t w = rect_.width, h = rect_.height;
        // An empty crop or destination means that the picture has not been placed, or has been
        // hidden.
        if (Empty(crop_) || Empty(dest_)) return false;
        const OrreryRect crop = Transformed(crop_, w, h);
        const OrreryRect picture = Transformed({0, 0, w, h}, w, h);
        OrreryRect s;
        if (!Intersect(crop, picture, &s)) return false;
        // The destination belongs to the whole crop, so cutting the crop to the picture has to cut
        // the destination alike. With a 100 x 100 picture, a 100 x 100 crop at (50, 0) and a 200 x
        // 200 destination at (0, 0), s is 50 x 100 and d is 100 x 200.
        OrreryRect d = MapBetween(crop, dest_, s);
        OrreryRect clipped;
        if (!Intersect(d, context_->Clip(), &clipped)) return false;
        // What is left after clipping is mapped back by the same pair of rectangles, so the scale
        // does not change. If the clip in that example leaves 50 x 200, s becomes 25 x 100 at (50,
        // 0).
        s = MapBetween(dest_, crop, clipped);
        // Under strong enlargement a few canvas pixels can map to less than one source pixel.
        if (s.width == 0) s.width = 1;
        if (s.height == 0) s.height = 1;
        *src = s;
        *dst = clipped;
        return true;
    }

    // A global alpha below 255 forces blending. The picture's own alpha counts only while SetBlend
    // is on; otherwise such a picture is copied as opaque.
    bool NeedsBlend() const { return alpha_ != 255 || (blend_ && IsAlphaFormat(format_)); }

    OrreryRect crop_{0, 0, 0, 0};
    OrreryRect dest_{0, 0, 0, 0};
    int32_t rotation_ = 0;
    bool flip_ = false;
    bool mirror_ = false;
    uint8_t alpha_ = 255;
    bool blend_ = false;
};

// ---- the general picture

class CMemoryDrawPic_I420 : public CMemoryDrawPic_420_Base, protected CVideoProcess {
public:
    // Both sides need at least two pixels, since the content is later rounded down to even and
    // would otherwise be empty.
    bool Init() override { return rect_.width >= 2 && rect_.height >= 2; }

    bool Update(const uint8_t* data) override { return UpdateFrom(data, src_w_, src_h_, rect_); }

    bool DrawNow() override {
        OrreryRect s, d;
        // Having nothing visible counts as success, not as a failed draw.
        if (!ComputeRects(&s, &d)) return true;
        // Nothing to draw before the first picture arrives.
        if (!working_) return true;
        // The cache is built here rather than in Update, so several updates or transform changes
        // between two draws cost one build.
        if (!cache_ && !BuildCache()) return false;
        // s counts from the transformed picture's corner, while the content may start further
        // inside the cached planes. With the content at x 12 and s.x at 5, the source starts at 17
        // and is rounded to 16, because chroma needs even positions.
        OrreryRect src{EvenDown(cache_rect_.x + s.x), EvenDown(cache_rect_.y + s.y), EvenDown(s.width),
                       EvenDown(s.height)};
        const OrreryRect dst{EvenDown(d.x), EvenDown(d.y), EvenDown(d.width), EvenDown(d.height)};
        // Rounding down can leave nothing: a visible strip one pixel wide has an even width of 0
        // and is skipped.
        if (Empty(src) || Empty(dst)) return true;
        // Keep the source within the cached content.
        if (src.x + src.width > cache_rect_.x + cache_rect_.width) src.width = EvenDown(cache_rect_.x + cache_rect_.width - src.x);
        if (src.y + src.height > cache_rect_.y + cache_rect_.height) src.height = EvenDown(cache_rect_.y + cache_rect_.height - src.y);
        if (Empty(src)) return true;
        uint8_t* cache = nullptr;
        cache_->GetData(&cache);
        const uint32_t plane[2] = {cache_pw_, cache_ph_};
        // CopyScaled leaves the alpha plane alone, so that plane needs to be valid only when
        // blending.
        return NeedsBlend() ? context_->BlendScaled(cache, plane, src, dst) : context_->CopyScaled(cache, plane, src, dst);
    }

protected:
    // Only the derived picture is dropped. The converted one stays, so the caller need not supply
    // its pixels again.
    void OnTransformChanged() override { cache_ = nullptr; }

    bool UpdateFrom(const uint8_t* data, int32_t W, int32_t H, const OrreryRect& rect) {
        // The planes are padded to multiples of 16 while the content keeps its own size: a 100 x
        // 50 picture lies in planes of 112 x 64. The allocation has room for alpha in every
        // format.
        const uint32_t pw = Up16(static_cast<uint32_t>(rect.width)), ph = Up16(static_cast<uint32_t>(rect.height));
        com_ptr<IMemoryBuffer> buffer;
        uint8_t* base = nullptr;
        if (!Alloc(uint64_t{pw} * ph * 5 / 2, &buffer, &base)) return false;
        const uint32_t cw = static_cast<uint32_t>(rect.width) & ~1u, ch = static_cast<uint32_t>(rect.height) & ~1u;
        const Source src{data, static_cast<uint64_t>(W), static_cast<uint64_t>(H), static_cast<uint64_t>(rect.x),
                         static_cast<uint64_t>(rect.y)};
        // The conversion goes into a new buffer, and the members change only afterwards. When it
        // fails, the previous picture and its sizes stay in use.
        if (!ConvertSource(src, PlanesOf(base, pw, ph), cw, ch)) return false;
        working_ = buffer;
        plane_w_ = pw, plane_h_ = ph, content_w_ = cw, content_h_ = ch;
        // The cache was made from the buffer just replaced.
        cache_ = nullptr;
        return true;
    }

private:
    IMemoryBufferAllocator* Allocator() {
        // Made on the first allocation and kept by the picture, so that buffers can be recycled
        // from one update to the next.
        if (!allocator_) {
            IMemoryBufferAllocator* made = nullptr;
            if (Failed(CRecyclableMemoryBufferAllocator::Create("CMemoryDrawPic_I420::m_pAllocator", kAlignment,
                                                                 &made))) {
                return nullptr;
            }
            allocator_ = com_ptr<IMemoryBufferAllocator>::adopt(made);
        }
        return allocator_.get();
    }

    bool Alloc(uint64_t bytes, com_ptr<IMemoryBuffer>* out, uint8_t** data) {
        IMemoryBufferAllocator* allocator = Allocator();
        // A size of 0 and one beyond 32 bits are refused before the allocator is asked. The length
        // is set to the full size, and data is valid only when all steps have succeeded.
        return bytes != 0 && bytes <= UINT32_MAX && allocator != nullptr &&
               Succeeded(allocator->Alloc(static_cast<uint32_t>(bytes), out->put())) && *out &&
               Succeeded((*out)->GetData(data)) && *data != nullptr &&
               Succeeded((*out)->SetLength(static_cast<uint32_t>(bytes)));
    }

    // 32-bit pixels with alpha at byte 3 into I420 plus the alpha plane.
    bool ConvertWithAlpha(const uint8_t* px, int32_t pitch, bool rgba, const Planes& d, uint32_t w, uint32_t h) {
        // The flag picks the converter for the byte order, with red first or blue first. Both
        // leave the alpha byte out, so the loop below copies it at full resolution.
        const bool ok = rgba ? ConvertRGBAToI420(px, pitch, kVideoRange, d.y, d.u, d.v, d.pitch, d.pitch / 2, w, h)
                             : ConvertColor_500_C(px, pitch, kVideoRange, d.y, d.u, d.v, d.pitch, d.pitch / 2, w, h);
        if (!ok) return false;
        for (uint32_t r = 0; r < h; ++r) {
            const uint8_t* row = px + static_cast<int64_t>(r) * pitch;
            uint8_t* a = d.a + uint64_t{r} * static_cast<uint32_t>(d.pitch);
            for (uint32_t c = 0; c < w; ++c) a[c] = row[c * 4 + 3];
        }
        return true;
    }

    // A YUV source: into the planes at once (colour used as is), or through a
    // temporary I420 picture and the colour adaption.
    template <class Convert>
    bool ConvertYuv(const Planes& d, uint32_t w, uint32_t h, Convert convert) {
        // The converter receives its target planes and pitches as arguments, so the same one can
        // write straight into the picture or into the temporary one.
        if (colour_mode_ == kColourAsIs) return convert(d.y, d.u, d.v, d.pitch, d.pitch / 2);
        com_ptr<IMemoryBuffer> temp;
        uint8_t* t = nullptr;
        // The temporary picture has no padding: its pitch is w, U starts at area and V at area * 5
        // / 4.
        const uint64_t area = uint64_t{w} * h;
        if (!Alloc(area * 3 / 2, &temp, &t)) return false;
        if (!convert(t, t + area, t + area * 5 / 4, static_cast<int32_t>(w), static_cast<int32_t>(w / 2))) return false;
        return AdaptColor_500(t, t + area, t + area * 5 / 4, static_cast<int32_t>(w), static_cast<int32_t>(w / 2), d.y,
                              d.u, d.v, d.pitch, d.pitch / 2, w, h);
    }

    // Sends each format to its converter. w and h are the even content size, and s already carries
    // the rectangle's origin, so only that part of the caller's buffer is converted. An unknown
    // format gives false.
    bool ConvertSource(const Source& s, const Planes& d, uint32_t w, uint32_t h) {
        const int32_t W = static_cast<int32_t>(s.W);
        switch (format_) {
            case 1: return ConvertColor_500_C(s.Packed(4, s.W * 4), W * 4, kVideoRange, d.y, d.u, d.v, d.pitch, d.pitch / 2, w, h);
            case 2:
                return ConvertColor_500_A(s.Packed(3, BitmapPitch(s.W)), static_cast<int32_t>(BitmapPitch(s.W)),
                                          kVideoRange, d.y, d.u, d.v, d.pitch, d.pitch / 2, w, h);
            case 3: {
                // Bottom-up rows: the picture's row y is the buffer's row H - 1 - y.
                const uint64_t pitch = BitmapPitch(s.W);
                const uint8_t* top = s.data + (s.H - 1 - s.y) * pitch + s.x * 3;
                // The negative pitch makes the converter walk backwards through memory. With H =
                // 100 and y = 10, it starts at buffer row 89 and goes on to row 88.
                return ConvertColor_500_A(top, -static_cast<int32_t>(pitch), kVideoRange, d.y, d.u, d.v, d.pitch,
                                          d.pitch / 2, w, h);
            }
            case 13:
                // The same layout as format 2 but with red in the first byte, hence another
                // converter.
                return ConvertColor_500_B(s.Packed(3, BitmapPitch(s.W)), static_cast<int32_t>(BitmapPitch(s.W)),
                                          kVideoRange, d.y, d.u, d.v, d.pitch, d.pitch / 2, w, h);
            case 4: return ConvertWithAlpha(s.Packed(4, s.W * 4), W * 4, false, d, w, h);
            case 14: return ConvertWithAlpha(s.Packed(4, s.W * 4), W * 4, true, d, w, h);
            case 5: {
                com_ptr<IMemoryBuffer> temp;
                uint8_t* t = nullptr;
                if (!Alloc(uint64_t{w} * h * 4, &temp, &t)) return false;
                // This format's colours are already multiplied by alpha. That is undone in a
                // temporary copy, since the caller's pixels must not change, and the result is
                // then treated like format 4.
                if (!UnpremultiplyBGRA(s.Packed(4, s.W * 4), W * 4, t, static_cast<int32_t>(w * 4), w, h)) return false;
                return ConvertWithAlpha(t, static_cast<int32_t>(w * 4), false, d, w, h);
            }
            case 6:
            case 7:
            case 12: {
                // Format 7 stores V before U, so the two pointers change places and the rest is
                // shared with format 6.
                const uint8_t* u = format_ == 7 ? s.V420() : s.U420();
                const uint8_t* v = format_ == 7 ? s.U420() : s.V420();
                bool ok = true;
                if (colour_mode_ == kColourAsIs) {
                    CopyI420(s.Y(), u, v, W, W / 2, W / 2, d.y, d.u, d.v, d.pitch, d.pitch / 2, d.pitch / 2, w, h);
                } else {
                    ok = AdaptColor_500(s.Y(), u, v, W, W / 2, d.y, d.u, d.v, d.pitch, d.pitch / 2, w, h);
                }
                // Alpha is copied separately and takes no part in the colour adaption.
                if (ok && format_ == 12) CopyPlane(s.A420(), W, d.a, d.pitch, w, h);
                return ok;
            }
            case 8:
            case 9: {
                // Two neighbouring pixels share one group of 4 bytes, so reading starts at the
                // even pixel: x = 5 begins 8 bytes into the row.
                const uint8_t* px = s.data + s.y * s.W * 2 + (s.x & ~uint64_t{1}) * 2;
                return ConvertYuv(d, w, h, [&](uint8_t* y2, uint8_t* u2, uint8_t* v2, int32_t py, int32_t puv) {
                    return format_ == 8 ? ConvertColor_500_700(px, W * 2, y2, u2, v2, py, puv, w, h)
                                        : ConvertColor_300_500(px, W * 2, y2, u2, v2, py, puv, w, h);
                });
            }
            case 10:
                return ConvertYuv(d, w, h, [&](uint8_t* y2, uint8_t* u2, uint8_t* v2, int32_t py, int32_t puv) {
                    return ConvertColor_500_800(s.Y(), s.UV12(), W, y2, u2, v2, py, puv, w, h);
                });
            case 11: {
                const uint8_t* y = s.Y();
                return ConvertYuv(d, w, h, [&](uint8_t* y2, uint8_t* u2, uint8_t* v2, int32_t py, int32_t puv) {
                    // All three planes have full resolution, so the same offset finds the pixel in
                    // each, one plane size apart.
                    return ConvertI444ToI420(y, y + s.W * s.H, y + 2 * s.W * s.H, W, y2, u2, v2, py, puv, w, h);
                });
            }
            default: return false;
        }
    }

    void ApplyGlobalAlpha(const Planes& p, const OrreryRect& r) {
        for (int32_t row = 0; row < r.height; ++row) {
            uint8_t* a = p.a + static_cast<uint64_t>(r.y + row) * static_cast<uint32_t>(p.pitch) + r.x;
            for (int32_t c = 0; c < r.width; ++c) {
                // With a global alpha of 128, a pixel alpha of 200 becomes 200 * 128 >> 8 = 100.
                // Formats without alpha simply take the global value. At 255 the shift would still
                // turn 255 into 254, so BuildCache does not scale a picture's own alpha then.
                a[c] = IsAlphaFormat(format_) ? static_cast<uint8_t>((a[c] * alpha_) >> 8) : alpha_;
            }
        }
    }

    // Makes the picture that is drawn from: rotated, then mirrored, then given the global alpha.
    // This is the order CanonicalTransform assumes. A failed step leaves cache_ null, so the next
    // draw tries again.
    bool BuildCache() {
        int32_t turns = 0;
        bool mirror = false;
        CanonicalTransform(&turns, &mirror);
        const bool alpha_plane = IsAlphaFormat(format_);
        uint8_t* work = nullptr;
        working_->GetData(&work);
        const Planes from = PlanesOf(work, plane_w_, plane_h_);
        // Rotation swaps the sides but keeps the area, so one size serves each buffer below.
        const uint64_t bytes = uint64_t{plane_w_} * plane_h_ * 5 / 2;
        OrreryRect content{0, 0, static_cast<int32_t>(content_w_), static_cast<int32_t>(content_h_)};
        if (turns == 0 && !mirror) {
            // With nothing to change, the converted buffer itself serves as the cache, and no
            // pixels are copied. Its alpha plane may be unfilled for formats without alpha, but
            // such a picture at 255 is not blended.
            if (alpha_ == 255) {
                cache_ = working_;
                cache_pw_ = plane_w_, cache_ph_ = plane_h_, cache_rect_ = content;
                return true;
            }
            // A copy is needed because the converted picture has to keep its original alpha.
            // Otherwise each change of the global alpha would be applied on top of the last one.
            com_ptr<IMemoryBuffer> copy;
            uint8_t* c = nullptr;
            if (!Alloc(bytes, &copy, &c)) return false;
            const Planes to = PlanesOf(c, plane_w_, plane_h_);
            CopyI420(from.y, from.u, from.v, from.pitch, from.pitch / 2, from.pitch / 2, to.y, to.u, to.v, to.pitch,
                     to.pitch / 2, to.pitch / 2, content_w_, content_h_);
            if (alpha_plane) CopyPlane(from.a, from.pitch, to.a, to.pitch, content_w_, content_h_);
            ApplyGlobalAlpha(to, content);
            cache_ = copy;
            cache_pw_ = plane_w_, cache_ph_ = plane_h_, cache_rect_ = content;
            return true;
        }
        // At least one step below runs and puts its result in a new buffer, so the alpha is not
        // written into the converted picture.
        com_ptr<IMemoryBuffer> current = working_;
        uint32_t pw = plane_w_, ph = plane_h_;
        if (turns != 0) {
            com_ptr<IMemoryBuffer> turned;
            uint8_t* t = nullptr;
            if (!Alloc(bytes, &turned, &t)) return false;
            // After an odd number of quarter turns, width and height change places.
            const uint32_t tw = (turns & 1) ? ph : pw, th = (turns & 1) ? pw : ph;
            const Planes to = PlanesOf(t, tw, th);
            const int32_t degrees = turns * 90;
            const bool ok =
                alpha_plane
                    ? Process2_D00(degrees, from.y, from.u, from.v, from.a, from.pitch, from.pitch / 2, pw, ph, to.y,
                                   to.u, to.v, to.a, to.pitch, to.pitch / 2, tw, th)
                    : Process2_500(degrees, from.y, from.u, from.v, from.pitch, from.pitch / 2, pw, ph, to.y, to.u,
                                   to.v, to.pitch, to.pitch / 2, tw, th);
            if (!ok) return false;
            // Whole planes are turned, padding included, so the content moves with them. Content
            // of 100 x 50 in planes of 112 x 64 starts at (12, 14) after a half turn.
            content = Rotate(degrees, static_cast<int32_t>(pw), static_cast<int32_t>(ph), content);
            current = turned;
            pw = tw, ph = th;
        }
        if (mirror) {
            uint8_t* c = nullptr;
            current->GetData(&c);
            const Planes in = PlanesOf(c, pw, ph);
            com_ptr<IMemoryBuffer> mirrored;
            uint8_t* m = nullptr;
            if (!Alloc(bytes, &mirrored, &m)) return false;
            const Planes to = PlanesOf(m, pw, ph);
            const uint32_t size[2] = {pw, ph};
            const bool ok = alpha_plane ? Mirror_D00(in.y, in.u, in.v, in.a, in.pitch, in.pitch / 2, to.y, to.u, to.v,
                                                     to.a, to.pitch, to.pitch / 2, size)
                                        : Mirror_500(in.y, in.u, in.v, in.pitch, in.pitch / 2, to.y, to.u, to.v,
                                                     to.pitch, to.pitch / 2, size);
            if (!ok) return false;
            // Mirroring moves the padding from the right side to the left: content 100 wide at x 0
            // in a plane 112 wide now starts at 12.
            content.x = static_cast<int32_t>(pw) - content.width - content.x;
            current = mirrored;
        }
        // An opaque picture keeps its alpha as it is.
        if (alpha_ != 255 || !alpha_plane) {
            uint8_t* c = nullptr;
            current->GetData(&c);
            ApplyGlobalAlpha(PlanesOf(c, pw, ph), content);
        }
        // Set only when all steps have succeeded. The rectangle goes with the buffer, since
        // DrawNow needs it to find the content between the padding.
        cache_ = current;
        cache_pw_ = pw, cache_ph_ = ph, cache_rect_ = content;
        return true;
    }

    com_ptr<IMemoryBufferAllocator> allocator_;
    // The converted picture before any transform; null until the first successful update.
    com_ptr<IMemoryBuffer> working_;
    // The padded plane size and the even content size. The content starts at the planes' first
    // pixel.
    uint32_t plane_w_ = 0, plane_h_ = 0, content_w_ = 0, content_h_ = 0;
    // Null means that it has to be rebuilt. It can be the same buffer as working_, so it must not
    // be written to once it is set.
    com_ptr<IMemoryBuffer> cache_;
    uint32_t cache_pw_ = 0, cache_ph_ = 0;
    OrreryRect cache_rect_{0, 0, 0, 0};
};

// ---- one-pixel-wide and one-pixel-high pictures

// The doubled picture's bytes for one source pixel column or row.
class CMemoryDrawPic_I420_Doubled : public CMemoryDrawPic_I420 {
public:
    // True for a single column made two wide, false for a single row made two high.
    explicit CMemoryDrawPic_I420_Doubled(bool columns) : columns_(columns) {}

    bool Init() override {
        if (columns_ ? (rect_.width != 1 || rect_.height < 2) : (rect_.height != 1 || rect_.width < 2)) return false;
        // Saved because the base's members are replaced further down, while Double still has to
        // find the line in the caller's buffer.
        caller_w_ = src_w_, caller_h_ = src_h_, caller_rect_ = rect_;
        // The long side is rounded down to even: a column of 7 pixels gives a 2 x 6 picture.
        const int32_t n = EvenDown(columns_ ? rect_.height : rect_.width);
        own_w_ = columns_ ? 2 : n, own_h_ = columns_ ? n : 2;
        // Subsampled layouts copy whole 2 x 2 blocks from the even column and
        // row at or before the origin: they must lie inside the buffer.
        const bool blocks = format_ == 6 || format_ == 7 || format_ == 10 || format_ == 12 || format_ == 8 ||
                            format_ == 9;
        // A column at x 4 in a buffer 5 wide is refused, as the block would need columns 4 and 5;
        // at x 3 it takes columns 2 and 3. Formats 8 and 9 skip the row test, because each of
        // their rows carries its own chroma. The remaining formats are copied pixel by pixel and
        // need no test.
        if (blocks && (int64_t{EvenDown(rect_.x)} + own_w_ > src_w_ ||
                       (format_ != 8 && format_ != 9 && int64_t{EvenDown(rect_.y)} + own_h_ > src_h_))) {
            return false;
        }
        // From here on the picture is the doubled one.
        src_w_ = own_w_, src_h_ = own_h_, rect_ = {0, 0, own_w_, own_h_};
        // Without memory for the doubled picture, Init fails and the picture is not created.
        return block_.Resize(MemoryPictureBytes(format_, static_cast<uint32_t>(own_w_), static_cast<uint32_t>(own_h_)));
    }

    bool Update(const uint8_t* data) override {
        // The line is doubled in its original format, so that the general conversion can then read
        // the block like any other buffer.
        DoubleSource(data);
        return UpdateFrom(block_.Data(), own_w_, own_h_, rect_);
    }

protected:
    void AdjustCrop(OrreryRect* crop) override {
        // The caller's crop describes a line one pixel thick, but the picture is now two. Left at
        // 1, the source would round down to an even width of 0 and nothing would be drawn.
        if (columns_) crop->width = 2;
        else crop->height = 2;
    }

    // The caller's line doubled into the picture's own block.
    virtual void DoubleSource(const uint8_t* data) = 0;

    // Copies the caller's column (or row) at (caller x, caller y) to both
    // columns (rows) of the doubled picture.
    void Double(const uint8_t* data) {
        const uint64_t W = static_cast<uint32_t>(caller_w_), H = static_cast<uint32_t>(caller_h_);
        const uint64_t x = static_cast<uint32_t>(caller_rect_.x), y = static_cast<uint32_t>(caller_rect_.y);
        const uint64_t w2 = static_cast<uint32_t>(own_w_), h2 = static_cast<uint32_t>(own_h_);
        uint8_t* out = block_.Data();
        // n pixels along the line; each copied to both lines of the doubled picture.
        const uint64_t n = columns_ ? h2 : w2;
        switch (format_) {
            case 1: case 4: case 5: case 14: case 2: case 3: case 13: {
                const uint64_t bpp = (format_ == 2 || format_ == 3 || format_ == 13) ? 3 : 4;
                // The two pitches differ because each depends on its own width: for 24-bit pixels,
                // the doubled column of width 2 has a pitch of 8.
                const uint64_t in_pitch = bpp == 3 ? BitmapPitch(W) : W * 4;
                const uint64_t out_pitch = bpp == 3 ? BitmapPitch(w2) : w2 * 4;
                // Format 3 is read and also written bottom-up, since ConvertSource will expect
                // that order in the block too.
                const bool bottom_up = format_ == 3;
                auto in_at = [&](uint64_t px, uint64_t py) {
                    return data + (bottom_up ? H - 1 - py : py) * in_pitch + px * bpp;
                };
                auto out_at = [&](uint64_t px, uint64_t py) {
                    return out + (bottom_up ? h2 - 1 - py : py) * out_pitch + px * bpp;
                };
                for (uint64_t i = 0; i < n; ++i) {
                    // For a column, pixel i comes from (x, y + i) and goes to (0, i) and (1, i);
                    // for a row, it comes from (x + i, y) and goes to (i, 0) and (i, 1).
                    const uint8_t* p = columns_ ? in_at(x, y + i) : in_at(x + i, y);
                    std::memcpy(columns_ ? out_at(0, i) : out_at(i, 0), p, bpp);
                    std::memcpy(columns_ ? out_at(1, i) : out_at(i, 1), p, bpp);
                }
                return;
            }
            case 11: {
                for (int plane = 0; plane < 3; ++plane) {
                    // The planes are of equal size, so the same indices serve all three.
                    const uint8_t* in = data + plane * W * H;
                    uint8_t* o = out + plane * w2 * h2;
                    for (uint64_t i = 0; i < n; ++i) {
                        const uint8_t v = columns_ ? in[(y + i) * W + x] : in[y * W + x + i];
                        (columns_ ? o[i * w2] : o[i]) = v;
                        (columns_ ? o[i * w2 + 1] : o[w2 + i]) = v;
                    }
                }
                return;
            }
            case 8:
            case 9: {
                // The 4-byte group holding the pixel (column) or the row from the even column.
                const uint64_t ex = x & ~uint64_t{1};
                if (columns_) {
                    // The doubled column is 2 pixels wide, so one group of 4 bytes makes up a
                    // whole output row.
                    for (uint64_t i = 0; i < n; ++i) std::memcpy(out + i * 4, data + (y + i) * W * 2 + ex * 2, 4);
                } else {
                    // The same source row is copied twice, giving two equal rows.
                    for (uint64_t r = 0; r < 2; ++r) std::memcpy(out + r * w2 * 2, data + y * W * 2 + ex * 2, w2 * 2);
                }
                return;
            }
            default: {
                // 4:2:0 layouts (6, 7, 10, 12): the 2 x n block at the even
                // column and row at or before the picture's origin.
                const uint64_t ex = x & ~uint64_t{1}, ey = y & ~uint64_t{1};
                // Init has made sure that the block from (ex, ey) lies inside the caller's buffer.
                for (uint64_t r = 0; r < h2; ++r) std::memcpy(out + r * w2, data + (ey + r) * W + ex, w2);
                if (format_ == 10) {
                    for (uint64_t r = 0; r < h2 / 2; ++r) {
                        // U and V share one plane here, with full-width rows at half the number of
                        // rows.
                        std::memcpy(out + w2 * h2 + r * w2, data + W * H + (ey / 2 + r) * W + ex, w2);
                    }
                } else {
                    for (int plane = 0; plane < 2; ++plane) {
                        // The two chroma planes are copied in the order in which they are stored,
                        // so format 7 keeps V first and ConvertSource swaps them later.
                        const uint8_t* in = data + W * H + plane * (W * H / 4);
                        uint8_t* o = out + w2 * h2 + plane * (w2 * h2 / 4);
                        for (uint64_t r = 0; r < h2 / 2; ++r) {
                            // Chroma positions are half the luma ones: a block at (4, 6) starts at
                            // column 2 of chroma row 3.
                            std::memcpy(o + r * (w2 / 2), in + (ey / 2 + r) * (W / 2) + ex / 2, w2 / 2);
                        }
                    }
                }
                if (format_ == 12) {
                    for (uint64_t r = 0; r < h2; ++r) {
                        // The alpha plane has full resolution, so it is copied with the same rows
                        // and columns as Y.
                        std::memcpy(out + w2 * h2 * 3 / 2 + r * w2, data + W * H * 3 / 2 + (ey + r) * W + ex, w2);
                    }
                }
                return;
            }
        }
    }

private:
    bool columns_;
    // Holds the doubled line in the caller's format. It is sized once in Init and overwritten by
    // each update.
    CHeapMem block_{kAlignment};
    int32_t caller_w_ = 0, caller_h_ = 0;
    OrreryRect caller_rect_{0, 0, 0, 0};
    int32_t own_w_ = 0, own_h_ = 0;
};

// One column, doubled to two.
class CMemoryDrawPic_I420_Width1Pixel final : public CMemoryDrawPic_I420_Doubled {
public:
    CMemoryDrawPic_I420_Width1Pixel() : CMemoryDrawPic_I420_Doubled(true) {}
    // Both line classes share Double; the flag given to the constructor decides the axis.
    void Widen(const uint8_t* data) { Double(data); }

private:
    void DoubleSource(const uint8_t* data) override { Widen(data); }
};

// One row, doubled to two.
class CMemoryDrawPic_I420_Height1Pixel final : public CMemoryDrawPic_I420_Doubled {
public:
    CMemoryDrawPic_I420_Height1Pixel() : CMemoryDrawPic_I420_Doubled(false) {}
    void Heighten(const uint8_t* data) { Double(data); }

private:
    void DoubleSource(const uint8_t* data) override { Heighten(data); }
};

// ---- the one-pixel picture

class CMemoryDrawPic_I420_1Pixel final : public CMemoryDrawPic_420_Base, private CVideoProcess {
public:
    bool Init() override { return rect_.width == 1 && rect_.height == 1; }

    bool Update(const uint8_t* data) override {
        const Source s{data, static_cast<uint64_t>(src_w_), static_cast<uint64_t>(src_h_),
                       static_cast<uint64_t>(rect_.x), static_cast<uint64_t>(rect_.y)};
        // Formats that bring no alpha of their own keep this opaque value.
        uint8_t r = 0, g = 0, b = 0, a = 255;
        uint8_t y = 0, u = 0, v = 0;
        bool rgb = true;
        switch (format_) {
            case 1: case 4: case 5: case 14: {
                uint8_t px[4];
                // Copied out first, because the alpha division below works in place and must not
                // touch the caller's buffer.
                std::memcpy(px, s.Packed(4, s.W * 4), 4);
                if (format_ == 5) UnpremultiplyAlpha32(px, 4, px, 4, 1, 1);
                if (format_ == 14) r = px[0], g = px[1], b = px[2];
                else b = px[0], g = px[1], r = px[2];
                if (format_ != 1) a = px[3];
                break;
            }
            case 2: case 13: {
                const uint8_t* px = s.Packed(3, BitmapPitch(s.W));
                if (format_ == 13) r = px[0], g = px[1], b = px[2];
                else b = px[0], g = px[1], r = px[2];
                break;
            }
            case 3: {
                // Rows are stored bottom-up, so picture row y is found at row H - 1 - y.
                const uint8_t* px = s.data + (s.H - 1 - s.y) * BitmapPitch(s.W) + s.x * 3;
                b = px[0], g = px[1], r = px[2];
                break;
            }
            default: {
                rgb = false;
                switch (format_) {
                    case 6: case 12: y = *s.Y(), u = *s.U420(), v = *s.V420(); break;
                    // V comes first in this format, so the two accessors are swapped.
                    case 7: y = *s.Y(), u = *s.V420(), v = *s.U420(); break;
                    case 8: {
                        const uint8_t* px = s.data + s.y * s.W * 2 + (s.x & ~uint64_t{1}) * 2;
                        // The group is Y, U, Y, V. For x = 5 it holds pixels 4 and 5, and the luma
                        // of pixel 5 is byte 2.
                        y = px[(s.x & 1) * 2], u = px[1], v = px[3];
                        break;
                    }
                    case 9: {
                        const uint8_t* px = s.data + s.y * s.W * 2 + (s.x & ~uint64_t{1}) * 2;
                        // The group is U, Y, V, Y, so the luma is byte 1 for an even x and byte 3
                        // for an odd one.
                        u = px[0], y = px[1 + (s.x & 1) * 2], v = px[2];
                        break;
                    }
                    case 10: y = *s.Y(), u = s.UV12()[0], v = s.UV12()[1]; break;
                    case 11: y = *s.Y(), u = s.Y()[s.W * s.H], v = s.Y()[2 * s.W * s.H]; break;
                    default: return false;
                }
                if (format_ == 12) a = *s.A420();
                // Only YUV sources pass through the adaption; RGB ones are converted after the
                // switch.
                if (colour_mode_ != kColourAsIs && !AdaptColor(&y, &u, &v)) return false;
                break;
            }
        }
        if (rgb && !ConvertColorToYUV(r, g, b, 0, &y, &u, &v)) return false;
        // The colour is stored only when all conversions have succeeded, so a failed update keeps
        // the last one.
        y_ = y, u_ = u, v_ = v, a_ = a;
        return true;
    }

    bool DrawNow() override {
        OrreryRect s, d;
        // A single colour looks the same under any rotation, mirror or scale, so only the
        // destination is used and s is ignored.
        if (!ComputeRects(&s, &d)) return true;
        const OrreryRect dst{EvenDown(d.x), EvenDown(d.y), EvenDown(d.width), EvenDown(d.height)};
        if (Empty(dst)) return true;
        // The pixel's alpha and the global one are combined at draw time, so there is no cache to
        // drop when the global one changes. An opaque pixel at a global alpha of 128 gives 255 *
        // 128 >> 8 = 127.
        if (NeedsBlend()) return context_->BlendColor(y_, u_, v_, static_cast<uint8_t>((a_ * alpha_) >> 8), dst);
        return context_->FillColor(y_, u_, v_, dst);
    }

private:
    // The colour adaption of one colour, through two 2 x 2 pictures.
    bool AdaptColor(uint8_t* y, uint8_t* u, uint8_t* v) {
        // The adaption works on whole I420 pictures, and 2 x 2 is the smallest: four bytes of Y,
        // one of U and one of V. All four Y values are equal, so the first one of the result is
        // enough.
        uint8_t in[6], out[6];
        FillI420(in, in + 4, in + 5, 2, 1, 1, 2, 2, *y, *u, *v);
        if (!AdaptColor_500(in, in + 4, in + 5, 2, 1, out, out + 4, out + 5, 2, 1, 2, 2)) return false;
        *y = out[0], *u = out[4], *v = out[5];
        return true;
    }

    // U and V of 128 carry no colour, so the value before the first update is black.
    uint8_t y_ = 0, u_ = 128, v_ = 128, a_ = 0;
};

ErrorCode CreateMemoryPicture(CMemoryDrawCtx_I420* context, int32_t format, int32_t colour_mode, const int32_t size[2],
                              const OrreryRect& rect, int32_t variant, IDrawPicture** out) {
    *out = nullptr;
    // The picture reads the caller's buffer at the rectangle: it must lie inside.
    if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 || size[0] <= 0 || size[1] <= 0 ||
        int64_t{rect.x} + rect.width > size[0] || int64_t{rect.y} + rect.height > size[1]) {
        return err::failed;
    }
    CMemoryDrawPic_420_Base* made = nullptr;
    // The single pixel has to be tested first, since it would also match the tests for one column
    // and one row.
    if (rect.width == 1 && rect.height == 1) made = new (std::nothrow) CMemoryDrawPic_I420_1Pixel();
    else if (rect.width == 1) made = new (std::nothrow) CMemoryDrawPic_I420_Width1Pixel();
    else if (rect.height == 1) made = new (std::nothrow) CMemoryDrawPic_I420_Height1Pixel();
    else made = new (std::nothrow) CMemoryDrawPic_I420();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CMemoryDrawPic_420_Base> picture = com_ptr<CMemoryDrawPic_420_Base>::adopt(made);
    // Gives the new object the reference that the adopting pointer releases on return.
    // QueryInterface adds the caller's own.
    made->CKplUnknown::AddRef();
    made->Setup(context, format, colour_mode, size, rect, variant);
    // A class may still refuse a rectangle inside the buffer, such as a column whose chroma block
    // would reach past the edge. The picture is then released on return.
    if (!made->Init()) return err::failed;
    return made->QueryInterface(IID_IDrawPicture, reinterpret_cast<void**>(out));
}

}  // namespace Orrery
