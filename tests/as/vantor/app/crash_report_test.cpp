// The crash reporter with a module of our own beside the program: the log
// folder and its probe, the 184-byte install record, the 96-byte request and
// the ini probe, byte by byte.
#include "as/vantor/app/crash_report.h"

#include "compat/paths/paths.h"
#include "compat/text/utf16.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Runs the host's crash reporter against a recording module loaded into the same process, then
// checks the raw bytes that module kept. The fixture gives each test a data folder of its own, and
// three small readers take values, texts and zero ranges out of a record by offset. The install
// test depends on its order: a request is refused, installation loads the module, the loader then
// hands out the module's own reader, two requests follow, and uninstalling comes before the last
// counts.
template <class T>
T at(const uint8_t* record, std::size_t offset) {
    // The record is a plain byte array, so the value is copied out rather than read through a cast
    // pointer, which could be misaligned.
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

// The module copied only the record's bytes, so the pointer found here still leads to the host's
// own text, which must outlive the install call. A null pointer gives "(null)", which keeps it
// apart from an empty text.
std::u16string text_at(const uint8_t* record, std::size_t offset) {
    const auto* p = at<const char16_t*>(record, offset);
    return p ? std::u16string(p) : u"(null)";
}

// The end is exclusive: 2 to 8 checks bytes 2 through 7.
bool zero(const uint8_t* record, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (record[i] != 0) return false;
    return true;
}

using seen_fn = const uint8_t* (*)(int, int*);

class crash_report : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ::testing::TempDir() + "crash_report_" + std::to_string(::getpid());
        fs::create_directories(home_);
        ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::chmod(home_.c_str(), 0700);
        fs::remove_all(home_);
    }
    std::string home_;
};

TEST_F(crash_report, the_log_folder_is_made_and_probed_and_left_clean) {
    std::string folder;
    ASSERT_TRUE(crash_report_log_folder(folder));
    EXPECT_EQ(folder, home_ + "/KTXMeetings/logs");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));  // the "tarntest" probe is gone again
    ASSERT_TRUE(crash_report_log_folder(folder));  // an existing folder is fine

    // Root passes over permission bits, so the refusal can be seen only as an ordinary user. Mode
    // 0500 still lets the folder be listed but no probe file be made in it.
    if (::geteuid() != 0) {
        ::chmod(folder.c_str(), 0500);
        EXPECT_FALSE(crash_report_log_folder(folder));
        ::chmod(folder.c_str(), 0700);
    }
}

TEST_F(crash_report, the_module_receives_the_install_record_and_the_request) {
    EXPECT_FALSE(crash_report_generate(false, 1));  // nothing loaded yet
    ASSERT_TRUE(crash_report_install());
    EXPECT_TRUE(crash_report_installed());
    // RTLD_NOLOAD succeeds only for a module that is already loaded, so this is the instance the
    // install filled. The extra reference also keeps it mapped after the uninstall, when its
    // counts are read once more.
    void* module = ::dlopen((fs::read_symlink("/proc/self/exe").parent_path() / "libfaultcatch64.so").c_str(),
                            RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto seen = reinterpret_cast<seen_fn>(::dlsym(module, "fake_faultcatch_seen"));
    ASSERT_NE(seen, nullptr);
    int calls[3] = {};
    const uint8_t* r = seen(0, calls);
    EXPECT_EQ(calls[0], 1);

    EXPECT_EQ(at<uint16_t>(r, 0), 184);
    EXPECT_EQ(text_at(r, 8), u"Tarnweb");
    EXPECT_EQ(text_at(r, 16), u"0.9.2");
    EXPECT_EQ(text_at(r, 24), u"");  // no support address is known
    EXPECT_EQ(text_at(r, 32), u"Tarnweb Video Meeting 0.9.2 Error Report");
    EXPECT_EQ(at<void*>(r, 56), nullptr);
    EXPECT_EQ(at<uint32_t>(r, 84), 0x1807FFFu);
    EXPECT_EQ(text_at(r, 88), u"");  // empty, not null
    EXPECT_EQ(at<uint32_t>(r, 104), 0xE1B75u);
    EXPECT_EQ(text_at(r, 112), compat::utf8_to_utf16(home_ + "/KTXMeetings/logs"));
    // Together with the fields above, these ranges cover bytes 0 to 183 without a gap, so a stray
    // value at a wrong offset shows up.
    EXPECT_TRUE(zero(r, 2, 8));
    EXPECT_TRUE(zero(r, 40, 56));
    EXPECT_TRUE(zero(r, 64, 84));
    EXPECT_TRUE(zero(r, 96, 104));
    EXPECT_TRUE(zero(r, 108, 112));
    EXPECT_TRUE(zero(r, 120, 184));

    struct row {
        bool manual;
        uint32_t value;
        uint32_t automatic;
    };
    // The word at 72 is the inverse of the manual flag: false gives 1, true gives 0.
    for (const row& q : {row{false, 77, 1}, row{true, 0xDEADBEEF, 0}}) {
        ASSERT_TRUE(crash_report_generate(q.manual, q.value));
        const uint8_t* req = seen(1, calls);
        EXPECT_EQ(at<uint16_t>(req, 0), 96);
        EXPECT_EQ(at<void*>(req, 8), nullptr);
        EXPECT_EQ(at<uint32_t>(req, 16), 14u);
        EXPECT_EQ(at<uint32_t>(req, 72), q.automatic);
        EXPECT_EQ(at<uint32_t>(req, 88), q.value);
        EXPECT_TRUE(zero(req, 2, 8));
        EXPECT_TRUE(zero(req, 20, 72));
        EXPECT_TRUE(zero(req, 76, 88));
        EXPECT_TRUE(zero(req, 92, 96));
    }
    // The request refused before the install never reached the module, or this would be 3.
    EXPECT_EQ(calls[2], 2);

    crash_report_uninstall();
    crash_report_uninstall();  // once only
    seen(0, calls);
    EXPECT_EQ(calls[1], 1);
    EXPECT_FALSE(crash_report_installed());
    ::dlclose(module);
}

TEST_F(crash_report, the_ini_probe_looks_for_the_product_ini) {
    std::string path;
    EXPECT_FALSE(crash_report_ini_present(path));
    // The path is filled in even when the answer is false; the file is then created from it.
    EXPECT_EQ(path, home_ + "/Tarn/data/Tarnweb.ini");
    fs::create_directories(home_ + "/Tarn/data");
    std::ofstream(path) << "[AS]\n";
    EXPECT_TRUE(crash_report_ini_present(path));
}

}  // namespace
