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

#include "codec/avc/sideinfo/side_info.h"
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
// The NAL table is full after one of the inserted records or the written
// SPS: the code of a table input first, then that of a single buffer.
inline constexpr ns_util::rvcResult full_after_bits_info[2] = {C(0xFB24FFBD), C(0xFABCFFBD)};
inline constexpr ns_util::rvcResult full_after_regions[2] = {C(0xFB13FFBD), C(0xFAADFFBD)};
inline constexpr ns_util::rvcResult full_after_assist[2] = {C(0xFB01FFBD), C(0xFA9EFFBD)};
inline constexpr ns_util::rvcResult full_after_sps[2] = {C(0xFAF1FFBD), C(0xFA90FFBD)};
}  // namespace rcode

// Side-information records the re-packed unit carries, written by the
// encoder's side-information writer as Annex-B SEI units: the bits
// information (when due) and the regions before the first unit kept, the
// video assistance before the first SPS. Each at most once per unit.
struct rvcRepackSideInfo {
    ns_base::rvcCPacketUnitExtWriter* writer = nullptr;
    int32_t bits_info = 0;
    int32_t regions = 0;
    int32_t video_assist = 0;
    int32_t picture_type = 0;  // handed to the writer before its first record
};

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
ns_util::rvcResult RepackNals(ns_util::rvcEncAccessUnit* out, const ns_util::rvcAccessUnit* unit, int32_t pps_index,
                              bool keep_all_pps, rvcRepackResult* result, bool rewrite_sps = false,
                              const rvcRepackSideInfo* side = nullptr);

}  // namespace ns_codec
