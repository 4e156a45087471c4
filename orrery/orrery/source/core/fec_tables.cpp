/*
 * Computes both increment tables on first use and hands out pointers into one function-local
 * static, so the arrays are built once, even with concurrent first callers, and are not changed
 * afterwards. FillClass works on cumulative counts, where the ordering rules are easy to enforce,
 * and stores the differences between levels that the lookups add up again.
 */
#include "orrery/orrery/source/core/fec_tables.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Orrery {
namespace {

constexpr double kLossRates[kFecLossLevels] = {0.020, 0.040, 0.080, 0.120, 0.150, 0.250, 0.350, 0.450, 0.550, 0.650};
constexpr double kCodedGain[kCodedFecClasses] = {1.0, 0.85, 0.7, 0.55, 0.45, 0.35, 0.25};
constexpr double kLayeredGain[kLayeredFecClasses] = {1.0, 0.85, 0.6, 0.4};

// Coded class 0, packets 1..10: increments per level.
constexpr uint8_t kClass0Head[kFecLossLevels][10] = {
    {0, 0, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 0, 0, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 1, 0, 1, 1, 1, 1, 1},
    {0, 0, 0, 1, 1, 0, 1, 1, 1, 2}, {0, 1, 1, 0, 1, 1, 0, 1, 1, 1}, {1, 1, 1, 2, 1, 2, 3, 2, 3, 3},
    {0, 0, 1, 1, 1, 1, 0, 1, 1, 1}, {0, 1, 0, 1, 2, 2, 2, 2, 2, 2}, {0, 1, 3, 3, 4, 5, 5, 5, 6, 7},
    {1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
};

// Cumulative counts of one class, then turned into increments.
void FillClass(uint8_t* row, double gain, bool hand_head) {
    int cumulative[kFecLossLevels][kFecPacketColumns] = {};
    for (int k = 0; k < kFecLossLevels; ++k) {
        for (int p = 1; p <= kFecPacketColumns; ++p) {
            int c;
            if (hand_head && p <= 10) {
                // The hand-set block holds increments, so the level below is added first: for 5
                // packets, levels 0..4 add 1, 1, 0, 1, 1 and reach 4.
                c = (k > 0 ? cumulative[k - 1][p - 1] : 0) + kClass0Head[k][p - 1];
            } else {
                const double r = kLossRates[k];
                // For gain 0.85, 60 packets and rate 0.25 this is 60 x 1/3 x 0.85 = 17.
                c = static_cast<int>(std::lround(p * r / (1.0 - r) * gain));
                // Keeps the row from dropping just after the hand-set block: class 0, level 5
                // computes 4 for 11 packets, but column 10 already holds 9.
                if (p > 1) c = std::max(c, cumulative[k][p - 2]);
                // The inner min limits the step between levels, the outer max forbids a drop.
                // Class 0, level 9, 64 packets: 119 is cut to 78 + 34 = 112.
                if (k > 0) c = std::max(std::min(c, cumulative[k - 1][p - 1] + 34), cumulative[k - 1][p - 1]);
                c = std::min(c, static_cast<int>(kFecCountCap));
            }
            cumulative[k][p - 1] = c;
        }
    }
    for (int k = 0; k < kFecLossLevels; ++k)
        for (int p = 0; p < kFecPacketColumns; ++p)
            row[k * kFecPacketColumns + p] =
                static_cast<uint8_t>(cumulative[k][p] - (k > 0 ? cumulative[k - 1][p] : 0));
}

struct Tables {
    std::array<uint8_t, kCodedFecClasses * kFecClassStride> coded{};
    std::array<uint8_t, kLayeredFecClasses * kFecClassStride> layered{};
    Tables() {
        for (int c = 0; c < kCodedFecClasses; ++c) FillClass(coded.data() + c * kFecClassStride, kCodedGain[c], c == 0);
        for (int c = 0; c < kLayeredFecClasses; ++c)
            FillClass(layered.data() + c * kFecClassStride, kLayeredGain[c], c == 0);
    }
};

const Tables& TheTables() {
    static const Tables tables;
    return tables;
}

}  // namespace

const uint8_t* CodedFecTable() { return TheTables().coded.data(); }
const uint8_t* LayeredFecTable() { return TheTables().layered.data(); }

}  // namespace Orrery
