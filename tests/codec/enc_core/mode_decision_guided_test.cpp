// The mode decision's block availability and its level-1 decisions from a
// hint, on crafted macroblocks: the availability bits against the standard's
// neighbour derivation, and hinted kinds, vectors and modes against what the
// hint and the neighbours allow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/mode_decision.h"

namespace {

using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

constexpr int kWidthMbs = 4, kHeightMbs = 3;

// ---- Block availability ----------------------------------------------------------------------------------------

class AvailProbe : public ns_avc::rvcCModeDecision {
public:
    AvailProbe() : rvcCModeDecision(0) {}
    void Set(bool top, bool left, bool topLeft, bool topRight) {
        top_ = top;
        left_ = left;
        topLeft_ = topLeft;
        topRight_ = topRight;
        SetIntra16Avail();
        SetIntra4x4Avail();
    }
    uint8_t Block8x8(int q) const { return blockAvail8x8_[q]; }
    uint8_t Block4x4(int b) const { return blockAvail4x4_[b]; }
};

// The standard's derivation: a luma sample at (x, y) relative to the
// macroblock lies in the left (A), top (B), top-right (C) or top-left (D)
// macroblock, or inside this one, where it is available when the block
// holding it comes earlier in decoding order; right of the macroblock below
// its top row nothing is available.
struct Neighbours {
    bool top, left, topLeft, topRight;
};

bool SampleAvailable(const Neighbours& n, int x, int y, int blockSize, int currentIndex) {
    if (x < 0 && y < 0) return n.topLeft;
    if (x < 0) return y < 16 && n.left;
    if (y < 0) return x < 16 ? n.top : n.topRight;
    if (x > 15) return false;
    const int index = blockSize == 8 ? 2 * (y / 8) + x / 8 : 8 * (y / 8) + 4 * (x / 8) + 2 * ((y % 8) / 4) + (x % 8) / 4;
    return index < currentIndex;
}

uint8_t ExpectedBits(const Neighbours& n, int bx, int by, int size, int index) {
    uint8_t bits = 0;
    if (SampleAvailable(n, bx, by - 1, size, index)) bits |= 0x01;
    if (SampleAvailable(n, bx - 1, by, size, index)) bits |= 0x02;
    if (SampleAvailable(n, bx - 1, by - 1, size, index)) bits |= 0x10;
    if (SampleAvailable(n, bx + size, by - 1, size, index)) bits |= 0x20;
    return bits;
}

TEST(ModeDecisionGuided, BlockAvailabilityFollowsTheNeighbourDerivation) {
    for (int mask = 0; mask < 16; ++mask) {
        const Neighbours n{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
        AvailProbe p;
        p.Set(n.top, n.left, n.topLeft, n.topRight);
        for (int q = 0; q < 4; ++q)
            EXPECT_EQ(p.Block8x8(q), ExpectedBits(n, 8 * (q % 2), 8 * (q / 2), 8, q)) << "mask " << mask << " 8x8 " << q;
        for (int b = 0; b < 16; ++b) {
            // Block b in decoding order: its position.
            const int bx = 8 * ((b / 4) % 2) + 4 * (b % 2), by = 8 * (b / 8) + 4 * ((b % 4) / 2);
            EXPECT_EQ(p.Block4x4(b), ExpectedBits(n, bx, by, 4, b)) << "mask " << mask << " 4x4 " << b;
        }
    }
    // Blocks 3, 7, 11, 13 and 15 never see above-right samples, the
    // bottom-right 8x8 block neither, whatever the neighbours.
    AvailProbe all;
    all.Set(true, true, true, true);
    for (int b : {3, 7, 11, 13, 15}) EXPECT_EQ(all.Block4x4(b) & 0x20, 0) << b;
    EXPECT_EQ(all.Block8x8(3), 0x13);
}

// Close releases what Open made: a closed decision takes no configuration
// until it is opened again, and both may be repeated.
TEST(ModeDecisionGuided, CloseAndOpenAgain) {
    ns_avc::rvcCModeDecision md{0};
    ns_avc::rvcModeDecisionConfig cfg;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(md.Open(), 0);
        ASSERT_EQ(md.Open(), 0);
        EXPECT_EQ(md.SetConfig(&cfg, 28), 0);
        EXPECT_EQ(md.Close(), 0);
        EXPECT_EQ(md.Close(), 0);
        EXPECT_EQ(md.SetConfig(&cfg, 28), ns_avc::md_error::kNotStarted);
    }
}

// ---- Decisions from a hint ---------------------------------------------------------------------------------------

struct Harness {
    ns_avc::rvcEncPicture source, recon, ref;
    std::vector<ns_avc::rvcEncMbState> states{size_t(kWidthMbs * kHeightMbs)};
    ns_avc::rvcCMbEncoder encoder;
    std::vector<const ns_avc::rvcEncPicture*> refs;
    ns_avc::rvcCModeDecision md{0};
    ns_avc::rvcModeDecisionConfig config;
    std::vector<uint8_t> bits = std::vector<uint8_t>(4096);
    ns_avc::rvcCBsWriter writer{bits.data(), 4096, nullptr};

    Harness() {
        EXPECT_EQ(source.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        EXPECT_EQ(recon.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        EXPECT_EQ(ref.Allocate(16 * kWidthMbs, 16 * kHeightMbs), 0);
        for (ns_avc::rvcEncPicture* p : {&source, &recon, &ref}) {
            for (int y = 0; y < p->height(); ++y) std::memset(p->y() + y * p->stride_y(), 128, size_t(p->width()));
            for (int y = 0; y < p->height() / 2; ++y) {
                std::memset(p->u() + y * p->stride_c(), 128, size_t(p->width() / 2));
                std::memset(p->v() + y * p->stride_c(), 128, size_t(p->width() / 2));
            }
            p->PadBorders();
        }
        EXPECT_EQ(encoder.Init(kWidthMbs, kHeightMbs, states.data()), 0);
        EXPECT_EQ(md.Open(), 0);
        refs.push_back(&ref);
        config.decisionLevel = 1;
        config.searchRange = 64;
    }
    // Macroblocks before addr: coded P_L0_16x16 at the zero vector.
    void InterNeighbours(int addr) {
        for (int a = 0; a < addr; ++a) {
            ns_avc::rvcEncMbState& s = states[size_t(a)];
            s = ns_avc::rvcEncMbState{};
            s.slice = 0;
            s.kind = ns_avc::mbkind::kP16x16;
            for (auto& r : s.refs) r = 0;
        }
    }
    ns_util::rvcResult Decide(int addr, int sliceType, rvcMbDecisionRecord* out) {
        if (ns_util::rvcResult r = md.SetConfig(&config, 28)) return r;
        encoder.BeginPicture(&source, &recon, refs, sliceType, 0);
        encoder.BeginSlice(0, 0, 28, &writer);
        ns_avc::rvcMbDecisionSlice s;
        s.sliceType = sliceType;
        s.sliceQp = 28;
        s.widthMbs = kWidthMbs;
        s.heightMbs = kHeightMbs;
        s.source = &source;
        s.recon = &recon;
        s.refs = &refs;
        s.states = states.data();
        s.encoder = &encoder;
        if (ns_util::rvcResult r = md.BeginSlice(s)) return r;
        return md.DecideMb(addr, sliceType, out);
    }
};

// A hint whose sixteen block vectors are (base + 4 * raster, -base).
ns_avc::rvcMbHint InterHint(uint8_t kind, int base, int8_t refIdx = 0) {
    ns_avc::rvcMbHint h;
    h.kind = kind;
    h.refIdx = refIdx;
    for (int b = 0; b < 16; ++b) {
        h.mvs[b][0] = int16_t(base + 4 * b);
        h.mvs[b][1] = int16_t(-base);
    }
    return h;
}

TEST(ModeDecisionGuided, HintedInterKindsTakeTheirPartitionsVectors) {
    struct Case {
        const char* what;
        ns_avc::rvcMbHint hint;
        int cabac;
        int partition;
        int raster[4];  // the hinted blocks whose vectors the partitions take (-1: none)
    };
    const Case cases[] = {
        {"16x8 from blocks 0 and 8", InterHint(1, 8), 0, 1, {0, 8, -1, -1}},
        {"8x16 from blocks 0 and 2", InterHint(2, 8), 0, 2, {0, 2, -1, -1}},
        {"8x8 with CAVLC: P_8x8ref0", InterHint(3, 8), 0, 4, {0, 2, 8, 10}},
        {"8x8ref0 hinted, CAVLC", InterHint(4, 8), 0, 4, {0, 2, 8, 10}},
        {"8x8 with CABAC stays P_8x8", InterHint(3, 8), 1, 3, {0, 2, 8, 10}},
        {"16x16 from block 0", InterHint(0, 8), 0, 0, {0, -1, -1, -1}},
        // The hinted P_Skip's vector is the skip vector (zero here), but on reference 1 it cannot be a skip.
        {"P_Skip on another reference", InterHint(5, 0, 1), 0, 0, {0, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.cabac = c.cabac;
        h.InterNeighbours(5);
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, c.hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 0, &d), 0) << c.what;
        ASSERT_EQ(d.kind, rvcMbChoice::Inter) << c.what;
        EXPECT_EQ(d.partition, c.partition) << c.what;
        for (int i = 0; i < 4 && c.raster[i] >= 0; ++i) {
            const int16_t* want = c.hint.mvs[c.raster[i]];
            int16_t got[2];
            if (c.partition >= 3) {
                got[0] = d.subMv[i][0][0];
                got[1] = d.subMv[i][0][1];
            } else {
                got[0] = i == 0 ? d.mvx : d.mvx2;
                got[1] = i == 0 ? d.mvy : d.mvy2;
            }
            EXPECT_EQ(got[0], want[0]) << c.what << " partition " << i;
            EXPECT_EQ(got[1], want[1]) << c.what << " partition " << i;
        }
    }
    // The same hinted P_Skip on reference 0 is taken.
    Harness h;
    h.InterNeighbours(5);
    std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, InterHint(5, 0, 0));
    h.md.SetHints(&hints);
    rvcMbDecisionRecord d;
    ASSERT_EQ(h.Decide(5, 0, &d), 0);
    EXPECT_EQ(d.kind, rvcMbChoice::Skip);
}

// A motion record that sends the macroblock to no refined decision (no cost
// or intra bits) still gives the 16x16 vector, and its integer bits cut it
// toward zero to whole samples.
TEST(ModeDecisionGuided, MotionRecordWithoutCostBitsGivesTheSixteenBySixteenVector) {
    struct Case {
        const char* what;
        int16_t recordMv[2];
        uint16_t integerBits;
        int mvx, mvy;
    };
    const Case cases[] = {
        {"the record's vector, not block 0's", {12, -8}, 0, 12, -8},
        {"-5 cut to -4 with the integer bit", {-5, 9}, 0x1, -4, 8},
        {"another shape's integer bit leaves it", {-5, 9}, 0x2, -5, 9},
    };
    for (const Case& c : cases) {
        Harness h;
        h.InterNeighbours(5);
        ns_avc::rvcMbHint hint = InterHint(0, 20);
        hint.hasMotion = 1;
        hint.motion.candidateKinds = 0x0001;
        hint.motion.mv16x16[0] = c.recordMv[0];
        hint.motion.mv16x16[1] = c.recordMv[1];
        hint.motion.integerBits = c.integerBits;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 0, &d), 0) << c.what;
        ASSERT_EQ(d.kind, rvcMbChoice::Inter) << c.what;
        EXPECT_EQ(d.partition, 0) << c.what;
        if (c.integerBits & 1) {
            // Cut to whole samples, then refined around that position by at most a half sample.
            EXPECT_LE(std::abs(d.mvx - c.mvx), 2) << c.what;
            EXPECT_LE(std::abs(d.mvy - c.mvy), 2) << c.what;
        } else {
            EXPECT_EQ(d.mvx, c.mvx) << c.what;
            EXPECT_EQ(d.mvy, c.mvy) << c.what;
        }
    }
}

// Hinted intra kinds in an I slice at macroblock 5, which has every
// neighbour; the flat picture makes a searched chroma mode DC (its one-bit
// code), so a kept hinted chroma mode shows.
TEST(ModeDecisionGuided, HintedIntraKindsAndTheirChroma) {
    struct Case {
        const char* what;
        uint8_t kind, i16Mode, chromaMode, intraBits;
        bool motion;
        rvcMbChoice want;
        int i16Want, chromaWant;  // -1: not checked
    };
    const Case cases[] = {
        {"Intra 16x16 keeps both modes", 9, 1, 3, 0, false, rvcMbChoice::Intra16x16, 1, 3},
        {"Intra 16x16 searched by intra bit 1", 9, 1, 3, 2, true, rvcMbChoice::Intra16x16, -1, 0},
        {"Intra 4x4 keeps the chroma mode", 8, 2, 1, 0, false, rvcMbChoice::Intra4x4, -1, 1},
        {"Intra 4x4 searched by intra bit 0", 8, 2, 1, 1, true, rvcMbChoice::Intra4x4, -1, 0},
        {"Intra 8x8 becomes Intra 4x4, chroma kept", 11, 2, 2, 0, false, rvcMbChoice::Intra4x4, -1, 2},
        {"Intra 8x8 with intra bit 0: chroma searched", 11, 2, 2, 1, true, rvcMbChoice::Intra4x4, -1, 0},
        {"I_PCM becomes Intra 4x4, chroma searched", 10, 2, 2, 0, false, rvcMbChoice::Intra4x4, -1, 0},
        {"text becomes Intra 4x4, chroma searched", 12, 2, 2, 0, false, rvcMbChoice::Intra4x4, -1, 0},
    };
    for (const Case& c : cases) {
        Harness h;
        h.InterNeighbours(5);
        for (auto& s : h.states) s.kind = ns_avc::mbkind::kI16x16, s.intra = 1;
        ns_avc::rvcMbHint hint;
        hint.kind = c.kind;
        hint.i16Mode = c.i16Mode;
        hint.chromaMode = c.chromaMode;
        hint.hasMotion = c.motion ? 1 : 0;
        hint.motion.intraBits = c.intraBits;
        std::vector<ns_avc::rvcMbHint> hints(kWidthMbs * kHeightMbs, hint);
        h.md.SetHints(&hints);
        rvcMbDecisionRecord d;
        ASSERT_EQ(h.Decide(5, 2, &d), 0) << c.what;
        EXPECT_EQ(d.kind, c.want) << c.what;
        if (c.i16Want >= 0) {
            EXPECT_EQ(d.i16Mode, c.i16Want) << c.what;
        }
        EXPECT_EQ(d.chromaMode, c.chromaWant) << c.what;
        EXPECT_EQ(d.transform8x8, 0) << c.what;
    }
}

}  // namespace
