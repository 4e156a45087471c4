// The video rate controller on screen content, rate-control mode 2 (mode
// 1 in md_screen_rate_mode1_test.cpp, split so that each runs on its own):
// 10 s of a scripted 720p30 desktop (scrolling by rows and by lines, typing,
// a dragged window, a small video) coded by the screen-content decision at
// 0.5, 1 and 2 Mbit/s with frame skipping. While the desktop changes
// steadily (the two seconds of typing) the realised rate lies within 5 % of
// the target at 0.5 Mbit/s and within 15 % at 1 and 2 Mbit/s. Over the whole
// clip it lies further above: the controller remembers a picture's bits for
// one second, and what a burst (the first intra picture of a text page takes
// about 17 of its budgets at 0.5 Mbit/s, a scroll by whole lines several)
// has not paid back by then is not paid back. The steady phase codes above
// the target at the higher rates as the 720p testsrc2 clip does. The test
// bounds both overshoots as measured; the 1 Mbit/s stream decodes in ffmpeg
// to exactly the reconstruction, picture by picture.
//
// Measured (mode 1 / mode 2): while typing +6 / +6 %, +11 / +11 %,
// +10 / +15 %; over the clip +50 / +55 %, +24 / +25 %, +12 / +13 %.
#include <gtest/gtest.h>

#include "tests/codec/enc_core/screen_rate_support.h"

namespace {

TEST(ScreenContentRate, Mode2MeetsItsTargetWhileTheDesktopChangesSteadily) { screen_rate::ExpectRatesOfMode(2); }

}  // namespace
