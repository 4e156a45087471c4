// The image-processing base's calls behind the erasers and the blur: the
// background erase of algorithm 14 in every input layout (rotation, then the
// alpha plane, then the run), the masked frame blur of algorithm 33, and the
// replacement calls of algorithm 19, which the library lacks and which must
// fail at their first call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "tests/orrery/bgfx/bg_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"

namespace {

using namespace Orrery;
using lum_test::RecordingVpp;
using lum_test::VppCall;
using ns_util::rvcVppPicDesc;
using Camera = CVideoProcess::CameraPicture;

struct Seen {
    std::string name;
    rvcVppPicDesc first{};
    rvcVppPicDesc second{};
    int32_t value = 0;
};

class Wrappers : public testing::Test {
protected:
    void SetUp() override { vpp.Install(); }
    void TearDown() override { vpp.Uninstall(); }

    // Records every accepted call with its descriptors (or int value).
    void Watch() {
        seen.clear();
        vpp.OnCall([this](const VppCall& call, void* a, void* b) {
            Seen s;
            char name[32];
            std::snprintf(name, sizeof name, "%c:0x%08X", call.kind, static_cast<uint32_t>(call.id));
            s.name = name;
            const uint32_t param = static_cast<uint32_t>(call.id) >> 24;
            if (call.kind == 'P') {
                s.first = *static_cast<const rvcVppPicDesc*>(a);
                s.second = *static_cast<const rvcVppPicDesc*>(b);
            } else if (call.kind == 'S' && (param == 4)) {
                std::memcpy(&s.value, a, sizeof(s.value));
            } else if (call.kind == 'S') {
                s.first = *static_cast<const rvcVppPicDesc*>(a);
            }
            seen.push_back(s);
        });
    }

    bg_test::Runtime runtime;
    RecordingVpp& vpp = RecordingVpp::Instance();
    std::vector<Seen> seen;
};

// The erase runs on every camera layout: rotation code in parameter 4, the
// alpha plane (one 8-bit plane of the region's size at the luma row step) in
// parameter 8, then algorithm 14 from the camera picture into I420.
TEST_F(Wrappers, EraseBackgroundInEveryLayout) {
    vpp.Accept({14});
    static uint8_t px[1 << 16];
    static uint8_t out[1 << 16];
    const uint32_t size[2] = {32, 16};
    uint8_t* const mask = out + 48 * 16 * 3 / 2;
    struct Case {
        const char* name;
        Camera camera;
        int32_t format;
    };
    const std::vector<Case> cases = {
        {"I420", CVideoProcess::Camera_500(px, px + 1024, px + 1280, 64, 32, 32, 16), ns_util::VIDEOFMT_I420},
        {"BGR24 bottom-up", CVideoProcess::Camera_4(px + 96 * 15, -96, 32, 16), ns_util::VIDEOFMT_BGR888},
        {"RGB24", CVideoProcess::Camera_9(px, 96, 32, 16), ns_util::VIDEOFMT_RGB888},
        {"BGRA32", CVideoProcess::Camera_5(px, 128, 32, 16), ns_util::VIDEOFMT_BGRA},
        {"NV12", CVideoProcess::Camera_800(px, px + 512, 32, 32, 16), ns_util::VIDEOFMT_NV12},
        {"NV21", CVideoProcess::Camera_900(px, px + 512, 32, 32, 16), ns_util::VIDEOFMT_NV21},
        {"YUY2", CVideoProcess::Camera_700(px, 64, 32, 16), ns_util::VIDEOFMT_YUYV},
        {"UYVY", CVideoProcess::Camera_300(px, 64, 32, 16), ns_util::VIDEOFMT_UYVY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int32_t degrees : {0, 90, 180, 270, 45}) {
            CVideoProcess p;
            Watch();
            ASSERT_TRUE(p.ExtractWithMask(degrees, c.camera, out, out + 768, out + 960, mask, 48, 24, size));
            ASSERT_EQ(seen.size(), 3u);
            EXPECT_EQ(seen[0].name, "S:0x0400000E");
            EXPECT_EQ(seen[0].value, degrees == 45 ? 0 : degrees / 90) << degrees;
            EXPECT_EQ(seen[1].name, "S:0x0800000E");
            const rvcVppPicDesc& m = seen[1].first;
            EXPECT_EQ(m.plane[0], mask);
            EXPECT_EQ(m.stride[0], 48);
            EXPECT_EQ(m.width, 32);
            EXPECT_EQ(m.height, 16);
            EXPECT_EQ(m.format, 0xD00);
            EXPECT_EQ(seen[2].name, "P:0x0000000E");
            EXPECT_EQ(seen[2].first.format, c.format);
            EXPECT_EQ(seen[2].first.plane[0], c.camera.plane[0]);
            EXPECT_EQ(seen[2].first.stride[0], c.camera.stride_y);
            const rvcVppPicDesc& o = seen[2].second;
            EXPECT_EQ(o.format, ns_util::VIDEOFMT_I420);
            EXPECT_EQ(o.plane[0], out);
            EXPECT_EQ(o.plane[1], out + 768);
            EXPECT_EQ(o.plane[2], out + 960);
            EXPECT_EQ(o.stride[0], 48);
            EXPECT_EQ(o.stride[1], 24);
            EXPECT_EQ(o.cropWidth, 32);
            EXPECT_EQ(o.cropHeight, 16);
        }
    }
}

// The masked blur: rotation code in parameter 4, the mask as one plane of the
// region (row step of the luma plane) in parameter 0, then algorithm 33 from
// the I420 region into the destination.
TEST_F(Wrappers, BlurBackgroundI420) {
    vpp.Accept({33});
    static uint8_t src[64 * 16 * 5 / 2];
    static uint8_t dst[32 * 16 * 3 / 2];
    const uint32_t size[2] = {32, 16};
    CVideoProcess p;
    Watch();
    ASSERT_TRUE(p.BlurWithMask(270, src, src + 1024, src + 1280, src + 1536, 64, 32, dst, dst + 512, dst + 640, 32, 16,
                               size));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "S:0x04000021");
    EXPECT_EQ(seen[0].value, 3);
    EXPECT_EQ(seen[1].name, "S:0x00000021");
    EXPECT_EQ(seen[1].first.plane[0], src + 1536);
    EXPECT_EQ(seen[1].first.stride[0], 64);
    EXPECT_EQ(seen[1].first.width, 32);
    EXPECT_EQ(seen[1].first.height, 16);
    EXPECT_EQ(seen[2].name, "P:0x00000021");
    EXPECT_EQ(seen[2].first.plane[1], src + 1024);
    EXPECT_EQ(seen[2].first.stride[1], 32);
    EXPECT_EQ(seen[2].second.plane[2], dst + 640);
    EXPECT_EQ(seen[2].second.stride[0], 32);
}

// The replacement process (algorithm 19: camera runs in I420, NV12 and NV21,
// background pictures in BGRA, RGBA, RGB24 and I420), the segmentation's
// enable and face re-mapping, and the portrait process (algorithm 36) fail on
// the real library at the first call that names them, writing nothing.
TEST_F(Wrappers, AbsentAlgorithmsAnswerFalse) {
    static uint8_t px[1 << 14];
    uint8_t out[1100];
    std::memset(out, 0x5A, sizeof(out));
    const uint32_t size[2] = {16, 8};
    CVideoProcess p;
    struct Case {
        const char* name;
        int32_t algorithm;
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"replace I420", 19,
         [&] {
             return p.Run19(0, CVideoProcess::Camera_500(px, px + 128, px + 160, 16, 8, 16, 8), out, out, out, 16, 8,
                            16, 8);
         }},
        {"replace NV12", 19,
         [&] { return p.Run19(90, CVideoProcess::Camera_800(px, px + 128, 16, 16, 8), out, out, out, 16, 8, 16, 8); }},
        {"replace NV21", 19,
         [&] { return p.Run19(0, CVideoProcess::Camera_900(px, px + 128, 16, 16, 8), out, out, out, 16, 8, 16, 8); }},
        {"background BGRA", 19, [&] { return p.SetPicture19_5(0, px, 64, 16, 8); }},
        {"background RGBA", 19, [&] { return p.SetPicture19_A(0, px, 64, 16, 8); }},
        {"background RGB888", 19, [&] { return p.SetPicture19_9(0, px, 48, 16, 8); }},
        {"background I420", 19, [&] { return p.SetPicture19_500(0, px, px + 128, px + 160, 16, 8, 16, 8); }},
        {"Enable_7000013", 19, [&] { return p.Enable_7000013(); }},
        {"Process_8000013", 19, [&] { return p.Process_8000013(px, out); }},
        {"EraseBackground19", 19,
         [&] {
             return p.RunWithMask19(180, CVideoProcess::Camera_5(px, 64, 16, 8), out, out, out, out + 400, 16, 8, size);
         }},
        {"SetParam_2000024", 36, [&] { return p.SetParam_2000024(px, 1); }},
        {"RenderPortrait", 36,
         [&] { return p.Process36(px, px, 90, px, px, px, 16, 8, size, out, out, out, out, 16, 8, size); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpp.Clear();
        EXPECT_FALSE(c.call());
        const auto calls = vpp.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().id & 0xFFFFFF, c.algorithm);
    }
    for (uint8_t b : out) ASSERT_EQ(b, 0x5A) << "nothing written";
}

}  // namespace
