#include "tests/codec/enc_core/desktop_clip_support.h"

#include <algorithm>
#include <cmath>

namespace desktop_clip {

namespace {

constexpr int kPageRows = 2048;

uint32_t Hash(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// A page of text, 1 for ink: glyphs are 5x8 stroke patterns in 8x12 cells,
// lines have their own lengths and some cells are spaces.
std::vector<uint8_t> Page(uint32_t seed, int width, int rows) {
    std::vector<uint8_t> page(size_t(width) * rows, 0);
    for (int line = 0; line < rows / 12; ++line) {
        const int length = 12 + int(Hash(seed, uint32_t(line), 0xFFFF) % 80);
        for (int col = 0; col < std::min(length, (width - 6) / 8); ++col) {
            const uint32_t g = Hash(seed, uint32_t(line), uint32_t(col) + 1);
            if (g % 6 == 0) continue;  // a space
            for (int gy = 0; gy < 8; ++gy) {
                const uint32_t bits = Hash(g, uint32_t(gy), 7);
                for (int gx = 0; gx < 5; ++gx)
                    if ((bits >> (gx * 3)) % 5 < 2)
                        page[size_t(12 * line + 2 + gy) * width + size_t(6 + 8 * col + 1 + gx)] = 1;
            }
        }
    }
    return page;
}

struct Rect {
    int x, y, w, h;
};

struct Planes {
    int width, height;
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;

    void Fill(const Rect& r, uint8_t luma, uint8_t cb, uint8_t cr) const {
        const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
        const int x1 = std::min(width, r.x + r.w), y1 = std::min(height, r.y + r.h);
        if (x0 >= x1 || y0 >= y1) return;
        for (int j = y0; j < y1; ++j) std::fill(y + size_t(j) * width + x0, y + size_t(j) * width + x1, luma);
        for (int j = y0 / 2; j < (y1 + 1) / 2; ++j) {
            std::fill(u + size_t(j) * (width / 2) + x0 / 2, u + size_t(j) * (width / 2) + (x1 + 1) / 2, cb);
            std::fill(v + size_t(j) * (width / 2) + x0 / 2, v + size_t(j) * (width / 2) + (x1 + 1) / 2, cr);
        }
    }

    // Rows of a page from page row `scroll` on; rows at or after `blankFrom`
    // (page rows) show paper only, and so does the rest of the row
    // `cursorRow` .. + 12 from column `cursorX` on.
    void Text(const Rect& r, const std::vector<uint8_t>& page, int pageWidth, int scroll, uint8_t paper, uint8_t ink,
              int blankFrom = kPageRows, int cursorRow = -1, int cursorX = 0) const {
        Fill(r, paper, 128, 128);
        for (int j = std::max(0, r.y); j < std::min(height, r.y + r.h); ++j) {
            const int row = j - r.y + scroll;
            if (row < 0 || row >= kPageRows || row >= blankFrom) continue;
            const uint8_t* src = page.data() + size_t(row) * pageWidth;
            const int cut = row >= cursorRow && row < cursorRow + 12 ? cursorX : pageWidth;
            for (int i = std::max(0, r.x); i < std::min({width, r.x + r.w, r.x + pageWidth}); ++i)
                if (src[i - r.x] && i - r.x < cut) y[size_t(j) * width + i] = ink;
        }
    }
};

}  // namespace

Desktop::Desktop(int width, int height)
    : width_(width),
      height_(height),
      textWidth_(width * 3 / 5),
      page_(Page(1, textWidth_, kPageRows)),
      window_(Page(77, width / 4, kPageRows)) {}

void Desktop::Frame(int t, std::vector<uint8_t>* out) const {
    const int width = width_, height = height_;
    out->assign(size_t(width) * height * 3 / 2, 0);
    Planes p{width, height, out->data(), out->data() + size_t(width) * height,
             out->data() + size_t(width) * height * 5 / 4};
    t = std::max(0, t);
    // Desktop and taskbar.
    p.Fill({0, 0, width, height}, 60, 140, 110);
    p.Fill({0, height - 32, width, 32}, 35, 128, 128);
    for (int k = 0; k < 8; ++k) p.Fill({12 + 40 * k, height - 26, 20, 20}, uint8_t(90 + 18 * k), 100, 160);

    // The editor: scrolled down by 3 rows per picture, typed into (two
    // glyphs per picture on its second-to-last line, nothing below), scrolled
    // back up by 3 rows per picture, then scrolled by a line every third picture.
    const Rect editor{width / 20 + 3, height / 14 + 5, textWidth_, height * 4 / 5};
    p.Fill({editor.x, editor.y, editor.w, 24}, 150, 150, 120);
    const Rect text{editor.x, editor.y + 24, editor.w, editor.h - 24};
    int scroll = 0;
    if (t < 90) {
        scroll = 3 * t;
    } else if (t < 150) {
        scroll = 270;
        const int cursorRow = (scroll / 12 + text.h / 12 - 2) * 12;
        p.Text(text, page_, textWidth_, scroll, 235, 20, cursorRow + 12, cursorRow, 6 + 16 * (t - 90));
    } else if (t < 210) {
        scroll = 270 - 3 * (t - 150);
    } else {
        scroll = std::min(90 + 12 * ((t - 209) / 3), kPageRows - text.h);
    }
    if (t < 90 || t >= 150) p.Text(text, page_, textWidth_, scroll, 235, 20);

    // A window dragged from the right towards the lower left between pictures 60 and 180.
    const int drag = std::clamp(t - 60, 0, 120);
    const Rect window{width * 7 / 10 - 5 * drag, height / 10 + 3 * drag, width / 4, height * 2 / 7};
    p.Fill({window.x, window.y, window.w, 20}, 100, 110, 150);
    p.Text({window.x, window.y + 20, window.w, window.h - 20}, window_, width / 4, 0, 220, 40);

    // A video window whose picture changes every frame.
    const Rect video{width * 3 / 4, height * 3 / 5, width * 2 / 9, height * 2 / 9};
    for (int j = video.y; j < std::min(height, video.y + video.h); ++j)
        for (int i = video.x; i < std::min(width, video.x + video.w); ++i) {
            const double s = std::sin(0.07 * (i - video.x) + 0.11 * t) * std::cos(0.05 * (j - video.y) - 0.08 * t);
            const int noise = int(Hash(uint32_t(i), uint32_t(j), uint32_t(t)) % 9) - 4;
            p.y[size_t(j) * width + i] = uint8_t(std::clamp(128 + int(70 * s) + noise, 16, 235));
        }
    for (int j = video.y / 2; j < std::min(height, video.y + video.h) / 2; ++j)
        for (int i = video.x / 2; i < std::min(width, video.x + video.w) / 2; ++i) {
            p.u[size_t(j) * (width / 2) + i] = uint8_t(128 + int(30 * std::sin(0.1 * i + 0.05 * t)));
            p.v[size_t(j) * (width / 2) + i] = uint8_t(128 + int(30 * std::cos(0.1 * j - 0.07 * t)));
        }
}

}  // namespace desktop_clip
