// The encoder's short-term prediction: Burg analysis over subframe segments,
// the choice of NLSF interpolation for the first half of the frame, LPC to
// NLSF root finding (fixed point), the multi-stage NLSF vector quantiser and
// the conversion of the quantised vectors back into the two predictors.
#include <cmath>
#include <cstring>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nlsf.h"

void SilkNlsf_InterpolateQ15(int32_t* result, const int32_t* first, const int32_t* second, int factorQ2, int order) {
    for (int i = 0; i < order; ++i) result[i] = first[i] + (((second[i] - first[i]) * factorQ2) >> 2);
}

namespace {

constexpr int kMaxSurvivors = 16;

int64_t SilkNlsf_EvalPolynomial(const int32_t* p, int32_t xQ13, int half) {
    int64_t y = p[half];
    for (int i = half - 1; i >= 0; --i) y = p[i] + ((y * xQ13 * 16) >> 16);
    return y;
}

void SilkNlsf_CosineDomain(int32_t* p, int half) {
    for (int k = 2; k <= half; ++k) {
        for (int n = half; n > k; --n) p[n - 2] -= p[n];
        p[k - 2] -= 2 * p[k];
    }
}

void SilkNlsf_BuildPolynomials(const int32_t* a, int32_t* p, int32_t* q, int half) {
    p[half] = q[half] = 65536;
    for (int k = 0; k < half; ++k) {
        p[k] = -a[half - 1 - k] - a[half + k];
        q[k] = a[half + k] - a[half - 1 - k];
    }
    for (int k = half - 1; k >= 0; --k) {
        p[k] -= p[k + 1];
        q[k] += q[k + 1];
    }
    SilkNlsf_CosineDomain(p, half);
    SilkNlsf_CosineDomain(q, half);
}

bool SignChange(int64_t a, int64_t b) { return (a <= 0 && b >= 0) || (a >= 0 && b <= 0); }

// The fraction (of 256 per grid step) of a root between the grid values
// xlo and xhi where the polynomial goes from ylo to yhi: three bisections
// (midpoint rounded up) add 128, 64 and 32 when the root lies in the upper
// half, then a linear interpolation over the last eighth of the step.
int32_t RootFraction(const int32_t* poly, int half, int32_t xlo, int32_t xhi, int64_t ylo, int64_t yhi) {
    int32_t frac = 0;
    for (int m = 0; m < 3; ++m) {
        const int32_t mid = (xlo + xhi + 1) >> 1;
        const int64_t ymid = SilkNlsf_EvalPolynomial(poly, mid, half);
        if (SignChange(ylo, ymid)) {
            xhi = mid;
            yhi = ymid;
        } else {
            xlo = mid;
            ylo = ymid;
            frac += 128 >> m;
        }
    }
    const int64_t d = ylo - yhi;
    if (ylo > 65535 || ylo < -65535) {
        if ((d >> 5) != 0) frac += static_cast<int32_t>(ylo / (d >> 5));
    } else if (d != 0) {
        frac += static_cast<int32_t>((ylo * 32 + d / 2) / d);
    }
    return frac;
}

// Searches the roots on the cosine grid; false when fewer than `order` are
// found. The roots of the two polynomials interlace: after a root of one,
// the other is searched from the start of the same grid interval. Going
// back to a polynomial can meet the root it found last a second time (when
// both polynomials have a root in one interval, or when a root falls on a
// grid point and so ends one interval and starts the next): a root that is
// not above the polynomial's previous one is that root again, and the
// search moves on to the next interval.
bool SearchRoots(int32_t* nlsf, const int32_t* a, int order) {
    const int half = order / 2;
    int32_t p[9], q[9];
    SilkNlsf_BuildPolynomials(a, p, q, half);
    const int32_t* polys[2] = {p, q};
    int32_t lastRoot[2] = {-1, -1};
    int poly = 0;
    int roots = 0;
    int32_t xlo = kSilkCosineQ12[0];
    int64_t ylo = SilkNlsf_EvalPolynomial(p, xlo, half);
    if (ylo < 0) {
        nlsf[0] = 0;
        lastRoot[0] = 0;
        poly = 1;
        roots = 1;
        ylo = SilkNlsf_EvalPolynomial(q, xlo, half);
    }
    int k = 1;
    while (k <= 128) {
        const int32_t xhi = kSilkCosineQ12[k];
        const int64_t yhi = SilkNlsf_EvalPolynomial(polys[poly], xhi, half);
        int32_t root = -1;
        if (SignChange(ylo, yhi)) {
            root = SilkMin((k - 1) * 256 + RootFraction(polys[poly], half, xlo, xhi, ylo, yhi), 32767);
        }
        if (root <= lastRoot[poly]) {  // no sign change, or the last root met again
            xlo = xhi;
            ylo = yhi;
            ++k;
            continue;
        }
        nlsf[roots] = root;
        lastRoot[poly] = root;
        if (++roots >= order) return true;
        poly ^= 1;
        xlo = kSilkCosineQ12[k - 1];
        ylo = SilkNlsf_EvalPolynomial(polys[poly], xlo, half);
    }
    return false;
}

// Energy of each segment's prediction residual, its first `order` samples
// (the history) left out.
void FilterEnergy(double* energyPerSegment, const float* x, const float* coef, int segLen, int segs, int order) {
    for (int s = 0; s < segs; ++s) {
        const float* in = x + s * segLen;
        double e = 0;
        for (int n = order; n < segLen; ++n) {
            double pred = 0;
            for (int k = 0; k < order; ++k) pred += static_cast<double>(coef[k]) * in[n - 1 - k];
            const double r = static_cast<float>(in[n] - pred);
            e += r * r;
        }
        energyPerSegment[s] = e;
    }
}

}  // namespace

void SilkNlsf_InterpolateFlp(float* out, const float* a, const float* b, float factor, int order) {
    const int factorQ2 = static_cast<int>(std::floor(4.0f * factor));
    int32_t qa[16] = {}, qb[16] = {}, mixed[16];  // zeroed: g++ -O3 cannot see that order <= 16
    for (int i = 0; i < order; ++i) {
        qa[i] = SilkFlp_FloatToInt(a[i] * 32768.0);
        qb[i] = SilkFlp_FloatToInt(b[i] * 32768.0);
    }
    SilkNlsf_InterpolateQ15(mixed, qa, qb, factorQ2, order);
    for (int i = 0; i < order; ++i) out[i] = static_cast<float>(mixed[i]) / 32768.0f;
}

void SilkNlsf_FindRoots(int32_t* nlsfQ15, int32_t* coefQ16, int order) {
    for (int attempt = 0; attempt <= 30; ++attempt) {
        if (SearchRoots(nlsfQ15, coefQ16, order)) return;
        if (attempt == 30) break;
        SilkFix_BwExpander32(coefQ16, order, 65536 - (attempt + 1) * (attempt + 11));
    }
    for (int i = 0; i < order; ++i) nlsfQ15[i] = 32768 * (i + 1) / (order + 1);
}

void SilkNlsf_FromLpcFlp(float* nlsf, const float* coef, int order) {
    int32_t a[16], n[16] = {};
    for (int i = 0; i < order; ++i) a[i] = SilkFlp_FloatToInt(coef[i] * 65536.0);
    SilkNlsf_FindRoots(n, a, order);
    for (int i = 0; i < order; ++i) nlsf[i] = static_cast<float>(n[i]) / 32768.0f;
}

void SilkNlsf_ToLpcFlp(float* coef, const float* nlsf, int order) {
    int32_t n[16] = {};  // all set below; zeroed for g++ 12's false -Wmaybe-uninitialized at -O3
    int16_t a[16];
    for (int i = 0; i < order; ++i) n[i] = SilkFlp_FloatToInt(nlsf[i] * 32768.0);
    SilkNlsf_ToLpcStable(a, n, order);
    for (int i = 0; i < order; ++i) coef[i] = static_cast<float>(a[i]) / 4096.0f;
}

float SilkLpc_Burg(float* coef, const float* x, int segLen, int segs, int order) {
    // Forward and backward prediction errors of every segment; each
    // segment's first `order` samples are history, so every error sum runs
    // over the samples after it, in every segment.
    constexpr double kConditioning = 2.5e-5;
    double f[4 * (kSilkEncMaxSubframe + kSilkEncMaxOrder)];
    double b[4 * (kSilkEncMaxSubframe + kSilkEncMaxOrder)];
    double energy = 0;
    for (int s = 0; s < segs; ++s) {
        for (int n = 0; n < segLen; ++n) {
            const double v = x[s * segLen + n];
            f[s * segLen + n] = b[s * segLen + n] = v;
            if (n >= order) energy += v * v;
        }
    }
    // The zero-lag energy is conditioned as if white noise of that much
    // energy were added to the signal; the noise's share of the error sums
    // follows from the prediction-error filter A (A[0] = 1).
    const double noise = energy * kConditioning + 1e-9;
    double error = energy + noise;
    double A[kSilkEncMaxOrder + 1] = {1.0};
    for (int m = 0; m < order; ++m) {
        double num = 0, den = 0;
        for (int s = 0; s < segs; ++s) {
            const double* fs = f + s * segLen;
            const double* bs = b + s * segLen;
            for (int n = order; n < segLen; ++n) {
                num += fs[n] * bs[n - 1];
                den += fs[n] * fs[n] + bs[n - 1] * bs[n - 1];
            }
        }
        double noiseCross = 0, noiseEnergy = 0;
        for (int i = 0; i <= m; ++i) noiseEnergy += A[i] * A[i];
        for (int i = 1; i <= m; ++i) noiseCross += A[i] * A[m + 1 - i];
        num += noise * noiseCross;
        den += 2 * noise * noiseEnergy;
        const double k = -2.0 * num / den;
        for (int s = 0; s < segs; ++s) {
            double* fs = f + s * segLen;
            double* bs = b + s * segLen;
            for (int n = segLen - 1; n >= m + 1; --n) {
                const double fn = fs[n] + k * bs[n - 1];
                const double bn = bs[n - 1] + k * fs[n];
                fs[n] = fn;
                bs[n] = bn;
            }
        }
        double prev[kSilkEncMaxOrder + 1];
        for (int i = 0; i <= m; ++i) prev[i] = A[i];
        for (int i = 1; i <= m; ++i) A[i] = prev[i] + k * prev[m + 1 - i];
        A[m + 1] = k;
        error *= 1.0 - k * k;
    }
    double sumSquares = 0;
    for (int i = 0; i < order; ++i) {
        coef[i] = static_cast<float>(-A[i + 1]);
        sumSquares += A[i + 1] * A[i + 1];
    }
    // The prediction error less the conditioning noise that passed the filter.
    return static_cast<float>(error - kConditioning * energy * (1.0 + sumSquares));
}

void SilkNlsf_Weights(float* w, const float* x, int order) {
    for (int i = 0; i < order; ++i) {
        float d0 = x[i] - (i > 0 ? x[i - 1] : 0.0f);
        float d1 = (i + 1 < order ? x[i + 1] : 1.0f) - x[i];
        d0 = d0 < 1e-4f ? 1e-4f : d0;
        d1 = d1 < 1e-4f ? 1e-4f : d1;
        w[i] = 1.0f / d0 + 1.0f / d1;
    }
}

void SilkNlsf_StabilizeFlp(float* nlsf, const float* minSpacing, int order) {
    if (order <= 0 || order > 16) return;  // the orders used are 10 and 16
    int32_t q15[16] = {}, spacing[17] = {};
    for (int i = 0; i < order; ++i) q15[i] = SilkFlp_FloatToInt(32768.0 * nlsf[i]);
    for (int i = 0; i <= order; ++i) spacing[i] = SilkFlp_FloatToInt(32768.0 * minSpacing[i]);
    SilkNlsf_Stabilize(q15, spacing, order);
    for (int i = 0; i < order; ++i) nlsf[i] = static_cast<float>(q15[i]) / 32768.0f;
}

void SilkNlsf_MsvqDecodeFlp(float* nlsf, const SilkNlsfCodebookFloat* cb, const int* stageIndex, int order) {
    // The chosen vectors of every stage summed, then held to the minimum
    // spacings (in Q15, as the decoder does).
    for (int j = 0; j < order; ++j) nlsf[j] = 0.0f;
    for (int st = 0; st < cb->stages; ++st) {
        const float* v = cb->stage[st].values + stageIndex[st] * order;
        for (int j = 0; j < order; ++j) nlsf[j] += v[j];
    }
    SilkNlsf_StabilizeFlp(nlsf, cb->minSpacing, order);
}

void SilkNlsf_StageDistortion(double* result, const float* residuals, const float* weights, const float* vectors,
                              int residualCount, int vectorCount, int order) {
    // Residuals hold 16 values each.
    for (int r = 0; r < residualCount; ++r) {
        const float* res = residuals + 16 * r;
        for (int v = 0; v < vectorCount; ++v) {
            const float* vec = vectors + v * order;
            double d = 0;
            for (int i = 0; i < order; ++i) {
                const double diff = static_cast<double>(res[i]) - static_cast<double>(vec[i]);
                d += weights[i] * diff * diff;
            }
            result[r * vectorCount + v] = d;
        }
    }
}

void SilkNlsf_StageCost(float* cost, const float* residuals, const float* residualRates, const float* weights,
                        const SilkNlsfStageFloat* stage, int residualCount, float rateWeight, int order) {
    double distortion[kMaxSurvivors * 128];
    residualCount = SilkLimit(residualCount, 0, kMaxSurvivors);
    const int nvec = SilkLimit(stage->vectors, 0, 128);
    SilkNlsf_StageDistortion(distortion, residuals, weights, stage->values, residualCount, nvec, order);
    for (int r = 0; r < residualCount; ++r) {
        for (int v = 0; v < nvec; ++v) {
            const int i = r * nvec + v;
            cost[i] = static_cast<float>(distortion[i] +
                                         rateWeight * (static_cast<double>(residualRates[r]) + stage->rates[v]));
        }
    }
}

void SilkNlsf_SortAscending(float* values, int32_t* indices, int count, int keep) {
    // Insertion of every value into the kept list; equal values keep their order.
    int have = 0;
    for (int i = 0; i < count; ++i) {
        const float c = values[i];
        if (have == keep && c >= values[keep - 1]) continue;
        int j = have < keep ? have++ : keep - 1;
        while (j > 0 && values[j - 1] > c) {
            values[j] = values[j - 1];
            indices[j] = indices[j - 1];
            --j;
        }
        values[j] = c;
        indices[j] = i;
    }
}

void SilkNlsf_MsvqEncode(int32_t* stageIndex, float* nlsf, const SilkNlsfCodebookFloat* cb, const float* prevNlsf,
                         const float* weights, float mu, float phi, int survivors, int order, int firstFrame) {
    survivors = SilkLimit(survivors, 1, kMaxSurvivors);
    float res[kMaxSurvivors][16], newRes[kMaxSurvivors][16];
    float rate[kMaxSurvivors], newRate[kMaxSurvivors];
    int32_t path[kMaxSurvivors][10], newPath[kMaxSurvivors][10];
    float costOf[kMaxSurvivors];
    std::memcpy(res[0], nlsf, sizeof(float) * static_cast<size_t>(order));
    rate[0] = 0;
    int current = 1;
    float cost[kMaxSurvivors * 128];
    for (int st = 0; st < cb->stages; ++st) {
        const SilkNlsfStageFloat& stage = cb->stage[st];
        const int nvec = stage.vectors;
        SilkNlsf_StageCost(cost, &res[0][0], rate, weights, &stage, current, mu, order);
        const int total = current * nvec;
        int count = SilkMin(survivors, total);
        int32_t sel[kMaxSurvivors] = {};
        float selCost[kMaxSurvivors] = {};
        SilkNlsf_SortAscending(cost, sel, total, count);
        for (int i = 0; i < count; ++i) selCost[i] = cost[i];
        const float bound = selCost[0] * (1.0f + 0.1f * static_cast<float>(survivors));
        if (selCost[count - 1] > bound) {
            int keep = 1;
            while (keep < count && selCost[keep] <= bound) ++keep;
            count = SilkMax(keep, SilkMin(count, survivors / 2));
        }
        for (int i = 0; i < count; ++i) {
            const int parent = sel[i] / nvec;
            const int v = sel[i] % nvec;
            const float* vec = stage.values + v * order;
            for (int j = 0; j < order; ++j) newRes[i][j] = res[parent][j] - vec[j];
            newRate[i] = rate[parent] + stage.rates[v];
            for (int j = 0; j < st; ++j) newPath[i][j] = path[parent][j];
            newPath[i][st] = v;
            costOf[i] = selCost[i];
        }
        current = count;
        std::memcpy(res, newRes, sizeof(res));
        std::memcpy(rate, newRate, sizeof(rate));
        std::memcpy(path, newPath, sizeof(path));
    }
    int best = 0;
    if (!firstFrame) {
        double bestScore = 0;
        for (int i = 0; i < current; ++i) {
            int idx[16];
            for (int st = 0; st < cb->stages; ++st) idx[st] = path[i][st];
            float decoded[16];
            SilkNlsf_MsvqDecodeFlp(decoded, cb, idx, order);
            double d = 0;
            for (int j = 0; j < order; ++j) {
                const double diff = static_cast<double>(decoded[j]) - prevNlsf[j];
                d += weights[j] * diff * diff;
            }
            const double score = costOf[i] + phi * d;
            if (i == 0 || score < bestScore) {
                bestScore = score;
                best = i;
            }
        }
    }
    int idx[16];
    for (int st = 0; st < cb->stages; ++st) {
        idx[st] = path[best][st];
        stageIndex[st] = path[best][st];
    }
    SilkNlsf_MsvqDecodeFlp(nlsf, cb, idx, order);
}

// Chooses the NLSF vector of the frame and the interpolation factor of its first half.
void SilkLpc_FindWithInterpolation(float* nlsf, int32_t* interpQ2, const float* prevNlsf, bool allowed, int order,
                                   const float* x, int segLen) {
    float full[16] = {};
    *interpQ2 = 4;
    const float e = SilkLpc_Burg(full, x, segLen, 4, order);
    SilkFlp_BandwidthExpand(full, order, 0.99995f);
    if (allowed) {
        float second[16] = {};
        const float e2 = SilkLpc_Burg(second, x + 2 * segLen, segLen, 2, order);
        SilkFlp_BandwidthExpand(second, order, 0.99995f);
        SilkNlsf_FromLpcFlp(nlsf, second, order);
        double e1 = static_cast<double>(e) - e2;
        double prevE = 0;
        for (int k = 3; k >= 0; --k) {
            float mixed[16], coef[16];
            SilkNlsf_InterpolateFlp(mixed, prevNlsf, nlsf, static_cast<float>(k) / 4.0f, order);
            SilkNlsf_ToLpcFlp(coef, mixed, order);
            double seg[2];
            FilterEnergy(seg, x, coef, segLen, 2, order);
            const double ek = seg[0] + seg[1];
            if (ek < e1) {
                e1 = ek;
                *interpQ2 = k;
            } else if (k < 3 && ek > prevE) {
                break;
            }
            prevE = ek;
        }
    }
    if (*interpQ2 == 4) SilkNlsf_FromLpcFlp(nlsf, full, order);
}

void SilkNlsf_Process(SilkEncoderState* s, SilkEncoderFrameControl* c, float* nlsf) {
    const int order = s->lpcOrder;
    float mu, phi;
    if (c->signalType == 0) {
        mu = 0.002f - 0.001f * s->speechActivity;
        phi = 0.1f - 0.05f * s->speechActivity;
    } else {
        mu = 0.005f - 0.004f * s->speechActivity;
        phi = 0.2f - 0.1f * (s->speechActivity + c->sparseness);
    }
    float w[16] = {};  // all set below; zeroed for g++ 12's false -Wmaybe-uninitialized at -O3
    SilkNlsf_Weights(w, nlsf, order);
    const bool interpolated = s->useNlsfInterpolation == 1 && c->nlsfInterpQ2 < 4;
    if (interpolated) {
        float mixed[16], w0[16];
        SilkNlsf_InterpolateFlp(mixed, s->prevNlsf, nlsf, static_cast<float>(c->nlsfInterpQ2) / 4.0f, order);
        SilkNlsf_Weights(w0, mixed, order);
        const float f = static_cast<float>(c->nlsfInterpQ2 * c->nlsfInterpQ2) / 16.0f;
        for (int i = 0; i < order; ++i) w[i] = 0.5f * (w[i] + f * w0[i]);
    }
    SilkNlsf_MsvqEncode(c->nlsfStageIndex, nlsf, s->nlsfCodebooksFloat[c->signalType], s->prevNlsf, w, mu, phi,
                        s->nlsfSurvivors, order, s->firstFrameAfterReset);
    SilkNlsf_ToLpcFlp(c->lpcCoef[1], nlsf, order);
    if (c->nlsfInterpQ2 < 4) {
        float mixed[16];
        SilkNlsf_InterpolateFlp(mixed, s->prevNlsf, nlsf, static_cast<float>(c->nlsfInterpQ2) / 4.0f, order);
        SilkNlsf_ToLpcFlp(c->lpcCoef[0], mixed, order);
    } else {
        std::memcpy(c->lpcCoef[0], c->lpcCoef[1], sizeof(c->lpcCoef[1]));
    }
}


void SilkLtp_AnalysisFilter(float* out, const float* frame, const float ltpCoef[4][5], const int32_t pitchLag[4],
                            const float invGain[4], int subframeLength, int order) {
    // Each subframe with its `order` preceding samples, less the five-tap
    // long-term prediction at its lag, scaled by the subframe's inverse gain.
    const int segLen = order + subframeLength;
    for (int k = 0; k < 4; ++k) {
        const float* x = frame + k * subframeLength - order;
        const int lag = pitchLag[k];
        for (int j = 0; j < segLen; ++j) {
            float v = x[j];
            for (int i = 0; i < 5; ++i) v -= ltpCoef[k][i] * x[j - lag + 2 - i];
            out[k * segLen + j] = v * invGain[k];
        }
    }
}

void SilkLpc_ResidualEnergy(float energy[4], const float* input, const float lpcCoef[2][16], const float gain[4],
                            int subframeLength, int order) {
    // Each half of the frame through its predictor; the energy of each
    // subframe's residual (without its history) times the gain squared.
    const int segLen = order + subframeLength;
    for (int h = 0; h < 2; ++h) {
        double e[2];
        FilterEnergy(e, input + 2 * h * segLen, lpcCoef[h], segLen, 2, order);
        for (int j = 0; j < 2; ++j) {
            const int k = 2 * h + j;
            energy[k] = static_cast<float>(e[j]) * gain[k] * gain[k];
        }
    }
}

void SilkPred_FindCoefs(SilkEncoderState* s, SilkEncoderFrameControl* c, const float* pitchResidual) {
    const int order = s->lpcOrder;
    const int N = s->subframeLength;
    const int segLen = order + N;
    const float* frame = s->analysisBuf + s->frameLength;
    float invGain[4], weight[4];
    for (int k = 0; k < 4; ++k) {
        invGain[k] = 1.0f / c->gain[k];
        weight[k] = invGain[k] * invGain[k];
    }
    float lpcIn[4 * (kSilkEncMaxSubframe + kSilkEncMaxOrder)];
    if (c->signalType == 0) {
        float wm[4][25];
        SilkLtp_Find(c->ltpCoef, wm, &c->ltpPredictionGainDb, pitchResidual, c->pitchLag, weight, N);
        SilkLtp_Quantise(c->ltpCoef, c->ltpVectorIndex, &c->ltpCodebookIndex, wm, s->ltpRateWeight,
                         s->ltpLowComplexity);
        SilkLtp_ScaleControl(s, c);
        SilkLtp_AnalysisFilter(lpcIn, frame, c->ltpCoef, c->pitchLag, invGain, N, order);
    } else {
        std::memset(c->ltpCoef, 0, sizeof(c->ltpCoef));
        c->ltpPredictionGainDb = 0;
        c->ltpScaleIndex = 0;
        c->ltpScale = 0;
        for (int k = 0; k < 4; ++k) {
            const float* x = frame + k * N - order;
            for (int j = 0; j < segLen; ++j) lpcIn[k * segLen + j] = x[j] * invGain[k];
        }
    }
    float nlsf[16];
    const bool allowed = s->useNlsfInterpolation == 1 && s->firstFrameAfterReset == 0;
    SilkLpc_FindWithInterpolation(nlsf, &c->nlsfInterpQ2, s->prevNlsf, allowed, order, lpcIn, segLen);
    SilkNlsf_Process(s, c, nlsf);
    SilkLpc_ResidualEnergy(c->residualEnergy, lpcIn, c->lpcCoef, c->gain, N, order);
    std::memcpy(s->prevNlsf, nlsf, sizeof(float) * static_cast<size_t>(order));
}
