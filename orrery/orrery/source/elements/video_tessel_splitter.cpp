/*
 * Finds regions in a video stream and sends each one, as a cropped view of the frame, to the
 * output pin bound to its id. Receive leaves a copy of the frame in pending_ for the worker, which
 * runs the slower detection at a limited rate and stores its outcome in result_. Receive does not
 * wait for that: it takes the latest result_, derives a status for the current frame, drops pins
 * whose ids have gone, reports a change and delivers the crops. Each handover has its own lock:
 * work_lock_ for the pending frame, result_lock_ for the result, status_lock_ for the status and
 * pin_map_lock_ for the pins.
 */
#include "orrery/orrery/source/elements/video_tessel_splitter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/region_planes.h"

namespace Orrery {

namespace {

// A status block is 16 entries of 24 bytes with the count behind them at 384; a placement list is
// 16 entries of 48 bytes with the count at 768.
constexpr uint32_t kEntries = 16;
constexpr uint32_t kCountOffset = 384;
constexpr uint32_t kPlacementEntry = 48;
constexpr uint32_t kPlacementCount = 768;
constexpr uint32_t kWindowLimit = 60;

// The clamp keeps every loop over entries inside the block, whatever count it holds: -1 reads as 0
// and 40 as 16. The copy avoids relying on the alignment of the bytes.
int32_t CountOf(const uint8_t* status) {
    int32_t count = 0;
    std::memcpy(&count, status + kCountOffset, sizeof(count));
    return std::clamp(count, 0, static_cast<int32_t>(kEntries));
}

TesselStatusEntry EntryOf(const uint8_t* status, int32_t i) {
    TesselStatusEntry e;
    std::memcpy(&e, status + i * sizeof(TesselStatusEntry), sizeof(e));
    return e;
}

// One fraction of a side: float product, truncated.
int32_t Scaled(uint32_t side, float fraction) { return static_cast<int32_t>(static_cast<float>(side) * fraction); }

// The snapshot handed to callers.
class CVideoTesselViewTrackingStatus final : public CKplUnknown, public IVideoTesselViewTrackingStatus {
public:
    // Copies the whole status block, so the snapshot stays as it was while later frames overwrite
    // the splitter's own status.
    CVideoTesselViewTrackingStatus(const int32_t size[2], const uint8_t* status) {
        size_[0] = size[0];
        size_[1] = size[1];
        std::memcpy(status_, status, sizeof(status_));
    }
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
        if (iid == IID_IVideoTesselViewTrackingStatus) {
            return Answer(static_cast<IVideoTesselViewTrackingStatus*>(this), out);
        }
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode GetFrameSize(int32_t out[2]) override {
        out[0] = size_[0];
        out[1] = size_[1];
        return err::ok;
    }
    ErrorCode GetEntry(uint32_t index, int32_t* id, int32_t rect[4]) override {
        if (index >= static_cast<uint32_t>(CountOf(status_))) return err::nothing;
        Fill(EntryOf(status_, static_cast<int32_t>(index)), id, rect);
        return err::ok;
    }
    ErrorCode GetRectById(int32_t id, int32_t rect[4]) override {
        const int32_t count = CountOf(status_);
        for (int32_t i = 0; i < count; ++i) {
            const TesselStatusEntry e = EntryOf(status_, i);
            if (e.id != id) continue;
            int32_t ignored = 0;
            Fill(e, &ignored, rect);
            return err::ok;
        }
        return err::nothing;
    }

private:
    void Fill(const TesselStatusEntry& e, int32_t* id, int32_t rect[4]) const {
        const auto W = static_cast<uint32_t>(size_[0]), H = static_cast<uint32_t>(size_[1]);
        *id = e.id;
        // Fractions become pixels of the valid rectangle: with a width of 1920, an x of 0.25 gives
        // 480. The rectangle's own offset in the frame is not added, unlike in the splitter's
        // Deliver.
        rect[0] = Scaled(W, e.x);
        rect[1] = Scaled(H, e.y);
        rect[2] = Scaled(W, e.width);
        rect[3] = Scaled(H, e.height);
    }

    int32_t size_[2];
    uint8_t status_[kTesselStatusSize];
};

}  // namespace

// ---------------------------------------------------------------- the pins

class CVideoTesselViewSplitter::CVideoTesselViewSplitterOutputPin final : public CKplUnknown,
                                                                          public IVideoTesselViewSplitterOutputPin,
                                                                          private CVideoOutput {
public:
    CVideoTesselViewSplitterOutputPin(int32_t id, CVideoTesselViewSplitter* splitter) : id_(id), splitter_(splitter) {
        lock_.Init(0);
        // Each pin keeps the splitter alive, so the splitter's destructor cannot run while a pin
        // still exists.
        splitter_->CKplUnknown::AddRef();
    }
    ~CVideoTesselViewSplitterOutputPin() override {
        if (splitter_ != nullptr) {
            // The pin leaves the map first, so that no later frame finds it there. The splitter's
            // reference goes last, because it may be the final one and Unbind needs the splitter
            // alive.
            splitter_->Unbind(this);
            CVideoOutput::Disconnect();
            splitter_->CKplUnknown::Release();
            splitter_ = nullptr;
        }
    }

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
        if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
        if (iid == IID_IVideoTesselViewSplitterOutputPin) {
            return Answer(static_cast<IVideoTesselViewSplitterOutputPin*>(this), out);
        }
        *out = nullptr;
        return err::no_interface;
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    ErrorCode IsActive() override {
        CAutoLock hold(lock_);
        return active_ ? err::ok : err::nothing;
    }
    ErrorCode SetOutputSize(const int32_t size[2]) override {
        if (size == nullptr) return err::invalid_argument;
        CAutoLock hold(lock_);
        size_[0] = size[0];
        size_[1] = size[1];
        size_set_ = true;
        return err::ok;
    }
    ErrorCode GetOutputSize(int32_t out[2]) override {
        if (out == nullptr) return err::invalid_argument;
        CAutoLock hold(lock_);
        // Until SetOutputSize has been called there is no size to report, and the splitter's
        // Deliver passes over such a pin.
        if (!size_set_) return err::nothing;
        out[0] = size_[0];
        out[1] = size_[1];
        return err::ok;
    }

    int32_t Id() const { return id_; }
    void SetActive(bool active) {
        CAutoLock hold(lock_);
        active_ = active;
    }
    void Deliver(IContainer* frame) {
        // Called with the splitter's pin map lock held, so the order is map lock, then output
        // lock.
        CAutoLock hold(CVideoOutput::lock_);
        if (input_ != nullptr) input_->Receive(frame);
    }

private:
    int32_t id_;
    CVideoTesselViewSplitter* splitter_;  // one reference
    CCriticalSection lock_;
    bool size_set_ = false;
    int32_t size_[2] = {0, 0};
    bool active_ = false;
};

// ---------------------------------------------------------------- creation

ErrorCode CVideoTesselViewSplitter::Create(const void* resource, uint32_t size, IVideoTesselViewCallback* callback,
                                           IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* element = new (std::nothrow) CVideoTesselViewSplitter();
    if (element == nullptr) return err::out_of_memory;
    element->CKplUnknown::AddRef();
    if (!element->Init(resource, size, callback)) {
        element->CKplUnknown::Release();
        return err::failed;
    }
    const ErrorCode r = element->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    element->CKplUnknown::Release();
    return r;
}

CVideoTesselViewSplitter::CVideoTesselViewSplitter() {
    work_lock_.Init(0);
    status_lock_.Init(0);
    result_lock_.Init(0);
    pin_map_lock_.Init(0);
}

bool CVideoTesselViewSplitter::Init(const void* resource, uint32_t size, IVideoTesselViewCallback* callback) {
    // The model and the callback are set before the thread starts, since the worker asks for the
    // detection rate at once.
    if (!SetModelData(resource, size)) return false;
    stop_ = false;
    callback_ = callback;
    return thread_.StartThread(&CVideoTesselViewSplitter::ThreadMain, this, "tessel.worker");
}

CVideoTesselViewSplitter::~CVideoTesselViewSplitter() {
    {
        // Setting the flag under the lock closes the gap between the worker's test and its sleep;
        // otherwise the wake could fall in between and the join would wait forever.
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wake_.WakeAll();
    // The worker uses the detector, the model and the result, so they are torn down only after it
    // has ended.
    thread_.JoinThread();
    if (pending_ != nullptr) pending_->Release();
    pending_ = nullptr;
    result_.reset();
    CVideoProcess::Reset();
    CLumProcess_TesselDetector::Reset();
    FreeModel();
    CAutoLock hold(pin_map_lock_);
    pins_.clear();
}

ErrorCode CVideoTesselViewSplitter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoTesselViewSplitter) return Answer(static_cast<IVideoTesselViewSplitter*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// ---------------------------------------------------------------- worker

bool CVideoTesselViewSplitter::TakeInWindow(uint32_t stamp, int32_t rate, uint32_t* start, uint32_t* count) {
    // Spreads detections evenly over a window, with stamps in milliseconds and the rate per
    // second. At rate 10 a first frame at 1000 is detected and makes count 1. At 1033, 0.33
    // periods have passed, so it is skipped; at 1100 it is 1.0, so it is detected and count
    // becomes 2. After a gap, frames are detected one after another until count has caught up.
    bool detect = false;
    if (*start != 0 && stamp >= *start) {
        const float due = static_cast<float>(stamp - *start) * static_cast<float>(rate) / 1000.0f;
        if (static_cast<double>(due) >= static_cast<double>(*count)) {
            detect = true;
            ++*count;
        }
    } else {
        *start = stamp;
        detect = true;
        ++*count;
    }
    // The window closes when the count reaches 61, and the next frame opens a new one, which keeps
    // the elapsed time in the float product small.
    if (*count > kWindowLimit) {
        *start = 0;
        *count = 0;
    }
    return detect;
}

void CVideoTesselViewSplitter::ThreadMain(void* self) { static_cast<CVideoTesselViewSplitter*>(self)->Thread_Working(); }

void CVideoTesselViewSplitter::Thread_Working() {
    com_ptr<IMemoryBufferAllocator> allocator;
    // If the allocator or the rate cannot be had, the worker ends here; result_ then stays empty
    // and Receive delivers nothing.
    if (CRecyclableMemoryBufferAllocator::Create("CVideoTesselViewSplitter::Thread_Working.pAllocator", 64,
                                                 allocator.put()) != err::ok) {
        return;
    }
    int32_t rate = 0;
    if (!GetDetectionRate(&rate)) return;
    uint32_t start = 0, count = 0;
    for (;;) {
        IContainer* frame = nullptr;
        {
            // The lock covers only the handover. The reference in pending_ moves to frame and is
            // released after detection, which runs unlocked so that Receive can go on replacing
            // the pending frame.
            CAutoLock hold(work_lock_);
            while (!stop_ && pending_ == nullptr) wake_.SleepCS(work_lock_);
            // Stop is tested before taking the frame; one still pending is left for the destructor
            // to release.
            if (stop_) return;
            frame = pending_;
            pending_ = nullptr;
        }
        const auto stamp = static_cast<uint32_t>(GetFrameInt_69DF7BB1(frame));
        if (TakeInWindow(stamp, rate, &start, &count)) DetectFrame(frame, allocator.get());
        frame->Release();
    }
}

void CVideoTesselViewSplitter::DetectFrame(IContainer* frame, IMemoryBufferAllocator* allocator) {
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    // Every detection writes into a buffer of its own, because Receive may still be reading the
    // previous one. On any failure here the previous result stays in use.
    if (allocator->Alloc(ResultSize(), buffer.put()) != err::ok || !buffer || buffer->GetData(&data) != err::ok ||
        data == nullptr) {
        return;
    }
    RegionPlanes planes;
    OrreryRect rect;
    LumImageBlock source;
    if (!FindFrameRegionPlanes(frame, &planes, &rect) ||
        !LumPictureOfRegion(planes, rect.width, rect.height, &source)) {
        return;
    }
    const int32_t region[2] = {rect.width, rect.height};
    if (!Detect(source, region, data)) return;
    buffer->SetLength(ResultSize());
    CAutoLock hold(result_lock_);
    result_ = std::move(buffer);
}

// ---------------------------------------------------------------- frames

ErrorCode CVideoTesselViewSplitter::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    auto* made = new (std::nothrow) CContainer();
    if (made == nullptr) return err::failed;
    com_ptr<IContainer> copy(made);
    // The copy gets rotation 0 while the caller's frame keeps its own; the worker and the pins see
    // only the copy.
    if (frame->CopyAllItemsTo(made) != err::ok || !SetFrameRotation(made, 0)) return err::failed;
    made->LockStore();
    {
        // This reference belongs to pending_; the one in copy lasts to the end of Receive, which
        // still needs the frame for the crops.
        copy->AddRef();
        IContainer* replaced = nullptr;
        {
            CAutoLock hold(work_lock_);
            // An untaken frame is replaced, so a slow worker skips to the newest instead of
            // building a queue. The old one is released outside the lock.
            replaced = pending_;
            pending_ = copy.get();
        }
        if (replaced != nullptr) replaced->Release();
        wake_.WakeOne();
    }
    com_ptr<IMemoryBuffer> result;
    {
        CAutoLock hold(result_lock_);
        // Taking a reference keeps this buffer alive even if the worker stores a newer result
        // while it is being read.
        result = result_;
    }
    // Until the first detection has finished, frames are accepted but nothing is delivered.
    if (!result) return err::ok;
    uint8_t* data = nullptr;
    if (result->GetData(&data) != err::ok || data == nullptr) return err::failed;

    const OrreryRect rect = GetFrameRect(made);
    const uint32_t size[2] = {static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height)};
    uint8_t status[kTesselStatusSize] = {};
    if (!Detect30(data, size, status)) return err::failed;

    bool changed = false;
    {
        CAutoLock hold(status_lock_);
        // Prune compares against the old status_, so it has to run before the copy below
        // overwrites it.
        if (have_status_) Prune(status);
        // Compares the whole block, so a region that only moved counts as a change, as does the
        // very first status.
        changed = !have_status_ || std::memcmp(status, status_, sizeof(status_)) != 0;
        std::memcpy(status_, status, sizeof(status_));
        frame_size_[0] = rect.width;
        frame_size_[1] = rect.height;
        have_status_ = true;
    }
    // Called after status_lock_ is released and the new status is stored, so the callback can ask
    // for a snapshot and gets the new state.
    if (changed && callback_ != nullptr) callback_->OnTrackingStatusChanged();
    return Deliver(made, status) ? err::ok : err::failed;
}

// Unbinds pins whose id was in the last status but is not in the new one. With old ids 4 and 7 and
// new ids 7 and 9, pin 4 goes. A pin for an id not seen yet stays bound and waits. A removed pin
// stays inactive even if its id returns; a new CreateOutputPin is needed.
void CVideoTesselViewSplitter::Prune(const uint8_t* status) {
    std::vector<int32_t> gone;
    const int32_t old_count = CountOf(status_), new_count = CountOf(status);
    for (int32_t i = 0; i < old_count; ++i) {
        const int32_t id = EntryOf(status_, i).id;
        bool kept = false;
        for (int32_t j = 0; j < new_count && !kept; ++j) kept = EntryOf(status, j).id == id;
        if (!kept) gone.push_back(id);
    }
    // Taken while Receive holds status_lock_, so the order is status lock, then pin map lock.
    CAutoLock hold(pin_map_lock_);
    for (int32_t id : gone) {
        const auto found = pins_.find(id);
        if (found == pins_.end()) continue;
        found->second->SetActive(false);
        pins_.erase(found);
    }
}

// Works in two passes: it first lists each region that has a pin with a requested size, has Read30
// work on that list, then cuts one view for each listed entry. The map lock is held throughout,
// deliveries included.
bool CVideoTesselViewSplitter::Deliver(IContainer* copy, const uint8_t* status) {
    CAutoLock hold(pin_map_lock_);
    uint8_t placement[kPlacementListSize] = {};
    int32_t placed = 0;
    const int32_t count = CountOf(status);
    for (int32_t i = 0; i < count; ++i) {
        const TesselStatusEntry e = EntryOf(status, i);
        const auto found = pins_.find(e.id);
        int32_t requested[2];
        if (found == pins_.end() || found->second->GetOutputSize(requested) != err::ok) continue;
        // An entry holds the status entry at 0, the requested size at 24 and four crop fractions
        // at 32, which end at 48. The fractions are left zero here and read back after Read30.
        uint8_t* entry = placement + placed * kPlacementEntry;
        std::memcpy(entry, &e, sizeof(e));
        std::memcpy(entry + 24, requested, sizeof(requested));
        ++placed;
    }
    std::memcpy(placement + kPlacementCount, &placed, sizeof(placed));
    if (!Read30(placement)) return false;

    const OrreryRect valid = GetFrameRect(copy);
    for (int32_t i = 0; i < placed; ++i) {
        const uint8_t* entry = placement + i * kPlacementEntry;
        int32_t id = 0;
        float crop[4];
        std::memcpy(&id, entry, sizeof(id));
        std::memcpy(crop, entry + 32, sizeof(crop));
        const auto found = pins_.find(id);
        if (found == pins_.end()) continue;
        const auto W = static_cast<float>(valid.width), H = static_cast<float>(valid.height);
        // With a valid rectangle of 1280 by 720 at the origin, fractions 0.75, 0.125, 0.5, 0.5
        // give x 960, y 90 and 640 by 360. The right edge, 1600, is cut to 1280, which leaves 320
        // by 360.
        int32_t x = static_cast<int32_t>(W * crop[0] + static_cast<float>(valid.x)) & ~1;
        int32_t y = static_cast<int32_t>(H * crop[1] + static_cast<float>(valid.y)) & ~1;
        int32_t w = static_cast<int32_t>(W * crop[2]) & ~1;
        int32_t h = static_cast<int32_t>(H * crop[3]) & ~1;
        // The module's fractions are not trusted: the crop is kept inside the
        // frame's valid rectangle and an empty one is skipped.
        const int32_t right = std::min(x + w, valid.x + valid.width), bottom = std::min(y + h, valid.y + valid.height);
        x = std::max(x, valid.x);
        y = std::max(y, valid.y);
        w = (right - x) & ~1;
        h = (bottom - y) & ~1;
        if (w <= 0 || h <= 0) continue;
        auto* made = new (std::nothrow) CContainer();
        if (made == nullptr) continue;
        com_ptr<IContainer> view(made);
        const OrreryRect cropped{x, y, w, h};
        // A view is the frame's items with a smaller rectangle; nothing is scaled here, so the
        // receiver gets the crop at source resolution, not at the requested size. A failure skips
        // this pin only.
        if (copy->CopyAllItemsTo(made) != err::ok || !SetFrameRect(made, &cropped)) continue;
        made->LockStore();
        found->second->Deliver(made);
    }
    return true;
}

// ---------------------------------------------------------------- pins

void CVideoTesselViewSplitter::Bind(CVideoTesselViewSplitterOutputPin* pin) {
    CAutoLock hold(pin_map_lock_);
    // A new id gets an empty slot. If a pin already holds the id, it is made inactive and
    // replaced, so an id has at most one active pin.
    auto& slot = pins_[pin->Id()];
    if (slot != nullptr) slot->SetActive(false);
    slot = pin;
    pin->SetActive(true);
}

void CVideoTesselViewSplitter::Unbind(CVideoTesselViewSplitterOutputPin* pin) {
    CAutoLock hold(pin_map_lock_);
    for (auto it = pins_.begin(); it != pins_.end(); ++it) {
        // Matched by pointer and not by id: a pin that was replaced must not remove its successor
        // when it is destroyed.
        if (it->second != pin) continue;
        pin->SetActive(false);
        pins_.erase(it);
        return;
    }
}

ErrorCode CVideoTesselViewSplitter::CreateOutputPin(int32_t id, IVideoTesselViewSplitterOutputPin** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* pin = new (std::nothrow) CVideoTesselViewSplitterOutputPin(id, this);
    if (pin == nullptr) return err::failed;
    pin->CKplUnknown::AddRef();
    Bind(pin);
    // If this fails, the Release below destroys the pin, and its destructor takes it out of the
    // map again.
    const ErrorCode r = pin->QueryInterface(IID_IVideoTesselViewSplitterOutputPin, reinterpret_cast<void**>(out));
    pin->CKplUnknown::Release();
    return r == err::ok ? err::ok : err::failed;
}

uint32_t CVideoTesselViewSplitter::SnapshotTrackingStatus(IVideoTesselViewTrackingStatus** out) {
    if (out == nullptr) return static_cast<uint32_t>(err::invalid_argument);
    *out = nullptr;
    // The lock spans the copy, so the size and the status in a snapshot belong to the same frame.
    CAutoLock hold(status_lock_);
    if (!have_status_) return static_cast<uint32_t>(err::nothing);
    auto* snapshot = new (std::nothrow) CVideoTesselViewTrackingStatus(frame_size_, status_);
    if (snapshot == nullptr) return static_cast<uint32_t>(err::failed);
    snapshot->CKplUnknown::AddRef();
    const ErrorCode r =
        snapshot->QueryInterface(IID_IVideoTesselViewTrackingStatus, reinterpret_cast<void**>(out));
    snapshot->CKplUnknown::Release();
    return static_cast<uint32_t>(r == err::ok ? err::ok : err::failed);
}

}  // namespace Orrery
