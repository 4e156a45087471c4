// The utility library's GDI helpers: deleting a GDI object through its
// handle, and text drawn with a soft light glow around it (the look of
// captions on composited window frames), over the window layer's GDI objects.
#pragma once

#include <string_view>

#include "compat/window/gdi/gdi.h"

// DeleteObject, then the handle is cleared; false when there was nothing to delete.
bool kqr_delete_gdi_object(compat::win::gdi::hgdiobj& object);

// Draws `text` (dark, on a white glow of 15 pixels) into a 160 x 30 picture
// and blends it onto `target` with its top-left corner at (x, y). Up to four
// memory DCs with their pictures are kept for reuse. False when the target
// cannot be drawn on or no font is available.
bool kqr_draw_glow_text(compat::win::gdi::hdc target, std::u16string_view text, int32_t x, int32_t y);

// The memory DCs kept for reuse (tests).
int kqr_glow_text_cached_dcs();
