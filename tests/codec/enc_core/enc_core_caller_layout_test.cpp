// What the caller decides for a picture instead of the core: its slice
// starts (any macroblock, more slices than jobs, up to one per macroblock)
// and its explicit prediction weights (luma and chroma, per reference of
// list 0). ffmpeg decodes the streams strictly to the reconstructions,
// trace_headers shows the caller's slice starts and weights, the thread
// count changes no byte, and bad starts or weights are refused with the
// picture left out and the core usable.
#include <gtest/gtest.h>

#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

namespace err = ns_avc::enc_core_error;
using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

constexpr int kW = 176, kH = 144, kWMbs = kW / 16, kHMbs = kH / 16, kMbs = kWMbs * kHMbs;

ns_avc::rvcEncStreamConfig Config(int threads) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 100, 30, 2, 26);
    cfg.weighted_pred = 1;
    cfg.threads = threads;
    return cfg;
}

PictureScript Picture(rvcEncPictureType type, int t, int refs) {
    PictureScript p;
    p.type = type;
    p.frame = enc_test::MakeFrame(kW, kH, t, 23);
    if (type == rvcEncPictureType::P) p.decisions = enc_test::InterScript(kWMbs, kHMbs, refs, uint32_t(300 + t));
    return p;
}

// The slice starts per picture as trace_headers prints them.
std::vector<std::vector<long>> SliceStarts(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<long>> out;
    for (long f : enc_test::TraceField(enc_test::TraceHeaders(stream), "first_mb_in_slice")) {
        if (f == 0 || out.empty()) out.emplace_back();
        out.back().push_back(f);
    }
    return out;
}

TEST(EncoderCoreCallerLayout, SlicesStartWhereTheCallerSays) {
    std::vector<int32_t> every(kMbs);
    for (int i = 0; i < kMbs; ++i) every[size_t(i)] = i;
    // Mid-row starts, a one-macroblock slice, more slices than jobs, one
    // slice per macroblock, and one slice for the whole picture.
    const std::vector<std::vector<int32_t>> layouts = {
        {0, 5, 17, 18, 40, 41, 42, 60, 61, 77, 90, 98}, every, {0}, {0, 3, 30, 31}};
    // The reconstructions too: on 4 threads the slice jobs filter the rows
    // behind their coding, whichever job gets to a row first.
    std::vector<uint8_t> first;
    std::vector<uint8_t> firstRecon;
    for (int threads : {1, 4}) {
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(Config(threads), 3), 0);
        std::vector<PictureScript> pictures;
        for (size_t i = 0; i < layouts.size(); ++i) {
            PictureScript p = Picture(i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P, int(i), int(std::min<size_t>(i, 2)));
            p.sliceStarts = layouts[i];
            pictures.push_back(std::move(p));
        }
        pictures.push_back(Picture(rvcEncPictureType::P, 9, 2));  // the configured three row slices again
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0) << threads;
        for (size_t i = 0; i < layouts.size(); ++i) EXPECT_EQ(coded.results[i].slices, int(layouts[i].size())) << i;
        if (!first.empty()) {
            EXPECT_TRUE(coded.stream == first) << "threads " << threads;
            EXPECT_TRUE(coded.recon == firstRecon) << "threads " << threads;
            continue;
        }
        first = coded.stream;
        firstRecon = coded.recon;
        std::vector<std::vector<long>> want;
        for (const auto& l : layouts) want.emplace_back(l.begin(), l.end());
        want.push_back({0, 33, 66});
        EXPECT_EQ(SliceStarts(coded.stream), want);
        enc_test::ExpectDecodesToRecon(coded, kW, kH, "caller slices");
    }
}

TEST(EncoderCoreCallerLayout, BadSliceStartsAreRefused) {
    struct Case {
        const char* what;
        std::vector<int32_t> starts;
        int sliceMaxBytes = 0, wavefront = 0;
    };
    std::vector<int32_t> tooMany(kMbs + 1);
    for (size_t i = 0; i < tooMany.size(); ++i) tooMany[i] = int32_t(i);
    const Case cases[] = {
        {"not from 0", {1, 20}},
        {"not increasing", {0, 20, 20}},
        {"decreasing", {0, 30, 20}},
        {"past the picture", {0, kMbs}},
        {"negative", {0, -1}},
        {"more than the macroblocks", tooMany},
        {"with size-limited slices", {0, 20}, 500, 0},
        {"with wavefront rows", {0, 22}, 0, 1},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(c.wavefront ? 3 : 1);
        cfg.slice_max_bytes = c.sliceMaxBytes;
        cfg.wavefront = c.wavefront;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << c.what;
        PictureScript bad = Picture(rvcEncPictureType::Idr, 0, 0);
        bad.sliceStarts = c.starts;
        enc_test::Coded coded;
        EXPECT_EQ(enc_test::EncodeSequence(&core, {bad}, kW, kH, &coded), err::kBadSliceStarts) << c.what;
        EXPECT_TRUE(coded.stream.empty()) << c.what;
        // The next picture codes.
        coded = {};
        ASSERT_EQ(enc_test::EncodeSequence(&core, {Picture(rvcEncPictureType::Idr, 1, 0)}, kW, kH, &coded), 0)
            << c.what;
        std::string e;
        EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &e), coded.recon) << c.what;
    }
}

// Weights per reference: reference 1 luma and chroma, reference 0 none;
// then reference 0 chroma only with a small denominator; then luma only on
// both with different weights. Random partitions on both references
// (P_Skip included) go through the weights as ffmpeg applies them.
TEST(EncoderCoreCallerLayout, CallerWeightsGoIntoHeadersAndPrediction) {
    ns_avc::rvcEncPredWeights ref1{};
    ref1.logWD = 5;
    ref1.chromaLogWD = 4;
    ref1.flag[1] = 1;
    ref1.weight[1] = 27;
    ref1.offset[1] = -6;
    ref1.chromaFlag[1] = 1;
    ref1.chromaWeight[1][0] = 19;
    ref1.chromaOffset[1][0] = 3;
    ref1.chromaWeight[1][1] = 12;
    ref1.chromaOffset[1][1] = -9;
    ns_avc::rvcEncPredWeights chroma0{};
    chroma0.logWD = 3;
    chroma0.chromaLogWD = 1;
    chroma0.chromaFlag[0] = 1;
    chroma0.chromaWeight[0][0] = 3;
    chroma0.chromaOffset[0][0] = -20;
    chroma0.chromaWeight[0][1] = 1;
    chroma0.chromaOffset[0][1] = 40;
    ns_avc::rvcEncPredWeights luma01{};
    luma01.logWD = 6;
    luma01.flag[0] = luma01.flag[1] = 1;
    luma01.weight[0] = 70;
    luma01.offset[0] = 2;
    luma01.weight[1] = 50;
    luma01.offset[1] = 10;

    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(Config(2), 2), 0);
    std::vector<PictureScript> pictures = {Picture(rvcEncPictureType::Idr, 0, 0), Picture(rvcEncPictureType::P, 1, 1)};
    for (const ns_avc::rvcEncPredWeights* w : {&ref1, &chroma0, &luma01}) {
        PictureScript p = Picture(rvcEncPictureType::P, int(pictures.size()), 2);
        p.weights = w;
        pictures.push_back(std::move(p));
    }
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0);
    enc_test::ExpectDecodesToRecon(coded, kW, kH, "caller weights");
    EXPECT_EQ(coded.results[2].luma_weight, 0);  // reference 0 has none there
    EXPECT_EQ(coded.results[4].luma_weight, 70);

    // Two slices a P picture, each with the picture's table (the unweighted
    // P picture's has the defaults: no flags).
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    using V = std::vector<long>;
    EXPECT_EQ(enc_test::TraceField(trace, "luma_log2_weight_denom"), (V{0, 0, 5, 5, 3, 3, 6, 6}));
    EXPECT_EQ(enc_test::TraceField(trace, "chroma_log2_weight_denom"), (V{0, 0, 4, 4, 1, 1, 0, 0}));
    EXPECT_EQ(enc_test::TraceField(trace, "luma_weight_l0_flag"), (V{0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(enc_test::TraceField(trace, "luma_weight_l0"), (V{27, 27, 70, 50, 70, 50}));
    EXPECT_EQ(enc_test::TraceField(trace, "luma_offset_l0"), (V{-6, -6, 2, 10, 2, 10}));
    EXPECT_EQ(enc_test::TraceField(trace, "chroma_weight_l0"), (V{19, 12, 19, 12, 3, 1, 3, 1}));
    EXPECT_EQ(enc_test::TraceField(trace, "chroma_offset_l0"), (V{3, -9, 3, -9, -20, 40, -20, 40}));
}

TEST(EncoderCoreCallerLayout, BadWeightsAreRefused) {
    struct Case {
        const char* what;
        void (*make)(ns_avc::rvcEncPredWeights*);
        int weightedPps;
        ns_util::rvcResult want;
    };
    const Case cases[] = {
        {"luma denominator 8", [](ns_avc::rvcEncPredWeights* w) { w->logWD = 8, w->flag[0] = 1, w->weight[0] = 1; }, 1,
         err::kBadWeights},
        {"chroma denominator -1", [](ns_avc::rvcEncPredWeights* w) { w->chromaLogWD = -1, w->flag[0] = 1; }, 1,
         err::kBadWeights},
        {"luma weight 128", [](ns_avc::rvcEncPredWeights* w) { w->flag[0] = 1, w->weight[0] = 128; }, 1,
         err::kBadWeights},
        {"chroma offset -129",
         [](ns_avc::rvcEncPredWeights* w) { w->chromaFlag[0] = 1, w->chromaOffset[0][1] = -129; }, 1,
         err::kBadWeights},
        {"a reference list 0 does not hold", [](ns_avc::rvcEncPredWeights* w) { w->chromaFlag[1] = 1; }, 1,
         err::kBadWeights},
        {"no weighted PPS", [](ns_avc::rvcEncPredWeights* w) { w->flag[0] = 1, w->weight[0] = 1; }, 0, err::kNoPps},
    };
    for (const Case& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = Config(1);
        cfg.weighted_pred = c.weightedPps;
        cfg.ref_frames = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0) << c.what;
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, {Picture(rvcEncPictureType::Idr, 0, 0)}, kW, kH, &coded), 0);
        ns_avc::rvcEncPredWeights w{};
        c.make(&w);
        PictureScript bad = Picture(rvcEncPictureType::P, 1, 1);
        bad.weights = &w;
        const size_t before = coded.stream.size();
        EXPECT_EQ(enc_test::EncodeSequence(&core, {bad}, kW, kH, &coded), c.want) << c.what;
        EXPECT_EQ(coded.stream.size(), before) << c.what;
        // The next P picture codes and the stream decodes.
        ASSERT_EQ(enc_test::EncodeSequence(&core, {Picture(rvcEncPictureType::P, 2, 1)}, kW, kH, &coded), 0)
            << c.what;
        std::string e;
        EXPECT_EQ(enc_test::DecodeWithFfmpeg(coded.stream, &e), coded.recon) << c.what;
        EXPECT_TRUE(e.empty()) << c.what << ": " << e;
    }
}

}  // namespace
