/*
 * Drives the main window: its public methods may be called from other threads, and its message
 * handler does the window work on the thread that created it. Requests cross over as sent or
 * posted messages, with larger values left in members under state_mutex_ and sizes in atomics. The
 * picture is drawn in a child window, below which an optional strip shows three lines of
 * information. In client mode closing merely hides the window; otherwise the window starts and
 * stops its own host and closing ends the message loop. Creation must come first, because it
 * publishes the handle the other methods send to.
 */
#include "as/vantor/app/main_window.h"

#include <algorithm>
#include <cstring>

#include "as/vantor/app/dpi_scale.h"
#include "as/vantor/app/host_main_window.h"
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/host_window_kit.h"
#include "as/vantor/app/ui_font.h"
#include "as/vantor/app/ui_resources.h"
#include "compat/text/utf16.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/power.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

namespace {

// Read on creation, close and destruction, so it should be set before the window is created and
// then left: a change in between would start a host without stopping it, or the reverse.
std::atomic<bool> g_client_mode{true};

constexpr uint32_t string_render_failed = 63006;
constexpr int32_t info_font_height = -30;
constexpr int32_t max_info_line = 255;

// Window commands of the host object (block: command, placement, id).
constexpr uint32_t command_hide = 4;
constexpr uint32_t command_destroy = 5;

}  // namespace

void set_client_mode(bool on) { g_client_mode.store(on, std::memory_order_release); }
bool client_mode() { return g_client_mode.load(std::memory_order_acquire); }

if_main_window* get_main_window() {
    static CMainDlg window;
    static std::once_flag once;
    // Registers the window with the host a single time, even when several threads make the first
    // call together.
    std::call_once(once, [] { host_set_main_window(&window); });
    return &window;
}

CMainDlg::CMainDlg()
    : render_child_(&render_), border_(dpi_scale::instance().scale_y(5)) {}

// A window that belongs to another thread is left alone, as only its owner can destroy it.
CMainDlg::~CMainDlg() {
    // Destroyed here, so that its own WM_DESTROY handling still runs.
    if (handle() && get_window_thread_id(handle()) == current_thread_id()) destroy_window(handle());
}

// The calling thread becomes the window thread and must run the message loop. The size is 924 by
// 668, and without WS_VISIBLE the window starts hidden.
hwnd CMainDlg::create() {
    register_host_window_class(class_name);
    return window_object::create(0, class_name, u"air render", WS_POPUP, {100, 100, 100 + 924, 100 + 668}, nullptr);
}

bool CMainDlg::on_owner_thread() const { return window() && get_window_thread_id(window()) == current_thread_id(); }

// Passes the address of work, which may be a temporary of the caller; this holds because a sent
// message returns only after it was handled. Callers must not hold state_mutex_ here, since the
// window thread takes it too and both would wait forever. Without a window the work runs on the
// calling thread.
lresult CMainDlg::run_on_window_thread(const std::function<lresult()>& work) {
    if (!window() || on_owner_thread()) return work();
    return send_message(window(), WM_RUN_ON_WINDOW_THREAD, reinterpret_cast<wparam>(&work), 0);
}

// The interface.

bool CMainDlg::show(int which, bool on) {
    hwnd main = window();
    hwnd card = instruction_.handle();
    // Choosing one window hides the other whatever `on` says, so show(2, false) and show(1, false)
    // both leave the two hidden.
    if (which == 2) {
        instruction_.show(false);
        show_window_async(main, on ? SW_SHOW : SW_HIDE);
        if (on) set_foreground_window(main);
        return true;
    }
    if (which == 1) {
        show_window_async(main, SW_HIDE);
        instruction_.show(on);
        if (on && card) set_foreground_window(card);
        return true;
    }
    return false;
}

bool CMainDlg::is_visible() { return is_window_visible(window()); }

bool CMainDlg::is_window() { return compat::win::is_window(window()); }

bool CMainDlg::apply_ui_mode() {
    send_message(window(), WM_APPLY_UI_MODE, 0, 0);
    return true;
}

void CMainDlg::set_password(const char* text, uint32_t length) {
    // A password of 16 or more bytes is refused whole, not cut.
    if (!text || length >= 16) return;
    instruction_texts::instance().set_password(text, length);
    if (instruction_.handle()) invalidate_rect(instruction_.handle(), nullptr, false);
}

bool CMainDlg::show_password(bool show) {
    // While the instruction card is visible and nothing is rendered, the request counts as done
    // without opening the password window.
    if (instruction_.handle() && is_window_visible(instruction_.handle()) && !rendering_active()) return true;
    share_rect share;
    {
        // Copied out so that the lock is released before the call that waits for the window
        // thread.
        std::lock_guard<std::mutex> lk(state_mutex_);
        share = share_;
    }
    // The window and its timer belong to the window thread.
    return run_on_window_thread([&]() -> lresult { return password_.show(show, share) ? 1 : 0; }) != 0;
}

bool CMainDlg::hide_password() { return password_.hide(); }

void CMainDlg::set_receiver_name(const char16_t* text, uint32_t length) {
    if (!text || length == 0) return;
    instruction_texts::instance().set_receiver_name(text, length);
    if (instruction_.handle()) invalidate_rect(instruction_.handle(), nullptr, false);
}

void CMainDlg::set_network_name(const char* text, uint32_t length) {
    if (!text || length == 0) return;
    instruction_texts::instance().set_network_name(text, length);
}

void CMainDlg::set_title(const char16_t* text, uint32_t length) {
    // The name ends at its terminator when one comes before `length`; the
    // title itself is cut to its buffer by window_title.
    const std::size_t shown = text ? compat::utf16_length(text, length) : length;
    // A text that starts with its terminator changes nothing, while a null text or a zero length
    // still goes on to title_.
    if (text && length != 0 && shown == 0) return;
    std::optional<std::u16string> title;
    {
        std::lock_guard<std::mutex> lk(state_mutex_);
        title = title_.apply(text, text ? shown : length, get_window_text(window()));
    }
    if (title) set_window_text(window(), *title);
}

void CMainDlg::set_info_text(const main_window_info_text* text) {
    if (!text) return;
    const char* parts[3] = {text->line_a, text->line_b, text->line_c};
    bool any = false;
    {
        std::lock_guard<std::mutex> lk(state_mutex_);
        for (int i = 0; i < 3; ++i) {
            if (!parts[i]) continue;
            any = true;
            std::string_view utf8(parts[i]);
            // A null or empty part keeps the line's former text. The empty one still counts as an
            // update, so the layout and repaint below run.
            if (utf8.empty()) continue;
            char16_t line[max_info_line + 1];
            std::size_t n = compat::utf8_to_utf16_copy(line, sizeof line / sizeof line[0], utf8);
            lines_[i].assign(line, n);
        }
    }
    if (!any) return;
    rect child;
    if (!get_client_rect(render_child_.handle(), child) || child.empty()) return;
    rect client;
    get_client_rect(window(), client);
    // Equal heights mean that the strip is not laid out yet. Once on_size() has shortened the
    // child by the margin, later calls skip this block and just repaint, so the width is not
    // measured again for each new text.
    if (child.height() == client.height()) {
        // Stored before the fit is posted, so that the resulting on_size() already takes the strip
        // off the child's height.
        bottom_margin_.store(info_margin, std::memory_order_release);
        dpi_scale& scale = dpi_scale::instance();
        // A one-pixel surface is enough, since the context serves only to measure text.
        surface scratch(1, 1);
        dc measure(scratch);
        int32_t widest = 0;
        if (auto f = create_ui_font(&measure, scale.scale_y(info_font_height), true, true)) {
            std::lock_guard<std::mutex> lk(state_mutex_);
            for (const auto& line : lines_) widest = std::max(widest, f->measure(line).cx);
        }
        const int32_t width = 2 * scale.scale_x(100) + widest;
        fixed_width_.store(width, std::memory_order_release);
        // Keeps the child's proportions at the new width. With a scaled side margin of 100 and a
        // widest line of 600, the width is 800; a child of 924 by 668 then gives 800 * 668 / 924 =
        // 578, plus the strip. The product is taken in 64 bits, and the empty test above rules out
        // a zero divisor.
        const int32_t height = static_cast<int32_t>(static_cast<int64_t>(width) * child.height() / child.width()) +
                               info_margin;
        // Width and height travel in the two 16-bit halves of lparam, and on_message() unpacks
        // them in the same order.
        post_message(window(), WM_FIT_CONTENT, 0, make_lparam(width, height));
    }
    invalidate_rect(window(), nullptr, false);
}

int CMainDlg::show_message(const char16_t* text, int type) {
    // Outside desktop mode no dialog appears and the caller gets its own type back; otherwise the
    // result is 1 or 0 from the dialog.
    if (ui_mode() != ui_mode_desktop) return type;
    // The dialog belongs to the window thread.
    return static_cast<int>(
        run_on_window_thread([&]() -> lresult { return message_box_.show(window(), text, type) ? 1 : 0; }));
}

bool CMainDlg::layout_instruction() {
    // Only desktop mode measures the card; the result tells in every mode whether the card's
    // window exists.
    if (ui_mode() == ui_mode_desktop) instruction_.measure();
    return instruction_.handle() && compat::win::is_window(instruction_.handle());
}

bool CMainDlg::set_share_rect(const share_rect* rect) {
    if (!rect) return false;
    {
        std::lock_guard<std::mutex> lk(state_mutex_);
        share_ = *rect;
    }
    // Sent after share_ is stored, because the message carries no data and its handler reads the
    // member.
    send_notify_message(window(), WM_APPLY_SHARE_RECT, 0, 0);
    return true;
}

bool CMainDlg::set_option(int key, int value) {
    // Only stores the mode: the card and the room layout follow when apply_ui_mode() is called.
    // Other keys are accepted without effect.
    if (key == window_option_ui_mode) ui_mode_.store(value, std::memory_order_release);
    return true;
}

void CMainDlg::reset_frame_size(int, int) {
    // With both values at zero, fit_frame() passes frame sizes through unscaled and without a
    // strip.
    fixed_width_.store(0, std::memory_order_release);
    bottom_margin_.store(0, std::memory_order_release);
    render_.reset_frame_size();
}

void CMainDlg::fit_frame(uint32_t& width, uint32_t& height) {
    const int32_t margin = bottom_margin_.load(std::memory_order_acquire);
    const int32_t fixed = fixed_width_.load(std::memory_order_acquire);
    // Scales the frame to the fixed width while a strip is in use: 1920 by 1080 with a fixed width
    // of 800 becomes 800 by 450. The caller gets that picture size back, and only the message
    // below adds the margin. A zero width skips the division.
    if (margin != 0 && fixed != 0 && width != 0) {
        height = static_cast<uint32_t>(static_cast<uint64_t>(height) * static_cast<uint32_t>(fixed) / width);
        width = static_cast<uint32_t>(fixed);
    }
    send_notify_message(window(), WM_FIT_CONTENT, 0,
                        make_lparam(static_cast<int32_t>(width), static_cast<int32_t>(height) + margin));
}

std::u16string CMainDlg::info_line(int index) {
    std::lock_guard<std::mutex> lk(state_mutex_);
    // Returns a copy, so the caller can use the text after the lock is released; an index outside
    // 0 to 2 gives an empty one.
    return index >= 0 && index < 3 ? lines_[index] : std::u16string();
}

// The window's own messages.

bool CMainDlg::on_create() {
    center();
    rect me;
    get_window_rect(handle(), me);
    if (instruction_.create(handle(), me)) {
        monitor_info info;
        // Spreads the card over the work area of the window's monitor; if the monitor query fails,
        // the card keeps the rectangle it was created with.
        if (get_monitor_info(monitor_from_window(handle(), MONITOR_DEFAULTTONEAREST), info))
            set_window_pos(instruction_.handle(), nullptr, info.work.left, info.work.top, info.work.width(),
                           info.work.height(), SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE | SWP_NOZORDER);
    }
    rect client;
    get_client_rect(handle(), client);
    render_child_.create(handle(), client, u"air render", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN);
    // A renderer that cannot attach is reported but does not stop creation; the window stays, and
    // no standalone host is started for it.
    if (!render_.attach_window(render_child_.handle())) {
        char16_t text[512] = {};
        load_resource_string(string_render_failed, text, 512);
        show_message(text, CMessageDlg::type_error);
    } else if (!client_mode()) {
        start_standalone_host();
    }
    set_app_icons(handle(), icon_big_, icon_small_);
    set_prop(handle(), "Vantor", 1);
    return true;
}

void CMainDlg::start_standalone_host() {
    host_.reset(make_main_window_host());
    if (!host_) return;
    host_->init(nullptr);
    host_->start_sharing(0);
    host_->set_view_mode(1);
}

void CMainDlg::stop_standalone_host() {
    if (!host_) return;
    uint8_t block[host_rpc::window_command_size] = {};  // id 0: every video window
    for (uint32_t command : {command_hide, command_destroy}) {
        // The command fills the first four bytes and the rest stays zero, so one block serves
        // both: the video windows are hidden first, then destroyed.
        std::memcpy(block, &command, sizeof command);
        host_->window_command(block, sizeof block);
    }
    host_->stop_sharing();
    host_->uninit();
}

void CMainDlg::on_destroy() {
    // The password window is made separately in apply_mode(), so it is checked for and destroyed
    // here.
    if (password_.handle() && compat::win::is_window(password_.handle())) destroy_window(password_.handle());
    remove_prop(handle(), "Vantor-Close");
    remove_prop(handle(), "Vantor");
    // The host is stopped while the renderer is still attached to its window.
    if (!client_mode()) stop_standalone_host();
    render_.detach_window();
}

void CMainDlg::on_size(wparam kind, int32_t width, int32_t height) {
    // Minimizing keeps the last stored size, which WM_REFIT uses later.
    if (kind == SIZE_MINIMIZED) return;
    // The child gets what the strip leaves: a height of 668 with a margin of 120 gives 548. A
    // window lower than the strip gives a negative value, which the move below raises to 0.
    const int32_t area_height = height - bottom_margin_.load(std::memory_order_acquire);
    render_width_.store(width, std::memory_order_release);
    render_height_.store(area_height, std::memory_order_release);
    if (render_child_.handle()) move_window(render_child_.handle(), 0, 0, width, std::max(area_height, 0), true);
    invalidate_rect(handle(), nullptr, false);
    render_.window_moved();
}

void CMainDlg::on_paint() {
    // Opened even when there is no strip to draw, because beginning the paint is what marks the
    // area as valid; otherwise WM_PAINT would keep coming.
    paint_session ps(handle());
    const int32_t margin = bottom_margin_.load(std::memory_order_acquire);
    if (!ps.ok() || margin <= 0) return;
    dc& d = ps.context();
    rect client;
    get_client_rect(handle(), client);
    // The background is filled here because WM_ERASEBKGND is answered without erasing.
    d.fill_rect(client, rgb(0, 0, 0));
    dpi_scale& scale = dpi_scale::instance();
    auto f = create_ui_font(&d, scale.scale_y(info_font_height), true, true);
    if (!f) return;
    d.select_font(f);
    d.set_text_color(rgb(233, 233, 233));
    d.set_bk_mode(TRANSPARENT);
    rect child;
    get_client_rect(render_child_.handle(), child);
    const int32_t h = child.height();
    std::lock_guard<std::mutex> lk(state_mutex_);
    d.text_out(100, h + scale.scale_y(20), lines_[0]);
    // The third line is drawn in the middle and the second at the bottom, below the child's lower
    // edge.
    d.text_out(100, h + scale.scale_y(60), lines_[2]);
    d.text_out(100, h + scale.scale_y(100), lines_[1]);
}

void CMainDlg::on_close() {
    if (client_mode()) {
        // The property marks the hidden window as closed by the user's request; on_destroy()
        // removes it.
        set_prop(handle(), "Vantor-Close", 1);
        show_window(handle(), SW_HIDE);
        return;
    }
    destroy_window(handle());
    post_quit_message(0);
}

void CMainDlg::center() { center_window(handle(), nullptr, SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE); }

void CMainDlg::fit_content(int32_t width, int32_t height) {
    monitor_info info;
    if (!get_monitor_info(monitor_from_window(handle(), MONITOR_DEFAULTTONEAREST), info)) return;
    // The room layout fills the whole monitor and ignores the requested size.
    if (room_layout_) {
        set_window_pos(handle(), nullptr, info.monitor.left, info.monitor.top, info.monitor.width(),
                       info.monitor.height(), SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
        return;
    }
    rect current;
    get_window_rect(handle(), current);
    fit_result fit = fit_to_content(width, height, static_cast<uint32_t>(get_window_long(handle(), GWL_STYLE)),
                                    static_cast<uint32_t>(get_window_long(handle(), GWL_EXSTYLE)), info.work, current);
    // Kept even when the size does not change, since WM_SIZING limits the user's resizing by it.
    aspect_ = fit.aspect;
    if (!fit.changed) return;
    set_window_pos(handle(), nullptr, 0, 0, fit.window.width(), fit.window.height(),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    center();
}

void CMainDlg::apply_mode() {
    const int mode = ui_mode();
    instruction_.prepare(mode);
    // room_layout_ needs no lock: it is used only in handlers that run on the window thread.
    room_layout_ = mode == ui_mode_room;
    if (room_layout_ && !(password_.handle() && compat::win::is_window(password_.handle()))) password_.create(handle());
}

void CMainDlg::apply_share_rect() {
    share_rect share;
    {
        std::lock_guard<std::mutex> lk(state_mutex_);
        share = share_;
    }
    if (room_layout_) {
        move_window(handle(), share.x, share.y, share.width, share.height, true);
        return;
    }
    // Outside the room layout the shared size is ignored, and center() has the last word on the
    // position.
    set_window_pos(handle(), nullptr, share.x, share.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    center();
}

// True means that result is the answer; false leaves the message to further handling, even where
// some work was done here.
bool CMainDlg::on_message(uint32_t message, wparam wp, lparam lp, lresult& result) {
    result = 0;
    switch (message) {
    case WM_CREATE:
        // Published before on_create(), which may show a message box owned by window().
        window_.store(handle(), std::memory_order_release);
        on_create();
        return true;
    case WM_DESTROY:
        // Cleared before the teardown, so that other threads stop finding the window; on_destroy()
        // itself works with handle().
        window_.store(nullptr, std::memory_order_release);
        on_destroy();
        return true;
    case WM_MOVE: render_.window_moved(); return false;
    case WM_SIZE:
        on_size(wp, loword(static_cast<std::uintptr_t>(lp)), hiword(static_cast<std::uintptr_t>(lp)));
        return wp != SIZE_MINIMIZED;
    case WM_PAINT: on_paint(); return true;
    case WM_CLOSE: on_close(); return true;
    case WM_ERASEBKGND: result = 1; return true;
    case WM_SHOWWINDOW:
        // Keeps the display and the system awake while the window is shown; ES_CONTINUOUS alone
        // lifts that request.
        set_thread_execution_state(wp ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
        return false;
    case WM_WINDOWPOSCHANGED:
        get_window_rect(handle(), window_rect_);
        // Computed once per move or resize and kept, because hit tests come with nearly every
        // mouse movement.
        zones_ = hit_test_zones(window_rect_, border_);
        return false;
    case WM_NCHITTEST: result = hit_test(zones_, {get_x_lparam(lp), get_y_lparam(lp)}); return true;
    case WM_SIZING: {
        auto* proposed = reinterpret_cast<rect*>(lp);
        rect current;
        // The proposed rectangle is changed in place, which is how the answer to WM_SIZING reaches
        // the system.
        if (proposed && get_window_rect(handle(), current)) *proposed = limit_sizing(*proposed, current, aspect_);
        return true;
    }
    case WM_LBUTTONDOWN: drag_.begin(handle(), lp); return true;
    case WM_MOUSEMOVE: drag_.move(handle(), lp); return true;
    case WM_LBUTTONUP: drag_.end(); return true;
    case WM_LBUTTONDBLCLK: post_message(handle(), WM_REFIT, 0, 0); return true;
    case WM_FIT_CONTENT:
        fit_content(loword(static_cast<std::uintptr_t>(lp)), hiword(static_cast<std::uintptr_t>(lp)));
        return true;
    case WM_CLOSE_AND_QUIT:
        destroy_window(handle());
        post_quit_message(0);
        return true;
    case WM_REFIT:
        if (rendering_active())
            post_message(handle(), WM_FIT_CONTENT, 0,
                         make_lparam(render_width_.load(std::memory_order_acquire),
                                     render_height_.load(std::memory_order_acquire)));
        return true;
    case WM_APPLY_UI_MODE: apply_mode(); return true;
    case WM_APPLY_SHARE_RECT: apply_share_rect(); return true;
    case WM_HIDE_MAIN:
        show_window(handle(), SW_HIDE);
        set_thread_execution_state(ES_CONTINUOUS);
        return true;
    case WM_RUN_ON_WINDOW_THREAD:
        // The pointer stays valid because the sender in run_on_window_thread() waits until this
        // returns.
        result = (*reinterpret_cast<const std::function<lresult()>*>(wp))();
        return true;
    default: return false;
    }
}
