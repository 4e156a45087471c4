// The SILK encoder's stages: control and internal-rate switching, voice
// activity, input filters, pitch, noise shaping, prefilter, LPC/NLSF and LTP
// analysis and quantisation, gains, the noise-shaping quantiser and the frame
// pipeline with its redundant copies. The interface operations are in
// silk_codec.h.
#pragma once

#include <cstdint>

#include "audio/silk/silk_encoder_state.h"

namespace silk_enc_err {
inline constexpr int32_t kInput = -1;         // input not whole 10 ms blocks, negative or longer than a packet
inline constexpr int32_t kRates = -2;         // API rate or maximum internal rate not accepted
inline constexpr int32_t kPacketSize = -3;    // packet duration not 20, 40, 60, 80 or 100 ms
inline constexpr int32_t kOutputSize = -4;    // finished packet larger than the caller's budget
inline constexpr int32_t kLoss = -5;          // loss percentage outside 0..100
inline constexpr int32_t kComplexity = -6;    // complexity not 0, 1 or 2
inline constexpr int32_t kInbandFec = -7;     // redundancy flag above 1
inline constexpr int32_t kDtx = -8;           // DTX flag above 1
inline constexpr int32_t kRangeEncoder = -9;  // the range encoder overflowed for this packet
}  // namespace silk_enc_err

// Control (settings between packets).
int32_t SilkEncoder_Control(SilkEncoderState* s, int32_t packetMs, int32_t bitrate, int32_t lossPercent, int32_t dtx,
                            int32_t complexity);
int32_t SilkEncoder_ControlBandwidth(SilkEncoderState* s, int32_t bitrate);
int32_t SilkEncoder_SetupResamplers(SilkEncoderState* s, int32_t newRateKhz);
int32_t SilkEncoder_SetInternalRate(SilkEncoderState* s, int32_t rateKhz);
int32_t SilkEncoder_SetupComplexity(SilkEncoderState* s, int32_t complexity);
// Steps of SilkEncoder_Control: the packet duration (0, or -3 for one other
// than 20, 40, 60, 80 or 100 ms, the old one kept); the SNR a new target
// bitrate buys; the in-band redundancy for the bitrate and loss (0, or the
// code of an in-band FEC flag above 1).
int32_t SilkEncoder_SetupPacketSize(SilkEncoderState* s, int32_t packetMs);
void SilkEncoder_SetupRate(SilkEncoderState* s, int32_t bitrate);
int32_t SilkEncoder_SetupFec(SilkEncoderState* s, int32_t bitrate, int32_t lossPercent);
// The use of the frame's redundant copy (the control's redundancyUse): 0
// unless redundancy is on and the speech activity above 0.5; then 2 (sent
// with each of the next two packets) above 5 % loss, 1 above 1 %, else 0.
void SilkEncoder_LbrrUsage(const SilkEncoderState* s, SilkEncoderFrameControl* c);
void SilkSwbDetector_Update(SilkSwbDetector* d, const int16_t* input, int32_t count);
void SilkEncoder_InitDefaults(SilkEncoderState* s);

// Voice activity.
void SilkVad_Init(SilkVadState* v);
int32_t SilkVad_GetSpeechActivity(SilkVadState* v, int32_t* activityQ8, int32_t* snrQ7, int32_t bandQualityQ15[4],
                                  int32_t* tiltQ15, const int16_t* input, int frameLength);
void SilkVad_SplitBands(const int16_t* input, int32_t* state, int16_t* low, int16_t* high, int length);
void SilkVad_UpdateNoiseLevels(const int32_t energy[4], SilkVadState* v);
int32_t SilkSigmoidQ15(int32_t x);
// Runs the detector on one frame (int16, internal rate) and stores its results
// as fractions: the state's speech activity (/256), the control's band
// qualities and input tilt (/32768).
void SilkEncoder_RunVad(SilkEncoderState* s, SilkEncoderFrameControl* c, const int16_t* input);

// Input filters.
void SilkEncoder_HighPassVariableCutoff(SilkEncoderState* s, SilkEncoderFrameControl* c, int16_t* out,
                                        const int16_t* in);
void SilkEncoder_BandwidthTransitionFilter(SilkEncoderState* s, int16_t* out, const int16_t* in, int length);
void SilkEncoder_InterpolateTransitionCoef(int32_t b[3], int32_t a[2], int row, int32_t fractionQ16);
void SilkBiquadQ28(const int16_t* in, const int32_t b[3], const int32_t a[2], int32_t state[2], int16_t* out,
                   int length);

// Pitch.
// The voicing decision of the frame (0 voiced, 1 unvoiced, also in the
// control) with its lags and indices, from `frame`: the pitch buffer of two
// frames and the 2 ms pitch look-ahead starting at the previous frame; the
// LPC residual of that buffer goes to `residual`.
int32_t SilkPitch_Analyse(SilkEncoderState* s, SilkEncoderFrameControl* c, float* residual, const float* frame);
int32_t SilkPitch_EstimateCore(const float* residual, int32_t pitchLag[4], int32_t* lagIndex, int32_t* contourIndex,
                               float* pitchCorrelation, int32_t prevLag, float threshold1, float threshold2,
                               int32_t rateKhz, int32_t complexity);
float SilkPitch_Schur(float* reflection, const float* autocorr, int order);
// The float decimators of the pitch analysis: one first-order all-pass
// section (y = s + c (x - s); s = x + c (x - s)) over every `step`-th input,
// and the 2:1 decimators (the mean of an even and an odd all-pass branch;
// one section per branch, two in the high-quality form). `scratch` holds
// 2 x outLength floats.
void SilkPitch_AllPass(const float* in, float* state, float c, float* out, int length, int step = 1);
void SilkPitch_Decimate2(const float* in, float state[2], float* out, float* scratch, int outLength);
void SilkPitch_Decimate2Hq(const float* in, float state[4], float* out, float* scratch, int outLength);
// The fixed-point 3:2 and 3:1 decimators (12 and 24 kHz to 8 kHz) from zero
// states: a recursive prefilter, then FIR windows that end on the newest
// sample of each group of three inputs; blocks of 480 inputs carry their state.
void SilkPitch_Decimate3to2(int16_t* out, const int16_t* in, int inLength);
void SilkPitch_Decimate3to1(int16_t* out, const int16_t* in, int inLength);
// Leaves the `keep` largest of `count` values in decreasing order in the
// first places, with their positions; a value enters only when it beats the
// smallest kept one, so equal values keep their order.
void SilkPitch_SortDescending(float* values, int32_t* indices, int count, int keep);
// The third stage's gathering at the internal rate: for each 5 ms subframe k
// (targets in the last 20 ms of the 40 ms `frame`) and each contour j the
// complexity searches, the cross-correlations of the target with the basis at
// lags start + i + contour[k][j], i = 0..4, and those bases' energies (plus
// 0.001, at least 0.001). Entries of contours not searched are left alone.
inline constexpr int kSilkPitchStage3Contours = 34;
void SilkPitch_Stage3Correlations(double cross[4][kSilkPitchStage3Contours][5], const float* frame, int start,
                                  int rateKhz, int complexity);
void SilkPitch_Stage3Energies(double energy[4][kSilkPitchStage3Contours][5], const float* frame, int start, int rateKhz,
                              int complexity);

// Noise shaping and prefilter.
void SilkShape_Analyse(SilkEncoderState* s, SilkEncoderFrameControl* c, const float* pitchResidual, const float* frame);
float SilkShape_Levinson(float* coef, const float* autocorr, int order);
void SilkShape_WarpedAutocorrelation(float* result, const float* input, float warping, int length, int order);
int32_t SilkShape_InversePredictionGain(float* invGain, const float* coef, int order);
void SilkShape_LimitWarpedCoefs(float* synthesis, float* analysis, float warping, int order);
// The gain correction of a warped synthesis filter: 1 / (1 + w D), with D the
// filter's coefficients folded from the top, D = -w D + coef[i].
float SilkShape_WarpedGain(const float* coef, float warping, int order);
void SilkPrefilter_Run(SilkEncoderState* s, const SilkEncoderFrameControl* c, float* weighted, const float* frame);
// The warped short-term analysis filter (even order, states warpState[0..order]
// carried across calls): residual = input less the warped prediction.
void SilkPrefilter_WarpedAnalysis(float* warpState, float* residual, const float* coef, const float* input,
                                  float warping, int length, int order);
// One subframe of the prefilter's shaping: harmonic (three taps around the
// lag in the 512-sample history), tilt and low-frequency shaping.
void SilkPrefilter_ShapeSubframe(SilkPrefilterState* p, const float* in, float* out, const float fir[3], float tilt,
                                 float lfMa, float lfAr, int lag, int length);

// Prediction analysis and quantisation.
void SilkPred_FindCoefs(SilkEncoderState* s, SilkEncoderFrameControl* c, const float* pitchResidual);
// The frame's NLSF vector (from the last two segments' predictor when an
// interpolation with the previous vector, factor interpQ2 / 4 for the first
// half, lowers the first half's energy, else from the whole frame's), and its
// quantisation into the stage indices and the two halves' predictors.
void SilkLpc_FindWithInterpolation(float* nlsf, int32_t* interpQ2, const float* prevNlsf, bool allowed, int order,
                                   const float* input, int segmentLength);
void SilkNlsf_Process(SilkEncoderState* s, SilkEncoderFrameControl* c, float* nlsf);
// Its steps: the LTP-filtered, gain-normalised input of the LPC analysis
// (four segments of order + subframeLength samples from `frame`), and the
// residual energy per subframe of the two halves' predictors.
void SilkLtp_AnalysisFilter(float* out, const float* frame, const float ltpCoef[4][5], const int32_t pitchLag[4],
                            const float invGain[4], int subframeLength, int order);
void SilkLpc_ResidualEnergy(float energy[4], const float* input, const float lpcCoef[2][16], const float gain[4],
                            int subframeLength, int order);
// Burg's method over `segments` segments jointly (each segment's first
// `order` samples are history); returns the prediction-error energy.
float SilkLpc_Burg(float* coef, const float* input, int segmentLength, int segments, int order);
void SilkNlsf_FromLpcFlp(float* nlsf, const float* coef, int order);
// first + ((second - first) x factorQ2) >> 2, per Q15 value; and the float
// form, through Q15 (rounded) with factorQ2 = floor(4 factor).
void SilkNlsf_InterpolateQ15(int32_t* result, const int32_t* first, const int32_t* second, int factorQ2, int order);
void SilkNlsf_InterpolateFlp(float* result, const float* first, const float* second, float factor, int order);
void SilkNlsf_FindRoots(int32_t* nlsfQ15, int32_t* coefQ16, int order);
void SilkNlsf_ToLpcFlp(float* coef, const float* nlsf, int order);
// One stage of the NLSF search: the weighted squared distance of every
// residual (16 floats each) to every vector of the stage, residual-major;
// and the stage's cost, that distance plus the rate weight times the rate of
// the residual's path and of the vector (bits).
void SilkNlsf_StageDistortion(double* result, const float* residuals, const float* weights, const float* vectors,
                              int residualCount, int vectorCount, int order);
void SilkNlsf_StageCost(float* cost, const float* residuals, const float* residualRates, const float* weights,
                        const SilkNlsfStageFloat* stage, int residualCount, float rateWeight, int order);
// Leaves the `keep` smallest of `count` values in increasing order in the
// first places, with their positions; equal values keep their order.
void SilkNlsf_SortAscending(float* values, int32_t* indices, int count, int keep);
void SilkNlsf_MsvqEncode(int32_t* stageIndex, float* nlsf, const SilkNlsfCodebookFloat* codebook, const float* prevNlsf,
                         const float* weights, float rateWeight, float fluctuationWeight, int survivors, int order,
                         int firstFrame);
// A path of stage indices decoded to float NLSFs (0..1), stabilised; and the
// float stabilisation itself (through Q15, rounded, with the spacings given
// as fractions of pi, order + 1 of them).
void SilkNlsf_MsvqDecodeFlp(float* nlsf, const SilkNlsfCodebookFloat* cb, const int* stageIndex, int order);
void SilkNlsf_StabilizeFlp(float* nlsf, const float* minSpacing, int order);
void SilkNlsf_Weights(float* weights, const float* nlsf, int order);
// The least-squares pieces of the LTP analysis. `lagged` points at the
// oldest of the five lagged samples (the target less lag + 2): basis column i
// starts at lagged + 4 - i. The 5x5 system is factored as L D L^T (a pivot
// under the floor 5e-6 (W00 + W44) raises the diagonal and restarts, at most
// five attempts; false when the last attempt fails too and the diagonal is
// used as it stands); the residual energy e - 2 c'R + c'Wc is kept positive
// by raising the diagonal (up to ten doublings from 1e-8 (W00 + W44)), else 1.
// Small pieces of the LTP analysis: a value added to the five diagonal
// entries and to a scalar (the regularisation of the system and its energy);
// all 25 entries of a weight matrix scaled; a Q14 codebook vector as taps
// (times 6.1035e-5, the single-precision constant used for 1/16384).
void SilkLtp_AddToDiagonal(double matrix[5][5], double* scalar, double value);
void SilkLtp_ScaleMatrix(float matrix[25], float scale);
void SilkLtp_TapsFromQ14(float taps[5], const int16_t q14[5]);
void SilkLtp_CorrelationMatrix(const float* lagged, int length, double matrix[5][5]);
void SilkLtp_CorrelationVector(const float* lagged, const float* target, int length, double vector[5]);
bool SilkLtp_FactorLdl(double matrix[5][5], double lower[5][5], double inverseDiagonal[5]);
void SilkLtp_ForwardSubstitute(const double lower[5][5], const double* input, double* output);
void SilkLtp_BackSubstitute(const double lower[5][5], const double* input, double* output);
void SilkLtp_Solve(double matrix[5][5], const double vector[5], double taps[5]);
double SilkLtp_ResidualEnergy(const double taps[5], double matrix[5][5], const double vector[5], double energy);
// The vector of one codebook nearest to the taps under the weight matrix,
// with `rateWeight` times its code length (1/64 bit) added; the lowest cost
// and its index.
void SilkLtp_SearchCodebook(int32_t* index, double* cost, const float taps[5], const float matrix[25],
                            const int16_t (*codebook)[5], const float* codeLengths, float rateWeight, int size);
void SilkLtp_Find(float ltpCoef[4][5], float weightMatrix[4][25], float* ltpGainDb, const float* residual,
                  const int32_t pitchLag[4], const float weight[4], int subframeLength);
void SilkLtp_Quantise(float ltpCoef[4][5], int32_t vectorIndex[4], int32_t* codebookIndex,
                      const float weightMatrix[4][25], float rateWeight, int lowComplexity);
void SilkLtp_ScaleControl(SilkEncoderState* s, SilkEncoderFrameControl* c);

// Gains.
void SilkGains_Process(SilkEncoderState* s, SilkEncoderFrameControl* c);
void SilkGains_Quantise(int32_t index[4], int32_t gainQ16[4], int32_t* lastIndex, int conditional);
int32_t SilkGains_Dequant(int32_t index);  // Q16 gain of an absolute gain index

// Noise-shaping quantiser.
void SilkNsq_Init(SilkNsqState* q);
// The plain quantiser's decision for a residual r (Q10) with the rate weight
// and the quantisation offset (Q10): the pulse.
int32_t SilkNsq_Decide(int32_t r, int32_t lambdaQ10, int32_t offsetQ10);
void SilkEncoder_Quantise(SilkEncoderState* s, SilkEncoderFrameControl* c, const float* input, int8_t* pulses,
                          int useRedundantState);

// Frame pipeline.
int32_t SilkEncoder_EncodeFrame(SilkEncoderState* s, uint8_t* out, int16_t* outBytes, const int16_t* pcm);
void SilkEncoder_EncodeLbrr(SilkEncoderState* s, SilkEncoderFrameControl* c, uint8_t* out, int16_t* outBytes,
                            const float* weightedInput);

// Float helpers.
int16_t SilkFlp_FloatToShort(float x);
// int16 samples to float, one for one.
void SilkFlp_ShortToFloat(float* out, const int16_t* in, int32_t count);
int32_t SilkFlp_FloatToInt(double x);
void SilkFlp_AnalysisFilter(float* residual, const float* coef, const float* input, int length, int order);
void SilkFlp_SineWindow(float* output, const float* input, int type, int length);
void SilkFlp_Autocorrelation(float* result, const float* input, int length, int count);
void SilkFlp_BandwidthExpand(float* coef, int order, float chirp);
double SilkFlp_Energy(const float* input, int length);
double SilkFlp_InnerProduct(const float* a, const float* b, int length);
void SilkFlp_ReflectionToPrediction(float* coef, const float* reflection, int order);
// output[n] = gain * input[n] (output may be input).
void SilkFlp_ScaleCopy(float* output, const float* input, float gain, int length);
// 1 / (1 + e^-x).
float SilkFlp_Sigmoid(float x);
// log2(x) as 3.32192809488736 * log10(x).
float SilkFlp_Log2(double x);
// The smaller of v and 32767, and of v and 10.
int32_t SilkFlp_MinInt16Max(int32_t v);
int32_t SilkFlp_MinTen(int32_t v);
// Fixed-size block copies (16, 128 and 1280 bytes): 0, or
// SilkFlp_kInvalidArgument for a null destination (nothing written) or a
// null source (the destination is cleared).
inline constexpr int SilkFlp_kInvalidArgument = 22;
int SilkFlp_Copy16(void* dst, const void* src);
int SilkFlp_Copy128(void* dst, const void* src);
int SilkFlp_Copy1280(void* dst, const void* src);
