// The jitter buffer's instance on caller-owned memory: sizing, memory
// assignment and initialisation. Packet intake, the playout decision and the
// output step are not built yet; until they are, the playout core runs in
// plain mode only. The component has no lock: one thread at a time.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_errors.h"

namespace simpleWren {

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
