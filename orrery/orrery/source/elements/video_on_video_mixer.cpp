/*
 * Ports only store their newest picture and layout and raise a dirty flag; the drawing happens
 * when a main frame reaches the mixer's Receive. That call turns the frame into an upright planar
 * canvas, has Compose go through the ports and scale or blend their pictures in, and hands the
 * result downstream. A repeated main frame with the flag down skips the drawing and reuses the
 * cached output. Locks nest in the order link, mixer, port, so a port lets go of its own lock
 * before it reaches for the link.
 */
#include "orrery/orrery/source/elements/video_on_video_mixer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {
namespace {

// An item that is missing or cannot be read counts as false, so callers need not tell an absent
// flag from a cleared one.
bool ReadBool(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

// NaN fails these comparisons, so a layout holding one is refused along with values outside the
// range.
bool InUnit(float f) { return f >= 0.0f && f <= 1.0f; }

bool SameRect(const OrreryRect& a, const OrreryRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The byte count comes in as 64 bits and is checked before it is narrowed to the 32 bits the
// allocator takes. The buffer is handed out only once it has memory and its length is set. After a
// false result the data pointer must not be used, as it may already have been written.
bool Allocate(IMemoryBufferAllocator* allocator, uint64_t bytes, com_ptr<IMemoryBuffer>* out, uint8_t** data) {
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
        Failed(buffer->GetData(data)) || *data == nullptr || Failed(buffer->SetLength(static_cast<uint32_t>(bytes)))) {
        return false;
    }
    *out = std::move(buffer);
    return true;
}

}  // namespace

// ---- port -------------------------------------------------------------

CVideoOnVideoMixerInputPort::CVideoOnVideoMixerInputPort(std::shared_ptr<VideoOnVideoLink> link)
    : link_(std::move(link)) {
    lock_.Init(0);
}

CVideoOnVideoMixerInputPort::~CVideoOnVideoMixerInputPort() {
    {
        // The mixer's list holds plain pointers, so the port takes itself out before its frame is
        // released. RemovePort waits for the mixer lock, and so for a composition that may still
        // call Snapshot on this port. The link lock keeps the mixer from being destroyed
        // meanwhile.
        std::lock_guard<std::mutex> hold(link_->lock);
        if (link_->mixer != nullptr) link_->mixer->RemovePort(this);
    }
    if (frame_ != nullptr) frame_->Release();
}

ErrorCode CVideoOnVideoMixerInputPort::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoOnVideoMixerInputPort || iid == IID_IVideoInput) {
        return Answer(static_cast<IVideoOnVideoMixerInputPort*>(this), out);
    }
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// Must be called with the port's lock released. Compose takes port locks under the mixer lock, and
// SetZOrder takes the mixer lock under the link, so taking the link under the port lock would
// close a circle and could deadlock.
void CVideoOnVideoMixerInputPort::MarkDirty() {
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->mixer != nullptr) link_->mixer->MarkDirty();
}

ErrorCode CVideoOnVideoMixerInputPort::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    {
        CAutoLock hold(lock_);
        // A repeat brings nothing new over the picture already held, so it is dropped without
        // raising the dirty flag, and the mixer can go on using its cached output. With no picture
        // held, at the start or after ClearFrame, even a repeat is taken.
        if (frame_ != nullptr && ReadBool(frame, key::video_repeated)) return err::ok;
        // Taking the new reference before dropping the old one keeps this pair from lowering the
        // count when both are the same frame.
        frame->AddRef();
        if (frame_ != nullptr) frame_->Release();
        frame_ = frame;
    }
    MarkDirty();
    return err::ok;
}

ErrorCode CVideoOnVideoMixerInputPort::SetLayout(const VideoOnVideoLayout* layout) {
    // Only the range is checked here. A layout whose right edge lies before its left one is stored
    // as it is, and Compose then skips the port.
    if (layout == nullptr || !InUnit(layout->left) || !InUnit(layout->top) || !InUnit(layout->right) ||
        !InUnit(layout->bottom)) {
        return err::invalid_argument;
    }
    {
        CAutoLock hold(lock_);
        layout_ = *layout;
    }
    MarkDirty();
    return err::ok;
}

ErrorCode CVideoOnVideoMixerInputPort::GetLayout(VideoOnVideoLayout* out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    *out = layout_;
    return err::ok;
}

ErrorCode CVideoOnVideoMixerInputPort::ClearFrame() {
    {
        CAutoLock hold(lock_);
        if (frame_ != nullptr) frame_->Release();
        frame_ = nullptr;
    }
    MarkDirty();
    return err::ok;
}

ErrorCode CVideoOnVideoMixerInputPort::SetZOrder(int32_t where) {
    if (where != 0 && where != 1) return err::invalid_argument;
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->mixer != nullptr) link_->mixer->MovePort(this, where);
    return err::ok;
}

// Hands out picture and layout as one matching pair. The added reference lets the drawing read the
// picture after the lock is gone, even if Receive or ClearFrame replaces it meanwhile.
void CVideoOnVideoMixerInputPort::Snapshot(com_ptr<IContainer>* frame, VideoOnVideoLayout* layout) {
    CAutoLock hold(lock_);
    if (frame_ != nullptr) frame_->AddRef();
    *frame = com_ptr<IContainer>::adopt(frame_);
    *layout = layout_;
}

// ---- mixer ------------------------------------------------------------

CVideoOnVideoMixer::CVideoOnVideoMixer() { lock_.Init(0); }

CVideoOnVideoMixer::~CVideoOnVideoMixer() {
    // The link is still empty when Init has failed. Otherwise, clearing the pointer under the link
    // lock waits for a port call in progress and makes later ones skip the mixer. Ports may
    // outlive it, since they share ownership of the link.
    if (link_) {
        std::lock_guard<std::mutex> hold(link_->lock);
        link_->mixer = nullptr;
    }
    CVideoOutput::Disconnect();
    turned_.Free();
    stacked_.Free();
    ReleaseAlgorithm();
    if (cached_ != nullptr) cached_->Release();
}

ErrorCode CVideoOnVideoMixer::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* mixer = new (std::nothrow) CVideoOnVideoMixer();
    if (mixer == nullptr) return err::out_of_memory;
    // This reference becomes the caller's. It is taken before Init so that a failure can be undone
    // with a plain Release.
    mixer->CKplUnknown::AddRef();
    if (!mixer->Init()) {
        mixer->CKplUnknown::Release();
        return err::failed;
    }
    *out = static_cast<CKplUnknown*>(mixer);
    return err::ok;
}

bool CVideoOnVideoMixer::Init() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return false;
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    uint32_t alignment = 0;
    // An alignment of 32 passes, while 8 and 24 do not. The lower bound also catches 0, which the
    // remainder test alone would let through.
    if (!allocator || Failed(allocator->GetAlignment(&alignment)) || alignment < 16 || alignment % 16 != 0) {
        return false;
    }
    link_ = std::make_shared<VideoOnVideoLink>();
    link_->mixer = this;
    allocator_ = std::move(allocator);
    return true;
}

ErrorCode CVideoOnVideoMixer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Each interface is a separate base with its own address inside the object, so the cast
    // selects the pointer that the untyped result must carry.
    if (iid == IID_IVideoOnVideoMixer) return Answer(static_cast<IVideoOnVideoMixer*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoOnVideoMixer::CreateInputPort(IVideoOnVideoMixerInputPort** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* port = new (std::nothrow) CVideoOnVideoMixerInputPort(link_);
    if (port == nullptr) return err::out_of_memory;
    com_ptr<IVideoOnVideoMixerInputPort> made;
    // The caller's reference comes from this call; the list below adds none. A new port is hidden
    // and has no picture, so it draws nothing until it has both a visible layout and a frame.
    port->QueryInterface(IID_IVideoOnVideoMixerInputPort, made.put_void());
    {
        CAutoLock hold(lock_);
        ports_.push_back(port);
    }
    MarkDirty();
    *out = made.detach();
    return err::ok;
}

// The end of the list is the top of the picture. With ports A, B, C, moving A to 0 gives B, C, A,
// and A then covers the others. A port that is not in the list is left alone.
void CVideoOnVideoMixer::MovePort(CVideoOnVideoMixerInputPort* port, int32_t where) {
    CAutoLock hold(lock_);
    const auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) return;
    ports_.erase(it);
    if (where == 0) {
        ports_.push_back(port);
    } else {
        ports_.insert(ports_.begin(), port);
    }
    MarkDirty();
}

void CVideoOnVideoMixer::RemovePort(CVideoOnVideoMixerInputPort* port) {
    CAutoLock hold(lock_);
    const auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) return;
    ports_.erase(it);
    MarkDirty();
}

void CVideoOnVideoMixer::Deliver(IContainer* frame) {
    // The mixer lock is already released here, so a slow receiver does not hold up ports that are
    // being added, moved or removed. With no input connected the frame is dropped.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

ErrorCode CVideoOnVideoMixer::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> out;
    {
        CAutoLock hold(lock_);
        // The exchange comes last so that it lowers the flag only when the cache could be used; if
        // the flag was up, the other branch composes anew. That branch lowers the flag before it
        // reads the ports, so a change landing during the drawing raises it again and the next
        // repeat is composed afresh.
        if (ReadBool(frame, key::video_repeated) && cached_ != nullptr && !dirty_.exchange(false)) {
            if (!MakeRepeatedCopy(cached_, frame, out.put())) return err::ok;
        } else {
            // The composition shows every change made so far.
            dirty_.store(false);
            // The old output goes before the new one is tried. If Compose fails there is no cache,
            // and the next frame, even a repeat, is composed again instead of bringing back an
            // outdated picture.
            if (cached_ != nullptr) cached_->Release();
            cached_ = nullptr;
            if (!Compose(frame, out.put())) return err::ok;
            // Without ports the frame itself goes on and nothing is kept.
            if (out.get() != frame) {
                out->AddRef();
                cached_ = out.get();
            }
        }
    }
    Deliver(out.get());
    return err::ok;
}

bool CVideoOnVideoMixer::PlanarOf(IContainer* frame, com_ptr<IMemoryBuffer>* buffer, int32_t* format,
                                  int32_t* range, I420View* view) {
    // 32-bit RGBA is not drawn on: only the formats the mixer composes.
    const int32_t in_format = GetFrameFormatValue(frame);
    if (in_format < kFormatI420 || in_format > kFormatNV21 || in_format == kFormatRGBA32) return false;
    com_ptr<IMemoryBuffer> source;
    if (Failed(frame->GetUnknown(key::video_buffer, IID_IMemoryBuffer, source.put_void())) || !source) return false;
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect rect = GetFrameRect(frame);
    const uint32_t in_size[2] = {static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height)};
    uint32_t out_size[2] = {0, 0};
    OrreryRect out_rect;
    com_ptr<IMemoryBuffer> planar;
    if (!ConvertToI420Buffer(allocator_.get(), source.get(), in_format, GetFrameInt_27A82BF8(frame), in_size, &rect,
                             planar.put(), format, range, out_size, &out_rect)) {
        return false;
    }
    uint8_t* data = nullptr;
    if (Failed(planar->GetData(&data)) || data == nullptr) return false;
    // The planes follow one another without padding. For 640x480 the area is 307200, so the second
    // plane starts there and the third at 384000. YV12 stores V before U, hence the swap: later
    // code can take p.u as U in either format.
    const uint64_t area = uint64_t{out_size[0]} * out_size[1];
    I420View p;
    p.y = data, p.u = data + area, p.v = data + area + area / 4;
    if (*format == kFormatYV12) std::swap(p.u, p.v);
    p.stride_y = static_cast<int32_t>(out_size[0]), p.stride_uv = static_cast<int32_t>(out_size[0] / 2);
    p.width = out_size[0], p.height = out_size[1];
    p.rect = out_rect;

    const int32_t rotation = GetFrameRotationValue(frame);
    // Other rotation values leave the picture as it is. The turn writes into a new buffer, and the
    // old one is given up only afterwards, because p points into it until then. The format becomes
    // I420 even if the conversion gave YV12.
    if (rotation == 90 || rotation == 180 || rotation == 270) {
        com_ptr<IMemoryBuffer> turned;
        uint8_t* dst = nullptr;
        if (!Allocate(allocator_.get(), TurnedBytes(p), &turned, &dst) || !TurnPicture(*this, rotation, turned_, dst, &p)) {
            return false;
        }
        planar = std::move(turned);
        *format = kFormatI420;
    }
    *buffer = std::move(planar);
    *view = p;
    return true;
}

bool CVideoOnVideoMixer::Compose(IContainer* frame, IContainer** out) {
    if (ports_.empty()) {
        frame->AddRef();
        *out = frame;
        return true;
    }
    com_ptr<IMemoryBuffer> canvas_buffer;
    int32_t format = 0, range = 0;
    I420View c;
    if (!PlanarOf(frame, &canvas_buffer, &format, &range, &c)) return false;

    // The incoming frame is never written.
    if (GetFrameData(frame) == c.y) {
        // The conversion handed back the frame's own memory, so the planes are copied before
        // drawing. They take 3/2 bytes a pixel, 460800 for 640x480, which must fit the length the
        // buffer reports; that stays 0 if the query fails. Keeping the plane offsets keeps the
        // plane order, so the format still describes the copy.
        uint32_t length = 0;
        canvas_buffer->GetLength(&length);
        const uint64_t bytes = uint64_t{c.width} * c.height * 3 / 2;
        com_ptr<IMemoryBuffer> copy;
        uint8_t* dst = nullptr;
        if (bytes > length || !Allocate(allocator_.get(), bytes, &copy, &dst)) return false;
        std::memcpy(dst, c.y, bytes);
        const ptrdiff_t u_at = c.u - c.y, v_at = c.v - c.y;
        c.y = dst, c.u = dst + u_at, c.v = dst + v_at;
        canvas_buffer = std::move(copy);
    }
    uint8_t* cu = const_cast<uint8_t*>(c.u);
    uint8_t* cv = const_cast<uint8_t*>(c.v);

    const OrreryRect& R = c.rect;
    for (CVideoOnVideoMixerInputPort* port : ports_) {
        com_ptr<IContainer> picture;
        VideoOnVideoLayout l;
        port->Snapshot(&picture, &l);
        if (l.visible == 0 || !picture) continue;
        // Edges are rounded rather than sizes, so two layouts that share a fraction get targets
        // that share an edge. With a width of 1280, a right edge and a left edge of 0.333 both
        // give 426.24 + 0.5, cut to 426.
        const auto x0 = static_cast<int32_t>(static_cast<float>(R.width) * l.left + 0.5f);
        const auto y0 = static_cast<int32_t>(static_cast<float>(R.height) * l.top + 0.5f);
        const auto x1 = static_cast<int32_t>(static_cast<float>(R.width) * l.right + 0.5f);
        const auto y1 = static_cast<int32_t>(static_cast<float>(R.height) * l.bottom + 0.5f);
        // A layout whose far edges lie before its near ones shows nothing.
        if (x1 <= x0 || y1 <= y0) continue;
        // Fractions count from the valid rectangle, so its corner is added to get canvas
        // coordinates.
        const OrreryRect target{R.x + x0, R.y + y0, x1 - x0, y1 - y0};
        const bool drawn = GetFrameFormatValue(picture.get()) == kFormatBGRA32
                               ? DrawBgra(picture.get(), target, c, cu, cv, range)
                               : DrawPlanar(picture.get(), target, c, cu, cv);
        // One picture that cannot be drawn gives up the whole composition, and Receive then drops
        // the main frame. Drawing nothing for lack of size is reported as success.
        if (!drawn) return false;
    }

    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return false;
    com_ptr<IContainer> result(made);
    const OrrerySize size{static_cast<int32_t>(c.width), static_cast<int32_t>(c.height)};
    // The copy comes first, so that the buffer, format, range, size and rectangle set after it
    // replace those of the main frame.
    if (Failed(frame->CopyAllItemsTo(made)) || !SetFrameBuffer(made, canvas_buffer.get()) ||
        !SetFrameFormat(made, format) || !SetFrameInt_27A82BF8(made, range) || !SetFrameSize(made, &size) ||
        !SetFrameRect(made, &c.rect)) {
        return false;
    }
    // The main frame may be a repeat that was composed again because a port changed. The result is
    // then a new picture, and a receiver that skips repeats, as the ports here do, would miss it
    // if the mark stayed.
    made->DeleteItem(key::video_repeated);
    // The picture is upright now: a rotation left on it would be applied twice.
    const int32_t rotation = GetFrameRotationValue(frame);
    if (rotation == 90 || rotation == 180 || rotation == 270) made->DeleteItem(key::video_rotation);
    made->LockStore();
    *out = result.detach();
    return true;
}

// Turns the picture upright if needed, splits it into alpha and 4:2:0 planes, then blends these
// over the canvas. There is no FitAspect here, so the target is used whole whatever the picture's
// proportions. Source rows are taken as packed, four bytes a pixel. The scratch buffers are reused
// from call to call, which relies on the mixer lock.
bool CVideoOnVideoMixer::DrawBgra(IContainer* frame, const OrreryRect& target, const I420View& canvas, uint8_t* cu,
                                  uint8_t* cv, int32_t canvas_range) {
    const OrrerySize size = GetFrameSize(frame);
    OrreryRect rect = GetFrameRect(frame);
    const uint8_t* pixels = GetFrameData(frame);
    auto W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    int32_t stride = static_cast<int32_t>(W * 4);
    const int32_t rotation = GetFrameRotationValue(frame);
    if (rotation == 90 || rotation == 180 || rotation == 270) {
        // A quarter turn swaps the sides: 640x360 turned by 90 becomes 360x640 with a stride of
        // 1440. The valid rectangle is turned along, since from here on it addresses the turned
        // pixels.
        const uint32_t TW = rotation == 180 ? W : H, TH = rotation == 180 ? H : W;
        if (!turned_.Resize(uint64_t{TW} * TH * 4)) return false;
        RotatePlane32(rotation, pixels, stride, W, H, turned_.Data(), static_cast<int32_t>(TW * 4), TW, TH);
        rect = Rotate(rotation, static_cast<int32_t>(W), static_cast<int32_t>(H), rect);
        pixels = turned_.Data(), W = TW, H = TH, stride = static_cast<int32_t>(TW * 4);
    }
    // A chroma sample covers two by two pixels, so an odd last column or row is left out.
    const uint32_t w = static_cast<uint32_t>(rect.width) & ~1u, h = static_cast<uint32_t>(rect.height) & ~1u;
    if (w == 0 || h == 0) return true;
    const uint64_t area = uint64_t{w} * h;
    // Alpha and luma take one area each and the chroma planes a quarter each, 5/2 in all. For
    // 64x32 that is 2048 * 5 / 2 = 5120 bytes, with u at 4096 and v at 4608. Luma has no pointer
    // of its own; it sits right behind alpha.
    if (!stacked_.Resize(area * 5 / 2)) return false;
    // Alpha plane, then luma, then the two chroma planes.
    uint8_t* alpha = stacked_.Data();
    uint8_t* u = alpha + 2 * area;
    uint8_t* v = u + area / 4;
    const uint8_t* top = pixels + int64_t{stride} * rect.y + int64_t{rect.x} * 4;
    if (!ConvertBGRAToI420AStacked(top, stride, canvas_range == 0 ? 1 : 0, alpha, u, v, static_cast<int32_t>(w),
                                   static_cast<int32_t>(w / 2), w, h)) {
        return false;
    }
    // The blend places pictures on whole chroma samples: the target's corner
    // and size are rounded down to even, as for opaque pictures (an odd
    // fraction of the canvas would otherwise drop every frame).
    const int32_t tx = target.x & ~1, ty = target.y & ~1, tw = target.width & ~1, th = target.height & ~1;
    // An x of 101 with a width of 51 has become 100 and 50, so the right edge passed below is 150.
    // A target one pixel wide or high rounds to 0 and is skipped.
    if (tw == 0 || th == 0) return true;
    return BlendXYUVToI420(alpha, u, v, static_cast<int32_t>(w), static_cast<int32_t>(w / 2), w, h, tx, ty, tx + tw,
                           ty + th, const_cast<uint8_t*>(canvas.y), cu, cv, canvas.stride_y, canvas.stride_uv,
                           canvas.width, canvas.height);
}

bool CVideoOnVideoMixer::DrawPlanar(IContainer* frame, const OrreryRect& target, const I420View& canvas,
                                    uint8_t* cu, uint8_t* cv) {
    // Must stay in scope until the scaling returns, as p only points into this buffer or the one
    // it replaces.
    com_ptr<IMemoryBuffer> buffer;
    int32_t format = 0, range = 0;
    I420View p;
    if (!PlanarOf(frame, &buffer, &format, &range, &p)) return false;
    uint8_t* cy = const_cast<uint8_t*>(canvas.y);
    const OrreryRect fitted = FitAspect(OrrerySize{p.rect.width, p.rect.height}, target);
    // A fit that differs from the target leaves part of it uncovered, so the whole target is
    // blackened first and the picture drawn over it, which saves working out each bar. Luma 0 with
    // both chroma values at the neutral 128 gives black.
    if (!SameRect(fitted, target)) {
        const auto x = static_cast<uint32_t>(target.x) & ~1u, y = static_cast<uint32_t>(target.y) & ~1u;
        const auto w = static_cast<uint32_t>(target.width) & ~1u, h = static_cast<uint32_t>(target.height) & ~1u;
        if (w != 0 && h != 0) {
            FillI420(cy + int64_t{canvas.stride_y} * y + x, cu + int64_t{canvas.stride_uv} * (y / 2) + x / 2,
                     cv + int64_t{canvas.stride_uv} * (y / 2) + x / 2, canvas.stride_y, canvas.stride_uv,
                     canvas.stride_uv, w, h, 0, 128, 128);
        }
    }
    const OrreryRect& s = p.rect;
    // Sizes and the destination corner are cut to even numbers to match whole chroma samples: a dx
    // of 101 becomes 100, which is chroma column 50.
    const uint32_t sw = static_cast<uint32_t>(s.width) & ~1u, sh = static_cast<uint32_t>(s.height) & ~1u;
    const uint32_t dx = static_cast<uint32_t>(fitted.x) & ~1u, dy = static_cast<uint32_t>(fitted.y) & ~1u;
    const uint32_t dw = static_cast<uint32_t>(fitted.width) & ~1u, dh = static_cast<uint32_t>(fitted.height) & ~1u;
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return true;
    const auto sx = static_cast<uint32_t>(s.x), sy = static_cast<uint32_t>(s.y);
    const uint8_t* from_y = p.y + int64_t{p.stride_y} * sy + sx;
    const uint8_t* from_u = p.u + int64_t{p.stride_uv} * (sy / 2) + sx / 2;
    const uint8_t* from_v = p.v + int64_t{p.stride_uv} * (sy / 2) + sx / 2;
    uint8_t* to_y = cy + int64_t{canvas.stride_y} * dy + dx;
    uint8_t* to_u = cu + int64_t{canvas.stride_uv} * (dy / 2) + dx / 2;
    uint8_t* to_v = cv + int64_t{canvas.stride_uv} * (dy / 2) + dx / 2;
    // Read from the port's picture, not from the main frame, so the scaler is chosen for each
    // picture separately.
    const bool keep = ReadBool(frame, key::video_keep_sharp);
    return keep ? ScaleI420Keep(from_y, from_u, from_v, p.stride_y, p.stride_uv, sw, sh, to_y, to_u, to_v,
                                canvas.stride_y, canvas.stride_uv, dw, dh)
                : ScaleI420(from_y, from_u, from_v, p.stride_y, p.stride_uv, sw, sh, to_y, to_u, to_v,
                            canvas.stride_y, canvas.stride_uv, dw, dh);
}

}  // namespace Orrery
