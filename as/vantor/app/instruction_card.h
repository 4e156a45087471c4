// Drawing of the instruction cards and of the password card.
#pragma once

#include <string>

#include "as/vantor/app/dpi_scale.h"
#include "as/vantor/app/instruction_texts.h"
#include "compat/window/dc.h"
#include "compat/window/surface.h"
#include "compat/window/text.h"

// The default card size when the card image did not load.
inline constexpr compat::win::size default_card_size{573, 400};

// The desktop card (mode 32) in a client area of `client` size.
void paint_desktop_card(compat::win::dc& d, compat::win::size client, compat::win::size card,
                        const instruction_texts& texts, const compat::win::surface* step2_icon, dpi_scale& scale);
// The desktop card widened for its texts and made 20 pixels taller.
compat::win::size measure_desktop_card(compat::win::dc& d, compat::win::size card, const instruction_texts& texts,
                                       dpi_scale& scale);

// The meeting-room card (mode 33) drawn at card size, copied to the centre of
// a client area of `client` size.
void paint_room_card(compat::win::dc& d, compat::win::size client, compat::win::size card,
                     const instruction_texts& texts);
// The card itself: the room card image (resized) with the rows drawn on it.
compat::win::surface draw_room_card(compat::win::size card, const instruction_texts& texts);

// The password card: image 204 (blank when missing) with the password label
// and the password; premultiplied, for a layered window.
compat::win::surface draw_password_card(const instruction_texts& texts);

// `value` drawn at x with `f`, shortened character by character from its end
// while it would pass `limit`, then followed by "...".
std::u16string fit_with_ellipsis(const compat::win::font& f, std::u16string value, int32_t x, int32_t limit);

// A font of the cards drawn the GDI+ way: "Segoe UI" at a pixel size, smoothed.
std::shared_ptr<const compat::win::font> card_font(int pixels, bool bold);
