// Residual writers against residual parsers: macroblocks of random residual
// (Intra16x16 DC and AC, 4x4 and 8x8 luma, chroma DC and AC, the
// screen-content 16-coefficient blocks) written with the residual writer
// classes and read back with the residual parsers, CAVLC and CABAC, over a
// picture so that every block takes its nC or coded_block_flag context from
// real neighbours; the same levels come back at the same bit positions.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/cabac_init_pairs.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/mb_syntax_writer.h"
#include "codec/avc/residual_parser.h"
#include "codec/avc/residual_writer.h"

namespace {

using namespace ns_avc;

// One side's picture state. The tests build one Side for writing and another for parsing, so
// counts and flags reach the parser only through the bitstream. The pointers in arrays and
// cursorPtr refer to this object's own vectors and cursor, so the vectors must not be resized, and
// a copied Side would still point at the original.
struct Side {
    int w, h;
    std::vector<uint32_t> sliceIds, cbf;
    std::vector<uint8_t> kinds;
    std::vector<std::array<uint8_t, 24>> nz;
    std::vector<uint8_t> line;
    rvcMbInfoArrays arrays;
    rvcMbCursor cursor;
    rvcMbCursor* cursorPtr = &cursor;
    rvcMbContext ctx;
    Side(int w_, int h_) : w(w_), h(h_), sliceIds(w_ * h_, 0), cbf(w_ * h_, 0), kinds(w_ * h_, 0), nz(w_ * h_), line(4 * w_, 0) {
        arrays.sliceIds = sliceIds.data();
        arrays.cbfBits = cbf.data();
        arrays.mbKinds = kinds.data();
        arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz.data());
        ctx.widthMbs = static_cast<uint16_t>(w);
    }
    // Makes macroblock a current and must run before its residual is written or parsed.
    // Availability follows from position alone, as the picture is one slice: with w = 4, a = 0 has
    // no neighbour, a = 3 only the left one, a = 4 only the top one and a = 5 both.
    void Seek(int a) {
        rvcSeekMbCursor(&cursor, arrays, static_cast<uint32_t>(a));
        ctx.mbX = static_cast<uint16_t>(a % w);
        ctx.mbY = static_cast<uint16_t>(a / w);
        const bool left = ctx.mbX > 0, top = ctx.mbY > 0;
        ctx.neighbourAvail = static_cast<uint8_t>((left ? avail::kLeft : 0) | (top ? avail::kTop : 0));
        // Until Finish overwrites them, these four bytes hold the bottom luma counts of the
        // macroblock above: at w = 4, macroblock 5 sees in line[4..7] what macroblock 1 left
        // there.
        ctx.nzRowSlot = &line[4 * ctx.mbX];
        sliceIds[a] = 1;
        *cursor.cbfBits = 0;
        cursor.nzCounts[0] = 0;
        // The parsers leave the counts of blocks they don't read untouched, so zeroing here is
        // what makes an uncoded block count as 0 for its neighbours and in the comparison of both
        // sides.
        std::fill_n(cursor.nzCounts, 24, uint8_t{0});
    }
    // Hands the counts on to later macroblocks. Without residual, LoadNeighbourCounts did not run
    // and the cache still holds the previous macroblock, so its four luma rows (from offset 12, 8
    // bytes apart) are cleared. That covers the right column, which the next macroblock takes as
    // its left neighbour, as well as the bottom row.
    void Finish(bool residual) {
        if (!residual)
            for (int row = 0; row < 4; ++row) std::fill_n(ctx.nzCache + 12 + 8 * row, 4, uint8_t{0});
        // Offset 36 is 12 + 8 * 3, the bottom luma row. The copy has to come after the clearing
        // above, or a macroblock without residual would pass stale counts to the row below.
        std::copy_n(ctx.nzCache + 36, 4, ctx.nzRowSlot);
    }
};

// What one macroblock should code; i16, t8x8 and sc exclude one another. Luma scans have room for
// 64 levels because a CABAC 8x8 block keeps its whole scan in the first of its four records, while
// CAVLC spreads it over all four. Chroma records 4 and 9 are the DC blocks, 0-3 and 5-8 the AC
// blocks.
struct MbPlan {
    bool i16 = false, t8x8 = false, sc = false;
    uint8_t cbpLuma = 0, cbpChroma = 0;
    // Scans per record: luma 0-15 (blkIdx order), 16 DC; chroma 0-9.
    std::array<std::array<int16_t, 64>, 17> luma{};
    std::array<std::array<int16_t, 16>, 10> chroma{};
};

// Never returns 0, so a position that gets a level is a true nonzero coefficient. Six draws in ten
// give magnitude 1, three give 2 to 21 and one gives 1 to 3000, which mixes short codes with long
// escapes.
int16_t Level(std::mt19937& rng) {
    const int k = static_cast<int>(rng() % 10);
    const int v = k < 6 ? 1 : k < 9 ? 2 + static_cast<int>(rng() % 20) : 1 + static_cast<int>(rng() % 3000);
    return static_cast<int16_t>(rng() & 1 ? -v : v);
}

void RandomScan(std::mt19937& rng, int16_t* scan, int first, int last) {
    // The density is drawn once per block: 0 leaves the block empty, while 1 to 4 fill a position
    // with a chance of 1 in 5 up to 4 in 5. Positions outside first..last keep the zeros of the
    // plan.
    const int density = static_cast<int>(rng() % 5);
    for (int i = first; i <= last; ++i)
        if (density && static_cast<int>(rng() % 5) < density) scan[i] = Level(rng);
}

MbPlan Plan(std::mt19937& rng, bool cabac, bool sc) {
    MbPlan m;
    m.sc = sc && rng() % 3 == 0;
    m.i16 = !m.sc && rng() % 4 == 0;
    // Intra16x16 knows only the luma patterns 0 and 15, whereas the other types take any of the
    // 16. Levels are drawn below whatever the patterns say, so uncoded blocks may hold levels in
    // the plan that never reach the stream, and the checks must skip them.
    m.cbpLuma = m.i16 ? (rng() & 1 ? 15 : 0) : static_cast<uint8_t>(rng() % 16);
    m.cbpChroma = static_cast<uint8_t>(rng() % 3);
    m.t8x8 = !m.i16 && !m.sc && rng() & 1;
    if (m.i16) RandomScan(rng, m.luma[16].data(), 0, 15);
    for (int b = 0; b < 16; ++b) {
        // For CABAC the full 64-position scan goes into records 0, 4, 8 and 12 and the other
        // records stay empty. For CAVLC the same transform takes the branch below, with 16 levels
        // for each of the four parts.
        if (m.t8x8 && cabac) {
            if (b % 4 == 0) {
                RandomScan(rng, m.luma[b].data(), 0, 63);
                // With 4:2:0 chroma, H.264 sends no coded_block_flag for an 8x8 CABAC block, so a
                // coded block without levels could not be expressed. One level of 1 is put at a
                // random position when the draw left none.
                bool any = false;
                for (int i = 0; i < 64; ++i) any = any || m.luma[b][i];
                if (!any) m.luma[b][rng() % 64] = 1;  // an 8x8 CABAC block always holds a level
            }
        } else {
            RandomScan(rng, m.luma[b].data(), m.i16 ? 1 : 0, 15);
        }
    }
    for (int c = 0; c < 10; ++c) {
        const bool dc = c == 4 || c == 9;
        // Chroma DC has 4 levels. AC blocks start at position 1 because position 0 travels in the
        // DC block, but screen-content blocks carry all 16 positions themselves.
        RandomScan(rng, m.chroma[c].data(), dc ? 0 : (m.sc ? 0 : 1), dc ? 3 : 15);
    }
    return m;
}

// Shifts an AC scan (positions 1..15) to the writer's CAVLC record (15 levels).
rvcCavlcBlockRecord CavlcRecord(const int16_t* scan, int first, int n) {
    rvcCavlcBlockRecord r;
    rvcMakeCavlcRecord(scan + first, n, &r);
    return r;
}

// Writes a whole picture of planned macroblocks, noting the bit position after each, then parses
// it with a second Side and compares positions, levels and counts. The seed is fixed, so a failing
// round and macroblock can be reproduced. Plans with screen-content blocks occur in rounds 0, 3, 6
// and so on.
TEST(ResidualRoundTrip, CavlcWritersAndParsersAgree) {
    std::mt19937 rng(4);
    for (int round = 0; round < 30; ++round) {
        const int w = 4, h = 3;
        const bool sc = round % 3 == 0;
        std::vector<MbPlan> plans;
        for (int i = 0; i < w * h; ++i) plans.push_back(Plan(rng, false, sc));
        std::vector<uint8_t> buf(1 << 18);
        rvcCBsWriter bw(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        rvcScCAVLCEncMBSyntax ws;
        ws.SetWriter(&bw);
        Side we(w, h);
        std::vector<int64_t> ends;
        for (int a = 0; a < w * h; ++a) {
            const MbPlan& m = plans[a];
            we.Seek(a);
            we.ctx.cbpLuma = m.cbpLuma;
            we.ctx.cbpChroma = m.cbpChroma;
            rvcCavlcBlockRecord luma[17], chroma[10];
            // An Intra16x16 AC block passes levels 1..15 as 15 coefficients, since its position 0
            // belongs to the DC record 16; other luma blocks pass all 16.
            for (int b = 0; b < 16; ++b) luma[b] = CavlcRecord(m.luma[b].data(), m.i16 ? 1 : 0, m.i16 ? 15 : 16);
            luma[16] = CavlcRecord(m.luma[16].data(), 0, 16);
            for (int c = 0; c < 10; ++c) {
                const bool dc = c == 4 || c == 9;
                chroma[c] = CavlcRecord(m.chroma[c].data(), dc ? 0 : (m.sc ? 0 : 1), dc ? 4 : (m.sc ? 16 : 15));
            }
            rvcResidualWriterRecords records;
            records.cavlcLuma = luma;
            records.cavlcChroma = chroma;
            // A new writer is made per macroblock over the records just filled, so what carries
            // over between macroblocks lives in we and the bit writer. The screen-content form
            // (scMode 1) also writes the ordinary blocks.
            const auto writer = CreateResidualWriter(&we.ctx, &we.cursor, &ws, records, 1, 0);
            ASSERT_NE(writer, nullptr);
            rvcCResidualWriter& rw = *writer;
            // Intra16x16 always has residual, as its DC block is coded even when both patterns are
            // 0. The parsing loop must decide the same way, or the two sides would load and clear
            // their count caches differently.
            const bool residual = m.i16 || m.cbpLuma || m.cbpChroma;
            if (residual) {
                rw.LoadNeighbourCounts();
                if (m.sc) {
                    rw.WriteScLuma();
                    rw.WriteScChroma();
                } else {
                    if (m.i16) {
                        rw.WriteIntra16x16Luma();
                    } else {
                        rw.WriteLuma(m.t8x8);
                    }
                    if (m.cbpChroma) rw.WriteChroma();
                }
            }
            we.Finish(residual);
            ends.push_back(bw.BitPosition());
        }
        // The closing 1 bit and the flush come after the last recorded position, so they don't
        // disturb the comparison, and BytesWritten then covers the final partial byte.
        bw.PutBits(1, 1);
        bw.FlushToByte();
        const uint32_t len = bw.BytesWritten();
        // The copy is exactly as long as the stream, so a read beyond its end leaves the
        // allocation, where a memory checker can see it, instead of landing in the unused part of
        // buf.
        auto heap = std::make_unique<uint8_t[]>(len);
        std::copy(buf.begin(), buf.begin() + len, heap.get());
        rvcCBsReader br(heap.get(), static_cast<int32_t>(len), nullptr);
        rvcScCAVLCDecMBSyntax rs;
        rs.SetReader(&br);
        rvcIDecMBSyntax* active = &rs;
        Side re(w, h);
        int16_t lumaStore[17 * 16], chromaStore[10 * 16];
        rvcCoeffBlock lumaBlocks[17], chromaBlocks[10];
        for (int i = 0; i < 17; ++i) lumaBlocks[i].coeffs = lumaStore + 16 * i;
        for (int i = 0; i < 10; ++i) chromaBlocks[i].coeffs = chromaStore + 16 * i;
        // The parser reaches the cursor and the reader through pointers to pointers, so
        // re.cursorPtr and active must outlive it. One parser serves the whole picture.
        rvcCScResidualCAVLCParser parser(&re.ctx, &re.cursorPtr, &active, lumaBlocks, chromaBlocks);
        for (int a = 0; a < w * h; ++a) {
            SCOPED_TRACE(testing::Message() << "round " << round << " mb " << a);
            const MbPlan& m = plans[a];
            re.Seek(a);
            re.ctx.cbpLuma = m.cbpLuma;
            re.ctx.cbpChroma = m.cbpChroma;
            // Positions the parser doesn't write have to compare as 0, and levels of the previous
            // macroblock must not remain.
            std::fill(std::begin(lumaStore), std::end(lumaStore), int16_t{0});
            std::fill(std::begin(chromaStore), std::end(chromaStore), int16_t{0});
            const bool residual = m.i16 || m.cbpLuma || m.cbpChroma;
            if (residual) {
                parser.LoadNeighbourCounts();
                if (m.sc) {
                    ASSERT_EQ(parser.ParseScLuma(), 0);
                    ASSERT_EQ(parser.ParseScChroma(), 0);
                } else {
                    ASSERT_EQ(m.i16 ? parser.ParseIntra16x16Luma() : parser.ParseLuma(m.t8x8), 0);
                    if (m.cbpChroma) {
                        ASSERT_EQ(parser.ParseChroma(), 0);
                    }
                }
            }
            re.Finish(residual);
            // A block parsed with the wrong nC usually consumes a different number of bits, so
            // this check names the first macroblock that goes astray, before later ones fail as a
            // consequence.
            ASSERT_EQ(br.Position(), ends[a]);
            // Levels.
            for (int b8 = 0; b8 < 4; ++b8) {
                // Only coded 8x8 blocks are compared: pattern 5 checks blocks 0 and 2.
                if (!((m.i16 ? (m.cbpLuma ? 15 : 0) : m.cbpLuma) & (1 << b8))) continue;
                if (m.t8x8 && !m.sc) {
                    int16_t scan8[64] = {};
                    for (int j = 0; j < 4; ++j)
                        for (int k = 0; k < 16; ++k) scan8[4 * k + j] = m.luma[4 * b8 + j][k];
                    for (int p = 0; p < 64; ++p) {
                        ASSERT_EQ(lumaStore[64 * b8 + kZigzag8x8Storage[p]], scan8[p]);
                    }
                    continue;
                }
                for (int j = 0; j < 4; ++j) {
                    for (int p = 0; p < 16; ++p) {
                        // For Intra16x16, p = 0 expects 0, which also shows that the 15 AC levels
                        // were put back at scan positions 1..15 and not 0..14.
                        ASSERT_EQ(lumaStore[16 * (4 * b8 + j) + kZigzag4x4Storage[p]], m.luma[4 * b8 + j][p]);
                    }
                }
            }
            if (m.i16) {
                for (int p = 0; p < 16; ++p) {
                    ASSERT_EQ(lumaStore[16 * 16 + kZigzag4x4Storage[p]], m.luma[16][p]);
                }
            }
            if (m.cbpChroma && !m.sc) {
                for (int c : {4, 9})
                    for (int p = 0; p < 4; ++p) {
                        // Chroma DC levels are stored in coded order, without the zigzag map used
                        // for the 4x4 blocks.
                        ASSERT_EQ(chromaStore[16 * c + p], m.chroma[c][p]);
                    }
            }
            // Ordinary chroma has AC levels only with pattern 2, so with pattern 1 the planned AC
            // levels were not written. Screen-content chroma is coded whole for either nonzero
            // pattern.
            if (m.cbpChroma == 2 || (m.sc && m.cbpChroma)) {
                for (int c = 0; c < 10; ++c) {
                    if (c == 4 || c == 9) continue;
                    for (int p = 0; p < 16; ++p) {
                        ASSERT_EQ(chromaStore[16 * c + kZigzag4x4Storage[p]], m.chroma[c][p]);
                    }
                }
            }
            // The macroblock's counts agree on both sides.
            ASSERT_EQ(re.nz[a], we.nz[a]);
        }
    }
}

// The same round trip through the arithmetic coder. The initialisation pairs are random, m from
// -20 to 20 and n from 0 to 127, which is enough because both sides use the same table.
TEST(ResidualRoundTrip, CabacWritersAndParsersAgree) {
    std::mt19937 rng(5);
    std::vector<rvcCabacInitPairs> pairs(kCabacSets);
    for (auto& set : pairs)
        for (auto& mn : set.mn) {
            mn[0] = static_cast<int8_t>(static_cast<int>(rng() % 41) - 20);
            mn[1] = static_cast<int8_t>(rng() % 128);
        }
    for (int round = 0; round < 30; ++round) {
        const int w = 4, h = 3;
        const bool sc = round % 3 == 0;
        std::vector<MbPlan> plans;
        for (int i = 0; i < w * h; ++i) plans.push_back(Plan(rng, true, sc));
        std::vector<uint8_t> buf(1 << 18);
        rvcCBsWriter bw(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        // Sixteen bits precede the arithmetic codeword. The parsing side has to read them off
        // before SetReader, so that both engines start at the same bit.
        bw.PutBits(16, 0x65ff);
        Side we(w, h);
        ns_util::rvcResult res = 0;
        rvcScCABACEncMBSyntax ws(1, 0, pairs.data(), &we.ctx, &we.cursor, &res);
        ASSERT_EQ(res, 0);
        // Contexts adapt with each coded bin, so InitSlice on the parsing side must get these same
        // two arguments; with different starting states the sides would drift apart.
        ws.InitContexts(round % 4, 10 + round);
        ws.SetWriter(&bw);
        for (int a = 0; a < w * h; ++a) {
            const MbPlan& m = plans[a];
            we.Seek(a);
            we.ctx.cbpLuma = m.cbpLuma;
            we.ctx.cbpChroma = m.cbpChroma;
            rvcCabacBlockRecord luma[17], chroma[10];
            // Unlike the CAVLC records, levels keep their scan positions, zeros included, and AC
            // blocks are not shifted. Count is the number of nonzero levels: a scan of 0, 3, 0, -1
            // and then zeros gives 2.
            auto fill = [](rvcCabacBlockRecord& r, const int16_t* scan, int n) {
                r.count = 0;
                for (int i = 0; i < n; ++i) {
                    r.coeffs[i] = scan[i];
                    r.count = static_cast<uint8_t>(r.count + (scan[i] != 0));
                }
            };
            for (int b = 0; b < 17; ++b) fill(luma[b], m.luma[b].data(), m.t8x8 ? 64 : 16);
            for (int c = 0; c < 10; ++c) fill(chroma[c], m.chroma[c].data(), 16);
            rvcResidualWriterRecords records;
            records.cabacLuma = luma;
            records.cabacChroma = chroma;
            const auto writer = CreateResidualWriter(&we.ctx, &we.cursor, &ws, records, 1, 1);
            ASSERT_NE(writer, nullptr);
            rvcCResidualWriter& rw = *writer;
            // In H.264 the coded_block_flag of an unavailable neighbour counts as 1 for an intra
            // macroblock and as 0 for an inter one. The parser must be given the same value, or
            // the picture's edge blocks would pick other contexts.
            rw.unavailCbf = m.i16 ? 1 : 0;
            if (m.sc) {
                rw.WriteScLuma();
                rw.WriteScChroma();
            } else {
                if (m.i16) {
                    rw.WriteIntra16x16Luma();
                } else {
                    rw.WriteLuma(m.t8x8);
                }
                if (m.cbpChroma) rw.WriteChroma();
            }
            // The end flag is coded after each macroblock and is 1 only for the last, where it
            // closes the codeword. No stop bit or flush follows as in the CAVLC test, so the
            // length is taken right after it.
            ws.WriteEndOfSlice(a == w * h - 1);
        }
        const uint32_t len = bw.BytesWritten();
        auto heap = std::make_unique<uint8_t[]>(len);
        std::copy(buf.begin(), buf.begin() + len, heap.get());
        rvcCBsReader br(heap.get(), static_cast<int32_t>(len), nullptr);
        ASSERT_EQ(br.ReadBits(16), 0x65ffu);
        Side re(w, h);
        rvcScCABACDecMBSyntax rs(1, pairs.data(), &re.ctx, &re.cursor, 0, &res);
        rs.SetReader(&br);
        rs.InitSlice(round % 4, 10 + round);
        rvcIDecMBSyntax* active = &rs;
        int16_t lumaStore[17 * 16], chromaStore[10 * 16];
        rvcCoeffBlock lumaBlocks[17], chromaBlocks[10];
        for (int i = 0; i < 17; ++i) lumaBlocks[i].coeffs = lumaStore + 16 * i;
        for (int i = 0; i < 10; ++i) chromaBlocks[i].coeffs = chromaStore + 16 * i;
        rvcCScResidualCABACParser parser(&re.ctx, &re.cursorPtr, &active, lumaBlocks, chromaBlocks);
        for (int a = 0; a < w * h; ++a) {
            SCOPED_TRACE(testing::Message() << "round " << round << " mb " << a);
            const MbPlan& m = plans[a];
            re.Seek(a);
            re.ctx.cbpLuma = m.cbpLuma;
            re.ctx.cbpChroma = m.cbpChroma;
            parser.unavailCbf = m.i16 ? 1 : 0;
            std::fill(std::begin(lumaStore), std::end(lumaStore), int16_t{0});
            std::fill(std::begin(chromaStore), std::end(chromaStore), int16_t{0});
            if (m.sc) {
                ASSERT_EQ(parser.ParseScLuma(), 0);
                ASSERT_EQ(parser.ParseScChroma(), 0);
            } else {
                ASSERT_EQ(m.i16 ? parser.ParseIntra16x16Luma() : parser.ParseLuma(m.t8x8), 0);
                if (m.cbpChroma) {
                    ASSERT_EQ(parser.ParseChroma(), 0);
                }
            }
            for (int b8 = 0; b8 < 4; ++b8) {
                if (!((m.i16 ? (m.cbpLuma ? 15 : 0) : m.cbpLuma) & (1 << b8))) continue;
                if (m.t8x8) {
                    for (int p = 0; p < 64; ++p) {
                        // The 64 levels sit in the first record of the 8x8 block, so they compare
                        // directly, with no interleaving of parts.
                        ASSERT_EQ(lumaStore[64 * b8 + kZigzag8x8Storage[p]], m.luma[4 * b8][p]);
                    }
                    continue;
                }
                for (int j = 0; j < 4; ++j) {
                    for (int p = 0; p < 16; ++p) {
                        ASSERT_EQ(lumaStore[16 * (4 * b8 + j) + kZigzag4x4Storage[p]], m.luma[4 * b8 + j][p]);
                    }
                }
            }
            if (m.i16) {
                for (int p = 0; p < 16; ++p) {
                    ASSERT_EQ(lumaStore[16 * 16 + kZigzag4x4Storage[p]], m.luma[16][p]);
                }
            }
            // Later macroblocks choose their coded_block_flag contexts from these bits, so a
            // difference is caught here before it can spoil the decoding of a neighbour.
            ASSERT_EQ(*re.cursor.cbfBits, we.cbf[a]);
            // This read is also a needed step of the parse: it consumes the end flag that lies
            // between two macroblocks.
            ASSERT_EQ(rs.ReadEndOfSlice(), a == w * h - 1 ? 1u : 0u);
        }
        EXPECT_FALSE(rs.Engine().Overrun());
    }
}

// Checks which writer class the factory returns for each mode, that it returns null when a needed
// record array is missing, and that only the screen-content forms produce output for WriteScLuma.
TEST(ResidualWriterFactory, KindFollowsEntropyModeAndScreenContent) {
    rvcCavlcBlockRecord cavlcLuma[17], cavlcChroma[10];
    rvcCabacBlockRecord cabacLuma[17], cabacChroma[10];
    rvcResidualWriterRecords both;
    both.cavlcLuma = cavlcLuma;
    both.cavlcChroma = cavlcChroma;
    both.cabacLuma = cabacLuma;
    both.cabacChroma = cabacChroma;
    rvcResidualWriterRecords cavlcOnly = both, cabacOnly = both;
    // Just one pointer of a pair is cleared in each set, luma here and chroma below, so a
    // half-filled pair already has to be refused.
    cavlcOnly.cabacLuma = nullptr;
    cabacOnly.cavlcChroma = nullptr;
    const struct {
        const char* what;
        const rvcResidualWriterRecords* records;
        int32_t scMode, isCabac;
        int kind;  // 0 none, 1 CAVLC, 2 CABAC
        bool screenBlocks;
    } cases[] = {
        {"CAVLC", &both, 0, 0, 1, false},           {"CAVLC screen content", &both, 1, 0, 1, true},
        {"CABAC", &both, 0, 1, 2, false},           {"CABAC screen content", &both, 1, 1, 2, true},
        {"CAVLC without its records", &cabacOnly, 0, 0, 0, false},
        {"CABAC without its records", &cavlcOnly, 1, 1, 0, false},
    };
    for (const auto& c : cases) {
        Side side(1, 1);
        side.Seek(0);
        side.ctx.cbpLuma = 15;
        side.ctx.cbpChroma = 2;
        std::vector<uint8_t> buf(4096);
        rvcCBsWriter bw(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        bw.PutBits(16, 0x65ff);
        rvcScCAVLCEncMBSyntax cavlc;
        cavlc.SetWriter(&bw);
        ns_util::rvcResult res = 0;
        rvcScCABACEncMBSyntax cabac(1, 0, kCabacInitPairs, &side.ctx, &side.cursor, &res);
        ASSERT_EQ(res, 0);
        cabac.InitContexts(0, 26);
        cabac.SetWriter(&bw);
        // The two addresses have different class types, so one is cast to the common base to give
        // the conditional a single type.
        rvcIEncMBSyntax* syntax = c.isCabac ? static_cast<rvcIEncMBSyntax*>(&cabac) : &cavlc;
        const auto w = CreateResidualWriter(&side.ctx, &side.cursor, syntax, *c.records, c.scMode, c.isCabac);
        if (c.kind == 0) {
            EXPECT_EQ(w, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(w, nullptr) << c.what;
        // The screen-content cases expect this cast to succeed too, so those writers must derive
        // from the plain writer of their entropy mode.
        EXPECT_EQ(dynamic_cast<rvcCResidualCAVLCWriter*>(w.get()) != nullptr, c.kind == 1) << c.what;
        EXPECT_EQ(dynamic_cast<rvcCResidualCABACWriter*>(w.get()) != nullptr, c.kind == 2) << c.what;
        EXPECT_EQ(dynamic_cast<rvcCScResidualCAVLCWriter*>(w.get()) != nullptr, c.kind == 1 && c.screenBlocks)
            << c.what;
        EXPECT_EQ(dynamic_cast<rvcCScResidualCABACWriter*>(w.get()) != nullptr, c.kind == 2 && c.screenBlocks)
            << c.what;
        EXPECT_EQ(w->widthMbs, 0u) << c.what;
        // A new writer starts with the flag at 0, so a caller coding an intra macroblock has to
        // set it, as the CABAC round trip does.
        EXPECT_EQ(w->unavailCbf, 0u) << c.what;
        // Only the screen-content form writes the screen-content blocks.
        const int16_t zeros[16] = {};
        // Empty blocks are enough here: with luma pattern 15, a coded block without levels still
        // costs a code or a flag.
        for (auto& r : cavlcLuma) rvcMakeCavlcRecord(zeros, 16, &r);
        for (auto& r : cavlcChroma) rvcMakeCavlcRecord(zeros, 16, &r);
        for (auto& r : cabacLuma) r.count = 0;
        for (auto& r : cabacChroma) r.count = 0;
        const int64_t before = bw.BitPosition();
        // The arithmetic coder can take in a bin without putting out a bit, so the bit position
        // alone could miss a write. A copy of the engine state is kept, and its low, range and
        // bitCount are compared as well.
        const auto state = cabac.Engine().State();
        w->LoadNeighbourCounts();
        // The plain writers must accept this call as well, returning 0 and leaving both the stream
        // and the engine as they were.
        EXPECT_EQ(w->WriteScLuma(), 0) << c.what;
        const bool wrote = bw.BitPosition() != before || cabac.Engine().State().low != state.low ||
                           cabac.Engine().State().range != state.range ||
                           cabac.Engine().State().bitCount != state.bitCount;
        EXPECT_EQ(wrote, c.screenBlocks) << c.what;
    }
}

}  // namespace
