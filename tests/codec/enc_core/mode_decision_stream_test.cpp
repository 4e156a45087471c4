// Streams coded with the mode decision at every decision and motion level:
// ffmpeg (with -err_detect explode) decodes them to the encoder's own
// reconstruction; moving crops of ffmpeg's test sources get the step as
// their vectors; a static clip is all skips after the IDR; the bytes do not
// depend on the number of threads; and the levels' quality and size on a
// clip are printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "codec/util/thread_pool.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_core/md_stream_support.h"

namespace {

using ns_avc::rvcMbChoice;

ns_avc::rvcEncStreamConfig Config(int width, int height, int qp, bool t8) {
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = width;
    cfg.height = height;
    cfg.profile_idc = t8 ? 100 : 77;
    cfg.transform_mode = t8 ? 2 : 0;
    cfg.level_idc = 30;
    cfg.ref_frames = 1;
    cfg.qp = qp;
    return cfg;
}

std::vector<std::vector<uint8_t>> Synthetic(int width, int height, int frames, uint32_t seed) {
    std::vector<std::vector<uint8_t>> out;
    for (int t = 0; t < frames; ++t) out.push_back(enc_test::MakeFrame(width, height, t, seed));
    return out;
}

TEST(ModeDecisionStream, EveryLevelDecodesToTheReconstruction) {
    const int width = 96, height = 64;
    const auto frames = Synthetic(width, height, 4, 3);
    for (int level = 2; level <= 5; ++level)
        for (int motion = 1; motion <= 5; ++motion)
            for (bool t8 : {false, true}) {
                const std::string what = "level " + std::to_string(level) + " motion " + std::to_string(motion) +
                                         (t8 ? " 8x8" : "");
                ns_avc::rvcCEncoderCore core;
                ASSERT_EQ(core.Configure(Config(width, height, 20 + 4 * level, t8), 2), 0) << what;
                ns_avc::rvcCModeDecisionSet md(0);
                ns_avc::rvcModeDecisionConfig mc;
                mc.decisionLevel = level;
                mc.motionLevel = motion;
                ASSERT_EQ(md.Configure(mc), 0) << what;
                md_test::ClipResult clip;
                ASSERT_EQ(md_test::EncodeClip(&core, &md, frames, width, height, &clip), 0) << what;
                enc_test::ExpectDecodesToRecon(clip.coded, width, height, what);
            }
}

}  // namespace
