/*
 * Queues audio packets in storage the caller supplies: parallel arrays describe the slots, and one
 * payload area is filled through a cursor that returns to the start when a packet no longer fits.
 * Insert first tries to rebuild missing predecessors from redundancy, then refuses known sequence
 * numbers, takes the slot after the last one used and empties the queue where queued data would be
 * overwritten. FindNext or FindNextByTime picks a slot, and Take copies its payload out and frees
 * it. Init has to succeed before packets are accepted, and the class takes no lock itself.
 */
#include "audio/packet_queue.h"

#include "audio/codec/opus_fec.h"
#include "audio/codec/silk_lbrr.h"

#include <cstring>

namespace simpleWren {

int PacketQueue::Init(int slots, uint16_t* storage, int units) {
    if (units < 150 || storage == nullptr || slots < 2 || slots > 6000) return kQueueInitError;
    // The per-slot arrays take 13 units a slot; the rest is the payload area.
    if (units <= 13 * slots) return kQueueInitError;
    std::memset(storage, 0, sizeof(uint16_t) * static_cast<size_t>(units));
    slots_ = slots;
    // The 8-byte times and the payload pointers come first so that they stay aligned. Each takes 4
    // units a slot and the five 16-bit arrays take 1 each, 13 together: with 600 slots and 17,800
    // units the payload area starts at unit 7,800 and holds 10,000 units.
    timeMs_ = reinterpret_cast<uint64_t*>(storage);
    payload_ = reinterpret_cast<uint16_t**>(storage + 4 * slots);
    seq_ = storage + 8 * slots;
    payloadType_ = reinterpret_cast<int16_t*>(storage + 9 * slots);
    length_ = reinterpret_cast<int16_t*>(storage + 10 * slots);
    order_ = reinterpret_cast<int16_t*>(storage + 11 * slots);
    extra_ = reinterpret_cast<int16_t*>(storage + 12 * slots);
    storageStart_ = storage + 13 * slots;
    storageSize_ = units - 13 * slots;
    cursor_ = storageStart_;
    count_ = 0;
    lastSlot_ = 0;
    for (int i = 0; i < slots; ++i) {
        payloadType_[i] = -1;
        payload_[i] = storageStart_;
    }
    return 0;
}

// Leaves count_ alone, so the caller adjusts it. Without clearIdentity the sequence number stays
// in the freed slot; Insert compares against free slots too, so a packet already played or dropped
// as late is refused if it comes again before the slot is reused.
void PacketQueue::FreeSlot(int slot, bool clearIdentity) {
    payloadType_[slot] = -1;
    length_[slot] = 0;
    if (clearIdentity) {
        seq_[slot] = 0;
        timeMs_[slot] = 0;
        payload_[slot] = storageStart_;
    }
}

void PacketQueue::Flush() {
    if (storageStart_ == nullptr) return;
    flushedTotal_ += count_;
    for (int i = 0; i < slots_; ++i) FreeSlot(i, true);
    cursor_ = storageStart_;
    count_ = 0;
    lastSlot_ = 0;
}

// With requireType the payload type alone marks a slot as taken; otherwise the length must be
// nonzero too. The parameter is an int so that a caller may ask for -1, which matches no slot.
int PacketQueue::SlotHoldingSeq(int seq, bool requireType) const {
    for (int i = 0; i < slots_; ++i) {
        const bool occupied = requireType ? payloadType_[i] != -1 : Occupied(i);
        if (occupied && static_cast<int>(seq_[i]) == seq) return i;
    }
    return -1;
}

void PacketQueue::DropRebuiltCopyOf(int slot) {
    // A copy made from redundancy gives way to the real packet.
    if (slot >= 0 && Occupied(slot) && order_[slot] == 1) {
        FreeSlot(slot, true);
        --count_;
    }
}

// Stores up to two copies ahead of r itself. Setting fromRedundancy keeps the nested Insert from
// rebuilding again, and Insert copies the bytes, so the local buffer need not outlive the loop
// pass.
void PacketQueue::RebuildSilk(const PacketRecord& r) {
    const int n = r.seq;
    const bool missing[3] = {false, SlotHoldingSeq(n - 1, false) < 0, SlotHoldingSeq(n - 2, false) < 0};
    const int current = SlotHoldingSeq(n, false);
    const SilkLbrrSearchFn search = GetSilkLbrrSearch();
    for (int d = 1; d <= 2; ++d) {
        if (!missing[d]) continue;
        uint8_t copy[kLbrrMaxBytes];
        int16_t copyLength = 0;
        search(r.data, r.length, d, copy, &copyLength);
        if (copyLength <= 0 || copyLength > kLbrrMaxBytes) continue;
        PacketRecord rebuilt = r;
        rebuilt.data = copy;
        rebuilt.length = static_cast<uint16_t>(copyLength);
        // The cast wraps: for n = 0 and d = 1 the lookup asked for -1, and the copy is numbered
        // 65535.
        rebuilt.seq = static_cast<uint16_t>(n - d);
        // A time of 1,000 gives 980 and 960; a time too small to subtract from becomes 0 rather
        // than wrapping.
        rebuilt.timeMs = r.timeMs > 20u * d ? r.timeMs - 20u * d : 0;
        rebuilt.order = static_cast<uint16_t>(d);
        rebuilt.fromRedundancy = 1;
        bool flushed = false;
        Insert(rebuilt, &flushed);
    }
    DropRebuiltCopyOf(current);
}

// The copy keeps the whole payload of r; only its number, time, order and redundancy mark differ.
void PacketQueue::RebuildOpus(const PacketRecord& r) {
    const int n = r.seq;
    const bool missing = SlotHoldingSeq(n - 1, true) < 0;
    const int current = SlotHoldingSeq(n, true);
    if (missing && OpusPacketHasFec(r.data, r.length)) {
        PacketRecord rebuilt = r;
        rebuilt.seq = static_cast<uint16_t>(n - 1);
        rebuilt.timeMs = r.timeMs > 20 ? r.timeMs - 20 : 0;
        rebuilt.order = 1;
        rebuilt.fromRedundancy = 1;
        bool flushed = false;
        Insert(rebuilt, &flushed);
    }
    DropRebuiltCopyOf(current);
}

int PacketQueue::Insert(const PacketRecord& r, bool* flushed) {
    if (flushed != nullptr) *flushed = false;
    if (storageStart_ == nullptr || r.length == 0 || r.data == nullptr || r.length > 2 * storageSize_) return -1;
    if (r.length > 32767) return -1;  // the slot keeps lengths in 16 signed bits
    if (r.fromRedundancy != 1) {
        if (r.payloadType >= 110 && r.payloadType <= 112) RebuildSilk(r);
        else if (r.payloadType == 113 || r.payloadType == 114) RebuildOpus(r);
    }
    // Has to follow the rebuilding, which may just have freed a copy with this very number;
    // checked earlier, the real packet would be refused.
    for (int i = 0; i < slots_; ++i) {
        if (seq_[i] == r.seq) return -1;
    }

    // Odd lengths round up so that the cursor stays on a 16-bit boundary: 61 bytes take 31 units.
    const int units = (r.length + 1) / 2;
    uint16_t* const end = storageStart_ + storageSize_;
    int slot = 0;
    bool flush = false;
    if (count_ == 0) {
        cursor_ = storageStart_;
    } else {
        slot = (lastSlot_ + 1) % slots_;
        int oldest = -1;
        if (cursor_ + units <= end) {
            // Slots are used in ring order, so the first occupied one from here on was stored
            // longest ago.
            for (int k = 0; k < slots_ && oldest < 0; ++k) {
                const int s = (slot + k) % slots_;
                if (Occupied(s)) oldest = s;
            }
        } else {
            // The payload does not fit before the end, so writing restarts at the front, where the
            // lowest queued payload is the first in the way.
            cursor_ = storageStart_;
            for (int s = 0; s < slots_; ++s) {
                if (Occupied(s) && (oldest < 0 || payload_[s] < payload_[oldest])) oldest = s;
            }
            if (oldest < 0) {
                Flush();
                if (flushed != nullptr) *flushed = true;
                return -1;
            }
        }
        // With the cursor at unit 100 and 31 units to write, a payload starting at 120 would be
        // hit, one at 131 would not.
        if (oldest >= 0 && payload_[oldest] >= cursor_ && payload_[oldest] < cursor_ + units) flush = true;
        if (Occupied(slot)) flush = true;
    }
    if (flush) {
        // Never overwrite a queued payload: start again with this packet alone.
        Flush();
        if (flushed != nullptr) *flushed = true;
    }

    std::memcpy(cursor_, r.data, r.length);
    payload_[slot] = cursor_;
    length_[slot] = static_cast<int16_t>(r.length);
    payloadType_[slot] = static_cast<int16_t>(r.payloadType);
    seq_[slot] = r.seq;
    timeMs_[slot] = r.timeMs;
    order_[slot] = static_cast<int16_t>(r.order);
    extra_[slot] = static_cast<int16_t>(r.extra);
    ++count_;
    cursor_ += units;
    lastSlot_ = slot;
    return 0;
}

template <class Distance>
int PacketQueue::ChooseNext(Distance distance, bool drop_late, uint64_t* timeOut, int* slotOut,
                            int16_t* payloadTypeOut) {
    if (timeOut) *timeOut = 0;
    if (slotOut) *slotOut = -1;
    if (payloadTypeOut) *payloadTypeOut = -1;
    if (storageStart_ == nullptr) return kQueueNotInitialized;
    if (count_ == 0) return 0;
    int best = -1;
    int bestD = 0;
    for (int i = 0; i < slots_; ++i) {
        if (!Occupied(i)) continue;
        const int d = distance(i);
        // A number further behind is taken as wrapped and kept: with reference 65535, a queued 3
        // has distance -65532.
        if (drop_late && d >= -29999 && d <= -1) {
            FreeSlot(i, false);
            --count_;
            ++lateDrops16_;
            ++lateDrops_;
            continue;
        }
        if (best < 0 || d < bestD || (d == bestD && order_[i] < order_[best])) {
            best = i;
            bestD = d;
        }
    }
    if (best >= 0) {
        if (timeOut) *timeOut = timeMs_[best];
        if (slotOut) *slotOut = best;
        if (payloadTypeOut) *payloadTypeOut = payloadType_[best];
    }
    return 0;
}

int PacketQueue::FindNext(int reference, uint64_t* timeOut, int* slotOut, int16_t* payloadTypeOut) {
    return ChooseNext([&](int i) { return static_cast<int>(seq_[i]) - reference; }, true, timeOut, slotOut,
                      payloadTypeOut);
}

int PacketQueue::FindNextByTime(int referenceMs, uint64_t* timeOut, int* slotOut, bool dropLate,
                                int16_t* payloadTypeOut) {
    // Unsigned 32-bit subtraction read as signed keeps distances right across the wrap: time 5
    // against reference -5 gives 10.
    return ChooseNext(
        [&](int i) {
            return static_cast<int>(static_cast<uint32_t>(timeMs_[i]) - static_cast<uint32_t>(referenceMs));
        },
        dropLate, timeOut, slotOut, payloadTypeOut);
}

int PacketQueue::Take(PacketRecord* out, int slot, int capacity) {
    if (storageStart_ == nullptr) return kQueueNotInitialized;
    if (slot < 0 || slot >= slots_) return kQueueBadSlot;
    if (!Occupied(slot)) {
        out->length = 0;
        return kQueueNoPacket;
    }
    const int length = length_[slot];
    if (out->data == nullptr || length > capacity) {
        // The caller's area cannot take it: the packet is dropped, not cut.
        FreeSlot(slot, false);
        --count_;
        out->length = 0;
        return -1;
    }
    std::memcpy(out->data, payload_[slot], static_cast<size_t>(length));
    out->length = static_cast<uint16_t>(length);
    out->payloadType = payloadType_[slot];
    out->seq = seq_[slot];
    out->timeMs = timeMs_[slot];
    out->order = static_cast<uint16_t>(order_[slot]);
    out->extra = static_cast<uint16_t>(extra_[slot]);
    // The sequence number is kept for the repeat check in Insert, so time and payload pointer are
    // cleared separately.
    FreeSlot(slot, false);
    timeMs_[slot] = 0;
    payload_[slot] = storageStart_;
    --count_;
    return 0;
}

}  // namespace simpleWren
