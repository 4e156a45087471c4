// Packet intake of one parsed packet: new streams, RFC 2198 redundancy,
// telephone events, comfort noise, codec switches, time-stamp scaling, late
// packets, cutting into the packet buffer and the delay estimator's update.
#include <algorithm>

#include "audio/jitter/jb_errors.h"
#include "audio/jitter/jitter_buffer_instance.h"

namespace simpleWren {
namespace {

// Notes how many milliseconds ahead of playout the packet came. The unsigned difference turns a
// late time stamp into a huge number, so the 0x0FFFFFFF limit drops late packets as well as absurd
// leads; the rate check keeps the division by sampleRate / 1000 from dividing by zero.
void AddArrivalLead(JbControlState& c, uint32_t timestamp) {
    const uint32_t lead = timestamp - c.currentTimestamp;
    if (lead >= 0x0FFFFFFFu || c.sampleRate < 1000) return;
    const uint32_t ms = lead / static_cast<uint32_t>(c.sampleRate / 1000);
    JbDelayStats& d = c.delay;
    d.leadMin = std::min(d.leadMin, ms);
    d.leadMax = std::max(d.leadMax, ms);
    // Running mean with a count capped at 65534.
    if (d.leadCount < 65534) ++d.leadCount;
    // Signed 64-bit arithmetic lets the mean fall as well as rise. With a mean of 20, a count that
    // has just become 5 and a lead of 40 ms, it moves by 20 / 5 to 24. Once the count is capped, a
    // packet keeps a weight of 1/65534.
    d.leadMean = static_cast<uint16_t>(d.leadMean + (static_cast<int64_t>(ms) - d.leadMean) / d.leadCount);
}

}  // namespace

int JbIntake_SetScalingFor(JbControlState* control, int payloadType) {
    if (control == nullptr) return -1;
    const int id = JbCodecs_IdOfPayloadType(control->codecs, payloadType);
    if (id < 0) return id;
    control->scaling.mode = JbIntake_ScalingModeFor(id, control->scaling.mode);
    return 0;
}

// Returns 0 or the negative code of the first step that fails; what earlier steps changed, such as
// the statistics or a first payload already inserted, stays changed.
int JbIntake_Receive(JitterBufferInstance* instance, const JbPacket& packet, uint32_t arrival) {
    JbControlState& c = instance->control;
    JbDelayEstimator& est = c.estimator;
    JbPacketBuffer& buffer = c.packetBuffer;

    // 1. A new stream starts over.
    if (packet.ssrc != c.ssrc || c.resetFlag) {
        JbStats_ResetRtcp(&c.rtcp, packet.sequence);
        c.resetFlag = 0;
        JbPacketBuffer_Flush(&buffer);
        c.ssrc = packet.ssrc;
        c.currentPayloadType = static_cast<int16_t>(packet.payloadType);
        // The late check in step 9 measures against this, so it must move to the new stream's time
        // line before any payload is looked at.
        c.currentTimestamp = packet.timestamp;
        c.firstPacket = 1;
        c.scaling = JbTimestampScaling{};
        c.masterSlaveMode = 0;
    }
    // 2. Receive statistics.
    JbStats_UpdateRtcp(&c.rtcp, packet.sequence, packet.timestamp, arrival);

    // 3. Redundancy.
    JbPacket payloads[2];
    payloads[0] = packet;
    payloads[0].redundancy = 0;
    payloads[0].kind = kJbPacketOrdinary;
    int count = 1;
    // An unregistered codec yields a negative code here, which no 7-bit payload type equals, so
    // the packet is then not split.
    if (packet.payloadType == JbCodecs_PayloadTypeOf(c.codecs, kJbCodecRed)) {
        const int r = JbIntake_SplitRed(payloads, &count);
        if (r != 0) return r;
        if (count == 2) {
            const int eventPt = JbCodecs_PayloadTypeOf(c.codecs, kJbCodecTelephoneEvent);
            if (payloads[0].payloadType != payloads[1].payloadType && payloads[0].payloadType != eventPt &&
                payloads[1].payloadType != eventPt && !JbCodecs_IsComfortNoise(c.codecs, payloads[0].payloadType) &&
                !JbCodecs_IsComfortNoise(c.codecs, payloads[1].payloadType)) {
                count = 1;
            }
            payloads[0].redundancy = 0;
            payloads[1].redundancy = 1;
        }
    }

    const int primariesBefore = buffer.primaryPackets;
    int lastPrimaryDelta = 0;
    const uint32_t firstTimestampRaw = payloads[0].timestamp;
    uint32_t firstTimestamp = firstTimestampRaw;
    for (int i = 0; i < count; ++i) {
        JbPacket p = payloads[i];
        // 5. iLBC picks its frame size from the length.
        if (p.payloadType == JbCodecs_PayloadTypeOf(c.codecs, 3)) {
            const int r = JbIntake_GetSplitRule(&c.splitRule, 3, p.length);
            if (r != 0) return r;
        }
        // 6. Codec and time-stamp scaling.
        const int id = JbCodecs_IdOfPayloadType(c.codecs, p.payloadType);
        if (id < 0) return id;
        const int16_t mode = JbIntake_ScalingModeFor(id, c.scaling.mode);
        p.timestamp = JbIntake_ScaleTimestamp(&c.scaling, mode, p.timestamp);
        // The first payload's scaled time stamp decides lateness for both payloads, so an older
        // redundant copy is not dropped merely because its own time stamp lies behind playout.
        if (i == 0) firstTimestamp = p.timestamp;

        if (id == kJbCodecTelephoneEvent) {
            // 7. Telephone events go to their queue.
            if (c.telephoneEventPlayout) {
                const int r = JbDtmf_Insert(&c.dtmf, p.payload + (p.oddStart ? 1 : 0), p.length, p.timestamp);
                if (r != 0) return r;
            }
            if (!c.masterSlaveMode) est.lastPacketMark = 1;
            continue;
        }
        if (JbCodecs_IsComfortNoise(c.codecs, p.payloadType)) {
            // 8. Comfort noise: a rate change restarts the codec.
            const int rate = JbCodecs_RateOfPayloadType(c.codecs, p.payloadType);
            if (rate != c.sampleRate && rate > 8000) {
                JbPacketBuffer_Flush(&buffer);
                c.firstPacket = 1;
                // No codec id matches -1, so the next speech payload takes the codec-change branch
                // and gets its split rule anew.
                c.currentCodec = -1;
            }
            p.kind = kJbPacketOrdinary;
            int flushed = 0;
            if (JbPacketBuffer_Insert(&buffer, p, &flushed) != 0) return -kJbRecinCngError;
            est.lastPacketMark = 1;
            continue;
        }
        // 9. Speech.
        if (id != c.currentCodec) {
            c.currentPayloadType = static_cast<int16_t>(p.payloadType);
            c.currentCodec = static_cast<int16_t>(id);
            const int r = JbIntake_GetSplitRule(&c.splitRule, id, p.length);
            if (r != 0) return r;
            JbPacketBuffer_Flush(&buffer);
            c.firstPacket = 1;
        }
        if (!c.firstPacket) AddArrivalLead(c, p.timestamp);
        // The signed difference survives wrap-around: 0x00000050 against 0xFFFFFFF0 gives 96,
        // hence not late. A current time stamp of 0 switches the check off.
        if (static_cast<int32_t>(firstTimestamp - c.currentTimestamp) < 0 && c.currentTimestamp != 0) {
            ++buffer.discardedLate16;
            ++buffer.discardedLate;
        } else {
            const int before = buffer.primaryPackets;
            int flushed = 0;
            const int r = JbIntake_SplitAndInsert(p, &buffer, c.splitRule, &flushed);
            if (r != 0) return r;
            lastPrimaryDelta = buffer.primaryPackets - before;
            if (flushed) c.firstPacket = 1;
        }
        // Speech after an event or comfort noise turns the mark to -1, which makes step 11
        // resynchronise the estimator instead of measuring across the pause.
        if (est.lastPacketMark == 1) est.lastPacketMark = -1;
    }

    // 10. The first payload's codec may want to see the packet.
    const int firstId = JbCodecs_IdOfPayloadType(c.codecs, payloads[0].payloadType);
    JbCodecDefinition def;
    if (firstId > 0 && JbCodecs_Definition(c.codecs, firstId, &def) == 0 && def.bandwidthUpdate != nullptr) {
        def.bandwidthUpdate(def.decoder, payloads[0].payload + (payloads[0].oddStart ? 1 : 0), payloads[0].length,
                            payloads[0].sequence, firstTimestampRaw, arrival);
    }

    // 11. The delay estimator.
    const int streaming = c.playoutMode == 3;
    if (est.lastPacketMark == 0) {
        int length = buffer.packetLength;
        // Two payloads can add several primaries; 160 samples and a rise of 2 give 320. If a codec
        // change flushed the buffer in the loop, the overall difference may be negative (5 before,
        // 1 after), and the last payload's own rise is used instead.
        if (count == 2) length *= std::max(buffer.primaryPackets - primariesBefore, lastPrimaryDelta);
        if (length > 0 && length != est.packetLength) JbDelayEstimator_SetPacketLength(&est, length, c.sampleRate);
        if (!c.firstPacket)
            JbDelayEstimator_Update(&est, buffer.slotCount, payloads[0].sequence, firstTimestamp, c.sampleRate,
                                    streaming);
    } else if (est.lastPacketMark == -1) {
        // Only the reference point moves here and no interval is fed in, so the next speech packet
        // is measured against this one.
        est.lastSequence = payloads[0].sequence;
        est.lastTimestamp = firstTimestamp;
        est.arrivalCounter = 0;
        est.lastPacketMark = 0;
        if (!streaming && static_cast<int32_t>(firstTimestamp - c.currentTimestamp) >= 0) est.lateness = 0;
    }
    return 0;
}

}  // namespace simpleWren
