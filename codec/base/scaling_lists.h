// Scaling lists: H.264's default tables, the zig-zag scans, the scaling-list
// syntax (read and write) and the codec's own matrix set. Lists are kept in
// raster order.
#pragma once

#include <array>
#include <cstdint>

#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"

namespace ns_avc {

extern const uint8_t kDefault4x4Intra[16];
extern const uint8_t kDefault4x4Inter[16];
extern const uint8_t kDefault8x8Intra[64];
extern const uint8_t kDefault8x8Inter[64];
extern const uint8_t kZigzag4x4[16];  // scan index -> raster index
extern const uint8_t kZigzag8x8[64];
extern const uint8_t kCodecIntra4x4[16];
extern const uint8_t kCodecInter4x4[16];
extern const uint8_t kCodecIntra8x8[64];
extern const uint8_t kCodecInter8x8[64];

// Twelve lists: six 4x4 then six 8x8, owned by value so that copies own theirs.
struct rvcScalingLists {
    std::array<std::array<uint8_t, 16>, 6> l4{};
    std::array<std::array<uint8_t, 64>, 6> l8{};
    uint8_t* List(int i) { return i < 6 ? l4[i].data() : l8[i - 6].data(); }
    const uint8_t* List(int i) const { return i < 6 ? l4[i].data() : l8[i - 6].data(); }
    static int Size(int i) { return i < 6 ? 16 : 64; }
    void Set(int i, const uint8_t* src);
    bool operator==(const rvcScalingLists&) const = default;
};

// The default table of list i (fall-back rule A/B's default for that slot).
const uint8_t* DefaultScalingList(int i);

// Reads one list in raster order; *useDefault is set when the first delta selects the default.
// Fails (false) when a delta is out of range or the reader failed.
bool ReadScalingList(rvcCBsReader& r, uint8_t* list, int size, bool* useDefault);
// Writes one list from raster order with wrapped deltas (-128..127).
void WriteScalingList(rvcCBsWriter& w, const uint8_t* list, int size);

}  // namespace ns_avc
