// The video tee: fan-out in insertion order, the one-upstream rule of its
// targets, and the answers it gives for all of them.
#include <gtest/gtest.h>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/video_elements.h"
#include "orrery/orrery/source/elements/video_tee.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;

// One tee is driven through several of its interfaces: IVideoTeeOutput manages the targets,
// IVideoInput takes the frames, and the two query interfaces return one answer on behalf of the
// targets. The recording inputs behind it keep the frames they get and answer limit and
// acceleration queries from fields the tests set. Results are plain codes: 0 is done or yes, 1 is
// a harmless no, and values from 0x80000000 up are errors.
com_ptr<IVideoTeeOutput> make_tee() {
    com_ptr<IKplUnknown> tee;
    EXPECT_EQ(CVideoTee::Create(tee.put()), err::ok);
    com_ptr<IVideoTeeOutput> out;
    EXPECT_EQ(tee.query(IID_IVideoTeeOutput, out), err::ok);
    return out;
}

com_ptr<IVideoInput> input_of(IKplUnknown* object) {
    com_ptr<IVideoInput> in;
    object->QueryInterface(IID_IVideoInput, reinterpret_cast<void**>(in.put()));
    return in;
}

TEST(VideoTee, FansOutInInsertionOrderOncePerTarget) {
    auto tee = make_tee();
    auto a = recording_input::make(), b = recording_input::make();
    std::vector<int> order;
    EXPECT_EQ(tee->AddTarget(a.get()), 0);
    EXPECT_EQ(tee->AddTarget(b.get()), 0);
    // A second add of the same target answers 1 and stores nothing; if it were stored, a would get
    // six frames below instead of three. A null target answers 0 and takes no slot either.
    EXPECT_EQ(tee->AddTarget(a.get()), 1);
    EXPECT_EQ(tee->AddTarget(nullptr), 0);
    auto tee_input = input_of(tee.get());
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(tee_input->Receive(element_test::make_frame(i).get()), 0);
    for (auto* target : {a.get(), b.get()}) {
        const auto frames = target->frames();
        ASSERT_EQ(frames.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(element_test::frame_id(frames[size_t(i)].get()), i + 1);
    }
    com_ptr<IVideoInput> got;
    EXPECT_EQ(tee->GetTarget(0, got.put()), 0);
    // The cast compares interface pointers, since a recording_input and its IVideoInput part may
    // have different addresses.
    EXPECT_EQ(got.get(), static_cast<IVideoInput*>(a.get()));
    EXPECT_EQ(tee->GetTarget(1, got.put()), 0);
    EXPECT_EQ(got.get(), static_cast<IVideoInput*>(b.get()));
    // Index 2 is one past the end, which proves that the repeated and the null add left two
    // targets.
    EXPECT_EQ(tee->GetTarget(2, got.put()), 1);
    EXPECT_EQ(tee->GetTarget(0, nullptr), static_cast<ErrorCode>(0x80000003));
    EXPECT_EQ(tee->HasTarget(nullptr), static_cast<ErrorCode>(0x80000003));
    EXPECT_EQ(tee->HasTarget(a.get()), 0);
}

TEST(VideoTee, TargetsKeepTheOneUpstreamRule) {
    auto tee = make_tee(), other = make_tee();
    auto a = recording_input::make();
    ASSERT_EQ(tee->AddTarget(a.get()), 0);
    // While a hangs on the first tee, the second refuses it and must not list it, hence the 1 from
    // HasTarget.
    EXPECT_EQ(other->AddTarget(a.get()), static_cast<ErrorCode>(0x80000101));
    EXPECT_EQ(other->HasTarget(a.get()), 1);
    auto stranger = recording_input::make();
    // Removing a target that was never added also answers 0, so the code does not prove a removal;
    // the later add to the other tee does.
    EXPECT_EQ(tee->RemoveTarget(stranger.get()), 0);
    EXPECT_EQ(tee->RemoveTarget(a.get()), 0);
    EXPECT_EQ(other->AddTarget(a.get()), 0);
    // A tee that goes away lets its targets go.
    other = nullptr;
    EXPECT_EQ(tee->AddTarget(a.get()), 0);
}

TEST(VideoTee, AnswersLimitsAndAcceleratedFramesForAllTargets) {
    auto tee = make_tee();
    uint32_t limits[2] = {1, 1};
    auto query = [&] {
        com_ptr<IVideoInputQuery> q;
        tee.query(IID_IVideoInputQuery, q);
        return q;
    };
    ASSERT_EQ(query()->QueryLimits(limits), 0);
    // Without targets nothing limits the picture, so both of the 1s set above are overwritten with
    // the largest value.
    EXPECT_EQ(limits[0], 0xFFFFFFFFu);
    EXPECT_EQ(limits[1], 0xFFFFFFFFu);

    com_ptr<IVideoAccelInput> accel;
    ASSERT_EQ(tee.query(IID_IVideoAccelInput, accel), 0);
    int32_t kind = -1;
    uint64_t adapter = 0;
    ASSERT_EQ(accel->QueryAccel(&kind, &adapter), 0);
    EXPECT_EQ(kind, 1);

    auto a = recording_input::make(), b = recording_input::make();
    a->answers_limits = b->answers_limits = true;
    a->limits[0] = 1280;
    // A limit of 0 means no limit here: the smaller of 1280 and 1920 is 1280, but 0 and 720 give
    // 720.
    a->limits[1] = 0;
    b->limits[0] = 1920;
    b->limits[1] = 720;
    a->answers_accel = b->answers_accel = true;
    a->accel_kind = 3;
    a->accel_adapter = 0x0000000100000002ull;
    b->accel_kind = 3;
    b->accel_adapter = 0x0000000100000002ull;
    tee->AddTarget(a.get());
    tee->AddTarget(b.get());
    ASSERT_EQ(query()->QueryLimits(limits), 0);
    EXPECT_EQ(limits[0], 1280u);
    EXPECT_EQ(limits[1], 720u);

    struct row {
        int32_t b_kind;
        uint64_t b_adapter;
        int32_t expect;
    };
    // Target a stays at kind 3 on adapter 0x100000002. Kind 1 from b gives way to it, while kind
    // 0, kind 4 or another adapter turns the joint answer into 0.
    for (const auto& r : {row{3, 0x0000000100000002ull, 3}, row{0, 0, 0}, row{1, 0, 3},
                          row{3, 0x0000000100000003ull, 0}, row{4, 0x0000000100000002ull, 0}}) {
        b->accel_kind = r.b_kind;
        b->accel_adapter = r.b_adapter;
        ASSERT_EQ(accel->QueryAccel(&kind, &adapter), 0);
        EXPECT_EQ(kind, r.expect) << r.b_kind;
        if (r.expect == 3) {
            EXPECT_EQ(adapter, 0x0000000100000002ull);
        }
    }
    // A target that cannot tell makes the answer "none".
    b->answers_accel = false;
    ASSERT_EQ(accel->QueryAccel(&kind, &adapter), 0);
    EXPECT_EQ(kind, 0);
}

TEST(VideoTee, FactorySlotAnswersTheTee) {
    GContent* content = CContent::Instance(0);
    ASSERT_EQ(content->Init(), err::ok);
    RegisterVideoElements();
    com_ptr<IVideoTeeOutput> tee;
    EXPECT_EQ(content->CreateElement(FactorySlot::VideoTee, CreateArgs{}, IID_IVideoTeeOutput,
                                     reinterpret_cast<void**>(tee.put())),
              err::ok);
    EXPECT_TRUE(tee);
    com_ptr<IVideoOutput> adaptor_out;
    EXPECT_EQ(content->CreateElement(FactorySlot::VideoDeliverAdaptor, CreateArgs{}, IID_IVideoOutput,
                                     reinterpret_cast<void**>(adaptor_out.put())),
              err::ok);
    EXPECT_TRUE(adaptor_out);
    // Both elements are let go before Uninit, so neither outlives the content that made it.
    tee = nullptr;
    adaptor_out = nullptr;
    content->Uninit();
}

}  // namespace
