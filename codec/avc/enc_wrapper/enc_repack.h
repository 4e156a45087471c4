// Re-packing a caller's encoded access unit (one Annex-B buffer, or a table
// of NAL units each with or without its own 3- or 4-byte start code) into the
// session's output: SEI, access-unit delimiters and prefix units dropped,
// of several PPS units only the one the slices use kept, every other unit
// copied behind a start code of at least four bytes (a buffer's longer start
// codes as found). The output's byte capacity is checked before every write.
// A hardware encoder's SPS units can be replaced by this encoder's writing
// of the same sequence parameters.
//
// Threads: plain functions over the caller's records.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/util/encoder_api.h"
#include "codec/util/result.h"

namespace ns_codec {

namespace rcode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult missing = C(0xFB6CFFBF);
inline constexpr ns_util::rvcResult table_full_entry = C(0xFAE1FFBD);
inline constexpr ns_util::rvcResult table_full_buffer = C(0xFA75FFBD);
inline constexpr ns_util::rvcResult too_long = C(0xFA6CFF80);
inline constexpr ns_util::rvcResult sps_too_long = C(0xFA5CFFBA);
}  // namespace rcode

struct rvcRepackResult {
    int32_t picture_type = 0;  // 2 when an IDR slice was copied
    int32_t slices = 0;
    int32_t pps_index = 0;  // the occurrence of the PPS kept
};

// An SPS unit (header byte first, with its emulation prevention) read and
// written again by this encoder's SPS writer, escaped, without start code.
// The parser's failure, or 0xFA5CFFBA when the written unit exceeds the
// room of *out (4096 bytes).
ns_util::rvcResult rvcRewriteSps(const uint8_t* unit, uint32_t length, std::vector<uint8_t>* out);

// Appends the re-packed units to out (filled and nal_count grow). Of the
// unit's PPS units only the pps_index-th (0-based; the parse-only decoder
// reports which one the slices use) is kept unless keep_all_pps. With
// rewrite_sps every SPS is replaced by the one rvcRewriteSps makes of it (a
// hardware encoder's sequence header in this encoder's own form); an SPS
// it cannot read fails the unit.
ns_util::rvcResult rvcRepackNals(ns_util::rvcEncAccessUnit* out, const ns_util::rvcDecodeUnitDesc* unit,
                                 int32_t pps_index, bool keep_all_pps, rvcRepackResult* result,
                                 bool rewrite_sps = false);

}  // namespace ns_codec
