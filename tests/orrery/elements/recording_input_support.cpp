/*
 * Records deliveries behind one mutex and one condition variable shared by the delivering thread
 * and the test thread. Receive announces that it is inside, waits for the gate and then stores the
 * frame, notifying at each change so that the waiting methods check their condition again. The
 * frame helpers at the end build small I420 frames whose id can be read back after delivery.
 */
#include "tests/orrery/elements/recording_input_support.h"

#include <chrono>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace element_test {

using namespace Orrery;

com_ptr<recording_input> recording_input::make() { return com_ptr<recording_input>(new recording_input()); }

// The limits and accelerated-frame interfaces exist only while their flags are set, so a test can
// switch them on or off between queries.
ErrorCode recording_input::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoInputQuery && answers_limits) return Answer(static_cast<IVideoInputQuery*>(this), out);
    if (iid == IID_IVideoAccelInput && answers_accel) return Answer(static_cast<IVideoAccelInput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode recording_input::Receive(IContainer* frame) {
    std::unique_lock<std::mutex> hold(lock_);
    inside_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, so open_gate and count still work while a delivery is held. With
    // the gate open it does not release it, and inside_ is set and cleared unseen; close the gate
    // before relying on wait_inside.
    changed_.wait(hold, [&] { return gate_open_; });
    inside_ = false;
    frames_.emplace_back(frame);
    changed_.notify_all();
    return err::ok;
}

ErrorCode recording_input::QueryLimits(uint32_t out[2]) {
    out[0] = limits[0];
    out[1] = limits[1];
    return err::ok;
}

ErrorCode recording_input::QueryAccel(int32_t* kind, uint64_t* param) {
    *kind = accel_kind;
    *param = accel_adapter;
    return err::ok;
}

// No notification is needed, since closing the gate cannot make a waiting condition true.
void recording_input::close_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    gate_open_ = false;
}

void recording_input::open_gate() {
    std::lock_guard<std::mutex> hold(lock_);
    gate_open_ = true;
    changed_.notify_all();
}

// True also when more than n frames arrived; false means the time ran out.
bool recording_input::wait_for(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return frames_.size() >= n; });
}

bool recording_input::wait_for(size_t n, int milliseconds) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return frames_.size() >= n; });
}

bool recording_input::wait_inside() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return inside_; });
}

// The predicate runs with lock_ held, so it must not call count or frames, which take the same
// non-recursive mutex.
bool recording_input::wait_until(const std::function<bool(const std::vector<com_ptr<IContainer>>&)>& done) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return done(frames_); });
}

size_t recording_input::count() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_.size();
}

// Returns a copy, so the caller can walk it without the lock while deliveries go on.
std::vector<com_ptr<IContainer>> recording_input::frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
}

com_ptr<IContainer> make_frame(int32_t id, bool repeated, bool layout_changed) {
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    SetFrameInt_69DF7BB1(f.get(), id);
    SetFrameFormat(f.get(), kFormatI420);
    // A mark is stored only when true; an unmarked frame lacks the item altogether.
    if (repeated) f->SetBool(key::video_repeated, true);
    if (layout_changed) f->SetBool(key::video_layout_changed, true);
    f->LockStore();
    return f;
}

int32_t frame_id(IContainer* frame) { return GetFrameInt_69DF7BB1(frame); }

}  // namespace element_test
