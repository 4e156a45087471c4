// The screen-share tee: cursor updates and frames to every target in the
// order added, the one-upstream rule of its targets, the tightest size limit
// of those that tell, the factory slot, and the wiring helper's fan-out
// branches (connect, insert and remove between a tee and a consumer).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/wiring.h"
#include "orrery/orrery/source/elements/as_elements.h"
#include "orrery/orrery/source/elements/as_tee.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::frame_id;
using element_test::make_frame;

// What GetTarget and HasTarget answer when handed a null pointer.
constexpr ErrorCode kNullOut = static_cast<ErrorCode>(0x80000003);
// What a guard answers to a second OnConnect, and what AddTarget passes on when the target already
// has an upstream.
constexpr ErrorCode kTaken = static_cast<ErrorCode>(0x80000101);

// One delivery seen by a consumer: who, what kind, which frame.
struct seen {
    int consumer;
    bool cursor;
    int32_t id;
    // Lets a whole log be compared with an expected list in one EXPECT_EQ.
    bool operator==(const seen&) const = default;
};

// The deliveries of several consumers in the one order they happened.
struct delivery_log {
    std::mutex lock;
    std::vector<seen> entries;
    void add(seen s) {
        std::lock_guard<std::mutex> hold(lock);
        entries.push_back(s);
    }
    // Hands back a copy made under the lock. Despite the name the entries stay in the log, so a
    // second call would return them again.
    std::vector<seen> take() {
        std::lock_guard<std::mutex> hold(lock);
        return entries;
    }
};

// An AS consumer with a guard (one upstream), optional size limits and an
// optional failing limits answer; it writes what it receives to the log.
class as_consumer final : public CKplUnknown, public IASInput, public IASInputQuery, public IASInputGuard,
                          private CASInputGuard {
public:
    // Keeps the bare log pointer without owning it, so the tests declare the log before the
    // consumers and the tee.
    as_consumer(int id, delivery_log* log) : id_(id), log_(log) {}
    static com_ptr<as_consumer> make(int id, delivery_log* log) { return com_ptr<as_consumer>(new as_consumer(id, log)); }

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
        // With the flag off the request falls through to the base class, which makes this a target
        // that does not tell its limits. The limits test sets the flag before AddTarget, so it
        // holds whether a tee asks when adding or only when queried.
        if (iid == IID_IASInputQuery && answers_limits) return Answer(static_cast<IASInputQuery*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode ReceiveCursorData(IContainer* cursor) override {
        // The cursors sent in these tests come from make_frame too, so the same id reader serves
        // both kinds.
        log_->add({id_, true, frame_id(cursor)});
        return static_cast<ErrorCode>(0x80000001);  // a tee ignores what its targets answer
    }
    ErrorCode ReceiveASData(IContainer* frame) override {
        log_->add({id_, false, frame_id(frame)});
        return err::ok;
    }
    // Writes the numbers even when it goes on to fail. A tee that overlooked the error would then
    // take them in, and the test would see the wrong limit.
    ErrorCode QueryLimits(uint32_t out[2]) override {
        out[0] = limits[0];
        out[1] = limits[1];
        return limits_fail ? static_cast<ErrorCode>(0x80000001) : err::ok;
    }
    // The guard's state sits in the private base; these two overrides open it to callers that hold
    // the IASInputGuard interface.
    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }
    // Reads that same state, so a test can see whether some upstream holds this consumer at the
    // moment.
    bool taken() const { return IsConnected(); }

    bool answers_limits = false;
    bool limits_fail = false;
    uint32_t limits[2] = {0, 0};

private:
    int id_;
    delivery_log* log_;
};

// A pass-through AS element: input in, the same containers out of its output.
class as_relay final : public CKplUnknown, public IASInput, public IASOutput, public IASInputGuard,
                       private CASInputGuard {
public:
    static com_ptr<as_relay> make() { return com_ptr<as_relay>(new as_relay()); }
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
        // The relay answers for the guard as well, so it can itself be the target of only one
        // upstream at a time.
        if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ReceiveCursorData(IContainer* cursor) override {
        output_.DeliverCursor(cursor);
        return err::ok;
    }
    ErrorCode ReceiveASData(IContainer* frame) override {
        // Only frames are counted; a cursor passes on without touching the counter.
        ++relayed;
        output_.DeliverFrame(frame);
        return err::ok;
    }
    ErrorCode Connect(IASInput* input) override { return output_.Connect(input); }
    ErrorCode Disconnect() override { return output_.Disconnect(); }
    ErrorCode GetConnectedInput(IASInput** out) override { return output_.GetConnectedInput(out); }
    ErrorCode OnConnect() override { return CASInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CASInputGuard::OnDisconnect(); }

    std::atomic<int> relayed{0};

private:
    // Holds the one connected input; Connect, Disconnect and both deliveries all go through it.
    CASOutput output_;
};

// The local `tee` lets go on return, so the pointer handed back is the only reference left.
// Setting it to null therefore ends the tee, which the one-upstream test depends on.
com_ptr<IASTeeOutput> make_tee() {
    com_ptr<IKplUnknown> tee;
    EXPECT_EQ(CASTee::Create(tee.put()), err::ok);
    com_ptr<IASTeeOutput> out;
    EXPECT_EQ(tee.query(IID_IASTeeOutput, out), err::ok);
    return out;
}

com_ptr<IASInput> input_of(IKplUnknown* object) {
    com_ptr<IASInput> in;
    object->QueryInterface(IID_IASInput, in.put_void());
    return in;
}

IKplUnknown* U(IASTeeOutput* tee) { return tee; }
// The consumer and the relay inherit several interfaces, so the way to IKplUnknown has to be
// named; going through IASInput each time gives one object one and the same pointer.
IKplUnknown* U(as_consumer* c) { return static_cast<IASInput*>(c); }
IKplUnknown* U(as_relay* r) { return static_cast<IASInput*>(r); }

TEST(ASTee, HandsCursorsAndFramesToEveryTargetInTheOrderAdded) {
    delivery_log log;
    auto tee = make_tee();
    auto a = as_consumer::make(1, &log), b = as_consumer::make(2, &log);
    EXPECT_EQ(tee->AddTarget(a.get()), 0);
    EXPECT_EQ(tee->AddTarget(b.get()), 0);
    // A repeat answers 1, which is neither 0 nor an error code, and the expected list below shows
    // `a` getting each container once.
    EXPECT_EQ(tee->AddTarget(a.get()), 1) << "a target is held once";
    // A null target is accepted without complaint and adds nothing: each container below still
    // makes two entries.
    EXPECT_EQ(tee->AddTarget(nullptr), 0);
    auto in = input_of(tee.get());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->ReceiveASData(make_frame(10).get()), 0);
    EXPECT_EQ(in->ReceiveCursorData(make_frame(11).get()), 0) << "the targets' failures are not the tee's";
    EXPECT_EQ(in->ReceiveASData(make_frame(12).get()), 0);
    // Each container goes to both targets before the next one starts. Cursor 11 reaches consumer 2
    // although consumer 1 has just answered it with a failure.
    const std::vector<seen> expected{{1, false, 10}, {2, false, 10}, {1, true, 11},
                                     {2, true, 11},  {1, false, 12}, {2, false, 12}};
    EXPECT_EQ(log.take(), expected);
}

TEST(ASTee, TargetListOperations) {
    delivery_log log;
    auto tee = make_tee();
    auto a = as_consumer::make(1, &log), b = as_consumer::make(2, &log), stranger = as_consumer::make(3, &log);
    ASSERT_EQ(tee->AddTarget(a.get()), 0);
    ASSERT_EQ(tee->AddTarget(b.get()), 0);

    struct get_case {
        uint32_t index;
        ErrorCode expect;
        IASInput* target;
    };
    // Index 2 is the first past the end of two targets. 0xFFFFFFFF would be -1 if read as signed,
    // and has to be refused like any other index that is too high.
    for (const auto& c : {get_case{0, 0, a.get()}, get_case{1, 0, b.get()}, get_case{2, 1, nullptr},
                          get_case{0xFFFFFFFFu, 1, nullptr}}) {
        com_ptr<IASInput> got;
        EXPECT_EQ(tee->GetTarget(c.index, got.put()), c.expect) << c.index;
        EXPECT_EQ(got.get(), c.target) << c.index;
    }
    // Past the end the out value is left as it was.
    IASInput* untouched = reinterpret_cast<IASInput*>(0x1);
    EXPECT_EQ(tee->GetTarget(2, &untouched), 1);
    EXPECT_EQ(untouched, reinterpret_cast<IASInput*>(0x1));
    EXPECT_EQ(tee->GetTarget(0, nullptr), kNullOut);

    struct has_case {
        IASInput* target;
        ErrorCode expect;
    };
    // A target that isn't in the list answers 1, while a null one is an error.
    for (const auto& c : {has_case{a.get(), 0}, has_case{b.get(), 0}, has_case{stranger.get(), 1},
                          has_case{nullptr, kNullOut}}) {
        EXPECT_EQ(tee->HasTarget(c.target), c.expect);
    }

    // Removing a stranger or null also answers 0, so a 0 from RemoveTarget does not prove that the
    // target was there.
    EXPECT_EQ(tee->RemoveTarget(stranger.get()), 0);
    EXPECT_EQ(tee->RemoveTarget(nullptr), 0);
    EXPECT_EQ(tee->RemoveTarget(a.get()), 0);
    EXPECT_EQ(tee->HasTarget(a.get()), 1);
    com_ptr<IASInput> first;
    // `b` was at index 1 and is at 0 once `a` has gone, so an index kept across a removal points
    // at another target.
    EXPECT_EQ(tee->GetTarget(0, first.put()), 0);
    EXPECT_EQ(first.get(), static_cast<IASInput*>(b.get())) << "the rest move up in order";
}

TEST(ASTee, TargetsKeepTheOneUpstreamRule) {
    delivery_log log;
    auto tee = make_tee(), other = make_tee();
    auto a = as_consumer::make(1, &log);
    ASSERT_EQ(tee->AddTarget(a.get()), 0);
    // Adding a target takes its guard, and that is what makes the second tee's attempt fail below.
    EXPECT_TRUE(a->taken());
    EXPECT_EQ(other->AddTarget(a.get()), kTaken);
    EXPECT_EQ(other->HasTarget(a.get()), 1) << "a refused target is not added";
    EXPECT_EQ(tee->RemoveTarget(a.get()), 0);
    EXPECT_FALSE(a->taken()) << "removal lets the guard go";
    EXPECT_EQ(other->AddTarget(a.get()), 0);
    // Drops the last reference to the second tee without a RemoveTarget first, so its clean-up has
    // to release the guard. The test's own pointer keeps `a` alive to be asked.
    other = nullptr;
    EXPECT_FALSE(a->taken()) << "a tee that goes away lets its targets go";
    EXPECT_EQ(tee->AddTarget(a.get()), 0);

    // The tee itself has one upstream.
    com_ptr<IASInputGuard> guard;
    // The same rule seen from above: the first OnConnect takes the tee, the second is refused, and
    // OnDisconnect frees it for another.
    ASSERT_EQ(tee->QueryInterface(IID_IASInputGuard, guard.put_void()), 0);
    EXPECT_EQ(guard->OnConnect(), 0);
    EXPECT_EQ(guard->OnConnect(), kTaken);
    EXPECT_EQ(guard->OnDisconnect(), 0);
    EXPECT_EQ(guard->OnConnect(), 0);
}

TEST(ASTee, AnswersTheTightestLimitOfTheTargetsThatTell) {
    struct target {
        bool answers;
        bool fails;
        uint32_t w, h;
    };
    struct limits_case {
        const char* name;
        std::vector<target> targets;
        uint32_t w, h;
    };
    // Width and height are settled apart, each starting from 0xFFFFFFFF for no limit. In the third
    // case the width is the smaller of 1280 and 1920, while the height skips the 0 and takes 720.
    // In the fifth, 0x80000000 read as signed would be negative and win over 0x7FFFFFFF; unsigned,
    // the latter is smaller.
    const limits_case cases[] = {
        {"no targets", {}, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"none answers", {{false, false, 640, 360}}, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"zero is no limit", {{true, false, 1280, 0}, {true, false, 1920, 720}}, 1280, 720},
        {"a failed answer does not count", {{true, true, 320, 240}, {true, false, 1920, 1080}}, 1920, 1080},
        {"compared unsigned", {{true, false, 0x80000000u, 5}, {true, false, 0x7FFFFFFFu, 0xFFFFFFFFu}}, 0x7FFFFFFFu, 5},
        {"mixed", {{false, false, 1, 1}, {true, false, 0, 0}, {true, false, 800, 600}}, 800, 600},
    };
    for (const auto& c : cases) {
        delivery_log log;
        auto tee = make_tee();
        std::vector<com_ptr<as_consumer>> held;
        for (const auto& t : c.targets) {
            held.push_back(as_consumer::make(static_cast<int>(held.size()), &log));
            // All four settings are in place before the target is added, so the tee can't meet a
            // half-configured consumer.
            held.back()->answers_limits = t.answers;
            held.back()->limits_fail = t.fails;
            held.back()->limits[0] = t.w;
            held.back()->limits[1] = t.h;
            ASSERT_EQ(tee->AddTarget(held.back().get()), 0) << c.name;
        }
        com_ptr<IASInputQuery> query;
        ASSERT_EQ(tee->QueryInterface(IID_IASInputQuery, query.put_void()), 0);
        // No case expects a 1, so a query that answered 0 but wrote nothing would still be caught.
        uint32_t limits[2] = {1, 1};
        EXPECT_EQ(query->QueryLimits(limits), 0) << c.name;
        EXPECT_EQ(limits[0], c.w) << c.name;
        EXPECT_EQ(limits[1], c.h) << c.name;
    }
}

TEST(ASTee, FactorySlotAnswersTheTee) {
    GContent* content = CContent::Instance(0);
    ASSERT_EQ(content->Init(), err::ok);
    RegisterASElements();
    struct slot_case {
        const IID* iid;
    };
    // The one slot has to yield a tee through whichever of its interfaces the caller names.
    for (const auto& c : {slot_case{&IID_IASTeeOutput}, slot_case{&IID_IASInput}, slot_case{&IID_IASInputQuery},
                          slot_case{&IID_IASInputGuard}, slot_case{&IID_IKplUnknown}}) {
        // Lives for one round of the loop, so each tee is released well before Uninit.
        com_ptr<IKplUnknown> made;
        EXPECT_EQ(content->CreateElement(FactorySlot::ASTee, CreateArgs{}, *c.iid, made.put_void()), err::ok);
        EXPECT_TRUE(made);
    }
    com_ptr<IKplUnknown> none;
    EXPECT_NE(content->CreateElement(FactorySlot::ASTee, CreateArgs{}, IID_IVideoTeeOutput, none.put_void()), err::ok)
        << "an AS tee has no video side";
    EXPECT_FALSE(none);
    content->Uninit();
}

// The wiring helper on a tee: two consumers each get every frame; a relay
// inserted between the tee and one consumer sees that consumer's frames, and
// its removal joins them again.
TEST(ASTee, WiringFansOutAndEditsBetweenTheTeeAndAConsumer) {
    using A = Wiring<ASPins>;
    delivery_log log;
    auto tee = make_tee();
    auto a = as_consumer::make(1, &log), b = as_consumer::make(2, &log);
    auto relay = as_relay::make();
    ASSERT_TRUE(A::Connect(U(tee.get()), U(a.get())));
    // On a tee a second Connect adds a consumer and leaves the first in place; the checks below
    // find both connected.
    ASSERT_TRUE(A::Connect(U(tee.get()), U(b.get())));
    EXPECT_TRUE(A::IsConnected(U(tee.get()), U(a.get())));
    EXPECT_TRUE(A::IsConnected(U(tee.get()), U(b.get())));
    // The helper object gives its answer as an error code where the template gives a bool.
    EXPECT_EQ(WiringHelper().IsASConnected(U(tee.get()), U(b.get())), err::ok);
    auto in = input_of(tee.get());
    in->ReceiveASData(make_frame(1).get());

    // `b` allows one upstream, so it has to leave the tee before the relay can take it.
    ASSERT_TRUE(InsertASBetween(U(tee.get()), U(b.get()), U(relay.get())));  // tee → relay → b
    EXPECT_FALSE(A::IsConnected(U(tee.get()), U(b.get())));
    EXPECT_TRUE(A::IsConnected(U(tee.get()), U(relay.get())));
    EXPECT_TRUE(A::IsConnected(U(relay.get()), U(b.get())));
    // The failed call must leave the chain as it was: frame 2 below still passes the relay once
    // and reaches `b` once.
    EXPECT_FALSE(InsertASBetween(U(tee.get()), U(b.get()), U(relay.get()))) << "b is no longer the tee's";
    in->ReceiveASData(make_frame(2).get());
    EXPECT_EQ(relay->relayed.load(), 1);

    ASSERT_TRUE(RemoveASBetween(U(tee.get()), U(b.get()), U(relay.get())));  // tee → b
    EXPECT_TRUE(A::IsConnected(U(tee.get()), U(b.get())));
    EXPECT_FALSE(A::IsConnected(U(tee.get()), U(relay.get())));
    EXPECT_FALSE(A::IsConnected(U(relay.get()), U(b.get())));
    in->ReceiveASData(make_frame(3).get());
    // Frame 3 went straight from the tee to `b`, so the relay's count stays at 1.
    EXPECT_EQ(relay->relayed.load(), 1);

    // a stays first; b, re-added at the end by each edit, stays second.
    const std::vector<seen> expected{{1, false, 1}, {2, false, 1}, {1, false, 2},
                                     {2, false, 2}, {1, false, 3}, {2, false, 3}};
    EXPECT_EQ(log.take(), expected);

    EXPECT_TRUE(A::Disconnect(U(tee.get()), U(a.get())));
    EXPECT_FALSE(a->taken());
    // Only `b` is left on the tee by now, and its guard has to be let go just as with a single
    // Disconnect.
    EXPECT_TRUE(A::DisconnectAll(U(tee.get())));
    EXPECT_FALSE(b->taken());
    EXPECT_FALSE(A::IsConnected(U(tee.get()), U(b.get())));
}

// Deliveries on one thread while another adds and removes a target: the
// steady target sees every frame once and in order, and the removed one no
// frame after its removal returned.
TEST(ASTee, TargetChangesWhileDelivering) {
    delivery_log log;
    auto tee = make_tee();
    auto steady = as_consumer::make(1, &log), coming = as_consumer::make(2, &log);
    ASSERT_EQ(tee->AddTarget(steady.get()), 0);
    auto in = input_of(tee.get());
    constexpr int kFrames = 400;
    std::atomic<int> sent{0};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            in->ReceiveASData(make_frame(i).get());
            // Stored only after the delivery has returned, so a value of n means that frames 0 to
            // n - 1 are finished.
            sent.store(i + 1);
        }
    });
    std::vector<int> sent_when_removed;
    // Ends after 50 rounds or once the producer has sent its last frame, whichever comes first. A
    // fast producer can leave no rounds at all, hence the check for an empty list further down.
    for (int round = 0; round < 50 && sent.load() < kFrames; ++round) {
        EXPECT_EQ(tee->AddTarget(coming.get()), 0);
        EXPECT_EQ(tee->RemoveTarget(coming.get()), 0);
        // Read after RemoveTarget has returned. Read before it, the number could be too low, since
        // more frames may go out while the removal is under way.
        sent_when_removed.push_back(sent.load());
    }
    // The log is read only after the producer has ended, so no delivery is still to come.
    producer.join();
    std::vector<int32_t> steady_ids;
    // -1 stands for no frame received and passes the bound below. Ids rise with each frame, so the
    // last one logged is also the highest.
    int32_t last_coming = -1;
    for (const auto& s : log.take()) {
        if (s.consumer == 1) steady_ids.push_back(s.id);
        if (s.consumer == 2) last_coming = s.id;
    }
    ASSERT_EQ(steady_ids.size(), size_t(kFrames));
    // Together with the size check this rules out a lost, doubled or swapped frame while the
    // target list was changing.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(steady_ids[size_t(i)], i);
    if (!sent_when_removed.empty()) {
        // When the last removal returned, `sent` was k: frame k may have been
        // on its way, frame k + 1 had not started, so none later reached it.
        EXPECT_LE(last_coming, sent_when_removed.back());
    }
    // Every round ended with a removal, so the guard has to be free however the two threads fell
    // together.
    EXPECT_FALSE(coming->taken());
}

}  // namespace
