// Packet intake of the jitter buffer, the parts that need no control state:
// RTP header parsing, RFC 2198 redundancy splitting, the per-codec rule that
// cuts long payloads into packet-buffer entries, and time-stamp scaling for
// codecs whose RTP clock differs from their sample rate. Every length is
// checked before it is read.
#pragma once

#include <cstdint>

#include "audio/jitter/jb_packet.h"
#include "audio/jitter/jb_packet_buffer.h"

namespace simpleWren {

inline constexpr int kJbMaxPayloadBytes = 15999;

// Parses the fixed RTP header (with CSRCs, extension and padding). 0,
// -kJbRtpTooShortPacket below 12 bytes, -kJbRtpCorruptPacket for a wrong
// version, a header or padding beyond the packet, or a payload of 0 or more
// than 15,999 bytes. The record's payload points into `bytes`.
int JbIntake_ParseRtp(const uint8_t* bytes, int length, JbPacket* packet);

// Splits an RFC 2198 payload with at most one redundant block: packets[0]
// holds the carrier on entry and the primary on return, packets[1] the
// redundant payload (payload type -1 and length 0 when there is none).
// -kJbRedSplitError when a block header or length does not fit the payload.
int JbIntake_SplitRed(JbPacket packets[2], int* count);

// How a codec's payloads are cut into entries: bytes -1 whole; below -10 a
// sample codec (chunks below (80 << time) * (-10 - bytes) bytes, each
// advancing the timestamp by (2 * chunk bytes) >> time); 0 or more a frame
// codec with frames of that many bytes advancing by `time` samples.
struct JbSplitRule {
    int16_t bytes = -1;
    int16_t time = 0;
};

// 0, -kJbCodecDbUnknownCodec (rule left whole), or for id 3
// -kJbAmbiguousIlbcFrameSize when the length is no multiple of one frame size.
int JbIntake_GetSplitRule(JbSplitRule* rule, int codecId, int payloadLength);

// Inserts the payload by the rule; *flushed when any insertion flushed. 0 or
// -4002..-4006 naming the piece that failed.
int JbIntake_SplitAndInsert(const JbPacket& packet, JbPacketBuffer* buffer, const JbSplitRule& rule, int* flushed);

// Time-stamp scaling state: mode 0 none, 1 times 2, 2 times 2/3, 3 times 4/3.
struct JbTimestampScaling {
    int16_t active = 0;
    int16_t mode = 0;
    uint32_t externalBase = 0;
    uint32_t internalBase = 0;
};

// The scaling mode a codec id asks for (12 and 13 keep the current one).
int16_t JbIntake_ScalingModeFor(int codecId, int16_t current);
// Starts, stops or applies scaling for one received timestamp; returns the
// internal timestamp and moves the bases.
uint32_t JbIntake_ScaleTimestamp(JbTimestampScaling* scaling, int16_t mode, uint32_t timestamp);
// The internal timestamp of an external one, without moving the bases.
uint32_t JbIntake_ToInternalTimestamp(const JbTimestampScaling& scaling, uint32_t external);
// Back to the stream's RTP clock.
uint32_t JbIntake_ToExternalTimestamp(const JbTimestampScaling& scaling, uint32_t internal);

}  // namespace simpleWren
