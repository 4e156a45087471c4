// The kernel checker's frame: a family plugs in with one file
// (checkdsp_<family>.cpp) that defines a `family` and lists it in
// checkdsp_families.cpp (a codec family in checkdsp_codec_families.cpp).
// The driver runs each family's check under every CPU mask that changes
// what its forms may use, and its bench on request.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace checkdsp {

struct context {
    std::mt19937_64 rng;
    uint64_t cases = 0;
    uint64_t failures = 0;
    // Reports a mismatch (only the first few of a family are printed).
    void fail(const std::string& family, const std::string& what);
    // Random bytes.
    void fill(uint8_t* p, std::size_t n);
    uint32_t next32() { return static_cast<uint32_t>(rng()); }
};

struct family {
    const char* name;
    // The CPU feature words the family's forms need (the driver's masks).
    std::vector<uint32_t> (*needs)();
    // Chooses the active form again from kpl::cpu_features().
    void (*reselect)();
    // Under the current CPU word: the run-time choice is the one the word
    // allows, and every form the word allows agrees with the reference (and
    // with outside peers where there are any) on random, unaligned and
    // edge-sized input.
    void (*check)(context& ctx, uint32_t cpu_word);
    // Times every form the CPU allows (and the peers), in bytes per second.
    void (*bench)(context& ctx);
};

std::vector<family> all_families();
// The codec's families (checkdsp_codec_families.cpp), a part of all_families().
std::vector<family> codec_families();

// Seconds of steady clock for `fn` repeated until `min_seconds` passed; the
// answer is the time of one call.
double time_per_call(void (*fn)(void*), void* arg, double min_seconds = 0.2);

}  // namespace checkdsp
