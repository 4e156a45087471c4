// The kernels of frame blur's weighted 5-tap mean, in the positions of its
// table after the 2:1 box down-sampler (slot 0, the bilinear family's down2):
//
//   1 row_pass     P, T, Wt, w, h: for every row r = 0 .. h + 3 and column
//                  i = 0 .. w - 1, T[r][i + 2] = sum(P[r][i + t] x Wt[r][i + t])
//                  / sum(Wt[r][i + t]) over t = 0 .. 4.
//   2 column_pass  O, T, Wt, w, h: for every row y = 0 .. h - 1 and column
//                  i = 0 .. w - 1, O[y][i] = sum(T[y + t][i + 2] x Wt[y + t][i + 2])
//                  / sum(Wt[y + t][i + 2]) over t = 0 .. 4.
//
// P (bytes), Wt (16-bit weights, 1 .. 256) and T (bytes) are (w + 4) x (h + 4)
// with row stride w + 4 elements; O is w x h with stride w. Quotients are
// truncated; a zero weight sum gives 0. w is a multiple of 4 and h at least
// 2; P and Wt keep 8 elements of slack after their end for the AVX2 forms.
// Columns 0, 1, w + 2 and w + 3 of T are neither written nor read.
//
// A kernel family (docs/kernels.md): the plain table first, then the SSE2
// and AVX2 tables (frame_blur_forms.h), each equal to the plain one bit for
// bit. Any thread.
#pragma once

#include "common/platform/util/h/kernel_family.h"

#include <cstdint>
#include <span>

namespace ns_vpp::kernels::frame_blur {

using row_fn = void (*)(const uint8_t* p, uint8_t* t, const uint16_t* wt, int32_t w, int32_t h);
using column_fn = void (*)(uint8_t* o, const uint8_t* t, const uint16_t* wt, int32_t w, int32_t h);

struct table {
    row_fn row_pass;        // 1
    column_fn column_pass;  // 2
};

using fn = const table*;
std::span<const kpl::kernels::form<fn>> forms();
const kpl::kernels::form<fn>& active();
void reselect();

}  // namespace ns_vpp::kernels::frame_blur
