// The application-sharing view's control modes, remote controller, input
// routing, system cursor and touch handling.
#include "orrery/orrery/source/asview/as_view.h"

namespace Orrery {

// Placeholders until remote control is built: the view shows only.
ErrorCode CASView::SetControlMode(int32_t mode) {
    if (mode < 0 || mode > 2) return err::invalid_argument;
    return mode == 0 ? err::ok : err::failed;
}

ErrorCode CASView::GetControlMode(int32_t* mode) {
    CAutoLock hold(lock_);
    if (mode) *mode = remote_.control_mode;
    return err::ok;
}

ErrorCode CASView::SetRemoteControlSink(IASRemoteControlSink* sink) {
    CAutoLock hold(lock_);
    remote_.sink = sink;
    return err::ok;
}

ErrorCode CASView::SendRemoteControlCommand(uint64_t, uint32_t) { return err::failed; }

ErrorCode CASView::SetRemoteControlOption(int32_t option) {
    CAutoLock hold(lock_);
    remote_.option = option;
    return err::ok;
}

ErrorCode CASView::SetRemoteControlFlag(int32_t flag) {
    if (flag != 0 && flag != 1) return err::invalid_argument;
    CAutoLock hold(lock_);
    remote_.flag = flag;
    return err::ok;
}

ErrorCode CASView::EnableTouch(bool enable) {
    CAutoLock hold(lock_);
    remote_.touch_enabled = enable;
    return err::ok;
}

ErrorCode CASView::SetTouchPassThrough(int32_t pass) {
    CAutoLock hold(lock_);
    remote_.touch_pass_through = (pass & 0xFF) != 0;
    return err::ok;
}

int32_t CASView::OnRemoteControlEvent(intptr_t a, intptr_t b, intptr_t c) {
    if (IASRemoteControlSink* sink = remote_.sink) sink->OnRemoteControlEvent(a, b, c);
    return 0;
}

bool CASView::StartRemoteControl() { return false; }
void CASView::StopRemoteControl() {}
void CASView::RestartRemoteControl() {}
bool CASView::HandleInput(uint32_t, compat::win::wparam, compat::win::lparam, compat::win::lresult*) { return false; }
void CASView::OnFocusChange(bool) {}
bool CASView::HandleTouch(compat::win::wparam, compat::win::lparam) { return false; }
void CASView::UpdateSystemCursor() {}
bool CASView::TakeCursorInSystemMode(IContainer*) { return false; }
void CASView::ResetControlMode() {}
void CASView::UnregisterTouch() {}
void CASView::ReleaseRemoteResources() {}

}  // namespace Orrery
