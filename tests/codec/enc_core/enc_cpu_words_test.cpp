// The encoder's bytes do not depend on the CPU word: every vector kernel
// gives its plain form's result, so a clip coded with the mode decision at
// decision levels 2 and 5 (SAD and SATD searches, 8x8 transform on and off,
// and the screen-content decision) gives the same stream with the process
// word forced to plain, SSE2, SSSE3, SSE4.1, SSE4.2 and AVX2 (each narrowed
// to the machine's), the core and the decision built under that word; ffmpeg
// decodes the plain word's stream to its reconstruction. The intra searches
// take the distortion object's combined searches wherever the word has them
// (none at the plain word), the screen-content decision never the nine-mode
// 4x4 one.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/util/cpu_flags.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_core/md_stream_support.h"

namespace {

// Restores the process word when the test ends.
class WordOverride {
public:
    explicit WordOverride(uint32_t word) : previous_(ns_util::rvcSetCpuFlagsOverride(word)) {}
    ~WordOverride() {
        if (previous_ == ~0u) ns_util::rvcClearCpuFlagsOverride();
        else ns_util::rvcSetCpuFlagsOverride(previous_);
    }
    WordOverride(const WordOverride&) = delete;
    WordOverride& operator=(const WordOverride&) = delete;

private:
    uint32_t previous_;
};

TEST(EncoderCpuWords, StreamsAreTheSameAtEveryWord) {
    using namespace ns_util::cpuflag;
    const uint32_t all = ns_util::rvc_detect_cpu_flags();
    const uint32_t base = present | sse2;
    const std::vector<std::pair<const char*, uint32_t>> words = {
        {"plain", 0},
        {"sse2", all & base},
        {"ssse3", all & (base | sse3 | ssse3)},
        {"sse4.1", all & (base | sse3 | ssse3 | sse41)},
        {"sse4.2", all & (base | sse3 | ssse3 | sse41 | sse42 | popcnt)},
        {"avx2", all & (base | sse3 | ssse3 | sse41 | sse42 | popcnt | avx | avx2)},
    };
    const int width = 160, height = 128;
    std::vector<std::vector<uint8_t>> frames;
    for (int t = 0; t < 4; ++t) frames.push_back(enc_test::MakeFrame(width, height, t, 11));
    struct Case {
        int level, motion;  // motion level 4 and up searches with SATD, below with SAD
        bool screen;
    };
    const Case cases[] = {{2, 2, false}, {5, 5, false}, {5, 3, false}, {5, 5, true}};
    for (const Case& c : cases)
        for (bool t8 : {false, true}) {
            std::vector<uint8_t> first;
            for (const auto& [name, word] : words) {
                const WordOverride force(word);
                ns_avc::rvcEncStreamConfig cfg;
                cfg.width = width;
                cfg.height = height;
                cfg.profile_idc = t8 ? 100 : 77;
                cfg.transform_mode = t8 ? 2 : 0;
                if (t8) {
                    // The plain core's parameter sets carry the 8x8 transform
                    // only for weighted pictures; the screen-content core's
                    // (with the plain syntax) for every picture.
                    cfg.screen_content = 1;
                    cfg.sc_level = 0;
                    cfg.several_pps = 1;
                }
                cfg.level_idc = 30;
                cfg.ref_frames = 1;
                cfg.qp = 26;
                ns_avc::rvcCEncoderCore core;
                ASSERT_EQ(core.Configure(cfg, 1), 0);
                ns_avc::rvcCModeDecisionSet md(word);
                ns_avc::rvcModeDecisionConfig mc;
                mc.decisionLevel = c.level;
                mc.motionLevel = c.motion;
                mc.screenContent = c.screen ? 1 : 0;
                ASSERT_EQ(md.Configure(mc), 0);
                md_test::ClipResult clip;
                ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0);
                const std::string what = std::string(name) + ", level " + std::to_string(c.level) + ", motion " +
                                         std::to_string(c.motion) + (c.screen ? ", screen content" : "") +
                                         (t8 ? ", 8x8" : "");
                // Which combined searches the word's distortion object has, in
                // the measure the motion level searches with.
                const std::unique_ptr<ns_avc::rvcCEncDistortion> dist(ns_avc::rvcCreateEncDistortion(word));
                ASSERT_TRUE(dist) << what;
                const auto& slots = dist->slots;
                const bool satd = c.motion >= 4;
                const bool has16 = (satd ? slots.Intra16x16Satd : slots.Intra16x16Sad) != nullptr;
                const bool hasFour = (satd ? slots.Intra4x4FourSatd : slots.Intra4x4FourSad) != nullptr;
                const bool hasNine4 = (satd ? slots.Intra4x4NineSatd : slots.Intra4x4NineSad) != nullptr;
                const bool has8 = (satd ? slots.Intra8x8ThreeSa8d : slots.Intra8x8ThreeSad) != nullptr ||
                                  (satd ? slots.Intra8x8NineSa8d : slots.Intra8x8NineSad) != nullptr;
                if (word != 0) {
                    EXPECT_TRUE(has16 && hasFour) << what;
                    EXPECT_EQ(has8, !satd || word != (all & base)) << what;  // SA8D's from SSSE3 on
                }
                const ns_avc::rvcMdCombinedCounts n = md.combined_counts();
                std::printf("%s: combined 16x16/chroma %lld, 4x4 four %lld nine %lld, 8x8 three %lld nine %lld\n",
                            what.c_str(), static_cast<long long>(n.threeMode), static_cast<long long>(n.four4x4),
                            static_cast<long long>(n.nine4x4), static_cast<long long>(n.three8x8),
                            static_cast<long long>(n.nine8x8));
                EXPECT_EQ(md.combined_searches(), n.threeMode) << what;
                EXPECT_EQ(n.threeMode > 0, has16) << what;
                EXPECT_EQ(n.four4x4 + n.nine4x4 > 0, hasFour || hasNine4) << what;
                // The screen-content decision measures 4x4 blocks four modes at a time at most.
                EXPECT_EQ(n.nine4x4 > 0, hasNine4 && !c.screen) << what;
                if (c.screen) {
                    EXPECT_EQ(n.four4x4 > 0, hasFour) << what;
                }
                // Only level 5 with the 8x8 transform searches 8x8 blocks here.
                EXPECT_EQ(n.three8x8 + n.nine8x8 > 0, has8 && t8 && c.level == 5) << what;
                if (first.empty()) {
                    first = clip.coded.stream;
                    enc_test::ExpectDecodesToRecon(clip.coded, width, height, what);
                } else {
                    EXPECT_EQ(clip.coded.stream, first) << what;
                }
            }
        }
}

}  // namespace
