// The user-interface font: "Segoe UI" (DejaVu Sans here) at a height, bold or
// regular, smoothed or not.
#pragma once

#include <memory>

#include "compat/window/dc.h"
#include "compat/window/text.h"

// Null for a null device context. Weight 700 (bold) or 400; anti-aliased
// quality when smooth is set, default quality otherwise.
std::shared_ptr<const compat::win::font> create_ui_font(const compat::win::dc* context, int height, bool bold,
                                                        bool smooth);
