/*
 * Builds each output picture on one worker thread from state that callers and upstream threads
 * leave under short locks. A port keeps its newest frame; a change to it, to a layout, the port
 * order, the overlays or the background sets one dirty flag. After each period or trigger the
 * worker composes if that flag is set or no earlier output is held, and otherwise sends the held
 * output again. Composition copies the background, draws the ports in list order, then the
 * overlays. Between ports and mixer the locks nest as link, port list, port, so a port must drop
 * its own lock before calling the mixer. A background must be set before an overlay is accepted.
 */
#include "orrery/orrery/source/elements/video_mixer.h"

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
#include "orrery/orrery/source/elements/picture_input.h"

namespace Orrery {
namespace {

// Without a frame a trigger-mode mixer still composes this often.
constexpr uint32_t kTriggerFallbackMs = 80;

// An attribute that cannot be read counts as false, so a frame without the key is treated like one
// that says no.
bool ReadBool(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

bool SameRect(const OrreryRect& a, const OrreryRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Black, Y 0 and U, V 128, over `r` (corner and size rounded down to even).
void FillBlack(const OrreryRect& r, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t W) {
    // Clearing the lowest bit keeps the corner on a chroma sample, since one U and one V value
    // cover 2x2 luma pixels: x 41 becomes 40, and a width of 101 becomes 100.
    const auto x0 = static_cast<uint32_t>(r.x) & ~1u, y0 = static_cast<uint32_t>(r.y) & ~1u;
    const auto w = static_cast<uint32_t>(r.width) & ~1u, h = static_cast<uint32_t>(r.height) & ~1u;
    if (w == 0 || h == 0) return;
    const auto sy = static_cast<int32_t>(W), suv = static_cast<int32_t>(W / 2);
    // Chroma rows and columns are half the luma ones. With W 1280 and the corner at (40, 100),
    // luma starts at 1280 * 100 + 40 = 128040 and each chroma plane at 640 * 50 + 20 = 32020.
    FillI420(y + uint64_t{W} * y0 + x0, u + uint64_t{W / 2} * (y0 / 2) + x0 / 2,
             v + uint64_t{W / 2} * (y0 / 2) + x0 / 2, sy, suv, suv, w, h, 0, 128, 128);
}

}  // namespace

// ---- port -------------------------------------------------------------

CVideoMixerInputPort::CVideoMixerInputPort(std::shared_ptr<VideoMixerLink> link) : link_(std::move(link)) {
    lock_.Init(0);
}

// The mixer's list holds plain pointers, so the port must leave it before anything here is freed.
// RemovePort waits for the list lock, which Compose holds while it draws the ports; the worker
// therefore cannot be inside this port once the call returns.
CVideoMixerInputPort::~CVideoMixerInputPort() {
    {
        std::lock_guard<std::mutex> hold(link_->lock);
        if (link_->mixer != nullptr) link_->mixer->RemovePort(this);
    }
    if (frame_ != nullptr) frame_->Release();
}

ErrorCode CVideoMixerInputPort::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoMixerInputPort || iid == IID_IVideoInput) {
        return Answer(static_cast<IVideoMixerInputPort*>(this), out);
    }
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoMixerInputPort::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    const int32_t format = GetFrameFormatValue(frame);
    if (format != kFormatI420 && format != kFormatYV12) return err::invalid_argument;
    {
        CAutoLock hold(lock_);
        // A repetition shows what the port already holds.
        if (frame_ != nullptr && ReadBool(frame, key::video_repeated)) return err::ok;
        // The new reference is taken before the old one is dropped, so receiving the same frame
        // object twice does not free it in between.
        frame->AddRef();
        if (frame_ != nullptr) frame_->Release();
        frame_ = frame;
    }
    // The port's own lock is released by now. TriggerFrom takes the list lock and then port locks,
    // as Compose does; calling it with this port's lock held would reverse that order and could
    // deadlock.
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->mixer != nullptr) {
        // The picture is marked changed before the trigger wakes the worker. The other way round,
        // the worker could wake, find nothing changed and send the old picture again.
        link_->mixer->MarkDirty();
        link_->mixer->TriggerFrom(this);
    }
    return err::ok;
}

ErrorCode CVideoMixerInputPort::SetLayout(const VideoMixerLayout* layout) {
    if (layout == nullptr || layout->left < 0 || layout->top < 0 || layout->right <= layout->left ||
        layout->bottom <= layout->top) {
        // A rectangle may reach past the output, since DrawPort clips the far edges. It relies on
        // the near edges being non-negative, which is what this check ensures.
        return err::invalid_argument;
    }
    {
        CAutoLock hold(lock_);
        layout_ = *layout;
    }
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->mixer != nullptr) link_->mixer->MarkDirty();
    return err::ok;
}

ErrorCode CVideoMixerInputPort::GetLayout(VideoMixerLayout* out) {
    if (out == nullptr) return err::invalid_argument;
    *out = Layout();
    return err::ok;
}

ErrorCode CVideoMixerInputPort::ClearFrame() {
    {
        CAutoLock hold(lock_);
        if (frame_ != nullptr) frame_->Release();
        // A visible port without a frame is drawn as a black area; hiding it takes a layout with
        // visible set to 0. The next frame is accepted even if marked as repeated, because the
        // port holds nothing.
        frame_ = nullptr;
    }
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->mixer != nullptr) link_->mixer->MarkDirty();
    return err::ok;
}

ErrorCode CVideoMixerInputPort::SetZOrder(int32_t where) {
    if (where != 0 && where != 1) return err::invalid_argument;
    std::lock_guard<std::mutex> hold(link_->lock);
    // After the mixer is gone the call still returns 0 and does nothing, as the other port calls
    // do.
    if (link_->mixer != nullptr) link_->mixer->MovePort(this, where);
    return err::ok;
}

// Frame and layout are read under one lock, so they belong together. The extra reference, handed
// to the com_ptr, keeps the frame alive while it is drawn even if Receive replaces it meanwhile.
void CVideoMixerInputPort::Snapshot(com_ptr<IContainer>* frame, VideoMixerLayout* layout) {
    CAutoLock hold(lock_);
    if (frame_ != nullptr) frame_->AddRef();
    *frame = com_ptr<IContainer>::adopt(frame_);
    *layout = layout_;
}

VideoMixerLayout CVideoMixerInputPort::Layout() {
    CAutoLock hold(lock_);
    return layout_;
}

// ---- mixer ------------------------------------------------------------

CVideoMixer::CVideoMixer() {
    settings_lock_.Init(0);
    work_lock_.Init(0);
    overlay_lock_.Init(0);
    list_lock_.Init(0);
    background_lock_.Init(0);
}

CVideoMixer::~CVideoMixer() {
    // The worker is joined first, since it uses the ports, the output and the work buffers
    // released below.
    Stop();
    if (link_) {
        // Taking the link lock waits for a port call that is already inside the mixer; later calls
        // find null. The link itself is null when Init failed before making it.
        std::lock_guard<std::mutex> hold(link_->lock);
        link_->mixer = nullptr;
    }
    CVideoOutput::Disconnect();
    pad_.Free();
    turned_.Free();
    ReleaseAlgorithm();
}

ErrorCode CVideoMixer::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* mixer = new (std::nothrow) CVideoMixer();
    if (mixer == nullptr) return err::out_of_memory;
    // The reference is taken before Init so that a failure can destroy the object through the
    // ordinary Release.
    mixer->CKplUnknown::AddRef();
    if (!mixer->Init()) {
        mixer->CKplUnknown::Release();
        return err::failed;
    }
    *out = static_cast<CKplUnknown*>(mixer);
    return err::ok;
}

bool CVideoMixer::Init() {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IClock>* clock = runtime.Clock();
    if (clock == nullptr || !clock->pointer) return false;
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return false;
    // The mixer takes its own pointer to the allocator before the box goes back to the runtime.
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    uint32_t alignment = 0;
    // An alignment of 8 or 24 is refused; 16, 32 or 64 passes. Members are set only after this
    // last check, so a failed Init leaves them empty.
    if (!allocator || Failed(allocator->GetAlignment(&alignment)) || alignment < 16 || alignment % 16 != 0) {
        return false;
    }
    link_ = std::make_shared<VideoMixerLink>();
    link_->mixer = this;
    clock_ = clock->pointer;
    allocator_ = std::move(allocator);
    return true;
}

ErrorCode CVideoMixer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoMixer) return Answer(static_cast<IVideoMixer*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CVideoMixer::Start() {
    std::lock_guard<std::mutex> control(control_lock_);
    if (thread_.IsRunning()) return err::ok;
    {
        // The flags are reset before the thread exists. A stop_ left true by an earlier Stop would
        // end the new worker at its first wait.
        CAutoLock hold(work_lock_);
        stop_ = false;
        trigger_ = false;
        wait_.Restart();
    }
    return thread_.StartThread(&CVideoMixer::ThreadMain, this, "video.mixer") ? err::ok : err::failed;
}

ErrorCode CVideoMixer::Stop() {
    std::lock_guard<std::mutex> control(control_lock_);
    {
        CAutoLock hold(work_lock_);
        // The worker tests this flag only around its waits, so a picture already being composed or
        // delivered is finished before the join below returns.
        stop_ = true;
    }
    wait_.Wake();
    thread_.JoinThread();
    return err::ok;
}

ErrorCode CVideoMixer::SetOverlay(uint32_t id, const VideoMixerOverlay* overlay) {
    if (overlay == nullptr || overlay->pixels == nullptr || overlay->width == 0 || overlay->height == 0 ||
        overlay->width % 2 != 0 || overlay->height % 2 != 0) {
        return err::invalid_argument;
    }
    int64_t W = 0, H = 0;
    {
        CAutoLock hold(background_lock_);
        // The rectangle is checked against the background's size, so without a background there is
        // nothing to check it against.
        if (background_ == nullptr) return err::failed;
        W = background_width_, H = background_height_;
    }
    const VideoMixerOverlay& o = *overlay;
    // Inside the background: the far edges too, not only the size.
    const bool inside = o.left >= 0 && o.top >= 0 && o.right >= o.left && o.bottom >= o.top && o.right <= W &&
                        o.bottom <= H;
    // Odd edges would fall between chroma samples, which cover two pixels each way. An empty
    // rectangle passes both checks and is stored, but Compose skips it.
    const bool even = o.left % 2 == 0 && o.top % 2 == 0 && o.right % 2 == 0 && o.bottom % 2 == 0;
    if (!inside || !even) return err::invalid_argument;
    {
        CAutoLock hold(overlay_lock_);
        // An overlay with the same id is replaced. The structure is copied but its pixels pointer
        // still refers to the caller's memory.
        overlays_[id] = o;
    }
    MarkDirty();
    return err::ok;
}

ErrorCode CVideoMixer::RemoveOverlay(uint32_t id) {
    CAutoLock hold(overlay_lock_);
    // Compose holds this lock while it blends, so once the call returns the worker no longer reads
    // the removed overlay's pixels. An unknown id changes nothing and causes no new composition.
    if (overlays_.erase(id) != 0) MarkDirty();
    return err::ok;
}

ErrorCode CVideoMixer::GetOverlay(uint32_t id, VideoMixerOverlay* out) {
    if (out == nullptr) return err::invalid_argument;
    CAutoLock hold(overlay_lock_);
    const auto it = overlays_.find(id);
    if (it == overlays_.end()) return 1;
    *out = it->second;
    return err::ok;
}

ErrorCode CVideoMixer::SetBackground(const void* i420, uint32_t width, uint32_t height) {
    // An I420 picture has even sides; the planes of any other would be guessed.
    if (i420 != nullptr && (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 ||
                            uint64_t{width} * height * 3 / 2 > UINT32_MAX)) {
        return err::invalid_argument;
    }
    {
        CAutoLock hold(background_lock_);
        // Neither side may shrink: after 1280x720, a picture of 1920x700 is refused because 700 is
        // below 720.
        if (background_ != nullptr && (width < background_width_ || height < background_height_)) {
            return err::invalid_argument;
        }
        // Only the pointer is kept. Compose copies the picture under this same lock, so the worker
        // has finished with the previous one when the lock is obtained here.
        background_ = static_cast<const uint8_t*>(i420);
        background_width_ = width;
        background_height_ = height;
    }
    MarkDirty();
    return err::ok;
}

ErrorCode CVideoMixer::SetFrameRate(uint32_t fps) {
    {
        CAutoLock hold(settings_lock_);
        frameRate = static_cast<float>(fps);
    }
    // The new period applies at once.
    wait_.Wake();
    return err::ok;
}

ErrorCode CVideoMixer::SetScalerFlag(bool flag) {
    CAutoLock hold(settings_lock_);
    // The worker reads this before it starts a wait and is not woken here, so a change made during
    // a wait first counts in the cycle after it.
    scalerFlag = flag;
    return err::ok;
}

ErrorCode CVideoMixer::SetTriggerMode(bool on) {
    {
        CAutoLock hold(settings_lock_);
        triggerMode = on;
    }
    // Without the wake, a worker paused at rate 0 waits with no time limit and would not notice
    // the new mode.
    wait_.Wake();
    return err::ok;
}

ErrorCode CVideoMixer::CreateInputPort(IVideoMixerInputPort** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* port = new (std::nothrow) CVideoMixerInputPort(link_);
    if (port == nullptr) return err::out_of_memory;
    com_ptr<IVideoMixerInputPort> made;
    // The query takes the reference that goes to the caller; the list below takes none. The port's
    // layout starts with visible at 0, so nothing is drawn for it until SetLayout.
    port->QueryInterface(IID_IVideoMixerInputPort, made.put_void());
    {
        CAutoLock hold(list_lock_);
        ports_.push_back(port);
    }
    MarkDirty();
    *out = made.detach();
    return err::ok;
}

void CVideoMixer::TriggerFrom(CVideoMixerInputPort* port) {
    {
        CAutoLock hold(settings_lock_);
        if (!triggerMode) return;
    }
    const VideoMixerLayout mine = port->Layout();
    if (mine.visible == 0) return;
    // Size is width plus height, not area: 640x360 gives 1000 and so equals 500x500. The 64-bit
    // sum cannot overflow with 32-bit sides.
    const int64_t s = int64_t{mine.right} - mine.left + (int64_t{mine.bottom} - mine.top);
    {
        // The largest visible port drives the output; among equals the one
        // nearer the front.
        CAutoLock hold(list_lock_);
        // Tells on which side of this port the loop stands. An equal port earlier in the list,
        // drawn before this one, keeps the trigger for itself; an equal one later in the list does
        // not.
        bool passed = false;
        for (CVideoMixerInputPort* other : ports_) {
            if (other == port) {
                passed = true;
                continue;
            }
            const VideoMixerLayout l = other->Layout();
            if (l.visible == 0) continue;
            const int64_t t = int64_t{l.right} - l.left + (int64_t{l.bottom} - l.top);
            if (s < t || (s == t && !passed)) return;
        }
    }
    {
        CAutoLock hold(work_lock_);
        // A flag, not a count: several frames arriving before the worker takes it lead to one
        // output.
        trigger_ = true;
    }
    wait_.Wake();
}

void CVideoMixer::MovePort(CVideoMixerInputPort* port, int32_t where) {
    CAutoLock hold(list_lock_);
    const auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) return;
    ports_.erase(it);
    // Compose draws from the first element to the last, so the port at the end covers those before
    // it.
    if (where == 0) {
        ports_.push_back(port);
    } else {
        ports_.insert(ports_.begin(), port);
    }
    MarkDirty();
}

void CVideoMixer::RemovePort(CVideoMixerInputPort* port) {
    CAutoLock hold(list_lock_);
    const auto it = std::find(ports_.begin(), ports_.end(), port);
    if (it == ports_.end()) return;
    ports_.erase(it);
    MarkDirty();
}

void CVideoMixer::ThreadMain(void* self) { static_cast<CVideoMixer*>(self)->WorkerLoop(); }

void CVideoMixer::Deliver(IContainer* frame) {
    // The worker holds none of the mixer's other locks here, so a slow receiver does not hold up
    // the setters or the ports.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

CVideoMixer::WaitResult CVideoMixer::WaitForExitAndTimeout(uint32_t period_ms) {
    CAutoLock hold(work_lock_);
    const bool ended = wait_.Wait(period_ms, stop_);
    if (stop_) return wait_exit;
    return ended ? wait_timeout : wait_woken;
}

CVideoMixer::WaitResult CVideoMixer::WaitForExitAndTimeoutAndTrigger(uint32_t period_ms) {
    CAutoLock hold(work_lock_);
    const bool ended = wait_.Wait(period_ms, stop_);
    if (stop_) return wait_exit;
    // The trigger is taken even when the period ended too. One output then serves both, and the
    // leftover flag does not cause a second one straight after.
    const bool triggered = trigger_;
    trigger_ = false;
    if (ended) return wait_timeout;
    return triggered ? wait_trigger : wait_woken;
}

void CVideoMixer::WorkerLoop() {
    com_ptr<IContainer> held;  // the last output delivered
    for (;;) {
        float rate = 0;
        bool scaler = false, trigger_mode = false;
        {
            CAutoLock hold(settings_lock_);
            rate = frameRate;
            scaler = scalerFlag;
            trigger_mode = triggerMode;
        }
        // Rate 0 has no period: the output pauses until another rate or
        // trigger mode. A rate above 1000 is held to a period of 1 ms.
        uint32_t period = kTriggerFallbackMs;
        // The division is cut to whole milliseconds: 30 frames a second gives 33 ms and 60 gives
        // 16 ms. The lower bound matters because 2000 would give 0, which the wait takes as no
        // time limit. In trigger mode the rate does not affect the wait but is still written on
        // the frames.
        if (!trigger_mode) period = rate > 0 ? std::max<uint32_t>(1, static_cast<uint32_t>(1000.0f / rate)) : 0;
        const WaitResult got = trigger_mode ? WaitForExitAndTimeoutAndTrigger(period) : WaitForExitAndTimeout(period);
        if (got == wait_exit || got == wait_error) return;
        // Woken by a new setting: wait again with it.
        if (got == wait_woken) continue;

        // The flag is cleared before composing, so a change that arrives during composition stays
        // marked for the next cycle. The exchange comes first in the condition so that it runs
        // even when nothing is held, as on the first cycle after Start.
        if (!dirty_.exchange(false) && held) {
            com_ptr<IContainer> copy;
            // The held frame has already been delivered and may still be in use downstream, so the
            // repeat mark, rate and time go on a copy. If copying fails, the held frame stays for
            // the next cycle.
            if (CreateContainer(copy.put()) != err::ok || !copy || Failed(held->CopyAllItemsTo(copy.get()))) continue;
            copy->SetBool(key::video_repeated, true);
            if (scaler) copy->SetBool(key::video_keep_sharp, true);
            copy->SetFloat(key::video_frame_rate, rate);
            SetFrameInt_69DF7BB1(copy.get(), static_cast<int32_t>(clock_->GetTime()));
            copy->LockStore();
            Deliver(copy.get());
            continue;
        }
        // Dropping the old output first is what makes a failure below retry: the dirty flag is
        // already cleared, and only an empty held forces a composition next time.
        held.reset();
        com_ptr<IMemoryBuffer> buffer;
        OrrerySize size;
        // A failed composition delivers nothing; the next cycle tries again.
        if (!Compose(&buffer, &size)) continue;
        com_ptr<IContainer> frame;
        if (CreateContainer(frame.put()) != err::ok || !frame) continue;
        const OrreryRect whole{0, 0, size.width, size.height};
        if (!SetFrameBuffer(frame.get(), buffer.get()) || !SetFrameFormat(frame.get(), kFormatI420) ||
            !SetFrameInt_27A82BF8(frame.get(), 0) || !SetFrameSize(frame.get(), &size) ||
            !SetFrameRect(frame.get(), &whole) ||
            !SetFrameInt_69DF7BB1(frame.get(), static_cast<int32_t>(clock_->GetTime())) ||
            Failed(frame->SetFloat(key::video_frame_rate, rate)) ||
            (scaler && Failed(frame->SetBool(key::video_keep_sharp, true)))) {
            continue;
        }
        frame->LockStore();
        Deliver(frame.get());
        // Kept only after every attribute was set, so a later repetition copies a complete frame.
        held = std::move(frame);
    }
}

bool CVideoMixer::Compose(com_ptr<IMemoryBuffer>* out, OrrerySize* size) {
    uint32_t W = 0, H = 0;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* dst = nullptr;
    {
        CAutoLock hold(background_lock_);
        if (background_ == nullptr) return false;
        W = background_width_, H = background_height_;
        // Luma plus two quarter-size chroma planes: 1920x1080 takes 3110400 bytes. The product is
        // formed in 64 bits before it is narrowed.
        const auto bytes = static_cast<uint32_t>(uint64_t{W} * H * 3 / 2);
        if (Failed(allocator_->Alloc(bytes, buffer.put())) || !buffer || Failed(buffer->GetData(&dst)) ||
            dst == nullptr) {
            return false;
        }
        std::memcpy(dst, background_, bytes);
        if (Failed(buffer->SetLength(bytes))) return false;
    }
    uint8_t *y, *u, *v;
    LayI420(dst, W, H, &y, &u, &v);
    {
        // Held until the last port is drawn. The list owns no references, and a port being
        // destroyed waits for this lock in RemovePort, so each pointer stays valid through its
        // DrawPort call.
        CAutoLock hold(list_lock_);
        for (CVideoMixerInputPort* port : ports_) {
            if (!DrawPort(port, y, u, v, W, H)) return false;
        }
    }
    {
        CAutoLock hold(overlay_lock_);
        // The map runs in rising id order, so where overlays overlap a higher id is blended over a
        // lower one, and all of them over the ports.
        for (const auto& [id, o] : overlays_) {
            // Overlays are checked against the background they were set on;
            // one that no longer fits a replaced background is left out.
            if (o.right > static_cast<int64_t>(W) || o.bottom > static_cast<int64_t>(H) || o.right == o.left ||
                o.bottom == o.top) {
                continue;
            }
            const uint8_t* alpha = o.pixels;
            // The alpha and luma planes each take width * height bytes. For 320x240, luma starts
            // at 76800, U at 153600 and V at 172800, and the data ends at 192000.
            const uint8_t* ou = alpha + uint64_t{o.width} * o.height * 2;
            const uint8_t* ov = ou + uint64_t{o.width} * o.height / 4;
            if (!BlendXYUVToI420(alpha, ou, ov, static_cast<int32_t>(o.width), static_cast<int32_t>(o.width / 2),
                                 o.width, o.height, o.left, o.top, o.right, o.bottom, y, u, v,
                                 static_cast<int32_t>(W), static_cast<int32_t>(W / 2), W, H)) {
                return false;
            }
        }
    }
    *size = {static_cast<int32_t>(W), static_cast<int32_t>(H)};
    *out = std::move(buffer);
    return true;
}

bool CVideoMixer::DrawPort(CVideoMixerInputPort* port, uint8_t* y, uint8_t* u, uint8_t* v, uint32_t W, uint32_t H) {
    com_ptr<IContainer> frame;
    VideoMixerLayout l;
    port->Snapshot(&frame, &l);
    if (l.visible == 0) return true;
    // The part of the port's rectangle that lies on the background.
    const int64_t x0 = std::min<int64_t>(l.left, W), y0 = std::min<int64_t>(l.top, H);
    // With W 1280, a port from 1200 to 1400 keeps 1200 to 1280, and its picture is fitted into
    // those 80 pixels rather than cut off. A port wholly beyond the edge gets x0 = x1 = W and is
    // skipped next.
    const int64_t x1 = std::min<int64_t>(l.right, W), y1 = std::min<int64_t>(l.bottom, H);
    // A single row or column would round down to nothing. Skipping returns true because false
    // would abandon the whole picture, not just this port.
    if (x1 - x0 < 2 || y1 - y0 < 2) return true;
    const OrreryRect area{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                          static_cast<int32_t>(y1 - y0)};
    if (!frame) {
        FillBlack(area, y, u, v, W);
        return true;
    }
    if (GetFrameFormatValue(frame.get()) != kFormatI420) return false;
    I420View p = ViewOfPlanarFrame(frame.get());
    const int32_t rotation = GetFrameRotationValue(frame.get());
    if (rotation != 0) {
        // From here p describes the turned picture, so the fitting below uses its sides after
        // rotation. The buffer is shared by all ports, which works because each picture is scaled
        // into the output before the next port is drawn.
        if (!turned_.Resize(TurnedBytes(p)) || !TurnPicture(*this, rotation, pad_, turned_.Data(), &p)) return false;
    }
    const OrreryRect fitted = FitAspect(OrrerySize{p.rect.width, p.rect.height}, area);
    // When the proportions differ, the fitted picture leaves bands of the area uncovered. They are
    // blackened first, or the background and lower ports would show through; an exact fit skips
    // this work.
    if (!SameRect(fitted, area)) FillBlack(area, y, u, v, W);

    const OrreryRect& s = p.rect;
    // Sizes and the target corner are rounded down to even for the half-size chroma planes: a
    // fitted width of 853 is drawn as 852.
    const uint32_t sw = static_cast<uint32_t>(s.width) & ~1u, sh = static_cast<uint32_t>(s.height) & ~1u;
    const uint32_t dx = static_cast<uint32_t>(fitted.x) & ~1u, dy = static_cast<uint32_t>(fitted.y) & ~1u;
    const uint32_t dw = static_cast<uint32_t>(fitted.width) & ~1u, dh = static_cast<uint32_t>(fitted.height) & ~1u;
    // A source or target side of one pixel rounds to 0. Nothing is scaled, and the rest of the
    // composition goes on.
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return true;
    const auto sx = static_cast<uint32_t>(s.x), sy = static_cast<uint32_t>(s.y);
    const auto py = static_cast<int32_t>(W), puv = static_cast<int32_t>(W / 2);
    // Source offsets use the frame's own strides, target offsets the output width. For a source
    // corner at (8, 16) with strides 1920 and 960, luma starts at 1920 * 16 + 8 = 30728 and chroma
    // at 960 * 8 + 4 = 7684.
    return ScaleI420(p.y + int64_t{p.stride_y} * sy + sx, p.u + int64_t{p.stride_uv} * (sy / 2) + sx / 2,
                     p.v + int64_t{p.stride_uv} * (sy / 2) + sx / 2, p.stride_y, p.stride_uv, sw, sh,
                     y + uint64_t{W} * dy + dx, u + uint64_t{W / 2} * (dy / 2) + dx / 2,
                     v + uint64_t{W / 2} * (dy / 2) + dx / 2, py, puv, dw, dh);
}

}  // namespace Orrery
