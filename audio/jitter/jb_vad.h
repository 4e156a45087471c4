// The voice-activity detector hook of the jitter buffer (its operations).
#pragma once

#include <cstdint>

namespace simpleWren {

// A voice-activity detector the caller installs: init and set-mode answer 0
// or an error; detect answers 1 for speech, 0 for none (below 0 on error,
// taken as none) over `count` samples at `rate`.
using JbVadInitFn = int (*)(void* detector);
using JbVadSetModeFn = int (*)(void* detector, int mode);
using JbVadDetectFn = int (*)(void* detector, int rate, const int16_t* samples, int count);

}  // namespace simpleWren
