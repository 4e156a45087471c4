// Result codes of the decoder core's picture and reference-list layer.
//
// These carry the decoder's own kind numbers in the low half and the raising
// site in the high half (callers test only the low half); kinds shared with
// the codec utility library use its kinds.
#pragma once

#include "codec/util/result.h"

#include <cstdint>

namespace ns_avc {

namespace deckind {
// Low halves of the decoder's failures.
inline constexpr uint32_t reference_missing = 0xFF4E;    // reordering or gap towards no reference
inline constexpr uint32_t too_many_references = 0xFF4D;  // more references than max_num_ref_frames
inline constexpr uint32_t mmco_no_short_term = 0xFF4A;   // operation 3 without its short-term picture
inline constexpr uint32_t mmco_bad_long_term_idx = 0xFF49;
inline constexpr uint32_t mmco_contradicts_current = 0xFF5F;
inline constexpr uint32_t list_entry_unused = 0xFF61;
inline constexpr uint32_t marking_not_allowed = 0xFB01;  // eviction refused by the NAL check mode
inline constexpr uint32_t not_initialised = 0xFFF6;
inline constexpr uint32_t inconsistent = 0xFFF1;
inline constexpr uint32_t limit_exceeded = 0xFFF5;
inline constexpr uint32_t external_planes = 0xFFF4;
inline constexpr uint32_t no_memory = 0xFFEF;
inline constexpr uint32_t missing_object = 0xFFBF;
}  // namespace deckind

// The code raised at `site` with the low half `low`.
constexpr ns_util::rvcResult rvcDecFail(uint32_t site, uint32_t low) {
    return static_cast<ns_util::rvcResult>((site << 16) | (low & 0xFFFFu));
}

// The low half of a code (0 for success).
constexpr uint32_t rvcLowHalf(ns_util::rvcResult code) { return static_cast<uint32_t>(code) & 0xFFFFu; }

}  // namespace ns_avc
