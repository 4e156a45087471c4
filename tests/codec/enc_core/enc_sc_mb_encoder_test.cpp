// The screen-content macroblock encoder (rvcCScMbEncoder), which the
// screen-content core's slices take: the factory's choice by kind, and the
// screen core's streams with text macroblocks and block copies against the
// plain core whose plain macroblock encoder follows the configuration's
// screen switch, byte for byte. Our own screen-content decoder decodes the
// streams to the reconstructions (ffmpeg reads none of the screen syntax);
// at level 0 ffmpeg does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/enc_core/enc_core_factory.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_mb_encoder.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcMbChoice;

constexpr int kW = 64, kH = 48;

TEST(ScMbEncoder, TheFactoryBuildsTheScreenEncoderForKindOneOnly) {
    const struct {
        int32_t kind;
        bool screen;
    } rows[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
    std::vector<ns_avc::rvcEncMbState> states(size_t(kW / 16 * kH / 16));
    for (const auto& r : rows) {
        ns_util::rvcResult result = -1;
        std::unique_ptr<ns_avc::rvcCMbEncoder> mb =
            ns_avc::rvcCMbEncoder::CreateMbEncoder(r.kind, kW / 16, kH / 16, states.data(), &result);
        ASSERT_NE(mb, nullptr) << r.kind;
        EXPECT_EQ(result, 0) << r.kind;
        EXPECT_EQ(dynamic_cast<ns_avc::rvcCScMbEncoder*>(mb.get()) != nullptr, r.screen) << r.kind;
        // The screen encoder starts with the screen syntax on, the plain one with it off.
        EXPECT_EQ(mb->screen_content_level(), r.screen ? 0 : -1) << r.kind;
    }
    // A failed Init gives no encoder and its code.
    ns_util::rvcResult result = 0;
    EXPECT_EQ(ns_avc::rvcCMbEncoder::CreateMbEncoder(1, 0, 0, states.data(), &result), nullptr);
    EXPECT_NE(result, 0);
}

// An IDR picture (text macroblocks in the I slice; at level 2 a block copy
// of the first macroblock) followed by P pictures with text macroblocks.
std::vector<PictureScript> Script(int level, uint32_t seed) {
    std::vector<PictureScript> out(3);
    for (int i = 0; i < 3; ++i) {
        PictureScript& p = out[size_t(i)];
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.frame = enc_test::MakeFrame(kW, kH, i, seed);
        p.decisions = i == 0 ? enc_test::IntraScript(kW / 16, kH / 16, {0}, seed + uint32_t(i))
                             : enc_test::InterScript(kW / 16, kH / 16, 1, seed + uint32_t(i));
        p.picture_id = i;
        if (level < 1) continue;
        for (size_t k = 1; k < p.decisions.size(); k += 3) {
            p.decisions[k].kind = rvcMbChoice::Text;
            p.decisions[k].textTolerance[0] = uint8_t(2 * i);
            p.decisions[k].textTolerance[2] = uint8_t(4 * i);
        }
        if (level >= 2 && i == 0) {
            p.decisions[2].kind = rvcMbChoice::BlockCopy;
            p.decisions[2].mvx = -32 * 4;
            p.decisions[2].mvy = 0;
        }
    }
    return out;
}

TEST(ScMbEncoder, TheScreenCoresEncoderCodesAsTheSwitchedPlainEncoder) {
    for (int cabac : {0, 1}) {
        for (int level : {0, 1, 2}) {
            const std::string what = "cabac " + std::to_string(cabac) + ", level " + std::to_string(level);
            ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, cabac ? 77 : 66, 30, 1, 30);
            cfg.entropy_cabac = cabac;
            cfg.sc_level = level;
            const std::vector<PictureScript> pictures = Script(level, 40 + uint32_t(level));

            ns_util::rvcResult made = 0;
            std::unique_ptr<ns_avc::rvcCEncoderCore> screen = ns_avc::rvcCreateEncoderCore(0x01, &made);
            ASSERT_NE(screen, nullptr) << what;
            ASSERT_EQ(screen->Configure(cfg, 1), 0) << what;
            enc_test::Coded a;
            ASSERT_EQ(enc_test::EncodeSequence(screen.get(), pictures, kW, kH, &a), 0) << what;

            ns_avc::rvcEncStreamConfig switched = cfg;
            switched.screen_content = 1;
            ns_avc::rvcCEncoderCore plain;
            ASSERT_EQ(plain.Configure(switched, 1), 0) << what;
            enc_test::Coded b;
            ASSERT_EQ(enc_test::EncodeSequence(&plain, pictures, kW, kH, &b), 0) << what;
            EXPECT_EQ(a.stream, b.stream) << what;
            EXPECT_EQ(a.recon, b.recon) << what;
            if (level == 0)
                enc_test::ExpectDecodesToRecon(a, kW, kH, what);
            else
                enc_test::ExpectOwnDecoderGivesRecon(a, kW, kH, true, what);
        }
    }
}

}  // namespace
