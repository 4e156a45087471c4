/*
 * Turns a bit budget into a quantiser choice through a power law between bits and lambda, and
 * corrects that law from the bits really produced. The parts form a loop: AllocateBudget shares
 * out the bits, QpFromModel or UnitLambdaQp turns a share into a lambda and a QP, and UpdateModel
 * takes the lambda used and the coded bits to move alpha and beta for the next round. The intra
 * rules at the end need no model and pick a QP from a table.
 */
#include "codec/enc_analysis/rate_model.h"

#include <cmath>

namespace ns_avc {

namespace {
// Lower bound first: below a gives a, otherwise at most b.
double Limit(double x, double a, double b) { return x < a ? a : (x > b ? b : x); }
// Steps of QP 0 to 5; six more QP double the step. QP 4 is 1024, a step of exactly 1.0.
constexpr uint32_t kQstep[6] = {645, 724, 812, 912, 1024, 1149};
}  // namespace

double ComplexityFactor(double x) { return Limit(std::pow(x / 1024.0, 0.1), 0.5, 16.0); }

double SadFactor(double x) { return Limit(std::pow(x / 1024.0, 0.8), 0.5, 16.0); }

int32_t QpFromLambda(double lambda) { return static_cast<int32_t>(4.2 * std::log(lambda) + 13.7122 + 0.5); }

double LambdaFromQp(int32_t qp) { return std::pow(2.7183, (qp - 13.7122) / 4.2); }

// The integer quotient makes a staircase: n from -2 to 2 gives 1, 3 to 5 gives 2.7183, and 6
// already meets the limit of 5.
double ExpThird(int32_t n) { return Limit(std::pow(2.7183, static_cast<double>(n / 3)), 0.2, 5.0); }

int32_t ComplexityClass(int32_t c) { return c < 512 ? 0 : (c < 2560 ? 1 : (c < 7680 ? 2 : 3)); }

uint32_t QpToQstep(int32_t qp) {
    if (qp < 0) qp = 0;
    return kQstep[qp % 6] << (qp / 6);
}

int32_t QstepToQp(uint32_t s) {
    if (s < 645) return 0;
    if (s >= 207872) return 51;
    int32_t b = 0;
    // Halving brings s into the range of the base table at six QP a time; the search then stops at
    // the first entry not below s. 16384 halves four times to 1024, so b is 24, i is 4 and the QP
    // is 28.
    while (s > 1149) {
        s /= 2;
        b += 6;
    }
    int32_t i = 0;
    while (i < 5 && s > kQstep[i]) ++i;
    return b + i;
}

int32_t UnitLambdaQp(int32_t unit, double bits, double samples, double w, const rvcRcUnitRecord* records,
                     const rvcRcModel& model, double pictureLambda, double* lambdaOut) {
    double lambda = model.alpha * std::pow(bits / (samples > 0 ? samples : 1) * w, model.beta);
    if (records != nullptr) {
        for (int32_t i = unit - 1; i >= 0; --i) {
            if (records[i].lambda > 0) {
                lambda = Limit(lambda, records[i].lambda / 4, 4 * records[i].lambda);
                break;
            }
        }
    }
    // This limit comes last and so wins over the neighbour's: with a neighbour at 40 and a picture
    // lambda of 400, a model value of 20 passes [10, 160] but is raised to 50.
    lambda = pictureLambda > 0 ? Limit(lambda, pictureLambda / 8, 8 * pictureLambda) : Limit(lambda, 10, 1000);
    if (!(lambda >= 0.1)) lambda = 0.1;  // also NaN
    if (lambdaOut != nullptr) *lambdaOut = lambda;
    return QpFromLambda(lambda);
}

void AllocateBudget(rvcBudgetLevel level, rvcRcUnitRecord* records, const rvcRcModel& model,
                    const uint32_t* complexities, int32_t n, int32_t total, double lambda, int32_t pictureComplexity) {
    if (n <= 0) return;
    const double lo = level == rvcBudgetLevel::Slice ? 0.5 : 0.25;
    const double hi = level == rvcBudgetLevel::Slice ? 1.5 : 1.75;
    const double e = std::pow(lambda / model.alpha, 1.0 / model.beta);
    const double f = ComplexityFactor(pictureComplexity);
    const double c = pictureComplexity > 0 ? pictureComplexity : 1;
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The 1024 cancels the one in SadFactor, so a unit as complex as the picture gets factor
        // 1.
        double w = f * SadFactor(complexities[i] * 1024.0 / c) * e * records[i].mbNum;
        if (!(w >= 0.01)) w = 0.01;  // also NaN
        records[i].target = w;
        sum += w;
    }
    const double mean = sum / n;
    double s = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The bounds use the mean of the raw weights; dividing by the new sum s restores the
        // total. At slice level weights 1, 1 and 10 have mean 4 and become 2, 2 and 6, so 1000
        // bits split into 200, 200 and 600.
        records[i].target = Limit(records[i].target, mean * lo, mean * hi);
        s += records[i].target;
    }
    for (int32_t i = 0; i < n; ++i)
        records[i].target = std::fabs(s) > 1e-5 ? total * records[i].target / s : static_cast<double>(total / n);
}

int32_t QpFromModel(const rvcRcModel& model, int32_t target, double w, int32_t pixels, double previousLambda,
                    double* lambdaOut) {
    double lambda = model.alpha * std::pow(static_cast<double>(target) / (pixels > 0 ? pixels : 1) * w, model.beta);
    if (previousLambda > 0) {
        const double p = Limit(previousLambda, 0.1, 2000.0);
        lambda = Limit(lambda, p / 16, 16 * p);
    } else {
        lambda = Limit(lambda, 0.1, 10000.0);
    }
    if (!(lambda >= 0.1)) lambda = 0.1;  // also NaN
    if (lambdaOut != nullptr) *lambdaOut = lambda;
    return QpFromLambda(lambda);
}

void rvcCParamEstMethods::UpdateModel(rvcRcModel* model, double lambdaUsed, int32_t bits, double w,
                                      int32_t pixels) const {
    const double sa = alphaStep_, sb = betaStep_;
    double a = model->alpha, b = model->beta;
    const double bpp = static_cast<double>(bits) / (pixels > 0 ? pixels : 1);
    const double x = bpp * w;
    double lc = a * std::pow(x, b);
    // Zero bits or a NaN prediction end here, before any logarithm is taken: both parameters just
    // shrink by half a step.
    if (!(lambdaUsed >= 0.01) || !(lc >= 0.01) || !(bpp >= 0.0001)) {
        model->alpha = Limit((1 - 0.5 * sa) * a, 0.05, 500);
        model->beta = Limit((1 - 0.5 * sb) * b, -20, -0.5);
        return;
    }
    // Kept negative, so a positive d raises alpha and makes beta steeper, and both raise the
    // predicted lambda.
    const double lx = Limit(std::log(x), -5, -0.1);
    double err = std::fabs(lc - lambdaUsed);
    double k = 1;
    bool frozen = false;
    int n = 0;
    for (;;) {
        const double d = std::log(lambdaUsed) - std::log(lc);
        a = Limit(a + (sa / k) * d * a, 0.05, 500);
        b = Limit(b + (sb / k) * d * lx, -20, -0.5);
        bool end = false;
        // When beta reaches either end of its range, alpha takes one jump instead and the pass
        // count restarts, once. Hence the loop ends after nine passes at the latest.
        if (!frozen && std::fabs(b + 0.5) < 0.01) {
            a = Limit(a / 2, 0.05, 500);
            frozen = true;
            n = 1;
        } else if (!frozen && std::fabs(b + 20) < 0.01) {
            a = Limit(2 * a, 0.05, 500);
            frozen = true;
            n = 1;
        } else {
            ++n;
            end = n >= 5;
        }
        // Staying within a factor of ten of the target keeps the next logarithm finite and the
        // next step bounded.
        lc = Limit(a * std::pow(x, b), lambdaUsed / 10, 10 * lambdaUsed);
        if (end || (0.95 * lambdaUsed < lc && lc < 1.05 * lambdaUsed)) break;
        if (!frozen && std::fabs(lc - lambdaUsed) > err) {
            err = std::fabs(lc - lambdaUsed);
            k += 1;
        }
    }
    model->alpha = a;
    model->beta = b;
}

int32_t rvcCFrameQpCalc::IntraQpFromTable(uint64_t pixels, uint64_t bpp1024) {
    static const uint32_t thresholds[4][3] = {{500, 750, 1000}, {200, 300, 400}, {50, 90, 130}, {30, 60, 100}};
    static const int32_t qps[4][4] = {{28, 26, 24, 22}, {30, 28, 26, 24}, {32, 30, 28, 26}, {34, 32, 30, 28}};
    const int cls = pixels < 28800 ? 0 : (pixels < 115200 ? 1 : (pixels < 460800 ? 2 : 3));
    int i = 0;
    while (i < 3 && bpp1024 > thresholds[cls][i]) ++i;
    return qps[cls][i];
}

int32_t rvcCFrameQpCalc::InitialIntraQp(int32_t widthMbs, int32_t heightMbs, uint32_t bitRate, uint32_t frameRate) {
    const uint64_t pixels = uint64_t(widthMbs > 0 ? widthMbs : 0) * 16 * uint64_t(heightMbs > 0 ? heightMbs : 0) * 16;
    if (pixels == 0 || frameRate == 0) return IntraQpFromTable(pixels, 0);
    // frameRate carries a factor of 1024, cancelled here. 900000 bit/s at 30 fps is 30000 bits a
    // picture; over 640x480 that is 100 per 1024 samples, which the table maps to QP 28.
    const uint64_t perFrame = uint64_t{bitRate} * 1024 / frameRate;
    return IntraQpFromTable(pixels, perFrame * 1024 / pixels);
}

uint8_t rvcCFrameQpCalc::LayerStartQp(int32_t enabled, int32_t layer, uint8_t q) {
    return enabled && layer ? static_cast<uint8_t>(q + layer + 2) : q;
}

}  // namespace ns_avc
