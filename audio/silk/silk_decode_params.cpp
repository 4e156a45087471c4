// The frame parser: every parameter of a frame in its coded order.
#include <cstring>

#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nlsf.h"

namespace {

// Returns the lag CDF for the rate and, through `start`, the symbol at which its search begins.
// The two belong together and have to change as a pair. Every rate other than 8, 12 and 16 takes
// the 24 kHz table.
const uint16_t* PitchLagCdf(int32_t rateKhz, int* start) {
    switch (rateKhz) {
        case 8: *start = 43; return kSilkPitchLagCdf8;
        case 12: *start = 64; return kSilkPitchLagCdf12;
        case 16: *start = 86; return kSilkPitchLagCdf16;
        default: *start = 128; return kSilkPitchLagCdf24;
    }
}

// The index has to come from the CDF of the same periodicity, since each of the three codebooks is
// paired with its own index CDF in SilkDecoder_DecodeParameters.
const int16_t* LtpRow(int periodicity, int index) {
    switch (periodicity) {
        case 0: return kSilkLtpCodebook0[index];
        case 1: return kSilkLtpCodebook1[index];
        default: return kSilkLtpCodebook2[index];
    }
}

// Indexed by recursion depth: halving 16 samples down to 1 takes four splits, so SplitInto returns
// at size 1 before it could read a fifth entry.
const uint16_t* const kShellTables[4] = {kSilkShellSplit16, kSilkShellSplit8, kSilkShellSplit4, kSilkShellSplit2};

// Splits `count` over a segment: returns the left half's count.
int DecodeSplit(SilkRangeCoderState* rc, int count, int table) {
    // An empty segment has only one possible split, so no symbol is coded for it and none may be
    // read here.
    if (count <= 0) return 0;
    // The offset selects the distribution for this total, and the search starts at an even split:
    // for a count of 5 it starts at 2.
    return SilkRangeDecoder_DecodeSymbol(rc, kShellTables[table] + kSilkShellOffsets[count], count >> 1);
}

void SplitInto(int32_t* out, SilkRangeCoderState* rc, int count, int size, int table) {
    // out[0..size) receives the counts of this segment, depth first, left first.
    if (size == 1) {
        out[0] = count;
        return;
    }
    // Only the left count is coded. With 5 pulses and a left count of 2, the right half must hold
    // 3. The left half is then fully resolved before the right one, which fixes the order of
    // symbols in the stream.
    const int left = DecodeSplit(rc, count, table);
    const int right = count - left;
    SplitInto(out, rc, left, size / 2, table + 1);
    SplitInto(out + size / 2, rc, right, size / 2, table + 1);
}

}  // namespace

void SilkDecoder_GainsDequant(SilkDecoderState* s, int32_t* gainsQ16, const int* symbols, int firstFrame) {
    // The first gain of a packet is absolute, every other one a step of
    // symbol - 4 from the previous index; then log to linear (Q16).
    for (int k = 0; k < kSilkSubframes; ++k) {
        if (k == 0 && firstFrame) {
            s->prevGainIndex = symbols[k];
        } else {
            // The index lives in the decoder state, so the steps run on across subframes and
            // frames. From index 20, symbol 6 gives 22 and symbol 4 leaves it at 20.
            s->prevGainIndex = SilkAddW(s->prevGainIndex, symbols[k] - 4);
        }
        // Each index step adds about 27.08 in the log domain: index 10 gives 270 + 2176 = 2446.
        // The cap takes effect from index 67, where 1814 + 2176 = 3990 is cut to 3967.
        const int32_t x = SilkMin(SilkSmulwb(1774673, s->prevGainIndex) + 2176, 3967);
        gainsQ16[k] = SilkFix_Log2Lin(x);
    }
}

void SilkDecoder_DecodePitch(int32_t* lags, int lagIndex, int contour, int32_t rateKhz) {
    // Lag k = the rate's minimum lag + lag index + the contour's offset for
    // subframe k, at most the rate's maximum lag.
    const int minLag = 2 * rateKhz;
    const int maxLag = 18 * rateKhz;
    for (int k = 0; k < kSilkSubframes; ++k) {
        // The 8 kHz rate has a contour table of its own, so `contour` must have been decoded with
        // the matching CDF. At 16 kHz, lag index 100 with offset 1 gives 32 + 100 + 1 = 133, below
        // the cap of 288.
        const int offset = rateKhz == 8 ? kSilkContour8[k][contour] : kSilkContour[k][contour];
        lags[k] = SilkMin(minLag + lagIndex + offset, maxLag);
    }
}

void SilkDecoder_DecodeSigns(SilkRangeCoderState* rc, int32_t* pulses, int length, int signalType, int offsetType,
                             int rateLevel) {
    // One symbol per non-zero pulse, in frame order: 0 negates it.
    uint16_t signCdf[3] = {0, kSilkSignProb[9 * (2 * signalType + offsetType) + rateLevel], 65535};
    for (int i = 0; i < length; ++i) {
        if (pulses[i] > 0) {
            if (SilkRangeDecoder_DecodeSymbol(rc, signCdf, 1) == 0) pulses[i] = -pulses[i];
        }
    }
}

void SilkDecoder_ShellDecode(int32_t* out16, SilkRangeCoderState* rc, int count) {
    SplitInto(out16, rc, count, 16, 0);
}

// Reads the pulses in separate passes over the whole frame: block counts, shell splits, extra low
// bits, then signs. The passes can't be merged into one loop per block, because the stream holds
// each kind of symbol for all blocks together.
void SilkDecoder_DecodePulses(SilkRangeCoderState* rc, SilkFrameParams* p, int32_t* pulses, int frameLength) {
    p->rateLevel = SilkRangeDecoder_DecodeSymbol(rc, kSilkRateLevelCdf[p->signalType], 4);
    const int blocks = frameLength / 16;
    int32_t counts[kSilkMaxFrameLength / 16];
    int32_t extraBits[kSilkMaxFrameLength / 16];
    for (int b = 0; b < blocks; ++b) {
        extraBits[b] = 0;
        int sym = SilkRangeDecoder_DecodeSymbol(rc, kSilkPulseCountCdf[p->rateLevel], 6);
        // Symbol 19 is an escape, not a count: it adds one low bit to every sample of the block,
        // and the count is read again from table 9. The symbols 19, 19, 7 give two extra bits and
        // a count of 7.
        while (sym == 19) {
            ++extraBits[b];
            sym = SilkRangeDecoder_DecodeSymbol(rc, kSilkPulseCountCdf[9], 6);
        }
        counts[b] = sym;
    }
    for (int b = 0; b < blocks; ++b) {
        int32_t* block = pulses + 16 * b;
        // SilkCodec_DecodeFrame passes an uninitialised array, so blocks without pulses have to be
        // written too.
        if (counts[b] == 0) {
            std::memset(block, 0, 16 * sizeof(int32_t));
        } else {
            SilkDecoder_ShellDecode(block, rc, counts[b]);
        }
    }
    for (int b = 0; b < blocks; ++b) {
        if (extraBits[b] <= 0) continue;
        int32_t* block = pulses + 16 * b;
        for (int i = 0; i < 16; ++i) {
            int32_t v = block[i];
            for (int e = 0; e < extraBits[b]; ++e) {
                // Bits arrive from high to low: magnitude 3 followed by bits 1 and 0 becomes 7,
                // then 14. Zero samples read bits as well, so a 0 can turn into a pulse.
                v = SilkAddW(SilkShlW(v, 1), SilkRangeDecoder_DecodeSymbol(rc, kSilkExtraBitCdf, 1));
            }
            block[i] = v;
        }
    }
    // Signs come last because the test for a pulse is a magnitude above zero, which holds only
    // once the extra bits are in and while nothing is negative.
    SilkDecoder_DecodeSigns(rc, pulses, blocks * 16, p->signalType, p->offsetType, p->rateLevel);
}

// Reads the symbols in stream order and updates the state on the way. Every symbol is read even
// when `fullDecoding` is 0, since skipping one would put the range decoder out of step. Failures
// are reported only through `rc->error`, which the caller must check before using `p` or `pulses`.
void SilkDecoder_DecodeParameters(SilkDecoderState* s, SilkFrameParams* p, int32_t* pulses, int fullDecoding) {
    SilkRangeCoderState* rc = &s->rc;
    const int firstFrame = s->framesDecoded == 0;
    if (firstFrame) {
        const int rateIndex = SilkRangeDecoder_DecodeSymbol(rc, kSilkRateCdf, 2);
        // A bad index returns before the rate, the codebooks or any prediction memory in the state
        // has been touched.
        if (rateIndex > 3) {
            rc->error = silk_rc::kBadRateIndex;
            return;
        }
        static const int32_t kRates[4] = {8, 12, 16, 24};
        // This has to precede the rest of the parse, which relies on the order, codebooks and
        // frame length set here.
        SilkDecoder_SetInternalRate(s, kRates[rateIndex]);
    }
    // Later frames pick their CDF by the previous frame's value. The result packs two fields: 2
    // means signal type 1 with offset type 0.
    const int typeOffset = firstFrame ? SilkRangeDecoder_DecodeSymbol(rc, kSilkTypeOffsetCdf, 2)
                                      : SilkRangeDecoder_DecodeSymbol(rc, kSilkTypeOffsetCondCdf[s->prevTypeOffset & 3], 2);
    p->signalType = typeOffset >> 1;
    p->offsetType = typeOffset & 1;
    s->prevTypeOffset = typeOffset;

    int gainSymbols[kSilkSubframes];
    gainSymbols[0] = firstFrame ? SilkRangeDecoder_DecodeSymbol(rc, kSilkFirstGainCdf[p->signalType], 32)
                                : SilkRangeDecoder_DecodeSymbol(rc, kSilkDeltaGainCdf, 5);
    for (int k = 1; k < kSilkSubframes; ++k) gainSymbols[k] = SilkRangeDecoder_DecodeSymbol(rc, kSilkDeltaGainCdf, 5);
    SilkDecoder_GainsDequant(s, p->gainsQ16, gainSymbols, firstFrame);

    const SilkNlsfCodebook* cb = s->nlsfCodebooks[p->signalType];
    const int order = s->lpcOrder;
    int stageIndices[16];
    const uint16_t* cdfs[16];
    int starts[16];
    for (int st = 0; st < cb->stages; ++st) {
        cdfs[st] = cb->stage[st].cdf;
        starts[st] = cb->stage[st].startIndex;
    }
    SilkRangeDecoder_DecodeMulti(rc, cdfs, starts, cb->stages, stageIndices);
    int32_t nlsf[kSilkMaxOrder];
    SilkNlsf_MsvqDecode(nlsf, cb, stageIndices, order);

    p->nlsfInterpQ2 = SilkRangeDecoder_DecodeSymbol(rc, kSilkNlsfInterpCdf, 4);
    // After a reset the previous NLSFs are only zeros, so interpolating from them is ruled out.
    // The symbol above is still read to stay in step with the stream.
    if (s->firstFrameAfterReset == 1) p->nlsfInterpQ2 = 4;

    if (fullDecoding) {
        SilkNlsf_ToLpcStable(p->predCoefQ12[1], nlsf, order);
        if (p->nlsfInterpQ2 < 4) {
            int32_t mixed[kSilkMaxOrder];
            for (int i = 0; i < order; ++i) {
                // Moves a quarter of the way per step: from 1000 to 1400 with a factor of 1 gives
                // 1100. Set 0 serves the first two subframes and set 1 the last two.
                mixed[i] = s->prevNlsfQ15[i] + ((p->nlsfInterpQ2 * (nlsf[i] - s->prevNlsfQ15[i])) >> 2);
            }
            SilkNlsf_ToLpcStable(p->predCoefQ12[0], mixed, order);
        } else {
            std::memcpy(p->predCoefQ12[0], p->predCoefQ12[1], sizeof(p->predCoefQ12[1]));
        }
    }
    // Must follow the interpolation, which still needs the old values, and runs without full
    // decoding too, so that the next frame has its starting point.
    std::memcpy(s->prevNlsfQ15, nlsf, sizeof(int32_t) * static_cast<size_t>(order));
    // `lossCount` still counts the frames lost just before this one, as the caller clears it only
    // after synthesis. The factor 63570 / 65536, about 0.97, damps both filters while they run on
    // concealed history.
    if (fullDecoding && s->lossCount != 0) {
        SilkFix_BwExpander(p->predCoefQ12[0], order, 63570);
        SilkFix_BwExpander(p->predCoefQ12[1], order, 63570);
    }

    if (p->signalType == 0) {
        int lagStart = 0;
        const uint16_t* lagCdf = PitchLagCdf(s->rateKhz, &lagStart);
        const int lagIndex = SilkRangeDecoder_DecodeSymbol(rc, lagCdf, lagStart);
        const int contour = s->rateKhz == 8 ? SilkRangeDecoder_DecodeSymbol(rc, kSilkContourCdf8, 5)
                                            : SilkRangeDecoder_DecodeSymbol(rc, kSilkContourCdf, 17);
        SilkDecoder_DecodePitch(p->pitchLags, lagIndex, contour, s->rateKhz);
        p->periodicity = SilkRangeDecoder_DecodeSymbol(rc, kSilkPeriodicityCdf, 1);
        static const uint16_t* const kLtpCdfs[3] = {kSilkLtpIndexCdf0, kSilkLtpIndexCdf1, kSilkLtpIndexCdf2};
        static const int kLtpStarts[3] = {1, 3, 10};
        for (int k = 0; k < kSilkSubframes; ++k) {
            const int index = SilkRangeDecoder_DecodeSymbol(rc, kLtpCdfs[p->periodicity], kLtpStarts[p->periodicity]);
            std::memcpy(p->ltpTapsQ14[k], LtpRow(p->periodicity, index), sizeof(p->ltpTapsQ14[k]));
        }
        p->ltpScaleQ14 = kSilkLtpScales[SilkRangeDecoder_DecodeSymbol(rc, kSilkLtpScaleCdf, 2)];
    } else {
        // Unvoiced frames carry no pitch symbols, so the fields are cleared explicitly; the last
        // lag later becomes `prevPitchLag`.
        std::memset(p->pitchLags, 0, sizeof(p->pitchLags));
        std::memset(p->ltpTapsQ14, 0, sizeof(p->ltpTapsQ14));
        p->periodicity = 0;
        p->ltpScaleQ14 = 0;
    }
    p->seed = SilkRangeDecoder_DecodeSymbol(rc, kSilkSeedCdf, 2);
    SilkDecoder_DecodePulses(rc, p, pulses, s->frameLength);
    s->vadFlag = SilkRangeDecoder_DecodeSymbol(rc, kSilkVadCdf, 1);
    s->terminator = SilkRangeDecoder_DecodeSymbol(rc, kSilkTerminatorCdf, 2);

    int32_t used = 0;
    SilkRangeCoder_GetLength(rc, &used);
    // With 60 bytes loaded and 42 used, 18 remain. A negative result means the frame read past the
    // payload; zero means it ended exactly there, and only then is the ending checked. An earlier
    // error code is kept.
    s->bytesLeft = rc->bufferLength - used;
    if (s->bytesLeft < 0) {
        if (rc->error == 0) rc->error = silk_rc::kFrameTooLong;
    } else if (s->bytesLeft == 0) {
        if (rc->error == 0) SilkRangeDecoder_CheckAfterDecoding(rc);
    }
}
