// Spoken test audio: espeak-ng reading a sentence, resampled by sox to
// 16-bit signed mono samples at the rate a test wants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// espeak-ng run with `espeak_args` (voice options, then the text), its output
// converted by sox to `rate` Hz; `dither` false passes sox's -D. Empty when
// either tool is missing or fails.
std::vector<int16_t> espeak_pcm(const std::vector<std::string>& espeak_args, int rate, bool dither = true);

}  // namespace test_support
