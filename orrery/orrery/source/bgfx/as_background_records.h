// What the application-share background elements (the handler, the mixer and
// the winder) share: the keys they read and write, the person-mask records a
// camera frame carries, and the checked addressing of an I420 AS picture's
// valid region.
//
// Mask record (key::mask_record): an 80-byte header, then one mask
// byte per pixel of the camera frame's valid region (row length = width).
// Header, little-endian: 0-15 region {x, y, w, h} in AS-region coordinates;
// 16, 20, 24 mask width, height, row length; 28 the engine's value; 32-39 the
// payload's address at processing time (consumers point it at the bytes that
// follow the header before use); 52, 56, 60 the AS picture's sequence number,
// width and height; the rest zero.
//
// Legacy mask record (key::video_legacy_mask): a 72-byte header (a
// segmentation record whose block map, at bytes 16-39, names columns × rows
// bytes) followed by that block map.
//
// Nothing here holds state; every function may run on any thread.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

namespace key {
// int32 on AS frames: the mix value handed to the composition (the handler
// sets it to the AS picture's sequence number).
inline constexpr IID as_mix_value{0x8A088A81, 0x2282, 0x4207, {0x8F, 0x16, 0xB8, 0x2A, 0x8D, 0x8C, 0xFA, 0x8F}};
// IMemoryBuffer on camera frames: the legacy mask record.
inline constexpr IID video_legacy_mask{0x8F289B03, 0xC58F, 0x465E, {0x88, 0x16, 0x34, 0x78, 0x83, 0xA2, 0xBD, 0xD8}};
}  // namespace key

namespace maskrec {
inline constexpr uint32_t kHeader = kMaskHeaderBytes;
inline constexpr uint32_t kLegacyHeader = kLegacyMaskHeaderBytes;
inline constexpr uint32_t kRegion = 0;
inline constexpr uint32_t kMaskWidth = 16;
inline constexpr uint32_t kMaskHeight = 20;
inline constexpr uint32_t kMaskStride = 24;
inline constexpr uint32_t kEngineValue = 28;
inline constexpr uint32_t kPayload = 32;
inline constexpr uint32_t kAsSequence = 52;
inline constexpr uint32_t kAsWidth = 56;
inline constexpr uint32_t kAsHeight = 60;
// Legacy: the block map's columns, rows, block width and height.
inline constexpr uint32_t kLegacyColumns = 16;
inline constexpr uint32_t kLegacyRows = 20;
}  // namespace maskrec

// A mask record of `length` bytes at `data` serves a camera region of w × h:
// it holds the header and w·h mask bytes (counted in 64 bits) and its header
// names a w × h mask with rows of w bytes.
bool MaskRecordFitsRegion(const uint8_t* data, uint64_t length, uint32_t w, uint32_t h);
// A legacy record holds its 72-byte header and the block map it names
// (columns and rows counted as 0 when negative).
bool LegacyMaskRecordFits(const uint8_t* data, uint64_t length);

// The data and length of a buffer item; false when the item is absent or
// answers no IMemoryBuffer with data.
bool GetBufferItem(IContainer* frame, const IID& key, uint8_t** data, uint32_t* length);

// An I420 AS picture (size W × H, Y then U at W·H then V at W·H·5/4) and its
// valid region.
struct AsI420Region {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t width = 0;   // W
    uint32_t height = 0;  // H
    OrreryRect rect;      // inside W × H
    // Byte offsets of the region's first sample in each plane.
    uint64_t offset_y = 0, offset_u = 0, offset_v = 0;
    int32_t stride_y = 0, stride_uv = 0;
    uint32_t size[2] = {0, 0};  // the region's width and height
};
// Addresses the AS picture of `frame`. False unless it has data, W and H are
// positive, its length is at least W·H·3/2 and its valid rectangle lies
// inside W × H with a positive size.
bool AddressAsI420(IContainer* frame, AsI420Region* out);

// The camera picture at a frame's valid rectangle (formats 1 to 8 and 10 to
// 12; the rectangle checked against the buffer), with the frame's rotation
// (0 unless 90, 180 or 270).
bool CameraOfFrame(IContainer* frame, CVideoProcess::CameraPicture* camera, OrreryRect* rect, int32_t* degrees);

// Little-endian field access for the records.
int32_t LoadRecordInt(const uint8_t* at);
void StoreRecordInt(uint8_t* at, int32_t value);

}  // namespace Orrery
