// The meeting client's audio ring reader on rings built by hand: it takes a
// ready record, hands the slot back and moves on (wrapping at the last slot),
// waits on a slot that is not ready, and refuses rings whose words come out of
// bounds or slots that are not audio records, without touching them.
#include "tools/meeting_client/audio_ring_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace vn_shm;

constexpr uint32_t ring_size = ring_header_size + 3 * slot_size;  // three slots

struct ring {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(ring_size, 0);
    ring() {
        put_header(ring_header_size, ring_header_size, ring_header_size);
    }
    void put_header(uint32_t write, uint32_t read, uint32_t first) {
        const audio_ring_header h{write, read, 10, first};
        std::memcpy(bytes.data(), &h, sizeof h);
    }
    void put_record(uint32_t offset, uint32_t sequence, uint32_t length, slot_state state, uint32_t type = type_audio) {
        audio_slot_head h{};
        h.length_tag = static_cast<uint16_t>(length + 44);
        h.state = static_cast<uint16_t>(state);
        h.sequence = sequence;
        h.record_size = 33 + length;
        h.type = type;
        h.fixed_1 = 1;
        std::memcpy(bytes.data() + offset, &h, sizeof h);
        for (uint32_t i = 0; i < length && i < slot_payload; ++i) bytes[offset + slot_head_size + i] = static_cast<uint8_t>(sequence + i);
    }
    uint32_t read_offset() { return ring_read_offset(bytes.data()).load(); }
    uint16_t state_at(uint32_t offset) { return slot_state_word(bytes.data() + offset).load(); }
};

TEST(audio_ring_reader, takes_ready_records_in_turn_and_wraps_after_the_last_slot) {
    ring r;
    const uint32_t slots[] = {16, 16 + 2048, 16 + 2 * 2048};
    for (uint32_t i = 0; i < 3; ++i) r.put_record(slots[i], 100 + i, 10 * (i + 1), slot_state::ready);
    audio_ring_reader reader(r.bytes.data(), ring_size);
    auto record = std::make_unique<audio_ring_record>();
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(reader.next(*record), audio_ring_reader::result::record);
        EXPECT_EQ(record->head.sequence, 100 + i);
        ASSERT_EQ(record->length, 10 * (i + 1));
        EXPECT_EQ(record->pcm[record->length - 1], static_cast<uint8_t>(100 + i + record->length - 1));
        EXPECT_EQ(r.state_at(slots[i]), static_cast<uint16_t>(slot_state::free));
    }
    EXPECT_EQ(r.read_offset(), 16u);  // wrapped to the first slot
    EXPECT_EQ(reader.next(*record), audio_ring_reader::result::empty);

    // Being written: not taken, nothing moves.
    r.put_record(16, 200, 8, slot_state::writing);
    EXPECT_EQ(reader.next(*record), audio_ring_reader::result::empty);
    EXPECT_EQ(r.read_offset(), 16u);
}

TEST(audio_ring_reader, refuses_words_and_slots_that_break_the_layout) {
    struct row {
        const char* what;
        uint32_t read, first;
        uint32_t record_length;  // PCM bytes claimed
        uint32_t type;
    };
    const row rows[] = {
        {"read offset inside the header", 8, 16, 10, type_audio},
        {"read offset past the last slot", 16 + 3 * 2048, 16, 10, type_audio},
        {"read offset between slots", 20, 16, 10, type_audio},
        {"first slot past the last", 16, ring_size, 10, type_audio},
        {"not an audio record", 16, 16, 10, 201},
        {"more samples than a slot holds", 16, 16, slot_payload + 1, type_audio},
        {"record size below its head", 16, 16, static_cast<uint32_t>(-1), type_audio},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        ring r;
        r.put_header(16, c.read, c.first);
        r.put_record(16, 1, c.record_length, slot_state::ready, c.type);
        const std::vector<uint8_t> before = r.bytes;
        audio_ring_reader reader(r.bytes.data(), ring_size);
        auto record = std::make_unique<audio_ring_record>();
        EXPECT_EQ(reader.next(*record), audio_ring_reader::result::malformed);
        EXPECT_EQ(r.bytes, before);
    }
    // A view too small for one slot.
    std::vector<uint8_t> tiny(64, 0);
    audio_ring_reader reader(tiny.data(), static_cast<uint32_t>(tiny.size()));
    auto record = std::make_unique<audio_ring_record>();
    EXPECT_EQ(reader.next(*record), audio_ring_reader::result::malformed);
}

}  // namespace
