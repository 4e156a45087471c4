// The transcoder's mode decision on the decoded kinds it cannot code as
// they are: text and I_PCM macroblocks are searched again as intra
// macroblocks, P_8x8ref0 becomes P_8x8 at each 8x8 block's first vector, and
// a hint that may not be followed in an I slice is decided afresh.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/transcoder/trc_mb_encoder.h"

namespace {

using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;
using ns_avc::rvcTrcHintEntry;
namespace mdkind = ns_avc::mdkind;

// A 4 x 3 output whose current and reference maps show the decoded picture
// everywhere, with one transcoder macroblock encoder over it.
struct DecisionRig {
    static constexpr int kW = 4, kH = 3;
    ns_avc::rvcEncPicture source, recon, ref;
    std::vector<ns_avc::rvcEncMbState> states = std::vector<ns_avc::rvcEncMbState>(kW * kH);
    std::unique_ptr<ns_avc::rvcCTrcScMbEncoder> mb;
    std::vector<const ns_avc::rvcEncPicture*> refs;
    std::vector<uint32_t> map = std::vector<uint32_t>(kW * kH, 1), refMap = std::vector<uint32_t>(kW * kH, 1);
    std::vector<uint8_t> bits = std::vector<uint8_t>(1 << 16);
    ns_avc::rvcCBsWriter writer{bits.data(), uint32_t(bits.size()), nullptr};

    DecisionRig() {
        for (ns_avc::rvcEncPicture* p : {&source, &recon, &ref}) {
            EXPECT_EQ(p->Allocate(16 * kW, 16 * kH), 0);
            // Vertical stripes: an intra search has something to find.
            for (int y = 0; y < p->height(); ++y)
                for (int x = 0; x < p->width(); ++x) p->y()[y * p->stride_y() + x] = uint8_t((x & 4) ? 200 : 40);
            for (int y = 0; y < p->height() / 2; ++y) {
                std::memset(p->u() + y * p->stride_c(), 100, size_t(p->width() / 2));
                std::memset(p->v() + y * p->stride_c(), 150, size_t(p->width() / 2));
            }
            p->PadBorders();
        }
        ns_util::rvcResult r = 1;
        mb = ns_avc::rvcCTrcScMbEncoder::CreateTrcMbEncoder(0, kW, kH, states.data(), &r);
        EXPECT_EQ(r, 0);
        refs.push_back(&ref);
    }
    // A slice of the given type starting at macroblock firstMb (5: the
    // macroblock has no neighbour in it), then the hint of entry e for
    // macroblock 5 and its decision.
    ns_util::rvcResult Decide(int sliceType, uint32_t motionReuse, const rvcTrcHintEntry& e, int intraQpFlag,
                              rvcMbDecisionRecord* d, int firstMb = 5) {
        mb->BeginPicture(&source, &recon, refs, sliceType, 0);
        mb->BeginSlice(0, firstMb, 22, &writer);
        const ns_avc::rvcMbDecisionSlice s{.slot = 0,
                                           .sliceType = sliceType,
                                           .firstMb = firstMb,
                                           .sliceQp = 22,
                                           .widthMbs = kW,
                                           .heightMbs = kH,
                                           .source = &source,
                                           .recon = &recon,
                                           .refs = &refs,
                                           .states = states.data(),
                                           .encoder = mb.get()};
        if (ns_util::rvcResult r = mb->SetSlice(s, 1, motionReuse)) return r;
        mb->SetComposition(&map[5], &refMap[5], kW, 16 * kH);
        if (ns_util::rvcResult r = mb->TrcLoadMbHint(&e, 1, 0, e.kind, intraQpFlag, sliceType)) return r;
        return mb->DecideMb(5, sliceType, d);
    }
};

rvcTrcHintEntry Entry(int kind, int qp = 30) {
    rvcTrcHintEntry e{};
    e.kind = uint8_t(kind);
    e.qp = uint8_t(qp);
    e.i16Mode = 0;     // vertical
    e.chromaMode = 2;  // vertical
    for (auto& m : e.intraModes) m = 0;
    return e;
}

TEST(TrcDecodedKindDecision, DecodedKindsWithoutAnOutputFormAreSearchedOrRecast) {
    struct Row {
        const char* what;
        int sliceType;
        rvcTrcHintEntry e;
        rvcMbChoice kind;
        int qp;
        int partition;  // inter only
    };
    rvcTrcHintEntry ref0 = Entry(mdkind::kP8x8Ref0);
    for (int b = 0; b < 16; ++b) ref0.mvs[b][0] = int16_t(4 * (b & 3)), ref0.mvs[b][1] = int16_t(-4 * (b >> 2));
    const Row rows[] = {
        // Text is coded as Intra 4x4 whose modes are searched, at QP 18.
        {"text in an I slice", 2, Entry(mdkind::kText), rvcMbChoice::Intra4x4, 18, 0},
        {"text in a P slice", 0, Entry(mdkind::kText), rvcMbChoice::Intra4x4, 18, 0},
        // I_PCM: Intra 16x16 with its mode searched, at the decoded QP.
        {"I_PCM in an I slice", 2, Entry(mdkind::kPcm), rvcMbChoice::Intra16x16, 30, 0},
        {"I_PCM in a P slice", 0, Entry(mdkind::kPcm), rvcMbChoice::Intra16x16, 30, 0},
        // P_8x8ref0: P_8x8 with every 8x8 block at its first vector.
        {"P_8x8ref0", 0, ref0, rvcMbChoice::Inter, 30, 3},
    };
    for (const Row& r : rows) {
        DecisionRig rig;
        rvcMbDecisionRecord d;
        ASSERT_EQ(rig.Decide(r.sliceType, 1, r.e, 0, &d), 0) << r.what;
        EXPECT_TRUE(rig.mb->followed()) << r.what;
        EXPECT_EQ(d.kind, r.kind) << r.what;
        EXPECT_EQ(d.qp, r.qp) << r.what;
        if (r.kind == rvcMbChoice::Inter) {
            EXPECT_EQ(d.partition, r.partition) << r.what;
            EXPECT_EQ(d.noResidual, 0) << r.what;
            static constexpr int kFirst[4] = {0, 2, 8, 10};
            for (int q = 0; q < 4; ++q) {
                EXPECT_EQ(d.subType[q], 0) << r.what << " quadrant " << q;
                EXPECT_EQ(d.subRef[q], 0) << r.what << " quadrant " << q;
                EXPECT_EQ(d.subMv[q][0][0], r.e.mvs[kFirst[q]][0]) << r.what << " quadrant " << q;
                EXPECT_EQ(d.subMv[q][0][1], r.e.mvs[kFirst[q]][1]) << r.what << " quadrant " << q;
            }
        }
    }
}

// The decoded Intra 16x16 and chroma modes are taken as they are (vertical
// both here, which the macroblock above in the slice allows; without it they
// fall back to what the neighbours allow); with motion reuse off the hint is
// not usable and the macroblock is decided afresh, even in an I slice.
TEST(TrcDecodedKindDecision, IntraHintsAreFollowedOnlyWhenUsable) {
    for (const uint32_t reuse : {1u, 0u}) {
        DecisionRig rig;
        rvcMbDecisionRecord d;
        ASSERT_EQ(rig.Decide(2, reuse, Entry(mdkind::kI16x16), 0, &d, 0), 0) << reuse;
        EXPECT_EQ(rig.mb->followed(), reuse == 1) << reuse;
        if (reuse) {
            EXPECT_EQ(d.kind, rvcMbChoice::Intra16x16);
            EXPECT_EQ(d.i16Mode, 0);
            EXPECT_EQ(d.chromaMode, 2);
        }
    }
    // The first macroblock of its slice: no vertical prediction; DC instead.
    DecisionRig rig;
    rvcMbDecisionRecord d;
    ASSERT_EQ(rig.Decide(2, 1, Entry(mdkind::kI16x16), 0, &d, 5), 0);
    EXPECT_TRUE(rig.mb->followed());
    EXPECT_EQ(d.kind, rvcMbChoice::Intra16x16);
    EXPECT_EQ(d.i16Mode, 2);
    EXPECT_EQ(d.chromaMode, 0);
}

}  // namespace
