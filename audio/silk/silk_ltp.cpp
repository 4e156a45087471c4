// Long-term (pitch) prediction: 5-tap predictors per subframe by weighted
// least squares on the pitch residual, smoothing across subframes, the coding
// gain, vector quantisation with one of three codebooks for the whole frame,
// and the scaling of the quantiser's LTP state at the start of a packet.
#include <cmath>
#include <cstring>

#include "audio/silk/silk_encoder.h"

namespace {

// Falls as the index grows, so more loss or longer packets lower the bar for a stronger scaling
// index.
constexpr float kScaleThresholds[11] = {0.95f, 0.8f, 0.5f, 0.4f, 0.3f, 0.2f, 0.15f, 0.1f, 0.08f, 0.075f, 0.0f};

using LtpRows = const int16_t (*)[5];

LtpRows LtpCodebook(int book) {
    switch (book) {
        case 0: return kSilkLtpCodebook0;
        case 1: return kSilkLtpCodebook1;
        default: return kSilkLtpCodebook2;
    }
}

const int16_t* CodebookRow(int book, int index) { return LtpCodebook(book)[index]; }

// Code length of a vector in 1/64 bit, from its probability in the index CDF.
float CodeLength(int book, int index) {
    static const uint16_t* const kCdfs[3] = {kSilkLtpIndexCdf0, kSilkLtpIndexCdf1, kSilkLtpIndexCdf2};
    const uint16_t* cdf = kCdfs[book];
    // The floor of 1e-9 keeps log2 finite where two CDF entries are equal. A CDF step of 32768 is
    // about one half and gives 64, one bit.
    const double p = (cdf[index + 1] - cdf[index]) / 65535.0;
    return static_cast<float>(std::nearbyint(-64.0 * std::log2(p > 1e-9 ? p : 1e-9)));
}

}  // namespace

// The target energy rises with the diagonal, so SilkLtp_ResidualEnergy later works on a matrix and
// an energy that carry the same added term.
void SilkLtp_AddToDiagonal(double matrix[5][5], double* scalar, double value) {
    for (int i = 0; i < 5; ++i) matrix[i][i] += value;
    *scalar += value;
}

void SilkLtp_ScaleMatrix(float matrix[25], float scale) {
    for (int i = 0; i < 25; ++i) matrix[i] *= scale;
}

void SilkLtp_TapsFromQ14(float taps[5], const int16_t q14[5]) {
    // The constant is a little under 1/16384: 8192 gives 0.49999872, not 0.5.
    // SilkLtp_SearchCodebook uses the same one, so the taps stored are those whose distance was
    // measured.
    for (int i = 0; i < 5; ++i) taps[i] = 6.1035e-5f * q14[i];
}

void SilkLtp_CorrelationMatrix(const float* lagged, int length, double matrix[5][5]) {
    // Column i of the basis is lagged + 4 - i: tap 0 the newest of the five.
    for (int i = 0; i < 5; ++i) {
        // Symmetric, so the lower triangle is computed and mirrored. Reads lagged[0] to
        // lagged[length + 3].
        for (int j = 0; j <= i; ++j)
            matrix[i][j] = matrix[j][i] = SilkFlp_InnerProduct(lagged + 4 - i, lagged + 4 - j, length);
    }
}

void SilkLtp_CorrelationVector(const float* lagged, const float* target, int length, double vector[5]) {
    for (int i = 0; i < 5; ++i) vector[i] = SilkFlp_InnerProduct(lagged + 4 - i, target, length);
}

// Factors the matrix as L D L^T, a column at a time, with ones on the diagonal of L and 1/D
// returned in inverseDiagonal. On success the entries of lower above the diagonal are not written;
// the two substitutions read only those below it. The matrix itself is changed when a pivot is too
// small, and the caller goes on with the raised diagonal.
bool SilkLtp_FactorLdl(double matrix[5][5], double lower[5][5], double inverseDiagonal[5]) {
    // Pivots below the floor raise the whole diagonal and start again, at
    // most five attempts; then the diagonal is used as it stands.
    const double floor = 5e-6 * (matrix[0][0] + matrix[4][4]);
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool ok = true;
        double D[5];
        for (int j = 0; j < 5 && ok; ++j) {
            double d = matrix[j][j];
            for (int k = 0; k < j; ++k) d -= lower[j][k] * lower[j][k] * D[k];
            if (d < floor) {
                // The lift grows with each attempt. With a floor of 0.01 and a pivot of 0.004 the
                // first attempt adds 0.006, the second would add 0.016.
                const double add = (attempt + 1) * floor - d;
                for (int i = 0; i < 5; ++i) matrix[i][i] += add;
                ok = false;
                break;
            }
            D[j] = d;
            lower[j][j] = 1;
            for (int i = j + 1; i < 5; ++i) {
                double v = matrix[i][j];
                for (int k = 0; k < j; ++k) v -= lower[i][k] * lower[j][k] * D[k];
                lower[i][j] = v / d;
            }
        }
        if (ok) {
            for (int j = 0; j < 5; ++j) inverseDiagonal[j] = 1.0 / D[j];
            return true;
        }
    }
    // With L set to the identity, SilkLtp_Solve reduces to tap j = vector[j] / matrix[j][j], which
    // ignores the correlation between taps.
    for (int j = 0; j < 5; ++j) {
        inverseDiagonal[j] = 1.0 / (matrix[j][j] > floor ? matrix[j][j] : floor);
        for (int i = 0; i < 5; ++i) lower[i][j] = i == j ? 1 : 0;
    }
    return false;
}

// Solves L y = input from the first row down, as each output needs the earlier ones. Input and
// output may be the same array.
void SilkLtp_ForwardSubstitute(const double lower[5][5], const double* input, double* output) {
    for (int i = 0; i < 5; ++i) {
        double v = input[i];
        for (int k = 0; k < i; ++k) v -= lower[i][k] * output[k];
        output[i] = v;
    }
}

// Solves with the transpose of L, hence lower[k][i], from the last row up.
void SilkLtp_BackSubstitute(const double lower[5][5], const double* input, double* output) {
    for (int i = 4; i >= 0; --i) {
        double v = input[i];
        for (int k = i + 1; k < 5; ++k) v -= lower[k][i] * output[k];
        output[i] = v;
    }
}

// Solves matrix * taps = vector in three steps: L, then D, then L transposed. The matrix may come
// back with a larger diagonal.
void SilkLtp_Solve(double matrix[5][5], const double vector[5], double taps[5]) {
    double L[5][5], invD[5], y[5];
    SilkLtp_FactorLdl(matrix, L, invD);
    SilkLtp_ForwardSubstitute(L, vector, y);
    for (int i = 0; i < 5; ++i) y[i] *= invD[i];
    SilkLtp_BackSubstitute(L, y, taps);
}

// Evaluates energy - 2 c.R + c'Wc for the taps c. Rounding can bring this to zero or below; the
// diagonal is then raised by doubling amounts, at most ten times, 1023 times the first amount in
// total. The caller sees the raised matrix. If the result is still not positive, 1.0 stands in for
// it.
double SilkLtp_ResidualEnergy(const double taps[5], double matrix[5][5], const double vector[5], double energy) {
    auto residual = [&]() {
        double cr = 0, cwc = 0;
        for (int i = 0; i < 5; ++i) {
            cr += taps[i] * vector[i];
            for (int j = 0; j < 5; ++j) cwc += taps[i] * matrix[i][j] * taps[j];
        }
        return energy - 2 * cr + cwc;
    };
    double eps = residual();
    double add = 1e-8 * (matrix[0][0] + matrix[4][4]);
    for (int t = 0; t < 10 && eps <= 0; ++t) {
        for (int i = 0; i < 5; ++i) matrix[i][i] += add;
        add *= 2;
        eps = residual();
    }
    return eps <= 0 ? 1.0 : eps;
}

void SilkLtp_Find(float ltpCoef[4][5], float weightMatrix[4][25], float* ltpGainDb, const float* residual,
                  const int32_t pitchLag[4], const float weight[4], int N) {
    double sumE = 0, sumEps = 0;
    double omega[4];
    for (int k = 0; k < 4; ++k) {
        // Tap 2 sits exactly on the lag: with lag 100 it multiplies r[n - 100], and tap 0
        // multiplies r[n - 98]. The first subframe then reads back to residual[-102], so that much
        // history must lie before the pointer.
        const float* r = residual + k * N;
        const int lag = pitchLag[k];
        double W[5][5], R[5], c[5];
        SilkLtp_CorrelationMatrix(r - lag - 2, N, W);
        SilkLtp_CorrelationVector(r - lag - 2, r, N, R);
        double e = SilkFlp_Energy(r, N);
        // The 1.0 keeps the diagonal positive when the residual is all zero; without it the
        // factorisation would divide by zero pivots.
        const double rho = (e + W[0][0] + W[4][4] + 1.0) / 300.0;
        SilkLtp_AddToDiagonal(W, &e, rho);
        SilkLtp_Solve(W, R, c);
        const double eps = SilkLtp_ResidualEnergy(c, W, R, e);
        // Scales the matrix by the inverse of the subframe's residual energy, so errors count more
        // where prediction works well. The 0.01 * N term bounds the scale when eps is tiny.
        const double s = weight[k] / (weight[k] * eps + 0.01 * N);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) weightMatrix[k][i * 5 + j] = static_cast<float>(W[i][j] * s);
        // Element 12 is [2][2], the centre tap's scaled energy; it weights this subframe in the
        // smoothing below.
        omega[k] = weightMatrix[k][12];
        // The ratio of these two sums is the coding gain; 3 * log2 is close to decibels, so a
        // ratio of 4 gives about 6.
        sumE += weight[k] * e;
        sumEps += weight[k] * eps;
        for (int i = 0; i < 5; ++i) ltpCoef[k][i] = static_cast<float>(c[i]);
    }
    *ltpGainDb = static_cast<float>(3.0 * std::log2(sumE / (sumEps + 1e-6)));
    // Smoothing pulls each subframe's tap sum towards m, the mean of the sums weighted by omega.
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
        // An omega of 0 closes the whole gap to m, an omega of 0.9 a tenth of it. The change is
        // shared in proportion to each tap, counted as at least 0.1, so norm is never below about
        // 0.5 and small or negative taps move too.
        const double g = (0.1 / (omega[k] + 0.1)) * (m - sigma[k]) / norm;
        for (int i = 0; i < 5; ++i)
            ltpCoef[k][i] += static_cast<float>(g * (ltpCoef[k][i] > 0.1f ? ltpCoef[k][i] : 0.1));
    }
}

void SilkLtp_SearchCodebook(int32_t* index, double* cost, const float taps[5], const float matrix[25],
                            const int16_t (*codebook)[5], const float* codeLengths, float rateWeight, int size) {
    // The weighted distance to each vector (Q14 taps as 6.1035e-5, the
    // single-precision constant for 1/16384) plus its rate; the first on ties.
    *index = 0;
    *cost = 0;
    for (int v = 0; v < size; ++v) {
        double d[5];
        for (int i = 0; i < 5; ++i) d[i] = taps[i] - 6.1035e-5f * codebook[v][i];
        double c = 0;
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) c += d[i] * matrix[i * 5 + j] * d[j];
        // Code lengths are in 1/64 bit, so the division makes rateWeight a cost per bit.
        c += rateWeight * codeLengths[v] / 64.0f;
        if (v == 0 || c < *cost) {
            *cost = c;
            *index = v;
        }
    }
}

// One codebook serves all four subframes, so their costs are summed before books are compared.
// ltpCoef is overwritten only after the search, because each book must be measured against the
// unquantised taps.
void SilkLtp_Quantise(float ltpCoef[4][5], int32_t vectorIndex[4], int32_t* codebookIndex,
                      const float weightMatrix[4][25], float rateWeight, int lowComplexity) {
    static const int kSizes[3] = {10, 20, 40};
    double bestCost = 0;
    int bestBook = 0;
    int32_t bestIdx[4] = {};
    for (int book = 0; book < 3; ++book) {
        float lengths[40];
        for (int v = 0; v < kSizes[book]; ++v) lengths[v] = CodeLength(book, v);
        double frameCost = 0;
        int32_t idx[4];
        for (int k = 0; k < 4; ++k) {
            double best = 0;
            SilkLtp_SearchCodebook(&idx[k], &best, ltpCoef[k], weightMatrix[k], LtpCodebook(book), lengths, rateWeight,
                                   kSizes[book]);
            frameCost += best;
        }
        if (book == 0 || frameCost < bestCost) {
            bestCost = frameCost;
            bestBook = book;
            std::memcpy(bestIdx, idx, sizeof(idx));
        }
        // 11010 / 16384 is about 0.672: a first book costing 0.6 ends the search at once.
        if (lowComplexity && frameCost < 11010.0 / 16384.0) break;
    }
    *codebookIndex = bestBook;
    for (int k = 0; k < 4; ++k) {
        vectorIndex[k] = bestIdx[k];
        SilkLtp_TapsFromQ14(ltpCoef[k], CodebookRow(bestBook, bestIdx[k]));
    }
}

void SilkLtp_ScaleControl(SilkEncoderState* s, SilkEncoderFrameControl* c) {
    // Only a rise in gain counts, plus half the previous value. A gain going from 4 to 10 with a
    // stored 2 gives h = 6 + 1 = 7. This state advances on every call, also for frames that keep
    // index 0.
    float h = c->ltpPredictionGainDb - s->prevLtpGainDb;
    if (h < 0) h = 0;
    h += 0.5f * s->ltpGainHighPass;
    s->ltpGainHighPass = h;
    s->prevLtpGainDb = c->ltpPredictionGainDb;
    const float p = SilkFlp_Sigmoid(0.25f * (h + c->ltpPredictionGainDb) - 3.0f);
    c->ltpScaleIndex = 0;
    if (s->framesInPacket == 0) {
        const int r = (s->lossPercent > 0 ? s->lossPercent : 0) + s->packetMs / 20;
        // With 2 percent loss and 20 ms packets r is 3: p above 0.5 selects index 2, and p above
        // 0.4 index 1. From r = 11 on both limits are the last entry. r must be at least 1, or i1
        // would fall before the table.
        const int i1 = r - 1 < 10 ? r - 1 : 10;
        const int i2 = r < 10 ? r : 10;
        if (p > kScaleThresholds[i1])
            c->ltpScaleIndex = 2;
        else if (p > kScaleThresholds[i2])
            c->ltpScaleIndex = 1;
    }
    c->ltpScale = static_cast<float>(kSilkLtpScales[c->ltpScaleIndex]) / 16384.0f;
}
