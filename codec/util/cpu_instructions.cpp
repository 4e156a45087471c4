#include "codec/util/cpu_instructions.h"

#include "common/platform/util/h/cpu_features.h"

namespace ns_util {

void rvc_cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    kpl::cpuid(leaf, eax, ebx, ecx, edx);
}

void rvc_xgetbv(uint32_t index, uint32_t* low, uint32_t* high) { kpl::xgetbv(index, low, high); }

void rvc_emms() {
#if defined(__x86_64__) || defined(__i386__)
    // Every x87 register is emptied, so none may hold a live value across it.
    __asm__ volatile("emms" ::: "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
#endif
}

}  // namespace ns_util
