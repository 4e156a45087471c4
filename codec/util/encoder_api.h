// The codec's encoder interface and the records it exchanges with its
// callers: the output access units (an Annex B buffer with its NAL table and
// the picture information), the output record of one Encode call and the
// creation entry point.
//
// The settings record of SetParam 1 is ns_util::rvcEncodeSettings
// (codec/util/cfg_sections.h), the same record the configuration-file reader
// fills; rvcEncSettings and rvcEncLayerSettings name it here.
//
// rvcCreateEncoderInterface lives with the encoder wrapper (library
// codec_enc_wrapper).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/util/cfg_sections.h"
#include "codec/util/decoder_api.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

namespace ns_util {

using rvcEncSettings = rvcEncodeSettings;
using rvcEncLayerSettings = rvcEncLayerParam;

// The init record: the decoder's layout (only the event sink is read).
using rvcEncoderInitParam = rvcDecoderInitParam;

// The input picture's side information (the descriptor's ext block; every
// input picture needs one).
struct rvcEncRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
struct rvcEncRoiBoxes {
    float boxes[50][5] = {};
    int32_t count = -1;  // -1: none
};
// A picture laid over the coded picture (the side record's overlay): its
// placement in the source, its own size, a strength input (type 0), its
// pixels, a level (0..3), the kind (0 strength-based, 1 block grid, 2 fill)
// and mode (1: the placement is taken as it is, without pixels), three
// words each layer's overlay record carries, and the fill colour the
// encoder writes back for type 2.
struct rvcEncOverlay {
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t source_width = 0, source_height = 0;
    int32_t reserved = 0;
    int32_t strength = 0;
    const uint8_t* pixels = nullptr;
    int32_t level = 0;
    int32_t type = 0;
    int32_t mode = 0;
    int32_t extra[3] = {};
    uint8_t fill[3] = {};
};
struct rvcEncFrameSide {
    int32_t region_mode = 0;  // 0 or 1
    rvcEncRect* regions = nullptr;
    int32_t region_count = 0;
    int32_t rotation = 0;      // quarter turns 0..3
    uint8_t colour_range = 1;  // YUV inputs: 1 limited, 2 full
    rvcEncRoiBoxes* roi = nullptr;
    rvcEncOverlay* overlay = nullptr;
};

// SetParam 11: the single layer's new size and reference count (recording mode).
struct rvcEncLayerGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t ref_frame_num = 0;
};

// The 36-byte information of one coded picture, pointed to by the output
// record and by each of its NAL entries.
struct rvcEncPictureInfo {
    uint16_t picture_number = 0;
    uint8_t spatial_layer = 0;
    uint8_t temporal_id = 0;
    uint8_t idr = 0;
    uint8_t base_layer = 0;  // 1 when the temporal id is 0
    uint16_t picture_id = 0;
    uint8_t idr2 = 0;
    uint8_t intra_kind = 0;  // 2 IDR, 1 other intra picture, 0 inter
    uint8_t coder_value = 0;
    uint8_t reserved[5] = {};
    int32_t hardware_word = 0;  // 0 from the software core
    int32_t rect[4] = {};       // x, y, width, height
};
static_assert(sizeof(rvcEncPictureInfo) == 36);
static_assert(offsetof(rvcEncPictureInfo, hardware_word) == 16);

// One output access unit: every NAL unit behind 00 00 00 01, escaped. The NAL
// entries are the decoder's unit entries (data after the start code, length
// and length2 both the unit's bytes, side the picture information).
struct rvcEncAccessUnit {
    int32_t type = 0;
    uint8_t* data = nullptr;
    uint32_t length = 0;  // the buffer's capacity
    uint32_t filled = 0;  // bytes written
    rvcEncPictureInfo* side = nullptr;
    uint32_t side_size = 0;
    rvcNalEntry* nals = nullptr;
    uint32_t nal_capacity = 0;
    uint32_t nal_count = 0;
};

// The output of one Encode call. A single-layer encode takes `count` as the
// array's capacity and writes 1 when it fills the record. A multi-layer
// encode fills record `l` for each layer l it codes (the array holds one
// record per layer, five) and grows `count` by the number of layers coded;
// the encoder front door starts it at 0. `produced` tells whether a picture
// was produced.
struct rvcEncodeOutput {
    rvcEncAccessUnit* units = nullptr;
    int32_t count = 0;
    int32_t produced = 0;
};

class rvcIEncoder {
public:
    virtual ~rvcIEncoder() = default;
    virtual rvcResult Init(const rvcEncoderInitParam* params, int32_t mode, void* reserved) = 0;
    virtual rvcResult Uninit() = 0;
    virtual rvcResult Encode(const rvcVppPicDesc* input, rvcEncodeOutput* output) = 0;
    virtual rvcResult SetParam(int32_t id, void* data) = 0;
    virtual rvcResult GetParam(int32_t id, void* out) = 0;
    virtual rvcResult Reserved(void*, void*) { return 0; }
    virtual rvcResult Control(int32_t command, void* in, void* out) = 0;
};

// An encoder for `profile` into *out (0). Null out: 0xFFA6FFBF. Defined by
// the encoder wrapper's library.
rvcResult rvcCreateEncoderInterface(rvcIEncoder** out, int32_t profile);

}  // namespace ns_util
