// The view's input sets, the procedure's answers for forwarded messages, the
// touch signature and the coordinate mapping handed to the remote controller.
#include <gtest/gtest.h>

#include "compat/window/messages.h"
#include "compat/window/touch.h"
#include "orrery/orrery/source/asview/as_view_input.h"

namespace {

using namespace compat::win;
using Orrery::ASViewInputKind;

// The bare numbers probe the edges of the ranges: 0x0103 lies between WM_CHAR and WM_SYSKEYDOWN,
// 0x0106 follows WM_SYSKEYUP, 0x01FF comes just before WM_MOUSEMOVE and 0x020F just after
// WM_MOUSEHWHEEL.
TEST(ASViewInput, MessageSetsAndForwardedAnswers) {
    const std::pair<uint32_t, ASViewInputKind> table[] = {
        {WM_SETFOCUS, ASViewInputKind::keyboard},     {WM_KILLFOCUS, ASViewInputKind::none},
        {WM_INPUTLANGCHANGE, ASViewInputKind::keyboard}, {WM_KEYDOWN, ASViewInputKind::keyboard},
        {WM_KEYUP, ASViewInputKind::keyboard},        {WM_CHAR, ASViewInputKind::keyboard},
        {0x0103, ASViewInputKind::none},              {WM_SYSKEYDOWN, ASViewInputKind::keyboard},
        {WM_SYSKEYUP, ASViewInputKind::keyboard},     {0x0106, ASViewInputKind::none},
        {0x01FF, ASViewInputKind::none},              {WM_MOUSEMOVE, ASViewInputKind::mouse},
        {WM_LBUTTONDBLCLK, ASViewInputKind::mouse},   {WM_MOUSEWHEEL, ASViewInputKind::mouse},
        {WM_MOUSEHWHEEL, ASViewInputKind::mouse},     {0x020F, ASViewInputKind::none},
        {WM_SETCURSOR, ASViewInputKind::set_cursor},  {WM_TOUCH, ASViewInputKind::none},
        {WM_NCMOUSEMOVE, ASViewInputKind::none},      {WM_PAINT, ASViewInputKind::none},
    };
    for (const auto& [message, kind] : table) EXPECT_EQ(Orrery::ClassifyASViewInput(message), kind) << message;
    // The language change is the one message checked here that answers 1 once forwarded; the key
    // and button messages answer 0.
    EXPECT_EQ(Orrery::ForwardedInputResult(WM_INPUTLANGCHANGE), 1);
    EXPECT_EQ(Orrery::ForwardedInputResult(WM_KEYDOWN), 0);
    EXPECT_EQ(Orrery::ForwardedInputResult(WM_LBUTTONDOWN), 0);
}

TEST(ASViewInput, TouchMadeMouseMessagesCarryTheSignature) {
    EXPECT_TRUE(Orrery::IsTouchMadeMouse(0xFF515700u));
    EXPECT_TRUE(Orrery::IsTouchMadeMouse(0xFF515780u));  // the low byte tells touch from pen
    // All ones contains every bit of the signature, so extra bits do no harm: the check is for the
    // bits being present, not for equal upper bytes.
    EXPECT_TRUE(Orrery::IsTouchMadeMouse(0xFFFFFFFFu));
    EXPECT_FALSE(Orrery::IsTouchMadeMouse(0));
    // Each of these two lacks a single signature bit, 0x100 here and the topmost bit in the next,
    // and that is enough to refuse.
    EXPECT_FALSE(Orrery::IsTouchMadeMouse(0xFF515600u));
    EXPECT_FALSE(Orrery::IsTouchMadeMouse(0x7F515700u));
}

TEST(ASViewInput, ControllerMappingScalesTheSourceToTheSharersScreen) {
    Orrery::OrreryRect screen;
    // The whole 960 x 540 source on a 1920 x 1080 screen scales by 2 both ways, so it covers the
    // full screen. The 1280 x 720 window does not enter the result.
    ASSERT_TRUE(Orrery::ComputeControllerMapping({960, 540}, {1920, 1080}, {0, 0, 960, 540}, {0, 0, 1280, 720}, &screen));
    EXPECT_EQ(screen.x, 0);
    EXPECT_EQ(screen.y, 0);
    EXPECT_EQ(screen.width, 1920);
    EXPECT_EQ(screen.height, 1080);
    // A scrolled part: (100, 50, 333, 201) of 960 x 540 on a 1440 x 900 screen, rounded half up.
    ASSERT_TRUE(Orrery::ComputeControllerMapping({960, 540}, {1440, 900}, {100, 50, 333, 201}, {0, 0, 640, 360}, &screen));
    // The axes scale separately: 1440 / 960 = 1.5 across and 900 / 540 = 1.667 down. That gives
    // 100 x 1.5 = 150, 50 x 1.667 = 83.33, 333 x 1.5 = 499.5 and 201 x 1.667 = 335.
    EXPECT_EQ(screen.x, 150);
    EXPECT_EQ(screen.y, 83);      // 83.33
    EXPECT_EQ(screen.width, 500); // 499.5
    EXPECT_EQ(screen.height, 335);
    // Nothing to map onto.
    EXPECT_FALSE(Orrery::ComputeControllerMapping({0, 540}, {1920, 1080}, {0, 0, 960, 540}, {0, 0, 1280, 720}, &screen));
    // Each refused call has one zero size: the source width above, the width of the shown part
    // here and the window height below.
    EXPECT_FALSE(Orrery::ComputeControllerMapping({960, 540}, {1920, 1080}, {0, 0, 0, 540}, {0, 0, 1280, 720}, &screen));
    EXPECT_FALSE(Orrery::ComputeControllerMapping({960, 540}, {1920, 1080}, {0, 0, 960, 540}, {0, 0, 1280, 0}, &screen));
}

}  // namespace
