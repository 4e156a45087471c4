// The resource library when its modules sit beside the program: the language
// from the ini file, the fall-back to 1033, strings from the library first and
// the program's table second, and the application icon.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "as/vantor/app/kqr_settings.h"
#include "as/vantor/app/ui_resources.h"
#include "compat/paths/paths.h"

namespace {

TEST(ResourceLibrary, RefusedLanguageFallsBackAndStringsComeFromTheLibraryFirst) {
    // A language the library refuses, configured before the first use.
    std::string home = ::testing::TempDir() + "reslib_module_" + std::to_string(::getpid());
    ASSERT_EQ(compat::create_folder_chain(home + "/KTXMeetings/data"), 0);
    std::ofstream(home + "/KTXMeetings/data/Tarnweb.ini") << "[FenwickChat]\ncom.client.langid=1036\n";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The modules are found beside the program that the utility library's
    // settings name, as start-up sets them.
    kqr_settings_from_module(nullptr);
    ASSERT_FALSE(kqr_settings::instance().module_path().empty());

    ui_resources* r = ui_resources::instance();
    ASSERT_TRUE(r->library_loaded());
    EXPECT_EQ(r->language(), 1033u);
    void* library = ::dlopen((program_folder() + "/libreslib.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    using languages_fn = const uint32_t* (*)(std::size_t*);
    auto languages = reinterpret_cast<languages_fn>(::dlsym(library, "fake_reslib_languages"));
    ASSERT_NE(languages, nullptr);
    std::size_t count = 0;
    const uint32_t* asked = languages(&count);
    EXPECT_EQ(std::vector<uint32_t>(asked, asked + count), (std::vector<uint32_t>{1036, 1033}));
    ::dlclose(library);

    char16_t buffer[64];
    EXPECT_EQ(load_resource_string(63013, buffer, 64), 27);
    EXPECT_EQ(std::u16string(buffer), u"Auf Ihrem iPhone oder iPad:");
    EXPECT_GT(load_resource_string(63007, buffer, 64), 0);  // the library lacks it
    EXPECT_EQ(std::u16string(buffer), u"Please connect to the same network as this PC.");

    auto icon = r->load_app_icon(32, 32);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width(), 32);
    EXPECT_EQ(icon->pixel(16, 16), 0xffff0000u);
    EXPECT_EQ(r->load_app_icon(0, 16), nullptr);

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

}  // namespace
