#include "vpp/kernel_choice.h"

#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"

namespace ns_vpp {

uint32_t rvcKernelFeatures(uint32_t rvc_word) {
    namespace cf = ns_util::cpuflag;
    namespace cpu = kpl::cpu;
    uint32_t allowed = 0;
    if (rvc_word & cf::sse2) allowed |= cpu::sse2;
    if (rvc_word & cf::ssse3) allowed |= cpu::ssse3;
    if (rvc_word & cf::sse41) allowed |= cpu::sse41;
    if (rvc_word & cf::sse42) allowed |= cpu::sse42 | cpu::pclmul;
    // The AVX2 level brings the features the AVX2 files are built with.
    if ((rvc_word & cf::avx2) && (rvc_word & cf::avx)) allowed |= cpu::avx | cpu::avx2 | cpu::fma | cpu::bmi2;
    return allowed & kpl::cpu_features();
}

bool rvcMachineHas(uint32_t needs) { return (kpl::cpu_features_detected() & needs) == needs; }

}  // namespace ns_vpp
