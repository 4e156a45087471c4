// Residual parsers: read every coefficient block of one macroblock in syntax
// order through the active syntax reader, supplying each block's nC (CAVLC)
// and keeping the coefficient counts of the macroblock for later blocks and
// for the macroblock's nzCounts entry. One parser belongs to one macroblock
// decoder on one slice thread.
#pragma once

#include <cstdint>

#include "codec/avc/coeff_block.h"
#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/util/result.h"

namespace ns_avc {

namespace residual_error {
inline constexpr ns_util::rvcResult kIntra16x16BadNc = static_cast<ns_util::rvcResult>(0xFF4CFF33u);
inline constexpr ns_util::rvcResult kLumaBadNc = static_cast<ns_util::rvcResult>(0xFEE6FF33u);
inline constexpr ns_util::rvcResult kChromaBadNc = static_cast<ns_util::rvcResult>(0xFEB4FF33u);
inline constexpr ns_util::rvcResult kScChromaBadNc = static_cast<ns_util::rvcResult>(0xFD92FF33u);
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xFFABFFEEu);
}  // namespace residual_error

// Fills the neighbour counts of the context's coefficient-count cache from
// the CAVLC count row (top luma), the cache's own right column (left luma,
// the previous macroblock) and the neighbours' nzCounts (chroma);
// kCountUnavailable where not available; clears the current luma counts.
void rvcLoadNeighbourCounts(rvcMbContext* ctx, const rvcMbCursor* cursor);
// nC of the block at a cache position from the counts above and left of it.
int32_t rvcNcAt(const uint8_t* cache, int pos);

class rvcCResidualParser {
public:
    // lumaBlocks: 17 records (16 in decoding order, then the Intra16x16 DC
    // block); chromaBlocks: 10 (Cb AC 0-3, Cb DC, Cr AC 0-3, Cr DC). The
    // four records of an 8x8 block address consecutive parts of 64 levels.
    rvcCResidualParser(rvcMbContext* ctx, rvcMbCursor** cursorRef, rvcIDecMBSyntax** readerRef,
                       rvcCoeffBlock* lumaBlocks, rvcCoeffBlock* chromaBlocks)
        : ctx_(ctx), cursorRef_(cursorRef), readerRef_(readerRef), luma_(lumaBlocks), chroma_(chromaBlocks) {}
    virtual ~rvcCResidualParser() = default;

    // Fills the neighbour counts of the cache from the line entry and the
    // neighbours' nzCounts (kCountUnavailable where not available) and
    // clears the current luma counts. Call once per macroblock with residual.
    void LoadNeighbourCounts();

    virtual ns_util::rvcResult ParseIntra16x16Luma() = 0;
    virtual ns_util::rvcResult ParseLuma(int32_t transform8x8) = 0;
    virtual ns_util::rvcResult ParseChroma() = 0;
    virtual ns_util::rvcResult ParseScLuma() { return 0; }
    virtual ns_util::rvcResult ParseScChroma() { return 0; }

    uint64_t widthMbs = 0;
    uint32_t unavailCbf = 0;

protected:
    rvcMbCursor* Cursor() const { return *cursorRef_; }
    // nC from the counts above and left of a cache position.
    int32_t Nc(int pos) const;
    void WriteLumaCount(int blkIdx, uint8_t count);

    rvcMbContext* ctx_;
    rvcMbCursor** cursorRef_;
    rvcIDecMBSyntax** readerRef_;
    rvcCoeffBlock* luma_;
    rvcCoeffBlock* chroma_;
};

class rvcCResidualCAVLCParser : public rvcCResidualParser {
public:
    using rvcCResidualParser::rvcCResidualParser;
    ns_util::rvcResult ParseIntra16x16Luma() override;
    ns_util::rvcResult ParseLuma(int32_t transform8x8) override;
    ns_util::rvcResult ParseChroma() override;

protected:
    ns_util::rvcResult ParseChromaAc(int maxNumCoeff, ns_util::rvcResult badNc);
};

class rvcCScResidualCAVLCParser : public rvcCResidualCAVLCParser {
public:
    using rvcCResidualCAVLCParser::rvcCResidualCAVLCParser;
    ns_util::rvcResult ParseScLuma() override { return ParseLuma(0); }
    ns_util::rvcResult ParseScChroma() override;
};

class rvcCResidualCABACParser : public rvcCResidualParser {
public:
    using rvcCResidualParser::rvcCResidualParser;
    ns_util::rvcResult ParseIntra16x16Luma() override;
    ns_util::rvcResult ParseLuma(int32_t transform8x8) override;
    ns_util::rvcResult ParseChroma() override;

protected:
    void WriteChromaCount(int idx, uint8_t count);
};

class rvcCScResidualCABACParser : public rvcCResidualCABACParser {
public:
    using rvcCResidualCABACParser::rvcCResidualCABACParser;
    ns_util::rvcResult ParseScLuma() override;
    ns_util::rvcResult ParseScChroma() override;
};

// Builds the parser of the requested kind (screen-content when scMode is 1);
// null and 0xFFABFFEE when it cannot be created.
rvcCResidualParser* CreateResidualParser(rvcMbContext* ctx, rvcMbCursor** cursorRef, rvcIDecMBSyntax** readerRef,
                                         rvcCoeffBlock* lumaBlocks, rvcCoeffBlock* chromaBlocks,
                                         ns_util::rvcResult* result, int32_t scMode, int32_t cabac);

// Cache positions of the chroma 4x4 blocks (Cb 0-3, Cr 0-3, raster in 2x2).
inline constexpr uint8_t kChromaCountCache[8] = {9, 10, 17, 18, 33, 34, 41, 42};

}  // namespace ns_avc
