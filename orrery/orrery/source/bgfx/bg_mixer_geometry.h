// The placement rules of the background mixer: the target rectangle in
// output coordinates from an absolute rectangle or from fractions of the
// output size.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

// Fractions of the output size: left, top, right, bottom.
struct RelativePlacement {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

// Whether all four fractions are finite numbers (others cannot be placed).
bool IsFinitePlacement(const RelativePlacement& p);

// The target rectangle of a relative placement on a W x H output: each of
// W·left, H·top, (right − left)·W and (bottom − top)·H in single precision,
// truncated toward zero and rounded down to even (bit 0 cleared); products
// beyond the 32-bit range are held at its ends first. All zero when W or H
// is 0.
OrreryRect TargetFromRelative(uint32_t W, uint32_t H, const RelativePlacement& p);

// Whether a rectangle may be an absolute placement: all four fields even
// (negative values allowed).
bool IsEvenRect(const OrreryRect& r);

}  // namespace Orrery
