/*
 * Video and cursor packets are grouped into frames keyed by timestamp or frame id, ordered by
 * sequence number, and joined into pool buffers. Both assemblers filter a packet in Insert and
 * pass it to the shared Store, which keeps the frame list oldest first and works out how many
 * packets a frame needs. Extract takes frames only from the front of that list, so output order
 * follows serial order. The last frame handed out is remembered, and Insert uses it to refuse late
 * packets or to detect a restarted stream.
 */
#include "as/vantor/asproxy/media/frame_assembler.h"

#include <cstring>
#include <iterator>

#include "as/vantor/asproxy/media/byte_order.h"
#include "as/vantor/asproxy/media/rtp_ext.h"
#include "as/vantor/asproxy/media/rtp_packet.h"

namespace Orrery {

using assembly_detail::Frame;
using assembly_detail::StoredPacket;

// True when a is 1 to 0x8000 steps ahead of b, across the wrap: for a = 2 and b = 0xFFFF the
// difference less one is 2, so a is later. Equal values give 0xFFFF and count as not after.
bool seq16_after(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b - 1) <= 0x7FFF; }
bool timestamp_after(uint32_t a, uint32_t b) { return a - b - 1 <= 0x7FFFFFFFu; }
// Equal values return a. Across the wrap, a = 5 and b = 0xFFFFFFF0 differ by 21, so a is the later
// one.
uint32_t serial_later(uint32_t a, uint32_t b) { return a - b < 0x7FFFFFFFu ? a : b; }

bool cursor_packet_check(const uint8_t* p, uint32_t length) { return p != nullptr && length > 7 && p[0] < 64; }
// Wraps to a huge value for a length below 8, so cursor_packet_check has to pass first.
uint32_t cursor_payload_size(uint32_t length) { return length - 8; }
bool cursor_packet_first(const uint8_t* p) { return (p[0] & 0x20) != 0; }
bool cursor_packet_last(const uint8_t* p) { return (p[0] & 0x10) != 0; }
bool cursor_packet_bit7(const uint8_t* p) { return (p[0] & 0x80) != 0; }
bool cursor_packet_bit6(const uint8_t* p) { return (p[0] & 0x40) != 0; }

// The byte and expected counts keep their old values, so a freed frame must be dropped from its
// list and not filled again.
void assembly_detail::Frame::Free() {
    for (StoredPacket& p : packets) p.buffer->ReleaseRecyclable();
    packets.clear();
}

namespace {

constexpr uint32_t kRestartDistance = 900000;  // 10 s at 90 kHz
constexpr uint32_t kCursorRestartDistance = 10000;

// Gives the same order as timestamp_after: a is after b when it is 1 to 2^31 ahead modulo 2^32.
bool CursorIdAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) < 0; }

// Finds or makes the frame of `ts` (walking from the newest), stores the
// packet in sequence order and updates the expected count. False when the
// packet was not stored.
template <typename After>
bool Store(std::list<Frame>& frames, uint32_t ts, StoredPacket packet, uint32_t payload, After after) {
    // The walk starts at the newest frame because that is where packets usually belong. If it
    // finds neither the same timestamp nor an older frame, insert_before is still the beginning
    // and the new frame becomes the oldest.
    auto at = frames.end();
    auto insert_before = frames.begin();
    for (auto it = frames.end(); it != frames.begin();) {
        --it;
        if (it->timestamp == ts) {
            at = it;
            break;
        }
        if (after(ts, it->timestamp)) {
            insert_before = std::next(it);
            break;
        }
    }
    if (at == frames.end()) {
        at = frames.insert(insert_before, Frame{});
        at->timestamp = ts;
    }
    Frame& f = *at;
    // A complete frame is closed: repeated packets must not change its packet count, which would
    // undo its completeness.
    if (f.Complete()) return false;
    if (f.bytes + payload > kMaxFrameBytes) {
        f.oversize = true;  // never completes: handed out as lost
        return false;
    }
    // The scan runs from the back and stops at the first stored packet that precedes the new one,
    // so in-order arrival costs one comparison. With 10, 11 and 14 stored, 12 stops at 11 and goes
    // in at index 2. Position 0 means it precedes them all.
    size_t pos = 0;
    for (size_t i = f.packets.size(); i > 0; --i) {
        const uint16_t s = f.packets[i - 1].sequence;
        if (s == packet.sequence) return false;
        if (seq16_after(packet.sequence, s)) {
            pos = i;
            break;
        }
    }
    if (pos == 0 && !f.packets.empty() && f.packets[0].sequence == packet.sequence) return false;
    // The reference is taken only after the last refusal, so a false return leaves the caller's
    // buffer count untouched.
    packet.buffer->AddRefRecyclable();
    f.packets.insert(f.packets.begin() + static_cast<std::ptrdiff_t>(pos), packet);
    f.bytes += payload;
    // The start mark counts only on the lowest sequence number held and the end mark only on the
    // highest. Once both are seen, the span gives the packet count, and the 16-bit cast handles
    // the wrap: front 65534 and back 1 give 4. The count is then fixed, and the frame completes
    // when that many packets are stored.
    if (f.expected == 0) {
        if (!f.start) f.start = f.packets.front().start;
        if (!f.end) f.end = f.packets.back().end;
        if (f.start && f.end)
            f.expected = static_cast<uint16_t>(f.packets.back().sequence - f.packets.front().sequence + 1);
    }
    return true;
}

}  // namespace

// Returns null when the extension block or the element does not check. The result points into the
// packet's own data, so it is valid only while that buffer is held.
const uint8_t* FrameAssembler::InfoOf(const CSimpleBuffer* packet) const {
    uint32_t block_size = 0;
    const uint8_t* block = rtp_get_extension_block(packet->Data(), &block_size);
    if (!rtp_ext_check(block, block_size)) return nullptr;
    uint32_t size = 0;
    const uint8_t* e = rtp_ext_find(block, extended_ ? rtp_ext_id::frame_info_ex : rtp_ext_id::frame_info, &size);
    const bool ok = extended_ ? rtp_ext_check_frame_info_ex(e, size) : rtp_ext_check_frame_info(e, size);
    return ok ? e : nullptr;
}

bool FrameAssembler::Insert(CSimpleBuffer* packet) {
    if (packet == nullptr || !rtp_packet_check(packet->Data(), packet->GetLength())) return false;
    const uint8_t* p = packet->Data();
    const uint32_t payload = rtp_get_payload_size(p, packet->GetLength());
    if (payload == 0) return false;
    uint32_t block_size = 0;
    const uint8_t* block = rtp_get_extension_block(p, &block_size);
    if (rtp_ext_check(block, block_size)) {
        // A packet without a stream id element is accepted; only a valid element naming another
        // stream rules it out.
        uint32_t size = 0;
        const uint8_t* id = rtp_ext_find(block, rtp_ext_id::stream_id, &size);
        if (id != nullptr && rtp_ext_check_stream_id(id, size) && rtp_ext_get_stream_id(id) != stream_id_) return false;
    }
    const uint8_t nal_type = rtp_get_payload(p)[0] & 0x1F;
    // These are the H.264 aggregation types (STAP-A, STAP-B, MTAP16, MTAP24) and FU-B, none of
    // which ExtractOne can unpack. Type 28, FU-A, needs its two header bytes to be present.
    if (nal_type == 24 || nal_type == 25 || nal_type == 26 || nal_type == 27 || nal_type == 29) return false;
    if (nal_type == 28 && payload < 2) return false;
    // Completion is decided by the frame-start and frame-end marks: a packet
    // without a frame-information element cannot be placed.
    const uint8_t* info = InfoOf(packet);
    if (info == nullptr) return false;
    const uint32_t ts = rtp_get_timestamp(p);
    // A frame already handed out, built or lost, must not be opened again by a late packet. With
    // 1000000 as the last output, 500000 is late and refused, while 50000 is 950000 behind and
    // taken as a restart, which drops all pending frames.
    if (last_output_) {
        if (ts == last_timestamp_) return false;
        if (timestamp_after(last_timestamp_, ts)) {
            if (last_timestamp_ - ts < kRestartDistance) return false;
            Clear();  // the stream restarted
        }
    }
    const StoredPacket stored{packet, rtp_get_sequence(p), rtp_ext_get_frame_start(info), rtp_ext_get_frame_end(info)};
    return Store(frames_, ts, stored, payload, timestamp_after);
}

FrameAssembler::Result FrameAssembler::ExtractOne(Frame& frame, CSimpleBufferPoolBase* pool, bool lost_mode,
                                                  VideoFrameRecord* record) const {
    *record = VideoFrameRecord{};
    record->timestamp = frame.timestamp;
    // A frame can be empty if its only packet was refused for size. Otherwise InfoOf cannot return
    // null here, since Insert stores only packets whose element checks. The description is filled
    // in before completeness is judged, so lost frames carry it too.
    if (!frame.packets.empty()) {
        const CSimpleBuffer* first = frame.packets.front().buffer;
        const uint8_t* info = InfoOf(first);
        record->frame_number = rtp_ext_get_frame_number(info);
        record->reference_frame_number = rtp_ext_get_reference_frame_number(info);
        record->refresh = rtp_ext_get_refresh(info);
        record->transform = rtp_ext_get_transform(info);
        if (extended_) {
            // The extended record carries the base frame number and the
            // second two-bit value in place of the stream flag.
            record->layer = rtp_ext_get_layer_ex(info);
            record->two_bit = rtp_ext_get_two_bit_ex(info);
            record->base_frame_number = rtp_ext_get_base_frame_number(info);
        } else {
            record->layer = rtp_ext_get_layer(info);
            record->stream_flag = rtp_ext_get_stream_flag(info);
        }
        uint32_t block_size = 0;
        const uint8_t* block = rtp_get_extension_block(first->Data(), &block_size);
        uint32_t size = 0;
        const uint8_t* picture = rtp_ext_find(block, rtp_ext_id::picture_size, &size);
        if (rtp_ext_check_picture_size(picture, size)) {
            record->width = rtp_ext_get_width(picture);
            record->height = rtp_ext_get_height(picture);
        }
    }
    if (!frame.Complete()) return lost_mode ? lost : not_complete;
    auto payload_of = [](const StoredPacket& s, uint32_t* size) {
        const uint8_t* p = s.buffer->Data();
        *size = rtp_get_payload_size(p, s.buffer->GetLength());
        return rtp_get_payload(p);
    };
    uint32_t size = 0;
    // A lone packet is copied whole, with no FU-A header handling.
    if (frame.packets.size() == 1) {
        const uint8_t* payload = payload_of(frame.packets[0], &size);
        CSimpleBuffer* out = pool->GetBuffer(size);
        if (out == nullptr) return no_buffer;
        std::memcpy(out->Data(), payload, size);
        out->SetLength(size);
        record->buffer = out;
        record->has_data = true;
        return built;
    }
    const uint16_t number = record->frame_number;
    for (const StoredPacket& s : frame.packets)
        if (rtp_ext_get_frame_number(InfoOf(s.buffer)) != number) return inconsistent;
    // Starts at 1 for the rebuilt NAL header byte; each fragment then adds its size less the two
    // FU-A bytes. Fragments of 1200, 1200 and 500 give 1 + 1198 + 1198 + 498 = 2895.
    uint64_t total = 1;
    for (const StoredPacket& s : frame.packets) {
        const uint8_t* payload = payload_of(s, &size);
        // Every piece of a multi-packet frame must be an FU-A fragment with
        // its two header bytes; anything else cannot be joined.
        if (size < 2 || (payload[0] & 0x1F) != 28) return lost;
        total += size - 2;
    }
    uint32_t first_size = 0, last_size = 0;
    const uint8_t* first = payload_of(frame.packets.front(), &first_size);
    const uint8_t* last = payload_of(frame.packets.back(), &last_size);
    // The first fragment must have the FU-A start bit and the last its end bit, or the joined unit
    // would be cut short.
    if ((first[1] & 0x80) == 0 || (last[1] & 0x40) == 0) return lost;
    if (total > kMaxFrameBytes) return lost;
    CSimpleBuffer* out = pool->GetBuffer(static_cast<uint32_t>(total));
    if (out == nullptr) return no_buffer;
    // The NAL header is rebuilt from the top three bits of the FU indicator and the type in the FU
    // header: 0x7C and 0x85 give 0x65.
    uint8_t* w = out->Data();
    *w++ = static_cast<uint8_t>((first[0] & 0xE0) | (first[1] & 0x1F));
    for (const StoredPacket& s : frame.packets) {
        const uint8_t* payload = payload_of(s, &size);
        std::memcpy(w, payload + 2, size - 2);
        w += size - 2;
    }
    out->SetLength(static_cast<uint32_t>(total));
    record->buffer = out;
    record->has_data = true;
    return built;
}

void FrameAssembler::Extract(CSimpleBufferPoolBase* pool, std::vector<VideoFrameRecord>* out) {
    if (pool == nullptr || out == nullptr) return;
    auto hand_out = [&](bool lost_mode) -> bool {  // false: stop, the frame stays
        Frame& f = frames_.front();
        VideoFrameRecord record;
        const Result r = ExtractOne(f, pool, lost_mode, &record);
        // Outside lost mode the frame stays at the front, so a later call can try again once
        // packets or a buffer arrive. In lost mode it always goes: without a buffer, or with
        // inconsistent frame numbers, it is dropped with no record and the last timestamp does not
        // move.
        if (!lost_mode && (r == not_complete || r == no_buffer)) return false;
        if (r == built || r == lost) {
            out->push_back(record);
            last_output_ = true;
            last_timestamp_ = f.timestamp;
        }
        // Erasing a Frame does not release its packets' references, so Free has to come before the
        // pop.
        f.Free();
        frames_.pop_front();
        return true;
    };
    if (frames_.empty()) return;
    // A complete newest frame flushes the list: older frames are not waited for and go out as
    // built or lost.
    if (frames_.back().Complete()) {
        while (!frames_.empty()) hand_out(true);
        return;
    }
    // Frames beyond the allowance are forced out first. With three pending and an allowance of
    // two, the oldest goes out even if incomplete; the next goes out only if complete, and the
    // first incomplete one stops the loop.
    const size_t keep = extended_ ? 1 : 2;
    while (frames_.size() > keep) hand_out(true);
    while (!frames_.empty() && hand_out(false)) {
    }
}

void FrameAssembler::Clear() {
    for (Frame& f : frames_) f.Free();
    frames_.clear();
    last_output_ = false;
    last_timestamp_ = 0;
}

// Forgetting the last output lets the new stream begin at any timestamp. Frames already stored
// stay in the list.
void FrameAssembler::SetStreamId(uint8_t id) {
    stream_id_ = id;
    last_output_ = false;
    last_timestamp_ = 0;
}

bool CursorFrameAssembler::Insert(CSimpleBuffer* packet) {
    if (packet == nullptr) return false;
    const uint8_t* p = packet->Data();
    const uint32_t length = packet->GetLength();
    // A length of 8 is a header with no payload and is refused here, although the header check
    // accepts it.
    if (!cursor_packet_check(p, length) || length == 8) return false;
    const uint32_t id = asproxy_wire::be32(p + 4);
    if (last_output_) {
        if (id == last_frame_id_) return false;
        // With 12000 as the last id, 11990 is late and refused, while 5 is 11995 behind and
        // restarts the assembler.
        if (CursorIdAfter(last_frame_id_, id)) {
            if (last_frame_id_ - id < kCursorRestartDistance) return false;
            Clear();
        }
    }
    const StoredPacket stored{packet, asproxy_wire::be16(p + 2), cursor_packet_first(p), cursor_packet_last(p)};
    return Store(frames_, id, stored, length - 8, CursorIdAfter);
}

void CursorFrameAssembler::Extract(CSimpleBufferPoolBase* pool, std::vector<CursorFrameRecord>* out) {
    if (pool == nullptr || out == nullptr) return;
    // Builds the record of the oldest frame; false when its buffer could not be had.
    auto build = [&](Frame& f, CursorFrameRecord* record) -> bool {
        *record = CursorFrameRecord{f.timestamp, nullptr, f.Complete()};
        // An incomplete frame still yields a record, with a null buffer, which tells the receiver
        // that the id was lost.
        if (!record->complete) return true;
        // The byte count is the sum of the stored payloads, each a packet's length less 8, so the
        // copies below fill the buffer exactly.
        CSimpleBuffer* buffer = pool->GetBuffer(static_cast<uint32_t>(f.bytes));
        if (buffer == nullptr) return false;
        uint8_t* w = buffer->Data();
        for (const StoredPacket& s : f.packets) {
            const uint32_t n = s.buffer->GetLength() - 8;
            std::memcpy(w, s.buffer->Data() + 8, n);
            w += n;
        }
        buffer->SetLength(static_cast<uint32_t>(f.bytes));
        record->buffer = buffer;
        return true;
    };
    auto pop = [&] {
        frames_.front().Free();
        frames_.pop_front();
    };
    auto emit = [&](const CursorFrameRecord& record) {
        out->push_back(record);
        last_output_ = true;
        last_frame_id_ = record.frame_id;
    };
    if (frames_.empty()) return;
    if (frames_.back().Complete()) {
        while (!frames_.empty()) {
            CursorFrameRecord record;
            // When no buffer is available the frame is dropped without a record, and the last id
            // does not advance.
            if (build(frames_.front(), &record)) emit(record);
            pop();
        }
        return;
    }
    while (frames_.size() > 2) {
        CursorFrameRecord record;
        if (build(frames_.front(), &record)) emit(record);
        pop();
    }
    // An incomplete frame at the front holds back the ones behind it, which keeps ids in order. A
    // failed buffer request leaves the frame in place for a later call.
    while (!frames_.empty() && frames_.front().Complete()) {
        CursorFrameRecord record;
        if (!build(frames_.front(), &record)) break;
        emit(record);
        pop();
    }
}

// With the last output forgotten, the next packet is accepted whatever its id.
void CursorFrameAssembler::Clear() {
    for (Frame& f : frames_) f.Free();
    frames_.clear();
    last_output_ = false;
    last_frame_id_ = 0;
}

}  // namespace Orrery
