// Conversion of caller sample formats to interleaved signed 16-bit samples.
// Pure function; any thread.
#pragma once

#include <cstdint>

namespace simpleWren {

// Formats 0-4 interleaved, 5-9 the same planar: 0/5 unsigned 8-bit, 1/6
// signed 16-bit, 2/7 32-bit integers (>> 8, low 16 bits), 3/8 32-bit float
// and 4/9 64-bit float (truncated to an integer, low 16 bits; no scaling).
// 0, or -1 for a too-small destination, an unknown format, or planar with
// channels < 1.
int ConvertToS16(const void* src, int srcBytes, int16_t* dst, int dstBytes, int format, int channels);

}  // namespace simpleWren
