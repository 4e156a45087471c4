// System icons: 32 x 32 straight-alpha pictures drawn by the layer itself in
// place of the window system's stock icons. They live for the whole process.
#pragma once

#include <cstdint>

#include "compat/window/surface.h"

namespace compat::win {

inline constexpr uint32_t IDI_APPLICATION = 32512;
inline constexpr uint32_t IDI_ERROR = 32513;  // IDI_HAND
inline constexpr uint32_t IDI_QUESTION = 32514;
inline constexpr uint32_t IDI_WARNING = 32515;  // IDI_EXCLAMATION
inline constexpr uint32_t IDI_INFORMATION = 32516;  // IDI_ASTERISK

// Null for an unknown id.
const surface* load_system_icon(uint32_t id);

}  // namespace compat::win
