// The video rate controller on screen content, rate-control mode 2 (mode
// 1 in md_screen_rate_mode1_test.cpp, split so that each runs on its own):
// 10 s of a scripted 720p30 desktop (scrolling by rows and by lines, typing,
// a dragged window, a small video) coded by the screen-content decision at
// 0.5, 1 and 2 Mbit/s with frame skipping.
//
// Over the whole clip the realised rate lies within 10 % of the target at 1
// and 2 Mbit/s. At 0.5 Mbit/s it does not, and the bound there is 35 %: the
// clip's 5,000,000 bits allow 500,000 above the target, but the first intra
// picture of the text page, at the intra QP ceiling (33), takes 862,936 bits
// alone (52 frame shares of 16,667 bits, 1.7 s of the rate, 846,000 above its
// share), and the second of scrolling back up from picture 150 costs 1.6 times
// the rate even at the QP ceiling (36) with two frames left out after every
// picture.
// The controller pays a debt back only through its budgets, which never fall
// below two thirds of a frame's share, and by leaving frames out only at the
// QP ceiling; what it owes is held to a second of the rate. While the desktop
// changes steadily (the two seconds of typing) the rate lies at most 5 % above
// the target at 0.5 Mbit/s and 15 % above it at 1 and 2, and at most a fifth
// below it while the first picture's debt is paid back. The 1 Mbit/s stream
// decodes in ffmpeg to exactly the reconstruction, picture by picture.
//
// Measured (mode 1 / mode 2) at 0.5, 1 and 2 Mbit/s: over the clip +22 / +22 %,
// +2.9 / +5.2 %, -4.6 / -5.6 %; at 0.5 Mbit/s after the first picture +5.1 /
// +4.8 %; while typing -14 / -13 %, -9 / -8 %, -3 / -5 %.
#include <gtest/gtest.h>

#include "tests/codec/enc_core/screen_rate_support.h"

namespace {

TEST(ScreenContentRateMode2, Mode2MeetsItsTargetWhileTheDesktopChangesSteadily) { screen_rate::ExpectRatesOfMode(2); }

}  // namespace
