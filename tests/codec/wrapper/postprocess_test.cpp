// The decoder's post-processing chain: which stages run in which order, the
// sizes of the intermediate and output pictures, the NV12 -> I420 conversion
// against libyuv, and the fallback when a stage fails.
#include "codec/avc/wrapper/dec_postprocess.h"
#include "codec/util/yuv_frame_ops.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "vpp/vpp_loader.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <memory>
#include <cstring>
#include <random>
#include <vector>

namespace {

using ns_codec::rvcCDecPostprocess;
using ns_codec::rvcIPostFilter;
using ns_codec::rvcPostToolBlock;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;
namespace stage = ns_codec::stage;

// An NV12 picture of w x h with random samples.
struct Nv12 {
    // The stride is the width rounded up to 32, and desc.width reports that stride while the crop
    // keeps the real size: w = 34 gives a stride and width of 64, a cropWidth of 34 and 17 chroma
    // samples per row. desc points into y and uv, so it is usable only while this object lives and
    // its vectors keep their storage.
    Nv12(int32_t w, int32_t h, uint32_t seed) : w(w), h(h), stride((w + 31) & ~31), cw((w + 1) / 2), ch((h + 1) / 2) {
        // Rows to the even height, as a decoder's pictures have.
        y.resize(size_t(stride) * (h + 1));
        uv.resize(size_t(stride) * ch);
        std::mt19937 rng(seed);
        for (auto& b : y) b = uint8_t(rng());
        for (auto& b : uv) b = uint8_t(rng());
        desc.plane[0] = y.data();
        desc.plane[1] = uv.data();
        desc.stride[0] = desc.stride[1] = stride;
        desc.width = stride;
        desc.height = (h + 1) & ~1;
        desc.cropWidth = w;
        desc.cropHeight = h;
        desc.format = ns_util::VIDEOFMT_NV12;
    }
    int32_t w, h, stride, cw, ch;
    std::vector<uint8_t> y, uv;
    rvcVppPicDesc desc;
};

// A codec filter stand-in: copies luma and chroma, or fails.
class ScriptedFilter : public rvcIPostFilter {
public:
    ScriptedFilter(int32_t id, bool fail) : rvcIPostFilter(id), fail_(fail) {}
    rvcResult SetParam(int32_t, const void*) override { return 0; }
    rvcResult GetParam(int32_t, void* out) override {
        *static_cast<int32_t*>(out) = 0;
        return 0;
    }
    rvcResult Process(const rvcVppPicDesc* in, rvcVppPicDesc* out) override {
        if (fail_) return ns_util::rvcFail(5, 0x40);
        return ns_util::rvcCopyYuvCropped(out, *in);
    }

private:
    bool fail_;
};

// MakeScripted reads this flag when it builds a filter, and the filter keeps its own copy. Setting
// it later does not change a filter that already exists.
bool g_fail_deblock = false;
rvcIPostFilter* MakeScripted(int32_t id, uint32_t) {
    return new ScriptedFilter(id, id == stage::kDeblock && g_fail_deblock);
}

// Members are destroyed in reverse order, so post goes before the allocator, loader and buffers it
// was created over; keep this declaration order. SetTools is left to each test, because one of
// them needs a post without a tool block.
struct Fixture {
    Fixture() {
        rvcResult r = 0;
        ns_vpp::rvcVppInitParam params;
        loader.reset(ns_util::rvcCVppLoader::Create(&r, &params));
        allocator = std::make_unique<ns_util::rvcCAllocator>(&buffers);
        post.reset(rvcCDecPostprocess::Create(&r, loader ? loader->vpp() : nullptr, allocator.get(), 0));
        tools.tools[ns_codec::tool::kOutput].selected = 2;
    }
    wrap_test::HeapBuffers buffers;
    std::unique_ptr<ns_util::rvcCVppLoader> loader;
    std::unique_ptr<ns_util::rvcCAllocator> allocator;
    std::unique_ptr<rvcCDecPostprocess> post;
    rvcPostToolBlock tools;
};

std::vector<int32_t> Stages(const rvcCDecPostprocess& post) {
    int32_t ids[rvcCDecPostprocess::kMaxStages];
    const int32_t n = post.GetStages(ids);
    // Only the first n entries are copied, because the rest of ids is uninitialised.
    return std::vector<int32_t>(ids, ids + n);
}

// The output's crop equals libyuv's NV12ToI420 of the input.
void ExpectEqualsLibyuv(const rvcVppPicDesc& out, const Nv12& in) {
    std::vector<uint8_t> y(size_t(in.w) * in.h), u(size_t(in.cw) * in.ch), v(size_t(in.cw) * in.ch);
    // A fatal assertion in here leaves this helper but not the calling test, which still goes on
    // to release the output.
    ASSERT_EQ(libyuv::NV12ToI420(in.y.data(), in.stride, in.uv.data(), in.stride, y.data(), in.w, u.data(), in.cw,
                                 v.data(), in.cw, in.w, in.h),
              0);
    // Rows are compared one at a time because the strides may be wider than the crop; bytes beyond
    // the crop go unchecked. For 1279 x 719 that means 719 rows of 1279 luma bytes, then 360 rows
    // of 640 bytes in each chroma plane.
    for (int32_t row = 0; row < in.h; ++row)
        ASSERT_EQ(0, std::memcmp(out.plane[0] + row * out.stride[0], y.data() + row * in.w, size_t(in.w))) << row;
    for (int32_t row = 0; row < in.ch; ++row) {
        ASSERT_EQ(0, std::memcmp(out.plane[1] + row * out.stride[1], u.data() + row * in.cw, size_t(in.cw))) << row;
        ASSERT_EQ(0, std::memcmp(out.plane[2] + row * out.stride[2], v.data() + row * in.cw, size_t(in.cw))) << row;
    }
}

TEST(Postprocess, NeedsAProcessingInterfaceAndAToolBlock) {
    rvcResult r = 0;
    EXPECT_EQ(rvcCDecPostprocess::Create(&r, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(r, int32_t(0xFFC3FFBC));
    Fixture f;
    ASSERT_TRUE(f.post);
    Nv12 in(64, 32, 1);
    rvcVppPicDesc out;
    // The fixture fills its tool block but has not passed it on with SetTools, so Process must
    // refuse with a code of its own, different from the one Create gives for null arguments.
    EXPECT_EQ(f.post->Process(&out, &in.desc), int32_t(0xFFB0FFF5));
}

TEST(Postprocess, AllOffConvertsNv12IntoAnAlignedI420Output) {
    Fixture f;
    f.post->SetTools(&f.tools);
    // The output size follows the crop, not the input's padded width: 34 x 18 comes in with width
    // 64 and must go out as 48 x 32. 1279 x 719 rounds up to 1280 x 720, which is also what 1280 x
    // 720 itself stays at.
    for (auto [w, h] : {std::pair{1279, 719}, std::pair{1280, 720}, std::pair{34, 18}}) {
        Nv12 in(w, h, uint32_t(w));
        rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        ASSERT_EQ(f.post->Process(&out, &in.desc), 0) << w;
        EXPECT_EQ(Stages(*f.post), std::vector<int32_t>({stage::kConvert}));
        EXPECT_EQ(out.width, (w + 15) & ~15);
        EXPECT_EQ(out.height, (h + 15) & ~15);
        EXPECT_EQ(out.cropWidth, w);
        EXPECT_EQ(out.cropHeight, h);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out.plane[0]) % 32, 0u);
        ExpectEqualsLibyuv(out, in);
        // The caller owns the output picture. Releasing plane[0] alone has to bring the live count
        // back to zero, so the chroma planes must not be buffers of their own.
        f.buffers.Release(out.plane[0]);
    }
    // The post-processor still exists at this point, so a buffer it had kept for itself would be
    // counted too.
    EXPECT_EQ(f.buffers.live(), 0);
}

TEST(Postprocess, StageOrderAndIntermediateSizes) {
    Fixture f;
    f.post->SetFilterMaker(MakeScripted);
    g_fail_deblock = false;
    struct Row {
        bool deblock, dering, clahe, sharpen;
        int32_t mode;
        std::vector<int32_t> stages;
    };
    // With mode 2 the chain ends in a convert stage even though the input is already I420; with
    // mode 0 it holds just the active filters, and with none active it is empty.
    const Row rows[] = {
        {true, false, false, true, 2, {stage::kDeblock, stage::kSharpen, stage::kConvert}},
        {true, true, true, true, 2, {stage::kDeblock, stage::kDering, stage::kClahe, stage::kSharpen, stage::kConvert}},
        {false, true, false, false, 0, {stage::kDering}},
        {false, false, false, false, 0, {}},
    };
    // One post-processor serves all the rows, so each SetTools and Process must replace the
    // previous row's stage list rather than add to it.
    for (const Row& row : rows) {
        f.tools.tools[0].active = row.deblock;
        f.tools.tools[1].active = row.dering;
        f.tools.tools[2].active = row.clahe;
        f.tools.tools[3].active = row.sharpen;
        f.tools.tools[4].selected = row.mode;
        f.post->SetTools(&f.tools);
        Nv12 in(1279, 719, 7);
        // The codec filters read I420: convert first.
        rvcVppPicDesc i420;
        ASSERT_EQ(ns_util::rvcEnsureI420Buffer(&i420, {1280, 720}, ns_util::VIDEOFMT_I420), 0);
        // This copy shares the planes of in and widens the crop to the even size. The extra column
        // and row lie inside the allocated samples (stride 1280, 720 rows), so the conversion
        // fills the whole I420 picture before the odd crop is put back below.
        rvcVppPicDesc even = in.desc;
        even.cropWidth = i420.cropWidth = 1280;
        even.cropHeight = i420.cropHeight = 720;
        ASSERT_EQ(f.loader->vpp()->Process(1, &even, &i420), 0);
        i420.cropWidth = 1279;
        i420.cropHeight = 719;
        rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        const rvcResult r = f.post->Process(&out, &i420);
        EXPECT_EQ(Stages(*f.post), row.stages);
        // For the empty chain only the stage list is checked; the return code and the output
        // picture are left open.
        if (!row.stages.empty()) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(out.width, 1280);
            EXPECT_EQ(out.height, 720);
            EXPECT_EQ(out.cropWidth, 1279);
            EXPECT_EQ(out.cropHeight, 719);
            f.buffers.Release(out.plane[0]);
        }
        // This picture was not allocated through f.buffers, so it has its own release call and
        // does not show in the live count.
        ns_util::rvcReleaseI420Buffer(&i420);
    }
    EXPECT_EQ(f.buffers.live(), 0);
}

TEST(Postprocess, AFailingStageStillGivesTheConvertedInput) {
    Fixture f;
    f.post->SetFilterMaker(MakeScripted);
    // This has to be set before the filters are made, since each one takes its copy of the flag at
    // construction.
    g_fail_deblock = true;
    f.tools.tools[0].active = 1;
    f.tools.tools[3].active = 1;
    f.post->SetTools(&f.tools);
    Nv12 in(320, 240, 3);
    rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I420;
    // The failure is not reported: Process still returns 0, and although sharpening is switched on
    // as well, the output must match the plain conversion exactly.
    ASSERT_EQ(f.post->Process(&out, &in.desc), 0);
    ExpectEqualsLibyuv(out, in);
    f.buffers.Release(out.plane[0]);
    // Without a codec filter at all (none can be made), the same.
    Fixture g;
    g.tools.tools[0].active = 1;
    g.post->SetFilterMaker([](int32_t, uint32_t) -> rvcIPostFilter* { return nullptr; });
    g.post->SetTools(&g.tools);
    rvcVppPicDesc out2;
    out2.format = ns_util::VIDEOFMT_I420;
    ASSERT_EQ(g.post->Process(&out2, &in.desc), 0);
    ExpectEqualsLibyuv(out2, in);
    g.buffers.Release(out2.plane[0]);
    // The flag is global to these tests, so it is put back for whichever test makes filters next.
    g_fail_deblock = false;
}

}  // namespace
