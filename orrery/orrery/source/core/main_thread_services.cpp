#include "orrery/orrery/source/core/main_thread_services.h"

#include <cstdio>
#include <new>

#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/timers.h"
#include "compat/window/window_registry.h"

namespace Orrery {

namespace win = compat::win;

namespace {

constexpr std::uintptr_t kTimerId = 1;

// WM_CREATE keeps the object in the window's user data, WM_DESTROY clears it.
template <class Object>
Object* ObjectOf(win::hwnd window, uint32_t message, win::lparam lp) {
    if (message == win::WM_CREATE) {
        auto* create = reinterpret_cast<const win::create_struct*>(lp);
        win::set_window_long(window, win::GWLP_USERDATA, reinterpret_cast<std::intptr_t>(create->create_param));
        return nullptr;
    }
    if (message == win::WM_DESTROY) {
        win::set_window_long(window, win::GWLP_USERDATA, 0);
        return nullptr;
    }
    return reinterpret_cast<Object*>(win::get_window_long(window, win::GWLP_USERDATA));
}

template <class Object, class Interface, class Sink>
ErrorCode CreateWith(Sink* sink, const IID& iid, Interface** out) {
    if (out == nullptr) return err::invalid_argument;
    if (sink == nullptr) return err::failed;
    auto* object = new (std::nothrow) Object();
    if (object == nullptr) return err::out_of_memory;
    object->CKplUnknown::AddRef();
    ErrorCode result = err::failed;
    if (object->Initialise(sink)) result = object->QueryInterface(iid, reinterpret_cast<void**>(out));
    object->CKplUnknown::Release();
    return result;
}

}  // namespace

CHiddenWindowHost::~CHiddenWindowHost() {
    if (window_ != nullptr) win::destroy_window(window_);
    if (!class_name_.empty()) win::unregister_class(class_name_);
}

bool CHiddenWindowHost::SetUpWindow(const char* prefix, win::wndproc procedure, void* self) {
    char name[80];
    std::snprintf(name, sizeof(name), "%s_0x%p", prefix, self);
    win::window_class cls;
    cls.name = name;
    cls.proc = procedure;
    if (!win::register_class(cls)) return false;
    class_name_ = name;
    window_ = win::create_window(0, class_name_, u"", win::WS_OVERLAPPED, win::CW_USEDEFAULT, 0, win::CW_USEDEFAULT,
                                 0, nullptr, self);
    return window_ != nullptr;
}

// ---- notification ----

ErrorCode CMainthreadNotification::Create(IMainthreadNotificationSink* sink, IMainthreadNotification** out) {
    return CreateWith<CMainthreadNotification>(sink, IID_IMainthreadNotification, out);
}

bool CMainthreadNotification::Initialise(IMainthreadNotificationSink* sink) {
    if (sink == nullptr || !SetUpWindow("CMainthreadNotification", &Procedure, this)) return false;
    sink_ = sink;
    return true;
}

ErrorCode CMainthreadNotification::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IMainthreadNotification) return Answer(static_cast<IMainthreadNotification*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CMainthreadNotification::Notify() {
    return win::post_message(window_, kMainthreadNotifyMessage, 0, 0) ? err::ok : err::failed;
}

win::lresult CMainthreadNotification::Procedure(win::hwnd window, uint32_t message, win::wparam wp, win::lparam lp) {
    auto* self = ObjectOf<CMainthreadNotification>(window, message, lp);
    if (message == win::WM_CREATE || message == win::WM_DESTROY) return 0;
    if (message == kMainthreadNotifyMessage && self != nullptr) {
        if (self->sink_ != nullptr) self->sink_->OnMainthreadNotify();
        return 0;
    }
    return win::def_window_proc(window, message, wp, lp);
}

// ---- UI timer ----

ErrorCode CUITimer::Create(IUITimerSink* sink, IUITimer** out) {
    return CreateWith<CUITimer>(sink, IID_IUITimer, out);
}

bool CUITimer::Initialise(IUITimerSink* sink) {
    if (sink == nullptr || !SetUpWindow("CUITimer", &Procedure, this)) return false;
    sink_ = sink;
    return true;
}

ErrorCode CUITimer::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IUITimer) return Answer(static_cast<IUITimer*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode CUITimer::Start(uint32_t elapse_ms, bool periodic) {
    Stop();
    if (win::set_timer(window_, kTimerId, elapse_ms) == 0) return err::failed;
    periodic_ = periodic;
    return err::ok;
}

ErrorCode CUITimer::Stop() {
    win::kill_timer(window_, kTimerId);
    return err::ok;
}

win::lresult CUITimer::Procedure(win::hwnd window, uint32_t message, win::wparam wp, win::lparam lp) {
    auto* self = ObjectOf<CUITimer>(window, message, lp);
    if (message == win::WM_CREATE || message == win::WM_DESTROY) return 0;
    if (message == win::WM_TIMER && self != nullptr) {
        if (!self->periodic_) win::kill_timer(window, kTimerId);
        if (self->sink_ != nullptr) self->sink_->OnUITimer();
        return 0;
    }
    return win::def_window_proc(window, message, wp, lp);
}

}  // namespace Orrery
