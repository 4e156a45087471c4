// Residual writers: write the coefficient blocks of one macroblock in syntax
// order through the residual slots of the active macroblock syntax writer,
// supplying each block's nC (CAVLC, from the same count cache the residual
// parsers keep) or its CABAC category and neighbour inputs. One writer
// belongs to one macroblock encoder on one slice thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_writer.h"
#include "codec/util/result.h"

namespace ns_avc {

class rvcCResidualWriter {
public:
    // The context's nzCache and nzRowSlot, and the cursor's nzCounts,
    // cbfBits and neighbours are used as by the residual parsers.
    rvcCResidualWriter(rvcMbContext* ctx, const rvcMbCursor* cursor, rvcIEncMBSyntax* syntax)
        : ctx_(ctx), cursor_(cursor), syntax_(syntax) {}
    virtual ~rvcCResidualWriter() = default;

    // Call once per macroblock with residual, before the blocks.
    void LoadNeighbourCounts();
    virtual ns_util::rvcResult WriteIntra16x16Luma() = 0;
    virtual ns_util::rvcResult WriteLuma(int32_t transform8x8) = 0;
    virtual ns_util::rvcResult WriteChroma() = 0;
    virtual ns_util::rvcResult WriteScLuma() { return 0; }
    virtual ns_util::rvcResult WriteScChroma() { return 0; }

    uint32_t widthMbs = 0;
    uint32_t unavailCbf = 0;  // CABAC: 1 for intra macroblocks, 0 for inter

protected:
    void SetLumaCount(int blkIdx, uint8_t count);
    void SetChromaCount(int idx, uint8_t count);

    rvcMbContext* ctx_;
    const rvcMbCursor* cursor_;
    rvcIEncMBSyntax* syntax_;
};

// CAVLC: luma records in blkIdx order (16) then the Intra16x16 DC record;
// chroma records Cb AC 0-3, Cb DC, Cr AC 0-3, Cr DC. With the 8x8
// transform the four records of an 8x8 block hold its interleaved parts.
class rvcCResidualCAVLCWriter : public rvcCResidualWriter {
public:
    rvcCResidualCAVLCWriter(rvcMbContext* ctx, const rvcMbCursor* cursor, rvcIEncMBSyntax* syntax,
                            const rvcCavlcBlockRecord* luma, const rvcCavlcBlockRecord* chroma)
        : rvcCResidualWriter(ctx, cursor, syntax), luma_(luma), chroma_(chroma) {}
    ns_util::rvcResult WriteIntra16x16Luma() override;
    ns_util::rvcResult WriteLuma(int32_t transform8x8) override;
    ns_util::rvcResult WriteChroma() override;
    ns_util::rvcResult WriteScLuma() override { return sc_ ? WriteLuma(0) : 0; }
    ns_util::rvcResult WriteScChroma() override;
    void SetScreenContent(bool sc) { sc_ = sc; }

private:
    ns_util::rvcResult WriteChromaAc(int maxNumCoeff);
    const rvcCavlcBlockRecord* luma_;
    const rvcCavlcBlockRecord* chroma_;
    bool sc_ = false;
};

// CABAC: the same record order; an 8x8 block's record is the first of its four.
class rvcCResidualCABACWriter : public rvcCResidualWriter {
public:
    rvcCResidualCABACWriter(rvcMbContext* ctx, const rvcMbCursor* cursor, rvcIEncMBSyntax* syntax,
                            const rvcCabacBlockRecord* luma, const rvcCabacBlockRecord* chroma)
        : rvcCResidualWriter(ctx, cursor, syntax), luma_(luma), chroma_(chroma) {}
    ns_util::rvcResult WriteIntra16x16Luma() override;
    ns_util::rvcResult WriteLuma(int32_t transform8x8) override;
    ns_util::rvcResult WriteChroma() override;
    ns_util::rvcResult WriteScLuma() override;
    ns_util::rvcResult WriteScChroma() override;
    void SetScreenContent(bool sc) { sc_ = sc; }

private:
    const rvcCabacBlockRecord* luma_;
    const rvcCabacBlockRecord* chroma_;
    bool sc_ = false;
};

// Screen-content forms: WriteScLuma / WriteScChroma write the blocks of the
// screen-content residual (plain forms write nothing there).
class rvcCScResidualCAVLCWriter : public rvcCResidualCAVLCWriter {
public:
    rvcCScResidualCAVLCWriter(rvcMbContext* ctx, const rvcMbCursor* cursor, rvcIEncMBSyntax* syntax,
                              const rvcCavlcBlockRecord* luma, const rvcCavlcBlockRecord* chroma)
        : rvcCResidualCAVLCWriter(ctx, cursor, syntax, luma, chroma) {
        SetScreenContent(true);
    }
};

class rvcCScResidualCABACWriter : public rvcCResidualCABACWriter {
public:
    rvcCScResidualCABACWriter(rvcMbContext* ctx, const rvcMbCursor* cursor, rvcIEncMBSyntax* syntax,
                              const rvcCabacBlockRecord* luma, const rvcCabacBlockRecord* chroma)
        : rvcCResidualCABACWriter(ctx, cursor, syntax, luma, chroma) {
        SetScreenContent(true);
    }
};

// The coefficient records a residual writer reads: the CAVLC writers read
// the CAVLC ones, the CABAC writers the CABAC ones.
struct rvcResidualWriterRecords {
    const rvcCavlcBlockRecord* cavlcLuma = nullptr;
    const rvcCavlcBlockRecord* cavlcChroma = nullptr;
    const rvcCabacBlockRecord* cabacLuma = nullptr;
    const rvcCabacBlockRecord* cabacChroma = nullptr;
};

// The residual writer of the requested kind: CABAC when isCabac is 1, CAVLC
// otherwise; the screen-content form (whose WriteScLuma / WriteScChroma write
// the blocks) when scMode is 1. widthMbs and unavailCbf start 0. Null when
// the kind's records are missing or the writer cannot be allocated.
std::unique_ptr<rvcCResidualWriter> CreateResidualWriter(rvcMbContext* ctx, const rvcMbCursor* cursor,
                                                         rvcIEncMBSyntax* syntax,
                                                         const rvcResidualWriterRecords& records, int32_t scMode,
                                                         int32_t isCabac);

}  // namespace ns_avc
