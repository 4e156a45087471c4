// The encoder side of the transcoding hints: scale, letterbox and mode
// choices and the mapping of decoded hint entries onto the encoder's grid.
#include <gtest/gtest.h>

#include <memory>

#include "codec/avc/decoder/trc_hint_mapper.h"

namespace {

using namespace ns_avc;

// A decoded picture of w x h macroblocks (crop = the coded size) whose
// entries have the given kind, QP and a vector per 4x4 block (x = block
// index, y = macroblock index), and a mapper for a target of tw x th samples.
struct Scene {
    std::unique_ptr<rvcCTrcVidHelper> dec, enc;
    rvcTrcPicInfo* src = nullptr;
    rvcTrcHintMapper* m = nullptr;
    Scene(int w, int h, int tw, int th, uint8_t sliceKind, uint8_t mbKind, uint8_t qp) {
        ns_util::rvcResult r = 0;
        dec.reset(rvcCTrcVidHelper::Create(1, rvcCTrcVidHelper::kDecoderSide, &r));
        enc.reset(rvcCTrcVidHelper::Create(1, rvcCTrcVidHelper::kEncoderSide, &r));
        EXPECT_EQ(dec->SetMbCount(uint32_t(w * h)), 0);
        const uint32_t tmbs = uint32_t(((tw + 15) / 16) * ((th + 15) / 16));
        EXPECT_EQ(enc->SetMbCount(tmbs), 0);
        src = dec->picInfo();
        src->widthMbs = uint16_t(w);
        src->heightMbs = uint16_t(h);
        src->cropWidth = w * 16;
        src->cropHeight = h * 16;
        src->kind = sliceKind;
        src->pictureId = 100;  // not the remembered IDR source (0)
        for (uint32_t n = 0; n < src->entryCount; ++n) {
            rvcTrcHintEntry& e = src->entries[n];
            e.kind = mbKind;
            e.qp = qp;
            for (int b = 0; b < 16; ++b) {
                e.mvs[b][0] = int16_t(b);
                e.mvs[b][1] = int16_t(n);
            }
        }
        m = enc->mapper();
        m->source = src;
        m->widthMbs = uint16_t((tw + 15) / 16);
        m->heightMbs = uint16_t((th + 15) / 16);
        m->cropWidth = tw;
        m->cropHeight = th;
    }
    int32_t Run() {
        rvcTrcChooseTargetClass(m);
        rvcTrcComputeScale(m);
        rvcTrcChooseMode(m);
        return rvcTrcMapHints(m);
    }
};

TEST(TrcHintMapper, SameSizeUsesTheSourceEntries) {
    Scene s(4, 3, 64, 48, /*P*/ 0, /*P_L0_16x16*/ 0, 26);
    s.src->pictureId = 7;
    s.m->idrSourceId = 3;
    EXPECT_EQ(s.Run(), 26);
    EXPECT_EQ(s.m->scale, 256);
    EXPECT_EQ(s.m->mode, 0);
    EXPECT_EQ(s.m->targetClass, 0);
    EXPECT_EQ(s.m->hints, s.src->entries);
    EXPECT_EQ(s.m->motion[5].candidateKinds, 1u << 0);
    EXPECT_EQ(s.m->motion[5].mv16x16[1], 5);
    EXPECT_EQ(s.m->motion[5].skipTest, 1u);
}

TEST(TrcHintMapper, HalfScaleDoublesTheVectors) {
    Scene s(40, 23, 1280, 720, 0, 0, 26);  // 640 x 368 coded, shown as 640 x 360
    s.src->cropHeight = 360;
    s.Run();
    EXPECT_EQ(s.m->scale, 128);
    EXPECT_EQ(s.m->mode, 0);
    ASSERT_EQ(s.m->hints, s.m->ownHints);
    // Target (column 3, row 5) takes source (1, 2), block row 2, column 2.
    const size_t t = 5 * 80 + 3;
    EXPECT_EQ(s.m->ownHints[t].mvs[0][0], 2 * 10);
    EXPECT_EQ(s.m->ownHints[t].mvs[0][1], 2 * (2 * 40 + 1));
    EXPECT_EQ(s.m->motion[t].candidateKinds, 0x21);
    EXPECT_EQ(s.m->motion[t].costBits, 32);
    EXPECT_EQ(s.m->motion[t].extraCount[0], 1);
}

TEST(TrcHintMapper, DoubleScaleAveragesTwoByTwo) {
    Scene s(80, 45, 640, 360, 0, 0, 20);
    // Source QPs by column: 20 and 24 alternating; the 2 x 2 mean is 22.
    for (uint32_t n = 0; n < s.src->entryCount; ++n) s.src->entries[n].qp = uint8_t(n % 2 ? 24 : 20);
    s.src->pictureId = 9;
    s.m->idrSourceId = 1;
    EXPECT_EQ(s.Run(), 22);
    EXPECT_EQ(s.m->scale, 512);
    EXPECT_EQ(s.m->mode, 1);
    EXPECT_EQ(s.m->ownHints[0].qp, 22);
}

TEST(TrcHintMapper, FourByThreeIsLetterboxed) {
    Scene s(40, 30, 1280, 720, 0, 0, 26);  // 640 x 480
    s.Run();
    // Scale from the heights: 480 * 256 / 720 = 170; scaled width (640 * 256 / 170 + 1) & ~1 = 964.
    EXPECT_EQ(s.m->scale, 170);
    EXPECT_EQ(s.m->scaledHeight, 720);
    EXPECT_EQ(s.m->scaledWidth, 964);
    EXPECT_EQ(s.m->offsetX, ((1280 - 964) / 2 + 1) & ~1);
    EXPECT_EQ(s.m->offsetY, 0);
    // The left margin's macroblocks lie outside the scaled picture.
    int32_t x = -1, y = -1;
    bool outside = false;
    rvcTrcSourcePosition(*s.m, 0, 0, &x, &y, &outside);
    EXPECT_TRUE(outside);
    EXPECT_EQ(x, 0);
}

TEST(TrcHintMapper, RotatedSourceUsesTheTurnedIndex) {
    Scene s(45, 80, 1280, 720, 0, 0, 26);  // 720 x 1280 turned by 90 degrees
    s.src->rotation = 1;
    s.src->lastRotation = 1;
    for (uint32_t n = 0; n < s.src->entryCount; ++n) s.src->entries[n].qp = uint8_t(20 + n % 7);
    s.Run();
    EXPECT_EQ(s.m->scale, 256);
    EXPECT_NE(s.m->mode, 0);
    int32_t x = 0, y = 0;
    rvcTrcSourcePosition(*s.m, 10, 4, &x, &y);
    EXPECT_EQ(s.m->ownHints[4 * 80 + 10].qp, s.src->entries[rvc_clamped_index_rot90(x, y, 45, 80)].qp);
}

TEST(TrcHintMapper, HighQpsAreLoweredTowards27) {
    Scene s(4, 3, 64, 48, 0, 0, 30);
    s.src->entries[0].qp = 22;
    s.src->entries[1].qp = 38;
    EXPECT_EQ(s.Run(), 30);
    EXPECT_EQ(s.m->hints[2].qp, 27);
    EXPECT_EQ(s.m->hints[0].qp, 21);  // 22 - 3, but not below 21
    EXPECT_EQ(s.m->hints[1].qp, 35);
}

TEST(TrcHintMapper, IntraSourceGivesAnIdrTarget) {
    Scene s(40, 23, 1280, 720, /*I*/ 2, /*I16x16*/ 9, 26);
    s.src->cropHeight = 360;
    s.Run();
    EXPECT_EQ(s.m->mode, 0);
    EXPECT_EQ(s.m->targetClass, 2);
    EXPECT_EQ(s.m->sourceIntra, 1u);
    EXPECT_EQ(s.m->motion[0].candidateKinds, kTrcCandIntra);
}

TEST(TrcHintMapper, OverridesSkipAllButNearTheRectangles) {
    Scene s(20, 10, 320, 160, 0, 0, 26);
    static const int32_t rects[1][4] = {{160, 80, 16, 16}};
    rvcTrcOverride o;
    o.rects = rects;
    o.count = 1;
    o.flag = 1;
    s.m->overrideRecord = &o;
    EXPECT_EQ(s.Run(), 24);
    EXPECT_EQ(s.m->targetClass, 0);
    EXPECT_EQ(s.m->ownHints[0].kind, 5);
    EXPECT_EQ(s.m->motion[0].candidateKinds, kTrcCandSkip);
    // Columns (160 - 80) >> 4 = 5 to (176 + 80) >> 4 = 16 (exclusive), rows 0 to 10.
    EXPECT_EQ(s.m->motion[0 * 20 + 5].candidateKinds, kTrcCandOverride);
    EXPECT_EQ(s.m->motion[9 * 20 + 15].candidateKinds, kTrcCandOverride);
    EXPECT_EQ(s.m->motion[0 * 20 + 4].candidateKinds, kTrcCandSkip);
    EXPECT_EQ(s.m->motion[0 * 20 + 16].candidateKinds, kTrcCandSkip);
}

}  // namespace
