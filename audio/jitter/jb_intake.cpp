/*
 * Turns received packets into buffer entries. JbIntake_ParseRtp reads the header,
 * JbIntake_SplitRed separates a redundant block, and JbIntake_SplitAndInsert cuts a payload by the
 * rule from JbIntake_GetSplitRule and stores the pieces. The timestamp functions map between the
 * sender's clock and an internal one through a pair of bases that JbIntake_ScaleTimestamp moves
 * with each call. Payloads are pointers into the caller's bytes, not copies made here.
 */
#include "audio/jitter/jb_intake.h"

#include "audio/jitter/jb_errors.h"

namespace simpleWren {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

const uint8_t* PayloadStart(const JbPacket& p) { return p.payload + (p.oddStart ? 1 : 0); }

int InsertPiece(JbPacketBuffer* buffer, const JbPacket& piece, int failure, int* flushed) {
    // The flag is merged rather than assigned, so a flush caused by one piece is still reported
    // after later ones.
    int f = 0;
    const int r = JbPacketBuffer_Insert(buffer, piece, &f);
    *flushed |= f;
    return r == 0 ? 0 : -failure;
}

}  // namespace

int JbIntake_ParseRtp(const uint8_t* bytes, int length, JbPacket* packet) {
    if (bytes == nullptr || packet == nullptr || length < 12) return -kJbRtpTooShortPacket;
    const int csrcs = bytes[0] & 0x0F;
    int64_t header = 12 + 4 * csrcs;
    if (bytes[0] & 0x10) {
        // The extension's own 4-byte header must be inside the packet before
        // its length is read.
        if (header + 4 > length) return -kJbRtpCorruptPacket;
        // The extension length counts 32-bit words after its own 4 bytes: a value of 1 makes a
        // 12-byte header 20 bytes long.
        header += 4 + 4 * static_cast<int64_t>(Be16(bytes + header + 2));
    }
    int padding = 0;
    // The last byte holds the number of padding bytes, itself included. A count too large for the
    // packet makes the payload length negative, which the check below rejects.
    if (bytes[0] & 0x20) padding = bytes[length - 1];
    const int64_t payloadLength = static_cast<int64_t>(length) - padding - header;
    if ((bytes[0] >> 6) != 2 || header > length || payloadLength < 1 || payloadLength > kJbMaxPayloadBytes)
        return -kJbRtpCorruptPacket;
    *packet = JbPacket{};
    packet->payloadType = bytes[1] & 0x7F;
    packet->sequence = Be16(bytes + 2);
    packet->timestamp = Be32(bytes + 4);
    packet->ssrc = Be32(bytes + 8);
    // Points into the received bytes, which must stay valid for as long as the packet is used.
    packet->payload = bytes + header;
    packet->length = static_cast<int16_t>(payloadLength);
    return 0;
}

// The combined packet comes in as packets[0], which is overwritten with the primary block;
// packets[1] receives the redundant one, or type -1 if there is none.
int JbIntake_SplitRed(JbPacket packets[2], int* count) {
    if (count) *count = 0;
    JbPacket& primary = packets[0];
    JbPacket& redundant = packets[1];
    const uint8_t* p = PayloadStart(primary);
    const int length = primary.length;
    if (p == nullptr || length < 1) return -kJbRedSplitError;
    int headers = 1;
    int redundantLength = 0;
    int redundantType = -1;
    uint32_t offset = 0;
    if (p[0] & 0x80) {
        headers = 5;
        if (length < headers) return -kJbRedSplitError;
        redundantType = p[0] & 0x7F;
        // The three bytes hold a 14-bit offset and a 10-bit length. Bytes 2, 0x80 and 20 give an
        // offset of 128 + 32 = 160 and a length of 20.
        offset = (static_cast<uint32_t>(p[1]) << 6) | (p[2] >> 2);
        redundantLength = ((p[2] & 0x03) << 8) | p[3];
    }
    const int primaryType = p[headers - 1] & 0x7F;
    const int primaryLength = length - headers - redundantLength;
    if (primaryLength <= 0) return -kJbRedSplitError;  // also a redundant block longer than the payload

    // Copied before primary changes, so the redundant packet inherits the original header fields.
    const JbPacket carrier = primary;
    primary.payloadType = primaryType;
    primary.payload = p + headers + redundantLength;
    primary.oddStart = 0;
    primary.length = static_cast<int16_t>(primaryLength);
    if (redundantType >= 0) {
        redundant = carrier;
        redundant.payloadType = redundantType;
        redundant.payload = p + headers;
        redundant.oddStart = 0;
        // Unsigned subtraction stays correct when the timestamp has wrapped past zero.
        redundant.timestamp = carrier.timestamp - offset;
        redundant.length = static_cast<int16_t>(redundantLength);
        if (count) *count = 2;
    } else {
        redundant = JbPacket{};
        redundant.payloadType = -1;
        redundant.length = 0;
        if (count) *count = 1;
    }
    return 0;
}

// A rule has three forms: bytes of -1 stores the payload whole, a positive value is a fixed frame
// size with time as its timestamp step, and below -10 the value encodes -10 - n, with time as a
// shift.
int JbIntake_GetSplitRule(JbSplitRule* rule, int codecId, int payloadLength) {
    rule->bytes = -1;
    rule->time = 0;
    switch (codecId) {
        case 1:
        case 2: *rule = {-12, 1}; return 0;
        case 3:
            // The length itself reveals the frame size: 100 bytes is two frames of 50. No length
            // fits both sizes, as their first common multiple, 950, lies beyond 12 frames.
            for (int frames = 1; frames <= 12; ++frames) {
                if (payloadLength == 38 * frames) {
                    *rule = {38, 160};
                    return 0;
                }
                if (payloadLength == 50 * frames) {
                    *rule = {50, 240};
                    return 0;
                }
            }
            return -kJbAmbiguousIlbcFrameSize;
        case 4:
        case 5:
        case 14:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36: return 0;
        case 6: *rule = {-12, 2}; return 0;
        case 7: *rule = {-14, 2}; return 0;
        case 8: *rule = {-18, 2}; return 0;
        case 9: *rule = {-22, 2}; return 0;
        case 10: *rule = {-14, 0}; return 0;
        case 15: *rule = {10, 80}; return 0;
        default: return -kJbCodecDbUnknownCodec;
    }
}

int JbIntake_SplitAndInsert(const JbPacket& packet, JbPacketBuffer* buffer, const JbSplitRule& rule, int* flushed) {
    int f = 0;
    if (flushed) *flushed = 0;
    JbPacket piece = packet;
    piece.kind = kJbPacketOrdinary;
    piece.payload = PayloadStart(packet);
    piece.oddStart = 0;
    int remaining = packet.length;
    int result = 0;
    if (rule.bytes == -1) {
        result = InsertPiece(buffer, piece, 4006, &f);
    } else if (rule.bytes < -10) {
        // Halves the payload until it is under the limit. Rule {-12, 1} gives 160 * 2 = 320, so
        // 480 bytes become pieces of 240, each advancing the timestamp by 240.
        const int limit = (80 << rule.time) * (-10 - rule.bytes);
        int chunk = remaining;
        while (chunk >= limit && chunk > 1) chunk /= 2;
        // An even size keeps two-byte samples from being cut in half.
        if (chunk > 1) chunk &= ~1;
        if (chunk < 1) chunk = 1;
        // Stops while more than one piece's worth but less than two remains, so the final piece
        // also carries any odd remainder: 481 bytes become 240 and 241.
        while (result == 0 && remaining >= 2 * chunk) {
            piece.length = static_cast<int16_t>(chunk);
            result = InsertPiece(buffer, piece, 4002, &f);
            piece.payload += chunk;
            piece.timestamp += static_cast<uint32_t>((2 * chunk) >> rule.time);
            remaining -= chunk;
        }
        if (result == 0 && remaining > 0) {
            piece.length = static_cast<int16_t>(remaining);
            result = InsertPiece(buffer, piece, 4003, &f);
        }
    } else if (rule.bytes > 0) {
        while (result == 0 && remaining >= rule.bytes) {
            piece.length = rule.bytes;
            result = InsertPiece(buffer, piece, 4004, &f);
            piece.payload += rule.bytes;
            piece.timestamp += static_cast<uint32_t>(rule.time);
            remaining -= rule.bytes;
        }
        // A partial frame at the end is stored as a shorter piece rather than dropped.
        if (result == 0 && remaining > 0) {
            piece.length = static_cast<int16_t>(remaining);
            result = InsertPiece(buffer, piece, 4005, &f);
        }
    } else {
        // A frame size of 0 cannot cut anything: store whole.
        result = InsertPiece(buffer, piece, 4006, &f);
    }
    if (flushed) *flushed = f;
    return result;
}

int16_t JbIntake_ScalingModeFor(int codecId, int16_t current) {
    if (codecId == 10) return 1;
    // These two codecs leave the scaling as it is, so a packet of theirs does not restart the
    // timestamp mapping.
    if (codecId == 12 || codecId == 13) return current;
    return 0;
}

namespace {

int32_t Scale(int16_t mode, int32_t d) {
    switch (mode) {
        case 1: return 2 * d;
        case 2: return static_cast<int32_t>((2 * static_cast<int64_t>(d)) / 3);
        case 3: return static_cast<int32_t>((4 * static_cast<int64_t>(d)) / 3);
        default: return d;
    }
}

}  // namespace

uint32_t JbIntake_ScaleTimestamp(JbTimestampScaling* scaling, int16_t mode, uint32_t timestamp) {
    // Both bases start at the current timestamp, so the first scaled packet keeps its value. In
    // mode 1, 1000 followed by 1160 then yields 1000 and 1320.
    if (!scaling->active && mode != 0) {
        scaling->externalBase = timestamp;
        scaling->internalBase = timestamp;
        scaling->active = 1;
    } else if (scaling->active && mode == 0) {
        scaling->externalBase = 0;
        scaling->internalBase = 0;
        scaling->active = 0;
    }
    scaling->mode = mode;
    if (!scaling->active) return timestamp;
    // The signed difference handles wraparound and packets that arrive with an older timestamp.
    const int32_t d = static_cast<int32_t>(timestamp - scaling->externalBase);
    scaling->internalBase += static_cast<uint32_t>(Scale(mode, d));
    scaling->externalBase = timestamp;
    return scaling->internalBase;
}

// Applies the same mapping without moving the bases, so it can be called for any timestamp without
// affecting later packets.
uint32_t JbIntake_ToInternalTimestamp(const JbTimestampScaling& scaling, uint32_t external) {
    if (!scaling.active) return external;
    const int32_t d = static_cast<int32_t>(external - scaling.externalBase);
    return scaling.internalBase + static_cast<uint32_t>(Scale(scaling.mode, d));
}

uint32_t JbIntake_ToExternalTimestamp(const JbTimestampScaling& scaling, uint32_t internal) {
    if (!scaling.active) return internal;
    // Applies the inverse ratio to the distance from the internal base: in mode 2, 320 internal
    // units become 480 external ones. The shifts round down, also for negative distances.
    const int32_t b = static_cast<int32_t>(internal - scaling.internalBase);
    switch (scaling.mode) {
        case 1: return scaling.externalBase + static_cast<uint32_t>(b >> 1);
        case 2: return scaling.externalBase + static_cast<uint32_t>(static_cast<int32_t>((3 * static_cast<int64_t>(b)) >> 1));
        case 3: return scaling.externalBase + static_cast<uint32_t>(static_cast<int32_t>((3 * static_cast<int64_t>(b)) >> 2));
        default: return scaling.externalBase + static_cast<uint32_t>(b);
    }
}

}  // namespace simpleWren
