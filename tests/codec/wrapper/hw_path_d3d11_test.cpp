// The decoder wrapper's hardware path on Direct3D 11 video: the process pool
// over cores that settle on API 32 (the software Direct3D 11 device with the
// fake video device, which decodes with libavcodec into the texture array's
// slices). A picture handed over names the array and the slice that holds
// it (its contents equal ffmpeg's decode of the unit); Control 0x7000000C
// waits on the core's event query and returns the core, and a device that
// stays busy through the wait counts an error on the core.
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "codec/avc/wrapper/hw_pool_dxva_core.h"
#include "compat/gpu/machine_model.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/fake_d3d11_video_support.h"
#include "tests/codec/wrapper/hw_platform_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCHwDecManager;
using ns_util::rvcResult;
namespace gpu = compat::gpu;

// The picture in a slice of the array, read through the descriptor's own
// device and context, as I420 MD5 over the crop.
std::string SliceMd5(const ns_codec::rvcHwSurfaceDesc& d) {
    gpu::D3D11_TEXTURE2D_DESC desc;
    d.texture->GetDesc(&desc);
    desc.ArraySize = 1;
    desc.Usage = gpu::D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = gpu::D3D11_CPU_ACCESS_READ;
    gpu::ID3D11Texture2D* probe = nullptr;
    if (d.d3d11Device->CreateTexture2D(&desc, nullptr, &probe) != gpu::S_OK) return "no staging texture";
    d.d3d11Context->CopySubresourceRegion(probe, 0, 0, 0, 0, d.texture, gpu::UINT(d.arraySlice), nullptr);
    gpu::D3D11_MAPPED_SUBRESOURCE m;
    if (d.d3d11Context->Map(probe, 0, gpu::D3D11_MAP_READ, 0, &m) != gpu::S_OK) {
        probe->Release();
        return "no map";
    }
    const int w = d.crop[2], h = d.crop[3];
    std::vector<uint8_t> y, u, v;
    const auto* base = static_cast<const uint8_t*>(m.pData);
    for (int r = 0; r < h; ++r) y.insert(y.end(), base + r * m.RowPitch, base + r * m.RowPitch + w);
    const uint8_t* uv = base + size_t(d.height) * m.RowPitch;
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x < w / 2; ++x) {
            u.push_back(uv[r * m.RowPitch + 2 * x]);
            v.push_back(uv[r * m.RowPitch + 2 * x + 1]);
        }
    d.d3d11Context->Unmap(probe, 0);
    probe->Release();
    ns_util::rvcVppPicDesc i420;
    i420.plane[0] = y.data();
    i420.plane[1] = u.data();
    i420.plane[2] = v.data();
    i420.stride[0] = w;
    i420.stride[1] = i420.stride[2] = w / 2;
    i420.width = i420.cropWidth = w;
    i420.height = i420.cropHeight = h;
    return dec_test::PictureMd5(i420);
}

TEST(HwPathD3d11, SlicesHandedOverAndReleasedAfterTheWait) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const std::vector<uint8_t> stream =
        dec_test::MakeStream("testsrc2=size=640x360:rate=25", 4, {"--no-cabac", "--keyint", "4"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(stream, &err);
    ASSERT_EQ(expected.size(), 4u) << err;

    hw_test::VideoContextScript script;
    script.libavcodecParameterSets = hw_test::LibavcodecParameterSets(stream);
    hw_test::FakeVideoDevice device{hw_test::VideoDeviceScript{}};
    hw_test::FakeVideoContext context{script};
    hw_test::FakeBothPlatform video(nullptr, &device, &context);
    // No worker time-out on a loaded machine; no waiting in the cores' sleeps.
    wrap_test::DxvaTestPlatform platform(&video, {120000, true});
    rvcCHwDecManager::Instance().SetPlatform(&platform);
    {
        wrap_test::HeapBuffers buffers;
        wrap_test::TextSink sink;
        auto decoder = wrap_test::OpenDecoder(0, &buffers, 0, &sink);
        ASSERT_NE(decoder, nullptr);
        ns_util::rvcDecodeSettings settings;
        settings.connect_mode = 0x400;
        settings.postproc_level = 2;
        settings.codec_mode = ns_util::CODEC_MODE_HARDWARE;
        settings.hw_mode = int32_t(0x80000020u);  // Direct3D 11, surfaces on any adapter
        ASSERT_EQ(decoder->SetParam(7, &settings), 0);
        const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
        ASSERT_EQ(units.size(), 4u);
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE(i);
            ns_util::rvcVppPicDesc out;
            ns_util::rvcDecodedSideInfo side;
            out.format = ns_util::VIDEOFMT_I420;
            out.ext = &side;
            out.extSize = sizeof(side);
            ASSERT_EQ(wrap_test::DecodeBytes(decoder.get(), wrap_test::Join(units[i], false, 0), &out), 0);
            EXPECT_EQ(out.format, ns_codec::kVideoFmtGpuI420);
            EXPECT_EQ(out.plane[0], nullptr);
            auto* d = reinterpret_cast<ns_codec::rvcHwSurfaceDesc*>(uintptr_t(side.surface_ref));
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->api, 32);
            EXPECT_EQ(d->format, 2048);
            EXPECT_EQ(d->width, 640);
            EXPECT_EQ(d->crop[3], 360);
            ASSERT_NE(d->texture, nullptr);
            EXPECT_EQ(d->surface, nullptr);
            EXPECT_EQ(d->arraySlice, context.frames.back().surface);
            EXPECT_EQ(SliceMd5(*d), expected[i]);
            if (i < 2) {
                EXPECT_EQ(decoder->Control(ns_codec::wctl::release_hw_picture, nullptr, nullptr), 0);
                continue;
            }
            // A device still busy after the wait's 100 polls: an error on the
            // core (the second makes it unusable); the core goes back all the same.
            gpu::machine_model model = gpu::default_machine_model();
            model.faults.push_back({"ID3D11DeviceContext::GetData", gpu::S_FALSE});
            gpu::scoped_machine_model busy(model);
            ns_codec::rvcCWinHwDecodeCore* lent = nullptr;
            for (auto* c : platform.cores)
                if (c->decoderTexture() == d->texture) lent = c;
            ASSERT_NE(lent, nullptr);
            const int32_t errors = lent->errorCount;
            EXPECT_EQ(decoder->Control(ns_codec::wctl::release_hw_picture, nullptr, nullptr), 0);
            EXPECT_EQ(lent->errorCount, errors + 1);
            EXPECT_EQ(lent->IsUsable(), i == 2 ? 1 : 0);
        }
        EXPECT_EQ(context.frames.size(), 4u);
    }
    rvcCHwDecManager::Instance().SetPlatform(ns_codec::rvcProductionHwPlatform());
}

}  // namespace
