/*
 * Converts decoded audio into history samples in one of four ways. Normal play after a gap and
 * merge first ask the expander for more concealment and blend out of it; accelerate and
 * pre-emptive expand look for a pitch lag on a 4 kHz copy of the signal, then remove or repeat one
 * period with a cross-fade. They share the output state, leaving in it the mode, mute factor or
 * counters that the next operation starts from. In a master/slave pair the lag travels through the
 * shared record, so the master has to run first.
 */
#include "audio/jitter/jb_stretch.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "audio/jitter/jb_decision.h"
#include "audio/jitter/jb_errors.h"
#include "audio/jitter/jb_expand.h"
#include "audio/jitter/sig_proc.h"

namespace simpleWren {
namespace {

// These tables are indexed alike, in the order 8, 16, 32 and 48 kHz; each factor brings its rate
// to 4000 Hz, as 48000 / 12. A new rate needs an entry in each.
constexpr int kDecimation[4] = {2, 4, 8, 12};
constexpr int16_t kFilter8[3] = {1229, 1638, 1229};
constexpr int16_t kFilter16[5] = {614, 819, 1229, 819, 614};
constexpr int16_t kFilter32[7] = {584, 512, 625, 667, 625, 512, 584};
constexpr int16_t kFilter48[7] = {1019, 390, 427, 440, 427, 390, 1019};
constexpr const int16_t* kFilters[4] = {kFilter8, kFilter16, kFilter32, kFilter48};
constexpr int kTaps[4] = {3, 5, 7, 7};
constexpr int kDelay[4] = {2, 3, 4, 4};
constexpr int kMergeMax = 1260;

int16_t Sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

int64_t Energy64(const int16_t* x, int n) { return SigProc_DotProduct64(x, x, n); }

// Digit-by-digit square root, rounded down: for 10 the bits 4 and 1 are both taken and r ends at
// 3. Zero yields 0, since bit runs out in the first loop.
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

// sqrt(num / den) in Q14, at most 16384.
int32_t RatioRootQ14(int64_t num, int64_t den) {
    if (den <= 0) return 16384;
    if (num >= den) return 16384;
    // Shifting by 28 before the root leaves 14 fractional bits: a ratio of 1/4 gives 2^26, whose
    // root is 8192.
    return static_cast<int32_t>(std::min<uint64_t>(16384, Isqrt64(static_cast<uint64_t>((num << 28) / den))));
}

bool RoleOk(const JbOutputState* st) {
    return st->masterSlave != nullptr && st->masterSlave->role >= 0 && st->masterSlave->role <= 2;
}

// Decimated pitch search of time stretching: the lag at the full rate, or -1.
int StretchLag(JbOutputState* st, const int16_t* samples, int n, int searchCount) {
    const int m = st->rateMultiple;
    int16_t low[110];
    if (JbTimeStretch_Downsample(samples, n, st->sampleRate, low, 110, true) != 0) return -1;
    searchCount = std::clamp(searchCount, 1, 50);
    const int16_t peak = SigProc_MaxAbs16(low, 110);
    // Summing 50 products can take 6 more bits than one product; the shift makes up for those that
    // the peak's headroom does not cover, so the 32-bit sums do not overflow.
    const int shift = std::max(0, 6 - SigProc_Norm32(static_cast<int32_t>(peak) * peak));
    int32_t corr[50];
    SigProc_CrossCorrelation(corr, low + 60, low + 50, 50, searchCount, shift, -1);
    const int32_t corrPeak = SigProc_MaxAbs32(corr, searchCount);
    const int down = corrPeak > 0 ? std::max(0, 16 - SigProc_Norm32(corrPeak)) : 0;
    int16_t corr16[50];
    for (int i = 0; i < searchCount; ++i) corr16[i] = static_cast<int16_t>(corr[i] >> down);
    int16_t lag = 0;
    int32_t value = 0;
    JbExpand_FindPeaks(corr16, searchCount, 1, m, &lag, &value);
    // The search compares low + 60 with low + 50 moving backwards, so index 0 already means a lag
    // of 10 samples at 4 kHz, which is 20 x m at the full rate.
    return lag + 20 * m;
}

// Energies and normalised cross-correlation (Q14) of two equal stretches.
void Compare(const int16_t* a, const int16_t* b, int n, int64_t* ea, int64_t* eb, int32_t* correlation) {
    *ea = Energy64(a, n);
    *eb = Energy64(b, n);
    const int64_t cc = SigProc_DotProduct64(a, b, n);
    // Rooting the energies separately avoids their product, which could pass 64 bits.
    const uint64_t root = Isqrt64(static_cast<uint64_t>(*ea)) * Isqrt64(static_cast<uint64_t>(*eb));
    *correlation = (cc > 0 && root > 0) ? static_cast<int32_t>(std::min<int64_t>(16384, (cc * 16384) / static_cast<int64_t>(root))) : 0;
}

int64_t NoiseEnergy(const JbOutputState* st) { return st->noise.initialized ? st->noise.energy : 75000; }

// out[i] = from[i] fading into to[i] over n samples (from's weight falling by 16384/(n + 1)).
void CrossFade(const int16_t* from, const int16_t* to, int n, int16_t* out) {
    // For n = 3 the step is 4096 and the weights of from are 12288, 8192 and 4096, so neither end
    // repeats a pure input sample.
    const int32_t step = 16384 / (n + 1);
    int32_t w = 16384 - step;
    for (int i = 0; i < n; ++i) {
        out[i] = Sat16((static_cast<int64_t>(from[i]) * w + static_cast<int64_t>(to[i]) * (16384 - w) + 8192) >> 14);
        w = std::max(0, w - step);
    }
}

// Scales by the output mute factor rising `rise` (Q6 accumulator) per sample.
void RampUp(JbOutputState* st, int16_t* x, int n, int32_t riseQ6) {
    // The factor is Q14 with 6 more fraction bits, so that small rises are not lost. The loop ends
    // at full level, leaving later samples untouched; a ramp cut short by n can be carried on by a
    // later call through outputMute.
    int64_t f = static_cast<int64_t>(st->outputMute) * 64;
    for (int i = 0; i < n && f < 16384 * 64; ++i) {
        x[i] = static_cast<int16_t>((x[i] * static_cast<int32_t>(f >> 6) + 8192) >> 14);
        f = std::min<int64_t>(16384 * 64, f + riseQ6);
    }
    st->outputMute = static_cast<int16_t>(f >> 6);
}

// Q5 cross-fade from `from` into `x` over the first 8 x m samples; the weight
// stops at full (at 48 kHz the steps of one would pass it).
void FadeInQ5(int16_t* x, const int16_t* from, int n, int m) {
    // The step fits 1 ms: 8 samples by 4 at 8 kHz, 16 by 2 at 16 kHz, 32 by 1 at 32 kHz.
    const int s = m == 1 ? 4 : m == 2 ? 2 : 1;
    const int length = std::min(n, 8 * m);
    for (int i = 0; i < length; ++i) {
        const int32_t w = std::min(32, (i + 1) * s);
        x[i] = static_cast<int16_t>((x[i] * w + from[i] * (32 - w) + 8) >> 5);
    }
}

}  // namespace

int JbTimeStretch_Downsample(const int16_t* samples, int count, int rate, int16_t* out, int outCount,
                             bool compensateDelay) {
    int ri;
    switch (rate) {
        case 8000: ri = 0; break;
        case 16000: ri = 1; break;
        case 32000: ri = 2; break;
        case 48000: ri = 3; break;
        default: return -1;
    }
    const int taps = kTaps[ri];
    if (count < taps) return -1;
    // The filter looks back taps - 1 samples, so the start moves that far in.
    return SigProc_Downsample(samples + taps - 1, count - (taps - 1), out, outCount, kFilters[ri], taps,
                              kDecimation[ri], compensateDelay ? kDelay[ri] : 0);
}

int JbNormal_Play(JbOutputState* st, const int16_t* decoded, int n, int16_t* out, int* outCount) {
    if (n < 0) return -1;
    *outCount = 0;
    if (n == 0) return 0;
    const int m = st->rateMultiple;
    std::memcpy(out, decoded, static_cast<size_t>(n) * sizeof(int16_t));
    if (st->mode == kJbModeExpand || st->mode == kJbModeFadeToBackground) {
        const bool fade = st->mode == kJbModeFadeToBackground;
        int16_t conceal[kJbMaxVoiced + 64] = {};
        int length = fade ? 8 * m : 0;
        // One more stretch of concealment is made to fade out of. Muting is held during it, and
        // clearing lagIndex and runCount afterwards lets a later gap begin a new run.
        st->expand.stopMuting = 1;
        const int r = JbExpand_Run(st, conceal, &length, fade);
        st->expand.stopMuting = 0;
        st->expand.lagIndex = -1;
        st->expand.runCount = 0;
        // Concealment begins with the part that replaces the held-back overlap; the new audio
        // lines up behind it.
        const int16_t* continuation = r == 0 ? conceal + (fade ? 0 : st->overlap) : conceal;
        st->outputMute = fade ? 0 : static_cast<int16_t>((st->expand.mute * st->outputMute + 8192) >> 14);
        const int probe = std::min(64 * m, n);
        const int64_t power = Energy64(decoded, probe) / probe;
        if (st->noise.energy < power) {
            // Louder than the noise estimate: the gain starts where the audio would match it, so
            // noise 100 against power 10000 begins at no less than 1638 and ramps up from there.
            st->outputMute = static_cast<int16_t>(std::max<int32_t>(st->outputMute, RatioRootQ14(st->noise.energy, power)));
        } else {
            st->outputMute = 16384;
        }
        RampUp(st, out, n, 64 * 64 / m);
        FadeInQ5(out, continuation, n, m);
    } else if (st->mode == kJbModeComfortNoise) {
        st->outputMute = 16384;
        int16_t noise[48] = {};
        if (st->comfortNoise != nullptr) {
            if (ComfortNoise_Generate(st->comfortNoise, noise, 32, 0) != 0) std::memset(noise, 0, sizeof(noise));
            for (int i = 32; i < 48; ++i) noise[i] = noise[31];
        } else {
            // Without a generator the audio is faded with itself, which changes nothing.
            std::memcpy(noise, decoded, static_cast<size_t>(std::min(n, 48)) * sizeof(int16_t));
        }
        FadeInQ5(out, noise, std::min(n, 32), m);
    } else if (st->outputMute < 16384) {
        RampUp(st, out, n, 64 * 64 / m);
    }
    st->mode = kJbModeNormal;
    *outCount = n;
    return n;
}

int JbMerge_Run(JbOutputState* st, const int16_t* decoded, int n, int16_t* out, int* outCount, int* replaced) {
    *outCount = 0;
    *replaced = 0;
    if (!RoleOk(st)) return -kJbMasterSlaveError;
    const int m = st->rateMultiple;
    const int ov = st->overlap;
    int16_t* h = st->history;
    // Unplayed samples, the held-back overlap included; at most 1260 kept.
    int unplayed = st->endPosition - std::max(st->playPosition, 0);
    // Too much is waiting: the 1260 samples next in line are moved up against the held-back
    // overlap, over the later ones, and the play position follows them.
    if (unplayed - ov > kMergeMax) {
        std::memmove(h + st->endPosition - ov - kMergeMax, h + st->playPosition, kMergeMax * sizeof(int16_t));
        st->playPosition = st->endPosition - ov - kMergeMax;
        unplayed = kMergeMax + ov;
    }
    // Working signal: unplayed history, then the concealment repeated.
    static constexpr int kWorkMax = kMergeMax + 32 + 8 * (kJbMaxVoiced + 64);
    int16_t work[kWorkMax];
    int16_t conceal[kJbMaxVoiced + 64];
    int period = 0;
    st->expand.stopMuting = 1;
    const int r = JbExpand_Run(st, conceal, &period, false);
    st->expand.stopMuting = 0;
    if (r != 0) return r;
    const int base = unplayed - ov;
    std::memcpy(work, h + st->endPosition - unplayed, static_cast<size_t>(base) * sizeof(int16_t));
    std::memcpy(work + base, conceal, static_cast<size_t>(ov + period) * sizeof(int16_t));
    int workLength = base + ov + period;
    auto extend = [&](int wanted) {
        while (workLength < wanted && workLength + period <= kWorkMax) {
            std::memcpy(work + workLength, work + workLength - period, static_cast<size_t>(period) * sizeof(int16_t));
            workLength += period;
        }
    };
    // The pitch search reads 100 decimated values, or 200 x m samples, from offset 2.
    extend(202 * m);

    // Level match.
    st->outputMute = static_cast<int16_t>((st->outputMute * st->expand.mute + 8192) >> 14);
    const int probe = std::max(1, std::min(64 * m, n));
    const int64_t decodedEnergy = Energy64(decoded, std::min(probe, n));
    const int64_t workEnergy = Energy64(work, probe);
    if (workEnergy < decodedEnergy) {
        st->outputMute = static_cast<int16_t>(std::max<int32_t>(st->outputMute, RatioRootQ14(workEnergy, decodedEnergy)));
    } else {
        st->outputMute = 16384;
    }

    // Where the decoded audio joins the working signal.
    int lag = 0;
    JbMasterSlaveRecord* ms = st->masterSlave;
    if (ms->role == 2) {
        // The slave joins at the master's lag, so that both channels stay aligned in time.
        lag = ms->bestLag;
    } else {
        const int ri = JbRateIndex(m);
        const int d = kDecimation[ri];
        int16_t w4[100], d4[40];
        int16_t padded[kWorkMax + 16] = {};
        // Six zeroed samples in front give the longest filter, 7 taps, its history.
        std::memcpy(padded + 6, work + 2, static_cast<size_t>(std::min(workLength - 2, 202 * m - 2)) * sizeof(int16_t));
        SigProc_Downsample(padded + 6, 100 * d, w4, 100, kFilters[ri], kTaps[ri], d, 0);
        std::fill(padded, padded + 40 * d + 16, 0);
        if (n > 2) std::memcpy(padded + 6, decoded + 2, static_cast<size_t>(std::min(n - 2, 40 * d)) * sizeof(int16_t));
        SigProc_Downsample(padded + 6, 40 * d, d4, 40, kFilters[ri], kTaps[ri], d, 0);
        const int lags = std::min(st->expand.maxLag / (2 * m) + 1, 60);
        const int16_t pw = SigProc_MaxAbs16(w4, 100), pd = SigProc_MaxAbs16(d4, 40);
        const int shift = static_cast<int64_t>(pw) * pd >= 26843547 ? 3 : 0;
        int32_t corr[60];
        SigProc_CrossCorrelation(corr, d4, w4, 40, lags, shift, 1);
        const int32_t corrPeak = SigProc_MaxAbs32(corr, lags);
        const int down = corrPeak > 0 ? std::max(0, 16 - SigProc_Norm32(corrPeak)) : 0;
        int16_t corr16[60];
        for (int i = 0; i < lags; ++i) corr16[i] = static_cast<int16_t>(corr[i] >> down);
        // The smallest lag at which the result covers a block plus overlap and all unplayed
        // samples. With overlap 5, block 80, 45 unplayed and n = 80 it is max(85, 40) - 80 = 5;
        // the correlation is searched from there on.
        const int start = std::max(0, std::max(ov + st->blockLength, unplayed - ov) - n);
        const int from = std::min(start / (2 * m), lags - 1);
        int16_t position = 0;
        int32_t value = 0;
        JbExpand_FindPeaks(corr16 + from, lags - from, 1, m, &position, &value);
        lag = start + position;
        if (ms->role == 1) ms->bestLag = static_cast<int16_t>(lag);
    }
    // A lag taken from the master may leave this channel's result too short, so whole periods are
    // added until it is long enough, which keeps the pitch phase.
    lag = std::max(lag, 0);
    while (n + lag < ov + st->blockLength || n + lag < unplayed - ov) lag += std::max(period, 1);
    extend(lag + std::min(60 * m, n) + 1);
    lag = std::min(lag, workLength);

    // Cross-fade and assemble.
    const int fadeLength = std::max(0, std::min({60 * m, workLength - lag, n}));
    int16_t scaled[kJbStretchMaxOut];
    const int take = std::min(n, kJbStretchMaxOut);
    std::memcpy(scaled, decoded, static_cast<size_t>(take) * sizeof(int16_t));
    RampUp(st, scaled, take, 4194 / m);
    const int total = std::min(lag + take, kJbStretchMaxOut);
    std::memcpy(out, work, static_cast<size_t>(std::min(lag, total)) * sizeof(int16_t));
    CrossFade(work + lag, scaled, std::min(fadeLength, total - lag), out + lag);
    if (total > lag + fadeLength)
        std::memcpy(out + lag + fadeLength, scaled + fadeLength, static_cast<size_t>(total - lag - fadeLength) * sizeof(int16_t));
    *outCount = total;
    *replaced = std::min(unplayed, total);
    // Only the part of the lag beyond what was already waiting is extra time: a lag of 100 over 40
    // waiting samples counts 60.
    const int added = std::max(0, lag - (unplayed - ov));
    st->stats.stretchCounter += added;
    st->stats.concealedSamples += static_cast<uint32_t>(added);
    st->mode = kJbModeMerge;
    st->expand.runCount = 0;
    return 0;
}

int JbAccelerate_Run(JbOutputState* st, const int16_t* samples, int n, int16_t* out, int* outCount, bool noDecoding) {
    const int m = st->rateMultiple;
    // Copying first means that each refusal below passes the input through unchanged.
    std::memcpy(out, samples, static_cast<size_t>(n) * sizeof(int16_t));
    *outCount = n;
    if (n < 239 * m) {
        st->mode = kJbModeAccelerateNotDone;
        return -1000;
    }
    if (!RoleOk(st)) return -kJbMasterSlaveError;
    // Without decoding no pitch match is made: a flat 64 x m samples (8 ms) are dropped from the
    // end.
    if (noDecoding) {
        if (n >= 64 * m) {
            *outCount = n - 64 * m;
            st->mode = kJbModeAcceleratedQuiet;
            st->stats.acceleratedSamples += static_cast<uint32_t>(64 * m);
        } else {
            st->mode = kJbModeAccelerateNotDone;
        }
        return 0;
    }
    JbMasterSlaveRecord* ms = st->masterSlave;
    int lag;
    if (ms->role == 2) {
        lag = ms->extra == 1 ? 0 : ms->bestLag;
    } else {
        lag = StretchLag(st, samples, n, 50);
        if (lag < 0) {
            st->mode = kJbModeAccelerateNotDone;
            return -1000;
        }
        if (ms->role == 1) ms->bestLag = static_cast<int16_t>(lag);
    }
    if (lag > 120 * m) lag = 0;
    bool done = false, quiet = false;
    if (lag > 0) {
        const int16_t* a = samples + 120 * m - lag;
        const int16_t* b = samples + 120 * m;
        int64_t ea = 0, eb = 0;
        int32_t correlation = 0;
        Compare(a, b, lag, &ea, &eb, &correlation);
        // Quiet when the mean energy of the two periods is at most eight times the noise energy: 2
        // x lag samples against 16 x lag x noise.
        quiet = ea + eb <= 16 * static_cast<int64_t>(lag) * NoiseEnergy(st);
        done = quiet || correlation > 14746;
        // The slave follows the master's verdict even where its own signal disagrees, or the
        // channels would drift apart; extra 1 means the master declined.
        if (ms->role == 2) done = ms->extra != 1;
    }
    if (!done) {
        st->mode = kJbModeAccelerateNotDone;
        if (ms->role == 1) ms->extra = 1;
        return 0;
    }
    // With m = 1, n = 240 and lag 50: samples 0 to 69 stay, 70 to 119 fade into 120 to 169, and
    // 170 onwards follow, giving 190.
    const int before = 120 * m - lag;
    CrossFade(samples + before, samples + 120 * m, lag, out + before);
    std::memmove(out + before + lag, samples + 120 * m + lag, static_cast<size_t>(n - 120 * m - lag) * sizeof(int16_t));
    *outCount = n - lag;
    st->mode = quiet ? kJbModeAcceleratedQuiet : kJbModeAccelerated;
    st->stats.acceleratedSamples += static_cast<uint32_t>(lag);
    return 0;
}

int JbPreemptiveExpand_Run(JbOutputState* st, const int16_t* samples, int n, int played, int16_t* out,
                           int* outCount, bool noDecoding) {
    const int m = st->rateMultiple;
    std::memcpy(out, samples, static_cast<size_t>(n) * sizeof(int16_t));
    *outCount = n;
    if (n < 239 * m || played >= n - st->overlap) {
        st->mode = kJbModePreemptiveNotDone;
        return -1000;
    }
    if (!RoleOk(st)) return -kJbMasterSlaveError;
    if (noDecoding) {
        if (n >= 64 * m && n + 64 * m <= kJbStretchMaxOut) {
            std::memcpy(out + n, samples, static_cast<size_t>(64 * m) * sizeof(int16_t));
            *outCount = n + 64 * m;
            st->mode = kJbModePreemptiveQuiet;
            st->stats.preemptiveSamples += static_cast<uint32_t>(64 * m);
        } else {
            st->mode = kJbModePreemptiveNotDone;
        }
        return 0;
    }
    JbMasterSlaveRecord* ms = st->masterSlave;
    int lag;
    if (ms->role == 2) {
        lag = ms->extra == 2 ? 0 : ms->bestLag;
    } else {
        // Shortens the search near the output limit, since the longest lag is (search + 9) x 2m
        // and n + lag must fit.
        const int search = std::min(50, (kJbStretchMaxOut - n) / (2 * m) - 10);
        lag = search > 0 ? StretchLag(st, samples, n, search) : -1;
        if (lag < 0) {
            st->mode = kJbModePreemptiveNotDone;
            return -1000;
        }
        if (ms->role == 1) ms->bestLag = static_cast<int16_t>(lag);
    }
    if (lag > 120 * m) lag = 0;
    bool done = false, quiet = false;
    if (lag > 0) {
        const int16_t* a = samples + 120 * m - lag;
        const int16_t* b = samples + 120 * m;
        int64_t ea = 0, eb = 0;
        int32_t correlation = 0;
        Compare(a, b, lag, &ea, &eb, &correlation);
        quiet = ea + eb <= 16 * static_cast<int64_t>(lag) * NoiseEnergy(st);
        if (quiet) {
            // Noise-like audio needs no whole period, so the lag may be cut to what is left
            // unplayed.
            lag = std::min(lag, n - played);
            done = true;
        } else {
            done = correlation >= 14747 && played <= 120 * m;
        }
        if (ms->role == 2) done = ms->extra != 2;
    }
    // Insertion starts behind the samples already handed out, which must not change. With m = 1, n
    // = 240, played 0 and lag 50, 120 to 169 fade into a repeat of 70 to 119, then 120 to 239
    // follow: 290 in all.
    const int p = std::max(120 * m, played);
    if (!done || p - lag < 0 || p + lag > n || n + lag > kJbStretchMaxOut) {
        st->mode = kJbModePreemptiveNotDone;
        if (ms->role == 1) ms->extra = 2;
        return 0;
    }
    CrossFade(samples + p, samples + p - lag, lag, out + p);
    std::memcpy(out + p + lag, samples + p, static_cast<size_t>(n - p) * sizeof(int16_t));
    *outCount = n + lag;
    st->mode = quiet ? kJbModePreemptiveQuiet : kJbModePreemptiveExpanded;
    st->stats.preemptiveSamples += static_cast<uint32_t>(lag);
    return 0;
}

}  // namespace simpleWren
