// The translator's reference rows that x264 streams do not reach as they
// stand, on x264 streams edited at the bit level: a frame_num gap (the
// parser's gap frames have no surface: NonExistingFrameFlags, entry 0xFF,
// and the slice that lists one fails), a long-term reference (surface | 0x80,
// its long-term frame index, and 0xfbf7ffce when it has no surface), and
// the picture-parameter failure code of the core's unit.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/hwdec/hw_dec_codec_avc.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/completion_viewer.h"
#include "tests/codec/hwdec/fake_video_device_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<Bytes>;
using ns_codec::rvcCWinHwDecSpecificCodecAVC;
namespace gpu = compat::gpu;

constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

// Reads an unescaped NAL unit's bits (after the header byte) and remembers
// where a field was.
class Bits {
public:
    explicit Bits(const Bytes& b) : b_(b), at_(8) {}
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at_) v = v << 1 | ((b_[at_ / 8] >> (7 - at_ % 8)) & 1);
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (u(1) == 0) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    }
    size_t at() const { return at_; }

private:
    const Bytes& b_;
    size_t at_;
};

void SetBit(Bytes* b, size_t bit) { (*b)[bit / 8] = uint8_t((*b)[bit / 8] | (0x80 >> (bit % 8))); }

struct SpsFacts {
    uint32_t log2MaxFrameNum = 0, pocType = 0, log2MaxPocLsb = 0;
    size_t gapsBit = 0;
};

SpsFacts ReadSps(const Bytes& sps) {
    Bits r(sps);
    SpsFacts f;
    const uint32_t profile = r.u(8);
    r.u(16);
    r.ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (r.ue() == 3) r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        EXPECT_EQ(r.u(1), 0u) << "x264's flat matrices";
    }
    f.log2MaxFrameNum = r.ue() + 4;
    f.pocType = r.ue();
    if (f.pocType == 0) f.log2MaxPocLsb = r.ue() + 4;
    EXPECT_NE(f.pocType, 1u);
    r.ue();  // max_num_ref_frames
    f.gapsBit = r.at();
    return f;
}

// The stream's units with the SPS allowing frame_num gaps.
Units AllowGaps(Units units) {
    for (Bytes& u : units)
        if ((u[0] & 31) == 7) SetBit(&u, ReadSps(u).gapsBit);
    return units;
}

// The IDR picture marked as a long-term reference (long_term_reference_flag).
Units IdrLongTerm(Units units) {
    SpsFacts sps;
    for (Bytes& u : units) {
        if ((u[0] & 31) == 7) sps = ReadSps(u);
        if ((u[0] & 31) != 5) continue;
        Bits r(u);
        r.ue();                          // first_mb_in_slice
        EXPECT_EQ(r.ue() % 5, 2u);       // an I slice
        r.ue();                          // pic_parameter_set_id
        r.u(int(sps.log2MaxFrameNum));   // frame_num
        r.ue();                          // idr_pic_id
        if (sps.pocType == 0) r.u(int(sps.log2MaxPocLsb));
        r.u(1);                          // no_output_of_prior_pics_flag
        SetBit(&u, r.at());
    }
    return units;
}

struct Outcome {
    std::vector<int32_t> codes;
    std::vector<ns_codec::rvcDxvaPicParamsH264> params;  // after each unit's decode
};

// A parse-only core and the translator over a DXVA2 fake; `before` runs
// before each access unit with its index and the parser.
Outcome Drive(const Units& units, const std::function<void(size_t, ns_avc::rvcCDecoderCore&)>& before = {}) {
    hw_test::FakeService service(hw_test::ServiceScript{});
    gpu::IDirect3DSurface9* surfaces[ns_codec::kHwSurfaceCount] = {};
    EXPECT_EQ(service.CreateSurface(176, 144, 19, gpu::D3DFMT_NV12, gpu::D3DPOOL_DEFAULT, 0,
                                    gpu::DXVA2_VideoDecoderRenderTarget, surfaces, nullptr),
              gpu::S_OK);
    Outcome out;
    {
        rvcCWinHwDecSpecificCodecAVC codec;
        codec.dxva2Service = &service;
        codec.surfaces = surfaces;
        EXPECT_EQ(codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
        EXPECT_EQ(codec.OpenDecoder(ns_codec::kHwApiDxva2, 176, 144), 0);
        ns_avc::rvcCDecoderCore core(32, 0);
        EXPECT_EQ(core.Open(), 0);
        const uint16_t level = 2;
        EXPECT_EQ(core.Control(ns_avc::decctl::parse_level, const_cast<uint16_t*>(&level), nullptr), 0);
        ns_avc::rvcDecoderCoreSettings settings;
        core.SetOutputInfo(&settings);
        hw_test::CompletionViewer viewer(&codec);
        core.SetInfoViewer(&viewer);
        codec.parser = &core;
        const auto calls = ns_avc::rvcGroupAccessUnits(units);
        for (size_t i = 0; i < calls.size(); ++i) {
            if (before) before(i, core);
            ns_avc::rvcCNalDescSet set(calls[i]);
            ns_util::rvcVppPicDesc frame;
            viewer.complete = false;
            codec.BeginPicture();
            ns_util::rvcResult r = core.Decode(set.descs(), set.count(), &frame);
            if (!ns_util::rvcFailed(r) && viewer.complete) r = codec.SubmitPicture();
            out.codes.push_back(r);
            out.params.push_back(codec.picParams());
            codec.EndPicture();
            if (frame.plane[0]) core.ReleasePicture();
        }
        codec.parser = nullptr;
        codec.CloseDecoder(ns_codec::kHwApiDxva2);
    }
    for (auto* s : surfaces) s->Release();
    return out;
}

Units Join(const std::vector<Units>& pictures) {
    Units out;
    for (const Units& p : pictures) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DxvaReferences, GapFramesHaveNoSurface) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 6,
                                              {"--no-cabac", "--ref", "3", "--weightp", "0", "--bframes", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    // One access unit a picture (the parameter sets go with the first).
    std::vector<Units> pictures = ns_avc::rvcGroupAccessUnits(AllowGaps(ns_avc::rvcSplitAnnexB(stream.data(), stream.size())));
    ASSERT_EQ(pictures.size(), 6u);
    // Pictures 0 (IDR, frame_num 0), 1 and 3: frame_num 2 is missing.
    pictures.erase(pictures.begin() + 2);
    const Outcome run = Drive(Join(pictures));
    ASSERT_EQ(run.codes.size(), 5u);
    EXPECT_EQ(run.codes[0], 0);
    EXPECT_EQ(run.codes[1], 0);
    // The picture after the gap: its references are the gap frame (no
    // surface) and the pictures on surfaces 1 and 0.
    const ns_codec::rvcDxvaPicParamsH264& p = run.params[2];
    EXPECT_EQ(p.frame_num, 3);
    int32_t absent = -1;
    std::vector<uint32_t> entered;
    for (int k = 0; k < 3; ++k) {
        if (p.NonExistingFrameFlags & (1u << k)) {
            absent = k;
            EXPECT_EQ(p.RefFrameList[k].bPicEntry, 0xFF);
            EXPECT_EQ((p.UsedForReferenceFlags >> (2 * k)) & 3u, 0u);
            EXPECT_EQ(p.FrameNumList[k], 0);
        } else {
            entered.push_back(p.RefFrameList[k].bPicEntry);
            EXPECT_EQ((p.UsedForReferenceFlags >> (2 * k)) & 3u, 3u);
        }
    }
    ASSERT_GE(absent, 0) << "no gap frame among the references";
    EXPECT_EQ(p.NonExistingFrameFlags, 1u << absent);
    std::sort(entered.begin(), entered.end());
    EXPECT_EQ(entered, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(p.RefFrameList[3].bPicEntry, 0xFF);
    // x264's slice lists the picture it expected there: it has no surface.
    EXPECT_EQ(run.codes[2], C(0xfcd2ff4e));
}

TEST(DxvaReferences, LongTermReferences) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 4,
                                              {"--no-cabac", "--ref", "2", "--weightp", "0", "--bframes", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const Units units = IdrLongTerm(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    {
        // The IDR picture (surface 0) is the long-term reference with index 0.
        const Outcome run = Drive(units);
        ASSERT_EQ(run.codes.size(), 4u);
        for (int32_t c : run.codes) EXPECT_EQ(c, 0);
        const ns_codec::rvcDxvaPicParamsH264& p1 = run.params[1];
        EXPECT_EQ(p1.RefFrameList[0].bPicEntry, 0x80);
        EXPECT_EQ(p1.FrameNumList[0], 0);
        EXPECT_EQ(p1.UsedForReferenceFlags, 3u);
        EXPECT_EQ(p1.NonExistingFrameFlags, 0);
        // The next picture: the short-term reference first, the long-term one after it.
        const ns_codec::rvcDxvaPicParamsH264& p2 = run.params[2];
        EXPECT_EQ(p2.RefFrameList[0].bPicEntry, 1);
        EXPECT_EQ(p2.FrameNumList[0], 1);
        EXPECT_EQ(p2.RefFrameList[1].bPicEntry, 0x80);
        EXPECT_EQ(p2.FieldOrderCntList[1][0], 0);
        EXPECT_EQ(p2.UsedForReferenceFlags, 0xFu);
    }
    {
        // A long-term reference that has lost its surface fails the picture.
        const Outcome run = Drive(units, [](size_t i, ns_avc::rvcCDecoderCore& core) {
            if (i == 2 && core.refList() && core.refList()->longCount() > 0) core.refList()->longAt(0)->hwSurfaceTag = 0;
        });
        ASSERT_EQ(run.codes.size(), 4u);
        EXPECT_EQ(run.codes[1], 0);
        EXPECT_EQ(run.codes[2], C(0xfbf7ffce));
    }
}

}  // namespace
