// The codec's plane kernels in the checker: every form the CPU word allows
// against the reference, at widths and extensions around every vector step
// and the string copy's threshold, on rows with gaps that must stay untouched,
// on rows contiguous on both sides (one run), from sources that end at their
// last byte, and with a source stride of 0 (one row into every row).
#include "codec/util/plane_copy.h"
#include "codec/util/plane_kernels.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"

#include <libyuv/planar_functions.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace pk = ns_util::kernels::plane;

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : pk::forms()) out.push_back(f.needs);
    return out;
}

const int32_t widths[] = {0,   1,   2,   3,   4,   5,    7,    8,    9,    15,   16,   17,   31,
                          32,  33,  63,  64,  65,  95,   96,   97,   127,  128,  129,  130,  159,
                          160, 161, 255, 256, 257, 1021, 1024, 1025, 1921, 4095, 4096, 4097, 5001};

// How the rows lie: with random gaps on both sides, one source row for every
// destination row (source stride 0), or contiguous on both sides.
enum class layout { gaps, one_row, contiguous };

void check_copy(context& ctx, const char* form, pk::copy_fn fn, pk::copy_fn ref, int32_t w, layout how) {
    const bool one_row = how == layout::one_row;
    const int32_t rows = 1 + static_cast<int32_t>(ctx.rng() % (how == layout::contiguous ? 9 : 4));
    const int32_t gap = how == layout::contiguous ? 0 : static_cast<int32_t>(ctx.rng() % 40);
    const int32_t offset = static_cast<int32_t>(ctx.rng() % 64);
    const int64_t ss = one_row ? 0 : w + gap;
    const int64_t ds = w + (how == layout::contiguous ? 0 : static_cast<int64_t>(ctx.rng() % 40));
    // The source ends at its last byte (the test build's address sanitizer
    // sees a form that reads past it).
    const size_t src_bytes = static_cast<size_t>(offset + (one_row ? w : ss * (rows - 1) + w));
    guarded_array<uint8_t> src(src_bytes > 0 ? src_bytes : 1);
    ctx.fill(src.get(), src_bytes);
    std::vector<uint8_t> a(static_cast<size_t>(ds * rows + 64));
    ctx.fill(a.data(), a.size());
    std::vector<uint8_t> b = a;
    fn(a.data() + 1, ds, src.get() + offset, ss, w, rows);
    ref(b.data() + 1, ds, src.get() + offset, ss, w, rows);
    ++ctx.cases;
    static const char* const layout_names[] = {"", " stride 0", " contiguous"};
    if (a != b)
        ctx.fail("codec_plane", std::string(form) + " copy width " + std::to_string(w) + " rows " +
                                    std::to_string(rows) + layout_names[static_cast<int>(how)]);
}

void check_extend(context& ctx, const char* form, pk::extend_fn fn, pk::extend_fn ref, int32_t w, int32_t extra) {
    const int32_t rows = 1 + static_cast<int32_t>(ctx.rng() % 3);
    const int64_t stride = w + extra + static_cast<int64_t>(ctx.rng() % 24);
    const int32_t offset = static_cast<int32_t>(ctx.rng() % 64);
    // The last row's extension ends at the end of the allocation.
    const size_t bytes = static_cast<size_t>(offset + stride * (rows - 1) + w + extra);
    guarded_array<uint8_t> a(bytes), b(bytes);
    ctx.fill(a.get(), bytes);
    std::copy(a.get(), a.get() + bytes, b.get());
    fn(a.get() + offset, stride, w, rows, extra);
    ref(b.get() + offset, stride, w, rows, extra);
    ++ctx.cases;
    if (!std::equal(a.get(), a.get() + bytes, b.get()))
        ctx.fail("codec_plane", std::string(form) + " extend width " + std::to_string(w) + " extra " +
                                    std::to_string(extra));
}

void check(context& ctx, uint32_t word) {
    const auto& chosen = pk::active();
    const auto& expected = kpl::kernels::choose_form(pk::forms(), word);
    if (&chosen != &expected) ctx.fail("codec_plane", std::string("chose ") + chosen.name);
    const pk::table& ref = *pk::forms()[0].fn;
    for (const auto& f : pk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        for (int32_t w : widths) {
            for (layout how : {layout::gaps, layout::one_row, layout::contiguous})
                check_copy(ctx, f.name, f.fn->copy, ref.copy, w, how);
            if (w == 0) continue;
            for (int32_t extra : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65, 100})
                check_extend(ctx, f.name, f.fn->extend_right, ref.extend_right, w, extra);
        }
    }
    // The entry point answers what the chosen form does.
    std::vector<uint8_t> src(97 * 5), a(101 * 5, 1), b(101 * 5, 1);
    ctx.fill(src.data(), src.size());
    ns_util::rvcCopyPlane(a.data(), 101, src.data(), 97, 97, 5);
    chosen.fn->copy(b.data(), 101, src.data(), 97, 97, 5);
    ++ctx.cases;
    if (a != b) ctx.fail("codec_plane", "rvcCopyPlane differs from the chosen form");
}

struct copy_job {
    pk::copy_fn fn;
    std::vector<uint8_t> src, dst;
};
constexpr int32_t bench_w = 1920, bench_h = 1080;
constexpr int64_t bench_src_stride = 1984, bench_dst_stride = 1920 + 64;

void run_copy(void* p) {
    auto* j = static_cast<copy_job*>(p);
    j->fn(j->dst.data(), bench_dst_stride, j->src.data(), bench_src_stride, bench_w, bench_h);
}
void run_libyuv(void* p) {
    auto* j = static_cast<copy_job*>(p);
    libyuv::CopyPlane(j->src.data(), static_cast<int>(bench_src_stride), j->dst.data(),
                      static_cast<int>(bench_dst_stride), bench_w, bench_h);
}

void bench(context& ctx) {
    copy_job job{nullptr, std::vector<uint8_t>(bench_src_stride * bench_h),
                 std::vector<uint8_t>(bench_dst_stride * bench_h)};
    ctx.fill(job.src.data(), job.src.size());
    const uint32_t word = kpl::cpu_features();
    for (const auto& f : pk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        job.fn = f.fn->copy;
        std::printf("codec_plane %-8s copy 1920x1080 luma %8.3f ms\n", f.name, 1e3 * time_per_call(run_copy, &job));
    }
    std::printf("codec_plane %-8s copy 1920x1080 luma %8.3f ms\n", "libyuv", 1e3 * time_per_call(run_libyuv, &job));
}

}  // namespace

family codec_plane_family() { return {"codec_plane", needs, pk::reselect, check, bench}; }

}  // namespace checkdsp
