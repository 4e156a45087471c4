// The hardware decode cores: the base core's rows (conversion buffer sizes
// and reuse, error counting, controls, the parser it owns) and the DXVA2 core
// against the fake device: the API fallback, surfaces kept or re-made per
// sequence, x264 streams decoded through submission and copy-back (block and
// row copies) or handed out as surface descriptors, parameter-set-only units,
// a decode that never ends and failed submissions.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/hwdec/hw_decode_core.h"
#include "compat/gpu/machine_model.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/fake_video_device_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using hw_test::FakePlatform;
using hw_test::FakeService;
using hw_test::ServiceScript;
using ns_codec::rvcCWinHwDecodeCore;
using ns_codec::rvcHwStreamDesc;
namespace gpu = compat::gpu;

constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

class PlainCore final : public ns_codec::rvcCHwDecodeCore {
public:
    PlainCore() : rvcCHwDecodeCore(0) {}
    ns_util::rvcResult DecodeHw(void*, ns_avc::rvcNalDesc**, int32_t, ns_util::rvcVppPicDesc**, int32_t*) override {
        return 0;
    }
};

uint64_t DefaultLuid() {
    const gpu::LUID l = gpu::get_machine_model().adapters.at(0).luid;
    return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart;
}

rvcHwStreamDesc Desc(int32_t w, int32_t h, uint8_t kind = 0) {
    rvcHwStreamDesc d;
    d.codecKind = kind;
    d.width = w;
    d.height = h;
    d.crop[2] = w;
    d.crop[3] = h;
    d.sideInfo[0] = 0x5A;
    return d;
}

TEST(HwDecodeCore, BaseRows) {
    PlainCore core;
    EXPECT_EQ(core.IsUsable(), 1);
    EXPECT_EQ(core.GetSizeClass(), 255);
    EXPECT_EQ(*core.GetSelector(), 255u);
    ASSERT_EQ(core.Open(), 0);
    ASSERT_TRUE(core.parserCore);
    // Open again: one parser, a new one.
    ASSERT_EQ(core.Open(), 0);
    ASSERT_TRUE(core.parserCore);

    // A fresh core allocates; 1920 x 1080 needs 17 x 30 blocks of 12288 bytes.
    ASSERT_EQ(core.Init(Desc(1920, 1080)), 0);
    EXPECT_EQ(core.convSize, 6266880);
    const uint8_t* first = core.convBuffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(core.activeParser, core.parserCore.get());
    EXPECT_EQ(core.outputPicture.width, 1920);
    EXPECT_EQ(core.outputPicture.cropHeight, 1080);
    EXPECT_EQ(core.outputExt[0], 0x5A);
    // The same size keeps the buffer; another size replaces it.
    ASSERT_EQ(core.Init(Desc(1920, 1080)), 0);
    EXPECT_EQ(core.convBuffer, first);
    ASSERT_EQ(core.Init(Desc(1280, 720)), 0);
    EXPECT_EQ(core.convSize, 12 * 20 * 12288);
    // Sizes no picture has are refused without an allocation.
    EXPECT_EQ(core.Init(Desc(-16, 1080)), C(0xff48ffef));
    EXPECT_EQ(core.Init(Desc(1 << 20, 1 << 20)), C(0xff48ffef));
    EXPECT_EQ(core.convBuffer, nullptr);

    // Controls.
    EXPECT_EQ(core.Control(ns_avc::decctl::side_info, nullptr, nullptr), C(0xfe5cffc0));
    EXPECT_EQ(core.Control(0x12345, nullptr, nullptr), 0);
    ns_avc::rvcLastNalInfo last;
    EXPECT_EQ(core.Control(ns_avc::decctl::last_nal, &last, nullptr), 0);
    // Output record: marked lenient.
    ns_avc::rvcDecoderCoreSettings record;
    EXPECT_EQ(core.SetOutputInfo(&record), 0);
    EXPECT_EQ(record.nalCheckMode, 2u);
    const uint32_t word = 77;
    EXPECT_EQ(core.SetSelector(&word), 77u);

    // Errors: the second makes the core unusable.
    EXPECT_EQ(core.AddErrors(1), 1);
    EXPECT_EQ(core.IsUsable(), 1);
    EXPECT_EQ(core.AddErrors(1), 0);
    EXPECT_EQ(core.IsUsable(), 0);

    // A stream of another codec kind leaves a fresh core without a parser.
    PlainCore other;
    ASSERT_EQ(other.Open(), 0);
    ASSERT_EQ(other.Init(Desc(640, 360, 1)), 0);
    EXPECT_EQ(other.activeParser, nullptr);
    EXPECT_EQ(other.ReleasePicture(), 0);
    EXPECT_EQ(other.Control(ns_avc::decctl::last_nal, &last, nullptr), C(0xfe5effc0));
    EXPECT_EQ(other.IsCodecUsable(0x100), 1);
    EXPECT_EQ(other.IsCodecUsable(1), 0);

    // The Windows-core names of the same slots.
    PlainCore named;
    const uint32_t tag = 9;
    EXPECT_EQ(named.SetOutputTag(&tag), 9u);
    EXPECT_EQ(*named.GetOutputTag(), 9u);
    named.SetSizeClassMask(6);
    EXPECT_EQ(named.GetSizeClassMask(), 6);
    EXPECT_EQ(named.GetSizeClass(), 6);
    named.SetCopyBack(1);
    EXPECT_EQ(named.GetCopyBack(), 1);
    EXPECT_EQ(named.GetCopyOut(), 1);
    EXPECT_EQ(named.IsAvailable(), 1);
    named.SetAvailable(0);
    EXPECT_EQ(named.IsUsable(), 0);
    EXPECT_EQ(named.GetCodecIndex(), named.GetCodecKind());
    ns_avc::rvcDecoderCoreSettings bound;
    EXPECT_EQ(named.BindParserInput(&bound), 0);
    EXPECT_EQ(bound.nalCheckMode, 2u);
    EXPECT_EQ(named.outputInfo, &bound);
}

// ---------------------------------------------------------------- DXVA2 core

struct CoreRig {
    explicit CoreRig(ServiceScript script = {}, ns_codec::rvcHwCoreCaps caps = {})
        : service(std::move(script)), platform(&service), core(new rvcCWinHwDecodeCore(1, &platform, caps)) {
        // Only the time-out test waits the production 500 ms.
        if (!service.script.decoder.hangExecute) core->SetWorkerWait(120000);
    }
    ~CoreRig() {
        if (service.decoder()) service.decoder()->ReleaseHang();
        core.reset();
    }
    FakeService service;
    FakePlatform platform;
    std::unique_ptr<rvcCWinHwDecodeCore> core;
};

TEST(DxvaHwDecodeCore, ApiFallbackAndSequences) {
    for (int32_t requested : {32, 16, 0x30}) {
        CoreRig rig;
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = -1;
        EXPECT_EQ(rig.core->CheckApi(requested, &found), 0) << requested;
        EXPECT_EQ(found, 16) << requested;
        EXPECT_EQ(rig.core->apiInUse(), 16);
        EXPECT_EQ(rig.core->adapterLuid(), DefaultLuid());
        EXPECT_EQ(rig.core->SupportsCodec(0), 1);
        EXPECT_EQ(rig.core->SupportsCodec(1), 0);
    }
    {
        // No DXVA2 device: the core becomes unavailable.
        CoreRig rig;
        rig.platform.failure = gpu::E_FAIL;
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = -1;
        EXPECT_EQ(rig.core->CheckApi(32, &found), C(0xFF08FFCE));
        EXPECT_EQ(found, 0);
        EXPECT_EQ(rig.core->IsUsable(), 0);
        EXPECT_EQ(rig.core->lastPlatformError(), gpu::E_FAIL);
    }
    {
        // A device without H.264 decoding.
        ServiceScript script;
        script.renderTargets = {gpu::D3DFMT_YUY2};
        CoreRig rig(script);
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = -1;
        EXPECT_EQ(rig.core->CheckApi(16, &found), C(0xfecdffce));
        EXPECT_EQ(rig.core->IsUsable(), 0);
        EXPECT_EQ(rig.core->SupportsCodec(0), 0);
    }
    {
        // Without GPU acceptance the core opens but supports no codec.
        ns_codec::rvcHwCoreCaps caps;
        caps.gpu_accepted = 0;
        CoreRig rig({}, caps);
        EXPECT_EQ(rig.core->Open(), 0);
        EXPECT_EQ(rig.core->SupportsCodec(0), 0);
        int32_t found = -1;
        EXPECT_EQ(rig.core->CheckApi(16, &found), C(0xFC59FFEE));
    }
    // A second sequence of the same size keeps surfaces and decoder; a new size re-makes both.
    CoreRig rig;
    ASSERT_EQ(rig.core->Open(), 0);
    int32_t found = 0;
    ASSERT_EQ(rig.core->CheckApi(32, &found), 0);
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    EXPECT_EQ(rig.service.surfacesMade, 20);
    EXPECT_EQ(rig.service.decodersMade, 1);
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    EXPECT_EQ(rig.service.surfacesMade, 20);
    EXPECT_EQ(rig.service.decodersMade, 1);
    ASSERT_EQ(rig.core->StartSequence(Desc(352, 288)), 0);
    EXPECT_EQ(rig.service.surfacesMade, 40);
    EXPECT_EQ(rig.service.decodersMade, 2);
    EXPECT_EQ(rig.service.decoderDesc.SampleWidth, 352u);
    // Surfaces the device cannot make count an error.
    rig.service.script.failures["CreateSurface"] = gpu::E_OUTOFMEMORY;
    EXPECT_EQ(rig.core->StartSequence(Desc(640, 368)), C(0xFBF0FFCE));
    EXPECT_EQ(rig.core->errorCount, 1);
    EXPECT_EQ(rig.core->lastPlatformError(), gpu::E_OUTOFMEMORY);
}

// The wait for the device on DXVA2: the event query of the core's Direct3D
// 9Ex device is ended and polled, 1 ms apart, at most 100 times (a fault
// rule answering S_FALSE stands for the busy device).
TEST(DxvaHwDecodeCore, WaitGpuIdlePollsTheEventQuery) {
    static int32_t sleeps = 0;
    struct Case {
        int32_t busy;  // polls answered S_FALSE (-1: all)
        gpu::HRESULT issue;
        int32_t code;
        int32_t sleeps;
    };
    for (const Case& c : {Case{0, gpu::S_OK, 0, 0}, Case{99, gpu::S_OK, 0, 99},
                          Case{-1, gpu::S_OK, C(0xF98BFBCC), 100}, Case{0, gpu::E_FAIL, C(0xF997FFCE), 0}}) {
        SCOPED_TRACE(c.busy);
        CoreRig rig;
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = 0;
        ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
        rig.core->SetSleep(+[](int32_t) { ++sleeps; });
        sleeps = 0;
        gpu::machine_model model = gpu::get_machine_model();
        if (c.busy) model.faults.push_back({"IDirect3DQuery9::GetData", gpu::S_FALSE, false, c.busy});
        if (gpu::FAILED(c.issue)) model.faults.push_back({"IDirect3DQuery9::Issue", c.issue});
        gpu::scoped_machine_model scoped(model);
        EXPECT_EQ(rig.core->WaitGpuIdle(), c.code);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(rig.core->errorCount, c.code == C(0xF98BFBCC) ? 1 : 0);
        if (gpu::FAILED(c.issue)) {
            EXPECT_EQ(rig.core->lastPlatformError(), c.issue);
        }
    }
}

// Runs a stream's access units through the core; returns one result per
// unit and, for units that gave a picture, the picture's copy.
struct Unit {
    int32_t code = 0;
    int32_t deviceError = 0;
    bool picture = false;
    ns_util::rvcVppPicDesc desc;
    Bytes luma, chroma;  // copy-back pictures: W x H and W x H / 2
    int32_t surface = -1;
    ns_codec::rvcHwSurfaceDesc handed;  // surface descriptors: as handed out
};

std::vector<Unit> Decode(rvcCWinHwDecodeCore* core, const Bytes& stream, int32_t w, int32_t h) {
    std::vector<Unit> out;
    const auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
    for (const auto& au : ns_avc::rvcGroupAccessUnits(units)) {
        ns_avc::rvcCNalDescSet set(au);
        Unit u;
        ns_util::rvcVppPicDesc* pic = nullptr;
        core->UpdateStreamInfo(Desc(w, h));
        u.code = core->Decode(nullptr, set.descs(), set.count(), &pic, &u.deviceError);
        if (pic) {
            u.picture = true;
            u.desc = *pic;
            u.surface = core->codec()->GetSurfaceIndex();
            ns_codec::rvcHwSurfaceDesc* d = nullptr;
            if (pic->ext) std::memcpy(&d, static_cast<uint8_t*>(pic->ext) + 48, sizeof(void*));
            if (pic->format == ns_codec::kVideoFmtGpuI420 && d) u.handed = *d;
            if (pic->plane[0]) {
                for (int32_t y = 0; y < h; ++y)
                    u.luma.insert(u.luma.end(), pic->plane[0] + y * pic->stride[0], pic->plane[0] + y * pic->stride[0] + w);
                for (int32_t y = 0; y < h / 2; ++y)
                    u.chroma.insert(u.chroma.end(), pic->plane[1] + y * pic->stride[1],
                                    pic->plane[1] + y * pic->stride[1] + w);
            }
        }
        if (u.code == 0) core->EndUnit();
        out.push_back(std::move(u));
    }
    return out;
}

// What the fake wrote into surface `index` (W x H luma, then W x H/2 chroma rows).
void SurfacePicture(hw_test::FakeSurface* s, int32_t w, int32_t h, Bytes* luma, Bytes* chroma) {
    const uint8_t* b = s->bytes().data();
    for (int32_t y = 0; y < h; ++y) luma->insert(luma->end(), b + y * s->pitch(), b + y * s->pitch() + w);
    for (int32_t y = 0; y < h / 2; ++y)
        chroma->insert(chroma->end(), b + (h + y) * s->pitch(), b + (h + y) * s->pitch() + w);
}

struct CopyCase {
    const char* name;
    int32_t copyOut;
    int32_t severalAdapters;
    int32_t pitch;  // 0: the fake's default (the width rounded up to 64)
    int32_t stride; // expected copy stride (0: a surface descriptor)
};

class DxvaCoreCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(DxvaCoreCopy, PicturesLeaveTheCore) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const CopyCase& c = GetParam();
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 6, {"--no-cabac", "--ref", "2", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    ServiceScript script;
    script.surfacePitch = c.pitch;
    ns_codec::rvcHwCoreCaps caps;
    caps.several_display_adapters = c.severalAdapters;
    CoreRig rig(script, caps);
    ASSERT_EQ(rig.core->Open(), 0);
    int32_t found = 0;
    ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    rig.core->SetCopyOut(c.copyOut);
    const std::vector<Unit> units = Decode(rig.core.get(), stream, 176, 144);
    ASSERT_EQ(units.size(), 6u);
    std::vector<int32_t> surfacesSeen;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        const Unit& u = units[i];
        ASSERT_EQ(u.code, 0);
        ASSERT_TRUE(u.picture);
        surfacesSeen.push_back(u.surface);
        if (c.stride == 0) {
            EXPECT_EQ(u.desc.format, ns_codec::kVideoFmtGpuI420);
            EXPECT_EQ(u.desc.plane[0], nullptr);
            ns_codec::rvcHwSurfaceDesc* d = nullptr;
            std::memcpy(&d, static_cast<uint8_t*>(u.desc.ext) + 48, sizeof(void*));
            ASSERT_EQ(d, &rig.core->surfaceDesc());
            EXPECT_EQ(u.handed.api, 16);
            EXPECT_EQ(u.handed.format, 2048);
            EXPECT_EQ(u.handed.width, 176);
            EXPECT_EQ(u.handed.crop[3], 144);
            EXPECT_EQ(u.handed.surface, rig.service.made[size_t(u.surface)]);
            EXPECT_EQ(u.handed.d3d9Query, rig.core->d3d9Query());
            EXPECT_EQ(u.handed.d3d9Device, rig.core->d3d9Device());
            EXPECT_NE(u.handed.d3d9Device, nullptr);
            continue;
        }
        EXPECT_EQ(u.desc.format, ns_codec::kVideoFmtNv12);
        EXPECT_EQ(u.desc.stride[0], c.stride);
        EXPECT_EQ(u.desc.plane[1], u.desc.plane[0] + c.stride * 144);
        // The copy is the surface the picture was decoded into, as it was then
        // (a later picture may have reused the surface).
        const auto& frames = rig.service.decoder()->frames;
        ASSERT_EQ(frames.size(), units.size());
        EXPECT_EQ(frames[i].surface, u.surface);
        hw_test::FakeSurface probe(0, 176, 144, rig.service.made[0]->pitch());
        std::vector<uint8_t>& b = probe.bytes();
        for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t((i + 1) * 37 + k * 7 + k / 251);
        Bytes luma, chroma;
        SurfacePicture(&probe, 176, 144, &luma, &chroma);
        EXPECT_EQ(u.luma, luma);
        EXPECT_EQ(u.chroma, chroma);
    }
    // References keep their surfaces: consecutive pictures never share one.
    for (size_t i = 1; i < surfacesSeen.size(); ++i) EXPECT_NE(surfacesSeen[i], surfacesSeen[i - 1]);
}

INSTANTIATE_TEST_SUITE_P(Forms, DxvaCoreCopy,
                         ::testing::Values(CopyCase{"copy_back_block", 1, 0, 0, 192},
                                           CopyCase{"several_adapters", 0, 1, 0, 192},
                                           CopyCase{"pitch_too_wide_rows", 1, 0, 4096, 176},
                                           CopyCase{"surface_descriptor", 0, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<CopyCase>& i) { return std::string(i.param.name); });

TEST(DxvaHwDecodeCore, UnitsWithoutPicturesAndFailures) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 3, {"--no-cabac", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
    {
        // A parameter-set-only unit completes no picture and starts no worker.
        CoreRig rig;
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = 0;
        ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
        ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
        std::vector<std::vector<uint8_t>> sets;
        for (const auto& u : units)
            if ((u[0] & 31) == 7 || (u[0] & 31) == 8) sets.push_back(u);
        ns_avc::rvcCNalDescSet set(sets);
        ns_util::rvcVppPicDesc* pic = reinterpret_cast<ns_util::rvcVppPicDesc*>(1);
        EXPECT_EQ(rig.core->Decode(nullptr, set.descs(), set.count(), &pic, nullptr), 0);
        EXPECT_EQ(pic, nullptr);
        EXPECT_EQ(rig.service.decoder()->beginCalls, 0);
        EXPECT_EQ(rig.core->EndUnit(), 0);
    }
    {
        // Two failed submissions: the translator is unusable, the device error reported.
        ServiceScript script;
        script.decoder.failures["Execute"] = gpu::hr(0x887A0005);
        CoreRig rig(script);
        rig.core->SetCopyOut(1);
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = 0;
        ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
        ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
        const std::vector<Unit> out = Decode(rig.core.get(), stream, 176, 144);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0].code, C(0xfa6bffce));
        EXPECT_EQ(out[0].deviceError, gpu::hr(0x887A0005));
        EXPECT_EQ(rig.core->SupportsCodec(0), 0);
        EXPECT_EQ(rig.core->codec()->submitFailures, int32_t(out.size()));
    }
}

// A device that decodes what it is given (libavcodec over the bitstream
// buffer): the core's copy-back pictures, as I420, equal ffmpeg's decode of
// the stream. CABAC streams go through the hardware path too.
TEST(DxvaHwDecodeCore, DeviceDecodesEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-cabac", "--ref", "3", "--weightp", "0", "--slices", "2"},
          std::vector<std::string>{"--ref", "2", "--weightp", "1", "--keyint", "4"}}) {
        std::string err;
        const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25,fade=in:0:8", 10, args, &err);
        ASSERT_FALSE(stream.empty()) << err;
        const std::vector<std::string> expect = dec_test::FfmpegFrameMd5(stream, &err);
        ASSERT_EQ(expect.size(), 10u) << err;
        ServiceScript script;
        script.decoder.libavcodecParameterSets = hw_test::LibavcodecParameterSets(stream);
        CoreRig rig(script);
        ASSERT_EQ(rig.core->Open(), 0);
        int32_t found = 0;
        ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
        ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
        rig.core->SetCopyOut(1);
        const std::vector<Unit> units = Decode(rig.core.get(), stream, 176, 144);
        std::vector<std::string> got;
        for (const Unit& u : units) {
            ASSERT_EQ(u.code, 0);
            if (!u.picture) continue;
            // NV12 -> I420.
            Bytes y = u.luma, cb, cr;
            for (size_t k = 0; k + 1 < u.chroma.size(); k += 2) {
                cb.push_back(u.chroma[k]);
                cr.push_back(u.chroma[k + 1]);
            }
            ns_util::rvcVppPicDesc d;
            d.plane[0] = y.data();
            d.plane[1] = cb.data();
            d.plane[2] = cr.data();
            d.stride[0] = 176;
            d.stride[1] = d.stride[2] = 88;
            d.width = d.cropWidth = 176;
            d.height = d.cropHeight = 144;
            got.push_back(dec_test::PictureMd5(d));
        }
        for (const auto& f : rig.service.decoder()->frames) EXPECT_TRUE(f.decoded);
        EXPECT_EQ(got, expect) << args[0];
    }
}

// A device that never finishes a frame: the wait ends after 500 ms with
// 0xFAD4FBCE and the core unusable; the core's teardown waits for the worker.
TEST(DxvaHwDecodeCore, DecodeThatNeverEnds) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 1, {"--no-cabac"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    ServiceScript script;
    script.decoder.hangExecute = true;
    CoreRig rig(script);
    rig.core->SetCopyOut(1);
    ASSERT_EQ(rig.core->Open(), 0);
    int32_t found = 0;
    ASSERT_EQ(rig.core->CheckApi(16, &found), 0);
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    const auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
    ns_avc::rvcCNalDescSet set(units);
    ns_util::rvcVppPicDesc* pic = nullptr;
    EXPECT_EQ(rig.core->Decode(nullptr, set.descs(), set.count(), &pic, nullptr), C(0xFAD4FBCE));
    EXPECT_EQ(pic, nullptr);
    EXPECT_EQ(rig.core->IsUsable(), 0);
    // The worker is still inside the device; releasing it lets the teardown end.
    rig.service.decoder()->ReleaseHang();
    rig.core.reset();
}

}  // namespace
