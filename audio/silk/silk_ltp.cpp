// Long-term (pitch) prediction: 5-tap predictors per subframe by weighted
// least squares on the pitch residual, smoothing across subframes, the coding
// gain, vector quantisation with one of three codebooks for the whole frame,
// and the scaling of the quantiser's LTP state at the start of a packet.
#include <cmath>
#include <cstring>

#include "audio/silk/silk_encoder.h"

namespace {

constexpr float kScaleThresholds[11] = {0.95f, 0.8f, 0.5f, 0.4f, 0.3f, 0.2f, 0.15f, 0.1f, 0.08f, 0.075f, 0.0f};

// LDL^T solve of the 5x5 system W c = R with the diagonal floor of the
// analysis; W may get its diagonal raised.
void Solve(double W[5][5], const double* R, double* c) {
    double floor = 5e-6 * (W[0][0] + W[4][4]);
    double L[5][5], D[5];
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool ok = true;
        for (int j = 0; j < 5 && ok; ++j) {
            double d = W[j][j];
            for (int k = 0; k < j; ++k) d -= L[j][k] * L[j][k] * D[k];
            if (d < floor) {
                const double add = (attempt + 1) * floor - d;
                for (int i = 0; i < 5; ++i) W[i][i] += add;
                ok = false;
                break;
            }
            D[j] = d;
            L[j][j] = 1;
            for (int i = j + 1; i < 5; ++i) {
                double v = W[i][j];
                for (int k = 0; k < j; ++k) v -= L[i][k] * L[j][k] * D[k];
                L[i][j] = v / d;
            }
        }
        if (ok) break;
        if (attempt == 4) {
            for (int j = 0; j < 5; ++j) {
                D[j] = W[j][j] > floor ? W[j][j] : floor;
                for (int i = 0; i < 5; ++i) L[i][j] = i == j ? 1 : 0;
            }
        }
    }
    double y[5];
    for (int i = 0; i < 5; ++i) {
        double v = R[i];
        for (int k = 0; k < i; ++k) v -= L[i][k] * y[k];
        y[i] = v;
    }
    for (int i = 0; i < 5; ++i) y[i] /= D[i];
    for (int i = 4; i >= 0; --i) {
        double v = y[i];
        for (int k = i + 1; k < 5; ++k) v -= L[k][i] * c[k];
        c[i] = v;
    }
}

double ResidualEnergy(const double* c, double W[5][5], const double* R, double e) {
    double cr = 0, cwc = 0;
    for (int i = 0; i < 5; ++i) {
        cr += c[i] * R[i];
        for (int j = 0; j < 5; ++j) cwc += c[i] * W[i][j] * c[j];
    }
    return e - 2 * cr + cwc;
}

const int16_t* CodebookRow(int book, int index) {
    switch (book) {
        case 0: return kSilkLtpCodebook0[index];
        case 1: return kSilkLtpCodebook1[index];
        default: return kSilkLtpCodebook2[index];
    }
}

// Code length of a vector in 1/64 bit, from its probability in the index CDF.
float CodeLength(int book, int index) {
    static const uint16_t* const kCdfs[3] = {kSilkLtpIndexCdf0, kSilkLtpIndexCdf1, kSilkLtpIndexCdf2};
    const uint16_t* cdf = kCdfs[book];
    const double p = (cdf[index + 1] - cdf[index]) / 65535.0;
    return static_cast<float>(std::nearbyint(-64.0 * std::log2(p > 1e-9 ? p : 1e-9)));
}

}  // namespace

void SilkLtp_Find(float ltpCoef[4][5], float weightMatrix[4][25], float* ltpGainDb, const float* residual,
                  const int32_t pitchLag[4], const float weight[4], int N) {
    double sumE = 0, sumEps = 0;
    double omega[4];
    for (int k = 0; k < 4; ++k) {
        const float* r = residual + k * N;
        const int lag = pitchLag[k];
        double W[5][5], R[5], c[5];
        for (int i = 0; i < 5; ++i) {
            const float* bi = r - lag + 2 - i;
            for (int j = 0; j <= i; ++j) {
                const float* bj = r - lag + 2 - j;
                W[i][j] = W[j][i] = SilkFlp_InnerProduct(bi, bj, N);
            }
            R[i] = SilkFlp_InnerProduct(bi, r, N);
        }
        double e = SilkFlp_Energy(r, N);
        const double rho = (e + W[0][0] + W[4][4] + 1.0) / 300.0;
        for (int i = 0; i < 5; ++i) W[i][i] += rho;
        e += rho;
        Solve(W, R, c);
        double eps = ResidualEnergy(c, W, R, e);
        double add = 1e-8 * (W[0][0] + W[4][4]);
        for (int t = 0; t < 10 && eps <= 0; ++t) {
            for (int i = 0; i < 5; ++i) W[i][i] += add;
            add *= 2;
            eps = ResidualEnergy(c, W, R, e);
        }
        if (eps <= 0) eps = 1.0;
        const double s = weight[k] / (weight[k] * eps + 0.01 * N);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) weightMatrix[k][i * 5 + j] = static_cast<float>(W[i][j] * s);
        omega[k] = weightMatrix[k][12];
        sumE += weight[k] * e;
        sumEps += weight[k] * eps;
        for (int i = 0; i < 5; ++i) ltpCoef[k][i] = static_cast<float>(c[i]);
    }
    *ltpGainDb = static_cast<float>(3.0 * std::log2(sumE / (sumEps + 1e-6)));
    double sigma[4], num = 0, den = 0;
    for (int k = 0; k < 4; ++k) {
        sigma[k] = 0;
        for (int i = 0; i < 5; ++i) sigma[k] += ltpCoef[k][i];
        num += sigma[k] * omega[k];
        den += omega[k];
    }
    const double m = num / (den + 0.001);
    for (int k = 0; k < 4; ++k) {
        double norm = 0;
        for (int i = 0; i < 5; ++i) norm += ltpCoef[k][i] > 0.1f ? ltpCoef[k][i] : 0.1;
        const double g = (0.1 / (omega[k] + 0.1)) * (m - sigma[k]) / norm;
        for (int i = 0; i < 5; ++i) ltpCoef[k][i] += static_cast<float>(g * (ltpCoef[k][i] > 0.1f ? ltpCoef[k][i] : 0.1));
    }
}

void SilkLtp_Quantise(float ltpCoef[4][5], int32_t vectorIndex[4], int32_t* codebookIndex,
                      const float weightMatrix[4][25], float rateWeight, int lowComplexity) {
    static const int kSizes[3] = {10, 20, 40};
    double bestCost = 0;
    int bestBook = 0;
    int32_t bestIdx[4] = {};
    for (int book = 0; book < 3; ++book) {
        double frameCost = 0;
        int32_t idx[4];
        for (int k = 0; k < 4; ++k) {
            double best = 0;
            idx[k] = 0;
            for (int v = 0; v < kSizes[book]; ++v) {
                const int16_t* row = CodebookRow(book, v);
                double d[5];
                for (int i = 0; i < 5; ++i) d[i] = ltpCoef[k][i] - 6.1035e-5f * row[i];
                double cost = 0;
                for (int i = 0; i < 5; ++i)
                    for (int j = 0; j < 5; ++j) cost += d[i] * weightMatrix[k][i * 5 + j] * d[j];
                cost += rateWeight * CodeLength(book, v) / 64.0f;
                if (v == 0 || cost < best) {
                    best = cost;
                    idx[k] = v;
                }
            }
            frameCost += best;
        }
        if (book == 0 || frameCost < bestCost) {
            bestCost = frameCost;
            bestBook = book;
            std::memcpy(bestIdx, idx, sizeof(idx));
        }
        if (lowComplexity && frameCost < 11010.0 / 16384.0) break;
    }
    *codebookIndex = bestBook;
    for (int k = 0; k < 4; ++k) {
        vectorIndex[k] = bestIdx[k];
        const int16_t* row = CodebookRow(bestBook, bestIdx[k]);
        for (int i = 0; i < 5; ++i) ltpCoef[k][i] = 6.1035e-5f * row[i];
    }
}

void SilkLtp_ScaleControl(SilkEncoderState* s, SilkEncoderFrameControl* c) {
    float h = c->ltpPredictionGainDb - s->prevLtpGainDb;
    if (h < 0) h = 0;
    h += 0.5f * s->ltpGainHighPass;
    s->ltpGainHighPass = h;
    s->prevLtpGainDb = c->ltpPredictionGainDb;
    const float p = SilkFlp_Sigmoid(0.25f * (h + c->ltpPredictionGainDb) - 3.0f);
    c->ltpScaleIndex = 0;
    if (s->framesInPacket == 0) {
        const int r = (s->lossPercent > 0 ? s->lossPercent : 0) + s->packetMs / 20;
        const int i1 = r - 1 < 10 ? r - 1 : 10;
        const int i2 = r < 10 ? r : 10;
        if (p > kScaleThresholds[i1]) c->ltpScaleIndex = 2;
        else if (p > kScaleThresholds[i2]) c->ltpScaleIndex = 1;
    }
    c->ltpScale = static_cast<float>(kSilkLtpScales[c->ltpScaleIndex]) / 16384.0f;
}
