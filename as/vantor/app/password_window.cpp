/*
 * Shows the password card on a layered popup and takes it down by a timer. Showing paints the card
 * first, then sends the window a message to place itself on the share's monitor, makes it visible
 * and starts the timer. The texts are held by reference and must outlive the window.
 */
#include "as/vantor/app/password_window.h"

#include "as/vantor/app/instruction_card.h"
#include "as/vantor/app/instruction_window.h"
#include "as/vantor/app/main_window_messages.h"
#include "as/vantor/app/system_queries.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/timers.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

password_window::password_window(instruction_texts& texts) : texts_(texts) {}

password_window::~password_window() {
    if (handle() && get_window_thread_id(handle()) == current_thread_id()) destroy_window(handle());
}

bool password_window::create(hwnd owner) {
    register_host_window_classes();
    return window_object::create(WS_EX_LAYERED, class_name, u"", WS_POPUP, {0, 0, 496, 176}, owner) != nullptr;
}

bool password_window::show(bool on, const share_rect& share) {
    if (!on || share.width <= 200 || share.height <= 200) return false;
    // A window already on screen is left as it is: neither its picture nor its remaining time is
    // renewed.
    if (!handle() || !is_window(handle()) || is_window_visible(handle())) return false;
    // Painting comes before placing because it gives the window the card's size and moves it to
    // 0,0; centring needs that size and sets the final position.
    paint();
    // The casts keep the sign of x, so a share on a monitor left of the primary one, say at -1920,
    // arrives intact.
    send_notify_message(handle(), WM_FIT_CONTENT, static_cast<wparam>(static_cast<intptr_t>(share.x)),
                        static_cast<lparam>(share.y));
    show_window(handle(), SW_SHOWNORMAL);
    wake_display();
    // Setting a timer with the same id replaces one left over from an earlier show, so the full
    // time starts again.
    set_timer(handle(), hide_timer, hide_after_ms);
    return true;
}

bool password_window::hide() {
    if (handle() && is_window(handle()) && is_window_visible(handle())) show_window(handle(), SW_HIDE);
    return true;
}

void password_window::paint() {
    surface card = draw_password_card(texts_);
    // Without a card the window keeps its former picture and size.
    if (card.empty()) return;
    point origin{0, 0};
    size extent{card.width(), card.height()};
    update_layered_window(handle(), &origin, &extent, &card, {0, 0}, 255, ULW_ALPHA);
}

void password_window::place(int32_t x, int32_t y) {
    monitor_info info;
    if (!get_monitor_info(monitor_from_point({x, y}, MONITOR_DEFAULTTONEAREST), info)) return;
    rect me;
    get_window_rect(handle(), me);
    // Centred across the work area, 60 pixels below its top: a 496 wide window on a work area from
    // 1920 to 3840 lands at 1920 + 712 = 2632. The zero sizes are ignored because of SWP_NOSIZE.
    set_window_pos(handle(), nullptr, info.work.left + (info.work.width() - me.width()) / 2, info.work.top + 60, 0, 0,
                   SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
}

bool password_window::on_message(uint32_t message, wparam wp, lparam lp, lresult& result) {
    result = 0;
    switch (message) {
    case WM_CREATE:
    case WM_DESTROY: return true;
    case WM_TIMER:
        if (wp != hide_timer) return false;
        hide();
        // Window timers repeat until killed, so without this the hiding would run again every 15
        // seconds.
        kill_timer(handle(), hide_timer);
        return true;
    case WM_FIT_CONTENT:
        place(static_cast<int32_t>(static_cast<intptr_t>(wp)), static_cast<int32_t>(lp));
        return true;
    default: return false;
    }
}
