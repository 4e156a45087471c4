// The playout decision's cases at 8 kHz with 20-ms packets: optimal level F
// = 2 packets (512), so the threshold T is 640 and three quarters of F 384.
#include "audio/jitter/jb_decision.h"

#include <gtest/gtest.h>

namespace simpleWren {
namespace {

// Drives JbControl_Decide with hand-set levels, packet positions and modes, and checks the
// decision that comes back. The table test turns each row into a new estimator, state and input,
// so no row can influence the next. The second test does the opposite: it keeps one estimator and
// one state over thousands of calls, because the averaged level, the hold-off and the time-scale
// flag only show their behaviour from call to call. In both, the estimator must be initialised
// before its fields are set by hand.
struct Case {
    const char* what;
    // Buffer level in Q8 packets, the same unit as F: 512 is two packets, 600 about 2.3. It is
    // compared with 384, 640 and, during a hold-off, 4 * 640 = 2560, which is why the rows use
    // 2560 and 2559 as neighbours.
    int filtered;
    int holdOff = 0;
    int32_t offset = 0;  // available - played out
    bool noPacket = false;
    bool cn = false;
    int lastMode = kJbModeNormal;
    // The rows use 0 for the ordinary cases; 1 selects decoder concealment, 2 repetition and 3
    // streaming, and each changes the answer for otherwise equal input.
    int playoutMode = 0;
    // Expands already played for the current gap. At 80 samples a block, one expand covers 80 of a
    // 160-sample gap and two cover it all, which turns the answer from expand to merge.
    int expandCount = 0;
    bool event = false;
    bool withoutDecoding = false;
    int cnState = 0;
    // Buffered audio in 8-kHz samples, separate from the filtered level above. The 200-ms limit is
    // 1600 samples, so the row with 1601 lies just past it.
    int level8k = 320;
    int packetLength = 160;
    int expected = 0;
};

TEST(JbDecision, TheCasesOfTheDecisionTable) {
    // Rows are filled by position, so a new field belongs at the end of Case, or every row has to
    // be edited. Several neighbouring pairs differ in one value only, such as 640 against 600 or
    // expand count 2 against 1, to pin the place where the decision changes.
    const Case cases[] = {
        {"next packet, level between 3F/4 and T", 600, 0, 0, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideNormal},
        {"level at T, no hold-off", 640, 0, 0, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideAccelerate},
        {"level at 4T during the hold-off", 2560, 16, 0, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideAccelerate},
        {"level below 4T during the hold-off", 2559, 16, 0, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideNormal},
        {"low level, no hold-off", 300, 0, 0, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecidePreemptiveExpand},
        {"low level during the hold-off", 300, 2, 0, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideNormal},
        {"next packet after a concealment plays normally", 2560, 0, 0, false, false, kJbModeExpand, 0, 0, false, false,
         0, 320, 160, kJbDecideNormal},
        {"a telephone event blocks time scaling", 2560, 0, 0, false, false, kJbModeNormal, 0, 0, true, false, 0, 320,
         160, kJbDecideNormal},
        {"a lost packet", 512, 0, 160, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160, kJbDecideExpand},
        {"a lost packet with an event", 512, 0, 160, false, false, kJbModeNormal, 0, 0, true, false, 0, 320, 160,
         kJbDecideTelephoneEvent},
        {"gap not yet covered after one expand", 512, 0, 160, false, false, kJbModeExpand, 0, 1, false, false, 0, 320,
         160, kJbDecideExpand},
        {"gap covered after two expands: merge", 512, 0, 160, false, false, kJbModeExpand, 0, 2, false, false, 0, 320,
         160, kJbDecideMerge},
        {"gap not covered but the level above F: merge", 600, 0, 160, false, false, kJbModeExpand, 0, 1, false, false,
         0, 320, 160, kJbDecideMerge},
        {"after 101 expands", 512, 0, 160, false, false, kJbModeExpand, 0, 101, false, false, 0, 320, 160,
         kJbDecideResetThenNormal},
        {"packet older than the playout", 512, 0, -80, false, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideStart},
        {"no packet", 512, 0, 0, true, false, kJbModeNormal, 0, 0, false, false, 0, 320, 160, kJbDecideExpand},
        {"no packet, event", 512, 0, 0, true, false, kJbModeNormal, 0, 0, true, false, 0, 320, 160,
         kJbDecideTelephoneEvent},
        {"no packet, comfort noise runs", 512, 0, 0, true, false, kJbModeComfortNoise, 0, 0, false, false, 1, 320, 160,
         kJbDecideComfortNoiseContinued},
        {"no packet, decoder comfort noise runs", 512, 0, 0, true, false, kJbModeDecoderComfortNoise, 0, 0, false,
         false, 2, 320, 160, kJbDecideDecoderComfortNoise},
        {"after an error, no packet", 512, 0, 0, true, false, kJbModeError, 0, 0, false, false, 0, 320, 160,
         kJbDecideExpand},
        {"after an error, a packet", 512, 0, 320, false, false, kJbModeError, 0, 0, false, false, 0, 320, 160,
         kJbDecideStart},
        {"comfort-noise packet due", 512, 0, 0, false, true, kJbModeNormal, 0, 0, false, false, 0, 320, 160,
         kJbDecideComfortNoise},
        {"future comfort-noise packet after speech", 512, 0, 800, false, true, kJbModeNormal, 0, 0, false, false, 0,
         320, 160, kJbDecideComfortNoise},
        {"future comfort-noise packet during comfort noise", 512, 0, 800, false, true, kJbModeComfortNoise, 0, 0, false,
         false, 1, 320, 160, kJbDecideComfortNoiseContinued},
        {"future comfort-noise packet, level at 4T", 2560, 8, 800, false, true, kJbModeComfortNoise, 0, 0, false,
         false, 1, 320, 160, kJbDecideComfortNoise},
        {"future speech after comfort noise, little buffered", 512, 0, 800, false, false, kJbModeComfortNoise, 0, 0,
         false, false, 1, 320, 160, kJbDecideComfortNoiseContinued},
        {"future speech after comfort noise, more than 200 ms buffered", 512, 0, 800, false, false, kJbModeComfortNoise,
         0, 0, false, false, 1, 1601, 160, kJbDecideNormal},
        {"the same in streaming mode", 512, 0, 800, false, false, kJbModeComfortNoise, 3, 0, false, false, 1, 1601, 160,
         kJbDecideComfortNoiseContinued},
        {"future speech after decoder comfort noise", 512, 0, 800, false, false, kJbModeDecoderComfortNoise, 0, 0,
         false, false, 2, 320, 160, kJbDecideDecoderComfortNoise},
        {"future speech after a block without decoding", 512, 0, 800, false, false, kJbModeNormal, 0, 0, false, true, 0,
         320, 160, kJbDecideExpand},
        {"short packets with a deep buffer merge", 512, 0, 160, false, false, kJbModeNormal, 0, 0, false, false, 0, 200,
         40, kJbDecideMerge},
        {"decoder concealment, no packet", 512, 0, 0, true, false, kJbModeNormal, 1, 0, false, false, 0, 320, 160,
         kJbDecideAlternativeConcealment},
        {"repetition, no packet", 512, 0, 0, true, false, kJbModeNormal, 2, 0, false, false, 0, 320, 160,
         kJbDecideAudioRepetition},
        {"decoder concealment, future packet", 512, 0, 160, false, false, kJbModeNormal, 1, 0, false, false, 0, 320,
         160, kJbDecideAlternativeConcealmentAdvance},
        {"repetition, future packet", 512, 0, 160, false, false, kJbModeNormal, 2, 0, false, false, 0, 320, 160,
         kJbDecideAudioRepetitionAdvance},
        {"repetition, packet due", 512, 0, 0, false, false, kJbModeNormal, 2, 0, false, false, 0, 320, 160,
         kJbDecideNormal},
    };
    for (const Case& c : cases) {
        JbDelayEstimator e{};
        // Init comes first because it writes its own starting levels and filter factor; called
        // later it would wipe out the row's values.
        JbDelayEstimator_Init(&e, 240);
        e.packetLength = static_cast<uint16_t>(c.packetLength);
        e.optimalLevel = 512;
        e.filteredLevel = static_cast<uint16_t>(c.filtered);
        e.filterFactor = 0;  // keep the filtered level as set
        e.holdOff = c.holdOff * 2;  // halved once by the decision's smoothing
        JbDecisionState s{};
        s.comfortNoise = static_cast<int16_t>(c.cnState);
        JbDecisionInput in{};
        in.packetLength = c.packetLength;
        in.bufferLevel8k = c.level8k;
        // A base far from zero, so that the row with offset -80 gives 99920, a packet slightly in
        // the past, without wrapping around.
        in.playedOut = 100000;
        in.available = static_cast<uint32_t>(100000 + c.offset);
        in.noPacket = c.noPacket;
        in.comfortNoisePacket = c.cn;
        in.lastMode = c.lastMode;
        in.playoutMode = c.playoutMode;
        // One 10-ms block at 8 kHz, matching a rate multiple of 1.
        in.samplesPerBlock = 80;
        in.expandCount = c.expandCount;
        in.rateMultiple = 1;
        in.lastWithoutDecoding = c.withoutDecoding;
        in.telephoneEvent = c.event;
        // The row's text names the failing case, and EXPECT lets the remaining rows run after a
        // failure.
        EXPECT_EQ(JbControl_Decide(&s, &e, in), c.expected) << c.what;
    }
}

TEST(JbDecision, LevelsAreAveragedAndTheTimeScaleFlagOnlySurvivesAStretch) {
    JbDelayEstimator e{};
    JbDelayEstimator_Init(&e, 240);
    e.packetLength = 160;
    JbDecisionState s{};
    JbDecisionInput in{};
    in.packetLength = 160;
    in.samplesPerBlock = 80;
    in.rateMultiple = 1;
    // 800 samples are 100 ms at 8 kHz, the figure expected in peakLevel below, while averagedLevel
    // is expected near 800 itself.
    in.bufferLevel8k = 800;
    // Equal positions mean that the next packet is due, so no call sees a gap.
    in.playedOut = in.available = 1000;
    // The average starts from zero and needs many calls to settle; the decisions themselves are
    // not looked at here.
    for (int i = 0; i < 3000; ++i) JbControl_Decide(&s, &e, in);
    EXPECT_NEAR(s.averagedLevel >> 4, 800, 40);  // truncation keeps it a little low
    EXPECT_EQ(s.peakLevel, 100);
    e.timeScaleFlag = 1;
    // With no compensation the flag cannot shift the level, so the restarted hold-off is the
    // visible sign that it was applied.
    e.compensation = 0;
    in.lastMode = kJbModeAccelerated;
    JbControl_Decide(&s, &e, in);
    EXPECT_EQ(e.holdOff, 16);  // the flag was applied: hold-off restarted
    e.timeScaleFlag = 1;
    // After a normal block the flag is stale and must be dropped before the level filter sees it.
    in.lastMode = kJbModeNormal;
    JbControl_Decide(&s, &e, in);
    // A cleared flag alone proves little, since the filter also clears it after applying it. The
    // hold-off tells the two apart: applied, it would be back at 16; dropped, the 16 is merely
    // halved to 8.
    EXPECT_EQ(e.timeScaleFlag, 0);
    EXPECT_EQ(e.holdOff, 8);  // not restarted
}

}  // namespace
}  // namespace simpleWren
