// The records the host hands to the meeting client, as bytes: the frame
// record (type 201) at the start of the video mapping, the geometry (200) and
// cursor (203) records sent through the sink, and the audio ring with its
// slots (204). Both sides include this header: the host's sharing data
// handler writes these layouts and the meeting client (tools/meeting_client)
// reads them. docs/shared-memory.md gives the same tables for readers in
// other languages. All integers are little-endian; every layout is packed and
// every field's offset is fixed below.
//
// The audio ring is shared without a lock. Its synchronisation is:
//   writer (host): fills a slot's head and samples, then stores the slot's
//     state "ready" (release), then the ring's write offset (release); it
//     reads the read offset and slot states with acquire loads.
//   reader (meeting client): loads the state of the slot at its read offset
//     (acquire); on "ready" it copies the record, stores the state "free"
//     (release), then the read offset of the next slot (release).
// The words they exchange are accessed only through the atomic_ref helpers
// below, never as plain fields.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vn_shm {

// ------------------------------------------------------------- sizes ---

inline constexpr uint32_t video_mapping_size = 0x4000000;  // 64 MiB
inline constexpr uint32_t audio_mapping_size = 0x40000;    // 256 KiB
inline constexpr uint32_t slot_size = 2048;

// ------------------------------------------------------- record types ---

inline constexpr uint32_t type_geometry = 200;
inline constexpr uint32_t type_frame = 201;
inline constexpr uint32_t type_cursor = 203;
inline constexpr uint32_t type_audio = 204;

// The three bytes sent through the sink after the first record of a newly
// mapped audio ring.
inline constexpr uint8_t audio_start_message[3] = {0x00, 0x00, 0x04};

#pragma pack(push, 1)

struct rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// Record 201, followed in the mapping by the frame's I420 pixels.
struct frame_record_header {
    uint32_t record_size;   // 161 + image_size
    uint32_t type;          // 201
    rect frame;             // 0, 0, width, height
    uint32_t frame_left16;  // low 16 bits of frame.left
    uint32_t frame_top16;   // low 16 bits of frame.top
    uint32_t fixed_40;      // 40
    int32_t valid_width;
    int32_t valid_height;
    uint16_t fixed_1;     // 1
    uint16_t fixed_16;    // 16
    uint32_t fixed_100;   // 100
    uint32_t image_size;  // 2 x width x height
    uint8_t zero_56[20];
    uint32_t fixed_48;  // 48
    uint32_t zero_80[3];
    uint32_t sequence;  // frame sequence number
    uint8_t zero_96[16];
    uint32_t fixed_32;    // 32
    uint32_t fixed_1_116; // 1
    uint32_t fixed_1_120; // 1
    uint32_t zero_124;
    rect frame_again;
    rect frame_third;
};

// Record 200, sent through the sink.
struct geometry_record {
    uint32_t record_size;  // 60
    uint32_t type;         // 200
    float scale;           // 1.0
    rect frame;
    rect frame_again;
    int32_t valid_left;
    int32_t valid_top;
    int32_t valid_width;
    int32_t valid_height;
};

// Record 203, sent through the sink.
struct cursor_record {
    uint32_t record_size;  // 20
    uint32_t type;         // 203
    int32_t x;             // -32000
    int32_t y;             // -32000
    uint32_t marker;       // 12345678
};

// At offset 0 of the audio mapping.
struct audio_ring_header {
    uint32_t write_offset;  // the writer's next slot (atomic)
    uint32_t read_offset;   // the reader's next slot (atomic)
    uint32_t packet_ms;     // duration of one packet
    uint32_t first_slot;    // where both wrap to
};

// The head of a 2048-byte slot; the samples follow at offset 56.
struct audio_slot_head {
    uint8_t unused[16];   // never written by the host
    uint16_t length_tag;  // (PCM length mod 65536) + 44
    uint16_t state;       // slot_state (atomic)
    uint32_t sequence;    // one process-wide counter of the host
    uint32_t record_size; // 33 + PCM length
    uint32_t type;        // 204
    uint32_t fixed_1;     // 1
    uint32_t f0;          // the PCM block's format words, as received
    uint32_t f1;
    uint32_t f2;
    uint64_t zero;
};

#pragma pack(pop)

enum class slot_state : uint16_t { free = 0, ready = 1, writing = 2 };

inline constexpr uint32_t frame_header_size = sizeof(frame_record_header);
inline constexpr uint32_t ring_header_size = sizeof(audio_ring_header);
inline constexpr uint32_t slot_head_size = sizeof(audio_slot_head);
inline constexpr uint32_t slot_payload = slot_size - slot_head_size;  // 1992
inline constexpr uint32_t frame_record_extra = 161;   // record_size - image_size
inline constexpr uint32_t audio_record_extra = 33;    // record_size - PCM length
inline constexpr uint32_t audio_length_tag_extra = 44;

#define VN_SHM_FIELD(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(rect) == 16);
VN_SHM_FIELD(rect, left, 0);
VN_SHM_FIELD(rect, top, 4);
VN_SHM_FIELD(rect, right, 8);
VN_SHM_FIELD(rect, bottom, 12);

static_assert(sizeof(frame_record_header) == 160);
VN_SHM_FIELD(frame_record_header, record_size, 0);
VN_SHM_FIELD(frame_record_header, type, 4);
VN_SHM_FIELD(frame_record_header, frame, 8);
VN_SHM_FIELD(frame_record_header, frame_left16, 24);
VN_SHM_FIELD(frame_record_header, frame_top16, 28);
VN_SHM_FIELD(frame_record_header, fixed_40, 32);
VN_SHM_FIELD(frame_record_header, valid_width, 36);
VN_SHM_FIELD(frame_record_header, valid_height, 40);
VN_SHM_FIELD(frame_record_header, fixed_1, 44);
VN_SHM_FIELD(frame_record_header, fixed_16, 46);
VN_SHM_FIELD(frame_record_header, fixed_100, 48);
VN_SHM_FIELD(frame_record_header, image_size, 52);
VN_SHM_FIELD(frame_record_header, zero_56, 56);
VN_SHM_FIELD(frame_record_header, fixed_48, 76);
VN_SHM_FIELD(frame_record_header, zero_80, 80);
VN_SHM_FIELD(frame_record_header, sequence, 92);
VN_SHM_FIELD(frame_record_header, zero_96, 96);
VN_SHM_FIELD(frame_record_header, fixed_32, 112);
VN_SHM_FIELD(frame_record_header, fixed_1_116, 116);
VN_SHM_FIELD(frame_record_header, fixed_1_120, 120);
VN_SHM_FIELD(frame_record_header, zero_124, 124);
VN_SHM_FIELD(frame_record_header, frame_again, 128);
VN_SHM_FIELD(frame_record_header, frame_third, 144);

static_assert(sizeof(geometry_record) == 60);
VN_SHM_FIELD(geometry_record, record_size, 0);
VN_SHM_FIELD(geometry_record, type, 4);
VN_SHM_FIELD(geometry_record, scale, 8);
VN_SHM_FIELD(geometry_record, frame, 12);
VN_SHM_FIELD(geometry_record, frame_again, 28);
VN_SHM_FIELD(geometry_record, valid_left, 44);
VN_SHM_FIELD(geometry_record, valid_top, 48);
VN_SHM_FIELD(geometry_record, valid_width, 52);
VN_SHM_FIELD(geometry_record, valid_height, 56);

static_assert(sizeof(cursor_record) == 20);
VN_SHM_FIELD(cursor_record, record_size, 0);
VN_SHM_FIELD(cursor_record, type, 4);
VN_SHM_FIELD(cursor_record, x, 8);
VN_SHM_FIELD(cursor_record, y, 12);
VN_SHM_FIELD(cursor_record, marker, 16);

static_assert(sizeof(audio_ring_header) == 16);
VN_SHM_FIELD(audio_ring_header, write_offset, 0);
VN_SHM_FIELD(audio_ring_header, read_offset, 4);
VN_SHM_FIELD(audio_ring_header, packet_ms, 8);
VN_SHM_FIELD(audio_ring_header, first_slot, 12);

static_assert(sizeof(audio_slot_head) == 56);
VN_SHM_FIELD(audio_slot_head, unused, 0);
VN_SHM_FIELD(audio_slot_head, length_tag, 16);
VN_SHM_FIELD(audio_slot_head, state, 18);
VN_SHM_FIELD(audio_slot_head, sequence, 20);
VN_SHM_FIELD(audio_slot_head, record_size, 24);
VN_SHM_FIELD(audio_slot_head, type, 28);
VN_SHM_FIELD(audio_slot_head, fixed_1, 32);
VN_SHM_FIELD(audio_slot_head, f0, 36);
VN_SHM_FIELD(audio_slot_head, f1, 40);
VN_SHM_FIELD(audio_slot_head, f2, 44);
VN_SHM_FIELD(audio_slot_head, zero, 48);

#undef VN_SHM_FIELD

// ------------------------------------------------ the ring's shared words ---
//
// Slots start at 16 + k x 2048 and the view at a page boundary, so every
// shared word is naturally aligned; the words must be lock-free to be atomic
// between processes.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<uint16_t>::is_always_lock_free);
static_assert(offsetof(audio_ring_header, write_offset) % 4 == 0 && offsetof(audio_ring_header, read_offset) % 4 == 0);
static_assert((sizeof(audio_ring_header) + offsetof(audio_slot_head, state)) % 2 == 0 && slot_size % 4 == 0);

namespace detail {
template <class T>
std::atomic_ref<T> word_at(uint8_t* base, std::size_t offset) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}
}  // namespace detail

inline std::atomic_ref<uint32_t> ring_write_offset(uint8_t* view) {
    return detail::word_at<uint32_t>(view, offsetof(audio_ring_header, write_offset));
}
inline std::atomic_ref<uint32_t> ring_read_offset(uint8_t* view) {
    return detail::word_at<uint32_t>(view, offsetof(audio_ring_header, read_offset));
}
inline std::atomic_ref<uint32_t> ring_packet_ms(uint8_t* view) {
    return detail::word_at<uint32_t>(view, offsetof(audio_ring_header, packet_ms));
}
inline std::atomic_ref<uint32_t> ring_first_slot(uint8_t* view) {
    return detail::word_at<uint32_t>(view, offsetof(audio_ring_header, first_slot));
}
inline std::atomic_ref<uint16_t> slot_state_word(uint8_t* slot) {
    return detail::word_at<uint16_t>(slot, offsetof(audio_slot_head, state));
}

// The last offset a slot may start at in a ring of `mapping_size` bytes.
constexpr uint32_t last_slot_offset(uint32_t mapping_size) { return mapping_size - slot_size; }

// The slot after `offset`: wraps to `first_slot` past the last one.
constexpr uint32_t next_slot_offset(uint32_t offset, uint32_t first_slot, uint32_t mapping_size) {
    const uint32_t next = offset + slot_size;
    return next > last_slot_offset(mapping_size) ? first_slot : next;
}

}  // namespace vn_shm
