// The instruction and password windows: their texts, card sizes, painting,
// dragging, the password window's placement and its 15-second timer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "as/vantor/app/instruction_card.h"
#include "as/vantor/app/instruction_texts.h"
#include "as/vantor/app/instruction_window.h"
#include "as/vantor/app/main_window_messages.h"
#include "as/vantor/app/password_window.h"
#include "as/vantor/app/ui_images.h"
#include "compat/clock/clock.h"
#include "compat/window/backend.h"
#include "compat/window/image.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

using namespace compat::win;

namespace {

// Runs the windows on a headless backend, sends them messages and reads rectangles, attributes and
// pixels back. The suite writes its card images and registers an owner class once; each test then
// gets a new owner window and a texts object that the windows share with it. A test changes those
// texts directly and then measures or repaints to see the effect. Painting, timers and forwarded
// messages are checked only after the queue has been pumped.
void pump() {
    msg m;
    while (peek_message(m, nullptr, 0, 0, PM_REMOVE)) dispatch_message(m);
}

int g_owner_closes = 0;
lresult owner_proc(hwnd w, uint32_t message, wparam wp, lparam lp) {
    // The close is counted and goes no further, so the default procedure never sees it and the
    // owner stays for TearDown to destroy.
    if (message == WM_CLOSE) {
        ++g_owner_closes;
        return 0;
    }
    return def_window_proc(w, message, wp, lp);
}

// Card images of the right sizes in a resource folder of the test's own.
class InstructionWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        select_backend(backend_choice::headless);
        folder_ = ::testing::TempDir() + "instruction_res_" + std::to_string(::getpid());
        std::filesystem::create_directories(folder_);
        // Later checks rest on these sizes: 573 x 400 for the desktop card, 1040 x 720 for the
        // room card and 496 x 176 for the password window. Image 204 is partly transparent, which
        // the password test needs for its premultiplied pixel.
        write(201, 573, 400, 0xffeeeeeeu);
        write(204, 496, 176, 0xc0f0f0f0u);
        write(205, 1040, 720, 0xffdddddd);
        write(206, 32, 32, 0xff3070d0u);
        set_png_resource_folder(folder_);
        window_class cls;
        cls.name = "InstructionOwner";
        cls.proc = owner_proc;
        register_class(cls);
    }
    static void TearDownTestSuite() {
        set_png_resource_folder("");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    static void write(int id, int w, int h, uint32_t color) {
        surface s(w, h);
        s.fill(color);
        ASSERT_TRUE(write_png_file(s, folder_ + "/" + std::to_string(id) + ".png"));
    }
    void SetUp() override {
        owner_ = create_window(0, "InstructionOwner", u"air render", WS_POPUP, 100, 100, 924, 668, nullptr, nullptr);
        texts_.set_network_name("", 0);
        g_owner_closes = 0;
    }
    void TearDown() override { destroy_window(owner_); }

    static std::string folder_;
    instruction_texts texts_;
    dpi_scale scale_;
    hwnd owner_ = nullptr;
};
std::string InstructionWindows::folder_;

TEST_F(InstructionWindows, TextsLoadPerModeAndOnlyOnce) {
    texts_.load(ui_mode_desktop);
    EXPECT_EQ(texts_.title, u"On your iPhone or iPad:");
    EXPECT_EQ(texts_.network_hint, u"Please connect to the same network as this PC.");
    EXPECT_EQ(texts_.step3, u"3.  Choose");
    EXPECT_EQ(texts_.label_color, rgb(38, 48, 58));
    ASSERT_TRUE(texts_.card_image);
    EXPECT_EQ(texts_.card_image->width(), 573);
    EXPECT_FALSE(texts_.room_card);

    // The same mode again keeps what was loaded, even with the image gone.
    std::filesystem::rename(folder_ + "/201.png", folder_ + "/201.bak");
    texts_.load(ui_mode_desktop);
    EXPECT_TRUE(texts_.card_image);
    texts_.load(ui_mode_room);
    EXPECT_EQ(texts_.title, u"Share iPhone/iPad/Mac Screen");
    EXPECT_EQ(texts_.network_hint, u"Connect to the same network as this room");
    EXPECT_TRUE(texts_.room_card);
    // The room texts have replaced the desktop ones by now, so this call cannot reuse anything and
    // has to look for the renamed file.
    texts_.load(ui_mode_desktop);
    EXPECT_FALSE(texts_.card_image);  // now it is loaded again, and missing
    // The folder is shared by the whole suite, so the image must be back before another test loads
    // it.
    std::filesystem::rename(folder_ + "/201.bak", folder_ + "/201.png");
    texts_.release();
    EXPECT_EQ(texts_.mode, 0);
}

TEST_F(InstructionWindows, ValuesAreCopiedWithinTheirBounds) {
    // Fifteen characters is the longest password taken, and a longer one is refused whole. The
    // names below are cut instead: 80 and 100 characters both end up as 63.
    EXPECT_TRUE(texts_.set_password("123456789012345", 15));
    EXPECT_FALSE(texts_.set_password("1234567890123456", 16));  // the previous one stays
    EXPECT_FALSE(texts_.set_password(nullptr, 3));
    EXPECT_EQ(texts_.password(), "123456789012345");
    std::u16string long_name(80, u'n');
    EXPECT_TRUE(texts_.set_receiver_name(long_name.c_str(), long_name.size()));
    EXPECT_EQ(texts_.receiver_name().size(), 63u);
    EXPECT_FALSE(texts_.set_receiver_name(u"x", 0));
    std::string network(100, 'w');
    EXPECT_TRUE(texts_.set_network_name(network.c_str(), network.size()));
    EXPECT_EQ(texts_.network_name().size(), 63u);
}

TEST_F(InstructionWindows, WindowSetsItselfUpAndCloseGoesToTheOwner) {
    instruction_window window(texts_, scale_);
    ASSERT_TRUE(window.create(owner_, {0, 0, 1920, 1040}));
    EXPECT_EQ(get_window_text(window.handle()), u"Share iPhone/iPad Screen");
    EXPECT_EQ(get_prop(window.handle(), "Vantor"), 1);
    uint8_t alpha = 0;
    uint32_t flags = 0;
    ASSERT_TRUE(get_layered_window_attributes(window.handle(), nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 250);
    EXPECT_EQ(flags, LWA_ALPHA);
    EXPECT_EQ(get_window_owner(window.handle()), owner_);
    send_message(window.handle(), WM_CLOSE, 0, 0);
    pump();
    EXPECT_EQ(g_owner_closes, 1);
    EXPECT_TRUE(is_window(window.handle()));
    // Loaded first, so that the zero mode below comes from the release and not from texts that
    // were never loaded.
    texts_.load(ui_mode_desktop);
    destroy_window(window.handle());
    EXPECT_EQ(texts_.mode, 0);  // released with the window
}

TEST_F(InstructionWindows, DesktopCardSizeAndMeasurement) {
    instruction_window window(texts_, scale_);
    ASSERT_TRUE(window.create(owner_, {0, 0, 1920, 1040}));
    ASSERT_TRUE(window.prepare(ui_mode_desktop));
    EXPECT_EQ(window.card_size(), (size{573, 400}));
    rect wr;
    get_window_rect(window.handle(), wr);
    EXPECT_EQ(wr, (rect{0, 0, 1920, 1040}));  // centred on the owner, kept on the work area
    // The card grows to the widest line (the network hint while no name is
    // known), never narrower than the image, and 20 pixels taller each time.
    texts_.set_network_name("Home", 4);
    texts_.set_receiver_name(u"Room", 4);
    // The height builds on the last size, not on the image: 400 after prepare, 420 here and 440
    // after the next call. A repeated measure therefore changes the card even when the texts are
    // the same.
    ASSERT_TRUE(window.measure());
    size short_texts = window.card_size();
    EXPECT_GE(short_texts.cx, 573);
    EXPECT_EQ(short_texts.cy, 420);
    std::u16string long_name = u"A very long receiver name that does not fit on the card";
    texts_.set_receiver_name(long_name.c_str(), long_name.size());
    ASSERT_TRUE(window.measure());
    EXPECT_GT(window.card_size().cx, short_texts.cx);
    EXPECT_EQ(window.card_size().cy, 440);
    window.prepare(ui_mode_room);
    EXPECT_EQ(window.card_size(), (size{1040, 720}));
    // Measuring is for the desktop card; in room mode it reports false.
    EXPECT_FALSE(window.measure());
}

// Alpha is masked off, so only the colour counts, and a pixel softened at a glyph's edge is not
// black enough. The area is clipped to the surface, and one lying wholly outside gives 0.
int count_pure_black(const surface& s, const rect& area) {
    int n = 0;
    for (int y = std::max(area.top, 0); y < std::min(area.bottom, s.height()); ++y)
        for (int x = std::max(area.left, 0); x < std::min(area.right, s.width()); ++x) n += (s.pixel(x, y) & 0xffffff) == 0;
    return n;
}

TEST_F(InstructionWindows, DesktopCardShowsTheNetworkHintWhenNoNameIsKnown) {
    instruction_window window(texts_, scale_);
    ASSERT_TRUE(window.create(owner_, {0, 0, 1000, 600}));
    window.prepare(ui_mode_desktop);
    window.show(true);
    pump();
    ASSERT_TRUE(is_window_visible(window.handle()));
    surface pixels;
    ASSERT_TRUE(read_window_pixels(window.handle(), pixels));
    EXPECT_EQ(pixels.pixel(7, 300) & 0xffffff, 0xf4f4f4u);  // the frame
    EXPECT_EQ(pixels.pixel(20, 300), 0xffffffffu);           // white card
    // Text positions count from the corner of a 573 x 400 card centred in the 1000 x 600 window. X
    // is 213 and Y is 100, so the band below starts at x 343 and spans y 259 to 292.
    const int X = (1000 - 573) / 2, Y = (600 - 400) / 2;
    // Only values are drawn in pure black: the hint sits on the first step's line.
    rect network_band{X + 130, Y + 149 + 10, 1000, Y + 149 + 10 + 34};
    EXPECT_GT(count_pure_black(pixels, network_band), 50);
    EXPECT_EQ(count_pure_black(pixels, {0, 0, 1000, Y + 140}), 0);  // title and frame are not black

    texts_.set_network_name("HomeNet", 7);
    // Only the texts object was changed, so the window has to be told to repaint before its pixels
    // are read again.
    invalidate_rect(window.handle(), nullptr, false);
    pump();
    surface named;
    read_window_pixels(window.handle(), named);
    // The name is drawn in black too, so the band does not become empty; a short name just leaves
    // fewer black pixels than the long hint.
    EXPECT_LT(count_pure_black(named, network_band), count_pure_black(pixels, network_band));
    window.show(false);
    pump();
    EXPECT_FALSE(is_window_visible(window.handle()));
}

TEST_F(InstructionWindows, RoomCardShortensLongValuesWithAnEllipsis) {
    auto f = card_font(34, true);
    ASSERT_TRUE(f);
    std::u16string name = u"Conference room on the seventh floor next to the lifts";
    // The text starts at 400 and may reach 1000, which leaves 600 pixels for the characters that
    // are kept. The dots are added after the cut and not counted, so they may run past the limit.
    std::u16string shown = fit_with_ellipsis(*f, name, 400, 1000);
    ASSERT_GT(shown.size(), 3u);
    EXPECT_EQ(shown.substr(shown.size() - 3), u"...");
    EXPECT_LE(400 + f->measure(shown.substr(0, shown.size() - 3)).cx, 1000);
    std::u16string kept = shown.substr(0, shown.size() - 3);
    // Shows that the cut is as late as possible: the kept part fits, and with the next character
    // of the name it would not.
    EXPECT_GT(400 + f->measure(name.substr(0, kept.size() + 1)).cx, 1000);  // one more character would pass
    EXPECT_EQ(fit_with_ellipsis(*f, u"Room", 400, 1000), u"Room");

    texts_.load(ui_mode_room);
    texts_.set_receiver_name(name.c_str(), name.size());
    surface card = draw_room_card({1040, 720}, texts_);
    EXPECT_EQ(card.width(), 1040);
    EXPECT_EQ(card.pixel(5, 5), 0xffddddddu);  // the card image
    EXPECT_GT(count_pure_black(card, {176, 406, 1000, 450}), 50);  // the receiver name
    // Past the card width - 40 only the ellipsis may reach.
    EXPECT_EQ(count_pure_black(card, {1000 + f->measure(u"...").cx + 2, 406, 1040, 450}), 0);
}

TEST_F(InstructionWindows, PasswordWindowShowsPlacedAndHidesAfterFifteenSeconds) {
    compat::manual_clock clock(100000);
    // The timer is tested on this clock, so it is in place before the window exists. Locals go in
    // reverse order: the window first, then this source, then the clock it refers to.
    compat::scoped_clock_source use(clock);
    password_window window(texts_);
    ASSERT_TRUE(window.create(owner_));
    texts_.load(ui_mode_room);
    texts_.set_password("4711", 4);
    // The first two areas are too small and the third call passes false. The 800 x 200 area is
    // refused although a 496 x 176 card would fit in it, so the limit is not the bare card size.
    EXPECT_FALSE(window.show(true, {0, 0, 200, 800}));
    EXPECT_FALSE(window.show(true, {0, 0, 800, 200}));
    EXPECT_FALSE(window.show(false, {0, 0, 800, 600}));
    ASSERT_TRUE(window.show(true, {100, 100, 800, 600}));
    pump();
    EXPECT_TRUE(is_window_visible(window.handle()));
    EXPECT_FALSE(window.show(true, {100, 100, 800, 600}));  // already visible
    rect wr;
    get_window_rect(window.handle(), wr);
    // The window is centred on the 1920-pixel screen width, not on the area passed to show: left
    // 712, right 1208, and from 60 down to 60 + 176 = 236.
    EXPECT_EQ(wr, (rect{(1920 - 496) / 2, 60, (1920 - 496) / 2 + 496, 236}));
    surface pixels;
    read_window_pixels(window.handle(), pixels);
    EXPECT_EQ(pixels.pixel(2, 2), 0xc0b5b5b5u);  // the image, premultiplied (240 x 192 / 255)
    EXPECT_GT(count_pure_black(pixels, {63, 20, 496, 176}), 100);  // the password

    // One millisecond short of the limit the window must still be there, and the next one hides
    // it. Each step is pumped, since the timer takes effect through the message queue.
    clock.advance_ms(14999);
    pump();
    EXPECT_TRUE(is_window_visible(window.handle()));
    clock.advance_ms(1);
    pump();
    EXPECT_FALSE(is_window_visible(window.handle()));
    // Hiding a window that is already hidden still reports success.
    EXPECT_TRUE(window.hide());
}

TEST_F(InstructionWindows, DraggingMovesTheWindowWithThePointer) {
    instruction_window window(texts_, scale_);
    ASSERT_TRUE(window.create(owner_, {50, 60, 400, 300}));
    send_message(window.handle(), WM_LBUTTONDOWN, MK_LBUTTON, make_lparam(10, 10));
    // Capture keeps the mouse messages coming to this window when a quick drag takes the pointer
    // outside it.
    EXPECT_EQ(get_capture(), window.handle());
    send_message(window.handle(), WM_MOUSEMOVE, MK_LBUTTON, make_lparam(30, 15));
    rect wr;
    get_window_rect(window.handle(), wr);
    // The pointer went from (10, 10) to (30, 15), so both corners move by 20 and 5: (50, 60)
    // becomes (70, 65) and (400, 300) becomes (420, 305). The size stays 350 x 240.
    EXPECT_EQ(wr, (rect{70, 65, 420, 305}));
    send_message(window.handle(), WM_LBUTTONUP, 0, make_lparam(30, 15));
    EXPECT_EQ(get_capture(), nullptr);
    // With the button up and the capture released, a move far from the grab point must leave the
    // window where it is.
    send_message(window.handle(), WM_MOUSEMOVE, 0, make_lparam(90, 90));
    get_window_rect(window.handle(), wr);
    EXPECT_EQ(wr, (rect{70, 65, 420, 305}));
}

}  // namespace
