// libFuzzer target for the installer window's markup text and control
// attributes: drawing never touches a pixel outside its rectangle, measuring
// answers a sane extent, and attribute texts are never read past their end.
// Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compat/window/dc.h"
#include "compat/window/surface.h"
#include "installer/std_string.h"
#include "installer/ui_controls.h"
#include "installer/ui_draw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace win = compat::win;
    if (size < 2) return 0;
    // First byte: text format; second: font; the rest: text (or "name\0value").
    static constexpr uint32_t kFormats[] = {0x20, 0x25, 0x24, 0x10, 0x22, 0x8020, 0x820, 0x8010};
    const uint32_t format = kFormats[data[0] % 8];
    const int font = data[1] % 12;  // 0 and 11 lie outside the table
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::u16string text = FromUtf8(rest.substr(0, 2048));

    win::rect measured{0, 0, 200, 60};
    DrawFormattedText(nullptr, measured, text, 90, kNoBackgroundColour, format | gl_text_format::measure_only, font);
    if (measured.left != 0 || measured.top != 0 || measured.bottom < 2) std::abort();

    win::surface pixels(64, 32);
    const uint32_t blank = win::pixel_of(0x00123456);
    pixels.fill(blank);
    win::dc dc(pixels);
    win::rect box{8, 4, 56, 28};
    DrawFormattedText(&dc, box, text, 90, data[0] & 1 ? 89 : kNoBackgroundColour, format, font);
    for (int32_t y = 0; y < 32; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            const bool inside = x >= 8 && x < 56 && y >= 4 && y < 28;
            if (!inside && pixels.pixel(x, y) != blank) std::abort();
        }
    }

    // Attributes: "name\0value" on every control class.
    const size_t nul = rest.find('\0');
    if (nul != std::string_view::npos) {
        const std::u16string name = FromUtf8(rest.substr(0, nul));
        const std::u16string value = FromUtf8(rest.substr(nul + 1, 256));
        for (const char16_t* cls : {u"Button", u"Label", u"ProgressBar"}) {
            auto control = CreateControl(cls);
            control->SetAttribute(name, value);
            control->DoPaint(dc, pixels.bounds());
        }
        CGLContainerUI box2;
        box2.SetAttribute(name, value);
    }
    return 0;
}
