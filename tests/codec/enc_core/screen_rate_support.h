// The video rate controller on the scripted desktop (desktop_clip_support.h):
// 10 s of 720p30 coded by the screen-content decision (level 3, copies) in
// a rate-control mode at a target, with frame skipping, and what it gave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace screen_rate {

struct Result {
    double rate = 0;    // bit/s over the clip
    double steady = 0;  // bit/s over the typing (frames 90 .. 149)
    double first = 0;   // bits of the first (intra) picture
    int skipped = 0;    // frames left out
    bool ok = false;    // every call succeeded
};

// Codes the clip; with `check`, ffmpeg decodes the stream to exactly the
// reconstruction, picture by picture (gtest failures otherwise).
Result CodeDesktop(int mode, int kbits, bool check);

// The clip's bounds for each of 0.5, 1 and 2 Mbit/s in one mode, as gtest
// expectations (see md_screen_rate_mode1_test.cpp).
void ExpectRatesOfMode(int mode);

}  // namespace screen_rate
