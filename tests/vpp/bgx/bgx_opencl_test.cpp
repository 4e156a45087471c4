// The OpenCL passes of background extraction run through the OpenCL
// wrapper, which this build does not have yet: every case skips with that
// message until it arrives. What each case must show is written down here.
#include "vpp/bgx/background_extraction.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using ns_vpp::rvcCBackgroundExtraction;

constexpr const char* kNoWrapper = "the OpenCL wrapper is not in this build yet; frames run on the CPU";

TEST(BgxOpenCl, MaskMatchesTheCpuMaskAt720p) {
    // On PoCL under the "any" device policy: IoU of the OpenCL mask against
    // the CPU mask at least 0.97.
    GTEST_SKIP() << kNoWrapper;
}

TEST(BgxOpenCl, SlowRunNullMaskOrFailedMapSwitchOpenClOff) {
    // A run past an injected 500 ms limit, a null mapped mask (0xed52ffbf) or
    // a failed map switch OpenCL off and the same frame completes on the CPU;
    // a failed map after a good OpenCL conversion converts again on the CPU.
    GTEST_SKIP() << kNoWrapper;
}

TEST(BgxOpenCl, SmallFramesNeverUseIt) {
    // Frames below 640 x 360 never use OpenCL. Until the wrapper exists the
    // switch alone is kept: SetParam 254 turns it on, frames with an
    // external mask set it aside and give it back.
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    int32_t on = 1;
    ASSERT_EQ(bgx->SetParam(254, &on), 0);
    EXPECT_TRUE(bgx->use_cl());
    GTEST_SKIP() << kNoWrapper;
}

}  // namespace
