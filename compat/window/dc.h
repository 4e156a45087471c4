// A device context: drawing into a software surface with a current pen,
// brush, font, text colour and background mode, clipped to a region.
// Coordinates are logical; `origin` is where logical (0, 0) lies on the surface.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "compat/window/region.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"

namespace compat::win {

class font;

// Background modes.
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;
// Pen styles.
inline constexpr int PS_SOLID = 0;
inline constexpr int PS_NULL = 5;
// Stretch modes.
inline constexpr int COLORONCOLOR = 3;
inline constexpr int HALFTONE = 4;

struct pen {
    int style = PS_SOLID;
    int width = 1;
    colorref color = 0;
};

struct brush {
    bool hollow = false;
    colorref color = rgb(255, 255, 255);
};

// The colour of a system colour index (COLOR_WINDOW white, COLOR_BTNFACE grey).
colorref get_sys_color(int index);

class dc {
public:
    // Clip: surface coordinates; null clips to the surface only.
    explicit dc(surface& target, point origin = {}, const region* clip = nullptr);

    surface& target() { return *target_; }
    point origin() const { return origin_; }
    // Surface coordinates; intersected with the surface.
    void set_clip(const region& clip);
    const region& clip() const { return clip_; }

    colorref set_text_color(colorref c);
    colorref text_color() const { return text_color_; }
    // Text alpha for translucent text (255 by default).
    void set_text_alpha(uint8_t a) { text_alpha_ = a; }
    int set_bk_mode(int mode);
    colorref set_bk_color(colorref c);
    std::shared_ptr<const font> select_font(std::shared_ptr<const font> f);
    const std::shared_ptr<const font>& current_font() const { return font_; }
    pen select_pen(const pen& p);
    brush select_brush(const brush& b);
    int set_stretch_blt_mode(int mode);

    // Opaque fill (the area's alpha becomes 255); right/bottom exclusive.
    void fill_rect(const rect& r, colorref c);
    // Source-over fill with a non-premultiplied colour 0xAARRGGBB.
    void fill_rect_argb(const rect& r, uint32_t color);
    // Outline with the pen (centred on the edges), inside with the brush.
    void rectangle(const rect& r);
    // The same with corners rounded by ellipses of the given size.
    void round_rect(const rect& r, int ellipse_width, int ellipse_height);
    void move_to(int32_t x, int32_t y);
    // Draws from the current position to (x, y), excluding the end point.
    void line_to(int32_t x, int32_t y);

    // Copies pixels (alpha included).
    bool bit_blt(int32_t x, int32_t y, int32_t w, int32_t h, const surface& src, int32_t sx, int32_t sy);
    // Scales a source rectangle into a destination one (nearest pixel, or
    // bilinear under HALFTONE).
    bool stretch_blt(int32_t x, int32_t y, int32_t w, int32_t h, const surface& src, int32_t sx, int32_t sy,
                     int32_t sw, int32_t sh);
    // Blends a (scaled) source over the destination: with `source_alpha` the
    // source is premultiplied and its alpha counts, times `constant_alpha`.
    bool alpha_blend(int32_t x, int32_t y, int32_t w, int32_t h, const surface& src, int32_t sx, int32_t sy,
                     int32_t sw, int32_t sh, uint8_t constant_alpha, bool source_alpha);

    // Text with the current font; (x, y) is the top-left corner of the text cell.
    bool text_out(int32_t x, int32_t y, std::u16string_view text);
    size text_extent(std::u16string_view text) const;

private:
    void fill_device(const rect& device_rect, uint32_t value, bool blend);
    void stroke_rect(const rect& r);

    surface* target_;
    point origin_;
    region clip_;
    colorref text_color_ = 0;
    uint8_t text_alpha_ = 255;
    int bk_mode_ = OPAQUE;
    colorref bk_color_ = rgb(255, 255, 255);
    std::shared_ptr<const font> font_;
    pen pen_;
    brush brush_;
    int stretch_mode_ = COLORONCOLOR;
    point pos_;
};

}  // namespace compat::win
