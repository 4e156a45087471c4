// The hardware decoder pool over DXVA2 hardware decode cores on the fake
// video device: the probe opens four cores, the API check settles on DXVA2
// (no Direct3D 11 video here), a lent core decodes an x264 stream through
// submission and copy-back, and the pool's teardown releases the cores.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/wrapper/hw_pool_dxva_core.h"
#include "compat/gpu/machine_model.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/fake_video_device_support.h"
#include "tests/codec/wrapper/hw_platform_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ns_codec::rvcCHwDecManager;
using ns_codec::rvcCPoolDxvaCore;
using ns_codec::rvcHwDecodeRequest;
using ns_codec::rvcIHwPoolCore;
using ns_util::rvcResult;

constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// The software adapter's LUID: the cores' Direct3D 9Ex devices are made on it.
uint64_t AdapterLuid() {
    const compat::gpu::LUID l = compat::gpu::get_machine_model().adapters.at(0).luid;
    return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart;
}

rvcHwDecodeRequest Request(uint32_t mode) {
    rvcHwDecodeRequest r;
    r.width = 1280;
    r.height = 720;
    r.sequence_start = 1;
    r.mode = mode;
    r.adapter_luid = AdapterLuid();
    return r;
}

TEST(HwPoolDxva, LentCoreDecodes) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const std::vector<uint8_t> stream = dec_test::MakeStream("testsrc2=size=1280x720:rate=25", 3,
                                                             {"--no-cabac", "--weightp", "0", "--preset", "ultrafast"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    hw_test::FakeService service({});
    hw_test::FakePlatform video(&service);
    wrap_test::DxvaTestPlatform platform(&video);
    {
        rvcCHwDecManager pool(&platform);
        ASSERT_EQ(pool.StartProbe(), 0);
        EXPECT_EQ(platform.created(), 4);
        int wrapper = 0;
        ASSERT_EQ(pool.RegisterWrapper(&wrapper), 0);
        rvcIHwPoolCore* lent = nullptr;
        // DXVA2 asked: the cores settle on it.
        ASSERT_EQ(pool.AcquireCore(&wrapper, Request(0x10 | 1), &lent), 0);
        ASSERT_NE(lent, nullptr);
        EXPECT_EQ(pool.api_check_state(), 1);
        EXPECT_EQ(lent->AdapterLuid(), AdapterLuid());
        ns_codec::rvcCWinHwDecodeCore* core = static_cast<rvcCPoolDxvaCore*>(lent)->core();
        EXPECT_EQ(core->apiInUse(), 16);
        core->SetWorkerWait(120000);  // no time-out on a loaded machine

        ns_codec::rvcHwStreamDesc desc;
        desc.width = 1280;
        desc.height = 720;
        desc.crop[2] = 1280;
        desc.crop[3] = 720;
        ASSERT_EQ(core->StartSequence(desc), 0);
        core->SetCopyOut(1);
        int pictures = 0;
        const auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
        for (const auto& au : ns_avc::rvcGroupAccessUnits(units)) {
            ns_avc::rvcCNalDescSet set(au);
            ns_util::rvcVppPicDesc* pic = nullptr;
            int32_t device_error = 0;
            ASSERT_EQ(core->Decode(nullptr, set.descs(), set.count(), &pic, &device_error), 0);
            if (pic) {
                ++pictures;
                EXPECT_EQ(pic->format, ns_codec::kVideoFmtNv12);
                EXPECT_EQ(pic->stride[0], 1280);
                EXPECT_EQ(pic->cropWidth, 1280);
            }
            EXPECT_EQ(core->EndUnit(), 0);
        }
        EXPECT_EQ(pictures, 3);
        ASSERT_EQ(service.decoder()->frames.size(), 3u);
        for (const auto& f : service.decoder()->frames) EXPECT_EQ(f.descs.size(), 4u);
        EXPECT_EQ(pool.ReturnCore(&wrapper), 0);
        EXPECT_EQ(pool.UnregisterWrapper(&wrapper), 0);
    }
    // A device that cannot decode H.264: every core fails its check.
    hw_test::ServiceScript none;
    none.deviceGuids.clear();
    hw_test::FakeService empty(none);
    hw_test::FakePlatform video2(&empty);
    wrap_test::DxvaTestPlatform platform2(&video2);
    rvcCHwDecManager pool(&platform2);
    ASSERT_EQ(pool.StartProbe(), 0);
    int wrapper = 0;
    rvcIHwPoolCore* lent = nullptr;
    EXPECT_EQ(pool.AcquireCore(&wrapper, Request(0x10), &lent), C(0xFE13FFF8));
    EXPECT_EQ(lent, nullptr);
    EXPECT_EQ(pool.api_check_state(), 2);
}

}  // namespace
