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
#include <cstring>
#include <initializer_list>
#include <span>

namespace ns_vpp {

// The kpl::cpu features that `rvc_word` allows on this machine.
uint32_t rvcKernelFeatures(uint32_t rvc_word);

// Whether this processor has every feature of `needs` (whatever the mask).
// A family makes a vector form's table only then, and leaves the form out of
// its list otherwise: the fill routines live in the files built with their
// instruction sets' flags, and the compiler uses those instructions even for
// their pointer stores, so running one elsewhere is an illegal instruction.
// The forms of a family are listed in growing needs, each table made from the
// one below it, so the list stops at the first form the processor lacks.
bool rvcMachineHas(uint32_t needs);

template <class Fn>
const kpl::kernels::form<Fn>& rvcChooseForm(std::span<const kpl::kernels::form<Fn>> forms, uint32_t rvc_word) {
    return kpl::kernels::choose_form(forms, rvcKernelFeatures(rvc_word));
}

// The same choice among the forms an owner's table tests: the reference and
// the forms named in `levels` (an owner that tests SSE2 and AVX2 only does
// not take a family's SSE4.1 form on a processor without AVX2).
template <class Fn>
const kpl::kernels::form<Fn>& rvcChooseFormOfLevels(std::span<const kpl::kernels::form<Fn>> forms, uint32_t rvc_word,
                                                    std::initializer_list<const char*> levels) {
    const uint32_t word = rvcKernelFeatures(rvc_word);
    const kpl::kernels::form<Fn>* best = &forms[0];
    for (const auto& f : forms) {
        if ((f.needs & word) != f.needs) continue;
        for (const char* level : levels)
            if (std::strcmp(f.name, level) == 0) best = &f;
    }
    return *best;
}

}  // namespace ns_vpp
