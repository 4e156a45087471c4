// The image-processing base: its creation rule, the parameter mappings, the
// I420 to BGRA conversion against libyuv-free hand values, and the helpers
// without a library call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/util/err_help.h"
#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

using namespace Orrery;

namespace {

// Brings the inherited Vpp() into the public part, so tests can compare the interface pointer and
// call the library directly.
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
    // Releasing drops the interface but keeps the mark that a creation was attempted. That mark is
    // what makes the next EnsureVpp fail; Reset clears it, so the sequence release, reset, ensure
    // is the one that gives a new interface.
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
    // 0x10008 has the same low 16 bits as 8 and has to map to the same status. The start value of
    // -1 is none of the expected results, so a status that is not written fails on the first pair.
    for (auto [code, want] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {8, 1}, {7, 2}, {0x10008, 1}}) {
        CVideoProcess::MapResultCode(code, &status);
        EXPECT_EQ(status, want) << code;
    }
}

TEST(VideoProcess, I420ToBgraInBothRanges) {
    probe p;
    // Mid grey with neutral chroma: limited range maps luma 128 to 130, full range keeps 128.
    std::vector<uint8_t> y(16 * 2, 128), u(8, 128), v(8, 128), out(16 * 2 * 4);
    // The first argument selects the range: 1 is limited, 0 is full. In limited range (128 - 16) *
    // 255 / 219 = 130.4, and neutral chroma adds nothing, so blue, the byte checked, equals the
    // grey level.
    ASSERT_TRUE(p.ConvertI420ToBGRA(1, y.data(), u.data(), v.data(), 16, 8, out.data(), 64, 16, 2));
    EXPECT_NEAR(out[0], 130, 1);
    ASSERT_TRUE(p.ConvertI420ToBGRA(0, y.data(), u.data(), v.data(), 16, 8, out.data(), 64, 16, 2));
    EXPECT_NEAR(out[0], 128, 1);
    // The premultiplying alpha form: alpha 0 gives four zero bytes, 255 scales by 255/256.
    std::vector<uint8_t> white(32, 255), alpha(32, 0);
    alpha[1] = 255;
    // The second pixel has alpha 255: its colour bytes become 255 * 255 / 256 = 254, while the
    // alpha byte at offset 7 is stored unscaled as 255. The first pixel is just as white, but its
    // alpha of 0 clears it.
    ASSERT_TRUE(p.ConvertI420AToPBGRA(0, white.data(), u.data(), v.data(), alpha.data(), 16, 8, out.data(), 64, 16, 2));
    EXPECT_EQ(std::memcmp(out.data(), "\0\0\0\0", 4), 0);
    EXPECT_EQ(out[4], 254);
    EXPECT_EQ(out[7], 255);
}

TEST(VideoProcess, FramingFailsWithoutTheFaceAlgorithm) {
    probe p;
    const int32_t a[4] = {0, 0, 640, 480}, b[4] = {0, 0, 320, 240};
    // 7 occurs in neither input rectangle, so an output that was copied or cleared before the
    // failure would be noticed.
    int32_t oa[4] = {7, 7, 7, 7}, ob[4] = {7, 7, 7, 7};
    std::vector<uint8_t> faces(CVideoProcess::kFaceListSize, 0);
    EXPECT_FALSE(p.DetectFaces_A(0, a, b, faces.data(), oa, ob));
    EXPECT_FALSE(p.DetectFaces_B(90, a, b, faces.data(), oa, ob));
    EXPECT_EQ(oa[0], 7);  // written only on success
    int32_t size = 0;
    CVideoProcess::FaceListSize(&size);
    // 1000 bytes of face records and a 32-bit count behind them.
    EXPECT_EQ(size, 1004);
}

TEST(VideoProcess, ScaleRectToSizeAndAZeroReference) {
    uint8_t record[64] = {};
    const uint32_t r[4] = {10, 20, 30, 40}, ref[2] = {100, 200};
    // The rectangle is read from the start of the record and its reference size from bytes 56 to
    // 63. The first and third values scale by 50 / 100 and the second and fourth by 100 / 200, so
    // 10, 20, 30, 40 becomes 5, 10, 15, 20.
    std::memcpy(record, r, 16);
    std::memcpy(record + 56, ref, 8);
    const uint32_t size[2] = {50, 100};
    uint32_t out[4];
    CVideoProcess::ScaleRectToSize(out, record, size);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 10u);
    EXPECT_EQ(out[2], 15u);
    EXPECT_EQ(out[3], 20u);
    // Only the first reference value is zero, yet all four outputs must be zero, including the two
    // that would divide by 200. The OR below is zero only if each of them is.
    const uint32_t zero[2] = {0, 200};
    std::memcpy(record + 56, zero, 8);
    CVideoProcess::ScaleRectToSize(out, record, size);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0u);
}

}  // namespace

namespace {

TEST(VideoProcess, CreateVppInterfaceMakesAWorkingLibraryInterface) {
    ns_vpp::rvcIVpp* vpp = nullptr;
    // The caller owns the interface it gets here: it has to call Init before Process, and at the
    // end Uninit and then delete.
    ASSERT_EQ(CreateVppInterface(nullptr, &vpp), 0);
    ASSERT_NE(vpp, nullptr);
    ns_vpp::rvcVppInitParam init;
    EXPECT_EQ(vpp->Init(&init, nullptr), 0);
    // A 2 x 2 grey I420 picture through the colour converter into BGRA.
    uint8_t y[4] = {128, 128, 128, 128}, u[1] = {128}, v[1] = {128}, out[16] = {};
    ns_util::rvcVppPicDesc in, dst;
    in.width = in.height = in.cropWidth = in.cropHeight = 2;
    in.format = ns_util::VIDEOFMT_I420;
    in.plane[0] = y, in.plane[1] = u, in.plane[2] = v;
    in.stride[0] = 2, in.stride[1] = in.stride[2] = 1;
    in.planeSize[0] = 4, in.planeSize[1] = in.planeSize[2] = 1;
    dst.width = dst.height = dst.cropWidth = dst.cropHeight = 2;
    dst.format = ns_util::VIDEOFMT_BGRA;
    // A packed picture names its one buffer in all three entries, with stride 2 * 4 = 8 and size 8
    // * 2 = 16.
    for (int i = 0; i < 3; ++i) dst.plane[i] = out, dst.stride[i] = 8, dst.planeSize[i] = 16;
    EXPECT_EQ(vpp->Process(1, &in, &dst), 0);
    // No colour mode was set on this interface. The tolerance of 3 takes both 128 from a
    // full-range conversion and 130 from a limited-range one.
    EXPECT_NEAR(out[0], 128, 3);
    vpp->Uninit();
    delete vpp;
}

// The library's text messages reach the vpp message sink at level 4: each
// is kept as its text, after a mark when it came at another level.
struct VppTexts final : IVppMessageSink {
    // The text is taken by its length and not up to a zero byte, so a zero inside a message
    // survives into the stored string and can be compared.
    void OnVppMessage(uint32_t level, const char* text, uint32_t length) override {
        texts.push_back((level == 4 ? std::string() : "level " + std::to_string(level) + ": ") +
                        std::string(text, length));
    }
    std::vector<std::string> texts;
};

TEST(VideoProcess, LibraryTextsGoToTheVppMessageSink) {
    VppTexts sink;
    SetVppMessageSink(0xFFFFFFFF, &sink);
    probe p;
    ASSERT_TRUE(p.EnsureVpp());
    // A conversion the library refuses (an unknown output format) makes it
    // report its result as text through the callback the object gave it.
    uint8_t y[4] = {}, u[1] = {}, v[1] = {}, out[16] = {};
    ns_util::rvcVppPicDesc in, dst;
    descs::i420(in, y, u, v, 2, 1, 2, 2);
    descs::packed(dst, out, 8, 2, 2, 0x7777);
    EXPECT_NE(p.Vpp()->Process(1, &in, &dst), 0);
    // The sink lives on this test's stack, so it is taken off before the assertion below, which
    // may leave the function early.
    SetVppMessageSink(0xFFFFFFFF, nullptr);
    ASSERT_EQ(sink.texts.size(), 1u);
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(sink.texts[0].rfind("[P]=", 0), 0u) << sink.texts[0];
}

// Keeps the callback the object hands the library and the parameters it
// sets (packed id and the first two 32-bit words of the value).
ns_util::rvcIEventCallBack* g_callback = nullptr;
struct SetCall {
    int32_t packed;
    int32_t words[2];
};
// Filled by CallbackKeeper in the order of the calls. It is shared by the tests, so each check
// clears it first.
std::vector<SetCall> g_sets;

// A fake library that accepts Init, Uninit and the two-argument SetParam and answers 1, a failure,
// to everything else. A setter that took the three-argument form would therefore fail and leave no
// record.
class CallbackKeeper final : public ns_vpp::rvcIVpp {
public:
    ns_util::rvcResult Init(const ns_vpp::rvcVppInitParam* params, void*) override {
        g_callback = params->callback;
        return 0;
    }
    ns_util::rvcResult Uninit() override { return 0; }
    ns_util::rvcResult Process(ns_vpp::rvcVppAlgoType, const ns_util::rvcVppPicDesc*,
                               const ns_util::rvcVppPicDesc*) override {
        return 1;
    }
    ns_util::rvcResult SetParam(ns_vpp::rvcVppAlgoType, int32_t, void*) override { return 1; }
    ns_util::rvcResult SetParam(ns_vpp::rvcVppAlgoType packed, void* value) override {
        // Both words start at zero, so for a one-word option the second one reads 0. Copying 8
        // bytes for each option would read past the end of a 32-bit value.
        SetCall call{packed, {0, 0}};
        // Only the two-word option sends two words.
        std::memcpy(call.words, value, packed == 0x0100000D ? 8 : 4);
        g_sets.push_back(call);
        return 0;
    }
    ns_util::rvcResult GetParam(ns_vpp::rvcVppAlgoType, int32_t, void*) override { return 1; }
    ns_util::rvcResult GetParam(ns_vpp::rvcVppAlgoType, void*) override { return 1; }
    ns_util::rvcResult Control(ns_vpp::rvcVppAlgoType, void*, void*) override { return 1; }
};

// A probe over the keeper instead of the library.
bool MakeKept(probe& p) {
    // The replacement creator is in place for one EnsureVpp call only and is taken off before the
    // result is returned, so a failed creation does not leave it behind. During that call the
    // object runs the keeper's Init, which fills g_callback.
    CVideoProcess::SetVppCreatorForTest([](ns_vpp::rvcIVpp** out) {
        *out = new CallbackKeeper;
        return true;
    });
    const bool made = p.EnsureVpp();
    CVideoProcess::SetVppCreatorForTest(nullptr);
    return made;
}

TEST(VideoProcess, SharedSettersSendTheirParameters) {
    probe p;
    ASSERT_TRUE(MakeKept(p));
    struct Case {
        bool (*set)(probe&);
        int32_t packed;
        int32_t first, second;
    };
    // The angles arrive as rotation codes: 270 is sent as 3 and 45 as 0. SetColorMode sends its
    // argument less one, so 1 becomes 0 and 2 becomes 1. The last row alone really sends its
    // second word; in the others the 0 comes from the keeper's cleared record.
    const Case cases[] = {
        {[](probe& q) { return q.SetRotateAngle(90); }, 2, 1, 0},
        {[](probe& q) { return q.SetExtractionRotation(180); }, 0x0400000E, 2, 0},
        {[](probe& q) { return q.SetRotation19(270); }, 0x01000013, 3, 0},
        {[](probe& q) { return q.SetRotation19(45); }, 0x01000013, 0, 0},
        {[](probe& q) { return q.SetFaceDetectRotation(270); }, 0x17, 3, 0},
        {[](probe& q) { return q.SetColorMode(1); }, 1, 0, 0},
        {[](probe& q) { return q.SetColorMode(2); }, 1, 1, 0},
        {[](probe& q) { return q.SetColorAdaptionMode0(); }, 0x0D, 0, 0},
        {[](probe& q) { return q.SetColorAdaptionMode1(); }, 0x0D, 1, 0},
        {[](probe& q) { return q.SetColorAdaptionOption(); }, 0x0100000D, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        g_sets.clear();
        ASSERT_TRUE(c.set(p));
        // Exactly one parameter per setter: an extra call would change the library's state
        // unnoticed if only the first record were checked.
        ASSERT_EQ(g_sets.size(), 1u);
        EXPECT_EQ(g_sets[0].packed, c.packed);
        EXPECT_EQ(g_sets[0].words[0], c.first);
        EXPECT_EQ(g_sets[0].words[1], c.second);
    }
    // Without an interface the setters send nothing and fail.
    probe none;
    g_sets.clear();
    EXPECT_FALSE(none.SetRotation19(90));
    EXPECT_TRUE(g_sets.empty());
}

TEST(VideoProcess, EventTextsAreBoundedAndOtherEventsIgnored) {
    probe p;
    ASSERT_TRUE(MakeKept(p));
    ASSERT_NE(g_callback, nullptr);

    VppTexts sink;
    SetVppMessageSink(0xFFFFFFFF, &sink);
    struct Case {
        int32_t type;
        int32_t length;
        std::string delivered;  // "-" when nothing arrives
    };
    const std::string full(64, 'x');
    // Only type 1 is delivered. Length 4 keeps the zero byte after abc, length 0 still delivers an
    // empty message, a negative length delivers nothing, and 200 is cut to the 64 characters of
    // the text field.
    for (const Case& c : {Case{1, 4, std::string("abc\0", 4)}, Case{1, 0, ""}, Case{1, -1, "-"}, Case{1, 200, full},
                          Case{2, 4, "-"}, Case{0, 4, "-"}}) {
        SCOPED_TRACE(c.type * 1000 + c.length);
        ns_util::rvcVppEventText event;
        // The x filling behind the four bytes of abc and its zero would show up in the message if
        // more than the given length were read. For length 200 the whole field is x again, to
        // match the expected 64.
        std::memset(event.text, 'x', sizeof(event.text));
        std::memcpy(event.text, "abc", 4);
        if (c.length == 200) std::memset(event.text, 'x', sizeof(event.text));
        event.length = c.length;
        sink.texts.clear();
        // The callback answers 0 for ignored events as well, so the return value does not tell
        // whether a text was passed on; the sink does.
        EXPECT_EQ(g_callback->OnEvent(c.type, &event), 0);
        if (c.delivered == "-") {
            EXPECT_TRUE(sink.texts.empty());
        } else {
            ASSERT_EQ(sink.texts.size(), 1u);
            EXPECT_EQ(sink.texts[0], c.delivered);
        }
    }
    // A text event with a null pointer must be tolerated and answered with 0 like the others.
    EXPECT_EQ(g_callback->OnEvent(1, nullptr), 0);
    SetVppMessageSink(0xFFFFFFFF, nullptr);
}

// The descriptor rules every operation shares, per layout: which buffer each
// entry names, its stride and its size.
TEST(VideoProcess, DescriptorsFollowTheLayoutRules) {
    // Only the addresses are compared and nothing is read through them, so one byte per buffer is
    // enough.
    uint8_t a[1], b[1], c[1];
    struct Entry {
        const uint8_t* plane;
        int64_t stride;
        int32_t size;
    };
    struct Case {
        const char* name;
        ns_util::rvcVppPicDesc desc;
        int32_t format;
        Entry entries[3];
    };
    // Builds a descriptor inside an expression, so the table below can be a constant aggregate
    // even though the descs helpers fill their argument in place.
    const auto make = [](auto fill) {
        ns_util::rvcVppPicDesc d;
        fill(d);
        return d;
    };
    // A bottom-up picture keeps its negative stride, but its size is positive: -40 over 10 rows
    // gives 400. Chroma sizes are half of stride times height, truncated: 17 * 11 / 2 = 93, not
    // the 102 of six whole rows. NV12 repeats its second buffer in the third entry, and one-buffer
    // layouts repeat theirs in all three.
    const Case cases[] = {
        {"grey, bottom-up",
         make([&](auto& d) { descs::single_plane(d, a, -40, 30, 10); }),
         ns_util::VIDEOFMT_GREY,
         {{a, -40, 400}, {a, -40, 400}, {a, -40, 400}}},
        {"grey",
         make([&](auto& d) { descs::single_plane(d, a, 32, 30, 10); }),
         ns_util::VIDEOFMT_GREY,
         {{a, 32, 320}, {a, 32, 320}, {a, 32, 320}}},
        {"bgra, bottom-up",
         make([&](auto& d) { descs::packed(d, a, -128, 30, 10, ns_util::VIDEOFMT_BGRA); }),
         ns_util::VIDEOFMT_BGRA,
         {{a, -128, 1280}, {a, -128, 1280}, {a, -128, 1280}}},
        {"i420",
         make([&](auto& d) { descs::i420(d, a, b, c, 32, 17, 30, 11); }),
         ns_util::VIDEOFMT_I420,
         {{a, 32, 352}, {b, 17, 93}, {c, 17, 93}}},
        {"nv12",
         make([&](auto& d) { descs::semi_planar(d, a, b, 32, 30, 11, ns_util::VIDEOFMT_NV12); }),
         ns_util::VIDEOFMT_NV12,
         {{a, 32, 352}, {b, 32, 176}, {b, 32, 176}}},
        {"rgb planar",
         make([&](auto& d) { descs::three_planes(d, a, b, c, 32, 30, 10, ns_util::VIDEOFMT_RGB_PLANAR); }),
         ns_util::VIDEOFMT_RGB_PLANAR,
         {{a, 32, 320}, {b, 32, 320}, {c, 32, 320}}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.desc.format, t.format);
        EXPECT_EQ(t.desc.cropX, 0);
        EXPECT_EQ(t.desc.cropY, 0);
        EXPECT_EQ(t.desc.cropWidth, t.desc.width);
        EXPECT_EQ(t.desc.cropHeight, t.desc.height);
        EXPECT_EQ(t.desc.bitDepth, 8);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(t.desc.plane[i], t.entries[i].plane) << i;
            EXPECT_EQ(t.desc.stride[i], t.entries[i].stride) << i;
            EXPECT_EQ(t.desc.planeSize[i], t.entries[i].size) << i;
        }
    }
}

}  // namespace
