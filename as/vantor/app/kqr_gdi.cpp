/*
 * Draws text with a soft white halo onto a device context, and deletes GDI objects while clearing
 * the caller's handle. A drawing takes a canvas from a small free list or makes one, renders glyph
 * coverage into a separate buffer, blurs a copy of it for the halo, and blends the combined pixels
 * onto the target before handing the canvas back. One mutex guards the free list and another the
 * font; they are not held together.
 */
#include "as/vantor/app/kqr_gdi.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/window/text.h"

namespace gdi = compat::win::gdi;

namespace {

constexpr int32_t kGlowWidth = 160, kGlowHeight = 30, kGlowSize = 15, kCachedDCs = 4;

// A memory DC with its 160 x 30 top-down picture.
struct glow_canvas {
    gdi::hdc dc = nullptr;
    gdi::hbitmap bitmap = nullptr;
    gdi::hgdiobj previous = nullptr;
    uint32_t* pixels = nullptr;
};

std::mutex g_mutex;
std::vector<glow_canvas> g_free;  // at most kCachedDCs
std::mutex g_font_mutex;          // one FreeType face serves every thread

bool make_canvas(glow_canvas& c) {
    gdi::bitmap_info info;
    info.header.width = kGlowWidth;
    // Negative height puts the top row first, so pixel i of the bitmap lines up with ink[i] in the
    // drawing loop.
    info.header.height = -kGlowHeight;
    info.header.bit_count = 32;
    void* bits = nullptr;
    c.bitmap = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    c.dc = gdi::create_compatible_dc(nullptr);
    if (!c.bitmap || !c.dc) return false;
    c.previous = gdi::select_object(c.dc, c.bitmap);
    c.pixels = static_cast<uint32_t*>(bits);
    return true;
}

void destroy_canvas(glow_canvas& c) {
    if (c.dc) {
        // GDI does not delete a bitmap that is still selected into a DC, so the earlier one goes
        // back in first.
        if (c.previous) gdi::select_object(c.dc, c.previous);
        gdi::delete_dc(c.dc);
    }
    if (c.bitmap) gdi::delete_object(c.bitmap);
    c = {};
}

glow_canvas take_canvas() {
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_free.empty()) {
            // A reused canvas still holds its last picture; the drawing overwrites all 4800
            // pixels, so nothing is cleared here.
            glow_canvas c = g_free.back();
            g_free.pop_back();
            return c;
        }
    }
    glow_canvas c;
    // A half-made canvas is freed and reset, so the caller sees failure as a null dc.
    if (!make_canvas(c)) destroy_canvas(c);
    return c;
}

void give_back(glow_canvas c) {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (static_cast<int>(g_free.size()) < kCachedDCs) {
        g_free.push_back(c);
    } else {
        destroy_canvas(c);
    }
}

// One pass of a horizontal then vertical box blur of radius r.
void box_blur(std::vector<uint16_t>& a, int32_t w, int32_t h, int32_t r) {
    std::vector<uint16_t> t(a.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint32_t sum = 0, n = 0;
            // The window is clipped at the borders and n counts the samples really taken: at x = 0
            // with r = 3 it averages 4 values, not 7, so edges do not fade.
            for (int32_t k = std::max(0, x - r); k <= std::min(w - 1, x + r); ++k, ++n) sum += a[y * w + k];
            t[y * w + x] = static_cast<uint16_t>(sum / n);
        }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint32_t sum = 0, n = 0;
            for (int32_t k = std::max(0, y - r); k <= std::min(h - 1, y + r); ++k, ++n) sum += t[k * w + x];
            a[y * w + x] = static_cast<uint16_t>(sum / n);
        }
}

}  // namespace

bool kqr_delete_gdi_object(gdi::hgdiobj& object) {
    if (!object) return false;
    const bool deleted = gdi::delete_object(object);
    // Cleared even when the deletion failed, so a second call returns false without touching the
    // old handle.
    object = nullptr;
    return deleted;
}

bool kqr_draw_glow_text(gdi::hdc target, std::u16string_view text, int32_t x, int32_t y) {
    if (!target) return false;
    // Created once, on the first call; a failed creation is kept too, and later calls then return
    // false.
    static const std::shared_ptr<compat::win::font> caption = [] {
        compat::win::font_desc d;
        d.height = -12;  // the caption font at 9 points
        return std::shared_ptr<compat::win::font>(compat::win::font::create(d));
    }();
    if (!caption) return false;
    glow_canvas c = take_canvas();
    if (!c.dc) return false;
    // Text coverage, then the glow: the coverage spread over the glow size.
    std::vector<uint16_t> ink(static_cast<size_t>(kGlowWidth) * kGlowHeight, 0);
    std::unique_lock<std::mutex> font_lock(g_font_mutex);
    const compat::win::size extent = caption->measure(text);
    // An extent of 16 gives ty = 7. Text taller than 30 starts at a negative row, and the bounds
    // check below drops what falls outside.
    const int32_t tx = kGlowSize / 2, ty = (kGlowHeight - extent.cy) / 2;
    caption->render(text, tx, ty, [&](int32_t gx, int32_t gy, int32_t w, int32_t h, const uint8_t* cov, int32_t pitch) {
        for (int32_t r = 0; r < h; ++r)
            for (int32_t k = 0; k < w; ++k) {
                const int32_t px = gx + k, py = gy + r;
                if (px < 0 || py < 0 || px >= kGlowWidth || py >= kGlowHeight) continue;
                uint16_t& v = ink[static_cast<size_t>(py) * kGlowWidth + px];
                // Where glyph boxes overlap, the stronger coverage wins, which keeps values within
                // 255.
                v = std::max<uint16_t>(v, cov[r * pitch + k]);
            }
    });
    font_lock.unlock();
    std::vector<uint16_t> glow = ink;
    for (int pass = 0; pass < 2; ++pass) box_blur(glow, kGlowWidth, kGlowHeight, kGlowSize / 4);
    // Premultiplied pixels: white glow under dark text.
    for (size_t i = 0; i < ink.size(); ++i) {
        // Blurring thins the coverage, so it is tripled and capped: 30 becomes 90, and 85 or more
        // becomes 255.
        const uint32_t g = std::min<uint32_t>(255, glow[i] * 3u);
        const uint32_t t = ink[i];
        // With t = 100 and g = 255, alpha is 100 + 155 = 255 and colour is 155. Colour never
        // exceeds alpha, as premultiplied blending needs.
        const uint32_t a = t + g * (255 - t) / 255;
        const uint32_t colour = g * (255 - t) / 255;  // white glow shows where the text does not cover
        c.pixels[i] = (a << 24) | (colour << 16) | (colour << 8) | colour;
    }
    const gdi::blend_function blend{gdi::AC_SRC_OVER, 0, 255, gdi::AC_SRC_ALPHA};
    const bool drawn = gdi::alpha_blend(target, x, y, kGlowWidth, kGlowHeight, c.dc, 0, 0, kGlowWidth, kGlowHeight, blend);
    give_back(c);
    return drawn;
}

int kqr_glow_text_cached_dcs() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return static_cast<int>(g_free.size());
}
