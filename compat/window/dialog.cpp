/*
 * Turns an in-memory template into a dialog window with child controls and routes the dialog's
 * messages. create_dialog scales dialog units by the font's average letter size, creates the
 * windows and stores the procedure, font and base units in a map under one mutex.
 * dialog_window_proc looks the procedure up there for each message and falls back to def_dlg_proc,
 * which drops the entry on WM_NCDESTROY. Messages that arrive before the entry is stored get the
 * default handling.
 */
#include "compat/window/dialog.h"

#include <map>
#include <mutex>

#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/queue.h"
#include "compat/window/text.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::win {

namespace {

struct dialog_data {
    dlgproc proc = nullptr;
    std::shared_ptr<const font> text_font;
    int32_t base_x = 4;  // dialog base units: average character width and height
    int32_t base_y = 8;
};

std::mutex& dialogs_mutex() {
    static std::mutex m;
    return m;
}
std::map<hwnd, dialog_data>& dialogs() {
    // Never deleted, so the map outlives static destruction at exit.
    static auto* d = new std::map<hwnd, dialog_data>();
    return *d;
}

// Copies the entry out, so the caller can run the dialog procedure without the mutex. That
// procedure may create or destroy dialogs, which locks the same non-recursive mutex.
bool data_of(hwnd w, dialog_data& out) {
    std::lock_guard<std::mutex> lk(dialogs_mutex());
    auto it = dialogs().find(w);
    if (it == dialogs().end()) return false;
    out = it->second;
    return true;
}

// Rounds to nearest, halves away from zero, for a positive `den`: 3 * 6 / 4 gives (18 + 2) / 4 =
// 5, and -3 gives -5. The 64-bit product keeps the multiplication from overflowing.
int32_t mul_div(int32_t n, int32_t num, int32_t den) {
    int64_t p = static_cast<int64_t>(n) * num;
    return static_cast<int32_t>(p >= 0 ? (p + den / 2) / den : -((-p + den / 2) / den));
}

// Scales each edge by itself, so items that touch in units also touch in pixels. With a 6 x 13
// base, 50 units across are 75 pixels and 14 down are 23.
rect to_pixels(const rect& units, int32_t bx, int32_t by) {
    return {mul_div(units.left, bx, 4), mul_div(units.top, by, 8), mul_div(units.right, bx, 4),
            mul_div(units.bottom, by, 8)};
}

}  // namespace

namespace detail {

lresult dialog_window_proc(hwnd dialog, uint32_t message, wparam wp, lparam lp) {
    dialog_data data;
    if (data_of(dialog, data) && data.proc) {
        std::intptr_t handled = data.proc(dialog, message, wp, lp);
        // Only WM_INITDIALOG passes the procedure's own value back; for other messages non-zero
        // just means handled, and the sender gets 0.
        if (handled) return message == WM_INITDIALOG ? handled : 0;
    }
    return def_dlg_proc(dialog, message, wp, lp);
}

}  // namespace detail

lresult def_dlg_proc(hwnd dialog, uint32_t message, wparam wp, lparam lp) {
    switch (message) {
    case WM_CLOSE:
        // Closing destroys nothing here: the procedure gets the cancel command and decides. The
        // lparam is null when the dialog has no IDCANCEL item.
        send_message(dialog, WM_COMMAND, static_cast<wparam>(IDCANCEL), reinterpret_cast<lparam>(get_dlg_item(dialog, IDCANCEL)));
        return 0;
    case WM_NCDESTROY: {
        std::lock_guard<std::mutex> lk(dialogs_mutex());
        dialogs().erase(dialog);
        return 0;
    }
    default: return def_window_proc(dialog, message, wp, lp);
    }
}

hwnd create_dialog(const dialog_template& tpl, hwnd parent, dlgproc proc, lparam init_param) {
    register_dialog_classes();
    dialog_data data;
    data.proc = proc;
    font_desc desc;
    desc.face = tpl.font_face;
    desc.height = -mul_div(tpl.font_points, get_device_caps(LOGPIXELSY), 72);
    data.text_font = font::create(desc);
    // Without a font the 4 x 8 defaults stand, which makes one dialog unit one pixel.
    if (data.text_font) {
        size letters = data.text_font->measure(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        // Of 52 letters, cx / 26 is twice the average width, and adding 1 before halving rounds
        // up: 338 gives 13, then 7.
        data.base_x = (letters.cx / 26 + 1) / 2;
        data.base_y = data.text_font->metrics().height;
    }
    rect client = to_pixels({0, 0, tpl.cx, tpl.cy}, data.base_x, data.base_y);
    rect outer = client;
    adjust_window_rect_ex(outer, tpl.style, false, tpl.ex_style);
    // A popup's position counts from its owner's client area.
    point origin{mul_div(tpl.x, data.base_x, 4), mul_div(tpl.y, data.base_y, 8)};
    if (parent) client_to_screen(parent, origin);
    // WS_VISIBLE is held back so the dialog does not appear before its controls exist and
    // WM_INITDIALOG has run.
    hwnd dialog = create_window(tpl.ex_style, dialog_class_name, tpl.caption, tpl.style & ~WS_VISIBLE, origin.x,
                                origin.y, outer.width(), outer.height(), parent, nullptr);
    if (!dialog) return nullptr;
    {
        // Must come before WM_INITDIALOG is sent, since dialog_window_proc finds the procedure
        // through this entry.
        std::lock_guard<std::mutex> lk(dialogs_mutex());
        dialogs()[dialog] = data;
    }
    hwnd first = nullptr;
    for (const dialog_item& item : tpl.items) {
        rect r = to_pixels({item.x, item.y, item.x + item.cx, item.y + item.cy}, data.base_x, data.base_y);
        hwnd control = create_window(0, item.class_name, item.text, item.style | WS_CHILD | WS_VISIBLE, r.left, r.top,
                                     r.width(), r.height(), dialog, nullptr);
        // A control that cannot be created is left out; the dialog is still built.
        if (!control) continue;
        set_window_long(control, GWLP_ID, item.id);
        send_message(control, WM_SETFONT, reinterpret_cast<wparam>(data.text_font.get()), 0);
        if (!first) first = control;
    }
    send_message(dialog, WM_INITDIALOG, reinterpret_cast<wparam>(first), init_param);
    // The procedure may destroy the dialog during WM_INITDIALOG or while it is being shown, so the
    // handle is checked before each use.
    if (is_window(dialog) && (tpl.style & WS_VISIBLE)) show_window(dialog, SW_SHOWNORMAL);
    return is_window(dialog) ? dialog : nullptr;
}

// Searches the list from get_children in order; with duplicate ids the first match wins.
hwnd get_dlg_item(hwnd dialog, int id) {
    for (hwnd child : get_children(dialog))
        if (get_window_long(child, GWLP_ID) == id) return child;
    return nullptr;
}

bool set_dlg_item_text(hwnd dialog, int id, std::u16string_view text) {
    hwnd item = get_dlg_item(dialog, id);
    return item && set_window_text(item, text);
}

bool map_dialog_rect(hwnd dialog, rect& r) {
    dialog_data data;
    // `r` stays unchanged when the window has no dialog entry.
    if (!data_of(dialog, data)) return false;
    r = to_pixels(r, data.base_x, data.base_y);
    return true;
}

}  // namespace compat::win
