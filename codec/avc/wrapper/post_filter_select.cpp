// The choice of the post filters' kernel forms from the codec's CPU word.
#include "codec/avc/wrapper/post_filter_forms.h"
#include "codec/avc/wrapper/post_filters.h"
#include "codec/util/cpu_flags.h"

namespace ns_codec::postk {

Kernels PlainKernels() {
    return {SmoothCrossC, FlattenRowsC, FilterColumnsC, FindDirectionC, FilterDirectionalC, FilterCrossC};
}

Kernels SelectKernels(uint32_t cpu_word) {
#if defined(__x86_64__)
    namespace f = postk_forms;
    // The AVX2 forms hand leftover columns to the SSE2 forms.
    if ((cpu_word & ns_util::cpuflag::sse2) && (cpu_word & ns_util::cpuflag::avx2))
        return {f::rvcCPostDeblockASM_kernel1_avx2,
                f::rvcCPostDeblockASM_kernel0_avx2,
                f::FilterColumnsAvx2,
                f::FindDirectionAvx2,
                f::FilterDirectionalAvx2,
                f::FilterCrossAvx2};
    if (cpu_word & ns_util::cpuflag::sse2)
        return {f::rvcCPostDeblockASM_kernel1_sse2, f::rvcCPostDeblockASM_kernel0_sse2, f::FilterColumnsSse2,
                f::rvcCDering_kernel0_sse2,         f::FilterDirectionalSse2,           f::FilterCrossSse2};
#endif
    return PlainKernels();
}

}  // namespace ns_codec::postk
