// The macroblock encoder's working record (mb_context) and the pieces around
// it: the 8x8-transform permissions StartMb derives from slice type and QP
// (plain and screen content), the per-plane chroma results, the outputs it
// clears or sets in the owner's maps, the hint's modes and reference, the
// CAVLC row buffer of bottom-row counts; and the screen-content encoder's
// text cursor, reference hint and zero-vector switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_sc_mb_encoder.h"

namespace {

using ns_avc::rvcCMbEncoder;
using ns_avc::rvcCScMbEncoder;
using ns_avc::rvcEncMbState;
using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

rvcMbDecisionRecord Decision(rvcMbChoice kind, int qp = -1) {
    return rvcMbDecisionRecord{.kind = kind, .qp = static_cast<int8_t>(qp)};
}

// Every array of the picture's macroblock records.
struct Arrays {
    std::vector<uint32_t> sliceIds, cbf;
    std::vector<uint8_t> kinds, chromaModes;
    std::vector<int8_t> intraModes, refIdx;
    std::vector<uint8_t> edgeModes;
    std::vector<ns_avc::rvcMv> mvs, mvds;
    std::vector<int32_t> cbps;
    ns_avc::rvcMbInfoArrays arrays;
    explicit Arrays(size_t n)
        : sliceIds(n),
          cbf(n),
          kinds(n, ns_avc::mbkind::kUnavailable),
          chromaModes(n),
          intraModes(16 * n, 2),
          refIdx(4 * n, -1),
          edgeModes(8 * n, 9),
          mvs(16 * n),
          mvds(16 * n),
          cbps(n) {
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.intraModes = reinterpret_cast<int8_t(*)[16]>(intraModes.data());
        arrays.edgeModes = reinterpret_cast<uint8_t(*)[8]>(edgeModes.data());
        arrays.mvs = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvs.data());
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
        arrays.cbps = cbps.data();
        arrays.cbfBits = cbf.data();
        arrays.mvds = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvds.data());
        arrays.chromaModes = chromaModes.data();
    }
};

// A picture of wMbs x hMbs macroblocks coded by one encoder (plain or
// screen content, made by the factory), one slice at a time.
struct Coder {
    int wMbs, hMbs;
    std::vector<rvcEncMbState> states;
    Arrays arrays;
    ns_avc::rvcEncPicture source, reference, recon;
    std::unique_ptr<rvcCMbEncoder> mb;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 18);
    ns_avc::rvcCBsWriter writer;

    // frame: the source (I420); the reference is flat grey.
    Coder(int kind, int w, int h, const std::vector<uint8_t>& frame)
        : wMbs(w), hMbs(h), states(size_t(w * h)), arrays(size_t(w * h)) {
        EXPECT_EQ(source.Allocate(16 * w, 16 * h), 0);
        EXPECT_EQ(reference.Allocate(16 * w, 16 * h), 0);
        EXPECT_EQ(recon.Allocate(16 * w, 16 * h), 0);
        source.CopyFromI420(frame.data());
        const std::vector<uint8_t> grey(frame.size(), 128);
        reference.CopyFromI420(grey.data());
        reference.PadBorders();
        ns_util::rvcResult r = -1;
        mb = rvcCMbEncoder::CreateMbEncoder(kind, w, h, states.data(), &r);
        EXPECT_EQ(r, 0);
    }
    // Entropy mode and slice type for the following slices.
    void Picture(int sliceType, int cabac, int t8Mode) {
        ASSERT_NE(mb, nullptr);
        ASSERT_EQ(mb->SetEntropy(cabac, 0, arrays.arrays), 0);
        ASSERT_EQ(mb->SelectEntropyCoder(cabac), 0);
        std::vector<const ns_avc::rvcEncPicture*> refs;
        if (sliceType == 0) refs.push_back(&reference);
        mb->BeginPicture(&source, &recon, refs, sliceType, t8Mode);
        ASSERT_EQ(writer.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    }
    void Slice(int first, int end, const rvcMbDecisionRecord& d, int sliceQp = 26) {
        mb->BeginSlice(0, first, sliceQp, &writer);
        for (int a = first; a < end; ++a) ASSERT_EQ(mb->EncodeMb(a, d), 0) << a;
        ASSERT_EQ(mb->EndSlice(), 0);
        mb->EndNalUnit(&writer);
    }
};

std::vector<uint8_t> Grey(int wMbs, int hMbs) {
    return std::vector<uint8_t>(size_t(16 * wMbs * 16 * hMbs * 3 / 2), 128);
}

// Luma a fine pattern (AC in every 4x4 block), chroma grey.
std::vector<uint8_t> Textured(int wMbs, int hMbs) {
    std::vector<uint8_t> f = Grey(wMbs, hMbs);
    const int w = 16 * wMbs;
    for (int y = 0; y < 16 * hMbs; ++y)
        for (int x = 0; x < w; ++x) f[size_t(y * w + x)] = static_cast<uint8_t>((x * 37 + y * 91 + x * y * 7) & 0xff);
    return f;
}

TEST(MbEncoderContext, TransformPermissionsFollowSliceTypeAndQp) {
    struct Case {
        int kind;  // 0 plain, 1 screen content
        int sliceType;
        int qp;
        int t8Mode;
        uint32_t i8x8I, i8x8P, inter8x8;
    };
    const Case cases[] = {
        {0, 2, 30, 1, 1, 0, 0},  // Intra 8x8 in I slices up to QP 30
        {0, 2, 31, 1, 0, 0, 0},  // and not above
        {0, 0, 32, 1, 0, 0, 1},  // P slices: the inter 8x8 transform up to QP 32
        {0, 0, 33, 1, 0, 1, 0},  // and Intra 8x8 above it
        {0, 2, 20, 0, 0, 0, 0},  // nothing without the PPS's flag
        {0, 0, 40, 0, 0, 0, 0},  // in either slice type
        {1, 2, 30, 1, 1, 0, 0},  // screen content: Intra 8x8 of I slices
        {1, 2, 31, 1, 0, 0, 0},  // up to QP 30
        {1, 0, 32, 1, 0, 0, 0},  // and nothing in P slices
        {1, 0, 33, 1, 0, 0, 0},  // at any QP
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.sliceType << " " << c.qp << " " << c.t8Mode);
        Coder coder(c.kind, 1, 1, Grey(1, 1));
        coder.Picture(c.sliceType, 0, c.t8Mode);
        coder.Slice(0, 1, Decision(rvcMbChoice::Intra16x16, c.qp));
        const ns_avc::rvcMbContext& m = coder.mb->mb_context();
        EXPECT_EQ(m.allowI8x8ISlice, c.i8x8I);
        EXPECT_EQ(m.allowI8x8PSlice, c.i8x8P);
        EXPECT_EQ(m.allowInter8x8, c.inter8x8);
    }
}

TEST(MbEncoderContext, ChromaResultsPerPlaneAndTheLargerOneInThePattern) {
    // Over the DC prediction 128 of a first macroblock: Cb flat at 160 codes
    // its DC alone (1), Cr with a pattern codes AC (2); the pattern's chroma
    // part is 2, not 3. Grey planes code nothing.
    struct Case {
        bool cb, cr;
        uint8_t cbCoded, crCoded, cbpChroma;
    };
    for (const Case c : {Case{true, true, 1, 2, 2}, Case{false, false, 0, 0, 0}, Case{false, true, 0, 2, 2},
                         Case{true, false, 1, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.cb << c.cr);
        std::vector<uint8_t> f = Grey(1, 1);
        uint8_t* cb = f.data() + 256;
        uint8_t* cr = cb + 64;
        for (int k = 0; k < 64; ++k) {
            if (c.cb) cb[k] = 160;
            if (c.cr) cr[k] = static_cast<uint8_t>((k % 8) * 30 + (k / 8) * 5);
        }
        Coder coder(0, 1, 1, f);
        coder.Picture(2, 0, 0);
        coder.Slice(0, 1, Decision(rvcMbChoice::Intra16x16, 20));
        const ns_avc::rvcMbContext& m = coder.mb->mb_context();
        EXPECT_EQ(m.cbCoded, c.cbCoded);
        EXPECT_EQ(m.crCoded, c.crCoded);
        EXPECT_EQ(m.cbpChroma, c.cbpChroma);
        EXPECT_EQ(coder.states[0].cbp >> 4, c.cbpChroma);
    }
}

TEST(MbEncoderContext, OutputsInTheOwnersMaps) {
    // The skip-vector and skip-distortion words are cleared for every
    // macroblock; I_PCM writes QP 0 into the QP map (other kinds leave it to
    // the owner); analysis kinds 5 and 13 mark the macroblock skipped.
    struct Case {
        rvcMbChoice kind;
        uint8_t analysisKind;
        uint8_t qpAfter;
        uint32_t skipped;
    };
    for (const Case c : {Case{rvcMbChoice::Pcm, 0, 0, 0}, Case{rvcMbChoice::Intra16x16, 5, 77, 1},
                         Case{rvcMbChoice::Intra16x16, 13, 77, 1}, Case{rvcMbChoice::Intra16x16, 12, 77, 0},
                         Case{rvcMbChoice::Intra4x4, 9, 77, 0}}) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " " << int(c.analysisKind));
        Coder coder(0, 2, 1, Grey(2, 1));
        coder.Picture(2, 0, 0);
        uint32_t mvOut = 0xdeadbeef, skipDist = 0x12345678;
        uint8_t qpOut = 77;
        ns_avc::rvcMbContext& m = coder.mb->mb_context();
        m.mvOut = &mvOut;
        m.skipDistOut = &skipDist;
        m.qpOut = &qpOut;
        m.analysisKind = &c.analysisKind;
        coder.Slice(0, 1, Decision(c.kind));
        EXPECT_EQ(mvOut, 0u);
        EXPECT_EQ(skipDist, 0u);
        EXPECT_EQ(qpOut, c.qpAfter);
        EXPECT_EQ(m.skipped, c.skipped);
        EXPECT_EQ(m.mbAddr, 0u);
    }
}

TEST(MbEncoderContext, HintGivesModesAndReference) {
    // The hint's Intra 16x16 and chroma modes, and its reference index
    // unless that is marked unusable.
    for (uint32_t refUnusable : {0u, 1u}) {
        SCOPED_TRACE(refUnusable);
        Coder coder(0, 1, 1, Grey(1, 1));
        coder.Picture(2, 1, 0);
        ns_avc::rvcMbHint hint;
        hint.kind = 8;
        hint.i16Mode = 1;
        hint.chromaMode = 3;
        hint.refIdx = 2;
        ns_avc::rvcMbContext& m = coder.mb->mb_context();
        m.hint = &hint;
        m.hintRefUnusable = refUnusable;
        coder.Slice(0, 1, Decision(rvcMbChoice::Intra16x16));
        EXPECT_EQ(m.i16PredMode, 1);
        EXPECT_EQ(m.chromaPredMode, 3);
        EXPECT_EQ(m.refIdxHint, refUnusable ? 0 : 2);
    }
}

TEST(MbEncoderContext, CursorModesAfterTheMacroblock) {
    // Intra 4x4 leaves its modes in the cursor (blkIdx order) and its bottom
    // row and right column as edge modes; every other kind leaves DC, even
    // with a hint whose Intra 4x4 modes were put there at the start.
    // Block modes by position: DC at the corner, vertical down the left
    // column, horizontal elsewhere (all predictable in a first macroblock).
    rvcMbDecisionRecord i4 = Decision(rvcMbChoice::Intra4x4);
    for (int b = 0; b < 16; ++b) {
        const int raster = ns_avc::kBlkIdxToRaster[b];
        i4.i4Modes[b] = raster == 0 ? 2 : raster % 4 == 0 ? 0 : 1;
    }
    struct Case {
        rvcMbDecisionRecord d;
        std::vector<int8_t> modes;
        std::vector<uint8_t> edge;
    };
    const Case cases[] = {
        {i4, {2, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1, 1, 0}},
        {Decision(rvcMbChoice::Intra16x16), std::vector<int8_t>(16, 2), std::vector<uint8_t>(8, 2)},
        {Decision(rvcMbChoice::Pcm), std::vector<int8_t>(16, 2), std::vector<uint8_t>(8, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.d.kind));
        Coder coder(0, 1, 1, Grey(1, 1));
        coder.Picture(2, 1, 0);
        ns_avc::rvcMbHint hint;
        hint.kind = 8;
        for (int k = 0; k < 16; ++k) hint.intraModes[k] = static_cast<uint8_t>(k % 9);
        coder.mb->mb_context().hint = &hint;
        coder.Slice(0, 1, c.d);
        EXPECT_EQ(std::vector<int8_t>(coder.arrays.intraModes.begin(), coder.arrays.intraModes.begin() + 16), c.modes);
        EXPECT_EQ(std::vector<uint8_t>(coder.arrays.edgeModes.begin(), coder.arrays.edgeModes.begin() + 8), c.edge);
    }
}

TEST(MbEncoderContext, RowBufferKeepsEachColumnsBottomRowCounts) {
    // CAVLC: after a two-row picture each column's entry holds the bottom
    // row (blocks 12 to 15) of the second row's macroblock; CABAC and the
    // wavefront rows leave the buffer alone.
    for (int cabac : {0, 1}) {
        SCOPED_TRACE(cabac);
        Coder coder(0, 3, 2, Textured(3, 2));
        coder.Picture(2, cabac, 0);
        coder.Slice(0, 6, Decision(rvcMbChoice::Intra16x16, 16));
        const uint32_t* row = coder.mb->row_nz();
        ASSERT_NE(row, nullptr);
        bool anyCount = false;
        for (int x = 0; x < 3; ++x) {
            uint8_t bytes[4];
            std::memcpy(bytes, &row[x], 4);
            const uint8_t* nz = coder.states[size_t(3 + x)].nz + 12;
            for (int k = 0; k < 4; ++k) {
                anyCount |= nz[k] != 0;
                EXPECT_EQ(bytes[k], cabac ? 0 : nz[k]) << x << " " << k;
            }
        }
        EXPECT_TRUE(anyCount);  // the pattern leaves coefficients in the bottom rows
    }
}

TEST(MbEncoderContext, RowBufferFollowsTheWidth) {
    std::vector<rvcEncMbState> states(8);
    rvcCMbEncoder mb;
    ASSERT_EQ(mb.Init(8, 1, states.data()), 0);
    ASSERT_NE(mb.row_nz(), nullptr);
    mb.FreeRowBuffer();
    EXPECT_EQ(mb.row_nz(), nullptr);
    EXPECT_EQ(mb.mb_context().nzRowSlot, nullptr);
    ASSERT_EQ(mb.AllocRowBuffer(16 * 120), 0);
    ASSERT_NE(mb.row_nz(), nullptr);
    EXPECT_NE(mb.AllocRowBuffer(0) & 0xffff, 0u);
}

TEST(ScMbEncoder, FactoryKindAndTextCursor) {
    std::vector<rvcEncMbState> states(16);
    ns_util::rvcResult r = -1;
    std::unique_ptr<rvcCMbEncoder> plain = rvcCMbEncoder::CreateMbEncoder(0, 4, 4, states.data(), &r);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<rvcCScMbEncoder*>(plain.get()), nullptr);
    std::unique_ptr<rvcCMbEncoder> made = rvcCMbEncoder::CreateMbEncoder(1, 4, 4, states.data(), &r);
    auto* sc = dynamic_cast<rvcCScMbEncoder*>(made.get());
    ASSERT_NE(sc, nullptr);

    std::vector<uint8_t> cls(16), a(16), b(16);
    const ns_avc::rvcScTextCursor maps{cls.data(), a.data(), nullptr};
    const ns_avc::rvcScTextCursor* cursor = sc->text_cursor();
    made->SetTextCursor(&maps, 5);
    EXPECT_EQ(cursor->textClass, cls.data() + 5);
    EXPECT_EQ(cursor->measureA, a.data() + 5);
    EXPECT_EQ(cursor->measureB, nullptr);  // a map that is not kept stays null
    made->NextTextCursor();
    made->NextTextCursor();
    EXPECT_EQ(cursor->textClass, cls.data() + 7);
    EXPECT_EQ(cursor->measureA, a.data() + 7);
    EXPECT_EQ(cursor->measureB, nullptr);
    made->SetTextCursor(nullptr, 2);  // no maps: the cursor stays
    EXPECT_EQ(cursor->textClass, cls.data() + 7);
    const ns_avc::rvcScTextCursor all{cls.data(), a.data(), b.data()};
    made->SetTextCursor(&all, 0);
    EXPECT_EQ(cursor->measureB, b.data());
}

TEST(ScMbEncoder, ReferenceHintFromTheAnalysisInPSlices) {
    struct Case {
        int kind;
        int sliceType;
        uint8_t expected;
    };
    for (const Case c : {Case{1, 0, 3}, Case{1, 2, 0}, Case{0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.sliceType);
        Coder coder(c.kind, 1, 1, Grey(1, 1));
        coder.Picture(c.sliceType, 0, 0);
        const uint8_t analysisRef = 3;
        coder.mb->mb_context().analysisRef = &analysisRef;
        coder.mb->mb_context().scResidual = 1;
        coder.Slice(0, 1, Decision(c.sliceType == 0 ? rvcMbChoice::Skip : rvcMbChoice::Intra16x16));
        EXPECT_EQ(coder.mb->mb_context().refIdxHint, c.expected);
        if (c.kind == 1) {
            EXPECT_EQ(coder.mb->mb_context().scResidual, 0u);
        }
    }
}

TEST(ScMbEncoder, ZeroVectorSwitchClearsTheCursorVectors) {
    // CABAC keeps the cursor: with the switch, each coded macroblock's
    // sixteen vectors in the picture's records are cleared at its start;
    // without it (or in the plain encoder, which ignores it) they stay.
    struct Case {
        int kind;
        uint32_t zeroMvs;
        bool cleared;
    };
    for (const Case c : {Case{1, 1, true}, Case{1, 0, false}, Case{0, 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.zeroMvs);
        Coder coder(c.kind, 2, 1, Grey(2, 1));
        std::fill(coder.arrays.mvs.begin(), coder.arrays.mvs.end(), ns_avc::rvcMv{7, -3});
        coder.mb->SetZeroMvs(c.zeroMvs);
        coder.Picture(2, 1, 0);
        coder.Slice(0, 1, Decision(rvcMbChoice::Intra16x16));
        for (int k = 0; k < 16; ++k)
            EXPECT_EQ(coder.arrays.mvs[size_t(k)], (c.cleared ? ns_avc::rvcMv{} : ns_avc::rvcMv{7, -3})) << k;
        EXPECT_EQ(coder.arrays.mvs[16], (ns_avc::rvcMv{7, -3}));  // macroblock 1 was not coded
    }
}

TEST(ScMbEncoder, StaticFlagGoesToTheSideMap) {
    // The screen-content encoder writes each macroblock's static (exact)
    // flag into the owner's side map and notes block copies and the text
    // residual in the record; the plain encoder leaves the map alone.
    struct Case {
        int kind;
        bool written;
    };
    for (const Case c : {Case{1, true}, Case{0, false}}) {
        SCOPED_TRACE(c.kind);
        Coder coder(c.kind, 1, 1, Grey(1, 1));
        coder.mb->SetScreenContent(c.kind == 1 ? 2 : -1);
        coder.Picture(0, 0, 0);
        uint32_t side = 0xabcdef01;
        coder.mb->mb_context().sideMap = &side;
        coder.mb->mb_context().blockCopy = 1;
        coder.Slice(0, 1, Decision(rvcMbChoice::Skip));
        if (c.written) {
            EXPECT_EQ(side, coder.states[0].exact);
            EXPECT_EQ(coder.mb->mb_context().blockCopy, 0u);
            EXPECT_EQ(coder.mb->mb_context().scResidual, 0u);
        } else {
            EXPECT_EQ(side, 0xabcdef01u);
        }
        EXPECT_EQ(coder.mb->is_screen_content(), c.kind == 1 ? 1 : 0);
    }
}

TEST(MbEncoderContext, VectorDifferencesPerBlockAndPicturePositions) {
    // A first macroblock has no neighbours: a 16x16 partition is predicted
    // by (0, 0), the lower 16x8 partition by the upper one. The record keeps
    // each 4x4 block's difference as y << 16 | x, and points at the
    // macroblock in the source and reconstructed pictures.
    auto pack = [](int x, int y) {
        return static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16 | static_cast<uint16_t>(x);
    };
    struct Case {
        uint8_t partition;
        uint32_t upper, lower;
    };
    for (const Case c : {Case{0, pack(8, -4), pack(8, -4)}, Case{1, pack(8, -4), pack(4, 8)}}) {
        SCOPED_TRACE(int(c.partition));
        Coder coder(0, 2, 2, Grey(2, 2));
        coder.Picture(0, 0, 0);
        rvcMbDecisionRecord d = Decision(rvcMbChoice::Inter, 26);
        d.partition = c.partition;
        d.mvx = 8;
        d.mvy = -4;
        d.mvx2 = 12;
        d.mvy2 = 4;
        coder.Slice(0, 1, d);
        const ns_avc::rvcMbContext& m = coder.mb->mb_context();
        for (int b = 0; b < 16; ++b) EXPECT_EQ(m.mvd[b], b < 8 ? c.upper : c.lower) << b;
        EXPECT_EQ(m.srcLuma, coder.source.y());
        EXPECT_EQ(m.srcCb, coder.source.u());
        EXPECT_EQ(m.srcCr, coder.source.v());
        EXPECT_EQ(m.srcStride, coder.source.stride_y());
        EXPECT_EQ(m.lumaSamples, coder.recon.y());
        // The next macroblock (a skip) starts with no differences, one macroblock on.
        coder.Slice(1, 2, Decision(rvcMbChoice::Skip));
        for (int b = 0; b < 16; ++b) EXPECT_EQ(m.mvd[b], 0u) << b;
        EXPECT_EQ(m.srcLuma, coder.source.y() + 16);
        EXPECT_EQ(m.cbSamples, coder.recon.u() + 8);
    }
}

}  // namespace
