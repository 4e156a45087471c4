// Drawing shared by the installer window's windowless controls: the colour
// palette (1 to 90), the ten fonts, pens of palette colours, the markup text
// renderer and a few primitives. Everything draws into the window layer's
// device contexts (software surfaces), so it runs headless.
//
// UI thread only: the caches are filled once and never released.
#pragma once

#include "compat/window/dc.h"
#include "compat/window/region.h"
#include "compat/window/surface.h"
#include "compat/window/text.h"
#include "compat/window/types.h"

#include <cstdint>
#include <memory>
#include <string_view>

// Text-format flags (the drawing routines and the controls' alignment).
namespace gl_text_format {
inline constexpr uint32_t center = 0x01;
inline constexpr uint32_t right = 0x02;
inline constexpr uint32_t vcenter = 0x04;
inline constexpr uint32_t word_break = 0x10;
inline constexpr uint32_t single_line = 0x20;
inline constexpr uint32_t measure_only = 0x400;
inline constexpr uint32_t no_prefix = 0x800;
inline constexpr uint32_t end_ellipsis = 0x8000;
}  // namespace gl_text_format

// A palette index given as background colour that means "no background".
inline constexpr int kNoBackgroundColour = 92;
inline constexpr int kPaletteSize = 90;
inline constexpr int kFontCount = 10;

struct GLFontMetrics {
    int32_t height = 0;  // character cell height
    int32_t externalLeading = 0;
    int32_t descent = 0;
    int32_t maxCharWidth = 0;
};

// Fills the font descriptions and the palette; later calls change nothing.
void InitDrawResources();
// Palette colour (0x00BBGGRR); 0 outside 1..90.
compat::win::colorref PaletteColour(int index);
// The font of an index (1..10), created on first use; null outside.
std::shared_ptr<const compat::win::font> GetFont(int index);
compat::win::font_desc GetFontDescription(int index);
// Metrics of a font, measured on first use; zeros outside 1..10.
GLFontMetrics GetFontMetrics(int index);
// A 1-pixel solid pen of a palette colour.
compat::win::pen GetPalettePen(int index);

// Draws `text` with its inline tags into `rect`, or with measure_only
// measures it (`dc` may then be null) and answers the extent in `rect`.
void DrawFormattedText(compat::win::dc* dc, compat::win::rect& rect, std::u16string_view text, int textColour,
                       int backColour, uint32_t format, int font);

void FillRectColour(compat::win::dc& dc, const compat::win::rect& rect, int paletteIndex);
void DrawRoundRect(compat::win::dc& dc, const compat::win::rect& rect, int cornerWidth, int cornerHeight,
                   compat::win::colorref fillColour, compat::win::colorref penColour);

// The rectangle one pixel smaller on every side (InflateRect by -1, -1).
inline void ShrinkRect(compat::win::rect& rect) {
    rect = {rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1};
}

// The device context's clip narrowed to a rectangle (window coordinates) for
// one scope: RestoreClip, or the end of the scope, selects the saved clip
// region back.
class GLClipScope {
public:
    GLClipScope(compat::win::dc& dc, const compat::win::rect& rect);
    ~GLClipScope() { RestoreClip(); }
    GLClipScope(const GLClipScope&) = delete;
    GLClipScope& operator=(const GLClipScope&) = delete;
    void RestoreClip();

private:
    compat::win::dc* dc_;
    compat::win::region saved_;
};
// Copies the rectangle's size from the bitmap's top-left corner, unscaled.
void DrawBitmap(compat::win::dc& dc, const compat::win::surface& bitmap, const compat::win::rect& rect);
// Fills with a palette colour, then top and left edges with the light pen,
// bottom and right with the dark one (palette indexes).
void DrawFrame(compat::win::dc& dc, const compat::win::rect& rect, int lightPen, int darkPen, int fillIndex);
