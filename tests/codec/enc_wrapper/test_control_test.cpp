// The encoder's test control: override words into the sequence tools and
// the layers' blocks (and from there into the core and the decision), the
// settings dump byte for byte, and the two debug-file checks, which read only
// regular files of the user's own runtime folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/encode_session.h"
#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/support/child_process.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcCEncTestControl;
using ns_codec::rvcEncSettingsStore;

// Checks how the test control's override words, settings dump and debug files affect the encoder.
// Most override tests go through a rig that ties one control to a real config: words set on the
// control show up in the derived tool blocks once the settings are applied again, and the dump
// goes to a temporary file that is read back. The debug-file tests use a bare control and a
// throwaway folder. One test repeats the override path through the encoder wrapper's own Control
// calls, and the last checks the per-layer record memory. The control must outlive the config,
// which holds its address from creation, so it is declared first.
struct Rig {
    rvcCEncTestControl control{7, 0};
    std::unique_ptr<rvcCEncodeConfig> config;
    rvcEncSettingsStore settings;

    explicit Rig(int32_t profile = 0) : control(7, profile) {
        ns_codec::rvcEncPlatform p;
        p.cores = 4;
        ns_util::rvcResult r = 0;
        config.reset(rvcCEncodeConfig::Create(profile, nullptr, 1, 0, &control, &r, p));
        enc_front_test::PointToPoint(&settings, 320, 240);
    }
    // Runs one full derivation: settings first, then a source picture, then the explicit request
    // that makes a second Apply in the same test derive again. It must return void because
    // ASSERT_EQ returns from the enclosing function; a failure here ends Apply, not the calling
    // test.
    void Apply() {
        ASSERT_EQ(config->SetSettings(&settings.get()), 0);
        // A 64x64 I420 picture takes 4096 luma bytes and two chroma planes of 1024, 6144 in all.
        // The descriptor refers to this buffer, so it stays alive until the settings are applied.
        std::vector<uint8_t> frame(64 * 64 * 3 / 2);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
        ASSERT_EQ(config->PrepareFrame(&in.desc), 0);
        config->RequestDerive();
        ASSERT_EQ(config->ApplySettings(), 0);
    }
};

// Reads the sink from its beginning. The stream was last used for writing, and C requires a flush
// or a reposition before the same stream may be read.
std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

TEST(EncoderTestControl, DisabledChangesAndPrintsNothing) {
    Rig rig;
    std::FILE* sink = std::tmpfile();
    rig.control.SetDumpSink(sink);
    // Carries the enable bit 0x8000, so with the switch on bit 0 would pick colour conversion 1.
    // The switch is never set here, and the 2 expected below shows that the word was ignored.
    rig.control.SetStoredValue(0x8000 | 1 | (1 << 12));
    rig.control.SetOverride(1, 0, static_cast<int32_t>(0x80000001u));
    rig.Apply();
    EXPECT_EQ(rig.config->sequence_tools().color_convert, 2);
    EXPECT_EQ(rig.config->layer_state(0).tools.md, 5);  // the tool selection's own choice
    EXPECT_EQ(ReadAll(sink), "");
    std::fclose(sink);
}

TEST(EncoderTestControl, OverrideWordsReachTheBlocksTheCoreAndTheDecision) {
    Rig rig;
    rig.control.SetSwitch(1);
    std::FILE* sink = std::tmpfile();
    rig.control.SetDumpSink(sink);
    // Sequence word without its enable bit: sequence tools untouched, per-layer words cleared.
    rig.control.SetStoredValue(1 | (1 << 10) | (1 << 12));
    rig.settings.get().preproc_level = 2;
    rig.Apply();
    EXPECT_EQ(rig.config->sequence_tools().color_convert, 2);
    // Bits 10 and 12 are set in the word, yet the downsampler and sharpening both stay 0, because
    // these per-layer bits count only together with 0x8000.
    EXPECT_EQ(rig.control.downsampler_allowed(0), 0);
    EXPECT_EQ(rig.config->layer_state(0).tools.sharpen, 0);
    // With it: bit 0 picks colour conversion 1, clear bit 0 picks 2 (never 0).
    rig.control.SetStoredValue(0x8000 | 1 | (1 << 10) | (1 << 12) | (1 << 4));
    rig.Apply();
    EXPECT_EQ(rig.config->sequence_tools().color_convert, 1);
    EXPECT_EQ(rig.config->sequence_tools().content_detect, 1);
    EXPECT_EQ(rig.control.downsampler_allowed(0), 1);
    EXPECT_EQ(rig.config->layer_state(0).tools.sharpen, 1);
    // The enable bit alone: bit 0 is clear, so the colour conversion goes from 1 back to 2.
    rig.control.SetStoredValue(0x8000);
    rig.Apply();
    EXPECT_EQ(rig.config->sequence_tools().color_convert, 2);
    // Analysis word: AQ 1, background, weighted prediction; the core gets the AQ.
    rig.control.SetOverride(0, 0, 0x8000 | (1 << 8) | (1 << 2) | (1 << 4));
    // Encoding word: MD 2, ME 3, the 8x8 transform, deblock.
    rig.control.SetOverride(1, 0, static_cast<int32_t>(0x80000000u | 2 | (3 << 7) | (1 << 10) | (1 << 14)));
    rig.settings.layer(0).profile_idx = 2;
    rig.Apply();
    const auto& st = rig.config->layer_state(0);
    // The analysis word is 0x8114. Its AQ value starts at bit 8, so 1 << 8 reads as 1, and 2 << 8
    // in the dump test reads as 2.
    EXPECT_EQ(st.tools.aq, 1);
    EXPECT_EQ(st.tools.bgd, 1);
    EXPECT_EQ(st.tools.wp, 1);
    EXPECT_EQ(st.tools.md, 2);
    EXPECT_EQ(st.tools.me, 3);
    EXPECT_EQ(st.tools.trans, 2);
    EXPECT_EQ(st.tools.deblock, 1);
    EXPECT_EQ(st.core.layer.aq_mode, 1u);
    EXPECT_EQ(st.core.transform_mode, 2);
    // The decision takes its levels from the tools block, so the overridden MD 2 and ME 3 must
    // come out as decision level 2 and motion level 3.
    const auto d = ns_codec::rvcDecisionConfigOf(st.tools, 1);
    EXPECT_EQ(d.decisionLevel, 2);
    EXPECT_EQ(d.motionLevel, 3);
    // Without bit 31 the encoding word is ignored.
    rig.control.SetOverride(1, 0, 1);
    rig.Apply();
    // MD returns to 5, the tool selection's own choice, so an earlier override does not stick once
    // its word loses the enable bit.
    EXPECT_EQ(rig.config->layer_state(0).tools.md, 5);
    // Fixed timing clears AQ of a constant-QP layer whatever the override said.
    rig.config->SetFixedTiming(1);
    rig.Apply();
    // The analysis word set above still asks for AQ 1, so this 0 can only come from fixed timing,
    // which is applied over the override.
    EXPECT_EQ(rig.config->layer_state(0).tools.aq, 0);
    std::fclose(sink);
}

TEST(EncoderTestControl, TheDumpIsByteEqualToItsFormats) {
    Rig rig;
    rig.control.SetSwitch(1);
    std::FILE* sink = std::tmpfile();
    rig.control.SetDumpSink(sink);
    rig.control.SetStoredValue(0x8001);
    rig.control.SetOverride(0, 0, 0x8000 | (2 << 8) | 1);
    // 0x80000603 splits into bit 31 to enable, 3 in the low bits for MD, bit 9 for ME (0x200 >> 7
    // = 4) and bit 10 for transform 2. Bit 14 is clear, so deblock prints 0.
    rig.control.SetOverride(1, 0, static_cast<int32_t>(0x80000603u));
    rig.Apply();
    // The text is compared whole, so uneven spacing such as "ColorRange =0" is part of the format.
    // The source size is the picture from Apply, while the S0 size comes from the rig's settings.
    const std::string expected =
        "\nSrc 64x64, 30.0Hz, Source level = 1, Preproc level = 2"
        "\nPreproc Override Bitfield 0x8001"
        "\nSequence Preprocessing Tools: \n\tColorConvert = 1, ColorRange = 0, ColorAdapt = 0, ColorRange =0, "
        "\n\tContentDetect = 0, DetectComplx = 0, ScrollDetect = 0, \n\tSpatialDenoise = 0"
        "\n\nNumber of Spatial Layers = 1"
        "\n\nS0 320x240, 30.0Hz, CodecType = 0, CodecMode = 0, ProfileIdx = 1, LevelIdx = -1, TempLayerNum = 1, "
        "QoS level = 2, Complx level = 2, RA Period = 0, LTR = 0, slice_bytes = 0"
        "\nPicture Preprocessing Tools: \n\tGvDownsample allowed = 0, Sharpen = 0"
        "\nAnalyze Override Bitfield 0x8201"
        "\nAnalysis Tools: \n\tScene Change Detect = 1, BGD = 0, BGD_L = 0, WP = 0, \n\tText Detect = 0, \n\tAQ = 2"
        "\nEncode Override Bitfield 0x80000603"
        "\nEncoding Tools: \n\tMD = 3, MD_adaptive = 0, MD_quality_enhance = 0, MD_non_standard = 0, ME = 4, "
        "\n\tTrans = 2, Q-Matrix = 0, NZ = 0, \n\tCABAC = 0, \n\tDeblock = 0, \n\tIDR_reencoding = 0, "
        "\n\tThread mode = 0\n\n";
    EXPECT_EQ(ReadAll(sink), expected);
    std::fclose(sink);
}

class DebugFolder {
public:
    DebugFolder() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/enc_tc_XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~DebugFolder() { test_support::run_program({"rm", "-rf", path_}); }
    const std::string& path() const { return path_; }
    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before a check opens it. Empty text still creates the file.
        std::ofstream(path_ + "/" + name) << text;
    }

private:
    std::string path_;
};

TEST(EncoderTestControl, EnhancedScreenFileOnlyInTheFolderAtMostEveryFiveSeconds) {
    // Time moves only when the test advances it, which makes the five-second limit exact. The
    // clock is declared before the scope that installs it and so outlives it.
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    DebugFolder dir;
    rvcCEncTestControl control(1, 4);
    control.SetDebugFolder(dir.path());
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 240);
    // Not a screen profile, or not a conference mode: never looked at.
    rvcCEncTestControl camera(1, 0);
    camera.SetDebugFolder(dir.path());
    dir.Write("rvcEnhancedAs.cfg", "");
    EXPECT_FALSE(camera.CheckEnhancedAsFile(&s.get()));
    ::unlink((dir.path() + "/rvcEnhancedAs.cfg").c_str());
    // This check finds no file but still starts the five-second wait, at clock value 1000.
    EXPECT_FALSE(control.CheckEnhancedAsFile(&s.get()));
    // The file appears, but the last check was less than 5 s ago.
    dir.Write("rvcEnhancedAs.cfg", "");
    clock.advance_ms(4000);
    EXPECT_FALSE(control.CheckEnhancedAsFile(&s.get()));
    EXPECT_EQ(s.layer(0).tools_control_flag, 0);
    // Now 5001 ms have passed since the first check but only 1001 since the refused one, so a
    // refused check does not restart the wait.
    clock.advance_ms(1001);
    EXPECT_TRUE(control.CheckEnhancedAsFile(&s.get()));
    EXPECT_EQ(s.layer(0).tools_control_flag, 4);
    // A symbolic link (something another user could plant) or a folder does not count.
    ::unlink((dir.path() + "/rvcEnhancedAs.cfg").c_str());
    dir.Write("target", "");
    ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), (dir.path() + "/rvcEnhancedAs.cfg").c_str()), 0);
    // Clears the 4 left by the successful check, so the final comparison can tell whether a link
    // or a folder set it again.
    s.layer(0).tools_control_flag = 0;
    clock.advance_ms(5001);
    EXPECT_FALSE(control.CheckEnhancedAsFile(&s.get()));
    ::unlink((dir.path() + "/rvcEnhancedAs.cfg").c_str());
    ASSERT_EQ(::mkdir((dir.path() + "/rvcEnhancedAs.cfg").c_str(), 0700), 0);
    // Without this step the result would be false merely because the last check was too recent,
    // and the folder case would prove nothing.
    clock.advance_ms(5001);
    EXPECT_FALSE(control.CheckEnhancedAsFile(&s.get()));
    EXPECT_EQ(s.layer(0).tools_control_flag, 0);
}

TEST(EncoderTestControl, VsmFileReadsOneNumber) {
    DebugFolder dir;
    rvcCEncTestControl control(1, 0);
    control.SetDebugFolder(dir.path());
    struct Row {
        const char* what;
        const char* text;  // null: no file
        bool link;
        // The word before the call and the word expected after it. Failing rows start at 5, so a
        // word left alone differs from one reset to 0.
        int32_t start, result;
    };
    const Row rows[] = {
        {"a number", "7\n", false, 0, 7},
        {"negative", " -3 trailing", false, 0, -3},
        {"empty", "", false, 5, 5},
        {"not a number", "abc", false, 5, 5},
        {"no file", nullptr, false, 5, 5},
        {"already 2", "9", false, 2, 2},
        {"a link", "9", true, 5, 5},
    };
    for (const Row& r : rows) {
        // The path is removed before each row, so "no file" really has none and a leftover link
        // cannot redirect a later write.
        const std::string path = dir.path() + "/vsm.cfg";
        ::unlink(path.c_str());
        if (r.text != nullptr) {
            if (r.link) {
                // The link's target holds a valid 9, so a word still at 5 shows that the link
                // itself was refused.
                dir.Write("other", r.text);
                ASSERT_EQ(::symlink((dir.path() + "/other").c_str(), path.c_str()), 0);
            } else {
                dir.Write("vsm.cfg", r.text);
            }
        }
        int32_t word = r.start;
        control.ReadVsmFile(&word);
        EXPECT_EQ(word, r.result) << r.what;
    }
    // A null word pointer must be accepted; returning without a crash is the whole check.
    control.ReadVsmFile(nullptr);
}

TEST(EncoderTestControl, TheFrontDoorsControlsDriveTheOverrides) {
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    std::FILE* sink = std::tmpfile();
    enc->test_control()->SetDumpSink(sink);
    int32_t on = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &on, nullptr), 0);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    // The word is 0x80000103: enable bit, MD 3, and ME 2 from 2 << 7. Control takes the layer
    // index first and the word second.
    int32_t layer = 0, word = static_cast<int32_t>(0x80000000u | 3 | (2 << 7));
    ASSERT_EQ(enc->Control(ns_codec::ectl::override_b, &layer, &word), 0);
    std::vector<uint8_t> frames = enc_front_test::TestFrames(64, 64, 2, "yuv420p");
    std::vector<enc_front_test::LayerRun> layers;
    ASSERT_EQ(enc_front_test::EncodeFrames(enc.get(), frames, 64, 64, ns_util::VIDEOFMT_I420, 2, &layers), 0);
    EXPECT_EQ(enc->config()->layer_state(0).tools.md, 3);
    EXPECT_EQ(enc->config()->layer_state(0).tools.me, 2);
    // A search is enough here, since the full text is already compared byte for byte in the dump
    // test.
    EXPECT_NE(ReadAll(sink).find("MD = 3, MD_adaptive = 0"), std::string::npos);
    std::string err;
    // The decoded pictures are dropped; only the error text matters, showing that the overridden
    // tools still give a stream that decodes strictly.
    enc_front_test::DecodeStrict(layers[0].stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    std::fclose(sink);
}

TEST(EncoderTestControl, PerLayerRecordsAreDisjointAndClearedEveryPicture) {
    rvcCEncTestControl tc(7, 0);
    // Every layer's two records lie apart from each other and from the others.
    struct Span {
        uint8_t* at;
        size_t bytes;
    };
    std::vector<Span> spans;
    for (int32_t layer = 0; layer < rvcCEncTestControl::kLayers; ++layer) {
        ASSERT_NE(tc.TestAnalysisRecord(layer), nullptr);
        ASSERT_NE(tc.TestOverrideRecord(layer), nullptr);
        spans.push_back({tc.TestAnalysisRecord(layer), rvcCEncTestControl::kAnalysisRecordBytes});
        spans.push_back({tc.TestOverrideRecord(layer), rvcCEncTestControl::kOverrideRecordBytes});
    }
    // Each pair is compared once. Two records are disjoint when one ends at or before the start of
    // the other, so touching neighbours pass.
    for (size_t i = 0; i < spans.size(); ++i)
        for (size_t j = i + 1; j < spans.size(); ++j)
            EXPECT_TRUE(spans[i].at + spans[i].bytes <= spans[j].at || spans[j].at + spans[j].bytes <= spans[i].at)
                << i << " " << j;
    // Layer indexes outside the range, negative ones included, must give null and not an address
    // beyond the records.
    for (int32_t layer : {-1, 5, 64}) {
        EXPECT_EQ(tc.TestAnalysisRecord(layer), nullptr) << layer;
        EXPECT_EQ(tc.TestOverrideRecord(layer), nullptr) << layer;
    }
    // Written records (first and last byte of each) read zero after the clear.
    for (const Span& sp : spans) {
        sp.at[0] = 0xA5;
        sp.at[sp.bytes - 1] = 0x5A;
    }
    // All records are marked before this single call, so it has to clear both records of every
    // layer, up to their last byte.
    tc.ClearPictureBlock();
    for (const Span& sp : spans) {
        EXPECT_EQ(sp.at[0], 0);
        EXPECT_EQ(sp.at[sp.bytes - 1], 0);
    }
}

}  // namespace
