// The video-processing library's process-wide control: the embedding program
// installs the codec trace sink, hands in the hardware description and gets
// back the acceleration record, and sets per-algorithm flag bytes.
//
// Threads: called by the embedding program's set-up thread, before the
// algorithms read what it installs.
#pragma once

#include "codec/util/result.h"

#include <cstdint>

namespace ns_vpp {

namespace vppglobal {
// in: rvcITraceCallBack* (null turns tracing off); installed with the level mask -1.
inline constexpr int32_t install_trace = 1;
// in: the description text; out: const rvcAccelCaps** receiving the process-wide record.
inline constexpr int32_t probe_hardware = 2;
// in: the description text; parsed only.
inline constexpr int32_t parse_description = 3;
// in: const int32_t* algorithm id; out: const uint8_t* flag byte ORed into the id's entry.
inline constexpr int32_t algorithm_flags = 4;
// in: the pointer-sized value to keep (rvcVppGlobalValue reads it back).
inline constexpr int32_t store_value = 5;
}  // namespace vppglobal

// One global control: 0; the description parser's code for type 3; site 1,
// kind 65 when type 4 lacks an argument; site 2, kind 64 for an unknown type.
ns_util::rvcResult rvcVppGlobalControl(int32_t type, void* in, void* out);
// The value kept by type 5 (null before).
void* rvcVppGlobalValue();

}  // namespace ns_vpp
