// Frame assembly of the screen-share stream: video packets (H.264 over RTP,
// one packet per frame or a run of FU-A fragments, each described by its
// frame-information element) and cursor packets (an 8-byte header) are
// collected per frame, ordered by sequence number, judged complete and
// rebuilt into one pool buffer; frames that cannot complete are given up as
// lost.
//
// The receive channel owns one assembler of each kind and calls it under its
// own lock; the assemblers have no lock. Every stored packet holds one
// reference of its buffer, released when its frame is freed. A frame holds at
// most `kMaxFrameBytes` of payload: packets beyond that are refused, so the
// frame never completes and is handed out as lost.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "orrery/orrery/source/core/recycling.h"

namespace Orrery {

inline constexpr uint32_t kMaxFrameBytes = 4u << 20;

// What video extraction hands out. `buffer` carries one reference for the
// receiver (null for a lost frame).
struct VideoFrameRecord {
    uint32_t timestamp = 0;
    CSimpleBuffer* buffer = nullptr;
    uint16_t frame_number = 0;
    uint16_t reference_frame_number = 0;
    uint16_t base_frame_number = 0;  // element-4 assembler only
    uint8_t layer = 0;
    uint8_t two_bit = 0;  // element-4 assembler only
    bool stream_flag = false;  // element-3 assembler only
    bool refresh = false;
    bool has_data = false;
    uint8_t transform = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

struct CursorFrameRecord {
    uint32_t frame_id = 0;
    CSimpleBuffer* buffer = nullptr;  // one reference, or null
    bool complete = false;
};

// Serial helpers of the assemblers.
bool seq16_after(uint16_t a, uint16_t b);       // (a - b - 1) mod 2^16 <= 0x7FFF
bool timestamp_after(uint32_t a, uint32_t b);   // (a - b - 1) mod 2^32 <= 0x7FFFFFFF
uint32_t serial_later(uint32_t a, uint32_t b);  // a when a - b < 0x7FFFFFFF, else b

// Cursor packet header.
bool cursor_packet_check(const uint8_t* packet, uint32_t length);
uint32_t cursor_payload_size(uint32_t length);
bool cursor_packet_first(const uint8_t* packet);
bool cursor_packet_last(const uint8_t* packet);
// The two top bits of byte 0, which a packet that passes the check has clear.
bool cursor_packet_bit7(const uint8_t* packet);
bool cursor_packet_bit6(const uint8_t* packet);

namespace assembly_detail {

struct StoredPacket {
    CSimpleBuffer* buffer;
    uint16_t sequence;
    bool start;
    bool end;
};

struct Frame {
    uint32_t timestamp = 0;
    bool start = false;
    bool end = false;
    uint16_t expected = 0;
    bool oversize = false;
    uint64_t bytes = 0;
    std::vector<StoredPacket> packets;

    bool Complete() const { return expected != 0 && expected == packets.size() && !oversize; }
    void Free();
};

}  // namespace assembly_detail

class FrameAssembler {
public:
    // `extended`: read the extended frame-information element (id 4) and keep
    // one pending frame instead of two before giving frames up.
    explicit FrameAssembler(bool extended = false) : extended_(extended) {}
    ~FrameAssembler() { Clear(); }
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    // Stores the packet (one new reference) when it passes the filters;
    // false when it was not stored.
    bool Insert(CSimpleBuffer* packet);
    void Extract(CSimpleBufferPoolBase* pool, std::vector<VideoFrameRecord>* out);
    void Clear();
    void SetStreamId(uint8_t id);

    size_t PendingFrames() const { return frames_.size(); }

    // Results of extracting one frame.
    enum Result { built = 0, lost = 1, not_complete = 2, no_buffer = 3, inconsistent = 4 };

private:
    Result ExtractOne(assembly_detail::Frame& frame, CSimpleBufferPoolBase* pool, bool lost_mode,
                      VideoFrameRecord* record) const;
    const uint8_t* InfoOf(const CSimpleBuffer* packet) const;

    std::list<assembly_detail::Frame> frames_;
    bool last_output_ = false;
    uint32_t last_timestamp_ = 0;
    uint8_t stream_id_ = 0;
    bool extended_;
};

class CursorFrameAssembler {
public:
    CursorFrameAssembler() = default;
    ~CursorFrameAssembler() { Clear(); }
    CursorFrameAssembler(const CursorFrameAssembler&) = delete;
    CursorFrameAssembler& operator=(const CursorFrameAssembler&) = delete;

    bool Insert(CSimpleBuffer* packet);
    void Extract(CSimpleBufferPoolBase* pool, std::vector<CursorFrameRecord>* out);
    void Clear();

    size_t PendingFrames() const { return frames_.size(); }

private:
    std::list<assembly_detail::Frame> frames_;
    bool last_output_ = false;
    uint32_t last_frame_id_ = 0;
};

}  // namespace Orrery
