/*
 * Turns one frame's quantised parameters and excitation pulses into range-coder symbols.
 * SilkEncoder_WriteParameters drives the order: stream-wide and frame parameters first, then
 * SilkEncoder_WritePulses, then the voice-activity flag. The pulses go out in passes over blocks
 * of 16: one rate level, the block sums, the tree of splits, the low bits that were shifted out,
 * and the signs. The order is part of the format, since a decoder picks each table from symbols it
 * has already read. State carried between frames is the previous type and offset.
 */
#include "audio/silk/silk_param_writer.h"

#include <cstdlib>

#include "audio/silk/silk_tables.h"

namespace {

// Indexed by tree depth: entry 0 divides a block of 16 into halves of 8, entry 3 divides a pair.
const uint16_t* const kShellTables[4] = {kSilkShellSplit16, kSilkShellSplit8, kSilkShellSplit4, kSilkShellSplit2};

// Writes how many pulses fall in the left half and leaves the right to follow from the known
// total, then descends into halves that are not empty. A block with 2 pulses on the left and 1 on
// the right writes 2 out of 3 first. The size must be a power of two.
int32_t EncodeTree(SilkRangeCoderState* rc, const int32_t* v, int size, int table) {
    if (size == 1) return v[0];
    int32_t left = 0, right = 0;
    for (int i = 0; i < size / 2; ++i) left += v[i];
    for (int i = size / 2; i < size; ++i) right += v[i];
    SilkRangeEncoder_EncodeSplit(rc, left, left + right, table);
    if (left > 0) EncodeTree(rc, v, size / 2, table + 1);
    if (right > 0) EncodeTree(rc, v + size / 2, size / 2, table + 1);
    return left + right;
}

// Limits the sums of 2, 4, 8 and 16 values to 6, 8, 12 and 18. Sixteen ones pass; sixteen twos
// fail at the sums of eight, 16 against 12.
bool BlockFits(const int32_t* v) {
    int32_t pairs[8], quads[4], octs[2];
    if (SilkEncoder_CombineAndCheck(pairs, v, 6, 8)) return false;
    if (SilkEncoder_CombineAndCheck(quads, pairs, 8, 4)) return false;
    if (SilkEncoder_CombineAndCheck(octs, quads, 12, 2)) return false;
    return octs[0] + octs[1] <= 18;
}

}  // namespace

// An empty node writes nothing, as its split is already known.
void SilkRangeEncoder_EncodeSplit(SilkRangeCoderState* rc, int left, int total, int table) {
    if (total > 0) SilkRangeEncoder_EncodeSymbol(rc, left, kShellTables[table] + kSilkShellOffsets[total]);
}

void SilkShell_CombinePulses(int32_t* out, const int32_t* in, int count) {
    for (int i = 0; i < count; ++i) out[i] = in[2 * i] + in[2 * i + 1];
}

int SilkEncoder_CombineAndCheck(int32_t* sums, const int32_t* values, int limit, int count) {
    SilkShell_CombinePulses(sums, values, count);
    int over = 0;
    for (int i = 0; i < count; ++i)
        if (sums[i] > limit) over = 1;
    return over;
}

void SilkEncoder_ShellEncode(SilkRangeCoderState* rc, const int32_t* absolutePulses16) {
    EncodeTree(rc, absolutePulses16, 16, 0);
}

void SilkEncoder_WriteSigns(SilkRangeCoderState* rc, const int8_t* pulses, int length, int signalType, int offsetType,
                            int rateLevel) {
    // Nine rate levels per type and offset pair: type 1, offset 0, level 4 reads entry 22.
    const uint16_t cdf[3] = {0, kSilkSignProb[9 * (2 * signalType + offsetType) + rateLevel], 65535};
    for (int i = 0; i < length; ++i) {
        if (pulses[i] != 0) SilkRangeEncoder_EncodeSymbol(rc, pulses[i] > 0 ? 1 : 0, cdf);
    }
}

int32_t SilkEncoder_WritePulses(SilkRangeCoderState* rc, int signalType, int offsetType, const int8_t* pulses,
                                int length) {
    const int blocks = length / 16;
    int32_t absolute[480];
    int32_t shifted[480];
    int32_t counts[30];
    int32_t shifts[30];
    for (int i = 0; i < blocks * 16; ++i) absolute[i] = std::abs(static_cast<int32_t>(pulses[i]));
    for (int b = 0; b < blocks; ++b) {
        int32_t* v = shifted + 16 * b;
        for (int i = 0; i < 16; ++i) v[i] = absolute[16 * b + i];
        shifts[b] = 0;
        // Halves the whole block together until it fits, so one shift count serves all 16 values.
        while (!BlockFits(v)) {
            for (int i = 0; i < 16; ++i) v[i] >>= 1;
            ++shifts[b];
        }
        counts[b] = 0;
        for (int i = 0; i < 16; ++i) counts[b] += v[i];
    }
    int32_t bestLevel = 0;
    int32_t bestCost = INT32_MAX;
    for (int level = 0; level < 9; ++level) {
        int32_t cost = kSilkRateLevelLengthQ6[signalType][level];
        for (int b = 0; b < blocks; ++b) {
            // A shifted block is charged for its first escape symbol only; the rest uses table 9
            // whatever the level, so it cannot affect the choice.
            cost += shifts[b] > 0 ? kSilkPulseCountLengthQ6[level][19] : kSilkPulseCountLengthQ6[level][counts[b]];
        }
        if (cost < bestCost) {
            bestCost = cost;
            bestLevel = level;
        }
    }
    SilkRangeEncoder_EncodeSymbol(rc, bestLevel, kSilkRateLevelCdf[signalType]);
    for (int b = 0; b < blocks; ++b) {
        if (shifts[b] == 0) {
            SilkRangeEncoder_EncodeSymbol(rc, counts[b], kSilkPulseCountCdf[bestLevel]);
        } else {
            // 19 is free as an escape because a fitting block sums to at most 18. Two shifts write
            // 19, then 19 and the count from table 9.
            SilkRangeEncoder_EncodeSymbol(rc, 19, kSilkPulseCountCdf[bestLevel]);
            for (int k = 0; k < shifts[b] - 1; ++k) SilkRangeEncoder_EncodeSymbol(rc, 19, kSilkPulseCountCdf[9]);
            SilkRangeEncoder_EncodeSymbol(rc, counts[b], kSilkPulseCountCdf[9]);
        }
    }
    for (int b = 0; b < blocks; ++b) {
        if (counts[b] > 0) SilkEncoder_ShellEncode(rc, shifted + 16 * b);
    }
    for (int b = 0; b < blocks; ++b) {
        if (shifts[b] == 0) continue;
        for (int i = 0; i < 16; ++i) {
            // Highest lost bit first: 13 shifted by 2 is sent as 3 in the tree, then bits 0 and 1.
            for (int bit = shifts[b] - 1; bit >= 0; --bit) {
                SilkRangeEncoder_EncodeSymbol(rc, (absolute[16 * b + i] >> bit) & 1, kSilkExtraBitCdf);
            }
        }
    }
    // Signs follow the low bits because a value shifted to zero, such as 1, still needs its sign.
    SilkEncoder_WriteSigns(rc, pulses, blocks * 16, signalType, offsetType, bestLevel);
    return bestLevel;
}

void SilkEncoder_WriteParameters(SilkEncoderState* state, SilkEncoderFrameControl* c, SilkRangeCoderState* rc,
                                 const int8_t* pulses) {
    const int32_t rateKhz = state->sampleRateKhz;
    int32_t* prevTypeOffset = &state->prevTypeOffset;
    const bool first = state->framesInPacket == 0;
    if (first) {
        const int rateIndex = rateKhz == 8 ? 0 : rateKhz == 12 ? 1 : rateKhz == 16 ? 2 : 3;
        SilkRangeEncoder_EncodeSymbol(rc, rateIndex, kSilkRateCdf);
    }
    const int typeOffset = 2 * c->signalType + c->offsetType;
    // Later frames of a packet condition this symbol on the previous frame's value, so
    // prevTypeOffset is replaced only after the symbol is written.
    SilkRangeEncoder_EncodeSymbol(rc, typeOffset,
                                  first ? kSilkTypeOffsetCdf : kSilkTypeOffsetCondCdf[*prevTypeOffset & 3]);
    *prevTypeOffset = typeOffset;
    // The packet's first frame codes its gain index with a table chosen by signal type; all other
    // gain indices use the delta table.
    SilkRangeEncoder_EncodeSymbol(rc, c->gainIndex[0], first ? kSilkFirstGainCdf[c->signalType] : kSilkDeltaGainCdf);
    for (int k = 1; k < 4; ++k) SilkRangeEncoder_EncodeSymbol(rc, c->gainIndex[k], kSilkDeltaGainCdf);
    const SilkNlsfCodebook* cb = state->nlsfCodebooks[c->signalType];
    for (int s = 0; s < cb->stages; ++s) SilkRangeEncoder_EncodeSymbol(rc, c->nlsfStageIndex[s], cb->stage[s].cdf);
    SilkRangeEncoder_EncodeSymbol(rc, c->nlsfInterpQ2, kSilkNlsfInterpCdf);
    if (c->signalType == 0) {
        const uint16_t* lagCdf = rateKhz == 8    ? kSilkPitchLagCdf8
                                 : rateKhz == 12 ? kSilkPitchLagCdf12
                                 : rateKhz == 16 ? kSilkPitchLagCdf16
                                                 : kSilkPitchLagCdf24;
        SilkRangeEncoder_EncodeSymbol(rc, c->pitchLagIndex, lagCdf);
        SilkRangeEncoder_EncodeSymbol(rc, c->pitchContourIndex, rateKhz == 8 ? kSilkContourCdf8 : kSilkContourCdf);
        SilkRangeEncoder_EncodeSymbol(rc, c->ltpCodebookIndex, kSilkPeriodicityCdf);
        static const uint16_t* const kLtpCdfs[3] = {kSilkLtpIndexCdf0, kSilkLtpIndexCdf1, kSilkLtpIndexCdf2};
        for (int k = 0; k < 4; ++k)
            SilkRangeEncoder_EncodeSymbol(rc, c->ltpVectorIndex[k], kLtpCdfs[c->ltpCodebookIndex]);
        SilkRangeEncoder_EncodeSymbol(rc, c->ltpScaleIndex, kSilkLtpScaleCdf);
    }
    SilkRangeEncoder_EncodeSymbol(rc, c->ditherSeed, kSilkSeedCdf);
    c->pulseRateLevel = SilkEncoder_WritePulses(rc, c->signalType, c->offsetType, pulses, 20 * rateKhz);
    SilkRangeEncoder_EncodeSymbol(rc, state->vadFlag, kSilkVadCdf);
}
