// Rate-control mode 0 inside the core: every macroblock whose decision
// leaves the QP open is coded at the fixed-QP controller's QP (the
// configured QP limited to 12..51, lowered on lower temporal layers with
// the cascade and moved by the intra offset on intra pictures). ffmpeg's
// macroblock QP maps and the slice headers it traces are the oracle, and
// the streams decode to the core's reconstructions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;

constexpr int kWidthMbs = 6, kHeightMbs = 4;

struct PictureCase {
    rvcEncPictureType type;
    int temporalId;
    int qp;  // every macroblock's QP
};

struct StreamCase {
    const char* what;
    int qp;  // the configuration's QP
    int layers;
    int cascade;
    int intraOffset;
    std::vector<PictureCase> pictures;
};

TEST(EncoderCoreFixedQp, EveryMacroblockTakesTheControllersQp) {
    using T = rvcEncPictureType;
    const StreamCase cases[] = {
        {"plain", 30, 1, 0, 0, {{T::Idr, 0, 30}, {T::P, 0, 30}, {T::P, 0, 30}}},
        // QP 5 is raised to the minimum 12.
        {"below the range", 5, 1, 0, 0, {{T::Idr, 0, 12}, {T::P, 0, 12}}},
        // Three layers, top layer 2: layer 0 at 30 - 2 - 2, layer 1 at
        // 30 + (1 - 2), layer 2 at 30; the IDR picture 3 lower again.
        {"cascade", 30, 3, 1, -3, {{T::Idr, 0, 23}, {T::P, 2, 30}, {T::P, 1, 29}, {T::P, 2, 30}, {T::P, 0, 26}}},
        // The cascade asked for on one layer changes nothing; the intra offset still applies.
        {"one layer", 40, 1, 1, 4, {{T::Idr, 0, 44}, {T::P, 0, 40}}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(16 * kWidthMbs, 16 * kHeightMbs, 77, 30, 3, c.qp);
        cfg.temporal_layers = c.layers;
        cfg.layer.ratectrl_mode = 0;
        cfg.layer.temporal_layer_num = c.layers;
        cfg.layer.temporal_qp_cascade = c.cascade;
        cfg.layer.intra_qp_offset = static_cast<int8_t>(c.intraOffset);
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> pictures(c.pictures.size());
        for (size_t i = 0; i < pictures.size(); ++i) {
            pictures[i].frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 41);
            pictures[i].type = c.pictures[i].type;
            pictures[i].temporal_id = c.pictures[i].temporalId;
            pictures[i].picture_id = int(i);
            // Intra 16x16 (the default) or zero-vector inter with residual;
            // the QP is left to the controller either way.
            pictures[i].decisions.resize(size_t(kWidthMbs * kHeightMbs));
            if (c.pictures[i].type == T::P)
                for (auto& d : pictures[i].decisions) d.kind = rvcMbChoice::Inter;
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, c.what);
        const auto maps = enc_test::DebugMbMaps(coded.stream);
        ASSERT_EQ(maps.size(), pictures.size());
        const std::string trace = enc_test::TraceHeaders(coded.stream);
        const std::vector<long> deltas = enc_test::TraceField(trace, "slice_qp_delta");
        const std::vector<long> init = enc_test::TraceField(trace, "pic_init_qp_minus26");
        ASSERT_EQ(deltas.size(), pictures.size());
        ASSERT_FALSE(init.empty());
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const int want = c.pictures[i].qp;
            EXPECT_EQ(26 + init.back() + deltas[i], want);
            EXPECT_EQ(coded.results[i].qp, want);
            ASSERT_EQ(maps[i].size(), size_t(kWidthMbs * kHeightMbs));
            for (size_t k = 0; k < maps[i].size(); ++k)
                EXPECT_EQ(std::stoi(maps[i][k].substr(0, 2)), want) << "macroblock " << k;
        }
    }
}

}  // namespace
