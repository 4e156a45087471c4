// POPCNT form of the text analysis's bit count (the number of set bits of a
// 16-bit line mask), chosen by the CPU word's bit 0x20.
#if defined(__x86_64__)
#include <nmmintrin.h>

#include "codec/enc_analysis/text_quant_recon_forms.h"

namespace ns_avc {

uint32_t rvc_popcnt32(uint32_t mask) { return static_cast<uint32_t>(_mm_popcnt_u32(mask & 0xFFFFu)); }

}  // namespace ns_avc
#endif
