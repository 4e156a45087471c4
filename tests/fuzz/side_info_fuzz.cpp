// libFuzzer target for the side-information parsers: the input as an SEI NAL
// unit through the SEI framing (video-assist and picture-ROI records), as a
// bare ROI payload of the size its first byte gives, and as an access unit
// for the bits-info scan. Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/sideinfo/side_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Exact-size heap copies, so that a read past the input is a sanitizer report.
    std::vector<uint8_t> bytes(data, data + size);
    std::unique_ptr<ns_base::rvcCPacketUnitExtParser> parser(ns_base::rvcCPacketUnitExtParser::Create());
    if (!parser) return 0;
    {
        ns_avc::rvcCBsReader reader;
        reader.Attach(bytes.data(), int32_t(bytes.size()));
        reader.ReadBits(8);  // the NAL header byte
        parser->ParseSeiPayload(&reader);
        parser->roi()->TakeRegionInfo();
    }
    {
        ns_avc::rvcCBsReader reader;
        reader.Attach(bytes.data() + 1, int32_t(bytes.size() - 1));
        parser->roi()->payloadSize = int32_t(bytes[0]) + 4;
        parser->roi()->Parse(&reader);
        if (ns_base::rvcRoiMaskInfo* m = parser->roi()->TakeMaskInfo()) {
            if (m->gridWidth > 0 && m->gridHeight > 0 && m->mask) {
                volatile uint8_t sink = m->mask[size_t(m->gridWidth) * size_t(m->gridHeight) - 1];
                (void)sink;
            }
        }
    }
    ns_base::rvcCBitsInfoExt record;
    ns_base::rvcScanBitsInfo(&record, bytes.data(), int32_t(bytes.size()));
    return 0;
}
