/*
 * Passes screen-share frames on to one connected input and shrinks those that exceed the limits
 * this input reports. For each frame ReceiveASData checks it, asks for the limits, lets Reduce
 * build a smaller copy and delivers either the copy or the original. Reduce answers null both for
 * "fits already" and for "cannot be done", so a failure costs the reduction but not the frame. The
 * limits, the allocator and the delivery are all used under the output lock, which is why the
 * private helpers take no lock themselves.
 */
#include "orrery/orrery/source/elements/as_coordinator.h"

#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// The target of a scale into limits {max_w, max_h} keeping the proportions of
// w x h, each side made even.
void FitInto(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h, uint32_t* tw, uint32_t* th) {
    // The side that hits its limit first keeps it and the other follows from the proportions: 1600
    // x 800 into 1280 x 720 has a = 2 against a limit of 1.78, so the width stays 1280 and the
    // height becomes 1280 / 2 = 640. Clearing the lowest bit afterwards (641 becomes 640) keeps
    // the half-size chroma planes exact.
    const float a = static_cast<float>(w) / static_cast<float>(h);
    const float limit = static_cast<float>(max_w) / static_cast<float>(max_h);
    *tw = max_w;
    *th = max_h;
    if (a > limit) {
        *th = static_cast<uint32_t>(static_cast<float>(max_w) / a);
    } else if (a < limit) {
        *tw = static_cast<uint32_t>(static_cast<float>(max_h) * a);
    }
    *tw &= ~1u;
    *th &= ~1u;
}

}  // namespace

ErrorCode CASCoordinator::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CASCoordinator();
    if (element == nullptr) return err::out_of_memory;
    // A new object starts without a reference. This temporary one keeps it alive through the
    // query; the Release below then leaves the caller's reference, or frees the object when the
    // query failed.
    element->CKplUnknown::AddRef();
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CASCoordinator::~CASCoordinator() {
    output_.Disconnect();
    ReleaseAlgorithm();
    if (allocator_ != nullptr) allocator_->Release();
}

ErrorCode CASCoordinator::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Several bases lead to IKplUnknown, so the cast goes through CKplUnknown. The answer must be
    // the same pointer on each query, because IsSameObject compares these answers.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IInputGuard*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

IMemoryBufferAllocator* CASCoordinator::Allocator() {
    // Made by the first frame that needs reducing. A failure leaves the member null, so the next
    // such frame tries again.
    if (allocator_ == nullptr) {
        IMemoryBufferAllocator* made = nullptr;
        if (Failed(CRecyclableMemoryBufferAllocator::Create("CASCoordinator::m_pAllocator", kAlignment, &made))) {
            return nullptr;
        }
        allocator_ = made;
    }
    return allocator_;
}

void CASCoordinator::LimitsLocked(uint32_t limits[2]) {
    // Set first, so that each early return below means "no limit" and the frame passes at full
    // size. The limits are asked for anew with every frame, so a change downstream takes effect at
    // the next one.
    limits[0] = limits[1] = kNoLimit;
    if (output_.input_ == nullptr) return;
    com_ptr<IASInputQuery> query;
    if (Failed(output_.input_->QueryInterface(IID_IASInputQuery, reinterpret_cast<void**>(query.put()))) || !query) {
        return;
    }
    uint32_t answer[2] = {kNoLimit, kNoLimit};
    if (Failed(query->QueryLimits(answer))) return;
    // A limit of 0 is no limit, as a tee reports it.
    limits[0] = answer[0] == 0 ? kNoLimit : answer[0];
    limits[1] = answer[1] == 0 ? kNoLimit : answer[1];
}

IContainer* CASCoordinator::Reduce(IContainer* frame, const uint32_t limits[2]) {
    if (GetASFrameFormatValue(frame) != asfmt::i420) return nullptr;
    const OrrerySize size = GetASFrameSize(frame);
    const auto width = static_cast<uint32_t>(size.width);
    const auto height = static_cast<uint32_t>(size.height);
    // The whole picture is compared, not its valid rectangle: a small rectangle inside a picture
    // that is too large is still cut out.
    if (width <= limits[0] && height <= limits[1]) return nullptr;

    // The frame check holds the rectangle inside the even-sized picture and
    // the data at least as long as the picture.
    const OrreryRect rect = GetASFrameRect(frame);
    uint8_t* data = GetASFrameData(frame);
    if (data == nullptr) return nullptr;
    const auto x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    const auto w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    // A chroma sample covers 2 x 2 pixels, so the cut has to start at an even corner and have even
    // sides. With x = 101 and w = 801, ox is 1 and cw is 803 rounded down to 802: the cut takes
    // columns 100 to 901, and the valid part starts at column 1 of the copy.
    const uint32_t ox = x & 1, oy = y & 1;
    const uint32_t cw = (w + ox + 1) & ~1u, ch = (h + oy + 1) & ~1u;
    const uint64_t luma = static_cast<uint64_t>(width) * height;
    const uint64_t cx = (x - ox) / 2, cy = (y - oy) / 2;
    const uint8_t* src_y = data + static_cast<uint64_t>(y - oy) * width + (x - ox);
    const uint8_t* src_u = data + luma + cy * (width / 2) + cx;
    // The planes lie one after the other without padding and U takes luma / 4 bytes, so this step
    // lands on the same corner in V.
    const uint8_t* src_v = src_u + luma / 4;
    const auto stride = static_cast<int32_t>(width);

    const bool crop = cw <= limits[0] && ch <= limits[1];
    uint32_t tw = cw, th = ch;
    if (!crop) FitInto(w, h, limits[0], limits[1], &tw, &th);
    // Extreme proportions can round a side down to nothing: 4000 x 2 into 1000 x 1000 gives a
    // height of 0.5, cut to 0. Such a frame passes unchanged.
    if (tw == 0 || th == 0) return nullptr;
    // Counted in 64 bits because the allocator takes a 32-bit size. I420 needs one and a half
    // bytes per pixel, so 1280 x 720 takes 1382400.
    const uint64_t bytes = static_cast<uint64_t>(tw) * th * 3 / 2;
    if (bytes > UINT32_MAX) return nullptr;
    IMemoryBufferAllocator* allocator = Allocator();
    if (allocator == nullptr) return nullptr;
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(allocator->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer) return nullptr;
    uint8_t* out = nullptr;
    if (Failed(buffer->GetData(&out)) || out == nullptr) return nullptr;
    buffer->SetLength(static_cast<uint32_t>(bytes));
    uint8_t* dst_y = out;
    uint8_t* dst_u = out + static_cast<uint64_t>(tw) * th;
    uint8_t* dst_v = dst_u + static_cast<uint64_t>(tw) * th / 4;
    const auto dst_stride = static_cast<int32_t>(tw);

    OrreryRect valid{static_cast<int32_t>(ox), static_cast<int32_t>(oy), rect.width, rect.height};
    if (crop) {
        CopyI420(src_y, src_u, src_v, stride, stride / 2, stride / 2, dst_y, dst_u, dst_v, dst_stride, dst_stride / 2,
                 dst_stride / 2, tw, th);
    } else {
        // The valid part of the scaled copy: one column (row) less again when
        // an odd corner meets an even width (height).
        const int32_t rw = static_cast<int32_t>(tw - ox) - ((ox == 1 && (w & 1) == 0) ? 1 : 0);
        const int32_t rh = static_cast<int32_t>(th - oy) - ((oy == 1 && (h & 1) == 0) ? 1 : 0);
        // With ox = 1 a copy 1280 wide has 1278 valid columns for an even w and 1279 for an odd
        // one. In a copy only 2 wide nothing may be left, and then the original goes out.
        if (rw <= 0 || rh <= 0) return nullptr;
        if (!ScaleI420Bilinear(src_y, src_u, src_v, stride, stride / 2, w, h, dst_y, dst_u, dst_v, dst_stride,
                               dst_stride / 2, tw, th)) {
            return nullptr;
        }
        valid.width = rw;
        valid.height = rh;
    }

    auto* copy = new (std::nothrow) CContainer();
    if (copy == nullptr) return nullptr;
    com_ptr<IContainer> result(copy);
    const OrrerySize target{static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    // The copying comes first, so that the new buffer, size and rectangle replace the copied
    // values and not the other way round. The two pointer items are deleted because they describe
    // the source's pixels, not the new buffer.
    if (Failed(frame->CopyAllItemsTo(result.get()))) return nullptr;
    result->DeleteItem(key::as_pointer);
    result->DeleteItem(key::as_pointer_length);
    if (!SetASFrameBuffer(result.get(), buffer.get()) || !SetASFrameSize(result.get(), &target) ||
        !SetASFrameRect(result.get(), &valid)) {
        return nullptr;
    }
    // Scaling moves the pixels, so the source's list of changed rectangles no longer applies and
    // one rectangle of the valid size replaces it. A cropped copy keeps the list it was given.
    if (!crop) {
        const OrreryRect dirty{0, 0, valid.width, valid.height};
        if (Failed(result->SetBlob(key::as_changed_rects, &dirty, sizeof dirty)) ||
            !SetAttributeInt(result.get(), key::as_changed_count, 1)) {
            return nullptr;
        }
    }
    // Downstream elements may keep the copy: it is handed out unchangeable.
    result->LockStore();
    return result.detach();
}

ErrorCode CASCoordinator::ReceiveCursorData(IContainer* cursor) {
    CAutoLock hold(output_.lock_);
    if (output_.input_ != nullptr) output_.input_->ReceiveCursorData(cursor);
    return err::ok;
}

ErrorCode CASCoordinator::ReceiveASData(IContainer* frame) {
    // Reduce relies on this check for its plane arithmetic, so it has to come before any use of
    // the frame.
    if (!IsValidASFrame(frame)) return err::invalid_argument;
    CAutoLock hold(output_.lock_);
    // With nothing connected the frame is dropped and the call still succeeds.
    if (output_.input_ == nullptr) return err::ok;
    uint32_t limits[2];
    LimitsLocked(limits);
    IContainer* reduced = Reduce(frame, limits);
    if (reduced == nullptr) {
        output_.input_->ReceiveASData(frame);
    } else {
        output_.input_->ReceiveASData(reduced);
        // Drops the reference Reduce handed over; an input that wants to keep the copy has to take
        // its own during the call.
        reduced->Release();
    }
    return err::ok;
}

}  // namespace Orrery
