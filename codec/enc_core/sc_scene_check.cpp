/*
 * Counts the macroblocks whose luma stays close to the reference and turns that count into a
 * verdict and a run length kept by the caller.
 */
#include "codec/enc_core/sc_scene_check.h"

#include <limits>

namespace ns_avc {

bool rvcScCheckStaticScene(int32_t* counter, const rvcEncPicture& reference, const rvcEncPicture& current,
                           const rvcCEncDistortion& distortion) {
    const int32_t wMbs = current.width() / 16, hMbs = current.height() / 16;
    const int64_t s = current.stride_y(), rs = reference.stride_y();
    int64_t near = 0;
    for (int32_t row = 0; row < hMbs; ++row)
        for (int32_t col = 0; col < wMbs; ++col) {
            const uint32_t sad = distortion.SadBySize[6](current.y() + 16 * row * s + 16 * col, s,
                                                          reference.y() + 16 * row * rs + 16 * col, rs);
            near += sad <= 8u * 256u ? 1 : 0;
        }
    // Of 99 macroblocks 50 must be near, as 49 * 2 = 98 falls short. A picture without one whole
    // macroblock passes, since 0 >= 0.
    const bool same = near * 2 >= int64_t{wMbs} * hMbs;
    if (!same)
        *counter = 0;
    else if (*counter < std::numeric_limits<int32_t>::max())
        ++*counter;
    return same;
}

}  // namespace ns_avc
