// The "STATIC" and "BUTTON" controls of dialogs.
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "compat/window/dc.h"
#include "compat/window/dialog.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/text.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::win {

namespace {

// State is kept beside the window, keyed by its handle. Since neither pointer is owned, whoever
// sends WM_SETFONT or STM_SETICON must keep the object alive until it is replaced or the control
// is destroyed.
struct control_state {
    const font* text_font = nullptr;  // the dialog's; not owned
    const surface* icon = nullptr;    // the caller's; not owned
    bool pressed = false;
};

std::mutex& states_mutex() {
    static std::mutex m;
    return m;
}
std::map<hwnd, control_state>& states() {
    static auto* s = new std::map<hwnd, control_state>();
    return *s;
}

// Hands out a copy, so painting goes on without the lock; a window not seen before gets a default
// entry.
control_state state_of(hwnd w) {
    std::lock_guard<std::mutex> lk(states_mutex());
    return states()[w];
}

// `change` runs with the mutex held, and that mutex is not recursive: it must not send messages or
// call state_of or forget. Handlers therefore carry old values out and invalidate afterwards.
template <class F>
void update_state(hwnd w, F change) {
    std::lock_guard<std::mutex> lk(states_mutex());
    change(states()[w]);
}

void forget(hwnd w) {
    std::lock_guard<std::mutex> lk(states_mutex());
    states().erase(w);
}

const font* fallback_font() {
    static const auto f = font::create({-12, FW_NORMAL, false, "Tahoma", DEFAULT_QUALITY});
    return f.get();
}

// Lines of `text` that fit `width` (words wrap; '\n' breaks).
std::vector<std::u16string> wrap(const font& f, std::u16string_view text, int32_t width) {
    std::vector<std::u16string> lines;
    std::u16string line;
    size_t i = 0;
    // The `<=` allows a last turn with an empty word when the text ends in a separator. It adds no
    // line: "a\n" gives one line, while "a\n\nb" gives three with an empty one between.
    while (i <= text.size()) {
        size_t end = text.find_first_of(u" \n", i);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string word(text.substr(i, end - i));
        std::u16string candidate = line.empty() ? word : line + u" " + word;
        // A line is closed here only when it already has a word, so a word wider than `width` gets
        // a line to itself and runs over rather than being split.
        if (!line.empty() && f.measure(candidate).cx > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = candidate;
        }
        if (end < text.size() && text[end] == u'\n') {
            lines.push_back(line);
            line.clear();
        }
        i = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Runs first in both window procedures; `handled` false tells them to go on with their own
// messages, since a result of 0 is also a valid answer.
lresult common(hwnd w, uint32_t message, wparam wp, lparam lp, bool& handled) {
    handled = true;
    switch (message) {
    case WM_SETFONT:
        update_state(w, [&](control_state& s) { s.text_font = reinterpret_cast<const font*>(wp); });
        if (lp) invalidate_rect(w, nullptr, true);
        return 0;
    case WM_GETFONT: return reinterpret_cast<lresult>(state_of(w).text_font);
    case WM_SETTEXT: {
        lresult r = def_window_proc(w, message, wp, lp);
        invalidate_rect(w, nullptr, true);
        return r;
    }
    case WM_ERASEBKGND: {
        auto* d = reinterpret_cast<dc*>(wp);
        rect client;
        get_client_rect(w, client);
        if (d) d->fill_rect(client, get_sys_color(COLOR_BTNFACE));
        return 1;
    }
    case WM_NCDESTROY: forget(w); return 0;
    default: handled = false; return 0;
    }
}

lresult static_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    bool handled = false;
    lresult r = common(w, message, wp, lp, handled);
    if (handled) return r;
    uint32_t style = static_cast<uint32_t>(get_window_long(w, GWL_STYLE));
    switch (message) {
    case STM_SETICON: {
        const surface* old = nullptr;
        // The old icon goes back to the sender, since the control never owned it and will not free
        // it.
        update_state(w, [&](control_state& s) { old = std::exchange(s.icon, reinterpret_cast<const surface*>(wp)); });
        invalidate_rect(w, nullptr, true);
        return reinterpret_cast<lresult>(old);
    }
    case STM_GETICON: return reinterpret_cast<lresult>(state_of(w).icon);
    case WM_NCHITTEST: return HTTRANSPARENT;
    case WM_PAINT: {
        paint_session ps(w);
        if (!ps.ok()) return 0;
        control_state s = state_of(w);
        rect client;
        get_client_rect(w, client);
        dc& d = ps.context();
        if ((style & 0x1f) == SS_ICON) {
            if (s.icon) {
                // premultiply works in place, so it gets a copy and the caller's icon keeps its
                // pixels for the next paint.
                surface premultiplied_icon = *s.icon;
                premultiply(premultiplied_icon);
                d.alpha_blend(0, 0, s.icon->width(), s.icon->height(), premultiplied_icon, 0, 0, s.icon->width(),
                              s.icon->height(), 255, true);
            }
            return 0;
        }
        const font* f = s.text_font ? s.text_font : fallback_font();
        if (!f) return 0;
        // select_font is given a shared pointer; the empty deleter keeps it from freeing a font
        // the control does not own.
        std::shared_ptr<const font> borrowed(f, [](const font*) {});
        d.select_font(borrowed);
        d.set_bk_mode(TRANSPARENT);
        d.set_text_color(rgb(0, 0, 0));
        int32_t y = 0;
        for (const auto& line : wrap(*f, get_window_text(w), client.width())) {
            d.text_out(0, y, line);
            y += f->metrics().height;
        }
        return 0;
    }
    default: return def_window_proc(w, message, wp, lp);
    }
}

lresult button_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    bool handled = false;
    lresult r = common(w, message, wp, lp, handled);
    if (handled) return r;
    switch (message) {
    case WM_PAINT: {
        paint_session ps(w);
        if (!ps.ok()) return 0;
        control_state s = state_of(w);
        rect client;
        get_client_rect(w, client);
        dc& d = ps.context();
        bool is_default = (get_window_long(w, GWL_STYLE) & 0xf) == BS_DEFPUSHBUTTON;
        d.fill_rect(client, s.pressed ? rgb(204, 228, 247) : rgb(225, 225, 225));
        d.select_pen({PS_SOLID, is_default ? 2 : 1, is_default ? rgb(0, 120, 215) : rgb(173, 173, 173)});
        d.select_brush({true, 0});
        d.rectangle(client);
        const font* f = s.text_font ? s.text_font : fallback_font();
        if (!f) return 0;
        std::u16string text = get_window_text(w);
        size extent = f->measure(text);
        std::shared_ptr<const font> borrowed(f, [](const font*) {});
        d.select_font(borrowed);
        d.set_bk_mode(TRANSPARENT);
        d.set_text_color(rgb(0, 0, 0));
        // Centred by halving what is left: 31 pixels of text in 75 start at 22. Text wider than
        // the button starts at a negative offset and runs over on both sides.
        d.text_out((client.width() - extent.cx) / 2, (client.height() - extent.cy) / 2, text);
        return 0;
    }
    case WM_LBUTTONDOWN:
        update_state(w, [](control_state& s) { s.pressed = true; });
        // With the capture the release arrives here even when the pointer has left the button;
        // otherwise `pressed` could stay set.
        set_capture(w);
        invalidate_rect(w, nullptr, false);
        return 0;
    case WM_LBUTTONUP: {
        bool was_pressed = false;
        // Read and cleared in one step, so a release without a press here sends no click.
        update_state(w, [&](control_state& s) { was_pressed = std::exchange(s.pressed, false); });
        if (get_capture() == w) release_capture();
        invalidate_rect(w, nullptr, false);
        rect client;
        get_client_rect(w, client);
        // Letting go outside the button cancels the click.
        if (was_pressed && client.contains({get_x_lparam(lp), get_y_lparam(lp)})) {
            auto id = static_cast<uint32_t>(get_window_long(w, GWLP_ID));
            // The low word is the control id, the high word the notification. Sent last because
            // the parent may destroy this button while handling it, and nothing below touches the
            // window.
            send_message(get_parent(w), WM_COMMAND, (id & 0xffffu) | (BN_CLICKED << 16), reinterpret_cast<lparam>(w));
        }
        return 0;
    }
    default: return def_window_proc(w, message, wp, lp);
    }
}

}  // namespace

namespace detail {
lresult dialog_window_proc(hwnd dialog, uint32_t message, wparam wp, lparam lp);
}

void register_dialog_classes() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_class({static_class_name, 0, static_proc, 0});
        register_class({button_class_name, 0, button_proc, 0});
        // By the Windows convention a class background is a system colour plus one, so that 0 can
        // mean none.
        register_class({dialog_class_name, CS_DBLCLKS, detail::dialog_window_proc, COLOR_BTNFACE + 1});
    });
}

}  // namespace compat::win
