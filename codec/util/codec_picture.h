// The codec's picture: the 8-bit I420 picture of the utility library with
// the few per-picture attributes the decoder and encoder cores fill in (a
// 16-bit picture id, the caller's per-unit level, the picture kind and two
// words the cores keep). It either owns a padded buffer from a buffer
// provider or only describes planes that belong to somebody else.
//
// Threads: as the base picture, no lock; one thread fills it at a time.
#pragma once

#include <cstdint>

#include "codec/util/yuv_picture.h"

namespace ns_base {

class rvcCYuvPic : public ns_util::rvcCYuvPicBase {
public:
    // An empty picture (no planes).
    rvcCYuvPic() = default;
    // The geometry of a width x height picture, no buffer: bit depth 8,
    // I420 and alignment 32 only, else *result is 0xFF93FFC0.
    rvcCYuvPic(int32_t width, int32_t height, int32_t bitDepth, int32_t format, int32_t alignment,
               ns_util::rvcResult* result);
    // Over a descriptor's planes (marked as somebody else's): 0xFFA3FFC0
    // unless all three planes are there, the crop covers the picture and
    // the crop's origin lies inside it.
    rvcCYuvPic(const ns_util::rvcVppPicDesc& desc, ns_util::rvcResult* result);

    // Restores this class's fields (id 0, level 0xFF, kind 0, the cores'
    // words 0); the planes and the geometry stay.
    void Reset() override;

    // The per-picture attributes (Reset restores these values).
    struct Attributes {
        int16_t picture_id = 0;
        uint8_t reserved = 0;
        uint8_t level = 0xFF;  // 0xFF: none; else the caller's per-unit level, 0..4
        uint8_t kind = 0;      // 0 inter, 2 IDR, 3 other intra
        uint64_t core_value = 0;
        uint32_t core_word = 0;
    };
    Attributes attributes;
};

namespace ypcode {
inline constexpr ns_util::rvcResult bad_geometry = static_cast<ns_util::rvcResult>(0xFF93FFC0u);
inline constexpr ns_util::rvcResult bad_frame = static_cast<ns_util::rvcResult>(0xFFA3FFC0u);
}  // namespace ypcode

// Factories: null when the construction fails.
rvcCYuvPic* rvcCreateYuvPic();
rvcCYuvPic* rvcCreateYuvPicOfSize(int32_t width, int32_t height, int32_t bitDepth, int32_t format, int32_t alignment);
rvcCYuvPic* rvcCreateYuvPicOnFrame(const ns_util::rvcVppPicDesc& desc);

}  // namespace ns_base
