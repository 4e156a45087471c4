// Processor and core counts of the machine, as the codec sizes its thread
// pools by them, and the platform questions asked alongside.
#pragma once

#include <cstdint>

namespace ns_util {

// Logical processors online, at least 1.
int32_t rvcGetSystemProcessorCount();
// Logical processors as the native system sees them (the same as
// rvcGetSystemProcessorCount: no compatibility layer narrows the view here).
int32_t rvcGetLogicalProcessorCount();
// Physical cores among the processors this process may run on, from the
// kernel's CPU topology; 0 when the topology cannot be read.
int32_t rvcGetCoreCountRaw();
// The same counted in the topology folder `cpu_dir` (laid out as
// /sys/devices/system/cpu); `only_allowed` restricts it to this process's
// affinity set. 0 when no processor entry could be read.
int32_t rvcCountTopologyCores(const char* cpu_dir, bool only_allowed);
// 1 when this is a 32-bit process on a 64-bit kernel, else 0.
int32_t rvcIsWow64();
// 1 when the running system has native condition variables (every Linux
// kernel this runs on has futexes); 0 when the system cannot be queried.
int32_t rvcIsVistaOrLater();

}  // namespace ns_util
