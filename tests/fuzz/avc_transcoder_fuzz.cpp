// libFuzzer target for the screen-content transcoder: the first four bytes
// choose the thread request, the output size (one of eight), the
// sub-picture position and how overlays and key requests are mixed in; the
// rest is an Annex B byte stream cut into access units. After every decode
// call the target may set overlays (their rectangles and kinds taken from
// the stream's bytes, over planes of its own) and requests one output
// access unit. Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/transcoder/sc_transcoder_core.h"

namespace {

constexpr int32_t kSizes[8][2] = {{64, 48}, {96, 64}, {128, 96}, {48, 48}, {66, 34}, {160, 96}, {32, 32}, {80, 160}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t flags = data[0], sizeByte = data[1], posByte = data[2], mix = data[3];
    std::unique_ptr<ns_avc::rvcCScTranscoderCore> core(
        static_cast<ns_avc::rvcCScTranscoderCore*>(ns_avc::rvcCreateTranscoderCore(0x31, 0)));
    if (!core) return 0;
    ns_avc::rvcDecoderCoreSettings settings;
    settings.threadRequest = (flags & 1) ? 4 : 1;
    core->SetOutputInfo(&settings);
    ns_avc::rvcTrcSizeParams sp;
    sp.width = kSizes[sizeByte & 7][0];
    sp.height = kSizes[sizeByte & 7][1];
    sp.dpbFrames = 3 + ((sizeByte >> 3) & 7);
    sp.x = (posByte & 0x80) ? -1 : int32_t(posByte & 0x3F);
    sp.y = (posByte & 0x40) ? -1 : int32_t((posByte >> 2) & 0x0F);
    core->Control(ns_avc::trcctl::output_size, &sp, nullptr);

    // Overlay planes of 64 x 64 samples with alpha.
    std::vector<uint8_t> planes(64 * 64 + 2 * 32 * 32 + 64 * 64, 90);
    std::vector<uint8_t> stream(data + 4, data + size);
    const auto units = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    size_t cursor = 0;
    auto next = [&]() -> uint8_t { return stream.empty() ? 0 : stream[cursor++ % stream.size()]; };
    ns_avc::rvcTrcOutput out;
    ns_avc::rvcTrcRequest request{&out, 0};
    for (const auto& au : units) {
        ns_avc::rvcCNalDescSet set(au);
        ns_util::rvcVppPicDesc frame;
        if (!ns_util::rvcFailed(core->Decode(set.descs(), set.count(), &frame)) && frame.plane[0])
            core->ReleasePicture();
        if (mix & 1) {
            ns_util::rvcVppPicDesc d[2];
            for (auto& e : d) {
                e.plane[0] = planes.data();
                e.plane[1] = planes.data() + 64 * 64;
                e.plane[2] = planes.data() + 64 * 64 + 32 * 32;
                e.ext = (next() & 1) ? planes.data() + 64 * 64 + 2 * 32 * 32 : nullptr;
                e.width = 1 + next() % 64;
                e.height = 1 + next() % 64;
                e.stride[0] = 64;
                e.stride[1] = e.stride[2] = 32;
                e.cropX = int32_t(next() % 12) - 2;
                e.cropY = int32_t(next() % 12) - 2;
                e.cropWidth = next() % 6;
                e.cropHeight = next() % 6;
            }
            ns_avc::rvcTrcOverlayParams op{d, 1 + (next() & 1), next() & 0x107};
            core->Control(ns_avc::trcctl::overlays, &op, nullptr);
        }
        if (mix & 2) {
            ns_avc::rvcTrcOutput* key = &out;
            if ((next() & 15) == 0) core->Control(ns_avc::trcctl::key_picture, &key, nullptr);
        }
        request.key = (mix & 4) ? (next() & 1) : 0;
        if (!ns_util::rvcFailed(core->Control(ns_avc::trcctl::transcode, &request, nullptr)) && out.length > 0) {
            volatile uint8_t sink = out.data[out.length - 1];
            (void)sink;
        }
    }
    return 0;
}
