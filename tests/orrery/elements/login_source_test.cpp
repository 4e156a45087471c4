// The login-screen source on the injected clock, over synthetic picture sets
// written by tests/orrery/elements/login_screens.py: every screen equal to a
// numpy model (screen copy, digit strings, masks, pairing-code glyphs, error
// panels and the brute-force count at their positions, clipped to the
// screen), the refusals that keep the previous screen, the 40 ms period with
// repeat marks, and the shared set reloaded while other sources draw.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/login_source.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using element_test::recording_input;
namespace fs = std::filesystem;

// Milliseconds on the injected clock: each step adds 40 and the frames are expected to carry the
// sum.
constexpr uint64_t kStart = 5'000'000;
// A row of 322 pixels takes 966 bytes and is rounded up to a multiple of four, 968. Comparisons of
// whole frames therefore include two padding bytes per row.
constexpr int32_t kW = 322, kH = 181, kStride = 968;

// The same script writes the picture sets and computes the expected screens, so both sides of a
// comparison start from the same pictures.
const std::string kScript = "tests/orrery/elements/login_screens.py";

// A key that is not set counts as false, so a fresh frame may either carry the mark as false or
// lack it.
bool Flag(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

std::vector<uint8_t> Bytes(IContainer* frame) {
    const uint8_t* data = GetFrameData(frame);
    // Copies the pixels out, so the result stays valid after the frame is released.
    return std::vector<uint8_t>(data, data + GetFrameDataLength(frame));
}

// What the model draws: strings "-" for none.
struct Drawn {
    // The cases below fill these fields by position, so their order matters; fields left out keep
    // the defaults, as in Drawn{10}.
    int screen = 0;
    std::string first = "-";
    // Which glyph sheet the first string is drawn from: the cases use 0 on the meeting id screens
    // and 1 on the password and host key screens.
    int first_sheet = 0;
    std::string second = "-";
    // Has the model draw the second string as a mask instead of its digits.
    bool masked = false;
    std::string code = "-";
    // 0 stands for no panel.
    int panel = 0;
    std::string number = "-";
};

class LoginSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/login-source-XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why the template is a writable
        // array rather than a string literal.
        ASSERT_NE(mkdtemp(templ), nullptr);
        folder_ = templ;
        // The pictures have to exist and the folder has to be set before a test creates a source,
        // because creation loads them.
        WriteSet(folder_, true);
        SetLoginPictureFolder(folder_);
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterVideoElements();
    }
    void TearDown() override {
        // The sources are local to the test bodies and already released here, so the library is
        // shut down before its pictures are deleted. The folder setting lives outside the fixture
        // and has to be reset by hand.
        CContent::Instance(0)->Uninit();
        SetLoginPictureFolder("");
        fs::remove_all(folder_);
    }

    static void WriteSet(const std::string& folder, bool extras) {
        std::vector<std::string> args{"set", folder, "1"};
        // The extras are the two pictures read beside the set, needed by screen 6 and panel 12.
        if (extras) args.push_back("extras");
        const auto r = test_support::run_python_file(test_support::source_path(kScript), args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Has the script draw the screen into a file and reads that back. It works from folder_, the
    // full set, even when a test has pointed the sources at another folder.
    std::vector<uint8_t> Expected(const Drawn& d) {
        const std::string out = folder_ + "/expected.bin";
        const auto r = test_support::run_python_file(
            test_support::source_path(kScript),
            {"expect", folder_, "1", out, std::to_string(d.screen), d.first, std::to_string(d.first_sheet), d.second,
             d.masked ? "1" : "0", d.code, std::to_string(d.panel), d.number});
        EXPECT_EQ(r.status, 0) << r.out;
        std::ifstream in(out, std::ios::binary);
        // Stream buffer iterators deliver the raw bytes; formatted extraction would skip those
        // that look like white space.
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Creates the source through the factory, with the set number as the first integer argument.
    // The code is returned unchecked so that tests can expect refusals as well as success.
    ErrorCode Make(int32_t set, com_ptr<IHLLoginSource>* out) {
        CreateArgs args;
        args.ints[0] = set;
        return CContent::Instance(0)->CreateElement(FactorySlot::HLLoginSource, args, IID_IHLLoginSource,
                                                   out->put_void());
    }

    // One period on; the frame it delivers.
    com_ptr<IContainer> Next(recording_input* target) {
        // The count is taken before the clock moves. Taken afterwards, it could already include
        // the new frame, and the wait would be for one that needs a further period.
        const size_t have = target->count();
        clock.advance_ms(40);
        EXPECT_TRUE(target->wait_for(have + 1));
        const auto frames = target->frames();
        // After a timeout the failure is recorded and the latest earlier frame comes back, or null
        // if none has arrived.
        return frames.empty() ? nullptr : frames.back();
    }

    std::string folder_;
    compat::manual_clock clock{kStart};
    // Installs the manual clock for the lifetime of the fixture. It is declared after clock, so it
    // is constructed later and destroyed earlier and does not outlive the object it refers to.
    // Being a member, it is in place before SetUp runs.
    compat::scoped_clock_source use_clock{clock};
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(LoginSourceTest, CreationChecks) {
    com_ptr<IHLLoginSource> source;
    EXPECT_EQ(CHLLoginSource::Create(0, nullptr), err::invalid_argument);
    // Numbers on either side of the valid sets, 2 and -1, are refused with the same code as a set
    // whose pictures are absent.
    EXPECT_EQ(Make(2, &source), err::failed);
    EXPECT_EQ(Make(-1, &source), err::failed);
    // Set 0's pictures are not in the folder.
    EXPECT_EQ(Make(0, &source), err::failed);
    // None of the refused creations may leave an object behind in the output pointer.
    EXPECT_EQ(source.get(), nullptr);
    ASSERT_EQ(Make(1, &source), err::ok);
    com_ptr<IVideoOutput> output;
    EXPECT_EQ(source.query(IID_IVideoOutput, output), err::ok);

    // A folder without the pictures.
    const std::string empty = folder_ + "/empty";
    fs::create_directory(empty);
    SetLoginPictureFolder(empty);
    com_ptr<IHLLoginSource> other;
    // Set 1 loaded a moment ago and its source is still alive, so this failure shows that a
    // creation reads the folder again and does not settle for pictures loaded earlier.
    EXPECT_EQ(Make(1, &other), err::failed);
}

// Screen 0 is pending from the start; each delivery 40 ms after the last,
// the first of a screen fresh and the rest repeats of the same buffer, with
// the 24-bit format, range 0, the screen's size, the clock and rate 25.
TEST_F(LoginSourceTest, DeliversTheNewestScreenEveryFortyMilliseconds) {
    com_ptr<IHLLoginSource> source;
    ASSERT_EQ(Make(1, &source), err::ok);
    ASSERT_EQ(source->Connect(sink.get()), err::ok);
    ASSERT_EQ(source->Start(), err::ok);
    // Starting twice is accepted, and the times and repeat marks checked below must hold all the
    // same.
    ASSERT_EQ(source->Start(), err::ok);
    std::vector<com_ptr<IContainer>> got;
    // Three periods on screen 0, then two on screen 10, so the fresh frames are at indices 0 and 3
    // and the other three are repeats.
    for (int i = 0; i < 3; ++i) got.push_back(Next(sink.get()));
    ASSERT_EQ(source->ShowForceUpdate(), err::ok);
    for (int i = 0; i < 2; ++i) got.push_back(Next(sink.get()));
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        IContainer* f = got[i].get();
        EXPECT_EQ(Flag(f, key::video_repeated), i != 0 && i != 3) << i;
        // The first delivery comes one full period after the start, at 5,000,040, not at the start
        // itself.
        EXPECT_EQ(GetFrameInt_69DF7BB1(f), static_cast<int32_t>(kStart + 40 * (i + 1))) << i;
        EXPECT_EQ(GetFrameFormatValue(f), kFormatBGR24);
        EXPECT_EQ(GetFrameInt_27A82BF8(f), 0);
        EXPECT_EQ(GetFrameSize(f).width, kW);
        EXPECT_EQ(GetFrameSize(f).height, kH);
        EXPECT_EQ(GetFrameDataLength(f), static_cast<uint32_t>(kStride * kH));
        float rate = 0;
        EXPECT_EQ(f->GetFloat(key::video_frame_rate, &rate), err::ok);
        EXPECT_EQ(rate, 25.0f);
    }
    // Addresses are meaningful here because got holds a reference to all five frames: a buffer
    // cannot be freed and handed out again while it is being compared.
    EXPECT_EQ(GetFrameData(got[1].get()), GetFrameData(got[0].get()));
    EXPECT_NE(GetFrameData(got[3].get()), GetFrameData(got[2].get()));
    EXPECT_EQ(Bytes(got[0].get()), Expected(Drawn{}));
    EXPECT_EQ(Bytes(got[3].get()), Expected(Drawn{10}));
    ASSERT_EQ(source->Stop(), err::ok);
    source->Disconnect();
}

TEST_F(LoginSourceTest, ScreensEqualTheModel) {
    com_ptr<IHLLoginSource> source;
    ASSERT_EQ(Make(1, &source), err::ok);
    ASSERT_EQ(source->Connect(sink.get()), err::ok);
    ASSERT_EQ(source->Start(), err::ok);
    IHLLoginSource* s = source.get();
    struct Case {
        const char* what;
        std::function<ErrorCode()> show;
        Drawn drawn;
    };
    // A thirtieth glyph would need 330 pixels and is refused, as the next test checks.
    const std::string widest(29, '7');  // 29 glyphs of 11 px: 319 of 322
    // The flag after the second string controls the mask: 0 hides the digits, while 1 and 2 both
    // show them. An empty or null string is accepted and draws nothing.
    const Case cases[] = {
        {"meeting id, code, panel 3", [&] { return s->ShowEnterMeetingId("123456789", "Ab3", 3); },
         {0, "123456789", 0, "-", false, "Ab3", 3, "-"}},
        {"empty strings, panel 3 centred", [&] { return s->ShowEnterMeetingId("", nullptr, 3); },
         {0, "-", 0, "-", false, "-", 3, "-"}},
        {"the widest digit string", [&] { return s->ShowEnterMeetingId(widest.c_str(), "", 0); },
         {0, widest, 0, "-", false, "-", 0, "-"}},
        {"panel 5, wider than the screen, clipped", [&] { return s->ShowEnterMeetingId("1", "", 5); },
         {0, "1", 0, "-", false, "-", 5, "-"}},
        {"panel 12 read beside the set", [&] { return s->ShowEnterMeetingId("", "", 12); },
         {0, "-", 0, "-", false, "-", 12, "-"}},
        {"meeting id error", [&] { return s->ShowEnterMeetingIdError("0042", "ZZ9"); },
         {1, "0042", 0, "-", false, "ZZ9", 0, "-"}},
        {"password masked", [&] { return s->ShowEnterPassword("123456789", "4321", 0, "", 0); },
         {2, "123456789", 1, "4321", true, "-", 0, "-"}},
        {"password shown, five-character code, panel 24",
         [&] { return s->ShowEnterPassword("123456789", "4321", 1, "abcde", 24); },
         {2, "123456789", 1, "4321", false, "abcde", 24, "-"}},
        {"password error", [&] { return s->ShowEnterPasswordError("55", "1", 2, "q"); },
         {3, "55", 1, "1", false, "q", 0, "-"}},
        {"host key masked", [&] { return s->ShowEnterHostKey("987", "246810", 0, "XY"); },
         {4, "987", 1, "246810", true, "XY", 0, "-"}},
        {"host key error shown", [&] { return s->ShowEnterHostKeyError("1", "2", 1, ""); },
         {5, "1", 1, "2", false, "-", 0, "-"}},
        {"pairing code", [&] { return s->ShowPairingCode("k7P2z"); }, {6, "-", 0, "-", false, "k7P2z", 0, "-"}},
        {"host in another meeting", [&] { return s->ShowHostInOtherMeeting(); }, {7}},
        {"brute-force count clipped at the right", [&] { return s->ShowBruteForceBlock("012345678901"); },
         {8, "-", 0, "-", false, "-", 0, "012345678901"}},
        {"panelist consent", [&] { return s->ShowPanelistConsent(); }, {9}},
        {"forced update", [&] { return s->ShowForceUpdate(); }, {10}},
    };
    // Lets the start screen go out first, so that even the first case replaces a screen that has
    // already been delivered.
    Next(sink.get());
    for (const Case& c : cases) {
        ASSERT_EQ(c.show(), err::ok) << c.what;
        com_ptr<IContainer> f = Next(sink.get());
        ASSERT_TRUE(f) << c.what;
        // Each case advances a single period, so the frame must be the first one of the new
        // screen.
        EXPECT_FALSE(Flag(f.get(), key::video_repeated)) << c.what;
        EXPECT_TRUE(Bytes(f.get()) == Expected(c.drawn)) << c.what;
    }
    // A letter and its other case draw the same glyph.
    ASSERT_EQ(s->ShowPairingCode("KQ7MZ"), err::ok);
    // The temporary frame lives until the end of this statement, long enough for Bytes to copy it.
    // The copy is needed because the next call puts up another screen.
    const auto upper = Bytes(Next(sink.get()).get());
    ASSERT_EQ(s->ShowPairingCode("kq7mz"), err::ok);
    EXPECT_TRUE(Bytes(Next(sink.get()).get()) == upper);
    ASSERT_EQ(source->Stop(), err::ok);
    source->Disconnect();
}

// Every refusal keeps the pending screen: the next delivery repeats it.
TEST_F(LoginSourceTest, RefusalsKeepThePreviousScreen) {
    com_ptr<IHLLoginSource> source;
    ASSERT_EQ(Make(1, &source), err::ok);
    ASSERT_EQ(source->Connect(sink.get()), err::ok);
    // A screen may be set before Start; it takes the place of the pending screen 0 and is the
    // first one delivered.
    ASSERT_EQ(source->ShowEnterPassword("12", "34", 1, "A", 0), err::ok);
    ASSERT_EQ(source->Start(), err::ok);
    // Keeping this frame keeps its buffer alive, which makes the later comparison of addresses
    // valid.
    const com_ptr<IContainer> shown = Next(sink.get());
    IHLLoginSource* s = source.get();
    // 30 glyphs of 11 pixels make 330, just over the width of 322.
    const std::string too_wide(30, '1');
    struct Case {
        const char* what;
        std::function<ErrorCode()> show;
    };
    // The limits sit right beside accepted values: five characters pass in a code and six do not,
    // and panel 24 passes while 25 and -1 do not.
    const Case cases[] = {
        {"a letter among digits", [&] { return s->ShowEnterMeetingId("12a", "", 0); }},
        {"a space in a password", [&] { return s->ShowEnterPassword("1", "2 3", 1, "", 0); }},
        {"a sign in a host key", [&] { return s->ShowEnterHostKey("1", "-2", 1, ""); }},
        {"a letter in the count", [&] { return s->ShowBruteForceBlock("1a"); }},
        {"a code of six characters", [&] { return s->ShowPairingCode("ABCDEF"); }},
        {"a hyphen in a code", [&] { return s->ShowEnterMeetingId("1", "AB-C", 0); }},
        {"panel 25", [&] { return s->ShowEnterMeetingId("1", "", 25); }},
        {"panel -1", [&] { return s->ShowEnterPassword("1", "", 0, "", -1); }},
        {"digits wider than the screen", [&] { return s->ShowEnterMeetingId(too_wide.c_str(), "", 0); }},
        {"a mask wider than the screen", [&] { return s->ShowEnterHostKey("", too_wide.c_str(), 0, ""); }},
    };
    // All refusals run before the next delivery, so a single one that replaced the screen or
    // forced a redraw would cost that frame its repeat mark.
    for (const Case& c : cases) EXPECT_EQ(c.show(), err::invalid_argument) << c.what;
    const com_ptr<IContainer> after = Next(sink.get());
    EXPECT_TRUE(Flag(after.get(), key::video_repeated));
    EXPECT_EQ(GetFrameData(after.get()), GetFrameData(shown.get()));
    // The content is compared as well as the address, since a refused call could have drawn into
    // the shown buffer.
    EXPECT_TRUE(Bytes(after.get()) == Expected({2, "12", 1, "34", false, "A", 0, "-"}));
    ASSERT_EQ(source->Stop(), err::ok);
    source->Disconnect();
}

// Without the two pictures read beside the set: screen 6 cannot be shown and
// panel 12 draws nothing (the plain set's pictures equal the full set's).
TEST_F(LoginSourceTest, PicturesBesideTheSetAreOptional) {
    // Placed inside the fixture's folder, so TearDown removes it too.
    const std::string plain = folder_ + "/plain";
    fs::create_directory(plain);
    WriteSet(plain, false);
    SetLoginPictureFolder(plain);
    com_ptr<IHLLoginSource> source;
    ASSERT_EQ(Make(1, &source), err::ok);
    ASSERT_EQ(source->Connect(sink.get()), err::ok);
    // The code itself is valid, so the result is failed rather than invalid_argument: it is the
    // picture that is missing.
    EXPECT_EQ(source->ShowPairingCode("AB"), err::failed);
    ASSERT_EQ(source->ShowEnterMeetingId("5", "", 12), err::ok);
    ASSERT_EQ(source->Start(), err::ok);
    const com_ptr<IContainer> f = Next(sink.get());
    // Panel 12 was requested but the model is told panel 0. Equality means that the missing panel
    // left the rest of the screen as it was.
    EXPECT_TRUE(Bytes(f.get()) == Expected({0, "5", 0, "-", false, "-", 0, "-"}));
    ASSERT_EQ(source->Stop(), err::ok);
    source->Disconnect();
}

// Creations reload the shared set while another source draws from it.
TEST_F(LoginSourceTest, SharedSetReloadsWhileOthersDraw) {
    // Created before the loader starts, so it holds a usable set from the first draw on.
    com_ptr<IHLLoginSource> source;
    ASSERT_EQ(Make(1, &source), err::ok);
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int i = 0; i < 10; ++i) {
            // Released at the end of each round, so sources are destroyed as well as created
            // during the drawing.
            com_ptr<IHLLoginSource> other;
            EXPECT_EQ(Make(1, &other), err::ok);
        }
        done = true;
    });
    int drawn = 0;
    // Both conditions are needed: drawing goes on for as long as the loader runs, and at least ten
    // screens are drawn even if it finishes first.
    while (!done || drawn < 10) {
        // The remainders alternate between masked and shown digits and step through panels 0 to
        // 24, so successive draws use different pictures of the set.
        ASSERT_EQ(source->ShowEnterPassword("123", "456", drawn % 2, "Z9", drawn % 25), err::ok);
        ++drawn;
    }
    // The loader refers to done and the fixture by reference, so it has to end before they go out
    // of scope.
    loader.join();
}

}  // namespace
