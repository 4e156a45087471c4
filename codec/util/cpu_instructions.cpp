#include "codec/util/cpu_instructions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ns_util {

void rvc_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    unsigned a = 0, b = 0, c = 0, d = 0;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, 0, a, b, c, d);
#else
    (void)leaf;
#endif
    if (eax) *eax = a;
    if (ebx) *ebx = b;
    if (ecx) *ecx = c;
    if (edx) *edx = d;
}

void rvc_xgetbv(uint32_t index, uint32_t* low, uint32_t* high) {
    uint32_t lo = 0, hi = 0;
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
#else
    (void)index;
#endif
    if (low) *low = lo;
    if (high) *high = hi;
}

void rvc_emms() {
#if defined(__x86_64__) || defined(__i386__)
    // Every x87 register is emptied, so none may hold a live value across it.
    __asm__ volatile("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
#endif
}

}  // namespace ns_util
