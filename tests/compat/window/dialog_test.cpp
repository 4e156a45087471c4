// Dialogs from templates and their controls, system icons, centring, and the
// size correction a window makes while the user resizes it.
#include <gtest/gtest.h>

#include "compat/window/backend.h"
#include "compat/window/detail/state.h"
#include "compat/window/dialog.h"
#include "compat/window/icons.h"
#include "compat/window/paint.h"
#include "compat/window/window_pos.h"
#include "tests/compat/window/window_test_util.h"

using namespace compat::win;
using namespace window_test;

namespace {

// Window procedures are plain functions without a context argument, so they report through
// globals. SetUp clears this list before each test.
std::vector<std::pair<uint32_t, wparam>> g_dialog_seen;
lparam g_init_param = 0;

// Returns 1 for a message it has dealt with and 0 to leave it to the default handling. It records
// commands but does not close the dialog, and the click test relies on that.
std::intptr_t message_box_proc(hwnd dialog, uint32_t message, wparam wp, lparam lp) {
    switch (message) {
    case WM_INITDIALOG:
        g_init_param = lp;
        // Runs while create_dialog is still at work, so the dialog is already centred when the
        // caller gets its handle.
        center_window(dialog, get_window_owner(dialog));
        return 1;
    case WM_COMMAND: g_dialog_seen.emplace_back(message, wp); return 1;
    default: return 0;
    }
}

// The host's message box: 287 x 82 units, Tahoma 9 points, OK, text and icon.
dialog_template message_box() {
    dialog_template t;
    t.caption = u"Share iPhone/iPad";
    // WS_VISIBLE is left out, so the dialog stays hidden until a test shows it.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.cx = 287;
    t.cy = 82;
    // Positions and sizes are in dialog units, which depend on the font. The icon item has no
    // text; its picture arrives later through STM_SETICON.
    t.items = {{button_class_name, IDOK, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 226, 61, 50, 14},
               {static_class_name, 1001, u"vantor Ap", SS_LEFT, 47, 18, 229, 32},
               {static_class_name, 1000, u"", SS_ICON, 17, 17, 18, 18}};
    return t;
}

lresult plain_proc(hwnd w, uint32_t message, wparam wp, lparam lp) { return def_window_proc(w, message, wp, lp); }

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Chosen before the first window is created, so the tests need no display.
        select_backend(backend_choice::headless);
        ensure_class("DialogOwner", plain_proc);
        // The centring results below follow from this rectangle: its middle is 200 + 462 = 662
        // across and 100 + 334 = 434 down.
        owner_ = create_window(0, "DialogOwner", u"", WS_POPUP | WS_VISIBLE, 200, 100, 924, 668, nullptr, nullptr);
        g_dialog_seen.clear();
    }
    void TearDown() override { destroy_window(owner_); }
    hwnd owner_ = nullptr;
};

int dark_rows(const surface& s) {
    int rows = 0;
    for (int y = 0; y < s.height(); ++y) {
        bool dark = false;
        // Looks at the lowest colour byte alone and stops at the first dark pixel, so a row counts
        // once however much text it holds.
        for (int x = 0; x < s.width() && !dark; ++x) dark = (s.pixel(x, y) & 0xff) < 80;
        rows += dark;
    }
    return rows;
}

TEST_F(DialogTest, TemplateBecomesADialogWithItsControls) {
    hwnd dialog = create_dialog(message_box(), owner_, message_box_proc, 42);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(g_init_param, 42);
    EXPECT_EQ(get_window_text(dialog), u"Share iPhone/iPad");
    EXPECT_FALSE(is_window_visible(dialog));
    hwnd ok = get_dlg_item(dialog, IDOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(get_class_name(ok), "BUTTON");
    EXPECT_EQ(get_window_text(ok), u"OK");
    EXPECT_EQ(get_dlg_item(dialog, 77), nullptr);

    rect units{0, 0, 287, 82};
    ASSERT_TRUE(map_dialog_rect(dialog, units));
    rect client;
    get_client_rect(dialog, client);
    // The template's size describes the client area: 287 x 82 units, turned into pixels, must
    // equal it without the frame.
    EXPECT_EQ(client, units);
    EXPECT_GT(client.width(), 287);  // a Tahoma 9-point unit is wider than a pixel
    // The OK button's template entry as edges: 226 + 50 = 276 and 61 + 14 = 75.
    rect button_units{226, 61, 276, 75};
    map_dialog_rect(dialog, button_units);
    rect button;
    get_window_rect(ok, button);
    point origin{0, 0};
    client_to_screen(dialog, origin);
    // Mapped units are relative to the dialog's client area and the window rectangle is in screen
    // coordinates, so the client origin is added.
    EXPECT_EQ(button, button_units.offset(origin.x, origin.y));

    // Centred on its owner.
    rect dr, owner;
    get_window_rect(dialog, dr);
    get_window_rect(owner_, owner);
    // Allows one pixel because halving odd sizes rounds down.
    EXPECT_NEAR(dr.left + dr.width() / 2, owner.left + owner.width() / 2, 1);
    EXPECT_NEAR(dr.top + dr.height() / 2, owner.top + owner.height() / 2, 1);
    destroy_window(dialog);
}

TEST_F(DialogTest, ControlsShowTextAndIconsAndButtonsReportClicks) {
    hwnd dialog = create_dialog(message_box(), owner_, message_box_proc, 0);
    ASSERT_TRUE(set_dlg_item_text(dialog, 1001,
                                  u"dOvova/dOde Duzur failed due to rendering. Stop share and try again."));
    // The 0 returned is the previous icon: none had been set.
    EXPECT_EQ(send_message(get_dlg_item(dialog, 1000), STM_SETICON,
                           reinterpret_cast<wparam>(load_system_icon(IDI_ERROR)), 0),
              0);
    show_window_async(dialog, SW_SHOW);
    // Showing is asynchronous, so the queue has to be worked off before there are painted pixels
    // to read.
    pump();
    surface text, icon;
    ASSERT_TRUE(read_window_pixels(get_dlg_item(dialog, 1001), text));
    // The text box is 32 units high and a line takes 8, so one line covers a quarter of it at
    // most. More than a third needs a second line.
    EXPECT_GT(dark_rows(text), text.height() / 3);  // wrapped onto a second line
    ASSERT_TRUE(read_window_pixels(get_dlg_item(dialog, 1000), icon));
    uint32_t centre = icon.pixel(8, 8);
    // Both the red of the disc and the white of the cross have a high red byte, so the test does
    // not depend on which of them covers this pixel.
    EXPECT_GT((centre >> 16) & 0xff, 150u);  // the red disc (or its white cross)

    // A click on OK, as the display server reports it.
    rect dr, button;
    get_window_rect(dialog, dr);
    get_window_rect(get_dlg_item(dialog, IDOK), button);
    // The event goes to the dialog, not to the button, so the point is relative to the dialog's
    // top left corner, 5 pixels inside the button. Routing it to the control is part of what is
    // tested.
    point at{button.left - dr.left + 5, button.top - dr.top + 5};
    detail::native_mouse(dialog, WM_LBUTTONDOWN, at, MK_LBUTTON);
    detail::native_mouse(dialog, WM_LBUTTONUP, at, 0);
    pump();
    // Closing is a cancel.
    send_message(dialog, WM_CLOSE, 0, 0);
    using P = std::pair<uint32_t, wparam>;
    // The low half of the parameter is the control's id and the high half the notification code.
    // Closing arrives as a bare IDCANCEL.
    EXPECT_EQ(g_dialog_seen, (std::vector<P>{{WM_COMMAND, static_cast<wparam>(IDOK) | (BN_CLICKED << 16)},
                                             {WM_COMMAND, static_cast<wparam>(IDCANCEL)}}));
    // Closing only sent the command; the procedure did not act on it, so the dialog is still there
    // and has to be destroyed by hand.
    EXPECT_TRUE(is_window(dialog));
    destroy_window(dialog);
}

TEST(SystemIcons, StockIconsAreDistinctPictures) {
    const surface* error = load_system_icon(IDI_ERROR);
    const surface* warning = load_system_icon(IDI_WARNING);
    const surface* info = load_system_icon(IDI_INFORMATION);
    // Fatal, because the checks below dereference these pointers.
    ASSERT_TRUE(error && warning && info);
    EXPECT_EQ(error, load_system_icon(IDI_ERROR));  // one per process
    EXPECT_EQ(error->width(), 32);
    EXPECT_EQ(alpha_of(error->pixel(0, 0)), 0);  // transparent corners
    EXPECT_EQ(alpha_of(error->pixel(16, 4)), 255);
    // Compares the pictures, not the pointers, so two ids that share one drawing would fail.
    EXPECT_NE(*error, *warning);
    EXPECT_NE(*error, *info);
    EXPECT_EQ(load_system_icon(1), nullptr);
}

TEST_F(DialogTest, CentringKeepsPopupsOnTheWorkAreaAndChildrenInTheirParent) {
    hwnd popup = create_window(0, "DialogOwner", u"", WS_POPUP, 0, 0, 300, 200, owner_, nullptr);
    ASSERT_TRUE(center_window(popup, nullptr));  // on the owner
    rect r;
    get_window_rect(popup, r);
    // That is 512, 334 to 812, 534.
    EXPECT_EQ(r, (rect{200 + (924 - 300) / 2, 100 + (668 - 200) / 2, 200 + (924 - 300) / 2 + 300, 100 + (668 - 200) / 2 + 200}));
    // Kept on the 1920 x 1040 work area: right and bottom first, then left and top.
    hwnd corner = create_window(0, "DialogOwner", u"", WS_POPUP, 1700, 950, 200, 80, nullptr, nullptr);
    hwnd near_edge = create_window(0, "DialogOwner", u"", WS_POPUP, 0, 0, 300, 200, corner, nullptr);
    center_window(near_edge, nullptr);
    get_window_rect(near_edge, r);
    // The owner's middle is 1800, 990, which would put the popup at 1650, 890 to 1950, 1090. It is
    // 30 too far right and 50 too low, so it moves back to 1620, 840.
    EXPECT_EQ(r, (rect{1620, 840, 1920, 1040}));
    hwnd big = create_window(0, "DialogOwner", u"", WS_POPUP, 500, 500, 1800, 1000, owner_, nullptr);
    center_window(big, nullptr);
    get_window_rect(big, r);
    // Centring would give left 662 - 900 = -238 and top 434 - 500 = -66; both are raised to 0.
    EXPECT_EQ(r, (rect{0, 0, 1800, 1000}));
    destroy_window(corner);
    hwnd child = create_window(0, "DialogOwner", u"", WS_CHILD, 0, 0, 24, 68, owner_, nullptr);
    center_window(child, nullptr);
    get_window_rect(child, r);
    // A child is centred inside its parent: (924 - 24) / 2 = 450 and (668 - 68) / 2 = 300, plus
    // the parent's screen position.
    EXPECT_EQ(r, (rect{200 + 450, 100 + 300, 200 + 474, 100 + 368}));
    destroy_window(popup);
    destroy_window(big);
}

std::vector<wparam> g_sizing_edges;
lresult two_to_one_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    if (message == WM_SIZING) {
        g_sizing_edges.push_back(wp);
        auto* r = reinterpret_cast<rect*>(lp);
        // The message carries a pointer to the proposed rectangle, and the procedure changes it in
        // place. Left, top and height stay, and the width becomes twice the height.
        r->right = r->left + 2 * r->height();
        return 0;
    }
    return def_window_proc(w, message, wp, lp);
}

TEST_F(DialogTest, UserResizesGoThroughSizing) {
    ensure_class("TwoToOne", two_to_one_proc);
    hwnd w = create_window(0, "TwoToOne", u"", WS_POPUP, 10, 10, 200, 100, nullptr, nullptr);
    g_sizing_edges.clear();
    // The proposal is 490 x 150. Twice the height is 300, so the right edge moves from 500 to 310.
    // Left and top did not change, which marks the drag as one from the bottom right corner.
    detail::native_configured(w, {10, 10, 500, 160});  // the server reports a resize at the bottom right
    pump();
    rect r;
    get_window_rect(w, r);
    EXPECT_EQ(r, (rect{10, 10, 310, 160}));
    EXPECT_EQ(g_sizing_edges, std::vector<wparam>{WMSZ_BOTTOMRIGHT});
    // Still 300 x 150, only shifted by 30 and 40, so no sizing message may be sent and the list
    // keeps its single entry.
    detail::native_configured(w, {40, 50, 340, 200});  // a move alone
    pump();
    get_window_rect(w, r);
    EXPECT_EQ(r, (rect{40, 50, 340, 200}));
    EXPECT_EQ(g_sizing_edges.size(), 1u);
    destroy_window(w);
}

}  // namespace
