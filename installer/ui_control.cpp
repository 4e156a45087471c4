/*
 * Implements the basic control and the container that holds child controls: attribute texts set
 * the fields, layout hands rectangles down, and painting and searches run through the tree.
 * Setters such as SetText change a field and then call Invalidate, which reports the control's
 * rectangle to the manager. Events and notifications climb through parent_ instead. Painting goes
 * through items_ from first to last and searching from last to first, so the control painted on
 * top is found first.
 */
#include "installer/ui_control.h"

#include "installer/text_helpers.h"
#include "installer/ui_draw.h"

#include <algorithm>

namespace win = compat::win;

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A signed decimal at `at` (leading blanks skipped, bounded); `at` moves past it.
int32_t ReadInt(std::u16string_view text, size_t& at) {
    while (at < text.size() && text[at] == u' ') ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
        negative = text[at] == u'-';
        ++at;
    }
    int64_t v = 0;
    while (at < text.size() && IsDigit(text[at])) {
        // Digits stop counting once v reaches 100,000,000, so the largest result is 999,999,999
        // and fits int32_t; further digits are still stepped over.
        if (v < 100000000) v = v * 10 + (text[at] - u'0');
        ++at;
    }
    return static_cast<int32_t>(negative ? -v : v);
}

int64_t ReadHex(std::u16string_view text, size_t& at) {
    int64_t v = 0;
    while (at < text.size() && HexDigit(text[at]) >= 0) {
        if (v < 0x10000000) v = v * 16 + HexDigit(text[at]);
        ++at;
    }
    return v;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return TextEqualsNoCase(a, b); }

win::rect Intersection(const win::rect& a, const win::rect& b) { return win::intersect(a, b); }

}  // namespace

// "10,20,300" gives {10, 20, 300, 0}: values missing at the end stay 0. Exactly one character is
// skipped after each number, whatever it is.
win::rect ParseRectAttribute(std::u16string_view value) {
    int32_t v[4] = {0, 0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 4 && at < value.size(); ++i) {
        v[i] = ReadInt(value, at);
        if (at < value.size()) ++at;  // the separator
    }
    return {v[0], v[1], v[2], v[3]};
}

// "#102030" gives red 0x10, green 0x20 and blue 0x30 and moves `at` by 7. On failure the result is
// -1 and `at` stays where it was.
int32_t ParseHashColour(std::u16string_view value, size_t& at) {
    if (at >= value.size() || value[at] != u'#' || at + 7 > value.size()) return -1;
    int d[6];
    for (size_t k = 0; k < 6; ++k) {
        d[k] = HexDigit(value[at + 1 + k]);
        if (d[k] < 0) return -1;
    }
    at += 7;
    return static_cast<int32_t>(win::rgb(static_cast<uint8_t>(d[0] * 16 + d[1]), static_cast<uint8_t>(d[2] * 16 + d[3]),
                                         static_cast<uint8_t>(d[4] * 16 + d[5])));
}

// ---- CGLUIControl ----

void* CGLUIControl::GetInterface(std::u16string_view name) {
    if (name == u"Control") return this;
    return nullptr;
}

bool CGLUIControl::Activate() { return IsVisible() && IsEnabled(); }

void CGLUIControl::SetText(std::u16string_view text) {
    text_.Assign(text);
    Invalidate();
}

void CGLUIControl::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Invalidate();
}

void CGLUIControl::SetTransparent(bool transparent) {
    if (transparent_ == transparent) return;
    transparent_ = transparent;
    Invalidate();
}

void CGLUIControl::SetBorder(bool border) {
    border_ = border;
    Invalidate();
}

void CGLUIControl::SetPos(const win::rect& rect) {
    pos_ = rect;
    Invalidate();
}

void CGLUIControl::Invalidate() {
    // Without a manager nothing is reported, so the fields can be set before the control is
    // attached.
    if (manager_ != nullptr) manager_->Invalidate(pos_);
}

void CGLUIControl::TakeShortcutFromText() {
    // "&Next" makes N the shortcut. Only the first ampersand counts, and if no character follows
    // it the old shortcut stays.
    const int amp = text_.FindChar(u'&');
    if (amp >= 0 && amp + 1 < text_.Length()) shortcut_ = text_.CharAt(amp + 1);
}

// The visible, enabled and hit_test flags rule the control out before a match is tried. Without
// by_name it matches when data.point lies in it, even if hit_test is not set; with by_name an
// unnamed control does not match an empty name either.
CGLUIControl* CGLUIControl::FindControl(const GLFindData& data, uint32_t flags) {
    if ((flags & gl_find::visible) != 0 && !IsVisible()) return nullptr;
    if ((flags & gl_find::enabled) != 0 && !IsEnabled()) return nullptr;
    if ((flags & gl_find::hit_test) != 0 && !pos_.contains(data.point)) return nullptr;
    if ((flags & gl_find::me) != 0 && data.control == this) return this;
    if ((flags & gl_find::by_name) == 0) return pos_.contains(data.point) ? this : nullptr;
    if (!name_.IsEmpty() && EqualsNoCase(name_.View(), data.name)) return this;
    return nullptr;
}

// An event that is not handled climbs from parent to parent and is dropped at a control without
// one.
void CGLUIControl::DoEvent(GLUIEvent& event) {
    if (parent_ != nullptr) parent_->DoEvent(event);
}

int64_t CGLUIControl::NotifyParent(CGLUIControl* sender, int what, int64_t data) {
    return parent_ != nullptr ? parent_->NotifyParent(sender, what, data) : 0;
}

void CGLUIControl::SetAttribute(std::u16string_view name, std::u16string_view value) {
    // Only the exact text "true" switches a flag on; "True", "1" or an empty value switch it off.
    const bool isTrue = value == u"true";
    if (name == u"pos") {
        const win::rect r = ParseRectAttribute(value);
        SetPos(r);
        SetFixedPos(r);
    } else if (name == u"border") {
        SetBorder(isTrue);
    } else if (name == u"name") {
        SetName(value);
    } else if (name == u"text") {
        SetText(value);
    } else if (name == u"tooltip") {
        SetToolTip(value);
    } else if (name == u"enabled") {
        SetEnabled(isTrue);
    } else if (name == u"visible") {
        SetVisible(isTrue);
    } else if (name == u"transparent") {
        SetTransparent(isTrue);
    } else if (name == u"shortcut") {
        SetShortcut(value.empty() ? u'\0' : value[0]);
    } else if (name == u"minx" || name == u"miny") {
        size_t at = 0;
        const int32_t v = ReadInt(value, at);
        if (name == u"minx") minSize_.cx = v; else minSize_.cy = v;
    } else if (name == u"backcolor") {
        // "#102030,#405060,1,20" sets both colours, a vertical gradient and 20 steps; `at` reaches
        // the parts at 0, 8, 16 and 18. A bad first colour changes nothing, a bad second one
        // leaves the first stored, and omitted parts keep their old values.
        size_t at = 0;
        const int32_t first = ParseHashColour(value, at);
        if (first < 0) return;
        backColour1_ = first;
        if (at < value.size()) {
            ++at;
            const int32_t second = ParseHashColour(value, at);
            if (second >= 0) {
                backColour2_ = second;
                if (at < value.size()) {
                    ++at;
                    gradientVertical_ = ReadHex(value, at) > 0;
                    if (at < value.size()) {
                        ++at;
                        gradientSteps_ = ReadInt(value, at);
                    }
                }
            }
        }
    }
    // "stretch" and every other name: ignored.
}

void CGLUIControl::DoPaint(win::dc& dc, const win::rect& paintRect) {
    if (!HasNoBackground()) PaintBkColor(dc);
    PaintContent(dc, paintRect);
}

void CGLUIControl::PaintBkColor(win::dc& dc) {
    if (backColour1_ == -1 && backColour2_ == -1) {
        FillRectColour(dc, pos_, 69);
        const win::colorref light = PaletteColour(71);
        const win::colorref dark = PaletteColour(72);
        dc.fill_rect({pos_.left, pos_.top, pos_.right, pos_.top + 1}, light);
        dc.fill_rect({pos_.left, pos_.top, pos_.left + 1, pos_.bottom}, light);
        // Drawn after the light edges, so the dark ones win the shared corner pixels at the top
        // right and bottom left.
        dc.fill_rect({pos_.left, pos_.bottom - 1, pos_.right, pos_.bottom}, dark);
        dc.fill_rect({pos_.right - 1, pos_.top, pos_.right, pos_.bottom}, dark);
        return;
    }
    if (backColour1_ == -1 || backColour2_ == -1) {
        const int32_t one = backColour1_ == -1 ? backColour2_ : backColour1_;
        if (one != 0) dc.fill_rect(pos_, static_cast<win::colorref>(one));
        return;
    }
    // The gradient in bands of interpolated colour (the layer has no
    // gradient entry point): 64 bands at 64 steps or more, else the largest
    // power of two not above the step count, at least 2.
    int bands = 2;
    // 20 steps give 16 bands, since the next doubling, 32, would exceed 20.
    if (gradientSteps_ >= 64) {
        bands = 64;
    } else {
        while (bands * 2 <= gradientSteps_) bands *= 2;
    }
    const auto from = static_cast<win::colorref>(backColour1_);
    const auto to = static_cast<win::colorref>(backColour2_);
    const int32_t extent = gradientVertical_ ? pos_.height() : pos_.width();
    // Each band ends where the next begins, so rounding leaves no gaps: an extent of 100 in 16
    // bands gives 0 to 6, 6 to 12 and finally 93 to 100.
    for (int b = 0; b < bands; ++b) {
        const int32_t start = static_cast<int32_t>(int64_t{extent} * b / bands);
        const int32_t end = static_cast<int32_t>(int64_t{extent} * (b + 1) / bands);
        // Dividing by bands - 1 gives the first band exactly `from` and the last exactly `to`;
        // having at least two bands keeps the divisor above 0. From 0 to 150 in 16 bands, band 5
        // gets 150 * 5 / 15 = 50.
        auto mix = [&](uint8_t x, uint8_t y) {
            return static_cast<uint8_t>(x + (static_cast<int>(y) - static_cast<int>(x)) * b / (bands - 1));
        };
        const win::colorref c = win::rgb(mix(win::get_r(from), win::get_r(to)), mix(win::get_g(from), win::get_g(to)),
                                         mix(win::get_b(from), win::get_b(to)));
        const win::rect band = gradientVertical_ ? win::rect{pos_.left, pos_.top + start, pos_.right, pos_.top + end}
                                                 : win::rect{pos_.left + start, pos_.top, pos_.left + end, pos_.bottom};
        dc.fill_rect(band, c);
    }
}

// ---- CGLContainerUI ----

CGLContainerUI::~CGLContainerUI() {
    if (autoDelete_) {
        for (int i = items_.GetSize() - 1; i >= 0; --i) delete static_cast<CGLUIControl*>(items_[i]);
    }
    items_.Empty();
}

void* CGLContainerUI::GetInterface(std::u16string_view name) {
    // The caller gets a void pointer and must cast it back to IGLContainerUI*, whose address may
    // differ from that of the object.
    if (name == u"Container") return static_cast<IGLContainerUI*>(this);
    return CGLUIControl::GetInterface(name);
}

CGLUIControl* CGLContainerUI::GetItem(int index) const { return static_cast<CGLUIControl*>(items_.GetAt(index)); }

// On success with autoDelete_ set the container owns the control; on false the caller keeps it. A
// control may be listed only once, since each entry is deleted.
bool CGLContainerUI::Add(CGLUIControl* control) {
    if (control == nullptr || !items_.Add(control)) return false;
    NeedUpdate();
    return true;
}

bool CGLContainerUI::AddAt(int index, CGLUIControl* control) {
    if (control == nullptr || index < 0 || index > items_.GetSize()) return false;
    if (!items_.InsertAt(index, control)) return false;
    NeedUpdate();
    return true;
}

bool CGLContainerUI::Remove(CGLUIControl* control) {
    const int index = items_.Find(control);
    if (index < 0) return false;
    // The control leaves the list before the layout runs and is deleted last, so SetPos cannot
    // reach it. With autoDelete_ set the caller's pointer is dead afterwards.
    items_.Remove(index);
    SetPos(pos_);
    if (autoDelete_) delete control;
    return true;
}

void CGLContainerUI::RemoveAll() {
    if (autoDelete_) {
        for (int i = items_.GetSize() - 1; i >= 0; --i) delete static_cast<CGLUIControl*>(items_[i]);
    }
    // The list must be empty before SetPos runs, which would otherwise use the deleted first
    // child.
    items_.Empty();
    SetPos(pos_);
}

void CGLContainerUI::SetVisible(bool visible) {
    CGLUIControl::SetVisible(visible);
    SetInternVisible(visible);
}

void CGLContainerUI::SetInternVisible(bool visible) {
    for (int i = 0; i < items_.GetSize(); ++i) static_cast<CGLUIControl*>(items_[i])->SetInternVisible(visible);
}

// Has no early return for an unchanged value, because children may still differ from the
// container.
void CGLContainerUI::SetTransparent(bool transparent) {
    transparent_ = transparent;
    for (int i = 0; i < items_.GetSize(); ++i) static_cast<CGLUIControl*>(items_[i])->SetTransparent(transparent);
    Invalidate();
}

// The filters cover the whole subtree: with visible set, a hidden container also hides its
// children from the search. The container itself is tried once, before the children with me_first
// and after them without it.
CGLUIControl* CGLContainerUI::FindControl(const GLFindData& data, uint32_t flags) {
    if ((flags & gl_find::visible) != 0 && !IsVisible()) return nullptr;
    if ((flags & gl_find::enabled) != 0 && !IsEnabled()) return nullptr;
    if ((flags & gl_find::hit_test) != 0 && !pos_.contains(data.point)) return nullptr;
    if ((flags & gl_find::me_first) != 0) {
        if (CGLUIControl* self = CGLUIControl::FindControl(data, flags)) return self;
    }
    for (int i = items_.GetSize() - 1; i >= 0; --i) {
        if (CGLUIControl* found = static_cast<CGLUIControl*>(items_[i])->FindControl(data, flags)) return found;
    }
    if ((flags & gl_find::me_first) == 0) return CGLUIControl::FindControl(data, flags);
    return nullptr;
}

// Only the first child is placed here, and it gets the whole rect. inner_ is the rect less the
// inset: 0, 0, 200, 100 with 5 on each side gives 5, 5, 195, 95. Without children inner_ keeps its
// last value.
void CGLContainerUI::SetPos(const win::rect& rect) {
    pos_ = rect;
    Invalidate();
    if (items_.GetSize() == 0) return;
    inner_ = {rect.left + inset_.left, rect.top + inset_.top, rect.right - inset_.right, rect.bottom - inset_.bottom};
    auto* child = static_cast<CGLUIControl*>(items_[0]);
    SplitterBeforeLayout(child);
    child->SetPos(rect);
    SplitterAfterLayout(child);
}

bool CGLContainerUI::IsSplitter(const CGLUIControl* child) {
    return child != nullptr && child->GetClass().find(u"SplitterUI") != std::u16string_view::npos;
}

bool CGLContainerUI::SplitterBeforeLayout(CGLUIControl* child) { return IsSplitter(child); }

bool CGLContainerUI::SplitterAfterLayout(CGLUIControl* child) { return IsSplitter(child); }

// The search includes the start index and goes one way without wrapping: with 5 items, index 9
// starts at 4. The test for an empty list must precede the clamp, whose upper bound would be -1.
int CGLContainerUI::FindSelectable(int index, bool forward) const {
    const int count = items_.GetSize();
    if (count == 0) return -1;
    index = std::clamp(index, 0, count - 1);
    for (int i = index; i >= 0 && i < count; i += forward ? 1 : -1) {
        auto* child = static_cast<CGLUIControl*>(items_[i]);
        if (child->IsVisible() && child->IsEnabled() && child->GetInterface(u"ListItem") != nullptr) return i;
    }
    return -1;
}

void CGLContainerUI::Relayout() {
    SetPos(pos_);
    Invalidate();
}

void CGLContainerUI::SetAttribute(std::u16string_view name, std::u16string_view value) {
    size_t at = 0;
    if (name == u"inset") {
        SetInset(ParseRectAttribute(value));
    } else if (name == u"padding") {
        SetPadding(ReadInt(value, at));
    } else if (name == u"width") {
        SetWidth(ReadInt(value, at));
    } else if (name == u"height") {
        SetHeight(ReadInt(value, at));
    } else if (name == u"scrollbar") {
        // accepted and ignored
    } else {
        // Names the container does not take itself, such as "pos" or "text", are handled by the
        // base class.
        CGLUIControl::SetAttribute(name, value);
    }
}

void CGLContainerUI::DoPostPaint(win::dc& dc, const win::rect& paintRect) {
    for (int i = 0; i < items_.GetSize(); ++i) static_cast<CGLUIControl*>(items_[i])->DoPostPaint(dc, paintRect);
}

void CGLContainerUI::PaintContent(win::dc& dc, const win::rect& paintRect) {
    const win::rect common = Intersection(paintRect, pos_);
    if (common.empty()) return;
    GLClipScope scope(dc, common);
    for (int i = 0; i < items_.GetSize(); ++i) {
        auto* child = static_cast<CGLUIControl*>(items_[i]);
        if (!child->IsVisible()) continue;
        const win::rect p = child->GetPos();
        if (Intersection(p, paintRect).empty() || Intersection(p, pos_).empty()) continue;
        // The child gets the uncut paintRect; the clip set above keeps its drawing inside the
        // container.
        child->DoPaint(dc, paintRect);
    }
    // The clip is lifted first so that it cannot cut the border, which is drawn last to lie over
    // the children.
    scope.RestoreClip();
    if (border_) dc.rectangle(pos_);
}
