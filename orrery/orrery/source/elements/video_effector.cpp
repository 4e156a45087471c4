/*
 * Draws overlay pictures onto video frames and hands the result to the connected input. Receive
 * checks a frame, then takes one of three ways: a repeated frame is answered from the last output,
 * a frame with an empty effect table goes on as it is, and any other goes through Process, which
 * draws on a copy of its own. The last output stays in held_ until something makes it stale, such
 * as a changed effect or a new connection. lock_ guards the table, held_ and scratch_, and is
 * taken before the output lock.
 */
#include "orrery/orrery/source/elements/video_effector.h"

#include <new>
#include <utility>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/elements/picture_input.h"

namespace Orrery {

namespace {

// A fraction kept inside [0, 1] (not-a-number counts as 0).
float Fraction(float f) {
    // The negated test also catches not-a-number, for which every comparison is false.
    if (!(f > 0.0f)) return 0.0f;
    return f > 1.0f ? 1.0f : f;
}

// Rounds to the nearest pixel, then clears the lowest bit, so that half the edge is a whole chroma
// position. Edge(640, 0.33) gives 211.2, then 211, then 210; an odd length of 101 at fraction 1
// gives 100.
int32_t Edge(int32_t length, float fraction) {
    return static_cast<int32_t>(static_cast<float>(length) * Fraction(fraction) + 0.5f) & ~1;
}

}  // namespace

ErrorCode CVideoEffector::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoEffector();
    if (element == nullptr) return err::out_of_memory;
    // This reference keeps the element alive through Init and the query. The query adds the
    // caller's own, so the final Release leaves one; after a failed Init or query the Release
    // destroys the element.
    element->CKplUnknown::AddRef();
    if (!element->Init()) {
        element->CKplUnknown::Release();
        return err::failed;
    }
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CVideoEffector::CVideoEffector() { lock_.Init(0); }

CVideoEffector::~CVideoEffector() {
    // The output is cut off first, before the state behind it goes. held_ is a raw pointer, so its
    // reference is given back by hand.
    CVideoOutput::Disconnect();
    scratch_.Free();
    effects_.clear();
    ReleaseAlgorithm();
    if (held_ != nullptr) held_->Release();
}

bool CVideoEffector::Init() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return false;
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    uint32_t alignment = 0;
    // Alignments of 16 and 32 pass; 0 and 8 are too small, and 24 is no multiple of 16.
    if (!allocator || Failed(allocator->GetAlignment(&alignment)) || alignment < 16 || alignment % 16 != 0) {
        return false;
    }
    allocator_ = std::move(allocator);
    return true;
}

ErrorCode CVideoEffector::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // The class inherits IKplUnknown by several paths, so the cast names the one through
    // CKplUnknown. This gives the same identity pointer on each query.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoEffector) return Answer(static_cast<IVideoEffector*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// The callers hold lock_.
void CVideoEffector::DropHeld() {
    if (held_ != nullptr) held_->Release();
    held_ = nullptr;
}

void CVideoEffector::OnConnected() {
    CAutoLock hold(lock_);
    // A repeated frame that arrives first on the new connection finds nothing held and is
    // processed in full.
    DropHeld();
}

void CVideoEffector::OnDisconnected() {
    CAutoLock hold(lock_);
    DropHeld();
    scratch_.Free();
}

ErrorCode CVideoEffector::SetEffect(uint32_t id, const VideoEffectDesc* desc) {
    // Sizes must be even because the chroma planes are half as wide and high. The target rectangle
    // is not checked here; an empty or reversed one is stored and skipped when drawing.
    if (desc == nullptr || desc->data == nullptr || desc->width <= 0 || desc->height <= 0 || (desc->width & 1) ||
        (desc->height & 1)) {
        return err::invalid_argument;
    }
    CAutoLock hold(lock_);
    effects_[id] = *desc;
    // The held output shows the old effects, so the next frame has to be drawn anew even if it is
    // marked as repeated.
    DropHeld();
    return err::ok;
}

ErrorCode CVideoEffector::DelEffect(uint32_t id) {
    CAutoLock hold(lock_);
    if (effects_.erase(id) != 0) DropHeld();
    return err::ok;
}

ErrorCode CVideoEffector::GetEffect(uint32_t id, VideoEffectDesc* out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(lock_);
    const auto it = effects_.find(id);
    if (it == effects_.end()) return err::nothing;
    *out = it->second;
    return err::ok;
}

// Fills region as left, top, right, bottom, even when it returns false. For 640 x 360 and
// fractions 0.25, 0.1, 0.5, 0.333 it is 160, 36, 320, 120. Fractions 0.5 and 0.501 of 640 both end
// at 320, which is empty.
bool CVideoEffector::EffectRegion(const VideoEffectDesc& e, int32_t rw, int32_t rh, int32_t region[4]) {
    region[0] = Edge(rw, e.left);
    region[1] = Edge(rh, e.top);
    region[2] = Edge(rw, e.right);
    region[3] = Edge(rh, e.bottom);
    return region[0] < region[2] && region[1] < region[3];
}

// The output lock keeps input_ in place during the call. Without an input the frame is dropped,
// and the input's result is ignored.
void CVideoEffector::Deliver(IContainer* frame) {
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

ErrorCode CVideoEffector::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    if (!IsShapedInputFormat(GetFrameFormatValue(frame))) return err::invalid_argument;
    CAutoLock hold(lock_);
    bool repeated = false;
    frame->GetBool(key::video_repeated, &repeated);
    if (repeated && held_ != nullptr) {
        com_ptr<IContainer> repeat;
        if (!MakeRepeatedCopy(held_, frame, repeat.put())) return err::failed;
        Deliver(repeat.get());
        return err::ok;
    }
    // Done before processing, so that after a failure no older picture is left to answer a
    // repeated frame.
    DropHeld();
    com_ptr<IContainer> out;
    if (effects_.empty()) {
        out = com_ptr<IContainer>(frame);
    } else {
        const ErrorCode made = Process(frame, out.put());
        if (made != err::ok) return made;
    }
    Deliver(out.get());
    // Moves the reference from out to held_ without changing the count.
    held_ = out.detach();
    return err::ok;
}

ErrorCode CVideoEffector::Process(IContainer* frame, IContainer** out) {
    const int32_t format = GetFrameFormatValue(frame);
    const int32_t rotation = GetFrameRotationValue(frame);
    int32_t range = GetFrameInt_27A82BF8(frame);
    I420View p;
    if (format == kFormatI420 || format == kFormatYV12) {
        p = ViewOfPlanarFrame(frame);
    } else {
        if (!ConvertBgr24Frame(*this, frame, scratch_, &p)) return err::failed;
        range = 0;
    }

    // The working copy: the picture itself, or turned.
    const uint64_t bytes = rotation != 0 ? TurnedBytes(p) : uint64_t{p.width} * p.height * 3 / 2;
    if (bytes > UINT32_MAX) return err::failed;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
        Failed(buffer->GetData(&data)) || data == nullptr) {
        return err::failed;
    }
    if (rotation != 0) {
        // A BGR picture sits padded in the scratch block already; only planar
        // input is padded there.
        if (!TurnPicture(*this, rotation, scratch_, data, &p)) return err::failed;
    } else {
        uint8_t *y, *u, *v;
        LayI420(data, p.width, p.height, &y, &u, &v);
        CopyI420(p.y, p.u, p.v, p.stride_y, p.stride_uv, p.stride_uv, y, u, v, static_cast<int32_t>(p.width),
                 static_cast<int32_t>(p.width / 2), static_cast<int32_t>(p.width / 2), p.width, p.height);
        // From here p describes the working copy with tight strides. Otherwise the blending below
        // would write into the source picture.
        p = I420View{y, u, v, static_cast<int32_t>(p.width), static_cast<int32_t>(p.width / 2), p.width, p.height,
                     p.rect};
    }
    if (Failed(buffer->SetLength(static_cast<uint32_t>(bytes)))) return err::failed;

    // Effects in ascending id order, each over the ones before it.
    const OrreryRect& r = p.rect;
    // Effects are placed relative to the valid rectangle, so the bases start at its corner. For a
    // corner at x 8, y 4 that is 4 rows and 8 bytes into luma, but 2 rows and 4 bytes into chroma.
    uint8_t* base_y = const_cast<uint8_t*>(p.y) + int64_t{p.stride_y} * r.y + r.x;
    uint8_t* base_u = const_cast<uint8_t*>(p.u) + int64_t{p.stride_uv} * (r.y / 2) + r.x / 2;
    uint8_t* base_v = const_cast<uint8_t*>(p.v) + int64_t{p.stride_uv} * (r.y / 2) + r.x / 2;
    for (const auto& [id, e] : effects_) {
        int32_t region[4];
        if (!EffectRegion(e, r.width, r.height, region)) continue;
        const uint64_t area = uint64_t{static_cast<uint32_t>(e.width)} * static_cast<uint32_t>(e.height);
        const uint8_t* alpha = e.data;
        // Alpha and luma take area bytes each. For 64 x 32, luma starts at 2048, U at 4096 and V
        // at 4608, and the picture ends at 5120. Luma gets no pointer of its own in the call
        // below.
        const uint8_t* u = e.data + 2 * area;
        const uint8_t* v = u + area / 4;
        if (!BlendXYUVToI420(alpha, u, v, e.width, e.width / 2, static_cast<uint32_t>(e.width),
                             static_cast<uint32_t>(e.height), region[0], region[1], region[2], region[3], base_y,
                             base_u, base_v, p.stride_y, p.stride_uv, static_cast<uint32_t>(r.width),
                             static_cast<uint32_t>(r.height))) {
            return err::failed;
        }
    }

    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return err::failed;
    com_ptr<IContainer> result(made);
    const OrrerySize size{static_cast<int32_t>(p.width), static_cast<int32_t>(p.height)};
    // The copy comes first, so the attributes set below replace those of the source frame.
    if (Failed(frame->CopyAllItemsTo(made))) return err::failed;
    // A repeated frame gets here when nothing was held. Its output is newly drawn, so the mark
    // must not travel on.
    made->DeleteItem(key::video_repeated);
    // The pixels are turned already: the output says so, or a renderer would
    // turn them again.
    if (!SetFrameBuffer(made, buffer.get()) || !SetFrameFormat(made, kFormatI420) || !SetFrameInt_27A82BF8(made, range) ||
        !SetFrameSize(made, &size) || !SetFrameRect(made, &p.rect) ||
        !SetFrameInt_69DF7BB1(made, GetFrameInt_69DF7BB1(frame)) || !SetFrameRotation(made, 0)) {
        return err::failed;
    }
    made->LockStore();
    *out = result.detach();
    return err::ok;
}

}  // namespace Orrery
