// The plain packet queue: slots describing packets whose payloads lie in one
// ring-shaped byte store, with late-packet dropping by sequence number and
// rebuilding of lost SILK and Opus frames from redundancy in later packets.
// Owned by the playout core and used only under its store lock.
#pragma once

#include "audio/packet_record.h"

#include <cstdint>

namespace simpleWren {

inline constexpr int kQueueInitError = -4001;
inline constexpr int kQueueNoPacket = -4008;
inline constexpr int kQueueNotInitialized = -4009;
inline constexpr int kQueueBadSlot = -1000;

class PacketQueue {
public:
    // Lays the queue out in `storage` (`units` 16-bit units, 8-byte aligned):
    // per-slot arrays first, the payload area after them. 0, or -4001 when
    // units < 150, storage is null or slots is outside 2..6000.
    int Init(int slots, uint16_t* storage, int units);
    void Flush();
    // 0 stored, -1 refused; `flushed` tells whether the queue was emptied to
    // make room.
    int Insert(const PacketRecord& record, bool* flushed);
    // The next packet after `reference` - 1: frees late packets, answers the
    // smallest sequence distance (slot -1 when empty).
    int FindNext(int reference, uint64_t* timeOut, int* slotOut, int16_t* payloadTypeOut);
    int FindNextByTime(int referenceMs, uint64_t* timeOut, int* slotOut, bool dropLate, int16_t* payloadTypeOut);
    // Copies the slot's payload into out->data (room for the longest payload
    // the caller accepts: `capacity` bytes) and frees the slot.
    int Take(PacketRecord* out, int slot, int capacity);

    int count() const { return count_; }
    int slots() const { return slots_; }
    int flushedTotal() const { return flushedTotal_; }
    int lateDrops() const { return lateDrops_; }
    // Payload bytes the store can hold.
    int payloadCapacity() const { return storageSize_ * 2; }

private:
    // The occupied slot nearest ahead by `distance(slot)` (smaller order first on a tie);
    // with `drop_late`, slots 1 to 29,999 behind are freed as late.
    template <class Distance>
    int ChooseNext(Distance distance, bool drop_late, uint64_t* timeOut, int* slotOut, int16_t* payloadTypeOut);
    bool Occupied(int slot) const { return payloadType_[slot] != -1 && length_[slot] != 0; }
    void FreeSlot(int slot, bool clearIdentity);
    int SlotHoldingSeq(int seq, bool requireType) const;
    void RebuildSilk(const PacketRecord& r);
    void RebuildOpus(const PacketRecord& r);
    void DropRebuiltCopyOf(int slot);

    int flushedTotal_ = 0;
    uint16_t* storageStart_ = nullptr;
    int storageSize_ = 0;  // 16-bit units of the payload area
    uint16_t* cursor_ = nullptr;
    int count_ = 0;
    int lastSlot_ = 0;
    int slots_ = 0;
    uint64_t* timeMs_ = nullptr;
    uint16_t** payload_ = nullptr;
    uint16_t* seq_ = nullptr;
    int16_t* payloadType_ = nullptr;
    int16_t* length_ = nullptr;
    int16_t* order_ = nullptr;
    int16_t* extra_ = nullptr;
    uint16_t lateDrops16_ = 0;
    int lateDrops_ = 0;
};

}  // namespace simpleWren
