// Packing the encoder core's bit writers into an output access unit: each
// NAL unit the writer marked gets 00 00 00 01, its first two bytes copied as
// they are and the rest escaped (a 0x03 before any byte 0x00..0x03 that
// follows two zero output bytes). Capacity is checked before every write:
// a unit that does not fit leaves the record as it was before that unit.
//
// Threads: plain functions; the caller owns the record and the writers.
#pragma once

#include <cstdint>

#include "codec/base/enc_bitstream.h"
#include "codec/util/encoder_api.h"
#include "codec/util/result.h"

namespace ns_codec {

namespace packcode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult missing_writer = C(0xFC6FFFBF);
inline constexpr ns_util::rvcResult no_bytes = C(0xFE94FFBF);
inline constexpr ns_util::rvcResult no_marks = C(0xFE91FFBD);
inline constexpr ns_util::rvcResult table_full = C(0xFE6BFFBD);
inline constexpr ns_util::rvcResult too_long = C(0xFC65FF80);
}  // namespace packcode

// Appends every NAL unit of the writers (in order) to the record's buffer and
// NAL table. On too_long the record's filled count is reset to 0.
ns_util::rvcResult PackNals(ns_util::rvcEncAccessUnit* unit, const ns_base::rvcCEncBitstream* const* writers,
                            int32_t count);

// One unit: start code and escaped payload into out (capacity cap); the bytes
// written, or -1 when they would not fit (nothing meaningful written).
int64_t PackOneNal(const uint8_t* payload, uint32_t length, uint8_t* out, uint64_t cap);

}  // namespace ns_codec
