/*
 * Tests how the login screen images are loaded, placed and shared. A Python script writes raw
 * image files into a temporary folder, the loader reads them back, and pixels, sizes and positions
 * are compared with the files or with fixed numbers. Loading runs through prompts, then glyphs,
 * then messages, and a failure keeps what came before it. The last tests cover the index maps and
 * the instance the runtime counts uses of.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/login_assets.h"
#include "orrery/orrery/source/core/runtime.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;
namespace fs = std::filesystem;

const std::string kScript = "tests/orrery/core/login_assets_files.py";

// Runs the helper script and returns what it printed. A nonzero exit is reported but doesn't stop
// the test; args must not be empty, since args[0] labels the failure.
std::string Script(const std::vector<std::string>& args) {
    const auto r = test_support::run_python_file(test_support::source_path(kScript), args);
    EXPECT_EQ(r.status, 0) << args[0];
    return r.out;
}

class LoginAssets : public testing::Test {
protected:
    void SetUp() override {
        // Without a folder the paths would start at the file system root, so the test stops here.
        ASSERT_FALSE(dir_.path().empty());
        folder = dir_.path();
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::vector<uint8_t> FileBody(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Skips the 8 bytes of width and height ahead of the pixels. The file must be at least
        // that long, which holds for files that have just loaded.
        return std::vector<uint8_t>(all.begin() + 8, all.end());
    }
    test_support::temp_dir dir_;
    std::string folder;
};

std::vector<uint8_t> Bytes(const CHLLoginLayout::Image& image, uint64_t size) {
    return std::vector<uint8_t>(image.block.Data(), image.block.Data() + size);
}

TEST_F(LoginAssets, LoadsEitherSetFromRawFiles) {
    struct Case {
        int resolution;
        uint32_t prompt_w, prompt_h;
        const char* prompt_file;
        const char* glyph_file;
        const char* message_file;
    };
    // The prompt sizes are odd on purpose so that rows need padding: 13 pixels take 39 bytes and
    // are padded to 40, 3 pixels take 9 and are padded to 12.
    const Case cases[] = {
        {0, 13, 7, "error_vhl_force_update.1280.720.rgba.raw", "pairingcodecharacters.60x36.60.rgba.raw",
         "error_server_cert_invalid.1280.720.rgba.raw"},
        {1, 3, 2, "entermeetingid.640.360.rgba.raw", "pairingcodecharacters.1080.30.rgba.raw",
         "pleasewaitasmeetinghasnotstartedyet.640.360.rgba.raw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        Script({"set", folder, std::to_string(c.resolution), std::to_string(c.prompt_w), std::to_string(c.prompt_h)});
        CHLLoginLayout assets;
        ASSERT_TRUE(assets.LoadFrom(folder, c.resolution));
        // The two rounds look at opposite ends of the lists: the last prompt and message for
        // resolution 0, the first ones for resolution 1.
        const int prompt = c.resolution == 0 ? 9 : 0;
        const auto& p = assets.Prompt(prompt);
        EXPECT_EQ(p.width, c.prompt_w);
        EXPECT_EQ(p.height, c.prompt_h);
        // 3-byte pixels, rows padded with zeros to 4 bytes (3x2: two rows of 12).
        const uint64_t stride = CHLLoginLayout::PromptStride(c.prompt_w);
        if (c.prompt_w == 3) {
            EXPECT_EQ(stride, 12u);
        }
        EXPECT_EQ(p.block.Size(), stride * c.prompt_h);
        const std::string expected = Script({"prompt24", Path(c.prompt_file)});
        // The script ends its output with a line break, so one is added to the hex text before
        // comparing.
        EXPECT_EQ(test_support::to_hex(Bytes(p, stride * c.prompt_h)) + "\n", expected);
        // Glyphs and messages keep the file's pixels.
        EXPECT_EQ(Bytes(assets.Glyph(2), 60 * 16 * 4), FileBody(c.glyph_file));
        const int message = c.resolution == 0 ? 22 : 0;
        EXPECT_EQ(Bytes(assets.Message(message), 32 * 8 * 4), FileBody(c.message_file));
        EXPECT_EQ(assets.Message(message).width, 32u);
    }
}

TEST_F(LoginAssets, LoadStopsAtTheFirstBadFile) {
    Script({"set", folder, "0", "4", "4"});
    CHLLoginLayout assets;
    // Only 0 and 1 name an image set; other numbers fail before any file is read into the layout.
    EXPECT_FALSE(assets.LoadFrom(folder, 2));
    EXPECT_FALSE(assets.LoadFrom(folder, -1));
    EXPECT_EQ(assets.Prompt(0).width, 0u) << "another resolution loads nothing";
    EXPECT_FALSE(assets.LoadFrom(folder, 1)) << "the 640x360 files are missing";

    fs::remove(Path("error_thismeetingislocked.1280.720.rgba.raw"));  // message 8
    // The load is not rolled back: the prompts, the glyphs and messages 0 to 7 stay, while 8 and
    // everything after it remain empty.
    EXPECT_FALSE(assets.LoadFrom(folder, 0));
    EXPECT_EQ(assets.Prompt(9).width, 4u);
    EXPECT_EQ(assets.Glyph(3).width, 60u);
    EXPECT_EQ(assets.Message(7).width, 32u);
    EXPECT_EQ(assets.Message(8).width, 0u);
    EXPECT_EQ(assets.Message(9).width, 0u);

    // A truncated prompt stops the load before any glyph.
    CHLLoginLayout other;
    // A 4x4 image needs 4 * 4 * 4 = 64 bytes of pixels, so 63 is one short. This file is prompt 2.
    Script({"raw", Path("enterpassword.1280.720.rgba.raw"), "4", "4", "63"});
    EXPECT_FALSE(other.LoadFrom(folder, 0));
    EXPECT_EQ(other.Prompt(1).width, 4u);
    EXPECT_EQ(other.Prompt(2).width, 0u);
    EXPECT_EQ(other.Glyph(0).width, 0u);
}

TEST_F(LoginAssets, RawImageHeaders) {
    struct Case {
        const char* width;
        const char* height;
        int body;
        bool ok;
    };
    // The body must hold width * height * 4 bytes, and that product must fit in 32 bits.
    // 0x7FFFFFFF x 1 needs almost 2^33 and fails on size; 0x3FFFFFFF x 1 needs 2^32 - 4, which
    // fits, and fails only on the missing body.
    const Case cases[] = {
        {"3", "2", 24, true},
        {"3", "2", 23, false},            // one byte short
        {"3", "2", 40, true},             // longer is fine
        {"1", "1", 4, true},
        {"0x80000001", "1", 4, false},    // top bit set
        {"1", "0x80000001", 4, false},
        {"0", "5", 4, false},
        {"3", "0", 4, false},
        {"0x10000", "0x10000", 16, false},  // 2^34 bytes: over 32 bits
        {"0x8000", "0x8000", 16, false},    // exactly 2^32
        {"0x7FFFFFFF", "1", 16, false},
        {"0x3FFFFFFF", "1", 16, false},     // fits, but the body is short: nothing is allocated
        {"2", "2", 0, false},               // header only: not more than 8 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " body " << c.body);
        Script({"raw", Path("image.raw"), c.width, c.height, std::to_string(c.body)});
        CHeapMem block(0);
        // 77 is a marker: after a refused file it shows that the width was not written.
        uint32_t w = 77, h = 77;
        EXPECT_EQ(CHLLoginLayout::LoadRaw(Path("image.raw"), &block, &w, &h), c.ok);
        if (c.ok) {
            // The block takes its size from the header and not from the file, so the 40-byte body
            // still gives 24. Widening w first keeps the product in 64 bits.
            EXPECT_EQ(uint64_t{w} * h * 4, block.Size());
            ASSERT_GE(block.Size(), 4u);
            // Byte 3 of the block is byte 11 of the file, which shows that the header was left
            // out.
            EXPECT_EQ(block.Data()[3], 3);
        } else {
            EXPECT_EQ(w, 77u);
        }
    }
    // Seven bytes can't even hold the header.
    std::ofstream(Path("short"), std::ios::binary) << "1234567";
    CHeapMem block(0);
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(CHLLoginLayout::LoadRaw(Path("short"), &block, &w, &h));
    EXPECT_FALSE(CHLLoginLayout::LoadRaw(Path("missing"), &block, &w, &h));
    EXPECT_FALSE(CHLLoginLayout::LoadRaw(folder, &block, &w, &h)) << "a folder";
}

TEST_F(LoginAssets, Placement) {
    // Prompts of 200x100 make the expected positions easy to read as percentages.
    Script({"set", folder, "0", "200", "100"});
    CHLLoginLayout assets;
    ASSERT_TRUE(assets.LoadFrom(folder, 0));
    struct Case {
        int function;  // 0 prompt text, 1 password digits, 2 host-key digits
        int type;
        int32_t x, y;
    };
    // Item 21x11: halved in integers to 10 and 5.
    const Case cases[] = {
        {0, 0, 90, 29}, {0, 1, 90, 29}, {0, 2, 90, 28}, {0, 3, 90, 28}, {0, 5, 90, 29}, {0, 6, 0, 0},
        {0, -1, 0, 0},  {1, 2, 90, 51}, {1, 3, 90, 51}, {1, 4, 0, 0},   {2, 4, 90, 52}, {2, 5, 90, 52},
        {2, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << "/" << c.type);
        // Starting at -1 proves that the 0, 0 of an unhandled type is really written.
        int32_t x = -1, y = -1;
        if (c.function == 0) assets.PlaceText(c.type, 21, 11, &x, &y);
        if (c.function == 1) assets.PlaceDigits(c.type, 21, 11, &x, &y);
        if (c.function == 2) assets.PlaceCode(c.type, 21, 11, &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
    const int32_t columns[5] = {72, 84, 96, 108, 118};
    for (int i = 0; i < 5; ++i) {
        int32_t x = -1, y = -1;
        assets.TopFraction(i, &x, &y);
        EXPECT_EQ(x, columns[i]);
        EXPECT_EQ(y, 85);
    }
    int32_t x = -1, y = -1;
    assets.TopFraction(5, &x, &y);
    EXPECT_EQ(x, -1) << "only y is set";
    EXPECT_EQ(y, 85);
    assets.ErrorNumberPos(&x, &y);
    EXPECT_EQ(x, 148);
    EXPECT_EQ(y, 49);
}

TEST(LoginAssetsMap, ScreensAndPanels) {
    // Screen 6 has no prompt, so later screens are shifted by one: 7 gives 6 and 10 gives 9.
    const int prompts[11] = {0, 1, 2, 3, 4, 5, -1, 6, 7, 8, 9};
    for (int s = 0; s < 11; ++s) EXPECT_EQ(LoginPromptForScreen(s), prompts[s]) << s;
    EXPECT_EQ(LoginPromptForScreen(11), -1);
    EXPECT_EQ(LoginMessageForPanel(0), -1);
    EXPECT_EQ(LoginMessageForPanel(1), 0);
    EXPECT_EQ(LoginMessageForPanel(11), 10);
    // Panel 12 has no message. Up to 11 the message is the panel less one, from 13 on it is the
    // panel less two, so 24 gives 22.
    EXPECT_EQ(LoginMessageForPanel(12), -1);
    EXPECT_EQ(LoginMessageForPanel(13), 11);
    EXPECT_EQ(LoginMessageForPanel(24), 22);
    EXPECT_EQ(LoginMessageForPanel(25), -1);
}

// The runtime's slot 17 holds one image set for the process.
TEST(LoginAssetsRuntime, SharedThroughSlot17) {
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    CHLLoginLayout* first = runtime.AcquireLoginAssets();
    CHLLoginLayout* second = runtime.AcquireLoginAssets();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Both calls return the same object but each counts as a use, so each needs its own release,
    // made here before Uninit.
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::login_assets), 2);
    EXPECT_FALSE(first->Load(2));
    EXPECT_FALSE(first->Load(0)) << "no images beside the test program";
    runtime.ReleaseLoginAssets(second);
    runtime.ReleaseLoginAssets(first);
    CContent::Instance(0)->Uninit();
}

}  // namespace
