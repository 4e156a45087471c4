// Consistency checks that elements run on incoming frames before touching
// pixels or samples. They read items only.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"

namespace Orrery {

// What IsValidVideoFrame expects of the picture.
enum class FrameMode : int32_t { any = 0, memory = 1, hardware = 2 };

bool IsValidPictureFormat(int32_t format, int32_t range_flag, const OrrerySize& size);
// The rectangle lies inside the picture (x + width <= picture width, likewise
// vertically), is not empty and keeps the format's parity.
bool IsValidPictureDesc(int32_t format, int32_t range_flag, const OrrerySize& size, const OrreryRect& rect);
bool IsValidPictureBuffer(int32_t format, int32_t range_flag, const OrrerySize& size, const OrreryRect& rect,
                          uint32_t length);
bool IsValidRotation(int32_t degrees);
bool IsValidCursorBits(const OrrerySize& size, int32_t stride, int32_t bits_per_pixel, uint32_t mask_length,
                       uint32_t color_length);
bool IsValidVideoFrame(IContainer* frame, int32_t mode);
bool IsValidASFrame(IContainer* frame);
bool IsValidCursorFrame(IContainer* frame);
bool IsValidAudioFrame(IContainer* frame);

}  // namespace Orrery
