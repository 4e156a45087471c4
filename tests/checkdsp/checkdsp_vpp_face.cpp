// The face detector's layer kernels in the checker: every form the CPU word
// allows against the reference, bit for bit (the sign of zero included), for
// first convolutions and depthwise layers at output widths 1 to 24 and a
// few long rows (every leftover of the 2- and 3-pixel groups), pointwise
// layers over 1 to 20 pixels and 8 to 64 input channels, fully connected
// layers of 1 to 17 outputs over 8 to 256 inputs, on random values
// with exact zeros and negative slopes mixed in; every tensor at the end of
// an allocation of exactly its size, outputs poisoned so that an unwritten
// or extra value shows.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/face/face_kernels.h"
#include "vpp/face/face_networks.h"
#include "vpp/face/face_track_kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace fk = ns_vpp::kernels::face;
namespace tk = ns_vpp::kernels::track;
const char* kName = "vpp_face";

// n floats at the end of their own allocation.
struct floats {
    guarded_array<float> mem;
    size_t n;
    float* p;
    explicit floats(size_t count) : mem(count + 1), n(count), p(mem.get() + 1) {}
    void random(context& ctx) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t r = ctx.next32();
            p[i] = (r & 15) == 0 ? 0.0f : static_cast<float>(static_cast<int32_t>(r >> 8) % 20001 - 10000) / 4096.0f;
        }
    }
    void poison() { std::memset(p, 0x7F, n * sizeof(float)); }
    bool same(const floats& o) const { return n == o.n && std::memcmp(p, o.p, n * sizeof(float)) == 0; }
};

// Runs a form and the reference on the same arguments into two poisoned
// outputs (so that an unwritten or extra value shows); whether they agree
// bit for bit.
template <class Args>
bool same_outputs(context& ctx, void (*f)(const Args*), void (*r)(const Args*), Args& a, floats& oa, floats& ob) {
    oa.poison();
    ob.poison();
    a.output = oa.p;
    f(&a);
    a.output = ob.p;
    r(&a);
    ++ctx.cases;
    return oa.same(ob);
}

struct conv_case {
    int k, s;
    bool first;
};

void check_conv(context& ctx, const std::string& name, fk::conv_fn f, fk::conv_fn r, const conv_case& c, int width) {
    ns_vpp::rvcFaceLayer layer;
    layer.in_channels = c.first ? 3 : 1;
    layer.out_channels = 16;
    layer.kernel = c.k;
    layer.stride = c.s;
    const int in_w = (width - 1) * c.s + c.k, rows = c.k;
    const int64_t in_row_floats = c.first ? in_w : in_w * 8;
    const int64_t plane_floats = in_row_floats * rows + static_cast<int64_t>(ctx.rng() % 5) * (c.first ? 1 : 8);
    floats in(static_cast<size_t>(plane_floats * (c.first ? 2 : 1) + in_row_floats * rows));
    in.random(ctx);
    if (ctx.rng() % 4 == 0) std::memset(in.p, 0, in.n * sizeof(float));  // sums of exactly zero
    const int64_t wvec = c.first ? c.k * c.k * 3 : c.k * c.k;
    floats w(static_cast<size_t>(2 * wvec * 8)), bias(16), slopes(16);
    w.random(ctx);
    bias.random(ctx);
    slopes.random(ctx);
    const int64_t out_block = width * 8 + static_cast<int64_t>(ctx.rng() % 3) * 8;
    floats oa(static_cast<size_t>(out_block + width * 8)), ob(oa.n);
    ns_vpp::rvcFaceConvArgs a{};
    a.input = in.p;
    a.weights = w.p;
    a.bias = bias.p;
    a.spare = c.first ? 48 : 0;
    a.out_block_bytes = out_block * 4;
    a.weight_step_bytes = wvec * 32;
    a.in_row_bytes = in_row_floats * 4;
    a.groups = width / (c.first ? 2 : 3);
    a.leftover = width % (c.first ? 2 : 3);
    a.in_plane_bytes = plane_floats * 4;
    a.slopes = slopes.p;
    a.layer = &layer;
    if (!same_outputs(ctx, f, r, a, oa, ob))
        ctx.fail(kName, name + " conv k" + std::to_string(c.k) + " s" + std::to_string(c.s) + (c.first ? " first" : " depthwise") +
                            " width " + std::to_string(width));
}

void check_pointwise(context& ctx, const std::string& name, fk::pointwise_fn f, fk::pointwise_fn r, int outs, int pixels, int n) {
    ns_vpp::rvcFaceLayer layer;
    layer.in_channels = n;
    layer.out_channels = outs;
    layer.kernel = layer.stride = 1;
    floats in(static_cast<size_t>(pixels * n));
    in.random(ctx);
    floats w(static_cast<size_t>((outs == 8 ? 1 : 2) * n * 8)), bias(static_cast<size_t>(outs == 8 ? 8 : 16)), slopes(16);
    w.random(ctx);
    bias.random(ctx);
    slopes.random(ctx);
    const int blocks = outs == 8 ? 1 : 2;
    floats oa(static_cast<size_t>(blocks * pixels * 8)), ob(oa.n);
    ns_vpp::rvcFacePointwiseArgs a{};
    a.input = in.p;
    a.weights = w.p;
    a.bias = bias.p;
    a.pixels = pixels;
    a.in_channels = n;
    a.flags = 0x300;
    a.in_block_bytes = int64_t{pixels} * 32;
    a.out_block_bytes = int64_t{pixels} * 32;
    a.weight_step_bytes = int64_t{n} * 32;
    a.slopes = slopes.p;
    a.layer = &layer;
    if (!same_outputs(ctx, f, r, a, oa, ob))
        ctx.fail(kName, name + " pointwise " + std::to_string(outs) + " outputs, " + std::to_string(pixels) + " pixels, " +
                            std::to_string(n) + " inputs");
}

// A fully connected layer of m outputs over n inputs; weight rows n to n + 2
// floats apart, the last row ending its allocation.
void check_dense(context& ctx, const std::string& name, fk::dense_fn f, fk::dense_fn r, int m, int n, int bias_flag) {
    const int64_t row = n + static_cast<int64_t>(ctx.rng() % 3);
    floats in(static_cast<size_t>(n)), w(static_cast<size_t>(row * (m - 1) + n)), bias(static_cast<size_t>(m));
    in.random(ctx);
    w.random(ctx);
    bias.random(ctx);
    floats oa(static_cast<size_t>(m)), ob(oa.n);
    ns_vpp::rvcFaceDenseArgs a{};
    a.input = in.p;
    a.weights = w.p;
    a.bias = bias.p;
    a.bias_flag = bias_flag;
    a.row_bytes = row * 4;
    a.in_eighths = n / 8;
    a.out_triples = m / 3;
    a.out_leftover = m % 3;
    a.out_eighths = m / 8;
    if (!same_outputs(ctx, f, r, a, oa, ob))
        ctx.fail(kName, name + " dense " + std::to_string(m) + " outputs, " + std::to_string(n) +
                            " inputs, bias flag " + std::to_string(bias_flag));
}

void check_table(context& ctx, const std::string& name, const fk::table& t, const fk::table& r) {
    const std::pair<fk::conv_fn, conv_case> convs[] = {
        {t.first2, {2, 1, true}}, {t.first3, {3, 1, true}}, {t.depth3s2, {3, 2, false}},
        {t.depth3s1, {3, 1, false}}, {t.depth2s1, {2, 1, false}},
    };
    const fk::conv_fn refs[] = {r.first2, r.first3, r.depth3s2, r.depth3s1, r.depth2s1};
    for (size_t i = 0; i < 5; ++i) {
        for (int width = 1; width <= 24; ++width) check_conv(ctx, name, convs[i].first, refs[i], convs[i].second, width);
        for (int width : {79, 159}) check_conv(ctx, name, convs[i].first, refs[i], convs[i].second, width);
    }
    for (int n : {8, 16, 32, 64})
        for (int pixels = 1; pixels <= 20; ++pixels) {
            check_pointwise(ctx, name, t.pointwise, r.pointwise, 16, pixels, n);
            check_pointwise(ctx, name, t.pointwise8, r.pointwise8, 8, pixels, n);
        }
    // The detector's layers have 2, 4 and 10 outputs over 128 or 256 inputs.
    for (int n : {8, 16, 24, 128, 256})
        for (int m : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 16, 17})
            for (int bias_flag : {0, 1, 2}) check_dense(ctx, name, t.dense, r.dense, m, n, bias_flag);
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : fk::forms()) out.push_back(f.needs);
    for (const auto& f : tk::forms()) out.push_back(f.needs);
    return out;
}

// The tracker's transforms and conjugate multiply on random spectra, the
// spare column included (it must come out as it went in).
void check_track(context& ctx, const std::string& name, const tk::table& t, const tk::table& r) {
    for (int round = 0; round < 40; ++round) {
        floats in(480), a(480), b(480), acc(480);
        in.random(ctx);
        a.random(ctx);
        b.random(ctx);
        acc.random(ctx);
        floats x(480), y(480);
        std::memcpy(x.p, in.p, 480 * 4);
        std::memcpy(y.p, in.p, 480 * 4);
        t.forward(x.p, x.p);
        r.forward(y.p, y.p);
        ++ctx.cases;
        if (!x.same(y)) ctx.fail(kName, name + " track forward");
        t.inverse(x.p, x.p);
        r.inverse(y.p, y.p);
        ++ctx.cases;
        if (!x.same(y)) ctx.fail(kName, name + " track inverse");
        floats sa(480), sb(480);
        std::memcpy(sa.p, acc.p, 480 * 4);
        std::memcpy(sb.p, acc.p, 480 * 4);
        t.cmac(a.p, b.p, sa.p);
        r.cmac(a.p, b.p, sb.p);
        t.cmac(a.p, a.p, sa.p);
        r.cmac(a.p, a.p, sb.p);
        ++ctx.cases;
        if (!sa.same(sb)) ctx.fail(kName, name + " track cmac");
    }
}

// The tracker's feature kernel on 80x80 patches of several kinds (random,
// near-flat noise, 0/255 only, flat, stripes both ways, ramps, lone spikes),
// with the tracker's own tables; the patch and the feature block (channels
// zeroed, scratch poisoned) each end their allocations. Every float of the
// block, scratch included, must match.
struct track_tables {
    std::vector<float> acos = std::vector<float>(20020), weights = std::vector<float>(64), window = std::vector<float>(400);
    track_tables() {
        ns_vpp::rvcTrackFillAcos(acos.data());
        ns_vpp::rvcTrackFillCellWeights(weights.data());
        ns_vpp::rvcTrackFillHann(window.data());
    }
};

void random_patch(context& ctx, uint8_t* p, int kind) {
    const int base = static_cast<int>(ctx.rng() % 256), step = 1 + static_cast<int>(ctx.rng() % 12);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x) {
            int v = 0;
            switch (kind) {
                case 0: v = static_cast<int>(ctx.rng() % 256); break;
                case 1: v = base + static_cast<int>(ctx.rng() % 5) - 2; break;
                case 2: v = (ctx.rng() & 1) ? 255 : 0; break;
                case 3: v = base; break;
                case 4: v = (x / step) % 2 ? 255 - base : base; break;
                case 5: v = (y / step) % 2 ? 255 - base : base; break;
                case 6: v = base + (x - 40) * step / 4 - (y - 40) * step / 3; break;
                default: v = (ctx.rng() % 97 == 0) ? 255 : base / 8; break;
            }
            p[y * 80 + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

void check_track_features(context& ctx, const std::string& name, const tk::table& t, const tk::table& r) {
    static const track_tables tables;
    for (int round = 0; round < 48; ++round) {
        guarded_array<uint8_t> patch(6400);
        random_patch(ctx, patch.get(), round % 8);
        floats got(ns_vpp::kTrackFeatureFloats), want(ns_vpp::kTrackFeatureFloats);
        got.poison();
        std::memset(got.p, 0, 7200 * sizeof(float));
        std::memcpy(want.p, got.p, got.n * sizeof(float));
        t.features(patch.get(), got.p, tables.acos.data() + 10010, tables.weights.data(), tables.window.data());
        r.features(patch.get(), want.p, tables.acos.data() + 10010, tables.weights.data(), tables.window.data());
        ++ctx.cases;
        if (!got.same(want)) ctx.fail(kName, name + " track features, patch kind " + std::to_string(round % 8));
    }
}

void check(context& ctx, uint32_t word) {
    if (&fk::active() != &kpl::kernels::choose_form(fk::forms(), word)) ctx.fail(kName, std::string("chose ") + fk::active().name);
    if (&tk::active() != &kpl::kernels::choose_form(tk::forms(), word)) ctx.fail(kName, std::string("track chose ") + tk::active().name);
    for (const auto& f : fk::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *fk::forms()[0].fn);
    for (const auto& f : tk::forms())
        if ((f.needs & word) == f.needs) {
            check_track(ctx, f.name, *f.fn, *tk::forms()[0].fn);
            check_track_features(ctx, f.name, *f.fn, *tk::forms()[0].fn);
        }
}

void reselect() {
    fk::reselect();
    tk::reselect();
}

// Stage 1 of a 160 x 90 level: every layer of the proposal network.
struct job {
    const fk::table* t;
    std::vector<ns_vpp::rvcFaceLayer> p, r, o;
    std::vector<ns_vpp::rvcFaceBlob> blobs;
};

void run(void* arg) {
    auto* j = static_cast<job*>(arg);
    ns_vpp::face_nets::ForwardStage1(*j->t, j->p, j->blobs);
}

struct features_job {
    const tk::table* t;
    std::vector<uint8_t> patch = std::vector<uint8_t>(6400);
    std::vector<float> features = std::vector<float>(ns_vpp::kTrackFeatureFloats);
    track_tables tables;
};

void run_features(void* arg) {
    auto* j = static_cast<features_job*>(arg);
    std::fill(j->features.begin(), j->features.begin() + 7200, 0.0f);
    j->t->features(j->patch.data(), j->features.data(), j->tables.acos.data() + 10010, j->tables.weights.data(),
                   j->tables.window.data());
}

void bench(context& ctx) {
    features_job fj;
    random_patch(ctx, fj.patch.data(), 0);
    for (const auto& f : tk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        fj.t = f.fn;
        std::printf("vpp_face %-5s tracker features of an 80x80 patch %8.3f us\n", f.name, 1e6 * time_per_call(run_features, &fj));
    }
    job j;
    ns_vpp::face_nets::BuildNetworks(j.p, j.r, j.o, ns_vpp::rvcBuiltInFaceModel());
    ns_vpp::face_nets::ShapeBlobs(j.blobs, ns_vpp::face_nets::Stage1(), 160, 90);
    for (int32_t i = 0; i < 160 * 90 * 3; ++i) j.blobs[0].data[i] = static_cast<float>(ctx.rng() % 255) / 128.0f - 1.0f;
    for (const auto& f : fk::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        j.t = f.fn;
        std::printf("vpp_face %-5s stage 1 over 160x90 (the first level of a 720p picture) %8.3f ms\n", f.name,
                    1e3 * time_per_call(run, &j));
    }
}

}  // namespace

family vpp_face_family() { return {"vpp_face", needs, reselect, check, bench}; }

}  // namespace checkdsp
