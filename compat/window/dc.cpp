/*
 * Draws in software into a surface of 32-bit pixels. Shapes are shifted by the origin into surface
 * coordinates, cut into rectangles and painted by one clipped fill, while copies, blends and text
 * run their own loops over the same clip rectangles. Blending expects premultiplied pixels, so
 * plain colours are premultiplied first. The selected pen, brush, font, colours and modes hold
 * until replaced, and move_to and line_to share a current position. The surface is held by pointer
 * and must outlive the drawing done through it.
 */
#include "compat/window/dc.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compat/window/text.h"

namespace compat::win {

namespace {

// Source-over of a premultiplied source pixel onto a destination pixel.
inline uint32_t over(uint32_t src, uint32_t dst) {
    uint32_t sa = src >> 24;
    if (sa == 255) return src;
    // Alpha 0 alone is not enough to skip: a premultiplied pixel with alpha 0 but some colour adds
    // that colour to the destination.
    if (sa == 0 && (src & 0xffffff) == 0) return dst;
    uint32_t inv = 255 - sa;
    auto ch = [&](int shift) {
        uint32_t v = ((src >> shift) & 0xff) + (((dst >> shift) & 0xff) * inv + 127) / 255;
        // The clamp matters when a source colour exceeds its alpha: 200 at alpha 100 over 255
        // gives 200 + 155 = 355, which would otherwise carry into the next channel.
        return std::min<uint32_t>(v, 255) << shift;
    };
    return ch(24) | ch(16) | ch(8) | ch(0);
}

// A non-premultiplied colour at coverage a (0..255), premultiplied.
inline uint32_t premultiplied(uint32_t rgb, uint32_t a) {
    // Adding 127 before the division rounds to the nearest step: 200 at coverage 128 gives 25727 /
    // 255 = 100.
    auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (mul((rgb >> 16) & 0xff) << 16) | (mul((rgb >> 8) & 0xff) << 8) | mul(rgb & 0xff);
}

// Scales alpha together with the colours, so a premultiplied pixel stays premultiplied.
inline uint32_t scale_pixel(uint32_t p, uint32_t a) {
    if (a == 255) return p;
    auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (mul(p >> 24) << 24) | (mul((p >> 16) & 0xff) << 16) | (mul((p >> 8) & 0xff) << 8) | mul(p & 0xff);
}

// Mixes the four pixels around (fx, fy), where whole numbers are pixel centres. Positions are
// clamped to the area, which must not be empty, so edge pixels repeat instead of neighbours
// outside the area bleeding in. With columns 0 to 3, an fx of 3.4 becomes 3 and both columns read
// are 3.
uint32_t bilinear(const surface& src, const rect& area, double fx, double fy) {
    fx = std::clamp(fx, static_cast<double>(area.left), static_cast<double>(area.right - 1));
    fy = std::clamp(fy, static_cast<double>(area.top), static_cast<double>(area.bottom - 1));
    int32_t x0 = static_cast<int32_t>(fx);
    int32_t y0 = static_cast<int32_t>(fy);
    int32_t x1 = std::min(x0 + 1, area.right - 1);
    int32_t y1 = std::min(y0 + 1, area.bottom - 1);
    double ax = fx - x0;
    double ay = fy - y0;
    uint32_t p00 = src.pixel(x0, y0), p10 = src.pixel(x1, y0), p01 = src.pixel(x0, y1), p11 = src.pixel(x1, y1);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        double top = ((p00 >> shift) & 0xff) * (1 - ax) + ((p10 >> shift) & 0xff) * ax;
        double bottom = ((p01 >> shift) & 0xff) * (1 - ax) + ((p11 >> shift) & 0xff) * ax;
        uint32_t v = static_cast<uint32_t>(std::lround(top * (1 - ay) + bottom * ay));
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

// Horizontal span of a rounded rectangle on row y (device coordinates).
bool round_span(const rect& r, double rx, double ry, int32_t y, int32_t& x0, int32_t& x1) {
    if (y < r.top || y >= r.bottom || r.empty()) return false;
    // The row is measured at its centre. With a top of 0 and both radii 4, row 0 has dy 3.5, so
    // the inset is 4 - 4 * sqrt(0.234), about 2.06, and two pixels are cut from each side.
    double cy = y + 0.5;
    double inset = 0;
    if (rx > 0 && ry > 0) {
        double dy = 0;
        if (cy < r.top + ry) dy = r.top + ry - cy;
        else if (cy > r.bottom - ry) dy = cy - (r.bottom - ry);
        if (dy > 0) {
            double t = 1.0 - (dy / ry) * (dy / ry);
            inset = t <= 0 ? rx : rx - rx * std::sqrt(t);
        }
    }
    x0 = r.left + static_cast<int32_t>(std::lround(inset));
    x1 = r.right - static_cast<int32_t>(std::lround(inset));
    // False also when the insets meet and leave no width, so the span may be used only after a
    // true answer.
    return x1 > x0;
}

// Made on first use and kept for the process. A failed creation is kept too; text_out then answers
// false and text_extent a zero size.
const std::shared_ptr<const font>& default_font() {
    static const std::shared_ptr<const font> f = font::create(font_desc{});
    return f;
}

}  // namespace

colorref get_sys_color(int index) {
    switch (index) {
    case 5: return rgb(255, 255, 255);   // COLOR_WINDOW
    case 15: return rgb(240, 240, 240);  // COLOR_BTNFACE
    default: return rgb(0, 0, 0);
    }
}

dc::dc(surface& target, point origin, const region* clip) : target_(&target), origin_(origin) {
    // The drawing loops index rows without a bounds check, so the clip must stay within the
    // surface; set_clip keeps the same rule.
    clip_ = region(target.bounds());
    if (clip) clip_.intersect(*clip);
}

void dc::set_clip(const region& clip) {
    // Starts again from the whole surface, so a new clip may be wider than the one it replaces.
    clip_ = region(target_->bounds());
    clip_.intersect(clip);
}

// Each setter here answers the previous value, so a caller can put it back after drawing.
colorref dc::set_text_color(colorref c) { return std::exchange(text_color_, c); }
int dc::set_bk_mode(int mode) { return std::exchange(bk_mode_, mode); }
colorref dc::set_bk_color(colorref c) { return std::exchange(bk_color_, c); }
std::shared_ptr<const font> dc::select_font(std::shared_ptr<const font> f) { return std::exchange(font_, std::move(f)); }
pen dc::select_pen(const pen& p) { return std::exchange(pen_, p); }
brush dc::select_brush(const brush& b) { return std::exchange(brush_, b); }
int dc::set_stretch_blt_mode(int mode) { return std::exchange(stretch_mode_, mode); }

void dc::fill_device(const rect& device_rect, uint32_t value, bool blend) {
    if (device_rect.empty()) return;
    // A blended fill relies on the clip's rectangles not overlapping, since a pixel lying in two
    // of them would be blended twice.
    for (const rect& c : clip_.rects()) {
        rect r = intersect(c, device_rect);
        for (int32_t y = r.top; y < r.bottom; ++y) {
            uint32_t* row = target_->row(y);
            for (int32_t x = r.left; x < r.right; ++x) row[x] = blend ? over(value, row[x]) : value;
        }
    }
}

void dc::fill_rect(const rect& r, colorref c) { fill_device(r.offset(origin_.x, origin_.y), pixel_of(c), false); }

void dc::fill_rect_argb(const rect& r, uint32_t color) {
    fill_device(r.offset(origin_.x, origin_.y), premultiplied(color & 0xffffff, color >> 24), true);
}

void dc::stroke_rect(const rect& r) {
    if (pen_.style == PS_NULL) return;
    int32_t w = std::max(pen_.width, 1);
    int32_t half = w / 2;
    // The outline straddles the edge pixels, of which the last is right - 1. For (0, 0, 10, 10)
    // and a pen of 3, outer is (-1, -1, 11, 11) and inner (2, 2, 8, 8), which leaves a ring 3
    // pixels wide.
    rect outer{r.left - half, r.top - half, r.right - 1 + (w - half), r.bottom - 1 + (w - half)};
    region ring(outer.offset(origin_.x, origin_.y));
    rect inner{outer.left + w, outer.top + w, outer.right - w, outer.bottom - w};
    ring.subtract(inner.offset(origin_.x, origin_.y));
    uint32_t value = pixel_of(pen_.color);
    for (const rect& part : ring.rects()) fill_device(part, value, false);
}

void dc::rectangle(const rect& r) {
    if (!brush_.hollow) {
        int32_t w = pen_.style == PS_NULL ? 0 : std::max(pen_.width, 1);
        int32_t in = w - w / 2;  // interior starts after the pen's inner half
        rect inner = pen_.style == PS_NULL ? r : rect{r.left + in, r.top + in, r.right - in, r.bottom - in};
        fill_rect(inner, brush_.color);
    }
    // The outline goes last because the fill can reach under it: with a pen of 2 on (0, 0, 10, 10)
    // the brush covers column 8, which belongs to the pen.
    stroke_rect(r);
}

void dc::round_rect(const rect& r, int ellipse_width, int ellipse_height) {
    rect d = r.offset(origin_.x, origin_.y);
    double rx = std::max(ellipse_width, 0) / 2.0;
    double ry = std::max(ellipse_height, 0) / 2.0;
    int32_t w = pen_.style == PS_NULL ? 0 : std::max(pen_.width, 1);
    // Here the border lies wholly inside the bounds: a pen of 3 on 0 to 10 leaves an interior of 3
    // to 7. The inner radii shrink by the same width.
    rect inner{d.left + w, d.top + w, d.right - w, d.bottom - w};
    double irx = std::max(rx - w, 0.0), iry = std::max(ry - w, 0.0);
    uint32_t brush_px = pixel_of(brush_.color);
    uint32_t pen_px = pixel_of(pen_.color);
    for (int32_t y = d.top; y < d.bottom; ++y) {
        int32_t o0, o1, i0 = 0, i1 = 0;
        if (!round_span(d, rx, ry, y, o0, o1)) continue;
        bool has_inner = round_span(inner, irx, iry, y, i0, i1);
        if (has_inner && !brush_.hollow) fill_device({i0, y, i1, y + 1}, brush_px, false);
        if (w == 0) {
            if (!brush_.hollow) fill_device({o0, y, o1, y + 1}, brush_px, false);
            continue;
        }
        // Rows that cross the top or bottom border, or where the inner corners leave no width,
        // belong wholly to the pen.
        if (!has_inner) {
            fill_device({o0, y, o1, y + 1}, pen_px, false);
        } else {
            fill_device({o0, y, i0, y + 1}, pen_px, false);
            fill_device({i1, y, o1, y + 1}, pen_px, false);
        }
    }
}

void dc::move_to(int32_t x, int32_t y) { pos_ = {x, y}; }

void dc::line_to(int32_t x, int32_t y) {
    point from = pos_;
    // The position moves even with a null pen, so later segments start in the right place.
    pos_ = {x, y};
    if (pen_.style == PS_NULL) return;
    int32_t w = std::max(pen_.width, 1);
    int32_t half = w / 2;
    uint32_t value = pixel_of(pen_.color);
    int32_t x0 = from.x, y0 = from.y;
    int32_t dx = std::abs(x - x0), sx = x0 < x ? 1 : -1;
    int32_t dy = -std::abs(y - y0), sy = y0 < y ? 1 : -1;
    // Integer line stepping: err tracks the distance from the ideal line, and the loop stops
    // before painting the end point. From (0, 0) to (3, 1) it paints (0, 0), (1, 0) and (2, 1),
    // each as a square of the pen's width.
    int32_t err = dx + dy;
    while (!(x0 == x && y0 == y)) {
        int32_t px = x0 + origin_.x - half, py = y0 + origin_.y - half;
        fill_device({px, py, px + w, py + w}, value, false);
        // Taken once before both tests, so that a step in x does not change the decision for y;
        // both may pass, giving a diagonal step.
        int32_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

bool dc::bit_blt(int32_t x, int32_t y, int32_t w, int32_t h, const surface& src, int32_t sx, int32_t sy) {
    if (w <= 0 || h <= 0) return false;
    rect dst{x + origin_.x, y + origin_.y, x + origin_.x + w, y + origin_.y + h};
    for (const rect& c : clip_.rects()) {
        rect r = intersect(c, dst);
        for (int32_t yy = r.top; yy < r.bottom; ++yy) {
            uint32_t* row = target_->row(yy);
            for (int32_t xx = r.left; xx < r.right; ++xx) {
                int32_t px = sx + (xx - dst.left), py = sy + (yy - dst.top);
                // Pixels that fall outside the source leave the destination as it was, and the
                // call still answers true.
                if (px < 0 || py < 0 || px >= src.width() || py >= src.height()) continue;
                row[xx] = src.row(py)[px];
            }
        }
    }
    return true;
}

bool dc::stretch_blt(int32_t x, int32_t y, int32_t w, int32_t h, const surface& src, int32_t sx, int32_t sy,
                     int32_t sw, int32_t sh) {
    // Full constant alpha without source alpha selects the plain copy in alpha_blend, so the
    // source's alpha is copied too.
    return alpha_blend(x, y, w, h, src, sx, sy, sw, sh, 255, false);
}

bool dc::alpha_blend(int32_t x, int32_t y, int32_t w, int32_t h, const surface& src, int32_t sx, int32_t sy,
                     int32_t sw, int32_t sh, uint8_t constant_alpha, bool source_alpha) {
    if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
    rect area = intersect({sx, sy, sx + sw, sy + sh}, src.bounds());
    if (area.empty()) return false;
    // Plain copies (stretch_blt) keep the source pixels as they are.
    bool copy = !source_alpha && constant_alpha == 255;
    bool scaled = w != sw || h != sh;
    bool smooth = scaled && stretch_mode_ == HALFTONE;
    // The ratio uses the requested source size, not the clipped area, so a source rectangle that
    // hangs over the edge does not change the scale.
    double kx = static_cast<double>(sw) / w, ky = static_cast<double>(sh) / h;
    rect dst{x + origin_.x, y + origin_.y, x + origin_.x + w, y + origin_.y + h};
    for (const rect& c : clip_.rects()) {
        rect r = intersect(c, dst);
        for (int32_t yy = r.top; yy < r.bottom; ++yy) {
            uint32_t* row = target_->row(yy);
            double fy = sy + (yy - dst.top + 0.5) * ky;
            for (int32_t xx = r.left; xx < r.right; ++xx) {
                // Samples at destination pixel centres: 2 source pixels stretched to 4 give 0.25,
                // 0.75, 1.25 and 1.75, hence source columns 0, 0, 1 and 1.
                double fx = sx + (xx - dst.left + 0.5) * kx;
                uint32_t p;
                if (smooth) {
                    // Moves from pixel edges to the pixel centres bilinear counts in: 0.75 becomes
                    // 0.25, three parts column 0 and one part column 1.
                    p = bilinear(src, area, fx - 0.5, fy - 0.5);
                } else {
                    // Rounding must go down, not towards zero: -0.5 would otherwise become column
                    // 0 and count as inside the area.
                    int32_t px = static_cast<int32_t>(std::floor(fx)), py = static_cast<int32_t>(std::floor(fy));
                    if (!area.contains({px, py})) continue;
                    p = src.row(py)[px];
                }
                if (copy) {
                    row[xx] = p;
                    continue;
                }
                // Without source alpha the pixel counts as opaque, so the constant alpha alone
                // sets its weight.
                if (!source_alpha) p |= 0xff000000u;
                row[xx] = over(scale_pixel(p, constant_alpha), row[xx]);
            }
        }
    }
    return true;
}

bool dc::text_out(int32_t x, int32_t y, std::u16string_view text) {
    const std::shared_ptr<const font>& f = font_ ? font_ : default_font();
    if (!f) return false;
    if (bk_mode_ == OPAQUE) {
        // The background fills the whole measured cell before any glyph is drawn, and takes
        // logical coordinates, while render below is given surface ones.
        size s = f->measure(text);
        fill_rect({x, y, x + s.cx, y + s.cy}, bk_color_);
    }
    uint32_t color_rgb = pixel_of(text_color_) & 0xffffff;
    uint32_t alpha = text_alpha_;
    f->render(text, x + origin_.x, y + origin_.y,
              [&](int32_t gx, int32_t gy, int32_t gw, int32_t gh, const uint8_t* cov, int32_t pitch) {
                  rect box{gx, gy, gx + gw, gy + gh};
                  for (const rect& c : clip_.rects()) {
                      rect r = intersect(c, box);
                      for (int32_t yy = r.top; yy < r.bottom; ++yy) {
                          uint32_t* row = target_->row(yy);
                          // The coverage rows start at the glyph box's own corner, so both indexes
                          // subtract it; the clip may begin partway into the box.
                          const uint8_t* line = cov + static_cast<ptrdiff_t>(yy - gy) * pitch;
                          for (int32_t xx = r.left; xx < r.right; ++xx) {
                              uint32_t a = line[xx - gx];
                              if (a == 0) continue;
                              // Coverage and text alpha multiply: 128 of each gives 64.
                              a = (a * alpha + 127) / 255;
                              row[xx] = over(premultiplied(color_rgb, a), row[xx]);
                          }
                      }
                  }
              });
    return true;
}

size dc::text_extent(std::u16string_view text) const {
    const std::shared_ptr<const font>& f = font_ ? font_ : default_font();
    return f ? f->measure(text) : size{};
}

}  // namespace compat::win
