/*
 * Turns UTF-16 text into measured widths and glyph coverage using FreeType and the DejaVu fonts. A
 * font is made by choosing a file, opening a face and fixing its size and line metrics. Measuring
 * and rendering then walk the text one code point at a time and take glyphs from a shared per-font
 * cache, which loads each on first use. Both add up advances in 26.6 fixed point (64 units per
 * pixel) and hold the font's mutex throughout.
 */
#include "compat/window/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace compat::win {

namespace {

constexpr const char* font_folder = "/usr/share/fonts/truetype/dejavu/";

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Next code point of UTF-16 text; unpaired surrogates give U+FFFD.
uint32_t next_code_point(std::u16string_view text, size_t& i) {
    // The caller must ensure i is inside the text. A pair advances i by two: D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
    uint32_t c = text[i++];
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            uint32_t low = text[i++];
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        // Only the lead unit has been consumed, so the unit after it is decoded on its own next
        // time.
        return 0xFFFD;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return 0xFFFD;
    return c;
}

}  // namespace

// Picks a family by substring, then adds the style: "Courier New" at weight 700 in italic gives
// DejaVuSansMono-BoldOblique.ttf. If that file can't be read, plain DejaVuSans is tried, and an
// empty string means neither is readable.
std::string font_file_for(std::string_view face, int32_t weight, bool italic) {
    std::string f = lower(face);
    bool bold = weight >= 600;
    std::string name;
    if (f.find("mono") != std::string::npos || f.find("consolas") != std::string::npos ||
        f.find("courier") != std::string::npos) {
        name = std::string("DejaVuSansMono") + (bold || italic ? "-" : "") + (bold ? "Bold" : "") +
               (italic ? "Oblique" : "");
    } else if (f.find("serif") != std::string::npos || f.find("times") != std::string::npos ||
               f.find("georgia") != std::string::npos) {
        name = std::string("DejaVuSerif") + (bold || italic ? "-" : "") + (bold ? "Bold" : "") +
               (italic ? "Italic" : "");
    } else {
        name = std::string("DejaVuSans") + (bold || italic ? "-" : "") + (bold ? "Bold" : "") +
               (italic ? "Oblique" : "");
    }
    std::string path = std::string(font_folder) + name + ".ttf";
    if (::access(path.c_str(), R_OK) == 0) return path;
    std::string plain = std::string(font_folder) + "DejaVuSans.ttf";
    if (::access(plain.c_str(), R_OK) == 0) return plain;
    return {};
}

struct font::impl {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    bool mono = false;
    int32_t ascent = 0;
    int32_t descent = 0;

    struct glyph {
        int32_t left = 0;
        int32_t top = 0;
        int32_t w = 0;
        int32_t h = 0;
        FT_Pos advance = 0;  // 26.6
        std::vector<uint8_t> coverage;
    };
    std::mutex mutex;  // FreeType faces are not thread-safe
    std::unordered_map<uint32_t, glyph> cache;

    ~impl() {
        // The face belongs to the library, so it has to be released first. The null checks let a
        // half-built font be destroyed when create fails midway.
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }

    // With mutex held.
    const glyph& get(uint32_t cp) {
        auto it = cache.find(cp);
        if (it != cache.end()) return it->second;
        // If loading or rendering fails, this blank glyph with zero advance is cached as it is, so
        // the character draws nothing and is not tried again.
        glyph g;
        FT_Int32 load = FT_LOAD_DEFAULT | (mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
        if (FT_Load_Char(face, cp, load) == 0 &&
            FT_Render_Glyph(face->glyph, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) == 0) {
            FT_GlyphSlot slot = face->glyph;
            const FT_Bitmap& bm = slot->bitmap;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.w = static_cast<int32_t>(bm.width);
            g.h = static_cast<int32_t>(bm.rows);
            g.advance = slot->advance.x;
            g.coverage.assign(static_cast<size_t>(g.w) * static_cast<size_t>(g.h), 0);
            for (int32_t y = 0; y < g.h; ++y) {
                // Pitch is the byte distance between rows and can differ from the width, so rows
                // are located by pitch and packed tightly into coverage.
                const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
                uint8_t* dst = g.coverage.data() + static_cast<size_t>(y) * static_cast<size_t>(g.w);
                for (int32_t x = 0; x < g.w; ++x) {
                    if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                        // Mono bitmaps hold eight pixels per byte, leftmost in the high bit: x =
                        // 10 reads byte 1 with mask 0x20.
                        dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                    } else {
                        dst[x] = src[x];
                    }
                }
            }
        }
        // References to unordered_map elements survive rehashing, so a returned glyph stays valid
        // as the cache grows.
        return cache.emplace(cp, std::move(g)).first->second;
    }
};

font::font(const font_desc& desc) : desc_(desc), impl_(std::make_unique<impl>()) {}
font::~font() = default;

std::shared_ptr<font> font::create(const font_desc& desc) {
    std::string file = font_file_for(desc.face, desc.weight, desc.italic);
    if (file.empty()) return nullptr;
    std::shared_ptr<font> f(new font(desc));
    f->file_ = file;
    impl& d = *f->impl_;
    if (FT_Init_FreeType(&d.lib) != 0) return nullptr;
    if (FT_New_Face(d.lib, file.c_str(), 0, &d.face) != 0) return nullptr;
    d.mono = desc.quality == NONANTIALIASED_QUALITY;
    int32_t h = desc.height == 0 ? 16 : desc.height;
    // A negative height gives the em size in pixels directly, while a positive one is the full
    // cell from ascender to descender.
    if (h < 0) {
        if (FT_Set_Pixel_Sizes(d.face, 0, static_cast<FT_UInt>(std::min(-h, 4096))) != 0) return nullptr;
    } else {
        // A cell height: the em is the part of it the face gives to one em.
        FT_Long span = d.face->ascender - d.face->descender;
        if (span <= 0) span = d.face->units_per_EM;
        // With 1000 units per em and a span of 1250, a height of 20 gives 20 * 64 * 1000 / 1250 =
        // 1024, an em of 16 pixels.
        FT_F26Dot6 em = static_cast<FT_F26Dot6>(std::min(h, 4096)) * 64 * d.face->units_per_EM / span;
        // At 72 dpi a point equals a pixel, so the 26.6 value is used unscaled.
        if (FT_Set_Char_Size(d.face, 0, em, 72, 72) != 0) return nullptr;
    }
    // Adding 63 before the shift rounds up to whole pixels: 833 (just over 13) becomes 14.
    d.ascent = static_cast<int32_t>((d.face->size->metrics.ascender + 63) >> 6);
    d.descent = static_cast<int32_t>((-d.face->size->metrics.descender + 63) >> 6);
    return f;
}

text_metrics font::metrics() const {
    return {impl_->ascent, impl_->descent, impl_->ascent + impl_->descent};
}

size font::measure(std::u16string_view text) const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    FT_Pos pen = 0;
    for (size_t i = 0; i < text.size();) pen += impl_->get(next_code_point(text, i)).advance;
    // Rounding happens once, on the sum: three advances of 7.5 pixels give 23, not 24.
    return {static_cast<int32_t>((pen + 32) >> 6), impl_->ascent + impl_->descent};
}

void font::render(std::u16string_view text, int32_t x, int32_t y, const coverage_sink& sink) const {
    std::lock_guard<std::mutex> lk(impl_->mutex);
    FT_Pos pen = 0;
    // The given y is the top of the line, and glyph tops are measured upward from the baseline.
    int32_t baseline = y + impl_->ascent;
    for (size_t i = 0; i < text.size();) {
        const impl::glyph& g = impl_->get(next_code_point(text, i));
        if (g.w > 0 && g.h > 0) {
            int32_t gx = x + static_cast<int32_t>((pen + 32) >> 6) + g.left;
            // The sink runs with the mutex held, so it must not measure or render with this same
            // font.
            sink(gx, baseline - g.top, g.w, g.h, g.coverage.data(), g.w);
        }
        pen += g.advance;
    }
}

}  // namespace compat::win
