// The jitter buffer: an adaptive playout component on caller-owned memory.
// Packets go in with their arrival time (JitterBuffer_InsertRtp); every 10 ms
// JitterBuffer_GetAudio hands out one block, concealing losses, merging,
// stretching to steer the delay, and playing comfort noise and telephone
// events. Every operation takes the instance first, returns 0 or -1 and keeps
// the reason in the instance's error field (JitterBuffer_GetErrorCode).
// The component has no lock and must not be entered by two threads at once.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_vad.h"
#include "audio/jitter/jb_errors.h"

struct OpusRepacketizer;

namespace simpleWren {

struct JitterBufferInstance;

// What a registered codec provides. decode returns the samples written
// (negative on error) and a speech type (2: the decoder's own comfort noise);
// conceal returns the samples it wrote; reset takes only the decoder.
using JbDecodeFn = int (*)(void* decoder, const uint8_t* payload, int16_t length, int16_t* out, int16_t* speechType);
using JbConcealFn = int (*)(void* decoder, int16_t* out, int16_t frames);
using JbResetFn = int (*)(void* decoder);
using JbLatePacketFn = int (*)(void* decoder, const uint8_t* payload, int16_t length);
using JbSecondDescriptionFn = int (*)(void* decoder);
using JbBandwidthUpdateFn = int (*)(void* decoder, const uint8_t* payload, int16_t length, uint16_t sequence,
                                    uint32_t timestamp, uint32_t arrival);
using JbErrorCodeFn = int (*)(void* decoder);

struct JbCodecDefinition {
    int16_t codecId;
    int16_t payloadType;
    int32_t sampleRate;
    JbDecodeFn decode;
    JbDecodeFn decodeRedundant;
    JbConcealFn conceal;
    JbResetFn reset;
    JbLatePacketFn latePacket;
    JbSecondDescriptionFn secondDescription;
    JbBandwidthUpdateFn bandwidthUpdate;
    JbErrorCodeFn errorCode;
    void* decoder;
};

// Codec ids with a behaviour of their own.
inline constexpr int kJbCodecRed = 11;
inline constexpr int kJbCodecTelephoneEvent = 12;
inline constexpr int kJbCodecComfortNoise = 13;

int JitterBuffer_GetMemorySize(int* size);
int JitterBuffer_AssignMemory(JitterBufferInstance** instance, void* memory);
int JitterBuffer_GetPacketBufferSize(JitterBufferInstance* instance, const int* codecIds, int count, int networkType,
                                     int* slots, int* bytes);
int JitterBuffer_AssignPacketBuffer(JitterBufferInstance* instance, int slots, void* memory, int bytes);
int JitterBuffer_Init(JitterBufferInstance* instance, int sampleRate, int lowComplexity);
int JitterBuffer_SetPlayoutMode(JitterBufferInstance* instance, int mode, int slots);
int JitterBuffer_SetMinimumDelay(JitterBufferInstance* instance, int ms);
int JitterBuffer_SetBackgroundNoiseMode(JitterBufferInstance* instance, int mode);
int JitterBuffer_AddCodec(JitterBufferInstance* instance, const JbCodecDefinition* codec);
int JitterBuffer_RemoveCodec(JitterBufferInstance* instance, int codecId);
int JitterBuffer_ResetCodecs(JitterBufferInstance* instance);
int JitterBuffer_GetCodecCount(const JitterBufferInstance* instance, int* count, int* capacity);
int JitterBuffer_GetCodecIdAt(JitterBufferInstance* instance, int position, int* codecId);
// One RTP packet with its arrival time in samples.
int JitterBuffer_InsertRtp(JitterBufferInstance* instance, const uint8_t* packet, int length, uint32_t arrival);
// The same with the header already parsed; the repacketizer (may be null)
// lets the packet buffer store multi-frame Opus packets frame by frame.
int JitterBuffer_InsertPacket(JitterBufferInstance* instance, int payloadType, uint16_t sequence, uint32_t timestamp,
                              uint32_t ssrc, const uint8_t* payload, int length, uint32_t arrival,
                              OpusRepacketizer* repacketizer);
int JitterBuffer_SetTelephoneEventPlayout(JitterBufferInstance* instance, int enable);
// Installs a voice-activity detector (null operations allowed) and
// initialises it for the current rate; a failing initialisation drops it and
// reports -1 with the detector's error. Blocks above 16 kHz are not judged.
int JitterBuffer_SetVad(JitterBufferInstance* instance, void* detector, JbVadInitFn init, JbVadSetModeFn setMode,
                        JbVadDetectFn detect);
int JitterBuffer_SetVadMode(JitterBufferInstance* instance, int mode);
int JitterBuffer_Flush(JitterBufferInstance* instance);
int JitterBuffer_GetErrorCode(const JitterBufferInstance* instance);
// The name of a code (its magnitude counts), cut to size - 1 bytes; -1 with
// "UNKNOWN_ERROR" for an unlisted code, -1 for a null buffer or size <= 0.
int JitterBuffer_GetErrorName(int code, char* buffer, int size);
// "3.3.0" with its terminator.
int JitterBuffer_GetVersion(char* buffer, int size);
// Copies a text of `length` bytes (plus terminator) into a buffer of `size`;
// a too-small buffer gets an empty text and -1.
int JitterBuffer_CopyText(const char* text, int length, char* buffer, int size);
// RTCP receiver-report figures: fraction lost, cumulative lost, extended
// highest sequence number, jitter. Get starts a new interval, Peek does not.
struct JbRtcpReport {
    uint16_t fractionLost;
    uint32_t cumulativeLost;
    uint32_t extendedHighest;
    uint32_t jitter;
};
int JitterBuffer_GetRtcpStatistics(JitterBufferInstance* instance, JbRtcpReport* report);
int JitterBuffer_PeekRtcpStatistics(JitterBufferInstance* instance, JbRtcpReport* report);

// One 10-ms block of 16-bit mono audio at the stream's rate; *count is 80,
// 160, 320 or 480. A failing decoder still leaves a usable block (a fade into
// background noise) but the call reports -1.
int JitterBuffer_GetAudio(JitterBufferInstance* instance, int16_t* out, int* count);
// In a master or slave role with the caller's record of
// JitterBuffer_GetMasterSlaveInfoSize() bytes.
int JitterBuffer_GetAudioMasterSlave(JitterBufferInstance* instance, int16_t* out, int* count, void* record,
                                     int master);
// One block without decoding (background noise only); record may be null.
int JitterBuffer_GetAudioNoDecode(JitterBufferInstance* instance, int16_t* out, int* count, void* record);
int JitterBuffer_GetMasterSlaveInfoSize();
// The RTP timestamp of the sample being played.
int JitterBuffer_GetPlayoutTimestamp(JitterBufferInstance* instance, uint32_t* timestamp);
int JitterBuffer_GetCurrentDelay(const JitterBufferInstance* instance);
int JitterBuffer_GetPreferredDelay(const JitterBufferInstance* instance);
// 0 normal, 1 concealment, 2 comfort noise, 3 background noise / no decoding, 4 no speech.
int JitterBuffer_GetOutputType(const JitterBufferInstance* instance);
int JitterBuffer_IsWarmingUp(const JitterBufferInstance* instance);
struct JbNetworkStatistics {
    uint16_t currentBufferMs;
    uint16_t preferredBufferMs;
    uint16_t lossRate;  // Q14 fractions of the played samples
    uint16_t discardRate;
    uint16_t concealmentRate;
    uint16_t preemptiveRate;
    uint16_t accelerateRate;
};
// Reads and restarts the loss window and the stretch counts.
int JitterBuffer_GetNetworkStatistics(JitterBufferInstance* instance, JbNetworkStatistics* stats);
int JitterBuffer_TakeStretchTime(JitterBufferInstance* instance, int* plainMs, int* stretchedMs, int* stretched);
int JitterBuffer_GetBufferLevelSummary(const JitterBufferInstance* instance, int* averaged, int* peak);
int JitterBuffer_GetMonitorConstants(int* a, int* b);
// 25 values: buffer delay min/max/mean, stretch operations, discarded,
// accelerated, flushed and played ms, concealment with voice and of noise in
// ms, expand runs above 120/250/500/2000 ms and the longest, arrival
// intervals above 500/1000/2000 ms and the largest, arrival lead
// min/max/mean, alternative concealments, sequence jumps, redundant
// selections and decodes. Nothing is reset.
int JitterBuffer_GetExtendedStatistics(const JitterBufferInstance* instance, uint32_t* values);
int JitterBuffer_ResetStatistics(JitterBufferInstance* instance);
struct JbQualityReport {
    int32_t score;  // of the period just closed (R x 10), when one closed
    uint32_t lowestLossPermille;
    uint16_t reserved;  // always 0
    int32_t lowestScore;
    uint32_t snapshot[8];  // loss 0.1 %, redundancy x10, mean interval, mean level, gap ratio x10,
                           // largest interval, largest gap in packets, delay
};
// Closes a quality period when 10 s of the millisecond clock have passed;
// with reportFlag, reports and forgets the lowest period.
int JitterBuffer_GetQualityReport(JitterBufferInstance* instance, JbQualityReport* report, int delayMs, int reportFlag);

// Read-back for tests and statistics.
int JitterBuffer_GetSlotCount(const JitterBufferInstance* instance);
int JitterBuffer_GetSampleRate(const JitterBufferInstance* instance);
int JitterBuffer_GetMinimumDelay(const JitterBufferInstance* instance);
int JitterBuffer_GetBackgroundNoiseMode(const JitterBufferInstance* instance);

}  // namespace simpleWren
