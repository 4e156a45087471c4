/*
 * Checks how failures are encoded and how messages reach an event sink. A site and a kind are
 * packed into one negative 32-bit result, which can be taken apart again or reduced to a coarser
 * class. The message helper formats its text into a fixed-size record and hands it to the sink as
 * event 1; recording_sink keeps copies for the tests to inspect. A manually advanced clock drives
 * the rate limit, so no test has to sleep.
 */
#include "codec/util/err_help.h"
#include "codec/util/result.h"
#include "compat/clock/clock.h"

#include <gtest/gtest.h>
#include <cstddef>

#include <string>
#include <type_traits>
#include <vector>

using namespace ns_util;

// The code is the negative of site * 65536 + kind. Site 44 and kind 65 give 0x002C0041, negated
// 0xFFD3FFBF. Only negative values count as failures, so 0x00050000 is none.
TEST(CodecResult, RaisedCodesHaveTheSiteAndKindLayout) {
    EXPECT_EQ(static_cast<uint32_t>(rvcFail(44, 65)), 0xFFD3FFBFu);
    EXPECT_EQ(static_cast<uint32_t>(rvcFail(367, 18)), 0xFE90FFEEu);
    EXPECT_EQ(static_cast<uint32_t>(rvcFail(101, 257)), 0xFF9AFEFFu);
    EXPECT_TRUE(rvcFailed(rvcFail(101, 257)));
    EXPECT_FALSE(rvcFailed(0));
    EXPECT_FALSE(rvcFailed(static_cast<rvcResult>(0x00050000)));
    EXPECT_EQ(rvcSiteOf(rvcFail(367, 18)), 367u);
    EXPECT_EQ(rvcKindOf(rvcFail(367, 18)), 18u);
}

// The site drops out and the kind maps to a class: 65 becomes -64, 18 becomes -16, 257 becomes
// -256. It is not plain rounding down, as kinds 0x200 and 0x600 both land on 0x300.
TEST(CodecResult, NormalisationGivesTheNegatedClass) {
    const struct {
        uint32_t in, out;
    } cases[] = {
        {0, 0},
        {0x00050000, 0},
        {0xFFD3FFBF, 0xFFFFFFC0},
        {0xFE90FFEE, 0xFFFFFFF0},
        {0xFF9AFEFF, 0xFFFFFF00},
        {0xFFEE, 0xFFFFFFF0},                                 // a negated kind in the low half only
        {static_cast<uint32_t>(rvcFail(1, 52)), 0xFFFFFFD0},  // -48
        {static_cast<uint32_t>(rvcFail(1, 0x4C0)), 0xFFFFFF80},
        {static_cast<uint32_t>(rvcFail(1, 0x241)), 0u - 0x240u},
        {static_cast<uint32_t>(rvcFail(1, 0x200)), 0u - 0x300u},
        {static_cast<uint32_t>(rvcFail(1, 0x600)), 0u - 0x300u},
        {static_cast<uint32_t>(rvcFail(1, 0x400)), 0u - 0x100u},
        {static_cast<uint32_t>(rvcFail(9, 11)), 0u - 8u},
        {static_cast<uint32_t>(rvcFail(9, 161)), 0u - 128u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(rvcErrorClass(static_cast<rvcResult>(c.in))), c.out) << std::hex << c.in;
}

// The event-1 record that every owner's sink reads: 64 text bytes, then the
// 32-bit length; the codec and the processing library name the same record.
static_assert(std::is_same_v<rvcEventText, rvcVppEventText>);
static_assert(offsetof(rvcEventText, length) == 64 && sizeof(rvcEventText) == 68);

namespace {
struct recording_sink : rvcIEventCallBack {
    std::vector<std::pair<std::string, int32_t>> events;
    int32_t OnEvent(int32_t type, void* data) override {
        EXPECT_EQ(type, 1);
        auto* t = static_cast<rvcEventText*>(data);
        // The last byte must be zero, or building the string from text below could read past the
        // 64 bytes.
        EXPECT_EQ(t->text[63], 0);
        events.emplace_back(t->text, t->length);
        return 0;
    }
};
}  // namespace

// "other text" is dropped although its wording is new, so the window belongs to the helper and not
// to a message. "third" passes 3.1 s after "unlimited" and 0.2 s after the dropped text, so
// neither of them restarted the window.
TEST(CodecErrHelp, RateLimitSharesOneWindowAndUnlimitedMessagesPass) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    recording_sink sink;
    rvcCErrHelp help(&sink);
    help.Print(1, "first %d", 1);  // the first limited message always passes
    clock.advance_ms(2000);
    help.Print(0, "unlimited");
    clock.advance_ms(2900);  // 4.9 s after the first
    help.Print(1, "other text");
    clock.advance_ms(200);  // 5.1 s after the first
    help.Print(1, "third");
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[0].first, "first 1");
    // The length counts the terminating zero: seven characters and one.
    EXPECT_EQ(sink.events[0].second, 8);
    EXPECT_EQ(sink.events[1].first, "unlimited");
    EXPECT_EQ(sink.events[2].first, "third");
}

TEST(CodecErrHelp, TextsOverSixtyTwoCharactersArriveEmpty) {
    recording_sink sink;
    rvcCErrHelp help(&sink);
    help.Print(0, "%s", std::string(62, 'x').c_str());
    // One character too many: the event is still delivered, but with empty text and length -1.
    help.Print(0, "%s", std::string(63, 'y').c_str());
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, std::string(62, 'x'));
    EXPECT_EQ(sink.events[0].second, 63);
    EXPECT_EQ(sink.events[1].first, "");
    EXPECT_EQ(sink.events[1].second, -1);
    rvcCErrHelp silent(nullptr);
    silent.Print(0, "nobody listens");  // no sink: nothing happens
}
