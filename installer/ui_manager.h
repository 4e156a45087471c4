// Connects the windowless controls to the installer's one window: builds the
// window's eight controls, runs first for every window message, routes the
// mouse to the controls, paints them, turns button clicks into calls on the
// installer manager and shows what the manager sends (status text, error
// texts, progress, the failure buttons).
//
// UI thread only (the window's thread); workers post messages instead.
#pragma once

#include "compat/window/dc.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"
#include "installer/installer_manager.h"
#include "installer/std_string.h"
#include "installer/ui_control.h"

#include <cstdint>
#include <memory>
#include <string_view>

// What WM_GETMINMAXINFO's lParam points to.
struct GLMinMaxInfo {
    compat::win::point reserved;
    compat::win::point maxSize;
    compat::win::point maxPosition;
    compat::win::point minTrackSize;
    compat::win::point maxTrackSize;
};

inline constexpr int32_t kInstallerWindowWidth = 415;
inline constexpr int32_t kInstallerWindowHeight = 368;

class CGLUIManager final : public IGLUIManagerSink {
public:
    CGLUIManager();
    ~CGLUIManager() override;
    CGLUIManager(const CGLUIManager&) = delete;
    CGLUIManager& operator=(const CGLUIManager&) = delete;

    // Takes the window's device context, fills the drawing tables and builds
    // the controls. False when the window does not exist.
    bool Init(compat::win::hwnd window);
    void SetEventSink(ICommunicationInterface* sink) { sink_ = sink; }
    // True when the message is handled here (the window procedure answers
    // `result`); before Init nothing is handled.
    bool MessageHandler(uint32_t message, compat::win::wparam wp, compat::win::lparam lp,
                        compat::win::lresult& result);

    bool Invalidate(const compat::win::rect& rect) override;
    void Notify(CGLUIControl* sender, std::u16string_view eventName, uint64_t wParam, int64_t lParam) override;
    void SetProgress(int32_t range, int32_t value);

    // Hidden controls are found too.
    CGLUIControl* FindControlByName(std::u16string_view name) const;
    CGLContainerUI* Root() const { return root_.get(); }
    CGLUIControl* HoverControl() const { return hover_; }
    CGLUIControl* PressedControl() const { return pressed_; }

private:
    void CreateControls();
    void SetText(const char16_t* text, const char16_t* description);
    void ShowButtons(bool show);
    void SendEvent(CGLUIControl* target, int type, CGLUIControl* sender, compat::win::wparam wp,
                   compat::win::lparam lp);
    void Paint();

    ICommunicationInterface* sink_ = nullptr;
    CGLUIControl* hover_ = nullptr;
    CGLUIControl* pressed_ = nullptr;
    compat::win::hwnd window_ = nullptr;
    // The window's own device context: between paints it serves measuring,
    // while painting the controls draw through the paint session's context.
    std::unique_ptr<compat::win::surface> dcSurface_;
    std::unique_ptr<compat::win::dc> windowDc_;
    compat::win::point lastMouse_;
    bool repaintAll_ = false;
    std::unique_ptr<CGLContainerUI> root_;
};
