// The two side-information records that carry a standard 16-byte UUID
// instead of one of the codec's 4-byte tags, both written only: the
// stream-layout record (the layers of a temporally scalable stream, one
// description per layer) and the bitstream-info record (a reference-frame
// count and a NAL-unit count).
//
// Threads: every object belongs to one encoder on one thread.
#pragma once

#include "codec/base/enc_bitstream.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_base {

// Result codes of this file's writers.
inline constexpr ns_util::rvcResult kStreamLayoutNullWriter = static_cast<ns_util::rvcResult>(0xfd7bffbfu);
inline constexpr ns_util::rvcResult kBitstreamInfoNullWriter = static_cast<ns_util::rvcResult>(0xfd35ffbfu);

// The UUIDs in stream order.
inline constexpr uint8_t kStreamLayoutUuid[16] = {0x13, 0x9F, 0xB1, 0xA9, 0x44, 0x6A, 0x4D, 0xEC,
                                                  0x8C, 0xBF, 0x65, 0xB1, 0xE1, 0x2D, 0x2C, 0xFD};
inline constexpr uint8_t kBitstreamInfoUuid[16] = {0x05, 0xFB, 0xC6, 0xB9, 0x5A, 0x80, 0x40, 0xE5,
                                                   0xA2, 0x2A, 0xAB, 0x40, 0x20, 0x26, 0x7E, 0x26};

struct rvcStreamLayerDesc {
    int32_t codedWidth = 0, codedHeight = 0, displayWidth = 0, displayHeight = 0;
    uint32_t bitrate = 0;
    int32_t fpsIndex = 4;
    int32_t layerType = 0;
    int32_t priorityId = 0;
    int32_t constrainedBaseline = 0;
    int32_t reserved1 = 0;
    int32_t reserved16 = 0;
};

class rvcCStreamLayoutExt {
public:
    static constexpr int32_t kMaxLayers = 3;
    virtual ~rvcCStreamLayoutExt() = default;
    int32_t payloadType = 5;
    int32_t payloadSize = 42;
    uint8_t layerPresence[8] = {};
    int32_t reserved7 = 0;
    int32_t layerDescPresent = 1;
    int32_t layerDescSize = 16;
    int32_t layerCount = 0;
    rvcStreamLayerDesc layers[kMaxLayers];
};

class rvcCStreamLayoutExtWriter : public rvcCStreamLayoutExt {
public:
    // The whole SEI message: type, size, UUID, presence bytes, and when
    // layerDescPresent the description size and layerCount descriptions
    // (at most kMaxLayers). Null writer kStreamLayoutNullWriter.
    virtual ns_util::rvcResult Write(rvcCEncBitstream* writer) const;
};

class rvcCBitstreamInfoExt {
public:
    virtual ~rvcCBitstreamInfoExt() = default;
    int32_t payloadType = 5;
    int32_t payloadSize = 18;
    int32_t refFrameCount = 0;
    int32_t nalCount = 0;
};

class rvcCBitstreamInfoExtWriter : public rvcCBitstreamInfoExt {
public:
    // The whole SEI message; null writer kBitstreamInfoNullWriter.
    virtual ns_util::rvcResult Write(rvcCEncBitstream* writer) const;
};

// A picture size as the layout fill takes it: the width in bits 0-15, the
// height in bits 32-47.
constexpr uint64_t rvcLayoutSize(uint32_t width, uint32_t height) {
    return uint64_t(width & 0xFFFF) | uint64_t(height & 0xFFFF) << 32;
}

// Fills the stream layout for `temporalLayers` layers (clamped to 1..3) of
// a stream with the given target rate: the presence bits, the coded and
// display sizes of every layer, the rate shares (all, 6/4, 4/3/3 tenths),
// frame-rate indices, layer types and priorities.
void rvcFillStreamLayout(rvcCStreamLayoutExt* layout, int32_t temporalLayers, int64_t targetBitrateBps,
                         uint64_t codedSize, uint64_t displaySize);

}  // namespace ns_base
