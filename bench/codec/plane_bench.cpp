// The codec's plane copy and edge extension on 1080p planes, every form the
// CPU allows, beside libyuv's CopyPlane and SetPlane on the same memory.
#include <benchmark/benchmark.h>

#include <libyuv/planar_functions.h>

#include <cstdint>
#include <vector>

#include "codec/util/plane_kernels.h"
#include "common/platform/util/h/cpu_features.h"

namespace {

namespace pk = ns_util::kernels::plane;

constexpr int32_t width = 1920, height = 1080;
constexpr int64_t src_stride = 1984, dst_stride = 2048;

struct planes {
    std::vector<uint8_t> src = std::vector<uint8_t>(src_stride * height, 7);
    std::vector<uint8_t> dst = std::vector<uint8_t>(dst_stride * height, 0);
};

const pk::table* form_at(benchmark::State& state) {
    const auto forms = pk::forms();
    const auto& f = forms[static_cast<size_t>(state.range(0))];
    if ((f.needs & kpl::cpu_features()) != f.needs) {
        state.SkipWithError("form not available on this CPU");
        return nullptr;
    }
    state.SetLabel(f.name);
    return f.fn;
}

void BM_plane_copy(benchmark::State& state) {
    const pk::table* t = form_at(state);
    if (!t) return;
    planes p;
    for (auto _ : state) {
        t->copy(p.dst.data(), dst_stride, p.src.data(), src_stride, width, height);
        benchmark::DoNotOptimize(p.dst.data());
    }
    state.SetBytesProcessed(state.iterations() * width * height);
}

void BM_libyuv_copy_plane(benchmark::State& state) {
    planes p;
    for (auto _ : state) {
        libyuv::CopyPlane(p.src.data(), static_cast<int>(src_stride), p.dst.data(), static_cast<int>(dst_stride), width,
                          height);
        benchmark::DoNotOptimize(p.dst.data());
    }
    state.SetBytesProcessed(state.iterations() * width * height);
}

// The right border of a padded luma plane: 32 columns beside every row.
void BM_plane_extend_right(benchmark::State& state) {
    const pk::table* t = form_at(state);
    if (!t) return;
    planes p;
    for (auto _ : state) {
        t->extend_right(p.dst.data(), dst_stride, width, height, 32);
        benchmark::DoNotOptimize(p.dst.data());
    }
    state.SetBytesProcessed(state.iterations() * 32 * height);
}

void BM_libyuv_set_plane_columns(benchmark::State& state) {
    planes p;
    for (auto _ : state) {
        // libyuv fills one value per call: the closest peer is a 32-wide
        // rectangle per row (one call per row, as the row values differ).
        for (int32_t r = 0; r < height; ++r)
            libyuv::SetPlane(p.dst.data() + r * dst_stride + width, static_cast<int>(dst_stride), 32, 1,
                             p.dst[r * dst_stride + width - 1]);
        benchmark::DoNotOptimize(p.dst.data());
    }
    state.SetBytesProcessed(state.iterations() * 32 * height);
}

void all_forms(benchmark::internal::Benchmark* b) {
    for (size_t i = 0; i < pk::forms().size(); ++i) b->Arg(static_cast<int64_t>(i));
}

BENCHMARK(BM_plane_copy)->Apply(all_forms);
BENCHMARK(BM_libyuv_copy_plane);
BENCHMARK(BM_plane_extend_right)->Apply(all_forms);
BENCHMARK(BM_libyuv_set_plane_columns);

}  // namespace

BENCHMARK_MAIN();
