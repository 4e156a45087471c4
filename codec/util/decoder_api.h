// The codec's decoder interface and the records it exchanges with its
// callers: decode input, coded-unit entries, the decoded-picture information
// block and the creation entry point.
//
// This build has no in-process decoder yet: rvcCreateDecoderInterface uses the
// creator installed with rvcSetDecoderCreator (tests install a fake) and fails
// while none is installed.
#pragma once

#include <cstdint>

#include "codec/util/buffer_pool.h"
#include "codec/util/err_help.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

namespace ns_util {

inline constexpr int32_t PROFILE_CAMERA_DESKTOP = 0;
inline constexpr int32_t PROFILE_CAMERA_MOBILE = 1;

// Decoder parameters and controls.
namespace decparam {
inline constexpr int32_t settings = 7;
inline constexpr int32_t hardware_decode = 8;
inline constexpr int32_t param9 = 9;
inline constexpr int32_t query10 = 10;
inline constexpr int32_t name = 15;
inline constexpr int32_t parse_sequence_header = 0x70000018;
}  // namespace decparam

struct rvcDecoderInitParam {
    uint64_t reserved0 = 0;
    rvcIBufferCallBack* buffers = nullptr;
    rvcIEventCallBack* events = nullptr;
    uint64_t reserved3 = 0;
    uint64_t reserved4 = 0;
};

// Settings block of parameter 7.
struct rvcDecoderSettings {
    uint16_t version = 0;  // 0x0300
    uint16_t pad0 = 0;
    uint32_t per_unit = 0;
    uint16_t reserved = 0;
    uint16_t pad1 = 0;
    uint32_t mode = 0;
    uint8_t rest[48] = {};
};

// The side-input block every unit entry of a call points to.
struct rvcDecodeSideInput {
    uint32_t words[9] = {};
};
static_assert(sizeof(rvcDecodeSideInput) == 36);

struct rvcDecodeUnitEntry {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t length2 = 0;
    rvcDecodeSideInput* side = nullptr;
    uint32_t side_size = 0;
};

// Kind 1: one unit; kind 2: a list of unit entries.
struct rvcDecodeUnitDesc {
    int32_t kind = 0;
    union {
        struct {
            const uint8_t* data;
            uint32_t length;
            uint32_t length2;
        } single;
        struct {
            rvcDecodeUnitEntry* entries;
            uint32_t count;
            uint32_t count2;
        } list;
    };
    // Kind 1: the caller's side record for this unit (the screen-share
    // decoders pass a 36-byte rvcDecodeSideInput), or null.
    rvcDecodeSideInput* side = nullptr;
    uint32_t side_size = 0;
};

struct rvcDecodeInput {
    rvcDecodeUnitDesc* unit = nullptr;
    uint32_t count = 1;
    uint32_t count2 = 1;
    void* reserved = nullptr;
};

// What the decoder writes about a picture, in the block the output
// descriptor's ext points to. The full layout, with the screen-share
// picture type, is as/vantor/asproxy/media/side_record.h, which checks that
// the two agree.
struct rvcDecodedPictureInfo {
    uint32_t sar_num = 0;
    uint32_t sar_den = 0;
    uint64_t value64 = 0;
    uint8_t range_code = 0;  // 1 limited, 2 full
    uint8_t pad[3] = {};
    uint32_t value_a = 0;
    uint32_t value_b = 0;
    int32_t visible_x = 0;
    int32_t visible_y = 0;
    int32_t visible_w = 0;
    int32_t visible_h = 0;
    uint32_t pad2 = 0;
    uint64_t reserved48 = 0;
    void* pointer = nullptr;
    uint64_t value_c = 0;
};
static_assert(sizeof(rvcDecodedPictureInfo) == 72);

class rvcIDecoder {
public:
    virtual ~rvcIDecoder() = default;
    virtual rvcResult Init(const rvcDecoderInitParam* params, int32_t work_mode, void* reserved) = 0;
    virtual rvcResult Uninit() = 0;
    virtual rvcResult DecodeEx(const rvcDecodeInput* input, rvcVppPicDesc* output) = 0;
    virtual rvcResult SetParam(int32_t id, void* data) = 0;
    virtual rvcResult GetParam(int32_t id, void* out) = 0;
    virtual rvcResult Control(int32_t code, void* in, void* out) = 0;
};

using rvcDecoderCreator = rvcResult (*)(rvcIDecoder** out, int32_t profile);

// Installs (or, with null, removes) the decoder creator.
void rvcSetDecoderCreator(rvcDecoderCreator creator);
// A decoder for `profile` into *out (0); an error, nothing stored, for a null
// out or when no decoder can be made.
rvcResult rvcCreateDecoderInterface(rvcIDecoder** out, int32_t profile);

}  // namespace ns_util
