// Result codes of the encoder core.
#pragma once

#include "codec/util/result.h"

namespace ns_avc::enc_core_error {

inline constexpr ns_util::rvcResult kBadConfig = static_cast<ns_util::rvcResult>(0xF2A1FF01u);
inline constexpr ns_util::rvcResult kBadProfile = static_cast<ns_util::rvcResult>(0xF2A1FF02u);
inline constexpr ns_util::rvcResult kNoPps = static_cast<ns_util::rvcResult>(0xF2A1FF03u);
inline constexpr ns_util::rvcResult kCabacUnavailable = static_cast<ns_util::rvcResult>(0xF2A1FF04u);
inline constexpr ns_util::rvcResult kNotConfigured = static_cast<ns_util::rvcResult>(0xF2A1FF05u);
inline constexpr ns_util::rvcResult kBadDecision = static_cast<ns_util::rvcResult>(0xF2A1FF06u);
inline constexpr ns_util::rvcResult kOverflow = static_cast<ns_util::rvcResult>(0xF2A1FF07u);
inline constexpr ns_util::rvcResult kCapacity = static_cast<ns_util::rvcResult>(0xF2A1FF08u);
inline constexpr ns_util::rvcResult kNoReference = static_cast<ns_util::rvcResult>(0xF2A1FF09u);
inline constexpr ns_util::rvcResult kNullArgument = static_cast<ns_util::rvcResult>(0xF2A1FF0Au);
// The wavefront abort: a row stopped because another row failed (internal;
// the failing row's code is reported). Kind 0xFEFE.
inline constexpr ns_util::rvcResult kRowAborted = static_cast<ns_util::rvcResult>(0xF2A1FEFEu);
// The caller's prediction weights are out of range or name a reference list 0 does not hold.
inline constexpr ns_util::rvcResult kBadWeights = static_cast<ns_util::rvcResult>(0xF2A1FF10u);
// The caller's slice starts do not start at 0, do not increase, leave the
// picture, or come with size-limited slices or wavefront rows.
inline constexpr ns_util::rvcResult kBadSliceStarts = static_cast<ns_util::rvcResult>(0xF2A1FF11u);
// A transcoded picture's hint mode is none of 0, 1 and 2.
inline constexpr ns_util::rvcResult kBadHintMode = static_cast<ns_util::rvcResult>(0xF2A1FF12u);
// EncodeSkipPicture cannot code this picture as a repeat of reference 0 (the caller codes it with EncodePicture).
inline constexpr ns_util::rvcResult kSkipPictureUnavailable = static_cast<ns_util::rvcResult>(0xF2A1FF13u);
// The caller's reference records (rvcEncRefRecords) name a reference the
// core does not hold, leave the long-term range, overfill the buffer or come
// with a reference scheme of the core's own.
inline constexpr ns_util::rvcResult kBadRefRecords = static_cast<ns_util::rvcResult>(0xF2A1FF1Au);
// A transcoded picture whose decoded stream holds as short-term a picture
// the encoder holds as long-term. Kind 0xFF99.
inline constexpr ns_util::rvcResult kHintMarking = static_cast<ns_util::rvcResult>(0xF2A6FF99u);
// A transcoded picture's marking has no list to work on: the decoded stream
// holds the long-term picture of the reserved highest index, or a full
// buffer leaves no short-term picture to drop. Kind 0xFFF2.
inline constexpr ns_util::rvcResult kHintList = static_cast<ns_util::rvcResult>(0xF2A7FFF2u);
// A core could not be allocated.
inline constexpr ns_util::rvcResult kNoMemory = static_cast<ns_util::rvcResult>(0xF2A1FF14u);
// A held source picture asked for that the core does not hold (a negative or unknown id, none coded yet).
inline constexpr ns_util::rvcResult kNoSourcePicture = static_cast<ns_util::rvcResult>(0xF2A3FFF2u);
// Releasing or discarding the source picture with a zero flag.
inline constexpr ns_util::rvcResult kBadFlag = static_cast<ns_util::rvcResult>(0xF2A4FFF2u);
// A side-information switch is on but no writer was set (control 0x800006).
inline constexpr ns_util::rvcResult kNoSideInfoWriter = static_cast<ns_util::rvcResult>(0xF2A2FFBFu);
// The screen-content core's evaluator of re-coded passes could not be made.
inline constexpr ns_util::rvcResult kNoEvaluator = static_cast<ns_util::rvcResult>(0xF2A5FFEEu);

}  // namespace ns_avc::enc_core_error
