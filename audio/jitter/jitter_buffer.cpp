/*
 * Puts a C-style call interface over one jitter buffer held in memory the caller supplies. Packets
 * go through the intake into the packet buffer, audio calls run one output step, and both sides
 * meet in the control and output states inside the instance. The instance memory has to be
 * assigned first, then the packet buffer, then the initialisation, and codecs must be registered
 * before packets of their types arrive. A failure returns -1, often with the reason left in the
 * instance's error field. Many calls take an entry guard, with which debug builds catch two
 * threads inside at once.
 */
#include "audio/jitter/jitter_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/jitter/jitter_buffer_instance.h"
#include "compat/clock/clock.h"
#include "compat/kernel/thread.h"

namespace simpleWren {

namespace {

constexpr char kVersion[] = "3.3.0";

// Payload bytes and slots the packet buffer needs per codec id; false: unknown.
bool PacketFigures(int id, int* bytes, int* slots) {
    struct Row {
        int from, to, bytes, slots;
    };
    static constexpr Row rows[] = {
        {1, 2, 1680, 30},  {3, 3, 380, 10},    {4, 4, 960, 8},     {5, 5, 1560, 8},    {6, 6, 3360, 15},
        {7, 7, 6720, 15},  {14, 14, 6720, 15}, {8, 8, 13440, 15},  {9, 9, 20160, 15},  {10, 10, 1680, 15},
        {11, 13, 0, 0},    {15, 15, 210, 20},  {16, 16, 840, 10},  {23, 23, 840, 10},  {25, 25, 840, 10},
        {17, 17, 400, 10}, {18, 18, 600, 10},  {19, 19, 800, 10},  {32, 32, 800, 10},  {20, 20, 1000, 10},
        {21, 21, 420, 10}, {22, 22, 630, 10},  {24, 24, 630, 10},  {26, 26, 1260, 10}, {27, 28, 1250, 10},
        {29, 29, 340, 10}, {30, 30, 384, 10},  {31, 31, 744, 10},  {33, 33, 400, 12},  {34, 34, 1200, 12},
        {35, 36, 3360, 12},
    };
    // The ranges do not overlap, so the order of the rows does not matter. Ids 11 to 13 are known
    // but ask for nothing.
    for (const Row& r : rows) {
        if (id >= r.from && id <= r.to) {
            *bytes = r.bytes;
            *slots = r.slots;
            return true;
        }
    }
    return false;
}

bool ValidRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

// The slot order is the one JbCodecs_RateOfPayloadType reads back. The -1 must not reach an array
// index, so check the rate with ValidRate first.
int RateSlot(int rate) {
    switch (rate) {
        case 8000: return 0;
        case 16000: return 1;
        case 32000: return 2;
        case 48000: return 3;
        default: return -1;
    }
}

// Stores an inner layer's negative code as the positive error.
int Fail(JitterBufferInstance* instance, int inner) {
    // A bare -1 carries no reason and becomes 1000; -1007, for example, is stored as 1007.
    instance->error = static_cast<int16_t>(inner == -1 ? 1000 : -inner);
    return -1;
}

// The instance stores its own address, so a block that was copied elsewhere or never set up does
// not match.
bool ControlValid(const JitterBufferInstance* instance) { return instance->self == instance; }

void ClearCodecTable(JbCodecTable* table) {
    std::memset(table->entries, 0, sizeof(table->entries));
    table->count = 0;
    // 0 is a valid position and payload type, so emptiness is marked by -1 and zeroed memory alone
    // would not do.
    for (auto& p : table->position) p = -1;
    for (auto& p : table->cnPayloadTypes) p = -1;
}

// The codec must be present, or position would give the index -1. Entries behind the removed one
// move down by one, so the positions are rebuilt: of A, B, C without B, C goes from 2 to 1.
void RemoveEntry(JbCodecTable* table, int codecId) {
    const int at = table->position[codecId];
    for (int i = at; i + 1 < table->count; ++i) table->entries[i] = table->entries[i + 1];
    --table->count;
    std::memset(&table->entries[table->count], 0, sizeof(JbCodecDefinition));
    table->position[codecId] = -1;
    for (int i = 0; i < table->count; ++i) table->position[table->entries[i].codecId] = static_cast<int16_t>(i);
}

}  // namespace

// Returns the control state to its defaults. The packet buffer is put back before the flush and
// before the estimator takes its slot count, because both work from the caller's memory layout.
void JbControl_Reset(JbControlState* c) {
    // The packet buffer's layout survives; its contents go.
    const JbPacketBuffer buffer = c->packetBuffer;
    *c = JbControlState{};
    c->packetBuffer = buffer;
    JbPacketBuffer_Flush(&c->packetBuffer);
    c->currentCodec = -1;
    c->currentPayloadType = -1;
    // Makes the next packet count as a new stream whatever its SSRC.
    c->resetFlag = 1;
    c->samplesPerBlock = 80;
    c->sampleRate = 8000;
    c->playoutMode = 0;
    ClearCodecTable(&c->codecs);
    JbDtmf_InitQueue(&c->dtmf, 8000, 560);
    JbStats_ResetRtcp(&c->rtcp, 0);
    // Starts at the maximum so that the first lead measured becomes the minimum.
    c->delay.leadMin = 0xFFFFFFFFu;
    JbDelayEstimator_Init(&c->estimator, c->packetBuffer.slotCount);
    c->warmUp = 1;
    c->warmUpPackets = 10;
}

// ---- Codec table lookups -----------------------------------------------------

int JbCodecs_IdOfPayloadType(const JbCodecTable& table, int payloadType) {
    // Registered entries are searched before the comfort-noise slots, as noise types for further
    // rates live only in those slots. The negative code for an unknown type passes through the
    // intake as its own error.
    for (int id = 1; id <= kJbMaxCodecId; ++id) {
        const int at = table.position[id];
        if (at >= 0 && table.entries[at].payloadType == payloadType) return id;
    }
    for (int16_t pt : table.cnPayloadTypes)
        if (pt >= 0 && pt == payloadType) return kJbCodecComfortNoise;
    return -kJbCodecDbNotExist;
}

// Callers compare the result with a payload type directly; the negative answer for an absent codec
// cannot equal a real one.
int JbCodecs_PayloadTypeOf(const JbCodecTable& table, int codecId) {
    if (codecId < 1 || codecId > kJbMaxCodecId || table.position[codecId] < 0) return -kJbCodecDbNotExist;
    return table.entries[table.position[codecId]].payloadType;
}

bool JbCodecs_IsComfortNoise(const JbCodecTable& table, int payloadType) {
    for (int16_t pt : table.cnPayloadTypes)
        if (pt >= 0 && pt == payloadType) return true;
    return false;
}

// 0 means unknown. The comfort-noise slots come first because the rate follows from the slot,
// while the table holds just one comfort-noise entry.
int JbCodecs_RateOfPayloadType(const JbCodecTable& table, int payloadType) {
    static constexpr int kRates[4] = {8000, 16000, 32000, 48000};
    for (int s = 0; s < 4; ++s)
        if (table.cnPayloadTypes[s] >= 0 && table.cnPayloadTypes[s] == payloadType) return kRates[s];
    for (int i = 0; i < table.count; ++i)
        if (table.entries[i].payloadType == payloadType) return table.entries[i].sampleRate;
    return 0;
}

int JbCodecs_Definition(const JbCodecTable& table, int codecId, JbCodecDefinition* out) {
    // Zeroed up front so that after a failure the caller holds null function pointers, not
    // leftovers.
    std::memset(out, 0, sizeof(*out));
    if (codecId < 1 || codecId > kJbMaxCodecId || table.position[codecId] < 0) return -kJbCodecDbNotExist;
    *out = table.entries[table.position[codecId]];
    return 0;
}

// ---- Instance ----------------------------------------------------------------

#ifndef NDEBUG
JbEntryGuard::JbEntryGuard(JitterBufferInstance* instance) {
    if (instance == nullptr) return;
    const uint32_t me = compat::current_thread_id();
    uint32_t inside = 0;
    // The first thread in swaps 0 for its own id. Acquire here pairs with the release in the
    // destructor, so the next thread sees what the last one wrote.
    if (std::atomic_ref<uint32_t>(instance->enteredBy).compare_exchange_strong(inside, me, std::memory_order_acquire)) {
        slot_ = &instance->enteredBy;
        return;
    }
    // A nested call on the same thread takes no slot, so only the outermost guard clears the mark
    // on leaving.
    if (inside == me) return;
    std::fprintf(stderr, "jitter buffer %p entered by thread %u while thread %u is inside\n",
                 static_cast<void*>(instance), me, inside);
    std::abort();
}

JbEntryGuard::~JbEntryGuard() {
    if (slot_ != nullptr) std::atomic_ref<uint32_t>(*slot_).store(0, std::memory_order_release);
}
#else
// With NDEBUG defined there is no check, and keeping to one thread at a time rests with the
// caller.
JbEntryGuard::JbEntryGuard(JitterBufferInstance*) {}
JbEntryGuard::~JbEntryGuard() = default;
#endif

int JitterBuffer_GetMemorySize(int* size) {
    if (size == nullptr) return -1;
    *size = static_cast<int>(sizeof(JitterBufferInstance));
    return 0;
}

// Builds the instance in place, so the memory must have at least the size
// JitterBuffer_GetMemorySize reports and the type's alignment, and it must stay put: self and
// owner hold its address.
int JitterBuffer_AssignMemory(JitterBufferInstance** instance, void* memory) {
    if (instance == nullptr || memory == nullptr) return -1;
    auto* inst = new (memory) JitterBufferInstance{};
    inst->self = inst;
    inst->owner = inst;
    JbControl_Reset(&inst->control);
    *instance = inst;
    return 0;
}

// Sizes for the most demanding codec, with bytes and slots maximised separately, then multiplies
// by a factor for the network type. Ids 1 and 15 on type 1 give 30 x 4 = 120 slots and (1680 + 20
// x 30) x 4 = 9120 bytes. An unknown codec or network type leaves both results at 0.
int JitterBuffer_GetPacketBufferSize(JitterBufferInstance* instance, const int* codecIds, int count, int networkType,
                                     int* slots, int* bytes) {
    if (instance == nullptr || slots == nullptr || bytes == nullptr) return -1;
    *slots = 0;
    *bytes = 0;
    int maxBytes = 0, maxSlots = 0;
    for (int i = 0; i < count; ++i) {
        int b = 0, s = 0;
        if (codecIds == nullptr || !PacketFigures(codecIds[i], &b, &s)) return Fail(instance, -kJbCodecDbUnknownCodec);
        if (b > maxBytes) maxBytes = b;
        if (s > maxSlots) maxSlots = s;
    }
    int factor = 0;
    switch (networkType) {
        case 0:
        case 5: factor = 1; break;
        case 1:
        case 2: factor = 4; break;
        case 3: factor = 8; break;
        case 4: factor = 20; break;
        default: return Fail(instance, -kJbFaultyNetworkType);
    }
    *slots = maxSlots * factor;
    *bytes = (maxBytes + 20 * maxSlots) * factor;
    return 0;
}

int JitterBuffer_AssignPacketBuffer(JitterBufferInstance* instance, int slots, void* memory, int bytes) {
    if (instance == nullptr) return -1;
    // The size is passed on halved, so an odd last byte goes unused.
    const int r = JbPacketBuffer_Init(&instance->control.packetBuffer, slots, memory, bytes / 2);
    if (r != 0) return Fail(instance, r);
    return 0;
}

// Needs the packet buffer assigned, since the estimator takes its slot count. Registered codecs
// and the playout mode are kept; packets, receive statistics, the minimum delay and the VAD are
// dropped. The role returns to 0, so the instance may again become master or slave.
int JitterBuffer_Init(JitterBufferInstance* instance, int sampleRate, int lowComplexity) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    instance->self = instance;
    instance->owner = instance;
    JbControlState& c = instance->control;
    c.warmUp = 1;
    c.warmUpPackets = 10;
    instance->output.vad = JbVadHook{};
    // A bad rate stops here, but the VAD hook and the warm-up count have been reset by then.
    if (!ValidRate(sampleRate)) return Fail(instance, -kJbCodecDbUnsupportedFs);
    JbOutput_Init(&instance->output, sampleRate);
    instance->backgroundNoiseMode = 0;
    instance->output.backgroundNoiseMode = 0;
    instance->output.stats = JbOutputStats{};
    JbPacketBuffer_Flush(&c.packetBuffer);
    c.currentCodec = -1;
    c.resetFlag = 1;
    c.estimator.minimumDelayMs = 0;
    c.sampleRate = sampleRate;
    // 10 ms of samples, such as 160 at 16 kHz; the event queue below gets 70 ms, 1120 samples.
    c.samplesPerBlock = static_cast<int16_t>(sampleRate / 100);
    c.lowComplexity = lowComplexity ? 1 : 0;
    JbDtmf_InitQueue(&c.dtmf, sampleRate, 7 * sampleRate / 100);
    JbStats_ResetRtcp(&c.rtcp, 0);
    c.estimator.lowComplexity = c.lowComplexity;
    JbDelayEstimator_Init(&c.estimator, c.packetBuffer.slotCount);
    c.quality = JbQualityStats{};
    instance->error = 0;
    instance->role = 0;
    return 0;
}

int JitterBuffer_SetPlayoutMode(JitterBufferInstance* instance, int mode, int slots) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    if (mode < 0 || mode > 3) return Fail(instance, -kJbFaultyPlayoutMode);
    instance->control.playoutMode = static_cast<int16_t>(mode);
    // slots counts in mode 0 only; the other modes ignore it.
    if (mode == 0) JbPacketBuffer_LimitSlots(&instance->control.packetBuffer, slots);
    return 0;
}

int JitterBuffer_SetMinimumDelay(JitterBufferInstance* instance, int ms) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    if (ms < 0 || ms > 5000) return Fail(instance, -kJbFaultyDelayValue);
    instance->control.estimator.minimumDelayMs = static_cast<uint16_t>(ms);
    return 0;
}

int JitterBuffer_SetBackgroundNoiseMode(JitterBufferInstance* instance, int mode) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    if (!ControlValid(instance)) return Fail(instance, -kJbCorruptInstance);
    // Kept twice: the instance's copy answers the getter, the other one goes to the output side.
    instance->backgroundNoiseMode = static_cast<int16_t>(mode);
    instance->output.backgroundNoiseMode = static_cast<int16_t>(mode);
    return 0;
}

// ---- Codec table -------------------------------------------------------------

int JitterBuffer_AddCodec(JitterBufferInstance* instance, const JbCodecDefinition* codec) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr || codec == nullptr) return -1;
    JbCodecTable& table = instance->control.codecs;
    const int id = codec->codecId;
    if (id < 1 || id > kJbMaxCodecId) return Fail(instance, -kJbCodecDbUnsupportedCodec);
    if (!ValidRate(codec->sampleRate)) return Fail(instance, -kJbCodecDbUnsupportedFs);
    // Ids 16 to 31 are refused although JitterBuffer_GetPacketBufferSize knows figures for them.
    if (id >= 16 && id <= 31) return Fail(instance, -kJbCodecDbUnsupportedCodec);
    // Payload types are unique across entries and comfort-noise slots. The check runs before any
    // replacement, so registering a codec again under the payload type it already has fails;
    // remove it first.
    for (int i = 0; i < table.count; ++i)
        if (table.entries[i].payloadType == codec->payloadType) return Fail(instance, -kJbCodecDbPayloadTaken);
    if (JbCodecs_IsComfortNoise(table, codec->payloadType)) return Fail(instance, -kJbCodecDbPayloadTaken);
    if (id == kJbCodecComfortNoise) {
        // One payload type per rate. The rate was checked above, so the slot is 0 to 3.
        table.cnPayloadTypes[RateSlot(codec->sampleRate)] = codec->payloadType;
        const int at = table.position[id];
        if (at >= 0) {
            // With an entry in place, a further rate lives in its slot alone; 8 kHz overwrites the
            // entry itself.
            if (codec->sampleRate != 8000) return 0;
            table.entries[at] = *codec;
            return 0;
        }
    }
    if (table.count >= kJbCodecCapacity) return Fail(instance, -kJbCodecDbFull);
    // Replacing drops the old entry and appends the new one, so the codec moves to the end. As the
    // full check comes first, a full table refuses a replacement too.
    if (table.position[id] >= 0) RemoveEntry(&table, id);
    table.entries[table.count] = *codec;
    table.position[id] = table.count;
    ++table.count;
    return 0;
}

int JitterBuffer_RemoveCodec(JitterBufferInstance* instance, int codecId) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    JbCodecTable& table = instance->control.codecs;
    if (codecId < 1 || codecId > kJbMaxCodecId) return Fail(instance, -kJbCodecDbUnsupportedCodec);
    if (table.position[codecId] < 0) return Fail(instance, -kJbCodecDbNotExist);
    // Wiped so that no pointers of the removed codec remain in use as the running decoder.
    if (codecId == instance->control.currentCodec) std::memset(&instance->decoder, 0, sizeof(instance->decoder));
    RemoveEntry(&table, codecId);
    // Removing comfort noise takes all four rates with it, not just the entry.
    if (codecId == kJbCodecComfortNoise)
        for (auto& pt : table.cnPayloadTypes) pt = -1;
    return 0;
}

int JitterBuffer_ResetCodecs(JitterBufferInstance* instance) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    ClearCodecTable(&instance->control.codecs);
    std::memset(&instance->decoder, 0, sizeof(instance->decoder));
    return 0;
}

int JitterBuffer_GetCodecCount(const JitterBufferInstance* instance, int* count, int* capacity) {
    if (instance == nullptr) return -1;
    if (count) *count = instance->control.codecs.count;
    if (capacity) *capacity = kJbCodecCapacity;
    return 0;
}

// Positions are not stable: removing or replacing a codec shifts those behind it.
int JitterBuffer_GetCodecIdAt(JitterBufferInstance* instance, int position, int* codecId) {
    if (instance == nullptr) return -1;
    const JbCodecTable& table = instance->control.codecs;
    if (position < 0 || position >= table.count) return Fail(instance, -kJbCodecDbNotExist);
    if (codecId) *codecId = table.entries[position].codecId;
    return 0;
}

// ---- Packets -----------------------------------------------------------------

int JitterBuffer_InsertRtp(JitterBufferInstance* instance, const uint8_t* packet, int length, uint32_t arrival) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    if (!ControlValid(instance)) {
        instance->error = -kJbCorruptInstance;
        return -1;
    }
    JbPacket parsed;
    int r = JbIntake_ParseRtp(packet, length, &parsed);
    if (r != 0) return Fail(instance, r);
    r = JbIntake_Receive(instance, parsed, arrival);
    if (r != 0) return Fail(instance, r);
    return 0;
}

// For callers that have already taken the packet apart: the same intake path as
// JitterBuffer_InsertRtp, without header parsing. The payload must be non-null and hold 1 to
// kJbMaxPayloadBytes bytes.
int JitterBuffer_InsertPacket(JitterBufferInstance* instance, int payloadType, uint16_t sequence, uint32_t timestamp,
                              uint32_t ssrc, const uint8_t* payload, int length, uint32_t arrival,
                              OpusRepacketizer* repacketizer) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    if (!ControlValid(instance)) {
        instance->error = -kJbCorruptInstance;
        return -1;
    }
    if (payload == nullptr || length < 1 || length > kJbMaxPayloadBytes) return Fail(instance, -kJbRtpCorruptPacket);
    JbPacket p;
    p.payloadType = payloadType & 0x7F;
    p.sequence = sequence;
    p.timestamp = timestamp;
    p.ssrc = ssrc;
    p.payload = payload;
    p.length = static_cast<int16_t>(length);
    // Lent for this one call and cleared before the result is tested, so a failing packet cannot
    // leave the caller's pointer behind.
    instance->control.packetBuffer.repacketizer = repacketizer;
    const int r = JbIntake_Receive(instance, p, arrival);
    instance->control.packetBuffer.repacketizer = nullptr;
    if (r != 0) return Fail(instance, r);
    return 0;
}

int JitterBuffer_SetTelephoneEventPlayout(JitterBufferInstance* instance, int enable) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    instance->control.telephoneEventPlayout = enable ? 1 : 0;
    return 0;
}

int JitterBuffer_SetVad(JitterBufferInstance* instance, void* detector, JbVadInitFn init, JbVadSetModeFn setMode,
                        JbVadDetectFn detect) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    JbVadHook& vad = instance->output.vad;
    vad.detector = detector;
    vad.init = init;
    vad.setMode = setMode;
    vad.detect = detect;
    const int r = JbOutput_InitVad(&vad, instance->output.sampleRate);
    // A positive error is negated because Fail expects negative codes and stores them as positive
    // ones.
    return r == 0 ? 0 : Fail(instance, r > 0 ? -r : r);
}

int JitterBuffer_SetVadMode(JitterBufferInstance* instance, int mode) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    const int r = JbOutput_SetVadMode(&instance->output.vad, mode);
    return r == 0 ? 0 : Fail(instance, r > 0 ? -r : r);
}

// Codecs and settings stay. With resetFlag up, the next packet starts a new stream even under the
// same SSRC, which also restarts the RTCP figures.
int JitterBuffer_Flush(JitterBufferInstance* instance) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    JbPacketBuffer_Flush(&instance->control.packetBuffer);
    instance->control.resetFlag = 1;
    JbOutput_ClearHistory(&instance->output);
    return 0;
}

// ---- Output ------------------------------------------------------------------

namespace {

// The record is attached for one step and detached on failure too, because it may live on the
// caller's stack, as in JitterBuffer_GetAudio.
int Output(JitterBufferInstance* instance, int16_t* out, int* count, JbMasterSlaveRecord* record, bool noDecoding) {
    instance->output.masterSlave = record;
    const int r = JbOutput_Step(instance, out, count, noDecoding);
    instance->output.masterSlave = nullptr;
    if (r != 0) return Fail(instance, r);
    return 0;
}

}  // namespace

int JitterBuffer_GetAudio(JitterBufferInstance* instance, int16_t* out, int* count) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr || out == nullptr || count == nullptr) return -1;
    *count = 0;
    if (instance->owner != instance) {
        instance->error = -kJbCorruptInstance;
        return -1;
    }
    JbMasterSlaveRecord single{};
    return Output(instance, out, count, &single, false);
}

// The master must run first in each round with the same record, since it writes the lag and
// verdict that the slave reads. The first successful call fixes the role; asking for the other one
// fails until JitterBuffer_Init clears it.
int JitterBuffer_GetAudioMasterSlave(JitterBufferInstance* instance, int16_t* out, int* count, void* record,
                                     int master) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr || out == nullptr || count == nullptr) return -1;
    *count = 0;
    if (record == nullptr) {
        instance->error = -1000;
        return -1;
    }
    if (instance->owner != instance) {
        instance->error = -kJbCorruptInstance;
        return -1;
    }
    const int16_t wanted = master ? 1 : 2;
    if (instance->role != 0 && instance->role != wanted) {
        instance->error = -kJbIllegalMasterSlaveSwitch;
        return -1;
    }
    auto* ms = static_cast<JbMasterSlaveRecord*>(record);
    ms->role = wanted;
    const int r = Output(instance, out, count, ms, false);
    if (r == 0) instance->role = wanted;
    return r;
}

int JitterBuffer_GetAudioNoDecode(JitterBufferInstance* instance, int16_t* out, int* count, void* record) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr || out == nullptr || count == nullptr) return -1;
    *count = 0;
    if (instance->owner != instance) {
        instance->error = -kJbCorruptInstance;
        return -1;
    }
    JbMasterSlaveRecord single{};
    JbMasterSlaveRecord* ms = record != nullptr ? static_cast<JbMasterSlaveRecord*>(record) : &single;
    // The instance's own role overrides whatever the record says; it is 0 if no master or slave
    // call has succeeded.
    ms->role = instance->role;
    return Output(instance, out, count, ms, true);
}

int JitterBuffer_GetMasterSlaveInfoSize() { return static_cast<int>(sizeof(JbMasterSlaveRecord)); }

int JitterBuffer_GetPlayoutTimestamp(JitterBufferInstance* instance, uint32_t* timestamp) {
    if (instance == nullptr || timestamp == nullptr) return -1;
    const JbControlState& c = instance->control;
    // Mode 3 has no time stamp to offer while it warms up; the 0 goes with a -1.
    if (c.playoutMode == 3 && c.warmUp) {
        *timestamp = 0;
        return -1;
    }
    *timestamp = JbIntake_ToExternalTimestamp(c.scaling, instance->output.playoutTimestamp);
    return 0;
}

int JitterBuffer_GetCurrentDelay(const JitterBufferInstance* instance) {
    if (instance == nullptr) return -1;
    const JbOutputState& o = instance->output;
    if (o.sampleRate <= 0) return 0;
    // The overlap is held back for blending and does not count as waiting audio. At 16 kHz, 160
    // unplayed and 960 buffered samples make 10 + 60 = 70 ms; each part is rounded down alone.
    const int64_t unplayed = std::max(0, o.endPosition - o.overlap - o.playPosition);
    const int64_t buffered = JbPacketBuffer_GetSamples(&instance->control.packetBuffer);
    return static_cast<int>(buffered * 1000 / o.sampleRate + unplayed * 1000 / o.sampleRate);
}

int JitterBuffer_GetPreferredDelay(const JitterBufferInstance* instance) {
    if (instance == nullptr) return -1;
    const JbControlState& c = instance->control;
    if (c.sampleRate <= 0) return 0;
    const int packetMs = c.packetBuffer.packetLength * 1000 / c.sampleRate;
    // The level is in packets, Q8: 768 with 20 ms packets gives 3 x 20 = 60 ms, to which a minimum
    // delay is added.
    int ms = (c.estimator.optimalLevel >> 8) * packetMs;
    if (c.estimator.minimumDelayMs > 0) ms += c.estimator.minimumDelayMs;
    return ms;
}

int JitterBuffer_GetOutputType(const JitterBufferInstance* instance) {
    if (instance == nullptr) return -1;
    const JbOutputState& o = instance->output;
    // Order matters: the 0x200 flag outranks the mode, comfort noise outranks the VAD, and a VAD
    // without speech outranks concealment. Concealment answers 1 while audible and 3 once its mute
    // factor is down to 0.
    if (o.mode & 0x200) return 3;
    const int mode = o.mode & 0xFF;
    if (mode == kJbModeComfortNoise || mode == kJbModeDecoderComfortNoise) return 2;
    if (o.vad.active && !o.vad.speech) return 4;
    if (mode == kJbModeExpand) return o.expand.mute > 0 ? 1 : 3;
    return 0;
}

int JitterBuffer_IsWarmingUp(const JitterBufferInstance* instance) {
    return instance != nullptr ? instance->control.warmUp : -1;
}

int JitterBuffer_GetNetworkStatistics(JitterBufferInstance* instance, JbNetworkStatistics* stats) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr || stats == nullptr) return -1;
    JbControlState& c = instance->control;
    JbOutputState& o = instance->output;
    const uint32_t played = c.delay.windowSamples;
    stats->currentBufferMs = static_cast<uint16_t>(std::max(0, JitterBuffer_GetCurrentDelay(instance)));
    stats->preferredBufferMs = static_cast<uint16_t>(c.sampleRate > 0 ? (c.estimator.optimalLevel >> 8) *
                                                                            (c.packetBuffer.packetLength * 1000 / c.sampleRate)
                                                                      : 0);
    stats->lossRate = JbStats_RateQ14(c.delay.lostSamples, played);
    stats->discardRate = JbStats_RateQ14(static_cast<uint32_t>(c.packetBuffer.discardedLate16) * c.packetBuffer.packetLength, played);
    stats->concealmentRate = JbStats_RateQ14(o.stats.concealedSamples, played);
    stats->preemptiveRate = JbStats_RateQ14(o.stats.preemptiveSamples, played);
    stats->accelerateRate = JbStats_RateQ14(o.stats.acceleratedSamples, played);
    // Bank the accelerated time before the counter is cleared below, or
    // JitterBuffer_GetExtendedStatistics would lose it from its running total.
    if (c.sampleRate > 0) c.delay.acceleratedMs += static_cast<uint32_t>(static_cast<uint64_t>(o.stats.acceleratedSamples) * 1000 / c.sampleRate);
    // Reading starts a new window, so two readers would take figures from each other.
    c.delay.lostSamples = 0;
    c.delay.windowSamples = 0;
    c.packetBuffer.discardedLate16 = 0;
    o.stats.concealedSamples = 0;
    o.stats.preemptiveSamples = 0;
    o.stats.acceleratedSamples = 0;
    return 0;
}

int JitterBuffer_TakeStretchTime(JitterBufferInstance* instance, int* plainMs, int* stretchedMs, int* stretched) {
    if (instance == nullptr) return -1;
    JbOutputState& o = instance->output;
    const int m = std::max<int>(1, o.rateMultiple);
    // Splits a 10 ms block by the stretched samples still owed. For m = 2 a count of 200 is 12 ms,
    // capped to 10; 160 samples are taken off and 40 stay for the next call.
    const int ms = std::clamp(o.stats.stretchCounter / (8 * m), 0, 10);
    if (stretchedMs) *stretchedMs = ms;
    if (plainMs) *plainMs = 10 - ms;
    if (stretched) *stretched = ms > 0 ? 1 : 0;
    o.stats.stretchCounter -= ms * 8 * m;
    return 0;
}

int JitterBuffer_GetBufferLevelSummary(const JitterBufferInstance* instance, int* averaged, int* peak) {
    if (instance == nullptr) return -1;
    if (averaged) *averaged = instance->control.decision.averagedLevel >> 8;
    if (peak) *peak = instance->control.decision.peakLevel;
    return 0;
}

int JitterBuffer_GetExtendedStatistics(const JitterBufferInstance* instance, uint32_t* values) {
    if (instance == nullptr || values == nullptr) return -1;
    const JbControlState& c = instance->control;
    const JbOutputState& o = instance->output;
    const JbDelayStats& d = c.delay;
    const JbDelayEstimator& e = c.estimator;
    // Falls back to 8000 so that the divisions below cannot meet a rate of 0.
    const int rate = c.sampleRate > 0 ? c.sampleRate : 8000;
    const uint32_t packetMs = static_cast<uint32_t>(c.packetBuffer.packetLength * 1000 / rate);
    auto ms = [rate](uint64_t samples) { return static_cast<uint32_t>(samples * 1000 / static_cast<uint64_t>(rate)); };
    // The order of these entries is what the caller sees by index, and values must have room for
    // all 25. leadMin is replaced by 0 until a lead was measured, hiding its starting value of
    // 0xFFFFFFFF.
    const uint32_t v[25] = {
        d.bufferMin,
        d.bufferMax,
        d.bufferMeanQ16 >> 16,
        d.timeStretchOps,
        c.packetBuffer.discardedLate * packetMs,
        d.acceleratedMs + ms(o.stats.acceleratedSamples),
        c.packetBuffer.flushedPackets * packetMs,
        d.playedMs,
        ms(o.stats.concealedVoiceSamples),
        ms(o.stats.concealedNoiseSamples),
        d.expandRuns120,
        d.expandRuns250,
        d.expandRuns500,
        d.expandRuns2000,
        d.longestExpandMs,
        e.intervalsAbove500,
        e.intervalsAbove1000,
        e.intervalsAbove2000,
        e.largestInterval,
        d.leadCount > 0 ? d.leadMin : 0,
        d.leadMax,
        d.leadMean,
        o.stats.alternativeConcealments,
        c.packetBuffer.sequenceJumps,
        c.packetBuffer.redundantSelections + o.stats.redundantDecodes,
    };
    std::copy(v, v + 25, values);
    return 0;
}

// Clears long-running totals behind JitterBuffer_GetExtendedStatistics; the RTCP figures and the
// quality period's counters go on.
int JitterBuffer_ResetStatistics(JitterBufferInstance* instance) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr) return -1;
    JbControlState& c = instance->control;
    JbDelayStats& d = c.delay;
    d.bufferMin = d.bufferMax = 0;
    d.bufferMeanQ16 = 0;
    d.bufferCount = 0;
    d.leadMin = 0xFFFFFFFFu;
    d.leadMax = 0;
    d.leadMean = 0;
    d.leadCount = 0;
    d.expandRuns120 = d.expandRuns250 = d.expandRuns500 = d.expandRuns2000 = d.longestExpandMs = 0;
    d.timeStretchOps = 0;
    d.playedMs = 0;
    d.acceleratedMs = 0;
    c.estimator.intervalsAbove500 = c.estimator.intervalsAbove1000 = c.estimator.intervalsAbove2000 = 0;
    c.estimator.largestInterval = 0;
    c.packetBuffer.discardedLate = 0;
    c.packetBuffer.flushedPackets = 0;
    c.packetBuffer.redundantSelections = 0;
    JbOutputStats& s = instance->output.stats;
    s.concealedVoiceSamples = s.concealedNoiseSamples = s.alternativeConcealments = s.redundantDecodes = 0;
    s.stretchCounter = 0;
    return 0;
}

int JitterBuffer_GetQualityReport(JitterBufferInstance* instance, JbQualityReport* report, int delayMs, int reportFlag) {
    const JbEntryGuard entered(instance);
    if (instance == nullptr || report == nullptr) return -1;
    JbControlState& c = instance->control;
    JbDelayEstimator& e = c.estimator;
    JbQualityInput in{};
    in.playedSamples = c.quality.playedSamples;
    in.gapSamples = c.quality.gapSamples;
    in.gapEvents = c.quality.gapEvents;
    in.largestGapSamples = c.quality.largestGap;
    in.extractedPackets = c.quality.extractedPackets;
    in.redundantSelections = c.quality.redundantSelections;
    in.intervalTotalMs = e.intervalTotalMs;
    in.intervalCount = e.intervalCount;
    in.levelTotal = e.levelSum;
    in.levelCount = e.levelCount;
    in.largestIntervalMs = e.largestIntervalQuality;
    in.packetLength = e.measuredPacketLength;
    in.delayMs = static_cast<uint32_t>(std::max(delayMs, 0));
    JbQualityResult result{};
    // Until a period ends the counters keep growing and report->score is left as the caller had
    // it.
    if (JbQuality_Update(&c.qualityTracker, in, compat::monotonic_ms(), &result)) {
        // A new period starts.
        c.quality = JbQualityStats{};
        e.intervalTotalMs = e.intervalCount = 0;
        e.levelSum = e.levelCount = 0;
        e.largestIntervalQuality = 0;
        report->score = result.score;
    }
    if (reportFlag) {
        const JbQualitySnapshot& s = c.qualityTracker.lowestSnapshot;
        report->lowestLossPermille = s.lossPermille;
        report->reserved = 0;
        report->lowestScore = c.qualityTracker.lowest;
        report->snapshot[0] = s.lossPermille;
        report->snapshot[1] = s.redundancyTenths;
        report->snapshot[2] = s.meanIntervalMs;
        report->snapshot[3] = s.meanLevel;
        report->snapshot[4] = s.gapEventTenths;
        report->snapshot[5] = s.largestIntervalMs;
        report->snapshot[6] = s.largestGapPackets;
        report->snapshot[7] = s.delayMs;
        // A flagged report uses up the lowest period, and the search for the next one starts over.
        c.qualityTracker.lowest = 10000;
        c.qualityTracker.lowestSnapshot = JbQualitySnapshot{};
    }
    return 0;
}

int JitterBuffer_GetMonitorConstants(int* a, int* b) {
    if (a) *a = 240;
    if (b) *b = 1;
    return 0;
}

// ---- Errors, texts, statistics ----------------------------------------------

int JitterBuffer_GetErrorCode(const JitterBufferInstance* instance) { return instance ? instance->error : -1; }

int JitterBuffer_CopyText(const char* text, int length, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    // Text that does not fit with its terminator is refused whole, leaving an empty string,
    // whereas JitterBuffer_GetErrorName cuts it.
    if (text == nullptr || length < 0 || length + 1 > size) {
        buffer[0] = '\0';
        return -1;
    }
    std::memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = '\0';
    return 0;
}

int JitterBuffer_GetErrorName(int code, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    const char* name = JbErrorName(code);
    const char* text = name != nullptr ? name : "UNKNOWN_ERROR";
    const int length = static_cast<int>(std::strlen(text));
    // Cut to leave room for the terminator: size 8 turns UNKNOWN_ERROR into UNKNOWN. An unknown
    // code still fills the buffer but returns -1.
    const int copied = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, static_cast<size_t>(copied));
    buffer[copied] = '\0';
    return name != nullptr ? 0 : -1;
}

int JitterBuffer_GetVersion(char* buffer, int size) {
    // sizeof counts the terminator, so 3.3.0 passes as 5 characters and needs a buffer of at least
    // 6.
    return JitterBuffer_CopyText(kVersion, static_cast<int>(sizeof(kVersion)) - 1, buffer, size);
}

namespace {

// keep 0 closes the interval for the fraction lost; keep 1 leaves it open, so peeking does not
// disturb the next report.
int Rtcp(JitterBufferInstance* instance, JbRtcpReport* report, int keep) {
    if (instance == nullptr || report == nullptr) return -1;
    JbStats_GetRtcp(&instance->control.rtcp, &report->fractionLost, &report->cumulativeLost, &report->extendedHighest,
                    &report->jitter, keep);
    return 0;
}

}  // namespace

int JitterBuffer_GetRtcpStatistics(JitterBufferInstance* instance, JbRtcpReport* report) {
    return Rtcp(instance, report, 0);
}

int JitterBuffer_PeekRtcpStatistics(JitterBufferInstance* instance, JbRtcpReport* report) {
    return Rtcp(instance, report, 1);
}

int JitterBuffer_GetSlotCount(const JitterBufferInstance* instance) {
    return instance ? instance->control.packetBuffer.slotCount : -1;
}
int JitterBuffer_GetSampleRate(const JitterBufferInstance* instance) {
    return instance ? instance->control.sampleRate : -1;
}
int JitterBuffer_GetMinimumDelay(const JitterBufferInstance* instance) {
    return instance ? instance->control.estimator.minimumDelayMs : -1;
}
int JitterBuffer_GetBackgroundNoiseMode(const JitterBufferInstance* instance) {
    return instance ? instance->backgroundNoiseMode : -1;
}

}  // namespace simpleWren
