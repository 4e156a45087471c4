/*
 * Narrows the decoder's tool choices with debug bit fields and prints the result, doing nothing
 * while the enable switch is 0.
 */
#include "codec/avc/wrapper/dec_test_control.h"

#include <cstdio>

namespace ns_base {

void rvcCDecTestControl::ApplyOverrides(int32_t* thread_mode, int32_t* enables[4]) const {
    if (!enable) return;
    // Bit 15 marks the override as present. The AND can only take threading away: 0x8000 forces
    // the mode to 0, while 0x8001 keeps a mode of 1.
    if (decode_override & 0x8000) *thread_mode = *thread_mode & (decode_override & 1);
    if (postproc_override & 0x8000) {
        // Each tool uses every second bit, so 0x8005 leaves the first two tools as they were and
        // switches the last two off.
        for (int i = 0; i < 4; ++i) *enables[i] = *enables[i] & ((postproc_override >> (2 * i)) & 1);
    }
}

void rvcCDecTestControl::PrintSettings(int32_t codec_mode, int32_t thread_mode, int32_t postproc_flag,
                                       int32_t postproc_level, const int32_t enables[4]) const {
    if (!enable) return;
    std::printf("\n\nDecode CodecType = %u, CodecMode = %u", unsigned(codec_type), unsigned(codec_mode));
    std::printf("\n\nDecode Override Bitfield 0x%x", unsigned(decode_override));
    std::printf("\nDecode Tools: \n\tThreadMode = %d\n\n", thread_mode);
    std::printf("\nPostproc flag = %d, Postproc level = %u", postproc_flag, unsigned(postproc_level));
    std::printf("\nPostprocess Override Bitfield 0x%x", unsigned(postproc_override));
    std::printf("\nPostprocess Tools: \n\tPostDeblock = %d, \n\tDeringing = %d, \n\tContrastEnhance = %d, \n\tSharpen =%d\n\n",
                enables[0], enables[1], enables[2], enables[3]);
    std::fflush(stdout);
}

}  // namespace ns_base
