// The playback pipeline end to end on the video side: access units pushed
// as the mirroring intake pushes them come out of the AirPlay video source as
// I420 frames whose valid rectangles equal ffmpeg's own decode, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "as/vantor/server/liveplay/liveplay_pipeline.h"
#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/elements/vantor_video_source.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;
using namespace liveplay_test;
using element_test::recording_input;

std::string frame_md5(IContainer* frame) {
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect rect = GetFrameRect(frame);
    uint8_t* data = GetFrameData(frame);
    const size_t luma = size_t(size.width) * size_t(size.height);
    const uint8_t* planes[3] = {data, data + luma, data + luma + luma / 4};
    const int strides[3] = {size.width, size.width / 2, size.width / 2};
    EXPECT_EQ(GetFrameDataLength(frame), luma * 3 / 2);
    EXPECT_EQ(size.width % 16, 0);
    EXPECT_EQ(size.height % 16, 0);
    return i420_md5(planes, strides, rect.width, rect.height);
}

class PipelineVideo : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg with libx264 is needed (scripts/setup)";
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        liveplay_open_params params;
        params.mode = 2;
        params.targets.count = 1;
        params.targets.targets[0] = target.get();
        ASSERT_EQ(pipeline.open(params), 0);
    }
    void TearDown() override {
        pipeline.close();
        CContent::Instance(0)->Uninit();
    }
    int32_t push_au(const std::vector<uint8_t>& au, int64_t time) {
        liveplay_packet_info info;
        info.time = time;
        liveplay_packet p;
        p.type = liveplay_h264_mirror;
        p.info = &info;
        p.payload = au.data();
        p.payload_length = int32_t(au.size());
        return pipeline.push(p);
    }

    com_ptr<recording_input> target = recording_input::make();
    ns_liveplay::liveplay_t pipeline;
};

// Unpaced: every picture goes as soon as it is decoded; a slow target may
// miss some, never sees them out of order, and always gets the last.
TEST_F(PipelineVideo, PicturesAreAnInOrderSubsequenceEndingWithTheLast) {
    temp_folder dir;
    const std::string file = dir.path() + "/s.264";
    ASSERT_TRUE(make_h264(file, 90, 66, "main", 3, 40));
    const auto expected = framemd5(file, "yuv420p");
    const auto aus = access_units(read_file(file));
    ASSERT_EQ(aus.size(), expected.size());
    for (size_t i = 0; i < aus.size(); ++i) ASSERT_EQ(push_au(aus[i], int64_t(1 + i * 33)), 0);
    const std::string& last = expected.back();
    ASSERT_TRUE(target->wait_until([&](const auto& frames) {
        return !frames.empty() && frame_md5(frames.back().get()) == last;
    }));
    size_t at = 0;
    for (const auto& f : target->frames()) {
        const std::string md5 = frame_md5(f.get());
        while (at < expected.size() && expected[at] != md5) ++at;
        ASSERT_LT(at, expected.size()) << "a picture out of order or not from the stream";
        ++at;
        const OrreryRect r = GetFrameRect(f.get());
        EXPECT_EQ(r.width, 90);
        EXPECT_EQ(r.height, 66);
        EXPECT_EQ(GetFrameFormatValue(f.get()), 1);
        EXPECT_EQ(GetFrameInt_27A82BF8(f.get()), 0);  // limited-range video
    }
    // Every picture is accounted for: the ones the target missed were
    // replaced while it was busy, and counted so.
    ns_liveplay::video_sink_t* sink = pipeline.router()->video_sink();
    ASSERT_NE(sink, nullptr);
    const ns_liveplay::video_sink_t::counts c = sink->get_counts();
    EXPECT_EQ(c.pushed, aus.size());
    EXPECT_EQ(c.source.blocks_queued, aus.size());
    EXPECT_EQ(c.source.pictures, aus.size());
    EXPECT_EQ(c.undecoded + c.refused + c.skipped_for_key + c.source.blocks_dropped, 0u);
    EXPECT_EQ(c.source.pictures_delivered, target->count());
    EXPECT_EQ(c.source.pictures_delivered + c.source.pictures_replaced, aus.size());
}

// Paced against the audio reference on the injected clock at 30 pictures a
// second: every picture arrives, in order.
TEST_F(PipelineVideo, PacedRunAtThirtyPicturesASecondDropsNothing) {
    compat::manual_clock clock{5'000'000};
    compat::scoped_clock_source use_clock{clock};
    temp_folder dir;
    const std::string file = dir.path() + "/s.264";
    ASSERT_TRUE(make_h264(file, 176, 120, "baseline", 1, 30));
    const auto expected = framemd5(file, "yuv420p");
    const auto aus = access_units(read_file(file));
    ASSERT_EQ(aus.size(), expected.size());
    ns_liveplay::video_sink_t* sink = pipeline.router()->video_sink();
    ASSERT_NE(sink, nullptr);
    sink->sync(1000);  // the audio plays stream time 1000 now
    for (size_t i = 0; i < aus.size(); ++i) ASSERT_EQ(push_au(aus[i], int64_t(1000 + (i + 1) * 33)), 0);
    // The clock moves a millisecond at a time up to each picture's time; the
    // next picture is 33 ms away, so a picture the worker has not delivered
    // yet is never overtaken. A worker that armed its timer just before the
    // clock moved is nudged by a millisecond or two.
    int64_t stream = 1000;
    for (size_t i = 0; i < aus.size(); ++i) {
        const int64_t due = 1000 + int64_t(i + 1) * 33;
        while (stream < due) {
            clock.advance_ms(1);
            ++stream;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        int nudges = 0;
        while (!target->wait_for(i + 1, 50) && nudges < 20) {
            clock.advance_ms(1);
            ++stream;
            ++nudges;
        }
        ASSERT_TRUE(target->wait_for(i + 1)) << "picture " << i;
        ASSERT_EQ(target->count(), i + 1) << "a picture went before its time";
    }
    const auto frames = target->frames();
    ASSERT_EQ(frames.size(), aus.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frame_md5(frames[i].get()), expected[i]) << i;
    const ns_liveplay::video_sink_t::counts c = sink->get_counts();
    EXPECT_EQ(c.source.pictures_delivered, aus.size());
    EXPECT_EQ(c.source.pictures_replaced, 0u);
}

// A worker far behind (held here by a picture whose time never comes): its
// queue fills, the block that finds it full is refused and everything
// queued is dropped, each freed once; pictures pushed then are dropped until
// the next key picture, which plays.
TEST_F(PipelineVideo, AFullQueueIsDroppedAndPicturesResumeAtTheNextKeyPicture) {
    compat::manual_clock clock{5'000'000};
    compat::scoped_clock_source use_clock{clock};
    temp_folder dir;
    const std::string file = dir.path() + "/s.264";
    ASSERT_TRUE(make_h264(file, 64, 48, "baseline", 1, 130));  // one key picture, the first
    const auto expected = framemd5(file, "yuv420p");
    const auto aus = access_units(read_file(file));
    ASSERT_EQ(aus.size(), expected.size());
    ns_liveplay::video_sink_t* sink = pipeline.router()->video_sink();
    ASSERT_NE(sink, nullptr);
    sink->sync(1000);
    size_t refused_at = aus.size();
    for (size_t i = 0; i < aus.size() && refused_at == aus.size(); ++i)
        if (push_au(aus[i], int64_t(1000 + (i + 1) * 33)) != 0) refused_at = i;
    ASSERT_LT(refused_at, aus.size()) << "the queue never filled";
    // Waiting for a key picture: the rest is taken and dropped.
    for (size_t i = refused_at + 1; i < aus.size(); ++i) EXPECT_EQ(push_au(aus[i], int64_t(1000 + (i + 1) * 33)), 0);
    // The stream again from its key picture.
    constexpr size_t again = 10;
    for (size_t i = 0; i < again; ++i) ASSERT_EQ(push_au(aus[i], int64_t(1000 + (aus.size() + i + 1) * 33)), 0);
    // The held picture, then pictures of the stream from its start again, in
    // order, up to the last pushed: nothing of what was dropped.
    for (int step = 0; step < 400; ++step) {
        const auto frames = target->frames();
        if (frames.size() > 1 && frame_md5(frames.back().get()) == expected[again - 1]) break;
        clock.advance_ms(100);
        target->wait_for(frames.size() + 1, 20);
    }
    const auto frames = target->frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frame_md5(frames[0].get()), expected[0]);
    size_t at = 0;
    for (size_t f = 1; f < frames.size(); ++f) {
        const std::string md5 = frame_md5(frames[f].get());
        while (at < again && expected[at] != md5) ++at;
        ASSERT_LT(at, again) << "picture " << f << " is a dropped one or out of order";
        ++at;
    }
    EXPECT_EQ(frame_md5(frames.back().get()), expected[again - 1]);
    // The refused block, the queue dropped with it and the pictures skipped
    // until the key picture are each counted where they stopped.
    const ns_liveplay::video_sink_t::counts c = sink->get_counts();
    EXPECT_EQ(c.pushed, aus.size() + again);
    EXPECT_EQ(c.refused, 1u);
    EXPECT_EQ(c.skipped_for_key, aus.size() - refused_at - 1);
    EXPECT_EQ(c.source.blocks_dropped, Orrery::kMaxQueuedBlocks);
    EXPECT_EQ(c.source.blocks_queued, refused_at + again);
}

TEST_F(PipelineVideo, JpegPicturesAndTheirCache) {
    temp_folder dir;
    pipeline.set_option(liveplay_opt_cache_folder, dir.path().c_str());
    pipeline.close();
    liveplay_open_params params;
    params.mode = 2;
    params.targets.count = 1;
    params.targets.targets[0] = target.get();
    ASSERT_EQ(pipeline.open(params), 0);
    const std::string jpg = dir.path() + "/in.jpg";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=75x51,format=rgb24", "-frames:v", "1", "-pix_fmt",
                        "yuvj422p", "-c:v", "mjpeg", jpg}));
    const auto bytes = read_file(jpg);
    const std::string md5 = framemd5(jpg, "yuvj420p").at(0);
    auto push = [&](const char* name, int32_t flags, bool with_payload) {
        liveplay_packet_info info;
        info.name = name;
        info.flags = flags;
        liveplay_packet p;
        p.type = liveplay_jpeg;
        p.info = &info;
        p.payload = with_payload ? bytes.data() : nullptr;
        p.payload_length = with_payload ? int32_t(bytes.size()) : 0;
        return pipeline.push(p);
    };
    EXPECT_EQ(push("../../etc/x", 0, true), 0);  // neither kept nor shown
    EXPECT_EQ(push("../../etc/x", 1, true), 0);  // kept only
    EXPECT_EQ(target->count(), 0u);
    // Shown from the cache file; the name never became a path.
    EXPECT_EQ(push("../../etc/x", 2, false), 0);
    ASSERT_TRUE(target->wait_for(1));
    EXPECT_EQ(frame_md5(target->frames()[0].get()), md5);
    EXPECT_EQ(GetFrameInt_27A82BF8(target->frames()[0].get()), 1);  // full range
    EXPECT_EQ(push("never-stored", 2, false), -29);
    {
        // A length without bytes is refused and stores nothing.
        liveplay_packet_info info;
        info.name = "no-bytes";
        info.flags = 3;
        liveplay_packet p;
        p.type = liveplay_jpeg;
        p.info = &info;
        p.payload_length = 10;
        EXPECT_EQ(pipeline.push(p), -28);
        EXPECT_EQ(push("no-bytes", 2, false), -29);
    }
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".tmp") {
            ++files;
            EXPECT_EQ(e.path().stem().string().size(), 64u);
        }
    EXPECT_EQ(files, 1u);
    // Seventeen names keep sixteen files; closing deletes them.
    // (Names made with snprintf: g++ 12 -O3 warns falsely on the string sum here.)
    for (int i = 0; i < 17; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "p%d", i);
        EXPECT_EQ(push(name, 1, true), 0);
    }
    files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".tmp";
    EXPECT_EQ(files, 16u);
    pipeline.close();
    files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".tmp";
    EXPECT_EQ(files, 0u);
}

// Windows come and go through options 6 and 7: a window attached while
// pictures flow gets the last picture again at once; a removed one gets no
// more; the sink refuses lists of no or too many targets and ignores adding
// a connected target or removing an unconnected one.
TEST_F(PipelineVideo, TargetsAreConnectedAndDisconnectedThroughTheWiring) {
    temp_folder dir;
    const std::string file = dir.path() + "/s.264";
    ASSERT_TRUE(make_h264(file, 64, 48, "baseline", 1, 6));
    const auto aus = access_units(read_file(file));
    ASSERT_EQ(aus.size(), 6u);
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(push_au(aus[i], int64_t(1 + i * 33)), 0);
    ASSERT_TRUE(target->wait_until([](const auto& f) { return !f.empty(); }));

    auto window = recording_input::make();
    liveplay_target_list one;
    one.count = 1;
    one.targets[0] = window.get();
    EXPECT_EQ(pipeline.set_option(liveplay_opt_add_output, &one), 0);
    EXPECT_TRUE(window->wait_for(1));

    ns_liveplay::video_sink_t* sink = pipeline.router()->video_sink();
    ASSERT_NE(sink, nullptr);
    auto stray = recording_input::make();
    liveplay_target_list list;
    struct {
        int32_t count, operation;
        IVideoInput* input;
        int32_t result;
    } cases[] = {
        {0, 1, window.get(), -26},
        {17, 1, window.get(), -26},
        {1, 1, window.get(), 0},  // already connected
        {1, 0, stray.get(), 0},   // not connected
    };
    for (const auto& c : cases) {
        list = liveplay_target_list{};
        list.count = c.count;
        list.operation = c.operation;
        list.targets[0] = c.input;
        EXPECT_EQ(sink->set_targets(list), c.result) << c.count << " " << c.operation;
    }
    EXPECT_EQ(stray->count(), 0u);

    EXPECT_EQ(pipeline.set_option(liveplay_opt_remove_output, &one), 0);
    const size_t window_had = window->count();
    const size_t target_had = target->count();
    for (size_t i = 3; i < aus.size(); ++i) ASSERT_EQ(push_au(aus[i], int64_t(1 + i * 33)), 0);
    EXPECT_TRUE(target->wait_until([&](const auto& f) { return f.size() > target_had; }));
    EXPECT_EQ(window->count(), window_had);
}

TEST_F(PipelineVideo, TargetsAttachedBeforeTheFirstPacketAreConnected) {
    pipeline.close();
    auto window = recording_input::make();
    // The host attaches a window with a one-entry list of its own shape.
    struct { int32_t count, operation; IVideoInput* input; } one{1, 0, window.get()};
    EXPECT_EQ(pipeline.set_option(liveplay_opt_add_output, &one), 0);
    struct { int32_t count, operation; } none{0, 1};
    EXPECT_EQ(pipeline.set_option(liveplay_opt_add_output, &none), 0);
    liveplay_open_params params;
    params.mode = 2;
    params.targets.count = 1;
    params.targets.targets[0] = target.get();
    ASSERT_EQ(pipeline.open(params), 0);
    temp_folder dir;
    const std::string file = dir.path() + "/s.264";
    ASSERT_TRUE(make_h264(file, 64, 48, "baseline", 1, 3));
    const auto aus = access_units(read_file(file));
    for (size_t i = 0; i < aus.size(); ++i) ASSERT_EQ(push_au(aus[i], int64_t(1 + i)), 0);
    EXPECT_TRUE(window->wait_until([](const auto& f) { return !f.empty(); }));
    EXPECT_TRUE(target->wait_until([](const auto& f) { return !f.empty(); }));
}

}  // namespace
