// The jitter buffer's interface: sizing, codec-table rules, error names and
// texts, and packet intake through JitterBuffer_InsertRtp (new streams, late
// packets, redundancy, comfort noise, telephone events, cutting, bad input).
#include "audio/jitter/jitter_buffer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/jitter/jitter_buffer_instance.h"

namespace simpleWren {
namespace {

// Drives the jitter buffer through its C-style interface and then checks the outcome in the return
// codes, the stored error code and the live control state. The fixture sizes and attaches two
// blocks of caller-owned memory, initialises the instance and applies the playout settings; that
// order matters because each step works on what the one before set up. Tests then register codecs,
// feed hand-built RTP packets and compare packet counts, timestamps and flags. State carries over
// from step to step within a test, so inserting or reordering a call shifts the numbers expected
// further down.
struct Jb {
    explicit Jb(int rate = 8000) {
        int size = 0;
        EXPECT_EQ(JitterBuffer_GetMemorySize(&size), 0);
        // Storage is counted in 64-bit words so that it is aligned to 8 bytes, and rounded up so
        // that it never falls short: 20 bytes would give 27 / 8 = 3 words, or 24 bytes.
        memory.assign(static_cast<size_t>(size + 7) / 8, 0);
        EXPECT_EQ(JitterBuffer_AssignMemory(&jb, memory.data()), 0);
        static constexpr int kIds[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
        int slots = 0, bytes = 0;
        // Sized for eleven codec ids at once, so tests can register different codecs without
        // sizing again. The expected totals work out to 415200 / 600 = 692 bytes per slot; a
        // change to the slot layout or the sizing rules shows up here first.
        EXPECT_EQ(JitterBuffer_GetPacketBufferSize(jb, kIds, 11, 4, &slots, &bytes), 0);
        EXPECT_EQ(slots, 600);
        EXPECT_EQ(bytes, 415200);
        packets.assign(static_cast<size_t>(bytes + 7) / 8, 0);
        EXPECT_EQ(JitterBuffer_AssignPacketBuffer(jb, slots, packets.data(), bytes), 0);
        EXPECT_EQ(JitterBuffer_Init(jb, rate, 0), 0);
        EXPECT_EQ(JitterBuffer_SetPlayoutMode(jb, 0, slots), 0);
        EXPECT_EQ(JitterBuffer_SetMinimumDelay(jb, 100), 0);
        EXPECT_EQ(JitterBuffer_SetBackgroundNoiseMode(jb, 2), 0);
    }
    // Hands back the raw result instead of checking it, because several tests expect a
    // registration to be refused.
    int Add(int id, int pt, int rate = 8000) {
        JbCodecDefinition def{};
        def.codecId = static_cast<int16_t>(id);
        def.payloadType = static_cast<int16_t>(pt);
        def.sampleRate = rate;
        return JitterBuffer_AddCodec(jb, &def);
    }
    // Builds a complete RTP packet and inserts it, returning the raw result. The payload type
    // fills the whole second byte, so a value of 128 or more would set the marker bit.
    int Rtp(int pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload, uint32_t ssrc = 0x1234,
            uint32_t arrival = 0) {
        // A fixed 12-byte header: 0x80 is version 2 with no padding, extension or contributing
        // sources. Multi-byte fields go out most significant byte first, so sequence number 500
        // becomes 0x01, 0xF4.
        std::vector<uint8_t> p = {0x80,
                                  static_cast<uint8_t>(pt),
                                  static_cast<uint8_t>(seq >> 8),
                                  static_cast<uint8_t>(seq),
                                  static_cast<uint8_t>(ts >> 24),
                                  static_cast<uint8_t>(ts >> 16),
                                  static_cast<uint8_t>(ts >> 8),
                                  static_cast<uint8_t>(ts),
                                  static_cast<uint8_t>(ssrc >> 24),
                                  static_cast<uint8_t>(ssrc >> 16),
                                  static_cast<uint8_t>(ssrc >> 8),
                                  static_cast<uint8_t>(ssrc)};
        p.insert(p.end(), payload.begin(), payload.end());
        return JitterBuffer_InsertRtp(jb, p.data(), static_cast<int>(p.size()), arrival);
    }
    // Gives direct access to the live state, for facts the tests need beyond what the interface
    // reports.
    JbControlState& control() { return jb->control; }
    // These vectors own the storage that the instance works in, so they must not be resized after
    // construction, and a copied fixture would still point at the first one's memory. No teardown
    // call is made; freeing the vectors is the whole cleanup.
    std::vector<uint64_t> memory, packets;
    JitterBufferInstance* jb = nullptr;
};

// The buffer has at least one zeroed byte even for a size of 0, so building the string from it
// finds a terminator when nothing was written.
std::string Name(int code, int size = 64) {
    std::vector<char> buffer(static_cast<size_t>(std::max(size, 1)));
    JitterBuffer_GetErrorName(code, buffer.data(), size);
    return buffer.data();
}

TEST(JitterBuffer, ErrorNamesAndTexts) {
    struct Case {
        int code;
        const char* name;
        int result;
    };
    // Codes are accepted with either sign, as -5007 and 4005 show. A code with no name, such as
    // 1000 or 0, still fills in a text but returns -1, so callers can print the buffer in both
    // cases.
    const Case cases[] = {
        {-5007, "CODEC_DB_PAYLOAD_TAKEN", 0}, {4005, "PBUFFER_INSERT_ERROR1", 0}, {1000, "UNKNOWN_ERROR", -1},
        {1, "OTHER_ERROR", 0},                 {6500, "iSAC ERROR", 0},            {7002, "RED_SPLIT_ERROR", 0},
        {-1005, "CORRUPT_INSTANCE", 0},        {5003, "CODEC_DB_NOT_EXIST", 0},    {0, "UNKNOWN_ERROR", -1},
    };
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_EQ(JitterBuffer_GetErrorName(c.code, buffer, sizeof buffer), c.result) << c.code;
        EXPECT_STREQ(buffer, c.name) << c.code;
    }
    // Names are cut to fit: a size of 6 leaves five characters and the terminator. The version
    // text below behaves differently and is refused when it does not fit whole.
    EXPECT_EQ(Name(-5007, 6), "CODEC");
    char b[8];
    EXPECT_EQ(JitterBuffer_GetErrorName(1, nullptr, 8), -1);
    EXPECT_EQ(JitterBuffer_GetErrorName(1, b, 0), -1);
    char version[6];
    ASSERT_EQ(JitterBuffer_GetVersion(version, 6), 0);
    EXPECT_STREQ(version, "3.3.0");
    // The text needs 5 characters plus a terminator, so 5 bytes are too few. The buffer still
    // holds the text from the successful call, which means the empty result below must have been
    // written by the failing one.
    EXPECT_EQ(JitterBuffer_GetVersion(version, 5), -1);
    EXPECT_STREQ(version, "");
}

TEST(JitterBuffer, CopyTextFitsOrLeavesAnEmptyText) {
    struct Case {
        const char* text;
        int length;
        int size;
        int result;
        const char* copied;
    };
    // The length excludes the terminator, so a copy needs a size of at least length + 1: 5
    // characters fit in 6 bytes and fail in 5. A length shorter than the text copies just that
    // prefix. A null text or a negative length fails and leaves an empty string.
    const Case cases[] = {
        {"3.3.0", 5, 6, 0, "3.3.0"}, {"3.3.0", 5, 5, -1, ""}, {"abc", 2, 3, 0, "ab"},
        {"", 0, 1, 0, ""},           {nullptr, 3, 8, -1, ""}, {"abc", -1, 8, -1, ""},
    };
    for (const Case& c : cases) {
        char buffer[8];
        // Filling with a non-zero byte proves that the terminator comes from the call and was not
        // there beforehand.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(JitterBuffer_CopyText(c.text, c.length, buffer, c.size), c.result) << c.size;
        EXPECT_STREQ(buffer, c.copied) << c.size;
    }
    char b[4];
    // With no destination, or one of size 0, there is no room even for a terminator, so the return
    // code is the sole result.
    EXPECT_EQ(JitterBuffer_CopyText("a", 1, nullptr, 4), -1);
    EXPECT_EQ(JitterBuffer_CopyText("a", 1, b, 0), -1);
}

// The read-backs of the engine's settings, the warm-up flag of streaming
// playout and the refusal of the playout timestamp while it lasts.
TEST(JitterBuffer, ReadBacksAndStreamingWarmUp) {
    Jb j;
    // The values 2 and 100 are the ones the fixture's constructor set.
    EXPECT_EQ(JitterBuffer_GetBackgroundNoiseMode(j.jb), 2);
    EXPECT_EQ(JitterBuffer_GetMinimumDelay(j.jb), 100);
    EXPECT_EQ(JitterBuffer_IsWarmingUp(j.jb), 1);
    // The preferred delay may not fall below the configured minimum of 100.
    EXPECT_GE(JitterBuffer_GetPreferredDelay(j.jb), 100);
    EXPECT_GE(JitterBuffer_GetCurrentDelay(j.jb), 0);
    uint32_t ts = 7;
    // In mode 0 the timestamp is available although the buffer is still warming up; the refusal
    // below comes with the switch to mode 3.
    EXPECT_EQ(JitterBuffer_GetPlayoutTimestamp(j.jb, &ts), 0);
    ASSERT_EQ(JitterBuffer_SetPlayoutMode(j.jb, 3, 600), 0);
    // Set to a non-zero value again, so that the 0 checked below shows the failing call clears its
    // output.
    ts = 7;
    EXPECT_EQ(JitterBuffer_GetPlayoutTimestamp(j.jb, &ts), -1);
    EXPECT_EQ(ts, 0u);
    // The four readers share one signature, which the deduced pointer type relies on; a reader
    // with other parameters would not compile in this list.
    for (auto* read : {&JitterBuffer_GetBackgroundNoiseMode, &JitterBuffer_IsWarmingUp, &JitterBuffer_GetPreferredDelay,
                       &JitterBuffer_GetCurrentDelay})
        EXPECT_EQ(read(nullptr), -1);
    EXPECT_EQ(JitterBuffer_GetPlayoutTimestamp(nullptr, &ts), -1);
}

TEST(JitterBuffer, ScalingModeFollowsTheCodecOfAPayloadType) {
    Jb j;
    ASSERT_EQ(j.Add(10, 9), 0);   // RTP clock at half the sample rate
    ASSERT_EQ(j.Add(13, 13), 0);  // comfort noise keeps the mode
    ASSERT_EQ(j.Add(6, 11), 0);
    struct Step {
        int payloadType;
        int result;
        int16_t mode;
    } const steps[] = {{9, 0, 1}, {13, 0, 1}, {11, 0, 0}, {13, 0, 0}, {9, 0, 1}, {77, -kJbCodecDbNotExist, 1}};
    // The steps depend on their order. Payload type 13 appears twice and reports mode 1 after 9
    // but mode 0 after 11, which shows that comfort noise leaves the mode alone. The unregistered
    // type 77 returns the negated error code and also keeps the mode.
    for (const Step& s : steps) {
        EXPECT_EQ(JbIntake_SetScalingFor(&j.control(), s.payloadType), s.result) << s.payloadType;
        EXPECT_EQ(j.control().scaling.mode, s.mode) << s.payloadType;
    }
    EXPECT_EQ(JbIntake_SetScalingFor(nullptr, 9), -1);
}

TEST(JitterBuffer, ControlResetReturnsTheFreshState) {
    // The rates of 16000 and 32000, the stored packet and playout mode 3 all differ from the
    // values expected after the reset, so a field that the reset missed would be noticed.
    Jb j(16000);
    ASSERT_EQ(j.Add(34, 112, 32000), 0);
    ASSERT_EQ(j.Rtp(112, 1, 640, std::vector<uint8_t>(40, 1)), 0);
    ASSERT_EQ(JitterBuffer_SetPlayoutMode(j.jb, 3, 600), 0);
    JbControl_Reset(&j.control());
    const JbControlState& c = j.control();
    EXPECT_EQ(c.currentCodec, -1);
    EXPECT_EQ(c.currentPayloadType, -1);
    EXPECT_EQ(c.resetFlag, 1);
    // 80 samples are 10 ms at the default rate of 8000 Hz.
    EXPECT_EQ(c.samplesPerBlock, 80);
    EXPECT_EQ(c.sampleRate, 8000);
    EXPECT_EQ(c.playoutMode, 0);
    EXPECT_EQ(c.codecs.count, 0);
    EXPECT_EQ(JbPacketBuffer_GetSamples(&c.packetBuffer), 0);
    EXPECT_EQ(c.packetBuffer.slotCount, 600) << "the layout is kept";
    EXPECT_EQ(c.delay.leadMin, 0xFFFFFFFFu);
}

TEST(JitterBuffer, SettingsRefuseValuesOutOfRange) {
    Jb j;
    EXPECT_EQ(JitterBuffer_SetMinimumDelay(j.jb, 5000), 0);
    // The upper limit of 5000 is inclusive. The refused 5001 leaves the earlier value in place, as
    // the read-back two checks later confirms.
    EXPECT_EQ(JitterBuffer_SetMinimumDelay(j.jb, 5001), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbFaultyDelayValue);
    EXPECT_EQ(JitterBuffer_GetMinimumDelay(j.jb), 5000);
    EXPECT_EQ(JitterBuffer_SetPlayoutMode(j.jb, 4, 10), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbFaultyPlayoutMode);
    EXPECT_EQ(JitterBuffer_Init(j.jb, 44100, 0), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbUnsupportedFs);
    int slots = 0, bytes = 0;
    const int unknown[] = {37};
    EXPECT_EQ(JitterBuffer_GetPacketBufferSize(j.jb, unknown, 1, 0, &slots, &bytes), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbUnknownCodec);
    // A known codec id is used here so that the network type is the one bad argument and the error
    // code can be tied to it.
    const int known[] = {6};
    EXPECT_EQ(JitterBuffer_GetPacketBufferSize(j.jb, known, 1, 6, &slots, &bytes), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbFaultyNetworkType);
    EXPECT_EQ(JitterBuffer_GetErrorCode(nullptr), -1);
    EXPECT_EQ(JitterBuffer_SetMinimumDelay(nullptr, 10), -1);
}

TEST(JitterBuffer, CodecTableRules) {
    Jb j;
    ASSERT_EQ(j.Add(36, 113, 48000), 0);
    // A payload type belongs to one codec at a time, so a second id asking for 113 is refused.
    EXPECT_EQ(j.Add(35, 113, 48000), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbPayloadTaken);
    ASSERT_EQ(j.Add(6, 96), 0);
    ASSERT_EQ(j.Add(7, 97, 16000), 0);
    // The same id with a new payload type replaces its entry, at the end.
    ASSERT_EQ(j.Add(36, 114, 48000), 0);
    int count = 0, capacity = 0, id = 0;
    ASSERT_EQ(JitterBuffer_GetCodecCount(j.jb, &count, &capacity), 0);
    // Three entries remain because re-adding id 36 removed its old entry before appending the new
    // one. The order is now 6, 7, 36.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(capacity, 47);
    ASSERT_EQ(JitterBuffer_GetCodecIdAt(j.jb, 2, &id), 0);
    EXPECT_EQ(id, 36);
    ASSERT_EQ(JitterBuffer_GetCodecIdAt(j.jb, 0, &id), 0);
    EXPECT_EQ(id, 6);
    // The two lookups report a missing payload type differently: the id lookup returns a negated
    // error code, while the rate lookup further down returns 0.
    EXPECT_EQ(JbCodecs_IdOfPayloadType(j.control().codecs, 113), -kJbCodecDbNotExist);
    EXPECT_EQ(JbCodecs_IdOfPayloadType(j.control().codecs, 114), 36);
    // Index 3 equals the count and is therefore already past the end.
    EXPECT_EQ(JitterBuffer_GetCodecIdAt(j.jb, 3, &id), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbNotExist);
    EXPECT_EQ(JitterBuffer_GetCodecIdAt(j.jb, -1, &id), -1);

    // Comfort noise per rate: 16 kHz after 8 kHz only records its payload type.
    ASSERT_EQ(j.Add(13, 13, 8000), 0);
    // The count goes from 3 to 4 for the two registrations together. Both payload types resolve to
    // id 13, and each keeps its own rate.
    ASSERT_EQ(j.Add(13, 98, 16000), 0);
    ASSERT_EQ(JitterBuffer_GetCodecCount(j.jb, &count, &capacity), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(JbCodecs_IdOfPayloadType(j.control().codecs, 13), 13);
    EXPECT_EQ(JbCodecs_IdOfPayloadType(j.control().codecs, 98), 13);
    EXPECT_EQ(JbCodecs_RateOfPayloadType(j.control().codecs, 98), 16000);
    EXPECT_EQ(JbCodecs_RateOfPayloadType(j.control().codecs, 97), 16000);
    EXPECT_EQ(JbCodecs_RateOfPayloadType(j.control().codecs, 55), 0);
    EXPECT_EQ(j.Add(8, 98, 32000), -1);  // a comfort-noise payload type is taken too
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbPayloadTaken);

    struct Bad {
        int id, rate, code;
    };
    // Ids 0 and 37 lie outside the range of ids, while 16 and 31 lie inside it and are still
    // unsupported. The last case pairs a supported id with an unsupported rate.
    for (const Bad b : {Bad{0, 8000, kJbCodecDbUnsupportedCodec}, Bad{37, 8000, kJbCodecDbUnsupportedCodec},
                        Bad{16, 8000, kJbCodecDbUnsupportedCodec}, Bad{31, 8000, kJbCodecDbUnsupportedCodec},
                        Bad{6, 44100, kJbCodecDbUnsupportedFs}}) {
        // Payload type 120 is free, so the refusal cannot come from a payload type conflict.
        EXPECT_EQ(j.Add(b.id, 120, b.rate), -1);
        EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), b.code) << b.id;
    }
    // Removing.
    EXPECT_EQ(JitterBuffer_RemoveCodec(j.jb, 40), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbUnsupportedCodec);
    // Id 9 is supported but was not registered, which gives a different code from the unsupported
    // id 40.
    EXPECT_EQ(JitterBuffer_RemoveCodec(j.jb, 9), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbNotExist);
    // One removal clears the payload types of both comfort-noise rates.
    ASSERT_EQ(JitterBuffer_RemoveCodec(j.jb, 13), 0);
    EXPECT_FALSE(JbCodecs_IsComfortNoise(j.control().codecs, 13));
    EXPECT_FALSE(JbCodecs_IsComfortNoise(j.control().codecs, 98));
    ASSERT_EQ(JitterBuffer_RemoveCodec(j.jb, 6), 0);
    // Entries after the removed one move down, so id 7 is now at index 0; indexes must not be kept
    // across a removal.
    ASSERT_EQ(JitterBuffer_GetCodecIdAt(j.jb, 0, &id), 0);
    EXPECT_EQ(id, 7);
    ASSERT_EQ(JitterBuffer_ResetCodecs(j.jb), 0);
    ASSERT_EQ(JitterBuffer_GetCodecCount(j.jb, &count, &capacity), 0);
    EXPECT_EQ(count, 0);
}

TEST(JitterBuffer, IntakeStoresCutsAndDropsAsItShould) {
    Jb j;
    ASSERT_EQ(j.Add(6, 96), 0);
    ASSERT_EQ(j.Add(13, 13), 0);
    // 320 bytes are 160 samples of 16-bit PCM, or 20 ms at 8 kHz, which is why the timestamps here
    // move in steps of 160.
    std::vector<uint8_t> pcm(320, 7);
    ASSERT_EQ(j.Rtp(96, 10, 16000, pcm), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 1);
    // The first packet decides the current codec and timestamp; later packets are judged against
    // that timestamp.
    EXPECT_EQ(j.control().firstPacket, 1);
    EXPECT_EQ(j.control().currentCodec, 6);
    EXPECT_EQ(j.control().currentTimestamp, 16000u);
    // 700 bytes of 16-bit PCM are cut into two entries of 350 bytes, 175 samples apart.
    std::vector<uint8_t> long_(700, 9);
    ASSERT_EQ(j.Rtp(96, 11, 16160, long_), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 3);
    // A packet behind the current timestamp is dropped and counted.
    ASSERT_EQ(j.Rtp(96, 9, 15840, pcm), 0);
    // The late packet returns 0, so dropping it is not reported as an error; the discard counter
    // is the trace it leaves.
    EXPECT_EQ(j.control().packetBuffer.packets, 3);
    EXPECT_EQ(j.control().packetBuffer.discardedLate, 1u);
    // An unregistered payload type.
    EXPECT_EQ(j.Rtp(55, 12, 16500, pcm), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbCodecDbNotExist);
    // Comfort noise is stored whole and marks the estimator.
    ASSERT_EQ(j.Rtp(13, 13, 16600, {40, 127}), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 4);
    EXPECT_EQ(j.control().estimator.lastPacketMark, 1);
    // A new stream identifier flushes and starts over.
    ASSERT_EQ(j.Rtp(96, 500, 90000, pcm, 0x9999), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 1);
    // The four stored packets are flushed before the new one goes in, which leaves one packet and
    // a count of 4. Without the flush, timestamps of two unrelated streams would mix.
    EXPECT_EQ(j.control().packetBuffer.flushedPackets, 4u);
    EXPECT_EQ(j.control().currentTimestamp, 90000u);
    JbRtcpReport report{};
    ASSERT_EQ(JitterBuffer_PeekRtcpStatistics(j.jb, &report), 0);
    // The statistics also start over: the highest sequence number is the new stream's 500, with no
    // wrap count in its upper bits.
    EXPECT_EQ(report.extendedHighest, 500u);
    ASSERT_EQ(JitterBuffer_Flush(j.jb), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 0);
    EXPECT_EQ(j.control().resetFlag, 1);
}

TEST(JitterBuffer, RedundancyKeepsOnlyWhatTheRulesAllow) {
    Jb j;
    ASSERT_EQ(j.Add(6, 96), 0);
    ASSERT_EQ(j.Add(7, 97, 16000), 0);
    ASSERT_EQ(j.Add(13, 13), 0);
    ASSERT_EQ(j.Add(11, 127), 0);
    // The first four bytes describe the redundant block. The offset is (0x02 << 6) | (0x80 >> 2) =
    // 128 + 32 = 160 and the length is ((0x80 & 3) << 8) | 20 = 20. The fifth byte, 96 without the
    // top bit, ends the headers, and the primary block takes the remaining 40 bytes.
    std::vector<uint8_t> redundantSame = {0x80 | 96, 0x02, 0x80 | 0x00, 20, 96};  // 20 bytes, offset 160
    redundantSame.insert(redundantSame.end(), 20, 1);
    redundantSame.insert(redundantSame.end(), 40, 2);
    ASSERT_EQ(j.Rtp(127, 20, 8000, redundantSame), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 2);
    // Counts stored packets by redundancy level, where 0 is the primary block and 1 the redundant
    // one. The array has room for just these two levels.
    int levels[2] = {0, 0};
    for (int s = 0; s < j.control().packetBuffer.slotCount; ++s)
        if (j.control().packetBuffer.payloadTypes[s] == 96) ++levels[j.control().packetBuffer.redundancy[s]];
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 1);

    // A redundant block of another speech codec is not kept.
    std::vector<uint8_t> redundantOther = {0x80 | 97, 0x02, 0x80, 20, 96};
    redundantOther.insert(redundantOther.end(), 20, 1);
    redundantOther.insert(redundantOther.end(), 40, 2);
    ASSERT_EQ(j.Rtp(127, 21, 8160, redundantOther), 0);
    // The count rises from 2 to 3: the primary block is stored, and the block of payload type 97
    // is left out without failing the packet.
    EXPECT_EQ(j.control().packetBuffer.packets, 3);
    // One of comfort noise is.
    std::vector<uint8_t> redundantCn = {0x80 | 13, 0x02, 0x80, 2, 96, 40, 127};
    redundantCn.insert(redundantCn.end(), 40, 2);
    ASSERT_EQ(j.Rtp(127, 22, 8320, redundantCn), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 5);
    // A block longer than the payload fails cleanly.
    const std::vector<uint8_t> cut = {0x80 | 96, 0x02, 0x83, 0xFF, 96, 1, 2, 3};
    EXPECT_EQ(j.Rtp(127, 23, 8480, cut), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbRedSplitError);
}

TEST(JitterBuffer, TelephoneEventsQueueOnlyWhenEnabled) {
    Jb j;
    ASSERT_EQ(j.Add(6, 96), 0);
    ASSERT_EQ(j.Add(12, 101), 0);
    const std::vector<uint8_t> five = {5, 10, 0, 160};
    // With playout of events switched off, the packet is accepted but nothing is queued.
    ASSERT_EQ(j.Rtp(101, 1, 8000, five), 0);
    EXPECT_EQ(j.control().dtmf.count, 0);
    ASSERT_EQ(JitterBuffer_SetTelephoneEventPlayout(j.jb, 1), 0);
    ASSERT_EQ(j.Rtp(101, 2, 8000, five), 0);
    EXPECT_EQ(j.control().dtmf.count, 1);
    EXPECT_EQ(j.control().dtmf.events[0].event, 5);
    // An event payload takes four bytes; three are refused with an error instead of being read
    // short.
    EXPECT_EQ(j.Rtp(101, 3, 8000, {5, 10, 0}), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbDtmfInsertError);
    const std::vector<uint8_t> sixteen = {16, 10, 0, 160};
    // Event 16 lies just past the sixteen tone events 0 to 15. It is ignored without an error, so
    // the queue keeps its one entry.
    ASSERT_EQ(j.Rtp(101, 4, 8000, sixteen), 0);
    EXPECT_EQ(j.control().dtmf.count, 1);
}

TEST(JitterBuffer, BadInputFailsWithCleanCodes) {
    Jb j;
    ASSERT_EQ(j.Add(6, 96), 0);
    // One byte less than the fixed 12-byte RTP header. The version bits are valid, so the length
    // is what fails.
    const uint8_t shortPacket[11] = {0x80};
    EXPECT_EQ(JitterBuffer_InsertRtp(j.jb, shortPacket, 11, 0), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbRtpTooShortPacket);
    // The top two bits of 0x40 give version 1, and the 13 bytes are enough for the header, so the
    // version check is the one reached.
    std::vector<uint8_t> v1 = {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5};
    EXPECT_EQ(JitterBuffer_InsertRtp(j.jb, v1.data(), static_cast<int>(v1.size()), 0), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), kJbRtpCorruptPacket);
    EXPECT_EQ(JitterBuffer_InsertRtp(nullptr, v1.data(), 13, 0), -1);
    const uint8_t payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(JitterBuffer_InsertPacket(j.jb, 96, 1, 0, 0, payload, 0, 0, nullptr), -1);
    // The stated length of 16000 is far more than the 4-byte array holds, so the call must refuse
    // it before it reads the payload. The call above does the same for a length of 0.
    EXPECT_EQ(JitterBuffer_InsertPacket(j.jb, 96, 1, 0, 0, payload, 16000, 0, nullptr), -1);
    // A corrupt instance is refused without touching it.
    JitterBufferInstance* self = j.jb->self;
    j.jb->self = nullptr;
    EXPECT_EQ(JitterBuffer_InsertRtp(j.jb, v1.data(), static_cast<int>(v1.size()), 0), -1);
    // The code comes back negated, unlike the positive codes read from an intact instance.
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), -kJbCorruptInstance);
    EXPECT_EQ(JitterBuffer_SetBackgroundNoiseMode(j.jb, 1), -1);
    // Puts the pointer back so that the instance is intact again when the test ends.
    j.jb->self = self;
}

TEST(JitterBuffer, MasterSlaveRolesCannotSwitch) {
    Jb j;
    EXPECT_EQ(JitterBuffer_GetMasterSlaveInfoSize(), 24);
    // Room for 480 samples, which is 10 ms at 48 kHz; at the fixture's 8 kHz a call delivers 80.
    std::vector<int16_t> out(480);
    int count = 0;
    // The master/slave call needs a record, and a null one fails with its own code.
    EXPECT_EQ(JitterBuffer_GetAudioMasterSlave(j.jb, out.data(), &count, nullptr, 1), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), -1000);
    uint8_t record[24] = {};
    // The first successful call fixes the role at 1. The request for role 0 is then refused and
    // leaves the role as it was, so the next call with role 1 works again.
    ASSERT_EQ(JitterBuffer_GetAudioMasterSlave(j.jb, out.data(), &count, record, 1), 0);
    EXPECT_EQ(count, 80);
    EXPECT_EQ(JitterBuffer_GetAudioMasterSlave(j.jb, out.data(), &count, record, 0), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), -kJbIllegalMasterSlaveSwitch);
    EXPECT_EQ(j.jb->role, 1);
    ASSERT_EQ(JitterBuffer_GetAudioMasterSlave(j.jb, out.data(), &count, record, 1), 0);
    // Without decoding: background noise only, flagged as such.
    ASSERT_EQ(JitterBuffer_GetAudioNoDecode(j.jb, out.data(), &count, nullptr), 0);
    EXPECT_EQ(count, 80);
    EXPECT_EQ(JitterBuffer_GetOutputType(j.jb), 3);
    // A corrupt output half is refused.
    j.jb->owner = nullptr;
    EXPECT_EQ(JitterBuffer_GetAudio(j.jb, out.data(), &count), -1);
    EXPECT_EQ(JitterBuffer_GetErrorCode(j.jb), -kJbCorruptInstance);
    j.jb->owner = j.jb;
}

TEST(JitterBuffer, InsertPacketSplitsMultiFrameOpusWithARepacketizer) {
    Jb j(48000);
    ASSERT_EQ(j.Add(36, 113, 48000), 0);
    // Four 20-ms CELT frames joined into one 80-ms packet.
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    // The custom deleter frees the repacketizer even when an assertion returns early from the
    // test.
    std::unique_ptr<OpusRepacketizer, void (*)(OpusRepacketizer*)> rp(opus_repacketizer_create(),
                                                                      &opus_repacketizer_destroy);
    opus_repacketizer_init(rp.get());
    // The repacketizer keeps pointers to the packets it is given and does not copy them, so these
    // vectors must stay alive and unchanged until the joined packet has been written.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int16_t> pcm(960, 0);
    for (int i = 0; i < 4; ++i) {
        // A sawtooth between -1000 and 999, shifted by 11 for each frame, so the encoder gets a
        // real signal that differs from frame to frame.
        for (int n = 0; n < 960; ++n) pcm[n] = static_cast<int16_t>((n * 37 + i * 11) % 2000 - 1000);
        uint8_t out[1500];
        const int len = opus_encode(enc, pcm.data(), 960, out, sizeof out);
        ASSERT_GT(len, 0);
        frames.emplace_back(out, out + len);
    }
    opus_encoder_destroy(enc);
    // Joining works just for packets with the same mode, bandwidth and frame size, and the check
    // on each call confirms that these four match.
    for (auto& f : frames) ASSERT_EQ(opus_repacketizer_cat(rp.get(), f.data(), static_cast<int>(f.size())), OPUS_OK);
    uint8_t whole[1500];
    const int length = opus_repacketizer_out(rp.get(), whole, sizeof whole);
    ASSERT_GT(length, 0);
    std::unique_ptr<OpusRepacketizer, void (*)(OpusRepacketizer*)> splitter(opus_repacketizer_create(),
                                                                            &opus_repacketizer_destroy);
    ASSERT_EQ(JitterBuffer_InsertPacket(j.jb, 113, 7, 96000, 5, whole, length, 0, splitter.get()), 0);
    EXPECT_EQ(j.control().packetBuffer.packets, 4);
    // The splitter is lent for the duration of the call. If the instance kept the pointer, it
    // would dangle once the test destroys the splitter.
    EXPECT_EQ(j.control().packetBuffer.repacketizer, nullptr);
    // Through InsertRtp (no repacketizer) the same packet stays whole.
    Jb k(48000);
    ASSERT_EQ(k.Add(36, 113, 48000), 0);
    ASSERT_EQ(k.Rtp(113, 7, 96000, std::vector<uint8_t>(whole, whole + length)), 0);
    EXPECT_EQ(k.control().packetBuffer.packets, 1);
}

#ifndef NDEBUG
// The buffer has no lock: a debug build stops when a thread enters an
// instance that another thread is inside.
TEST(JitterBufferDeathTest, ASecondThreadInsideStopsTheProgram) {
    Jb b;
    std::vector<int16_t> out(480);
    int count = 0;
    EXPECT_EQ(JitterBuffer_GetAudio(b.jb, out.data(), &count), 0);
    // An owner value of 0 means that no thread is inside. A normal call has to restore it, or the
    // next call from another thread would stop the program.
    EXPECT_EQ(b.jb->enteredBy, 0u);  // left again
    b.jb->enteredBy = 1;  // thread 1 (init) is not this test's thread
    // The call runs in a child process, so the crash leaves this process and its marker of 1
    // untouched for the second check.
    EXPECT_DEATH(JitterBuffer_GetAudio(b.jb, out.data(), &count), "entered by thread [0-9]+ while thread 1 is inside");
    // No codec is registered here, so the thread check must come before the payload type lookup,
    // which would otherwise return an error.
    EXPECT_DEATH(b.Rtp(96, 1, 160, {1, 2, 3}), "while thread 1 is inside");
    b.jb->enteredBy = 0;
}
#endif

}  // namespace
}  // namespace simpleWren
