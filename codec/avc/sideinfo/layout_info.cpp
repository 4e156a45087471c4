/*
 * Writes two information payloads to an encoder bitstream, each a type byte, a size byte, a UUID
 * and its fields, and fills the stream layout for one to three temporal layers. The order and
 * widths of the PutBits calls are the format itself. rvcFillStreamLayout has to run before Write
 * for its layer data to go out.
 */
#include "codec/avc/sideinfo/layout_info.h"

namespace ns_base {

using ns_util::rvcResult;

namespace {

void PutUuid(rvcCEncBitstream* w, const uint8_t (&uuid)[16]) {
    for (uint8_t b : uuid) w->PutBits(8, b);
}

}  // namespace

rvcResult rvcCStreamLayoutExtWriter::Write(rvcCEncBitstream* w) const {
    if (w == nullptr) return kStreamLayoutNullWriter;
    w->PutBits(8, uint32_t(payloadType));
    w->PutBits(8, uint32_t(payloadSize));
    PutUuid(w, kStreamLayoutUuid);
    for (uint8_t b : layerPresence) w->PutBits(8, b);
    w->PutBits(7, uint32_t(reserved7));
    w->PutBits(1, uint32_t(layerDescPresent));
    if (layerDescPresent == 0) return 0;
    // Both size fields go out as set; neither is computed from layerCount.
    w->PutBits(8, uint32_t(layerDescSize));
    const int32_t count = layerCount < 0 ? 0 : (layerCount > kMaxLayers ? kMaxLayers : layerCount);
    // One descriptor takes 128 bits, or 16 bytes.
    for (int32_t i = 0; i < count; ++i) {
        const rvcStreamLayerDesc& d = layers[i];
        w->PutBits(16, uint32_t(d.codedWidth));
        w->PutBits(16, uint32_t(d.codedHeight));
        w->PutBits(16, uint32_t(d.displayWidth));
        w->PutBits(16, uint32_t(d.displayHeight));
        // High half first: 1500000 goes out as 22, then 58208.
        w->PutBits(16, d.bitrate >> 16);
        w->PutBits(16, d.bitrate & 0xFFFF);
        w->PutBits(5, uint32_t(d.fpsIndex));
        w->PutBits(3, uint32_t(d.layerType));
        w->PutBits(6, uint32_t(d.priorityId));
        w->PutBits(1, uint32_t(d.constrainedBaseline));
        w->PutBits(1, uint32_t(d.reserved1));
        w->PutBits(16, uint32_t(d.reserved16));
    }
    return 0;
}

rvcResult rvcCBitstreamInfoExtWriter::Write(rvcCEncBitstream* w) const {
    if (w == nullptr) return kBitstreamInfoNullWriter;
    w->PutBits(8, uint32_t(payloadType));
    w->PutBits(8, uint32_t(payloadSize));
    PutUuid(w, kBitstreamInfoUuid);
    w->PutBits(8, uint32_t(refFrameCount));
    w->PutBits(8, uint32_t(nalCount));
    return 0;
}

void rvcFillStreamLayout(rvcCStreamLayoutExt* layout, int32_t temporalLayers, int64_t targetBitrateBps,
                         uint64_t codedSize, uint64_t displaySize) {
    // Rate shares in tenths and frame-rate indices per layer, by layer count.
    static constexpr int32_t kShares[3][3] = {{10, 0, 0}, {6, 4, 0}, {4, 3, 3}};
    static constexpr int32_t kFpsIndex[3][3] = {{4, 0, 0}, {2, 4, 0}, {0, 2, 4}};
    // The tables have three rows, so kMaxLayers must not be above 3.
    const int32_t n = temporalLayers < 1 ? 1 : (temporalLayers > rvcCStreamLayoutExt::kMaxLayers ? 3 : temporalLayers);
    layout->layerCount = n;
    layout->layerPresence[7] = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Three layers set bits 0 to 2, giving 7.
        layout->layerPresence[7] = uint8_t(layout->layerPresence[7] | 1u << i);
        rvcStreamLayerDesc& d = layout->layers[i];
        // Sizes pack the width in bits 0-15 and the height in bits 32-47.
        d.codedWidth = int32_t(codedSize & 0xFFFF);
        d.codedHeight = int32_t(codedSize >> 32 & 0xFFFF);
        d.displayWidth = int32_t(displaySize & 0xFFFF);
        d.displayHeight = int32_t(displaySize >> 32 & 0xFFFF);
        // Three layers at 1000000 get 400000, 300000 and 300000; the product is 64-bit, and the
        // division drops any fraction.
        d.bitrate = uint32_t(int64_t(kShares[n - 1][i]) * targetBitrateBps / 10);
        d.fpsIndex = kFpsIndex[n - 1][i];
        d.layerType = i == 0 ? 0 : 1;
        // Gives 56 to 58, which fits the 6 bits used by Write.
        d.priorityId = 56 + i;
        d.constrainedBaseline = 1;
    }
}

}  // namespace ns_base
