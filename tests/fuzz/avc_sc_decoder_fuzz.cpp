// libFuzzer target for the screen-content decoder core on whole streams: the
// first byte chooses the thread request (1 or 4), slice input, the IDR wait
// after a failure (which this core ignores) and parse-only mode with its
// parse level (bits 4-5); the rest is
// an Annex B byte stream, cut into access units and fed to one core, each
// picture handed back. Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const bool parseOnly = (flags >> 3) & 1;
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(parseOnly ? 0x21 : 0x01, 0));
    if (!core) return 0;
    ns_avc::rvcDecoderCoreSettings settings;
    settings.threadRequest = (flags & 1) ? 4 : 1;
    settings.sliceInput = (flags >> 1) & 1;
    const bool waitAfterFailure = (flags >> 2) & 1;
    core->SetOutputInfo(&settings);
    if (parseOnly) {
        uint8_t level = (flags >> 4) & 3;
        core->Control(ns_avc::decctl::parse_level, &level, nullptr);
    }
    // An exact-size heap copy, so that a read past the stream is a sanitizer report.
    std::vector<uint8_t> stream(data + 1, data + size);
    auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
    for (const auto& au : ns_avc::rvcGroupAccessUnits(std::move(units))) {
        ns_avc::rvcCNalDescSet set(au);
        ns_util::rvcVppPicDesc frame;
        const ns_util::rvcResult r = core->Decode(set.descs(), set.count(), &frame);
        if (ns_util::rvcFailed(r)) {
            if (waitAfterFailure) {
                int32_t on = 1;
                core->Control(ns_avc::decctl::wait_for_idr, &on, nullptr);
            }
            continue;
        }
        if (frame.plane[0] && !parseOnly) {
            // Touch the corners of the output.
            volatile uint8_t sink = frame.plane[0][0];
            sink = frame.plane[2][(frame.height / 2 - 1) * frame.stride[2] + frame.width / 2 - 1];
            (void)sink;
        }
        core->ReleasePicture();
    }
    return 0;
}
