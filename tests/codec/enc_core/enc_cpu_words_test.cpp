// The encoder's bytes do not depend on the CPU word: every vector kernel
// gives its plain form's result, so a clip coded with the mode decision at
// decision levels 2 and 5 (8x8 transform on and off) gives the same stream
// with the process word forced to plain, SSE2, SSSE3, SSE4.1, SSE4.2 and
// AVX2 (each narrowed to the machine's), the core and the decision built
// under that word; ffmpeg decodes the plain word's stream to its
// reconstruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    for (int level : {2, 5})
        for (bool t8 : {false, true}) {
            std::vector<uint8_t> first;
            for (const auto& [name, word] : words) {
                const WordOverride force(word);
                ns_avc::rvcEncStreamConfig cfg;
                cfg.width = width;
                cfg.height = height;
                cfg.profile_idc = t8 ? 100 : 77;
                cfg.transform_mode = t8 ? 2 : 0;
                cfg.level_idc = 30;
                cfg.ref_frames = 1;
                cfg.qp = 26;
                ns_avc::rvcCEncoderCore core;
                ASSERT_EQ(core.Configure(cfg, 1), 0);
                ns_avc::rvcCModeDecisionSet md(word);
                ns_avc::rvcModeDecisionConfig mc;
                mc.decisionLevel = level;
                mc.motionLevel = level;
                ASSERT_EQ(md.Configure(mc), 0);
                md_test::ClipResult clip;
                ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0);
                const std::string what = std::string(name) + ", level " + std::to_string(level) + (t8 ? ", 8x8" : "");
                // The Intra 16x16 search measures three modes in one call
                // wherever the word has the combined search, with the same bytes.
                if (word == 0) {
                    EXPECT_EQ(md.combined_searches(), 0) << what;
                } else {
                    EXPECT_GT(md.combined_searches(), 0) << what;
                }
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
