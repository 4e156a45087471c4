// The guided-filter kernels shared by light adaption and face
// beautification (positions 3 to 6 of their kernel tables):
//
//   3 integral      src, src_stride, width, height, sum, sq, int_stride:
//                   the integral images of the 8-bit source, (height + 1)
//                   rows of (width + 1) entries, row 0 and column 0 zero;
//                   entry (y, x) holds the sum (sq: the sum of squares) of
//                   the samples above and left of (y, x).
//   5 mean_variance sum, sq, int_stride, window n, width, height, mean,
//                   mean_stride, var, var_stride: for output (y, x) the n x n
//                   window whose top-left sample is (y, x), with its sum S
//                   and its square sum Q, N = n^2: mean = S / N and
//                   variance = (Q N - S S) / N^2, both truncated, the low 8
//                   and 16 bits stored.
//   6 coefficients  mean, var, width, height, a, b (one stride for all),
//                   eps, scale (pointers to floats): with
//                   a = 256 scale var / (var + eps) (var scale and var + eps
//                   in single precision, the quotient of 256 var scale by
//                   the latter in double, rounded to single),
//                   A = min(255, trunc(a)),
//                   B = trunc(mean * (256 - min(a, 256))) >> 8 (the product
//                   exact, rounded once to single). Light adaption passes
//                   eps 52020 and scale 1. A gain that is not a number or
//                   lies outside 0..256 counts as its nearer end (256 for
//                   not a number).
//   4 apply         src, a, b, width, height, dst (one stride for all):
//                   min(255, ((src * A + 128) >> 8) + B).
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and AVX2 tables (guided_forms.h). Their apply gives the plain bytes, their
// coefficients the plain gain and an offset formed in single precision
// (guided_forms::coefficients_single: one lower in rare cases); their mean
// and variance are formed in single precision and rounded to the nearest
// integer, halves to even, where the plain routine divides exactly and
// truncates: on those levels the rounding is the requirement
// (guided_forms::mean_variance_rounded). Their
// integral images are the plain ones for every width (the row's square sum
// is carried in 64 bits). Any thread.
//
// The routines: position N (3 to 6) of the "sse2" and "avx2" tables is
// rvcCFaceBeautification_kernelN_sse2 and _avx2, which light adaption's
// table holds too; the plain table's coefficients routine is
// rvcCLightAdaption_kernel6_c. Face beautification's own plain form of
// position 6, which first raises an eps below 1e-6 to 1e-6, is
// beauty_coefficients() (face beautification never calls position 6).
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::guided {

using integral_fn = void (*)(const uint8_t* src, int64_t src_stride, int32_t width, int32_t height, uint32_t* sum,
                             uint64_t* sq, int64_t int_stride);
using apply_fn = void (*)(const uint8_t* src, const uint8_t* a, const uint8_t* b, int32_t width, int32_t height,
                          uint8_t* dst, int64_t stride);
using mean_variance_fn = void (*)(const uint32_t* sum, const uint64_t* sq, int64_t int_stride, int32_t n,
                                  int32_t width, int32_t height, uint8_t* mean, int64_t mean_stride, uint16_t* var,
                                  int64_t var_stride);
using coefficients_fn = void (*)(const uint8_t* mean, const uint16_t* var, int32_t width, int32_t height, uint8_t* a,
                                 uint8_t* b, int64_t stride, const float* eps, const float* scale);

struct table {
    integral_fn integral;            // 3
    apply_fn apply;                  // 4
    mean_variance_fn mean_variance;  // 5
    coefficients_fn coefficients;    // 6
};

const table& plain();

// Face beautification's plain form of position 6.
coefficients_fn beauty_coefficients();

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::guided
