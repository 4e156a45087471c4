/*
 * Draws the installer's text, frames and bitmaps from a numbered palette and a numbered set of
 * fonts. Both tables live in one static object, filled on first use; font objects and their
 * metrics are added as they are asked for. DrawFormattedText lays out text with small tags for
 * colour, font, indent and paragraphs, and the same loop serves both measuring and drawing.
 * Helpers that change the pen, brush or clip put the previous one back, or keep it for a later
 * restore. The static tables have no lock, so the calls belong on one thread.
 */
#include "installer/ui_draw.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace win = compat::win;

namespace {

// Palette and font numbers start at 1, so each array has one extra slot and slot 0 stays unused.
// `filled` covers the palette and the descriptions; `measured` tells per font whether its metrics
// were looked up.
struct DrawTables {
    bool filled = false;
    std::array<win::colorref, kPaletteSize + 1> palette{};
    std::array<win::font_desc, kFontCount + 1> fonts{};
    std::array<std::shared_ptr<const win::font>, kFontCount + 1> fontObjects{};
    std::array<bool, kFontCount + 1> measured{};
    std::array<GLFontMetrics, kFontCount + 1> metrics{};
};

DrawTables& Tables() {
    static DrawTables tables;
    return tables;
}

// Each row sets an inclusive range of numbers to one 0x00BBGGRR value: {32, 34, 0x302222} sets 32,
// 33 and 34 to red 0x22, green 0x22, blue 0x30.
void FillPalette(std::array<win::colorref, kPaletteSize + 1>& p) {
    struct Row {
        int first;
        int last;
        win::colorref value;
    };
    static constexpr Row kRows[] = {
        {1, 1, 0xEBEFEF},   {3, 3, 0xEEEEEE},   {5, 5, 0x506060},   {12, 12, 0xFFFBFF}, {14, 15, 0xFFFBFF},
        {16, 16, 0xB5A694}, {20, 20, 0xD5D9E5}, {21, 21, 0xC8C8C8}, {22, 22, 0xB7B8B8}, {23, 23, 0xEEEEEE},
        {24, 24, 0x748583}, {25, 25, 0x90A09F}, {26, 26, 0x666666}, {29, 29, 0xFCFAFA}, {30, 30, 0xF8F8F8},
        {31, 31, 0xE3D7D7}, {32, 34, 0x302222}, {35, 35, 0xCCCCCC}, {36, 37, 0xBD9E7B}, {38, 38, 0xCCCCCC},
        {39, 39, 0x8C8C8C}, {40, 40, 0xFFFFFF}, {41, 41, 0xE7C3AD}, {42, 43, 0xFFFFFF}, {44, 44, 0xFFF5E9},
        {45, 45, 0xF6F2F2}, {46, 46, 0xFFFFFF}, {47, 48, 0xBD9E7B}, {49, 49, 0xCCCCCC}, {52, 52, 0xCCCCCC},
        {54, 54, 0xAC8872}, {55, 56, 0x9C7964}, {57, 57, 0x886550}, {58, 61, 0x7A3700}, {62, 62, 0xFFFFFF},
        {63, 65, 0xFFFBFF}, {67, 68, 0xAAA6A7}, {69, 69, 0xAC8872}, {70, 70, 0xFFFFFF}, {71, 71, 0xE7C0AB},
        {72, 72, 0x7A3700}, {73, 73, 0xD7E7E9}, {74, 74, 0xC9DBDA}, {75, 75, 0xB1C1C5}, {77, 77, 0xFFF3E6},
        {78, 79, 0xC69E8C}, {80, 80, 0x6E4141}, {81, 82, 0x7B7272}, {84, 84, 0xCCFFFF}, {85, 85, 0xCCCCFF},
        {86, 86, 0xCCFFCC}, {87, 87, 0x779291}, {88, 88, 0xB3C4C3}, {89, 89, 0xFFFFFF}, {90, 90, 0x302222},
    };
    // Numbers without a row, such as 2, stay 0, which is black.
    p.fill(0);
    for (const Row& row : kRows) {
        for (int i = row.first; i <= row.last; ++i) p[static_cast<size_t>(i)] = row.value;
    }
}

void FillFonts(std::array<win::font_desc, kFontCount + 1>& fonts) {
    // The default GUI font's description with the product's face.
    win::font_desc base;
    base.face = "Segoe UI";
    base.weight = win::FW_NORMAL;
    struct Row {
        int32_t height;
        bool bold;
    };
    static constexpr Row kRows[kFontCount] = {{-14, false}, {-14, true},  {-14, false}, {0, false},  {-13, false},
                                              {-20, true},  {-24, true},  {-18, false}, {-16, false}, {-13, false}};
    // Row i - 1 describes font i, so font 7 is the bold one of height -24. In GDI a negative
    // height asks for a character height rather than a cell height.
    for (int i = 1; i <= kFontCount; ++i) {
        win::font_desc d = base;
        d.height = kRows[i - 1].height;
        if (kRows[i - 1].bold) d.weight = base.weight + win::FW_BOLD;
        fonts[static_cast<size_t>(i)] = d;
    }
    // Font 4: the all-zero description, the system's default choice.
    fonts[4] = win::font_desc{};
    // Slot 4 is overwritten after the loop, which has filled it like the others. A weight of 0
    // leaves the choice to GDI.
    fonts[4].weight = 0;
    // Font 5 is underlined; the layer's fonts carry no underline, so the
    // renderer draws it (see DrawRun).
}

bool IsUnderlined(int font) { return font == 5; }

// Every table access goes through this 1-based test or a fixed loop, so 0 and negative numbers
// don't reach the cast to size_t.
bool InRange(int index, int last) { return index >= 1 && index <= last; }

bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The -1 lets the colour tag reject a malformed "#RRGGBB".
int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A decimal number at `i` (digits only, bounded); `i` moves past it.
int ReadDecimal(std::u16string_view text, size_t& i) {
    int64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        // Stops adding at seven digits, so the result is at most 9999999, while longer numbers are
        // still skipped whole. No digits give 0.
        if (value < 1000000) value = value * 10 + (text[i] - u'0');
        ++i;
    }
    return static_cast<int>(value);
}

// The text without its "%{digits}" tokens.
std::u16string StripPlaceholders(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] == u'{') {
            size_t j = i + 2;
            while (j < text.size() && IsDigit(text[j])) ++j;
            // At least one digit is needed: "Step %{1} of 3" becomes "Step  of 3", while "%{}" and
            // "%{a}" stay as text.
            if (j > i + 2 && j < text.size() && text[j] == u'}') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// "<" + lower-case letter + blank or ">".
bool StartsTag(std::u16string_view t, size_t i) {
    // "<b>" and "<c 12>" are tags; "<B>" and "<br>" are drawn as plain text.
    return i + 2 < t.size() && t[i] == u'<' && IsLower(t[i + 1]) && (t[i + 2] == u' ' || t[i + 2] == u'>');
}
// "</" + one more character.
bool StartsEndTag(std::u16string_view t, size_t i) { return i + 2 < t.size() && t[i] == u'<' && t[i + 1] == u'/'; }

size_t AfterNextClose(std::u16string_view t, size_t i) {
    // A tag that is never closed swallows the rest of the text.
    const size_t close = t.find(u'>', i);
    return close == std::u16string_view::npos ? t.size() : close + 1;
}

int32_t TextWidth(int font, std::u16string_view text) {
    const auto f = GetFont(font);
    // An unknown font number gives a width of 0, matching Draw, which draws nothing for it.
    return f ? f->measure(text).cx : 0;
}

// Holds the colour and font that tags switch while the text is laid out. Its drawing calls do
// nothing when measuring, so the layout loop needs no separate path for the two modes.
class Renderer {
public:
    Renderer(win::dc* dc, bool measure, win::colorref defaultColour, int font)
        : dc_(dc), measure_(measure), defaultColour_(defaultColour), colour_(defaultColour), font_(font) {}

    void Draw(int32_t x, int32_t y, std::u16string_view text) {
        if (measure_ || dc_ == nullptr || text.empty()) return;
        const auto f = GetFont(font_);
        if (!f) return;
        dc_->select_font(f);
        dc_->set_text_color(colour_);
        dc_->set_bk_mode(win::TRANSPARENT);
        dc_->text_out(x, y, text);
        if (IsUnderlined(font_)) {
            const GLFontMetrics m = GetFontMetrics(font_);
            const int32_t w = f->measure(text).cx;
            // A line one pixel high, just under the baseline: with a height of 17 and a descent of
            // 4 it covers y + 14.
            dc_->fill_rect({x, y + m.height - m.descent + 1, x + w, y + m.height - m.descent + 2}, colour_);
        }
    }
    void Line(int32_t x0, int32_t x1, int32_t y, win::colorref c) {
        if (measure_ || dc_ == nullptr || x1 <= x0) return;
        dc_->fill_rect({x0, y, x1, y + 1}, c);
    }

    win::colorref DefaultColour() const { return defaultColour_; }

private:
    win::dc* dc_;
    bool measure_;
    win::colorref defaultColour_;

public:
    win::colorref colour_;
    int font_;
};

}  // namespace

// Cheap to repeat, so the getters call it themselves and no caller has to run it first. Fonts are
// only described here; GetFont creates them.
void InitDrawResources() {
    DrawTables& t = Tables();
    if (t.filled) return;
    FillPalette(t.palette);
    FillFonts(t.fonts);
    t.filled = true;
}

win::colorref PaletteColour(int index) {
    // A number outside the palette gives black, not an error.
    if (!InRange(index, kPaletteSize)) return 0;
    InitDrawResources();
    return Tables().palette[static_cast<size_t>(index)];
}

win::font_desc GetFontDescription(int index) {
    if (!InRange(index, kFontCount)) return {};
    InitDrawResources();
    return Tables().fonts[static_cast<size_t>(index)];
}

std::shared_ptr<const win::font> GetFont(int index) {
    if (!InRange(index, kFontCount)) return nullptr;
    InitDrawResources();
    // The reference into the table makes the line below keep the new font for later calls. If
    // creation gives nothing, the slot stays empty and the next call tries again.
    auto& slot = Tables().fontObjects[static_cast<size_t>(index)];
    if (!slot) slot = win::font::create(Tables().fonts[static_cast<size_t>(index)]);
    return slot;
}

GLFontMetrics GetFontMetrics(int index) {
    if (!InRange(index, kFontCount)) return {};
    DrawTables& t = Tables();
    const auto i = static_cast<size_t>(index);
    if (!t.measured[i]) {
        const auto f = GetFont(index);
        if (f) {
            const win::text_metrics m = f->metrics();
            t.metrics[i].height = m.height;
            t.metrics[i].descent = m.descent;
            t.metrics[i].externalLeading = 0;
            // The wider of "W" and "M" stands for the widest character; the run loop of
            // DrawFormattedText uses it to put off real measuring.
            t.metrics[i].maxCharWidth = std::max(f->measure(u"W").cx, f->measure(u"M").cx);
        }
        // Set even when no font was available, so the zero metrics are kept and not looked up
        // again.
        t.measured[i] = true;
    }
    return t.metrics[i];
}

win::pen GetPalettePen(int index) {
    win::pen p;
    p.style = win::PS_SOLID;
    p.width = 1;
    p.color = PaletteColour(index);
    return p;
}

void FillRectColour(win::dc& dc, const win::rect& rect, int paletteIndex) {
    dc.fill_rect(rect, PaletteColour(paletteIndex));
}

void DrawRoundRect(win::dc& dc, const win::rect& rect, int cornerWidth, int cornerHeight, win::colorref fillColour,
                   win::colorref penColour) {
    // Selecting hands back the previous pen and brush, which are selected again at the end so the
    // caller's drawing isn't affected.
    const win::pen previousPen = dc.select_pen(win::pen{win::PS_SOLID, 1, penColour});
    const win::brush previousBrush = dc.select_brush(win::brush{false, fillColour});
    dc.round_rect(rect, cornerWidth, cornerHeight);
    dc.select_pen(previousPen);
    dc.select_brush(previousBrush);
}

GLClipScope::GLClipScope(win::dc& dc, const win::rect& rect) : dc_(&dc), saved_(dc.clip()) {
    win::region clip = saved_;
    // The clip is kept in device coordinates, so the rectangle is shifted by the origin first.
    // Intersecting with the current clip means nested scopes can narrow the area but not widen it.
    clip.intersect(rect.offset(dc.origin().x, dc.origin().y));
    dc.set_clip(clip);
}

void GLClipScope::RestoreClip() {
    if (dc_ == nullptr) return;
    dc_->set_clip(saved_);
    // Clearing the pointer makes a second restore do nothing, so it can't undo a clip set in
    // between.
    dc_ = nullptr;
}

void DrawBitmap(win::dc& dc, const win::surface& bitmap, const win::rect& rect) {
    // Copies from the bitmap's top left corner without scaling; the rectangle limits how much is
    // copied.
    dc.bit_blt(rect.left, rect.top, rect.width(), rect.height(), bitmap, 0, 0);
}

void DrawFrame(win::dc& dc, const win::rect& rect, int lightPen, int darkPen, int fillIndex) {
    // Without this the edge lines would be drawn outside a rectangle that has no area.
    if (rect.empty()) return;
    FillRectColour(dc, rect, fillIndex);
    const win::colorref light = PaletteColour(lightPen);
    const win::colorref dark = PaletteColour(darkPen);
    dc.fill_rect({rect.left, rect.top, rect.right, rect.top + 1}, light);
    dc.fill_rect({rect.left, rect.top, rect.left + 1, rect.bottom}, light);
    // The dark edges come last, so the top right and bottom left corner pixels are dark.
    dc.fill_rect({rect.left, rect.bottom - 1, rect.right, rect.bottom}, dark);
    dc.fill_rect({rect.right - 1, rect.top, rect.right, rect.bottom}, dark);
}

// The rectangle is input and output. Measuring replaces its right and bottom with the text's
// extent and needs no dc; aligned single-line drawing moves it to where the text goes. An empty
// rectangle returns at once and stays unchanged. Text is taken piece by piece as line end, tag,
// "&", blank or run, with x and y as the pen position.
void DrawFormattedText(win::dc* dc, win::rect& rect, std::u16string_view source, int textColour, int backColour,
                       uint32_t format, int font) {
    namespace tf = gl_text_format;
    if (rect.empty()) return;
    const bool measure = (format & tf::measure_only) != 0;
    if (!measure && dc == nullptr) return;
    InitDrawResources();

    // Drawing stays inside the rectangle; the caller's clip comes back at the end.
    std::optional<win::region> previousClip;
    if (!measure) {
        // Saved and narrowed before alignment moves the rectangle, so drawing stays within the
        // area the caller passed.
        previousClip = dc->clip();
        win::region clip = dc->clip();
        clip.intersect(rect.offset(dc->origin().x, dc->origin().y));
        dc->set_clip(clip);
    }

    const std::u16string text = StripPlaceholders(source);
    const std::u16string_view t = text;
    const bool singleLine = (format & tf::single_line) != 0;
    Renderer r(dc, measure, PaletteColour(textColour), font);

    if (singleLine && !measure && (format & (tf::center | tf::right | tf::vcenter)) != 0) {
        win::rect extent{0, 0, 9999, 100};
        // The nested call only measures, so it doesn't come back to this branch and the recursion
        // ends after one level.
        DrawFormattedText(nullptr, extent, t, textColour, kNoBackgroundColour, tf::measure_only | tf::single_line, 1);
        const int32_t textWidth = extent.width();
        const int32_t textHeight = extent.height();
        if ((format & tf::vcenter) != 0) {
            // With a top of 10, a height of 40 and a text height of 20, the new top is 10 + 20 -
            // 10 = 20 and the bottom 40.
            rect.top = rect.top + rect.height() / 2 - textHeight / 2;
            rect.bottom = rect.top + textHeight;
        }
        // Shifts the whole rectangle and keeps its width: 0..100 with a text of 40 becomes
        // 30..130.
        if ((format & tf::center) != 0) rect = rect.offset(rect.width() / 2 - textWidth / 2, 0);
        if ((format & tf::right) != 0) rect.left = rect.right - textWidth;
    }
    // Filled after alignment, so the background lies behind the moved rectangle.
    if (backColour != kNoBackgroundColour && !measure) FillRectColour(*dc, rect, backColour);

    const GLFontMetrics first = GetFontMetrics(1);
    int32_t x = rect.left;
    int32_t y = rect.top;
    int32_t lineHeight = first.height + first.externalLeading;
    int32_t indent = 0;
    // The line grows to the tallest font used in it and doesn't shrink when a smaller one follows.
    auto growLine = [&](int newFont) {
        const GLFontMetrics m = GetFontMetrics(newFont);
        lineHeight = std::max(lineHeight, m.height + m.externalLeading);
    };

    size_t i = 0;
    while (i < t.size() && t[i] != u'\0') {
        const char16_t c = t[i];
        // Lines end at a newline or once x has reached the right edge. Other code forces a break
        // by moving x to that edge. Single-line text stops here instead.
        if (c == u'\n' || x >= rect.right) {
            if (singleLine) break;
            if (c == u'\n') ++i;
            const GLFontMetrics m = GetFontMetrics(r.font_);
            x = rect.left + indent;
            // The step is the line height less the descent: 17 and 4 move the next line down by
            // 13.
            y += lineHeight - m.descent;
            lineHeight = m.height + m.externalLeading;
            // If the indent leaves no room, every new line would start at the edge and break again
            // without end.
            if (x >= rect.right) break;
            while (i < t.size() && t[i] == u' ') ++i;
            continue;
        }
        if (StartsTag(t, i)) {
            const char16_t letter = t[i + 1];
            size_t p = i + 2;
            switch (letter) {
            case u'a':
                // Links use their own colour and font 5, the underlined one.
                r.colour_ = PaletteColour(82);
                r.font_ = 5;
                growLine(5);
                break;
            case u'b':
                r.font_ = 2;
                growLine(2);
                break;
            case u'c':
                // Takes "<c #RRGGBB>" or "<c n>" with a palette number. A tag without a number
                // reads as 0 and so gives black.
                if (p < t.size() && t[p] == u' ') ++p;
                if (p < t.size() && t[p] == u'#') {
                    int v[6] = {};
                    bool ok = true;
                    for (int k = 0; k < 6 && ok; ++k) {
                        // The position is checked before the character is read. A missing or
                        // non-hex digit ends the loop, and the current colour stays.
                        v[k] = p + 1 + static_cast<size_t>(k) < t.size() ? HexValue(t[p + 1 + static_cast<size_t>(k)]) : -1;
                        ok = v[k] >= 0;
                    }
                    if (ok) {
                        // "#0E72ED" gives 0 * 16 + 14 = 14, 7 * 16 + 2 = 114 and 14 * 16 + 13 =
                        // 237 for red, green and blue.
                        r.colour_ = win::rgb(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                                             static_cast<uint8_t>(v[4] * 16 + v[5]));
                    }
                } else {
                    r.colour_ = PaletteColour(ReadDecimal(t, p));
                }
                break;
            case u'f': {
                if (p < t.size() && t[p] == u' ') ++p;
                const int f = ReadDecimal(t, p);
                // A number outside the font table is accepted, but the text after it has no width
                // and isn't drawn.
                r.font_ = f;
                growLine(f);
                break;
            }
            case u'h':
                // Draws a rule 5 pixels below the top of the line and sets the line height to 12.
                // It doesn't move x, so text after it without a break starts at the same place.
                r.Line(x, rect.right - indent, y + 5, PaletteColour(87));
                lineHeight = 12;
                break;
            case u'p': {
                // Moving x to the edge makes the next round break the line. The extra 5 is the gap
                // between paragraphs, and indent, font and colour go back to their defaults.
                x = rect.right;
                const GLFontMetrics m = GetFontMetrics(r.font_);
                lineHeight = std::max(lineHeight, m.height + m.externalLeading) + 5;
                indent = 0;
                r.font_ = 1;
                r.colour_ = r.DefaultColour();
                break;
            }
            case u'x':
                if (p < t.size() && t[p] == u' ') ++p;
                indent = ReadDecimal(t, p);
                // The indent applies to the lines that follow; the current line moves only if it
                // hasn't yet passed that position.
                if (x < rect.left + indent) x = rect.left + indent;
                break;
            default: break;
            }
            // The search starts just after the letter, which for "<b>" is the closing bracket
            // itself.
            i = AfterNextClose(t, i + 2);
            continue;
        }
        if (StartsEndTag(t, i)) {
            // Tags don't nest: an end tag returns to font 1 or the default colour, not to what was
            // in force before. Unknown end tags are skipped.
            switch (t[i + 2]) {
            case u'a':
                r.colour_ = r.DefaultColour();
                r.font_ = 1;
                break;
            case u'b':
            case u'f': r.font_ = 1; break;
            case u'c': r.colour_ = r.DefaultColour(); break;
            default: break;
            }
            i = AfterNextClose(t, i + 2);
            continue;
        }
        if (c == u'&') {
            if ((format & tf::no_prefix) != 0) {
                r.Draw(x, y, u"&");
                x += TextWidth(r.font_, u"&");
            } else {
                // The underscore is drawn without moving x, so the next character lands above it
                // and looks underlined. When measuring, the "&" adds no width.
                r.Draw(x, y, u"_");
            }
            ++i;
            continue;
        }
        // Only a blank where a run would begin comes here; blanks inside a run stay in it, where
        // word breaking looks for them.
        if (c == u' ') {
            r.Draw(x, y, u" ");
            x += TextWidth(r.font_, u" ");
            ++i;
            continue;
        }

        // A run up to the next NUL, line end, "&" or tag.
        size_t end = i;
        while (end < t.size() && t[end] != u'\0' && t[end] != u'\n' && t[end] != u'&' && !StartsTag(t, end) &&
               !StartsEndTag(t, end)) {
            ++end;
        }
        // Never empty: line ends, tags, "&" and blanks were handled above, so the run has at least
        // the current character.
        const std::u16string_view run = t.substr(i, end - i);
        const GLFontMetrics m = GetFontMetrics(r.font_);
        size_t length = run.size();
        bool reachedEdge = false;
        for (size_t k = 1; k <= run.size(); ++k) {
            const int64_t estimate = static_cast<int64_t>(k) * std::max(m.maxCharWidth, 1);
            // Skips measuring while even the widest characters would fit. With x at 0, the edge at
            // 200 and a width of 13, the first 15 characters (195) pass and measuring starts at 16
            // (208).
            if (x + estimate < rect.right) continue;
            if (x + TextWidth(r.font_, run.substr(0, k)) >= rect.right) {
                // Keeps the characters before the one that touches the edge; ending exactly on the
                // edge counts as touching it.
                length = k - 1;
                reachedEdge = true;
                break;
            }
        }
        bool ellipsis = false;
        if (reachedEdge) {
            const size_t lastBlank = run.substr(0, length).find_last_of(u' ');
            if ((format & tf::word_break) != 0 && lastBlank != std::u16string_view::npos) {
                // Breaks after the last blank that fits: if 12 characters of "Hello big world"
                // fit, the blank at index 9 gives a length of 10. Without a blank, the ellipsis or
                // a cut inside the word applies.
                length = lastBlank + 1;
            } else if ((format & tf::end_ellipsis) != 0 && length > 2) {
                // Gives up two characters to make room for the dots.
                length -= 2;
                ellipsis = true;
            }
            // A character wider than a whole line still moves the text on.
            if (length == 0 && x == rect.left + indent) length = 1;
        }
        const std::u16string_view part = run.substr(0, length);
        r.Draw(x, y, part);
        x += TextWidth(r.font_, part);
        // Placed at least 10 pixels before the right edge, so the dots aren't pushed out of the
        // rectangle.
        if (ellipsis) r.Draw(std::min(x, rect.right - 10), y, u"...");
        // Forces the line break in the next round, even if nothing was drawn; the rest of the run
        // is then laid out again on the new line.
        if (reachedEdge) x = std::max(x, rect.right);
        i += length;
    }

    if (measure) {
        rect.bottom = y + std::max(lineHeight, 0) + 2;
        rect.right = i < t.size() && t[i] != u'\0' ? x + 1 : x - 2;
    } else if (previousClip) {
        // Reached on every path that narrowed the clip, since the layout loop is left by break and
        // not by return.
        dc->set_clip(*previousClip);
    }
}
