/*
 * Reads the luma and chroma coefficient blocks of one macroblock, either by CAVLC, where a block
 * needs an nC predicted from the counts above and to the left, or by CABAC, where it needs a
 * category and a block index instead. LoadNeighbourCounts must run first: it sets the edges of
 * nzCache, and the non-DC blocks then add their own counts there for the blocks that follow. The
 * counts also go to the macroblock's nzCounts. A non-zero result from the reader ends the parse at
 * once, and the counts stored up to then remain.
 */
#include "codec/avc/residual_parser.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/cavlc_tables.h"

namespace ns_avc {

using ns_util::rvcResult;

// The cache is a grid eight cells wide, so position - 8 is the block above and position - 1 the
// one to the left. Current luma starts at 12, with its top edge in 4-7 and its left edge in 11,
// 19, 27 and 35. Cb starts at 9 and Cr at 33, each 2x2 with edges of its own.
void rvcLoadNeighbourCounts(rvcMbContext* ctx, const rvcMbCursor* cur) {
    rvcMbContext* const ctx_ = ctx;
    uint8_t* c = ctx_->nzCache;
    const int64_t w = ctx_->widthMbs;
    const uint8_t a = ctx_->neighbourAvail;
    if ((a & avail::kTop) && ctx_->nzRowSlot) {
        std::memcpy(c + 4, ctx_->nzRowSlot, 4);
        // A macroblock owns 24 counts, 16 luma, 4 Cb and 4 Cr, so going back 24 * w reaches the
        // one above; entries 2 and 3 are a chroma block's lower row.
        const uint8_t* top = cur->nzCounts - 24 * w;
        c[1] = top[16 + 2];
        c[2] = top[16 + 3];
        c[25] = top[20 + 2];
        c[26] = top[20 + 3];
    } else {
        std::fill_n(c + 4, 4, kCountUnavailable);
        c[1] = c[2] = c[25] = c[26] = kCountUnavailable;
    }
    if (a & avail::kLeft) {
        // The cache must still hold the left macroblock's luma counts here. Its nzCounts would not
        // do, because the CAVLC ParseLuma stores one merged value there for an 8x8-transformed
        // block.
        for (int row = 0; row < 4; ++row) c[11 + 8 * row] = c[15 + 8 * row];
        const uint8_t* left = cur->nzCounts - 24;
        c[8] = left[16 + 1];
        c[16] = left[16 + 3];
        c[32] = left[20 + 1];
        c[40] = left[20 + 3];
    } else {
        for (int row = 0; row < 4; ++row) c[11 + 8 * row] = kCountUnavailable;
        c[8] = c[16] = c[32] = c[40] = kCountUnavailable;
    }
    // Must follow the left-edge copy, which reads cells 15, 23, 31 and 39 that are wiped here.
    for (int row = 0; row < 4; ++row) std::fill_n(c + 12 + 8 * row, 4, uint8_t{0});
}

void rvcCResidualParser::LoadNeighbourCounts() { rvcLoadNeighbourCounts(ctx_, Cursor()); }

// With both neighbours present the result is their mean rounded up: 3 and 4 give (3 + 4 + 1) >> 1
// = 4. Otherwise the mask has to strip the marker, which works only while the low five bits of
// kCountUnavailable are zero; a lone count of 5 then gives 5.
int32_t rvcNcAt(const uint8_t* cache, int pos) {
    const int t = cache[pos - 8], l = cache[pos - 1];
    if (t < kCountUnavailable && l < kCountUnavailable) return (t + l + 1) >> 1;
    return (t + l) & 31;
}

int32_t rvcCResidualParser::Nc(int pos) const { return rvcNcAt(ctx_->nzCache, pos); }

void rvcCResidualParser::WriteLumaCount(int blkIdx, uint8_t count) {
    ctx_->nzCache[kBlkIdxToCountCache[blkIdx]] = count;
    Cursor()->nzCounts[kBlkIdxToRaster[blkIdx]] = count;
}

rvcResult rvcCResidualCAVLCParser::ParseIntra16x16Luma() {
    rvcIDecMBSyntax* r = *readerRef_;
    // The DC block borrows block 0's nC, and its own count is not cached.
    const int32_t dcNc = Nc(kBlkIdxToCountCache[0]);
    if (dcNc > 17) return residual_error::kIntra16x16BadNc;
    if (const rvcResult res = r->ReadCavlcBlock(&luma_[16], dcNc, 16)) return res;
    if (ctx_->cbpLuma == 0) return 0;
    for (int b = 0; b < 16; ++b) {
        const int pos = kBlkIdxToCountCache[b];
        const int32_t nC = Nc(pos);
        if (nC > 17) return residual_error::kIntra16x16BadNc;
        if (const rvcResult res = r->ReadCavlcBlock(&luma_[b], nC, 15)) return res;
        ctx_->nzCache[pos] = luma_[b].numCoeffs;
    }
    uint8_t* nz = Cursor()->nzCounts;
    // Cache rows are eight cells apart and raster rows four. The copy happens only once all 16
    // blocks have parsed.
    for (int row = 0; row < 4; ++row) std::memcpy(nz + 4 * row, ctx_->nzCache + 12 + 8 * row, 4);
    return 0;
}

namespace {

// Coefficient k of 4x4 part j of an 8x8 block is 8x8 scan position 4k + j:
// the storage index of each, and the scan position of each storage index.
struct Part8x8Maps {
    uint8_t storage[4][16];
    uint8_t scanOf[64];
    Part8x8Maps() {
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 16; ++k) storage[j][k] = kZigzag8x8Storage[4 * k + j];
        for (int p = 0; p < 64; ++p) scanOf[kZigzag8x8Storage[p]] = static_cast<uint8_t>(p);
    }
};

const Part8x8Maps kPart8x8Maps;

}  // namespace

rvcResult rvcCResidualCAVLCParser::ParseLuma(int32_t transform8x8) {
    rvcIDecMBSyntax* r = *readerRef_;
    for (int b8 = 0; b8 < 4; ++b8) {
        // Bit b8 covers blocks 4 * b8 to 4 * b8 + 3. When it is clear, only their cache cells are
        // zeroed; nzCounts is not touched.
        if (!(ctx_->cbpLuma & (1 << b8))) {
            for (int j = 0; j < 4; ++j) ctx_->nzCache[kBlkIdxToCountCache[4 * b8 + j]] = 0;
            continue;
        }
        if (!transform8x8) {
            for (int j = 0; j < 4; ++j) {
                const int b = 4 * b8 + j;
                const int32_t nC = Nc(kBlkIdxToCountCache[b]);
                if (nC > 17) return residual_error::kLumaBadNc;
                if (const rvcResult res = r->ReadCavlcBlock(&luma_[b], nC, 16)) return res;
                WriteLumaCount(b, luma_[b].numCoeffs);
            }
            continue;
        }
        // The four parts go straight to their places among the 8x8 block's
        // 64 levels (the four records' consecutive parts, cleared before).
        int16_t* base = luma_[4 * b8].coeffs;
        int last = -1, total = 0;
        uint8_t any = 0;
        for (int j = 0; j < 4; ++j) {
            const int b = 4 * b8 + j;
            const int32_t nC = Nc(kBlkIdxToCountCache[b]);
            if (nC > 17) return residual_error::kLumaBadNc;
            rvcCoeffBlock part{base, 0, 0, kPart8x8Maps.storage[j]};
            if (const rvcResult res = r->ReadCavlcBlock(&part, nC, 16)) return res;
            luma_[b].numCoeffs = part.numCoeffs;
            luma_[b].lastPos = part.lastPos;
            WriteLumaCount(b, part.numCoeffs);
            // lastPos is a storage index, so it is turned into a scan position before comparing.
            // Last coefficients at k = 3 of part 2 and k = 4 of part 0 are positions 14 and 16, so
            // 16 wins.
            if (part.numCoeffs) last = std::max<int>(last, kPart8x8Maps.scanOf[part.lastPos]);
            total += part.numCoeffs;
            any |= part.numCoeffs;
        }
        // The first record now describes the whole 8x8 block, so this must follow the loop, which
        // gave it part 0's own values. Parts with 3, 1, 0 and 0 coefficients total 4; an empty
        // block gets lastPos 0.
        luma_[4 * b8].lastPos = static_cast<uint8_t>(last < 0 ? 0 : kZigzag8x8Storage[last]);
        luma_[4 * b8].numCoeffs = static_cast<uint8_t>(total);
        // Replaces the per-part values with their OR, 3 in that example, while the cache keeps the
        // separate counts for the nC of later blocks.
        for (int j = 0; j < 4; ++j) Cursor()->nzCounts[kBlkIdxToRaster[4 * b8 + j]] = any;
    }
    return 0;
}

rvcResult rvcCResidualCAVLCParser::ParseChromaAc(int maxNumCoeff, rvcResult badNc) {
    rvcIDecMBSyntax* r = *readerRef_;
    for (int comp = 0; comp < 2; ++comp) {
        for (int i = 0; i < 4; ++i) {
            const int pos = kChromaCountCache[4 * comp + i];
            const int32_t nC = Nc(pos);
            if (nC > 17) return badNc;
            rvcCoeffBlock* blk = &chroma_[5 * comp + i];
            if (const rvcResult res = r->ReadCavlcBlock(blk, nC, maxNumCoeff)) return res;
            ctx_->nzCache[pos] = blk->numCoeffs;
        }
        for (int i = 0; i < 4; ++i)
            Cursor()->nzCounts[16 + 4 * comp + i] = ctx_->nzCache[kChromaCountCache[4 * comp + i]];
    }
    return 0;
}

// Both DC blocks are read without testing cbpChroma, so call this only when it is not 0. DC blocks
// leave no count.
rvcResult rvcCResidualCAVLCParser::ParseChroma() {
    rvcIDecMBSyntax* r = *readerRef_;
    if (const rvcResult res = r->ReadCavlcChromaDcBlock(&chroma_[4])) return res;
    if (const rvcResult res = r->ReadCavlcChromaDcBlock(&chroma_[9])) return res;
    if (ctx_->cbpChroma != 2) return 0;
    return ParseChromaAc(15, residual_error::kChromaBadNc);
}

// There are no DC blocks here: a non-zero cbpChroma brings eight blocks of up to 16 coefficients.
rvcResult rvcCScResidualCAVLCParser::ParseScChroma() {
    if (ctx_->cbpChroma == 0) return 0;
    return ParseChromaAc(16, residual_error::kScChromaBadNc);
}

void rvcCResidualCABACParser::WriteChromaCount(int idx, uint8_t count) {
    ctx_->nzCache[kChromaCountCache[idx]] = count;
    Cursor()->nzCounts[16 + idx] = count;
}

rvcResult rvcCResidualCABACParser::ParseIntra16x16Luma() {
    rvcIDecMBSyntax* r = *readerRef_;
    const int32_t u = static_cast<int32_t>(unavailCbf);
    rvcResult res = r->ReadCabacBlock(&luma_[16], 0, 0, u);
    if (res || ctx_->cbpLuma == 0) return res;
    for (int b = 0; b < 16; ++b) {
        if ((res = r->ReadCabacBlock(&luma_[b], 1, kBlkIdxToRaster[b], u))) return res;
        WriteLumaCount(b, luma_[b].numCoeffs);
    }
    return res;
}

rvcResult rvcCResidualCABACParser::ParseLuma(int32_t transform8x8) {
    rvcIDecMBSyntax* r = *readerRef_;
    const int32_t u = static_cast<int32_t>(unavailCbf);
    rvcResult res = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        if (!(ctx_->cbpLuma & (1 << b8))) {
            for (int j = 0; j < 4; ++j) ctx_->nzCache[kBlkIdxToCountCache[4 * b8 + j]] = 0;
            continue;
        }
        if (transform8x8) {
            rvcCoeffBlock* blk = &luma_[4 * b8];
            // Category 5 reads the whole 8x8 block into the first record; the index is not a
            // raster one.
            if ((res = r->ReadCabacBlock(blk, 5, 4 * b8, u))) return res;
            for (int j = 0; j < 4; ++j) {
                Cursor()->nzCounts[kBlkIdxToRaster[4 * b8 + j]] = blk->numCoeffs;
                // nzCounts repeats the count in all four entries, but the cache holds it once, so
                // adding up the cells does not count it four times.
                ctx_->nzCache[kBlkIdxToCountCache[4 * b8 + j]] = j == 0 ? blk->numCoeffs : 0;
            }
            continue;
        }
        for (int j = 0; j < 4; ++j) {
            const int b = 4 * b8 + j;
            if ((res = r->ReadCabacBlock(&luma_[b], 2, kBlkIdxToRaster[b], u))) return res;
            WriteLumaCount(b, luma_[b].numCoeffs);
        }
    }
    return res;
}

rvcResult rvcCResidualCABACParser::ParseChroma() {
    rvcIDecMBSyntax* r = *readerRef_;
    const int32_t u = static_cast<int32_t>(unavailCbf);
    rvcResult res = r->ReadCabacBlock(&chroma_[4], 3, 0, u);
    if (res || (res = r->ReadCabacBlock(&chroma_[9], 3, 1, u))) return res;
    if (ctx_->cbpChroma != 2) return res;
    for (int idx = 0; idx < 8; ++idx) {
        rvcCoeffBlock* blk = &chroma_[5 * (idx / 4) + idx % 4];
        if ((res = r->ReadCabacBlock(blk, 4, idx, u))) return res;
        WriteChromaCount(idx, blk->numCoeffs);
    }
    return res;
}

// Luma is read as 4x4 blocks whatever the transform, and unavailCbf plays no part.
rvcResult rvcCScResidualCABACParser::ParseScLuma() {
    rvcIDecMBSyntax* r = *readerRef_;
    rvcResult res = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        for (int j = 0; j < 4; ++j) {
            const int b = 4 * b8 + j;
            if (!(ctx_->cbpLuma & (1 << b8))) {
                ctx_->nzCache[kBlkIdxToCountCache[b]] = 0;
                continue;
            }
            if ((res = r->ReadScCabacBlock(&luma_[b], 0, kBlkIdxToRaster[b]))) return res;
            WriteLumaCount(b, luma_[b].numCoeffs);
        }
    }
    return res;
}

rvcResult rvcCScResidualCABACParser::ParseScChroma() {
    if (ctx_->cbpChroma == 0) return 0;
    rvcIDecMBSyntax* r = *readerRef_;
    rvcResult res = 0;
    for (int idx = 0; idx < 8; ++idx) {
        rvcCoeffBlock* blk = &chroma_[5 * (idx / 4) + idx % 4];
        if ((res = r->ReadScCabacBlock(blk, 1, idx))) return res;
        WriteChromaCount(idx, blk->numCoeffs);
    }
    return res;
}

// The parser follows both double pointers on each call, so the caller can switch cursor or reader
// between macroblocks, but those pointers and the record arrays must outlive it. The caller owns
// the returned object and deletes it through the base class. result may be null.
rvcCResidualParser* CreateResidualParser(rvcMbContext* ctx, rvcMbCursor** cursorRef, rvcIDecMBSyntax** readerRef,
                                         rvcCoeffBlock* lumaBlocks, rvcCoeffBlock* chromaBlocks, rvcResult* result,
                                         int32_t scMode, int32_t cabac) {
    rvcCResidualParser* p = nullptr;
    if (cabac) {
        p = scMode == 1 ? static_cast<rvcCResidualParser*>(new (std::nothrow) rvcCScResidualCABACParser(
                              ctx, cursorRef, readerRef, lumaBlocks, chromaBlocks))
                        : new (std::nothrow) rvcCResidualCABACParser(ctx, cursorRef, readerRef, lumaBlocks, chromaBlocks);
    } else {
        p = scMode == 1 ? static_cast<rvcCResidualParser*>(new (std::nothrow) rvcCScResidualCAVLCParser(
                              ctx, cursorRef, readerRef, lumaBlocks, chromaBlocks))
                        : new (std::nothrow) rvcCResidualCAVLCParser(ctx, cursorRef, readerRef, lumaBlocks, chromaBlocks);
    }
    if (result) *result = p ? 0 : residual_error::kCreateFailed;
    return p;
}

}  // namespace ns_avc
