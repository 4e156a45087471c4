// The meeting client's side of the host's audio ring (vn_shm_records.h,
// docs/shared-memory.md): takes the record at the read offset once the host
// has marked it ready, hands the slot back and moves the read offset on.
//
// One reader per ring, on one thread. The ring's bytes come from another
// process: every offset and length is checked before it is used, and a slot
// that breaks the layout is reported, not read.
#pragma once

#include "as/vantor/app/vn_shm_records.h"

#include <cstdint>
#include <cstring>

struct audio_ring_record {
    vn_shm::audio_slot_head head{};
    uint32_t length = 0;  // PCM bytes in `pcm`
    uint8_t pcm[vn_shm::slot_payload];
};

class audio_ring_reader {
public:
    enum class result { record, empty, malformed };

    // `view` is the whole mapping of `size` bytes, mapped for reading and writing.
    audio_ring_reader(uint8_t* view, uint32_t size) : view_(view), size_(size) {}

    // The next ready record into `out`; `empty` when the host has not made
    // one ready yet; `malformed` (nothing taken) when the ring's words are
    // out of bounds or the slot's head is not a record of type 204.
    result next(audio_ring_record& out) {
        using namespace vn_shm;
        if (!view_ || size_ < ring_header_size + slot_size) return result::malformed;
        const uint32_t read = ring_read_offset(view_).load(std::memory_order_relaxed);
        const uint32_t first = ring_first_slot(view_).load(std::memory_order_relaxed);
        const uint32_t last = last_slot_offset(size_);
        if (read < ring_header_size || read > last || first < ring_header_size || first > last ||
            (read - first) % slot_size != 0) {
            return result::malformed;
        }
        uint8_t* slot = view_ + read;
        if (slot_state_word(slot).load(std::memory_order_acquire) != static_cast<uint16_t>(slot_state::ready)) {
            return result::empty;
        }
        std::memcpy(&out.head, slot, sizeof out.head);
        if (out.head.type != type_audio || out.head.record_size < audio_record_extra ||
            out.head.record_size - audio_record_extra > slot_payload) {
            return result::malformed;
        }
        out.length = out.head.record_size - audio_record_extra;
        std::memcpy(out.pcm, slot + slot_head_size, out.length);
        slot_state_word(slot).store(static_cast<uint16_t>(slot_state::free), std::memory_order_release);
        ring_read_offset(view_).store(next_slot_offset(read, first, size_), std::memory_order_release);
        return result::record;
    }

private:
    uint8_t* view_;
    uint32_t size_;
};
