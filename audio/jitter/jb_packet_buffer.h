// The jitter buffer's store of received, not yet decoded payloads, laid out in
// one caller-provided block: per-slot arrays (20 bytes per slot) and then a
// ring of payloads, each rounded up to whole 16-bit words. No allocation: a
// packet that does not fit flushes the whole buffer. On insertion SILK and
// Opus packets that carry in-band redundancy give rebuilt copies of the
// packets before them, and (with a repacketizer) Opus packets of more than
// 60 ms are stored frame by frame. Part of the jitter-buffer instance: one
// thread at a time.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_packet.h"
#include "audio/jitter/jb_statistics.h"

struct OpusRepacketizer;

namespace simpleWren {

inline constexpr int kJbMinSlots = 2;
inline constexpr int kJbMaxSlots = 600;
inline constexpr int kJbSlotBytes = 20;
inline constexpr int kJbMinBufferWords = 150;
inline constexpr int kJbDiscardHorizon = 300000;  // samples: older packets are not discarded as late

struct JbPacketBuffer {
    uint16_t packetLength;  // samples per packet of the current codec (set by the control step)
    // Layout.
    int16_t* memory;  // start of the caller's block (null: not initialised)
    uint32_t* timestamps;
    int32_t* locations;  // payload word offsets into the payload area
    uint16_t* sequences;
    int16_t* payloadTypes;  // -1: free slot
    int16_t* lengths;
    int16_t* redundancy;
    int16_t* payloadArea;
    int32_t payloadWords;
    int32_t writePosition;  // word offset into the payload area
    // Occupancy.
    int32_t packets;
    // Packets of redundancy level 0, counted in and out by the same test: a
    // redundant payload of an RTP redundancy packet (level 1, not a rebuilt
    // copy) is not counted in, since it would never be counted out and the
    // buffered samples would grow without end.
    int32_t primaryPackets;
    int32_t lastSlot;
    int32_t slotCount;
    int32_t layoutSlots;  // slots the layout was made for (LimitSlots lowers slotCount only)
    // Counters.
    uint16_t discardedLate16;  // cleared by the loss statistics
    uint32_t discardedLate;
    uint32_t flushedPackets;
    uint16_t lastSelectedSequence;
    uint32_t sequenceJumps;
    uint32_t redundantSelections;
    uint32_t opusSplits;
    OpusRepacketizer* repacketizer;  // borrowed; only set for a single insertion
};

// slots 2..600; sizeWords at least 150 and enough for the slot arrays plus
// one payload word. Returns 0 or -kJbPacketBufferInitError.
int JbPacketBuffer_Init(JbPacketBuffer* buffer, int slots, void* memory, int sizeWords);
void JbPacketBuffer_LimitSlots(JbPacketBuffer* buffer, int slots);
void JbPacketBuffer_Flush(JbPacketBuffer* buffer);
// 0, or -1 (no memory, length <= 0 or longer than the payload area);
// *flushed tells that the buffer had to be emptied to take the packet.
int JbPacketBuffer_Insert(JbPacketBuffer* buffer, const JbPacket& packet, int* flushed);
// The stored packet with the smallest timestamp at or after the reference
// (signed 32-bit difference), the primary one on a tie; with `discard`,
// packets up to 299,999 samples late are dropped first. Slot and payload
// type -1 when none.
int JbPacketBuffer_FindNext(JbPacketBuffer* buffer, JbQualityStats* quality, uint32_t reference, int discard,
                            uint32_t* timestamp, int* slot, int* payloadType);
// Copies the slot's payload (rounded up to even bytes) into `out` of
// `capacity` bytes and frees the slot. -1000 for a slot outside the slot
// count, -kJbPacketBufferNonexistingPacket for an empty slot, -1 when the
// payload would not fit `out`.
int JbPacketBuffer_Extract(JbPacketBuffer* buffer, JbQualityStats* quality, int slot, uint8_t* out, int capacity,
                           JbPacket* packet);
// Frees a slot without counting it (a dropped comfort-noise packet).
void JbPacketBuffer_Drop(JbPacketBuffer* buffer, int slot);
int32_t JbPacketBuffer_GetSamples(const JbPacketBuffer* buffer);
int JbPacketBuffer_HasOpusRedundancy(const uint8_t* payload, int length);

}  // namespace simpleWren
