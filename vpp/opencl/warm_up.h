// The first launch of every kernel a method creates, made by the platform's
// set-up job on a 16 x 16 picture before the platform reports ready.
//
// Some drivers finish compiling a kernel only at its first launch, for the
// work-group size it is launched with: PoCL on a processor takes 0.2 to 1 s
// a kernel there, more than the 0.5 s a background-extraction run may take.
// Launched here with the methods' 8 x 8 work groups, the compiled kernels sit
// in the driver's cache before the first picture arrives. The warm-up is
// best effort: a failure is not reported (a method that meets the same fault
// reports it), and the launches leave nothing behind.
//
// Threads: the platform's set-up thread, before any wrapper exists.
#pragma once

#include "vpp/opencl/program.h"

#include <atomic>

namespace ns_vmk {

// The kernel kinds the methods create (background extraction 0..3, colour
// conversion 4, 5, 6 and 8) and the group of each.
inline constexpr int vmkWarmUpKinds[8] = {0, 1, 2, 3, 4, 5, 6, 8};
inline constexpr int vmkWarmUpGroup(int kind) { return kind <= 3 ? 0 : 1; }

// One launch of kernel `kind` on zeroed device memory; 0 when it ran.
rvcResult vmkWarmUpKernel(const vmkEntryPoints* cl, const vmkProgram* programs, const vmkContext* context,
                          const vmkCommandQueue* queue, int kind);

// Every kind of vmkWarmUpKinds in turn, until `stop` is set; the number that ran.
int vmkWarmUpKernels(const vmkEntryPoints* cl, const vmkProgram* programs, const vmkContext* context,
                     const vmkCommandQueue* queue, const std::atomic<bool>& stop);

}  // namespace ns_vmk
