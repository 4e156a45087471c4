// The image-processing base: its creation rule, the parameter mappings, the
// I420 to BGRA conversion against libyuv-free hand values, and the helpers
// without a library call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orrery/orrery/source/vproc/video_process.h"

using namespace Orrery;

namespace {

class probe final : public CVideoProcess {
public:
    using CVideoProcess::Vpp;
};

TEST(VideoProcess, CreatesOnceAndResetAllowsAnotherTry) {
    probe p;
    EXPECT_FALSE(p.CreationAttempted());
    ASSERT_TRUE(p.EnsureVpp());
    ns_vpp::rvcIVpp* first = p.Vpp();
    EXPECT_TRUE(p.EnsureVpp());
    EXPECT_EQ(p.Vpp(), first);
    p.ReleaseAlgorithm();
    EXPECT_TRUE(p.CreationAttempted());
    EXPECT_FALSE(p.EnsureVpp());  // released but not reset: no second creation
    p.Reset();
    EXPECT_TRUE(p.EnsureVpp());
}

TEST(VideoProcess, RotationCodesAndResultCodes) {
    EXPECT_EQ(CVideoProcess::RotationCode(90), 1);
    EXPECT_EQ(CVideoProcess::RotationCode(180), 2);
    EXPECT_EQ(CVideoProcess::RotationCode(270), 3);
    EXPECT_EQ(CVideoProcess::RotationCode(45), 0);
    int32_t status = -1;
    for (auto [code, want] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {8, 1}, {7, 2}, {0x10008, 1}}) {
        CVideoProcess::MapResultCode(code, &status);
        EXPECT_EQ(status, want) << code;
    }
}

TEST(VideoProcess, I420ToBgraInBothRanges) {
    probe p;
    // Mid grey with neutral chroma: limited range maps luma 128 to 130, full range keeps 128.
    std::vector<uint8_t> y(16 * 2, 128), u(8, 128), v(8, 128), out(16 * 2 * 4);
    ASSERT_TRUE(p.ConvertI420ToBGRA(1, y.data(), u.data(), v.data(), 16, 8, out.data(), 64, 16, 2));
    EXPECT_NEAR(out[0], 130, 1);
    ASSERT_TRUE(p.ConvertI420ToBGRA(0, y.data(), u.data(), v.data(), 16, 8, out.data(), 64, 16, 2));
    EXPECT_NEAR(out[0], 128, 1);
    // The premultiplying alpha form: alpha 0 gives four zero bytes, 255 scales by 255/256.
    std::vector<uint8_t> white(32, 255), alpha(32, 0);
    alpha[1] = 255;
    ASSERT_TRUE(p.ConvertI420AToPBGRA(0, white.data(), u.data(), v.data(), alpha.data(), 16, 8, out.data(), 64, 16, 2));
    EXPECT_EQ(std::memcmp(out.data(), "\0\0\0\0", 4), 0);
    EXPECT_EQ(out[4], 254);
    EXPECT_EQ(out[7], 255);
}

TEST(VideoProcess, FramingFailsWithoutTheFaceAlgorithm) {
    probe p;
    const int32_t a[4] = {0, 0, 640, 480}, b[4] = {0, 0, 320, 240};
    int32_t oa[4] = {7, 7, 7, 7}, ob[4] = {7, 7, 7, 7};
    std::vector<uint8_t> faces(CVideoProcess::kFaceListSize, 0);
    EXPECT_FALSE(p.DetectFaces_A(0, a, b, faces.data(), oa, ob));
    EXPECT_FALSE(p.DetectFaces_B(90, a, b, faces.data(), oa, ob));
    EXPECT_EQ(oa[0], 7);  // written only on success
    int32_t size = 0;
    CVideoProcess::FaceListSize(&size);
    EXPECT_EQ(size, 1004);
}

TEST(VideoProcess, ScaleRectToSizeAndAZeroReference) {
    uint8_t record[64] = {};
    const uint32_t r[4] = {10, 20, 30, 40}, ref[2] = {100, 200};
    std::memcpy(record, r, 16);
    std::memcpy(record + 56, ref, 8);
    const uint32_t size[2] = {50, 100};
    uint32_t out[4];
    CVideoProcess::ScaleRectToSize(out, record, size);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 10u);
    EXPECT_EQ(out[2], 15u);
    EXPECT_EQ(out[3], 20u);
    const uint32_t zero[2] = {0, 200};
    std::memcpy(record + 56, zero, 8);
    CVideoProcess::ScaleRectToSize(out, record, size);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0u);
}

}  // namespace

namespace {

TEST(VideoProcess, CreateVppInterfaceMakesAWorkingLibraryInterface) {
    ns_vpp::rvcIVpp* vpp = nullptr;
    ASSERT_EQ(CreateVppInterface(nullptr, &vpp), 0);
    ASSERT_NE(vpp, nullptr);
    ns_vpp::rvcVppInitParam init;
    EXPECT_EQ(vpp->Init(&init, nullptr), 0);
    // A 2 x 2 grey I420 picture through the colour converter into BGRA.
    uint8_t y[4] = {128, 128, 128, 128}, u[1] = {128}, v[1] = {128}, out[16] = {};
    ns_util::rvcVppPicDesc in, dst;
    in.width = in.height = in.crop_w = in.crop_h = 2;
    in.format = ns_util::videofmt::i420;
    in.plane[0] = y, in.plane[1] = u, in.plane[2] = v;
    in.stride[0] = 2, in.stride[1] = in.stride[2] = 1;
    in.plane_size[0] = 4, in.plane_size[1] = in.plane_size[2] = 1;
    dst.width = dst.height = dst.crop_w = dst.crop_h = 2;
    dst.format = ns_util::videofmt::bgra;
    for (int i = 0; i < 3; ++i) dst.plane[i] = out, dst.stride[i] = 8, dst.plane_size[i] = 16;
    EXPECT_EQ(vpp->Process(1, &in, &dst), 0);
    EXPECT_NEAR(out[0], 128, 3);
    vpp->Uninit();
    delete vpp;
}

}  // namespace
