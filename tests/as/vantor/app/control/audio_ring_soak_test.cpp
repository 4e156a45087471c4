// The audio ring between two processes at full speed: a child runs the host's
// sharing data handler writing PCM blocks as fast as it can for 10 seconds;
// this process reads the ring with the meeting client's reader meanwhile.
// Every record read must be whole (its samples are what the writer put under
// that sequence number, its head consistent) and in order (sequence numbers
// only grow), and the reader must get exactly the records the writer made
// ready. The duration is how long the two race, not a timing requirement.
#include "as/vantor/app/vn_sharing_data_handler.h"
#include "compat/shm/named_mapping.h"
#include "compat/text/utf16.h"
#include "tests/support/child_role.h"
#include "tools/meeting_client/audio_ring_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t rate = 48000, channels = 2, bits = 16;
constexpr auto soak_time = std::chrono::seconds(10);

// The k-th block: 1 to 498 sample frames (4 to 1992 bytes), bytes a function
// of k and the position, so a torn or misplaced record shows.
uint32_t block_length(uint32_t k) { return 4 * (1 + (k * 7919u) % 498u); }
uint8_t block_byte(uint32_t k, uint32_t i) { return static_cast<uint8_t>((k * 2654435761u + i * 40503u) >> 13); }

void fill_block(uint32_t k, std::vector<uint8_t>& out) {
    out.resize(block_length(k));
    for (uint32_t i = 0; i < out.size(); ++i) out[i] = block_byte(k, i);
}

struct accepting_sink : vn_sharing_data_sink {
    int32_t send_data(const uint8_t*, uint32_t) override { return 0; }
    int32_t notify(uint32_t, uint32_t, const uint8_t*, uint32_t) override { return 0; }
};

void say(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// The writer: block k becomes the record with sequence number k (the
// child's counter starts at 0 and every block is one record).
int child_ring_writer(const std::string&) {
    accepting_sink sink;
    auto handler = std::make_unique<vn_sharing_data_handler_rpc>(&sink);
    std::vector<uint8_t> pcm;
    fill_block(0, pcm);
    if (handler->write_pcm({rate, channels, bits, static_cast<uint32_t>(pcm.size()), pcm.data()}) <= 0) return 1;
    say("ring " + compat::utf16_to_utf8(handler->audio_mapping_name()));
    // Start racing once the reader has taken the first record.
    uint8_t* view = handler->audio_view();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (vn_shm::ring_read_offset(view).load(std::memory_order_acquire) == vn_shm::ring_header_size) {
        if (std::chrono::steady_clock::now() > give_up) return 2;
        std::this_thread::yield();
    }
    uint32_t k = 1;
    const auto end = std::chrono::steady_clock::now() + soak_time;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i, ++k) {
            fill_block(k, pcm);
            if (handler->write_pcm({rate, channels, bits, static_cast<uint32_t>(pcm.size()), pcm.data()}) <= 0) {
                say("write failed at " + std::to_string(k));
                return 3;
            }
        }
    }
    say("done " + std::to_string(k) + " " + std::to_string(handler->audio_records_published()));
    return 0;
}

const int roles = test_support::dispatch_child_roles({{"ring_writer", child_ring_writer}});

struct reader_tally {
    uint64_t records = 0;
    uint64_t torn = 0;        // samples or head not what the writer wrote
    uint64_t out_of_order = 0;
    uint64_t malformed = 0;
    std::string first_fault;
};

TEST(audio_ring_soak, writer_and_reader_in_two_processes_see_every_record_whole_and_in_order) {
    ASSERT_EQ(roles, 0);
    test_support::child_process writer = test_support::spawn_role("ring_writer");
    std::string line;
    ASSERT_TRUE(writer.read_line(line, 30000)) << line;
    ASSERT_EQ(line.rfind("ring ", 0), 0u) << line;
    compat::named_mapping ring;
    ASSERT_EQ(ring.open_existing(line.substr(5), compat::map_access::read_write), 0);
    ASSERT_EQ(ring.map(0), 0);
    ASSERT_EQ(ring.size(), vn_shm::audio_mapping_size);

    std::atomic<bool> writer_done{false};
    std::atomic<uint64_t> published{0};
    reader_tally tally;
    std::thread reader_thread([&] {
        audio_ring_reader reader(static_cast<uint8_t*>(ring.data()), static_cast<uint32_t>(ring.size()));
        auto record = std::make_unique<audio_ring_record>();
        std::vector<uint8_t> want;
        int64_t last = -1;
        auto idle_since = std::chrono::steady_clock::now();
        for (;;) {
            const audio_ring_reader::result r = reader.next(*record);
            if (r == audio_ring_reader::result::record) {
                idle_since = std::chrono::steady_clock::now();
                ++tally.records;
                const vn_shm::audio_slot_head& h = record->head;
                if (static_cast<int64_t>(h.sequence) <= last) {
                    if (tally.first_fault.empty())
                        tally.first_fault = "sequence " + std::to_string(h.sequence) + " after " + std::to_string(last);
                    ++tally.out_of_order;
                }
                last = h.sequence;
                fill_block(h.sequence, want);
                const bool head_ok = h.fixed_1 == 1 && h.f0 == rate && h.f1 == channels && h.f2 == bits && h.zero == 0 &&
                                     h.length_tag == (record->length % 65536) + 44;
                if (!head_ok || record->length != want.size() ||
                    std::memcmp(record->pcm, want.data(), want.size()) != 0) {
                    if (tally.first_fault.empty()) tally.first_fault = "record " + std::to_string(h.sequence) + " torn";
                    ++tally.torn;
                }
                continue;
            }
            if (r == audio_ring_reader::result::malformed) {
                ++tally.malformed;
                return;
            }
            if (writer_done.load(std::memory_order_acquire)) {
                if (tally.records >= published.load(std::memory_order_acquire)) return;
                // Nothing more will come: whatever is missing is lost.
                if (std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(5)) return;
            }
            std::this_thread::yield();
        }
    });

    const bool got = writer.read_line(line, 120000);
    if (got && line.rfind("done ", 0) == 0) {
        std::istringstream in(line.substr(5));
        uint64_t blocks = 0, made_ready = 0;
        in >> blocks >> made_ready;
        published.store(made_ready, std::memory_order_release);
        std::printf("writer: %llu blocks, %llu made ready\n", static_cast<unsigned long long>(blocks),
                    static_cast<unsigned long long>(made_ready));
    }
    writer_done.store(true, std::memory_order_release);
    reader_thread.join();
    ASSERT_TRUE(got && line.rfind("done ", 0) == 0) << line;
    EXPECT_EQ(writer.wait(), 0);

    std::printf("reader: %llu records\n", static_cast<unsigned long long>(tally.records));
    EXPECT_EQ(tally.malformed, 0u);
    EXPECT_EQ(tally.torn, 0u) << tally.first_fault;
    EXPECT_EQ(tally.out_of_order, 0u) << tally.first_fault;
    EXPECT_GT(published.load(), 1u);
    EXPECT_EQ(tally.records, published.load()) << "records made ready and records read differ";
}

}  // namespace
