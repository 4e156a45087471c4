// CABAC macroblock syntax: random macroblock sequences (every mb_type with
// I_PCM and the screen-content types, sub-partitions, reference indices,
// mvd magnitudes around the prefix limit and large ones, every residual
// category with 8x8 blocks and the 16-coefficient screen-content blocks,
// the screen-content flags) are written by the CABAC syntax writer and read
// back by the CABAC syntax reader to the same values, for the I set and the
// three P sets, with either decision routine (whose output is identical).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/cabac_contexts.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/mb_syntax_writer.h"
#include "tests/codec/avc/cabac_picture_support.h"

namespace {

using namespace ns_avc;

// The per-picture arrays and context of one side (encoder or decoder).
using Side = syntax_test::CabacPicture;

// One residual block as the script holds it: scan[] is in coefficient scan order, not storage
// order, and count is the number of its nonzero entries. Entries that the category does not code
// stay zero.
struct Block {
    int cat;  // 0..5, or 6 / 7 for the screen-content luma / chroma block
    // For 4x4 luma blocks this is the raster block number from kBlkIdxToRaster, for an 8x8 block
    // it is 4 * b8, for chroma DC 0 or 1, and for the other chroma blocks 0..7.
    int idx;
    std::array<int16_t, 64> scan{};
    int count = 0;
};

// Script entry for one macroblock. Elements that the stream does not carry for its type keep their
// zero or empty defaults, and both halves of RoundTrip use the same conditions to decide which
// fields to code.
struct Mb {
    bool skip = false;
    uint32_t type = 0;
    uint32_t t8x8 = 0;
    // The two vectors have equal length. A remModes entry is drawn even when its flag is 1, but
    // then it is neither written nor compared.
    std::vector<uint32_t> prevFlags, remModes;
    uint32_t chroma = 0;
    uint32_t sub[4] = {};
    // One entry per partition, or empty when there is a single reference picture, since the index
    // is then not coded and StoreMb takes it as 0.
    std::vector<uint32_t> refs;
    std::vector<std::array<int32_t, 2>> mvd;
    // Bits 0..3 mark the coded luma 8x8 blocks, and the bits above hold the chroma value 0..2, so
    // the range is 0..47.
    uint32_t cbp = 0;
    int32_t qpDelta = 0;
    uint32_t scResidual = 0, blockCopy = 0, copySkip = 0;
    std::vector<Block> blocks;
    std::array<uint8_t, 384> pcm{};
};

int16_t RandomLevel(std::mt19937& rng) {
    const int k = static_cast<int>(rng() % 20);
    int v = k < 12 ? 1 : k < 16 ? 2 + static_cast<int>(rng() % 13) : k < 19 ? 14 + static_cast<int>(rng() % 4)
                                                                        : 1 + static_cast<int>(rng() % 5000);
    return static_cast<int16_t>(rng() & 1 ? -v : v);
}

// Fills the scan range of the category: AC blocks (1 and 4) start at position 1 and leave scan[0]
// zero, chroma DC has 4 positions, the 8x8 block 64, and the rest, 6 and 7 among them, all 16.
Block RandomBlock(std::mt19937& rng, int cat, int idx) {
    Block b;
    b.cat = cat;
    b.idx = idx;
    int first = 0, last = 15;
    if (cat == 1 || cat == 4) first = 1;
    if (cat == 3) last = 3;
    if (cat == 5) last = 63;
    // Mode 0 gives an empty block, 1 a single coefficient at the last position, 2 a full block,
    // and 3..5 a sparse one with each position set at a chance of one in four. The first three are
    // the edge cases of the significance map.
    const int mode = static_cast<int>(rng() % 6);
    for (int i = first; i <= last; ++i) {
        const bool on = mode == 0 ? false : mode == 1 ? (i == last) : mode == 2 ? true : rng() % 4 == 0;
        if (on) {
            b.scan[i] = RandomLevel(rng);
            ++b.count;
        }
    }
    // The 8x8 block has no coded_block_flag: it always holds a coefficient.
    if (cat == 5 && b.count == 0) {
        b.scan[static_cast<int>(rng() % 64)] = 1;
        b.count = 1;
    }
    return b;
}

// The values 8, 9 and 10 surround the mvd prefix limit of 9, where the Exp-Golomb suffix starts;
// 33, 100 and 2000 need longer suffixes. Negating a zero pick leaves zero, so no sign is lost in
// the comparison.
int32_t RandomMvd(std::mt19937& rng) {
    static const int32_t kPicks[] = {0, 0, 1, 2, 3, 8, 9, 10, 16, 33, 100, 2000};
    const int32_t v = kPicks[rng() % (sizeof(kPicks) / sizeof(kPicks[0]))];
    return rng() & 1 ? -v : v;
}

// One random macroblock, legal for the slice type and screen-content level.
Mb RandomMb(std::mt19937& rng, bool iSlice, bool sc, uint8_t scLevel, bool t8x8Mode, int numRef) {
    Mb m;
    if (!iSlice && rng() % 5 == 0) {
        m.skip = true;
        return m;
    }
    const int pick = static_cast<int>(rng() % 100);
    if (iSlice) {
        // 8% of the picks are I_PCM (25), 32% I_NxN (0) and 8% the screen-content type (26). When
        // screen content is off or at level 0, that last share falls through to the 16x16 types
        // 1..24 instead.
        m.type = pick < 8 ? 25 : pick < 40 ? 0 : pick < 48 && sc && scLevel ? 26 : 1 + static_cast<uint32_t>(rng() % 24);
    } else {
        // P_8x8ref0 has no CABAC code of its own (it writes the bins of type 0).
        m.type = pick < 5 ? 30 : pick < 60 ? static_cast<uint32_t>(rng() % 4)
                 : pick < 68 && sc && scLevel ? 31 : 5 + static_cast<uint32_t>(rng() % 25);
    }
    const uint32_t it = iSlice ? m.type : m.type - 5;
    for (auto& v : m.pcm) v = static_cast<uint8_t>(rng());
    const bool inter = !iSlice && m.type < 5;
    if ((iSlice && m.type == 26) || (!iSlice && m.type == 31)) {
        if (iSlice && scLevel >= 2) {
            m.blockCopy = rng() & 1;
            if (m.blockCopy) m.copySkip = rng() & 1;
        }
        return m;
    }
    // I_PCM carries just its samples, so cbp, qpDelta and blocks keep their empty defaults.
    if (!inter && it == 25) return m;
    bool small = false;
    if (inter) {
        int parts = m.type == 0 ? 1 : m.type < 3 ? 2 : 4;
        if (m.type >= 3) {
            for (auto& s : m.sub) {
                s = static_cast<uint32_t>(rng() % 4);
                small = small || s != 0;
            }
        }
        // With one reference the index is implied and must not be drawn, because the loops in
        // RoundTrip code one element per entry of refs.
        if (numRef > 1 && m.type != 4)
            for (int i = 0; i < parts; ++i) m.refs.push_back(static_cast<uint32_t>(rng() % numRef));
        int mvds = 0;
        if (m.type >= 3) {
            static constexpr int kSubParts[4] = {1, 2, 2, 4};
            // Each 8x8 sub-type adds its own number of vectors: sub-types 0, 1, 3, 2 give 1 + 2 +
            // 4 + 2 = 9 mvd pairs.
            for (uint32_t s : m.sub) mvds += kSubParts[s];
        } else {
            mvds = parts;
        }
        for (int i = 0; i < mvds; ++i) m.mvd.push_back({RandomMvd(rng), RandomMvd(rng)});
    } else if (it == 0) {
        if (t8x8Mode) m.t8x8 = rng() & 1;
        const int n = m.t8x8 ? 4 : 16;
        for (int i = 0; i < n; ++i) {
            m.prevFlags.push_back(rng() & 1);
            m.remModes.push_back(static_cast<uint32_t>(rng() % 8));
        }
    }
    if (!inter) m.chroma = static_cast<uint32_t>(rng() % 4);
    const bool i16 = !inter && it >= 1 && it <= 24;
    if (i16) {
        // The I16x16 type itself carries the coded block pattern, so it is derived here and not
        // drawn. Type 24 gives 23: luma 15, chroma (23 / 4) % 3 = 2, so cbp is 47. Type 7 gives 6:
        // luma 0, chroma 1, so cbp is 16.
        m.cbp = ((it - 1) >= 12 ? 15u : 0u) | ((((it - 1) / 4) % 3) << 4);
    } else {
        m.cbp = static_cast<uint32_t>(rng() % 48);
        // Raises the share of macroblocks without residual, for which neither the QP delta nor any
        // block is coded.
        if (rng() % 4 == 0) m.cbp = 0;
    }
    if (inter && m.cbp && sc && scLevel >= 2) m.scResidual = rng() & 1;
    // The transform flag is coded for an inter macroblock only with coded luma, no sub-partition
    // below 8x8 and no screen-content residual. If this condition drifts from those in RoundTrip,
    // a drawn 1 would not be written, yet 8x8 blocks would follow.
    if (inter && (m.cbp & 15) && t8x8Mode && !small && !m.scResidual) m.t8x8 = rng() & 1;
    if (m.cbp || i16) {
        // Gives -26..25, the range of mb_qp_delta for 8-bit video. An I16x16 macroblock codes the
        // element even with a cbp of 0.
        const int32_t q = static_cast<int32_t>(rng() % 52) - 26;
        m.qpDelta = rng() % 3 == 0 ? 0 : q;
    }
    // Residual blocks in syntax order.
    if (m.scResidual) {
        for (int b8 = 0; b8 < 4; ++b8)
            if (m.cbp & (1u << b8))
                for (int j = 0; j < 4; ++j) m.blocks.push_back(RandomBlock(rng, 6, kBlkIdxToRaster[4 * b8 + j]));
        // In this mode any nonzero chroma value brings all eight chroma blocks, each with 16
        // coefficients, and there are no separate DC blocks.
        if (m.cbp >> 4)
            for (int i = 0; i < 8; ++i) m.blocks.push_back(RandomBlock(rng, 7, i));
        return m;
    }
    // The luma DC block is there whatever the cbp; the sixteen AC blocks follow only when the luma
    // bits are set.
    if (i16) {
        m.blocks.push_back(RandomBlock(rng, 0, 0));
        if (m.cbp & 15)
            for (int b = 0; b < 16; ++b) m.blocks.push_back(RandomBlock(rng, 1, kBlkIdxToRaster[b]));
    } else {
        for (int b8 = 0; b8 < 4; ++b8) {
            if (!(m.cbp & (1u << b8))) continue;
            if (m.t8x8) {
                m.blocks.push_back(RandomBlock(rng, 5, 4 * b8));
            } else {
                for (int j = 0; j < 4; ++j) m.blocks.push_back(RandomBlock(rng, 2, kBlkIdxToRaster[4 * b8 + j]));
            }
        }
    }
    // Chroma value 1 means the two DC blocks alone, and 2 adds the eight AC blocks behind them.
    if (m.cbp >> 4) {
        m.blocks.push_back(RandomBlock(rng, 3, 0));
        m.blocks.push_back(RandomBlock(rng, 3, 1));
        if ((m.cbp >> 4) == 2)
            for (int i = 0; i < 8; ++i) m.blocks.push_back(RandomBlock(rng, 4, i));
    }
    return m;
}

// What the macroblock encoder / decoder stores after a macroblock, the same
// on both sides, so that the next macroblocks select the same contexts.
void StoreMb(Side& s, const Mb& m, bool iSlice) {
    // A skipped macroblock counts as predicting from reference 0 in all four quadrants; its cbp
    // and mvd entries are not touched here.
    if (m.skip) {
        *s.cursor.mbKind = mbkind::kPSkip;
        std::fill_n(s.cursor.refIdx, 4, int8_t{0});
        return;
    }
    const uint32_t it = iSlice ? m.type : m.type - 5;
    if ((iSlice && m.type == 26) || (!iSlice && m.type == 31)) {
        *s.cursor.mbKind = mbkind::kScText;
        return;
    }
    if (!iSlice && m.type < 5) {
        *s.cursor.mbKind = static_cast<uint8_t>(m.type);
        // Spreads the partition references over the four 8x8 quadrants: 16x8 uses parts 0, 0, 1, 1
        // and 8x16 uses 0, 1, 0, 1. This completes the entries RoundTrip set for the first
        // quadrant of each partition.
        for (int i = 0; i < 4; ++i) {
            const size_t part = m.type == 0 ? 0 : m.type == 1 ? size_t(i / 2) : m.type == 2 ? size_t(i % 2) : size_t(i);
            s.cursor.refIdx[i] = static_cast<int8_t>(part < m.refs.size() ? m.refs[part] : 0);
        }
        // The vectors are dealt out cyclically over the 16 blocks and do not follow the real
        // partition shapes. That is enough here, as later contexts only have to see the same
        // values on both sides. The check also keeps the modulo from dividing by zero.
        if (!m.mvd.empty())
            for (int b = 0; b < 16; ++b)
                s.cursor.mvds[b] = {static_cast<int16_t>(m.mvd[b % m.mvd.size()][0]),
                                    static_cast<int16_t>(m.mvd[b % m.mvd.size()][1])};
        *s.cursor.cbp = static_cast<int32_t>(m.cbp);
        return;
    }
    if (it == 25) {
        *s.cursor.mbKind = mbkind::kIPcm;
        *s.cursor.cbp = 63;
        *s.cursor.cbfBits = cbf::kPcm;
        // An I_PCM macroblock counts as fully coded for its neighbours: cbp 63 has all luma and
        // chroma bits set. This is the one case where StoreMb sets cbfBits itself.
        return;
    }
    *s.cursor.mbKind = it == 0 ? (m.t8x8 ? mbkind::kI8x8 : mbkind::kI4x4) : mbkind::kI16x16;
    *s.cursor.chromaMode = static_cast<uint8_t>(m.chroma);
    *s.cursor.cbp = static_cast<int32_t>(m.cbp);
}

// Random context start values, m in -30..30 and n in 0..127, from a fixed seed. The static vector
// is built once, so writer and reader get the same table, and the pointer stays valid between
// calls.
const rvcCabacInitPairs* TestPairs() {
    static std::vector<rvcCabacInitPairs> pairs = [] {
        std::vector<rvcCabacInitPairs> p(kCabacSets);
        std::mt19937 rng(460);
        for (auto& set : p)
            for (auto& mn : set.mn) {
                mn[0] = static_cast<int8_t>(static_cast<int>(rng() % 61) - 30);
                mn[1] = static_cast<int8_t>(rng() % 128);
            }
        return p;
    }();
    return pairs.data();
}

// Parameters of one test slice. set picks the context table, sc selects the screen-content
// classes, and scLevel says which of their elements are in use.
struct SliceSetup {
    bool iSlice;
    int set;
    int qp;
    bool sc;
    uint8_t scLevel;
};

// Writes one slice of random macroblocks, reads it back, compares.
void RoundTrip(std::mt19937& rng, const SliceSetup& setup, int routine, std::vector<uint8_t>* written) {
    const int w = 5, h = 4, mbs = w * h;
    const bool t8x8Mode = rng() & 1;
    const int numRef = 1 + static_cast<int>(rng() % 4);
    std::vector<Mb> script;
    // The whole script is drawn before anything is coded, so the random sequence does not depend
    // on the routine. Two calls with equally seeded generators and the same setup code the same
    // macroblocks.
    for (int i = 0; i < mbs; ++i) script.push_back(RandomMb(rng, setup.iSlice, setup.sc, setup.scLevel, t8x8Mode, numRef));

    // ---- write
    Side ws(w, h);
    // Starts nonzero so that the check for 0 below proves the factory reported success.
    ns_util::rvcResult res = 1;
    std::unique_ptr<rvcCABACEncMBSyntax> wr(
        CreateCabacEncMBSyntax(7, 0, &res, setup.sc ? 1 : 0, &ws.ctx, &ws.cursor, TestPairs()));
    ASSERT_TRUE(wr);
    ASSERT_EQ(res, 0);
    wr->SelectRoutine(routine);
    wr->SetScLevel(setup.scLevel);
    std::vector<uint8_t> buf(1 << 18);
    rvcCBsWriter bw(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
    bw.PutBits(16, 0x65ff);  // two header bytes ending in the alignment ones
    wr->InitContexts(setup.set, setup.qp);
    wr->SetWriter(&bw);
    for (int a = 0; a < mbs; ++a) {
        const Mb& m = script[a];
        // The cursor must stand on macroblock a before its first element, since contexts are
        // chosen through it and StoreMb writes through it.
        ws.Seek(a, 1);
        if (!setup.iSlice) wr->WriteSkipFlag(m.skip);
        if (!m.skip) {
            wr->WriteMbType(m.type, setup.iSlice);
            const uint32_t it = setup.iSlice ? m.type : m.type - 5;
            const bool text = (setup.iSlice && m.type == 26) || (!setup.iSlice && m.type == 31);
            if (text) {
                if (setup.iSlice && setup.scLevel >= 2) {
                    wr->WriteBlockCopyFlag(m.blockCopy);
                    if (m.blockCopy) wr->WriteCopySkipFlag(m.copySkip);
                }
            } else if (!(!setup.iSlice && m.type < 5) && it == 25) {
                // The 384 samples (256 luma and two times 64 chroma) bypass the arithmetic coder
                // and go straight to the bit writer. Coding can go on only after the restart that
                // follows.
                for (uint8_t v : m.pcm) bw.PutBits(8, v);
                wr->RestartAfterPcm();
            } else {
                const bool inter = !setup.iSlice && m.type < 5;
                if (inter) {
                    if (m.type >= 3) wr->WriteSubMbTypes(m.sub);
                    for (size_t i = 0; i < m.refs.size(); ++i) {
                        // Turns a partition number into its first 8x8 quadrant: the lower 16x8
                        // partition starts at quadrant 2, the right 8x16 one at quadrant 1.
                        const int part = m.type >= 3 ? int(i) : m.type == 1 ? int(2 * i) : int(i);
                        wr->WriteRefIdx(numRef - 1, m.refs[i], part);
                        // Stored at once and not left to StoreMb, because the context of the next
                        // reference index in this macroblock can depend on this one. The reader
                        // does the same after each index.
                        ws.cursor.refIdx[part] = static_cast<int8_t>(m.refs[i]);
                    }
                    // Each vector is coded at block position 0. The reader passes the same 0, so
                    // both sides choose matching contexts even though the position is not the true
                    // one.
                    for (const auto& d : m.mvd) wr->WriteMvd(0, d.data());
                } else if (it == 0) {
                    // For I_NxN the transform flag comes before the prediction modes, as it
                    // decides whether 4 or 16 of them follow. For inter macroblocks it comes after
                    // the coded block pattern.
                    if (t8x8Mode) wr->WriteTransform8x8Flag(m.t8x8);
                    for (size_t i = 0; i < m.prevFlags.size(); ++i) {
                        wr->WritePrevIntraPredFlag(m.prevFlags[i]);
                        if (!m.prevFlags[i]) wr->WriteRemIntraPredMode(m.remModes[i]);
                    }
                }
                if (!inter) wr->WriteIntraChromaPredMode(m.chroma);
                const bool i16 = !inter && it >= 1 && it <= 24;
                if (!i16) wr->WriteCbp(m.cbp);
                if (inter && m.cbp && setup.sc && setup.scLevel >= 2) wr->WriteTextResidualFlag(m.scResidual);
                // The flag is written whenever the macroblock is eligible, also when its value is
                // 0; testing m.t8x8 here instead would leave the reader out of step.
                if (inter && (m.cbp & 15) && t8x8Mode && !m.scResidual) {
                    bool small = false;
                    if (m.type >= 3)
                        for (uint32_t s : m.sub) small = small || s != 0;
                    if (!small) wr->WriteTransform8x8Flag(m.t8x8);
                }
                if (m.cbp || i16) wr->WriteQpDelta(m.qpDelta);
                for (const Block& b : m.blocks) {
                    if (b.cat == 5) {
                        rvcCabacBlockRecord rec;
                        std::copy(b.scan.begin(), b.scan.end(), rec.coeffs);
                        rec.count = static_cast<uint8_t>(b.count);
                        wr->WriteResidualBlock8x8(rec, b.idx);
                    } else if (b.cat >= 6) {
                        rvcCabacBlockRecord rec;
                        std::copy(b.scan.begin(), b.scan.end(), rec.coeffs);
                        rec.count = static_cast<uint8_t>(b.count);
                        wr->WriteScResidualBlock(rec, b.cat == 7 ? 1 : 0, b.idx);
                    } else {
                        // Blocks with a count of 0 are passed on too, so that their cleared
                        // coded_block_flag is part of the stream.
                        wr->WriteResidualBlock(b.scan.data(), b.count, b.cat, b.idx, inter ? 0 : 1);
                    }
                }
            }
        }
        // Must follow the last element of this macroblock and come before the next Seek, so that
        // the neighbours to come find its final state.
        StoreMb(ws, m, setup.iSlice);
        // The end-of-slice decision follows every macroblock, skipped ones included, and is 1 only
        // for the last.
        wr->WriteEndOfSlice(a == mbs - 1 ? 1 : 0);
    }
    ASSERT_FALSE(bw.Overflowed());
    const uint32_t len = bw.BytesWritten();
    written->assign(buf.begin(), buf.begin() + len);

    // ---- read
    auto heap = std::make_unique<uint8_t[]>(len);
    std::copy(buf.begin(), buf.begin() + len, heap.get());
    rvcCBsReader br(heap.get(), static_cast<int32_t>(len), nullptr);
    ASSERT_EQ(br.ReadBits(16), 0x65ffu);
    // The reader gets its own arrays, so its contexts depend only on what this loop stores and not
    // on state left by the writer.
    Side rs(w, h);
    std::unique_ptr<rvcCABACDecMBSyntax> rd(
        CreateCabacDecMbSyntax(7, &res, setup.sc ? 1 : 0, &rs.ctx, &rs.cursor, 0, TestPairs()));
    ASSERT_TRUE(rd);
    rd->SelectRoutine(routine);
    rd->SetScLevel(setup.scLevel);
    rd->SetReader(&br);
    rd->InitSlice(setup.set, setup.qp);
    for (int a = 0; a < mbs; ++a) {
        SCOPED_TRACE(a);
        const Mb& m = script[a];
        rs.Seek(a, 1);
        if (!setup.iSlice) {
            ASSERT_EQ(rd->ReadMbSkipFlag(), m.skip ? 1u : 0u);
        }
        if (!m.skip) {
            ASSERT_EQ(rd->ReadMbType(setup.iSlice), m.type);
            const uint32_t it = setup.iSlice ? m.type : m.type - 5;
            const bool text = (setup.iSlice && m.type == 26) || (!setup.iSlice && m.type == 31);
            if (text) {
                if (setup.iSlice && setup.scLevel >= 2) {
                    ASSERT_EQ(rd->ReadScBlockCopyFlag(), m.blockCopy);
                    if (m.blockCopy) {
                        ASSERT_EQ(rd->ReadScCopySkipFlag(), m.copySkip);
                    }
                }
            } else if (!(!setup.iSlice && m.type < 5) && it == 25) {
                // Hands the position back from the arithmetic decoder to the plain bit reader,
                // which then reads the samples. Without it the samples would be taken from the
                // wrong place.
                rd->SyncBitReader();
                for (uint8_t v : m.pcm) {
                    ASSERT_EQ(br.ReadBits(8), v);
                }
                // Starts the arithmetic decoder again behind the samples. The standard restarts
                // only the engine at this point and keeps the context states, so InitSlice would
                // be wrong here.
                rd->InitEngine();
            } else {
                const bool inter = !setup.iSlice && m.type < 5;
                if (inter) {
                    if (m.type >= 3) {
                        uint32_t sub[4];
                        rd->ReadSubMbTypes(sub);
                        for (int i = 0; i < 4; ++i) {
                            ASSERT_EQ(sub[i], m.sub[i]);
                        }
                    }
                    for (size_t i = 0; i < m.refs.size(); ++i) {
                        const int part = m.type >= 3 ? int(i) : m.type == 1 ? int(2 * i) : int(i);
                        ASSERT_EQ(rd->ReadRefIdx(numRef - 1, part), m.refs[i]);
                        rs.cursor.refIdx[part] = static_cast<int8_t>(m.refs[i]);
                    }
                    for (const auto& d : m.mvd) {
                        int32_t got[2];
                        rd->ReadMvd(0, got);
                        ASSERT_EQ(got[0], d[0]);
                        ASSERT_EQ(got[1], d[1]);
                    }
                } else if (it == 0) {
                    if (t8x8Mode) {
                        ASSERT_EQ(rd->ReadTransformSize8x8Flag(), m.t8x8);
                    }
                    for (size_t i = 0; i < m.prevFlags.size(); ++i) {
                        ASSERT_EQ(rd->ReadPrevIntraPredModeFlag(), m.prevFlags[i]);
                        if (!m.prevFlags[i]) {
                            ASSERT_EQ(rd->ReadRemIntraPredMode(), m.remModes[i]);
                        }
                    }
                }
                if (!inter) {
                    ASSERT_EQ(rd->ReadIntraChromaPredMode(), m.chroma);
                }
                const bool i16 = !inter && it >= 1 && it <= 24;
                if (!i16) {
                    ASSERT_EQ(rd->ReadCodedBlockPattern(), m.cbp);
                }
                if (inter && m.cbp && setup.sc && setup.scLevel >= 2) {
                    ASSERT_EQ(rd->ReadScResidualModeFlag(), m.scResidual);
                }
                if (inter && (m.cbp & 15) && t8x8Mode && !m.scResidual) {
                    bool small = false;
                    if (m.type >= 3)
                        for (uint32_t s : m.sub) small = small || s != 0;
                    if (!small) {
                        ASSERT_EQ(rd->ReadTransformSize8x8Flag(), m.t8x8);
                    }
                }
                if (m.cbp || i16) {
                    ASSERT_EQ(rd->ReadMbQpDelta(), m.qpDelta);
                }
                for (const Block& b : m.blocks) {
                    // Cleared for each block, because the comparison below also covers the
                    // positions that must have stayed zero.
                    int16_t coeffs[64] = {};
                    rvcCoeffBlock blk{coeffs, 0, 0};
                    if (b.cat == 5) {
                        ASSERT_EQ(rd->ReadCabacBlock(&blk, 5, b.idx, inter ? 0 : 1), 0);
                    } else if (b.cat >= 6) {
                        ASSERT_EQ(rd->ReadScCabacBlock(&blk, b.cat == 7 ? 1 : 0, b.idx), 0);
                    } else {
                        ASSERT_EQ(rd->ReadCabacBlock(&blk, b.cat, b.idx, inter ? 0 : 1), 0);
                    }
                    ASSERT_EQ(blk.numCoeffs, b.count) << "cat " << b.cat;
                    const int n = b.cat == 5 ? 64 : b.cat == 3 ? 4 : 16;
                    for (int p = 0; p < n; ++p) {
                        // The reader stores coefficients at their block positions while the script
                        // keeps scan order, so position p is looked up through the zigzag table;
                        // chroma DC is compared directly. For AC blocks, p = 0 checks that the DC
                        // place was left at zero.
                        const int at = b.cat == 5 ? kZigzag8x8Storage[p] : b.cat == 3 ? p : kZigzag4x4Storage[p];
                        ASSERT_EQ(coeffs[at], b.scan[p]) << "cat " << b.cat << " pos " << p;
                    }
                }
            }
        }
        StoreMb(rs, m, setup.iSlice);
        // Apart from I_PCM, StoreMb does not set these bits, so this compares what the residual
        // calls on the two sides left behind.
        ASSERT_EQ(*rs.cursor.cbfBits, ws.cbf[a]) << "coded_block_flag bits";
        ASSERT_EQ(rd->ReadEndOfSlice(), a == mbs - 1 ? 1u : 0u);
        ASSERT_FALSE(rd->Engine().Overrun());
    }
    EXPECT_FALSE(br.SyntaxError());
    // The decoder stands right behind the stop bit at the end of the data.
    int64_t stop = int64_t{len} * 8;
    while (stop > 0 && !((heap[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1)) --stop;
    // stop was moved back from the end to just behind the last 1 bit. With 10 bytes ending in
    // 0x80, it goes from 80 to 73, so the decoder must have taken the stop bit and none of the
    // zeros after it.
    EXPECT_EQ(rd->Engine().Position(), stop);
}

// The part writers of mb_type, put together, give the bins of the whole element.
TEST(CabacSyntax, MbTypePartsWriteTheElementsBins) {
    const struct {
        const char* what;
        bool iSlice;
        uint32_t type;
        uint8_t scLevel;
    } cases[] = {
        {"I_NxN", true, 0, 0},         {"I16x16 2,1,0", true, 7, 0},     {"I16x16 luma cbp", true, 24, 0},
        {"I_PCM", true, 25, 0},        {"P_L0_16x16", false, 0, 0},      {"P_L0_L0_16x8", false, 1, 0},
        {"P_8x8ref0", false, 4, 0},    {"intra in P", false, 5 + 13, 0}, {"I_PCM in P", false, 30, 0},
        {"text block I", true, 26, 2}, {"text block P", false, 31, 2},   {"plain type, level 2", true, 3, 2},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> whole(64), parts(64);
        // Form 0 writes the element in one call and form 1 from its parts, each with fresh arrays,
        // contexts and writer, so that only the calls can make the bytes differ.
        for (int form = 0; form < 2; ++form) {
            Side side(2, 2);
            // Macroblock 3 of a 2x2 picture has both its left and upper neighbours inside the
            // picture.
            side.Seek(3, 1);
            ns_util::rvcResult res = 1;
            std::unique_ptr<rvcCABACEncMBSyntax> wr(
                CreateCabacEncMBSyntax(1, 0, &res, c.scLevel ? 1 : 0, &side.ctx, &side.cursor, TestPairs()));
            ASSERT_TRUE(wr);
            wr->SetScLevel(c.scLevel);
            std::vector<uint8_t>& out = form ? parts : whole;
            rvcCBsWriter bw(out.data(), static_cast<uint32_t>(out.size()), nullptr);
            bw.PutBits(16, 0x65ff);
            wr->InitContexts(c.iSlice ? kCabacSetI : 0, 30);
            wr->SetWriter(&bw);
            if (form == 0) {
                wr->WriteMbType(c.type, c.iSlice);
            } else {
                if (!c.iSlice) wr->WriteMbTypeP(c.type);
                const uint32_t iType = c.iSlice ? c.type : c.type - 5;
                if (c.iSlice || c.type >= 5) {
                    // The screen-content type bin belongs to the derived writer class, so the cast
                    // must succeed when the level is nonzero.
                    auto* sc = dynamic_cast<rvcScCABACEncMBSyntax*>(wr.get());
                    if (c.scLevel) {
                        ASSERT_NE(sc, nullptr);
                        sc->WriteScTypeBin(iType == 26);
                    }
                    if (iType != 26) wr->WriteMbTypeI(iType, c.iSlice ? 0 : 1);
                }
            }
            // The slice end brings every bin to the output (I_PCM has
            // already ended the arithmetic code).
            if (c.type != (c.iSlice ? 25u : 30u)) wr->WriteEndOfSlice(1);
            // Cut to the bytes written, so the comparison covers the length as well as the
            // content.
            out.resize(bw.BytesWritten());
        }
        EXPECT_EQ(whole, parts) << c.what;
    }
}

TEST(CabacSyntax, RandomMacroblocksReadBackForEverySetAndRoutine) {
    std::mt19937 rng(2026);
    const SliceSetup setups[] = {
        {true, kCabacSetI, 26, false, 0},  {false, 0, 30, false, 0}, {false, 1, 12, false, 0},
        {false, 2, 45, false, 0},          {true, kCabacSetI, 0, true, 2}, {false, 1, 51, true, 2},
        {true, kCabacSetI, 20, true, 1},   {false, 2, 20, true, 0},
    };
    for (const SliceSetup& s : setups) {
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(std::string(s.iSlice ? "I" : "P") + " set " + std::to_string(s.set) + " sc " +
                         std::to_string(s.sc) + "/" + std::to_string(s.scLevel) + " round " + std::to_string(round));
            // Drawn once per round, so both routines, and the plain classes below, start from the
            // same generator state.
            const unsigned seed = static_cast<unsigned>(rng());
            std::vector<uint8_t> bytes[2];
            for (int routine = 0; routine < 2; ++routine) {
                std::mt19937 r(seed);
                RoundTrip(r, s, routine, &bytes[routine]);
                // A fatal assertion inside RoundTrip returns only from that function, so the test
                // has to stop itself before it compares incomplete output.
                if (HasFatalFailure()) return;
            }
            // Either decision routine writes the same bytes.
            ASSERT_EQ(bytes[0], bytes[1]);
            if (s.sc && s.scLevel == 0) {
                // At level 0 the screen-content classes write (and so read) the
                // plain classes' bins.
                SliceSetup plain = s;
                plain.sc = false;
                std::vector<uint8_t> plainBytes;
                std::mt19937 r(seed);
                // The same seed gives the same script here: at level 0 RandomMb takes the same
                // branches and makes the same number of draws whether sc is set or not.
                RoundTrip(r, plain, 0, &plainBytes);
                ASSERT_EQ(plainBytes, bytes[0]);
            }
        }
    }
}

}  // namespace
