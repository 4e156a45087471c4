/*
 * Checks how configuration text and command-line options turn into codec settings for the common,
 * decoder, encoder, transcoder and VPP readers. Typically a test writes a small file, hands its
 * path to LoadSettings or Init, and compares the filled structures, the getters and the parser's
 * diagnostics with fixed values. Both routes store section:key entries in one parser, which the
 * getters consult afterwards, so loading has to come first. Reading can add messages, which is why
 * diagnostics are compared after the reads.
 */
#include "codec/util/cfg_sections.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/temp_files.h"

using namespace ns_util;

namespace {
// The files go into the program's own temporary folder (removed at exit).
std::string write_cfg(const char* name, const std::string& text) {
    // Built on the first call and shared by the later ones, so a returned path stays usable until
    // the test unlinks it or the program ends.
    static const test_support::temp_dir folder;
    std::string path = folder.path() + "/sections_" + name;
    test_support::write_text_file(path, text);
    return path;
}
}  // namespace

// A format word is found anywhere in the text, so my_ and _x around VIDEOFMT_NV12 do no harm.
// VIDEOFMT_RGBA4444 also contains VIDEOFMT_RGBA, so the longer word has to win: 12, not 10. Both
// lookups are case-sensitive; a miss gives the caller's second argument for formats (7 here) and 0
// for VPP methods.
TEST(CodecCfgSections, WordsMapToTheirCodes) {
    EXPECT_EQ(rvcParseVideoFormat("my_VIDEOFMT_NV12_x", 0), 0x800);
    EXPECT_EQ(rvcParseVideoFormat("VIDEOFMT_RGBA4444", 0), 12);
    EXPECT_EQ(rvcParseVideoFormat("VIDEOFMT_RGBA", 0), 10);
    EXPECT_EQ(rvcParseVideoFormat("videofmt_nv12", 7), 7);
    EXPECT_EQ(rvcParseVppMethod("face_detect"), 23);
    EXPECT_EQ(rvcParseVppMethod("Face_Detect"), 0);
}

TEST(CodecCfgSections, DecoderSettingsFromAFile) {
    const std::string path = write_cfg("dec.cfg",
                                       "[section_dec_common]\n"
                                       "connect_mode = CONNECT_POINT_TO_DEVICE\n"
                                       "decode_input_mode = DECODE_INPUT_MODE_NAL\n"
                                       "codec_mode = codec_mode_hardware\n"
                                       "postproc_flag = FLAG_POST_PROCESS\n"
                                       "override_bitfield_dec = 101\n"
                                       "override_bitfield_postproc = notfound\n");
    rvcCDecParseConfig cfg;
    rvcDecodeSettings s;
    // The file has no hw_mode key, so the 0 checked below shows that an absent key overwrites the
    // field with its default instead of leaving the 9 alone.
    s.hw_mode = 9;
    cfg.LoadSettings(&s, path.c_str());
    EXPECT_EQ(s.connect_mode, 0x300);
    EXPECT_EQ(s.decode_input_mode, 1);
    EXPECT_EQ(s.codec_mode, 0);  // lower case: the default
    EXPECT_EQ(s.postproc_level, 2);
    EXPECT_EQ(s.postproc_flag, 1);
    EXPECT_EQ(s.hw_mode, 0);
    // Bit fields are read in base 2, so 101 is 4 + 0 + 1 = 5, and notfound, which has no binary
    // digit to start with, gives 0.
    EXPECT_EQ(cfg.GetOverrideBitfieldDec(), 5u);
    EXPECT_EQ(cfg.GetOverrideBitfieldPostproc(), 0u);

    const std::string rec = write_cfg("dec2.cfg", "[section_dec_common]\nconnect_mode = CONNECT_POINT_TO_RECORDING\n");
    rvcCDecParseConfig cfg2;
    // The same structure is loaded again through a second reader, so connect_mode goes from 0x300
    // to 2. Codes belong to the role: the encoder gives 0x2001 for this word.
    cfg2.LoadSettings(&s, rec.c_str());
    EXPECT_EQ(s.connect_mode, 2);
    unlink(path.c_str());
    unlink(rec.c_str());
}

// Layer 0 takes its size and frame rate from section_basic when its own section lacks them, other
// layers fall back to fixed defaults, and reading stops after five layers and five temporal
// values. Guard elements just past those limits show whether a write went too far.
TEST(CodecCfgSections, EncoderLayersDefaultsAndBounds) {
    const std::string path = write_cfg("enc.cfg",
                                       "[section_basic]\n"
                                       "source_width = 1280\n"
                                       "source_height = 720\n"
                                       "source_frame_rate = 15\n"
                                       "[section_enc_common]\n"
                                       "connect_mode = CONNECT_POINT_TO_DEVICE\n"
                                       "source_level = SOURCE_LEVEL_HIGH_QUALITY_PROCESSED\n"
                                       "spatial_layer_num = 9\n"
                                       "[section_enc_spatial_0]\n"
                                       "temporal_layer_num = 7\n"
                                       "bitrate = 800000\n"
                                       "[section_enc_spatial_0_temporal_2]\n"
                                       "frame_rate = 7.5\n");
    rvcCEncParseConfig cfg;
    // One element more than the loader may fill in each dimension, so a write at index 5 lands in
    // memory the test owns and can be seen.
    rvcEncLayerParam layers[rvcMaxSpatialLayers + 1];
    float temporal[rvcMaxSpatialLayers + 1][rvcMaxTemporalLayers + 1];
    for (int i = 0; i <= rvcMaxSpatialLayers; ++i) {
        // The caller supplies the temporal storage, and this pointer has to be set before
        // LoadSettings writes the frame rates through it.
        layers[i].temporal_values = temporal[i];
        layers[i].bitrate = -123;
        for (float& t : temporal[i]) t = -1.0f;
    }
    rvcEncodeSettings s;
    s.layers = layers;
    cfg.LoadSettings(&s, path.c_str());
    EXPECT_FLOAT_EQ(s.frame_rate, 15.0f);
    EXPECT_EQ(s.connect_mode, 0x3000);
    EXPECT_EQ(s.source_level, 2u);
    EXPECT_EQ(s.source_level_word, 0x8000u);
    // The field keeps the 9 from the file. The limit of five applies to the layers that are read,
    // so this number is not the count of filled elements.
    EXPECT_EQ(s.spatial_layer_num, 9);
    EXPECT_EQ(layers[0].target_width, 1280);  // from section_basic
    EXPECT_FLOAT_EQ(layers[0].frame_rate, 15.0f);
    EXPECT_EQ(layers[0].bitrate, 800000);
    // The number that ends the section name is the index, counted from 0, so
    // section_enc_spatial_0_temporal_2 fills element 2 of layer 0.
    EXPECT_FLOAT_EQ(temporal[0][2], 7.5f);
    // Index 4 is the last one read once the 7 is cut to 5. It has no section of its own, so the -1
    // is replaced with 0.
    EXPECT_FLOAT_EQ(temporal[0][4], 0.0f);
    EXPECT_FLOAT_EQ(temporal[0][5], -1.0f);  // nothing written past the five temporal values
    // Layer 1 has no section in the file. Unlike layer 0 it does not inherit 1280 from
    // section_basic and gets the fixed defaults.
    EXPECT_EQ(layers[1].target_width, 0);
    EXPECT_EQ(layers[1].fixqp, 24);
    EXPECT_EQ(layers[1].ref_frame_num, 16);
    EXPECT_EQ(layers[1].ra_period, 320);
    EXPECT_EQ(layers[1].profile_idx, 2);
    // The cast compares the eight bits as 255 whether the field is signed or not.
    EXPECT_EQ(static_cast<uint8_t>(layers[1].level_idx), 0xFF);
    EXPECT_EQ(layers[rvcMaxSpatialLayers].bitrate, -123);  // nothing written past the five layers
    // Both clamps are reported, naming the key, the file and what was read.
    const std::vector<std::string>& said = cfg.parser()->diagnostics();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "spatial_layer_num 9 in " + path + ": only 5 layers are read\n");
    EXPECT_EQ(said[1], "temporal_layer_num 7 of section_enc_spatial_0 in " + path + ": only 5 frame rates are read\n");
    unlink(path.c_str());
}

TEST(CodecCfgSections, LayerSubSectionAndTranscoderGettersReadTheirKeys) {
    const std::string path = write_cfg("getters.cfg",
                                       "[section_enc_spatial_1]\n"
                                       "codec_mode = CODEC_MODE_HARDWARE\n"
                                       "qos_level = QOS_LEVEL_SMOOTH_BITRATES\n"
                                       "level_idx = 300\n"
                                       "[section_enc_spatial_1_capability_param]\n"
                                       "custom_max_mbps = 258\n"
                                       "max_static_mbps = 4000\n"
                                       "tools_control_flag = 6\n"
                                       "[section_enc_spatial_1_random_access]\n"
                                       "period = 60\n"
                                       "type = 257\n"
                                       "[section_enc_spatial_1_reference_frame]\n"
                                       "long_term_ref_enabled = 1\n"
                                       "[section_enc_spatial_1_slice_thread_info]\n"
                                       "slice_num = 4\n"
                                       "thread_num = 2\n"
                                       "[section_trc_common]\n"
                                       "source_sub_pic_width = 320\n"
                                       "source_sub_pic_position_y = 16\n"
                                       "transcode_mode = TRANSCODE_FAST_ENCODE\n");
    rvcCEncParseConfig enc;
    // With a null settings pointer the file is still loaded into the parser; there is just no
    // structure to fill. The getters below answer from the loaded entries, or with a default where
    // a key is absent.
    enc.LoadSettings(nullptr, path.c_str());
    EXPECT_EQ(enc.GetLayerCodecMode(1), 2);
    EXPECT_EQ(enc.GetLayerQosLevel(1), 1);
    EXPECT_EQ(enc.GetLayerLevelIdx(1), 300 & 0xFF);
    EXPECT_EQ(enc.GetLayerFixQp(1), 24);
    EXPECT_EQ(enc.GetLayerTemporalLayerNum(1), 1);
    EXPECT_EQ(enc.GetLayerTargetWidth(1), 0);
    EXPECT_FLOAT_EQ(enc.GetLayerFrameRate(0), 30.0f);  // layer 0: section_basic's default
    EXPECT_FLOAT_EQ(enc.GetLayerFrameRate(1), 0.0f);
    // The sub-sections' three values; byte keys keep their low 8 bits.
    EXPECT_EQ(enc.GetCapabilityParam("section_enc_spatial_1"), (rvcEncSectionValues{2, 4000, 6}));
    // The type 257 keeps only its low byte, 257 - 256 = 1, while the period stays 60. In the check
    // above, 258 becomes 2 in the same way and 4000 is kept whole.
    EXPECT_EQ(enc.GetRandomAccess("section_enc_spatial_1"), (rvcEncSectionValues{60, 1, 0}));
    // 16 is the default, as the file sets no ref_frame_num; the enabled flag from the file arrives
    // as the third value.
    EXPECT_EQ(enc.GetReferenceFrame("section_enc_spatial_1"), (rvcEncSectionValues{16, 0, 1}));
    EXPECT_EQ(enc.GetSliceThreadInfo("section_enc_spatial_1"), (rvcEncSectionValues{0, 4, 2}));
    EXPECT_EQ(enc.GetRandomAccess("section_enc_spatial_3"), (rvcEncSectionValues{320, 0, 0}));

    // The path is loaded first, then -sub_h adds the height, a key the file does not have. The -1
    // passed to each getter below is the answer for a missing key, here position x alone.
    const char* trc_args[] = {"prog", path.c_str(), "-sub_h", "180"};
    rvcCTrcParseConfig trc;
    ASSERT_EQ(trc.Init(4, trc_args), 1);
    EXPECT_EQ(trc.GetSourceSubPicWidth(-1), 320);
    EXPECT_EQ(trc.GetSourceSubPicHeight(-1), 180);
    EXPECT_EQ(trc.GetSourceSubPicPositionX(-1), -1);
    EXPECT_EQ(trc.GetSourceSubPicPositionY(-1), 16);
    EXPECT_EQ(trc.GetTranscodeMode(-1), 1);
    unlink(path.c_str());
}

// Init walks the arguments from left to right into one parser. A later option replaces what the
// file gave, and an argument that is neither an option nor a configuration file ends the walk
// without making Init fail.
TEST(CodecCfgOptions, OptionsOverrideTheFileAndTheWalkStopsAtAValue) {
    const std::string path = write_cfg("test.cfg", "[section_basic]\nsource_width = 320\nsource_height = 200\n");
    {
        rvcCComParseConfig cfg;
        const char* argv[] = {"prog", path.c_str(), "-sw", "640"};
        EXPECT_EQ(cfg.Init(4, argv), 1);
        EXPECT_EQ(cfg.GetSourceWidth(), 640);
        EXPECT_EQ(cfg.GetSourceHeight(), 200);
    }
    {
        rvcCComParseConfig cfg;
        // -sw takes 640 as its value. input.yuv then stands where an option should be, so -sh and
        // 480 are never looked at: the height stays 0 and the parser holds one entry.
        const char* argv[] = {"prog", "-sw", "640", "input.yuv", "-sh", "480"};
        EXPECT_EQ(cfg.Init(6, argv), 1);
        EXPECT_EQ(cfg.GetSourceWidth(), 640);
        EXPECT_EQ(cfg.GetSourceHeight(), 0);
        EXPECT_EQ(cfg.parser()->entries().size(), 1u);
    }
    {
        rvcCComParseConfig cfg;
        // With the program name alone Init gives 0 and makes no parser, so a caller has to check
        // the result before using parser().
        const char* argv[] = {"prog"};
        EXPECT_EQ(cfg.Init(1, argv), 0);
        EXPECT_EQ(cfg.parser(), nullptr);
    }
    unlink(path.c_str());
}

// A reader accepts the common options and those of its own role, and -d followed by section:key
// sets an entry directly. An unknown option is skipped together with its value; otherwise the walk
// would meet that value as an argument and stop there.
TEST(CodecCfgOptions, RoleTablesLayerOptionsAndTheGenericForm) {
    rvcCEncParseConfig enc;
    // The program name and eight pairs make 17 arguments. A layer option ends in the layer index,
    // so -bitrate2 writes section_enc_spatial_2:bitrate, while -bitrate5 has no layer to go to, as
    // the indices run from 0 to 4.
    const char* eargv[] = {"prog", "-dsection_enc_spatial_1:bitrate", "800000", "-bitrate2", "500",
                           "-bitrate5", "9", "-profile", "PROFILE_SCREEN_DESKTOP", "-dSection:Key", "1",
                           "-dfoo", "1", "-tc0", "7", "-tc", "VIDEOFMT_NV12"};
    ASSERT_EQ(enc.Init(17, eargv), 1);
    const auto* p = enc.parser();
    EXPECT_EQ(p->GetInt("section_enc_spatial_1:bitrate", 0), 800000);
    EXPECT_EQ(p->GetInt("section_enc_spatial_2:bitrate", 0), 500);
    EXPECT_EQ(p->GetString("section_enc_spatial_5:bitrate", nullptr), nullptr);
    EXPECT_EQ(enc.GetProfile(-1), 4);
    // Section and key names keep their case, so Section:Key and section:key are different entries.
    EXPECT_EQ(p->GetInt("Section:Key", 0), 1);
    EXPECT_EQ(p->GetInt("section:key", 0), 0);
    EXPECT_EQ(p->GetInt("section_enc_spatial_0_capability_param:tools_control_flag", 0), 7);
    EXPECT_EQ(enc.GetTargetFormat(0), 0x800);
    // The options the encoder does not know are skipped and said so (-tc is
    // the common target format, -tc0 the layer's tools flag).
    EXPECT_EQ(p->diagnostics(), (std::vector<std::string>{"unknown option -bitrate5: skipped with its value\n",
                                                           "unknown option -dfoo: skipped with its value\n"}));

    rvcCComParseConfig plain;
    const char* pargv[] = {"prog", "-profile", "PROFILE_SCREEN_DESKTOP"};
    plain.Init(3, pargv);
    EXPECT_EQ(plain.parser()->entries().size(), 0u);
    EXPECT_EQ(plain.parser()->diagnostics(),
              std::vector<std::string>{"unknown option -profile: skipped with its value\n"});

    rvcCDecParseConfig dec;
    // -sw comes last and has no value to take. The option before it stays in force, and the reason
    // can be read from ArgError.
    const char* dargv[] = {"prog", "-decode_input_mode", "DECODE_INPUT_MODE_NAL", "-sw"};
    dec.Init(4, dargv);
    EXPECT_EQ(dec.GetDecodeInputMode(), 1);
    EXPECT_EQ(dec.GetSourceWidth(), 0);  // the last option has no value: refused
    EXPECT_NE(dec.ArgError().find("no value"), std::string::npos);

    rvcCTrcParseConfig trc;
    // 300 characters exceed the limit of 255. The getter then gives null and not a shortened name,
    // which would point to a different file; the -sub_w given earlier is kept.
    const std::string long_value(300, 'x');
    const char* targv[] = {"prog", "-sub_w", "64", "-trdec_o", long_value.c_str()};
    trc.Init(5, targv);
    EXPECT_EQ(trc.parser()->GetInt("section_trc_common:source_sub_pic_width", 0), 64);
    EXPECT_EQ(trc.GetDecFileName(), nullptr);  // longer than 255: skipped, not cut
    EXPECT_NE(trc.ArgError().find("too long"), std::string::npos);
}

// The name ends in .bak, so .cfg is recognised inside the argument and not just at its end. The 0
// passed to GetCpuNum would come back if the file had not been loaded.
TEST(CodecCfgOptions, AnArgumentNamedLikeACfgFileIsLoaded) {
    const std::string path = write_cfg("settings.cfg.bak", "[section_basic]\ncpu_num = 3\n");
    rvcCVppParseConfig cfg;
    const char* argv[] = {"prog", path.c_str()};
    cfg.Init(2, argv);
    EXPECT_EQ(cfg.GetCpuNum(0), 3);
    unlink(path.c_str());
}

// Entries the readers cannot use as written are read as the lookups define
// (defaults, the low 8 bits, the 32-bit limits, the digits before the first
// other character) and each is reported once, with the file and line: keys no
// section of the role has (a misspelt key or sub-section), words the key does
// not know, numbers beyond their field. Other roles' sections and empty values
// are not reported.
TEST(CodecCfgSections, EntriesThatCannotBeUsedAsWrittenAreReported) {
    // The number after each entry is its line in the written file, which the messages below quote
    // in parentheses. Adding or removing a line here shifts the later ones, and the expected list
    // has to follow.
    const std::string path = write_cfg("report.cfg",
                                       "[section_basic]\n"                         // 1
                                       "source_width = 640\n"                      // 2
                                       "source_widht = 320\n"                      // 3
                                       "[section_enc_common]\n"                    // 4
                                       "connect_mode = CONNECT_POINT_TO_NOWHERE\n" // 5
                                       "override_bitfield_preproc = 1021\n"        // 6
                                       "[section_enc_spatial_0]\n"                 // 7
                                       "level_idx = 300\n"                         // 8
                                       "bitrate = 99999999999\n"                   // 9
                                       "fixqp = 12abc\n"                           // 10
                                       "frame_rate = fast\n"                       // 11
                                       "fixpq = 30\n"                              // 12
                                       "qos_level =\n"                             // 13
                                       "[section_enc_spatial_0_capabilty_param]\n" // 14
                                       "custom_max_mbps = 7\n"                     // 15
                                       "[section_enc_spatial_0_reference_frame]\n" // 16
                                       "ref_frame_num = -1\n"                      // 17
                                       "[section_vpp_common]\n"                    // 18
                                       "anything = 1\n");                          // 19
    rvcCEncParseConfig cfg;
    rvcEncLayerParam layers[rvcMaxSpatialLayers];
    float temporal[rvcMaxSpatialLayers][rvcMaxTemporalLayers] = {};
    for (int i = 0; i < rvcMaxSpatialLayers; ++i) layers[i].temporal_values = temporal[i];
    rvcEncodeSettings s;
    s.layers = layers;
    cfg.LoadSettings(&s, path.c_str());
    // The values are what the lookups give, as before.
    EXPECT_EQ(s.connect_mode, 3);
    // Reading in base 2 stops at the first digit other than 0 or 1, so 1021 is read as 10, which
    // is 2.
    EXPECT_EQ(cfg.GetOverrideBitfieldPreproc(), 2);
    EXPECT_EQ(layers[0].level_idx, 44);  // 300 in 8 bits
    EXPECT_EQ(layers[0].bitrate, 2147483647);
    EXPECT_EQ(layers[0].fixqp, 12);
    // fast has no digits to read and gives 0. An absent key would differ: layer 0 would then take
    // its rate from section_basic.
    EXPECT_FLOAT_EQ(layers[0].frame_rate, 0.0f);
    EXPECT_EQ(layers[0].qos_level, 2);
    EXPECT_EQ(layers[0].custom_max_mbps, 0);  // its section is misspelt
    EXPECT_EQ(layers[0].ref_frame_num, 255);
    EXPECT_EQ(layers[0].target_width, 640);
    const std::string& f = path;
    const std::vector<std::string> expected = {
        // first the unknown keys, in key order
        "unknown key section_basic:source_widht in " + f + " (3): not read\n",
        "unknown key section_enc_spatial_0:fixpq in " + f + " (12): not read\n",
        "unknown key section_enc_spatial_0_capabilty_param:custom_max_mbps in " + f + " (15): not read\n",
        // then the values, in reading order
        "section_enc_common:connect_mode = CONNECT_POINT_TO_NOWHERE in " + f +
            " (5): not a word of this key; 3 is used\n",
        "section_enc_spatial_0:frame_rate = fast in " + f + " (11): not a number; 0 is used\n",
        "section_enc_spatial_0:level_idx = 300 in " + f + " (8): does not fit its 8-bit field; 44 is kept\n",
        "section_enc_spatial_0:bitrate = 99999999999 in " + f + " (9): beyond the 32-bit range; 2147483647 is used\n",
        "section_enc_spatial_0:fixqp = 12abc in " + f + " (10): not a whole number; 12 is used\n",
        "section_enc_spatial_0_reference_frame:ref_frame_num = -1 in " + f +
            " (17): does not fit its 8-bit field; 255 is kept\n",
        "section_enc_common:override_bitfield_preproc = 1021 in " + f + " (6): not a base-2 number; 2 is used\n",
    };
    EXPECT_EQ(cfg.parser()->diagnostics(), expected);
    // Read again: nothing is reported twice.
    cfg.ReadLayer(0, &layers[0]);
    // Layer 0 accounts for five of the ten messages, so a reader that forgot what it had reported
    // would now hold fifteen.
    EXPECT_EQ(cfg.parser()->diagnostics().size(), expected.size());

    // The decoder owns its own section; the encoder's are not its to report.
    const std::string dec = write_cfg("report_dec.cfg",
                                      "[section_dec_common]\n"
                                      "postproc_flag = FLAG_POSTPROCESS\n"
                                      "post_level = 1\n"
                                      "[section_enc_common]\n"
                                      "anything = 1\n");
    rvcCDecParseConfig dcfg;
    rvcDecodeSettings ds;
    dcfg.LoadSettings(&ds, dec.c_str());
    // FLAG_POSTPROCESS lacks the second underscore of FLAG_POST_PROCESS, so it is not a known word
    // and the default 0 is used.
    EXPECT_EQ(ds.postproc_flag, 0);
    EXPECT_EQ(dcfg.parser()->diagnostics(),
              (std::vector<std::string>{
                  "unknown key section_dec_common:post_level in " + dec + " (3): not read\n",
                  "section_dec_common:postproc_flag = FLAG_POSTPROCESS in " + dec +
                      " (2): not a word of this key; 0 is used\n"}));
    unlink(path.c_str());
    unlink(dec.c_str());
}

// Each encoder word of the configuration file gives the published value, and
// the code's named constant for it carries the same value.
TEST(CodecCfgSections, EncoderWordsGiveTheirNamedValues) {
    // One word of one key, with its number given twice: published is typed into the table, named
    // comes from the constant in the code. Checking both against the literal also catches a parser
    // and a constant that change together.
    struct Row {
        const char* section;
        const char* key;
        const char* word;
        int64_t published;
        int64_t named;
        // Fetches the value from a loaded reader. The lambdas below capture nothing, which is what
        // lets them convert to this plain function pointer.
        int64_t (*read)(const rvcCEncParseConfig&);
    };
    const auto connect = [](const rvcCEncParseConfig& c) -> int64_t { return c.GetConnectMode(); };
    const auto source = [](const rvcCEncParseConfig& c) -> int64_t { return int64_t(c.GetSourceLevel() & 0xFFFFFFFF); };
    const auto profile = [](const rvcCEncParseConfig& c) -> int64_t { return c.GetLayerProfileIdx(0); };
    const auto qos = [](const rvcCEncParseConfig& c) -> int64_t { return c.GetLayerQosLevel(0); };
    const auto complexity = [](const rvcCEncParseConfig& c) -> int64_t { return c.GetLayerComplexityLevel(0); };
    const auto entropy = [](const rvcCEncParseConfig& c) -> int64_t { return c.GetLayerEntropyCodingMode(0); };
    // SOURCE_LEVEL_HIGH_QUALITY is also the beginning of SOURCE_LEVEL_HIGH_QUALITY_PROCESSED;
    // their two rows check that the words stay apart as 1 and 2.
    const Row rows[] = {
        {"section_enc_common", "connect_mode", "CONNECT_POINT_TO_RECORDING", 0x2001, CONNECT_POINT_TO_RECORDING,
         connect},
        {"section_enc_common", "connect_mode", "CONNECT_POINT_TO_MULTIPOINT", 3, CONNECT_POINT_TO_MULTIPOINT, connect},
        {"section_enc_common", "connect_mode", "CONNECT_POINT_TO_POINT", 2, CONNECT_POINT_TO_POINT, connect},
        {"section_enc_common", "source_level", "SOURCE_LEVEL_LOW_QUALITY", 0, SOURCE_LEVEL_LOW_QUALITY, source},
        {"section_enc_common", "source_level", "SOURCE_LEVEL_HIGH_QUALITY", 1, SOURCE_LEVEL_HIGH_QUALITY, source},
        {"section_enc_common", "source_level", "SOURCE_LEVEL_HIGH_QUALITY_PROCESSED", 2,
         SOURCE_LEVEL_HIGH_QUALITY_PROCESSED, source},
        {"section_enc_spatial_0", "profile_idx", "PROFILE_IDX_BASELINE", 0, PROFILE_IDX_BASELINE, profile},
        {"section_enc_spatial_0", "profile_idx", "PROFILE_IDX_MAIN", 1, PROFILE_IDX_MAIN, profile},
        {"section_enc_spatial_0", "profile_idx", "PROFILE_IDX_HIGH", 2, PROFILE_IDX_HIGH, profile},
        {"section_enc_spatial_0", "qos_level", "QOS_LEVEL_LOW_COMPLEXITY", 0, QOS_LEVEL_LOW_COMPLEXITY, qos},
        {"section_enc_spatial_0", "qos_level", "QOS_LEVEL_SMOOTH_BITRATES", 1, QOS_LEVEL_SMOOTH_BITRATES, qos},
        {"section_enc_spatial_0", "qos_level", "QOS_LEVEL_HIGH_QUALITY", 2, QOS_LEVEL_HIGH_QUALITY, qos},
        {"section_enc_spatial_0", "complexity_level", "COMPLEXITY_LEVEL_LOW", 0, COMPLEXITY_LEVEL_LOW, complexity},
        {"section_enc_spatial_0", "complexity_level", "COMPLEXITY_LEVEL_MEDIUM", 1, COMPLEXITY_LEVEL_MEDIUM,
         complexity},
        {"section_enc_spatial_0", "complexity_level", "COMPLEXITY_LEVEL_HIGH", 2, COMPLEXITY_LEVEL_HIGH, complexity},
        {"section_enc_spatial_0", "entropy_coding_mode", "ENTROPY_CODE_CABAC", 0, ENTROPY_CODE_CABAC, entropy},
        {"section_enc_spatial_0", "entropy_coding_mode", "ENTROPY_CODE_CAVLC", 1, ENTROPY_CODE_CAVLC, entropy},
    };
    for (const Row& row : rows) {
        const std::string path =
            write_cfg("words.cfg", std::string("[") + row.section + "]\n" + row.key + " = " + row.word + "\n");
        // Each row gets a new reader, so no entry from the row before can answer for this one.
        rvcCEncParseConfig cfg;
        cfg.LoadSettings(nullptr, path.c_str());
        EXPECT_EQ(row.read(cfg), row.published) << row.word;
        EXPECT_EQ(row.named, row.published) << row.word;
        unlink(path.c_str());
    }
}
