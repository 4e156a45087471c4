// The decoder's entry points, Init's codes, the decode configuration's
// validation and derivation tables, and the parameters and controls that do
// not need a stream.
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "codec/util/trace.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using ns_codec::rvcCDecoderWrapper;
using ns_util::rvcDecodeSettings;
using ns_util::rvcResult;

// Codes are written as unsigned hex words, but rvcResult is signed: 0xFFD3FFBF does not fit a
// signed 32-bit value, so without the cast it would be a narrowing error in the braced tables.
constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// Returns a decoder that has not seen Init and that the caller owns. The profile is not judged
// here: -1 and 9 are created without complaint and refused by Init. A failed creation is only
// recorded by EXPECT, so the pointer can come back null.
std::unique_ptr<ns_util::rvcIDecoder> Make(int32_t profile) {
    ns_util::rvcIDecoder* raw = nullptr;
    EXPECT_EQ(ns_util::rvcCreateDecoderInterface(&raw, profile), 0);
    return std::unique_ptr<ns_util::rvcIDecoder>(raw);
}

// Borrows the object to reach state the interface does not show. The result is null for another
// implementation and is valid only while the owning pointer lives.
rvcCDecoderWrapper* AsWrapper(ns_util::rvcIDecoder* d) { return dynamic_cast<rvcCDecoderWrapper*>(d); }

TEST(DecoderEntry, CreateAndInitCodes) {
    EXPECT_EQ(ns_util::rvcCreateDecoderInterface(nullptr, 0), C(0xFFD3FFBF));
    struct Row {
        int32_t profile, mode;
        rvcResult code;
    };
    // Profiles 9 and -1 fail on the profile, modes 4 and -1 on the mode. Mode 3 is a known mode,
    // but profiles 0 and 1 get a third code for it while 4 and 5 accept it.
    const Row rows[] = {
        {9, 1, C(0xFF82FFB9)}, {-1, 1, C(0xFF82FFB9)}, {0, 4, C(0xFF7FFFA3)}, {0, -1, C(0xFF7FFFA3)},
        {1, 3, C(0xFF7CFFA3)}, {0, 3, C(0xFF7CFFA3)}, {5, 3, 0},           {4, 3, 0},
        {0, 1, 0},             {1, 2, 0},             {4, 1, 0},
    };
    for (const Row& row : rows) {
        // A new decoder for each row, so that initialised() reflects this Init alone and not an
        // earlier success.
        auto d = Make(row.profile);
        ASSERT_TRUE(d);
        ns_util::rvcDecoderInitParam init;
        EXPECT_EQ(d->Init(&init, row.mode, nullptr), row.code) << row.profile << " " << row.mode;
        EXPECT_EQ(AsWrapper(d.get())->initialised(), row.code == 0 ? 1 : 0);
    }
}

TEST(DecoderEntry, LifecycleEdges) {
    auto d = Make(0);
    ns_util::rvcVppPicDesc out;
    ns_util::rvcDecodeInput input;
    EXPECT_EQ(d->DecodeEx(&input, &out), C(0xFEFDFFF8));
    // The missing output is reported although Init has not run either, so the argument check comes
    // before the state check.
    EXPECT_EQ(d->Decode(&input, nullptr), C(0xFF17FFBF));
    EXPECT_EQ(d->Reserved1(nullptr, &out), 0);
    EXPECT_EQ(d->Reserved2(&input, nullptr), 0);
    // Uninit succeeds before the first Init and when repeated, so callers need not track whether
    // there is anything to release.
    EXPECT_EQ(d->Uninit(), 0);
    EXPECT_EQ(d->Uninit(), 0);
    ns_util::rvcDecoderInitParam init;
    ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
    auto* first = AsWrapper(d.get())->settings();
    ASSERT_EQ(d->Init(&init, 1, nullptr), 0);  // releases and rebuilds
    // A settings pointer taken before the second Init must not be used after it. The two are not
    // compared, because the new object may land at the old address.
    EXPECT_NE(AsWrapper(d.get())->settings(), nullptr);
    (void)first;
    EXPECT_EQ(d->Uninit(), 0);
    EXPECT_EQ(AsWrapper(d.get())->settings(), nullptr);
}

// The trace entry points install a sink for every level; another kind leaves
// the installed sink alone.
TEST(DecoderEntry, TraceRegistration) {
    // Keeps its own copy of the text, so the checks do not depend on how long the caller's buffer
    // lives.
    struct Sink : ns_util::rvcITraceCallBack {
        std::vector<std::pair<int32_t, std::string>> lines;
        ns_util::rvcResult Trace(int32_t level, const char* text, int32_t) override {
            lines.emplace_back(level, text);
            return 0;
        }
    } first, second;
    EXPECT_EQ(ns_util::rvcRegisterTrace(1234, &first), 0);
    for (int32_t level : {ns_util::trace_level::debug, ns_util::trace_level::info, ns_util::trace_level::warning,
                          ns_util::trace_level::error, ns_util::trace_level::server})
        ns_util::rvcTrace(level, "line %d", level);
    ASSERT_EQ(first.lines.size(), 5u);
    EXPECT_EQ(first.lines[0], std::make_pair(int32_t{1}, std::string("line 1")));
    EXPECT_EQ(first.lines[4], std::make_pair(int32_t{16}, std::string("line 16")));
    // These kinds return 0 as well, so the return value does not tell whether the sink was
    // installed. The next trace shows it: the sixth line lands in first, and second stays empty.
    for (int32_t kind : {0, 2, -1}) EXPECT_EQ(ns_util::rvcRegisterTraceForKind(kind, &second), 0);
    ns_util::rvcTrace(ns_util::trace_level::info, "still first");
    EXPECT_EQ(first.lines.size(), 6u);
    EXPECT_TRUE(second.lines.empty());
    // Kind 1 is the one that replaces the sink, and it does so for the levels first was serving.
    EXPECT_EQ(ns_util::rvcRegisterTraceForKind(1, &second), 0);
    ns_util::rvcTrace(ns_util::trace_level::debug, "now second");
    ASSERT_EQ(second.lines.size(), 1u);
    EXPECT_EQ(second.lines[0].second, "now second");
    // Registering null removes the sink. Both sinks live on this test's stack, so leaving one
    // installed would let a later trace call into a dead object.
    EXPECT_EQ(ns_util::rvcRegisterTrace(0, nullptr), 0);
    ns_util::rvcTrace(ns_util::trace_level::error, "dropped");
    EXPECT_EQ(first.lines.size(), 6u);
    EXPECT_EQ(second.lines.size(), 1u);
}

// One settings record with the decoder it is given to. The code is the full word from Validate;
// SetParam returns only its rvcErrorClass, so several rows can look alike from outside.
struct ValidateRow {
    const char* name;
    int32_t profile, work_mode;
    uint16_t connect_mode;
    int32_t input_mode;
    uint16_t codec_mode;
    int32_t level, flag;
    rvcResult code;  // raw
};

TEST(DecodeConfig, ValidationTable) {
    // Going by the row names, connect_mode holds the type in its low byte, the class in the next
    // four bits and the subclass in the top four: 0x1200 is subclass 1 with class 2, and 0x1002 is
    // subclass 1 and type 2 with no class. Most refused rows differ from an accepted one in a
    // field or two, so that the intended check is the one that answers.
    const ValidateRow rows[] = {
        {"media graph profile 0", 0, 1, 0x300, 0, 0, 2, 0, 0},
        {"media graph profile 1", 1, 1, 0x300, 0, 0, 0, 0, 0},
        {"screen share hardware", 4, 0, 0x400, 0, 2, 0, 0, 0},
        {"screen share hardware 5", 5, 0, 0x400, 0, 2, 0, 0, 0},
        {"point to point", 4, 1, 2, 0, 0, 0, 0, 0},
        {"connect type 3", 0, 1, 3, 0, 0, 2, 0, C(0xFE92FFB8)},
        {"connect type 7", 0, 1, 7, 0, 0, 2, 0, C(0xFE92FFB8)},
        {"input mode 2", 0, 1, 0x300, 2, 0, 2, 0, C(0xFE8FFFA2)},
        {"transcode NAL input", 4, 3, 0x400, 1, 0, 0, 0, C(0xFE8CFFA2)},
        {"codec mode 3", 0, 1, 0x300, 0, 3, 2, 0, C(0xFE86FFB7)},
        {"transcode hardware", 4, 3, 0x400, 0, 2, 0, 0, C(0xFE83FFB7)},
        {"level 1 on profile 1", 1, 1, 0x300, 0, 0, 1, 0, C(0xFE80FFB6)},
        {"level 0 on profile 0", 0, 1, 0x300, 0, 0, 0, 0, C(0xFE80FFB6)},
        {"level 33 on profile 0 (bit 1)", 0, 1, 0x300, 0, 0, 33, 0, 0},
        {"flag 2", 0, 1, 0x300, 0, 0, 2, 2, C(0xFE7DFFA0)},
        {"flag with parse only", 0, 2, 0x300, 0, 0, 2, 1, C(0xFE7AFFA0)},
        {"connect type 1", 0, 1, 1, 0, 0, 2, 0, C(0xFE72FFB8)},
        {"class and subclass", 0, 1, 0x1200, 0, 0, 2, 0, C(0xFE6FFFB8)},
        {"3/3 with type 2", 0, 1, 0x3302, 0, 0, 2, 0, C(0xFE6CFFB8)},
        {"subclass alone with type 2", 0, 1, 0x1002, 0, 0, 2, 0, C(0xFE69FFB8)},
        {"movie hardware off device 4", 2, 1, 0x300, 0, 2, 0, 0, C(0xFE65FFB7)},
        {"screen hardware on class 3", 4, 1, 0x300, 0, 2, 0, 0, C(0xFE61FFB7)},
        {"device 4 with software", 0, 1, 0x400, 0, 0, 2, 0, C(0xFE5BFFB7)},
        {"class 3 with wavefront", 0, 1, 0x300, 0, 1, 2, 0, C(0xFE58FFB7)},
        {"level 0 with flag", 1, 1, 0x300, 0, 0, 0, 1, C(0xFE55FFA0)},
    };
    for (const auto& row : rows) {
        // Refused settings stay stored in the decoder, so each row starts with a new one.
        auto d = Make(row.profile);
        ns_util::rvcDecoderInitParam init;
        ASSERT_EQ(d->Init(&init, row.work_mode, nullptr), 0) << row.name;
        rvcDecodeSettings s;
        s.connect_mode = row.connect_mode;
        s.decode_input_mode = row.input_mode;
        s.codec_mode = row.codec_mode;
        s.postproc_level = row.level;
        s.postproc_flag = row.flag;
        EXPECT_EQ(d->SetParam(7, &s), ns_util::rvcErrorClass(row.code)) << row.name;
        // Validating again works only because SetParam stores the record even when it refuses it;
        // this call gives the exact code behind the class returned above.
        EXPECT_EQ(AsWrapper(d.get())->settings()->Validate(), row.code) << row.name;
    }
}

TEST(DecodeConfig, DerivedSettings) {
    // The media graph's settings in work mode 1.
    {
        auto d = Make(0);
        ns_util::rvcDecoderInitParam init;
        ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
        rvcDecodeSettings s;
        s.connect_mode = 0x300;
        s.postproc_level = 2;
        ASSERT_EQ(d->SetParam(7, &s), 0);
        auto* c = AsWrapper(d.get())->settings();
        // SetParam stores and validates; the derived block and tools are filled in here. Reading
        // them before this call would show old values.
        ASSERT_EQ(c->ApplyIfChanged(), 0);
        EXPECT_EQ(c->block.decode_mode, 2);
        EXPECT_EQ(c->block.thread_mode, 1);
        EXPECT_EQ(c->block.parse_level, 0);
        EXPECT_EQ(c->block.default_width, 640);
        EXPECT_EQ(c->block.default_height, 480);
        // Selected and enabled are separate: level 2 selects the tools, but they stay disabled
        // until postproc_flag is set, as the second half of this block shows.
        EXPECT_EQ(c->tools.tools[ns_codec::tool::kPostDeblock].selected, 1);
        EXPECT_EQ(c->tools.tools[ns_codec::tool::kDeringing].selected, 1);
        EXPECT_EQ(c->tools.tools[ns_codec::tool::kPostDeblock].enabled, 0);
        EXPECT_EQ(c->tools.tools[ns_codec::tool::kDeringing].enabled, 0);
        EXPECT_EQ(c->tools.tools[ns_codec::tool::kOutput].selected, 2);
        // Post-processing on: the four tools enabled.
        s.postproc_flag = 1;
        // Only the flag differs from the stored record, and that is enough for ApplyIfChanged to
        // derive again.
        ASSERT_EQ(d->SetParam(7, &s), 0);
        c->ApplyIfChanged();
        for (int t = 0; t < 4; ++t) EXPECT_EQ(c->tools.tools[t].enabled, 1) << t;
    }
    // Parse-only: the parse setting decides the level.
    for (uint16_t setting : {uint16_t(0), uint16_t(1)}) {
        auto d = Make(0);
        ns_util::rvcDecoderInitParam init;
        ASSERT_EQ(d->Init(&init, 2, nullptr), 0);
        // The value is passed as a 16-bit word. This has to follow Init, since the command fails
        // without settings, and come before ApplyIfChanged, which turns 1 into parse level 1 and 0
        // into parse level 2.
        ASSERT_EQ(d->Control(0x800003, &setting, nullptr), 0);
        rvcDecodeSettings s;
        s.connect_mode = 2;
        // Profile 0 refuses level 0, so a level is needed even where the test is about parsing
        // only.
        s.postproc_level = 1;
        ASSERT_EQ(d->SetParam(7, &s), 0);
        auto* c = AsWrapper(d.get())->settings();
        c->ApplyIfChanged();
        EXPECT_EQ(c->block.parse_level, setting == 1 ? 1 : 2);
        EXPECT_EQ(c->block.thread_mode, 0);
    }
    // Connect type 1 picks the second size row and parse level 4.
    {
        auto d = Make(0);
        ns_util::rvcDecoderInitParam init;
        ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
        rvcDecodeSettings s;
        s.connect_mode = 1;
        s.postproc_level = 1;
        EXPECT_EQ(d->SetParam(7, &s), -64);
        auto* c = AsWrapper(d.get())->settings();
        // The refused record is derived all the same. A caller that ignores the -64 therefore
        // works with the new type's values and not with the previous ones.
        c->ApplyIfChanged();
        EXPECT_EQ(c->connect_type, 1);  // stays stored
        EXPECT_EQ(c->block.parse_level, 4);
        EXPECT_EQ(c->block.default_height, 360);
        // Connect types outside the tables derive as type 0 (mended: they
        // indexed past both tables).
        for (uint16_t type : {uint16_t(3), uint16_t(4), uint16_t(0xFF)}) {
            s.connect_mode = type;
            EXPECT_EQ(d->SetParam(7, &s), -64);
            c->ApplyIfChanged();
            // The first pass starts from connect type 1, with parse level 4 and height 360, so
            // getting 0 and 480 back shows that the values were really derived again.
            EXPECT_EQ(c->block.parse_level, 0) << type;
            EXPECT_EQ(c->block.default_width, 640) << type;
            EXPECT_EQ(c->block.default_height, 480) << type;
        }
    }
}

TEST(DecoderParams, TableRows) {
    auto d0 = Make(0);
    auto d4 = Make(4);
    ns_util::rvcDecoderInitParam init;
    // Before Init: missing settings.
    int32_t v = 0;
    // An int32_t is much smaller than the record that id 7 expects. That is harmless here because
    // the missing settings end the call before the value is used.
    EXPECT_EQ(d0->SetParam(7, &v), C(0xFD64FFF8));
    // Null is reported ahead of the missing settings: same decoder, same id, different code.
    EXPECT_EQ(d0->SetParam(7, nullptr), C(0xFD67FFC0));
    ASSERT_EQ(d0->Init(&init, 1, nullptr), 0);
    ASSERT_EQ(d4->Init(&init, 1, nullptr), 0);
    EXPECT_EQ(d0->SetParam(15, const_cast<char*>("any name")), 0);
    int32_t level = 0;
    EXPECT_EQ(d0->GetParam(18, &level), 0);
    // Parameter 18 depends on the profile: 2 for profile 0 and 1 for profile 4.
    EXPECT_EQ(level, 2);
    EXPECT_EQ(d4->GetParam(18, &level), 0);
    EXPECT_EQ(level, 1);
    uint16_t one = 0;
    EXPECT_EQ(d0->GetParam(23, &one), 0);
    EXPECT_EQ(one, 1);
    uint32_t untouched = 0xA5A5A5A5;
    // Parameter 17 reports success without writing, so a caller must set the variable beforehand
    // and cannot take 0 as proof of a value.
    EXPECT_EQ(d0->GetParam(17, &untouched), 0);
    EXPECT_EQ(untouched, 0xA5A5A5A5u);
    EXPECT_EQ(d0->GetParam(18, nullptr), C(0xFCF3FFC0));
    // Controls: an unlisted one before any core exists; argument checks.
    EXPECT_EQ(d0->Control(0x810005, &v, nullptr), C(0xFC1AFFF8));
    EXPECT_EQ(d0->Control(0x800003, nullptr, nullptr), C(0xFC3BFFC0));
    EXPECT_EQ(d0->Control(0x800004, nullptr, nullptr), C(0xFC2AFFC0));
    // Unlike its neighbours, this command answers null with the code it also gives for a valid
    // pointer before Init, so it is not the argument that is refused here.
    EXPECT_EQ(d0->Control(0x70000002, nullptr, nullptr), C(0xFCA1FFF8));
    EXPECT_EQ(d0->Control(0x70000004, nullptr, nullptr), C(0xFC9AFFC0));
    EXPECT_EQ(d0->Control(0x70000008, nullptr, nullptr), C(0xFC7BFFC0));
    EXPECT_EQ(d0->Control(0x7000000B, nullptr, nullptr), C(0xFC89FFC0));
    EXPECT_EQ(d0->Control(0x7000000D, nullptr, nullptr), C(0xFCBAFFC0));
    EXPECT_EQ(d0->Control(0x70000015, nullptr, nullptr), C(0xFC6DFFC0));
    // These two take no argument and accept null, before Init as well as after it.
    EXPECT_EQ(d0->Control(0x70000014, nullptr, nullptr), 0);
    EXPECT_EQ(d0->Control(0x7000000C, nullptr, nullptr), 0);
    // SetParam 19 keeps the adapter; 9 without a core is stored.
    uint64_t luid = 0x1122334455667788ull;
    EXPECT_EQ(d0->SetParam(19, &luid), 0);
    EXPECT_EQ(d0->SetParam(9, &v), 0);
}

// Before Init there are no settings, no test control and no core: every
// command that needs one says which it missed; the others still answer.
TEST(DecoderParams, ControlsWithoutSettings) {
    auto d = Make(0);
    int32_t v = 1;
    const struct {
        int32_t command;
        void* in;
        rvcResult code;
    } rows[] = {
        {0x800003, &v, C(0xFC35FFF8)},   {0x800004, &v, C(0xFC24FFF8)},   {0x70000002, &v, C(0xFCA1FFF8)},
        {0x70000004, &v, C(0xFC91FFF8)}, {0x70000008, &v, C(0xFC75FFF8)}, {0x7000000B, &v, C(0xFC83FFF8)},
        {0x7000000D, &v, C(0xFCAEFFF8)}, {0x70000015, &v, C(0xFC67FFF8)}, {0x70000017, &v, C(0xFC1AFFF8)},
        {0x70000014, nullptr, 0},        {0x7000000C, nullptr, 0},        {0x70000005, nullptr, 0},
    };
    // The failing rows pass a valid pointer, so the code can only be about the missing object.
    // 0x70000017 gets the same code as the unlisted 0x810005 in TableRows.
    for (const auto& row : rows)
        EXPECT_EQ(d->Control(row.command, row.in, nullptr), row.code) << std::hex << row.command;
    // Even the unknown id 99 gets this code, so the settings are checked before the id is looked
    // at.
    for (int32_t id : {7, 8, 9, 11, 15, 19, 99}) EXPECT_EQ(d->SetParam(id, &v), C(0xFD64FFF8)) << id;
    // GetParam needs nothing of Init.
    uint32_t memory[2] = {7, 7};
    // Parameter 10 writes two 32-bit words, so the caller must provide eight bytes. The sevens
    // show that both are really cleared.
    EXPECT_EQ(d->GetParam(10, memory), 0);
    EXPECT_EQ(memory[0], 0u);
    EXPECT_EQ(memory[1], 0u);
}

// The test control's switch (control 0x70000004) lets its override words
// narrow the derived tools, and the changed settings are printed once.
TEST(DecoderParams, TestControlOverridesAndPrintout) {
    const struct {
        int32_t decode_bits, postproc_bits;
        int32_t thread_mode;
        int32_t enables[4];
    } rows[] = {
        {0x8001, 0x8055, 1, {1, 1, 1, 1}},
        {0x8000, 0x8011, 0, {1, 0, 1, 0}},
        {0x0000, 0x0000, 1, {1, 1, 1, 1}},  // bit 15 clear: no override
        {0x8001, 0x8044, 1, {0, 1, 0, 1}},
    };
    // Bit 15 makes a word count. In the decode word bit 0 is the thread mode; in the
    // post-processing word bit 2 * t stands for tool t. So 0x8011 has bits 0 and 4 and leaves
    // tools 0 and 2, and 0x8044 has bits 2 and 6 and leaves tools 1 and 3.
    for (const auto& row : rows) {
        auto d = Make(0);
        ns_util::rvcDecoderInitParam init;
        ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
        int32_t on = 1, decode_bits = row.decode_bits, postproc_bits = row.postproc_bits;
        // The words only take effect with this switch on, and all three controls have to come
        // before ApplyIfChanged, which reads them.
        ASSERT_EQ(d->Control(0x70000004, &on, nullptr), 0);
        ASSERT_EQ(d->Control(0x7000000B, &decode_bits, nullptr), 0);
        ASSERT_EQ(d->Control(0x70000008, &postproc_bits, nullptr), 0);
        rvcDecodeSettings s;
        s.connect_mode = 0x300;
        s.codec_mode = 1;  // with screen content allowed, threads only in the wavefront mode
        s.postproc_level = 2;
        s.postproc_flag = 1;
        d->SetParam(7, &s);
        auto* c = AsWrapper(d.get())->settings();
        // Capturing starts after SetParam, so the text is known to come from ApplyIfChanged.
        testing::internal::CaptureStdout();
        ASSERT_EQ(c->ApplyIfChanged(), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c->block.thread_mode, row.thread_mode) << std::hex << row.decode_bits;
        for (int t = 0; t < 4; ++t) EXPECT_EQ(c->tools.tools[t].enabled, row.enables[t]) << t;
        char expected[512];
        std::snprintf(expected, sizeof expected,
                      "\n\nDecode CodecType = 0, CodecMode = 1\n\nDecode Override Bitfield 0x%x\nDecode Tools: "
                      "\n\tThreadMode = %d\n\n\nPostproc flag = 1, Postproc level = 2\nPostprocess Override "
                      "Bitfield 0x%x\nPostprocess Tools: \n\tPostDeblock = %d, \n\tDeringing = %d, "
                      "\n\tContrastEnhance = %d, \n\tSharpen =%d\n\n",
                      unsigned(row.decode_bits), row.thread_mode, unsigned(row.postproc_bits), row.enables[0],
                      row.enables[1], row.enables[2], row.enables[3]);
        // The whole text is compared, including its uneven spacing. The row with both words zero
        // prints too: the switch decides about printing, bit 15 only about overriding.
        EXPECT_EQ(printed, expected);
        // The same record again: nothing derived, nothing printed.
        d->SetParam(7, &s);
        // ApplyIfChanged compares records and not calls, so storing equal settings does not derive
        // them again.
        testing::internal::CaptureStdout();
        c->ApplyIfChanged();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // Switched off, the override words do nothing and nothing is printed.
    auto d = Make(0);
    ns_util::rvcDecoderInitParam init;
    ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
    // With the switch on, 0x8000 would clear the thread mode and all four tools. Here they all
    // stay 1, which shows that the words are ignored.
    int32_t bits = 0x8000;
    ASSERT_EQ(d->Control(0x7000000B, &bits, nullptr), 0);
    ASSERT_EQ(d->Control(0x70000008, &bits, nullptr), 0);
    rvcDecodeSettings s;
    s.connect_mode = 0x300;
    s.postproc_level = 2;
    s.postproc_flag = 1;
    ASSERT_EQ(d->SetParam(7, &s), 0);
    auto* c = AsWrapper(d.get())->settings();
    testing::internal::CaptureStdout();
    c->ApplyIfChanged();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c->block.thread_mode, 1);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(c->tools.tools[t].enabled, 1) << t;
}

// Uninit lets go of the worker pool; the next Init makes a new one.
TEST(DecoderEntry, UninitReleasesTheWorkerPool) {
    auto d = Make(0);
    auto* w = AsWrapper(d.get());
    EXPECT_EQ(w->threads().manager(), nullptr);
    ns_util::rvcDecoderInitParam init;
    ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
    EXPECT_NE(w->threads().manager(), nullptr);
    // Init without a pool from outside makes one that the wrapper owns, so Uninit has to release
    // it and clear the ownership with it.
    EXPECT_TRUE(w->threads().owns());
    EXPECT_EQ(d->Uninit(), 0);
    EXPECT_EQ(w->threads().manager(), nullptr);
    EXPECT_FALSE(w->threads().owns());
    ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
    EXPECT_NE(w->threads().manager(), nullptr);
    // A failed Init leaves the wrapper as after Uninit, pool included.
    EXPECT_EQ(d->Init(&init, 4, nullptr), C(0xFF7FFFA3));  // refused before anything changes
    // The pool of the earlier Init is still there: a mode that is out of range does not cost the
    // caller a working decoder.
    EXPECT_NE(w->threads().manager(), nullptr);
}

TEST(DecoderParams, OutputFormatCheck) {
    auto d = Make(1);
    wrap_test::HeapBuffers buffers;
    ns_util::rvcDecoderInitParam init;
    init.buffer_callback = &buffers;
    ASSERT_EQ(d->Init(&init, 1, nullptr), 0);
    // A start code and an access unit delimiter (NAL type 9) with no slice, enough input to reach
    // the checks without a real stream.
    const std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x09, 0xF0};
    ns_util::rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I444;
    EXPECT_EQ(wrap_test::DecodeBytes(d.get(), bytes, &out), ns_util::rvcErrorClass(C(0xFE1FFFBB)));
    // NAL-per-call input refuses a byte stream before splitting.
    rvcDecodeSettings s;
    s.connect_mode = 0x300;
    s.decode_input_mode = 1;
    ASSERT_EQ(d->SetParam(7, &s), 0);
    // Back to I420, so that the next refusal comes from the input mode and not from the format.
    out.format = ns_util::VIDEOFMT_I420;
    EXPECT_EQ(wrap_test::DecodeBytes(d.get(), bytes, &out), ns_util::rvcErrorClass(C(0xFE33FFA1)));
    EXPECT_EQ(AsWrapper(d.get())->nal_count(), 0);
}

}  // namespace

namespace {

// Per-picture post-processing decisions (profile 0, level 2, post-processing on).
TEST(DecodeConfig, PerPictureDecisions) {
    ns_util::rvcDecoderInitParam init;
    ns_base::rvcCDecTestControl control(0, 0);
    ns_util::rvcResult r = -1;
    // The constructor reports through r, which starts at -1 so that a result never written fails
    // the check. The test control is passed by pointer and declared first, so it outlives the
    // configuration.
    ns_codec::rvcCDecodeConfig c(0, &init, 1, &control, &r);
    ASSERT_EQ(r, 0);
    ns_util::rvcDecodeSettings s;
    s.connect_mode = 0x300;
    s.postproc_level = 2;
    s.postproc_flag = 1;
    // Store does not judge the record; Validate and then ApplyIfChanged must follow before a
    // picture can be decided.
    c.Store(s);
    ASSERT_EQ(c.Validate(), 0);
    c.ApplyIfChanged();
    namespace t = ns_codec::tool;
    struct Row {
        int32_t w, h, q;
        uint32_t flags;
        uint8_t cls;
        uint64_t no_post;
        int32_t deblock, strength, dering, clahe, sharpen;
    };
    // The limits are inclusive. 640x360 is exactly 230,400 samples and can still be deblocked,
    // from q 29 on and with q as the strength; 1280x720 is exactly 921,600 and still gets
    // deringing. A strength of -1 goes with deblocking being off.
    const Row rows[] = {
        {640, 360, 28, 0, 0, 0, 0, -1, 1, 1, 0},
        {640, 360, 29, 0, 0, 0, 1, 29, 1, 1, 0},
        {320, 240, 5, 0, 0, 0, 1, 5, 1, 1, 0},
        {400, 200, 26, 0, 0, 0, 0, -1, 1, 1, 0},   // row 1: 320x180, threshold 26
        {400, 200, 27, 0, 0, 0, 1, 27, 1, 1, 0},
        {640, 480, 40, 0, 0, 0, 0, -1, 1, 1, 1},   // above 230,400 samples: no deblocking; 640x480 sharpens
        {1280, 720, 40, 0x600, 0, 0, 0, -1, 1, 0, 0},  // the assist flags forbid enhancement and sharpening
        {1280, 720, 40, 0, 2, 0, 0, -1, 0, 1, 1},  // intra class: no deringing
        {1920, 1080, 40, 0, 0, 0, 0, -1, 0, 1, 1}, // above 921,600: no deringing
        {320, 240, 40, 0, 0, 1, 0, -1, 0, 0, 0},   // the picture forbids post-processing
    };
    for (const Row& row : rows) {
        // Cleared for each row, so that a strength from the row before cannot pass for this
        // picture's.
        c.tools.tools[t::kPostDeblock].strength = -1;
        // The arguments are in another order than the row's fields: flags and class come before q.
        // Mixing them up would still compile.
        c.DecidePicture(row.w, row.h, row.flags, row.cls, row.q, row.no_post, 0);
        EXPECT_EQ(c.tools.tools[t::kPostDeblock].active, row.deblock) << row.w << "x" << row.h << " q" << row.q;
        EXPECT_EQ(c.tools.tools[t::kPostDeblock].strength, row.strength) << row.w << "x" << row.h << " q" << row.q;
        EXPECT_EQ(c.tools.tools[t::kDeringing].active, row.dering) << row.w << "x" << row.h;
        EXPECT_EQ(c.tools.tools[t::kContrastEnhance].active, row.clahe) << row.w << "x" << row.h;
        EXPECT_EQ(c.tools.tools[t::kSharpen].active, row.sharpen) << row.w << "x" << row.h;
    }
    // The 4:4:4 output flag: only for an I444 output.
    c.cores = 4;
    c.cpu_ghz = 2.4f;
    // Four cores at 2.4 GHz are not enough by themselves; no 4:4:4 output has been accepted yet.
    c.DecidePicture(640, 480, 0, 0, 30, 0, 0);
    EXPECT_EQ(c.output_444, 0);
    ASSERT_EQ(c.CheckOutput(0x600), int32_t(0xFE1FFFBB));
    c.sc_allowed = 1;
    // The same format is refused while sc_allowed is 0 and accepted once it is 1.
    ASSERT_EQ(c.CheckOutput(0x600), 0);
    c.sc_allowed = 0;
    // sc_allowed is 0 again and the flag still comes up, so it follows the output format accepted
    // earlier and not the current permission.
    c.DecidePicture(640, 480, 0, 0, 30, 0, 0);
    EXPECT_EQ(c.output_444, 1);
    c.cores = 2;
    c.cpu_ghz = 2.1f;
    // Cores and clock drop together, so this shows that a slower machine loses 4:4:4, but not
    // which of the two decides.
    c.DecidePicture(640, 480, 0, 0, 30, 0, 0);
    EXPECT_EQ(c.output_444, 0);
    // A last argument of 1 sets the flag even on the slower machine.
    c.DecidePicture(640, 480, 0, 0, 30, 0, 1);
    EXPECT_EQ(c.output_444, 1);
}

}  // namespace
