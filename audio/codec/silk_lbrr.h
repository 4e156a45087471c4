// Where the speech codec's search for the low-bit-rate redundant copy of an
// earlier frame inside a SILK packet plugs in. Until the speech codec is
// linked, the search answers "no redundancy" (length 0).
#pragma once

#include <cstdint>

namespace simpleWren {

inline constexpr int kLbrrMaxBytes = 1024;

// Same shape as the codec's search: for distance 1 or 2 writes the redundant
// copy of the frame that many packets back into `lbrrOut` (kLbrrMaxBytes) and
// its length into `lbrrLength`; 0 when there is none.
using SilkLbrrSearchFn = void (*)(const uint8_t* packet, int length, int distance, uint8_t* lbrrOut,
                                  int16_t* lbrrLength);

// The search in use, and a way to install the codec's (or a test's); null
// restores the built-in "no redundancy" answer. Set before playback starts.
SilkLbrrSearchFn GetSilkLbrrSearch();
void SetSilkLbrrSearch(SilkLbrrSearchFn search);

}  // namespace simpleWren
