// The transcoder's macroblock encoder and mode decision on crafted
// macroblocks: a rig sets up the pictures, the composition maps and a slice,
// loads a decoded macroblock (TrcLoadMbHint) or runs a margin routine, and
// reads the context and the record the encoder would code.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/transcoder/trc_mb_encoder.h"
#include "codec/avc/transcoder/trc_slice_flow.h"

namespace {

using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;
using ns_avc::rvcTrcHintEntry;
namespace mdkind = ns_avc::mdkind;

// Holds three small pictures, the composition maps and one encoder that works on them. A test
// first edits map, refMap or recon, then calls Start to open the picture and slice, then At to
// select one macroblock's composition words. After that it loads a hint and asks for a decision,
// or runs a margin routine without any hint. In the map words, 0 marks a margin, 1 the decoded
// picture and 2 an overlay. A Rig has to stay where it was built, because refs holds the address
// of ref and the encoder is handed addresses of other members.
struct Rig {
    int W, H;
    ns_avc::rvcEncPicture source, recon, ref;
    std::vector<ns_avc::rvcEncMbState> states;
    std::unique_ptr<ns_avc::rvcCTrcScMbEncoder> mb;
    std::vector<const ns_avc::rvcEncPicture*> refs;
    std::vector<uint32_t> map, refMap;
    bool withRefMap = true;
    std::vector<uint8_t> bits = std::vector<uint8_t>(1 << 16);
    // Declared after bits because members are initialised in declaration order: the writer takes
    // the buffer's address and size, so the buffer has to exist by then.
    ns_avc::rvcCBsWriter writer{bits.data(), uint32_t(bits.size()), nullptr};

    Rig(int w, int h) : W(w), H(h), states(size_t(w * h)), map(size_t(w * h), 1), refMap(size_t(w * h), 1) {
        EXPECT_EQ(source.Allocate(16 * W, 16 * H), 0);
        EXPECT_EQ(recon.Allocate(16 * W, 16 * H), 0);
        EXPECT_EQ(ref.Allocate(16 * W, 16 * H), 0);
        for (ns_avc::rvcEncPicture* p : {&source, &recon, &ref}) {
            // Source, reconstruction and reference get the same sloping luma and flat chroma, so a
            // still vector predicts the source exactly.
            for (int y = 0; y < p->height(); ++y)
                for (int x = 0; x < p->width(); ++x) p->y()[y * p->stride_y() + x] = uint8_t((x * 7 + y * 3) & 255);
            for (int y = 0; y < p->height() / 2; ++y) {
                std::memset(p->u() + y * p->stride_c(), 128, size_t(p->width() / 2));
                std::memset(p->v() + y * p->stride_c(), 128, size_t(p->width() / 2));
            }
            // Has to follow the fill, since the borders are made from the picture's edge samples
            // and vectors in these tests can point outside the picture.
            p->PadBorders();
        }
        // Starts as a failure value, so a creation call that leaves the result unwritten also
        // fails the check below.
        ns_util::rvcResult r = 1;
        mb = ns_avc::rvcCTrcScMbEncoder::CreateTrcMbEncoder(0, W, H, states.data(), &r);
        EXPECT_EQ(r, 0);
        refs.push_back(&ref);
    }
    // Starts a slice of the given type at firstMb (earlier macroblocks are not its neighbours).
    ns_util::rvcResult Start(int sliceType, uint32_t motionReuse = 1, int firstMb = 0) {
        // The picture is opened before the slice, and SetSlice comes last with the same type,
        // first macroblock and QP 22. That QP matters later: repeated and copied margins are
        // expected to keep it.
        mb->BeginPicture(&source, &recon, refs, sliceType, 0);
        mb->BeginSlice(0, firstMb, 22, &writer);
        const ns_avc::rvcMbDecisionSlice s{.slot = 0,
                                           .sliceType = sliceType,
                                           .firstMb = firstMb,
                                           .sliceQp = 22,
                                           .widthMbs = W,
                                           .heightMbs = H,
                                           .source = &source,
                                           .recon = &recon,
                                           .refs = &refs,
                                           .states = states.data(),
                                           .encoder = mb.get()};
        return mb->SetSlice(s, 1, motionReuse);
    }
    void At(int addr) {
        // The encoder gets the address of the macroblock's own word plus the row length W, so
        // neighbouring words are reached by offsets from it: for macroblock 5 the left neighbour
        // is map[4]. A null reference map stands for a reference whose composition is unknown.
        mb->SetComposition(&map[size_t(addr)], withRefMap ? &refMap[size_t(addr)] : nullptr, W, 16 * H);
    }
};

// Builds a decoded macroblock in which all blocks share one vector and one reference index.
// Vectors are in quarter samples, so 4 * 16 moves by one macroblock. The intra modes are DC,
// numbered 2 for luma but 0 for chroma, because DC needs no particular neighbour and stays valid
// in a slice's first macroblock.
rvcTrcHintEntry Entry(int kind, int mvx = 0, int mvy = 0, int ref = 0, int qp = 30) {
    rvcTrcHintEntry e{};
    e.kind = uint8_t(kind);
    e.qp = uint8_t(qp);
    e.i16Mode = 2;
    e.chromaMode = 0;
    for (auto& m : e.intraModes) m = 2;
    for (auto& v : e.mvs) {
        v[0] = int16_t(mvx);
        v[1] = int16_t(mvy);
    }
    for (auto& r : e.refIdx) r = int16_t(ref);
    return e;
}

// A valid 16x8 hint is loaded first so that the context holds recognisable values. Three failing
// loads follow, and after each one the context is compared with the snapshot.
TEST(TrcMbEncoder, LoadingWithoutDecodedArraysFailsBeforeChangingAnything) {
    Rig rig(4, 3);
    ASSERT_EQ(rig.Start(0), 0);
    rig.At(5);
    const rvcTrcHintEntry e = Entry(mdkind::kP16x8, 12, -8, 0, 33);
    ASSERT_EQ(rig.mb->TrcLoadMbHint(&e, 1, 0, mdkind::kP16x8, 0, 0), 0);
    // Taken by value on purpose: a reference would compare the live context with itself and could
    // not show a change.
    const ns_avc::rvcTrcMbContext before = rig.mb->context();
    auto same = [&](const char* what) {
        const ns_avc::rvcTrcMbContext& c = rig.mb->context();
        EXPECT_EQ(c.mbType, before.mbType) << what;
        EXPECT_EQ(c.redecide, before.redecide) << what;
        EXPECT_EQ(c.hintUsable, before.hintUsable) << what;
        EXPECT_EQ(c.qp, before.qp) << what;
        EXPECT_EQ(std::memcmp(c.mvs, before.mvs, sizeof(c.mvs)), 0) << what;
        EXPECT_EQ(std::memcmp(c.refIdx, before.refIdx, sizeof(c.refIdx)), 0) << what;
        EXPECT_EQ(std::memcmp(c.intraModes, before.intraModes, sizeof(c.intraModes)), 0) << what;
    };
    // Differs from the loaded entry in kind, vectors and QP (40 against 33), so a load that wrote
    // some fields before checking its arguments would be noticed.
    const rvcTrcHintEntry other = Entry(mdkind::kI4x4, 0, 0, 0, 40);
    // Callers read the kind in the low half: an invalid argument.
    EXPECT_EQ(uint32_t(ns_avc::trc_error::kNullHintArrays) & 0xFFFFu, 0xFFC0u);
    EXPECT_EQ(rig.mb->TrcLoadMbHint(nullptr, 1, 0, mdkind::kI4x4, 1, 0), ns_avc::trc_error::kNullHintArrays);
    same("null arrays");
    // The array has one entry, so index 0 is the sole valid one and index 1 is the first beyond
    // it. This index counts decoded macroblocks and is separate from output macroblock 5, which At
    // selected.
    EXPECT_EQ(rig.mb->TrcLoadMbHint(&other, 1, 1, mdkind::kI4x4, 1, 0), ns_avc::trc_error::kNullHintArrays);
    same("beyond the arrays");
    EXPECT_EQ(rig.mb->TrcLoadMbHint(&other, 1, -1, mdkind::kI4x4, 1, 0), ns_avc::trc_error::kNullHintArrays);
    same("negative address");
}

TEST(TrcMbEncoder, LoadsTheDecodedMacroblockWithTheTranscodersQpRules) {
    struct Row {
        const char* what;
        int kind, qp, ref;
        uint32_t word;  // composition word of the macroblock
        int sliceType, intraQpFlag;
        uint32_t motionReuse;
        int wantQp, wantType, wantUsable, wantRedecide, wantRef0;
    } rows[] = {
        {"decoded QP kept", mdkind::kP16x16, 31, 0, 1, 0, 0, 1, 31, mdkind::kP16x16, 1, 0, 0},
        {"QP 0: 18, P_L0_16x16 hint becomes P_Skip", mdkind::kP16x16, 0, 0, 1, 0, 0, 1, 18, mdkind::kSkip, 1, 0, 0},
        {"QP 0 of an 8x16: 18, kind kept", mdkind::kP8x16, 0, 0, 1, 0, 0, 1, 18, mdkind::kP8x16, 1, 0, 0},
        {"text always 18", mdkind::kText, 36, 0, 1, 0, 0, 1, 18, mdkind::kText, 1, 0, 0},
        {"text in an I slice", mdkind::kText, 36, 0, 1, 2, 0, 1, 18, mdkind::kText, 1, 0, 0},
        {"I slice, exact copy: 18", mdkind::kI4x4, 33, 0, 1, 2, 1, 1, 18, mdkind::kI4x4, 1, 0, 0},
        {"P slice, exact copy flag ignored", mdkind::kI4x4, 33, 0, 1, 0, 1, 1, 33, mdkind::kI4x4, 1, 0, 0},
        {"I slice, exact copy of QP 0 stays P_L0_16x16", mdkind::kP16x16, 0, 0, 1, 2, 1, 1, 18, mdkind::kP16x16, 1, 0,
         0},
        {"no motion reuse: not followed, references cleared", mdkind::kP16x16, 30, 1, 1, 0, 0, 0, 30, mdkind::kP16x16,
         0, 0, 0},
        {"reference index 2: not followed, reference 0", mdkind::kP8x8, 30, 2, 1, 0, 0, 1, 30, mdkind::kP8x8, 0, 0, 0},
        {"under an overlay: decided afresh at 24", mdkind::kP16x16, 30, 0, 0x12, 0, 0, 1, 24, mdkind::kI16x16, 0, 1, 0},
        {"overlay over decoded text: 24", mdkind::kText, 30, 0, 3, 0, 0, 1, 24, mdkind::kI16x16, 0, 1, 0},
    };
    for (const Row& r : rows) {
        Rig rig(4, 3);
        ASSERT_EQ(rig.Start(r.sliceType, r.motionReuse), 0) << r.what;
        // Written before At, so the encoder sees the row's word from the moment the macroblock is
        // selected.
        rig.map[5] = r.word;
        rig.At(5);
        const rvcTrcHintEntry e = Entry(r.kind, 8, -4, r.ref, r.qp);
        ASSERT_EQ(rig.mb->TrcLoadMbHint(&e, 1, 0, r.kind, r.intraQpFlag, r.sliceType), 0) << r.what;
        const ns_avc::rvcTrcMbContext& c = rig.mb->context();
        EXPECT_EQ(c.qp, r.wantQp) << r.what;
        // The chroma QP has to follow the adjusted luma QP and not the decoded one: text decoded
        // at 36 needs the chroma QP that belongs to 18.
        EXPECT_EQ(c.chromaQp, ns_avc::rvcChromaQp(r.wantQp)) << r.what;
        EXPECT_EQ(c.mbType, r.wantType) << r.what;
        EXPECT_EQ(c.hintUsable, r.wantUsable) << r.what;
        EXPECT_EQ(c.redecide, uint32_t(r.wantRedecide)) << r.what;
        // A hint that may not be followed must not leave its old reference index behind. The rows
        // that feed index 1 without motion reuse, and index 2, both expect 0 here.
        EXPECT_EQ(c.refIdx[0], r.wantRef0) << r.what;
        // The low four bits tell what the macroblock shows. 0x12 gives 2 and 3 stays 3, so the two
        // overlay rows skip the vector check. Block 15 is the last one, which shows that the copy
        // reaches the end of the array.
        if ((r.word & 15) == 1) {
            // The decoded vectors are copied whether or not they are followed.
            EXPECT_EQ(c.mvs[15][0], 8) << r.what;
            EXPECT_EQ(c.mvs[15][1], -4) << r.what;
        }
        if (r.kind == mdkind::kP8x8) {
            for (uint8_t s : c.subMbTypes) EXPECT_EQ(s, 0) << r.what;
        }
    }
}

// Whether a decoded vector is followed depends on what the block it points at showed in the
// reference, on the vector's length and on the slice. From column 2, row 1, a vector of 16 samples
// right and 12 up covers x 48 to 63 and y 4 to 19, which touches the overlay at column 3, row 0,
// so it is refused.
TEST(TrcModeDecision, FollowsDecodedMotionOnlyWhereItReadsWhatTheDecoderSaw) {
    // An 8 x 6 output whose reference had margins in column 0 and an overlay
    // at column 3, row 0.
    struct Row {
        const char* what;
        // Vectors are in quarter samples, and the search range ends at 64 samples: -256 is
        // followed and -257 is not. -32768 has its own row because its magnitude does not fit in
        // 16 bits. The last row is within the range, but from column 1 a move of 48 samples left
        // lands at x -32 to -17, outside the padded reference.
        int mvx, mvy, ref, col, row;
        uint32_t motionReuse;
        bool followed;
    } rows[] = {
        {"still", 0, 0, 0, 1, 1, 1, true},
        {"into the margin", -4 * 16, 0, 0, 1, 1, 1, true},
        {"into the covered macroblock", 4 * 16, -4 * 12, 0, 2, 1, 1, false},
        {"filter taps reach the covered macroblock", 4 * 14, 0, 0, 2, 0, 1, false},
        {"just inside the search range", -4 * 64, 0, 0, 5, 2, 1, true},
        {"beyond the search range", -4 * 64 - 1, 0, 0, 5, 2, 1, false},
        {"just inside the search range, downwards", 0, 4 * 64, 0, 5, 1, 1, true},
        {"beyond the search range, downwards", 0, 4 * 64 + 1, 0, 5, 1, 1, false},
        {"the most negative vector", -32768, 0, 0, 5, 2, 1, false},
        {"reference index 2", 0, 0, 2, 1, 1, 1, false},
        {"motion not reusable in this slice", 0, 0, 0, 1, 1, 0, false},
        {"within range but beyond the padded reference", -4 * 48, 0, 0, 1, 1, 1, false},
    };
    for (const Row& r : rows) {
        Rig rig(8, 6);
        // Column 0 becomes a margin. A vector into it is still followed, unlike one into the
        // overlay set on the next line.
        for (int y = 0; y < 6; ++y) rig.refMap[size_t(y * 8)] = 0;
        rig.refMap[3] = 2;
        const int addr = r.row * 8 + r.col;
        // The slice starts at the tested macroblock, so it has no neighbours and the result rests
        // on the hint and the reference map alone.
        ASSERT_EQ(rig.Start(0, r.motionReuse, addr), 0) << r.what;
        rig.At(addr);
        const rvcTrcHintEntry e = Entry(mdkind::kP16x16, r.mvx, r.mvy, r.ref, 28);
        ASSERT_EQ(rig.mb->TrcLoadMbHint(&e, 1, 0, mdkind::kP16x16, 0, 0), 0) << r.what;
        rvcMbDecisionRecord d;
        ASSERT_EQ(rig.mb->DecideMb(addr, 0, &d), 0) << r.what;
        EXPECT_EQ(rig.mb->followed(), r.followed) << r.what;
        // Checked for refused rows too: refusing the motion leaves the decoded QP in place, unlike
        // an overlay, which replaces it with 24.
        EXPECT_EQ(d.qp, 28) << r.what;
        // A refused macroblock is decided by search, and its kind and vectors are left unchecked
        // because the row does not fix them.
        if (r.followed) {
            EXPECT_EQ(d.kind, rvcMbChoice::Inter) << r.what;
            EXPECT_EQ(d.partition, 0) << r.what;
            EXPECT_EQ(d.mvx, r.mvx) << r.what;
            EXPECT_EQ(d.mvy, r.mvy) << r.what;
        }
    }
}

TEST(TrcModeDecision, AReferenceWithoutAMapOrAnIntraMacroblockNextToAnOverlayIsDecidedAfresh) {
    Rig rig(4, 3);
    rig.withRefMap = false;
    ASSERT_EQ(rig.Start(0, 1, 5), 0);
    rig.At(5);
    rvcTrcHintEntry e = Entry(mdkind::kP16x16);
    ASSERT_EQ(rig.mb->TrcLoadMbHint(&e, 1, 0, mdkind::kP16x16, 0, 0), 0);
    rvcMbDecisionRecord d;
    ASSERT_EQ(rig.mb->DecideMb(5, 0, &d), 0);
    EXPECT_FALSE(rig.mb->followed()) << "inter macroblock, reference map unknown";
    // An intra macroblock reads the current map: an overlay to its left
    // (within the three samples around it) sends it to a new decision.
    Rig intra(4, 3);
    // The slice starts at macroblock 5, so macroblock 4 is no prediction neighbour. The overlay
    // there still rules the hint out, which shows that the map decides and not slice availability.
    intra.map[4] = 2;
    ASSERT_EQ(intra.Start(0, 1, 5), 0);
    intra.At(5);
    e = Entry(mdkind::kI16x16);
    ASSERT_EQ(intra.mb->TrcLoadMbHint(&e, 1, 0, mdkind::kI16x16, 0, 0), 0);
    ASSERT_EQ(intra.mb->DecideMb(5, 0, &d), 0);
    EXPECT_FALSE(intra.mb->followed()) << "intra macroblock next to an overlay";
}

// Checks how each decoded kind appears in the decision record. The slice starts at macroblock 5,
// so the skip prediction is the zero vector: a decoded skip with vector (0, 0) stays a skip, while
// one with (8, 4) has to be written as a 16x16 macroblock with its vector and no residual.
TEST(TrcModeDecision, AFollowedMacroblockKeepsItsDecodedKind) {
    struct Row {
        const char* what;
        int sliceType;
        rvcTrcHintEntry e;
        bool followed;
        rvcMbChoice kind;
        int partition;
        int noResidual;
    };
    rvcTrcHintEntry p16x8 = Entry(mdkind::kP16x8, 4, 0);
    // Blocks are numbered in raster order, four to a row, so 8 to 15 are the lower 16x8 half. Its
    // vector (-4, 8) differs from the upper half's (4, 0), so a mix-up of the halves would show.
    for (int b = 8; b < 16; ++b) p16x8.mvs[b][0] = -4, p16x8.mvs[b][1] = 8;
    rvcTrcHintEntry p8x16 = Entry(mdkind::kP8x16, 4, 0);
    // The two right-hand block columns have (b & 3) of 2 or 3 and form the second 8x16 partition.
    for (int b = 0; b < 16; ++b)
        if ((b & 3) >= 2) p8x16.mvs[b][0] = 12, p8x16.mvs[b][1] = -4;
    rvcTrcHintEntry p8x8 = Entry(mdkind::kP8x8, 0, 0);
    // Gives each block its own vector, so the test can tell which one was picked. Block 10 is in
    // column 2, row 2 and gets (8, -8), while its neighbour 11 gets (12, -8).
    for (int b = 0; b < 16; ++b) p8x8.mvs[b][0] = int16_t(4 * (b & 3)), p8x8.mvs[b][1] = int16_t(-4 * (b >> 2));
    rvcTrcHintEntry i4 = Entry(mdkind::kI4x4);
    for (int b = 0; b < 16; ++b) i4.intraModes[b] = 2;  // DC: available everywhere
    rvcTrcHintEntry i16 = Entry(mdkind::kI16x16);
    const Row rows[] = {
        {"P_L0_16x16", 0, Entry(mdkind::kP16x16, 4, -8), true, rvcMbChoice::Inter, 0, 0},
        {"P_L0_L0_16x8", 0, p16x8, true, rvcMbChoice::Inter, 1, 0},
        {"P_L0_L0_8x16", 0, p8x16, true, rvcMbChoice::Inter, 2, 0},
        {"P_8x8 at each 8x8's first vector", 0, p8x8, true, rvcMbChoice::Inter, 3, 0},
        {"P_Skip at the skip prediction", 0, Entry(mdkind::kSkip, 0, 0), true, rvcMbChoice::Skip, 0, 0},
        {"P_Skip elsewhere: 16x16 without residual", 0, Entry(mdkind::kSkip, 8, 4), true, rvcMbChoice::Inter, 0, 1},
        {"Intra 4x4 in a P slice", 0, i4, true, rvcMbChoice::Intra4x4, 0, 0},
        {"Intra 16x16 in a P slice", 0, i16, true, rvcMbChoice::Intra16x16, 0, 0},
        {"Intra 4x4 in an I slice", 2, i4, true, rvcMbChoice::Intra4x4, 0, 0},
        {"Intra 16x16 in an I slice", 2, i16, true, rvcMbChoice::Intra16x16, 0, 0},
        {"Intra 8x8: 4x4 modes searched", 2, Entry(mdkind::kI8x8), true, rvcMbChoice::Intra4x4, 0, 0},
    };
    for (const Row& r : rows) {
        Rig rig(4, 3);
        ASSERT_EQ(rig.Start(r.sliceType, 1, 5), 0) << r.what;
        rig.At(5);
        ASSERT_EQ(rig.mb->TrcLoadMbHint(&r.e, 1, 0, r.e.kind, 0, r.sliceType), 0) << r.what;
        rvcMbDecisionRecord d;
        ASSERT_EQ(rig.mb->DecideMb(5, r.sliceType, &d), 0) << r.what;
        EXPECT_EQ(rig.mb->followed(), r.followed) << r.what;
        EXPECT_EQ(d.kind, r.kind) << r.what;
        EXPECT_EQ(d.qp, 30) << r.what;
        if (r.kind == rvcMbChoice::Inter) {
            EXPECT_EQ(d.partition, r.partition) << r.what;
            EXPECT_EQ(d.noResidual, r.noResidual) << r.what;
            EXPECT_EQ(d.refIdx, 0) << r.what;
            if (r.partition == 3) {
                // The top-left 4x4 block of each 8x8 quadrant in raster order. The expected
                // vectors are therefore (0, 0), (8, 0), (0, -8) and (8, -8).
                static constexpr int kFirst[4] = {0, 2, 8, 10};
                for (int q = 0; q < 4; ++q) {
                    EXPECT_EQ(d.subType[q], 0) << r.what;
                    EXPECT_EQ(d.subMv[q][0][0], r.e.mvs[kFirst[q]][0]) << r.what << " quadrant " << q;
                    EXPECT_EQ(d.subMv[q][0][1], r.e.mvs[kFirst[q]][1]) << r.what << " quadrant " << q;
                }
            } else {
                EXPECT_EQ(d.mvx, r.e.mvs[0][0]) << r.what;
                EXPECT_EQ(d.mvy, r.e.mvs[0][1]) << r.what;
            }
            // mvx2 is the horizontal vector of the second partition: the lower half for 16x8, the
            // right half for 8x16.
            if (r.partition == 1) {
                EXPECT_EQ(d.mvx2, -4) << r.what;
            }
            if (r.partition == 2) {
                EXPECT_EQ(d.mvx2, 12) << r.what;
            }
        }
        // The Intra 8x8 row also ends as Intra 4x4 but is left out here, because its modes come
        // from a search and not from the hint.
        if (r.kind == rvcMbChoice::Intra4x4 && r.e.kind == mdkind::kI4x4) {
            for (int b = 0; b < 16; ++b) EXPECT_EQ(d.i4Modes[b], 2) << r.what;
        }
        if (r.kind == rvcMbChoice::Intra16x16) {
            EXPECT_EQ(d.i16Mode, 2) << r.what;
        }
    }
    // A decoded inter macroblock in an I slice (a key picture of a decoded P
    // picture) is decided afresh, as intra.
    Rig rig(4, 3);
    ASSERT_EQ(rig.Start(2, 1, 5), 0);
    rig.At(5);
    const rvcTrcHintEntry e = Entry(mdkind::kP16x16, 4, 4);
    ASSERT_EQ(rig.mb->TrcLoadMbHint(&e, 1, 0, e.kind, 0, 2), 0);
    rvcMbDecisionRecord d;
    ASSERT_EQ(rig.mb->DecideMb(5, 2, &d), 0);
    EXPECT_FALSE(rig.mb->followed());
    EXPECT_NE(d.kind, rvcMbChoice::Inter);
}

// Shows the order of choices for a margin macroblock. A P slice first tries to copy the reference,
// which needs a known map, permission to copy and a margin at the same place. Otherwise the
// macroblock repeats a margin to its left, then one above it, and failing both it is coded black.
// Macroblock 9 has the decoded picture above and margin 8 to its left, so it repeats horizontally;
// with an overlay at 8 nothing is left to repeat and it turns black.
TEST(TrcMbEncoder, MarginRoutinesRepeatMarginNeighboursOrCopyTheReferenceOrCodeBlack) {
    // 4 x 3: margins everywhere but (1,1) and (2,1), which show the decoded picture.
    const std::vector<uint32_t> layout = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    struct Row {
        const char* what;
        int sliceType, firstMb, addr;
        uint32_t refWord;  // the macroblock's word in reference 0's map
        bool copyAllowed, withRefMap;
        int overlayAt;  // a macroblock of the current map under an overlay (-1: none)
        rvcMbChoice kind;
        // Luma and chroma number their modes differently: horizontal is 1 in both, but vertical is
        // 0 for luma and 2 for chroma, and DC is 2 for luma and 0 for chroma. Black uses QP 34
        // without neighbours in the slice and QP 10 with them.
        int i16Mode, chromaMode, qp, flatBlack;
    } rows[] = {
        {"first of the slice: black at 34", 2, 0, 0, 0, true, true, -1, rvcMbChoice::Intra16x16, 2, 0, 34, 1},
        {"margin to the left: horizontal", 2, 0, 1, 0, true, true, -1, rvcMbChoice::Intra16x16, 1, 1, 22, 0},
        {"margin above: vertical", 2, 0, 4, 0, true, true, -1, rvcMbChoice::Intra16x16, 0, 2, 22, 0},
        {"decoded picture above, margin to the left", 2, 0, 9, 0, true, true, -1, rvcMbChoice::Intra16x16, 1, 1, 22, 0},
        {"decoded picture above, overlay to the left: black at 10", 2, 0, 9, 0, true, true, 8, rvcMbChoice::Intra16x16,
         2, 0, 10, 1},
        {"neighbours before the slice: black at 34", 2, 9, 9, 0, true, true, -1, rvcMbChoice::Intra16x16, 2, 0, 34, 1},
        {"P: margin in the reference too: its copy", 0, 0, 7, 0, true, true, -1, rvcMbChoice::Inter, 0, 0, 22, 0},
        {"P: decoded picture in the reference: vertical", 0, 0, 7, 1, true, true, -1, rvcMbChoice::Intra16x16, 0, 2, 22,
         0},
        {"P: an overlay in the reference: black", 0, 0, 0, 2, true, true, -1, rvcMbChoice::Intra16x16, 2, 0, 34, 1},
        {"P: weighted reference: vertical", 0, 0, 7, 0, false, true, -1, rvcMbChoice::Intra16x16, 0, 2, 22, 0},
        {"P: reference map unknown: vertical", 0, 0, 7, 0, true, false, -1, rvcMbChoice::Intra16x16, 0, 2, 22, 0},
    };
    for (const Row& r : rows) {
        Rig rig(4, 3);
        // Both maps are replaced before At takes addresses into them, as an assignment may move a
        // vector's storage.
        rig.map = layout;
        if (r.overlayAt >= 0) rig.map[size_t(r.overlayAt)] = 2;
        rig.refMap.assign(12, 0);
        rig.refMap[size_t(r.addr)] = r.refWord;
        rig.withRefMap = r.withRefMap;
        ASSERT_EQ(rig.Start(r.sliceType, 1, r.firstMb), 0) << r.what;
        rig.At(r.addr);
        rvcMbDecisionRecord d;
        // No hint is loaded, since a margin has no decoded macroblock behind it. These routines
        // take the whole map and an address, unlike SetComposition, which takes the macroblock's
        // own word.
        if (r.sliceType == 2)
            rig.mb->TrcEncodeIntraSliceMb(r.addr, rig.map.data(), &d);
        else
            rig.mb->TrcEncodeInterSliceMb(r.addr, rig.map.data(), r.copyAllowed, &d);
        EXPECT_EQ(d.kind, r.kind) << r.what;
        // Repeats and copies keep the QP before the macroblock (the slice's
        // here): no QP difference.
        EXPECT_EQ(d.qp, r.qp) << r.what;
        EXPECT_EQ(d.flatBlack, r.flatBlack) << r.what;
        if (r.kind == rvcMbChoice::Intra16x16) {
            EXPECT_EQ(d.i16Mode, r.i16Mode) << r.what;
            EXPECT_EQ(d.chromaMode, r.chromaMode) << r.what;
        }
        // A copied margin is a 16x16 block with a zero vector and no residual, so it reproduces
        // the reference samples as they are.
        if (r.kind == rvcMbChoice::Inter) {
            EXPECT_EQ(d.noResidual, 1) << r.what;
            EXPECT_EQ(d.mvx, 0) << r.what;
            EXPECT_EQ(d.mvy, 0) << r.what;
            EXPECT_EQ(d.partition, 0) << r.what;
        }
        // TrcEncodeMb picks the same routine by the slice type.
        rvcMbDecisionRecord viaMb;
        // Runs on the same rig as the direct call, so the equal records also show that the first
        // run left nothing behind that changes the choice.
        rig.mb->TrcEncodeMb(r.addr, r.sliceType, rig.map.data(), r.copyAllowed, &viaMb);
        EXPECT_EQ(viaMb.kind, d.kind) << r.what;
        EXPECT_EQ(viaMb.qp, d.qp) << r.what;
        EXPECT_EQ(viaMb.flatBlack, d.flatBlack) << r.what;
        EXPECT_EQ(viaMb.i16Mode, d.i16Mode) << r.what;
        EXPECT_EQ(viaMb.chromaMode, d.chromaMode) << r.what;
        EXPECT_EQ(viaMb.noResidual, d.noResidual) << r.what;
    }
}

// A black margin macroblock (5) of a slice that starts at firstMb, its
// neighbours' reconstructed luma around `luma` and chroma cb, cr.
struct BlackCase {
    const char* what;
    // Starting the slice at 5 leaves the macroblock without neighbours; starting it at 0 makes the
    // left and upper macroblocks available to the DC prediction.
    int firstMb;
    uint8_t luma, cb, cr;
};
const BlackCase kBlackCases[] = {
    {"no neighbour (QP 34)", 5, 0, 0, 0},  {"dark neighbours", 0, 3, 120, 131},    {"mid neighbours", 0, 37, 60, 200},
    {"bright neighbours", 0, 255, 255, 0}, {"uneven neighbours", 0, 251, 17, 239},
};

TEST(TrcMbEncoder, BlackMarginsFromTheDcPredictionReconstructExactly) {
    // Whatever the neighbours show, the DC levels take the prediction to
    // luma 0 and chroma 128 exactly (the encoder's own quantiser would not
    // for bright neighbours).
    for (const BlackCase& r : kBlackCases) {
        Rig rig(4, 3);
        // With decoded macroblocks all around there is no margin to repeat, which forces the black
        // path in each case.
        rig.map.assign(12, 1);
        rig.map[5] = 0;  // a margin macroblock between decoded ones
        ns_avc::rvcEncPicture& rec = rig.recon;
        for (int y = 0; y < rec.height(); ++y)
            for (int x = 0; x < rec.width(); ++x)
                rec.y()[y * rec.stride_y() + x] = uint8_t(r.luma + (x + 3 * y) % 5 * (r.luma > 128 ? -1 : 1));
        for (int y = 0; y < rec.height() / 2; ++y) {
            std::memset(rec.u() + y * rec.stride_c(), r.cb, size_t(rec.width() / 2));
            std::memset(rec.v() + y * rec.stride_c(), r.cr, size_t(rec.width() / 2));
        }
        ASSERT_EQ(rig.Start(2, 1, r.firstMb), 0) << r.what;
        rig.At(5);
        rvcMbDecisionRecord d;
        rig.mb->TrcEncodeIntraSliceMb(5, rig.map.data(), &d);
        ASSERT_EQ(d.flatBlack, 1) << r.what;
        EXPECT_EQ(d.qp, r.firstMb == 5 ? 34 : 10) << r.what;
        // Coding the macroblock writes its reconstruction into rig.recon, the same picture that
        // supplied the neighbours, and the samples are checked there.
        ASSERT_EQ(rig.mb->EncodeMb(5, d), 0) << r.what;
        int wrong = 0;
        // Macroblock 5 of a picture four wide is column 1, row 1: luma samples 16 to 31 and chroma
        // samples 8 to 15 in both directions. Wrong samples are counted so that a bad case gives
        // one failure and not hundreds.
        for (int y = 16; y < 32; ++y)
            for (int x = 16; x < 32; ++x) wrong += rec.y()[y * rec.stride_y() + x] != 0;
        for (int y = 8; y < 16; ++y)
            for (int x = 8; x < 16; ++x)
                wrong += (rec.u()[y * rec.stride_c() + x] != 128) + (rec.v()[y * rec.stride_c() + x] != 128);
        EXPECT_EQ(wrong, 0) << r.what;
    }
}

// A skip has no residual to correct what it predicts, so it is kept only when its block stays at
// least 3 samples (12 quarter samples) inside an edge that borders a margin. In column 1, -52
// moves 13 samples left from x 16 to x 3 and stays a skip; -56 reaches x 2 and becomes 16x16.
TEST(TrcSliceFlow, ASkipNearAnEdgeThatBordersAMarginIsCodedWithItsResidual) {
    ns_avc::rvcTrcFlowPicture p;
    p.widthMbs = 8;
    p.heightMbs = 4;
    // The decoded picture is 4 x 3 macroblocks inside an 8 x 4 output. The right margin follows as
    // 8 - 2 - 4 = 2 and the bottom one as 4 - 0 - 3 = 1.
    p.decW = 4;
    p.decH = 3;
    p.left = 2;  // margins: left 2, right 2, top 0, bottom 1
    p.top = 0;
    struct Row {
        const char* what;
        // dc and dr are the column and row within the decoded picture, not the output, so column 0
        // lies directly beside the left margin.
        int kind, dc, dr, mvx, mvy, want;
    } rows[] = {
        {"left margin, column 0, still", mdkind::kSkip, 0, 1, 0, 0, mdkind::kP16x16},
        {"left margin, column 0, 12 quarter samples right", mdkind::kSkip, 0, 1, 12, 0, mdkind::kSkip},
        {"left margin, column 0, 11 quarter samples right", mdkind::kSkip, 0, 1, 11, 0, mdkind::kP16x16},
        {"column 1, -52: 3 samples in", mdkind::kSkip, 1, 1, -52, 0, mdkind::kSkip},
        {"column 1, -56: 2 samples in", mdkind::kSkip, 1, 1, -56, 0, mdkind::kP16x16},
        {"right margin, last column, still", mdkind::kSkip, 3, 1, 0, 0, mdkind::kP16x16},
        {"right margin, last column, 3 samples left", mdkind::kSkip, 3, 1, -12, 0, mdkind::kSkip},
        {"no top margin: upwards is fine", mdkind::kSkip, 1, 0, 0, -40, mdkind::kSkip},
        {"bottom margin, last row, still", mdkind::kSkip, 1, 2, 0, 0, mdkind::kP16x16},
        {"other kinds stay", mdkind::kP8x16, 0, 1, 0, 0, mdkind::kP8x16},
    };
    for (const Row& r : rows) {
        const rvcTrcHintEntry e = Entry(r.kind, r.mvx, r.mvy);
        EXPECT_EQ(ns_avc::rvcCTrcSliceFlow::KindHint(e, r.dc, r.dr, p), r.want) << r.what;
    }
}

}  // namespace
