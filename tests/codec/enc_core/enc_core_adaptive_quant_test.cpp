// Adaptive quantisation in the encoder core, checked from the outside: ffmpeg
// decodes each stream to the core's reconstruction, and the QP it reports for
// every macroblock (all Intra 16x16, which always carry mb_qp_delta) and the
// slice QP from the slice headers match levels computed here from the source
// samples alone: the spatial variance of each macroblock, the variance of its
// absolute residual against the picture the quantiser measures against, six
// thresholds per measure from the picture mean and the ratio table, and the
// clamps around the slice QP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

constexpr int kWMbs = 8, kHMbs = 6, kW = 16 * kWMbs, kH = 16 * kHMbs;

// Every macroblock its own busyness: noise of an amplitude from flat to wild
// around its own mean; seed moves the noise (and so the residual).
std::vector<uint8_t> ActivityFrame(uint32_t seed, int shift) {
    std::vector<uint8_t> f(size_t(kW * kH * 3 / 2), 128);
    std::mt19937 rng(seed);
    for (int my = 0; my < kHMbs; ++my)
        for (int mx = 0; mx < kWMbs; ++mx) {
            const int m = my * kWMbs + mx;
            const int amplitude = (m * 37 + shift) % 97;  // 0 .. 96
            const int mean = 60 + (m * 13) % 120;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const int noise = amplitude == 0 ? 0 : int(rng() % uint32_t(2 * amplitude + 1)) - amplitude;
                    f[size_t((my * 16 + y) * kW + mx * 16 + x)] = uint8_t(std::clamp(mean + noise, 0, 255));
                }
        }
    return f;
}

// The measures of one picture against another (null: no residual measure).
struct Measures {
    std::vector<uint16_t> spatial, residual;
};

Measures Measure(const std::vector<uint8_t>& cur, const std::vector<uint8_t>* against) {
    Measures out;
    for (int my = 0; my < kHMbs; ++my)
        for (int mx = 0; mx < kWMbs; ++mx) {
            uint32_t sum = 0, sq = 0, ssd = 0, sads = 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const size_t i = size_t((my * 16 + y) * kW + mx * 16 + x);
                    const uint32_t c = cur[i];
                    sum += c;
                    sq += c * c;
                    if (against != nullptr) {
                        const int d = int(c) - int((*against)[i]);
                        ssd += uint32_t(d * d);
                        sads += uint32_t(std::abs(d));
                    }
                }
            const uint16_t mean = uint16_t(uint16_t(sum) >> 8);
            out.spatial.push_back(uint16_t((sq >> 8) - uint32_t(mean) * mean));
            const uint16_t rmean = uint16_t(sads >> 8);
            out.residual.push_back(uint16_t((ssd >> 8) - uint32_t(rmean) * rmean));
        }
    return out;
}

constexpr double kRatios[3][12] = {
    {},
    {0.079808, 0.322666, 0.707996, 1.413208, 3.119288, 13.163978, 0.023943, 0.0968, 0.212399, -1.0, -1.0, -1.0},
    {0.069832, 0.282333, 0.619497, 1.236557, 2.729377, 11.518481, 0.023943, 0.0968, 0.212399, 0.423962, 0.935786,
     3.949194},
};

std::vector<uint32_t> Thresholds(const std::vector<uint16_t>& values, const double* ratios) {
    uint32_t total = 0;
    for (uint16_t v : values) total += v;
    std::vector<uint32_t> t;
    for (int i = 0; i < 6; ++i) {
        const auto q = static_cast<uint32_t>(static_cast<int32_t>(double(total) * ratios[i] / double(values.size())) + 1);
        t.push_back(std::min<uint32_t>(q, 0xFFFF));
    }
    return t;
}

int Reached(uint16_t v, const std::vector<uint32_t>& t) {
    int n = 0;
    for (uint32_t x : t) n += v >= x ? 1 : 0;
    return n;
}

// The levels of the spatio-temporal pass (the pictures here are not weighted).
std::vector<int> Levels(int mode, const Measures& m) {
    const std::vector<uint32_t> ts = Thresholds(m.spatial, kRatios[mode]);
    std::vector<uint32_t> tr = Thresholds(m.residual, kRatios[mode] + 6);
    if (mode == 1) tr[3] = tr[4] = tr[5] = 0xFFFF;
    std::vector<int> levels;
    for (size_t i = 0; i < m.spatial.size(); ++i)
        levels.push_back(Reached(m.spatial[i], ts) + Reached(m.residual[i], tr) - 6);
    return levels;
}

int Average(const std::vector<int>& levels) {
    int sum = 0;
    for (int l : levels) sum += l;
    return sum / int(levels.size());
}

struct Case {
    const char* name;
    int mode;
    int qp;
    int minOffset;
    int maxOffset;
    int layers;  // 2: the P picture of temporal id 0 measures against the previous source picture
};

// The expected macroblock QPs of one picture from its levels at fixed QP:
// the fixed QP plus the level, within the slice QP's range, the fixed-QP
// controller's minimum (12) plus the minimum offset and the ceiling plus the
// maximum offset.
std::vector<int> ExpectedQps(const Case& c, const std::vector<int>& levels, int sliceQp) {
    const int ceiling = c.mode == 1 ? 36 : 37;
    // The layer's offset fields count by their low bytes, signed.
    const int minOffset = int8_t(c.minOffset & 0xFF), maxOffset = int8_t(c.maxOffset & 0xFF);
    const int lower = std::max({0, sliceQp - 26, 12 + minOffset});
    const int upper = std::min({51, sliceQp + 25, ceiling + maxOffset});
    std::vector<int> qps;
    for (int l : levels) qps.push_back(std::min(std::max(c.qp + l, lower), upper));
    return qps;
}

// The macroblock QP clamp every open QP goes through (the controller's QP
// alone, or moved by a level or a background refresh): within 26 below and
// 25 above the slice QP, at or above the controller's minimum, at or below
// the ceiling, inside 0..51.
TEST(EncoderCoreAdaptiveQuant, MacroblockQpClamp) {
    struct Case {
        const char* what;
        int32_t qp, sliceQp, minQp, maxQp, clamped;
    } cases[] = {
        {"inside the bounds", 33, 30, 0, 51, 33},
        {"60 at slice QP 30 with ceiling 51", 60, 30, 0, 51, 51},
        {"1 at slice QP 30: 26 below", 1, 30, 4, 51, 4},
        {"1 at slice QP 30 with minimum 10", 1, 30, 10, 51, 10},
        {"25 above the slice QP", 50, 20, 0, 51, 45},
        {"the ceiling below that", 50, 20, 0, 36, 36},
        {"never below 0", -5, 10, -3, 51, 0},
        {"a minimum above the upper bound gives way", 40, 10, 40, 51, 35},
    };
    for (const auto& c : cases) EXPECT_EQ(ns_avc::rvcEncClampMbQp(c.qp, c.sliceQp, c.minQp, c.maxQp), c.clamped) << c.what;
}

TEST(EncoderCoreAdaptiveQuant, MacroblockQpsFollowTheLevelsOfTheSourceSamples) {
    const Case cases[] = {
        {"mode 1 below its ceiling", 1, 30, 0, 0, 1},
        {"mode 2 below its ceiling", 2, 30, 0, 0, 1},
        {"mode 1 at its ceiling of 36", 1, 42, 0, 0, 1},
        {"mode 2 at its ceiling of 37", 2, 42, 0, 0, 1},
        {"ceiling moved by the maximum offset", 1, 42, 0, 4, 1},
        {"floor from the minimum offset", 2, 34, 19, 0, 1},
        {"offsets from their fields' low bytes", 1, 42, 0x113, 0x2FE, 1},
        {"pictures below QP 24 keep their QP", 2, 22, 0, 0, 1},
        {"two temporal layers", 2, 30, 0, 0, 2},
        {"two temporal layers, mode 1", 1, 34, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 3, c.qp);
        cfg.layer.aq_mode = uint32_t(c.mode);
        cfg.layer.min_qp_offset = c.minOffset;
        cfg.layer.max_qp_offset = c.maxOffset;
        cfg.temporal_layers = c.layers;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(3);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = ActivityFrame(uint32_t(11 + i), int(i) * 5);
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            pictures[i].temporal_id = c.layers == 2 && i == 1 ? 1 : 0;
            pictures[i].decisions.assign(size_t(kWMbs * kHMbs), ns_avc::rvcMbDecisionRecord{});  // open Intra 16x16
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, kW, kH, c.name);

        const size_t frameBytes = size_t(kW * kH * 3 / 2);
        auto recon = [&](size_t i) {
            return std::vector<uint8_t>(coded.recon.begin() + long(i * frameBytes),
                                        coded.recon.begin() + long((i + 1) * frameBytes));
        };
        // What each picture is measured against: nothing before the first
        // picture; an intra picture and a P picture below the top temporal
        // layer the previous source picture; the others the source picture
        // of their reference, never its reconstruction (with one layer
        // picture 2 predicts from picture 1, with two layers it is below the
        // top layer: the previous source picture either way).
        const std::vector<uint8_t> ref0 = recon(0), ref1 = recon(1);
        ASSERT_NE(ref0, pictures[0].frame);  // the reconstructions differ from their sources
        ASSERT_NE(ref1, pictures[1].frame);
        const std::vector<uint8_t>* against[3] = {nullptr, &pictures[0].frame, &pictures[1].frame};
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(maps.size(), 3u);
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        const std::vector<long> deltas = enc_test::TraceField(trace, "slice_qp_delta");
        const std::vector<long> init = enc_test::TraceField(trace, "pic_init_qp_minus26");
        ASSERT_EQ(deltas.size(), 3u);
        ASSERT_FALSE(init.empty());
        int previousAverage = 0;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Measures m = Measure(pictures[i].frame, against[i]);
            // The quantiser sees the fixed QP moved by the last picture's
            // average level; below 24 every level is 0.
            const bool analysed = std::clamp(c.qp + previousAverage, 0, 51) >= 24;
            const std::vector<int> levels = analysed ? Levels(c.mode, m) : std::vector<int>(m.spatial.size(), 0);
            const int average = Average(levels);
            const int sliceQp = std::clamp(c.qp + average, 0, 51);
            EXPECT_EQ(26 + init.back() + deltas[i], sliceQp);
            const std::vector<int> want = ExpectedQps(c, levels, sliceQp);
            ASSERT_EQ(maps[i].size(), want.size());
            for (size_t k = 0; k < want.size(); ++k)
                EXPECT_EQ(std::stoi(maps[i][k].substr(0, 2)), want[k]) << "macroblock " << k;
            previousAverage = average;
        }
    }
}

// A P picture coded with weighted prediction (a fade: the previous picture's
// samples at three quarters) is measured by its spatial variance alone: its
// levels are the spatial thresholds reached minus 3, whatever its residual.
TEST(EncoderCoreAdaptiveQuant, AWeightedPictureTakesTheSpatialMeasureAlone) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE("aq mode " + std::to_string(mode));
        const Case c{"weighted", mode, 30, 0, 0, 1};
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 3, c.qp);
        cfg.layer.aq_mode = uint32_t(mode);
        cfg.weighted_pred = 1;
        cfg.layer.wp.wp_detect = 1;
        cfg.layer.wp.wp_mode = 1;
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(3);
        pictures[0].frame = ActivityFrame(21, 0);
        pictures[1].frame = ActivityFrame(22, 3);
        pictures[2].frame = pictures[1].frame;
        for (size_t k = 0; k < size_t(kW * kH); ++k) pictures[2].frame[k] = uint8_t(pictures[1].frame[k] * 3 / 4);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            pictures[i].decisions.assign(size_t(kWMbs * kHMbs), ns_avc::rvcMbDecisionRecord{});  // open Intra 16x16
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, kW, kH, "weighted");
        ASSERT_EQ(coded.results.size(), 3u);
        ASSERT_EQ(coded.results[1].luma_weight, 0) << "picture 1 is not a fade";
        ASSERT_NE(coded.results[2].luma_weight, 0) << "the fade is coded weighted";
        const Measures m = Measure(pictures[2].frame, nullptr);
        const std::vector<uint32_t> ts = Thresholds(m.spatial, kRatios[mode]);
        std::vector<int> levels;
        for (uint16_t v : m.spatial) levels.push_back(Reached(v, ts) - 3);
        const int sliceQp = std::clamp(c.qp + Average(levels), 0, 51);
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(maps.size(), 3u);
        const std::vector<int> want = ExpectedQps(c, levels, sliceQp);
        ASSERT_EQ(maps[2].size(), want.size());
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(std::stoi(maps[2][k].substr(0, 2)), want[k]) << "macroblock " << k;
        // The same picture measured spatio-temporally would differ somewhere.
        const std::vector<uint8_t> ref1(coded.recon.begin() + long(kW * kH * 3 / 2),
                                        coded.recon.begin() + long(kW * kH * 3));
        EXPECT_NE(Levels(mode, Measure(pictures[2].frame, &ref1)), levels);
    }
}

// Under rate control the average level reaches the controller as its QP
// offset: every slice QP is the controller's QP plus the picture's average
// level, while each macroblock starts from the controller's QP (its picture
// QP in the first row, before the basic units move it) plus its own level.
TEST(EncoderCoreAdaptiveQuant, TheAverageLevelMovesTheRateControllersPictureQp) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE("aq mode " + std::to_string(mode));
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 3, 30);
        cfg.layer.aq_mode = uint32_t(mode);
        cfg.layer.ratectrl_mode = 1;
        cfg.layer.bitrate = 40000;
        cfg.layer.frame_rate = 30;
        cfg.layer.max_frame_rate = 30 * 1024;
        cfg.layer.ratectrl_flags = 4;  // the clock advances one frame per picture
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(4);
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = ActivityFrame(uint32_t(31 + i), int(i) * 7);
            pictures[i].type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            pictures[i].decisions.assign(size_t(kWMbs * kHMbs), ns_avc::rvcMbDecisionRecord{});
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, kW, kH, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, kW, kH, "rate controlled");
        const size_t frameBytes = size_t(kW * kH * 3 / 2);
        std::vector<std::vector<uint8_t>> recons;
        for (size_t i = 0; i < pictures.size(); ++i)
            recons.emplace_back(coded.recon.begin() + long(i * frameBytes), coded.recon.begin() + long((i + 1) * frameBytes));
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        const std::vector<long> deltas = enc_test::TraceField(trace, "slice_qp_delta");
        const std::vector<long> init = enc_test::TraceField(trace, "pic_init_qp_minus26");
        ASSERT_EQ(maps.size(), pictures.size());
        ASSERT_EQ(deltas.size(), pictures.size());
        ASSERT_FALSE(init.empty());
        int analysed = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const int sliceQp = int(26 + init.back() + deltas[i]);
            if (sliceQp < 30) continue;  // a controller QP near 24 may have left the levels at 0
            // Measured against the previous picture's source, not its reconstruction.
            ASSERT_TRUE(i == 0 || recons[i - 1] != pictures[i - 1].frame);
            const Measures m = Measure(pictures[i].frame, i == 0 ? nullptr : &pictures[i - 1].frame);
            const std::vector<int> levels = Levels(mode, m);
            const int average = Average(levels);
            const int rateQp = sliceQp - average;
            const int ceiling = mode == 1 ? 36 : 37;
            // The first row: the controller's basic units start from its picture QP.
            for (size_t k = 0; k < size_t(kWMbs); ++k) {
                const int want = std::min({std::max(rateQp + levels[k], std::max(0, sliceQp - 26)), sliceQp + 25,
                                           ceiling, 51});
                EXPECT_EQ(std::stoi(maps[i][k].substr(0, 2)), want) << "macroblock " << k;
            }
            ++analysed;
        }
        EXPECT_GT(analysed, 0);
    }
}

}  // namespace
