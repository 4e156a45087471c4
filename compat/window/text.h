// Fonts and text: FreeType over the DejaVu fonts, which stand in for the
// system's UI faces ("Segoe UI", "Tahoma", "Arial" -> DejaVu Sans, and so on).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "compat/window/types.h"

namespace compat::win {

// Font weights and qualities.
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;
inline constexpr uint8_t DEFAULT_QUALITY = 0;
inline constexpr uint8_t NONANTIALIASED_QUALITY = 3;
inline constexpr uint8_t ANTIALIASED_QUALITY = 4;
inline constexpr uint8_t CLEARTYPE_QUALITY = 5;

struct font_desc {
    // < 0: character height in pixels (the em size); > 0: cell height
    // (ascent + descent); 0: a cell height of 16.
    int32_t height = 0;
    int32_t weight = FW_NORMAL;
    bool italic = false;
    std::string face = "Segoe UI";
    uint8_t quality = DEFAULT_QUALITY;  // NONANTIALIASED_QUALITY draws without smoothing
};

struct text_metrics {
    int32_t ascent = 0;
    int32_t descent = 0;
    int32_t height = 0;  // ascent + descent
};

// Glyph coverage handed to a drawer: w x h bytes of 0..255 at (x, y).
using coverage_sink = std::function<void(int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t* coverage,
                                         int32_t pitch)>;

class font {
public:
    // Null when no font file for the face can be opened.
    static std::shared_ptr<font> create(const font_desc& desc);
    ~font();
    font(const font&) = delete;
    font& operator=(const font&) = delete;

    const font_desc& desc() const { return desc_; }
    const std::string& file() const { return file_; }
    text_metrics metrics() const;
    // Advance width and cell height of a text (UTF-16).
    size measure(std::u16string_view text) const;
    // Hands the coverage of each glyph to `sink`, the cell's top-left at (x, y).
    void render(std::u16string_view text, int32_t x, int32_t y, const coverage_sink& sink) const;

private:
    struct impl;
    explicit font(const font_desc& desc);
    font_desc desc_;
    std::string file_;
    std::unique_ptr<impl> impl_;
};

// The font file that stands in for a face at a weight and slant ("" if none).
std::string font_file_for(std::string_view face, int32_t weight, bool italic);

}  // namespace compat::win
