// The lambda-domain rate model of the video rate control: lambda = alpha x
// (bpp x w)^beta, QP = trunc(4.2 ln lambda + 13.7122 + 0.5), lambda(QP) =
// 2.7183^((QP - 13.7122) / 4.2); the budget split by model weights, the QP of
// a picture from its model, the fit of (alpha, beta) to a coded picture and
// the frame-QP rules.
//
// Threads: pure functions; the estimator belongs to one rate controller.
#pragma once

#include <cstdint>

namespace ns_avc {

struct rvcRcModel {
    double alpha;
    double beta;
};

// A budget unit (a slice, or a basic unit of macroblock rows).
struct rvcRcUnitRecord {
    double target = 0;    // share of the budget
    double aTarget = 0;   // adjusted target when coding of the unit starts
    int32_t coded = 0;    // bits coded
    double lambda = 0;
    int32_t mbNum = 0;    // macroblocks
    double lambdaSum = 0;
    int32_t qpSum = 0;
    int32_t count = 0;    // macroblocks coded
};

// (x / 1024)^0.1 limited to [0.5, 16].
double ComplexityFactor(double x);
// (x / 1024)^0.8 limited to [0.5, 16].
double SadFactor(double x);
int32_t QpFromLambda(double lambda);
double LambdaFromQp(int32_t qp);
// 2.7183^(n / 3) with the integer quotient n / 3, limited to [0.2, 5].
double ExpThird(int32_t n);
// 0 below 512, 1 below 2560, 2 below 7680, else 3.
int32_t ComplexityClass(int32_t complexity);
// The quantiser step 2^((qp - 4) / 6) in 1/1024 units, and back.
uint32_t QpToQstep(int32_t qp);
int32_t QstepToQp(uint32_t qstep);

enum class rvcBudgetLevel { Slice, Unit };
// Splits `total` over n units by model weights (bounded to (0.5, 1.5) of the
// mean at slice level, (0.25, 1.75) at unit level) into records[i].target.
void AllocateBudget(rvcBudgetLevel level, rvcRcUnitRecord* records, const rvcRcModel& model,
                    const uint32_t* complexities, int32_t n, int32_t total, double lambda, int32_t pictureComplexity);
// The QP of a picture of `target` bits; the lambda used goes to *lambdaOut.
int32_t QpFromModel(const rvcRcModel& model, int32_t target, double w, int32_t pixels, double previousLambda,
                    double* lambdaOut);

// The QP of basic unit `unit` from its bits over `samples` samples with the
// complexity weight w: lambda = alpha x (bits / samples x w)^beta, limited to
// [l / 4, 4 l] by the nearest earlier record whose lambda l is positive,
// then to [pictureLambda / 8, 8 pictureLambda] (or [10, 1000] without a
// picture lambda), at least 0.1. The lambda used goes to *lambdaOut.
int32_t UnitLambdaQp(int32_t unit, double bits, double samples, double w, const rvcRcUnitRecord* records,
                     const rvcRcModel& model, double pictureLambda, double* lambdaOut = nullptr);

// Fits (alpha, beta) to the lambda used and the bits produced.
class rvcCParamEstMethods {
public:
    virtual ~rvcCParamEstMethods() = default;
    void SetSteps(double alphaStep, double betaStep) {
        alphaStep_ = alphaStep;
        betaStep_ = betaStep;
    }
    double alpha_step() const { return alphaStep_; }
    double beta_step() const { return betaStep_; }
    void UpdateModel(rvcRcModel* model, double lambdaUsed, int32_t bits, double w, int32_t pixels) const;

private:
    double alphaStep_ = 0.1;
    double betaStep_ = 0.05;
};

class rvcCFrameQpCalc {
public:
    virtual ~rvcCFrameQpCalc() = default;
    // The first intra picture's QP from the resolution class and the bits
    // per sample (frameRate in frames per second x 1024).
    static int32_t InitialIntraQp(int32_t widthMbs, int32_t heightMbs, uint32_t bitRate, uint32_t frameRate);
    // The table behind it: pixels and bits per 1024 samples.
    static int32_t IntraQpFromTable(uint64_t pixels, uint64_t bpp1024);
    // q + layer + 2 when enabled and layer are non-zero (8-bit).
    static uint8_t LayerStartQp(int32_t enabled, int32_t layer, uint8_t q);
};

}  // namespace ns_avc
