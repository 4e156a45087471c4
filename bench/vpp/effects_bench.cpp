// The effects' kernels and directional cubic conversion beside libyuv (one
// thread): every form of a kernel the machine runs, by its position in the
// family's table, against the libyuv routine that does the same job.
//   - 2x bilinear up-sampling of a 960x540 plane: libyuv ScalePlane (bilinear);
//   - un-premultiplying a 1920x1080 picture: libyuv ARGBUnattenuate;
//   - the highlight curve, the key mask and the 7x7 minimum over 1080p (no peer);
//   - directional cubic conversion of I420 960x540 to 1920x1080: libyuv
//     I420Scale (bilinear), the goal being at least its speed;
//   - rotate 90/180/270 of I420 1920x1088 (the algorithm takes sizes in
//     multiples of 16) and mirror of 1920x1080 through the algorithms (plain
//     and best word): libyuv I420Rotate and I420Mirror, the goal being at
//     least their speed.
#include "vpp/dcc.h"
#include "vpp/dcc_kernels.h"
#include "vpp/rotate_mirror.h"
#include "vpp/special_kernels.h"

#include "common/platform/util/h/cpu_features.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <random>
#include <vector>

namespace {

namespace sk = ns_vpp::kernels::special;
namespace dk = ns_vpp::kernels::dcc;

// Times single kernels and whole conversions on random planes, each next to the libyuv call for
// the same job where there is one. Kernel benchmarks take a form index, which special_form turns
// into a function table or a skipped run; the conversions go through the algorithm objects and
// i420 descriptors instead. The generator is seeded with a constant, so equal sizes give equal
// bytes and a kernel and its peer work on the same data. Inputs are mostly static and reused
// between calls, while outputs are allocated per call, outside the timed loop.
std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// The special method's form number `i`, or null when this machine cannot run it.
const sk::table* special_form(int64_t i, benchmark::State& state) {
    const auto forms = sk::forms();
    // The range test comes first, so an index past the table is never read. A form runs only if
    // every feature bit it needs is present; one missing bit is enough to skip it.
    if (i >= static_cast<int64_t>(forms.size()) || (forms[i].needs & kpl::cpu_features()) != forms[i].needs) {
        // The caller must still return on null, because marking the run as skipped does not leave
        // the benchmark function.
        state.SkipWithError("form not available");
        return nullptr;
    }
    state.SetLabel(forms[i].name);
    return forms[i].fn;
}

void upsample2x(benchmark::State& state) {
    const sk::table* t = special_form(state.range(0), state);
    if (!t) return;
    static const auto src = noise(960 * 540);
    std::vector<uint8_t> dst(1920 * 1080);
    // The last two arguments are the source size; the destination is twice that each way,
    // 1920x1080, and the item count is in destination pixels.
    for (auto _ : state) t->upsample2x(dst.data(), 1920, src.data(), 960, 960, 540);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void upsample2x_libyuv(benchmark::State& state) {
    static const auto src = noise(960 * 540);
    std::vector<uint8_t> dst(1920 * 1080);
    for (auto _ : state) libyuv::ScalePlane(src.data(), 960, 960, 540, dst.data(), 1920, 1920, 1080, libyuv::kFilterBilinear);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void unpremultiply(benchmark::State& state) {
    const sk::table* t = special_form(state.range(0), state);
    if (!t) return;
    static const auto src = noise(1920 * 1080 * 4);
    std::vector<uint8_t> dst(src.size());
    // The stride is in bytes: 1920 pixels of 4 bytes make 7680.
    for (auto _ : state) t->unpremultiply(dst.data(), 7680, src.data(), 7680, 1920, 1080);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void unpremultiply_libyuv(benchmark::State& state) {
    static const auto src = noise(1920 * 1080 * 4);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) libyuv::ARGBUnattenuate(src.data(), 7680, dst.data(), 7680, 1920, 1080);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void highlight(benchmark::State& state) {
    const sk::table* t = special_form(state.range(0), state);
    if (!t) return;
    // The kernel gets this one buffer and no separate destination, so the plane is not static: a
    // shared one would carry changes from one form's run into the next.
    auto plane = noise(1920 * 1080);
    for (auto _ : state) t->highlight_rolloff(plane.data(), 1920, 1920, 1080);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void green_key(benchmark::State& state) {
    const sk::table* t = special_form(state.range(0), state);
    if (!t) return;
    static const auto y = noise(1920 * 1080), u = noise(960 * 540);
    // One mask byte for each chroma sample, so 960x540 for a 1920x1080 picture.
    std::vector<uint8_t> mask(960 * 540);
    // The same noise plane serves as both chroma inputs.
    for (auto _ : state) t->green_key(mask.data(), 960, y.data(), u.data(), u.data(), 1920, 1920, 1080);
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void min_filter7(benchmark::State& state) {
    const sk::table* t = special_form(state.range(0), state);
    if (!t) return;
    // The source has a border of 3 pixels on each side for the 7x7 window: 960 + 6 by 544 + 6.
    static const auto src = noise(966 * 550);
    std::vector<uint8_t> dst(960 * 544);
    // The plane is covered in steps of 32x16, 30 * 34 = 1020 calls an iteration, which is why the
    // height is 544 and not 540. The last block starts at source column 931 and row 531; with 3
    // pixels of reach it ends at column 965 and row 549, the last ones there are.
    for (auto _ : state)
        for (int y = 0; y < 544; y += 16)
            for (int x = 0; x < 960; x += 32) t->min_filter[3](dst.data() + y * 960 + x, 960, src.data() + (y + 3) * 966 + x + 3, 966);
    state.SetItemsProcessed(state.iterations() * 960 * 544);
}

struct i420 {
    int w, h;
    std::vector<uint8_t> y, u, v;
    ns_util::rvcVppPicDesc d;
    // The descriptor points into this object's own vectors, so a copy would still refer to the
    // original's planes. Width and height must be even, as the chroma planes take w * h / 4 bytes
    // with a stride of w / 2. Both chroma planes have the same size and therefore the same bytes.
    i420(int w_, int h_) : w(w_), h(h_), y(noise(w_ * h_)), u(noise(w_ * h_ / 4)), v(noise(w_ * h_ / 4)) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

void dcc(benchmark::State& state) {
    const auto forms = dk::forms();
    const int64_t i = state.range(0);
    // This test uses the kernel table only to decide whether to run; the converter is steered by
    // the CPU word below, not by a table entry.
    if (i >= static_cast<int64_t>(forms.size()) || (forms[i].needs & kpl::cpu_features()) != forms[i].needs) {
        state.SkipWithError("form not available");
        return;
    }
    static i420 in(960, 540);
    i420 out(1920, 1080);
    // The word that selects form i: plain, SSE2, everything.
    const uint32_t words[] = {0, 0x1, 0xFFFFFFFFu};
    // The index must stay within the three words, which the registered range 0 to 2 ensures.
    ns_vpp::rvcCDCC conv(words[i], ns_vpp::rvcDccHost{});
    // The name comes from the converter itself, so the result shows the form it really chose for
    // the word.
    state.SetLabel(conv.kernel_form());
    for (auto _ : state) benchmark::DoNotOptimize(conv.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void dcc_libyuv(benchmark::State& state) {
    static i420 in(960, 540);
    i420 out(1920, 1080);
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420Scale(in.y.data(), 960, in.u.data(), 480, in.v.data(), 480, 960, 540,
                                                   out.y.data(), 1920, out.u.data(), 960, out.v.data(), 960, 1920, 1080,
                                                   libyuv::kFilterBilinear));
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

// The CPU word of a benchmark's second argument: 0 plain, 1 everything.
uint32_t word_of(int64_t i) { return i ? 0xFFFFFFFFu : 0; }

void rotate(benchmark::State& state) {
    static i420 in(1920, 1088);
    int32_t angle = static_cast<int32_t>(state.range(0));
    // A half turn (2) keeps the size; the quarter turns (1 and 3) swap it to 1088x1920.
    i420 out(angle == 2 ? 1920 : 1088, angle == 2 ? 1088 : 1920);
    ns_vpp::rvcCRotate rot(word_of(state.range(1)));
    rot.SetParam(ns_vpp::rvcCRotate::kParamAngle, &angle);
    // An untimed trial call, so that a refused size or angle is reported and not timed as a very
    // fast run.
    if (rot.Process(&in.d, &out.d) != 0) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(rot.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * 1920 * 1088);
}

void rotate_libyuv(benchmark::State& state) {
    static i420 in(1920, 1088);
    i420 out(state.range(0) == 2 ? 1920 : 1088, state.range(0) == 2 ? 1088 : 1920);
    // Indexed by the same angle code as the rotate benchmark; slot 0 is there so that 1, 2 and 3
    // line up with 90, 180 and 270 degrees.
    const libyuv::RotationMode modes[] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180, libyuv::kRotate270};
    // The output width doubles as the luma stride, and half of it is the chroma stride: 544 after
    // a quarter turn.
    const int ow = state.range(0) == 2 ? 1920 : 1088;
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420Rotate(in.y.data(), 1920, in.u.data(), 960, in.v.data(), 960, out.y.data(),
                                                    ow, out.u.data(), ow / 2, out.v.data(), ow / 2, 1920, 1088,
                                                    modes[state.range(0)]));
    state.SetItemsProcessed(state.iterations() * 1920 * 1088);
}

void mirror(benchmark::State& state) {
    static i420 in(1920, 1080);
    i420 out(1920, 1080);
    ns_vpp::rvcCMirror m(word_of(state.range(0)));
    if (m.Process(&in.d, &out.d) != 0) {
        state.SkipWithError("refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(m.Process(&in.d, &out.d));
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void mirror_libyuv(benchmark::State& state) {
    static i420 in(1920, 1080);
    i420 out(1920, 1080);
    for (auto _ : state)
        benchmark::DoNotOptimize(libyuv::I420Mirror(in.y.data(), 1920, in.u.data(), 960, in.v.data(), 960, out.y.data(),
                                                    1920, out.u.data(), 960, out.v.data(), 960, 1920, 1080));
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

}  // namespace

// Three angles times two CPU words, six runs; the libyuv peer takes the angle alone.
BENCHMARK(rotate)->ArgsProduct({{1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(rotate_libyuv)->DenseRange(1, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(mirror)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(mirror_libyuv)->Unit(benchmark::kMillisecond);
// The arguments are positions in the form table; a position this machine cannot run appears as
// skipped with an error.
BENCHMARK(upsample2x)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(upsample2x_libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(unpremultiply)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(unpremultiply_libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK(highlight)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(green_key)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(min_filter7)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(dcc)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(dcc_libyuv)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
