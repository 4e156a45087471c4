// The picture held by decoded picture buffers, source and reconstruction
// pools: an I420 picture with borders plus the marking fields the reference
// lists work on, and the side record of screen-content pictures.
//
// Memory is attached by the DPB (AttachBuffer) only while the picture is the
// current picture or a reference; the picture keeps its provider and the
// buffer base so that unmarking can give the memory back.
//
// Threads: a picture has no lock; only the thread that owns its list changes
// it.
#pragma once

#include "codec/util/buffer_pool.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/yuv_picture.h"

#include <cstdint>

namespace ns_avc {

// Marking states of a picture.
namespace marking {
inline constexpr uint32_t unused = 0;
inline constexpr uint32_t current = 1;
inline constexpr uint32_t reference = 2;  // short-term or long-term by the long-term flag
inline constexpr uint32_t gap_frame = 4;  // inferred for a frame_num gap
inline constexpr uint32_t held = 8;       // held by the encoder's source list
}  // namespace marking

// Picture kinds.
namespace pickind {
inline constexpr uint8_t other = 0, idr = 2, intra = 3, static_p = 4;
}  // namespace pickind

// Side record of screen-content pictures, transcoder outputs and encoder
// reconstructions (arrays not owned by the record's picture).
struct rvcScPictureSide {
    uint8_t* mbKinds = nullptr;     // one byte per macroblock
    uint8_t* mbQps = nullptr;       // one byte per macroblock
    uint32_t* mbCosts = nullptr;    // one word per macroblock
    uint32_t* mbVectors = nullptr;  // one packed vector per macroblock
    uint32_t* mbMap = nullptr;      // (height / 16) x (width / 16) words
    void* composeMap = nullptr;
    uint32_t contentChange = 0;
    uint8_t qp = 0;
    uint32_t idr = 0;
};

class rvcCYuvPicture : public ns_util::rvcCYuvPicBase {
public:
    static constexpr int32_t kLumaBorder = 32;
    static constexpr int32_t kChromaBorder = 16;

    // An empty picture (no size, no memory).
    static rvcCYuvPicture* Create();
    // A sized picture without memory; null for sizes the codec refuses.
    static rvcCYuvPicture* Create(int32_t width, int32_t height);
    // A picture over external planes; null when the descriptor lacks a plane
    // or its crop fails the frame check.
    static rvcCYuvPicture* Create(const ns_util::rvcVppPicDesc& frame);

    rvcCYuvPicture() { ClearMarking(); }
    rvcCYuvPicture(int32_t width, int32_t height, ns_util::rvcResult* result);
    rvcCYuvPicture(const ns_util::rvcVppPicDesc& frame, ns_util::rvcResult* result);
    // Gives attached memory back to the provider (never external planes).
    ~rvcCYuvPicture() override;

    // Clears the sequence fields (SPS id to the long-term flag); keeps the
    // planes, the picture id and the marking state.
    void Reset() override;
    // The fields of an unmarked picture: id 0, layer index 0, layer value
    // 0xFF, everything else 0.
    void ClearMarking();

    // Memory. The provider is not owned.
    void SetProvider(ns_util::rvcCAllocator* provider) { provider_ = provider; }
    ns_util::rvcCAllocator* provider() const { return provider_; }
    uint8_t* memory() const { return memory_; }
    // Places the planes in `base` (all three at `base` when the provider
    // marked it external); null detaches.
    void PlaceMemory(uint8_t* base, int32_t external);
    void SetCrop(int32_t x, int32_t y, int32_t width, int32_t height);
    ns_util::rvcVppPicDesc Frame() const {
        ns_util::rvcVppPicDesc d;
        ExportFrame(&d);
        return d;
    }

    rvcScPictureSide* side = nullptr;

    // Marking fields.
    int16_t pictureId = 0;
    uint8_t spatialLayer = 0;
    uint8_t layerValue = 0xFF;
    uint8_t pictureKind = 0;
    uint32_t markingState = 0;
    uint32_t spsId = 0;
    int32_t frameNum = 0;
    int32_t pictureOrder = 0;
    int32_t picNum = 0;
    int32_t longTermFrameIdx = 0;
    int32_t longTermPicNum = 0;
    uint8_t longTerm = 0;
    // Hardware decoding: the device surface holding the picture (0x5748xxxx
    // with the surface index in the low byte; anything else: none) and the
    // picture's place in decoding order since the last IDR picture.
    uint64_t hwSurfaceTag = 0;
    int64_t hwOrderCount = 0;

private:
    ns_util::rvcCAllocator* provider_ = nullptr;
    uint8_t* memory_ = nullptr;
};

}  // namespace ns_avc
