// Vector forms of the transform-and-quantisation primitives
// (transquant_kernels.h), one file per instruction set. Each gives the plain
// form's coefficients, levels, scans, counts and costs for every input the
// plain form defines, under these conditions:
// - quantisation: bias below 32768 (every table of rvcQuantBias gives at most
//   21504), so |c| + bias stays below 65536 and the unsigned 16-bit multiply
//   equals the plain 32-bit one;
// - the 15-value forms read the value before their pointer (element 0 of the
//   caller's 16-value array) and ignore it;
// - the forms write exactly what the plain forms write (the run-level forms
//   write the runs and levels the plain forms write and nothing else).
#pragma once

#include <cstdint>

namespace ns_avc::tq_forms {

// SSE2
int32_t rvcCEncTransQuant_kernel0_sse2(const int16_t* dc, int32_t threshold);
int32_t rvcCEncTransQuant_kernel1_sse2(int16_t* dc, int32_t mf, int32_t bias);
int32_t rvcCEncTransQuant_kernel2_sse2(int16_t* dc, int32_t mf, int32_t bias);
void rvcCEncTransQuant_kernel3_sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride);
void rvcCEncTransQuant_kernel4_sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride);
void rvcCEncTransQuant_kernel5_sse2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride);
void rvcCEncTransQuant_kernel6_sse2(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride);
int32_t rvcCEncTransQuant_kernel7_sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel8_sse2(int16_t* coefs, int32_t* flags, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel9_sse2(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel10_sse2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel14_sse2(int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel15_sse2(int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel16_sse2(int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel17_sse2(int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel19_sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel20_sse2(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel22_sse2(const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel23_sse2(const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel26_sse2(const int16_t* levels);
int32_t rvcCEncTransQuant_kernel27_sse2(const int16_t* levels);
void rvcCEncTransQuant_kernel11_sse2(int16_t* dst, const int16_t* src);
void rvcCEncTransQuant_kernel12_sse2(int16_t* dst, const int16_t* src);
void rvcCEncTransQuant_kernel13_sse2(int16_t* dst, const int16_t* src, int32_t* groupFlags);
void rvcCScEncTransQuant_kernel_sse2(int16_t* out, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                     int64_t predStride);

// SSSE3
void rvcCEncTransQuant_kernel11_ssse3(int16_t* dst, const int16_t* src);
void rvcCEncTransQuant_kernel12_ssse3(int16_t* dst, const int16_t* src);
int32_t rvcCEncTransQuant_kernel10_ssse3(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel26_ssse3(const int16_t* levels);
int32_t rvcCEncTransQuant_kernel27_ssse3(const int16_t* levels);

// SSE4.1
void rvcCEncTransQuant_kernel11_sse41(int16_t* dst, const int16_t* src);

// SSE4.2 (with POPCNT, which every SSE4.2 processor has)
int32_t rvcCEncTransQuant_kernel18_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel19_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel20_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);
int32_t rvcCEncTransQuant_kernel21_sse42(int16_t* levels, uint8_t* runs, int32_t* last, const int16_t* scanned);

// AVX2
void rvcCEncTransQuant_kernel4_avx2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride);
void rvcCEncTransQuant_kernel6_avx2(int16_t* coefs, const uint8_t* src, const uint8_t* pred, int64_t predStride);
void rvcCEncTransQuant_kernel5_avx2(int16_t* coefs, const uint8_t* src, int64_t srcStride, const uint8_t* pred,
                                    int64_t predStride);
int32_t rvcCEncTransQuant_kernel7_avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel8_avx2(int16_t* coefs, int32_t* flags, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel9_avx2(int16_t* coefs, int32_t* out, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel10_avx2(int16_t* coefs, const uint16_t* mf, const uint16_t* bias);
int32_t rvcCEncTransQuant_kernel26_avx2(const int16_t* levels);
int32_t rvcCEncTransQuant_kernel27_avx2(const int16_t* levels);

}  // namespace ns_avc::tq_forms
