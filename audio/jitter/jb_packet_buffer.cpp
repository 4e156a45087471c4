#include "audio/jitter/jb_packet_buffer.h"

#include <opus/opus.h>

#include <cstring>

#include "audio/codec/opus_fec.h"
#include "audio/codec/silk_lbrr.h"
#include "audio/jitter/jb_errors.h"

namespace simpleWren {
namespace {

// Bytes for one frame cut out of an Opus packet; a longer packet is stored whole.
constexpr int kOpusSplitScratch = 1500;

bool IsFree(const JbPacketBuffer* b, int slot) { return b->payloadTypes[slot] == -1; }

// Clears the slot's fields but not the counts, so a stored packet goes through Remove, while Flush
// zeroes the counts itself.
void FreeSlot(JbPacketBuffer* b, int slot) {
    b->payloadTypes[slot] = -1;
    b->lengths[slot] = 0;
    b->sequences[slot] = 0;
    b->timestamps[slot] = 0;
    b->redundancy[slot] = 0;
}

// The packet leaves the buffer: counts follow.
void Remove(JbPacketBuffer* b, int slot) {
    // The level has to be read before FreeSlot clears it to 0, or a redundant copy would be
    // counted out as a primary packet.
    if (b->redundancy[slot] == 0 && b->primaryPackets > 0) --b->primaryPackets;
    if (b->packets > 0) --b->packets;
    FreeSlot(b, slot);
}

// Rounds up, so a 5-byte payload takes 3 words.
int Words(int bytes) { return (bytes + 1) / 2; }

// A stored level-1 copy of the packet that has now arrived itself goes.
void RemoveRebuiltCopyOf(JbPacketBuffer* b, uint16_t sequence) {
    // Level 2 copies are left alone; FindNext prefers the primary packet when the timestamps tie.
    for (int s = 0; s < b->slotCount; ++s) {
        if (!IsFree(b, s) && b->sequences[s] == sequence && b->redundancy[s] == 1) Remove(b, s);
    }
}

int InsertStored(JbPacketBuffer* b, const JbPacket& p, int* flushed);

void RebuildSilk(JbPacketBuffer* b, const JbPacket& p, const uint8_t* payload, int* flushed) {
    bool wantOne = true, wantTwo = true;
    for (int s = 0; s < b->slotCount; ++s) {
        if (IsFree(b, s)) continue;
        // The subtraction is done in int; the cast wraps it, so the packet before sequence 0 is
        // 65535.
        if (b->sequences[s] == static_cast<uint16_t>(p.sequence - 1)) wantOne = false;
        if (b->sequences[s] == static_cast<uint16_t>(p.sequence - 2)) wantTwo = false;
    }
    // Timestamp distance between neighbouring packets by payload type: for type 112, the copy at
    // offset 2 lies 1280 before this packet.
    const int step = p.payloadType == 111 ? 160 : p.payloadType == 112 ? 640 : 320;
    const SilkLbrrSearchFn search = GetSilkLbrrSearch();
    for (int offset = 1; offset <= 2; ++offset) {
        if ((offset == 1 && !wantOne) || (offset == 2 && !wantTwo)) continue;
        // The copy is never longer than its packet; packets above the scratch
        // size carry none the search would hand out.
        if (p.length > kLbrrMaxBytes || search == nullptr) continue;
        uint8_t copy[kLbrrMaxBytes];
        int16_t copyLength = 0;
        search(payload, p.length, offset, copy, &copyLength);
        if (copyLength <= 0 || copyLength > p.length) continue;
        // Starting from the packet carries over the payload type, which FindNext later tests
        // together with the redundancy level.
        JbPacket rebuilt = p;
        // The copy lives on the stack for this pass of the loop; that is enough because
        // InsertStored copies the bytes before it returns.
        rebuilt.payload = copy;
        rebuilt.oddStart = 0;
        rebuilt.length = copyLength;
        rebuilt.kind = kJbPacketRebuilt;
        rebuilt.redundancy = static_cast<int16_t>(offset);
        rebuilt.sequence = static_cast<uint16_t>(p.sequence - offset);
        rebuilt.timestamp = p.timestamp - static_cast<uint32_t>(offset * step);
        // InsertStored sets the flag on a flush and never clears it, so it has to start at 0.
        int f = 0;
        InsertStored(b, rebuilt, &f);
        *flushed |= f;
    }
    RemoveRebuiltCopyOf(b, p.sequence);
}

void RebuildOpus(JbPacketBuffer* b, const JbPacket& p, const uint8_t* payload, int* flushed) {
    bool want = true;
    for (int s = 0; s < b->slotCount; ++s) {
        if (!IsFree(b, s) && b->sequences[s] == static_cast<uint16_t>(p.sequence - 1)) want = false;
    }
    if (want && OpusPacketHasFec(payload, p.length)) {
        // Keeps the original pointer and oddStart, since InsertStored applies the one-byte offset
        // itself.
        JbPacket copy = p;
        copy.kind = kJbPacketRebuilt;
        copy.redundancy = 1;
        copy.sequence = static_cast<uint16_t>(p.sequence - 1);
        // Assumes 960 samples per packet: timestamp 9600 gives a copy at 8640.
        copy.timestamp = p.timestamp - 960;
        int f = 0;
        InsertStored(b, copy, &f);
        *flushed |= f;
    }
    RemoveRebuiltCopyOf(b, p.sequence);
}

// True when the packet was stored frame by frame instead of whole.
bool SplitOpus(JbPacketBuffer* b, const JbPacket& p, const uint8_t* payload, int* flushed) {
    if (b->repacketizer == nullptr || p.length > kOpusSplitScratch) return false;
    const int frames = opus_packet_get_nb_frames(payload, p.length);
    const int frameSamples = opus_packet_get_samples_per_frame(payload, 48000);
    // 60 * 48 is 60 ms at 48 kHz, 2880 samples. Three frames of 960 stay whole; four, 3840
    // samples, are split.
    if (frames <= 1 || frameSamples <= 0 || frames * frameSamples <= 60 * 48) return false;
    OpusRepacketizer* rp = b->repacketizer;
    opus_repacketizer_init(rp);
    if (opus_repacketizer_cat(rp, payload, p.length) != OPUS_OK) return false;
    uint8_t scratch[kOpusSplitScratch];
    // A trial run over the frames before the first one is stored: a failure here can still fall
    // back to storing the packet whole, without leaving some of its frames behind.
    for (int i = 0; i < frames; ++i) {
        if (opus_repacketizer_out_range(rp, i, i + 1, scratch, kOpusSplitScratch) < 0) return false;
    }
    const uint32_t step = static_cast<uint32_t>(frameSamples < 120 ? 120 : frameSamples);
    for (int i = 0; i < frames; ++i) {
        const int n = opus_repacketizer_out_range(rp, i, i + 1, scratch, kOpusSplitScratch);
        if (n <= 0) continue;
        JbPacket frame = p;
        frame.payload = scratch;
        frame.oddStart = 0;
        frame.length = static_cast<int16_t>(n);
        frame.kind = kJbPacketOpusFrame;
        frame.redundancy = 0;
        // The frames share the packet's sequence number and differ by timestamp: four frames of
        // 960 from 1000 get 1000, 1960, 2920 and 3880.
        frame.timestamp = p.timestamp + static_cast<uint32_t>(i) * step;
        int f = 0;
        InsertStored(b, frame, &f);
        *flushed |= f;
    }
    ++b->opusSplits;
    return true;
}

// The store itself (steps of slot choice, memory check and copy).
int InsertStored(JbPacketBuffer* b, const JbPacket& p, int* flushed) {
    // Picks a free slot round-robin after the last one used, then finds room in the ring. If
    // either is missing, the whole buffer is flushed and the packet goes into slot 0 at position
    // 0.
    const int words = Words(p.length);
    int slot = 0;
    if (b->packets > 0) {
        slot = -1;
        for (int s = b->lastSlot + 1; s < b->slotCount && slot < 0; ++s)
            if (IsFree(b, s)) slot = s;
        for (int s = 0; s <= b->lastSlot && s < b->slotCount && slot < 0; ++s)
            if (IsFree(b, s)) slot = s;
        if (slot < 0) {
            JbPacketBuffer_Flush(b);
            *flushed = 1;
            slot = 0;
        }
    }
    if (b->packets == 0) {
        b->writePosition = 0;
    } else {
        // A payload is never split across the end of the area; the words left there are skipped.
        if (b->writePosition + words > b->payloadWords) b->writePosition = 0;
        // The nearest stored payload that starts at or after the write position.
        int32_t limit = b->payloadWords;
        for (int s = 0; s < b->slotCount; ++s) {
            if (IsFree(b, s)) continue;
            const int32_t at = b->locations[s];
            if (at >= b->writePosition && at < limit) limit = at;
        }
        // Payloads that start before the write position also end by it, so the next start is the
        // one limit to test. With position 10, 5 words and a payload at 12, 15 exceeds 12 and the
        // buffer is flushed.
        if (b->writePosition + words > limit) {
            JbPacketBuffer_Flush(b);
            *flushed = 1;
            slot = 0;
        }
    }
    if (words > b->payloadWords) return -1;
    const uint8_t* source = p.payload + (p.oddStart ? 1 : 0);
    int16_t* target = b->payloadArea + b->writePosition;
    std::memcpy(target, source, static_cast<size_t>(p.length));
    // Extract copies whole words, so the spare byte of an odd length is given a defined value.
    if (p.length & 1) reinterpret_cast<uint8_t*>(target)[p.length] = 0;
    b->locations[slot] = b->writePosition;
    b->lengths[slot] = p.length;
    b->payloadTypes[slot] = static_cast<int16_t>(p.payloadType);
    b->sequences[slot] = p.sequence;
    b->timestamps[slot] = p.timestamp;
    b->redundancy[slot] = p.redundancy;
    ++b->packets;
    // Must stay the same test as in Remove, or GetSamples drifts.
    if (p.redundancy == 0) ++b->primaryPackets;
    b->writePosition += words;
    b->lastSlot = slot;
    return 0;
}

}  // namespace

int JbPacketBuffer_Init(JbPacketBuffer* buffer, int slots, void* memory, int sizeWords) {
    if (buffer == nullptr) return -kJbPacketBufferInitError;
    // Clearing first leaves the memory pointer null when the checks below fail, which marks the
    // buffer as not initialised.
    std::memset(buffer, 0, sizeof(*buffer));
    // Computed in 64 bits because the slot count is not checked yet. At 10 words per slot, 600
    // slots need 6000 words, and the block must be larger than that.
    const int64_t arrayWords = static_cast<int64_t>(slots) * (kJbSlotBytes / 2);
    if (memory == nullptr || sizeWords < kJbMinBufferWords || slots < kJbMinSlots || slots > kJbMaxSlots ||
        (reinterpret_cast<uintptr_t>(memory) & 3) != 0 || sizeWords <= arrayWords) {
        return -kJbPacketBufferInitError;
    }
    std::memset(memory, 0, static_cast<size_t>(sizeWords) * 2);
    auto* words = static_cast<int16_t*>(memory);
    buffer->memory = words;
    int16_t* at = words;
    // The 32-bit arrays come first, so the block's 4-byte alignment holds for them; the 16-bit
    // arrays follow.
    buffer->timestamps = reinterpret_cast<uint32_t*>(at);
    at += 2 * slots;
    buffer->locations = reinterpret_cast<int32_t*>(at);
    at += 4 * slots;  // one pointer's room per slot
    buffer->sequences = reinterpret_cast<uint16_t*>(at);
    at += slots;
    buffer->payloadTypes = at;
    at += slots;
    buffer->lengths = at;
    at += slots;
    buffer->redundancy = at;
    at += slots;
    buffer->payloadArea = at;
    buffer->payloadWords = static_cast<int32_t>(sizeWords - (at - words));
    buffer->slotCount = slots;
    buffer->layoutSlots = slots;
    // The cleared block holds 0, which would read as a stored packet of payload type 0.
    for (int s = 0; s < slots; ++s) buffer->payloadTypes[s] = -1;
    return 0;
}

void JbPacketBuffer_LimitSlots(JbPacketBuffer* buffer, int slots) {
    // Allows half as many slots again: 10 gives 15. The count is lowered here and never raised,
    // and the array layout stays as Init made it.
    const int limit = slots + slots / 2;
    if (limit >= kJbMinSlots && limit < buffer->slotCount) {
        // Packets in the slots given up are flushed.
        bool stored = false;
        for (int s = limit; s < buffer->slotCount; ++s) stored |= !IsFree(buffer, s);
        if (stored) JbPacketBuffer_Flush(buffer);
        buffer->slotCount = limit;
        if (buffer->lastSlot >= limit) buffer->lastSlot = 0;
    }
}

void JbPacketBuffer_Flush(JbPacketBuffer* buffer) {
    if (buffer->memory == nullptr) return;
    buffer->flushedPackets += static_cast<uint32_t>(buffer->packets);
    // Runs over the slots of the layout, not the current limit, so slots given up by LimitSlots
    // are cleared too.
    for (int s = 0; s < buffer->layoutSlots; ++s) FreeSlot(buffer, s);
    buffer->writePosition = 0;
    buffer->packets = 0;
    buffer->primaryPackets = 0;
    buffer->lastSlot = 0;
    buffer->opusSplits = 0;
}

int JbPacketBuffer_Insert(JbPacketBuffer* buffer, const JbPacket& packet, int* flushed) {
    int f = 0;
    if (flushed) *flushed = 0;
    if (buffer == nullptr || buffer->memory == nullptr || packet.payload == nullptr || packet.length <= 0 ||
        packet.length > 2 * buffer->payloadWords) {
        return -1;
    }
    const uint8_t* payload = packet.payload + (packet.oddStart ? 1 : 0);
    // A packet that is itself a rebuilt copy goes straight to the store and yields no further
    // copies.
    if (packet.kind != kJbPacketRebuilt) {
        if (packet.payloadType >= 110 && packet.payloadType <= 112) {
            RebuildSilk(buffer, packet, payload, &f);
        } else if ((packet.payloadType == 113 || packet.payloadType == 114) && packet.kind != kJbPacketOpusFrame) {
            // The redundancy is taken from the whole packet before it is split into frames.
            RebuildOpus(buffer, packet, payload, &f);
            if (SplitOpus(buffer, packet, payload, &f)) {
                if (flushed) *flushed = f;
                return 0;
            }
        }
    }
    const int r = InsertStored(buffer, packet, &f);
    if (flushed) *flushed = f;
    return r;
}

int JbPacketBuffer_FindNext(JbPacketBuffer* buffer, JbQualityStats* quality, uint32_t reference, int discard,
                            uint32_t* timestamp, int* slot, int* payloadType) {
    if (slot) *slot = -1;
    if (payloadType) *payloadType = -1;
    if (buffer == nullptr || buffer->memory == nullptr) return -kJbPacketBufferNotInitialized;
    int best = -1;
    int32_t bestDistance = 0;
    for (int s = 0; s < buffer->slotCount; ++s) {
        if (IsFree(buffer, s)) continue;
        // The signed difference survives timestamp wrap: 16 against reference 0xFFFFFFF0 gives 32.
        const int32_t d = static_cast<int32_t>(buffer->timestamps[s] - reference);
        // Drops packets 1 to 299,999 samples behind. Those further behind stay and, having the
        // smallest difference, are chosen first.
        if (discard && d >= -(kJbDiscardHorizon - 1) && d <= -1) {
            if (buffer->redundancy[s] == 0) {
                ++buffer->discardedLate16;
                ++buffer->discardedLate;
            }
            Remove(buffer, s);
            continue;
        }
        if (best < 0 || d < bestDistance || (d == bestDistance && buffer->redundancy[s] < buffer->redundancy[best])) {
            best = s;
            bestDistance = d;
        }
    }
    if (best < 0) return 0;
    if (timestamp) *timestamp = buffer->timestamps[best];
    if (slot) *slot = best;
    if (payloadType) *payloadType = buffer->payloadTypes[best];
    // Modulo 65536: from 65534 to 2 is a jump of 4. Jumps of 4 to 29 are counted.
    const uint16_t jump = static_cast<uint16_t>(buffer->sequences[best] - buffer->lastSelectedSequence);
    if (jump > 3 && jump < 30) {
        ++buffer->sequenceJumps;
        if (quality) ++quality->sequenceJumps;
    }
    const int pt = buffer->payloadTypes[best];
    if (buffer->redundancy[best] > 0 && pt >= 110 && pt <= 114) {
        ++buffer->redundantSelections;
        if (quality) ++quality->redundantSelections;
    }
    buffer->lastSelectedSequence = buffer->sequences[best];
    return 0;
}

int JbPacketBuffer_Extract(JbPacketBuffer* buffer, JbQualityStats* quality, int slot, uint8_t* out, int capacity,
                           JbPacket* packet) {
    // Set before the checks, so a failed call leaves a length of 0.
    if (packet) packet->length = 0;
    if (buffer == nullptr || buffer->memory == nullptr) return -kJbPacketBufferNotInitialized;
    if (slot < 0 || slot >= buffer->slotCount) return -1000;
    if (IsFree(buffer, slot)) return -kJbPacketBufferNonexistingPacket;
    const int length = buffer->lengths[slot];
    // The capacity must cover the padding byte too: 5 bytes need room for 6.
    const int rounded = Words(length) * 2;
    if (out == nullptr || rounded > capacity) return -1;
    std::memcpy(out, buffer->payloadArea + buffer->locations[slot], static_cast<size_t>(rounded));
    if (packet) {
        // The record points into the caller's buffer, as the slot is given up below. The ssrc is
        // not stored and keeps the caller's value.
        packet->payload = out;
        packet->length = static_cast<int16_t>(length);
        packet->payloadType = buffer->payloadTypes[slot];
        packet->sequence = buffer->sequences[slot];
        packet->timestamp = buffer->timestamps[slot];
        packet->redundancy = buffer->redundancy[slot];
        packet->oddStart = 0;
        packet->kind = kJbPacketOrdinary;
    }
    if (quality) ++quality->extractedPackets;
    // Last, because it clears the slot fields read above.
    Remove(buffer, slot);
    return 0;
}

void JbPacketBuffer_Drop(JbPacketBuffer* buffer, int slot) {
    if (buffer == nullptr || buffer->memory == nullptr || slot < 0 || slot >= buffer->slotCount) return;
    // Without this test, dropping an empty slot would lower the counts for a packet that had
    // already left.
    if (!IsFree(buffer, slot)) Remove(buffer, slot);
}

int32_t JbPacketBuffer_GetSamples(const JbPacketBuffer* buffer) {
    // Redundant copies add no playing time, so primary packets alone count: 5 of 960 samples give
    // 4800.
    const int64_t samples = static_cast<int64_t>(buffer->packetLength) * buffer->primaryPackets;
    return samples < 0 ? 0 : static_cast<int32_t>(samples);
}

int JbPacketBuffer_HasOpusRedundancy(const uint8_t* payload, int length) {
    return OpusPacketHasFec(payload, length) ? 1 : 0;
}

}  // namespace simpleWren
