/*
 * Builds the installer window's controls from a fixed table and then drives them from window
 * messages. Init has to succeed first, because MessageHandler turns everything away until the
 * window and the root container are set. Mouse messages are hit-tested to a control and passed on
 * by SendEvent; a click comes back through Notify, which calls the sink. Text, progress and button
 * updates look their controls up by name on each call, so the names in the table tie the whole
 * code together. The hover and pressed pointers refer to controls without owning them.
 */
#include "installer/ui_manager.h"

#include "compat/clock/clock.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "installer/installer_messages.h"
#include "installer/resource_strings.h"
#include "installer/text_helpers.h"
#include "installer/ui_controls.h"
#include "installer/ui_draw.h"

#include <algorithm>

namespace win = compat::win;

namespace {

struct ControlRow {
    const char16_t* name;
    const char16_t* className;
    win::rect rect;
};

// Rectangles are left, top, right, bottom in client coordinates. The buttons share the strip of
// StatusLabel and ProgressBar (tops at 269 against 272 and 298), so both sets are not meant to be
// visible at once; SetText, ShowButtons and Notify switch between them.
constexpr ControlRow kControls[] = {
    {u"StatusLabel", u"Label", {32, 272, 368, 301}},   {u"LogoLabel", u"Label", {111, 116, 289, 156}},
    {u"ProgressBar", u"ProgressBar", {32, 298, 368, 306}}, {u"RetryButton", u"Button", {211, 269, 282, 301}},
    {u"CloseButton", u"Button", {300, 269, 371, 301}},  {u"SupportButton", u"Button", {32, 269, 105, 301}},
    {u"ErrorTitle", u"Label", {32, 17, 368, 41}},      {u"ErrorDesc", u"Label", {32, 53, 368, 117}},
};

// The spelling must match the kControls rows exactly: IsButton compares case-sensitively, and
// ShowButtons and Notify look controls up by these names.
constexpr const char16_t* kButtonNames[] = {u"SupportButton", u"RetryButton", u"CloseButton"};

bool IsButton(std::u16string_view name) {
    for (const char16_t* b : kButtonNames) {
        if (name == b) return true;
    }
    return false;
}

}  // namespace

CGLUIManager::CGLUIManager() = default;
CGLUIManager::~CGLUIManager() = default;

// A null or dead window is refused before any member changes.
bool CGLUIManager::Init(win::hwnd window) {
    if (window == nullptr || !win::is_window(window)) return false;
    window_ = window;
    win::rect client;
    if (!win::get_client_rect(window, client)) client = {0, 0, kInstallerWindowWidth, kInstallerWindowHeight};
    // The surface is at least 1 by 1 even when the client area is empty. The device context draws
    // on it, so the surface has to outlive the context; the member order in the class takes care
    // of that on destruction.
    dcSurface_ = std::make_unique<win::surface>(std::max(client.width(), 1), std::max(client.height(), 1));
    windowDc_ = std::make_unique<win::dc>(*dcSurface_);
    InitDrawResources();
    root_ = std::make_unique<CGLContainerUI>();
    root_->SetPos(client);
    CreateControls();
    return true;
}

// The casts below are unchecked and chosen by control name alone, so a row's class name in
// kControls must agree with the branch for its name.
void CGLUIManager::CreateControls() {
    for (const ControlRow& row : kControls) {
        std::unique_ptr<CGLUIControl> control = CreateControl(row.className);
        if (!control) continue;
        CGLUIControl* c = control.get();
        const std::u16string_view name = row.name;
        c->SetPos(row.rect);
        c->SetName(name);
        c->SetManager(this);
        if (IsButton(name)) {
            // Buttons start hidden and without a device context; ShowButtons supplies both when
            // they are needed.
            c->SetVisible(false);
        } else {
            c->SetDC(windowDc_.get());
        }
        if (name == u"StatusLabel") {
            const CStdString text = LoadResString(installer_string::initialize);
            if (!text.IsEmpty()) c->SetText(text.View());
            // 0x25 is center (0x01), vcenter (0x04) and single_line (0x20).
            static_cast<CGLUILabel*>(c)->SetAlign(0x25);
        } else if (name == u"LogoLabel") {
            static_cast<CGLUILabel*>(c)->LoadLogo();
        } else if (name == u"ProgressBar") {
            auto* bar = static_cast<CGLUIProgressBar*>(c);
            bar->SetRange(0, 100);
            bar->SetValue(0);
        } else if (name == u"RetryButton") {
            c->SetAttribute(u"style", u"blue");
            const CStdString text = LoadResStringBold(installer_string::retry);
            if (!text.IsEmpty()) c->SetText(text.View());
        } else if (name == u"CloseButton") {
            const CStdString text = LoadResString(installer_string::close);
            if (!text.IsEmpty()) c->SetText(text.View());
        } else if (name == u"SupportButton") {
            c->SetTransparent(true);
            const CStdString text = LoadResString(installer_string::get_support);
            if (!text.IsEmpty()) c->SetText(CStdString(u"<a>").Append(text).Append(u"</a>").View());
        } else if (name == u"ErrorTitle") {
            // 0x24 is vcenter and single_line, so the title stays left-aligned on one line; the
            // description's 0x10 is word_break, letting it wrap within its taller box.
            static_cast<CGLUILabel*>(c)->SetAlign(0x24);
        } else if (name == u"ErrorDesc") {
            static_cast<CGLUILabel*>(c)->SetAlign(0x10);
        }
        // The unique_ptr gives up ownership here, after the control is fully set up.
        root_->Add(control.release());
    }
}

// Gives null before Init has built the root, so callers test the result. The search flag asks for
// the name alone, without the visible flag, which lets SetText and ShowButtons reach controls they
// are about to show.
CGLUIControl* CGLUIManager::FindControlByName(std::u16string_view name) const {
    if (!root_) return nullptr;
    GLFindData data;
    data.name = name;
    return root_->FindControl(data, gl_find::by_name);
}

bool CGLUIManager::Invalidate(const win::rect& rect) {
    if (window_ != nullptr) win::invalidate_rect(window_, &rect, true);
    return true;
}

// The mouse position comes from lastMouse_, not from lp, so mouse handlers must store the new
// point before calling this. A null target is dropped, which WM_MOUSEMOVE relies on when nothing
// is under the pointer.
void CGLUIManager::SendEvent(CGLUIControl* target, int type, CGLUIControl* sender, win::wparam wp, win::lparam lp) {
    if (target == nullptr) return;
    GLUIEvent event;
    event.type = type;
    event.sender = sender;
    event.timestamp = compat::tick_count();
    event.ptMouse = lastMouse_;
    event.keyState = wp;
    event.wParam = wp;
    event.lParam = lp;
    target->DoEvent(event);
}

// The range is reset only when its upper end changes, and before the value is set. With a bar at 0
// to 100, SetProgress(200, 50) makes it 0 to 200 and then sets 50.
void CGLUIManager::SetProgress(int32_t range, int32_t value) {
    auto* bar = dynamic_cast<CGLUIProgressBar*>(FindControlByName(u"ProgressBar"));
    if (bar == nullptr) return;
    int32_t min = 0;
    int32_t max = 0;
    bar->GetRange(min, max);
    if (range != max) bar->SetRange(0, range);
    bar->SetValue(value);
}

// The description selects the layout: null shows status, bar and logo, while a non-null pointer,
// even to an empty string, shows the two error labels instead. A null text counts as empty.
void CGLUIManager::SetText(const char16_t* text, const char16_t* description) {
    CGLUIControl* status = FindControlByName(u"StatusLabel");
    if (status == nullptr) return;
    const bool error = description != nullptr;
    const std::u16string_view main = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    status->SetText(error ? std::u16string_view() : main);
    status->SetVisible(!error);
    if (CGLUIControl* bar = FindControlByName(u"ProgressBar")) bar->SetVisible(!error);
    if (CGLUIControl* logo = FindControlByName(u"LogoLabel")) logo->SetVisible(!error);
    if (CGLUIControl* title = FindControlByName(u"ErrorTitle")) {
        // The tag selects the font for the markup renderer: a text of "Failed" becomes "<f
        // 6>Failed".
        if (error) title->SetText(FormatText(u"<f %d>", {int64_t{6}}).Append(main).View());
        title->SetVisible(error);
    }
    if (CGLUIControl* desc = FindControlByName(u"ErrorDesc")) {
        if (error) desc->SetText(FormatText(u"<f %d>", {int64_t{10}}).Append(description).View());
        desc->SetVisible(error);
    }
}

// Passing false hides nothing and only requests a repaint; the buttons are hidden again by the
// retry branch of Notify.
void CGLUIManager::ShowButtons(bool show) {
    if (show) {
        for (const char16_t* name : kButtonNames) {
            if (CGLUIControl* b = FindControlByName(name)) {
                b->SetDC(windowDc_.get());
                b->SetVisible(true);
            }
        }
    }
    win::invalidate_rect(window_, nullptr, true);
}

void CGLUIManager::Notify(CGLUIControl* sender, std::u16string_view eventName, uint64_t, int64_t) {
    if (sender == nullptr || sink_ == nullptr) return;
    // Any event name containing "click" is accepted; everything else is ignored.
    if (eventName.find(u"click") == std::u16string_view::npos) return;
    const CStdString name = sender->GetName();
    if (TextEqualsNoCase(name.View(), u"SupportButton")) {
        sink_->OnSupportButton();
    } else if (TextEqualsNoCase(name.View(), u"RetryButton")) {
        // The sink resets its state before the window goes back to its progress look.
        sink_->ResetState();
        SetProgress(100, 0);
        // Bar and logo are shown directly because SetText, which would also show them, is skipped
        // when the string cannot be loaded.
        if (CGLUIControl* bar = FindControlByName(u"ProgressBar")) bar->SetVisible(true);
        if (CGLUIControl* logo = FindControlByName(u"LogoLabel")) logo->SetVisible(true);
        const CStdString installing = LoadResString(installer_string::installing);
        if (!installing.IsEmpty()) SetText(installing.Data(), nullptr);
        for (const char16_t* button : kButtonNames) {
            if (CGLUIControl* b = FindControlByName(button)) b->SetVisible(false);
        }
        win::invalidate_rect(window_, nullptr, true);
    } else if (TextEqualsNoCase(name.View(), u"CloseButton")) {
        sink_->QuitIfFinished();
    }
}

void CGLUIManager::Paint() {
    win::rect update;
    if (!win::get_update_rect(window_, update)) return;
    {
        // The inner block ends the paint session before the repaint request below is made.
        win::paint_session session(window_);
        if (!session.ok()) return;
        win::dc& dc = session.context();
        const win::region saved = dc.clip();
        root_->DoPaint(dc, session.paint_rect());
        // Controls may narrow the clip while painting; restoring it lets the post-paint pass start
        // from the session's own clip.
        dc.set_clip(saved);
        root_->DoPostPaint(dc, session.paint_rect());
    }
    // WM_SIZE sets this flag, so the next paint is followed by one full repaint. Clearing it first
    // keeps the repaint from requesting another.
    if (repaintAll_) {
        repaintAll_ = false;
        win::invalidate_rect(window_, nullptr, true);
    }
}

// The result is 0 except for WM_ERASEBKGND. Timer, mouse and installer messages return false even
// after being acted on, so the window procedure still gets to process them.
bool CGLUIManager::MessageHandler(uint32_t message, win::wparam wp, win::lparam lp, win::lresult& result) {
    result = 0;
    if (window_ == nullptr || !root_) return false;
    switch (message) {
    case win::WM_CREATE: return true;
    case win::WM_SIZE: repaintAll_ = true; return true;
    case win::WM_PAINT: Paint(); return true;
    // Returning true keeps default processing from destroying the window; whether to quit is left
    // to the sink.
    case win::WM_CLOSE:
        if (sink_ != nullptr) sink_->QuitIfFinished();
        return true;
    case win::WM_ERASEBKGND: {
        // The paint session hands its context in wParam.
        auto* dc = reinterpret_cast<win::dc*>(wp);
        win::rect client;
        if (dc != nullptr && win::get_client_rect(window_, client)) FillRectColour(*dc, client, 89);
        // A nonzero answer tells the system that the background has been erased.
        result = 1;
        return true;
    }
    case win::WM_GETMINMAXINFO: {
        if (auto* info = reinterpret_cast<GLMinMaxInfo*>(lp)) {
            // Equal minimum and maximum sizes keep the user from resizing the window.
            info->minTrackSize = {kInstallerWindowWidth, kInstallerWindowHeight};
            info->maxTrackSize = {kInstallerWindowWidth, kInstallerWindowHeight};
        }
        return true;
    }
    case win::WM_TIMER:
        if (sink_ != nullptr) sink_->OnTimer();
        return false;
    case win::WM_MOUSEMOVE: {
        lastMouse_ = {win::get_x_lparam(lp), win::get_y_lparam(lp)};
        GLFindData data;
        data.point = lastMouse_;
        CGLUIControl* target = root_->FindControl(data, gl_find::visible | gl_find::hit_test);
        if (target != hover_) {
            if (hover_ != nullptr) {
                CGLUIControl* old = hover_;
                // Cleared before the leave event, so a handler that reads HoverControl no longer
                // sees the control being left. The sender is the newly entered control, or null.
                hover_ = nullptr;
                SendEvent(old, gl_event::mouse_leave, target, wp, lp);
            }
            if (target != nullptr) {
                SendEvent(target, gl_event::mouse_enter, target, wp, lp);
                hover_ = target;
            }
        }
        // A pressed control keeps receiving moves after the pointer has left it. With RetryButton
        // pressed and the pointer now over CloseButton, Retry gets leave, Close gets enter, and
        // then both get a move.
        if (pressed_ != nullptr) {
            SendEvent(pressed_, gl_event::mouse_move, pressed_, wp, lp);
            if (target != nullptr && target != pressed_) SendEvent(target, gl_event::mouse_move, target, wp, lp);
        } else {
            SendEvent(target, gl_event::mouse_move, target, wp, lp);
        }
        return false;
    }
    case win::WM_LBUTTONDOWN: {
        lastMouse_ = {win::get_x_lparam(lp), win::get_y_lparam(lp)};
        GLFindData data;
        data.point = lastMouse_;
        CGLUIControl* target = root_->FindControl(data, gl_find::visible | gl_find::hit_test);
        if (target == nullptr) return false;
        // Set before the focus change and the event, so handlers of either already see the press.
        pressed_ = target;
        target->SetFocus();
        SendEvent(target, gl_event::button_down, target, wp, lp);
        return false;
    }
    case win::WM_LBUTTONUP: {
        lastMouse_ = {win::get_x_lparam(lp), win::get_y_lparam(lp)};
        // The release goes to the control that took the press, wherever the pointer is now. The
        // pointer is cleared first, so code run by the event finds no press in progress.
        if (pressed_ != nullptr) {
            win::release_capture();
            CGLUIControl* target = pressed_;
            pressed_ = nullptr;
            SendEvent(target, gl_event::button_up, target, wp, lp);
        }
        return false;
    }
    case installer_message::add_fw_complete:
    case installer_message::install_service_complete:
    case installer_message::room_child_complete:
    case installer_message::prepare_package_complete:
    case installer_message::uninstall_complete:
    case installer_message::install_complete:
    case installer_message::progress:
        if (sink_ != nullptr) sink_->NotifyDataHandler(message, static_cast<uint64_t>(wp), static_cast<int64_t>(lp));
        return false;
    case installer_message::set_text:
        // Both parameters carry string pointers that must still be valid when the message is
        // handled, not just when it is posted.
        SetText(reinterpret_cast<const char16_t*>(wp), reinterpret_cast<const char16_t*>(lp));
        return false;
    case installer_message::set_progress:
        // wParam is the range and lParam the value, each cut to 32 bits.
        SetProgress(static_cast<int32_t>(wp), static_cast<int32_t>(lp));
        return false;
    case installer_message::show_buttons:
        ShowButtons(lp != 0);
        return false;
    default: return false;
    }
}
