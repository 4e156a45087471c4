// The deliver adaptor: a slow target gets the newest frame, and frames that
// follow dropped ones carry the dropped ones' change marks.
#include <gtest/gtest.h>

#include <thread>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/video_deliver_adaptor.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::frame_id;
using element_test::make_frame;
using element_test::recording_input;

struct adaptor_rig {
    com_ptr<IKplUnknown> adaptor;
    com_ptr<IVideoInput> input;
    com_ptr<recording_input> target = recording_input::make();
    adaptor_rig() {
        EXPECT_EQ(CVideoDeliverAdaptor::Create(adaptor.put()), err::ok);
        adaptor.query(IID_IVideoInput, input);
        com_ptr<IVideoOutput> output;
        adaptor.query(IID_IVideoOutput, output);
        EXPECT_EQ(output->Connect(target.get()), err::ok);
    }
    // Frame 1 is held inside the target while `queued` arrive; then the target resumes.
    std::vector<com_ptr<IContainer>> run(const std::vector<com_ptr<IContainer>>& queued) {
        target->close_gate();
        input->Receive(make_frame(1).get());
        EXPECT_TRUE(target->wait_inside());
        for (const auto& f : queued) EXPECT_EQ(input->Receive(f.get()), 0);
        target->open_gate();
        EXPECT_TRUE(target->wait_for(2));
        return target->frames();
    }
};

bool flag(IContainer* f, const IID& key) {
    bool v = false;
    return f->GetBool(key, &v) == err::ok && v;
}

bool has(IContainer* f, const IID& key) {
    int32_t tag = 0;
    return f->GetItemType(key, &tag) == err::ok;
}

TEST(VideoDeliverAdaptor, SlowTargetGetsTheNewestFrame) {
    adaptor_rig rig;
    auto f2 = make_frame(2), f3 = make_frame(3);
    const auto got = rig.run({f2, f3});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frame_id(got[0].get()), 1);
    EXPECT_EQ(frame_id(got[1].get()), 3);
    // Delivered as it was: no change mark was lost... the dropped frame 2 was a
    // new picture, and frame 3 is not marked repeated, so the copy equals it.
    EXPECT_FALSE(has(got[1].get(), key::video_repeated));
    EXPECT_EQ(rig.input->Receive(nullptr), static_cast<ErrorCode>(0x80000003));
    // Frame 2 is counted as replaced: every frame received is accounted for.
    const auto* adaptor = static_cast<CVideoDeliverAdaptor*>(static_cast<CKplUnknown*>(rig.adaptor.get()));
    const CVideoDeliverAdaptor::Counts counts = adaptor->GetCounts();
    EXPECT_EQ(counts.received, 3u);
    EXPECT_EQ(counts.replaced, 1u);
    EXPECT_EQ(counts.delivered, 2u);
}

TEST(VideoDeliverAdaptor, CarriesTheMarksOfDroppedFrames) {
    struct row {
        const char* what;
        bool dropped_repeated, dropped_layout, last_repeated;
        bool expect_repeated, expect_layout, expect_same_object;
    };
    const row rows[] = {
        {"new picture dropped before a repeat", false, false, true, false, false, false},
        {"layout change dropped", true, true, true, true, true, false},
        {"repeat dropped before a repeat", true, false, true, true, false, true},
    };
    for (const auto& r : rows) {
        adaptor_rig rig;
        auto dropped = make_frame(2, r.dropped_repeated, r.dropped_layout);
        auto last = make_frame(3, r.last_repeated, false);
        const auto got = rig.run({dropped, last});
        ASSERT_EQ(got.size(), 2u) << r.what;
        EXPECT_EQ(frame_id(got[1].get()), 3) << r.what;
        EXPECT_EQ(flag(got[1].get(), key::video_repeated), r.expect_repeated) << r.what;
        EXPECT_EQ(flag(got[1].get(), key::video_layout_changed), r.expect_layout) << r.what;
        EXPECT_EQ(got[1].get() == last.get(), r.expect_same_object) << r.what;
    }
}

TEST(VideoDeliverAdaptor, DestroyedWithAFramePendingReleasesIt) {
    auto pending = make_frame(4);
    {
        adaptor_rig rig;
        rig.target->close_gate();
        rig.input->Receive(make_frame(1).get());
        ASSERT_TRUE(rig.target->wait_inside());
        rig.input->Receive(pending.get());
        // The target stays busy; the adaptor goes with frame 4 pending.
        std::thread release([&] {
            rig.target->wait_inside();
            rig.target->open_gate();
        });
        rig.input = nullptr;
        rig.adaptor = nullptr;
        release.join();
        // Frame 4 was either delivered (the target holds it) or dropped undelivered.
        EXPECT_LE(rig.target->count(), 2u);
    }
    EXPECT_EQ(pending->AddRef(), 2u);
    pending->Release();
}

}  // namespace
