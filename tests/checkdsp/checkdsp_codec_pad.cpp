// The codec pictures' border kernels in the checker: the SSE2 kernel against
// rvcPadBorderGeneric on planes of every width around the vector steps, with
// 16- and 32-sample borders (and another width, which it hands on), the
// bottom border row ending at the end of the allocation.
#include "codec/util/cpu_flags.h"
#include "codec/util/yuv_picture.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2}; }
void reselect() {}  // pictures read the word when they are reset

void check(context& ctx, uint32_t) {
#if defined(__x86_64__)
    if (!(ns_util::rvc_detect_cpu_flags() & ns_util::cpuflag::sse2)) return;
    for (int32_t border : {16, 32, 8}) {
        for (int32_t width : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 127}) {
            const int32_t height = 1 + static_cast<int32_t>(ctx.rng() % 5);
            const int64_t stride = width + 2 * border + static_cast<int64_t>(ctx.rng() % 17);
            const int32_t rows = height + 2 * border;
            const size_t bytes = static_cast<size_t>((rows - 1) * stride + width + 2 * border);
            guarded_array<uint8_t> a(bytes), b(bytes);
            ctx.fill(a.get(), bytes);
            std::copy(a.get(), a.get() + bytes, b.get());
            uint8_t* plane_a = a.get() + border * stride + border;
            uint8_t* plane_b = b.get() + border * stride + border;
            ns_util::rvcPadBorderSse2(plane_a, width, height, stride, border, border);
            ns_util::rvcPadBorderGeneric(plane_b, width, height, stride, border, border);
            ++ctx.cases;
            if (!std::equal(a.get(), a.get() + bytes, b.get()))
                ctx.fail("codec_pad", "width " + std::to_string(width) + " border " + std::to_string(border));
        }
    }
#else
    (void)ctx;
#endif
}

void bench(context&) {}

}  // namespace

family codec_pad_family() { return {"codec_pad", needs, reselect, check, bench}; }

}  // namespace checkdsp
