#include "audio/jitter/jitter_buffer.h"

#include <cstring>

#include "audio/jitter/jb_packet_buffer.h"

namespace simpleWren {

struct JitterBufferInstance {
    JitterBufferInstance* self;
    int16_t error;
    int32_t sampleRate;
    int32_t lowComplexity;
    int32_t playoutMode;
    int32_t minimumDelayMs;
    int32_t backgroundNoiseMode;
    int32_t resetFlag;
    int32_t warmUp;
    int32_t warmUpPackets;
    JbPacketBuffer packetBuffer;
    JbQualityStats quality;
};

namespace {

// Payload bytes and slots the packet buffer needs per codec id; -1: unknown.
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
    for (const Row& r : rows) {
        if (id >= r.from && id <= r.to) {
            *bytes = r.bytes;
            *slots = r.slots;
            return true;
        }
    }
    return false;
}

bool Valid(const JitterBufferInstance* instance) { return instance != nullptr && instance->self == instance; }

}  // namespace

int JitterBuffer_GetMemorySize(int* size) {
    if (size == nullptr) return -1;
    *size = static_cast<int>(sizeof(JitterBufferInstance));
    return 0;
}

int JitterBuffer_AssignMemory(JitterBufferInstance** instance, void* memory) {
    if (instance == nullptr || memory == nullptr) return -1;
    auto* inst = static_cast<JitterBufferInstance*>(memory);
    std::memset(inst, 0, sizeof(*inst));
    inst->self = inst;
    inst->resetFlag = 1;
    *instance = inst;
    return 0;
}

int JitterBuffer_GetPacketBufferSize(JitterBufferInstance* instance, const int* codecIds, int count, int networkType,
                                     int* slots, int* bytes) {
    if (instance == nullptr || slots == nullptr || bytes == nullptr) return -1;
    *slots = 0;
    *bytes = 0;
    int maxBytes = 0, maxSlots = 0;
    for (int i = 0; i < count; ++i) {
        int b = 0, s = 0;
        if (!PacketFigures(codecIds[i], &b, &s)) {
            instance->error = kJbCodecUnknown;
            return -1;
        }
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
        default: instance->error = kJbFaultyNetworkType; return -1;
    }
    *slots = maxSlots * factor;
    *bytes = (maxBytes + 20 * maxSlots) * factor;
    return 0;
}

int JitterBuffer_AssignPacketBuffer(JitterBufferInstance* instance, int slots, void* memory, int bytes) {
    if (instance == nullptr) return -1;
    if (JbPacketBuffer_Init(&instance->packetBuffer, slots, memory, bytes / 2) != 0) {
        instance->error = kJbPacketBufferInitError;
        return -1;
    }
    return 0;
}

int JitterBuffer_Init(JitterBufferInstance* instance, int sampleRate, int lowComplexity) {
    if (instance == nullptr) return -1;
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) {
        instance->error = kJbUnsupportedRate;
        return -1;
    }
    instance->self = instance;
    instance->warmUp = 1;
    instance->warmUpPackets = 10;
    instance->backgroundNoiseMode = 0;
    JbPacketBuffer_Flush(&instance->packetBuffer);
    instance->resetFlag = 1;
    instance->minimumDelayMs = 0;
    instance->sampleRate = sampleRate;
    instance->lowComplexity = lowComplexity;
    instance->error = 0;
    return 0;
}

int JitterBuffer_SetPlayoutMode(JitterBufferInstance* instance, int mode, int slots) {
    if (instance == nullptr) return -1;
    if (mode < 0 || mode > 3) {
        instance->error = kJbFaultyPlayoutMode;
        return -1;
    }
    instance->playoutMode = mode;
    if (mode == 0) JbPacketBuffer_LimitSlots(&instance->packetBuffer, slots);
    return 0;
}

int JitterBuffer_SetMinimumDelay(JitterBufferInstance* instance, int ms) {
    if (instance == nullptr) return -1;
    if (ms < 0 || ms > 5000) {
        instance->error = kJbFaultyDelayValue;
        return -1;
    }
    instance->minimumDelayMs = ms;
    return 0;
}

int JitterBuffer_SetBackgroundNoiseMode(JitterBufferInstance* instance, int mode) {
    if (instance == nullptr) return -1;
    if (!Valid(instance)) {
        instance->error = kJbCorruptInstance;
        return -1;
    }
    instance->backgroundNoiseMode = mode;
    return 0;
}

int JitterBuffer_GetErrorCode(const JitterBufferInstance* instance) { return instance ? instance->error : -1; }
int JitterBuffer_GetSlotCount(const JitterBufferInstance* instance) {
    return instance ? instance->packetBuffer.slotCount : -1;
}
int JitterBuffer_GetSampleRate(const JitterBufferInstance* instance) { return instance ? instance->sampleRate : -1; }
int JitterBuffer_GetMinimumDelay(const JitterBufferInstance* instance) {
    return instance ? instance->minimumDelayMs : -1;
}
int JitterBuffer_GetBackgroundNoiseMode(const JitterBufferInstance* instance) {
    return instance ? instance->backgroundNoiseMode : -1;
}

}  // namespace simpleWren
