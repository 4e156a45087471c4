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
        m->ChooseTargetClass();
        m->ComputeScale();
        m->ChooseMode();
        return m->MapHints();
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
    s.m->SourcePosition(0, 0, &x, &y, &outside);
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
    s.m->SourcePosition(10, 4, &x, &y);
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


// The target class per picture: IDR for an intra source, for the source
// picture that gave the last IDR target again, and after a turn; an override
// picture never is one.
TEST(TrcHintMapper, TargetClassFollowsTheSourceAndItsRotation) {
    struct Row {
        const char* what;
        uint8_t sliceKind;
        uint16_t id, rememberedId;
        uint32_t rotation, lastRotation;
        bool withOverride;
        uint8_t wantClass;
        uint32_t wantIntra;
        uint16_t wantRemembered;
    };
    const Row rows[] = {
        {"P source", 0, 100, 3, 0, 0, false, 0, 0, 3},
        {"I source", 2, 100, 3, 0, 0, false, 2, 1, 100},
        {"the remembered IDR source again", 0, 3, 3, 0, 0, false, 2, 0, 3},
        {"rotation changed", 0, 100, 3, 1, 0, false, 2, 0, 100},
        {"override on an I source", 2, 100, 3, 0, 0, true, 0, 0, 3},
    };
    for (const Row& r : rows) {
        Scene s(4, 3, 64, 48, r.sliceKind, 0, 26);
        s.src->pictureId = r.id;
        s.src->rotation = r.rotation;
        s.src->lastRotation = r.lastRotation;
        s.m->idrSourceId = r.rememberedId;
        s.m->sourceIntra = 7;
        rvcTrcOverride o;
        o.flag = 1;
        if (r.withOverride) s.m->overrideRecord = &o;
        s.m->ChooseTargetClass();
        EXPECT_EQ(s.m->targetClass, r.wantClass) << r.what;
        EXPECT_EQ(s.m->sourceIntra, r.wantIntra) << r.what;
        EXPECT_EQ(s.m->idrSourceId, r.wantRemembered) << r.what;
        // The rotation seen is remembered, except on the override path.
        EXPECT_EQ(s.src->lastRotation, r.withOverride ? r.lastRotation : r.rotation) << r.what;
    }
}

// An override picture is no reference: its marking block says so and its
// list 0 starts with the picture itself; without the flag nothing changes.
TEST(TrcHintMapper, OverrideClearsTheSourceReference) {
    for (const uint32_t flag : {0u, 1u}) {
        Scene s(4, 3, 64, 48, 0, 0, 26);
        s.src->pictureId = 41;
        s.src->marking->isReference = 1;
        s.src->marking->firstRefId = 40;
        rvcTrcOverride o;
        o.flag = flag;
        s.m->overrideRecord = &o;
        s.m->ClearOverrideReference();
        EXPECT_EQ(s.src->marking->isReference, flag ? 0 : 1);
        EXPECT_EQ(s.src->marking->firstRefId, flag ? 41 : 40);
    }
    // No override record at all.
    Scene s(4, 3, 64, 48, 0, 0, 26);
    s.src->marking->isReference = 1;
    s.m->ClearOverrideReference();
    EXPECT_EQ(s.src->marking->isReference, 1);
}

// A quarter-size source: each source macroblock covers 4 x 4 target
// macroblocks, each taking the vector of its own 4x4 block times 4; a
// P_Skip source stays a skip candidate without a search word, an intra one
// asks for both intra searches.
TEST(TrcHintMapper, QuarterScaleTakesEachBlocksVectorTimesFour) {
    Scene s(20, 12, 1280, 768, 0, 0, 26);  // 320 x 192 into 1280 x 768
    s.src->entries[1].kind = 5;            // P_Skip
    s.src->entries[2].kind = 9;            // Intra 16x16
    EXPECT_EQ(s.Run(), 26);
    EXPECT_EQ(s.m->scale, 64);
    EXPECT_EQ(s.m->mode, 0);
    ASSERT_EQ(s.m->hints, s.m->ownHints);
    // Target (column 2, row 3) takes source 0, block row 3, column 2 (raster 14).
    const size_t t = 3 * 80 + 2;
    EXPECT_EQ(s.m->ownHints[t].mvs[0][0], 14 * 4);
    EXPECT_EQ(s.m->ownHints[t].mvs[0][1], 0);
    EXPECT_EQ(s.m->motion[t].mv16x16[0], 14 * 4);
    EXPECT_EQ(s.m->motion[t].extraCount[0], 1);
    EXPECT_EQ(s.m->motion[t].extra[0][0][0], 14 * 4);
    EXPECT_EQ(s.m->motion[t].costBits, 32);
    EXPECT_EQ(s.m->motion[t].candidateKinds, 0x21);
    EXPECT_EQ(s.m->motion[t].refineBits, 1);
    EXPECT_EQ(s.m->motion[t].skipTest, 0u);
    // Target (column 5, row 1) takes the skip source 1, block row 1, column 1 (raster 5).
    const size_t skip = 1 * 80 + 5;
    EXPECT_EQ(s.m->motion[skip].costBits, 0);
    EXPECT_EQ(s.m->motion[skip].candidateKinds, 0x20);
    EXPECT_EQ(s.m->ownHints[skip].mvs[0][0], 5 * 4);
    EXPECT_EQ(s.m->ownHints[skip].mvs[0][1], 1 * 4);
    // Target (column 8, row 0) takes the intra source 2.
    const size_t intra = 8;
    EXPECT_EQ(s.m->motion[intra].costBits, 0x00);
    EXPECT_EQ(s.m->motion[intra].intraBits, 0x03);
    EXPECT_EQ(s.m->motion[intra].candidateKinds, kTrcCandIntra);
    EXPECT_EQ(s.m->ownHints[intra].kind, 9);
}

// An IDR target made from a P source at another size takes QP 24 everywhere.
TEST(TrcHintMapper, IdrTargetFromAPSourceCodesAt24) {
    Scene s(40, 23, 640, 360, 0, 0, 33);  // 640 x 368 shown as 640 x 360, into 640 x 360
    s.src->cropHeight = 360;
    s.src->pictureId = 9;
    s.m->idrSourceId = 9;  // the session asked for an IDR picture of this source
    s.m->cropWidth = 320;  // half size: the nearest mapping of mode 2
    s.m->cropHeight = 180;
    s.m->widthMbs = 20;
    s.m->heightMbs = 12;
    ASSERT_EQ(s.enc->SetMbCount(20 * 12), 0);
    EXPECT_EQ(s.Run(), 24);
    EXPECT_EQ(s.m->targetClass, 2);
    EXPECT_EQ(s.m->mode, 2);
    for (uint32_t t = 0; t < s.m->mbCount; ++t) ASSERT_EQ(s.m->ownHints[t].qp, 24) << t;
}

// Sizing the arrays: the capacity only grows, a smaller count keeps the
// arrays, and the decoder side brings its marking block along.
TEST(TrcHintMapper, ArraysGrowOnlyWhenTheCountExceedsTheCapacity) {
    ns_util::rvcResult r = -1;
    std::unique_ptr<rvcCTrcVidHelper> dec(rvcCTrcVidHelper::Create(5, rvcCTrcVidHelper::kDecoderSide, &r));
    ASSERT_EQ(r, 0);
    ASSERT_NE(dec->picInfo(), nullptr);
    EXPECT_EQ(dec->mapper(), nullptr);
    EXPECT_EQ(dec->exportOn(), 0u);
    ASSERT_EQ(dec->SetMbCount(100), 0);
    ASSERT_NE(dec->picInfo()->marking, nullptr);
    const rvcTrcHintEntry* first = dec->picInfo()->entries;
    ASSERT_EQ(dec->SetMbCount(40), 0);
    EXPECT_EQ(dec->picInfo()->entries, first);
    EXPECT_EQ(dec->picInfo()->entryCount, 40u);
    EXPECT_EQ(dec->picInfo()->capacity, 100u);
    ASSERT_EQ(dec->SetMbCount(400), 0);
    EXPECT_EQ(dec->picInfo()->capacity, 400u);
    EXPECT_EQ(dec->picInfo()->entryCount, 400u);
    dec->picInfo()->entries[399].qp = 51;  // the whole count is usable

    std::unique_ptr<rvcCTrcVidHelper> enc(rvcCTrcVidHelper::Create(5, rvcCTrcVidHelper::kEncoderSide, &r));
    ASSERT_EQ(r, 0);
    EXPECT_EQ(enc->picInfo(), nullptr);
    ASSERT_EQ(enc->SetMbCount(60), 0);
    ASSERT_NE(enc->mapper()->motion, nullptr);
    EXPECT_EQ(enc->mapper()->mbCount, 60u);
    ASSERT_EQ(enc->SetMbCount(30), 0);
    EXPECT_EQ(enc->mapper()->capacity, 60u);
    EXPECT_EQ(enc->mapper()->mbCount, 30u);
    ASSERT_EQ(enc->SetMbCount(61), 0);
    EXPECT_EQ(enc->mapper()->capacity, 61u);
    enc->mapper()->motion[60].skipTest = 1;
}

// The four index functions against their formulas over a 3 x 2 grid,
// positions outside clamped.
TEST(TrcHintMapper, ClampedIndexFunctions) {
    struct Row {
        uint32_t rotation;
        int32_t x, y;
        uint32_t want;
    };
    const Row rows[] = {
        {0, 0, 0, 0}, {0, 2, 1, 5}, {0, 5, -3, 2},  // rot0: x + 3y
        {1, 0, 0, 3}, {1, 1, 2, 2}, {1, 9, 9, 2},   // rot90: clamp(y, 3) + 3 clamp(1 - x, 2)
        {2, 0, 0, 5}, {2, 2, 1, 0}, {2, -1, 0, 5},  // rot180
        {3, 0, 0, 2}, {3, 1, 2, 3}, {3, 0, 7, 0},   // rot270: clamp(2 - y, 3) + 3 clamp(x, 2)
        {7, 2, 1, 5},                               // unknown code: rot0
    };
    for (const Row& r : rows)
        EXPECT_EQ(rvcClampedIndexFor(r.rotation)(r.x, r.y, 3, 2), r.want) << r.rotation << " " << r.x << "," << r.y;
}

}  // namespace
