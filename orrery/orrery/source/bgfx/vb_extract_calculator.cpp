/*
 * Remembers the latest camera frame and derives a background key from it on request. The grabber's
 * callback replaces newest_, and Calculate reads it under the same lock. Init has to succeed
 * before the element can answer for its pins.
 */
#include "orrery/orrery/source/bgfx/vb_extract_calculator.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

CVirtualBackgroundExtractCalculator::CVirtualBackgroundExtractCalculator() { lock_.Init(0); }

CVirtualBackgroundExtractCalculator::~CVirtualBackgroundExtractCalculator() {
    // The grabber calls back into this object, so it is given up before the frame the callback
    // writes.
    if (grabber_ != nullptr) grabber_->Release();
    grabber_ = nullptr;
    CAutoLock hold(lock_);
    newest_.reset();
}

bool CVirtualBackgroundExtractCalculator::Init() {
    // The element is both the callback target and the outer unknown of the aggregation.
    return CVideoFrameGrabber::Create(this, static_cast<CKplUnknown*>(this), &grabber_) == err::ok &&
           grabber_ != nullptr;
}

ErrorCode CVirtualBackgroundExtractCalculator::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVirtualBackgroundExtractCalculator) {
        return Answer(static_cast<IVirtualBackgroundExtractCalculator*>(this), out);
    }
    // Pin interfaces come from the inner grabber; without one, the request falls through to the
    // base class.
    if ((iid == IID_IVideoInput || iid == IID_IVideoInputGuard || iid == IID_IVideoOutput) && grabber_ != nullptr) {
        return grabber_->QueryInterface(iid, out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVirtualBackgroundExtractCalculator::Calculate(BackgroundColorKey* key) {
    if (key == nullptr) return err::failed;
    CAutoLock hold(lock_);
    if (!newest_) return err::failed;
    com_ptr<IVideoBackgroundExtractHelper> helper;
    if (Failed(CreateVideoBackgroundExtractHelper(helper.put())) || !helper) return err::failed;
    // Any result other than ok, whatever its code, reaches the caller as the one failure code.
    return helper->DetectKeyColorStrict(newest_.get(), key) == err::ok ? err::ok : err::failed;
}

uint32_t CVirtualBackgroundExtractCalculator::OnVideoFrameCB(IContainer* frame, IContainer** replacement) {
    if (replacement != nullptr) *replacement = nullptr;
    com_ptr<IContainer> held(frame);
    CAutoLock hold(lock_);
    // Only a reference is kept, not a copy of the pixels. A null frame empties newest_, and
    // Calculate then fails until another frame arrives.
    newest_ = std::move(held);
    return 0;
}

ErrorCode CreateVirtualBackgroundExtractCalculator(IKplUnknown** out) {
    return CreateBackgroundElement<CVirtualBackgroundExtractCalculator>(IID_IVirtualBackgroundExtractCalculator,
                                                                        reinterpret_cast<void**>(out));
}

// Slot 60: no creation arguments.
ErrorCode MakeVirtualBackgroundExtractCalculator(const CreateArgs&, const IID& iid, void** out) {
    return CreateBackgroundElement<CVirtualBackgroundExtractCalculator>(iid, out);
}

}  // namespace Orrery
