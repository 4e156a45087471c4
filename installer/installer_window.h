// The installer manager's view of its window: status and error texts,
// progress and the failure buttons go to the window's controls through the
// window messages 2126, 2128 and 2129 (and into the log); completions are
// posted to the window; reports to an owner window leave through the
// owner link.
//
// Main thread only (the window's thread).
#pragma once

#include "compat/window/types.h"
#include "installer/installer_steps.h"

#include <functional>

class InstallerWindowLink final : public IInstallerWindow {
public:
    using OwnerSender = std::function<bool(uint64_t owner, uint32_t code, std::span<const uint8_t> data)>;

    // `quit` runs after WM_QUIT is posted; `owner` delivers WM_COPYDATA to an
    // owner window (null: nothing is delivered).
    InstallerWindowLink(compat::win::hwnd window, std::function<void()> quit, OwnerSender owner = nullptr);

    void SetText(const CStdString& text, const std::optional<CStdString>& description) override;
    void SetProgress(int32_t range, int32_t position) override;
    void ShowButtons(bool show) override;
    void PostToSelf(uint32_t message, uint64_t wParam, int64_t lParam) override;
    void SendOwnerCopyData(uint64_t owner, uint32_t code, std::span<const uint8_t> data) override;
    void EnableClose(bool enable) override;
    void Quit() override;

    bool CloseEnabled() const { return closeEnabled_; }

private:
    compat::win::hwnd window_;
    std::function<void()> quit_;
    OwnerSender owner_;
    int32_t lastPosition_ = -1;
    bool closeEnabled_ = true;
};
