// The macroblock encoder's per-macroblock flow, read back bit by bit from
// the slice data it writes (CAVLC) and from the CABAC neighbour records:
// the skip run that a P slice writes before an intra macroblock, the intra
// mb_type offset of P slices (I_PCM 25 / 30, Intra 16x16), the mb_qp_delta
// that an Intra 16x16 macroblock always sends and an inter macroblock
// without residual never sends (it keeps the QP before it, as I_PCM does),
// the I_PCM alignment and samples, and the CABAC pattern 0x3f of I_PCM.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/enc_core/enc_mb_encoder.h"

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
struct Records {
    std::vector<rvcEncMbState> states;
    std::vector<uint8_t> kinds, chromaModes;
    std::vector<int32_t> cbps;
    std::vector<uint32_t> cbf;
    std::vector<int8_t> refIdx;
    std::vector<ns_avc::rvcMv> mvds;
    ns_avc::rvcMbInfoArrays arrays;
    explicit Records(size_t n)
        : states(n),
          kinds(n, ns_avc::mbkind::kUnavailable),
          chromaModes(n),
          cbps(n),
          cbf(n),
          refIdx(4 * n, -1),
          mvds(16 * n) {
        arrays.mbKinds = kinds.data();
        arrays.chromaModes = chromaModes.data();
        arrays.cbps = cbps.data();
        arrays.cbfBits = cbf.data();
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
        arrays.mvds = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvds.data());
    }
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

Slice Code(int sliceType, int cabac, int sliceQp, const std::vector<rvcMbDecisionRecord>& ds) {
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
        if (ds[k].kind == rvcMbChoice::Pcm)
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
    mb.BeginPicture(&source, &recon, refs, sliceType, 0);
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

}  // namespace
