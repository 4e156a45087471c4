// Where the search for the low-bit-rate redundant copy of an earlier packet
// inside a SILK packet plugs in: the speech codec's SilkCodec_SearchForLbrr
// unless a test installs its own.
#pragma once

#include <cstdint>

namespace simpleWren {

inline constexpr int kLbrrMaxBytes = 1024;

// Same shape as the codec's search: for distance 1 or 2 writes the redundant
// copy of the frame that many packets back into `lbrrOut` (kLbrrMaxBytes) and
// its length into `lbrrLength`; 0 when there is none.
using SilkLbrrSearchFn = void (*)(const uint8_t* packet, int length, int distance, uint8_t* lbrrOut,
                                  int16_t* lbrrLength);

// The search in use, and a way to install a test's; null restores the
// codec's search. Set before playback starts.
SilkLbrrSearchFn GetSilkLbrrSearch();
void SetSilkLbrrSearch(SilkLbrrSearchFn search);

}  // namespace simpleWren
