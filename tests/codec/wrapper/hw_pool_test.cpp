// The hardware decoder pool over fake cores (size classes, five wrappers on
// four cores, recycling, teardown and re-probe, the API check), the GPU
// acceptance rows, and the production pool of this system: no "dxva2", one
// "[hwD-is]" line, codec mode 2 decoded in software like mode 0.
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "codec/avc/wrapper/hw_dec_pool.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCHwDecManager;
using ns_codec::rvcHwDecodeRequest;
using ns_codec::rvcIHwPoolCore;
using ns_util::rvcResult;

// Lets expected codes be written as 32-bit hex patterns and compared in the result type itself.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// A pool core with nothing to decode with. It opens, is available and has the low eight size-class
// bits set, so a refused loan comes from the pool's own rules; only the API check can be made to
// fail.
struct FakeCore : rvcIHwPoolCore {
    explicit FakeCore(int32_t api) : api(api) {}
    rvcResult Open() override { return 0; }
    bool IsAvailable() const override { return true; }
    bool SupportsCodec(uint8_t c) const override { return c == 0; }
    uint8_t GetCodecIndex() const override { return 0; }
    uint32_t GetSizeClassMask() const override { return 255; }
    rvcResult CheckApi(int32_t requested, int32_t* found) override {
        // An api of 0 fails before found is written. Otherwise a request for 16 is answered with
        // 16 and any other request with the core's own api, so 0x20 on a default core gives 32.
        if (api == 0) return C(0xFAD0FFFF);
        *found = requested == 16 ? 16 : api;
        return 0;
    }
    // The same value that Request() puts in adapter_luid, so that requests and cores name one
    // adapter.
    uint64_t AdapterLuid() const override { return 0x55; }
    int32_t api;
};

// Counts the pool's calls and hands out fake cores without keeping a pointer to them. The pool
// holds a raw pointer to the platform, so tests declare the platform first and it is destroyed
// last.
struct FakePlatform : ns_codec::rvcIHwDecodePlatform {
    void OsVersion(int32_t* major, int32_t* build) override {
        *major = 10;
        *build = 19045;
    }
    rvcResult LoadLibraries(ns_codec::rvcHwDecodeCaps* caps) override {
        // Counted before the result is chosen, so a failed load shows up in loads as well.
        ++loads;
        caps->several_display_adapters = several;
        return load_result;
    }
    void UnloadLibraries() override { ++unloads; }
    rvcIHwPoolCore* CreateCore(int32_t) override {
        ++created;
        return new FakeCore(api);
    }
    // The counters run on across probes and are never reset. The api value is copied into a core
    // when it is created, so a test has to set it before the probe.
    int32_t loads = 0, unloads = 0, created = 0, several = 0, api = 32;
    rvcResult load_result = 0;
};

rvcHwDecodeRequest Request(int32_t w, int32_t h, int32_t seq = 1, uint32_t mode = 0x20) {
    rvcHwDecodeRequest r;
    r.width = w;
    r.height = h;
    r.sequence_start = seq;
    r.mode = mode;
    r.adapter_luid = 0x55;
    return r;
}

// Decodes one Annex B unit into an I420 picture; its MD5 is appended when a
// picture came out.
void DecodeInto(ns_util::rvcIDecoder* d, const std::vector<wrap_test::Nal>& unit, wrap_test::HeapBuffers* buffers,
                std::vector<std::string>* md5) {
    ns_util::rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I420;
    // ASSERT leaves only this helper, not the calling test; a unit that failed then shows as a
    // missing entry when the caller compares the MD5 lists.
    ASSERT_EQ(wrap_test::DecodeBytes(d, wrap_test::Join(unit, false, 0), &out), 0);
    // A null plane means that the unit gave no picture, which is not an error. The buffer is
    // released only after the MD5 has read it.
    if (out.plane[0]) {
        md5->push_back(dec_test::PictureMd5(out));
        buffers->Release(out.plane[0]);
    }
}

TEST(HwPool, SizeClassesAndLimits) {
    struct Row {
        int32_t w, h, cls;
    };
    // Both dimensions count, and the rows sit on the borders: 480x270 is class 1, while 470x300
    // fails on width and 700x269 on height. One line of height separates 641x368 (class 1) from
    // 641x369 (class 2).
    for (const Row& r : {Row{1280, 720, 2}, Row{640, 360, 1}, Row{470, 300, 0}, Row{1000, 200, 0}, Row{960, 540, 2},
                         Row{641, 369, 2}, Row{641, 368, 1}, Row{480, 270, 1}, Row{700, 269, 0}})
        EXPECT_EQ(rvcCHwDecManager::ClassifySize(r.w, r.h), r.cls) << r.w << "x" << r.h;
    FakePlatform platform;
    rvcCHwDecManager pool(&platform);
    ASSERT_EQ(pool.StartProbe(), 0);
    int a = 0;
    ASSERT_EQ(pool.RegisterWrapper(&a), 0);
    struct Lend {
        int32_t w, h;
        bool lent;
    };
    // A size that gets no core is not an error: AcquireCore still returns 0 and leaves the pointer
    // null. Class 0 sizes are declined, and so is 1920x1200, while 1920x1088 is still lent.
    for (const Lend& l : {Lend{1280, 720, true}, Lend{640, 360, true}, Lend{470, 300, false}, Lend{1000, 200, false},
                          Lend{1920, 1200, false}, Lend{1920, 1088, true}}) {
        rvcIHwPoolCore* core = nullptr;
        EXPECT_EQ(pool.AcquireCore(&a, Request(l.w, l.h), &core), 0);
        EXPECT_EQ(core != nullptr, l.lent) << l.w << "x" << l.h;
        // Without this the wrapper would still hold its core, and the next size could be declined
        // for that reason instead of its dimensions.
        pool.ReturnCore(&a);
    }
    // With several display adapters the minimum picture is 1280 x 720.
    FakePlatform two;
    two.several = 1;
    rvcCHwDecManager pool2(&two);
    ASSERT_EQ(pool2.StartProbe(), 0);
    rvcIHwPoolCore* core = nullptr;
    // 960x540 is class 2, so this refusal comes from the adapter rule and not from the size class.
    EXPECT_EQ(pool2.AcquireCore(&a, Request(960, 540), &core), 0);
    EXPECT_EQ(core, nullptr);
    EXPECT_EQ(pool2.AcquireCore(&a, Request(1280, 720), &core), 0);
    EXPECT_NE(core, nullptr);
}

TEST(HwPool, FiveWrappersFourCoresAndRecycling) {
    FakePlatform platform;
    rvcCHwDecManager pool(&platform);
    int64_t clock = 100;
    static int64_t* now = nullptr;
    // The clock callback captures nothing, and such a lambda can use a static local but not clock
    // itself. The test moves time by assigning to clock.
    now = &clock;
    pool.SetClock([] { return *now; });
    ASSERT_EQ(pool.StartProbe(), 0);
    // Only the addresses matter: the pool knows a wrapper by its pointer.
    int w[5];
    rvcIHwPoolCore* cores[5] = {};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(pool.RegisterWrapper(&w[i]), 0);
        ASSERT_EQ(pool.AcquireCore(&w[i], Request(1280, 720), &cores[i]), 0);
    }
    for (int i = 0; i < 4; ++i) EXPECT_NE(cores[i], nullptr) << i;
    // Running out of cores also returns 0 with a null core, so callers must test the pointer as
    // well as the code.
    EXPECT_EQ(cores[4], nullptr);
    // A unit without a sequence start never takes a new core; a lent core is not lent twice.
    rvcIHwPoolCore* again = nullptr;
    EXPECT_EQ(pool.AcquireCore(&w[4], Request(1280, 720, 0), &again), 0);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(pool.AcquireCore(&w[0], Request(1280, 720, 0), &again), 0);
    EXPECT_EQ(again, nullptr);
    // Returning ends the loan but not the tie between wrapper and core: the next request gets the
    // same core back even without a sequence start.
    pool.ReturnCore(&w[0]);
    EXPECT_EQ(pool.AcquireCore(&w[0], Request(1280, 720, 0), &again), 0);
    EXPECT_EQ(again, cores[0]);
    // All four cores are idle from here but still tied to their wrappers, so another wrapper can
    // get one only if it is offered.
    for (int i = 0; i < 4; ++i) pool.ReturnCore(&w[i]);
    // Wrappers 1 and 2 offer their entries (2 first); the fifth takes the oldest offer.
    clock = 200;
    // The argument 0 makes the offer and 1 withdraws it. Wrapper 2 offers at 200 and wrapper 1 at
    // 300; taking cores[2] proves that the offer time decides, since index order would have given
    // cores[1].
    EXPECT_EQ(pool.SetRecycle(&w[2], 0), 0);
    clock = 300;
    EXPECT_EQ(pool.SetRecycle(&w[1], 0), 0);
    EXPECT_EQ(pool.AcquireCore(&w[4], Request(1280, 720), &again), 0);
    EXPECT_EQ(again, cores[2]);
    // Clearing the mark keeps wrapper 1's entry from the next taker.
    EXPECT_EQ(pool.SetRecycle(&w[1], 1), 0);
    int late = 0;
    // Nothing is left to take: wrappers 0 and 3 never offered, wrapper 1 withdrew, and wrapper 2's
    // core now belongs to the fifth. This wrapper was never registered, which AcquireCore does not
    // require.
    EXPECT_EQ(pool.AcquireCore(&late, Request(1280, 720), &again), 0);
    EXPECT_EQ(again, nullptr);
}

TEST(HwPool, TeardownAfterTheLastWrapperAndReprobe) {
    FakePlatform platform;
    rvcCHwDecManager pool(&platform);
    ASSERT_EQ(pool.StartProbe(), 0);
    EXPECT_EQ(pool.StartProbe(), 0);  // once per lifetime
    EXPECT_EQ(platform.loads, 1);
    EXPECT_EQ(platform.created, 4);
    int a = 0, b = 0;
    pool.RegisterWrapper(&a);
    pool.RegisterWrapper(&b);
    pool.UnregisterWrapper(&a);
    // One registered wrapper is enough to keep the probe's result; only the last one to leave
    // resets the state to 0 and allows a new probe.
    EXPECT_EQ(pool.probe_state(), 1);
    pool.UnregisterWrapper(&b);
    EXPECT_EQ(pool.probe_state(), 0);
    EXPECT_GE(platform.unloads, 1);
    ASSERT_EQ(pool.StartProbe(), 0);
    EXPECT_EQ(platform.loads, 2);
    // Four cores from each of the two probes, as the counter is cumulative.
    EXPECT_EQ(platform.created, 8);
    // A failed probe stays failed: state 2, nothing registers, no second probe.
    FakePlatform bad;
    bad.load_result = C(0xFFC6FFF8);
    rvcCHwDecManager failed(&bad);
    EXPECT_EQ(failed.StartProbe(), C(0xFFC6FFF8));
    EXPECT_EQ(failed.probe_state(), 2);
    EXPECT_EQ(failed.RegisterWrapper(&a), C(0xFC5DFFF8));
    EXPECT_EQ(failed.UnregisterWrapper(&a), C(0xFC4DFFF8));
    rvcIHwPoolCore* core = nullptr;
    EXPECT_EQ(failed.AcquireCore(&a, Request(1280, 720), &core), C(0xFDFBFFF8));
    EXPECT_EQ(failed.ReturnCore(&a), C(0xFCBBFFF8));
    // A repeated StartProbe returns 0 even though the pool is in the failed state, so a caller has
    // to read probe_state() to learn whether hardware can be used.
    EXPECT_EQ(failed.StartProbe(), 0);
    EXPECT_EQ(bad.loads, 1);
}

TEST(HwPool, ApiCheck) {
    int a = 0;
    rvcIHwPoolCore* core = nullptr;
    {
        FakePlatform platform;  // the cores settle on Direct3D 11
        rvcCHwDecManager pool(&platform);
        ASSERT_EQ(pool.StartProbe(), 0);
        // Mode 0 names neither an API nor copy-back and is refused with its own code.
        EXPECT_EQ(pool.AcquireCore(&a, Request(1280, 720, 1, 0), &core), C(0xFE20FFFF));
        EXPECT_EQ(pool.AcquireCore(&a, Request(1280, 720, 1, 0x20), &core), 0);
        EXPECT_NE(core, nullptr);
        EXPECT_EQ(pool.api_check_state(), 1);
        // A fake core would answer 16 to this request; it is refused because the pool has already
        // settled on 32.
        EXPECT_EQ(pool.AcquireCore(&a, Request(1280, 720, 1, 0x10), &core), C(0xFE0EFFF8));
        // The core lent above was never returned, so only the result code is checked here, not the
        // pointer.
        EXPECT_EQ(pool.AcquireCore(&a, Request(1280, 720, 1, 1), &core), 0);  // copy-back: Direct3D 11 accepted
    }
    {
        FakePlatform platform;
        // Has to be set before the probe creates the cores. The probe itself still succeeds; the
        // failure appears at the first AcquireCore, and later requests get the same code.
        platform.api = 0;  // every core fails its check
        rvcCHwDecManager pool(&platform);
        ASSERT_EQ(pool.StartProbe(), 0);
        EXPECT_EQ(pool.AcquireCore(&a, Request(1280, 720), &core), C(0xFE13FFF8));
        EXPECT_EQ(pool.api_check_state(), 2);
        EXPECT_EQ(pool.AcquireCore(&a, Request(1280, 720), &core), C(0xFE13FFF8));
    }
}

TEST(HwPoolProbe, GpuAcceptanceRows) {
    struct Row {
        const char* text;
        uint32_t vendor;
        const char* cpu;
        uint32_t signature;
        uint16_t driver[4];
        rvcResult result;
    };
    // CPUID signature layout: the base family is in bits 8 to 11 and the extended family, added
    // when the base is 15, starts at bit 20. The Athlon row's 15 + 1 gives family 0x10.
    const uint32_t zen = (0xF << 8) | (0x8 << 20);  // family 15 + 8 = 0x17
    // The two RX 580 rows differ only in driver version: 14501 in the third part is refused
    // although its fourth part, 18003, is larger than the accepted row's 1004. The Athlon row is
    // refused even with driver 30.
    const Row rows[] = {
        {"Intel(R) HD Graphics 3000", 0x8086, "", 0, {}, C(0xFCE5FFFF)},
        {"Intel(R) HD Graphics 4600", 0x8086, "", 0, {}, 0},
        {"Intel(R) HD Graphics 620", 0x8086, "", 0, {}, 0},
        {"Intel(R) UHD Graphics 630", 0x8086, "", 0, {}, 0},
        {"Intel(R) HD Graphics", 0x8086, "", 0, {}, C(0xFCE5FFFF)},
        {"NVIDIA GeForce GT 430", 0x10DE, "", 0, {}, C(0xFCE5FFFF)},
        {"NVIDIA GeForce GTX 1060", 0x10DE, "", 0, {}, 0},
        {"NVIDIA GeForce MX150", 0x10DE, "", 0, {}, C(0xFCE5FFFF)},
        {"NVIDIA Quadro P2000", 0x10DE, "", 0, {}, 0},
        {"AMD Radeon RX 580", 0x1002, "AMD Ryzen 5", zen, {27, 20, 15003, 1004}, 0},
        {"AMD Radeon RX 580", 0x1002, "AMD Ryzen 5", zen, {27, 20, 14501, 18003}, C(0xFDA2FFFF)},
        {"AMD Radeon R5E", 0x1002, "AMD GX-420CA SOC", 0, {1, 0, 0, 0}, 0},
        {"AMD Radeon HD 6450", 0x1002, "AMD Athlon", (0xF << 8) | (0x1 << 20), {30, 0, 0, 0}, C(0xFDA2FFFF)},
        {"Vantor Software Device", 0x1AF4, "", 0, {}, C(0xFD14FFFF)},
        {"Qualcomm Adreno 690", 0x4D4F4351, "", 0, {}, C(0xFCE5FFFF)},
    };
    for (const Row& row : rows) {
        ns_codec::rvcGpuIdentity gpu;
        gpu.description = row.text;
        gpu.vendor = row.vendor;
        for (int i = 0; i < 4; ++i) gpu.driver[i] = row.driver[i];
        // Fresh for each row, so that no flag set for one adapter carries over to the next.
        ns_codec::rvcHwDecodeCaps caps;
        EXPECT_EQ(ns_codec::rvcCheckGpu(gpu, row.cpu, row.signature, &caps), row.result) << row.text;
    }
    // Iris Xe with an 11th-generation processor: a recent generation.
    ns_codec::rvcGpuIdentity xe;
    xe.description = "Intel(R) Iris(R) Xe Graphics";
    ns_codec::rvcHwDecodeCaps caps;
    EXPECT_EQ(ns_codec::rvcCheckGpu(xe, "11th Gen Intel(R) Core(TM) i7-1165G7", 0, &caps), 0);
    EXPECT_EQ(caps.recent_gpu_generation, 1);
}

// A lent pool core that has no decode core behind it declines the unit:
// the core goes back to the pool at once and the unit is decoded in software.
TEST(HwPoolWrapper, LentCoreWithoutDecodeCoreIsReturned) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=1280x720:rate=25", 2, {"--no-cabac"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    const auto expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), 2u) << err;
    FakePlatform platform;
    // This is the process-wide pool, so the local platform has to be swapped out again before it
    // goes out of scope. The inner block closes the decoder before that happens.
    rvcCHwDecManager& pool = rvcCHwDecManager::Instance();
    pool.SetPlatform(&platform);
    {
        wrap_test::HeapBuffers buffers;
        auto d = wrap_test::OpenDecoder(0, &buffers, 0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(pool.probe_state(), 1);
        ns_util::rvcDecodeSettings s;
        s.connect_mode = 0x400;
        s.postproc_level = 2;
        s.codec_mode = ns_util::CODEC_MODE_HARDWARE;
        // 0x20 matches the fake cores' default api of 32, and 1280x720 is a size the pool lends,
        // so the unit does reach a lent core.
        s.hw_mode = 0x20;
        ASSERT_EQ(d->SetParam(7, &s), 0);
        uint64_t luid = 0x55;  // the fake cores' adapter
        ASSERT_EQ(d->SetParam(19, &luid), 0);
        // The cast comes before the conversion to void because the wrapper object's address, which
        // the pool uses as its key, may differ from that of its interface.
        const void* owner = static_cast<ns_codec::rvcCDecoderWrapper*>(d.get());
        std::vector<std::string> md5;
        for (const auto& unit : units) {
            DecodeInto(d.get(), unit, &buffers, &md5);
            // Not lent any more: the decoder's entry can be lent again.
            rvcIHwPoolCore* core = nullptr;
            // Without a sequence start only the wrapper's own idle core can be lent, so a non-null
            // result proves both that the decoder had taken a core and that it gave it back.
            EXPECT_EQ(pool.AcquireCore(owner, Request(1280, 720, 0), &core), 0);
            EXPECT_NE(core, nullptr);
            // Ends the test's own loan; otherwise the decoder would find its core taken at the
            // next unit.
            pool.ReturnCore(owner);
        }
        EXPECT_EQ(md5, expected);
    }
    pool.SetPlatform(ns_codec::rvcProductionHwPlatform());
}

// The production pool of this system: the probe finds no "dxva2".
TEST(HwProduction, NoHardwareOneLineAndSoftwareOutput) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 4, {"--no-cabac", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    const auto expected = dec_test::FfmpegFrameMd5(stream, &err);
    // Declared outside the loop so that the lines of all three decoders are counted together.
    wrap_test::TextSink sink;
    // Hardware mode comes twice, with a software round between, to show that a later decoder
    // neither repeats the log line nor changes the output.
    for (uint16_t codec_mode : {uint16_t(2), uint16_t(0), uint16_t(2)}) {
        wrap_test::HeapBuffers buffers;
        auto d = wrap_test::OpenDecoder(4, &buffers, 0, &sink);
        ASSERT_NE(d, nullptr);
        // The failed state outlasts each decoder, because a failed pool registers no wrapper whose
        // leaving could reset it.
        EXPECT_EQ(rvcCHwDecManager::Instance().probe_state(), 2);
        ns_util::rvcDecodeSettings s;
        s.connect_mode = codec_mode == 2 ? 0x400 : 2;
        s.codec_mode = codec_mode;
        s.hw_mode = codec_mode == 2 ? 1 : 0;
        ASSERT_EQ(d->SetParam(7, &s), 0);
        std::vector<std::string> md5;
        for (const auto& unit : units) DecodeInto(d.get(), unit, &buffers, &md5);
        EXPECT_EQ(md5, expected) << "codec mode " << codec_mode;
    }
    // One line for the whole (failed) pool lifetime: 0xFFC6FFF8.
    ASSERT_EQ(sink.lines.size(), 1u);
    // The code is logged as a signed decimal: 0xFFC6FFF8 reads -3735560.
    EXPECT_EQ(sink.lines[0], "[hwD-is]=" + std::to_string(int32_t(0xFFC6FFF8)));
}

}  // namespace
