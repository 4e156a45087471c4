/*
 * Builds a font from the description of the one selected in the device context, replacing height,
 * weight, face and quality; other fields carry over, or keep their defaults when no font is
 * selected.
 */
#include "as/vantor/app/ui_font.h"

std::shared_ptr<const compat::win::font> create_ui_font(const compat::win::dc* context, int height, bool bold,
                                                        bool smooth) {
    if (!context) return nullptr;
    compat::win::font_desc desc;
    if (context->current_font()) desc = context->current_font()->desc();  // the context's font as the base
    desc.height = height;
    desc.weight = bold ? compat::win::FW_BOLD : compat::win::FW_NORMAL;
    desc.face = "Segoe UI";
    desc.quality = smooth ? compat::win::ANTIALIASED_QUALITY : compat::win::DEFAULT_QUALITY;
    return compat::win::font::create(desc);
}
