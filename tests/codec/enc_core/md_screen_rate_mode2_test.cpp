// The video rate controller on screen content, rate-control mode 2 (mode
// 1 in md_screen_rate_mode1_test.cpp, split so that each runs on its own):
// 10 s of a scripted 720p30 desktop (scrolling by rows and by lines, typing,
// a dragged window, a small video) coded by the screen-content decision at
// 0.5, 1 and 2 Mbit/s with frame skipping. While the desktop changes
// steadily (the two seconds of typing) the realised rate lies within 5 % of
// the target at 0.5 Mbit/s and within 15 % at 1 and 2 Mbit/s. Over the whole
// clip it still lies above the target: the controller carries what a burst
// took beyond its share on after the burst has left its one-second window
// and pays it back, but by at most a tenth of what the window allows, and
// the first intra picture of a text page takes about 17 budgets at
// 0.5 Mbit/s while the steady pictures at the QP ceiling (36) cost about
// their share, so at 0.5 and 1 Mbit/s the debt is not paid back within the
// ten seconds. The 1 Mbit/s stream decodes in ffmpeg to exactly the
// reconstruction, picture by picture.
//
// Measured (mode 1 / mode 2): while typing +0.2 / -0.2 %, +6 / +5 %,
// +3 / -2 %; over the clip +42 / +46 %, +20 / +21 %, +5 / +4 %.
#include <gtest/gtest.h>

#include "tests/codec/enc_core/screen_rate_support.h"

namespace {

TEST(ScreenContentRateMode2, Mode2MeetsItsTargetWhileTheDesktopChangesSteadily) { screen_rate::ExpectRatesOfMode(2); }

}  // namespace
