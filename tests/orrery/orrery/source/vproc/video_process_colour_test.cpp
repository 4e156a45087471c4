// The colour-conversion set of the image-processing base: each member hands
// the library the algorithm, formats, sizes and colour mode it stands for
// (a recording library interface in front of the real one), and the real
// conversions agree with libyuv where libyuv has the same pairing.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "vpp/vpp_interface.h"

using namespace Orrery;
using ns_util::rvcVppPicDesc;
using rvcResult = int32_t;

namespace {

// What the recorder saw of the latest calls. The start values, -1 and no colour mode, cannot be
// mistaken for a recorded call with algorithm 1 or mode 0.
struct Seen {
    int32_t algorithm = -1;
    rvcVppPicDesc in, out;
    std::optional<int32_t> colour_mode;  // the library colour mode set before the call
    int processes = 0;
};
// Global because the creator hook is a plain function without a context argument, and the tests
// never get hold of the recorder that it makes.
Seen g_seen;
bool g_refuse = false;  // the library rejects every Process

// Stands between CVideoProcess and the real library. Setup and parameter calls reach the real
// object, so they are still checked by it, but Process is answered here and one GetParam query
// gets a fixed reply.
class RecordingVpp final : public ns_vpp::rvcIVpp {
public:
    RecordingVpp() { ns_vpp::rvcCreateVppInterface(&real_); }
    ~RecordingVpp() override { delete real_; }
    rvcResult Init(const ns_vpp::rvcVppInitParam* p, void* r) override { return real_->Init(p, r); }
    rvcResult Uninit() override { return real_->Uninit(); }
    rvcResult Process(int32_t id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) override {
        g_seen.algorithm = id;
        // The descriptors are copied, as the caller's may be gone when the test looks at them. The
        // plane pointers inside still refer to the caller's buffers.
        g_seen.in = *in;
        g_seen.out = *out;
        ++g_seen.processes;
        // Zero is success. With g_refuse set, the caller sees a failed conversion and its own
        // error path runs.
        return g_refuse ? 1 : 0;  // nothing is converted: only the call is looked at
    }
    rvcResult SetParam(int32_t id, int32_t param, void* value) override { return real_->SetParam(id, param, value); }
    rvcResult SetParam(int32_t packed, void* value) override {
        // Only this overload is recorded, and only for parameter 1. The value is noted before
        // forwarding, so it is kept whatever the real library answers.
        if (packed == 1) g_seen.colour_mode = *static_cast<int32_t*>(value);
        return real_->SetParam(packed, value);
    }
    rvcResult GetParam(int32_t id, int32_t param, void* out) override { return real_->GetParam(id, param, out); }
    rvcResult GetParam(int32_t packed, void* out) override {
        // A fixed value that the test expects back unchanged, which shows that the query went
        // through the library interface.
        if (packed == 12) {
            *static_cast<int32_t*>(out) = 7;
            return 0;
        }
        return real_->GetParam(packed, out);
    }
    rvcResult Control(int32_t code, void* a, void* b) override { return real_->Control(code, a, b); }

private:
    // Owned: created in the constructor and deleted in the destructor.
    ns_vpp::rvcIVpp* real_ = nullptr;
};

bool MakeRecording(ns_vpp::rvcIVpp** out) {
    *out = new RecordingVpp();
    return true;
}

class VideoProcessColour : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook is static and affects objects in general, not a single one, so it is installed
        // before a test body makes its CVideoProcess. TearDown clears it so that later tests get
        // the real library.
        CVideoProcess::SetVppCreatorForTest(&MakeRecording);
        g_seen = {};
        g_refuse = false;
    }
    void TearDown() override { CVideoProcess::SetVppCreatorForTest(nullptr); }
};

// A small even size, so that the chroma planes are exactly 4x2. The strides in the table follow
// from it: 8 for a plane, 4 for chroma, and 16, 24 or 32 for two, three or four bytes per pixel.
constexpr uint32_t W = 8, H = 4;
// The recorder converts nothing, but the alpha steps of the I420A members do read and write these
// buffers, so they must be real memory. 4096 bytes exceeds the largest picture used with them.
uint8_t A[4096], B[4096], C[4096], D[4096], E[4096], F[4096], G[4096];

// One table row: the member call with its arguments, and the formats and colour mode the library
// must then have been given.
struct Case {
    const char* name;
    std::function<bool(CVideoProcess&)> call;
    int32_t in_format, out_format;
    std::optional<int32_t> library_mode;  // none: the member sets no colour mode
};

// The row for I444 to BGR555 passes mode 0 and also expects library mode 1, so only mode 1 leads
// to 0 in this table. Repacking YUV or splitting RGB into planes needs no colour matrix, so those
// rows expect no mode. The I420A rows expect plain I420, because alpha is handled outside the
// library.
TEST_F(VideoProcessColour, EveryMemberCallsItsConversion) {
    using P = CVideoProcess;
    // Mode 2 asks for full range (library mode 1); mode 1 for video range (library mode 0).
    const Case cases[] = {
        {"RGBA4444->I420", [](P& p) { return p.ConvertRGBA4444ToI420(A, 16, 1, B, C, D, 8, 4, W, H); },
         ns_util::VIDEOFMT_RGBA4444, ns_util::VIDEOFMT_I420, 0},
        {"RGB565->I420", [](P& p) { return p.ConvertRGB565ToI420(A, 16, 2, B, C, D, 8, 4, W, H); },
         ns_util::VIDEOFMT_RGB565, ns_util::VIDEOFMT_I420, 1},
        {"ARGB->I420", [](P& p) { return p.ConvertARGBToI420(A, 32, 1, B, C, D, 8, 4, W, H); }, ns_util::VIDEOFMT_ARGB,
         ns_util::VIDEOFMT_I420, 0},
        {"RGBPlanar->I420", [](P& p) { return p.ConvertRGBPlanarToI420(A, B, C, 8, 1, D, E, F, 8, 4, W, H); },
         ns_util::VIDEOFMT_RGB_PLANAR, ns_util::VIDEOFMT_I420, 0},
        {"I444->BGR888", [](P& p) { return p.ConvertI444ToBGR888(1, A, B, C, 8, D, 24, W, H); }, ns_util::VIDEOFMT_I444,
         ns_util::VIDEOFMT_BGR888, 0},
        {"I444->BGR555", [](P& p) { return p.ConvertI444ToBGR555(0, A, B, C, 8, D, 16, W, H); }, ns_util::VIDEOFMT_I444,
         ns_util::VIDEOFMT_BGR555, 1},
        {"I444->BGR565", [](P& p) { return p.ConvertI444ToBGR565(1, A, B, C, 8, D, 16, W, H); }, ns_util::VIDEOFMT_I444,
         ns_util::VIDEOFMT_BGR565, 0},
        {"I444->RGBA", [](P& p) { return p.ConvertI444ToRGBA(1, A, B, C, 8, D, 32, W, H); }, ns_util::VIDEOFMT_I444,
         ns_util::VIDEOFMT_RGBA, 0},
        {"I420->BGR888", [](P& p) { return p.ConvertI420ToBGR888(1, A, B, C, 8, 4, D, 24, W, H); },
         ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGR888, 0},
        {"I420->BGR555", [](P& p) { return p.ConvertI420ToBGR555(1, A, B, C, 8, 4, D, 16, W, H); },
         ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGR555, 0},
        {"I420->BGR565", [](P& p) { return p.ConvertI420ToBGR565(1, A, B, C, 8, 4, D, 16, W, H); },
         ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_BGR565, 0},
        {"I420->RGB888", [](P& p) { return p.ConvertI420ToRGB888(2, A, B, C, 8, 4, D, 24, W, H); },
         ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_RGB888, 1},
        {"I420->RGBA", [](P& p) { return p.ConvertI420ToRGBA(1, A, B, C, 8, 4, D, 32, W, H); }, ns_util::VIDEOFMT_I420,
         ns_util::VIDEOFMT_RGBA, 0},
        {"I420->RGBPlanar", [](P& p) { return p.ConvertI420ToRGBPlanar(1, A, B, C, 8, 4, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_RGB_PLANAR, 0},
        {"YUYV->BGR888", [](P& p) { return p.ConvertYUYVToBGR888(1, A, 16, D, 24, W, H); }, ns_util::VIDEOFMT_YUYV,
         ns_util::VIDEOFMT_BGR888, 0},
        {"YUYV->BGR555", [](P& p) { return p.ConvertYUYVToBGR555(1, A, 16, D, 16, W, H); }, ns_util::VIDEOFMT_YUYV,
         ns_util::VIDEOFMT_BGR555, 0},
        {"YUYV->BGR565", [](P& p) { return p.ConvertYUYVToBGR565(1, A, 16, D, 16, W, H); }, ns_util::VIDEOFMT_YUYV,
         ns_util::VIDEOFMT_BGR565, 0},
        {"YUYV->RGB888", [](P& p) { return p.ConvertYUYVToRGB888(1, A, 16, D, 24, W, H); }, ns_util::VIDEOFMT_YUYV,
         ns_util::VIDEOFMT_RGB888, 0},
        {"YUYV->RGBPlanar", [](P& p) { return p.ConvertYUYVToRGBPlanar(1, A, 16, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_YUYV, ns_util::VIDEOFMT_RGB_PLANAR, 0},
        {"UYVY->BGR888", [](P& p) { return p.ConvertUYVYToBGR888(1, A, 16, D, 24, W, H); }, ns_util::VIDEOFMT_UYVY,
         ns_util::VIDEOFMT_BGR888, 0},
        {"UYVY->BGR555", [](P& p) { return p.ConvertUYVYToBGR555(1, A, 16, D, 16, W, H); }, ns_util::VIDEOFMT_UYVY,
         ns_util::VIDEOFMT_BGR555, 0},
        {"UYVY->BGR565", [](P& p) { return p.ConvertUYVYToBGR565(1, A, 16, D, 16, W, H); }, ns_util::VIDEOFMT_UYVY,
         ns_util::VIDEOFMT_BGR565, 0},
        {"UYVY->RGB888", [](P& p) { return p.ConvertUYVYToRGB888(1, A, 16, D, 24, W, H); }, ns_util::VIDEOFMT_UYVY,
         ns_util::VIDEOFMT_RGB888, 0},
        {"UYVY->RGBPlanar", [](P& p) { return p.ConvertUYVYToRGBPlanar(1, A, 16, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_UYVY, ns_util::VIDEOFMT_RGB_PLANAR, 0},
        {"NV12->BGR888", [](P& p) { return p.ConvertNV12ToBGR888(1, A, B, 8, D, 24, W, H); }, ns_util::VIDEOFMT_NV12,
         ns_util::VIDEOFMT_BGR888, 0},
        {"NV12->BGR555", [](P& p) { return p.ConvertNV12ToBGR555(1, A, B, 8, D, 16, W, H); }, ns_util::VIDEOFMT_NV12,
         ns_util::VIDEOFMT_BGR555, 0},
        {"NV12->BGR565", [](P& p) { return p.ConvertNV12ToBGR565(1, A, B, 8, D, 16, W, H); }, ns_util::VIDEOFMT_NV12,
         ns_util::VIDEOFMT_BGR565, 0},
        {"NV12->RGB888", [](P& p) { return p.ConvertNV12ToRGB888(1, A, B, 8, D, 24, W, H); }, ns_util::VIDEOFMT_NV12,
         ns_util::VIDEOFMT_RGB888, 0},
        {"NV12->RGBPlanar", [](P& p) { return p.ConvertNV12ToRGBPlanar(1, A, B, 8, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_NV12, ns_util::VIDEOFMT_RGB_PLANAR, 0},
        {"NV21->BGRA", [](P& p) { return p.ConvertNV21ToBGRA(1, A, B, 8, D, 32, W, H); }, ns_util::VIDEOFMT_NV21,
         ns_util::VIDEOFMT_BGRA, 0},
        {"NV21->RGB888", [](P& p) { return p.ConvertNV21ToRGB888(1, A, B, 8, D, 24, W, H); }, ns_util::VIDEOFMT_NV21,
         ns_util::VIDEOFMT_RGB888, 0},
        {"NV21->RGBPlanar", [](P& p) { return p.ConvertNV21ToRGBPlanar(1, A, B, 8, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_NV21, ns_util::VIDEOFMT_RGB_PLANAR, 0},
        {"I420->YUYV", [](P& p) { return p.ConvertI420ToYUYV(A, B, C, 8, 4, D, 16, W, H); }, ns_util::VIDEOFMT_I420,
         ns_util::VIDEOFMT_YUYV, std::nullopt},
        {"I420->UYVY", [](P& p) { return p.ConvertI420ToUYVY(A, B, C, 8, 4, D, 16, W, H); }, ns_util::VIDEOFMT_I420,
         ns_util::VIDEOFMT_UYVY, std::nullopt},
        {"I420->NV12", [](P& p) { return p.ConvertI420ToNV12(A, B, C, 8, 4, D, E, 8, W, H); }, ns_util::VIDEOFMT_I420,
         ns_util::VIDEOFMT_NV12, std::nullopt},
        {"BGR888->RGBPlanar", [](P& p) { return p.ConvertBGR888ToRGBPlanar(A, 24, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_BGR888, ns_util::VIDEOFMT_RGB_PLANAR, std::nullopt},
        {"RGB888->RGBPlanar", [](P& p) { return p.ConvertRGB888ToRGBPlanar(A, 24, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_RGB888, ns_util::VIDEOFMT_RGB_PLANAR, std::nullopt},
        {"BGRA->RGBPlanar", [](P& p) { return p.ConvertBGRAToRGBPlanar(A, 32, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_RGB_PLANAR, std::nullopt},
        {"RGBA->RGBPlanar", [](P& p) { return p.ConvertRGBAToRGBPlanar(A, 32, D, E, F, 8, W, H); },
         ns_util::VIDEOFMT_RGBA, ns_util::VIDEOFMT_RGB_PLANAR, std::nullopt},
        {"BGRA->I420A", [](P& p) { return p.ConvertBGRAToI420A(A, 32, 1, B, C, D, G, 8, 4, W, H); },
         ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_I420, 0},
        {"RGBA->I420A", [](P& p) { return p.ConvertRGBAToI420A(A, 32, 2, B, C, D, G, 8, 4, W, H); },
         ns_util::VIDEOFMT_RGBA, ns_util::VIDEOFMT_I420, 1},
        {"BGRA->I420AStacked", [](P& p) { return p.ConvertBGRAToI420AStacked(A, 32, 1, B, C, D, 8, 4, W, H); },
         ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_I420, 0},
    };
    for (const Case& c : cases) {
        // A new object for each row, so a colour mode set by one row cannot hide a missing one in
        // the next.
        CVideoProcess p;
        // Cleared after the object is constructed, so that the record holds only what the member
        // call itself does.
        g_seen = {};
        ASSERT_TRUE(c.call(p)) << c.name;
        // Exactly one library call: a conversion that went through an intermediate format would
        // count two.
        EXPECT_EQ(g_seen.processes, 1) << c.name;
        EXPECT_EQ(g_seen.algorithm, 1) << c.name;
        EXPECT_EQ(g_seen.in.format, c.in_format) << c.name;
        EXPECT_EQ(g_seen.out.format, c.out_format) << c.name;
        EXPECT_EQ(g_seen.in.width, static_cast<int32_t>(W)) << c.name;
        EXPECT_EQ(g_seen.out.height, static_cast<int32_t>(H)) << c.name;
        // The crop has to cover the full width, as a crop left at zero or smaller would describe
        // only part of the picture.
        EXPECT_EQ(g_seen.in.cropWidth, static_cast<int32_t>(W)) << c.name;
        // Comparing optionals also compares whether they are set, so a member that sets mode 0
        // where none is expected fails.
        EXPECT_EQ(g_seen.colour_mode, c.library_mode) << c.name;
    }
}

TEST_F(VideoProcessColour, ScalersAndChromaUpsampling) {
    CVideoProcess p;
    // Doubles an 8x4 picture to 16x8. The record is not cleared between the calls in this test,
    // but each Process overwrites the algorithm and both descriptors.
    ASSERT_TRUE(p.ScaleRGBPlanar(A, B, C, 8, 8, 4, D, E, F, 16, 16, 8));
    EXPECT_EQ(g_seen.algorithm, 5);
    EXPECT_EQ(g_seen.in.format, ns_util::VIDEOFMT_RGB_PLANAR);
    EXPECT_EQ(g_seen.out.format, ns_util::VIDEOFMT_RGB_PLANAR);
    EXPECT_EQ(g_seen.in.width, 8);
    EXPECT_EQ(g_seen.out.width, 16);
    EXPECT_EQ(g_seen.out.cropHeight, 8);
    // The size of a plane is stride times height, here 128 bytes for the third output plane.
    EXPECT_EQ(g_seen.out.planeSize[2], 16 * 8);

    ASSERT_TRUE(p.ScaleRGB888(A, 24, 8, 4, D, 12, 4, 2));
    EXPECT_EQ(g_seen.algorithm, 5);
    EXPECT_EQ(g_seen.in.format, ns_util::VIDEOFMT_RGB888);
    EXPECT_EQ(g_seen.out.format, ns_util::VIDEOFMT_RGB888);
    EXPECT_EQ(g_seen.out.width, 4);
    // The stride is in bytes: 4 pixels of 3 bytes make 12.
    EXPECT_EQ(g_seen.out.stride[0], 12);

    ASSERT_TRUE(p.UpsampleChromaI420ToI444(A, B, C, 8, 4, D, E, F, 8, W, H));
    EXPECT_EQ(g_seen.algorithm, 12);
    EXPECT_EQ(g_seen.in.format, ns_util::VIDEOFMT_I420);
    EXPECT_EQ(g_seen.out.format, ns_util::VIDEOFMT_I444);
    // In I444 a chroma plane is as large as luma, 32 bytes here, where the I420 input has only 4 *
    // 2 = 8.
    EXPECT_EQ(g_seen.out.planeSize[1], 8 * 4);

    // Starts at -1, so the 7 below can only come from the recorder's reply.
    int32_t info = -1;
    ASSERT_TRUE(p.GetChromaUpsampleInfo(&info));
    EXPECT_EQ(info, 7);
}

TEST_F(VideoProcessColour, AlphaStepsRunOnlyAfterASuccessfulConversion) {
    std::vector<uint8_t> src(W * H * 4);
    // Neighbouring bytes differ, so picking the wrong one of the four shows up: the first alpha
    // bytes, at offsets 3, 7 and 11, are 21, 49 and 77.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
    // A marker value: if the refused conversion touched the alpha plane, the comparison below
    // would find bytes other than 0xEE.
    std::vector<uint8_t> alpha(W * H, 0xEE);
    std::vector<uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    g_refuse = true;
    CVideoProcess p;
    EXPECT_FALSE(p.ConvertBGRAToI420A(src.data(), W * 4, 1, y.data(), u.data(), v.data(), alpha.data(), W, W / 2, W, H));
    EXPECT_EQ(alpha, std::vector<uint8_t>(W * H, 0xEE));
    // The recorder reads the flag at each Process, so the same object can go from failing to
    // succeeding. This also shows that a refusal does not spoil later calls.
    g_refuse = false;
    ASSERT_TRUE(p.ConvertRGBAToI420A(src.data(), W * 4, 1, y.data(), u.data(), v.data(), alpha.data(), W, W / 2, W, H));
    // Alpha is the fourth byte in both BGRA and RGBA, so one formula serves both. The recorder
    // converts nothing, so these bytes must have been copied by CVideoProcess itself.
    for (uint32_t i = 0; i < W * H; ++i) ASSERT_EQ(alpha[i], src[4 * i + 3]) << i;

    // Stacked: the alpha plane first, then luma at dst + stride x height.
    std::vector<uint8_t> stacked(2 * W * H, 0);
    ASSERT_TRUE(p.ConvertBGRAToI420AStacked(src.data(), W * 4, 1, stacked.data(), u.data(), v.data(), W, W / 2, W, H));
    // With W * H = 32, alpha fills bytes 0 to 31 and the library must be told to write luma from
    // byte 32 on. Given the start of the buffer instead, luma and alpha would share the same
    // bytes.
    EXPECT_EQ(g_seen.out.plane[0], stacked.data() + W * H);
    for (uint32_t i = 0; i < W * H; ++i) ASSERT_EQ(stacked[i], src[4 * i + 3]) << i;
}

// With the real library: the YUV repackings are exact, so libyuv's forms
// must match byte for byte; packed RGB outputs match libyuv's within the
// rounding of the two converters.
class VideoProcessColourReal : public ::testing::Test {};

// No creator is installed here, so the conversions really run and the output bytes can be checked.
TEST_F(VideoProcessColourReal, RepackingsMatchLibyuv) {
    constexpr int w = 64, h = 32;
    std::vector<uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
    // Luma covers 16 to 235, the limited range. U runs from 40 to 219 and V from 31 to 200, so
    // nothing wraps and the two chroma planes differ clearly.
    for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>(16 + (i * 13) % 220);
    for (int i = 0; i < w * h / 4; ++i) {
        u[i] = static_cast<uint8_t>(40 + (i * 5) % 180);
        v[i] = static_cast<uint8_t>(200 - (i * 3) % 170);
    }
    CVideoProcess p;
    // Pairs a member with its libyuv counterpart. The member takes one stride for both chroma
    // planes, while libyuv wants a stride for each plane, so the two need separate signatures.
    struct Packed {
        const char* name;
        bool (CVideoProcess::*ours)(const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t, uint8_t*, int32_t,
                                    uint32_t, uint32_t);
        int (*theirs)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);
    };
    for (const Packed& c : {Packed{"YUYV", &CVideoProcess::ConvertI420ToYUYV, &libyuv::I420ToYUY2},
                            Packed{"UYVY", &CVideoProcess::ConvertI420ToUYVY, &libyuv::I420ToUYVY}}) {
        // Both packed forms use two bytes per pixel: each pair of pixels stores two luma samples
        // and one U and one V.
        std::vector<uint8_t> ours(w * h * 2), theirs(w * h * 2);
        ASSERT_TRUE((p.*c.ours)(y.data(), u.data(), v.data(), w, w / 2, ours.data(), w * 2, w, h)) << c.name;
        c.theirs(y.data(), w, u.data(), w / 2, v.data(), w / 2, theirs.data(), w * 2, w, h);
        EXPECT_EQ(ours, theirs) << c.name;
    }
    // The interleaved chroma plane has half the rows but the full stride, since each row holds w /
    // 2 pairs: 64 * 16 = 1024 bytes.
    std::vector<uint8_t> oy(w * h), ouv(w * h / 2), ty(w * h), tuv(w * h / 2);
    ASSERT_TRUE(p.ConvertI420ToNV12(y.data(), u.data(), v.data(), w, w / 2, oy.data(), ouv.data(), w, w, h));
    libyuv::I420ToNV12(y.data(), w, u.data(), w / 2, v.data(), w / 2, ty.data(), w, tuv.data(), w, w, h);
    EXPECT_EQ(oy, ty);
    EXPECT_EQ(ouv, tuv);

    // NV21 into 32-bit B, G, R, A against libyuv's limited-range BT.601 form.
    std::vector<uint8_t> vu(w * h / 2);
    // NV21 stores V before U, the reverse of NV12, so the plane begins with v[0] = 200 and then
    // u[0] = 40.
    for (int i = 0; i < w * h / 4; ++i) {
        vu[2 * i] = v[i];
        vu[2 * i + 1] = u[i];
    }
    // The library leaves the alpha byte 0; libyuv writes 255: colour bytes are compared.
    auto worst_colour = [&](const std::vector<uint8_t>& ours, const std::vector<uint8_t>& theirs) {
        int worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            if (i % 4 == 3) continue;
            // The bytes are promoted to int before the subtraction, so a negative difference is
            // not wrapped.
            worst = std::max(worst, std::abs(ours[i] - theirs[i]));
        }
        return worst;
    };
    std::vector<uint8_t> ours(w * h * 4), theirs(w * h * 4);
    ASSERT_TRUE(p.ConvertNV21ToBGRA(1, y.data(), vu.data(), w, ours.data(), w * 4, w, h));
    // libyuv names ARGB after the 32-bit word; in little-endian memory the bytes are B, G, R, A,
    // the same order as the BGRA output above.
    libyuv::NV21ToARGB(y.data(), w, vu.data(), w, theirs.data(), w * 4, w, h);
    // Two independent converters round differently, so a few levels are allowed, whereas the
    // repackings above move bytes without arithmetic and must be equal.
    EXPECT_LE(worst_colour(ours, theirs), 3);
    // The same picture through I420: the NV21 chroma order was honoured.
    std::vector<uint8_t> via_i420(w * h * 4);
    ASSERT_TRUE(p.ConvertI420ToBGRA(1, y.data(), u.data(), v.data(), w, w / 2, via_i420.data(), w * 4, w, h));
    // Both pictures come from the same library and the same samples, so they must be equal in each
    // byte, alpha included. Swapped U and V in the NV21 path would change the colours.
    EXPECT_EQ(via_i420, ours);
    EXPECT_EQ(ours[3], 0);
}

}  // namespace
