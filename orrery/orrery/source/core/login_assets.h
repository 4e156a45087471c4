// The pre-rendered images of the login screens (prompts, glyph strips and
// messages), read from raw RGBA files beside the program in a 1280x720 or a
// 640x360 set, and where the login-screen source places typed digits on the
// prompts. One set per process (runtime slot 17); loaded and read by the
// login-screen source's thread.
//
// A raw file is a big-endian width and height (each non-zero, top bit clear,
// width x height x 4 within 32 bits) followed by the rows of 4-byte pixels.
//
// Index map for the login-screen source (whose layout names 11 screens and 24
// panels): screens 0-5 are prompts 0-5 and screens 7-10 prompts 6-9; panels
// 1-11 are messages 0-10 and panels 13-24 messages 11-22; screen 6 and panel
// 12 have no image.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orrery/orrery/source/core/memory_block.h"

namespace Orrery {

// The prompt for a login screen, -1 for none.
constexpr int LoginPromptForScreen(int screen) {
    if (screen >= 0 && screen <= 5) return screen;
    if (screen >= 7 && screen <= 10) return screen - 1;
    return -1;
}
// The message for a login panel, -1 for none.
constexpr int LoginMessageForPanel(int panel) {
    if (panel >= 1 && panel <= 11) return panel - 1;
    if (panel >= 13 && panel <= 24) return panel - 2;
    return -1;
}

class CHLLoginLayout {
public:
    static constexpr int kPromptCount = 10;
    static constexpr int kGlyphCount = 4;  // digits, grey digits, pairing-code characters, mixed-number digits
    static constexpr int kMessageCount = 23;

    struct Image {
        CHeapMem block{0};
        uint32_t width = 0;
        uint32_t height = 0;
    };

    CHLLoginLayout() = default;
    CHLLoginLayout(const CHLLoginLayout&) = delete;
    CHLLoginLayout& operator=(const CHLLoginLayout&) = delete;

    // Resolution 0: the 1280x720 set, 1: the 640x360 set, from the program's
    // folder. False on another resolution or at the first file that is
    // missing or malformed (images loaded before it stay).
    bool Load(int resolution);
    // The same from another folder.
    bool LoadFrom(const std::string& folder, int resolution);

    // Reads a raw image into `block` (resized to width x height x 4 bytes).
    static bool LoadRaw(const std::string& path, CHeapMem* block, uint32_t* width, uint32_t* height);

    // Prompts hold 3-byte pixels, rows padded to a multiple of 4 bytes.
    const Image& Prompt(int index) const { return prompts_[index]; }
    const Image& Glyph(int index) const { return glyphs_[index]; }
    const Image& Message(int index) const { return messages_[index]; }
    static uint64_t PromptStride(uint32_t width) { return ((uint64_t{width} * 24 + 31) / 32) * 4; }

    // Where an item of item_width x item_height goes on a prompt; (0, 0) for
    // a type the function does not serve.
    void PlaceText(int type, int32_t item_width, int32_t item_height, int32_t* x, int32_t* y) const;
    void PlaceDigits(int type, int32_t item_width, int32_t item_height, int32_t* x, int32_t* y) const;
    void PlaceCode(int type, int32_t item_width, int32_t item_height, int32_t* x, int32_t* y) const;
    // Column 0..4 of the pairing code on prompt 0; another index sets only y.
    void TopFraction(int index, int32_t* x, int32_t* y) const;
    void ErrorNumberPos(int32_t* x, int32_t* y) const;

private:
    bool LoadPrompt(const std::string& path, Image* image);
    int32_t CentredX(int index, int32_t item_width) const;
    int32_t Fraction(int index, double fraction, bool vertical, int32_t item_extent) const;

    std::array<Image, kPromptCount> prompts_;
    std::array<Image, kGlyphCount> glyphs_;
    std::array<Image, kMessageCount> messages_;
};

}  // namespace Orrery
