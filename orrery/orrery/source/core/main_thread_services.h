// Callbacks on the thread that owns a message loop: a notification (a posted
// message turned into a call) and a UI timer, each behind a hidden window of
// its own. Sinks are called on the thread that created the object; Notify
// may be called from any thread, Start and Stop from the creating thread.
#pragma once

#include <cstdint>
#include <string>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

inline constexpr IID IID_IMainthreadNotification{
    0x36C13917, 0x5847, 0x42DB, {0xA4, 0x99, 0x16, 0x6D, 0x67, 0x53, 0x5E, 0x9D}};
inline constexpr IID IID_IUITimer{0xFF6863E6, 0x8C78, 0x4F3E, {0xAD, 0x62, 0x5C, 0x92, 0x9F, 0x64, 0x9D, 0x6A}};

// The message a notification posts to its window.
inline constexpr uint32_t kMainthreadNotifyMessage = 36901;

class IMainthreadNotificationSink {
public:
    virtual void OnMainthreadNotify() = 0;

protected:
    ~IMainthreadNotificationSink() = default;
};

class IMainthreadNotification : public IKplUnknown {
public:
    virtual ErrorCode Notify() = 0;

protected:
    ~IMainthreadNotification() = default;
};

class IUITimerSink {
public:
    virtual void OnUITimer() = 0;

protected:
    ~IUITimerSink() = default;
};

class IUITimer : public IKplUnknown {
public:
    virtual ErrorCode Start(uint32_t elapse_ms, bool periodic) = 0;
    virtual ErrorCode Stop() = 0;

protected:
    ~IUITimer() = default;
};

// The hidden window both objects are built on: a class of its own per object.
class CHiddenWindowHost {
protected:
    CHiddenWindowHost() = default;
    ~CHiddenWindowHost();
    // Registers "<prefix>_0x<address>" and creates the window with `self` as
    // its creation parameter. False on any failure.
    bool SetUpWindow(const char* prefix, compat::win::wndproc procedure, void* self);
    compat::win::hwnd window_ = nullptr;

private:
    std::string class_name_;
};

class CMainthreadNotification final : public CKplUnknown,
                                      public IMainthreadNotification,
                                      private CHiddenWindowHost {
public:
    // 0x80000001 without a sink or when the window cannot be made.
    static ErrorCode Create(IMainthreadNotificationSink* sink, IMainthreadNotification** out);
    bool Initialise(IMainthreadNotificationSink* sink);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Notify() override;

private:
    static compat::win::lresult Procedure(compat::win::hwnd window, uint32_t message, compat::win::wparam wp,
                                          compat::win::lparam lp);
    IMainthreadNotificationSink* sink_ = nullptr;
};

class CUITimer final : public CKplUnknown, public IUITimer, private CHiddenWindowHost {
public:
    static ErrorCode Create(IUITimerSink* sink, IUITimer** out);
    bool Initialise(IUITimerSink* sink);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // Restarts the timer; a one-shot timer stops itself before calling the sink.
    ErrorCode Start(uint32_t elapse_ms, bool periodic) override;
    ErrorCode Stop() override;

private:
    static compat::win::lresult Procedure(compat::win::hwnd window, uint32_t message, compat::win::wparam wp,
                                          compat::win::lparam lp);
    IUITimerSink* sink_ = nullptr;
    bool periodic_ = false;
};

}  // namespace Orrery
