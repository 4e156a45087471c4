// Without the media-AI module beside the program every sub-host operation
// fails at once, and nothing is tried a second time.
#include <gtest/gtest.h>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/lum_process_avatar.h"
#include "orrery/orrery/source/elements/lum_process_bgr.h"
#include "orrery/orrery/source/elements/lum_process_detectors.h"
#include "orrery/orrery/source/elements/lum_process_filter.h"
#include "orrery/orrery/source/elements/lum_process_ndi.h"

namespace {

using namespace Orrery;

class LumAbsent : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), 0); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
};

TEST_F(LumAbsent, EveryOperationFails) {
    uint8_t px[64] = {}, faces[1004] = {}, record[256] = {};
    const LumImageBlock source = LumPicture_I420(px, px, px, 8, 4, 8, 4);
    const LumOutput out{px, px, px, 8, 4, 8, 4};
    const int32_t size[2] = {8, 4}, region[4] = {0, 0, 8, 4}, pair[2] = {0, 0};

    CLumProcess_BGR bgr;
    EXPECT_TRUE(bgr.SetBackground(1, faces, 4)) << "kept for a later creation";
    EXPECT_FALSE(bgr.Replace(0, source, out));
    EXPECT_TRUE(bgr.CreationAttempted());
    EXPECT_FALSE(bgr.Enable());
    EXPECT_FALSE(bgr.Segment(0, source, size, region, 0, pair, out, record));
    EXPECT_FALSE(bgr.UpdateFaceList(faces, faces));

    CLumProcess_Filter filter;
    EXPECT_FALSE(filter.SetFilter(0, 0, nullptr, 0));
    EXPECT_FALSE(filter.Apply(nullptr, 0, source, out));

    CLumProcess_FD fd;
    int32_t result = 0, status = 0, detail = 0;
    EXPECT_FALSE(fd.Detect(0, source, &result, &status, &detail));
    EXPECT_EQ(status, 3) << "no processor";
    EXPECT_FALSE(CLumProcess_FD::QueryModuleValue(&result));

    CLumProcess_GestureRecognition gesture;
    int32_t value = -1;
    EXPECT_FALSE(gesture.Recognize(faces, 0, source, size, &value));
    EXPECT_EQ(value, -1);

    CLumProcess_TesselDetector tessel;
    EXPECT_FALSE(tessel.Detect(source, size, record));
    CLumProcess_ThreeDAvatar avatar;
    EXPECT_FALSE(avatar.SetModel("m", 1));

    CLumProcess_NDI ndi;
    EXPECT_FALSE(ndi.Open(0, 0));
    EXPECT_FALSE(ndi.SendVideo(px, px, px, 8, 4, 8, 4, 0));
}

}  // namespace
