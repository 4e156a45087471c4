/*
 * Turns mouse events, attribute strings and stored values into the look and behaviour of the
 * installer's button, label and progress bar. Setters and events change fields and call
 * Invalidate; a later DoPaint reads those fields and draws through the helpers of ui_draw. A
 * control paints nothing until SetDC has given it a device context, although it draws on the one
 * passed to DoPaint. DrawFormattedText rewrites the rectangle it gets, so painting hands it a copy
 * of the position. CreateControl makes the controls from their class names.
 */
#include "installer/ui_controls.h"

#include "installer/text_helpers.h"
#include "installer/ui_draw.h"

#include <algorithm>
#include <array>

namespace win = compat::win;

namespace {

bool ContainsNoCase(std::u16string_view text, std::u16string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (TextEqualsNoCase(text.substr(i, word.size()), word)) return true;
    }
    return false;
}

// Reads an optional minus and digits, leaving `at` on the first character it can't use: "-12,5"
// gives -12 with `at` on the comma. Text without digits gives 0.
int32_t ReadInt(std::u16string_view text, size_t& at) {
    bool negative = false;
    if (at < text.size() && text[at] == u'-') {
        negative = true;
        ++at;
    }
    int64_t v = 0;
    while (at < text.size() && text[at] >= u'0' && text[at] <= u'9') {
        // Further digits are skipped once the value has nine, so the result stays at or below
        // 999999999 and fits an int32_t.
        if (v < 100000000) v = v * 10 + (text[at] - u'0');
        ++at;
    }
    return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

// ---- CGLUIButton ----

CGLUIButton::CGLUIButton() {
    // The base class starts the first colour at 0, which is black; -1 means no colour.
    backColour1_ = -1;
    backColour2_ = -1;
}

// The flag lives in shared memory, so a copy held by a running DoEvent can still be read after the
// button is gone.
CGLUIButton::~CGLUIButton() { *alive_ = false; }

// The base class decides first, and a refusal sends no click. Notify comes last because its
// handler may destroy the button; after it only a constant is returned and no member is touched.
bool CGLUIButton::Activate() {
    if (!CGLUIControl::Activate()) return false;
    if (manager_ != nullptr) manager_->Notify(this, u"click", 0, 0);
    return true;
}

void CGLUIButton::SetText(std::u16string_view text) {
    CGLUIControl::SetText(text);
    // Must follow the base call, since the shortcut is taken from the stored text.
    TakeShortcutFromText();
}

void CGLUIButton::SetPos(const win::rect& rect) { CGLUIControl::SetPos(rect); }

void CGLUIButton::Reset() {
    // Dropping captured also cancels a press in progress: the next button_up finds no capture and
    // sends no click. The focused and disabled bits aren't kept here; DoPaint works them out.
    state_ &= ~(gl_button_state::pushed | gl_button_state::captured | gl_button_state::hot);
    Invalidate();
}

void CGLUIButton::SetCheck(bool check) {
    check_ = check;
    Invalidate();
}

void CGLUIButton::SetFixedWidth(int width) {
    // A width of 0 or less makes EstimateSize measure the text instead.
    fixedWidth_ = width;
    NeedUpdate();
}

// A click is a press and a release that both happen inside the button. A press sets pushed and
// captured (0x90), dragging out leaves captured (0x80), and dragging back in restores 0x90. A
// release outside just clears both bits.
void CGLUIButton::DoEvent(GLUIEvent& event) {
    using namespace gl_button_state;
    switch (event.type) {
    case gl_event::button_down:
    // A double click counts as a press, so the release after it clicks as well.
    case gl_event::double_click:
        if (pos_.contains(event.ptMouse) && IsEnabled()) {
            state_ |= pushed | captured;
            Invalidate();
        }
        break;
    case gl_event::mouse_move:
        if ((state_ & captured) != 0) {
            if (pos_.contains(event.ptMouse)) state_ |= pushed; else state_ &= ~pushed;
            Invalidate();
        }
        break;
    case gl_event::button_up:
        if ((state_ & captured) != 0) {
            if (pos_.contains(event.ptMouse)) {
                // Flipped before Activate so that the click's handler already sees the new value
                // from GetCheck.
                if ((style_ & gl_button_style::check) != 0) check_ = !check_;
                // This copy keeps the flag's memory valid if the handler destroys the button.
                // Without it the test below would read freed memory, and the lines after it would
                // write to a dead object.
                const std::shared_ptr<bool> alive = alive_;
                Activate();
                if (!*alive) return;  // the click's handler destroyed the button
            }
            state_ &= ~(pushed | captured);
            Invalidate();
        }
        break;
    case gl_event::mouse_enter:
        state_ |= hot;
        Invalidate();
        break;
    case gl_event::mouse_leave:
        state_ &= ~hot;
        Invalidate();
        break;
    default: break;
    }
    CGLUIControl::DoEvent(event);
}

// "pos" and "width" must match exactly, while the other names match in any case. Names not handled
// here go to the base class.
void CGLUIButton::SetAttribute(std::u16string_view name, std::u16string_view value) {
    const auto is = [&](std::u16string_view n) { return TextEqualsNoCase(name, n); };
    if (name == u"pos") {
        CGLUIControl::SetAttribute(name, value);
    } else if (name == u"width") {
        size_t at = 0;
        SetFixedWidth(ReadInt(value, at));
    } else if (is(u"padding")) {
        size_t at = 0;
        paddingX_ = ReadInt(value, at);
        // Steps over the single separator: "6,3" gives 6 and 3. With "6" alone the second number
        // reads as 0 and replaces the default of 2.
        if (at < value.size()) ++at;
        paddingY_ = ReadInt(value, at);
    } else if (is(u"image")) {
        // ignored
    } else if (is(u"largeimage")) {
        largeImage_.Assign(value);
    } else if (is(u"style")) {
        struct Word {
            std::u16string_view text;
            uint32_t bit;
        };
        static constexpr Word kWords[] = {{u"flat", gl_button_style::flat},
                                          {u"no_border", gl_button_style::no_border},
                                          {u"image_region", gl_button_style::image_region},
                                          {u"image_right", gl_button_style::image_right},
                                          {u"image_upon", gl_button_style::image_upon},
                                          {u"toolbutton", gl_button_style::toolbutton},
                                          {u"drop_only", gl_button_style::drop_only},
                                          {u"dynamic", gl_button_style::dynamic},
                                          {u"check", gl_button_style::check},
                                          {u"blue", gl_button_style::blue}};
        // Words are found anywhere in the value, in lower case, and their bits are added to those
        // already set: "toolbutton check" adds 0x20 and 0x100, or 0x120.
        for (const Word& w : kWords) {
            if (value.find(w.text) != std::u16string_view::npos) style_ |= w.bit;
        }
        // Attribute order matters here: an "align" that comes later can set the centre bit again.
        if ((style_ & gl_button_style::image_right) != 0) align_ &= ~gl_text_format::center;
    } else if (is(u"align")) {
        if (ContainsNoCase(value, u"center")) align_ |= gl_text_format::center;
        if (ContainsNoCase(value, u"right")) align_ |= gl_text_format::right;
        if (ContainsNoCase(value, u"vcenter")) align_ |= gl_text_format::vcenter;
    } else if (is(u"check")) {
        // Any value other than "true" clears the check.
        SetCheck(TextEqualsNoCase(value, u"true"));
    } else {
        CGLUIControl::SetAttribute(name, value);
    }
}

// The offered size is ignored. Padding is added on both sides in every case, so with the default
// padding of 4 and 2 a fixed width of 80 gives 88, and an empty text gives 9 x 5.
win::size CGLUIButton::EstimateSize(win::size) {
    const int32_t fontHeight = GetFontMetrics(1).height;
    win::size s;
    if (fixedWidth_ > 0) {
        s = {fixedWidth_, fontHeight + 12};
    } else if (text_.IsEmpty()) {
        s = {1, 1};
    } else {
        // Measuring replaces the right and bottom edges; the large width keeps ordinary captions
        // from being cut off.
        win::rect r{0, 0, 9999, 100};
        DrawFormattedText(nullptr, r, text_.View(), 32, kNoBackgroundColour,
                          gl_text_format::measure_only | gl_text_format::single_line, 1);
        const int32_t w = r.width();
        if ((style_ & gl_button_style::image_right) != 0) {
            s = {w + 5, std::max(fontHeight, 1)};
        } else if ((style_ & gl_button_style::image_upon) != 0) {
            s = {std::max(w + 1, 2), std::max(fontHeight, 1)};
        } else {
            // A text made of tags alone measures -2 wide, so the width has a floor of 2.
            s = {std::max(w + 1, 2), fontHeight + 3};
        }
    }
    return {s.cx + 2 * paddingX_, s.cy + 2 * paddingY_};
}

void CGLUIButton::DoPaint(win::dc& dc, const win::rect&) {
    if (dc_ == nullptr) return;
    using namespace gl_button_state;
    // A local copy, so focus and enabled state are read afresh at each paint and not stored in
    // state_.
    uint32_t drawState = state_;
    if (IsFocused()) drawState |= focused;
    if (!IsEnabled()) drawState |= disabled;

    if ((style_ & gl_button_style::toolbutton) != 0) {
        win::rect textRect = pos_;
        // Pushed is tested before hot because a pressed button is normally under the mouse as
        // well. The text moves by 1 and 2 pixels while the frame stays, which gives the pressed
        // look.
        if ((drawState & pushed) != 0) {
            DrawFrame(dc, pos_, 61, 61, 57);
            textRect = textRect.offset(1, 2);
        } else if ((drawState & hot) != 0) {
            DrawFrame(dc, pos_, 60, 60, 56);
        }
        win::rect inner{textRect.left + paddingX_, textRect.top + paddingY_, textRect.right - paddingX_,
                        textRect.bottom - paddingY_};
        DrawFormattedText(&dc, inner, text_.View(), 70, kNoBackgroundColour,
                          gl_text_format::vcenter | gl_text_format::single_line, 1);
        return;
    }
    const bool blue = (style_ & gl_button_style::blue) != 0;
    if (!transparent_) {
        win::colorref fill;
        win::colorref pen;
        if (blue) {
            // Colours are 0x00BBGGRR, so 0x00EB710E is red 0x0E, green 0x71, blue 0xEB. A focused
            // button shares the pressed colour, and both win over hot.
            fill = (drawState & (pushed | focused)) != 0 ? 0x00CE630C : (drawState & hot) != 0 ? 0x00F28126 : 0x00EB710E;
            pen = fill;
        } else if ((drawState & (pushed | focused)) != 0) {
            fill = pen = 0x00F9E6D7;
        } else if ((drawState & hot) != 0) {
            fill = pen = 0x00FDF1E7;
        } else {
            fill = 0x00FFFFFF;
            pen = 0x00EDE4E4;
        }
        DrawRoundRect(dc, pos_, 16, 16, fill, pen);
    }
    win::rect textRect = pos_;
    DrawFormattedText(&dc, textRect, text_.View(), blue ? 89 : 32, kNoBackgroundColour, align_, 1);
}

// ---- CGLUILabel ----

void CGLUILabel::SetText(std::u16string_view text) {
    CGLUIControl::SetText(text);
    TakeShortcutFromText();
}

void CGLUILabel::SetAlign(uint32_t flags) {
    // Replaces the whole set of flags, unlike the "align" attribute, which adds bits to the
    // current ones.
    align_ = flags;
    Invalidate();
}

void CGLUILabel::SetAttribute(std::u16string_view name, std::u16string_view value) {
    if (TextEqualsNoCase(name, u"align")) {
        if (ContainsNoCase(value, u"center")) align_ |= gl_text_format::center;
        if (ContainsNoCase(value, u"right")) align_ |= gl_text_format::right;
    } else if (TextEqualsNoCase(name, u"width")) {
        size_t at = 0;
        fixedWidth_ = ReadInt(value, at);
    } else {
        CGLUIControl::SetAttribute(name, value);
    }
}

// The text isn't measured: a label without a set width asks for a width of 0.
win::size CGLUILabel::EstimateSize(win::size) { return {fixedWidth_, GetFontMetrics(1).height + 4}; }

void CGLUILabel::DoPaint(win::dc& dc, const win::rect&) {
    if (dc_ == nullptr) return;
    // The bitmap shows only while the text is empty; any text takes its place.
    if (text_.IsEmpty()) {
        if (bitmap_) DrawBitmap(dc, *bitmap_, pos_);
        return;
    }
    win::rect r = pos_;
    DrawFormattedText(&dc, r, text_.View(), 90, 62, align_, font_);
}

void CGLUILabel::LoadLogo() {
    // The logo picture: the product's name in its blue on white, 178 x 40.
    auto logo = std::make_shared<win::surface>(178, 40);
    win::dc dc(*logo);
    dc.fill_rect(logo->bounds(), PaletteColour(89));
    win::rect r = logo->bounds();
    DrawFormattedText(&dc, r, u"<c #0E72ED>Kestrel Meet</c>", 90, kNoBackgroundColour,
                      gl_text_format::center | gl_text_format::vcenter | gl_text_format::single_line, 7);
    // Stored once the drawing is finished. The local dc still refers to the surface, which bitmap_
    // now keeps alive.
    bitmap_ = std::move(logo);
    Invalidate();
}

// ---- CGLUIProgressBar ----

void CGLUIProgressBar::SetText(std::u16string_view text) {
    CGLUIControl::SetText(text);
    textCopy_.Assign(text);
}

void CGLUIProgressBar::SetPos(const win::rect& rect) {
    pos_ = rect;
    // Painting and Boundary work from inner_, so it has to be renewed whenever pos_ changes.
    inner_ = rect;
    ShrinkRect(inner_);
    Invalidate();
}

void CGLUIProgressBar::SetRange(int32_t min, int32_t max) {
    // SetRange(0, -50) becomes -50..0. The order matters because std::clamp in SetValue needs its
    // lower bound not to exceed the upper.
    if (max < min) std::swap(min, max);
    min_ = min;
    max_ = max;
    Invalidate();
}

int32_t CGLUIProgressBar::SetValue(int32_t value) {
    const int32_t previous = value_;
    value_ = std::clamp(value, min_, max_);
    Invalidate();
    return previous;
}

void CGLUIProgressBar::StepIt() { SetValue(value_ + step_); }

void CGLUIProgressBar::DoEvent(GLUIEvent& event) {
    CGLUIControl::DoEvent(event);
    if (event.type == gl_event::tick) {
        // The bar runs in a loop: with 0..100 and a step of 1 it reaches 100, shows full for one
        // tick and starts again at 0.
        if (value_ >= max_) SetValue(min_); else StepIt();
    }
}

int32_t CGLUIProgressBar::Boundary() const {
    // Whole percent, rounded down; an empty range counts as 0 and avoids a division by zero. With
    // the inner left at 10, a width of 250 and 33 percent, the edge is 10 + 82 = 92. The 64-bit
    // arithmetic keeps wide ranges from overflowing.
    const int64_t percent = max_ == min_ ? 0 : (int64_t{value_} - min_) * 100 / (int64_t{max_} - min_);
    return inner_.left + static_cast<int32_t>(int64_t{inner_.width()} * percent / 100);
}

void CGLUIProgressBar::DoPaint(win::dc& dc, const win::rect&) {
    if (dc_ == nullptr || inner_.empty()) return;
    // The fill covers the whole bar first, then the track is laid over the part not yet reached.
    // At 100 percent the track is empty and is left out.
    DrawRoundRect(dc, inner_, 4, 4, kFillColour, kFillColour);
    if (!transparent_) {
        const win::rect track{Boundary(), inner_.top, inner_.right, inner_.bottom};
        if (!track.empty()) DrawRoundRect(dc, track, 4, 4, kTrackColour, kTrackColour);
    }
}

// ---- factory ----

std::unique_ptr<CGLUIControl> CreateControl(std::u16string_view className) {
    // Alphabetical, as the lookup expects.
    static constexpr std::array<std::u16string_view, 3> kNames = {u"Button", u"Label", u"ProgressBar"};
    // Binary search over the half-open span from low to high. "ProgressBar" compares above "Label"
    // at index 1, so low becomes 2 and the next probe matches.
    size_t low = 0;
    size_t high = kNames.size();
    while (low < high) {
        const size_t mid = (low + high) / 2;
        // Case-insensitive ordering of ASCII names.
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
        const std::u16string_view name = kNames[mid];
        int cmp = 0;
        for (size_t i = 0; cmp == 0 && (i < name.size() || i < className.size()); ++i) {
            // A name that has ended counts as 0, so a prefix sorts first: "But" is below "Button"
            // and doesn't match it.
            const char16_t a = i < className.size() ? lower(className[i]) : 0;
            const char16_t b = i < name.size() ? lower(name[i]) : 0;
            cmp = a < b ? -1 : a > b ? 1 : 0;
        }
        if (cmp == 0) {
            // The cases are positions in kNames; adding a name there shifts them.
            switch (mid) {
            case 0: return std::make_unique<CGLUIButton>();
            case 1: return std::make_unique<CGLUILabel>();
            default: return std::make_unique<CGLUIProgressBar>();
            }
        }
        if (cmp < 0) high = mid; else low = mid + 1;
    }
    return nullptr;
}
