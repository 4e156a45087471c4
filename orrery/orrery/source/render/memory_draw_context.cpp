/*
 * Paints scaled copies, alpha blends and plain colours into an I420 picture held in one block of
 * memory, and hands that picture out as a frame. SetRect only notes a size; BeginDraw turns it
 * into a canvas, and without one the painting calls refuse and GetFrame fails. Pictures from
 * CreatePicture ask Clip for the visible area and then call the painting methods, which share the
 * canvas pointer and size. Blending always goes through a temporary picture of the destination's
 * size with an alpha plane. The render context adds little of its own: it creates the draw context
 * and passes GetFrame on to it.
 */
#include "orrery/orrery/source/render/memory_draw_context.h"

#include <new>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/render/memory_pictures.h"

namespace Orrery {
namespace {

constexpr uint32_t kAlignment = 64;

// One chroma sample covers 2 x 2 pixels, so rectangles on the canvas have to start and end on even
// coordinates.
bool Even(int32_t v) { return (v & 1) == 0; }

}  // namespace

// ---- draw context

CMemoryDrawCtx_I420::~CMemoryDrawCtx_I420() {
    // The canvas is given up before the allocator it came from.
    canvas_ = nullptr;
    allocator_ = nullptr;
}

ErrorCode CMemoryDrawCtx_I420::Create(const OrreryRect* rect, IDrawContext** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CMemoryDrawCtx_I420();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CMemoryDrawCtx_I420> context = com_ptr<CMemoryDrawCtx_I420>::adopt(made);
    // The adopting pointer takes no reference of its own, so this supplies the one it gives back
    // on return. QueryInterface adds the caller's, and if it fails the object goes away with the
    // pointer.
    made->CKplUnknown::AddRef();
    // Without a rectangle the target stays 0 x 0, and BeginDraw makes no canvas until SetRect is
    // called.
    if (rect != nullptr) made->target_ = *rect;
    return made->QueryInterface(IID_IDrawContext, reinterpret_cast<void**>(out));
}

ErrorCode CMemoryDrawCtx_I420::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The object has several interface bases at different addresses, so each answer has to be cast
    // to its own base first.
    if (iid == IID_IDrawContext) return Answer(static_cast<IDrawContext*>(this), out);
    if (iid == IID_IMemoryDrawContext) return Answer(static_cast<IMemoryDrawContext*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

IMemoryBufferAllocator* CMemoryDrawCtx_I420::Allocator() {
    // Made on first use and then kept for canvases and temporary pictures alike. A failed creation
    // leaves it null, so the next call tries again.
    if (!allocator_) {
        IMemoryBufferAllocator* made = nullptr;
        if (Failed(CRecyclableMemoryBufferAllocator::Create("CMemoryDrawCtx_I420::m_pAllocator", kAlignment, &made))) {
            return nullptr;
        }
        allocator_ = com_ptr<IMemoryBufferAllocator>::adopt(made);
    }
    return allocator_.get();
}

ErrorCode CMemoryDrawCtx_I420::SetRect(const OrreryRect* rect) {
    if (rect == nullptr) return err::invalid_argument;
    // Only the width and height matter, and only from the next BeginDraw on.
    target_ = *rect;
    return err::ok;
}

ErrorCode CMemoryDrawCtx_I420::SetClipRect(const OrreryRect* rect) {
    if (rect == nullptr) return err::invalid_argument;
    // Stored untrimmed, so it may be set before BeginDraw and remains valid for later canvases of
    // another size.
    clip_ = *rect;
    return err::ok;
}

OrreryRect CMemoryDrawCtx_I420::Clip() const {
    // The clip as given may reach past the canvas: only its part on the canvas counts.
    OrreryRect inside;
    const OrreryRect canvas{0, 0, static_cast<int32_t>(canvas_w_), static_cast<int32_t>(canvas_h_)};
    // On a 640 x 480 canvas, a clip of 100 x 100 at (600, 400) leaves 40 x 80. The clip starts out
    // empty, so pictures show nothing until SetClipRect is called.
    if (canvas_w_ == 0 || !Intersect(clip_, canvas, &inside)) return OrreryRect{0, 0, 0, 0};
    return inside;
}

ErrorCode CMemoryDrawCtx_I420::BeginDraw() {
    // The old canvas is dropped first, so a failure below leaves no canvas rather than a stale
    // one.
    canvas_ = nullptr;
    pixels_ = nullptr;
    canvas_w_ = canvas_h_ = 0;
    // Negative sides count as 0, and odd ones lose a pixel: 641 becomes 640 and 1 becomes 0. The
    // chroma planes are then exactly half as wide and high.
    const uint32_t w = static_cast<uint32_t>(target_.width > 0 ? target_.width : 0) & ~1u;
    const uint32_t h = static_cast<uint32_t>(target_.height > 0 ? target_.height : 0) & ~1u;
    // An empty target is not an error. Painting calls then return false, because InsideCanvas
    // needs a canvas.
    if (w == 0 || h == 0) return err::ok;
    // One byte of Y per pixel plus a quarter each of U and V: 640 x 480 takes 460800 bytes. The
    // product is 64-bit so that a size beyond the allocator's 32-bit limit is noticed below.
    const uint64_t bytes = uint64_t{w} * h * 3 / 2;
    IMemoryBufferAllocator* allocator = Allocator();
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    // The steps run left to right and stop at the first failure. The members are set only after
    // all of them succeed, so pointer and size always belong together.
    if (bytes > UINT32_MAX || allocator == nullptr ||
        Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
        Failed(buffer->GetData(&data)) || data == nullptr ||
        Failed(buffer->SetLength(static_cast<uint32_t>(bytes)))) {
        return err::failed;
    }
    canvas_ = buffer;
    pixels_ = data;
    canvas_w_ = w;
    canvas_h_ = h;
    return err::ok;
}

ErrorCode CMemoryDrawCtx_I420::GetFrame(IContainer** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    if (!canvas_) return err::failed;
    com_ptr<IContainer> frame;
    if (CreateContainer(frame.put()) != err::ok || !frame) return err::out_of_memory;
    // The frame gets the canvas size, not the target's: a target of 641 x 481 gives a frame of 640
    // x 480.
    const OrrerySize size{static_cast<int32_t>(canvas_w_), static_cast<int32_t>(canvas_h_)};
    SetFrameBuffer(frame.get(), canvas_.get());
    SetFrameFormat(frame.get(), kFormatI420);
    SetFrameInt_27A82BF8(frame.get(), 0);
    SetFrameSize(frame.get(), &size);
    *out = frame.detach();
    return err::ok;
}

ErrorCode CMemoryDrawCtx_I420::CreatePicture(int32_t format, int32_t color_range, const int32_t size[2],
                                             const OrreryRect* source_rect, int32_t update_mode, int32_t processing,
                                             IDrawPicture** out) {
    // When an argument is refused, out is left unwritten; it is set to null only after this test.
    if (out == nullptr || format < 1 || format > 14 || (update_mode != 0 && update_mode != 1) || processing < 0 ||
        processing > 4 || size == nullptr || source_rect == nullptr) {
        return err::invalid_argument;
    }
    *out = nullptr;
    return CreateMemoryPicture(this, format, color_range, size, *source_rect, update_mode, out);
}

// The painting methods test this before they form a pointer into the canvas. The ends are added in
// 64 bits so that large coordinates cannot wrap. On a canvas 640 wide, x 600 with width 40 passes
// and width 42 does not.
bool CMemoryDrawCtx_I420::InsideCanvas(const OrreryRect& d) const {
    return canvas_ && d.x >= 0 && d.y >= 0 && d.width > 0 && d.height > 0 && Even(d.x) && Even(d.y) &&
           Even(d.width) && Even(d.height) && uint64_t(d.x) + static_cast<uint32_t>(d.width) <= canvas_w_ &&
           uint64_t(d.y) + static_cast<uint32_t>(d.height) <= canvas_h_;
}

namespace {

// The planes of an I420 picture of plane size pw x ph at the even point (x, y).
struct At {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    const uint8_t* a;
};

// Checks bounds only. Evenness is left to the caller, since SourceAt halves the coordinates for
// chroma.
bool SourceInside(const uint32_t plane[2], const OrreryRect& s) {
    return s.x >= 0 && s.y >= 0 && s.width > 0 && s.height > 0 && uint64_t(s.x) + uint32_t(s.width) <= plane[0] &&
           uint64_t(s.y) + uint32_t(s.height) <= plane[1];
}

At SourceAt(const uint8_t* buffer, const uint32_t plane[2], const OrreryRect& s) {
    // The planes follow one another without gaps. For a 64 x 32 plane, U starts at 2048, V at 2560
    // and alpha at 3072; the point (4, 2) is 132 bytes into Y and 34 into U. The alpha pointer is
    // formed for any buffer, but may be read only where that plane exists.
    const uint64_t pw = plane[0], ph = plane[1];
    const uint64_t x = static_cast<uint32_t>(s.x), y = static_cast<uint32_t>(s.y);
    const uint8_t* u = buffer + pw * ph;
    const uint8_t* v = u + pw * ph / 4;
    const uint8_t* a = v + pw * ph / 4;
    return {buffer + y * pw + x, u + (y / 2) * (pw / 2) + x / 2, v + (y / 2) * (pw / 2) + x / 2, a + y * pw + x};
}

}  // namespace

bool CMemoryDrawCtx_I420::CopyScaled(const uint8_t* buffer, const uint32_t planeSize[2], const OrreryRect& src,
                                     const OrreryRect& dst) {
    // The false returned here means that nothing has been painted.
    if (buffer == nullptr || !InsideCanvas(dst) || !SourceInside(planeSize, src)) return false;
    const At s = SourceAt(buffer, planeSize, src);
    const uint64_t cw = canvas_w_, ch = canvas_h_;
    uint8_t* y = pixels_ + uint64_t(dst.y) * cw + dst.x;
    uint8_t* u = pixels_ + cw * ch + uint64_t(dst.y / 2) * (cw / 2) + dst.x / 2;
    // U and V have the same layout, so a quarter of the canvas area leads from any U sample to its
    // V sample.
    uint8_t* v = u + cw * ch / 4;
    return ScaleI420(s.y, s.u, s.v, static_cast<int32_t>(planeSize[0]), static_cast<int32_t>(planeSize[0] / 2),
                     static_cast<uint32_t>(src.width), static_cast<uint32_t>(src.height), y, u, v,
                     static_cast<int32_t>(cw), static_cast<int32_t>(cw / 2), static_cast<uint32_t>(dst.width),
                     static_cast<uint32_t>(dst.height));
}

bool CMemoryDrawCtx_I420::BlendOver(const uint8_t* fy, const uint8_t* fu, const uint8_t* fv, const uint8_t* fa,
                                    const OrreryRect& dst) {
    // The canvas is passed both as the background and as the output, so the blend happens in
    // place. There is no bounds test here: both callers have already checked dst with
    // InsideCanvas.
    const uint64_t cw = canvas_w_, ch = canvas_h_;
    uint8_t* y = pixels_ + uint64_t(dst.y) * cw + dst.x;
    uint8_t* u = pixels_ + cw * ch + uint64_t(dst.y / 2) * (cw / 2) + dst.x / 2;
    uint8_t* v = u + cw * ch / 4;
    const uint32_t size[2] = {static_cast<uint32_t>(dst.width), static_cast<uint32_t>(dst.height)};
    return Special0F_500(fy, fu, fv, fa, dst.width, dst.width / 2, y, u, v, static_cast<int32_t>(cw),
                         static_cast<int32_t>(cw / 2), y, u, v, static_cast<int32_t>(cw), static_cast<int32_t>(cw / 2),
                         size);
}

bool CMemoryDrawCtx_I420::BlendScaled(const uint8_t* buffer, const uint32_t planeSize[2], const OrreryRect& src,
                                      const OrreryRect& dst) {
    if (buffer == nullptr || !InsideCanvas(dst) || !SourceInside(planeSize, src)) return false;
    // Y and alpha take one byte per pixel, U and V a quarter each, hence 5 / 2. For 100 x 50, the
    // temporary picture has 12500 bytes with U at 5000, V at 6250 and alpha at 7500.
    const uint64_t area = uint64_t(dst.width) * static_cast<uint32_t>(dst.height);
    IMemoryBufferAllocator* allocator = Allocator();
    com_ptr<IMemoryBuffer> temp;
    uint8_t* t = nullptr;
    if (allocator == nullptr || Failed(allocator->Alloc(static_cast<uint32_t>(area * 5 / 2), temp.put())) || !temp ||
        Failed(temp->GetData(&t)) || t == nullptr) {
        return false;
    }
    const At s = SourceAt(buffer, planeSize, src);
    const uint32_t src_size[2] = {static_cast<uint32_t>(src.width), static_cast<uint32_t>(src.height)};
    const uint32_t dst_size[2] = {static_cast<uint32_t>(dst.width), static_cast<uint32_t>(dst.height)};
    uint8_t *ty = t, *tu = t + area, *tv = tu + area / 4, *ta = tv + area / 4;
    // All four planes are scaled to the destination size first, so that BlendOver can work pixel
    // by pixel. A failure here leaves the canvas as it was.
    if (!Special0E_D00(s.y, s.u, s.v, s.a, static_cast<int32_t>(planeSize[0]), static_cast<int32_t>(planeSize[0] / 2),
                       src_size, ty, tu, tv, ta, dst.width, dst.width / 2, dst_size)) {
        return false;
    }
    return BlendOver(ty, tu, tv, ta, dst);
}

bool CMemoryDrawCtx_I420::FillColor(uint8_t y, uint8_t u, uint8_t v, const OrreryRect& dst) {
    // The colour is opaque, so it is written straight to the canvas and needs no temporary
    // picture.
    if (!InsideCanvas(dst)) return false;
    const uint64_t cw = canvas_w_, ch = canvas_h_;
    uint8_t* py = pixels_ + uint64_t(dst.y) * cw + dst.x;
    uint8_t* pu = pixels_ + cw * ch + uint64_t(dst.y / 2) * (cw / 2) + dst.x / 2;
    uint8_t* pv = pu + cw * ch / 4;
    FillI420(py, pu, pv, static_cast<int32_t>(cw), static_cast<int32_t>(cw / 2), static_cast<int32_t>(cw / 2),
             static_cast<uint32_t>(dst.width), static_cast<uint32_t>(dst.height), y, u, v);
    return true;
}

bool CMemoryDrawCtx_I420::BlendColor(uint8_t y, uint8_t u, uint8_t v, uint8_t a, const OrreryRect& dst) {
    // Builds a layer of the destination's size in one colour with a constant alpha plane, then
    // blends it by the same path as a scaled picture.
    if (!InsideCanvas(dst)) return false;
    const uint64_t area = uint64_t(dst.width) * static_cast<uint32_t>(dst.height);
    IMemoryBufferAllocator* allocator = Allocator();
    com_ptr<IMemoryBuffer> temp;
    uint8_t* t = nullptr;
    if (allocator == nullptr || Failed(allocator->Alloc(static_cast<uint32_t>(area * 5 / 2), temp.put())) || !temp ||
        Failed(temp->GetData(&t)) || t == nullptr) {
        return false;
    }
    uint8_t *ty = t, *tu = t + area, *tv = tu + area / 4, *ta = tv + area / 4;
    FillI420A(ty, tu, tv, ta, dst.width, dst.width / 2, dst.width / 2, dst.width, static_cast<uint32_t>(dst.width),
              static_cast<uint32_t>(dst.height), y, u, v, a);
    return BlendOver(ty, tu, tv, ta, dst);
}

// ---- render context

ErrorCode CMemoryRenderContext::Create(const OrreryRect* rect, IRenderContext** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CMemoryRenderContext();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CMemoryRenderContext> context = com_ptr<CMemoryRenderContext>::adopt(made);
    made->CKplUnknown::AddRef();
    IDrawContext* draw = nullptr;
    // Any failure to make the draw context is reported as a general one, and the half-built render
    // context is released by its smart pointer.
    if (CMemoryDrawCtx_I420::Create(rect, &draw) != err::ok || draw == nullptr) return err::failed;
    // Hands over the reference that Create returned, so there is no Release here.
    made->AdoptDrawContext(draw);
    return made->QueryInterface(IID_IRenderContext, reinterpret_cast<void**>(out));
}

ErrorCode CMemoryRenderContext::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IRenderContext) return Answer(static_cast<IRenderContext*>(this), out);
    if (iid == IID_IMemoryRenderContext) return Answer(static_cast<IMemoryRenderContext*>(this), out);
    // Refused before the base class is asked, so that the base cannot answer for this interface.
    if (iid == IID_IRenderContextAccel) {
        *out = nullptr;
        return err::no_interface;
    }
    return CRenderContext::QueryInterface(iid, out);
}

ErrorCode CMemoryRenderContext::GetFrame(IContainer** out) {
    if (!draw_) return err::failed;
    com_ptr<IMemoryDrawContext> memory;
    // The draw context is held by its general interface, so the one that can give out a frame has
    // to be asked for.
    if (draw_.query(IID_IMemoryDrawContext, memory) != err::ok || !memory) return err::failed;
    return memory->GetFrame(out);
}

}  // namespace Orrery
