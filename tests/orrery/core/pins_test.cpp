#include <gtest/gtest.h>

#include "tests/orrery/core/graph_test_support.h"

namespace {

using namespace Orrery;
using graph_test::Element;
using graph_test::RefCount;

IVideoInput* In(Element* e) { return static_cast<IVideoInput*>(e); }

TEST(Pins, ConnectingTheSameInputTwiceTakesOneReference) {
    auto a = Element::Make(), b = Element::Make();
    EXPECT_EQ(a->video().Connect(In(b.get())), err::ok);
    EXPECT_EQ(a->video().Connect(In(b.get())), err::nothing);
    EXPECT_EQ(RefCount(In(b.get())), 2u);
    a->video().Disconnect();
    EXPECT_EQ(RefCount(In(b.get())), 1u);
    EXPECT_FALSE(b->GuardTaken());
    EXPECT_EQ(a->video().Connect(nullptr), err::invalid_argument);
}

TEST(Pins, OneOutputHoldsOneInput) {
    auto a = Element::Make(), b = Element::Make(), c = Element::Make();
    ASSERT_EQ(a->video().Connect(In(b.get())), err::ok);
    EXPECT_EQ(a->video().Connect(In(c.get())), err::already_connected);
    IVideoInput* connected = nullptr;
    ASSERT_EQ(a->video().GetConnectedInput(&connected), err::ok);
    EXPECT_EQ(connected, In(b.get()));
    connected->Release();
    EXPECT_FALSE(c->GuardTaken());
}

TEST(Pins, AGuardedInputTakesOneUpstreamAtATime) {
    auto first = Element::Make(), second = Element::Make(), target = Element::Make();
    ASSERT_EQ(first->video().Connect(In(target.get())), err::ok);
    EXPECT_EQ(second->video().Connect(In(target.get())), err::already_connected);
    first->video().Disconnect();
    EXPECT_EQ(second->video().Connect(In(target.get())), err::ok);

    // Without a guard nothing refuses a second upstream.
    auto open = Element::Make(false);
    EXPECT_EQ(first->video().Connect(In(open.get())), err::ok);
    EXPECT_EQ(target->video().Connect(In(open.get())), err::ok);
}

TEST(Pins, DestroyingAnOutputFreesItsInputsGuard) {
    auto target = Element::Make();
    {
        auto source = Element::Make();
        ASSERT_EQ(source->video().Connect(In(target.get())), err::ok);
        EXPECT_TRUE(target->GuardTaken());
    }
    EXPECT_FALSE(target->GuardTaken());
    EXPECT_EQ(RefCount(In(target.get())), 1u);
}

TEST(Pins, AccelQueryPassesDownstream) {
    auto a = Element::Make(), b = Element::Make();
    int32_t kind = -1;
    uint64_t param = 0;
    ASSERT_EQ(a->video().QueryAccel(&kind, &param), err::ok);
    EXPECT_EQ(kind, accel::accepted) << "nothing connected";
    ASSERT_EQ(a->video().Connect(In(b.get())), err::ok);
    ASSERT_EQ(a->video().QueryAccel(&kind, &param), err::ok);
    EXPECT_EQ(kind, accel::not_accepted) << "the input cannot tell";
}

TEST(Pins, ASLimitsDefaultToNone) {
    auto a = Element::Make(), b = Element::Make();
    uint32_t limits[2] = {1, 1};
    a->as().QueryLimits(limits);
    EXPECT_EQ(limits[0], kNoLimit);
    EXPECT_EQ(limits[1], kNoLimit);
    ASSERT_EQ(a->as().Connect(static_cast<IASInput*>(b.get())), err::ok);
    limits[0] = limits[1] = 1;
    a->as().QueryLimits(limits);
    EXPECT_EQ(limits[0], kNoLimit);

    a->as().DeliverFrame(nullptr);
    a->as().DeliverCursor(nullptr);
    EXPECT_EQ(b->received.load(), 2);
}

}  // namespace
