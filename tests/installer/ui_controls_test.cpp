// The windowless controls on their own: attributes, finding, the container's
// list and layout, invalidation, the button's press and release, the
// progress bar's range and boundary (read back from drawn pixels), and the
// markup renderer's measuring and clipping.
#include "compat/window/dc.h"
#include "compat/window/surface.h"
#include "installer/ui_control.h"
#include "installer/ui_controls.h"
#include "installer/ui_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace win = compat::win;

namespace {

// Stands in for the window's manager: it keeps what controls ask to repaint and what they report,
// so the tests can count and compare both. The sender pointers in the notes are not owned and
// serve for comparison.
struct RecordingSink final : IGLUIManagerSink {
    std::vector<win::rect> invalidated;
    std::vector<std::pair<CGLUIControl*, std::u16string>> notes;
    bool Invalidate(const win::rect& rect) override {
        invalidated.push_back(rect);
        return true;
    }
    void Notify(CGLUIControl* sender, std::u16string_view eventName, uint64_t, int64_t) override {
        // The name arrives as a view, so it is copied; the note may be read long after the call
        // that delivered it.
        notes.emplace_back(sender, std::u16string(eventName));
    }
};

// A plain control that records its destruction.
struct TracedControl final : CGLUIControl {
    explicit TracedControl(std::vector<std::u16string>* log, std::u16string tag) : log_(log), tag_(std::move(tag)) {}
    ~TracedControl() override {
        // A null log is allowed, for a control whose end is of no interest to the test. Otherwise
        // the log must outlive the control, as this write happens during destruction.
        if (log_ != nullptr) log_->push_back(tag_);
    }
    std::u16string_view GetClass() const override { return u"Traced"; }
    win::size EstimateSize(win::size) override { return {}; }
    std::vector<std::u16string>* log_;
    std::u16string tag_;
};

// Builds a named label at a fixed place and hands it to the root. The root owns it from then on,
// so the returned pointer is valid only as long as the root keeps the label.
CGLUIControl* AddLabel(CGLContainerUI& root, std::u16string_view name, win::rect pos) {
    auto c = CreateControl(u"Label");
    c->SetName(name);
    c->SetPos(pos);
    CGLUIControl* raw = c.get();
    root.Add(c.release());
    return raw;
}

// Fills in only the type and the mouse position; the remaining fields keep the defaults of
// GLUIEvent.
GLUIEvent Event(int type, win::point p) {
    GLUIEvent e;
    e.type = type;
    e.ptMouse = p;
    return e;
}

}  // namespace

TEST(InstallerUiControls, AttributesSetWhatTheirNamesSay) {
    auto label = CreateControl(u"Label");
    // One "pos" attribute sets both the current and the fixed rectangle, in the order left, top,
    // right, bottom.
    label->SetAttribute(u"pos", u"10,20,110,50");
    EXPECT_EQ(label->GetPos(), (win::rect{10, 20, 110, 50}));
    EXPECT_EQ(label->GetFixedPos(), (win::rect{10, 20, 110, 50}));
    EXPECT_EQ(label->GetPos().width(), 100);
    EXPECT_EQ(label->GetPos().height(), 30);

    // Fewer than four numbers: the view ends where it ends, the text behind it is never read.
    const std::u16string buffer = u"7,8,99,99";
    label->SetAttribute(u"pos", std::u16string_view(buffer).substr(0, 3));
    // The view holds just "7,8"; the two missing numbers become 0 and do not keep the earlier 110
    // and 50.
    EXPECT_EQ(label->GetPos(), (win::rect{7, 8, 0, 0}));

    label->SetAttribute(u"backcolor", u"#FF0000");
    // The text is written red first, but the stored value has red in its lowest byte: "#FF0000"
    // becomes 0x000000FF, and "#102030" below becomes 0x00302010.
    EXPECT_EQ(label->BackColour1(), 0x000000FF);
    // -1 stands for "no colour". Black is 0 and therefore cannot play that part.
    EXPECT_EQ(label->BackColour2(), -1);
    // The four parts are first colour, second colour, vertical flag and number of gradient steps.
    label->SetAttribute(u"backcolor", u"#102030,#405060,1,64");
    EXPECT_EQ(label->BackColour1(), 0x00302010);
    EXPECT_EQ(label->BackColour2(), 0x00605040);
    EXPECT_TRUE(label->VerticalGradient());
    EXPECT_EQ(label->GradientSteps(), 64);
    label->SetAttribute(u"backcolor", u"#GG0000");  // not a colour: unchanged
    EXPECT_EQ(label->BackColour1(), 0x00302010);

    struct Row {
        std::u16string_view name;
        std::u16string_view value;
        bool enabled;
        bool visible;
    };
    const Row rows[] = {{u"enabled", u"false", false, true},
                        {u"enabled", u"true", true, true},
                        {u"visible", u"TRUE", true, false},  // only "true" is true
                        {u"visible", u"true", true, true}};
    // The rows run on one label and build on each other: the "visible" rows expect the enabled
    // state that the second row left behind, so their order matters.
    for (const Row& row : rows) {
        label->SetAttribute(row.name, row.value);
        EXPECT_EQ(label->IsEnabled(), row.enabled) << std::string(row.value.begin(), row.value.end());
        EXPECT_EQ(label->IsVisible(), row.visible);
    }
    // Only the first character of the value is used.
    label->SetAttribute(u"shortcut", u"xyz");
    EXPECT_EQ(label->GetShortcut(), u'x');
    // Each of the two attributes sets one half of the minimum size and must leave the other half
    // alone.
    label->SetAttribute(u"minx", u"42");
    label->SetAttribute(u"miny", u"17");
    EXPECT_EQ(label->GetMinSize(), (win::size{42, 17}));
    label->SetAttribute(u"name", u"Status");
    // The mark in the text replaces the shortcut 'x' that was set by attribute above.
    label->SetAttribute(u"text", u"&Next");
    EXPECT_EQ(label->GetName(), u"Status");
    EXPECT_EQ(label->GetShortcut(), u'N');  // the character after the first "&"

    CGLContainerUI box;
    box.SetAttribute(u"inset", u"1,2,3,4");
    EXPECT_EQ(box.GetInset(), (win::rect{1, 2, 3, 4}));
    box.SetAttribute(u"width", u"300");
    box.SetAttribute(u"height", u"200");
    // The fixed width and height are the estimate, even though the space offered is empty.
    EXPECT_EQ(box.EstimateSize({}), (win::size{300, 200}));
}

TEST(InstallerUiControls, FactoryKnowsThreeClassesInAnyCase) {
    // Each pair holds the name asked for and the class the control reports; an empty class means
    // that the factory answers null. "Buttons" and "Labe" would get through a comparison by
    // prefix.
    const std::pair<std::u16string_view, std::u16string_view> rows[] = {
        {u"Button", u"ButtonUI"}, {u"button", u"ButtonUI"}, {u"LABEL", u"LabelPanelUI"},
        {u"progressbar", u"ProgressBar"}, {u"Edit", u""}, {u"", u""}, {u"Buttons", u""}, {u"Labe", u""}};
    for (const auto& [name, cls] : rows) {
        auto c = CreateControl(name);
        if (cls.empty()) {
            EXPECT_EQ(c, nullptr) << std::string(name.begin(), name.end());
        } else {
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->GetClass(), cls);
            EXPECT_EQ(c->GetInterface(u"Control"), c.get());
            // These controls hold no children, so asking for the container interface must give
            // null. Callers can thus tell a container from a leaf without a cast.
            EXPECT_EQ(c->GetInterface(u"Container"), nullptr);
        }
    }
}

TEST(InstallerUiControls, FindingByNameAndByPoint) {
    CGLContainerUI root;
    root.SetPos({0, 0, 400, 300});
    CGLUIControl* under = AddLabel(root, u"Under", {10, 10, 100, 100});
    CGLUIControl* over = AddLabel(root, u"Over", {50, 50, 150, 150});
    // This label lies inside the overlap of the other two, so the point 65,65 is within all three
    // rectangles.
    CGLUIControl* hidden = AddLabel(root, u"Hidden", {60, 60, 70, 70});
    hidden->SetVisible(false);

    GLFindData byName;
    byName.name = u"hidden";
    // The search by name is made without the visible flag, which is why it reaches a hidden
    // control.
    EXPECT_EQ(root.FindControl(byName, gl_find::by_name), hidden);  // hidden ones too, any case
    byName.name = u"nothing";
    EXPECT_EQ(root.FindControl(byName, gl_find::by_name), nullptr);

    struct Row {
        win::point p;
        // Null stands for the root, which answers for a point inside it that hits none of its
        // children.
        CGLUIControl* expected;
    };
    const Row rows[] = {
        {{65, 65}, over},              // the hidden one is skipped, the last added wins
        {{20, 20}, under},
        {{10, 10}, under},             // left and top inclusive
        {{100, 20}, nullptr},          // right exclusive: the root itself
        {{149, 149}, over},
        {{150, 150}, nullptr},
    };
    for (const Row& row : rows) {
        GLFindData at;
        at.point = row.p;
        // The flags combine: a control must be visible and must also contain the point.
        CGLUIControl* found = root.FindControl(at, gl_find::visible | gl_find::hit_test);
        EXPECT_EQ(found, row.expected == nullptr ? static_cast<CGLUIControl*>(&root) : row.expected)
            << row.p.x << "," << row.p.y;
    }
    GLFindData outside;
    outside.point = {500, 500};
    EXPECT_EQ(root.FindControl(outside, gl_find::visible | gl_find::hit_test), nullptr);
    GLFindData self;
    self.control = over;
    // With the "me" flag a control compares itself with the pointer in the search data.
    EXPECT_EQ(over->FindControl(self, gl_find::me), over);
    // A hidden root also hides its children: the label at 20,20 is still visible itself but is no
    // longer found.
    root.SetVisible(false);
    GLFindData inside;
    inside.point = {20, 20};
    EXPECT_EQ(root.FindControl(inside, gl_find::visible | gl_find::hit_test), nullptr);
}

TEST(InstallerUiControls, ContainerListOwnsAndLaysOut) {
    // Declared outside the block so that controls destroyed together with the container can still
    // write to it.
    std::vector<std::u16string> destroyed;
    {
        CGLContainerUI box;
        box.SetInset({1, 2, 3, 4});
        box.SetPos({0, 0, 50, 50});
        EXPECT_EQ(box.GetInnerRect(), (win::rect{}));  // no children: the inner rectangle stays

        auto* a = new TracedControl(&destroyed, u"a");
        auto* b = new TracedControl(&destroyed, u"b");
        auto* c = new TracedControl(&destroyed, u"c");
        EXPECT_TRUE(box.Add(a));
        // A failed insert does not take ownership. That is why b can be offered again, twice, and
        // still be destroyed just once.
        EXPECT_FALSE(box.AddAt(-1, b));
        EXPECT_FALSE(box.AddAt(2, b));
        EXPECT_TRUE(box.AddAt(1, b));  // index equal to the count appends
        EXPECT_TRUE(box.AddAt(0, c));
        EXPECT_EQ(box.GetCount(), 3);
        // The list is now c, a, b: b was appended behind a, then c was put in front of both.
        EXPECT_EQ(box.GetItem(0), c);
        EXPECT_EQ(box.GetItem(3), nullptr);
        EXPECT_EQ(box.GetItem(-1), nullptr);
        EXPECT_EQ(box.GetItemIndex(b), 2);
        // GetInterface answers an untyped pointer, so the expected address must be that of the
        // interface part of the container, which need not be the address of the whole object.
        EXPECT_EQ(box.GetInterface(u"Container"), static_cast<IGLContainerUI*>(&box));

        b->SetPos({5, 5, 6, 6});
        box.SetPos({10, 20, 110, 220});
        // The inset comes off each side: 10+1, 20+2, 110-3 and 220-4. The first child is
        // nevertheless placed in the full rectangle, not in this inner one, and later children
        // keep the position they had.
        EXPECT_EQ(box.GetInnerRect(), (win::rect{11, 22, 107, 216}));
        EXPECT_EQ(c->GetPos(), (win::rect{10, 20, 110, 220}));  // the first child gets the full rectangle
        EXPECT_EQ(b->GetPos(), (win::rect{5, 5, 6, 6}));

        // Lives on the stack and is not in the list. Remove must refuse it without deleting it,
        // since the container may destroy only what it owns.
        TracedControl stranger(nullptr, u"x");
        EXPECT_FALSE(box.Remove(&stranger));
        EXPECT_TRUE(box.Remove(a));
        // Remove destroys the control at once, so a must not be used after this.
        EXPECT_EQ(destroyed, std::vector<std::u16string>{u"a"});
        auto* d = new TracedControl(&destroyed, u"d");
        box.Add(d);
        // The list is c, b, d at this point, hence the order d, b, c in the log behind the earlier
        // a.
        box.RemoveAll();  // last to first
        EXPECT_EQ(destroyed, (std::vector<std::u16string>{u"a", u"d", u"b", u"c"}));
        EXPECT_EQ(box.GetCount(), 0);
        // Left in the list on purpose, so that the closing brace has something to destroy.
        box.Add(new TracedControl(&destroyed, u"e"));
    }
    EXPECT_EQ(destroyed.back(), u"e");  // the container's end destroys what it holds
}

// The nearest selectable child: visible, enabled and a list item. The kit's
// own controls are no list items, so a window of them has none.
TEST(InstallerUiControls, FindSelectableTakesOnlyVisibleEnabledListItems) {
    struct ListItem final : CGLUIControl {
        void* GetInterface(std::u16string_view name) override {
            // A control counts as a list item by answering this interface name. Other names go to
            // the base class, so the stub remains an ordinary control for the container.
            return name == u"ListItem" ? this : CGLUIControl::GetInterface(name);
        }
        std::u16string_view GetClass() const override { return u"ListItemStub"; }
        win::size EstimateSize(win::size) override { return {}; }
    };
    CGLContainerUI box;
    EXPECT_EQ(box.FindSelectable(0, true), -1) << "an empty container";
    auto* hidden = new ListItem;
    hidden->SetVisible(false);
    box.Add(hidden);                              // 0
    box.Add(CreateControl(u"Button").release());  // 1: no list item
    box.Add(new ListItem);                        // 2
    auto* disabled = new ListItem;
    disabled->SetEnabled(false);
    box.Add(disabled);  // 3
    struct Row {
        int index;
        bool forward;
        // The start index itself is tried first, so 2 finds 2. Going back from 1 meets the button
        // and the hidden item and gives -1. Going on from 3 meets only the disabled one. A start
        // outside the list still searches: -5 forwards and 99 backwards both reach 2.
        int found;
    } rows[] = {{0, true, 2},  {3, false, 2}, {2, true, 2},  {1, false, -1},
                {3, true, -1}, {-5, true, 2}, {99, false, 2}};
    for (const Row& row : rows) {
        EXPECT_EQ(box.FindSelectable(row.index, row.forward), row.found)
            << row.index << (row.forward ? " on" : " back");
    }
}

TEST(InstallerUiControls, WhatInvalidatesAndWhatDoesNot) {
    RecordingSink sink;
    auto label = CreateControl(u"Label");
    // Placed before the sink is attached, so that the placement cannot add to the record.
    label->SetPos({1, 2, 3, 4});
    label->SetManager(&sink);
    label->SetVisible(false);
    EXPECT_TRUE(sink.invalidated.empty());  // the caller repaints
    // The label is hidden by now, yet a change of text still asks for a repaint of its own
    // rectangle.
    label->SetText(u"x");
    ASSERT_EQ(sink.invalidated.size(), 1u);
    EXPECT_EQ(sink.invalidated[0], (win::rect{1, 2, 3, 4}));
    label->SetTransparent(false);  // unchanged: nothing
    EXPECT_EQ(sink.invalidated.size(), 1u);
    label->SetTransparent(true);
    label->SetEnabled(false);
    label->SetBorder(true);
    // One entry from the text plus one for each of the three changes above; the call that changed
    // nothing added none.
    EXPECT_EQ(sink.invalidated.size(), 4u);
}

TEST(InstallerUiControls, ButtonClicksOnlyWhenReleasedInside) {
    RecordingSink sink;
    CGLUIButton button;
    button.SetManager(&sink);
    button.SetPos({10, 10, 60, 40});
    button.SetText(u"<b>Retry</b>");

    struct Step {
        int type;
        win::point p;
    };
    struct Row {
        const char* what;
        std::vector<Step> steps;
        bool enabled;
        bool visible;
        size_t clicks;
    };
    // All rows use the same button, so a press that one row failed to let go would spoil the next.
    // A click needs both halves inside 10,10 to 60,40: a press at 5,5 is not taken, so the release
    // at 20,20 reports nothing. A double click counts as a press.
    const Row rows[] = {
        {"press and release inside", {{gl_event::button_down, {20, 20}}, {gl_event::button_up, {25, 25}}}, true, true, 1},
        {"release outside", {{gl_event::button_down, {20, 20}}, {gl_event::button_up, {100, 100}}}, true, true, 0},
        {"moved out and back",
         {{gl_event::button_down, {20, 20}}, {gl_event::mouse_move, {100, 100}}, {gl_event::mouse_move, {30, 30}},
          {gl_event::button_up, {30, 30}}},
         true, true, 1},
        {"pressed outside", {{gl_event::button_down, {5, 5}}, {gl_event::button_up, {20, 20}}}, true, true, 0},
        {"disabled", {{gl_event::button_down, {20, 20}}, {gl_event::button_up, {20, 20}}}, false, true, 0},
        {"hidden", {{gl_event::button_down, {20, 20}}, {gl_event::button_up, {20, 20}}}, true, false, 0},
        {"double click then up", {{gl_event::double_click, {20, 20}}, {gl_event::button_up, {20, 20}}}, true, true, 1},
        {"up without down", {{gl_event::button_up, {20, 20}}}, true, true, 0},
    };
    for (const Row& row : rows) {
        // The sink is shared too, so the clicks of the previous row are dropped before counting.
        sink.notes.clear();
        button.SetEnabled(row.enabled);
        button.SetVisible(row.visible);
        for (const Step& s : row.steps) {
            GLUIEvent e = Event(s.type, s.p);
            button.DoEvent(e);
        }
        EXPECT_EQ(sink.notes.size(), row.clicks) << row.what;
        for (const auto& [sender, name] : sink.notes) {
            EXPECT_EQ(sender, &button);
            EXPECT_EQ(name, u"click");
        }
        // However the row ended, the button must hold neither the pushed look nor the mouse
        // capture afterwards. A leftover capture would let the next release count as a click.
        EXPECT_EQ(button.State() & (gl_button_state::pushed | gl_button_state::captured), 0u) << row.what;
    }

    // Hot follows enter and leave; the "check" style toggles on a click.
    GLUIEvent enter = Event(gl_event::mouse_enter, {20, 20});
    button.DoEvent(enter);
    EXPECT_NE(button.State() & gl_button_state::hot, 0u);
    GLUIEvent leave = Event(gl_event::mouse_leave, {0, 0});
    button.DoEvent(leave);
    EXPECT_EQ(button.State() & gl_button_state::hot, 0u);
    // The attribute name is matched in any case, and each style word found in the value adds its
    // own flag.
    button.SetAttribute(u"STYLE", u"blue check");
    EXPECT_EQ(button.Style(), gl_button_style::blue | gl_button_style::check);
    GLUIEvent down = Event(gl_event::button_down, {20, 20});
    GLUIEvent up = Event(gl_event::button_up, {20, 20});
    // The last row left the button enabled and visible, which this click depends on.
    button.DoEvent(down);
    button.DoEvent(up);
    EXPECT_TRUE(button.GetCheck());
    button.SetAttribute(u"align", u"vcenter");  // contains "center" too
    // The mask keeps the lowest three bits. The value 0x05 has two of them set, because the word
    // search finds "vcenter" and also the "center" inside it.
    EXPECT_EQ(button.Align() & 0x07u, 0x05u);
}

TEST(InstallerUiControls, ProgressBarRangeValueAndBoundary) {
    CGLUIProgressBar bar;
    // SetValue answers the previous value, here 0, and clamps the new one to the range, so 150 is
    // stored as 100.
    EXPECT_EQ(bar.SetValue(150), 0);
    EXPECT_EQ(bar.GetValue(), 100);
    // The bounds are given in reverse; the bar sorts them, so -5 becomes the minimum and 0 the
    // maximum.
    bar.SetRange(0, -5);
    int32_t min = 0;
    int32_t max = 0;
    bar.GetRange(min, max);
    EXPECT_EQ(min, -5);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(bar.GetValue(), 100);  // the range alone does not move the value
    bar.SetValue(-9);
    // Clamping happens on setting: the value 100 outlived the new range, while -9 is raised to -5.
    EXPECT_EQ(bar.GetValue(), -5);
    GLUIEvent tick = Event(gl_event::tick, {});
    // A tick moves the value on by one, from -5 to -4.
    bar.DoEvent(tick);
    EXPECT_EQ(bar.GetValue(), -4);
    bar.SetValue(0);
    bar.DoEvent(tick);  // at the maximum: back to the minimum
    EXPECT_EQ(bar.GetValue(), -5);

    // 50 % of an inner width of 335: the boundary lies 167 pixels in.
    bar.SetRange(0, 100);
    bar.SetPos({0, 0, 337, 10});
    // One pixel is taken off each side, which leaves 337 - 2 = 335 across. Half of that is 167.5
    // and is cut to 167.
    EXPECT_EQ(bar.InnerRect(), (win::rect{1, 1, 336, 9}));
    bar.SetValue(50);
    EXPECT_EQ(bar.Boundary() - bar.InnerRect().left, 167);

    win::surface pixels(337, 10);
    // White is neither of the bar's colours here, so a pixel that was not drawn can be recognised.
    pixels.fill(win::pixel_of(0x00FFFFFF));
    win::dc dc(pixels);
    // The context handed to DoPaint is not enough. The bar draws through the one given to SetDC,
    // and until that is set the surface stays white.
    bar.DoPaint(dc, pixels.bounds());  // no device context: nothing is drawn
    EXPECT_EQ(pixels.pixel(100, 5), win::pixel_of(0x00FFFFFF));
    bar.SetDC(&dc);
    bar.DoPaint(dc, pixels.bounds());
    const int32_t boundary = bar.Boundary();
    // The boundary is a position in the bar's own coordinates, 1 + 167 = 168. The samples are
    // taken three pixels to either side of it, and then near both ends.
    EXPECT_EQ(pixels.pixel(boundary - 3, 5), win::pixel_of(CGLUIProgressBar::kFillColour));
    EXPECT_EQ(pixels.pixel(10, 5), win::pixel_of(CGLUIProgressBar::kFillColour));
    EXPECT_EQ(pixels.pixel(boundary + 3, 5), win::pixel_of(CGLUIProgressBar::kTrackColour));
    EXPECT_EQ(pixels.pixel(330, 5), win::pixel_of(CGLUIProgressBar::kTrackColour));
    EXPECT_EQ(pixels.pixel(0, 5), win::pixel_of(0x00FFFFFF));  // outside the inner rectangle

    bar.SetTransparent(true);  // the whole inner rectangle in the fill colour
    bar.DoPaint(dc, pixels.bounds());
    // The value is still 50, so this pixel showed the track colour a moment ago.
    EXPECT_EQ(pixels.pixel(330, 5), win::pixel_of(CGLUIProgressBar::kFillColour));
}

TEST(InstallerUiControls, ClipScopeNarrowsAndGivesTheClipBack) {
    win::surface pixels(40, 20);
    pixels.fill(win::pixel_of(0x00FFFFFF));
    win::dc dc(pixels, {10, 0});  // window coordinates are offset by the origin
    {
        // With the origin at 10,0 this rectangle covers surface columns 10 to 19 and rows 0 to 9.
        GLClipScope scope(dc, {0, 0, 10, 10});
        // In window coordinates this spans the whole surface, so whatever stays white was held
        // back by the clip alone.
        dc.fill_rect({-10, 0, 30, 20}, 0x000000FF);
        EXPECT_EQ(pixels.pixel(15, 5), win::pixel_of(0x000000FF));
        EXPECT_EQ(pixels.pixel(5, 5), win::pixel_of(0x00FFFFFF)) << "left of the scope's rectangle";
        EXPECT_EQ(pixels.pixel(25, 5), win::pixel_of(0x00FFFFFF)) << "right of it";
        EXPECT_EQ(pixels.pixel(15, 15), win::pixel_of(0x00FFFFFF)) << "below it";
        // Restoring early is allowed; the fill that follows reaches columns on both sides of the
        // former clip.
        scope.RestoreClip();
        dc.fill_rect({-10, 10, 30, 20}, 0x00FF0000);
        EXPECT_EQ(pixels.pixel(5, 15), win::pixel_of(0x00FF0000)) << "the whole surface again";
        EXPECT_EQ(pixels.pixel(35, 15), win::pixel_of(0x00FF0000));
    }  // a second restore at the end of the scope changes nothing
    dc.fill_rect({-10, 0, 30, 5}, 0x0000FF00);
    EXPECT_EQ(pixels.pixel(35, 2), win::pixel_of(0x0000FF00));

    win::rect r{0, 0, 10, 4};
    ShrinkRect(r);
    // Each edge moves inwards by one pixel, so width and height both shrink by two.
    EXPECT_EQ(r, (win::rect{1, 1, 9, 3}));
}

TEST(InstallerUiControls, MarkupMeasuresInTheTaggedFonts) {
    namespace tf = gl_text_format;
    auto measure = [](std::u16string_view text, uint32_t format = tf::single_line, win::rect r = {0, 0, 9999, 100}) {
        // Measuring needs no device context. The rectangle goes in as the space allowed and comes
        // back as the extent used, which is why the helper takes its own copy and returns it.
        DrawFormattedText(nullptr, r, text, 90, kNoBackgroundColour, format | tf::measure_only, 1);
        return r;
    };
    // The width the font itself reports, used as the reference. The expectations below lie two
    // pixels under it, so a change to the renderer's right edge would show in all of them.
    auto plain = [](int font, std::u16string_view text) { return GetFont(font)->measure(text).cx; };
    // The helper above uses the font without checking it, so a missing one has to stop the test
    // here.
    ASSERT_NE(GetFont(1), nullptr);
    ASSERT_NE(GetFont(2), nullptr);

    EXPECT_EQ(measure(u"<b>word</b>").right, plain(2, u"word") - 2);
    // Without a difference between the two fonts, the check above could not tell whether the tag
    // had switched fonts at all.
    EXPECT_GT(plain(2, u"word"), plain(1, u"word"));
    EXPECT_EQ(measure(u"<f 6>Big</f>").right, plain(6, u"Big") - 2);
    // "<" before a digit or a capital starts no tag: drawn as text.
    EXPECT_EQ(measure(u"a<1b").right, plain(1, u"a<1b") - 2);
    EXPECT_EQ(measure(u"a<Bc").right, plain(1, u"a<Bc") - 2);
    // "%{n}" tokens are dropped.
    EXPECT_EQ(measure(u"%{12}abc%{3}").right, plain(1, u"abc") - 2);
    // "&" underlines the next character without taking room, unless no_prefix.
    EXPECT_EQ(measure(u"a&b").right, plain(1, u"ab") - 2);
    // With no_prefix the "&" is an ordinary character and takes up its own width.
    EXPECT_EQ(measure(u"a&b", tf::single_line | tf::no_prefix).right, plain(1, u"a&b") - 2);
    // An unterminated tag ends the text.
    EXPECT_EQ(measure(u"ab<b ").right, plain(1, u"ab") - 2);

    // Word break: the second word goes to a second line.
    const int32_t oneLine = measure(u"alpha beta", tf::word_break, {0, 0, 9999, 100}).bottom;
    // Five pixels less than the whole line needs: too narrow for both words together, so the break
    // has to happen.
    const int32_t narrow = plain(1, u"alpha beta") - 5;
    const win::rect wrapped = measure(u"alpha beta", tf::word_break, {0, 0, narrow, 100});
    EXPECT_GT(wrapped.bottom, oneLine);
    EXPECT_LE(wrapped.right, narrow);
    // Single line, too wide: the measure stops at the edge and says text remained.
    const win::rect cut = measure(u"alpha beta gamma delta", tf::single_line, {0, 0, 60, 100});
    // The measure may pass the edge at 60 by a single pixel.
    EXPECT_LE(cut.right, 61);
}

TEST(InstallerUiControls, DrawingStaysInsideItsRectangle) {
    namespace tf = gl_text_format;
    win::surface pixels(200, 40);
    const uint32_t white = win::pixel_of(0x00FFFFFF);
    pixels.fill(white);
    win::dc dc(pixels);
    const std::u16string_view texts[] = {u"<b>a very long single line of text that cannot fit</b>",
                                         u"<h>line<p>para<x 30>indent <c #FF0000>red</c> <a>link</a>"};
    // Each text is drawn in three formats, from a line cut with an ellipsis to wrapped paragraphs,
    // so that each way of running out of room has to respect the same rectangle.
    for (const std::u16string_view text : texts) {
        for (const uint32_t format : {tf::single_line | tf::end_ellipsis, tf::word_break, tf::single_line | tf::center | tf::vcenter}) {
            pixels.fill(white);
            // The rectangle has blank surface on all four sides, so an overflow in any direction
            // lands on pixels that are checked.
            win::rect r{20, 10, 120, 30};
            DrawFormattedText(&dc, r, text, 90, 89, format, 1);
            // Shows that something was drawn. Without it, a renderer that draws nothing would pass
            // the check of the outside.
            bool inside = false;
            for (int32_t y = 0; y < 40; ++y) {
                for (int32_t x = 0; x < 200; ++x) {
                    // Right and bottom are exclusive: column 119 belongs to the rectangle, column
                    // 120 does not.
                    const bool in = x >= 20 && x < 120 && y >= 10 && y < 30;
                    if (!in) {
                        ASSERT_EQ(pixels.pixel(x, y), white) << x << "," << y;
                    }
                    if (in && pixels.pixel(x, y) != white) inside = true;
                }
            }
            // A centred line wider than its rectangle moves out of it entirely.
            if ((format & tf::center) == 0) {
                EXPECT_TRUE(inside) << format;
            }
        }
    }
    // A centred line that fits sits in the middle, give or take a pixel of rounding.
    pixels.fill(white);
    win::rect r{20, 0, 180, 40};
    DrawFormattedText(&dc, r, u"<b>Retry</b>", 90, kNoBackgroundColour, tf::single_line | tf::center | tf::vcenter, 1);
    // The start values are inverted, so the first coloured pixel sets all four edges. If none is
    // found, right stays below left and the assertion after the loops fails.
    int32_t left = 200, right = -1, top = 40, bottom = -1;
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 200; ++x) {
            if (pixels.pixel(x, y) == white) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    ASSERT_GE(right, left);
    // Compares the gaps on both sides: left - 20 before the text and 179 - right behind it, 179
    // being the last column of the rectangle.
    EXPECT_NEAR(left - 20, 179 - right, 4);
    EXPECT_NEAR(top, 39 - bottom, 6);
    // The caller's clip comes back.
    EXPECT_EQ(dc.clip().box(), pixels.bounds());
}

// The container's splitter hooks run around the child it lays out and act
// only for a child whose class name holds "SplitterUI" (none of the kit's
// classes does); its forwarding entries reach GetChildPadding and SetPos.
TEST(InstallerUiControls, SplitterHooksRunAroundTheLayoutAndForwardingEntriesForward) {
    struct Child final : CGLUIControl {
        Child(std::u16string_view cls, std::vector<std::string>* log) : cls_(cls), log_(log) {}
        void SetPos(const win::rect& rect) override {
            // Logged before the base class runs, so the entry marks the moment at which the
            // container places its child.
            log_->push_back("child placed");
            CGLUIControl::SetPos(rect);
        }
        std::u16string_view GetClass() const override { return cls_; }
        win::size EstimateSize(win::size) override { return {}; }
        std::u16string cls_;
        std::vector<std::string>* log_;
    };
    struct Box final : CGLContainerUI {
        explicit Box(std::vector<std::string>* log) : log_(log) {}
        bool SplitterBeforeLayout(CGLUIControl* child) override {
            // The decision is left to the base class; the override only records it, and so shows
            // both the result and the place of the hook in the layout.
            const bool acted = CGLContainerUI::SplitterBeforeLayout(child);
            log_->push_back(acted ? "before: acted" : "before: idle");
            return acted;
        }
        bool SplitterAfterLayout(CGLUIControl* child) override {
            const bool acted = CGLContainerUI::SplitterAfterLayout(child);
            log_->push_back(acted ? "after: acted" : "after: idle");
            return acted;
        }
        std::vector<std::string>* log_;
    };
    // The match looks for "SplitterUI" anywhere in the class name: "VerticalSplitterUI" counts,
    // "Splitter" without the ending does not.
    struct Row {
        std::u16string cls;
        bool splitter;
    } rows[] = {{u"ButtonUI", false},  {u"LabelPanelUI", false},      {u"ProgressBar", false}, {u"ContainerUI", false},
                {u"SplitterUI", true}, {u"VerticalSplitterUI", true}, {u"Splitter", false}};
    for (const Row& row : rows) {
        const std::string cls(row.cls.begin(), row.cls.end());
        // Declared before the box, because the box and the child it owns both keep a pointer to
        // it.
        std::vector<std::string> log;
        Box box(&log);
        auto* child = new Child(row.cls, &log);
        box.Add(child);
        // The forwarding entry must have the full effect of SetPos: it moves the box and lays out
        // the first child between the two hooks.
        box.ForwardSetPos({1, 2, 30, 40});
        const char* verdict = row.splitter ? "acted" : "idle";
        const std::vector<std::string> want = {std::string("before: ") + verdict, "child placed",
                                               std::string("after: ") + verdict};
        EXPECT_EQ(log, want) << cls;
        EXPECT_EQ(box.GetPos(), (win::rect{1, 2, 30, 40})) << cls;
        EXPECT_EQ(child->GetPos(), (win::rect{1, 2, 30, 40})) << cls;
        EXPECT_EQ(CGLContainerUI::IsSplitter(child), row.splitter) << cls;
        // The splitter size stays 0 in both directions, even when the child is a splitter and the
        // hooks act.
        EXPECT_EQ(box.GetSplitterSize().cx, 0) << cls;
        EXPECT_EQ(box.GetSplitterSize().cy, 0) << cls;
    }
    // The kit's own classes, made by the factory, are never splitters.
    for (const char16_t* name : {u"Button", u"Label", u"ProgressBar"}) {
        auto control = CreateControl(name);
        ASSERT_NE(control, nullptr);
        EXPECT_FALSE(CGLContainerUI::IsSplitter(control.get()));
    }
    CGLContainerUI box;
    // A null child is answered with false, as is any child that is no splitter.
    EXPECT_FALSE(box.SplitterBeforeLayout(nullptr));
    box.SetChildPadding(0);
    // A padding of 0 is read back as 1, so 1 is the least the container reports; 7 comes back
    // unchanged.
    EXPECT_EQ(box.ForwardGetChildPadding(), 1);
    box.SetChildPadding(7);
    EXPECT_EQ(box.ForwardGetChildPadding(), 7);
}

namespace {

// A plain control whose two background colours are set directly, so that
// "no colour" can stand in either place.
struct BackgroundControl final : CGLUIControl {
    BackgroundControl(int32_t first, int32_t second, bool vertical, int steps) {
        // Writes the protected fields directly. -1 means "no colour" in either place, and nothing
        // is checked or converted on the way.
        backColour1_ = first;
        backColour2_ = second;
        gradientVertical_ = vertical;
        gradientSteps_ = steps;
    }
    std::u16string_view GetClass() const override { return u"Background"; }
    win::size EstimateSize(win::size) override { return {}; }
};

// The distinct colours met along one row (or column) of a surface, in order.
std::vector<uint32_t> ColourRuns(const win::surface& pixels, bool vertical, int32_t across) {
    std::vector<uint32_t> runs;
    // The walk goes down the column "across" when vertical, and along the row "across" otherwise.
    const int32_t extent = vertical ? pixels.bounds().height() : pixels.bounds().width();
    for (int32_t i = 0; i < extent; ++i) {
        const uint32_t p = vertical ? pixels.pixel(across, i) : pixels.pixel(i, across);
        // Only neighbours are compared, so a colour that returns after another one is listed
        // again. A band drawn twice or out of order would therefore lengthen the result.
        if (runs.empty() || runs.back() != p) runs.push_back(p);
    }
    return runs;
}

}  // namespace

TEST(InstallerUiControls, BackgroundFramesFillsOrBlendsByTheColoursSet) {
    // The rows below read palette colours while they are being built, so the drawing resources are
    // set up first.
    InitDrawResources();
    // A colour that no row paints. Finding it in the middle afterwards means that the control left
    // the background alone.
    const uint32_t untouched = win::pixel_of(0x00123456);
    const win::rect where{0, 0, 64, 64};
    struct Row {
        const char* name;
        int32_t first, second;
        uint32_t inside;  // the pixel in the middle
    };
    // No colour at all: palette colour 69 with a light top-left and a dark
    // bottom-right frame; one colour: filled with it unless it is black (0).
    const Row rows[] = {
        {"neither", -1, -1, win::pixel_of(PaletteColour(69))},
        {"first only", 0x000000FF, -1, win::pixel_of(0x000000FF)},
        {"second only", -1, 0x0000FF00, win::pixel_of(0x0000FF00)},
        {"first black", 0, -1, untouched},
        {"second black", -1, 0, untouched},
    };
    for (const Row& row : rows) {
        win::surface pixels(64, 64);
        pixels.fill(untouched);
        win::dc dc(pixels);
        // Direction and steps matter only for a blend, which needs both colours, so one fixed
        // choice serves all these rows.
        BackgroundControl control(row.first, row.second, false, 32);
        control.SetPos(where);
        control.PaintBkColor(dc);
        EXPECT_EQ(pixels.pixel(32, 32), row.inside) << row.name;
        if (row.first == -1 && row.second == -1) {
            // Equal frame colours would let the four checks below pass even with the light and
            // dark sides swapped.
            ASSERT_NE(PaletteColour(71), PaletteColour(72));
            // The samples sit in the middle of each edge, away from the corners where a light and
            // a dark side meet.
            EXPECT_EQ(pixels.pixel(32, 0), win::pixel_of(PaletteColour(71))) << "top";
            EXPECT_EQ(pixels.pixel(0, 32), win::pixel_of(PaletteColour(71))) << "left";
            EXPECT_EQ(pixels.pixel(32, 63), win::pixel_of(PaletteColour(72))) << "bottom";
            EXPECT_EQ(pixels.pixel(63, 32), win::pixel_of(PaletteColour(72))) << "right";
        }
    }

    // Black (0) counts as a colour once the second one is set: a blend.
    // Steps give the number of bands: a power of two, at least 2, at most 64.
    struct Blend {
        int steps;
        bool vertical;
        std::vector<uint32_t> bands;
    };
    // Both end colours are included, so four bands lie 255 / 3 = 85 (0x55) apart. A count of 7 is
    // cut to the power of two below it, 4; counts of 1 and 0 are raised to 2.
    const Blend blends[] = {
        {4, false, {0x000000, 0x550000, 0xAA0000, 0xFF0000}},
        {7, true, {0x000000, 0x550000, 0xAA0000, 0xFF0000}},
        {1, false, {0x000000, 0xFF0000}},
        {0, true, {0x000000, 0xFF0000}},
    };
    for (const Blend& blend : blends) {
        win::surface pixels(64, 64);
        pixels.fill(untouched);
        win::dc dc(pixels);
        BackgroundControl control(0, 0x00FF0000, blend.vertical, blend.steps);
        control.SetPos(where);
        // Goes through DoPaint rather than PaintBkColor, which shows that ordinary painting
        // includes the background.
        control.DoPaint(dc, where);
        std::vector<uint32_t> expected;
        // The bands are written as colour values with blue in the high byte and must be converted
        // before they are compared with pixels.
        for (uint32_t c : blend.bands) expected.push_back(win::pixel_of(c));
        EXPECT_EQ(ColourRuns(pixels, blend.vertical, 10), expected) << blend.steps;
        // Across the blend the colour does not change.
        EXPECT_EQ(ColourRuns(pixels, !blend.vertical, 0).size(), 1u) << blend.steps;
    }
    for (const auto& [steps, bands] :
         {std::pair{32, 32u}, std::pair{48, 32u}, std::pair{64, 64u}, std::pair{500, 64u}}) {
        // The surface is not filled beforehand, as the control covers all of it. At 64 pixels
        // across, 64 bands are one pixel wide each, the most that this check can count.
        win::surface pixels(64, 64);
        win::dc dc(pixels);
        BackgroundControl control(0, 0x00FF0000, false, steps);
        control.SetPos(where);
        control.PaintBkColor(dc);
        EXPECT_EQ(ColourRuns(pixels, false, 5).size(), bands) << steps;
    }
}

// A click handler may destroy or hide the button it came from: the button
// then must not touch itself any more; a hidden one still lets go.
TEST(InstallerUiControls, ClickHandlerMayDestroyOrHideTheButton) {
    // Owns the button and is also its sink, so the click report can end the button's life while
    // its DoEvent is still running.
    struct Handler final : IGLUIManagerSink {
        std::unique_ptr<CGLUIControl> owned;
        bool destroy = false;
        int clicks = 0;
        bool Invalidate(const win::rect&) override { return true; }
        void Notify(CGLUIControl* sender, std::u16string_view, uint64_t, int64_t) override {
            ++clicks;
            if (destroy) {
                // From here the sender is gone. When Notify returns, the button's code must leave
                // without reading or writing a member.
                owned.reset();
            } else {
                sender->SetVisible(false);
            }
        }
    };
    for (const bool destroy : {true, false}) {
        Handler handler;
        handler.destroy = destroy;
        handler.owned = CreateControl(u"Button");
        // Kept for sending the events and for the hidden case. Once the handler has destroyed the
        // button this pointer dangles, so the state is read only when destroy is false.
        auto* button = static_cast<CGLUIButton*>(handler.owned.get());
        button->SetManager(&handler);
        button->SetPos({0, 0, 50, 20});
        GLUIEvent down = Event(gl_event::button_down, {10, 10});
        GLUIEvent up = Event(gl_event::button_up, {10, 10});
        button->DoEvent(down);
        button->DoEvent(up);
        EXPECT_EQ(handler.clicks, 1) << destroy;
        EXPECT_EQ(handler.owned == nullptr, destroy);
        if (!destroy) {
            // The handler hid the button in the middle of the release. It must still drop its
            // pushed and captured state, or it would come back pressed when shown again.
            EXPECT_EQ(button->State() & (gl_button_state::pushed | gl_button_state::captured), 0u);
        }
    }
}
