// libFuzzer target for the side-information SEI parsers: the input is one SEI
// NAL unit (header byte first, emulation prevention removed) handed to the
// message framing from an exact-size heap copy, so any read past its end is a
// sanitizer report; the same bytes are scanned as an Annex B access unit for
// the bits-info record. The parser is kept across inputs' units so that a
// mask that grows or shrinks reuses its buffer. Built and run by scripts/fuzz;
// not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codec/avc/decoder/side_info_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ns_base::rvcCPacketUnitExtParser* parser = ns_base::rvcCPacketUnitExtParser::Create();
    if (!parser) std::abort();
    // Up to three units, cut at 0xA5 0x5A markers, through one parser.
    size_t start = 0;
    for (int unit = 0; unit < 3 && start <= size; ++unit) {
        size_t end = start;
        while (end + 1 < size && !(data[end] == 0xA5 && data[end + 1] == 0x5A)) ++end;
        if (end + 1 >= size) end = size;
        const size_t n = end - start;
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        for (size_t i = 0; i < n; ++i) copy[i] = data[start + i];
        ns_avc::rvcCBsReader reader(copy.get(), int32_t(n), nullptr);
        reader.ReadBits(8);
        parser->ParseSeiPayload(&reader);
        ns_base::rvcCPicRoiInfoExtParser* roi = parser->picRoi();
        if (roi->regionCount > ns_base::rvcCPicRoiInfoExt::kMaxRegions) std::abort();
        if (const ns_base::rvcRoiMaskInfo* m = roi->TakeRegionInfo()) {
            if (m->cellWidth > 0) {
                // A coded mask: every cell was written with a value of its kind.
                const int64_t cells = int64_t(m->gridWidth) * m->gridHeight;
                for (int64_t i = 0; i < cells; ++i)
                    if (m->mask[i] > (m->maskKind ? 3 : 1)) std::abort();
            }
        }
        start = end + 2;
    }
    ns_base::rvcCBitsInfoExt record;
    std::unique_ptr<uint8_t[]> whole(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i) whole[i] = data[i];
    if (ns_base::rvcScanBitsInfo(&record, whole.get(), int64_t(size)) == 1 && record.layerCount > 7) std::abort();
    return 0;
}
