/*
 * Draws the instruction cards and the password card from an instruction_texts record. The desktop
 * card goes straight onto the window's dc, with positions and fonts scaled for the DPI; the room
 * and password cards are composed at fixed pixel positions on a surface of their own. The text
 * helpers return the width they drew, and callers add it to place the value after its label. The
 * mode's texts must be loaded before a card is painted.
 */
#include "as/vantor/app/instruction_card.h"

#include <algorithm>

#include "as/vantor/app/ui_font.h"
#include "as/vantor/app/ui_images.h"
#include "compat/text/utf16.h"

using namespace compat::win;

namespace {

constexpr colorref card_text_color = rgb(51, 35, 35);
constexpr colorref frame_color = rgb(244, 244, 244);
constexpr std::size_t max_drawn_chars = 32;

// GDI text of the desktop card: transparent, 10 pixels right of and below (x, y).
int32_t gdi_text(dc& d, const std::shared_ptr<const font>& f, colorref color, int32_t x, int32_t y,
                 std::u16string_view text) {
    d.select_font(f);
    d.set_bk_mode(TRANSPARENT);
    d.set_text_color(color);
    d.text_out(x + 10, y + 10, text);
    // The width leaves out the 10 pixel shift. Callers add 12 before the next text, which is
    // shifted as well, so the gap stays 12: with x = 130 and width 100 the first text covers 140
    // to 240, and the next, given x = 242, starts at 252.
    return f ? f->measure(text).cx : 0;
}

int32_t width_of(const std::shared_ptr<const font>& f, std::u16string_view text) {
    return f ? f->measure(text).cx : 0;
}

// An 8-bit text of the system code page (UTF-8 here), at most 32 characters.
std::u16string decoded(const std::string& text) {
    std::u16string out = compat::utf8_to_utf16(text);
    if (out.size() > max_drawn_chars) out.resize(max_drawn_chars);
    return out;
}

std::u16string network_text(const instruction_texts& texts) {
    std::string name = texts.network_name();
    return name.empty() ? texts.network_hint : decoded(name);
}

surface resized(const surface& src, size to) {
    surface out(to.cx, to.cy);
    if (src.empty() || out.empty()) return out;
    if (src.width() == to.cx && src.height() == to.cy) return src;
    dc d(out);
    d.set_stretch_blt_mode(HALFTONE);
    d.stretch_blt(0, 0, to.cx, to.cy, src, 0, 0, src.width(), src.height());
    return out;
}

// Text drawn the GDI+ way onto a card: smoothed, source over.
int32_t plus_text(dc& d, const std::shared_ptr<const font>& f, colorref color, int32_t x, int32_t y,
                  std::u16string_view text) {
    d.select_font(f);
    d.set_bk_mode(TRANSPARENT);
    d.set_text_color(color);
    d.text_out(x, y, text);
    return width_of(f, text);
}

void room_row(dc& d, int32_t card_width, int32_t x, int32_t y, const instruction_texts& t,
              std::u16string_view label, const std::u16string* value, const std::u16string* note) {
    // Made on the first row and kept, which works because the pixel sizes on this card do not
    // depend on the DPI.
    static const auto label_font = card_font(34, false);
    static const auto value_font = card_font(34, true);
    static const auto note_font = card_font(20, false);
    int32_t end = x + plus_text(d, label_font, t.label_color, x, y, label);
    if (value) {
        int32_t vx = end + 15;
        // The limit stops 40 pixels before the card's edge because fit_with_ellipsis adds its dots
        // after fitting, so they land beyond the limit.
        std::u16string shown = value_font ? fit_with_ellipsis(*value_font, *value, vx, card_width - 40) : *value;
        end = vx + plus_text(d, value_font, t.value_color, vx, y, shown);
    }
    if (note) {
        int32_t nx = end + 2, ny = y + 11;
        // A note that would come within 20 pixels of the card's edge moves to a line of its own
        // under the label. On a card 800 wide, a row ending at 700 with a note of 100 gives 802 >
        // 780, so the note goes to x and y + 45, still above the next row at y + 92.
        if (nx + width_of(note_font, *note) > card_width - 20) {
            nx = x;
            ny += 34;
        }
        plus_text(d, note_font, t.note_color, nx, ny, *note);
    }
}

}  // namespace

std::shared_ptr<const font> card_font(int pixels, bool bold) {
    font_desc desc;
    // A negative height asks GDI for the character height; a positive one would include the
    // internal leading and give smaller letters.
    desc.height = -pixels;
    desc.weight = bold ? FW_BOLD : FW_NORMAL;
    desc.face = "Segoe UI";
    desc.quality = ANTIALIASED_QUALITY;
    return font::create(desc);
}

std::u16string fit_with_ellipsis(const font& f, std::u16string value, int32_t x, int32_t limit) {
    bool shortened = false;
    // When x alone is past the limit, a non-empty value is used up completely and only the dots
    // remain. A value that fits comes back unchanged.
    while (!value.empty() && x + f.measure(value).cx > limit) {
        value.pop_back();
        shortened = true;
    }
    if (shortened) value += u"...";
    return value;
}

void paint_desktop_card(dc& d, size client, size card, const instruction_texts& t, const surface* step2_icon,
                        dpi_scale& s) {
    // Clears the whole client area, not just the card: the window answers WM_ERASEBKGND without
    // drawing, so old pixels would otherwise stay.
    d.fill_rect({0, 0, client.cx, client.cy}, rgb(255, 255, 255));
    const int32_t X = (client.cx - card.cx) / 2;
    const int32_t Y = (client.cy - card.cy) / 2;

    gdi_text(d, create_ui_font(&d, -s.scale_y(32), true, false), card_text_color, X + s.scale_x(130),
             Y + s.scale_y(50), t.title);

    auto step_font = create_ui_font(&d, -s.scale_y(24), false, false);
    int32_t w1 = gdi_text(d, step_font, card_text_color, X + s.scale_x(130), Y + s.scale_y(154), t.step1);
    int32_t w2 = gdi_text(d, step_font, card_text_color, X + s.scale_x(130), Y + s.scale_y(206), t.step2);
    int32_t w3 = gdi_text(d, step_font, card_text_color, X + s.scale_x(130), Y + s.scale_y(310), t.step3);

    auto value_font = create_ui_font(&d, -s.scale_y(29), true, true);
    gdi_text(d, value_font, t.value_color, X + s.scale_x(130) + w1 + 12, Y + s.scale_y(149), network_text(t));

    int32_t icon_x = X + s.scale_x(132) + w2 + 12;
    int32_t icon_y = Y + s.scale_y(201) + s.scale_y(20);
    if (step2_icon && !step2_icon->empty()) {
        // Up to 96 dpi the icon is copied at its own size; only above that is it stretched, along
        // with the scaled texts.
        if (s.dpi_x() <= 96 && s.dpi_y() <= 96) {
            d.bit_blt(icon_x, icon_y, step2_icon->width(), step2_icon->height(), *step2_icon, 0, 0);
        } else {
            d.set_stretch_blt_mode(HALFTONE);
            d.stretch_blt(icon_x, icon_y, s.scale_x(step2_icon->width()), s.scale_y(step2_icon->height()),
                          *step2_icon, 0, 0, step2_icon->width(), step2_icon->height());
        }
    }
    gdi_text(d, value_font, t.value_color, icon_x + s.scale_x(30), Y + s.scale_y(201), t.mirroring_label);
    gdi_text(d, value_font, t.value_color, X + s.scale_x(130) + w3 + 12, Y + s.scale_y(305), t.receiver_name());

    auto note_font = create_ui_font(&d, -s.scale_y(16), false, false);
    gdi_text(d, note_font, t.note_color, X + s.scale_x(160), Y + s.scale_y(246), t.finding_hint);
    gdi_text(d, note_font, t.note_color, X + s.scale_x(160), Y + s.scale_y(270), t.old_system_hint);
    gdi_text(d, note_font, t.note_color, X + s.scale_x(160), Y + s.scale_y(350), t.restart_hint);

    // The frame comes last, over the finished card, so the brush must not fill or it would cover
    // the texts. The 10 pixel pen is centred on its line, hence the inset of 5: the stroke covers
    // about pixels 0 to 10 along the left and top edges.
    d.select_pen({PS_SOLID, 10, frame_color});
    d.select_brush({true, 0});
    d.rectangle({5, 5, client.cx - 4, client.cy - 4});
}

size measure_desktop_card(dc& d, size card, const instruction_texts& t, dpi_scale& s) {
    const int32_t L = s.scale_x(72) + 20;
    const int32_t B = s.scale_x(130);
    int32_t T = B + width_of(create_ui_font(&d, -s.scale_y(32), false, false), t.title);
    auto step_font = create_ui_font(&d, -s.scale_y(24), false, false);
    int32_t S1 = B + width_of(step_font, t.step1);
    int32_t S3 = B + width_of(step_font, t.step3);
    auto value_font = create_ui_font(&d, -s.scale_y(29), true, true);
    int32_t N = width_of(value_font, network_text(t));
    int32_t R = width_of(value_font, t.receiver_name());
    // The widest of the title, network and receiver rows decides, and the card never gets
    // narrower. Unscaled, L is 92; with step1 200 and the network name 300 wide, the need is 92 +
    // 130 + 200 + 300 = 722. The painted row ends at 652, so L covers the gaps and leaves a right
    // margin.
    int32_t needed = L + std::max({T, S1 + N, S3 + R});
    return {std::max(card.cx, needed), card.cy + 20};
}

surface draw_room_card(size card, const instruction_texts& t) {
    surface out;
    if (t.room_card) {
        out = resized(*t.room_card, card);
    } else {
        out = surface(card.cx, card.cy);
        out.fill(0xffffffffu);  // a missing image leaves the card blank
    }
    if (out.empty()) return out;
    dc d(out);
    static const auto title_font = card_font(40, false);
    plus_text(d, title_font, t.label_color, 96, 66, t.title);

    const int32_t x = 176;
    std::string network = t.network_name();
    // With no network name the hint takes the label's place and the row has no value.
    if (network.empty()) {
        room_row(d, card.cx, x, 222, t, t.network_hint, nullptr, nullptr);
    } else {
        std::u16string name = decoded(network);
        room_row(d, card.cx, x, 222, t, t.step1, &name, nullptr);
    }
    room_row(d, card.cx, x, 314, t, t.step2, &t.mirroring_label, nullptr);
    std::u16string receiver = t.receiver_name();
    room_row(d, card.cx, x, 406, t, t.step3, &receiver, &t.restart_hint);
    room_row(d, card.cx, x, 498, t, t.step4, &t.short_mirroring, nullptr);
    std::u16string password = decoded(t.password());
    room_row(d, card.cx, x, 590, t, t.password_label, &password, nullptr);
    return out;
}

void paint_room_card(dc& d, size client, size card, const instruction_texts& t) {
    surface drawn = draw_room_card(card, t);
    if (drawn.empty()) return;
    d.bit_blt((client.cx - card.cx) / 2, (client.cy - card.cy) / 2, drawn.width(), drawn.height(), drawn, 0, 0);
}

surface draw_password_card(const instruction_texts& t) {
    std::unique_ptr<surface> image = load_png_bitmap(204);
    surface out = image ? std::move(*image) : surface(496, 176);  // blank when missing
    // A layered window with per-pixel alpha expects premultiplied colours. This runs before the
    // texts are drawn, so their colours are not multiplied as well.
    premultiply(out);
    dc d(out);
    static const auto label_font = card_font(28, false);
    static const auto value_font = card_font(100, false);
    int32_t label_width = plus_text(d, label_font, t.label_color, 63, 66, t.password_label);
    plus_text(d, value_font, t.value_color, 63 + label_width + 30, 20, decoded(t.password()));
    return out;
}
