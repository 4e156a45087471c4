// libFuzzer target for the text-block decoder: the first byte chooses CAVLC
// or CABAC and the left / top text flags, the next bytes fill the previous
// records (palette sizes, colours, line masks), the rest is the coded data of
// the three planes, decoded from an exact-size heap copy into a picture with
// a border (a read past the data or a write past the block is a sanitizer
// report). Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/avc/cabac_decoder.h"
#include "codec/avc/text_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint8_t flags = data[0];
    ns_avc::rvcTextPlaneRecord prev[3];
    for (int p = 0; p < 3; ++p) {
        prev[p].paletteSize = data[1 + p] % 4 == 0 ? 0 : data[1 + p] + (data[1 + p] == 255 ? 1 : 0);
        prev[p].lineMode = data[4] % 3;
        prev[p].lineMask = static_cast<uint16_t>(data[5] | data[6] << 8);
        prev[p].lineColourCount = static_cast<uint8_t>(data[7] % 17);
        for (int i = 0; i < 256; ++i) prev[p].palette[i] = static_cast<uint8_t>(i * 37 + p);
        for (int i = 0; i < 16; ++i) prev[p].lineColours[i] = static_cast<uint8_t>(i * 11);
    }
    const size_t len = size - 8;
    auto heap = std::make_unique<uint8_t[]>(len ? len : 1);
    std::copy(data + 8, data + size, heap.get());
    ns_avc::rvcCBsReader reader(heap.get(), static_cast<int32_t>(len), nullptr);
    ns_avc::rvcCCabacDecEngine engine;
    engine.SetReader(&reader);
    ns_util::rvcResult res = 0;
    ns_avc::rvcCDecTextParseReconCavlc cavlc(&reader);
    ns_avc::rvcCDecTextParseReconCabac cabac(1, &engine, &res);
    const bool useCabac = flags & 1;
    if (useCabac) engine.InitEngine();
    ns_avc::rvcCDecTextParseRecon& d = useCabac ? static_cast<ns_avc::rvcCDecTextParseRecon&>(cabac) : cavlc;
    constexpr int kStride = 32;
    d.lumaStride = kStride;
    d.leftIsText = (flags >> 1) & 1;
    d.topIsText = (flags >> 2) & 1;
    // Luma 16x16 and chroma 8x8 blocks with one row and column of border.
    std::vector<uint8_t> luma(size_t(kStride) * 18, 128), cb(size_t(kStride / 2) * 10, 64), cr(cb);
    ns_avc::rvcTextPlaneRecord cur[3];
    uint8_t* dst[3] = {luma.data() + kStride + 1, cb.data() + kStride / 2 + 1, cr.data() + kStride / 2 + 1};
    for (int p = 0; p < 3; ++p) {
        if (d.DecodePlane(&cur[p], &prev[p], dst[p], p) != 0) break;
        if (cur[p].paletteSize > 256 || cur[p].lineColourCount > 16) std::abort();
    }
    return 0;
}
