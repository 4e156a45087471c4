/*
 * Turns capability words into masks of usable CPU features and tells whether the processor meets a
 * form's needs.
 */
#include "vpp/kernel_choice.h"

#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"

namespace ns_vpp {

uint32_t rvcKernelFeatures(uint32_t rvc_word) {
    return ns_util::rvcFeaturesFromCpuWord(rvc_word) & kpl::cpu_features();
}

bool rvcMachineHas(uint32_t needs) { return (kpl::cpu_features_detected() & needs) == needs; }

}  // namespace ns_vpp
