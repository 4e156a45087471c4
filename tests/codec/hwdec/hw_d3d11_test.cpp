// The hardware decode core and its H.264 translator on Direct3D 11 video:
// the API settled for each request and machine, the translator's device
// check and decoder rows, decode targets per sequence (a staging texture and
// a 20-slice array of the software device with one output view a slice),
// x264 streams decoded through submission and copy-back (the device's
// buffers equal the DXVA2 form's, the pictures ffmpeg's), pictures handed out
// as slices, the wait for the device, and exceptions from the platform.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/hwdec/hw_decode_core.h"
#include "compat/gpu/machine_model.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/fake_d3d11_video_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using hw_test::FakeBothPlatform;
using hw_test::FakeService;
using hw_test::FakeVideoContext;
using hw_test::FakeVideoDevice;
using hw_test::ServiceScript;
using hw_test::VideoContextScript;
using hw_test::VideoDeviceScript;
using ns_codec::rvcCWinHwDecodeCore;
using ns_codec::rvcHwStreamDesc;
namespace gpu = compat::gpu;
using gpu::UINT;

// Result codes are written as unsigned hex and compared with int32_t results. The ones used here
// have the top bit set, so each becomes a negative number.
constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

// Leaves codecKind at its default. crop[2] and crop[3] take the full width and height, and the
// slice test later expects crop[2] back as 176 in the descriptor handed out.
rvcHwStreamDesc Desc(int32_t w, int32_t h) {
    rvcHwStreamDesc d;
    d.width = w;
    d.height = h;
    d.crop[2] = w;
    d.crop[3] = h;
    return d;
}

// A global, because the sleep hooks are given a plain function with nowhere to keep a count. It is
// atomic so the count holds even if a hook runs on the core's worker thread. Tests that share it
// set it to 0 before each case.
std::atomic<int32_t> g_sleeps{0};
void CountSleep(int32_t) { ++g_sleeps; }

// Owns the fakes and the core under test. The member order matters: platform takes the addresses
// of service, device and context, so they must be declared before it, and core takes the address
// of platform. Passing dxva2 or video as false gives the platform null pointers for that side,
// which is how a machine lacking it is set up.
struct Rig {
    explicit Rig(VideoDeviceScript d = {}, VideoContextScript c = {}, bool dxva2 = true, bool video = true)
        : service(ServiceScript{}),
          device(std::move(d)),
          context(std::move(c)),
          platform(dxva2 ? &service : nullptr, video ? &device : nullptr, video ? &context : nullptr),
          core(new rvcCWinHwDecodeCore(2, &platform, {})) {
        // A very long wait, so that a slow test machine does not turn a normal decode into a
        // time-out.
        core->SetWorkerWait(120000);
    }
    // The core must go while the platform and the fakes it points to still exist. The explicit
    // reset keeps that true even if a member is later declared after core.
    ~Rig() { core.reset(); }
    // Opens the core and then settles the API, in that order. The check on Open is an EXPECT
    // because ASSERT cannot be used in a function that returns a value; callers assert on the
    // returned CheckApi code instead.
    int32_t Settle(int32_t requested, int32_t* found) {
        EXPECT_EQ(core->Open(), 0);
        return core->CheckApi(requested, found);
    }
    FakeService service;
    FakeVideoDevice device;
    FakeVideoContext context;
    FakeBothPlatform platform;
    std::unique_ptr<rvcCWinHwDecodeCore> core;
};

// Packs the first adapter's identifier into 64 bits, high part on top: HighPart 1 and LowPart 2
// give 0x100000002. It reads the machine model in force at the time of the call, so inside a case
// it sees that case's model.
uint64_t DefaultLuid() {
    const gpu::LUID l = gpu::get_machine_model().adapters.at(0).luid;
    return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart;
}

// Only a request for 32 tries Direct3D 11; 16 and 0x30 go straight to DXVA2. When Direct3D 11
// fails at some step, the core falls back to 16 and still returns 0, so the caller has to read
// found to learn which API it got. An error code comes back when neither API passes, or when the
// platform throws.
TEST(D3d11HwDecodeCore, ApiSettledPerRequestAndMachine) {
    struct Case {
        const char* name;
        int32_t requested;
        // Captureless lambdas convert to this pointer. The script may change the machine model,
        // the rig's fakes or both.
        void (*script)(gpu::machine_model&, Rig&);
        int32_t code;
        int32_t found;
        // It shows how far the attempt got. A missing module or a failed device or factory stops
        // it at 0, while a failing event query or codec check comes after the question and leaves
        // 1.
        int32_t queried;  // times the platform was asked for the video device
    };
    const Case cases[] = {
        {"d3d11", 32, [](gpu::machine_model&, Rig&) {}, 0, 32, 1},
        {"dxva2_asked", 16, [](gpu::machine_model&, Rig&) {}, 0, 16, 0},
        {"other_value", 0x30, [](gpu::machine_model&, Rig&) {}, 0, 16, 0},
        {"no_d3d11_module", 32, [](gpu::machine_model& m, Rig&) { m.d3d11_absent = true; }, 0, 16, 0},
        {"no_dxgi_module", 32, [](gpu::machine_model& m, Rig&) { m.dxgi_absent = true; }, 0, 16, 0},
        {"device_fails", 32, [](gpu::machine_model& m, Rig&) { m.faults.push_back({"D3D11CreateDevice", gpu::E_FAIL}); },
         0, 16, 0},
        {"factory_fails", 32,
         [](gpu::machine_model& m, Rig&) { m.faults.push_back({"CreateDXGIFactory", gpu::E_FAIL}); }, 0, 16, 0},
        {"query_fails", 32,
         [](gpu::machine_model& m, Rig&) { m.faults.push_back({"ID3D11Device::CreateQuery", gpu::E_OUTOFMEMORY}); }, 0,
         16, 1},
        // The device's check fails, DXVA2's passes: the codec stays usable there.
        {"no_h264_on_d3d11", 32, [](gpu::machine_model&, Rig& r) { r.device.script.profiles = {gpu::DXVA_NoEncrypt}; },
         0, 16, 1},
        {"neither", 32,
         [](gpu::machine_model&, Rig& r) {
             // Both checks have to fail here: no NV12 on the Direct3D 11 side, and only YUY2
             // render targets on the DXVA2 side. The code returned is the one the DXVA2 check
             // gives for such a device.
             r.device.script.nv12 = false;
             r.service.script.renderTargets = {gpu::D3DFMT_YUY2};
         },
         C(0xfecdffce), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new default model, so a fault added by one row cannot reach the
        // next.
        gpu::machine_model model = gpu::default_machine_model();
        Rig rig;
        // The script has to run before the model is put in force and before Settle, since that is
        // when the core meets the faults and the changed fakes.
        c.script(model, rig);
        gpu::scoped_machine_model scoped(model);
        // Starts at -1, a value no case expects, so a found of 0 proves that CheckApi wrote it on
        // failure.
        int32_t found = -1;
        EXPECT_EQ(rig.Settle(c.requested, &found), c.code);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(rig.platform.d3d11Queried, c.queried);
        EXPECT_EQ(rig.core->IsUsable(), c.code == 0 ? 1 : 0);
        EXPECT_EQ(rig.core->SupportsCodec(0), c.code == 0 ? 1 : 0);
        if (c.found == 32) {
            EXPECT_EQ(rig.core->apiInUse(), 32);
            EXPECT_EQ(rig.core->adapterLuid(), DefaultLuid());
            EXPECT_EQ(rig.platform.opened, 0);
            // The device the platform was asked about must be the one the core keeps and later
            // decodes with.
            EXPECT_EQ(rig.platform.deviceSeen, rig.core->d3d11Device());
            EXPECT_EQ(rig.core->codec()->GetDxgiFormat(), uint32_t(gpu::DXGI_FORMAT_NV12));
        } else if (c.found == 16) {
            EXPECT_EQ(rig.core->apiInUse(), 16);
            EXPECT_EQ(rig.core->adapterLuid(), DefaultLuid());
            // The fallback must leave no Direct3D 11 device behind, even in the rows where one had
            // been made and shown to the platform before a later step failed.
            EXPECT_EQ(rig.core->d3d11Device(), nullptr);
        }
    }
    {
        // Without the fake, the software device offers no video interface.
        Rig rig({}, {}, true, false);
        int32_t found = -1;
        EXPECT_EQ(rig.Settle(32, &found), 0);
        EXPECT_EQ(found, 16);
    }
    {
        // An exception from the platform marks the core broken.
        Rig rig;
        // The exception is turned into a code and does not escape CheckApi. It also ends the
        // search: found is 0 although this rig has a DXVA2 service to fall back to.
        rig.platform.throwOnQuery = true;
        int32_t found = -1;
        EXPECT_EQ(rig.Settle(32, &found), C(0xFC8FFFCA));
        EXPECT_EQ(found, 0);
        EXPECT_EQ(rig.core->IsUsable(), 0);
    }
}

// Drives the translator directly, without a core. The failing rows follow the order of the check:
// profiles, then the NV12 format, then the configuration count, then the configurations
// themselves. Each step has its own code, so a wrong code tells which step stopped.
TEST(D3d11Builder, DeviceCheckAndDecoderRows) {
    using Config = gpu::D3D11_VIDEO_DECODER_CONFIG;
    // Stores a tag in ConfigMinRenderTargetBuffCount so that the test can tell which configuration
    // was chosen, even between two with the same raw value.
    const auto marked = [](UINT raw, uint16_t mark, bool encrypted = false) {
        Config c = hw_test::Config(raw, encrypted);
        c.ConfigMinRenderTargetBuffCount = mark;
        return c;
    };
    struct Case {
        const char* name;
        void (*script)(VideoDeviceScript&);
        int32_t code;
        // -1 means that no configuration is chosen, and the mark is then not compared.
        int32_t mark;  // the chosen configuration's mark
        // Shows when the search stops. A usable raw value of 2 ends it at once, so two of three
        // are read; after a raw value of 1 it goes on, because a 2 could still follow, and all
        // three are read.
        int32_t read;  // configurations read
    };
    const Case cases[] = {
        {"no_profiles", [](VideoDeviceScript& s) { s.profiles.clear(); }, C(0xfe5affce), -1, 0},
        {"profile_fails", [](VideoDeviceScript& s) { s.failures["GetVideoDecoderProfile"] = gpu::E_FAIL; },
         C(0xfe53ffce), -1, 0},
        {"no_h264", [](VideoDeviceScript& s) { s.profiles = {gpu::DXVA_NoEncrypt, gpu::DXVA_NoEncrypt}; },
         C(0xfe4bffce), -1, 0},
        {"h264_second", [](VideoDeviceScript& s) { s.profiles.insert(s.profiles.begin(), gpu::DXVA_NoEncrypt); }, 0, 0,
         1},
        {"format_fails", [](VideoDeviceScript& s) { s.failures["CheckVideoDecoderFormat"] = gpu::E_FAIL; },
         C(0xfe28ffce), -1, 0},
        {"no_nv12", [](VideoDeviceScript& s) { s.nv12 = false; }, C(0xfe1dffce), -1, 0},
        {"count_fails", [](VideoDeviceScript& s) { s.failures["GetVideoDecoderConfigCount"] = gpu::E_FAIL; },
         C(0xfe04ffce), -1, 0},
        {"no_configs", [](VideoDeviceScript& s) { s.configs.clear(); }, C(0xfdffffce), -1, 0},
        {"config_fails", [](VideoDeviceScript& s) { s.failures["GetVideoDecoderConfig"] = gpu::E_FAIL; },
         C(0xfdf9ffce), -1, 0},
        {"none_usable", [](VideoDeviceScript&) {}, C(0xfdefffce), -1, 2},
        {"raw2_wins_at_once", [](VideoDeviceScript&) {}, 0, 2, 2},
        {"first_raw1", [](VideoDeviceScript&) {}, 0, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVideoDevice device{VideoDeviceScript{}};
        // Three rows get their configurations by name, because a captureless lambda in the table
        // cannot use marked. Renaming such a row without changing the matching line here would
        // leave it running on the default configurations.
        const std::string name = c.name;
        if (name == "none_usable") device.script.configs = {marked(2, 1, true), marked(0, 2)};
        if (name == "raw2_wins_at_once") device.script.configs = {marked(1, 1), marked(2, 2), marked(2, 3)};
        // Traced: mark 1 is encrypted and passed over, mark 2 is the first usable raw 1 and is
        // kept, and mark 3 has the same raw value and does not replace it.
        if (name == "first_raw1") device.script.configs = {marked(2, 1, true), marked(1, 2), marked(1, 3)};
        c.script(device.script);
        ns_codec::rvcCWinHwDecSpecificCodecAVC codec;
        codec.d3d11VideoDevice = &device;
        EXPECT_EQ(codec.CheckSupport(32), c.code);
        EXPECT_EQ(device.configsRead, c.read);
        if (c.mark >= 0) {
            EXPECT_EQ(codec.config().ConfigMinRenderTargetBuffCount, c.mark);
        }
        if (c.code == 0) {
            // 103 is the numeric value of DXGI_FORMAT_NV12.
            EXPECT_EQ(codec.GetDxgiFormat(), 103u);
        }
    }
    ns_codec::rvcCWinHwDecSpecificCodecAVC codec;
    // API values other than the known ones are refused by their number; no device has been given
    // to this translator yet.
    EXPECT_EQ(codec.CheckSupport(17), C(0xff33ffff));
    EXPECT_EQ(codec.CreateDecoder(33, 176, 144), C(0xff91ffff));
    FakeVideoDevice device{VideoDeviceScript{}};
    codec.d3d11VideoDevice = &device;
    ASSERT_EQ(codec.CheckSupport(32), 0);
    EXPECT_EQ(codec.OpenDecoder(32, 352, 288), 0);
    EXPECT_EQ(device.decoderDesc.SampleWidth, 352u);
    EXPECT_EQ(device.decoderDesc.SampleHeight, 288u);
    EXPECT_EQ(device.decoderDesc.OutputFormat, gpu::DXGI_FORMAT_NV12);
    EXPECT_EQ(codec.apiKind(), 32);
    // A second decoder of the kind releases the first.
    EXPECT_EQ(codec.OpenDecoder(32, 176, 144), 0);
    // One reference is left once the translator has let go of its own.
    EXPECT_EQ(device.decoders[0]->refs(), 1);
    device.script.failures["CreateVideoDecoder"] = gpu::E_OUTOFMEMORY;
    EXPECT_EQ(codec.OpenDecoder(32, 176, 144), C(0xff5effce));
    EXPECT_EQ(codec.lastDeviceError(), gpu::E_OUTOFMEMORY);
    // A creation error that is returned leaves the translator usable, so the caller may try again.
    // The thrown one below makes it unusable at once.
    EXPECT_EQ(codec.usable, 1);
    // The scripted failure has to be removed first, or the call could return that error again and
    // never show the throw.
    device.script.failures.clear();
    device.script.throws = {"CreateVideoDecoder"};
    EXPECT_EQ(codec.OpenDecoder(32, 176, 144), C(0xff89ffca));
    EXPECT_EQ(codec.usable, 0);
    EXPECT_EQ(codec.apiKind(), 32);
}

// Walks one core through a first sequence, a repeat, a new size and two failures. The steps build
// on each other: the made counts are running totals, and the error count carries over from one
// failure to the next.
TEST(D3d11HwDecodeCore, DecodeTargetsPerSequence) {
    Rig rig;
    int32_t found = 0;
    ASSERT_EQ(rig.Settle(32, &found), 0);
    ASSERT_EQ(found, 32);
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    gpu::D3D11_TEXTURE2D_DESC staging, array;
    rig.core->stagingTexture()->GetDesc(&staging);
    rig.core->decoderTexture()->GetDesc(&array);
    EXPECT_EQ(staging.Usage, gpu::D3D11_USAGE_STAGING);
    EXPECT_EQ(staging.CPUAccessFlags, uint32_t(gpu::D3D11_CPU_ACCESS_READ));
    EXPECT_EQ(staging.ArraySize, 1u);
    EXPECT_EQ(staging.Format, gpu::DXGI_FORMAT_NV12);
    EXPECT_EQ(array.ArraySize, 20u);
    EXPECT_EQ(array.BindFlags, uint32_t(gpu::D3D11_BIND_DECODER));
    EXPECT_EQ(array.Usage, gpu::D3D11_USAGE_DEFAULT);
    EXPECT_EQ(array.Width, 176u);
    EXPECT_EQ(array.Height, 144u);
    // Views must be made in slice order 0 to 19, so that a surface index is also the slice number;
    // the descriptor test below relies on the two being equal.
    std::vector<UINT> slices;
    for (UINT i = 0; i < 20; ++i) slices.push_back(i);
    EXPECT_EQ(rig.device.viewSlices, slices);
    EXPECT_EQ(rig.device.decodersMade, 1);
    // The same size keeps targets and decoder; a new size re-makes both.
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    EXPECT_EQ(rig.device.viewsMade, 20);
    // surfacesMade counts whole sets of targets here, not slices: 1 after the first size and 2
    // after the second, while viewsMade goes from 20 to 40.
    EXPECT_EQ(rig.core->surfacesMade(), 1);
    ASSERT_EQ(rig.core->StartSequence(Desc(352, 288)), 0);
    EXPECT_EQ(rig.device.viewsMade, 40);
    EXPECT_EQ(rig.device.decodersMade, 2);
    EXPECT_EQ(rig.device.decoderDesc.SampleWidth, 352u);
    EXPECT_EQ(rig.core->surfacesMade(), 2);

    // Failures: each counts an error (the second makes the core unusable).
    {
        gpu::machine_model model = gpu::default_machine_model();
        // The last value limits the fault to one call, so the first texture creation fails. The
        // staging texture is then null, which also shows that the 352 x 288 one was not kept.
        model.faults.push_back({"ID3D11Device::CreateTexture2D", gpu::E_OUTOFMEMORY, false, 1});
        gpu::scoped_machine_model scoped(model);
        EXPECT_EQ(rig.core->StartSequence(Desc(640, 368)), C(0xFBB9FFCE));
        EXPECT_EQ(rig.core->lastPlatformError(), gpu::E_OUTOFMEMORY);
        EXPECT_EQ(rig.core->errorCount, 1);
        EXPECT_EQ(rig.core->stagingTexture(), nullptr);
    }
    // The texture fault is over, so the same size now gets past the textures and fails at the
    // views. The array made in this attempt must not stay behind, hence the null decoderTexture.
    rig.device.script.failures["CreateVideoDecoderOutputView"] = gpu::E_INVALIDARG;
    EXPECT_EQ(rig.core->StartSequence(Desc(640, 368)), C(0xFB9EFFCE));
    EXPECT_EQ(rig.core->errorCount, 2);
    EXPECT_EQ(rig.core->IsUsable(), 0);
    EXPECT_EQ(rig.core->decoderTexture(), nullptr);

    // An exception while targets are made marks the core broken.
    Rig thrown;
    ASSERT_EQ(thrown.Settle(32, &found), 0);
    // One exception is enough to make the core unusable, where returned errors take two.
    thrown.device.script.throws = {"CreateVideoDecoderOutputView"};
    EXPECT_EQ(thrown.core->StartSequence(Desc(176, 144)), C(0xFB53FFCA));
    EXPECT_EQ(thrown.core->IsUsable(), 0);
}

// Runs a stream's access units through the core; returns each unit's code
// and, for copy-back pictures, the I420 md5; for handed-out ones, the
// descriptor.
struct Unit {
    int32_t code = 0;
    int32_t deviceError = 0;
    bool picture = false;
    // Stays -1 when the unit gave no picture.
    int32_t surface = -1;
    int32_t format = 0;
    int32_t stride = 0;
    // Left empty for pictures handed out as slices, which have no planes to read.
    std::string md5;
    // A copy, because the core may fill the same descriptor again for the next picture.
    ns_codec::rvcHwSurfaceDesc handed;
};

// StartSequence must have succeeded before this is called. The result has one entry for each
// access unit, failed ones included, so callers can match entries to units by index.
std::vector<Unit> Decode(rvcCWinHwDecodeCore* core, const Bytes& stream, int32_t w, int32_t h) {
    std::vector<Unit> out;
    const auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
    for (const auto& au : ns_avc::rvcGroupAccessUnits(units)) {
        ns_avc::rvcCNalDescSet set(au);
        Unit u;
        ns_util::rvcVppPicDesc* pic = nullptr;
        u.code = core->Decode(nullptr, set.descs(), set.count(), &pic, &u.deviceError);
        if (pic) {
            u.picture = true;
            // Read straight after Decode, before the next unit can move the translator on to
            // another surface.
            u.surface = core->codec()->GetSurfaceIndex();
            u.format = pic->format;
            u.stride = pic->stride[0];
            ns_codec::rvcHwSurfaceDesc* d = nullptr;
            // The picture's extension block carries the descriptor's address at byte 48. It is
            // copied out as bytes, and followed only when the format says that the picture stayed
            // on the GPU.
            std::memcpy(&d, static_cast<uint8_t*>(pic->ext) + 48, sizeof(void*));
            if (pic->format == ns_codec::kVideoFmtGpuI420 && d) u.handed = *d;
            if (pic->plane[0]) {
                Bytes y, cb, cr;
                // Copies w bytes from each row and drops the padding: with a stride of 192 and a
                // width of 176, 16 bytes a row are left out.
                for (int32_t r = 0; r < h; ++r)
                    y.insert(y.end(), pic->plane[0] + r * pic->stride[0], pic->plane[0] + r * pic->stride[0] + w);
                for (int32_t r = 0; r < h / 2; ++r)
                    for (int32_t x = 0; x < w / 2; ++x) {
                        // NV12 keeps Cb and Cr in alternate bytes, Cb first. For 176 x 144 this
                        // gives two planes of 88 x 72, or 6336 bytes each, the layout that
                        // ffmpeg's I420 sums are taken over.
                        cb.push_back(pic->plane[1][r * pic->stride[1] + 2 * x]);
                        cr.push_back(pic->plane[1][r * pic->stride[1] + 2 * x + 1]);
                    }
                ns_util::rvcVppPicDesc i420;
                i420.plane[0] = y.data();
                i420.plane[1] = cb.data();
                i420.plane[2] = cr.data();
                i420.stride[0] = w;
                i420.stride[1] = i420.stride[2] = w / 2;
                i420.width = i420.cropWidth = w;
                i420.height = i420.cropHeight = h;
                u.md5 = dec_test::PictureMd5(i420);
            }
        }
        // A unit is closed only if it decoded. By now the pixels have been hashed and the
        // descriptor copied, so nothing reads pic after this point.
        if (u.code == 0) core->EndUnit();
        out.push_back(std::move(u));
    }
    return out;
}

// The same stream through DXVA2 and Direct3D 11: the device gets the same
// four buffers for every picture, and the Direct3D 11 copy-back pictures
// equal ffmpeg's decode (CAVLC with several slices, CABAC with weights).
TEST(D3d11HwDecodeCore, BuffersEqualDxva2AndPicturesEqualFfmpeg) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-cabac", "--ref", "3", "--weightp", "0", "--slices", "2"},
          std::vector<std::string>{"--ref", "2", "--weightp", "1", "--keyint", "4"}}) {
        SCOPED_TRACE(args[0]);
        std::string err;
        const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25,fade=in:0:8", 10, args, &err);
        ASSERT_FALSE(stream.empty()) << err;
        const std::vector<std::string> expect = dec_test::FfmpegFrameMd5(stream, &err);
        ASSERT_EQ(expect.size(), 10u) << err;

        VideoContextScript script;
        // The buffers sent to the device carry no parameter sets as a bitstream, so the fake's
        // libavcodec decoder has to be given those of the stream separately. This must be done
        // before the rig is built, since the rig takes the script over in its constructor.
        script.libavcodecParameterSets = hw_test::LibavcodecParameterSets(stream);
        Rig d11({}, script);
        int32_t found = 0;
        ASSERT_EQ(d11.Settle(32, &found), 0);
        ASSERT_EQ(found, 32);
        ASSERT_EQ(d11.core->StartSequence(Desc(176, 144)), 0);
        // Without this the pictures would be handed out as slices, and there would be no md5 to
        // compare.
        d11.core->SetCopyOut(1);
        const std::vector<Unit> units = Decode(d11.core.get(), stream, 176, 144);

        // The DXVA2 run is there for the buffers its fake device records. That fake has no
        // parameter sets for a real decode, so its pictures are not compared.
        Rig d9;
        ASSERT_EQ(d9.Settle(16, &found), 0);
        ASSERT_EQ(d9.core->StartSequence(Desc(176, 144)), 0);
        d9.core->SetCopyOut(1);
        const std::vector<Unit> reference = Decode(d9.core.get(), stream, 176, 144);

        std::vector<std::string> got;
        for (const Unit& u : units) {
            ASSERT_EQ(u.code, 0);
            // A unit without a picture is passed over here; a missing picture still shows, because
            // got is compared as a whole with ffmpeg's ten sums.
            if (!u.picture) continue;
            EXPECT_EQ(u.format, ns_codec::kVideoFmtNv12);
            EXPECT_EQ(u.stride, 192);  // the staging texture's pitch, copied as one block
            got.push_back(u.md5);
        }
        EXPECT_EQ(got, expect);
        const auto& frames = d11.context.frames;
        const auto& frames9 = d9.service.decoder()->frames;
        ASSERT_EQ(frames.size(), 10u);
        ASSERT_EQ(frames9.size(), 10u);
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(frames[i].decoded);
            EXPECT_TRUE(frames[i].ended);
            EXPECT_EQ(frames[i].surface, frames9[i].surface);
            // Picture parameters are 0, the scaling matrices 4, the bitstream 6 and slice control
            // 5. Both APIs use the same numbers, so the contents can be compared directly.
            for (UINT type : {0u, 4u, 6u, 5u}) EXPECT_EQ(frames[i].buffers.at(type), frames9[i].buffers.at(type)) << type;
            ASSERT_EQ(frames[i].descs.size(), 4u);
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(frames[i].descs[k].CompressedBufferType, frames9[i].descs[k].CompressedBufferType);
                EXPECT_EQ(frames[i].descs[k].DataSize, frames9[i].descs[k].DataSize);
                // 176 x 144 is 11 x 9 macroblocks, which makes 99. The count covers the whole
                // picture and is the same in all four descriptors.
                EXPECT_EQ(frames[i].descs[k].NumMBsInBuffer, 99u);
            }
        }
    }
}

// Pictures left in the array: the descriptor names the texture and the
// slice holding the picture; the wait for the device polls the event query.
TEST(D3d11HwDecodeCore, SlicesHandedOutAndGpuIdle) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 4, {"--no-cabac", "--ref", "2"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    Rig rig;
    int32_t found = 0;
    ASSERT_EQ(rig.Settle(32, &found), 0);
    ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
    // This hook serves the core's own wait for the device. The translator has a separate one for
    // its retries, set through codec() in the submission test.
    rig.core->SetSleep(CountSleep);
    const std::vector<Unit> units = Decode(rig.core.get(), stream, 176, 144);
    ASSERT_EQ(units.size(), 4u);
    gpu::ID3D11Device* device = rig.core->d3d11Device();
    gpu::ID3D11DeviceContext* context = nullptr;
    // This call adds a reference, which is given back after the picture has been read.
    device->GetImmediateContext(&context);
    gpu::D3D11_TEXTURE2D_DESC desc;
    // The decoder array has default usage and cannot be mapped. Reusing the staging texture's
    // description gives a CPU-readable texture of the same size and format, without touching the
    // one the core uses.
    rig.core->stagingTexture()->GetDesc(&desc);
    gpu::ID3D11Texture2D* probe = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &probe), gpu::S_OK);
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        const Unit& u = units[i];
        ASSERT_EQ(u.code, 0);
        ASSERT_TRUE(u.picture);
        EXPECT_EQ(u.format, ns_codec::kVideoFmtGpuI420);
        EXPECT_EQ(u.handed.api, 32);
        EXPECT_EQ(u.handed.format, 2048);
        EXPECT_EQ(u.handed.width, 176);
        EXPECT_EQ(u.handed.crop[2], 176);
        EXPECT_EQ(u.handed.texture, rig.core->decoderTexture());
        // The texture is the same for all pictures, so the slice number is what tells them apart.
        EXPECT_EQ(u.handed.arraySlice, u.surface);
        EXPECT_EQ(u.handed.d3d11Device, device);
        EXPECT_EQ(u.handed.d3d11Context, context);
        EXPECT_NE(u.handed.d3d11Query, nullptr);
        EXPECT_EQ(u.handed.surface, nullptr);
        EXPECT_EQ(rig.context.frames[i].surface, u.surface);
    }
    // The last picture's slice holds what the device wrote for it.
    context->CopySubresourceRegion(probe, 0, 0, 0, 0, rig.core->decoderTexture(), UINT(units.back().surface), nullptr);
    gpu::D3D11_MAPPED_SUBRESOURCE mapped;
    ASSERT_EQ(context->Map(probe, 0, gpu::D3D11_MAP_READ, 0, &mapped), gpu::S_OK);
    Bytes expect(176 * 144 * 3 / 2), got;
    // The 4 stands for the fourth and last picture. Only that one is checked, since the slice of
    // an earlier picture may have been written again.
    hw_test::FramePattern(expect.data(), expect.size(), 4);
    // 144 luma rows and 72 chroma rows make 216. Rows are read at the mapped pitch, which may be
    // wider than the 176 bytes kept.
    for (UINT y = 0; y < 144 * 3 / 2; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(mapped.pData) + y * mapped.RowPitch;
        got.insert(got.end(), row, row + 176);
    }
    context->Unmap(probe, 0);
    EXPECT_EQ(got, expect);
    probe->Release();
    context->Release();

    struct Wait {
        int count;  // GetData answers S_FALSE this many times (-1 always)
        int32_t code;
        int32_t sleeps;
    };
    // The wait polls at most 100 times and sleeps after each busy answer. With 99 busy answers the
    // hundredth poll succeeds after 99 sleeps; with 100 it gives up after 100 sleeps, returns the
    // code and counts one error.
    for (const Wait& w : {Wait{0, 0, 0}, Wait{99, 0, 99}, Wait{100, C(0xF96FFBCC), 100}}) {
        SCOPED_TRACE(w.count);
        gpu::machine_model model = gpu::default_machine_model();
        if (w.count) model.faults.push_back({"ID3D11DeviceContext::GetData", gpu::S_FALSE, false, w.count});
        gpu::scoped_machine_model scoped(model);
        g_sleeps = 0;
        // Taken anew for each case, because the rig is shared and its error count carries on.
        const int32_t errors = rig.core->errorCount;
        EXPECT_EQ(rig.core->WaitGpuIdle(), w.code);
        EXPECT_EQ(g_sleeps.load(), w.sleeps);
        EXPECT_EQ(rig.core->errorCount, errors + (w.code ? 1 : 0));
    }
}

// Sends a single picture through a device that fails at one chosen step, and checks that a frame
// which was begun is also ended. The exception row differs: there is no end call, and the core
// becomes unusable.
TEST(D3d11HwDecodeCore, SubmissionRows) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 1, {"--no-cabac"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    struct Case {
        const char* name;
        void (*script)(VideoContextScript&);
        int32_t code;
        int32_t begins;
        // 0 where no frame was ever begun or an exception cut the submission short, and 2 where
        // the first end call failed and a second one is made.
        int32_t ends;
        int32_t usable;
    };
    // A pending begin is tried five times in all. Four pending answers still succeed on the fifth
    // try; five use up the tries, and since no frame is open there is nothing to end.
    const Case cases[] = {
        {"pending_four", [](VideoContextScript& s) { s.pendingBegins = 4; }, 0, 5, 1, 1},
        {"pending_five", [](VideoContextScript& s) { s.pendingBegins = 5; }, C(0xfaaeffce), 5, 0, 1},
        {"buffer_short", [](VideoContextScript& s) { s.bufferSizes[6] = 64; }, C(0xfb17ffed), 1, 1, 1},
        {"release_slices_fails", [](VideoContextScript& s) { s.failures["ReleaseDecoderBuffer:5"] = gpu::E_FAIL; },
         C(0xfa70ffce), 1, 1, 1},
        {"submit_fails", [](VideoContextScript& s) { s.failures["SubmitDecoderBuffers"] = gpu::hr(0x887A0005); },
         C(0xfa6bffce), 1, 1, 1},
        {"end_fails", [](VideoContextScript& s) { s.failures["DecoderEndFrame"] = gpu::E_FAIL; }, C(0xfa69ffce), 1, 2,
         1},
        {"submit_throws", [](VideoContextScript& s) { s.throws = {"SubmitDecoderBuffers"}; }, C(0xF902FFCA), 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoContextScript script;
        c.script(script);
        Rig rig({}, script);
        int32_t found = 0;
        ASSERT_EQ(rig.Settle(32, &found), 0);
        ASSERT_EQ(rig.core->StartSequence(Desc(176, 144)), 0);
        rig.core->SetCopyOut(1);
        g_sleeps = 0;
        rig.core->codec()->SetSleep(CountSleep);
        const std::vector<Unit> units = Decode(rig.core.get(), stream, 176, 144);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].code, c.code);
        EXPECT_EQ(units[0].picture, c.code == 0);
        EXPECT_EQ(rig.context.beginCalls, c.begins);
        EXPECT_EQ(rig.context.endCalls, c.ends);
        // The translator sleeps between tries but not after the last: five begins make four
        // sleeps, and a single begin makes none.
        EXPECT_EQ(g_sleeps.load(), c.begins - 1);
        EXPECT_EQ(rig.core->IsUsable(), c.usable);
        // A returned error counts as one failed submission and leaves the core usable. An
        // exception is not counted here, as it has already made the core unusable.
        EXPECT_EQ(rig.core->codec()->submitFailures, c.code == 0 || c.usable == 0 ? 0 : 1);
        if (std::string(c.name) == "submit_fails") {
            EXPECT_EQ(units[0].deviceError, gpu::hr(0x887A0005));
        }
    }
}

}  // namespace
