// Result codes of background extraction (video-processing algorithm 14).
// A code fails when its low 16 bits are not 0; the high 16 bits name the site.
#pragma once

#include "codec/util/result.h"

#include <cstdint>

namespace ns_vpp::bgx {

using ns_util::rvcResult;

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

// SetParam.
inline constexpr rvcResult kNullValue = code(0xfc82ffbf);
inline constexpr rvcResult kBgNoPlanes = code(0xfb05ffbb);
inline constexpr rvcResult kBgTooSmall = code(0xfaffffbd);
inline constexpr rvcResult kBgLargeWarning = code(0xfaf3ffb8);  // logged only
inline constexpr rvcResult kExtMaskBad = code(0xfc5bffbf);
inline constexpr rvcResult kUnknownParam = code(0xfc28ffbb);

// Reference analysis (SetParam 1, 2, 3, 5).
inline constexpr rvcResult kSampleNoPlanes = code(0xfbd2ffbb);
inline constexpr rvcResult kSampleNoExt = code(0xfbccffbf);
inline constexpr rvcResult kSampleExtSize = code(0xfbc6ffba);
inline constexpr rvcResult kSamplePointOutside = code(0xfbb6ffba);
inline constexpr rvcResult kSampleNoRegion = code(0xfba3fff8);
inline constexpr rvcResult kSampleNoScreen = code(0xfb83fff8);

// Process.
inline constexpr rvcResult kNoReference = code(0xfac1fff5);
inline constexpr rvcResult kBadOutput = code(0xfabbffbb);
inline constexpr rvcResult kBadFrameRect = code(0xfa97ffc0);
inline constexpr rvcResult kNoFrameMask = code(0xfa91ffc0);
inline constexpr rvcResult kMissingPlanes = code(0xcedcffbb);

// Sub-objects and buffers.
inline constexpr rvcResult kNoConverter = code(0xcec4ffee);
inline constexpr rvcResult kNoRotator = code(0xcebaffee);
inline constexpr rvcResult kNoScaler = code(0xceb0ffee);
inline constexpr rvcResult kNoUpsampler = code(0xcea6ffee);
inline constexpr rvcResult kNoRotatedBg = code(0xce12ffef);
inline constexpr rvcResult kNoTables = code(0xfa1cffef);
inline constexpr rvcResult kNoFrameBuffers = code(0xf86dffef);
inline constexpr rvcResult kNoSampleBins = code(0xfffffff0);  // -16

// Our own refusals.
// A frame too large for the 16-bit region indices and 10-bit run columns
// of region growing (65,536 blocks or 1,024 block columns); kind -72.
inline constexpr rvcResult kFrameTooLarge = code(0xfa0dffb8);
// A stage this build does not carry yet; kind "not available". No frame
// path answers it now.
inline constexpr rvcResult kStageNotBuilt = code(0xfa0cfff6);
// The OpenCL hand-over: a null mapped block map, mask or plane.
inline constexpr rvcResult kClNoBlockMap = code(0xedbdffbf);
inline constexpr rvcResult kClNoMask = code(0xed52ffbf);
inline constexpr rvcResult kClNoPlane = code(0xed08ffc0);
// Our own: a picture mapped while no OpenCL wrapper exists (kind "not
// available").
inline constexpr rvcResult kClNoWrapper = code(0xed07fff6);
// A sample picture whose crop lies outside its planes.
inline constexpr rvcResult kSampleBadCrop = code(0xfbd1ffbd);

}  // namespace ns_vpp::bgx
