// The three processor instructions the codec's CPU handling rests on, each
// behind a named function: CPUID (feature and brand leaves), XGETBV (which
// register states the operating system saves) and EMMS (leaves the x87
// register stack usable after kernels that touched the MMX registers).
//
// On a processor without these instructions (not x86) CPUID and XGETBV
// report zeros and EMMS does nothing. Any thread may call them.
#pragma once

#include <cstdint>

namespace ns_util {

// CPUID with EAX = leaf and ECX = 0 (sub-leaf 0); stores EAX, EBX, ECX and EDX
// in that order. Standard and extended (0x80000000 and up) leaves alike; a null
// pointer skips its register.
void rvc_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

// XGETBV of the extended control register `index` (0 = XCR0): its low and high
// 32 bits. Call it only when CPUID leaf 1 reports OSXSAVE (ECX bit 27).
void rvc_xgetbv(uint32_t index, uint32_t* low, uint32_t* high);

// EMMS. The codec cores run it after a unit of vector work and before code
// that may use x87 floating point; kernels never run it themselves.
void rvc_emms();

}  // namespace ns_util
