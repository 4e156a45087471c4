/*
 * Holds the LPS ranges as literal data and derives the other two tables during compilation.
 * BuildNext folds the MPS and LPS transitions onto the state byte, and BuildRenorm finds the shift
 * for each group of eight ranges. The exported arrays then spell out the constexpr results element
 * by element, so they are constant-initialised and ready before any start-up code runs.
 */
#include "codec/avc/cabac_tables.h"

#include <array>

namespace ns_avc {

// The column is the quarter of 256..511 that the range lies in: a range of 400 gives (400 >> 6) &
// 3 = 2, so state 0 takes 208. Row 63 ignores the range and yields 2 throughout.
const uint8_t kCabacRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

namespace {

// pStateIdx after an LPS. Skewed states fall back further: 62 drops to 38, while 1 drops to 0.
constexpr uint8_t kTransLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

// For state byte 11 (pStateIdx 5, MPS 1), bin 1 stores 2 * 6 + 1 = 13 at index 23, and bin 0
// stores 2 * 4 + 1 = 9 at index 22.
constexpr std::array<uint8_t, 256> BuildNext() {
    std::array<uint8_t, 256> t{};
    for (int s = 0; s < 128; ++s) {
        const int p = s >> 1, mps = s & 1;
        for (int bin = 0; bin < 2; ++bin) {
            int np, nm = mps;
            if (p == 63) {
                np = 63;
            } else if (bin == mps) {
                // Saturates at 62, so no adapting context can enter state 63, which is left by
                // neither bin.
                np = p < 62 ? p + 1 : 62;
            } else {
                np = kTransLps[p];
                // State 0 has no less certain state to fall back to, so the LPS becomes the new
                // MPS instead.
                if (p == 0) nm = 1 - mps;
            }
            t[2 * s + bin] = static_cast<uint8_t>(2 * np + nm);
        }
    }
    return t;
}

constexpr std::array<uint8_t, 256> kNext = BuildNext();

// From index 1 on, the eight ranges of an entry share their top bit, so the lowest one gives the
// shift for all. A range of 20 has index 2: 16 << 4 reaches 256, and 20 << 4 = 320.
constexpr std::array<uint8_t, 64> BuildRenorm() {
    std::array<uint8_t, 64> t{};
    for (int i = 0; i < 64; ++i) {
        // A decision leaves range >= 6 (the smallest LPS range), so index 0
        // stands for ranges 6 and 7.
        const int r = i == 0 ? 6 : i << 3;
        int s = 0;
        while ((r << s) < 256) ++s;
        t[i] = static_cast<uint8_t>(s);
    }
    return t;
}

constexpr std::array<uint8_t, 64> kRenorm = BuildRenorm();

}  // namespace

// A built-in array cannot be initialised from a std::array, so the macros list all 256 elements.
const uint8_t kCabacNextState[256] = {
#define R(i) kNext[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

const uint8_t kCabacRenormShift[64] = {
#define R(i) kRenorm[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
    R8(0), R8(8), R8(16), R8(24), R8(32), R8(40), R8(48), R8(56)
#undef R8
#undef R
};

}  // namespace ns_avc
