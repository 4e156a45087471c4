/*
 * Finds a built-in text by its numeric id with a plain scan over a compile-time table. The views
 * point at string literals, so they stay valid for the life of the program and nobody frees them.
 */
#include "as/vantor/app/ui_strings.h"

#include <utility>

namespace {

// Each id stands here once; with a duplicate, the scan would answer the earlier entry.
constexpr std::pair<uint32_t, std::u16string_view> table[] = {
    {128, u"vantor"},
    {63003, u"Share iPad/iPhone"},
    {63004, u"dOvova/dOde Duzur failed to start because TCP port 7100 is in use. Close other applications and try again."},
    {63005, u"There is no sound. dOvova/dOde Duzur failed to initialize PC audio device. Select another audio device and try again."},
    {63006, u"dOvova/dOde Duzur failed due to rendering. Stop share and try again."},
    {63007, u"Please connect to the same network as this PC."},
    {63008, u"Screen Mirroring"},
    {63009, u"Mirroring"},
    {63010, u"Don't see it? Restart your device"},
    {63011, u"OOPS\u2026"},
    {63012, u"Content is not supported."},
    {63013, u"On your iPhone or iPad:"},
    {63014, u"Password"},
    {63015, u"Share iPhone/iPad/Mac Screen"},
    {63016, u"Connect to the same network as this room"},
    {63017, u"1.  Connect to Wi-Fi network"},
    {63018, u"2.  Tap"},
    {63019, u"3.  Choose"},
    {63020, u"4.  Password"},
    {63021, u"How to find it: swipe down from the top right corner of the screen"},
    {63022, u"On iOS 11 or earlier, swipe up from the bottom of the screen"},
};

}  // namespace

std::u16string_view program_string(uint32_t id) {
    // Zero is never a key, so it skips the scan and gives the same empty view as an unknown id.
    if (id == 0) return {};
    for (const auto& [key, text] : table)
        if (key == id) return text;
    return {};
}
