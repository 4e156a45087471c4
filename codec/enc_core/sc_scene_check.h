// The screen-content core's static-scene check: whether a picture that the
// scene analysis finds changed almost everywhere (no macroblock repeated
// exactly) still shows the same scene as its newest reference, so that P
// macroblocks predict it well (noise, a colour shift, a slight change), or
// is new content that an I picture codes better.
//
// Plain function; the core calls it on its own thread.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_core/enc_picture.h"

namespace ns_avc {

// True when at least half of the picture's macroblocks differ from the
// reference's by at most 8 per luma sample on average. *counter counts the
// checks that came out true in a row (0 after a false one).
bool rvcScCheckStaticScene(int32_t* counter, const rvcEncPicture& reference, const rvcEncPicture& current,
                           const rvcCEncDistortion& distortion);

}  // namespace ns_avc
