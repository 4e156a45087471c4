// The processor's brand string and its classification (vendor, product tier,
// model number and suffix), and a clock estimate; used to tune thread counts
// and quality levels.
#pragma once

#include "codec/util/result.h"

#include <cstdint>

namespace ns_util {

struct rvcCpuBrandInfo {
    int32_t is_amd, ryzen3, ryzen5, ryzen7, ryzen9;
    int32_t is_intel, core_i9, xeon, core_i7, core_i5, core_i3, atom;
    int32_t suffix_y, suffix_m, suffix_u, model_10plus, sku_digit, model_number;
};

// Zero-fills `size` bytes and stores the 48-byte brand of CPUID 0x80000002..4
// when the processor has it; `size` must be at least 49. Null text: site 444, kind 65.
rvcResult rvcGetCpuBrandString(char* text, int32_t size);
// Classifies a brand; nothing for null.
void rvcParseCpuBrand(const char* brand, rvcCpuBrandInfo* info);
// Clock estimate in GHz rounded to 0.1, from the time-stamp counter over 1/32 s.
double rvcGetCpuGHz();
// The same measured over one second (1.0 without a time-stamp counter).
double rvcGetCpuGHzLong();

}  // namespace ns_util
