// The sharing data handler writing frame and audio records into named shared
// memory, read back by Python's mmap; the records sent through the sink; and
// the limits of the mappings.
#include "as/vantor/app/host_rpc_ids.h"
#include "as/vantor/app/kqr_shared_mapping.h"
#include "as/vantor/app/vn_sharing_data_handler.h"
#include "compat/shm/named_mapping.h"
#include "compat/text/utf16.h"
#include "compat/window/backend.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "tests/as/vantor/app/control/host_doubles.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace host_doubles;

namespace {

// The sink part of the host object, answering what the recording sink answers.
struct sink_part : vn_sharing_data_sink {
    recording_sink* sink;
    explicit sink_part(recording_sink* s) : sink(s) {}
    int32_t send_data(const uint8_t* d, uint32_t n) override { return sink->send_data(d, n); }
    int32_t notify(uint32_t c, uint32_t v, const uint8_t* d, uint32_t n) override { return sink->notify(c, v, d, n); }
};

std::string shm_path(const std::u16string& name) {
    return "/dev/shm" + compat::named_mapping::object_name(compat::utf16_to_utf8(name));
}

// The oracle's verdict ("ok" or what it found wrong, with its errors).
std::string run_oracle(const std::vector<std::string>& args) {
    test_support::run_options options;
    options.err_to_out = true;
    std::string out =
        test_support::run_python_file(test_support::source_path("tests/as/vantor/app/control/shm_oracle.py"), args,
                                      options)
            .out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class sharing_data : public ::testing::Test {
protected:
    void SetUp() override { handler_ = std::make_unique<vn_sharing_data_handler_rpc>(&part_); }
    void TearDown() override { handler_.reset(); }
    template <class... A>
    fake_frame& make_frame(A&&... args) {
        frames_.push_back(std::make_unique<fake_frame>(std::forward<A>(args)...));
        return *frames_.back();
    }
    std::string file(const std::vector<uint8_t>& bytes) {
        const std::string path = dir_.path() + "/bytes-" + std::to_string(files_++);
        test_support::write_file(path, bytes);
        return path;
    }
    std::vector<std::vector<uint8_t>> records_of_type(uint32_t type) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& d : sink_.data()) {
            uint32_t t = 0;
            if (d.size() >= 8) std::memcpy(&t, d.data() + 4, 4);
            if (d.size() >= 8 && t == type) out.push_back(d);
        }
        return out;
    }

    recording_sink sink_;
    sink_part part_{&sink_};
    std::vector<std::unique_ptr<fake_frame>> frames_;  // outlive the handler
    std::unique_ptr<vn_sharing_data_handler_rpc> handler_;
    test_support::temp_dir dir_;
    int files_ = 0;
};

TEST_F(sharing_data, an_i420_frame_becomes_record_201_in_the_announced_mapping) {
    handler_->set_video_enabled(true);
    fake_frame& frame = make_frame(64, 48, i420_pattern(64, 48, 7));
    handler_->set_content(frame.get());
    ASSERT_TRUE(handler_->video_mapped());
    ASSERT_TRUE(handler_->last_frame_written());

    // The mapping was announced with its UTF-16 name and terminating zero.
    const notification open = sink_.last(sink_code::video_mapping_open);
    const std::u16string name = handler_->video_mapping_name();
    ASSERT_EQ(open.data.size(), (name.size() + 1) * 2);
    EXPECT_EQ(std::memcmp(open.data.data(), name.c_str(), open.data.size()), 0);

    // Cursor, geometry, then the record's size.
    const auto sent = sink_.data();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 20u);
    EXPECT_EQ(sent[1].size(), 60u);
    ASSERT_EQ(sent[2].size(), 4u);
    uint32_t size = 0;
    std::memcpy(&size, sent[2].data(), 4);
    EXPECT_EQ(size, 161u + 2 * 64 * 48);
    EXPECT_EQ(run_oracle({"cursor", file(sent[0])}), "ok");
    EXPECT_EQ(run_oracle({"geometry", file(sent[1]), "64", "48", "0", "0", "64", "48"}), "ok");

    EXPECT_EQ(run_oracle({"frame", shm_path(name), file(frame.pixels()), "64", "48", "0"}), "ok");

    // The next frame of the same geometry: only the size is sent, sequence 1.
    fake_frame& second = make_frame(64, 48, i420_pattern(64, 48, 99));
    handler_->set_content(second.get());
    EXPECT_EQ(sink_.data().size(), 4u);
    EXPECT_EQ(run_oracle({"frame", shm_path(name), file(second.pixels()), "64", "48", "1"}), "ok");

    // Turning video off and on resends cursor and geometry.
    handler_->set_video_enabled(false);
    handler_->set_video_enabled(true);
    EXPECT_EQ(records_of_type(203).size(), 2u);
    EXPECT_EQ(records_of_type(200).size(), 2u);

    // The render stopping closes (and announces closing) the mapping.
    handler_->on_render_stopped();
    EXPECT_FALSE(handler_->video_mapped());
    EXPECT_TRUE(sink_.has(sink_code::video_mapping_closed));
    EXPECT_EQ(frame.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
}

TEST_F(sharing_data, cursor_and_geometry_records_hold_their_values) {
    struct row {
        int32_t w, h;
        int32_t valid[4];     // what the frame reports
        int32_t expected[4];  // what record 200 carries
    };
    const row rows[] = {
        {64, 48, {8, 4, 48, 40}, {8, 4, 48, 40}},
        {64, 48, {0, 0, 0, 0}, {0, 0, 64, 48}},   // no valid size: the whole frame
        {32, 16, {5, 5, 0, 9}, {0, 0, 32, 16}},
    };
    handler_->set_video_enabled(true);
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        fake_frame& frame = make_frame(r.w, r.h, i420_pattern(r.w, r.h, 3));
        frame.set_valid_rect(r.valid[0], r.valid[1], r.valid[2], r.valid[3]);
        handler_->set_content(frame.get());
        const auto cursor = records_of_type(203);
        const auto geometry = records_of_type(200);
        ASSERT_FALSE(cursor.empty());
        ASSERT_FALSE(geometry.empty());
        EXPECT_EQ(run_oracle({"cursor", file(cursor.back())}), "ok");
        EXPECT_EQ(run_oracle({"geometry", file(geometry.back()), std::to_string(r.w), std::to_string(r.h),
                              std::to_string(r.expected[0]), std::to_string(r.expected[1]),
                              std::to_string(r.expected[2]), std::to_string(r.expected[3])}),
                  "ok");
    }
}

TEST_F(sharing_data, closing_the_audio_ring_is_announced_with_1003_and_no_data) {
    std::vector<uint8_t> block(1408, 1);
    EXPECT_EQ(handler_->write_pcm({44100, 2, 16, 1408, block.data()}), 33 + 1408);
    ASSERT_TRUE(handler_->audio_mapped());
    EXPECT_FALSE(sink_.has(sink_code::audio_mapping_closed));
    handler_.reset();
    const notification closed = sink_.last(sink_code::audio_mapping_closed);
    EXPECT_EQ(closed.code, sink_code::audio_mapping_closed);
    EXPECT_EQ(closed.value, 0u);
    EXPECT_TRUE(closed.data.empty());
    // Video never mapped: nothing announced about it.
    EXPECT_FALSE(sink_.has(sink_code::video_mapping_closed));
}

TEST_F(sharing_data, frames_that_cannot_be_shared) {
    handler_->set_video_enabled(true);
    // Not I420: drawn elsewhere, never shared.
    fake_frame& rgb = make_frame(16, 16, std::vector<uint8_t>(16 * 16 * 4, 1), 2);
    handler_->set_content(rgb.get());
    EXPECT_FALSE(handler_->last_frame_written());

    // A buffer claiming more than the mapping holds behind the header is not
    // copied (the buffer really holds only a few bytes).
    fake_frame& huge = make_frame(16, 16, std::vector<uint8_t>(384, 3));
    huge.claim_length(0x4000000 - 159);
    handler_->set_content(huge.get());
    EXPECT_FALSE(handler_->last_frame_written());

    // The size refused by the client: the record stays, the write reports failure.
    sink_.data_answer = sink_refused;
    fake_frame& frame = make_frame(16, 16, i420_pattern(16, 16, 1));
    handler_->set_content(frame.get());
    EXPECT_FALSE(handler_->last_frame_written());
}

TEST_F(sharing_data, a_refused_announcement_closes_the_mapping_again) {
    sink_.notify_answer = sink_refused;
    handler_->set_video_enabled(true);
    fake_frame& frame = make_frame(16, 16, i420_pattern(16, 16, 1));
    handler_->set_content(frame.get());
    EXPECT_FALSE(handler_->video_mapped());
    EXPECT_FALSE(handler_->last_frame_written());
}

TEST_F(sharing_data, a_client_mapping_smaller_than_64_mib_is_refused) {
    const std::u16string name = u"KTXShareVideoSmall" + compat::utf8_to_utf16(std::to_string(::getpid()));
    compat::named_mapping small;
    ASSERT_EQ(small.create_or_open(compat::utf16_to_utf8(name), 1 << 20), 0);
    handler_->set_video_mapping_name(name.c_str(), static_cast<uint32_t>(name.size() * 2));
    handler_->set_video_enabled(true);
    fake_frame& frame = make_frame(16, 16, i420_pattern(16, 16, 1));
    handler_->set_content(frame.get());
    EXPECT_FALSE(handler_->video_mapped());
    EXPECT_FALSE(sink_.has(sink_code::video_mapping_open));
    compat::named_mapping::unlink(compat::utf16_to_utf8(name));

    // A length below 2 bytes returns to the host's own mapping.
    handler_->set_video_mapping_name(name.c_str(), 1);
    EXPECT_EQ(handler_->video_mapping_name().rfind(u"vantorasshm", 0), 0u);
}

TEST_F(sharing_data, pcm_blocks_fill_the_audio_ring_in_records_of_at_most_1992_bytes) {
    std::vector<uint8_t> first(1408), second(5000);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 13 + 5);
    EXPECT_EQ(handler_->write_pcm({44100, 2, 16, 1408, first.data()}), 33 + 1408);
    ASSERT_TRUE(handler_->audio_mapped());
    EXPECT_EQ(sink_.last(sink_code::audio_mapping_open).code, sink_code::audio_mapping_open);
    // The start message follows the first record.
    const auto sent = sink_.data();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0, 0, 4}));

    // 5000 bytes: records of 1992, 1992 and 1016 bytes.
    EXPECT_EQ(handler_->write_pcm({44100, 2, 16, 5000, second.data()}), 33 + 1016);

    std::vector<uint8_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    const std::string shm = shm_path(handler_->audio_mapping_name());
    // 1408 bytes at 44100 Hz, 2 channels, 16 bits: 7 ms.
    EXPECT_EQ(run_oracle({"audio", shm, file(all), "44100", "2", "16", "7"}), "ok");
}

TEST_F(sharing_data, audio_blocks_with_impossible_formats_are_refused) {
    std::vector<uint8_t> pcm(64, 1);
    struct row {
        uint32_t f0, f1, f2, length;
    };
    const row rows[] = {
        {0, 2, 16, 64},      // no rate
        {44100, 0, 16, 64},  // no channels
        {44100, 2, 0, 64},   // no bits
        {44100, 1, 12, 64},  // 12-bit frames are not whole bytes
        {44100, 2, 16, 63},  // not whole sample frames
        {44100, 2, 16, 0},   // nothing
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.f0) + "/" + std::to_string(r.f1) + "/" + std::to_string(r.f2));
        EXPECT_EQ(handler_->write_pcm({r.f0, r.f1, r.f2, r.length, pcm.data()}), 0);
    }
    EXPECT_FALSE(handler_->audio_mapped());
    EXPECT_FALSE(sink_.has(sink_code::audio_mapping_open));
}

TEST_F(sharing_data, audio_disabled_never_maps_the_ring) {
    handler_->set_audio_enabled(false);
    std::vector<uint8_t> pcm(64, 1);
    EXPECT_EQ(handler_->write_pcm({44100, 2, 16, 64, pcm.data()}), 0);
    EXPECT_FALSE(handler_->audio_mapped());
}

TEST_F(sharing_data, a_reader_that_never_advances_keeps_the_ring_from_overrunning_its_slot) {
    std::vector<uint8_t> pcm(100, 9);
    for (int i = 0; i < 200; ++i) handler_->write_pcm({48000, 2, 16, 100, pcm.data()});
    const uint8_t* view = handler_->audio_view();
    uint32_t write = 0, read = 0;
    std::memcpy(&write, view, 4);
    std::memcpy(&read, view + 4, 4);
    EXPECT_EQ(read, 16u);
    // 127 slots: the write offset stops one slot behind the reader's.
    EXPECT_EQ(write, 16u + 126u * 2048u);
}

// The audio thread keeps writing while another thread closes the ring again
// and again: a close waits for the record being written, so the view never
// goes from under the writer (which would fault), and every close is
// announced.
TEST_F(sharing_data, closing_the_ring_while_the_audio_thread_writes) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread audio([&] {
        std::vector<uint8_t> pcm(1992, 7);
        while (!stop.load(std::memory_order_acquire)) {
            if (handler_->write_pcm({48000, 2, 16, 1992, pcm.data()}) > 0) written.fetch_add(1);
        }
    });
    int closes = 0;
    for (int i = 0; i < 200; ++i) {
        while (!handler_->audio_mapped()) std::this_thread::yield();
        handler_->close_audio_shm();
        ++closes;
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    EXPECT_GT(written.load(), 0u);
    std::size_t announced = 0;
    for (const notification& n : sink_.notifications()) announced += n.code == sink_code::audio_mapping_closed;
    EXPECT_EQ(announced, static_cast<std::size_t>(closes));
}

// Two connections share the process's mappings: whichever closes first, the
// other keeps writing into a mapping the client can still open by name, and
// only the last one to close removes the names.
TEST_F(sharing_data, two_connections_share_the_mappings_until_the_last_one_closes) {
    struct row {
        const char* what;
        bool first_closes_first;
    };
    for (const row& r : {row{"opened first closes first", true}, row{"opened last closes first", false}}) {
        SCOPED_TRACE(r.what);
        recording_sink other_sink;
        sink_part other_part{&other_sink};
        auto a = std::make_unique<vn_sharing_data_handler_rpc>(&part_);
        auto b = std::make_unique<vn_sharing_data_handler_rpc>(&other_part);
        ASSERT_EQ(a->video_mapping_name(), b->video_mapping_name());
        ASSERT_EQ(a->audio_mapping_name(), b->audio_mapping_name());
        const std::u16string video = a->video_mapping_name();
        const std::u16string audio = a->audio_mapping_name();
        std::vector<uint8_t> pcm(400, 5);
        for (auto* h : {a.get(), b.get()}) {
            h->set_video_enabled(true);
            fake_frame& f = make_frame(32, 16, i420_pattern(32, 16, 3));
            h->set_content(f.get());
            ASSERT_TRUE(h->last_frame_written());
            ASSERT_GT(h->write_pcm({48000, 2, 16, 400, pcm.data()}), 0);
        }
        EXPECT_EQ(kqr_mapping_leases(video), 2u);
        EXPECT_EQ(kqr_mapping_leases(audio), 2u);
        EXPECT_EQ(a->audio_view(), b->audio_view());

        std::unique_ptr<vn_sharing_data_handler_rpc>& closing = r.first_closes_first ? a : b;
        std::unique_ptr<vn_sharing_data_handler_rpc>& staying = r.first_closes_first ? b : a;
        closing.reset();
        struct stat st {};
        EXPECT_EQ(::stat(shm_path(video).c_str(), &st), 0) << "the video name went with the first close";
        EXPECT_EQ(::stat(shm_path(audio).c_str(), &st), 0) << "the audio name went with the first close";
        // The one left writes a new frame that a client opening the name now sees.
        fake_frame& later = make_frame(32, 16, i420_pattern(32, 16, 77));
        staying->set_content(later.get());
        ASSERT_TRUE(staying->last_frame_written());
        EXPECT_EQ(run_oracle({"frame", shm_path(video), file(later.pixels()), "32", "16", "1"}), "ok");
        EXPECT_GT(staying->write_pcm({48000, 2, 16, 400, pcm.data()}), 0);

        staying.reset();
        EXPECT_NE(::stat(shm_path(video).c_str(), &st), 0);
        EXPECT_NE(::stat(shm_path(audio).c_str(), &st), 0);
        EXPECT_EQ(kqr_mapping_leases(video), 0u);
        EXPECT_EQ(kqr_mapping_leases(audio), 0u);
    }
}

// While sharing, the frame mapping is made and its record bytes written once
// ahead of a stream (no page of them left for the first record to fault in),
// yet announced only with the first frame; a stream's end leaves a fresh one
// ready (never the old one with its last picture); sharing's end removes it.
TEST_F(sharing_data, the_mapping_made_ahead_is_written_once_and_announced_with_the_first_frame) {
    const std::u16string name = handler_->video_mapping_name();
    const std::string path = shm_path(name);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const uint32_t record_bytes = vn_shm::frame_header_size + 64 * 48 * 3 / 2 + 5 * 4096;
    // The pages of the open mapping `name` that are in memory: [0, bytes) and
    // one far beyond (not at half the size or the end: mapping touches those).
    auto written = [&](std::size_t bytes) {
        compat::named_mapping view;
        std::vector<unsigned char> in((bytes + page - 1) / page + 1);
        EXPECT_EQ(view.open_existing(compat::utf16_to_utf8(name), compat::map_access::read_only), 0);
        EXPECT_EQ(view.map(0), 0);
        auto* base = static_cast<uint8_t*>(view.data());
        EXPECT_EQ(::mincore(base, (in.size() - 1) * page, in.data()), 0);
        EXPECT_EQ(::mincore(base + 16 * 1024 * 1024, page, &in.back()), 0);
        return in;
    };
    auto record_size_at_0 = [&] {
        compat::named_mapping view;
        uint32_t size = 0xFFFFFFFF;
        if (view.open_existing(compat::utf16_to_utf8(name), compat::map_access::read_only) == 0 && view.map(0) == 0)
            std::memcpy(&size, view.data(), 4);
        return size;
    };

    handler_->prepare_video_shm(record_bytes);
    handler_->wait_prepared_video_shm();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "no mapping made ahead";
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), vn_shm::video_mapping_size);
    EXPECT_FALSE(sink_.has(sink_code::video_mapping_open)) << "announced before any frame";
    EXPECT_FALSE(handler_->video_mapped());
    EXPECT_EQ(kqr_mapping_leases(name), 1u);
    {
        const std::vector<unsigned char> in = written(record_bytes);
        for (std::size_t i = 0; i + 1 < in.size(); ++i) EXPECT_TRUE(in[i] & 1) << "page " << i << " not written";
        EXPECT_FALSE(in.back() & 1) << "more than the record's bytes written";
    }

    // The first frame: the mapping made ahead is the one announced and written.
    handler_->set_video_enabled(true);
    fake_frame& first = make_frame(64, 48, i420_pattern(64, 48, 11));
    handler_->set_content(first.get());
    ASSERT_TRUE(handler_->last_frame_written());
    EXPECT_EQ(kqr_mapping_leases(name), 1u);
    std::size_t opens = 0;
    for (const notification& n : sink_.notifications()) opens += n.code == sink_code::video_mapping_open;
    EXPECT_EQ(opens, 1u);
    EXPECT_EQ(run_oracle({"frame", path, file(first.pixels()), "64", "48", "0"}), "ok");

    // The stream ends while sharing: a fresh mapping is ready for the next.
    handler_->on_render_stopped();
    EXPECT_TRUE(sink_.has(sink_code::video_mapping_closed));
    handler_->wait_prepared_video_shm();
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "nothing ready for the next stream";
    EXPECT_EQ(record_size_at_0(), 0u) << "the next stream's mapping holds the last one's record";
    fake_frame& next = make_frame(64, 48, i420_pattern(64, 48, 12));
    handler_->set_content(next.get());
    ASSERT_TRUE(handler_->last_frame_written());
    EXPECT_EQ(run_oracle({"frame", path, file(next.pixels()), "64", "48", "0"}), "ok");

    // Sharing ends, then the stream: the name goes with the stream's mapping.
    handler_->drop_prepared_video_shm();
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << "the stream's mapping went while it was open";
    handler_->on_render_stopped();
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(kqr_mapping_leases(name), 0u);

    // A client's own mapping name: nothing of ours is made ahead for it.
    const std::u16string client_name = u"Local\\KTXClientMapping";
    handler_->set_video_mapping_name(client_name.c_str(), static_cast<uint32_t>(client_name.size() * 2));
    handler_->prepare_video_shm(record_bytes);
    handler_->wait_prepared_video_shm();
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(kqr_mapping_leases(client_name), 0u);
    handler_->drop_prepared_video_shm();
}

}  // namespace

// The meeting client reads a frame record while the host's data call about
// it waits for the answer. A second connection's handler writes into the same
// mapping at offset 0: it must wait until that answer came, or the client
// reads the other connection's picture (or half of each) under the first
// one's announcement. Connection A's client, inside the call, lets B's
// frame go and gives B up to a second to write and announce it before it
// reads what A announced.
TEST(sharing_data_handoff, a_record_stays_as_announced_until_the_client_has_answered) {
    // The client's side of one connection: reads the record in the data call.
    struct reading_client : vn_sharing_data_sink {
        std::u16string mapping;
        std::function<void()> inside_call;  // runs in the call before the read
        std::mutex lock;
        std::condition_variable changed;
        int announced = 0;
        std::vector<std::vector<uint8_t>> seen;  // the pixels of each record read

        int32_t send_data(const uint8_t*, uint32_t n) override {
            if (n != 4) return 0;
            if (inside_call) inside_call();
            compat::named_mapping view;
            std::vector<uint8_t> pixels;
            if (view.open_existing(compat::utf16_to_utf8(mapping), compat::map_access::read_only) == 0 &&
                view.map(0) == 0) {
                vn_shm::frame_record_header head;
                const auto* base = static_cast<const uint8_t*>(view.data());
                std::memcpy(&head, base, sizeof head);
                const std::size_t bytes = static_cast<std::size_t>(head.frame.right) * head.frame.bottom * 3 / 2;
                pixels.assign(base + vn_shm::frame_header_size, base + vn_shm::frame_header_size + bytes);
            }
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(std::move(pixels));
            ++announced;
            changed.notify_all();
            return 0;
        }
        int32_t notify(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return 0; }
        bool wait_announced(int n, std::chrono::milliseconds within) {
            std::unique_lock<std::mutex> g(lock);
            return changed.wait_for(g, within, [&] { return announced >= n; });
        }
    };
    reading_client client_a, client_b;
    vn_sharing_data_handler_rpc a(&client_a), b(&client_b);
    client_a.mapping = client_b.mapping = a.video_mapping_name();
    a.set_video_enabled(true);
    b.set_video_enabled(true);
    fake_frame first_b(64, 48, i420_pattern(64, 48, 1));
    b.set_content(first_b.get());  // both hold the mapping from now on
    ASSERT_TRUE(b.last_frame_written());

    fake_frame frame_a(64, 48, i420_pattern(64, 48, 2));
    fake_frame frame_b(64, 48, i420_pattern(64, 48, 3));
    std::mutex go_lock;
    std::condition_variable go_changed;
    bool go = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> g(go_lock);
        go_changed.wait(g, [&] { return go; });
        g.unlock();
        b.set_content(frame_b.get());
    });
    client_a.inside_call = [&] {
        {
            std::lock_guard<std::mutex> g(go_lock);
            go = true;
        }
        go_changed.notify_all();
        // B's announcement cannot come while this call holds the record.
        EXPECT_FALSE(client_b.wait_announced(2, std::chrono::seconds(1)))
            << "the other connection wrote its record while this one's was being read";
    };
    a.set_content(frame_a.get());
    other.join();
    ASSERT_TRUE(a.last_frame_written());
    ASSERT_TRUE(b.last_frame_written());

    ASSERT_EQ(client_a.seen.size(), 1u);
    EXPECT_TRUE(client_a.seen[0] == frame_a.pixels()) << "A's client read another picture than A announced";
    ASSERT_EQ(client_b.seen.size(), 2u);
    EXPECT_TRUE(client_b.seen[1] == frame_b.pixels());
}

namespace {

compat::win::lresult fit_window_proc(compat::win::hwnd w, uint32_t m, compat::win::wparam wp, compat::win::lparam lp) {
    return compat::win::def_window_proc(w, m, wp, lp);
}

}  // namespace

// The placement of a picture in the main window: scaled by the smaller of the
// two ratios, truncated and centred; the whole window for an empty picture;
// nothing without a window.
TEST_F(sharing_data, fit_rect_in_window_scales_and_centres_the_picture) {
    using namespace compat::win;
    select_backend(backend_choice::headless);
    window_class c;
    c.name = "SharingFitWindow";
    c.proc = fit_window_proc;
    register_class(c);
    // A window at (100, 50), 800 x 600 in screen coordinates.
    hwnd window = create_window(0, "SharingFitWindow", u"", WS_POPUP, 100, 50, 800, 600, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    rect wr;
    ASSERT_TRUE(get_window_rect(window, wr));
    ASSERT_EQ((vn_rect{wr.left, wr.top, wr.right, wr.bottom}), (vn_rect{100, 50, 900, 650}));

    vn_rect out{-1, -1, -1, -1};
    EXPECT_FALSE(handler_->fit_rect_in_window({0, 0, 1920, 1080}, out)) << "no window was given yet";
    EXPECT_EQ(out, (vn_rect{-1, -1, -1, -1}));
    handler_->set_window(window);

    struct fit_case {
        vn_rect valid;
        vn_rect expected;
    };
    const fit_case cases[] = {
        // 16:9 in 4:3: width-bound, factor 800/1920, 800 x 450 centred
        // vertically ((600 - 450) / 2 = 75).
        {{0, 0, 1920, 1080}, {100, 125, 900, 575}},
        // Portrait: height-bound, factor 600/1920 = 0.3125, width 337.5 -> 337.
        {{0, 0, 1080, 1920}, {100 + 231, 50, 100 + 231 + 337, 650}},
        // Same ratio, smaller: scaled up to the whole window.
        {{0, 0, 400, 300}, {100, 50, 900, 650}},
        // An offset valid rectangle counts by its size only.
        {{10, 20, 10 + 200, 20 + 300}, {100 + 200, 50, 100 + 200 + 400, 650}},
        // Empty or inverted: the whole window.
        {{0, 0, 0, 0}, {100, 50, 900, 650}},
        {{0, 0, 640, 0}, {100, 50, 900, 650}},
        {{50, 50, 40, 60}, {100, 50, 900, 650}},
    };
    for (const auto& fc : cases) {
        vn_rect got;
        ASSERT_TRUE(handler_->fit_rect_in_window(fc.valid, got));
        EXPECT_EQ(got, fc.expected) << "valid " << fc.valid.left << "," << fc.valid.top << "," << fc.valid.right << ","
                                    << fc.valid.bottom << " gave " << got.left << "," << got.top << "," << got.right
                                    << "," << got.bottom;
    }
    destroy_window(window);
    handler_->set_window(nullptr);
}
