// The temporal denoise (algorithm 20): its verdicts by picture and load,
// the processor class, and its core's frame step: accepted and refused
// descriptors (nothing written), copies on the first frame and after a size
// change, the four-frame mean of a still scene against numpy, the
// pass-through rule, and the noise it measures.
#include "vpp/kernel_choice.h"
#include "vpp/temporal_denoise.h"
#include "vpp/vpp_algo_base.h"

#include "tests/vpp/temporal_denoise_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace ns_vpp;
using namespace td_test;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }
const uint32_t kWords[] = {0, 0x1000001, 0xFFFFFFFFu};

rvcTdHost host(const char* brand, int cores, int processors, double ghz) {
    rvcTdHost h;
    h.brand_read = brand != nullptr;
    h.brand = brand ? brand : "";
    h.cores = cores, h.processors = processors, h.ghz = ghz;
    return h;
}

int32_t verdict(rvcCTemporalDenoise& td, const rvcVppPicDesc& d, rvcResult* rc = nullptr) {
    int32_t v = 0;
    int32_t* pv = &v;
    const rvcResult r = td.Control(0, const_cast<rvcVppPicDesc*>(&d), &pv);
    if (rc) *rc = r;
    return v;
}

void load(rvcCTemporalDenoise& td, int32_t v) {
    rvcTdLoadReport r;
    r.load = v;
    EXPECT_EQ(td.SetParam(rvcCTemporalDenoise::kParamLoad, &r), 0);
}

TEST(TemporalDenoiseGate, VerdictBySize) {
    rvcCTemporalDenoise td(0, host(nullptr, 2, 2, 2.1));
    uint8_t b = 0;
    struct row {
        int w, h, format;
        int32_t verdict;
        uint32_t rc;
    } rows[] = {{1920, 1080, ns_util::VIDEOFMT_I420, 1, 0},       {1920, 1088, ns_util::VIDEOFMT_I420, 2, 0},
                {2560, 810, ns_util::VIDEOFMT_I420, 1, 0},        {63, 720, ns_util::VIDEOFMT_I420, 2, 0xff33ffbd},
                {640, 63, ns_util::VIDEOFMT_I420, 2, 0xff33ffbd}, {64, 64, ns_util::VIDEOFMT_I420, 1, 0},
                {640, 360, ns_util::VIDEOFMT_NV12, 2, 0xff33ffbd}};
    for (const auto& r : rows) {
        rvcVppPicDesc d;
        d.plane[0] = d.plane[1] = d.plane[2] = &b;
        d.cropWidth = d.width = r.w, d.cropHeight = d.height = r.h, d.format = r.format;
        rvcResult rc = 0;
        EXPECT_EQ(verdict(td, d, &rc), r.verdict) << r.w << "x" << r.h;
        EXPECT_EQ(static_cast<uint32_t>(rc), r.rc) << r.w << "x" << r.h;
    }
    rvcVppPicDesc d;
    d.plane[0] = d.plane[1] = &b;
    d.cropWidth = d.cropHeight = 256, d.format = ns_util::VIDEOFMT_I420;
    rvcResult rc = 0;
    EXPECT_EQ(verdict(td, d, &rc), 2) << "a missing plane";
    EXPECT_EQ(static_cast<uint32_t>(rc), 0xff33ffbdu);
    // Bad calls: another op, no picture, no verdict address.
    int32_t v = 7;
    int32_t* pv = &v;
    int32_t* none = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(td.Control(1, &d, &pv)), 0xff46ffbfu);
    EXPECT_EQ(static_cast<uint32_t>(td.Control(0, nullptr, &pv)), 0xff46ffbfu);
    EXPECT_EQ(static_cast<uint32_t>(td.Control(0, &d, nullptr)), 0xff46ffbfu);
    EXPECT_EQ(static_cast<uint32_t>(td.Control(0, &d, &none)), 0xff46ffbfu);
    EXPECT_EQ(v, 7);
}

TEST(TemporalDenoiseGate, LoadHysteresis) {
    uint8_t b = 0;
    rvcVppPicDesc d;
    d.plane[0] = d.plane[1] = d.plane[2] = &b;
    d.cropWidth = d.width = 1280, d.cropHeight = d.height = 720, d.format = ns_util::VIDEOFMT_I420;

    rvcCTemporalDenoise weak(0, host(nullptr, 2, 2, 2.1));
    ASSERT_EQ(weak.cpu_class(), 0);
    for (int i = 0; i < 4; ++i) load(weak, 66), load(weak, 60);
    EXPECT_EQ(verdict(weak, d), 1) << "four high reports";
    load(weak, 66);
    EXPECT_EQ(verdict(weak, d), 2) << "the fifth, reports of 60 between them counting for nothing";
    for (int i = 0; i < 4; ++i) load(weak, 49);
    EXPECT_EQ(verdict(weak, d), 2);
    load(weak, 49);
    EXPECT_EQ(verdict(weak, d), 1);
    load(weak, 65), load(weak, 65), load(weak, 65), load(weak, 65), load(weak, 65);
    EXPECT_EQ(verdict(weak, d), 1) << "65 is not above the class-0 high mark";
    EXPECT_EQ(weak.SetParam(rvcCTemporalDenoise::kParamLoad, nullptr), 0);
    EXPECT_EQ(weak.SetParam(99, &b), 0);

    rvcCTemporalDenoise strong(0, host("AMD Ryzen 7 3700X 8-Core Processor", 8, 16, 3.5));
    ASSERT_EQ(strong.cpu_class(), 1);
    for (int i = 0; i < 6; ++i) load(strong, 80);
    EXPECT_EQ(verdict(strong, d), 1) << "80 is not high";
    for (int i = 0; i < 5; ++i) load(strong, 81);
    EXPECT_EQ(verdict(strong, d), 2);
    for (int i = 0; i < 6; ++i) load(strong, 70);
    EXPECT_EQ(verdict(strong, d), 2) << "70 is not low";
    for (int i = 0; i < 5; ++i) load(strong, 69);
    EXPECT_EQ(verdict(strong, d), 1);
}

TEST(TemporalDenoiseGate, CpuClass) {
    struct row {
        const char* brand;
        int cores, processors;
        double ghz;
        int32_t cls;
    } rows[] = {
        {nullptr, 16, 32, 4.0, 0},  // no brand string
        {"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 4, 8, 3.4, 1},
        {"Intel(R) Core(TM) i7-3770 CPU @ 3.40GHz", 4, 8, 3.4, 0},
        {"Intel(R) Core(TM) i5-6500 CPU @ 3.20GHz", 4, 4, 3.2, 1},
        {"Intel(R) Core(TM) i5-4590 CPU @ 3.30GHz", 4, 4, 3.3, 0},
        {"Intel(R) Xeon(R) CPU E3-1230 v5 @ 3.40GHz", 4, 8, 3.4, 1},
        {"Intel(R) Core(TM) i3-8100 CPU @ 3.60GHz", 6, 6, 3.6, 1},
        {"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", 4, 8, 1.8, 0},  // low power
        {"Intel(R) Atom(TM) x5-Z8350 CPU @ 1.44GHz", 8, 8, 1.4, 0},
        {"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz", 2, 4, 3.4, 0},
        {"AMD Ryzen 7 3700X 8-Core Processor", 8, 16, 3.6, 1},
        {"AMD EPYC 7B13", 1, 2, 2.1, 0},  // the CI machine's shape
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 6, 3.0, 1},
        {"AMD Ryzen 5 3600 6-Core Processor", 6, 6, 2.9, 0},
        {"AMD Ryzen 5 3600 6-Core Processor", 1, 1, 3.6, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(rvcCTemporalDenoise::CpuClass(host(r.brand, r.cores, r.processors, r.ghz)), r.cls)
            << (r.brand ? r.brand : "(none)") << " " << r.cores << "/" << r.processors;
}

TEST(TemporalDenoiseGate, FactoryAndCorePerObject) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(20));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id(), 20);
    auto* td = dynamic_cast<rvcCTemporalDenoise*>(a.get());
    ASSERT_TRUE(td);
    EXPECT_EQ(td->core(), nullptr);
    picture in(256, 144, 100), out(256, 144, 0);
    EXPECT_EQ(td->Process(&in.d, &out.d), 0);
    ASSERT_NE(td->core(), nullptr);
    EXPECT_EQ(out.crop(), in.crop());
    rvcCTemporalDenoise other(0, host(nullptr, 2, 2, 2.1));
    EXPECT_EQ(other.Process(&in.d, &out.d), 0);
    EXPECT_NE(other.core(), td->core());
    EXPECT_EQ(td->core()->frame_index(), 0);
    EXPECT_EQ(other.core()->frame_index(), 0);
}

// The kernel table by CPU word: plain routines without the SSE2 bit, the
// SSE2 routines with it, and with the AVX2 bit too the AVX2 box mean and
// five-frame mean while the two block SADs (and the core's block
// differences and plane sum) keep their SSE2 routines. The core built with
// the same word holds the same box mean.
TEST(TemporalDenoiseGate, KernelTableFollowsTheCpuWord) {
    const auto forms = kernels::temporal_denoise::forms();
    const struct {
        uint32_t word;
        size_t form;  // index into forms(): plain, SSE2, AVX2
    } rows[] = {{0, 0}, {0x1, 1}, {0x141, 2}};
    for (const auto& r : rows) {
        // Levels the processor (or the run's CPU mask) lacks are left out.
        if (r.form >= forms.size() || (rvcKernelFeatures(r.word) & forms[r.form].needs) != forms[r.form].needs)
            continue;
        rvcCTemporalDenoise td(r.word, host(nullptr, 2, 2, 2.1));
        const auto& want = *forms[r.form].fn;
        const auto& t = td.table();
        EXPECT_EQ(t.box5, want.box5) << r.word;
        EXPECT_EQ(t.sad16, want.sad16) << r.word;
        EXPECT_EQ(t.sad8, want.sad8) << r.word;
        EXPECT_EQ(t.mean5, want.mean5) << r.word;
        rvcCTemporalSpatialDenoise core(r.word);
        EXPECT_EQ(core.table().box5, t.box5) << r.word;
    }
    if (forms.size() < 3) return;
    const auto &sse2 = *forms[1].fn, &avx2 = *forms[2].fn;
    EXPECT_EQ(avx2.sad16, sse2.sad16);
    EXPECT_EQ(avx2.sad8, sse2.sad8);
    EXPECT_EQ(avx2.diff16, sse2.diff16);
    EXPECT_EQ(avx2.diff8, sse2.diff8);
    EXPECT_EQ(avx2.plane_sum, sse2.plane_sum);
    EXPECT_EQ(avx2.stats4, sse2.stats4);
    EXPECT_NE(avx2.box5, sse2.box5);
    EXPECT_NE(avx2.mean5, sse2.mean5);
    EXPECT_NE(avx2.mask_16, sse2.mask_16);
    EXPECT_NE(avx2.max_min, sse2.max_min);
    EXPECT_NE(sse2.diff16, forms[0].fn->diff16);
}

// SetParam 0x70001 shares the front end's thread manager: held, never
// owned, and still alive after the algorithm is gone; a null value is
// ignored. No job is started on it.
TEST(TemporalDenoiseGate, SharesTheFrontEndsThreadManager) {
    ns_util::rvcCThreadMgr manager(3, nullptr);
    ns_util::rvcCThreadMgrWrapper front;
    front.UseManagerForTest(&manager);
    {
        rvcCTemporalDenoise td(0, host(nullptr, 2, 2, 2.1));
        EXPECT_EQ(td.SetParam(vppparam::share_threads, nullptr), 0);
        EXPECT_EQ(td.thread_wrapper().manager(), nullptr);
        EXPECT_EQ(td.SetParam(vppparam::share_threads, &front), 0);
        EXPECT_EQ(td.thread_wrapper().manager(), &manager);
        EXPECT_FALSE(td.thread_wrapper().owns());
        picture in(256, 144, 100), out(256, 144, 0);
        EXPECT_EQ(td.Process(&in.d, &out.d), 0);
    }
    EXPECT_EQ(manager.GetMaxThreads(), 3);  // not deleted with the algorithm
}

// Refused descriptors return 0xf8afffbd and write nothing.
TEST(TemporalSpatialDenoise, RefusedPictures) {
    struct row {
        const char* what;
        void (*spoil)(picture& in, picture& out);
    } rows[] = {
        {"255 wide", [](picture& i, picture& o) { i.d.cropWidth = o.d.cropWidth = 255; }},
        {"143 high", [](picture& i, picture& o) { i.d.cropHeight = o.d.cropHeight = 143; }},
        {"4097 wide", [](picture& i, picture& o) { i.d.cropWidth = o.d.cropWidth = 4097; }},
        {"nv12", [](picture& i, picture&) { i.d.format = ns_util::VIDEOFMT_NV12; }},
        {"no input U", [](picture& i, picture&) { i.d.plane[1] = nullptr; }},
        {"no output V", [](picture&, picture& o) { o.d.plane[2] = nullptr; }},
        {"crops differ", [](picture&, picture& o) { o.d.cropWidth = 258; }},
        {"output narrower than 256", [](picture&, picture& o) { o.d.width = 250; }},
        {"crop past the picture", [](picture& i, picture&) { i.d.cropX = 2; }},
        {"negative crop origin", [](picture& i, picture&) { i.d.cropY = -2; }},
        {"luma stride short", [](picture& i, picture&) { i.d.stride[0] = 200; }},
        {"chroma stride short", [](picture&, picture& o) { o.d.stride[2] = 100; }},
    };
    for (uint32_t word : kWords)
        for (const auto& r : rows) {
            picture in(256, 144, 90), out(256, 144, 7);
            r.spoil(in, out);
            const picture before(out);
            rvcCTemporalSpatialDenoise core(word);
            EXPECT_EQ(core.Process(&in.d, &out.d), code(0xf8afffbd)) << r.what;
            for (int q = 0; q < 3; ++q) EXPECT_EQ(out.p[q], before.p[q]) << r.what;
            EXPECT_EQ(core.width(), 0) << r.what;
        }
    rvcCTemporalSpatialDenoise core(0);
    picture in(256, 144, 90);
    EXPECT_EQ(core.Process(&in.d, nullptr), code(0xf8afffbd));
    EXPECT_EQ(core.Process(nullptr, &in.d), code(0xf8afffbd));
}

// Strides of their own per plane and per frame, crops anywhere in the
// picture: the output equals what a plain layout gives.
TEST(TemporalSpatialDenoise, StridesPerPlaneAndFrame) {
    const std::string frames = noisy_still(256, 144, 4.0, 8, 11);
    rvcCTemporalSpatialDenoise plain(0), odd(0);
    for (int f = 0; f < 8; ++f) {
        picture a(256, 144), ao(256, 144);
        picture b(256, 144, 0, 3 + f, 4, 6), bo(256, 144, 0, 17 - f, 2, 8);
        b.d.stride[2] += 5;  // chroma planes with strides of their own
        b.p[2].resize(static_cast<size_t>(b.d.stride[2] * ((b.d.height + 1) / 2)));
        b.d.plane[2] = b.p[2].data();
        a.load(frames, f * frame_bytes(256, 144));
        b.load(frames, f * frame_bytes(256, 144));
        ASSERT_EQ(plain.Process(&a.d, &ao.d), 0);
        ASSERT_EQ(odd.Process(&b.d, &bo.d), 0);
        EXPECT_EQ(ao.crop(), bo.crop()) << "frame " << f;
    }
}

TEST(TemporalSpatialDenoise, FirstFrameAndSizeChangeCopy) {
    for (uint32_t word : kWords) {
        rvcCTemporalSpatialDenoise core(word);
        std::mt19937 rng(5);
        const int sizes[][2] = {{256, 144}, {256, 144}, {320, 180}, {320, 182}, {256, 146}, {258, 144}};
        for (int i = 0; i < 6; ++i) {
            picture in(sizes[i][0], sizes[i][1]), out(sizes[i][0], sizes[i][1]);
            for (auto& p : in.p)
                for (auto& v : p) v = static_cast<uint8_t>(rng());
            ASSERT_EQ(core.Process(&in.d, &out.d), 0);
            if (i == 1) {
                EXPECT_EQ(core.frame_index(), 1);
                continue;
            }
            EXPECT_EQ(core.frame_index(), 0) << i;
            EXPECT_EQ(out.crop(), in.crop()) << "frame " << i;
        }
    }
}

// What a crop size needs is made by EnsureBuffers: the frame store for that
// size (frame index back to -1), and the 64 x 16 filter blocks, whose last
// column and row end at the picture's edge.
TEST(TemporalSpatialDenoise, BuffersAndFilterBlocksPerCropSize) {
    rvcCTemporalSpatialDenoise core(0);
    EXPECT_EQ(core.width(), 0);
    ASSERT_EQ(core.EnsureBuffers(300, 150), 0);
    EXPECT_EQ(core.width(), 300);
    EXPECT_EQ(core.height(), 150);
    EXPECT_EQ(core.frame_index(), -1);
    EXPECT_EQ(core.pad_stride(), 332);
    const struct {
        int32_t w, h;
        std::vector<int32_t> xs, ys;  // origins of the columns and rows
    } rows[] = {{300, 150, {0, 64, 128, 192, 236}, {0, 16, 32, 48, 64, 80, 96, 112, 128, 134}},
                {256, 144, {0, 64, 128, 192}, {0, 16, 32, 48, 64, 80, 96, 112, 128}},
                {258, 146, {0, 64, 128, 192, 194}, {0, 16, 32, 48, 64, 80, 96, 112, 128, 130}}};
    for (const auto& r : rows) {
        ASSERT_EQ(core.EnsureBuffers(r.w, r.h), 0);
        ASSERT_NE(core.block_pointers(), nullptr);
        ASSERT_NE(core.block_classes(), nullptr);
        const size_t bx = r.xs.size(), by = r.ys.size();
        for (size_t i = 0; i < by; ++i)
            for (size_t j = 0; j < bx; ++j) {
                const auto b = static_cast<int32_t>(i * bx + j);
                EXPECT_EQ(core.origin_of(b).x, r.xs[j]) << r.w << " " << i << " " << j;
                EXPECT_EQ(core.origin_of(b).y, r.ys[i]) << r.h << " " << i << " " << j;
                // The four ring frames and the weight map at the same place.
                const auto& p = core.block_pointers()[b];
                for (int f = 1; f < 4; ++f)
                    EXPECT_EQ(p.frame[f] - core.block_pointers()[0].frame[f],
                              p.frame[0] - core.block_pointers()[0].frame[0]);
                EXPECT_EQ(core.block_classes()[b].map, core.luma_map() + r.ys[i] * core.pad_stride() + r.xs[j]);
            }
    }
    // The same size again keeps the store and the frame index.
    picture in(256, 144), out(256, 144);
    ASSERT_EQ(core.Process(&in.d, &out.d), 0);
    EXPECT_EQ(core.frame_index(), 0);
    ASSERT_EQ(core.EnsureBuffers(256, 144), 0);
    EXPECT_EQ(core.frame_index(), 0);
}

// The block filter of a 1000 x 144 picture (16 block columns, the last at
// x = 936): every block is classed from its weight map's maximum M and
// minimum m before any is filtered (M < 20 still, m >= 200 moving, M >= 200
// or m < 20 mixed, else moderate), each block's output origin is the output
// crop plus the block's origin, a still block is the rounded mean of the
// four ring frames and a moving one frame t. Frames hold 10, 20, 30, 40 in
// ring slots 0 .. 3 (frame t is slot 0 after the first frame).
TEST(TemporalSpatialDenoise, BlockClassesFromTheWeightMap) {
    const int W = 1000, H = 144;
    rvcCTemporalSpatialDenoise core(0);
    picture in(W, H, 10), out(W, H, 0, 8, 2, 2);
    ASSERT_EQ(core.Process(&in.d, &out.d), 0);
    ASSERT_EQ(core.frame_index(), 0);
    ASSERT_EQ(core.slot(), 0);
    const int64_t ps = core.pad_stride();
    const auto* ptrs = core.block_pointers();
    for (int f = 0; f < 4; ++f)
        for (int y = 0; y < H; ++y) std::memset(ptrs[0].frame[f] + y * ps, 10 * (f + 1), W);
    const struct {
        int col;
        uint8_t fill, odd;  // the block's map, and one sample of it
        uint8_t cls;
    } rows[] = {
        {0, 0, 255, rvcCTemporalSpatialDenoise::kMixed},     {1, 150, 150, rvcCTemporalSpatialDenoise::kModerate},
        {2, 255, 255, rvcCTemporalSpatialDenoise::kMoving},  {3, 0, 0, rvcCTemporalSpatialDenoise::kStill},
        {4, 19, 19, rvcCTemporalSpatialDenoise::kStill},     {5, 20, 20, rvcCTemporalSpatialDenoise::kModerate},
        {6, 200, 200, rvcCTemporalSpatialDenoise::kMoving},  {7, 199, 200, rvcCTemporalSpatialDenoise::kMixed},
        {8, 20, 19, rvcCTemporalSpatialDenoise::kMixed},     {9, 199, 199, rvcCTemporalSpatialDenoise::kModerate},
        {15, 255, 255, rvcCTemporalSpatialDenoise::kMoving},
    };
    uint8_t* map = core.luma_map();
    for (int y = 0; y < H; ++y) std::memset(map + y * ps, 150, W);
    for (const auto& r : rows) {
        const int x0 = core.origin_of(r.col).x;
        for (int y = 0; y < H; ++y) std::memset(map + y * ps + x0, r.fill, 64);
        for (int row = 0; row < 9; ++row) map[(16 * row + 5) * ps + x0 + 7] = r.odd;
    }
    // Column 14 (x 896 .. 959) is 0 up to the last column (x 936 .. 999),
    // which is 255: mixed, then moving over the overlap.
    for (int y = 0; y < H; ++y) std::memset(map + y * ps + 896, 0, 40);
    core.WriteBlockFilteredForTest();
    const auto* cls = core.block_classes();
    EXPECT_EQ(core.origin_of(15).x, 936);
    EXPECT_EQ(ptrs[15].out, &out.at(0, 936, 0));
    EXPECT_EQ(ptrs[16 * 8 + 1].out, &out.at(0, 64, 128));
    for (const auto& r : rows)
        for (int row = 0; row < 9; ++row) EXPECT_EQ(cls[16 * row + r.col].cls, r.cls) << r.col << " " << row;
    EXPECT_EQ(cls[13].cls, rvcCTemporalSpatialDenoise::kModerate);
    EXPECT_EQ(cls[14].cls, rvcCTemporalSpatialDenoise::kMixed);
    for (int y : {0, 77, 143}) {
        EXPECT_EQ(out.at(0, 3 * 64 + 5, y), 25) << y;  // still: (10 + 20 + 30 + 40 + 2) >> 2
        EXPECT_EQ(out.at(0, 2 * 64 + 5, y), 10) << y;  // moving: frame t
        EXPECT_EQ(out.at(0, 900, y), 25) << y;         // mixed, weight 0: the mean
        EXPECT_EQ(out.at(0, 940, y), 10) << y;         // the overlap, weight 255
        EXPECT_EQ(out.at(0, 999, y), 10) << y;
    }
}

// The output path by frame index, static count, the decision flags and the
// pass-through flag: a copy on the first frame and in pass-through, the
// four-frame mean whenever all 144 blocks are static, block filtering from
// the fourth frame on, else the two-frame filter while temporal filtering
// is on.
TEST(TemporalSpatialDenoise, OutputPathByFrameAndFlags) {
    const struct {
        int64_t n;
        uint8_t statics;
        int32_t no_block, no_temporal, pass;
        char path;
    } rows[] = {{0, 144, 0, 0, 0, 'D'}, {3, 144, 1, 1, 0, 'A'}, {3, 144, 0, 0, 1, 'D'}, {2, 144, 0, 0, 0, 'C'},
                {2, 144, 0, 1, 0, 'D'}, {3, 100, 0, 0, 0, 'B'}, {3, 100, 1, 0, 0, 'C'}, {3, 100, 1, 1, 0, 'D'},
                {1, 0, 1, 0, 0, 'C'},   {1, 0, 1, 0, 1, 'D'},   {7, 143, 0, 1, 0, 'B'}};
    const int W = 256, H = 144;
    for (const auto& r : rows) {
        rvcCTemporalSpatialDenoise core(0);
        picture in(W, H, 60), out(W, H, 0);
        ASSERT_EQ(core.Process(&in.d, &out.d), 0);
        // Ring frames unlike the input, so that only a copy gives the input.
        for (int f = 0; f < 4; ++f)
            for (int y = 0; y < H; ++y) std::memset(core.block_pointers()[0].frame[f] + y * core.pad_stride(), 100, W);
        std::fill(out.p[0].begin(), out.p[0].end(), 0);
        core.SetFrameIndexForTest(r.n);
        core.static_count_ref() = r.statics;
        core.no_block_filter_ref() = r.no_block;
        core.no_temporal_ref() = r.no_temporal;
        core.pass_through_ref() = r.pass;
        core.WriteOutput();
        EXPECT_EQ(core.last_path(), r.path) << r.n << " " << int(r.statics) << r.no_block << r.no_temporal << r.pass;
        EXPECT_EQ(out.at(0, 100, 50), r.path == 'D' ? 60 : 100) << r.n;
    }
}

// The block sigma: with fewer than 6 static blocks the previous value
// clamped to 0.4 .. 10; else measured on frames t and t - 1 at the first
// static block whose luma threshold is within 0.5 of the segmentation
// threshold (or the last static block when none is), over 16 x 16 points
// every width / 256 columns and height / 144 rows from the block's scaled
// origin. A frame difference of 0 or 4 at alternate points gives sigma 2.
TEST(TemporalSpatialDenoise, BlockSigmaFromAStaticBlock) {
    const int W = 512, H = 288;
    const struct {
        int statics;  // the first static blocks of {3, 20, 40, 60, 80, 100}
        float previous;
        int32_t match;    // block whose threshold equals the segmentation's, or -1
        int32_t pattern;  // block whose sample points carry the pattern
        float sigma;
    } rows[] = {{5, 0.f, 40, 40, 0.4f}, {5, 12.f, 40, 40, 10.f}, {5, 3.f, 40, 40, 3.f}, {6, 0.f, 40, 40, 2.f},
                {6, 0.f, 40, 60, 0.4f}, {6, 0.f, -1, 100, 2.f},  {6, 0.f, 60, 60, 2.f}, {6, 0.f, 200, 100, 2.f}};
    const int32_t statics[6] = {3, 20, 40, 60, 80, 100};
    for (const auto& r : rows) {
        rvcCTemporalSpatialDenoise core(0);
        picture in(W, H, 60), out(W, H, 0);
        ASSERT_EQ(core.Process(&in.d, &out.d), 0);
        const int64_t ps = core.pad_stride();
        uint8_t* cur = core.block_pointers()[0].frame[core.slots().slot];
        uint8_t* prev = core.block_pointers()[0].frame[core.slots().prev1];
        for (int y = 0; y < H; ++y) std::memset(cur + y * ps, 100, W), std::memset(prev + y * ps, 100, W);
        if (r.pattern >= 0) {
            const int x0 = ((r.pattern & 15) * W) >> 4, y0 = ((r.pattern >> 4) * H) / 9;
            for (int j = 0; j < 16; ++j)
                for (int i = 0; i < 16; ++i)
                    cur[(y0 + 2 * j) * ps + x0 + 2 * i] = static_cast<uint8_t>(100 + 4 * ((i + j) & 1));
        }
        tsd::analysis& s = core.state();
        for (int32_t b = 0; b < tsd::kBlocks; ++b) s.m_pStaticBlocks[b] = 0, s.m_apiBlockThresh[0][b] = 5;
        for (int k = 0; k < r.statics; ++k) s.m_pStaticBlocks[statics[k]] = 1;
        if (r.match >= 0 && r.match < tsd::kBlocks) s.m_apiBlockThresh[0][r.match] = 12;
        core.seg_thresh(0) = 12.2f;
        core.static_count_ref() = static_cast<uint8_t>(r.statics);
        core.block_sigma_ref() = r.previous;
        core.SetFrameIndexForTest(1);
        core.no_temporal_ref() = 0;
        core.WriteOutput();
        ASSERT_EQ(core.last_path(), 'C');
        EXPECT_FLOAT_EQ(core.block_sigma(), r.sigma) << r.statics << " " << r.match << " " << r.pattern;
    }
}

// The weight maps the up-sampler reads and writes: the bordered 128 x 72
// map, and the padded full-size luma and half-size chroma maps with their
// crops on the picture's area; all single 8-bit planes.
TEST(TemporalSpatialDenoise, WeightMapPictures) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_EQ(core.EnsureBuffers(300, 150), 0);
    const struct {
        const rvcVppPicDesc* d;
        int32_t w, h;
        int64_t stride;
        int32_t cx, cy, cw, ch;
    } rows[] = {{&core.map_desc(), 130, 74, 130, 1, 1, 128, 72},
                {&core.luma_map_desc(), 332, 182, 332, 16, 16, 300, 150},
                {&core.chroma_map_desc(), 166, 91, 166, 8, 8, 150, 75}};
    for (const auto& r : rows) {
        ASSERT_NE(r.d->plane[0], nullptr) << r.w;
        EXPECT_EQ(r.d->format, 0xd00) << r.w;
        EXPECT_EQ(r.d->width, r.w);
        EXPECT_EQ(r.d->height, r.h) << r.w;
        EXPECT_EQ(r.d->stride[0], r.stride) << r.w;
        EXPECT_EQ(r.d->cropX, r.cx) << r.w;
        EXPECT_EQ(r.d->cropY, r.cy) << r.w;
        EXPECT_EQ(r.d->cropWidth, r.cw) << r.w;
        EXPECT_EQ(r.d->cropHeight, r.ch) << r.w;
    }
    EXPECT_EQ(core.map_desc().plane[0] + 131, core.weight_map());
    EXPECT_EQ(core.luma_map_desc().plane[0] + 16 * 332 + 16, core.luma_map());
}

// Ring slots of frames t, t-1, t-2, t-3 are n, n-1, n-2, n+1 (mod 4); the
// three t / t-1 difference slots rotate so that the newest takes the oldest
// one's place; slot 3 always holds t against t-3.
TEST(TemporalSpatialDenoise, RingAndDifferenceSlots) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    const struct {
        int64_t n;
        int32_t slot, prev1, prev2, prev3, dslot, dprev1, dprev2;
    } rows[] = {{0, 0, 3, 2, 1, 0, 1, 2}, {1, 1, 0, 3, 2, 2, 0, 1}, {2, 2, 1, 0, 3, 1, 2, 0},
                {3, 3, 2, 1, 0, 0, 1, 2}, {4, 0, 3, 2, 1, 2, 0, 1}, {5, 1, 0, 3, 2, 1, 2, 0},
                {6, 2, 1, 0, 3, 0, 1, 2}, {13, 1, 0, 3, 2, 2, 0, 1}};
    for (const auto& r : rows) {
        core.SetSlotsForTest(r.n);
        const auto s = core.slots();
        EXPECT_EQ(core.frame_index(), r.n);
        EXPECT_EQ(s.slot, r.slot) << r.n;
        EXPECT_EQ(s.prev1, r.prev1) << r.n;
        EXPECT_EQ(s.prev2, r.prev2) << r.n;
        EXPECT_EQ(s.prev3, r.prev3) << r.n;
        EXPECT_EQ(s.slot3, 3 * r.slot) << r.n;
        EXPECT_EQ(s.dslot, r.dslot) << r.n;
        EXPECT_EQ(s.dprev1, r.dprev1) << r.n;
        EXPECT_EQ(s.dprev2, r.dprev2) << r.n;
        EXPECT_EQ(s.dlong, 3) << r.n;
    }
}

// The cell neighbour tables end at the grid's edges with 10000.
TEST(TemporalSpatialDenoise, CellNeighbourTables) {
    rvcCTemporalSpatialDenoise core(0);
    ASSERT_TRUE(core.AllocFixedBlocks());
    const tsd::analysis& s = core.state();
    const struct {
        int32_t cell, up, down, left, right;
    } rows[] = {{0, 10000, 64, 10000, 1}, {63, 10000, 127, 62, 10000},      {64, 0, 128, 10000, 65},
                {130, 66, 194, 129, 131}, {2240, 2176, 10000, 10000, 2241}, {2303, 2239, 10000, 2302, 10000}};
    for (const auto& r : rows) {
        EXPECT_EQ(s.m_pCellNbUp[r.cell], r.up) << r.cell;
        EXPECT_EQ(s.m_pCellNbDown[r.cell], r.down) << r.cell;
        EXPECT_EQ(s.m_pCellNbLeft[r.cell], r.left) << r.cell;
        EXPECT_EQ(s.m_pCellNbRight[r.cell], r.right) << r.cell;
    }
}

// A still scene with sigma 3 noise: all 144 blocks are static from frame 3
// on, and every plane is the rounded mean of the last four inputs (numpy).
TEST(TemporalSpatialDenoise, StillSceneIsFourFrameMean) {
    const int W = 256, H = 144, F = 10;
    const std::string frames = noisy_still(W, H, 3.0, F, 3);
    ASSERT_EQ(frames.size(), F * frame_bytes(W, H));
    test_support::run_options opt;
    opt.input = frames;
    const auto expect = test_support::run_python(R"PY(
import sys
import numpy as np
n, F = int(sys.argv[1]), int(sys.argv[2])
a = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(F, n).astype(np.int32)
out = [((a[f] + a[f - 1] + a[f - 2] + a[f - 3] + 2) >> 2).astype(np.uint8).tobytes() for f in range(3, F)]
sys.stdout.buffer.write(b"".join(out))
)PY",
                                                 {std::to_string(frame_bytes(W, H)), std::to_string(F)}, opt);
    ASSERT_EQ(expect.status, 0) << expect.err;
    for (uint32_t word : kWords) {
        rvcCTemporalSpatialDenoise core(word);
        int all_static = 0;
        for (int f = 0; f < F; ++f) {
            picture in(W, H), out(W, H);
            in.load(frames, f * frame_bytes(W, H));
            ASSERT_EQ(core.Process(&in.d, &out.d), 0);
            if (f < 3 || core.static_count() != 144) continue;
            ++all_static;
            EXPECT_EQ(core.last_path(), 'A') << "frame " << f;
            EXPECT_TRUE(out.crop() == expect.out.substr((f - 3) * frame_bytes(W, H), frame_bytes(W, H)))
                << "word " << std::hex << word << " frame " << std::dec << f;
        }
        // Now and then a block of pure noise shows a few moving pixels.
        EXPECT_GE(all_static, 5);
    }
}

// 32 low-noise frames switch to a copy at the 32nd; 32 frames in a row
// that are not low-noise switch back, and a low one between them restarts
// the count. (A cut leaves no static block to measure on, and the default
// sigma of 0.4 counts as low.)
TEST(TemporalSpatialDenoise, PassThroughAfter32Frames) {
    const int W = 256, H = 144;
    const std::string noisy = noisy_still(W, H, 4.0, 90, 9);
    rvcCTemporalSpatialDenoise core(0x1000001);
    picture flat(W, H, 128), cut(W, H, 30), out(W, H);
    for (int f = 1; f <= 32; ++f) {
        ASSERT_EQ(core.Process(&flat.d, &out.d), 0);
        EXPECT_EQ(core.pass_through(), f >= 32) << "low frame " << f;
    }
    EXPECT_EQ(core.last_path(), 'D');
    EXPECT_EQ(out.crop(), flat.crop());
    auto low = [&] {
        const float* n = core.noise_sigma();
        return std::max({n[0], 0.f, n[1], n[2]}) <= 0.5f;
    };
    int run = 0, fed = 0;
    bool restarted = false;
    for (int f = 0; f < 90 && core.pass_through(); ++f) {
        picture in(W, H);
        in.load(noisy, static_cast<size_t>(f) * frame_bytes(W, H));
        if (run == 20 && !restarted) {
            ASSERT_EQ(core.Process(&cut.d, &out.d), 0);
            ASSERT_TRUE(low());
            restarted = true;
            run = 0;
            EXPECT_TRUE(core.pass_through());
        }
        ASSERT_EQ(core.Process(&in.d, &out.d), 0);
        ++fed;
        run = low() ? 0 : run + 1;
        EXPECT_EQ(core.pass_through(), run < 32) << "noisy frame " << f << " run " << run;
        if (core.pass_through()) {
            EXPECT_EQ(out.crop(), in.crop());
        }
    }
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(core.pass_through());
    EXPECT_GE(fed, 53);
}

// Above 1920 x 1920 a sigma up to 1.5 counts as low noise.
TEST(TemporalSpatialDenoise, LargePicturesUseTheWiderThreshold) {
    struct row {
        int w, h;
        bool passes;
    } rows[] = {{2560, 2048, true}, {3840, 1080, false}};
    for (const auto& r : rows) {
        rvcCTemporalSpatialDenoise core(0xFFFFFFFFu);
        picture a(r.w, r.h), out(r.w, r.h);
        std::mt19937 rng(1);
        std::normal_distribution<double> n(0.0, 0.75);
        std::vector<picture> two(2, picture(r.w, r.h));
        for (auto& pic : two)
            for (int q = 0; q < 3; ++q)
                for (auto& v : pic.p[q]) v = static_cast<uint8_t>(std::clamp(std::lround(128 + n(rng)), 0L, 255L));
        for (int f = 0; f < 32; ++f) ASSERT_EQ(core.Process(&two[f & 1].d, &out.d), 0);
        const float* s = core.noise_sigma();
        const float m = std::max({s[0], s[1], s[2]});
        EXPECT_GT(m, 0.5f) << r.w;
        EXPECT_LE(m, 1.5f) << r.w;
        EXPECT_EQ(core.pass_through(), r.passes) << r.w << "x" << r.h;
    }
}

// A static grey scene with noise sigma: the luma sigma (measured on the
// 5x5 mean) is about sqrt(2) sigma / 5, the chroma sigma about sqrt(2) sigma.
TEST(TemporalSpatialDenoise, NoiseMeasurement) {
    for (double sigma : {3.0, 5.0}) {
        const std::string frames = noisy_still(256, 144, sigma, 8, 21);
        rvcCTemporalSpatialDenoise core(0x1000001);
        for (int f = 0; f < 8; ++f) {
            picture in(256, 144), out(256, 144);
            in.load(frames, f * frame_bytes(256, 144));
            ASSERT_EQ(core.Process(&in.d, &out.d), 0);
        }
        const float* s = core.noise_sigma();
        const double luma = std::sqrt(2.0) * sigma / 5, chroma = std::sqrt(2.0) * sigma;
        EXPECT_NEAR(s[0], luma, 0.15 * luma) << sigma;
        EXPECT_NEAR(s[1], chroma, 0.15 * chroma) << sigma;
        EXPECT_NEAR(s[2], chroma, 0.15 * chroma) << sigma;
    }
}

}  // namespace

namespace {

// A crop whose half size is odd (258 x 146): frames 0 to 2 are written;
// frames that build a motion map return the up-sampler's odd-size code and
// leave the output as it was.
TEST(TemporalSpatialDenoise, OddHalfSizeFailsOnMotionMapFrames) {
    const int W = 258, H = 146;
    const std::string frames = noisy_still(W, H, 3.0, 10, 17);
    rvcCTemporalSpatialDenoise core(0xFFFFFFFFu);
    int refused = 0;
    for (int f = 0; f < 10; ++f) {
        picture in(W, H), out(W, H, 7);
        in.load(frames, f * frame_bytes(W, H));
        for (int y = 40; y < 80; ++y)
            for (int x = 20 + 12 * f; x < 60 + 12 * f; ++x) in.at(0, x, y) = 235;
        const picture before(out);
        const rvcResult rc = core.Process(&in.d, &out.d);
        if (f < 3) {
            EXPECT_EQ(rc, 0) << f;
            continue;
        }
        if (rc == code(0xf99dffbd)) {
            ++refused;
            for (int q = 0; q < 3; ++q) EXPECT_EQ(out.p[q], before.p[q]) << f;
        } else {
            EXPECT_EQ(rc, 0) << f;
        }
    }
    EXPECT_GE(refused, 3);
}

}  // namespace
