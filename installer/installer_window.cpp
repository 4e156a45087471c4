/*
 * Turns the installer manager's display requests into window messages, logging texts, button
 * changes and new progress positions on the way. Texts, progress and buttons are sent
 * synchronously, while completion messages are posted and handled later. Owner data and the quit
 * notice leave through callbacks given at construction, and either may be empty.
 */
#include "installer/installer_window.h"

#include "compat/window/queue.h"
#include "installer/install_log.h"
#include "installer/installer_messages.h"

namespace win = compat::win;

InstallerWindowLink::InstallerWindowLink(win::hwnd window, std::function<void()> quit, OwnerSender owner)
    : window_(window), quit_(std::move(quit)), owner_(std::move(owner)) {}

void InstallerWindowLink::SetText(const CStdString& text, const std::optional<CStdString>& description) {
    InstallLogLine(InstallLogLevel::Info) << "[CGLUIManager] text: " << text.View() << (description ? u" / " : u"")
                                          << (description ? description->View() : std::u16string_view());
    // Sent rather than posted because the parameters are raw pointers into the caller's strings,
    // which need only live until this call returns.
    win::send_message(window_, installer_message::set_text, reinterpret_cast<win::wparam>(text.Data()),
                      description ? reinterpret_cast<win::lparam>(description->Data()) : 0);
}

void InstallerWindowLink::SetProgress(int32_t range, int32_t position) {
    // Repeated positions are still sent but logged once: 40, 40, 41 gives three messages and at
    // most two log lines.
    if (position != lastPosition_) {
        InstallLogLine(InstallLogLevel::Info) << "[CGLUIManager] progress: " << position << "/" << range;
    }
    lastPosition_ = position;
    win::send_message(window_, installer_message::set_progress, static_cast<win::wparam>(range),
                      static_cast<win::lparam>(position));
}

void InstallerWindowLink::ShowButtons(bool show) {
    InstallLogLine(InstallLogLevel::Info) << "[CGLUIManager] buttons: " << (show ? 1 : 0);
    win::send_message(window_, installer_message::show_buttons, 3, show ? 1 : 0);
}

void InstallerWindowLink::PostToSelf(uint32_t message, uint64_t wParam, int64_t lParam) {
    win::post_message(window_, message, static_cast<win::wparam>(wParam), static_cast<win::lparam>(lParam));
}

void InstallerWindowLink::SendOwnerCopyData(uint64_t owner, uint32_t code, std::span<const uint8_t> data) {
    // An empty callback counts as unreachable; failure is only logged, so the caller never learns
    // of it.
    const bool sent = owner_ && owner_(owner, code, data);
    if (!sent) {
        InstallLogLine(InstallLogLevel::Info) << "[CInstallerManager] owner window "
                                              << static_cast<long long>(owner) << " not reachable, data " << code
                                              << " of " << static_cast<long long>(data.size()) << " bytes";
    }
}

void InstallerWindowLink::EnableClose(bool enable) { closeEnabled_ = enable; }

void InstallerWindowLink::Quit() {
    // Ends the calling thread's message loop, so call it from the thread that runs that loop.
    win::post_quit_message(0);
    if (quit_) quit_();
}
