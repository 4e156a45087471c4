// The utility library's functions that the host's flows do not call: each
// export shape, file access and version side files, version comparison,
// aligned blocks, rectangles and regions, and the window helpers.
#include "as/vantor/app/kqr_system_extras.h"
#include "as/vantor/app/kqr_system_utils.h"

#include "compat/window/backend.h"
#include "tests/support/python.h"
#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The path of the helper module comes from the build as a macro. The module exports the kqr_two to
// kqr_five functions called below.
const char* const k_module = KQR_EXPORTS_MODULE;

TEST(KqrCallExport, EachShapeReachesItsExport) {
    uint32_t out = 0;
    int32_t r32 = 0;
    // The argument list picks the overload. The bool says whether the export was reached, while
    // the export's own result lands in the reference parameter: here 2, with 21 doubled to 42 in
    // out.
    ASSERT_TRUE(kqr_call_export(k_module, "kqr_two", 21, &out, r32));
    EXPECT_EQ(r32, 2);
    EXPECT_EQ(out, 42u);
    ASSERT_TRUE(kqr_call_export(k_module, "kqr_three", 6, &out, 7, r32));
    EXPECT_EQ(r32, 3);
    EXPECT_EQ(out, 42u);

    char image[16] = {};
    // Too small on purpose. The call still answers true because the export ran; the export reports
    // the failure through r8 and puts the needed size in length: five letters of "image" plus the
    // terminator make 6.
    uint32_t length = 2;
    // Starts at 9, a value the export does not return here, so the 0 below must have been written
    // by the call.
    uint8_t r8 = 9;
    ASSERT_TRUE(kqr_call_export(k_module, "kqr_four", nullptr, &length, image, nullptr, r8));
    EXPECT_EQ(r8, 0);
    EXPECT_EQ(length, 6u);  // what it needs
    length = sizeof image;
    ASSERT_TRUE(kqr_call_export(k_module, "kqr_four", nullptr, &length, image, nullptr, r8));
    EXPECT_EQ(r8, 1);
    EXPECT_STREQ(image, "image");

    // The fifth shape leaves the module loaded: what it handed out stays valid.
    const char* text = nullptr;
    void* module = nullptr;
    ASSERT_TRUE(kqr_call_export(k_module, "kqr_five", nullptr, 40, 2, &text, nullptr, r32, module));
    // 40 + 2, which shows that both numbers arrived in their places.
    EXPECT_EQ(r32, 42);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(text, "kept while loaded");
    // The caller owns the module handle from this shape and must release it. text points into the
    // module, so it may not be read after this line.
    kqr_free_module(module);
}

TEST(KqrCallExport, MissingOrBadNamesAnswerFalse) {
    uint32_t out = 7;
    int32_t r32 = -5;
    // A non-null start value makes the check below meaningful: a failed call has to set the handle
    // to null, so that a caller does not free a stale one.
    void* module = reinterpret_cast<void*>(1);
    EXPECT_FALSE(kqr_call_export(k_module, "no_such_export", 1, &out, r32));
    EXPECT_FALSE(kqr_call_export(k_module, "no_such_export", 1, &out, 2, r32));
    EXPECT_FALSE(kqr_call_export(k_module, "no_such_export", nullptr, 1, 2, nullptr, nullptr, r32, module));
    EXPECT_EQ(module, nullptr);
    EXPECT_FALSE(kqr_call_export("/nonexistent/libnothing.so", "kqr_three", 1, &out, 2, r32));
    EXPECT_FALSE(kqr_call_export(k_module, "", 1, &out, 2, r32));
    // A name of 5000 characters gets the same plain false as an empty or missing one.
    EXPECT_FALSE(kqr_call_export(k_module, std::string(5000, 'x').c_str(), 1, &out, 2, r32));
    EXPECT_FALSE(kqr_call_export(nullptr, "kqr_three", 1, &out, 2, r32));
    // Unlike the module handle, out and r32 keep their start values through the failed calls.
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(r32, -5);
}

// A scratch folder that lives as long as the object. The destructor removes it with its contents,
// so paths returned by file() are valid only while the object exists.
struct temp_dir {
    temp_dir() {
        // This has to be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/vantor-kqr-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string file(const std::string& name, const std::string& content) const {
        std::string p = path + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // content is on disk before the path is returned. An existing file is truncated.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path;
};

TEST(KqrFiles, AccessModesOfFilesAndFolders) {
    temp_dir d;
    const std::string rw = d.file("rw", "x");
    const std::string ro = d.file("ro", "x");
    ::chmod(ro.c_str(), 0400);
    struct row {
        std::string path;
        int mode;
        bool ok;
    };
    // Mode 0 asks for existence, 4 for reading, 2 for writing and 6 for both. Mode 7 passes on a
    // file without execute permission, so bit 1 does not ask for that right. Root is not held back
    // by permission bits, hence the geteuid tests in the read-only rows. A folder can be read but
    // does not count as writable.
    const row rows[] = {
        {rw, 0, true}, {rw, 2, true}, {rw, 4, true}, {rw, 6, true}, {rw, 7, true},
        {ro, 0, true}, {ro, 4, true}, {ro, 2, ::geteuid() == 0}, {ro, 6, ::geteuid() == 0},
        {d.path, 0, true}, {d.path, 4, true}, {d.path, 2, false},
        {d.path + "/missing", 0, false}, {d.path + "/missing", 4, false}, {"", 0, false},
    };
    for (const row& r : rows) EXPECT_EQ(kqr_file_access(r.path.c_str(), r.mode), r.ok) << r.path << " " << r.mode;
    EXPECT_FALSE(fs::exists(d.path + "/missing"));  // never created
    EXPECT_FALSE(kqr_file_access(nullptr, 0));
}

TEST(KqrFiles, VersionsComeFromTheSideFile) {
    temp_dir d;
    // The literal is split because in "\x7fELF" the E would be taken as one more hex digit.
    const std::string prog = d.file("prog", "\x7f" "ELF");
    // The side file is the program's path with ".version" added. It mixes CRLF and LF endings to
    // show that both are accepted and that no stray carriage return ends up in a value.
    d.file("prog.version", "FileVersion=1.2.3.45\r\nFileDescription=Vantor host\nOriginalVer=7.1\n");
    uint16_t v[4] = {};
    ASSERT_TRUE(kqr_file_version(prog.c_str(), v));
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[3], 45);
    std::string text;
    ASSERT_TRUE(kqr_file_version_text(prog.c_str(), text));
    // The text form pads the last part to four digits, so 45 becomes 0045, while the other parts
    // stay as they are.
    EXPECT_EQ(text, "1.2.3.0045");
    ASSERT_TRUE(kqr_file_version_info(prog.c_str(), "FileDescription", text));
    EXPECT_EQ(text, "Vantor host");
    ASSERT_TRUE(kqr_file_version_info(prog.c_str(), "OriginalVer", text));
    EXPECT_EQ(text, "7.1");
    EXPECT_FALSE(kqr_file_version_info(prog.c_str(), "ProductName", text));

    struct bad {
        const char* content;
    };
    // In order: only three parts, a letter after the last number, a part above the 65535 a
    // uint16_t can hold, and no FileVersion line.
    const bad rows[] = {{"FileVersion=1.2.3\n"}, {"FileVersion=1.2.3.4x\n"}, {"FileVersion=1.2.3.70000\n"},
                        {"Description=x\n"}};
    for (const bad& b : rows) {
        // The program file exists for each row, so a refusal can only come from the content of the
        // side file.
        const std::string p = d.file("other", "");
        d.file("other.version", b.content);
        EXPECT_FALSE(kqr_file_version(p.c_str(), v)) << b.content;
    }
    const std::string p = d.file("long", "");
    // A value of 300 characters makes the call fail; it is not handed back cut short.
    d.file("long.version", "FileDescription=" + std::string(300, 'd') + "\n");
    EXPECT_FALSE(kqr_file_version_info(p.c_str(), "FileDescription", text));
    EXPECT_FALSE(kqr_file_version((d.path + "/none").c_str(), v));
}

TEST(KqrVersions, CompareNumberByNumber) {
    struct row {
        const char* a;
        const char* b;
        int result;
    };
    const row rows[] = {
        {"1.2.3", "1.2.3", 0},   {"1.2.10", "1.2.9", 1}, {"1.2", "1.2.0.0", 0}, {"1.2", "1.2.0.1", -1},
        {"5.0", "10.0", -1},     {"", "0", 0},           {"2", "1.99", 1},      {"1.2beta", "1.2", 0},
        {"999999999999.1", "999999999.2", -1},  // at most nine digits of a part count
    };
    for (const row& r : rows) {
        EXPECT_EQ(kqr_compare_versions(r.a, r.b), r.result) << r.a << " vs " << r.b;
        // Swapping the arguments must flip the sign, so each row tests both directions.
        EXPECT_EQ(kqr_compare_versions(r.b, r.a), -r.result) << r.b << " vs " << r.a;
    }
}

TEST(KqrMemory, AlignedBlocksAre64ByteAlignedAndWhole) {
    // The sizes sit around the 64-byte alignment. Size 0 must still give a real block that can be
    // freed.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
        auto* p = static_cast<unsigned char*>(kqr_aligned_alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i);  // the sanitizer checks bounds
        kqr_aligned_free(p);
    }
    // Adding room for alignment to a size this close to the maximum would wrap round to a small
    // number. The request has to fail rather than return a block that is too short.
    EXPECT_EQ(kqr_aligned_alloc(static_cast<std::size_t>(-1) - 10), nullptr);
    kqr_aligned_free(nullptr);
}

TEST(KqrGeometry, RectanglesRegionsAndScale) {
    const kqr_rect_t r = kqr_rect_from_xywh(10, 20, 300, 200);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.bottom, 220);
    int32_t x, y, w, h;
    kqr_xywh_from_rect(r, x, y, w, h);
    EXPECT_EQ(std::vector<int32_t>({x, y, w, h}), std::vector<int32_t>({10, 20, 300, 200}));

    // The third rectangle has no width and must add nothing; otherwise the box below would reach
    // out to 100 instead of stopping at 15.
    const kqr_rect_t rects[] = {kqr_rect_from_xywh(0, 0, 10, 10), kqr_rect_from_xywh(5, 5, 10, 10),
                                kqr_rect_from_xywh(100, 100, 0, 5)};
    const compat::win::region g = kqr_region_from_rects(rects, 3);
    EXPECT_EQ(g.box(), (compat::win::rect{0, 0, 15, 15}));
    EXPECT_TRUE(g.contains({12, 12}));
    // This point lies inside the bounding box but in neither rectangle, so the test must use the
    // real shape and not the box.
    EXPECT_FALSE(g.contains({12, 2}));
    // A null array gives an empty region even when the count says 3.
    EXPECT_TRUE(kqr_region_from_rects(nullptr, 3).empty());

    // The larger of the two ratios wins. Here both are 1.5; on the next line the widths give 1 and
    // the heights 3, so the result is 3.
    EXPECT_DOUBLE_EQ(kqr_fit_scale(1920, 1080, 1280, 720), 1.5);
    EXPECT_DOUBLE_EQ(kqr_fit_scale(100, 300, 100, 100), 3.0);
    EXPECT_DOUBLE_EQ(kqr_fit_scale(100, 300, 50, 0), 2.0);  // a zero divisor's ratio is 0
}

compat::win::lresult plain_proc(compat::win::hwnd w, uint32_t m, compat::win::wparam wp, compat::win::lparam lp) {
    return compat::win::def_window_proc(w, m, wp, lp);
}

TEST(KqrWindows, ActivationFrameBoundsAndMagnifierKinds) {
    using namespace compat::win;
    // The headless backend lets the test run without a display. It is chosen before the classes
    // and windows are made.
    select_backend(backend_choice::headless);
    for (const char* cls : {"KqrPlain", "Screen Magnifier Lens Window"}) {
        window_class c;
        c.name = cls;
        c.proc = plain_proc;
        register_class(c);
    }
    hwnd owner = create_window(0, "KqrPlain", u"", WS_POPUP | WS_VISIBLE, 50, 60, 400, 300, nullptr, nullptr);
    hwnd popup = create_window(0, "KqrPlain", u"", WS_POPUP | WS_VISIBLE, 70, 80, 100, 50, owner, nullptr);
    ASSERT_TRUE(owner && popup);
    // The root of an owned popup is found through its owner, which is why activating the popup
    // below acts on the owner.
    EXPECT_EQ(kqr_root_window(popup), owner);
    // Minimised first, so that the activation has something to undo: it must restore the owner and
    // bring it to the foreground, although it was asked for the popup.
    show_window(owner, SW_MINIMIZE);
    ASSERT_TRUE(is_iconic(owner));
    EXPECT_TRUE(kqr_activate_window(popup));
    EXPECT_FALSE(is_iconic(owner));
    EXPECT_EQ(get_foreground_window(), owner);
    EXPECT_FALSE(kqr_activate_window(nullptr));

    kqr_rect_t bounds;
    ASSERT_TRUE(kqr_dwm_frame_bounds(popup, bounds));
    rect wr;
    ASSERT_TRUE(get_window_rect(popup, wr));
    // The frame bounds are the plain window rectangle, with no extra margin added or removed.
    EXPECT_EQ((rect{bounds.left, bounds.top, bounds.right, bounds.bottom}), wr);
    EXPECT_FALSE(kqr_dwm_frame_bounds(nullptr, bounds));

    // A magnifier's class in a process that is not the magnifier: 0.
    hwnd lens = create_window(0, "Screen Magnifier Lens Window", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    EXPECT_EQ(kqr_magnifier_window_kind(lens), 0);
    EXPECT_EQ(kqr_magnifier_window_kind(owner), 0);
    destroy_window(lens);
    destroy_window(owner);
}

TEST(KqrSystem, AnswersOfTheSystemAndItsProcesses) {
    EXPECT_FALSE(kqr_is_server_os());
    EXPECT_EQ(kqr_windows_release_id(), 0u);
    EXPECT_FALSE(kqr_release_after_1802());
    // Process id 0 stands for the calling process here, so this and the next line agree.
    // kqr_process_image_path does not share that rule: it answers 0 with an empty path.
    EXPECT_EQ(kqr_parent_process_id(0), static_cast<uint32_t>(::getppid()));
    EXPECT_EQ(kqr_parent_process_id(static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::getppid()));
    EXPECT_EQ(kqr_process_image_path(static_cast<uint32_t>(::getpid())), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(kqr_process_image_path(0), "");
    EXPECT_EQ(kqr_os_version_code(), kqr_os_code_current);
    EXPECT_EQ(kqr_window_process_id(nullptr), 0u);
    EXPECT_EQ(kqr_window_process_image_path(nullptr), "");
    EXPECT_FALSE(kqr_taskbar_autohide());
    EXPECT_FALSE(kqr_terminate_processes("", -1));
}

}  // namespace

namespace {

// Linux takes the row of a current supported system; the name comes from
// os-release and the kernel release, cut to the caller's buffer.
TEST(KqrSystem, OperatingSystemCodeAndName) {
    struct row {
        const char* sysname;
        const char* release;
        const char* machine;
        const char* os_release;
        uint32_t code;
        const char* text;
    };
    // PRETTY_NAME is preferred, then NAME, then the bare word Linux. Double quotes, single quotes
    // and no quotes are accepted, and PRETTY_NAME_EXTRA must not be taken for PRETTY_NAME. The bit
    // count follows the machine name, so armv7l gives 32. A system other than Linux gives code 0
    // and no text.
    const row rows[] = {
        {"Linux", "6.1.0-18-amd64", "x86_64", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         100, "Debian GNU/Linux 12 (bookworm) (build 6.1.0-18-amd64), 64-bit"},
        {"Linux", "5.10.0", "armv7l", "NAME='Raspbian'\nPRETTY_NAME_EXTRA=x\n", 100, "Raspbian (build 5.10.0), 32-bit"},
        {"Linux", "6.6.1", "aarch64", "PRETTY_NAME=Plain\n", 100, "Plain (build 6.6.1), 64-bit"},
        {"Linux", "6.6.1", "x86_64", "", 100, "Linux (build 6.6.1), 64-bit"},
        {"FreeBSD", "14.0-RELEASE", "amd64", "PRETTY_NAME=\"FreeBSD 14\"\n", 0, ""},
        {"", "", "", "", 0, ""},
    };
    for (const row& r : rows) {
        // Filled beforehand so that the rows with code 0 prove the text is cleared and not just
        // left alone.
        std::string text = "old";
        EXPECT_EQ(kqr_os_code_and_name(r.sysname, r.release, r.machine, r.os_release, text), r.code) << r.sysname;
        EXPECT_EQ(text, r.text) << r.sysname;
    }

    // This machine, against Python's reading of uname and os-release.
    const auto py = test_support::run_python(R"(
import platform
try:
    release = platform.freedesktop_os_release()
    name = release.get("PRETTY_NAME") or release.get("NAME", "")
except OSError:
    name = ""
print((name or "Linux") + " (build " + platform.release() + "), " + ("64" if "64" in platform.machine() else "32") + "-bit")
)");
    ASSERT_EQ(py.status, 0) << py.err;
    char text[256];
    EXPECT_EQ(kqr_os_name_and_version(text, sizeof text), kqr_os_code_current);
    // Python's print ends its line with a newline, which the function does not add.
    EXPECT_EQ(std::string(text) + "\n", py.out);
    // The code can be had without the name: a null buffer of size 0 is accepted.
    EXPECT_EQ(kqr_os_name_and_version(nullptr, 0), kqr_os_code_current);
    // Five bytes hold four characters and the terminator, so the first four characters of the full
    // name are expected.
    char small[5] = "xxxx";
    EXPECT_EQ(kqr_os_name_and_version(small, sizeof small), kqr_os_code_current);
    EXPECT_EQ(std::string(small), py.out.substr(0, 4));
    // With room for one byte, only the terminator fits, and it must still be written.
    char none[1] = {'x'};
    kqr_os_name_and_version(none, 1);
    EXPECT_EQ(none[0], '\0');
}

TEST(KqrWindows, StyleAndClassTests) {
    using namespace compat::win;
    select_backend(backend_choice::headless);
    for (const char* cls : {"KqrPlain2", "#32768", "Shell_SecondaryTrayWnd"}) {
        window_class c;
        c.name = cls;
        c.proc = plain_proc;
        register_class(c);
    }
    hwnd popup = create_window(WS_EX_LAYERED, "KqrPlain2", u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, 80, nullptr, nullptr);
    hwnd child = create_window(WS_EX_TRANSPARENT, "KqrPlain2", u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, popup, nullptr);
    // Made without WS_VISIBLE, so this window also serves as the hidden case in the table.
    hwnd menu = create_window(0, "#32768", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    // Created with a lower-case spelling of the class registered above, so class names match
    // without regard to case. Its zero size serves the empty case in the table.
    hwnd tray = create_window(0, "shell_secondarytraywnd", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr);
    // The drop-shadow test reads the class style: bit 16 alone counts.
    window_class shadowed;
    shadowed.name = "KqrShadowed";
    shadowed.style = 1u << 16;
    shadowed.proc = plain_proc;
    register_class(shadowed);
    window_class near_bits;
    near_bits.name = "KqrNearBits";
    // Sets the bits on both sides of bit 16, so a test with too wide or shifted a mask would
    // wrongly report a shadow.
    near_bits.style = (1u << 15) | (1u << 17) | CS_HREDRAW | CS_DBLCLKS;
    near_bits.proc = plain_proc;
    register_class(near_bits);
    hwnd shadow = create_window(0, "KqrShadowed", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    hwnd plain_shadow = create_window(0, "kqrnearbits", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr);
    struct row {
        const char* what;
        bool got, expected;
    };
    // The calls run while this array is being built, so the windows must already exist at this
    // point and are destroyed only after the checks.
    const row rows[] = {
        {"popup is popup", kqr_is_popup_window(popup), true},
        {"popup is child", kqr_is_child_window(popup), false},
        {"child is child", kqr_is_child_window(child), true},
        {"popup layered", kqr_is_layered_window(popup), true},
        {"child layered", kqr_is_layered_window(child), false},
        {"child transparent", kqr_is_transparent_window(child), true},
        {"menu", kqr_is_menu_window(menu), true},
        {"popup is menu", kqr_is_menu_window(popup), false},
        {"tray", kqr_is_taskbar_window(tray), true},
        {"one thread", kqr_same_window_thread(popup, menu), true},
        {"visible", kqr_window_visible_nonempty(popup), true},
        {"hidden", kqr_window_visible_nonempty(menu), false},
        {"empty tray", kqr_window_visible_nonempty(tray), false},
        {"no window", kqr_is_window(nullptr), false},
        {"null popup", kqr_is_popup_window(nullptr), false},
        {"not parked", kqr_minimised_parked(popup), false},
        {"drop shadow", kqr_has_drop_shadow(shadow), true},
        {"bits beside it", kqr_has_drop_shadow(plain_shadow), false},
        {"popup shadow", kqr_has_drop_shadow(popup), false},
        {"no window shadow", kqr_has_drop_shadow(nullptr), false},
    };
    for (const row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
    for (hwnd w : {plain_shadow, shadow, tray, menu, popup}) destroy_window(w);
}

TEST(KqrGeometry, RegionTests) {
    using compat::win::region;
    region a(compat::win::rect{0, 0, 100, 100});
    // Far outside at negative coordinates on both axes, which is what counts as parked, in
    // contrast to a region at the origin.
    region parked(compat::win::rect{-70000, -70000, -69000, -69000});
    EXPECT_TRUE(kqr_region_is_empty(region()));
    EXPECT_FALSE(kqr_region_is_empty(a));
    EXPECT_TRUE(kqr_region_is_parked(parked));
    EXPECT_FALSE(kqr_region_is_parked(a));
    // Overlap is enough: the rectangle runs from 90 to 110 and shares only the corner from 90 to
    // 100. The next one starts at 100, and since the right edge is exclusive it merely touches.
    EXPECT_TRUE(kqr_rect_in_region(a, kqr_rect_from_xywh(90, 90, 20, 20)));
    EXPECT_FALSE(kqr_rect_in_region(a, kqr_rect_from_xywh(100, 0, 5, 5)));
    EXPECT_TRUE(kqr_region_contains(a, region(compat::win::rect{10, 10, 20, 20})));
    // Containment needs the whole region inside; this one sticks out by 10 on the right.
    EXPECT_FALSE(kqr_region_contains(a, region(compat::win::rect{90, 90, 110, 100})));
    EXPECT_TRUE(kqr_strings_equal_nocase(u"Magnify.EXE", u"magnify.exe"));
    EXPECT_FALSE(kqr_strings_equal_nocase(u"abc", u"abd"));
    // Equal up to the end of the shorter string is not equal, so the lengths count too.
    EXPECT_FALSE(kqr_strings_equal_nocase(u"abc", u"abcd"));
}

TEST(KqrSystem, NoCompositorNoRemoteSessionAndSystemFiles) {
    // A start value other than 0 shows that a failed search clears the id.
    uint32_t pid = 7;
    EXPECT_FALSE(kqr_dwm_load());
    EXPECT_FALSE(kqr_dwm_composition_enabled());
    // Answers true although composition is reported as not enabled just above, so the two queries
    // are not interchangeable.
    EXPECT_TRUE(kqr_dwm_composition_active());
    EXPECT_TRUE(kqr_dwm_enable_composition(false));
    EXPECT_FALSE(kqr_is_vista_or_7_composited());
    EXPECT_FALSE(kqr_find_dwm_process(pid));
    EXPECT_EQ(pid, 0u);
    EXPECT_FALSE(kqr_is_remote_session());
    EXPECT_FALSE(kqr_is_virtual_desktop_session());
    EXPECT_EQ(kqr_input_desktop_name(), "Default");
    EXPECT_TRUE(kqr_system_file_exists("env"));
    // Only a plain file name is accepted: a name that steps through folders is refused even though
    // "env" itself is found.
    EXPECT_FALSE(kqr_system_file_exists("../bin/env"));
    EXPECT_FALSE(kqr_system_file_exists("no-such-program-here"));
    EXPECT_FALSE(kqr_system_file_exists(nullptr));
}

TEST(KqrDumps, BitmapsAreTopDown32BitBmpsAndDumpsNeedAFolder) {
    temp_dir d;
    // The bytes differ within each pixel and between pixels, so a swapped channel or a flipped row
    // would show in the output.
    const uint32_t pixels[6] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304, 0x05060708};
    const std::string path = d.path + "/x.bmp";
    ASSERT_TRUE(kqr_write_bmp(path.c_str(), pixels, 3, 2));
    const auto r = test_support::run_python(R"(
import struct, sys
b = open(sys.argv[1], "rb").read()
magic, size, _, off = struct.unpack_from("<2sIII", b, 0)
hsize, w, h, planes, bits, comp, image = struct.unpack_from("<IiiHHII", b, 14)
px = struct.unpack_from("<6I", b, off)
print(magic.decode(), size, off, hsize, w, h, planes, bits, comp, image, len(b), " ".join("%08x" % p for p in px))
)", {path});
    // The size of 78 is 14 bytes of file header, 40 of info header and 3 * 2 * 4 = 24 of pixels,
    // which start at 14 + 40 = 54. The negative height marks the rows as stored from the top down,
    // so the pixels appear in the order of the array.
    EXPECT_EQ(r.out, "BM 78 54 40 3 -2 1 32 0 24 78 11223344 55667788 99aabbcc ddeeff00 01020304 05060708\n");
    // A width of zero leaves nothing to write and is refused.
    EXPECT_FALSE(kqr_write_bmp(path.c_str(), pixels, 0, 2));
    EXPECT_FALSE(kqr_save_bitmap_dump("frame", pixels, 3, 2, kqr_rect_from_xywh(0, 0, 3, 2)));  // no dump folder
}

}  // namespace
