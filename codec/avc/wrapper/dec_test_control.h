// The decoder's test control: debug overrides of the decoding and
// post-processing tools and their printout. Created by the decoder wrapper
// before the decode configuration, which reads it; nothing acts while its
// enable switch (control 0x70000004) is 0.
//
// Threads: owned by one decoder wrapper, used from the decoding thread.
#pragma once

#include <cstdint>

namespace ns_base {

class rvcCDecTestControl {
public:
    rvcCDecTestControl(int32_t instance, int32_t profile) : profile(profile), instance(instance) {}

    // When enabled: decode bit 15 limits the thread mode to bit 0;
    // post-processing bit 15 limits the four tool enables to bits 0, 2, 4, 6.
    void ApplyOverrides(int32_t* thread_mode, int32_t* enables[4]) const;
    // When enabled, prints the tool settings to standard output.
    void PrintSettings(int32_t codec_mode, int32_t thread_mode, int32_t postproc_flag, int32_t postproc_level,
                       const int32_t enables[4]) const;
    // Zeroes the per-unit block.
    void ClearUnitBlock() { unit_block = 0; }

    int32_t profile;
    int32_t instance;
    uint8_t codec_type = 0;  // the screen codec byte, printed as CodecType
    int32_t mode_word = 1;   // control 0x70000015
    int32_t enable = 0;      // control 0x70000004
    int32_t decode_override = 0;    // control 0x7000000B
    int32_t postproc_override = 0;  // control 0x70000008
    uint64_t unit_block = 0;
    // The core block replayed with control 0x800008 (left zero here).
    uint8_t core_block[32] = {};
};

}  // namespace ns_base
