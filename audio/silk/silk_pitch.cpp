// Pitch analysis: whitening of the analysis buffer, then a coarse-to-fine lag
// search (normalised correlation at 4 kHz, contour search at 8 kHz, lag and
// contour refinement at the internal rate). Float, except the 3:2 and 3:1
// decimators, which run on 16-bit samples.
#include <cmath>
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"

namespace {

constexpr int kStage3Contours[3] = {16, 24, 34};
constexpr int kStage3First[3] = {9, 5, 0};

// 2:1 decimation from zero states; `hq` cascades two all-pass sections per
// branch.
void Decimate2(const float* in, float* out, int outLength, bool hq) {
    float scratch[2 * kSilkEncMaxFrame];
    float s[4] = {0, 0, 0, 0};
    if (hq)
        SilkPitch_Decimate2Hq(in, s, out, scratch, outLength);
    else
        SilkPitch_Decimate2(in, s, out, scratch, outLength);
}

// Second-order recursive prefilter in Q8 ahead of the 3:2 and 3:1 decimators;
// its two states carry from block to block.
void Prefilter3(const int16_t* in, int32_t* out, int length, int32_t c0, int32_t c1, int32_t state[2]) {
    int32_t s0 = state[0], s1 = state[1];
    for (int i = 0; i < length; ++i) {
        const int32_t y = SilkAddW(SilkShlW(in[i], 8), s0);
        s0 = SilkAddW(s1, SilkSmulwb(SilkShlW(y, 2), c0));
        s1 = SilkSmulwb(SilkShlW(y, 2), c1);
        out[i] = y;
    }
    state[0] = s0;
    state[1] = s1;
}

int16_t FirOut(const int32_t* p, const int32_t* taps, int count) {
    int32_t acc = 0;
    for (int i = 0; i < count; ++i) acc = SilkSmlawb(acc, p[i], taps[i]);
    return SilkSat16(((acc >> 5) + 1) >> 1);
}

// The 3:2 and 3:1 decimators work on blocks of 480 input samples. Each
// prefiltered block follows the last `History` prefiltered values of the one
// before (zeros before the first block), and the outputs of every group of
// three inputs are read from windows that end on the group's newest sample:
// the 3:1 output from the six values ending there, the 3:2 pair from the four
// values ending one before it and (one value later) the four ending on it.
// So every input sample of the call reaches the output.
constexpr int kDecimate3Block = 480;
constexpr int kDecimate3History = 3;

template <typename PerGroup>
void Decimate3Blocks(const int16_t* in, int inLength, int32_t c0, int32_t c1, PerGroup perGroup) {
    int32_t buf[kDecimate3History + kDecimate3Block] = {};
    int32_t state[2] = {0, 0};
    int produced = 0;
    for (int done = 0; done < inLength; done += kDecimate3Block) {
        const int n = SilkMin(kDecimate3Block, inLength - done);
        Prefilter3(in + done, buf + kDecimate3History, n, c0, c1, state);
        // `group` points at the group's first sample, with three values of history before it.
        for (int g = 0; g + 3 <= n; g += 3) produced = perGroup(buf + kDecimate3History + g, produced);
        std::memmove(buf, buf + n, sizeof(int32_t) * kDecimate3History);
    }
}

double Energy(const float* x, int n) { return SilkFlp_Energy(x, n); }

}  // namespace

void SilkPitch_AllPass(const float* in, float* state, float c, float* out, int length, int step) {
    for (int i = 0; i < length; ++i) {
        const float x = in[i * step];
        const float y = *state + c * (x - *state);
        *state = x + c * (x - *state);
        out[i] = y;
    }
}

void SilkPitch_Decimate2(const float* in, float state[2], float* out, float* scratch, int outLength) {
    float* even = scratch;
    float* odd = scratch + outLength;
    SilkPitch_AllPass(in, &state[0], 0.78048706f, even, outLength, 2);
    SilkPitch_AllPass(in + 1, &state[1], 0.28900146f, odd, outLength, 2);
    for (int i = 0; i < outLength; ++i) out[i] = 0.5f * (even[i] + odd[i]);
}

void SilkPitch_Decimate2Hq(const float* in, float state[4], float* out, float* scratch, int outLength) {
    float* even = scratch;
    float* odd = scratch + outLength;
    SilkPitch_AllPass(in, &state[0], 0.2456665f, even, outLength, 2);
    SilkPitch_AllPass(even, &state[1], 0.81973267f, even, outLength, 1);
    SilkPitch_AllPass(in + 1, &state[2], 0.06466675f, odd, outLength, 2);
    SilkPitch_AllPass(odd, &state[3], 0.5085144f, odd, outLength, 1);
    for (int i = 0; i < outLength; ++i) out[i] = 0.5f * (even[i] + odd[i]);
}

void SilkPitch_Decimate3to2(int16_t* out, const int16_t* in, int inLength) {
    static const int32_t kFirst[4] = {4697, 10739, 8276, 1567};
    static const int32_t kSecond[4] = {1567, 8276, 10739, 4697};
    Decimate3Blocks(in, inLength, -2797, -6507, [out](const int32_t* group, int o) {
        out[o] = FirOut(group - 2, kFirst, 4);
        out[o + 1] = FirOut(group - 1, kSecond, 4);
        return o + 2;
    });
}

void SilkPitch_Decimate3to1(int16_t* out, const int16_t* in, int inLength) {
    static const int32_t kTaps[6] = {890, 1614, 2148, 2148, 1614, 890};
    Decimate3Blocks(in, inLength, 16777, -9792, [out](const int32_t* group, int o) {
        out[o] = FirOut(group - 3, kTaps, 6);
        return o + 1;
    });
}

float SilkPitch_Schur(float* reflection, const float* autocorr, int order) {
    double c[17][2];
    for (int k = 0; k <= order; ++k) c[k][0] = c[k][1] = autocorr[k];
    for (int k = 0; k < order; ++k) {
        const double g = -c[k + 1][0] / (c[0][1] > 1e-9 ? c[0][1] : 1e-9);
        reflection[k] = static_cast<float>(g);
        for (int n = 0; n < order - k; ++n) {
            const double a = c[n + k + 1][0];
            const double b = c[n][1];
            c[n + k + 1][0] = a + b * g;
            c[n][1] = b + a * g;
        }
    }
    return static_cast<float>(c[0][1]);
}

void SilkPitch_SortDescending(float* values, int32_t* indices, int count, int keep) {
    // Insertion of every value into the kept list; a later value enters only
    // when it beats the smallest kept one, so equal values keep their order.
    int have = 0;
    for (int i = 0; i < count; ++i) {
        const float v = values[i];
        if (have == keep && !(v > values[keep - 1])) continue;
        int j = have < keep ? have++ : keep - 1;
        while (j > 0 && values[j - 1] < v) {
            values[j] = values[j - 1];
            indices[j] = indices[j - 1];
            --j;
        }
        values[j] = v;
        indices[j] = i;
    }
}

namespace {

// One value per lag for each subframe's 5 ms target in the last 20 ms of the
// 40 ms frame, computed once over the lags the complexity's contours reach
// and gathered per contour for the five lags start .. start + 4.
template <typename PerLag>
void GatherStage3(double out[4][kSilkPitchStage3Contours][5], const float* frame, int start, int rateKhz,
                  int complexity, PerLag perLag) {
    const int sub = 5 * rateKhz;
    const int first = kStage3First[complexity];
    const int last = first + kStage3Contours[complexity];
    for (int k = 0; k < 4; ++k) {
        int low = kSilkContour[k][first], high = kSilkContour[k][first];
        for (int j = first; j < last; ++j) {
            low = SilkMin(low, static_cast<int>(kSilkContour[k][j]));
            high = SilkMax(high, static_cast<int>(kSilkContour[k][j]));
        }
        const float* target = frame + 20 * rateKhz + k * sub;
        double values[kSilkPitchStage3Contours + 5];  // the contours' lag spread is well under 34
        for (int t = low; t <= high + 4; ++t) values[t - low] = perLag(target, start + t, sub, t == low);
        for (int j = first; j < last; ++j)
            for (int i = 0; i < 5; ++i) out[k][j][i] = values[kSilkContour[k][j] - low + i];
    }
}

}  // namespace

void SilkPitch_Stage3Correlations(double cross[4][kSilkPitchStage3Contours][5], const float* frame, int start,
                                  int rateKhz, int complexity) {
    GatherStage3(cross, frame, start, rateKhz, complexity, [](const float* target, int lag, int sub, bool) {
        return SilkFlp_InnerProduct(target, target - lag, sub);
    });
}

void SilkPitch_Stage3Energies(double energy[4][kSilkPitchStage3Contours][5], const float* frame, int start, int rateKhz,
                              int complexity) {
    // Basis energies from lag to lag: the basis one lag further back gains
    // its new first sample and loses the last sample of the nearer one. The
    // running sum starts at the first lag's energy + 0.001; each stored value
    // is floored at 0.001 (rounding can take the sum below it).
    double running = 0;
    GatherStage3(energy, frame, start, rateKhz, complexity,
                 [&running](const float* target, int lag, int sub, bool firstLag) {
                     if (firstLag) {
                         running = Energy(target - lag, sub) + 0.001;
                     } else {
                         const double enter = target[-lag];
                         const double leave = target[sub - lag];
                         running += enter * enter - leave * leave;
                     }
                     return running < 0.001 ? 0.001 : running;
                 });
}

int32_t SilkPitch_EstimateCore(const float* residual, int32_t pitchLag[4], int32_t* lagIndex, int32_t* contourIndex,
                               float* pitchCorrelation, int32_t prevLag, float threshold1, float threshold2,
                               int32_t rateKhz, int32_t complexity) {
    const int fs = rateKhz;
    const int full = 40 * fs;  // 40 ms at the internal rate
    float x8[320];
    if (fs == 8) {
        std::memcpy(x8, residual, sizeof(float) * 320);
    } else if (fs == 12 || fs == 24) {
        int16_t in16[960], out16[320];
        for (int i = 0; i < full; ++i) in16[i] = SilkFlp_FloatToShort(residual[i]);
        if (fs == 12) SilkPitch_Decimate3to2(out16, in16, full); else SilkPitch_Decimate3to1(out16, in16, full);
        for (int i = 0; i < 320; ++i) x8[i] = out16[i];
    } else {
        Decimate2(residual, x8, 320, complexity == 2);
    }
    float x4[160];
    Decimate2(x8, x4, 160, complexity == 2);
    for (int n = 159; n >= 1; --n) x4[n] += x4[n - 1];

    auto unvoiced = [&]() {
        for (int k = 0; k < 4; ++k) pitchLag[k] = 0;
        *lagIndex = 0;
        *contourIndex = 0;
        *pitchCorrelation = 0;
        return int32_t{1};
    };

    // Stage 1: 4 kHz, lags 8..72.
    float c1[73] = {};
    for (int b = 0; b < 2; ++b) {
        const float* target = x4 + 80 + 40 * b;
        // The basis energy from lag to lag: one lag further back the basis
        // gains its new first sample and loses the last one.
        double basisEnergy = Energy(target - 8, 40);
        for (int lag = 8; lag <= 72; ++lag) {
            const float* basis = target - lag;
            if (lag > 8) {
                const double enter = basis[0];
                const double leave = basis[40];
                basisEnergy += enter * enter - leave * leave;
            }
            c1[lag] += static_cast<float>(SilkFlp_InnerProduct(target, basis, 40) / std::sqrt(basisEnergy + 160000.0));
        }
    }
    for (int lag = 8; lag <= 72; ++lag) c1[lag] -= c1[lag] * static_cast<float>(lag) / 4096.0f;
    const int keep = 2 * complexity + 4;
    float* best = c1 + 8;
    int32_t bestLag[8];
    SilkPitch_SortDescending(best, bestLag, 65, keep);
    for (int i = 0; i < keep; ++i) bestLag[i] += 8;
    const double targetEnergy = Energy(x4 + 80, 80);
    const float cmax = best[0];
    if (cmax <= 0 || 0.0625 * (1000.0 + targetEnergy) > static_cast<double>(cmax) * cmax) return unvoiced();
    int candidates = 0;
    while (candidates < keep && best[candidates] > cmax * threshold1) ++candidates;

    // Stage 2: 8 kHz, lags 16..144, four 5 ms subframes.
    bool wanted[150] = {};
    for (int i = 0; i < candidates; ++i) {
        const int lag = 2 * bestLag[i];
        for (int d = lag - 1; d <= lag + 1; ++d)
            if (d >= 16 && d <= 144) wanted[d] = true;
    }
    double targetE[4];
    for (int k = 0; k < 4; ++k) targetE[k] = Energy(x8 + 160 + 40 * k, 40);
    float c2[4][152];
    bool have[4][152] = {};
    auto corr2 = [&](int k, int t) -> float {
        if (t < 1 || t > 151) return 0.0f;
        if (!have[k][t]) {
            const float* target = x8 + 160 + 40 * k;
            const double xc = SilkFlp_InnerProduct(target, target - t, 40);
            c2[k][t] = xc > 0 ? static_cast<float>(xc * xc / (Energy(target - t, 40) * targetE[k] + 1.1920929e-7)) : 0.0f;
            have[k][t] = true;
        }
        return c2[k][t];
    };
    float prevLog = -1.0f;
    bool hasPrev = false;
    if (prevLag > 0) {
        int p8 = prevLag;
        if (fs == 12) p8 = (2 * prevLag) / 3;
        else if (fs == 16) p8 = prevLag / 2;
        else if (fs == 24) p8 = prevLag / 3;
        if (p8 >= 1) {
            prevLog = std::log2(static_cast<float>(p8));
            hasPrev = true;
        }
    }
    const int contours = (fs == 8 && complexity > 0) ? 11 : 3;
    float bestE = -1000.0f;
    int bestD = -1;
    int bestContour = 0;
    float bestCC = 0;
    for (int d = 16; d <= 144; ++d) {
        if (!wanted[d]) continue;
        float ccmax = 0;
        int jmax = 0;
        bool any = false;
        for (int j = 0; j < contours; ++j) {
            float cc = 0;
            for (int k = 0; k < 4; ++k) cc += corr2(k, d + kSilkContour8[k][j]);
            if (cc > 0 && (!any || cc > ccmax)) {
                ccmax = cc;
                jmax = j;
                any = true;
            }
        }
        const float logd = std::log2(static_cast<float>(d));
        float e = ccmax - 0.8f * logd;
        if (hasPrev) {
            const float delta = logd - prevLog;
            e -= 0.8f * *pitchCorrelation * delta * delta / (delta * delta + 0.5f);
        }
        if (e > bestE && ccmax > 4.0f * threshold2 * threshold2) {
            bestE = e;
            bestD = d;
            bestContour = jmax;
            bestCC = ccmax;
        }
    }
    if (bestD < 0) return unvoiced();
    *pitchCorrelation = std::sqrt(bestCC / 4.0f);

    if (fs == 8) {
        *lagIndex = bestD - 16;
        *contourIndex = bestContour;
        for (int k = 0; k < 4; ++k) pitchLag[k] = SilkMin(16 + *lagIndex + kSilkContour8[k][bestContour], 144);
        return 0;
    }

    // Stage 3 at the internal rate.
    const int minLag = 2 * fs;
    const int maxLag = 18 * fs;
    int lag = fs == 12 ? (3 * bestD + 1) / 2 : (fs == 16 ? 2 * bestD : 3 * bestD);
    lag = SilkLimit(lag, minLag, maxLag);
    const int start = SilkMax(lag - 2, minLag);
    const int end = SilkMin(lag + 2, maxLag);
    double cross[4][kSilkPitchStage3Contours][5];
    double energy[4][kSilkPitchStage3Contours][5];
    SilkPitch_Stage3Correlations(cross, residual, start, fs, complexity);
    SilkPitch_Stage3Energies(energy, residual, start, fs, complexity);
    const int first = kStage3First[complexity];
    const int count = kStage3Contours[complexity];
    double bestScore = -1000.0;
    int resD = start, resJ = first;
    for (int d = start; d <= end; ++d) {
        for (int j = first; j < first + count; ++j) {
            if (d + kSilkContour[0][j] > maxLag) continue;
            double xsum = 0, esum = 0;
            for (int k = 0; k < 4; ++k) {
                xsum += cross[k][j][d - start];
                esum += energy[k][j][d - start];
            }
            double score = 0;
            if (xsum > 0) {
                const double dj = j - 17;
                score = (1.0 - 0.05 * dj * dj / lag) * xsum * xsum / (esum + 1.1920929e-7);
            }
            if (score > bestScore) {
                bestScore = score;
                resD = d;
                resJ = j;
            }
        }
    }
    *lagIndex = resD - minLag;
    *contourIndex = resJ;
    for (int k = 0; k < 4; ++k) pitchLag[k] = SilkMin(minLag + *lagIndex + kSilkContour[k][resJ], maxLag);
    return 0;
}

int32_t SilkPitch_Analyse(SilkEncoderState* s, SilkEncoderFrameControl* c, float* residual, const float* frame) {
    const int L = s->frameLength;
    const int bufLength = 2 * L + s->pitchLookahead;
    const int win = s->pitchWindowLength;
    const int ramp = s->pitchLookahead;
    const float* buf = frame;
    float windowed[24 * 24];
    const float* tail = buf + bufLength - win;
    SilkFlp_SineWindow(windowed, tail, 1, ramp);
    std::memcpy(windowed + ramp, tail + ramp, sizeof(float) * static_cast<size_t>(win - 2 * ramp));
    SilkFlp_SineWindow(windowed + win - ramp, tail + win - ramp, 2, ramp);

    const int order = s->pitchOrder;
    float autocorr[17];
    SilkFlp_Autocorrelation(autocorr, windowed, win, order + 1);
    autocorr[0] *= 1.001f;
    float reflection[16];
    const float resEnergy = SilkPitch_Schur(reflection, autocorr, order);
    c->pitchLpcGain = autocorr[0] / (resEnergy > 1.0f ? resEnergy : 1.0f);
    float a[16] = {};
    SilkFlp_ReflectionToPrediction(a, reflection, order);
    SilkFlp_BandwidthExpand(a, order, 0.99f);
    std::memset(residual, 0, sizeof(float) * static_cast<size_t>(order));
    SilkFlp_AnalysisFilter(residual, a, buf, bufLength, order);

    const float threshold1 = static_cast<float>(s->pitchThresholdQ16) / 65536.0f;
    const float threshold2 = 0.45f - 0.004f * static_cast<float>(order) - 0.1f * s->speechActivity +
                             0.15f * static_cast<float>(s->prevSignalType) - 0.1f * c->inputTilt;
    c->signalType = SilkPitch_EstimateCore(residual, c->pitchLag, &c->pitchLagIndex, &c->pitchContourIndex,
                                           &s->pitchCorrelation, s->prevPitchLag, threshold1, threshold2,
                                           s->sampleRateKhz, s->pitchComplexity);
    return c->signalType;
}
