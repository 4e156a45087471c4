// The jitter buffer's instance on caller-owned memory: sizing, memory
// assignment and initialisation. Packet intake, the playout decision and the
// output step are not built yet; until they are, the playout core runs in
// plain mode only. The component has no lock: one thread at a time.
#pragma once

#include <cstdint>

namespace simpleWren {

// Error codes (stored negated by inner layers, as a positive code by the
// interface operations).
inline constexpr int16_t kJbFaultyNetworkType = 1002;
inline constexpr int16_t kJbFaultyDelayValue = 1003;
inline constexpr int16_t kJbFaultyPlayoutMode = 1004;
inline constexpr int16_t kJbCorruptInstance = 1005;
inline constexpr int16_t kJbPacketBufferInitError = 4001;
inline constexpr int16_t kJbCodecUnknown = 5006;
inline constexpr int16_t kJbUnsupportedRate = 5009;

struct JitterBufferInstance;

int JitterBuffer_GetMemorySize(int* size);
int JitterBuffer_AssignMemory(JitterBufferInstance** instance, void* memory);
int JitterBuffer_GetPacketBufferSize(JitterBufferInstance* instance, const int* codecIds, int count, int networkType,
                                     int* slots, int* bytes);
int JitterBuffer_AssignPacketBuffer(JitterBufferInstance* instance, int slots, void* memory, int bytes);
int JitterBuffer_Init(JitterBufferInstance* instance, int sampleRate, int lowComplexity);
int JitterBuffer_SetPlayoutMode(JitterBufferInstance* instance, int mode, int slots);
int JitterBuffer_SetMinimumDelay(JitterBufferInstance* instance, int ms);
int JitterBuffer_SetBackgroundNoiseMode(JitterBufferInstance* instance, int mode);
int JitterBuffer_GetErrorCode(const JitterBufferInstance* instance);

// Read-back for tests and statistics.
int JitterBuffer_GetSlotCount(const JitterBufferInstance* instance);
int JitterBuffer_GetSampleRate(const JitterBufferInstance* instance);
int JitterBuffer_GetMinimumDelay(const JitterBufferInstance* instance);
int JitterBuffer_GetBackgroundNoiseMode(const JitterBufferInstance* instance);

}  // namespace simpleWren
