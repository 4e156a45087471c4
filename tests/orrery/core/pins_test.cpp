/*
 * Checks the links between outputs and inputs: the reference a link holds, the guard by which an
 * input can refuse an upstream, and the acceleration and limit queries that pass down a link.
 * Element comes with or without a guard and shows the usual behaviour, while Consumer gives
 * whatever answers a test sets, so the test sees what the output makes of them. An output with
 * nothing connected answers the queries itself.
 */
#include <gtest/gtest.h>

#include "orrery/orrery/source/com_ptr.h"

#include "tests/orrery/core/graph_test_support.h"

namespace {

using namespace Orrery;
using graph_test::Element;
using graph_test::RefCount;

// Gives a borrowed pointer; no reference is taken.
IVideoInput* In(Element* e) { return static_cast<IVideoInput*>(e); }

TEST(Pins, ConnectingTheSameInputTwiceTakesOneReference) {
    auto a = Element::Make(), b = Element::Make();
    EXPECT_EQ(a->video().Connect(In(b.get())), err::ok);
    EXPECT_EQ(a->video().Connect(In(b.get())), err::nothing);
    // One reference is held by b and one by the link. The repeated Connect added none, so a single
    // Disconnect brings the count back to 1.
    EXPECT_EQ(RefCount(In(b.get())), 2u);
    a->video().Disconnect();
    EXPECT_EQ(RefCount(In(b.get())), 1u);
    EXPECT_FALSE(b->GuardTaken());
    EXPECT_EQ(a->video().Connect(nullptr), err::invalid_argument);
}

TEST(Pins, OneOutputHoldsOneInput) {
    auto a = Element::Make(), b = Element::Make(), c = Element::Make();
    ASSERT_EQ(a->video().Connect(In(b.get())), err::ok);
    // The output refuses because it's already in use. The refusal must leave c's guard free, or c
    // could no longer be connected elsewhere.
    EXPECT_EQ(a->video().Connect(In(c.get())), err::already_connected);
    IVideoInput* connected = nullptr;
    ASSERT_EQ(a->video().GetConnectedInput(&connected), err::ok);
    EXPECT_EQ(connected, In(b.get()));
    // GetConnectedInput hands out a reference of its own, which the caller has to drop.
    connected->Release();
    EXPECT_FALSE(c->GuardTaken());
}

TEST(Pins, AGuardedInputTakesOneUpstreamAtATime) {
    auto first = Element::Make(), second = Element::Make(), target = Element::Make();
    ASSERT_EQ(first->video().Connect(In(target.get())), err::ok);
    // The output of second is free, so here the refusal comes from the target's side, though the
    // code is the same as for an output in use.
    EXPECT_EQ(second->video().Connect(In(target.get())), err::already_connected);
    first->video().Disconnect();
    EXPECT_EQ(second->video().Connect(In(target.get())), err::ok);

    // Without a guard nothing refuses a second upstream.
    auto open = Element::Make(false);
    // The output of first is free again since its Disconnect, and target hasn't used its own, so
    // only a guard could stop either link.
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
    // The source was destroyed without a Disconnect, so its output must have let go of both the
    // guard and the reference.
    EXPECT_FALSE(target->GuardTaken());
    EXPECT_EQ(RefCount(In(target.get())), 1u);
}

TEST(Pins, AccelQueryPassesDownstream) {
    auto a = Element::Make(), b = Element::Make();
    // Starts at a value the query isn't expected to give, so an answer that was never written
    // would show.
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
    // Set to 1 again, so that limits left from the query above can't pass for a fresh answer.
    limits[0] = limits[1] = 1;
    a->as().QueryLimits(limits);
    EXPECT_EQ(limits[0], kNoLimit);

    a->as().DeliverFrame(nullptr);
    a->as().DeliverCursor(nullptr);
    // One frame and one cursor delivery; null containers are passed on like others.
    EXPECT_EQ(b->received.load(), 2);
}

// A consumer that answers the pins' questions as it is told: its guard's
// answer, its accelerated-frames answer and its size limits.
class Consumer : public CKplUnknown,
                 public IVideoInput,
                 public IASInput,
                 public IInputGuard,
                 public IVideoAccelInput,
                 public IInputQuery {
public:
    // Wrapped at once, because a new object has a count of zero and no one holding it.
    static com_ptr<Consumer> Make() { return com_ptr<Consumer>(new Consumer()); }

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        // Both guard ids give the same interface, so guard_answer and disconnects serve video and
        // AS links alike.
        if (iid == IID_IVideoInputGuard || iid == IID_IASInputGuard)
            return Answer(static_cast<IInputGuard*>(this), out);
        if (iid == IID_IVideoAccelInput) return Answer(static_cast<IVideoAccelInput*>(this), out);
        if (iid == IID_IASInputQuery) return Answer(static_cast<IInputQuery*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // Each interface base declares these two; one override forwards them all to a single count.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Receive(IContainer*) override { return err::ok; }
    ErrorCode ReceiveCursorData(IContainer*) override { return err::ok; }
    ErrorCode ReceiveASData(IContainer*) override { return err::ok; }
    ErrorCode OnConnect() override { return guard_answer; }
    ErrorCode OnDisconnect() override {
        ++disconnects;
        return err::ok;
    }
    // Writes kind and param even when the result is a failure, so a test can see whether the
    // output discards them.
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override {
        *kind = accel_kind;
        *param = accel_param;
        return accel_result;
    }
    // As in QueryAccel, the values are written whatever the result is.
    ErrorCode QueryLimits(uint32_t limits[2]) override {
        limits[0] = 1280;
        limits[1] = 720;
        return limits_result;
    }

    // Read at each call, so a test may change the answers while a link stands.
    ErrorCode guard_answer = err::ok;
    int32_t accel_kind = 2;
    // The two halves differ, 5 and 7, so a value cut to 32 bits or with its halves swapped would
    // be noticed.
    uint64_t accel_param = 0x0000000500000007;
    ErrorCode accel_result = err::ok;
    ErrorCode limits_result = err::ok;
    int disconnects = 0;
};

TEST(Pins, AGuardsRefusalIsReturnedUnchanged) {
    // The positive code 1 is here because a guard refuses with anything other than err::ok, not
    // just with failure codes.
    const ErrorCode refusals[] = {err::failed, err::not_implemented, static_cast<ErrorCode>(0x80001234), 1};
    for (ErrorCode refusal : refusals) {
        SCOPED_TRACE(refusal);
        auto consumer = Consumer::Make();
        consumer->guard_answer = refusal;
        CVideoOutput output;
        EXPECT_EQ(output.Connect(consumer.get()), refusal);
        IVideoInput* connected = nullptr;
        // With nothing connected the call still succeeds and gives null.
        ASSERT_EQ(output.GetConnectedInput(&connected), err::ok);
        EXPECT_EQ(connected, nullptr) << "the output stays free";
        EXPECT_EQ(RefCount(static_cast<IVideoInput*>(consumer.get())), 1u);
    }
    CVideoOutput output;
    EXPECT_EQ(output.GetConnectedInput(nullptr), err::invalid_argument);
    auto consumer = Consumer::Make();
    ASSERT_EQ(output.Connect(consumer.get()), err::ok);
    output.Disconnect();
    output.Disconnect();
    EXPECT_EQ(consumer->disconnects, 1) << "the guard is told once";
}

TEST(Pins, AccelQueryTakesTheConsumersAnswer) {
    struct Case {
        const char* name;
        ErrorCode result;
        int32_t kind;
    };
    // Just err::ok lets the consumer's kind of 2 through. A failure and the positive err::nothing
    // both become not_accepted, while the output's own QueryAccel still returns err::ok.
    const Case cases[] = {
        {"conditional answer", err::ok, 2},
        {"failing answer", err::failed, accel::not_accepted},
        {"positive answer", err::nothing, accel::not_accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto consumer = Consumer::Make();
        consumer->accel_result = c.result;
        CVideoOutput output;
        ASSERT_EQ(output.Connect(consumer.get()), err::ok);
        int32_t kind = -1;
        uint64_t param = 0;
        ASSERT_EQ(output.QueryAccel(&kind, &param), err::ok);
        EXPECT_EQ(kind, c.kind);
        if (c.result == err::ok) {
            EXPECT_EQ(param, 0x0000000500000007u);
        }
    }
}

TEST(Pins, ASLimitsAreTheConsumersWhenItAnswers) {
    auto consumer = Consumer::Make();
    CASOutput output;
    ASSERT_EQ(output.Connect(consumer.get()), err::ok);
    uint32_t limits[2] = {};
    output.QueryLimits(limits);
    EXPECT_EQ(limits[0], 1280u);
    EXPECT_EQ(limits[1], 720u);
    // Changed on a standing link: the output must ask again rather than keep 1280 by 720, and must
    // drop the values that come with a failure.
    consumer->limits_result = err::failed;
    output.QueryLimits(limits);
    EXPECT_EQ(limits[0], kNoLimit);
    EXPECT_EQ(limits[1], kNoLimit);
}

}  // namespace
