// The macroblock encoder's per-macroblock flow, read back bit by bit from
// the slice data it writes (CAVLC) and from the CABAC neighbour records:
// the skip run that a P slice writes before an intra macroblock, the intra
// mb_type offset of P slices (I_PCM 25 / 30, Intra 16x16), the mb_qp_delta
// that an Intra 16x16 macroblock always sends and an inter macroblock
// without residual never sends (it keeps the QP before it, as I_PCM does),
// the I_PCM alignment and samples, and the CABAC pattern 0x3f of I_PCM;
// and the cursor into the picture's records (SetMbAddress, NextMb).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/enc_core/enc_mb_encoder.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using ns_avc::rvcCMbEncoder;
using ns_avc::rvcEncMbState;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

// Reads the slice data back: fixed bits and Exp-Golomb codes.
class BitReader {
public:
    explicit BitReader(const std::vector<uint8_t>& data) : data_(data) {}
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++pos_) v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        return v;
    }
    uint32_t Ue() {
        int zeros = 0;
        while (Bits(1) == 0) ++zeros;
        return (1u << zeros) - 1 + Bits(zeros);
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    size_t position() const { return pos_; }

private:
    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
};

// The picture's shared records, as the core keeps them.
struct Records : enc_test::CabacNeighbourArrays {
    std::vector<rvcEncMbState> states;
    explicit Records(size_t n) : CabacNeighbourArrays(n), states(n) {}
};

rvcMbDecisionRecord Decision(rvcMbChoice kind, int qp = -1) {
    rvcMbDecisionRecord d;
    d.kind = kind;
    d.qp = static_cast<int8_t>(qp);
    return d;
}

// One slice of a one-row picture of flat grey (the reference too), coded
// from the decisions; returns the slice data with its stop bit.
struct Slice {
    std::vector<uint8_t> bytes;
    std::vector<rvcEncMbState> states;
    std::vector<int32_t> cbps;
    std::vector<uint8_t> source;
};

// t8Mode: the PPS's transform_8x8_mode_flag; textured: the luma is a ramp
// everywhere (inter macroblocks then code luma residual against the grey
// reference).
Slice Code(int sliceType, int cabac, int sliceQp, const std::vector<rvcMbDecisionRecord>& ds, int t8Mode = 0,
           bool textured = false) {
    const int wMbs = static_cast<int>(ds.size());
    Slice out;
    // A ramp, so that I_PCM samples are told apart; the inter and intra
    // decisions below see a flat grey picture.
    out.source.assign(size_t(16 * wMbs * 16 * 3 / 2), 128);
    ns_avc::rvcEncPicture source, reference, recon;
    EXPECT_EQ(source.Allocate(16 * wMbs, 16), 0);
    EXPECT_EQ(reference.Allocate(16 * wMbs, 16), 0);
    EXPECT_EQ(recon.Allocate(16 * wMbs, 16), 0);
    for (size_t k = 0; k < ds.size(); ++k)
        if (ds[k].kind == rvcMbChoice::Pcm || textured)
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 16; ++c)
                    out.source[size_t(r * 16 * wMbs) + 16 * k + size_t(c)] = static_cast<uint8_t>(16 * r + c);
    source.CopyFromI420(out.source.data());
    const std::vector<uint8_t> grey(out.source.size(), 128);
    reference.CopyFromI420(grey.data());
    reference.PadBorders();

    Records rec(ds.size());
    rvcCMbEncoder mb;
    EXPECT_EQ(mb.Init(wMbs, 1, rec.states.data()), 0);
    mb.SetScreenContent(-1);
    EXPECT_EQ(mb.SetEntropy(cabac, 0, rec.arrays), 0);
    EXPECT_EQ(mb.SelectEntropyCoder(cabac), 0);
    std::vector<const ns_avc::rvcEncPicture*> refs;
    if (sliceType == 0) refs.push_back(&reference);
    mb.BeginPicture(&source, &recon, refs, sliceType, t8Mode);
    std::vector<uint8_t> buffer(1 << 16);
    ns_avc::rvcCBsWriter w;
    EXPECT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    mb.BeginSlice(0, 0, sliceQp, &w);
    for (int a = 0; a < wMbs; ++a) EXPECT_EQ(mb.EncodeMb(a, ds[size_t(a)]), 0) << a;
    EXPECT_EQ(mb.EndSlice(), 0);
    mb.EndNalUnit(&w);
    buffer.resize(size_t((w.BitPosition() + 7) / 8));
    out.bytes = buffer;
    out.states = rec.states;
    out.cbps = rec.cbps;
    return out;
}

TEST(MbEncoderFlow, IntraInPSliceWritesTheSkipRunFirstAndTheOffsetMbType) {
    // Two P_Skip, then Intra 16x16 DC without residual: mb_skip_run 2, then
    // mb_type 5 + 1 + 2, intra_chroma_pred_mode 0 and mb_qp_delta 0.
    const Slice s =
        Code(0, 0, 26, {Decision(rvcMbChoice::Skip), Decision(rvcMbChoice::Skip), Decision(rvcMbChoice::Intra16x16)});
    BitReader r(s.bytes);
    EXPECT_EQ(r.Ue(), 2u);
    EXPECT_EQ(r.Ue(), 8u);
    EXPECT_EQ(r.Ue(), 0u);
    EXPECT_EQ(r.Se(), 0);
    EXPECT_EQ(s.states[2].kind, ns_avc::mbkind::kI16x16);
    EXPECT_EQ(s.states[0].kind, ns_avc::mbkind::kPSkip);
}

TEST(MbEncoderFlow, Intra16x16AlwaysSendsItsQpDelta) {
    // No residual at all (flat grey), yet the delta to QP 30 is sent: it is
    // part of every Intra 16x16 macroblock.
    const Slice s = Code(2, 0, 26, {Decision(rvcMbChoice::Intra16x16, 30)});
    BitReader r(s.bytes);
    EXPECT_EQ(r.Ue(), 3u);  // I_16x16_2_0_0
    EXPECT_EQ(r.Ue(), 0u);
    EXPECT_EQ(r.Se(), 4);
    EXPECT_EQ(s.states[0].qp, 30);
}

TEST(MbEncoderFlow, InterWithoutResidualKeepsThePredictedQp) {
    // A P_L0_16x16 at a vector that is not the P_Skip one, nothing to code:
    // no mb_qp_delta is sent and the macroblock keeps the slice QP, whatever
    // QP was asked for.
    rvcMbDecisionRecord d = Decision(rvcMbChoice::Inter, 40);
    d.mvx = 8;
    const Slice s = Code(0, 0, 26, {d});
    BitReader r(s.bytes);
    EXPECT_EQ(r.Ue(), 0u);  // mb_skip_run
    EXPECT_EQ(r.Ue(), 0u);  // P_L0_16x16
    EXPECT_EQ(r.Se(), 8);   // mvd x (the prediction is 0)
    EXPECT_EQ(r.Se(), 0);
    EXPECT_EQ(r.Ue(), 0u);     // coded_block_pattern 0 (inter code number 0)
    EXPECT_EQ(r.Bits(1), 1u);  // the stop bit: no mb_qp_delta
    EXPECT_EQ(s.states[0].qp, 26);
    EXPECT_EQ(s.states[0].kind, ns_avc::mbkind::kP16x16);
}

TEST(MbEncoderFlow, SubMacroblockSyntaxAndTheTransformFlag) {
    // P_8x8 at zero vectors over a ramp (luma residual in every quadrant):
    // the sub_mb_types, one mvd pair per sub-partition, the pattern, then
    // transform_size_8x8_flag only when no sub-partition is below 8x8 (the
    // decoder reads it only then), then mb_qp_delta.
    struct Case {
        uint8_t subType[4];
        uint8_t transform8x8;
        int pairs;  // sub-partitions
        bool flag;  // transform_size_8x8_flag present
    };
    for (const Case c : {Case{{0, 0, 0, 0}, 1, 4, true}, Case{{0, 0, 0, 0}, 0, 4, true},
                         Case{{0, 1, 2, 3}, 0, 9, false}, Case{{3, 3, 3, 3}, 0, 16, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.subType[1]) << " " << int(c.transform8x8));
        rvcMbDecisionRecord d = Decision(rvcMbChoice::Inter, 30);
        d.partition = 3;
        std::copy(std::begin(c.subType), std::end(c.subType), std::begin(d.subType));
        d.transform8x8 = c.transform8x8;
        const Slice s = Code(0, 0, 26, {d}, 1, true);
        BitReader r(s.bytes);
        EXPECT_EQ(r.Ue(), 0u);  // mb_skip_run
        EXPECT_EQ(r.Ue(), 3u);  // P_8x8
        for (uint8_t t : c.subType) EXPECT_EQ(r.Ue(), t);
        for (int k = 0; k < 2 * c.pairs; ++k) EXPECT_EQ(r.Se(), 0) << k;
        const uint32_t cbpCode = r.Ue();
        EXPECT_NE(cbpCode, 0u);
        EXPECT_EQ(s.states[0].cbp & 0x0F, 0x0F);
        if (c.flag) {
            EXPECT_EQ(r.Bits(1), uint32_t{c.transform8x8});
        }
        EXPECT_EQ(r.Se(), 4);  // mb_qp_delta to QP 30
        EXPECT_EQ(s.states[0].t8, c.transform8x8);
    }
}

TEST(MbEncoderFlow, PcmTypeAlignmentSamplesAndTheQpAfterIt) {
    struct Case {
        int sliceType;
        uint32_t mbType;
    };
    for (const Case c : {Case{2, 25}, Case{0, 30}}) {
        SCOPED_TRACE(c.sliceType);
        // I_PCM between two Intra 16x16 macroblocks at QP 30: the second
        // one's delta is relative to the first, I_PCM keeps the QP before it.
        const Slice s = Code(
            c.sliceType, 0, 26,
            {Decision(rvcMbChoice::Intra16x16, 30), Decision(rvcMbChoice::Pcm), Decision(rvcMbChoice::Intra16x16, 30)});
        BitReader r(s.bytes);
        if (c.sliceType == 0) {
            EXPECT_EQ(r.Ue(), 0u);
        }
        const uint32_t first = r.Ue();
        EXPECT_EQ(first, c.sliceType == 0 ? 8u : 3u);
        EXPECT_EQ(r.Ue(), 0u);
        EXPECT_EQ(r.Se(), 4);
        // The luma DC block of the first macroblock: no coefficients (nC 0).
        EXPECT_EQ(r.Bits(1), 1u);
        if (c.sliceType == 0) {
            EXPECT_EQ(r.Ue(), 0u);
        }
        EXPECT_EQ(r.Ue(), c.mbType);
        // pcm_alignment_zero_bit up to the byte boundary, then the samples.
        while (r.position() % 8 != 0) {
            EXPECT_EQ(r.Bits(1), 0u);
        }
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(r.Bits(8), uint32_t(16 * y + x)) << x << "," << y;
        for (int k = 0; k < 128; ++k) ASSERT_EQ(r.Bits(8), 128u);
        EXPECT_EQ(s.states[1].kind, ns_avc::mbkind::kIPcm);
        EXPECT_EQ(s.states[1].qp, 30);  // the QP before it stays the prediction
        if (c.sliceType == 0) {
            EXPECT_EQ(r.Ue(), 0u);
        }
        EXPECT_EQ(r.Ue(), c.sliceType == 0 ? 8u : 3u);
        EXPECT_EQ(r.Ue(), 0u);
        EXPECT_EQ(r.Se(), 0);
    }
}

TEST(MbEncoderFlow, CabacPcmCountsAsEveryBlockCoded) {
    const Slice s = Code(2, 1, 26, {Decision(rvcMbChoice::Intra16x16), Decision(rvcMbChoice::Pcm)});
    EXPECT_EQ(s.cbps[1], 0x3f);
    EXPECT_EQ(s.cbps[0], 0);
}

// Every array of the picture's records, or only some of them.
struct AllArrays {
    static constexpr size_t kMbs = 3 * 4;  // 3 macroblocks a row, 4 rows
    std::vector<uint32_t> sliceIds = std::vector<uint32_t>(kMbs), costs = std::vector<uint32_t>(kMbs),
                          cbf = std::vector<uint32_t>(kMbs);
    std::vector<uint8_t> kinds = std::vector<uint8_t>(kMbs), qps = std::vector<uint8_t>(kMbs),
                         chromaQps = std::vector<uint8_t>(kMbs), chromaModes = std::vector<uint8_t>(kMbs),
                         i16Modes = std::vector<uint8_t>(kMbs);
    std::vector<int8_t> intraModes = std::vector<int8_t>(16 * kMbs), refIdx = std::vector<int8_t>(4 * kMbs),
                        refPics = std::vector<int8_t>(4 * kMbs);
    std::vector<uint8_t> edgeModes = std::vector<uint8_t>(8 * kMbs), nz = std::vector<uint8_t>(24 * kMbs);
    std::vector<ns_avc::rvcMv> mvs = std::vector<ns_avc::rvcMv>(16 * kMbs),
                               mvds = std::vector<ns_avc::rvcMv>(16 * kMbs);
    std::vector<int32_t> cbps = std::vector<int32_t>(kMbs);
    ns_avc::rvcMbInfoArrays arrays;
    explicit AllArrays(bool every) {
        arrays.mbKinds = kinds.data();
        arrays.cbps = cbps.data();
        arrays.cbfBits = cbf.data();
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
        arrays.mvds = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvds.data());
        arrays.chromaModes = chromaModes.data();
        if (!every) return;  // the CABAC neighbour arrays alone, as the core keeps them
        arrays.sliceIds = sliceIds.data();
        arrays.intraModes = reinterpret_cast<int8_t(*)[16]>(intraModes.data());
        arrays.edgeModes = reinterpret_cast<uint8_t(*)[8]>(edgeModes.data());
        arrays.qps = qps.data();
        arrays.chromaQps = chromaQps.data();
        arrays.mvs = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvs.data());
        arrays.refPics = reinterpret_cast<int8_t(*)[4]>(refPics.data());
        arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz.data());
        arrays.mbCosts = costs.data();
        arrays.i16Modes = i16Modes.data();
    }
};

void ExpectSameCursor(const ns_avc::rvcMbCursor& a, const ns_avc::rvcMbCursor& b) {
    EXPECT_EQ(a.sliceId, b.sliceId);
    EXPECT_EQ(a.mbKind, b.mbKind);
    EXPECT_EQ(a.intraModes, b.intraModes);
    EXPECT_EQ(a.edgeModes, b.edgeModes);
    EXPECT_EQ(a.qp, b.qp);
    EXPECT_EQ(a.chromaQp, b.chromaQp);
    EXPECT_EQ(a.mvs, b.mvs);
    EXPECT_EQ(a.refIdx, b.refIdx);
    EXPECT_EQ(a.refPic, b.refPic);
    EXPECT_EQ(a.nzCounts, b.nzCounts);
    EXPECT_EQ(a.mbCost, b.mbCost);
    EXPECT_EQ(a.cbp, b.cbp);
    EXPECT_EQ(a.cbfBits, b.cbfBits);
    EXPECT_EQ(a.mvds, b.mvds);
    EXPECT_EQ(a.chromaMode, b.chromaMode);
    EXPECT_EQ(a.i16Mode, b.i16Mode);
}

TEST(MbEncoderCursor, NextMbStepsToTheNextAddressAcrossRows) {
    struct Case {
        bool every;  // all arrays, or the CABAC ones with the rest left null
        int32_t from;
    };
    // The first macroblock, a row's last (to the next row's first), the
    // picture's last but one.
    for (const Case c : {Case{true, 0}, Case{true, 2}, Case{true, 10}, Case{false, 0}, Case{false, 5}}) {
        SCOPED_TRACE(testing::Message() << c.every << " " << c.from);
        AllArrays a(c.every);
        std::vector<rvcEncMbState> states(AllArrays::kMbs);
        rvcCMbEncoder mb;
        ASSERT_EQ(mb.Init(3, 4, states.data()), 0);
        mb.SetMbAddress(a.arrays, c.from);
        EXPECT_EQ(mb.cursor_mb(), c.from);
        EXPECT_EQ(mb.cursor().mbKind, a.kinds.data() + c.from);
        mb.NextMb();
        const ns_avc::rvcMbCursor stepped = mb.cursor();
        EXPECT_EQ(mb.cursor_mb(), c.from + 1);
        mb.SetMbAddress(a.arrays, c.from + 1);
        ExpectSameCursor(stepped, mb.cursor());
        if (!c.every) {
            EXPECT_EQ(stepped.nzCounts, nullptr);
            EXPECT_EQ(stepped.refPic, nullptr);
            EXPECT_EQ(stepped.sliceId, nullptr);
        } else {
            EXPECT_EQ(stepped.nzCounts, a.nz.data() + 24 * (c.from + 1));
        }
    }
}

TEST(MbEncoderCursor, WithoutArraysTheCursorStaysWhereItWas) {
    AllArrays a(true);
    std::vector<rvcEncMbState> states(AllArrays::kMbs);
    rvcCMbEncoder mb;
    ASSERT_EQ(mb.Init(3, 4, states.data()), 0);
    mb.SetMbAddress(a.arrays, 4);
    mb.SetMbAddress(ns_avc::rvcMbInfoArrays{}, 7);
    EXPECT_EQ(mb.cursor_mb(), 4);
    EXPECT_EQ(mb.cursor().mbKind, a.kinds.data() + 4);
}

TEST(MbEncoderFlow, CabacRecordsLandAtEachCodedAddress) {
    // One encoder codes a 2x2 picture in CABAC as three slices: macroblocks
    // 0 and 1 (the cursor steps on), 3 alone (it moves there) and 2 (back).
    // Each macroblock's neighbour records land in its own entries: I_PCM's
    // pattern 0x3f at 3 only.
    Records rec(4);
    ns_avc::rvcEncPicture source, recon;
    ASSERT_EQ(source.Allocate(32, 32), 0);
    ASSERT_EQ(recon.Allocate(32, 32), 0);
    const std::vector<uint8_t> grey(32 * 32 * 3 / 2, 128);
    source.CopyFromI420(grey.data());
    rvcCMbEncoder mb;
    ASSERT_EQ(mb.Init(2, 2, rec.states.data()), 0);
    mb.SetScreenContent(-1);
    ASSERT_EQ(mb.SetEntropy(1, 0, rec.arrays), 0);
    ASSERT_EQ(mb.SelectEntropyCoder(1), 0);
    mb.BeginPicture(&source, &recon, {}, 2, 0);
    std::vector<uint8_t> buffer(1 << 16);
    ns_avc::rvcCBsWriter w;
    ASSERT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    struct Part {
        int32_t first;
        std::vector<int32_t> mbs;
    };
    const std::vector<Part> slices = {{0, {0, 1}}, {3, {3}}, {2, {2}}};
    for (size_t k = 0; k < slices.size(); ++k) {
        mb.BeginSlice(static_cast<int32_t>(k), slices[k].first, 26, &w);
        for (int32_t a : slices[k].mbs) {
            ASSERT_EQ(mb.EncodeMb(a, Decision(a == 3 ? rvcMbChoice::Pcm : rvcMbChoice::Intra16x16)), 0) << a;
            EXPECT_EQ(mb.cursor_mb(), a);
        }
        ASSERT_EQ(mb.EndSlice(), 0);
        mb.EndNalUnit(&w);
    }
    EXPECT_EQ(rec.cbps, (std::vector<int32_t>{0, 0, 0, 0x3f}));
    EXPECT_EQ(rec.kinds, (std::vector<uint8_t>{ns_avc::mbkind::kI16x16, ns_avc::mbkind::kI16x16,
                                               ns_avc::mbkind::kI16x16, ns_avc::mbkind::kIPcm}));
    EXPECT_EQ(rec.cbf[3], ns_avc::cbf::kPcm);
    EXPECT_EQ(rec.cbf[2], 0u);
}

}  // namespace
