// The jitter buffer's instance layout, shared by its own source files only
// (users see the opaque type of jitter_buffer.h). One thread at a time.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_delay_estimator.h"
#include "audio/jitter/jb_dtmf.h"
#include "audio/jitter/jb_intake.h"
#include "audio/jitter/jb_packet_buffer.h"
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
};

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
};

struct JitterBufferInstance {
    JitterBufferInstance* self;   // integrity check of the control half
    JitterBufferInstance* owner;  // integrity check of the output half
    int16_t error;
    int16_t role;  // 0 undecided, 1 master, 2 slave
    int16_t backgroundNoiseMode;
    JbCodecDefinition decoder;  // the output half's decoder entries
    JbControlState control;
};

// Codec table lookups (inner codes are negative).
int JbCodecs_IdOfPayloadType(const JbCodecTable& table, int payloadType);
int JbCodecs_PayloadTypeOf(const JbCodecTable& table, int codecId);
bool JbCodecs_IsComfortNoise(const JbCodecTable& table, int payloadType);
int JbCodecs_RateOfPayloadType(const JbCodecTable& table, int payloadType);
int JbCodecs_Definition(const JbCodecTable& table, int codecId, JbCodecDefinition* out);

// Packet intake of one parsed packet (arrival in samples). 0 or a negative code.
int JbIntake_Receive(JitterBufferInstance* instance, const JbPacket& packet, uint32_t arrival);

}  // namespace simpleWren
