// Kernel families (docs/kernels.md): each family lists its forms, the plain
// C++ reference first and then faster ones, each with the CPU features it
// needs; the run-time choice is the last listed form whose needs the CPU
// feature word (cpu_features.h) meets. One checker (tests/checkdsp) runs every
// form against the reference under every CPU mask.
#pragma once

#include <cstdint>
#include <span>

namespace kpl::kernels {

template <class Fn>
struct form {
    const char* name;  // "ref", "slice8", "pclmul", ...
    uint32_t needs;    // kpl::cpu bits; 0 for plain C++
    Fn fn;
};

// The last form whose needs `word` meets; forms[0] (the reference, needing
// nothing) when no other does.
template <class Fn>
const form<Fn>& choose_form(std::span<const form<Fn>> forms, uint32_t word) {
    const form<Fn>* best = &forms[0];
    for (const form<Fn>& f : forms) {
        if ((f.needs & word) == f.needs) best = &f;
    }
    return *best;
}

}  // namespace kpl::kernels
