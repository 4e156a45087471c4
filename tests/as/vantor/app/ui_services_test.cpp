// The host's user-interface services: strings, images, DPI scaling, the UI
// font and the system queries.
#include <gtest/gtest.h>

#include "tp/h/net_adaptors.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "as/vantor/app/dpi_scale.h"
#include "as/vantor/app/system_queries.h"
#include "as/vantor/app/ui_font.h"
#include "as/vantor/app/ui_images.h"
#include "as/vantor/app/ui_resources.h"
#include "compat/paths/paths.h"
#include "compat/text/utf16.h"
#include "compat/window/display.h"
#include "compat/window/image.h"
#include "compat/window/power.h"
#include "compat/window/backend.h"
#include "compat/window/window_registry.h"
#include "compat/window/window_pos.h"

using namespace compat::win;

namespace {

// A private folder for one test, removed afterwards.
class temp_folder {
public:
    // mkdtemp writes the chosen name over the six X's in place, so it gets the string's own
    // writable buffer. When it fails the path stays empty, which a test can check before using the
    // folder.
    temp_folder() {
        std::string pattern = ::testing::TempDir() + "ui_services_XXXXXX";
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~temp_folder() {
        std::error_code ignored;
        // An empty path means no folder was made, so there is nothing to remove. The error code
        // overload keeps a failed removal from throwing out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Loads one string and checks that the returned count equals the length up to the terminator, so
// the count excludes the terminator. The buffer starts full of '#', so a zero found in it was
// written by the call and not left there by the set-up.
std::u16string load(uint32_t id, int capacity = 512) {
    std::vector<char16_t> buffer(static_cast<size_t>(capacity) + 1, u'#');
    int n = load_resource_string(id, buffer.data(), capacity);
    std::u16string text(buffer.data());
    EXPECT_EQ(static_cast<size_t>(n), text.size());
    return text;
}

TEST(UiStrings, ProgramTableAnswersWithoutTheResourceLibrary) {
    EXPECT_FALSE(ui_resources::instance()->library_loaded());
    EXPECT_EQ(load(63007), u"Please connect to the same network as this PC.");
    EXPECT_EQ(load(63015), u"Share iPhone/iPad/Mac Screen");
    EXPECT_EQ(load(128), u"vantor");
    EXPECT_EQ(load(63011), u"OOPS\u2026");
    EXPECT_EQ(load(63006), u"dOvova/dOde Duzur failed due to rendering. Stop share and try again.");
    // Seven units hold the six letters of "Screen" and the terminator: the capacity counts the
    // terminator.
    EXPECT_EQ(load(63008, 7), u"Screen");  // cut at the capacity, terminated
    EXPECT_EQ(load(4242), u"");
    // With room for one unit only the terminator fits, so the count is 0 and the '#' must have
    // been overwritten.
    char16_t one[1] = {u'#'};
    EXPECT_EQ(get_ui_string(63008, one, 1), 0);
    EXPECT_EQ(one[0], 0);
}

// The language is asked for three times in one process and follows the file each time, so the
// answer must not be kept from an earlier call. Each temporary ofstream closes at the end of its
// statement, which puts the text on disk before the next query.
TEST(UiStrings, LanguageComesFromTheProductIniFile) {
    temp_folder home;
    ASSERT_FALSE(home.path().empty());
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards the old
    // pointer serves only to tell a variable that was set from one that was not.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    EXPECT_EQ(ui_resources::configured_language(), 1033u);  // no file
    ASSERT_EQ(compat::create_folder_chain(home.path() + "/KTXMeetings/data"), 0);
    const std::string ini = home.path() + "/KTXMeetings/data/Tarnweb.ini";
    // The right key under another section must not count, so the answer stays at the default 1033.
    std::ofstream(ini) << "[Other]\ncom.client.langid=2052\n";
    EXPECT_EQ(ui_resources::configured_language(), 1033u);
    // Opening the file again truncates it. The new text keeps the foreign 2052 ahead of the right
    // section and adds a comment line, an upper-case key and blanks around the value; 1036 comes
    // out only if all of these are handled.
    std::ofstream(ini) << "[Other]\ncom.client.langid=2052\n\n[FenwickChat]\n ; note\nCOM.CLIENT.LANGID = 1036 \n";
    EXPECT_EQ(ui_resources::configured_language(), 1036u);
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

// One picture is read back in three ways: as the file's raw bytes, as a bitmap with the colours as
// written, and as a DIB with the colours multiplied by alpha.
TEST(UiImages, PngResourcesLoadByIdInBothForms) {
    temp_folder res;
    set_png_resource_folder(res.path());
    surface icon(32, 32);
    // Alpha grows with x and blue with y, so a swapped axis or channel shows up. The largest value
    // is 31 * 8 = 248, which still fits a byte.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) icon.set_pixel(x, y, argb(static_cast<uint8_t>(x * 8), 200, 100, static_cast<uint8_t>(y * 8)));
    ASSERT_TRUE(write_png_file(icon, res.path() + "/206.png"));
    std::ofstream(res.path() + "/204.png") << "not a png at all";

    auto stream = load_png_stream(206);
    ASSERT_TRUE(stream.has_value());
    std::vector<uint8_t> file;
    ASSERT_TRUE(read_file(res.path() + "/206.png", file));
    EXPECT_EQ(*stream, file);

    auto bitmap = load_png_bitmap(206);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(*bitmap, icon);
    auto dib = load_png_dib(206);
    ASSERT_TRUE(dib);
    EXPECT_EQ(dib->width(), 32);
    // At (16, 3) alpha is 16 * 8 = 128 and blue is 3 * 8 = 24. Each colour is multiplied by
    // 128/255, and the added 127 rounds to the nearest: 200 becomes 100, 100 becomes 50 and 24
    // becomes 12.
    EXPECT_EQ(dib->pixel(16, 3), argb(128, (200 * 128 + 127) / 255, (100 * 128 + 127) / 255, (24 * 128 + 127) / 255));

    EXPECT_FALSE(load_png_dib(204));      // damaged
    EXPECT_FALSE(load_png_bitmap(205));   // missing
    EXPECT_FALSE(load_png_stream(201).has_value());
    // The resource folder setting outlives this test, so it must not go on naming the folder that
    // is about to be deleted.
    set_png_resource_folder("");
}

TEST(DpiScale, LengthsScaleAboveNinetySixDpi) {
    struct case_t {
        int n, num, den, expected;
    };
    // Halves round away from zero: 5 * 3 / 2 = 7.5 gives 8 and -7.5 gives -8. 1 * 120 / 96 = 1.25
    // goes down to 1, while 2.5 goes up to 3. A zero divisor gives -1 instead of a division fault.
    for (const case_t& c : std::vector<case_t>{{100, 144, 96, 150}, {5, 3, 2, 8}, {-5, 3, 2, -8}, {7, 1, 0, -1},
                                               {1, 120, 96, 1}, {2, 120, 96, 3}}) {
        EXPECT_EQ(mul_div(c.n, c.num, c.den), c.expected) << c.n << "*" << c.num << "/" << c.den;
    }
    display_model model;
    model.monitors.push_back({{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 144, "hi"});
    {
        scoped_display_model use(model);
        // Built while the 144 DPI model is in force, so lengths grow by 144 / 96 = 1.5: 100
        // becomes 150, and 5 becomes 7.5, rounded to 8.
        dpi_scale scale;
        EXPECT_EQ(scale.scale_x(100), 150);
        EXPECT_EQ(scale.scale_y(5), 8);
        EXPECT_TRUE(scale.is_high_dpi());
        point p{1, 1};
        EXPECT_FALSE(scale.logical_to_physical(p));
    }
    // Built after the scoped model has ended, so it works at 96 DPI: lengths stay as they are, and
    // the conversion refused above now succeeds without changing the rectangle.
    dpi_scale plain;
    EXPECT_EQ(plain.scale_x(100), 100);
    EXPECT_FALSE(plain.is_high_dpi());
    rect r{1, 2, 3, 4};
    EXPECT_TRUE(plain.logical_to_physical(r));
    EXPECT_EQ(r, (rect{1, 2, 3, 4}));
}

lresult plain_proc(hwnd w, uint32_t m, wparam wp, lparam lp) { return def_window_proc(w, m, wp, lp); }

// Window and client rectangles in physical coordinates: at 96 DPI the screen
// rectangles themselves; above it there is no conversion here, so false and
// the output untouched.
TEST(DpiScale, WindowAndClientRectanglesInPhysicalCoordinates) {
    select_backend(backend_choice::headless);
    window_class c;
    c.name = "DpiPlain";
    c.proc = plain_proc;
    register_class(c);
    hwnd popup = create_window(0, "DpiPlain", u"", WS_POPUP | WS_VISIBLE, 50, 60, 400, 300, nullptr, nullptr);
    hwnd child = create_window(0, "DpiPlain", u"", WS_CHILD | WS_VISIBLE, 10, 20, 100, 50, popup, nullptr);
    ASSERT_TRUE(popup && child);

    struct rect_case {
        const char* what;
        hwnd window;
        bool client;
        rect expected;
    };
    // Rectangles are left, top, right, bottom. The popup ends at 50 + 400 and 60 + 300. The
    // child's position counts from its parent's client area, so it starts at 50 + 10 and 60 + 20.
    // Neither window has a frame, so client and window rectangles agree.
    const rect_case cases[] = {
        {"popup window", popup, false, {50, 60, 450, 360}},
        {"popup client", popup, true, {50, 60, 450, 360}},
        {"child window", child, false, {60, 80, 160, 130}},
        {"child client", child, true, {60, 80, 160, 130}},
    };
    dpi_scale plain;
    for (const rect_case& k : cases) {
        SCOPED_TRACE(k.what);
        rect out{};
        ASSERT_TRUE(k.client ? plain.client_rect_physical(k.window, out) : plain.window_rect_physical(k.window, out));
        EXPECT_EQ(out, k.expected);
    }
    // One rectangle goes through all four refused calls, two with a null window and two above 96
    // DPI, and is compared once at the end.
    rect untouched{1, 2, 3, 4};
    EXPECT_FALSE(plain.window_rect_physical(nullptr, untouched));
    EXPECT_FALSE(plain.client_rect_physical(nullptr, untouched));

    display_model model;
    model.monitors.push_back({{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 144, "hi"});
    {
        scoped_display_model use(model);
        dpi_scale high;
        EXPECT_FALSE(high.window_rect_physical(popup, untouched));
        EXPECT_FALSE(high.client_rect_physical(child, untouched));
    }
    EXPECT_EQ(untouched, (rect{1, 2, 3, 4}));
    destroy_window(popup);
}

TEST(UiFont, FontFollowsHeightWeightAndSmoothing) {
    EXPECT_EQ(create_ui_font(nullptr, -30, true, true), nullptr);
    surface s(10, 10);
    dc d(s);
    auto bold = create_ui_font(&d, -30, true, true);
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->desc().weight, FW_BOLD);
    EXPECT_EQ(bold->desc().quality, ANTIALIASED_QUALITY);
    EXPECT_EQ(bold->desc().height, -30);
    // Both flags change together while the height stays, so the wider bold text below comes from
    // the weight and not from a different size.
    auto regular = create_ui_font(&d, -30, false, false);
    ASSERT_TRUE(regular);
    EXPECT_EQ(regular->desc().quality, DEFAULT_QUALITY);
    EXPECT_GT(bold->measure(u"Screen Mirroring").cx, regular->measure(u"Screen Mirroring").cx);
}

TEST(SystemQueries, DisplaySizesComeFromTheDisplayModel) {
    display_model model;
    model.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "a"});
    // The second monitor spans 4480 - 1920 = 2560 by 1440. The screen size is still that of the
    // first monitor, while the largest mode is found on the second.
    model.monitors.push_back({{1920, 0, 4480, 1440}, {1920, 0, 4480, 1400}, 96, "b"});
    scoped_display_model use(model);
    int w = 0, h = 0;
    get_screen_size(w, h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    get_largest_display_mode(w, h);
    EXPECT_EQ(w, 2560);
    EXPECT_EQ(h, 1440);
}

// Each step takes away one more choice: first both roots are usable, then only the temporary one,
// then neither.
TEST(SystemQueries, CacheFolderPrefersApplicationDataThenTemp) {
    temp_folder base;
    char16_t out[260];
    std::string data = base.path() + "/data";
    std::string temp = base.path() + "/temp";
    set_cache_folder_roots(data.c_str(), temp.c_str());
    ASSERT_TRUE(get_cache_folder(out, 260));
    EXPECT_EQ(compat::utf16_to_utf8(out), data + "/tarn/data/vncache/");
    struct stat st;
    EXPECT_EQ(::stat((data + "/tarn/data/vncache/vntest.tmp").c_str(), &st), -1);  // the probe is gone

    // The 230 letters and the 19 characters of "/tarn/data/vncache/" already make 249 before the
    // base folder's own name, so the full path cannot fit in 260 units and the temporary root is
    // used. That root gets only "/vncache/" appended.
    std::string long_data = base.path() + "/" + std::string(230, 'd');
    set_cache_folder_roots(long_data.c_str(), temp.c_str());
    ASSERT_TRUE(get_cache_folder(out, 260));
    EXPECT_EQ(compat::utf16_to_utf8(out), temp + "/vncache/");

    // No folder can be made below a plain file, and here it stands for both roots. The call must
    // then fail and leave the caller's buffer as it was.
    std::string blocked = base.path() + "/blocked";
    std::ofstream(blocked) << "a file where a folder should be";
    set_cache_folder_roots(blocked.c_str(), blocked.c_str());
    char16_t untouched[260] = {u'x', 0};
    EXPECT_FALSE(get_cache_folder(untouched, 260));
    EXPECT_EQ(untouched[0], u'x');
    set_cache_folder_roots(nullptr, nullptr);
}

TEST(SystemQueries, SmallQueries) {
    // The counter belongs to the whole process and may already have moved, so only the difference
    // is checked.
    uint64_t before = idle_resets();
    wake_display();
    EXPECT_EQ(idle_resets(), before + 1);
    keep_awake(true);
    EXPECT_EQ(execution_state(), ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);
    keep_awake(false);
    // ES_CONTINUOUS alone drops the display and system requests made by the call before.
    EXPECT_EQ(execution_state(), ES_CONTINUOUS);
    EXPECT_EQ(std::u16string(get_brand_word()), u"KTX");
    char ssid[33] = "unchanged";
    kpl::set_wifi_override("", -1);  // not connected
    EXPECT_FALSE(get_wifi_ssid(ssid, sizeof ssid));
    EXPECT_STREQ(ssid, "unchanged");
    kpl::set_wifi_override("Living Room Net", 80);
    // The name has only 15 characters and would fit, so the refusal depends on the size of the
    // buffer and not on the current name.
    EXPECT_FALSE(get_wifi_ssid(ssid, 32));  // the buffer must hold 32 bytes and the terminator
    ASSERT_TRUE(get_wifi_ssid(ssid, sizeof ssid));
    EXPECT_STREQ(ssid, "Living Room Net");
    kpl::set_wifi_override(nullptr, 0);
    char16_t path[260];
    ASSERT_TRUE(get_module_relative_path(u"tnWinRes", path, 260));
    std::string p = compat::utf16_to_utf8(path);
    EXPECT_EQ(p, program_folder() + "/tnWinRes");
    EXPECT_FALSE(get_module_relative_path(u"", path, 260));
    char16_t user[64];
    EXPECT_TRUE(get_user_name(user, 64));
    // The user name depends on the machine, so the test asks only that it is not empty.
    EXPECT_GT(std::u16string(user).size(), 0u);
}

}  // namespace
