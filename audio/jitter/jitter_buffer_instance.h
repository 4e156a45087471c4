// The jitter buffer's instance layout, shared by its own source files only
// (users see the opaque type of jitter_buffer.h). One thread at a time.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_decision.h"
#include "audio/jitter/jb_delay_estimator.h"
#include "audio/jitter/jb_dtmf.h"
#include "audio/jitter/jb_intake.h"
#include "audio/jitter/jb_packet_buffer.h"
#include "audio/jitter/jb_output_state.h"
#include "audio/jitter/jb_quality.h"
#include "audio/jitter/jb_statistics.h"
#include "audio/jitter/jitter_buffer.h"

namespace simpleWren {

inline constexpr int kJbCodecCapacity = 47;
inline constexpr int kJbMaxCodecId = 36;

struct JbCodecTable {
    JbCodecDefinition entries[kJbCodecCapacity];
    int16_t count;
    int16_t position[kJbMaxCodecId + 1];  // -1: not registered
    int16_t cnPayloadTypes[4];            // comfort noise at 8, 16, 32, 48 kHz; -1 none
};

// Arrival-lead and buffer-delay statistics.
struct JbDelayStats {
    uint32_t leadMin, leadMax;  // ms
    uint16_t leadMean;
    uint16_t leadCount;  // capped at 65534
    uint32_t bufferMin, bufferMax;  // ms
    uint32_t bufferMeanQ16;
    uint16_t bufferCount;  // capped at 65534
    uint32_t expandRuns120, expandRuns250, expandRuns500, expandRuns2000, longestExpandMs;
    uint32_t timeStretchOps;
    uint32_t playedMs;
    uint32_t acceleratedMs;
    // Loss window.
    uint32_t lostSamples;
    uint32_t windowSamples;
};

// One payload of a control message.
inline constexpr int kJbMessagePayloads = 16;
inline constexpr int kJbMessageBytes = 16384;  // one payload of up to 15,999 bytes always fits
struct JbPayloadBlock {
    const uint8_t* data;
    int16_t length;
    bool redundant;
};

// What the control step tells the output step for one block.
struct JbControlMessage {
    uint16_t word0;  // instruction (top four bits) and flags
    uint32_t jump;
    bool hasEvent;
    int16_t event;
    int16_t volume;
    bool hasCodecStart;
    JbCodecDefinition codec;
    uint32_t startTimestamp;
    ComfortNoiseDecoder* comfortNoise;
    int payloadCount;
    JbPayloadBlock payloads[kJbMessagePayloads];
    int used;
    uint8_t bytes[kJbMessageBytes];
};

// What the output step reports before each control step.
struct JbStatus {
    uint32_t playedOut;
    int16_t unplayed;
    int16_t secondDescription;
    int16_t mode;  // with flags 0x100 no decoder, 0x200 without decoding, 0x400 master's event, 0x800 in a role
    int16_t lastFrameLength;
};

inline constexpr uint16_t kJbInstructionNormal = 0x1000;
inline constexpr uint16_t kJbInstructionMerge = 0x2000;
inline constexpr uint16_t kJbInstructionExpand = 0x3000;
inline constexpr uint16_t kJbInstructionAccelerate = 0x4000;
inline constexpr uint16_t kJbInstructionComfortNoise = 0x5000;
inline constexpr uint16_t kJbInstructionEvent = 0x6000;
inline constexpr uint16_t kJbInstructionOneDescription = 0x7000;
inline constexpr uint16_t kJbInstructionDecoderComfortNoise = 0x8000;
inline constexpr uint16_t kJbInstructionPreemptiveExpand = 0x9000;
inline constexpr uint16_t kJbInstructionAlternativeConcealment = 0xB000;
inline constexpr uint16_t kJbInstructionAlternativeConcealmentAdvance = 0xC000;
inline constexpr uint16_t kJbInstructionRepetition = 0xD000;
inline constexpr uint16_t kJbInstructionRepetitionAdvance = 0xE000;
inline constexpr uint16_t kJbInstructionFade = 0xF000;

struct JbControlState {
    int16_t currentCodec;  // -1 none
    int16_t currentPayloadType;
    uint32_t currentTimestamp;
    int16_t samplesPerBlock;
    int32_t sampleRate;
    uint32_t ssrc;
    int16_t firstPacket;
    int16_t resetFlag;
    JbSplitRule splitRule;
    JbRtcpStats rtcp;
    JbPacketBuffer packetBuffer;
    JbDelayEstimator estimator;
    JbDtmfQueue dtmf;
    int16_t playoutMode;
    JbTimestampScaling scaling;
    int16_t telephoneEventPlayout;
    int16_t masterSlaveMode;  // the control step runs in a master or slave role
    int16_t warmUp;
    int16_t warmUpPackets;
    uint8_t lowComplexity;
    JbCodecTable codecs;
    JbDelayStats delay;
    JbQualityStats quality;
    JbQualityTracker qualityTracker;
    JbDecisionState decision;
    int16_t masterSlaveRemembered;
};

struct JitterBufferInstance {
    JitterBufferInstance* self;   // integrity check of the control half
    JitterBufferInstance* owner;  // integrity check of the output half
    int16_t error;
    int16_t role;  // 0 undecided, 1 master, 2 slave
    int16_t backgroundNoiseMode;
    JbCodecDefinition decoder;  // the output half's decoder entries
    JbControlState control;
    JbOutputState output;
    uint32_t enteredBy;  // debug builds: the thread inside an operation, 0 none
};

// Debug builds stop the program, naming both threads, when a thread enters an
// instance while another one is inside (the buffer has no lock of its own;
// its users serialise their calls). Nested entries on one thread are fine.
// Release builds check nothing.
class JbEntryGuard {
public:
    explicit JbEntryGuard(JitterBufferInstance* instance);
    ~JbEntryGuard();
    JbEntryGuard(const JbEntryGuard&) = delete;
    JbEntryGuard& operator=(const JbEntryGuard&) = delete;

private:
#ifndef NDEBUG
    uint32_t* slot_ = nullptr;  // released on exit by the outermost entry
#endif
};

// The control step of one block. 0 or a negative code.
int JbControl_Step(JitterBufferInstance* instance, const JbStatus& status, JbControlMessage* message);
// 0, or -kJbCodecDbUnsupportedFs.
int JbControl_SetRate(JbControlState* control, int rate);
// The control half as a fresh instance has it: no codec, reset flag raised,
// 10-ms blocks at 8000 Hz, playout mode 0, empty codec table, flushed packet
// buffer (its layout kept), telephone events for 8 kHz, statistics cleared and
// the delay estimator started.
void JbControl_Reset(JbControlState* control);
// Sets the time-stamp scaling mode the codec of `payloadType` asks for, as
// packet intake does; CODEC_DB_NOT_EXIST (negated) for an unknown type.
int JbIntake_SetScalingFor(JbControlState* control, int payloadType);
// One output block; 0 or a negative code (the block may still be usable).
int JbOutput_Step(JitterBufferInstance* instance, int16_t* out, int* count, bool noDecoding);
// One block of comfort noise from the output state's decoder: after a block of
// comfort noise it goes on (a period continued); after other audio a new
// period starts and the held-back overlap is cross-faded into its first
// samples. 0, -1 without a decoder, or the decoder's error negated.
int JbComfortNoise_Play(JbOutputState* state, int16_t* out, int n);
int JbOutput_Init(JbOutputState* output, int rate);
void JbOutput_ClearHistory(JbOutputState* output);
// Re-initialises an installed detector for `rate`: 0 or the detector's error
// (the detector is then dropped). Active only up to 16 kHz.
int JbOutput_InitVad(JbVadHook* hook, int rate);
// Stores the mode; the detector's set-mode result (0 without detector).
int JbOutput_SetVadMode(JbVadHook* hook, int mode);

// Codec table lookups (inner codes are negative).
int JbCodecs_IdOfPayloadType(const JbCodecTable& table, int payloadType);
int JbCodecs_PayloadTypeOf(const JbCodecTable& table, int codecId);
bool JbCodecs_IsComfortNoise(const JbCodecTable& table, int payloadType);
int JbCodecs_RateOfPayloadType(const JbCodecTable& table, int payloadType);
int JbCodecs_Definition(const JbCodecTable& table, int codecId, JbCodecDefinition* out);

// Packet intake of one parsed packet (arrival in samples). 0 or a negative code.
int JbIntake_Receive(JitterBufferInstance* instance, const JbPacket& packet, uint32_t arrival);

}  // namespace simpleWren
