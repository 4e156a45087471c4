// The screen-content core: its PPS set and variant choice, the codec's
// scaling matrices in the PPS and in the quantiser (ffmpeg decodes the
// streams to the reconstruction and trace_headers shows the lists); text
// and block-copy macroblocks, read back by our screen-content decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include <random>

#include "codec/base/scaling_lists.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

std::vector<int> SliceRows(int heightMbs, int slices) {
    ns_util::rvcCPairList split;
    int32_t count = slices;
    split.SplitEven(1, heightMbs, &count, 0);
    std::vector<int> rows;
    for (int s = 0; s < count; ++s)
        if (split.pairs()[size_t(s)].second >= split.pairs()[size_t(s)].first)
            rows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
    return rows;
}

// An I picture's screen-content decisions over IntraScript: text
// macroblocks and (level 2) block copies from what the slice has coded:
// whole rows above (any vector, odd ones leaving room for the chroma's
// interpolation) or the same row on the left, some at the predicted vector
// (copy-skips), some with a QP of their own. In wavefront rows the rows
// above are read only up to the next column.
std::vector<rvcMbDecisionRecord> ScIntraScript(int widthMbs, int heightMbs, const std::vector<int>& sliceRows,
                                               int level, uint32_t seed, bool wavefront = false) {
    std::vector<rvcMbDecisionRecord> out = enc_test::IntraScript(widthMbs, heightMbs, sliceRows, seed);
    std::mt19937 rng(seed * 7 + 1);
    const int W = 16 * widthMbs;
    for (int addr = 0; addr < widthMbs * heightMbs; ++addr) {
        const int x = addr % widthMbs, y = addr / widthMbs;
        int top = 0;
        for (int r : sliceRows)
            if (r <= y) top = r;
        rvcMbDecisionRecord& d = out[size_t(addr)];
        const uint32_t pick = rng() % 8;
        if (pick < 3) {
            d = rvcMbDecisionRecord{};
            d.kind = rvcMbChoice::Text;
        } else if (pick < 6 && level >= 2) {
            int sx = -1, sy = -1;
            if (y > top && rng() % 2) {
                sy = 16 * top + int(rng() % uint32_t(16 * (y - top) - 15));
                sx = int(rng() % uint32_t(wavefront ? std::min(W - 16, 16 * x + 16) : W - 16));
            } else if (x > 1) {
                sy = 16 * y;
                sx = int(rng() % uint32_t(16 * x - 16));
            } else if (x == 1) {
                sx = 0, sy = 16 * y;  // the left neighbour
            }
            if (sx < 0) continue;
            d = rvcMbDecisionRecord{};
            d.kind = rvcMbChoice::BlockCopy;
            d.mvx = static_cast<int16_t>(4 * (sx - 16 * x));
            d.mvy = static_cast<int16_t>(4 * (sy - 16 * y));
            if (rng() % 3 == 0) d.qp = static_cast<int8_t>(rng() % 52);
        }
    }
    return out;
}

ns_avc::rvcEncStreamConfig ScConfig(int width, int height, int profile) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(width, height, profile, 30, 2, 30);
    cfg.screen_content = 1;
    cfg.sc_level = 0;  // plain macroblock syntax: ffmpeg reads these streams
    return cfg;
}

TEST(ScEncoderCore, PpsSetsAndVariantChoice) {
    struct Set {
        int profile, several, cabac, weighted;
        std::vector<int32_t> variants;
    } sets[] = {{66, 1, 0, 0, {0}},
                {77, 1, 0, 0, {0, 9}},
                {100, 1, 0, 0, {0, 2, 3, 4, 5, 6, 7, 9}},
                {77, 0, 0, 1, {1}},
                {77, 0, 0, 0, {0}},
                {100, 0, 1, 1, {8}},
                {100, 0, 1, 0, {9}}};
    for (const Set& c : sets) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(32, 32, c.profile);
        cfg.several_pps = c.several;
        cfg.entropy_cabac = c.cabac;
        cfg.weighted_pred = c.weighted;
        int32_t v[ns_avc::kMaxPpsVariants];
        int32_t n = 0;
        ASSERT_EQ(ns_avc::rvcEncPpsVariants(cfg, v, &n), 0);
        EXPECT_EQ(std::vector<int32_t>(v, v + n), c.variants) << c.profile << " " << c.several << c.cabac << c.weighted;
    }
    ns_avc::rvcEncStreamConfig bad = ScConfig(32, 32, 88);
    int32_t v[ns_avc::kMaxPpsVariants];
    int32_t n = 0;
    EXPECT_EQ(ns_avc::rvcEncPpsVariants(bad, v, &n), ns_avc::enc_core_error::kBadProfile);

    // entropy, weighted, scaling, transform mode -> variant (several PPS).
    struct Choice {
        int cabac, weighted, scaling, transform, variant;
    } choices[] = {{0, 1, 0, 0, 1}, {0, 0, 1, 0, 2}, {0, 0, 0, 2, 3}, {0, 0, 1, 2, 4}, {1, 0, 1, 2, 5},
                   {1, 0, 0, 2, 6}, {1, 0, 1, 0, 7}, {1, 1, 0, 0, 8}, {1, 0, 0, 0, 9}, {0, 0, 0, 0, 0},
                   {0, 1, 1, 0, 0}, {1, 1, 0, 2, 0}};
    for (const Choice& c : choices) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(32, 32, 100);
        cfg.several_pps = 1;
        cfg.entropy_cabac = c.cabac;
        cfg.scaling_matrix = c.scaling;
        cfg.transform_mode = c.transform;
        EXPECT_EQ(ns_avc::rvcEncChoosePpsVariant(cfg, c.weighted), c.variant)
            << c.cabac << c.weighted << c.scaling << c.transform;
        cfg.several_pps = 0;
        EXPECT_EQ(ns_avc::rvcEncChoosePpsVariant(cfg, c.weighted), 0);
    }
    // Only High profile carries matrices; the screen-content level is 0 to 2.
    ns_avc::rvcCEncoderCore core;
    ns_avc::rvcEncStreamConfig cfg = ScConfig(32, 32, 77);
    cfg.scaling_matrix = 1;
    EXPECT_EQ(core.Configure(cfg, 1), ns_avc::enc_core_error::kBadConfig);
    for (int level : {-1, 3}) {
        cfg = ScConfig(32, 32, 100);
        cfg.sc_level = level;
        EXPECT_EQ(core.Configure(cfg, 1), ns_avc::enc_core_error::kBadConfig) << level;
    }
}

TEST(ScEncoderCore, ProfileMainWithSeveralPpsWritesIdsZeroAndNine) {
    ns_avc::rvcEncStreamConfig cfg = ScConfig(48, 32, 77);
    cfg.several_pps = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 1), 0);
    std::vector<PictureScript> pictures(2);
    pictures[1].type = rvcEncPictureType::P;
    for (size_t i = 0; i < pictures.size(); ++i) pictures[i].frame = enc_test::MakeFrame(48, 32, int(i), 3);
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, 48, 32, &coded), 0);
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    // The PPS ids written, then the slices' reference to the CAVLC set.
    // (trace_headers shows the parameter sets twice: as extradata and in the stream.)
    const std::vector<long> ids = enc_test::TraceField(trace, "pic_parameter_set_id");
    ASSERT_GE(ids.size(), 4u) << trace;
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 9);
    EXPECT_EQ(ids[ids.size() - 2], 0);
    EXPECT_EQ(ids[ids.size() - 1], 0);
    const std::vector<long> entropy = enc_test::TraceField(trace, "entropy_coding_mode_flag");
    ASSERT_GE(entropy.size(), 2u);
    EXPECT_EQ(entropy[0], 0);
    EXPECT_EQ(entropy[1], 1);
    enc_test::ExpectDecodesToRecon(coded, 48, 32, "profile 77, several PPS");
}

// The lists written in the PPS are the quantiser's matrices, and the
// quantised residual reconstructs in ffmpeg exactly as in the core.
TEST(ScEncoderCore, ScalingMatricesAreThoseTheQuantiserUses) {
    // The quantiser's tables are built from these; the PPS writes the codec's lists.
    EXPECT_TRUE(std::equal(ns_avc::kCodecIntra4x4, ns_avc::kCodecIntra4x4 + 16, ns_avc::kEncMatrix4x4[0]));
    EXPECT_TRUE(std::equal(ns_avc::kCodecInter4x4, ns_avc::kCodecInter4x4 + 16, ns_avc::kEncMatrix4x4[1]));
    EXPECT_TRUE(std::equal(ns_avc::kCodecIntra8x8, ns_avc::kCodecIntra8x8 + 64, ns_avc::kEncMatrix8x8[0]));
    EXPECT_TRUE(std::equal(ns_avc::kCodecInter8x8, ns_avc::kCodecInter8x8 + 64, ns_avc::kEncMatrix8x8[1]));
    for (int transform : {0, 2}) {
        const std::string what = "transform mode " + std::to_string(transform);
        const int widthMbs = 6, heightMbs = 5;
        ns_avc::rvcEncStreamConfig cfg = ScConfig(16 * widthMbs, 16 * heightMbs, 100);
        cfg.several_pps = 1;
        cfg.scaling_matrix = 1;
        cfg.transform_mode = transform;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 2), 0) << what;
        ns_util::rvcCPairList split;
        int32_t count = 2;
        split.SplitEven(1, heightMbs, &count, 0);
        std::vector<int> firstRows;
        for (int s = 0; s < count; ++s) firstRows.push_back(static_cast<int>(split.pairs()[size_t(s)].first));
        std::vector<PictureScript> pictures(4);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 9);
            if (i == 0) {
                pictures[i].decisions = enc_test::IntraScript(widthMbs, heightMbs, firstRows, 3, transform == 2);
            } else {
                pictures[i].type = rvcEncPictureType::P;
                pictures[i].decisions = enc_test::InterScript(widthMbs, heightMbs, std::min<int>(int(i), 2), uint32_t(40 + i), transform == 2);
            }
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0) << what;
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        const std::vector<long> ids = enc_test::TraceField(trace, "pic_parameter_set_id");
        // Every slice (the last ids: four pictures of two slices) refers to the variant with matrices.
        ASSERT_GT(ids.size(), 16u) << trace;
        EXPECT_EQ(std::vector<long>(ids.end() - 8, ids.end()), std::vector<long>(8, transform == 2 ? 4 : 2)) << what;
        // The first matrix PPS (variant 2) lists: intra 4x4 then inter 4x4 by zig-zag scan.
        const std::vector<long> deltas = enc_test::TraceField(trace, "delta_scale");
        ASSERT_GE(deltas.size(), 32u) << trace;
        int last = 8;
        for (int k = 0; k < 32; ++k) {
            const int list = k / 16, i = k % 16;
            const int value = ns_avc::kEncMatrix4x4[list][ns_avc::kZigzag4x4[i]];
            if (i == 0) last = 8;
            EXPECT_EQ((last + deltas[size_t(k)] + 256) % 256, value) << "list " << list << " scan " << i;
            last = value;
        }
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, what);
    }
}

// Text macroblocks in I and P slices, block copies (level 2) in I slices,
// among intra, inter and skipped macroblocks, at QPs where the deblocking
// filter works; the screen-content decoder reproduces every
// reconstruction, whatever the slices, threads or wavefront rows.
// Each case is coded with CAVLC and with CABAC (text planes, block copies and
// the screen-content flags through the CABAC writer; wavefront rows replayed
// from their logs): our decoder reads both back to the reconstruction, and
// the two reconstructions are the same.
TEST(ScEncoderCore, TextAndBlockCopiesDecodeToTheReconstruction) {
    struct Case {
        int level, slices, threads, wavefront;
    } cases[] = {{1, 1, 1, 0}, {2, 1, 1, 0}, {2, 3, 1, 0}, {2, 3, 3, 0}, {2, 1, 3, 1}, {1, 2, 3, 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> cavlcRecon, cavlcStream;
        for (int cabac : {0, 1}) {
        const std::string what = "level " + std::to_string(c.level) + " slices " + std::to_string(c.slices) +
                                 " threads " + std::to_string(c.threads) + " wavefront " + std::to_string(c.wavefront) +
                                 (cabac ? " CABAC" : " CAVLC");
        const int widthMbs = 7, heightMbs = 6;
        ns_avc::rvcEncStreamConfig cfg = ScConfig(16 * widthMbs, 16 * heightMbs, 100);
        cfg.sc_level = c.level;
        cfg.threads = c.threads;
        cfg.wavefront = c.wavefront;
        cfg.entropy_cabac = cabac;
        cfg.qp = 40;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, c.slices), 0) << what;
        const std::vector<int> rows = SliceRows(heightMbs, c.slices);
        std::vector<PictureScript> pictures(5);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 21);
            if (i == 0 || i == 3) {
                pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::I;
                pictures[i].decisions = ScIntraScript(widthMbs, heightMbs, rows, c.level, uint32_t(5 + i), c.wavefront != 0);
                continue;
            }
            pictures[i].type = rvcEncPictureType::P;
            std::vector<rvcMbDecisionRecord> d =
                enc_test::InterScript(widthMbs, heightMbs, std::min<int>(int(i), 2), uint32_t(60 + i));
            std::mt19937 rng{static_cast<uint32_t>(i)};
            for (auto& m : d) {
                const uint32_t pick = rng() % 6;
                if (pick == 0) {
                    m = rvcMbDecisionRecord{};
                    m.kind = rvcMbChoice::Text;
                } else if (pick == 1) {
                    // A residual-free copy at a whole-macroblock or a sample
                    // offset (exact where its reference's macroblocks are).
                    m = rvcMbDecisionRecord{};
                    m.kind = rvcMbChoice::Inter;
                    m.noResidual = 1;
                    m.mvx = static_cast<int16_t>(rng() % 2 ? 0 : 64 * (int(rng() % 3) - 1) + int(rng() % 2) * 8);
                    m.mvy = static_cast<int16_t>(rng() % 2 ? 0 : -64);
                } else if (pick == 2 && c.level >= 2 && m.kind == rvcMbChoice::Inter && m.partition <= 2 &&
                           !m.noResidual && !m.transform8x8) {
                    // The residual quantised without a transform.
                    m.scResidual = 1;
                }
            }
            pictures[i].decisions = d;
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0) << what;
        enc_test::ExpectOwnDecoderGivesRecon(coded, cfg.width, cfg.height, true, what);
        if (!cabac) {
            cavlcRecon = coded.recon;
            cavlcStream = coded.stream;
        } else {
            EXPECT_TRUE(coded.recon == cavlcRecon) << what << ": CAVLC and CABAC reconstructions differ";
            EXPECT_NE(coded.stream, cavlcStream) << what;
        }
        }
    }
}

// The screen-content residual mode: every P macroblock predicted at a
// small vector with its residual quantised without a transform. Our
// decoder gives the reconstruction, which stays close to the source (the
// residual is really coded); it differs from the transform's stream. The
// mode is refused below level 2, with the 8x8 transform and without residual.
TEST(ScEncoderCore, TheScreenContentResidualModeDecodesToTheReconstruction) {
    const int widthMbs = 6, heightMbs = 4, w = 16 * widthMbs, h = 16 * heightMbs;
    auto run = [&](int level, uint8_t scResidual, uint8_t t8, uint8_t noResidual, enc_test::Coded* coded) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(w, h, 100);
        cfg.sc_level = level;
        cfg.qp = 20;
        cfg.transform_mode = 2;
        cfg.several_pps = 1;
        ns_avc::rvcCEncoderCore core;
        EXPECT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(2);
        pictures[0].frame = enc_test::MakeFrame(w, h, 0, 4);
        pictures[1].frame = enc_test::MakeFrame(w, h, 3, 4);
        pictures[1].type = rvcEncPictureType::P;
        std::vector<rvcMbDecisionRecord> d(size_t(widthMbs * heightMbs));
        for (size_t k = 0; k < d.size(); ++k) {
            d[k].kind = rvcMbChoice::Inter;
            d[k].mvx = static_cast<int16_t>(int(k % 3) * 4 - 4);
            d[k].mvy = static_cast<int16_t>(int(k % 2) * 2);
            d[k].qp = static_cast<int8_t>(k % 4 == 0 ? 30 : -1);
            d[k].scResidual = scResidual;
            d[k].transform8x8 = t8;
            d[k].noResidual = noResidual;
        }
        pictures[1].decisions = d;
        return enc_test::EncodeSequence(&core, pictures, w, h, coded);
    };
    enc_test::Coded sc, plain;
    ASSERT_EQ(run(2, 1, 0, 0, &sc), 0);
    ASSERT_EQ(run(2, 0, 0, 0, &plain), 0);
    enc_test::ExpectOwnDecoderGivesRecon(sc, w, h, true, "screen-content residual");
    enc_test::ExpectOwnDecoderGivesRecon(plain, w, h, true, "transform residual");
    EXPECT_NE(sc.stream, plain.stream);
    // The P picture's luma against its source: far closer than the prediction alone.
    enc_test::Coded predicted;
    ASSERT_EQ(run(2, 0, 0, 1, &predicted), 0);
    const std::vector<uint8_t> src = enc_test::MakeFrame(w, h, 3, 4);
    auto psnr = [&](const enc_test::Coded& c) {
        const uint8_t* rec = c.recon.data() + size_t(w) * h * 3 / 2;
        double sse = 0;
        for (size_t i = 0; i < size_t(w) * h; ++i) sse += (double(rec[i]) - src[i]) * (double(rec[i]) - src[i]);
        return 10 * std::log10(255.0 * 255.0 * w * h / std::max(sse, 1.0));
    };
    EXPECT_GT(psnr(sc), psnr(predicted) + 6);
    for (auto [level, t8, noResidual] : {std::tuple{1, 0, 0}, std::tuple{0, 0, 0}, std::tuple{2, 1, 0},
                                         std::tuple{2, 0, 1}}) {
        enc_test::Coded refused;
        EXPECT_EQ(run(level, 1, uint8_t(t8), uint8_t(noResidual), &refused), ns_avc::enc_core_error::kBadDecision)
            << level << " " << t8 << " " << noResidual;
    }
}

// A block copy of nothing coded yet, outside the slice or with a
// fractional vector, and any screen-content kind where the level does not
// allow it, is refused; the plain core refuses them too.
TEST(ScEncoderCore, ScreenContentKindsAreRefusedWhereTheyCannotBeDecoded) {
    struct Row {
        int screen, level, sliceType;
        rvcMbChoice kind;
        int mvx, mvy;
        bool ok;
    } rows[] = {
        {1, 2, 2, rvcMbChoice::BlockCopy, -64, 0, true},
        {1, 2, 2, rvcMbChoice::BlockCopy, -68, 0, false},   // leaves the picture
        {1, 2, 2, rvcMbChoice::BlockCopy, -60, 0, false},   // overlaps itself
        {1, 2, 2, rvcMbChoice::BlockCopy, -62, 0, false},   // fractional
        {1, 2, 2, rvcMbChoice::BlockCopy, -64, -64, false}, // the row above is another slice
        {1, 2, 2, rvcMbChoice::BlockCopy, 0, 64, false},    // not coded yet
        {1, 1, 2, rvcMbChoice::BlockCopy, -64, 0, false},   // level 1
        {1, 2, 0, rvcMbChoice::BlockCopy, -64, 0, false},   // P slice
        {1, 0, 2, rvcMbChoice::Text, 0, 0, false},          // level 0
        {0, 2, 2, rvcMbChoice::Text, 0, 0, false},          // the plain core
        {1, 1, 0, rvcMbChoice::Text, 0, 0, true},
    };
    for (const Row& r : rows) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(48, 64, 100);
        cfg.screen_content = r.screen;
        cfg.sc_level = r.level;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 2), 0);
        ASSERT_EQ(SliceRows(4, 2), (std::vector<int>{0, 2}));
        // Macroblock 7 (third row, second slice, second column) gets the decision.
        std::vector<PictureScript> pictures(r.sliceType == 0 ? 2 : 1);
        for (size_t i = 0; i < pictures.size(); ++i) pictures[i].frame = enc_test::MakeFrame(48, 64, int(i), 1);
        std::vector<rvcMbDecisionRecord> d(12);
        for (auto& m : d)
            if (r.sliceType == 0) m.kind = rvcMbChoice::Skip;
        d[7].kind = r.kind;
        d[7].mvx = static_cast<int16_t>(r.mvx);
        d[7].mvy = static_cast<int16_t>(r.mvy);
        pictures.back().decisions = d;
        if (r.sliceType == 0) pictures.back().type = rvcEncPictureType::P;
        enc_test::Coded coded;
        const ns_util::rvcResult code = enc_test::EncodeSequence(&core, pictures, 48, 64, &coded);
        EXPECT_EQ(code, r.ok ? 0 : ns_avc::enc_core_error::kBadDecision)
            << r.screen << " level " << r.level << " slice " << r.sliceType << " (" << r.mvx << ", " << r.mvy << ")";
        if (r.ok) enc_test::ExpectOwnDecoderGivesRecon(coded, 48, 64, true, "refusal row");
    }
}

// Intra 16x16 DC at the slice QP; from call `worseFrom` on, at QP 51.
class WorseningDecision : public ns_avc::rvcIMbDecision {
public:
    explicit WorseningDecision(int worseFrom = -1) : worseFrom_(worseFrom) {}
    ns_util::rvcResult Decide(int32_t, int32_t, rvcMbDecisionRecord* out) override {
        *out = rvcMbDecisionRecord{};
        if (worseFrom_ >= 0 && calls >= worseFrom_) out->qp = 51;
        ++calls;
        return 0;
    }
    int calls = 0;

private:
    int worseFrom_;
};

// Noise: costly at a low QP.
std::vector<uint8_t> NoiseFrame(int width, int height, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(size_t(width) * height * 3 / 2);
    for (auto& v : f) v = static_cast<uint8_t>(rng());
    return f;
}

struct PassRun {
    enc_test::Coded coded;
    std::vector<int> calls;  // decision calls per picture
};

PassRun CodeTwoIdrs(int qp, int reencode, int worseFrom, int width, int height) {
    ns_avc::rvcEncStreamConfig cfg = ScConfig(width, height, 77);
    cfg.qp = qp;
    cfg.idr_reencode = reencode;
    ns_avc::rvcCEncoderCore core;
    PassRun run;
    EXPECT_EQ(core.Configure(cfg, 2), 0);
    WorseningDecision first(worseFrom), second;
    std::vector<PictureScript> pictures(2);
    pictures[0].frame = NoiseFrame(width, height, 1);
    pictures[1].frame = NoiseFrame(width, height, 2);
    pictures[0].decision = &first;
    pictures[1].decision = &second;
    EXPECT_EQ(enc_test::EncodeSequence(&core, pictures, width, height, &run.coded, 1u << 20), 0);
    run.calls = {first.calls, second.calls};
    return run;
}

// The fixed-QP controller's lowest QP (any QP below it codes at it).
constexpr int kLowestQp = 12;

// The first IDR picture of a screen-content core above 999,999 bits at
// fixed QP is coded again one QP higher, at most three times; the kept pass
// is byte for byte what a one-pass core codes at its QP. The second IDR
// picture is coded once.
TEST(ScEncoderCore, TheFirstIdrPictureTakesAnotherPassAboveTheBitBudget) {
    const int width = 480, height = 384, mbs = 30 * 24;
    const PassRun one = CodeTwoIdrs(2, 0, -1, width, height);
    ASSERT_EQ(one.coded.results.size(), 2u);
    EXPECT_EQ(one.coded.results[0].qp, kLowestQp) << "QP 2 codes at the lowest QP";
    ASSERT_GT(one.coded.results[0].bytes * 8, 999999) << "the noise picture must be above the budget";
    const PassRun passes = CodeTwoIdrs(2, 1, -1, width, height);
    ASSERT_EQ(passes.coded.results.size(), 2u);
    const int kept = passes.coded.results[0].qp;
    EXPECT_GT(kept, kLowestQp);
    EXPECT_LE(kept, kLowestQp + 2);
    EXPECT_EQ(passes.calls[0], (kept - kLowestQp + 1) * mbs);
    // Kept below the budget, or the third pass.
    EXPECT_TRUE(passes.coded.results[0].bytes * 8 <= 999999 || kept == kLowestQp + 2) << passes.coded.results[0].bytes;
    EXPECT_EQ(passes.calls[1], mbs) << "the second IDR picture is coded once";
    EXPECT_EQ(passes.coded.results[1].qp, kLowestQp);
    const PassRun atKept = CodeTwoIdrs(kept, 0, -1, width, height);
    const size_t firstBytes = size_t(passes.coded.results[0].bytes);
    ASSERT_EQ(size_t(atKept.coded.results[0].bytes), firstBytes);
    // The packed pictures: the kept pass equals the one-pass picture at its QP
    // (both cores start at the same idr_pic_id).
    const std::vector<uint8_t> a(passes.coded.stream.begin(), passes.coded.stream.begin() + long(firstBytes) / 2);
    const std::vector<uint8_t> b(atKept.coded.stream.begin(), atKept.coded.stream.begin() + long(firstBytes) / 2);
    EXPECT_EQ(a, b);
    const size_t frame = size_t(width) * height * 3 / 2;
    EXPECT_TRUE(std::equal(passes.coded.recon.begin(), passes.coded.recon.begin() + long(frame),
                           atKept.coded.recon.begin()));
    enc_test::ExpectDecodesToRecon(passes.coded, width, height, "first IDR passes");
    // A picture within the budget is coded once.
    const PassRun small = CodeTwoIdrs(30, 1, -1, 64, 48);
    EXPECT_EQ(small.calls[0], 12);
    EXPECT_EQ(small.coded.results[0].qp, 30);
}

// A decision that refuses its first macroblock.
class RefusingDecision : public ns_avc::rvcIMbDecision {
public:
    ns_util::rvcResult Decide(int32_t, int32_t, rvcMbDecisionRecord* out) override {
        *out = rvcMbDecisionRecord{};
        return ns_avc::enc_core_error::kBadDecision;
    }
};

// The first IDR picture ends the passes even when it fails: the next IDR
// picture, above the bit budget, is coded once at the configured QP.
TEST(ScEncoderCore, AFailedFirstIdrPictureStillEndsThePasses) {
    const int width = 480, height = 384, mbs = 30 * 24;
    ns_avc::rvcEncStreamConfig cfg = ScConfig(width, height, 77);
    cfg.qp = 2;
    cfg.idr_reencode = 1;
    ns_avc::rvcCEncoderCore core;
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    RefusingDecision refusing;
    WorseningDecision second;
    std::vector<PictureScript> failing(1), next(1);
    failing[0].frame = NoiseFrame(width, height, 1);
    failing[0].decision = &refusing;
    next[0].frame = NoiseFrame(width, height, 2);
    next[0].decision = &second;
    enc_test::Coded coded;
    EXPECT_NE(enc_test::EncodeSequence(&core, failing, width, height, &coded, 1u << 20), 0);
    ASSERT_EQ(enc_test::EncodeSequence(&core, next, width, height, &coded, 1u << 20), 0);
    ASSERT_EQ(coded.results.size(), 1u);
    EXPECT_GT(coded.results[0].bytes * 8, 999999) << "the noise picture must be above the budget";
    EXPECT_EQ(second.calls, mbs) << "coded once";
    EXPECT_EQ(coded.results[0].qp, kLowestQp);
    enc_test::ExpectDecodesToRecon(coded, width, height, "IDR after a failed first IDR");
}

// A second pass that strays from the first (here every macroblock at QP 51)
// is dropped: stream and reconstruction are exactly the one-pass coding's.
TEST(ScEncoderCore, AnUnacceptablePassRestoresTheFirstExactly) {
    const int width = 480, height = 384, mbs = 30 * 24;
    const PassRun one = CodeTwoIdrs(2, 0, -1, width, height);
    const PassRun restored = CodeTwoIdrs(2, 1, mbs, width, height);
    EXPECT_EQ(restored.calls[0], 2 * mbs);
    ASSERT_EQ(restored.coded.results.size(), 2u);
    EXPECT_EQ(restored.coded.results[0].qp, kLowestQp);
    EXPECT_EQ(restored.coded.stream, one.coded.stream);
    EXPECT_EQ(restored.coded.recon, one.coded.recon);
    EXPECT_EQ(restored.coded.results[0].bytes, one.coded.results[0].bytes);
    enc_test::ExpectDecodesToRecon(restored.coded, width, height, "restored pass");
}

// A screen of a repeating pattern (period 24 x 20 samples): every
// macroblock past the first period has an identical block above or to its
// left. At level 2 the intra pictures copy them (whatever the slices,
// threads or wavefront rows), far smaller than the level-1 coding of the
// same decisions, and our decoder reproduces the reconstruction.
TEST(ScEncoderCore, IntraPicturesCopyTheRepeatedBlocksTheAnalysisFinds) {
    // (The analysis searches ranges of ten macroblock rows or more.)
    const int width = 160, height = 192;
    std::mt19937 rng(3);
    std::vector<uint8_t> tile(24 * 20), tileC(12 * 10 * 2);
    for (auto& v : tile) v = static_cast<uint8_t>(rng() % 2 ? 30 : 220);
    for (auto& v : tileC) v = static_cast<uint8_t>(100 + rng() % 50);
    std::vector<uint8_t> frame(size_t(width) * height * 3 / 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) frame[size_t(y * width + x)] = tile[size_t((y % 20) * 24 + x % 24)];
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x)
                frame[size_t(width * height + c * width * height / 4 + y * width / 2 + x)] =
                    tileC[size_t(c * 120 + (y % 10) * 12 + x % 12)];
    struct Case {
        int slices, threads, wavefront;
    } cases[] = {{1, 1, 0}, {2, 1, 0}, {2, 3, 0}, {1, 4, 1}};
    for (const Case& c : cases) {
        const std::string what = "slices " + std::to_string(c.slices) + " threads " + std::to_string(c.threads) +
                                 " wavefront " + std::to_string(c.wavefront);
        int32_t bytes[2] = {0, 0};
        for (int level : {1, 2}) {
            ns_avc::rvcEncStreamConfig cfg = ScConfig(width, height, 100);
            cfg.sc_level = level;
            cfg.threads = c.threads;
            cfg.wavefront = c.wavefront;
            ns_avc::rvcCEncoderCore core;
            ASSERT_EQ(core.Configure(cfg, c.slices), 0) << what;
            std::vector<PictureScript> pictures(2);
            for (size_t i = 0; i < pictures.size(); ++i) {
                pictures[i].frame = frame;
                pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::I;
            }
            enc_test::Coded coded;
            ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, width, height, &coded), 0) << what;
            bytes[level - 1] = coded.results[0].bytes;
            enc_test::ExpectOwnDecoderGivesRecon(coded, width, height, true, what + " level " + std::to_string(level));
        }
        EXPECT_LT(bytes[1] * 3, bytes[0]) << what << ": copies " << bytes[1] << " bytes, none " << bytes[0];
    }
}

// The screen-content core's nal_ref_idc follows its reference-level word,
// not the temporal layers: above 0 -> 3, 0 -> 2, below 0 -> 0.
TEST(ScEncoderCore, NalRefIdcFollowsTheReferenceLevel) {
    for (int level : {1, 0, -1}) {
        ns_avc::rvcEncStreamConfig cfg = ScConfig(48, 32, 77);
        cfg.sc_reference_level = level;
        cfg.temporal_layers = 2;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(3);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(48, 32, int(i), 8);
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            pictures[i].temporal_id = int(i % 2);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, 48, 32, &coded), 0) << level;
        const int expected = level > 0 ? 3 : level == 0 ? 2 : 0;
        EXPECT_EQ(coded.results[0].nal_ref_idc, 3);
        EXPECT_EQ(coded.results[1].nal_ref_idc, expected) << level;
        EXPECT_EQ(coded.results[2].nal_ref_idc, expected) << level;
        enc_test::ExpectDecodesToRecon(coded, 48, 32, "reference level " + std::to_string(level));
    }
}

}  // namespace
