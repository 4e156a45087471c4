/*
 * Keeps icons and cursors in one table behind handles, built from bitmaps or from small character
 * drawings. Each entry stores its mask and colour rows and is rendered once, on being added, into
 * the 32-bit image that get_cursor_image copies and set_cursor passes to the back-end;
 * get_icon_info goes the other way and makes bitmaps from the stored rows. One mutex guards the
 * table, the current cursor and the stock handles, and find_locked and add_locked expect it held.
 * set_cursor calls the back-end under that mutex, so a back-end must not call back into these
 * functions from there.
 */
#include "compat/window/cursor.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "compat/window/backend.h"

namespace compat::win {

namespace {

// Monochrome rows as create_bitmap takes them: 2-byte aligned, high bit first.
int32_t mono_row_bytes(int32_t width) { return (width + 15) / 16 * 2; }

// Bit x counts from the high end: x = 10 is byte 1, shifted right by 5.
bool bit_at(const uint8_t* row, int32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

struct icon_obj {
    bool icon = true;
    bool stock = false;
    int32_t width = 0;
    int32_t height = 0;
    point hotspot;
    std::vector<uint8_t> mask;   // AND rows (then XOR rows without colour), mono_row_bytes each
    std::vector<uint32_t> color;  // width x height BGRA, top row first; empty for monochrome
    cursor_image image;
};

struct icon_table {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<icon_obj>> icons;
    // Raised before use, so the first handle is 0x20010. The counter never goes back, so a
    // destroyed handle is not given to a later icon.
    uintptr_t next = 0x20000;
    hcursor current = nullptr;
    std::map<uint32_t, hcursor> stock;
};

icon_table& table() {
    static icon_table* t = new icon_table;
    return *t;
}

std::shared_ptr<icon_obj> find_locked(icon_table& t, hicon h) {
    auto it = t.icons.find(reinterpret_cast<uintptr_t>(h));
    return it == t.icons.end() ? nullptr : it->second;
}

// Turns the stored rows into one picture by one of three rules: AND and XOR rows without colour,
// colour alone when it has alpha, colour cut out by the mask when it has none.
void render(icon_obj& o) {
    cursor_image& im = o.image;
    im.width = o.width;
    im.height = o.height;
    im.hotspot = o.hotspot;
    im.pixels.assign(static_cast<size_t>(o.width) * static_cast<size_t>(o.height), 0);
    const int32_t rb = mono_row_bytes(o.width);
    bool any_alpha = false;
    // One pixel with a nonzero high byte marks the colours as carrying alpha, and the mask is then
    // ignored. Without this test a 32-bit bitmap with no alpha would come out fully transparent.
    for (uint32_t c : o.color) any_alpha = any_alpha || (c >> 24) != 0;
    for (int32_t y = 0; y < o.height; ++y) {
        const uint8_t* and_row = o.mask.data() + static_cast<size_t>(rb) * static_cast<size_t>(y);
        const uint8_t* xor_row = o.mask.data() + static_cast<size_t>(rb) * static_cast<size_t>(y + o.height);
        for (int32_t x = 0; x < o.width; ++x) {
            const size_t i = static_cast<size_t>(y) * static_cast<size_t>(o.width) + static_cast<size_t>(x);
            const bool a = bit_at(and_row, x);
            uint32_t p;
            if (o.color.empty()) {
                const bool xr = bit_at(xor_row, x);
                // AND 1 with XOR 0 is transparent, 0 with 1 white, 0 with 0 black. AND 1 with XOR
                // 1 inverts the screen on Windows, which a fixed pixel cannot do, so it is drawn
                // black.
                p = a && !xr ? 0u : (!a && xr ? 0xFFFFFFFFu : 0xFF000000u);
            } else if (any_alpha) {
                p = o.color[i];
            } else {
                p = a ? 0u : (o.color[i] | 0xFF000000u);
            }
            im.pixels[i] = p;
        }
    }
}

hicon add_locked(icon_table& t, std::shared_ptr<icon_obj> o) {
    render(*o);
    t.next += 0x10;
    t.icons.emplace(t.next, std::move(o));
    return reinterpret_cast<hicon>(t.next);
}

// Reads a bitmap's rows: monochrome (device-dependent only) or 32-bit (either kind).
bool read_bitmap(gdi::hbitmap b, int bits, gdi::bitmap_desc& desc, std::vector<uint8_t>& rows) {
    gdi::dib_section_desc d;
    // The size answered tells the kinds apart: the full structure means a DIB section, whose
    // pixels are read directly below.
    const int got = gdi::get_object(b, sizeof d, &d);
    if (got == 0 || d.bm.bits_pixel != bits || d.bm.width <= 0 || d.bm.height <= 0) return false;
    desc = d.bm;
    const size_t row = bits == 1 ? static_cast<size_t>(mono_row_bytes(d.bm.width)) : static_cast<size_t>(d.bm.width) * 4;
    rows.assign(row * static_cast<size_t>(d.bm.height), 0);
    if (got == static_cast<int>(sizeof d) && d.bm.bits) {
        if (bits == 1) return false;
        // A positive header height means the bottom row is stored first. With 16 rows, y = 0 then
        // reads stored row 15, so `rows` starts at the top.
        const bool bottom_up = d.header.height > 0;
        for (int32_t y = 0; y < d.bm.height; ++y) {
            const int32_t stored = bottom_up ? d.bm.height - 1 - y : y;
            std::memcpy(rows.data() + row * static_cast<size_t>(y),
                        static_cast<const uint8_t*>(d.bm.bits) + static_cast<size_t>(d.bm.width_bytes) * static_cast<size_t>(stored),
                        row);
        }
        return true;
    }
    return gdi::get_bitmap_bits(b, static_cast<int32_t>(rows.size()), rows.data()) == static_cast<int32_t>(rows.size());
}

// The classic arrow and two more stock shapes: B black, W white, blank transparent.
const char* const arrow_art[] = {
    "B           ", "BB          ", "BWB         ", "BWWB        ", "BWWWB       ", "BWWWWB      ",
    "BWWWWWB     ", "BWWWWWWB    ", "BWWWWWWWB   ", "BWWWWWWWWB  ", "BWWWWWBBBBB ", "BWWBWWB     ",
    "BWB BWWB    ", "BB  BWWB    ", "B    BWWB   ", "     BWWB   ", "      BWWB  ", "      BWWB  ",
    "       BB   ",
};
const char* const ibeam_art[] = {
    "BBB BBB", "   B   ", "   B   ", "   B   ", "   B   ", "   B   ", "   B   ", "   B   ",
    "   B   ", "   B   ", "   B   ", "   B   ", "   B   ", "   B   ", "   B   ", "BBB BBB",
};
const char* const cross_art[] = {
    "      B      ", "      B      ", "      B      ", "      B      ", "      B      ", "      B      ",
    "BBBBBBBBBBBBB", "      B      ", "      B      ", "      B      ", "      B      ", "      B      ",
    "      B      ",
};

// Each row must be as long as the first, which sets the width. The colours keep a zero high byte,
// so render lets the mask decide: blank is transparent, W white, and B, which sets nothing, opaque
// black.
std::shared_ptr<icon_obj> from_art(const char* const* art, int32_t rows, point hotspot) {
    auto o = std::make_shared<icon_obj>();
    o->icon = false;
    o->stock = true;
    o->width = static_cast<int32_t>(std::strlen(art[0]));
    o->height = rows;
    o->hotspot = hotspot;
    const int32_t rb = mono_row_bytes(o->width);
    o->mask.assign(static_cast<size_t>(rb) * static_cast<size_t>(rows), 0);
    o->color.assign(static_cast<size_t>(o->width) * static_cast<size_t>(rows), 0);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < o->width; ++x) {
            const char c = art[y][x];
            if (c == ' ') o->mask[static_cast<size_t>(rb * y + (x >> 3))] |= static_cast<uint8_t>(0x80 >> (x & 7));
            if (c == 'W') o->color[static_cast<size_t>(y * o->width + x)] = 0x00FFFFFF;
        }
    return o;
}

}  // namespace

hicon create_icon_indirect(const icon_info& info) {
    gdi::bitmap_desc md;
    std::vector<uint8_t> mask;
    if (!read_bitmap(info.mask, 1, md, mask)) return nullptr;
    auto o = std::make_shared<icon_obj>();
    o->icon = info.icon;
    o->width = md.width;
    o->height = md.height;
    if (info.color) {
        gdi::bitmap_desc cd;
        std::vector<uint8_t> color;
        // render indexes mask and colour with one width and height, so the sizes must agree.
        if (!read_bitmap(info.color, 32, cd, color) || cd.width != md.width || cd.height != md.height) return nullptr;
        o->color.resize(color.size() / 4);
        std::memcpy(o->color.data(), color.data(), color.size());
    } else {
        // Without colour the mask holds the AND rows on top of the XOR rows, so a 32 x 64 bitmap
        // is a 32 x 32 icon.
        if (md.height % 2 != 0) return nullptr;
        o->height = md.height / 2;
    }
    o->mask = std::move(mask);
    // An icon's hotspot is its centre whatever the caller gave; only cursors use the given point.
    o->hotspot = info.icon ? point{o->width / 2, o->height / 2}
                           : point{static_cast<int32_t>(info.x_hotspot), static_cast<int32_t>(info.y_hotspot)};
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    return add_locked(t, std::move(o));
}

bool get_icon_info(hicon icon, icon_info& out) {
    // The shared pointer keeps the object alive after the lock is dropped, even if another thread
    // destroys the handle meanwhile.
    std::shared_ptr<icon_obj> o;
    {
        icon_table& t = table();
        std::lock_guard<std::mutex> lk(t.mutex);
        o = find_locked(t, icon);
    }
    if (!o) return false;
    const int32_t mask_rows = o->color.empty() ? 2 * o->height : o->height;
    out.icon = o->icon;
    out.x_hotspot = static_cast<uint32_t>(o->hotspot.x);
    out.y_hotspot = static_cast<uint32_t>(o->hotspot.y);
    out.mask = gdi::create_bitmap(o->width, mask_rows, 1, 1, o->mask.data());
    out.color = o->color.empty() ? nullptr : gdi::create_bitmap(o->width, o->height, 1, 32, o->color.data());
    return out.mask != nullptr;
}

bool destroy_icon(hicon icon) {
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.icons.find(reinterpret_cast<uintptr_t>(icon));
    if (it == t.icons.end()) return false;
    // Answers success but keeps the entry, because `t.stock` goes on handing out this handle.
    if (it->second->stock) return true;
    // The current cursor cannot go until set_cursor has chosen another.
    if (t.current == icon) return false;
    t.icons.erase(it);
    return true;
}

hcursor load_cursor(uint32_t id) {
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    if (auto it = t.stock.find(id); it != t.stock.end()) return it->second;
    std::shared_ptr<icon_obj> o;
    switch (id) {
    // The row counts must match the drawings, since the arrays are passed as plain pointers.
    case IDC_ARROW: o = from_art(arrow_art, 19, {0, 0}); break;
    case IDC_IBEAM: o = from_art(ibeam_art, 16, {3, 8}); break;
    case IDC_CROSS: o = from_art(cross_art, 13, {6, 6}); break;
    default: return nullptr;
    }
    hcursor h = add_locked(t, std::move(o));
    t.stock.emplace(id, h);
    return h;
}

hcursor set_cursor(hcursor cursor) {
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    std::shared_ptr<icon_obj> o = cursor ? find_locked(t, cursor) : nullptr;
    if (cursor && !o) return t.current;  // an unknown handle changes nothing
    hcursor previous = t.current;
    if (previous == cursor) return previous;
    t.current = cursor;
    detail::current_backend()->set_cursor(o ? &o->image : nullptr);
    return previous;
}

hcursor get_cursor() {
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    return t.current;
}

bool get_cursor_image(hcursor cursor, cursor_image& out) {
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto o = find_locked(t, cursor);
    if (!o) return false;
    out = o->image;
    return true;
}

int live_icon_count() {
    icon_table& t = table();
    std::lock_guard<std::mutex> lk(t.mutex);
    int n = 0;
    // Stock cursors stay for good, so they are left out and 0 means every created icon was
    // destroyed.
    for (const auto& [h, o] : t.icons) n += o->stock ? 0 : 1;
    return n;
}

}  // namespace compat::win
