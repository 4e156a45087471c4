/*
 * Draws the five stock icons on first request and caches them by id. load_system_icon holds one
 * lock while it looks up the id and, if needed, has make paint a new surface from a background
 * shape and a centred character. The returned pointer belongs to the cache, so callers must not
 * free it.
 */
#include "compat/window/icons.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "compat/window/dc.h"
#include "compat/window/text.h"

namespace compat::win {

namespace {

constexpr int side = 32;

void disc(surface& s, colorref fill) {
    dc d(s);
    d.select_pen({PS_NULL, 0, 0});
    // Corner ellipses as large as the box, 30 by 30, turn the rounded rectangle into a circle; the
    // null pen leaves it without an outline.
    d.select_brush({false, fill});
    d.round_rect({1, 1, side - 1, side - 1}, side - 2, side - 2);
}

void triangle(surface& s, colorref fill) {
    uint32_t p = pixel_of(fill);
    for (int y = 2; y < side - 2; ++y) {
        // The half width grows linearly from the tip: row 2 gives 0 and stays empty, row 29 gives
        // about 14.46 and fills x from 2 to 29.
        double half = (y - 2) * 0.5 * (side - 2) / (side - 4);
        int x0 = static_cast<int>(std::lround(side / 2.0 - half));
        int x1 = static_cast<int>(std::lround(side / 2.0 + half));
        for (int x = x0; x < x1; ++x) s.set_pixel(x, y, p);
    }
}

void glyph(surface& s, std::u16string_view text, colorref color, int top) {
    static const auto f = font::create({-22, FW_BOLD, false, "Segoe UI", ANTIALIASED_QUALITY});
    // Without the font the icon keeps its background shape and just lacks the character.
    if (!f) return;
    dc d(s);
    d.select_font(f);
    d.set_bk_mode(TRANSPARENT);
    d.set_text_color(color);
    d.text_out((side - f->measure(text).cx) / 2, top, text);
}

std::unique_ptr<surface> make(uint32_t id) {
    auto s = std::make_unique<surface>(side, side);
    switch (id) {
    case IDI_ERROR:
        disc(*s, rgb(210, 40, 40));
        glyph(*s, u"\u00d7", rgb(255, 255, 255), 2);
        break;
    case IDI_WARNING:
        triangle(*s, rgb(250, 200, 40));
        glyph(*s, u"!", rgb(0, 0, 0), 6);
        break;
    case IDI_INFORMATION:
        disc(*s, rgb(40, 100, 210));
        glyph(*s, u"i", rgb(255, 255, 255), 3);
        break;
    case IDI_QUESTION:
        disc(*s, rgb(40, 100, 210));
        glyph(*s, u"?", rgb(255, 255, 255), 3);
        break;
    case IDI_APPLICATION: {
        dc d(*s);
        d.select_pen({PS_SOLID, 1, rgb(90, 90, 90)});
        d.select_brush({false, rgb(255, 255, 255)});
        d.rectangle({2, 4, side - 2, side - 4});
        d.fill_rect({3, 5, side - 3, 10}, rgb(40, 100, 210));
        break;
    }
    default: return nullptr;
    }
    return s;
}

}  // namespace

const surface* load_system_icon(uint32_t id) {
    static std::mutex mutex;
    // The map is allocated and not deleted, so icon pointers stay valid even while static objects
    // are destroyed at exit.
    static std::map<uint32_t, std::unique_ptr<surface>>* icons = new std::map<uint32_t, std::unique_ptr<surface>>();
    std::lock_guard<std::mutex> lk(mutex);
    auto it = icons->find(id);
    // An unknown id is cached as a null entry, so it is not tried again.
    if (it == icons->end()) it = icons->emplace(id, make(id)).first;
    return it->second.get();
}

}  // namespace compat::win
