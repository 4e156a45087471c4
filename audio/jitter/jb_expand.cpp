/*
 * Builds substitute audio from the decoded history when there is no packet to play. On the first
 * period of a run JbExpand_Run has Analyse derive lags, voiced vectors, a noise model and a mute
 * slope into st->expand; later periods reuse them, and runCount tells the two cases apart. Each
 * period mixes voiced and shaped noise, applies the mute, then adds background noise, which
 * therefore outlasts the voice. That noise stays silent until JbBackgroundNoise_Update has
 * accepted a model from quiet audio. Gains are mostly Q14 (16384 is 1.0) and slopes Q20 per
 * sample.
 */
#include "audio/jitter/jb_expand.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "audio/jitter/jb_errors.h"
#include "audio/jitter/sig_proc.h"
#include "audio/jitter/sig_proc_tables.h"

namespace simpleWren {
namespace {

constexpr int kDecimation[4] = {2, 4, 8, 12};
// Each filter sums to about 4096, unity in Q12, so decimation keeps the signal level.
constexpr int16_t kFilter8[3] = {1229, 1638, 1229};
constexpr int16_t kFilter16[5] = {614, 819, 1229, 819, 614};
constexpr int16_t kFilter32[7] = {584, 512, 625, 667, 625, 512, 584};
constexpr int16_t kFilter48[7] = {1019, 390, 427, 440, 427, 390, 1019};
constexpr const int16_t* kFilters[4] = {kFilter8, kFilter16, kFilter32, kFilter48};
constexpr int kTaps[4] = {3, 5, 7, 7};
// Lower bounds for the mute slope late in a run, in Q20 per sample. At 8 kHz, 1049 fades from full
// to zero in about 1000 samples (125 ms) and 2097 in about 500; the other rates keep the same
// durations.
constexpr int32_t kAfter3[4] = {1049, 524, 262, 174};
constexpr int32_t kAfter7[4] = {2097, 1048, 524, 349};
constexpr int32_t kWeaklyVoiced[4] = {5243, 2621, 1310, 873};
// Q15 weight steps for the overlap. With 5461, five samples give the new signal weights from 5461
// to 27305 out of 32768, so neither end of the ramp reaches 0 or 1.
constexpr int32_t kOverlapRamp[4] = {5461, 2979, 1560, 1057};
constexpr int32_t kNoiseFadeOut[4] = {32, 16, 8, 5};

// Parabolic-fit rows (threshold 240x, 128x^2, 128x) for positions x from 0.5
// to 1.5 around a peak at x = 1 (left neighbour at 0).
constexpr int16_t kParabola[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},   {200, 89, 107},
    {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181}, {360, 288, 192},
};
// Each selection has 2k + 1 rows spaced 1/(2k) apart, because one 4 kHz sample spans 2k full-rate
// samples. Entry k must stay row 8, the row of x = 1, since the fit starts there.
constexpr int8_t kRows1[] = {0, 8, 16};
constexpr int8_t kRows2[] = {0, 4, 8, 12, 16};
constexpr int8_t kRows4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
constexpr int8_t kRows6[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

// Bitwise square root, rounded down: 10 gives 3 and 0 gives 0. Integer arithmetic keeps the result
// exact over the full 64-bit range.
uint64_t Isqrt64(uint64_t v) {
    uint64_t r = 0, bit = uint64_t{1} << 62;
    while (bit > v) bit >>= 2;
    while (bit != 0) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

int16_t Sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

int64_t Energy64(const int16_t* x, int n) { return SigProc_DotProduct64(x, x, n); }

// Noise through an all-pole model kept with its state; writes n samples.
void ShapedNoise(const int16_t* random, int n, int32_t gain, const int16_t* a, int taps, int16_t* state, int16_t* out) {
    int16_t input[kJbMaxVoiced + 64];
    int16_t work[kJbMaxVoiced + 64 + 16];
    const int s = taps - 1;
    for (int i = 0; i < n; ++i) input[i] = Sat16((static_cast<int64_t>(random[i]) * gain + 4096) >> 13);
    // The filter feeds back its own earlier outputs, so the last s of them are laid in front of
    // the work area and the newest s are saved afterwards. Without this, successive periods would
    // not join smoothly.
    std::memcpy(work, state, static_cast<size_t>(s) * sizeof(int16_t));
    SigProc_FilterAr(input, work + s, a, taps, n);
    std::memcpy(out, work + s, static_cast<size_t>(n) * sizeof(int16_t));
    std::memcpy(state, work + n, static_cast<size_t>(s) * sizeof(int16_t));
}

// Background noise for one period, faded as the mode and run ask.
void AddBackgroundNoise(JbOutputState* st, const int16_t* random, int16_t* out, int n, bool backgroundOnly) {
    JbBackgroundNoise& bg = st->noise;
    JbExpandState& ex = st->expand;
    int16_t noise[kJbMaxVoiced + 64];
    // Until a model has been accepted, the noise is silence, and the fades below still run on it.
    if (!bg.initialized) {
        std::memset(noise, 0, static_cast<size_t>(n) * sizeof(int16_t));
    } else {
        ShapedNoise(random, n, bg.scale, bg.filter, 11, bg.state, noise);
    }
    const int ri = JbRateIndex(st->rateMultiple);
    const int mode = st->backgroundNoiseMode;
    if (!backgroundOnly) {
        // Mode 1 lets the noise fade out again after 199 periods. The factor is held in Q20 during
        // the loop so that steps as small as 5 still accumulate.
        if (mode == 1 && ex.runCount > 199 && bg.mute > 0) {
            int32_t f = bg.mute * 64;
            for (int i = 0; i < n; ++i) {
                f = std::max(0, f - kNoiseFadeOut[ri]);
                noise[i] = static_cast<int16_t>((noise[i] * (f >> 6) + 8192) >> 14);
            }
            bg.mute = static_cast<int16_t>(f >> 6);
        } else if (bg.mute < 16384) {
            // The noise rises by the slope at which the voice falls, so one replaces the other.
            // Other modes, and stop-muting, hold the current level instead.
            if ((mode == 0 || (mode == 1 && ex.runCount <= 199)) && !ex.stopMuting) {
                int64_t f = static_cast<int64_t>(bg.mute) * 64;
                for (int i = 0; i < n; ++i) {
                    f = std::min<int64_t>(16384 * 64, f + ex.muteSlope);
                    noise[i] = static_cast<int16_t>((noise[i] * static_cast<int32_t>(f >> 6) + 8192) >> 14);
                }
                bg.mute = static_cast<int16_t>(f >> 6);
            } else {
                for (int i = 0; i < n; ++i) noise[i] = static_cast<int16_t>((noise[i] * bg.mute + 8192) >> 14);
            }
        }
    }
    for (int i = 0; i < n; ++i) out[i] = backgroundOnly ? noise[i] : Sat16(static_cast<int32_t>(out[i]) + noise[i]);
}

// Starting from 1 and growing by 2 modulo 256, the increment stays odd, so a draw passes through
// all 256 table positions before repeating. Changing it per draw keeps successive periods from
// sharing one pattern.
void DrawRandom(JbExpandState& ex, int16_t* out, int n) {
    JbExpand_RandomVector(&ex.seed, out, n, ex.increment);
    ex.increment = static_cast<int16_t>((ex.increment + 2) & 0xFF);
}

// Lag analysis and the models of a new run. 0, -1000 or -1007.
int Analyse(JbOutputState* st) {
    JbExpandState& ex = st->expand;
    const int m = st->rateMultiple;
    const int ri = JbRateIndex(m);
    const int ov = st->overlap;
    const int end = st->endPosition;
    const int16_t* h = st->history;
    JbMasterSlaveRecord* ms = st->masterSlave;

    ex.lagIndex = -1;
    ex.lagDirection = 1;
    ex.mute = 16384;
    st->noise.mute = 0;
    ex.increment = 1;

    int mainLag = 0, secondLag = 0;
    // Role 2 takes over the lags that role 1 stored in the shared record, so both repeat the same
    // period. Without two positive lags it falls back to its own search.
    if (ms->role == 2 && ms->lag1 > 0 && ms->lag2 > 0) {
        mainLag = ms->lag1;
        secondLag = ms->lag2;
    } else {
        // Correlation at 4 kHz.
        int16_t low[124];
        if (JbExpand_Downsample(h + end, m, low, 124) != 0) return -1000;
        const int16_t peak = SigProc_MaxAbs16(low, 124);
        // Quiet input is scaled up before correlating, to keep precision in the 16-bit steps that
        // follow.
        const int up = peak > 0 ? std::max(0, SigProc_Norm32(peak) - 16) : 0;
        SigProc_Shift16(low, low, 124, -up);
        int32_t corr[54];
        // Compares the newest 60 samples with windows starting 10 to 63 samples earlier, so index
        // i means a lag of 10 + i at 4 kHz.
        SigProc_CrossCorrelation(corr, low + 64, low + 54, 60, 54, 6, -1);
        const int32_t corrPeak = SigProc_MaxAbs32(corr, 54);
        const int down = corrPeak > 0 ? std::max(0, 16 - SigProc_Norm32(corrPeak)) : 0;
        int16_t corr16[54];
        for (int i = 0; i < 54; ++i) corr16[i] = static_cast<int16_t>(corr[i] >> down);
        int16_t lags[3];
        int32_t values[3];
        JbExpand_FindPeaks(corr16, 54, 3, m, lags, values);
        int distLag[3];
        int32_t distortion[3];
        for (int c = 0; c < 3; ++c) {
            // Restores the 10-sample start of the correlation, which is 20 * m at full rate. With
            // m = 2, index 15 becomes 60 + 40 = 100 samples, or 6.25 ms.
            lags[c] = static_cast<int16_t>(lags[c] + 20 * m);
            const int first = std::max(20 * m, lags[c] - 4 * m);
            const int last = std::min(120 * m - 1, lags[c] + 4 * m);
            distLag[c] = JbExpand_MinDistortion(h + end, first, last, 20 * m, &distortion[c]);
            // The refinement window can be empty near the longest lags: with m = 1 a lag of 125
            // gives first 121 and last 119. The clamped lag is then used with the worst
            // distortion, so it rarely wins.
            if (distLag[c] < 0) {
                distLag[c] = std::clamp<int>(lags[c], 20 * m, 120 * m - 1);
                distortion[c] = INT32_MAX;
            }
        }
        // Best ratio of correlation to distortion, by cross-multiplication.
        auto better = [&](int a, int b) {
            // Distortion counts as at least 1, as a zero would wipe out the other candidate's
            // correlation. Ties keep the earlier candidate.
            return static_cast<int64_t>(values[a]) * std::max(distortion[b], 1) >
                   static_cast<int64_t>(values[b]) * std::max(distortion[a], 1);
        };
        int best = better(1, 0) ? 1 : 0;
        if (better(2, best)) best = 2;
        mainLag = distLag[best];
        secondLag = std::clamp<int>(lags[best], 20 * m, 120 * m - 1);
        if (ms->role == 1) {
            ms->lag1 = static_cast<int16_t>(mainLag);
            ms->lag2 = static_cast<int16_t>(secondLag);
        }
    }

    // Normalised correlation at the better of the lags between the two.
    const int c = std::max(60 * m, std::min(mainLag + 10, 120 * m));
    const int small = std::min(mainLag, secondLag);
    const int spread = std::abs(mainLag - secondLag);
    const int16_t* x = h + end - c;
    int64_t bestCorr = INT64_MIN;
    int bestK = 0;
    // The two lags come from different criteria and may disagree, so each lag from the smaller to
    // the larger is tried, ends included.
    for (int k = 0; k <= spread; ++k) {
        const int64_t cc = SigProc_DotProduct64(x, x - (small + k), c);
        if (cc > bestCorr) {
            bestCorr = cc;
            bestK = k;
        }
    }
    const int64_t ex1 = Energy64(x, c), ex2 = Energy64(x - (small + bestK), c);
    int32_t normalised = 0;
    if (bestCorr > 0 && ex1 > 0 && ex2 > 0) {
        // The roots are taken separately because the product of two energies could exceed 64 bits.
        const uint64_t root = Isqrt64(static_cast<uint64_t>(ex1)) * Isqrt64(static_cast<uint64_t>(ex2));
        normalised = root > 0 ? static_cast<int32_t>(std::min<int64_t>(16384, (bestCorr * 16384) / static_cast<int64_t>(root)))
                              : 0;
    }

    // Lags and voiced vectors.
    ex.lags[0] = static_cast<int16_t>(mainLag);
    // The second and third lags differ only when the sum is odd: 80 and 85 give 80, 82 and 83.
    // Alternating among them keeps the repetition from sounding strictly periodic.
    ex.lags[1] = static_cast<int16_t>((mainLag + secondLag) / 2);
    ex.lags[2] = static_cast<int16_t>((mainLag + secondLag + 1) / 2);
    ex.maxLag = std::max({ex.lags[0], ex.lags[1], ex.lags[2]});
    const int len = ov + ex.maxLag;
    // The older segment starts mainLag before the newest one, so the history must hold both in
    // full.
    if (end - len - mainLag < 0) return -1000;
    std::memcpy(ex.voiced1, h + end - len, static_cast<size_t>(len) * sizeof(int16_t));
    const int16_t* earlier = h + end - len - mainLag;
    const int64_t e1 = Energy64(ex.voiced1, len), e2 = Energy64(earlier, len);
    int32_t amplitude;  // Q13
    // Within a factor of four in energy, the older segment is scaled to match the newer. The Q13
    // amplitude then also measures growth over one period: 8192 is steady, below it is decaying,
    // above it is rising.
    if (e2 > 0 && 4 * e2 >= e1 && 4 * e1 >= e2) {
        amplitude = static_cast<int32_t>(Isqrt64(static_cast<uint64_t>((e1 << 26) / e2)));
        for (int i = 0; i < len; ++i) ex.voiced2[i] = Sat16((static_cast<int64_t>(earlier[i]) * amplitude + 4096) >> 13);
    } else {
        // Too different to blend, so both vectors are the newest segment. The amplitude takes the
        // end of its range, 4096 or 16384; an earlier segment of zero energy also takes 4096.
        std::memcpy(ex.voiced2, ex.voiced1, static_cast<size_t>(len) * sizeof(int16_t));
        amplitude = (e2 > 4 * e1 || e2 == 0) ? 4096 : 16384;
    }

    // Unvoiced model from the newest 20 ms.
    int32_t r[7];
    int shift = 0;
    SigProc_AutoCorrelation(h + end - 160 * m, 160 * m, 6, r, &shift);
    int16_t reflection[6];
    // Silence or an unusable model leaves a filter of 1.0 in Q12 followed by zeros, which passes
    // the noise through unshaped.
    if (r[0] <= 0 || SigProc_LevinsonDurbin(r, ex.lpc, reflection, 6) == 0) {
        std::memset(ex.lpc, 0, sizeof(ex.lpc));
        ex.lpc[0] = 4096;
    }
    int16_t residual[128];
    SigProc_FilterMa(h + end - 128, residual, ex.lpc, 7, 128);
    const uint64_t rms = Isqrt64(static_cast<uint64_t>(Energy64(residual, 128) / 128));
    // Q13 gain matching the shift in ShapedNoise: a random value as large as kExpandRandomRms
    // comes out at the residual's rms.
    ex.unvoicedGain = static_cast<int32_t>((rms * 8192) / kExpandRandomRms);
    std::memset(ex.lpcState, 0, sizeof(ex.lpcState));

    // Voice mix from the normalised correlation (Q14).
    if (normalised >= 7876) {
        // Cubic in the correlation, with its coefficients in Q12. The mix jumps from 0 to 4994
        // (about 0.30) at 7876, and a correlation of 16384 yields 16424, which the clamp brings to
        // 16384.
        const int64_t d1 = normalised, d2 = (d1 * d1) >> 14, d3 = (d2 * d1) >> 14;
        ex.voiceMix = static_cast<int16_t>(
            std::clamp<int64_t>((5776 * d3 + 19931 * d1 - 16422 * d2 - 84852736) >> 12, 0, 16384));
    } else {
        ex.voiceMix = 0;
    }
    // Mute slope (Q20 per sample).
    ex.onset = 0;
    if (amplitude < 12289) {
        // Continues the decay seen in the history: amplitude 6144 (0.75) with a lag of 80 gives
        // 2048 * 128 / 80 = 3276 per sample, about a quarter of full scale over one period.
        const int32_t slope = ((8192 - amplitude) * 128) / mainLag;
        if (ex.voiceMix < 13108) {
            ex.muteSlope = std::max(slope, kWeaklyVoiced[ri]);
        } else {
            // Strongly voiced sound that is nearly steady, at 8029 (0.98) or more, starts with no
            // slope. This also keeps the slope from going negative when the amplitude exceeds
            // 8192.
            ex.muteSlope = amplitude < 8029 ? slope : 0;
        }
    } else {
        // For a rising signal the slope is (1 - 1/ratio) / lag in Q20, then reduced. Amplitude
        // 16384 with a lag of 80 gives 6553, halved with rounding to 3277.
        const int32_t denominator = std::max(1, (mainLag * amplitude) / 256);
        const int32_t slope = ((amplitude - 8192) * 4096) / denominator;
        const int divisor = amplitude < 14747 ? 8 : 2;
        ex.muteSlope = (slope + divisor / 2) / divisor;
        ex.onset = 1;
    }
    return 0;
}

}  // namespace

// Fits a parabola through l, c and r at x = 0, 1 and 2 and snaps its peak to a full-rate position,
// rounding towards the centre. With k = 2, index 10 and neighbours 0, 100, 80, the peak lies at x
// = 1.33, so step is 1, the position 41 and the value 106.
void JbExpand_ParabolicFit(const int16_t* lcr, int k, int lag, int16_t* position, int32_t* value) {
    const int8_t* rows = k == 1 ? kRows1 : k == 2 ? kRows2 : k == 4 ? kRows4 : kRows6;
    const int centre = k;  // the row of x = 1 in each selection
    const int64_t l = lcr[0], c = lcr[1], r = lcr[2];
    const int64_t e = 4 * c - 3 * l - r;
    const int64_t q = l + r - 2 * c;
    int step = 0;
    // Without downward curvature there is no maximum to refine, so the centre sample and its value
    // are returned.
    if (q < 0) {
        if (120 * e > -q * kParabola[rows[centre]][0]) {
            while (step < k && 120 * e > -q * kParabola[rows[centre + step + 1]][0]) ++step;
        } else {
            int s = 0;
            while (s < k && 120 * e < -q * kParabola[rows[centre - s - 1]][0]) ++s;
            step = -s;
        }
    }
    const int16_t* row = kParabola[rows[centre + step]];
    *position = static_cast<int16_t>(2 * k * lag + step);
    *value = step == 0 ? static_cast<int32_t>(c) : static_cast<int32_t>((row[2] * e + q * row[1] + 256 * l) >> 8);
}

void JbExpand_FindPeaks(int16_t* correlation, int length, int count, int k, int16_t* lags, int32_t* values) {
    // When several peaks are wanted, the last entry is left out of the search but still serves as
    // a right-hand neighbour.
    const int search = count > 1 ? length - 1 : length;
    for (int p = 0; p < count; ++p) {
        const int index = SigProc_MaxIndex16(correlation, search);
        if (index > 0 && index < search - 1) {
            JbExpand_ParabolicFit(correlation + index - 1, k, index, &lags[p], &values[p]);
        } else if (index > 0 && index == search - 1 && index + 1 < length) {
            if (correlation[index + 1] < correlation[index]) {
                JbExpand_ParabolicFit(correlation + index - 1, k, index, &lags[p], &values[p]);
            } else {
                // The curve is still level or rising at the border, so the midpoint between the
                // last two entries stands for the peak.
                values[p] = (correlation[index] + correlation[index + 1]) / 2;
                lags[p] = static_cast<int16_t>(k * (2 * index + 1));
            }
        } else if (index > 0) {
            values[p] = correlation[index];
            lags[p] = static_cast<int16_t>(2 * k * index);
        } else {
            values[p] = correlation[0];
            lags[p] = 0;
        }
        // Clears the peak and two entries on each side so that the next pass finds a different
        // one. The caller's correlation is destroyed by this.
        for (int i = std::max(0, index - 2); i <= std::min(length - 1, index + 2); ++i) correlation[i] = 0;
    }
}

int JbExpand_MinDistortion(const int16_t* end, int first, int last, int length, int32_t* minimum) {
    int best = -1;
    int32_t bestSum = INT32_MAX;
    const int16_t* x = end - length;
    // The history must reach length + last samples before end. The strict comparison lets the
    // shortest of equally good lags win.
    for (int lag = first; lag <= last; ++lag) {
        int32_t sum = 0;
        for (int i = 0; i < length; ++i) sum += std::abs(static_cast<int32_t>(x[i]) - x[i - lag]);
        if (sum < bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    if (minimum) *minimum = bestSum;
    return best;
}

void JbExpand_RandomVector(uint32_t* seed, int16_t* out, int length, int increment) {
    for (int i = 0; i < length; ++i) {
        *seed += static_cast<uint32_t>(increment);
        out[i] = kExpandRandom256[*seed & 0xFF];
    }
}

int JbExpand_Run(JbOutputState* st, int16_t* out, int* length, bool backgroundOnly) {
    JbMasterSlaveRecord* ms = st->masterSlave;
    if (ms == nullptr || ms->role < 0 || ms->role > 2) return -kJbMasterSlaveError;
    JbExpandState& ex = st->expand;
    const int m = st->rateMultiple;
    const int ri = JbRateIndex(m);
    const int ov = st->overlap;
    int16_t random[kJbMaxVoiced + 64];

    if (backgroundOnly) {
        int n = *length <= 0 ? 120 * m : *length;
        // The count is capped, so the caller must read back *length; JbExpand_Fill loops for this
        // reason.
        n = std::min(n, kJbBackgroundOnlyMax);
        DrawRandom(ex, random, n);
        AddBackgroundNoise(st, random, out, n, true);
        *length = n;
        // Borrowed by normal play (stop-muting): not a concealment of its own.
        if (!ex.stopMuting) {
            st->stats.concealedSamples += static_cast<uint32_t>(n);
            st->stats.concealedNoiseSamples += static_cast<uint32_t>(n);
        }
        return 0;
    }

    // If the analysis fails, runCount stays 0 and the next call analyses again.
    const bool newRun = ex.runCount == 0;
    if (newRun) {
        const int r = Analyse(st);
        if (r != 0) return r;
    }
    // Lag index 0, 1, 2, 1, 0, 1, ...
    if (ex.lagIndex < 0) {
        ex.lagIndex = 0;
        ex.lagDirection = 1;
    } else {
        ex.lagIndex = static_cast<int16_t>(ex.lagIndex + ex.lagDirection);
        if (ex.lagIndex >= 2) ex.lagDirection = -1;
        if (ex.lagIndex <= 0) ex.lagDirection = 1;
    }
    // The test on lags[0] makes this switch happen once per run. Roles 1 and 2 keep the lags they
    // have.
    if (ex.mute == 0 && ms->role == 0 && ex.lags[0] != 120 * m) {
        // Fully muted: continue from a plain 15-ms period.
        ex.lags[0] = ex.lags[1] = ex.lags[2] = static_cast<int16_t>(120 * m);
        ex.maxLag = static_cast<int16_t>(120 * m);
        const int len = ov + ex.maxLag;
        std::memcpy(ex.voiced1, st->history + st->endPosition - len, static_cast<size_t>(len) * sizeof(int16_t));
        std::memcpy(ex.voiced2, ex.voiced1, static_cast<size_t>(len) * sizeof(int16_t));
    }
    const int lag = ex.lags[ex.lagIndex];
    const int n = lag + ov;
    // The stored vectors are as long as the longest lag needs and end at the newest sample.
    // Skipping the difference makes shorter periods end there too: maxLag 83, lag 80 and overlap 5
    // read positions 3 to 87.
    const int offset = ex.maxLag - lag;
    if (newRun) {
        // A run opens with the table in its fixed order, whatever the seed; only samples beyond
        // 256 are drawn.
        for (int i = 0; i < n; ++i) random[i] = kExpandRandom256[i & 0xFF];
        if (n > 256) DrawRandom(ex, random + 256, n - 256);
        ex.currentMix = 16384;
    } else {
        DrawRandom(ex, random, n);
    }

    // Voiced part.
    int16_t voiced[kJbMaxVoiced + 64];
    for (int i = 0; i < n; ++i) {
        const int32_t a = ex.voiced1[offset + i], b = ex.voiced2[offset + i];
        voiced[i] = static_cast<int16_t>(ex.lagIndex == 0 ? a : ex.lagIndex == 1 ? (3 * a + b + 2) >> 2 : (a + b + 1) >> 1);
    }
    // Blends the held-back tail into the new period to hide the join. It is skipped once the sound
    // is below about 5 percent or at most half voiced.
    if (ex.mute >= 820 && ex.currentMix > 8192) {
        const int16_t* tail = st->history + st->endPosition - ov;
        const int32_t step = kOverlapRamp[ri];
        for (int i = 0; i < ov; ++i) {
            const int32_t wNew = step * (i + 1), wOld = 32768 - wNew;
            const int32_t scaled = (voiced[i] * ex.mute + 8192) >> 14;
            voiced[i] = Sat16((static_cast<int64_t>(tail[i]) * wOld + static_cast<int64_t>(scaled) * wNew + 16384) >> 15);
        }
    }
    // Unvoiced part.
    int16_t unvoiced[kJbMaxVoiced + 64];
    ShapedNoise(random, n, ex.unvoicedGain, ex.lpc, 7, ex.lpcState, unvoiced);
    // Mix.
    const int norm = SigProc_Norm32(ex.maxLag);
    // The step halves as the longest lag doubles, which keeps the change per period similar. The
    // mix starts fully voiced and only falls, stopping at voiceMix.
    const int32_t mixStep = ex.stopMuting ? 0 : (256 >> std::clamp(26 - norm, 0, 15));
    int32_t w = ex.currentMix;
    for (int i = 0; i < n; ++i) {
        if (w > ex.voiceMix) w = std::max<int32_t>(ex.voiceMix, w - mixStep);
        out[i] = Sat16((static_cast<int64_t>(w) * voiced[i] + static_cast<int64_t>(16384 - w) * unvoiced[i] + 8192) >> 14);
    }
    ex.currentMix = static_cast<int16_t>(w);
    // Mute.
    if (ex.runCount == 3) ex.muteSlope = std::max(ex.muteSlope, kAfter3[ri]);
    if (ex.runCount == 7) ex.muteSlope = std::max(ex.muteSlope, kAfter7[ri]);
    // The first period after an onset is left at full level, and the mute factor is not lowered by
    // it either.
    if (!(ex.runCount == 0 && ex.onset)) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>((out[i] * ex.mute + 8192) >> 14);
        if (!ex.stopMuting) JbExpand_FadeOut(out, ex.muteSlope, n);
        // 16256 is 128 below unity, so the factor shrinks even with a slope of 0. With lag 80 and
        // slope 1049 it is 16256 - 1311 = 14945.
        const int64_t factor = std::max<int64_t>(0, 16256 - (static_cast<int64_t>(lag) * ex.muteSlope) / 64);
        int32_t next = static_cast<int32_t>((factor * ex.mute + 8192) >> 14);
        // Rounding can stall a small factor: 50 times 16256 rounds back to 50. Forcing 0 lets the
        // run reach the fully muted state.
        if (ex.runCount >= 4 && next >= ex.mute) next = 0;
        ex.mute = static_cast<int16_t>(next);
    }
    AddBackgroundNoise(st, random, out, n, false);
    // Wrapping to 200 rather than 0 avoids starting a new run and keeps the mode 1 noise in its
    // fade-out range.
    ex.runCount = ex.runCount == INT16_MAX ? 200 : static_cast<int16_t>(ex.runCount + 1);
    if (!ex.stopMuting) {
        // Counts the lag, not n, because the overlap samples replace ones already in the history.
        st->stats.concealedSamples += static_cast<uint32_t>(lag);
        if (ex.mute > 0) {
            st->stats.concealedVoiceSamples += static_cast<uint32_t>(lag);
        } else {
            st->stats.concealedNoiseSamples += static_cast<uint32_t>(lag);
        }
    }
    *length = lag;
    return 0;
}

// A request for 1000 is met by 750 and then 250. An error ends the loop early, so the result can
// be below length.
int JbExpand_Fill(JbOutputState* st, int16_t* out, int length) {
    int made = 0;
    while (made < length) {
        int n = length - made;
        if (JbExpand_Run(st, out + made, &n, true) != 0 || n <= 0) break;
        made += n;
    }
    return made;
}

void JbBackgroundNoise_Update(JbOutputState* st) {
    if (st->vad.active && st->vad.speech) return;
    JbBackgroundNoise& bg = st->noise;
    const int16_t* x = st->history + st->endPosition - 256;
    const int16_t peak = SigProc_MaxAbs16(x, 256);
    const int norm = SigProc_Norm32(static_cast<int32_t>(peak) * peak);
    // Adding 256 products needs 8 spare bits, so only the missing ones are shifted away here. The
    // energy below shifts by the rest, making it the mean per sample whatever the level.
    const int shift = std::max(0, 8 - norm);
    int32_t r[11];
    for (int k = 0; k <= 10; ++k) {
        const int64_t s = SigProc_DotProduct64(x, x + k, 256 - k);
        r[k] = static_cast<int32_t>(std::clamp<int64_t>(s >> shift, INT32_MIN, INT32_MAX));
    }
    const int32_t energy = r[0] >> (8 - shift);
    if (energy >= bg.minTracker && !st->vad.active) {
        // Lets the noise floor creep up by 229/65536 per call while the audio is louder, so a
        // lasting rise is eventually accepted. At 1000 the product is 229000, which adds 3 and
        // carries 32392.
        const uint32_t grow = static_cast<uint32_t>(bg.minTracker) * 229u + bg.minFraction;
        bg.minTracker += static_cast<int32_t>(grow >> 16);
        bg.minFraction = static_cast<uint16_t>(grow & 0xFFFF);
        bg.peakTracker -= bg.peakTracker >> 10;
        if (energy > bg.peakTracker) bg.peakTracker = energy;
        // Keeps the floor no more than about 60 dB below the decaying peak.
        bg.minTracker = std::max(bg.minTracker, (bg.peakTracker + (1 << 19)) >> 20);
        return;
    }
    if (energy <= 0) return;
    if (energy < bg.minTracker) bg.minTracker = std::max(energy, 1);
    int16_t a[11], k[10];
    if (SigProc_LevinsonDurbin(r, a, k, 10) == 0) return;
    int16_t residual[64];
    SigProc_FilterMa(st->history + st->endPosition - 64, residual, a, 11, 64);
    const int64_t residualPower = Energy64(residual, 64) / 64;
    if (residualPower * 20 < energy) return;  // tonal: more than 13 dB of prediction gain
    std::memcpy(bg.filter, a, sizeof(bg.filter));
    // The noise filter starts from real output samples, so its first values continue the recent
    // signal.
    std::memcpy(bg.state, st->history + st->endPosition - 10, sizeof(bg.state));
    bg.energy = std::max(energy, 1);
    bg.minTracker = bg.energy;
    bg.scale = static_cast<int32_t>((Isqrt64(static_cast<uint64_t>(residualPower)) * 8192) / kExpandRandomRms);
    bg.initialized = 1;
}

int JbExpand_Downsample(const int16_t* end, int rateMultiple, int16_t* out, int outLength) {
    if (end == nullptr || out == nullptr || outLength <= 0) return -1;
    if (rateMultiple != 1 && rateMultiple != 2 && rateMultiple != 4 && rateMultiple != 6) return -1;
    const int ri = JbRateIndex(rateMultiple);
    const int d = kDecimation[ri];
    // Starting at d - 1 places the last output on the newest sample. The filter also reads up to
    // taps - 1 samples before the window.
    return SigProc_Downsample(end - outLength * d, outLength * d, out, outLength, kFilters[ri], kTaps[ri], d, d - 1) == 0
               ? 0
               : -1;
}

void JbExpand_CrossFade(int16_t* out, const int16_t* a, const int16_t* b, int16_t* factor, int16_t step,
                        int length) {
    // The factor is not held within 0 to 16384 during the loop, so step * length should not exceed
    // its starting value; past zero, a would be weighted negatively.
    int32_t f = *factor;
    for (int i = 0; i < length; ++i) {
        out[i] = Sat16((static_cast<int64_t>(a[i]) * f + static_cast<int64_t>(b[i]) * (16384 - f) + 8192) >> 14);
        f -= step;
    }
    *factor = static_cast<int16_t>(std::clamp<int32_t>(f, INT16_MIN, INT16_MAX));
}

void JbExpand_MuteRamp(const int16_t* in, int16_t* factor, int16_t* out, int32_t slope, int length) {
    int32_t f = *factor;
    for (int i = 0; i < length; ++i) {
        out[i] = Sat16((static_cast<int64_t>(in[i]) * f + 8192) >> 14);
        // The fraction is dropped after each sample, so slopes from -32 to 31 leave f unchanged. A
        // positive slope raises the level here, whereas it lowers it in JbExpand_FadeOut.
        const int64_t q6 = std::max<int64_t>(0, static_cast<int64_t>(f) * 64 + 32 + slope);
        f = static_cast<int32_t>(std::min<int64_t>(q6 >> 6, 16384));
    }
    *factor = static_cast<int16_t>(f);
}

void JbExpand_FadeOut(int16_t* samples, int32_t slope, int length) {
    // The full Q6 value is carried between samples, so small slopes add up instead of being lost
    // to rounding.
    int64_t fade = 16384 * 64 + 32;
    for (int i = 0; i < length; ++i) {
        samples[i] = static_cast<int16_t>((samples[i] * static_cast<int32_t>(fade >> 6) + 8192) >> 14);
        fade = std::max<int64_t>(0, fade - slope);
    }
}

}  // namespace simpleWren
