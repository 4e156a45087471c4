// libFuzzer target for the DXVA2 H.264 structure builder: a DXVA2 decode
// core on the scripted fake video device takes a byte stream cut into access
// units; the first two bytes choose the decoder size (16-sample steps up to
// 1280x720) and the copy-back switch, the third byte how many times BeginFrame
// answers "pending" and which buffer is handed out short. The builder fills
// picture parameters, Qmatrix, slice entries and the bitstream buffer for
// whatever the parser accepts; nothing may be written outside a buffer. Built
// and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/hwdec/hw_decode_core.h"
#include "tests/codec/hwdec/fake_video_device_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    hw_test::ServiceScript script;
    script.decoder.pendingBegins = data[2] & 7;
    static const compat::gpu::UINT kTypes[4] = {compat::gpu::DXVA2_PictureParametersBufferType,
                                   compat::gpu::DXVA2_InverseQuantizationMatrixBufferType,
                                   compat::gpu::DXVA2_SliceControlBufferType,
                                   compat::gpu::DXVA2_BitStreamDateBufferType};
    if (data[2] & 8) script.decoder.bufferSizes[kTypes[(data[2] >> 4) & 3]] = compat::gpu::UINT(data[3]) * 8;
    hw_test::FakeService service(script);
    hw_test::FakePlatform platform(&service);
    {
        ns_codec::rvcCWinHwDecodeCore core(0, &platform, ns_codec::rvcHwCoreCaps{});
        core.SetWorkerWait(60000);
        if (core.Open() != 0) return 0;
        int32_t api = 0;
        if (core.CheckApi(16, &api) != 0) return 0;
        ns_codec::rvcHwStreamDesc desc;
        desc.width = 16 * (1 + data[0] % 80);
        desc.height = 16 * (1 + (data[1] & 0x7F) % 45);
        desc.crop[2] = desc.width;
        desc.crop[3] = desc.height;
        if (core.StartSequence(desc) != 0) return 0;
        core.SetCopyOut(data[1] >> 7);
        const auto units = ns_avc::rvcSplitAnnexB(data + 4, size - 4);
        for (const auto& au : ns_avc::rvcGroupAccessUnits(units)) {
            ns_avc::rvcCNalDescSet set(au);
            ns_util::rvcVppPicDesc* picture = nullptr;
            int32_t device_error = 0;
            core.Decode(nullptr, set.descs(), set.count(), &picture, &device_error);
            core.EndUnit();
            if (!core.IsUsable()) break;
        }
    }
    return 0;
}
