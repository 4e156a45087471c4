// The encoder's pre-processing over a recording video-processing interface:
// which algorithms run for each input layout and size, and the picture
// extended to the coded size; then the real library's conversion against
// ffmpeg's.
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_util::rvcResult;

// Records every Process call and writes a recognisable value per algorithm
// into the output crop's luma.
class RecordingVpp : public ns_vpp::rvcIVpp {
public:
    static std::vector<int32_t>& calls() {
        static std::vector<int32_t> c;
        return c;
    }
    rvcResult Init(const ns_vpp::rvcVppInitParam*, void*) override { return 0; }
    rvcResult Uninit() override { return 0; }
    rvcResult Process(int32_t id, const ns_util::rvcVppPicDesc* in, const ns_util::rvcVppPicDesc* out) override {
        calls().push_back(id);
        if (in == nullptr || out == nullptr || out->plane[0] == nullptr) return -65;
        for (int32_t y = 0; y < out->cropHeight; ++y)
            for (int32_t x = 0; x < out->cropWidth; ++x) out->plane[0][y * out->stride[0] + x] = uint8_t(id * 10);
        return 0;
    }
    rvcResult SetParam(int32_t, int32_t, void*) override { return 0; }
    rvcResult SetParam(int32_t, void*) override { return 0; }
    rvcResult GetParam(int32_t, int32_t, void*) override { return 0; }
    rvcResult GetParam(int32_t, void*) override { return 0; }
    rvcResult Control(int32_t code, void* a, void*) override {
        if (code == ns_vpp::vppcontrol::store_value && a != nullptr) stored() = *static_cast<int32_t*>(a);
        return 0;
    }
    static int32_t& stored() {
        static int32_t v = 0;
        return v;
    }
};

rvcResult MakeRecording(ns_vpp::rvcIVpp** out) {
    *out = new RecordingVpp();
    return 0;
}

TEST(EncoderPreprocess, StagesForEachLayoutAndSize) {
    struct Row {
        int32_t format, in_w, in_h, out_w, out_h;
        std::vector<int32_t> stages;
    };
    const Row rows[] = {
        {ns_util::VIDEOFMT_I420, 640, 368, 640, 368, {ns_codec::pstage::copy}},  // a plain copy
        {ns_util::VIDEOFMT_I420, 640, 368, 320, 240, {3}},                       // shrinks on both axes: bilinear
        {ns_util::VIDEOFMT_I420, 640, 368, 352, 400, {5}},                       // grows on one axis: cubic
        {ns_util::VIDEOFMT_I420, 320, 240, 640, 480, {5}},
        {ns_util::VIDEOFMT_BGRA, 640, 368, 640, 368, {1, ns_codec::pstage::copy}},  // conversion, then a copy
        {ns_util::VIDEOFMT_BGRA, 1920, 1080, 1280, 720, {1, 3}},                    // conversion, then bilinear
        {ns_util::VIDEOFMT_NV12, 64, 64, 32, 32, {1, 3}},
    };
    ns_util::rvcResult r = 0;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> pre(ns_codec::rvcCEncPreprocess::Create(nullptr, &r, MakeRecording));
    ASSERT_TRUE(pre);
    for (const Row& row : rows) {
        std::vector<uint8_t> frame(size_t(row.in_w) * row.in_h * 4, 7);
        enc_front_test::Input in;
        enc_front_test::MakeInput(
            &in, frame.data(), row.in_w, row.in_h,
            row.format == ns_util::VIDEOFMT_BGRA ? ns_util::VIDEOFMT_BGRA : ns_util::VIDEOFMT_I420);
        in.desc.format = row.format;
        if (row.format == ns_util::VIDEOFMT_NV12) {
            in.desc.plane[1] = frame.data() + row.in_w * row.in_h;
            in.desc.stride[1] = row.in_w;
        }
        const int32_t cw = (row.out_w + 15) & ~15, ch = (row.out_h + 15) & ~15;
        std::vector<uint8_t> out;
        RecordingVpp::calls().clear();
        ASSERT_EQ(pre->Process(in.desc, row.out_w, row.out_h, cw, ch, &out), 0) << row.format << " " << row.out_w;
        EXPECT_EQ(pre->last_stages(), row.stages) << row.format << " " << row.in_w << "->" << row.out_w;
        // The coded size beyond the picture repeats its last row and column.
        ASSERT_EQ(out.size(), size_t(cw) * ch * 3 / 2);
        const uint8_t last = out[size_t(row.out_h - 1) * cw + row.out_w - 1];
        EXPECT_EQ(out[size_t(ch - 1) * cw + cw - 1], last);
    }
    // A picture larger than the coded size is refused.
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    std::vector<uint8_t> out;
    EXPECT_LT(pre->Process(in.desc, 64, 64, 48, 48, &out), 0);
}

// The operations beside Process: the stored value handed to the
// interface, the plain colour conversion, the stage types of the last run,
// the thread manager's refusal and the factories.
TEST(EncoderPreprocess, ValueConversionStageTypesAndFactories) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> pre(ns_codec::rvcCEncPreprocess::Create(nullptr, &r, MakeRecording));
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->SetVppValue(6), 0);
    EXPECT_EQ(pre->vpp_value(), 6);
    EXPECT_EQ(RecordingVpp::stored(), 6);
    EXPECT_EQ(pre->SetThreadManager(nullptr), static_cast<rvcResult>(0xFF44FFF5u));
    std::vector<uint8_t> frame(64 * 32 * 4, 9), out_bytes(64 * 32 * 3 / 2);
    enc_front_test::Input in, out;
    enc_front_test::MakeInput(&in, frame.data(), 64, 32, ns_util::VIDEOFMT_BGRA);
    enc_front_test::MakeInput(&out, out_bytes.data(), 64, 32, ns_util::VIDEOFMT_I420);
    RecordingVpp::calls().clear();
    EXPECT_EQ(pre->ConvertColour(&out.desc, &in.desc), 0);
    EXPECT_EQ(RecordingVpp::calls(), std::vector<int32_t>{1});
    EXPECT_EQ(out_bytes[0], 10);
    std::vector<uint8_t> packed;
    ASSERT_EQ(pre->Process(in.desc, 32, 16, 32, 16, &packed), 0);  // conversion, then bilinear
    int32_t count = -1, types[8] = {};
    EXPECT_EQ(pre->GetStageTypes(&count, types), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(types[0], 1);
    EXPECT_EQ(types[1], 3);
    EXPECT_EQ(pre->GetStageTypes(&count, nullptr), 0);
    // A loader that cannot make its interface: the loader's code, nothing made.
    const auto failing = [](ns_vpp::rvcIVpp** o) -> rvcResult {
        *o = nullptr;
        return -68;
    };
    r = 0;
    EXPECT_EQ(ns_codec::rvcCEncPreprocess::Create(nullptr, &r, failing), nullptr);
    EXPECT_TRUE(ns_util::rvcFailed(r));
    // The factories: over the init record's callback, and a child over the parent's.
    ns_util::rvcEncoderInitParam params;
    r = -1;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> made(ns_codec::rvcCreateEncPreprocess(0, &r, &params, nullptr));
    ASSERT_TRUE(made);
    EXPECT_EQ(r, 0);
    r = -1;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> child(ns_codec::rvcCreateChildEncPreprocess(made.get(), nullptr, &r));
    ASSERT_TRUE(child);
    EXPECT_EQ(r, 0);
    EXPECT_NE(child->vpp(), nullptr);
}

TEST(EncoderPreprocess, BgraConversionMatchesFfmpegClosely) {
    const int32_t w = 320, h = 240;
    const std::vector<uint8_t> bgra = enc_front_test::TestFrames(w, h, 1, "bgra");
    const std::vector<uint8_t> i420 = enc_front_test::ConvertRaw(bgra, w, h, "bgra", "yuv420p");
    ASSERT_EQ(bgra.size(), size_t(w) * h * 4);
    ns_util::rvcResult r = 0;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> pre(ns_codec::rvcCEncPreprocess::Create(nullptr, &r));
    ASSERT_TRUE(pre);
    std::vector<uint8_t> frame = bgra;
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_BGRA);
    std::vector<uint8_t> out;
    ASSERT_EQ(pre->Process(in.desc, w, h, w, h, &out), 0);
    ASSERT_EQ(out.size(), i420.size());
    // Limited-range BT.601 like ffmpeg's default: luma within a few steps.
    int worst = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) worst = std::max(worst, std::abs(int(out[i]) - int(i420[i])));
    EXPECT_LE(worst, 2);
}

}  // namespace
