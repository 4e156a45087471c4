/*
 * Holds the H.264 scaling tables and converts scaling lists between bitstream and memory. Both
 * directions walk a zig-zag scan, so the stream carries scan order while the arrays stay in raster
 * order. Reader and writer start from the same predictor of 8 and code each entry as a difference
 * from the one before, so a change to one must be made in the other.
 */
#include "codec/base/scaling_lists.h"

#include <cstring>

namespace ns_avc {

// Raster order of H.264's Tables 7-3 and 7-4.
const uint8_t kDefault4x4Intra[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t kDefault4x4Inter[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
const uint8_t kDefault8x8Intra[64] = {
    6,  10, 13, 16, 18, 23, 25, 27, 10, 11, 16, 18, 23, 25, 27, 29, 13, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t kDefault8x8Inter[64] = {
    9,  13, 15, 17, 19, 21, 22, 24, 13, 13, 17, 19, 21, 22, 24, 25, 15, 17, 19, 21, 22, 24,
    25, 27, 17, 19, 21, 22, 24, 25, 27, 28, 19, 21, 22, 24, 25, 27, 28, 30, 21, 22, 24, 25,
    27, 28, 30, 32, 22, 24, 25, 27, 28, 30, 32, 33, 24, 25, 27, 28, 30, 32, 33, 35};
const uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t kZigzag8x8[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
const uint8_t kCodecIntra4x4[16] = {16, 16, 20, 28, 16, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
const uint8_t kCodecInter4x4[16] = {16, 18, 29, 44, 18, 27, 40, 56, 29, 40, 54, 71, 44, 56, 71, 90};
const uint8_t kCodecIntra8x8[64] = {
    16, 16, 16, 16, 18, 23, 25, 27, 16, 16, 16, 18, 23, 25, 27, 29, 16, 16, 18, 23, 25, 27,
    29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
    31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42};
const uint8_t kCodecInter8x8[64] = {
    16, 16, 18, 23, 29, 36, 44, 53, 14, 18, 22, 28, 34, 41, 49, 59, 18, 22, 27, 33, 40, 47,
    56, 65, 23, 28, 33, 39, 46, 54, 63, 73, 29, 34, 40, 46, 54, 62, 71, 82, 36, 41, 47, 54,
    62, 71, 80, 91, 44, 49, 56, 63, 71, 80, 90, 101, 53, 59, 65, 73, 82, 91, 101, 113};

void rvcScalingLists::Set(int i, const uint8_t* src) { std::memcpy(List(i), src, Size(i)); }

// Slots 0 to 2 and the even slots from 6 give intra tables; slots 3 to 5 and the odd ones from 7
// give inter tables.
const uint8_t* DefaultScalingList(int i) {
    if (i < 3) return kDefault4x4Intra;
    if (i < 6) return kDefault4x4Inter;
    return (i % 2 == 0) ? kDefault8x8Intra : kDefault8x8Inter;
}

bool ReadScalingList(rvcCBsReader& r, uint8_t* list, int size, bool* useDefault) {
    const uint8_t* scan = size == 16 ? kZigzag4x4 : kZigzag8x8;
    int last = 8, next = 8;
    *useDefault = false;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const int32_t delta = r.ReadSe();
            if (delta < -128 || delta > 127 || r.Failed()) return false;
            // Adding 256 keeps the left operand of % positive for any delta let through: 250 + 10
            // becomes 516 % 256 = 4.
            next = (last + delta + 256) % 256;
            if (j == 0 && next == 0) {
                *useDefault = true;
                // The list is untouched on this path, so the caller has to copy the default table
                // itself.
                return true;
            }
        }
        // Once next is 0 no more deltas are read and the last value fills the rest of the list.
        const int v = next == 0 ? last : next;
        list[scan[j]] = static_cast<uint8_t>(v);
        last = v;
    }
    return true;
}

void WriteScalingList(rvcCBsWriter& w, const uint8_t* list, int size) {
    const uint8_t* scan = size == 16 ? kZigzag4x4 : kZigzag8x8;
    int last = 8;
    for (int j = 0; j < size; ++j) {
        const int v = list[scan[j]];
        int delta = v - last;
        // From 10 to 250 the difference 240 is sent as -16, which the reader turns back into 250
        // modulo 256.
        if (delta > 127) delta -= 256;
        if (delta < -128) delta += 256;
        w.WriteSe(delta);
        // A 0 entry acts as the end mark: its delta makes the reader's next 0, so no further delta
        // may follow.
        if (v == 0) break;
        last = v;
    }
}

}  // namespace ns_avc
