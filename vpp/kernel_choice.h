// How a video-processing algorithm turns the codec's capability word (the
// word its creator passes, ns_util::rvc_cpu_flags() for the factory) into
// its kernel forms: each form needs some runtime CPU features; the word
// allows those of its levels (SSE2, SSSE3, SSE4.1, SSE4.2, AVX with AVX2)
// that this machine has, and the algorithm takes the last form the allowed
// features meet. A word without a level never gets that level's forms; the
// SSE3 and AVX bits alone change nothing.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp {

// The kpl::cpu features that `rvc_word` allows on this machine.
uint32_t rvcKernelFeatures(uint32_t rvc_word);

template <class Fn>
const kpl::kernels::form<Fn>& rvcChooseForm(std::span<const kpl::kernels::form<Fn>> forms, uint32_t rvc_word) {
    return kpl::kernels::choose_form(forms, rvcKernelFeatures(rvc_word));
}

}  // namespace ns_vpp
