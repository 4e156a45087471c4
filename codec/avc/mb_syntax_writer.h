// Macroblock syntax writers: one operation per macroblock-layer syntax
// element, so that a macroblock encoder writes a macroblock the same way
// whichever entropy coding the picture uses. An operation that an entropy
// family lacks writes nothing and returns 0. The screen-content variants add
// the elements of the screen-content extension (writer slots 14, 15, 16
// write what reader slots 2, 3, 4 read).
//
// A writer belongs to one macroblock encoder on one slice thread.
#pragma once

#include <cstdint>

#include <memory>

#include "codec/avc/cabac_contexts.h"
#include "codec/avc/cabac_encoder.h"
#include "codec/avc/cavlc_residual.h"
#include "codec/avc/mb_record.h"
#include "codec/base/enc_bitstream.h"
#include "codec/util/result.h"

namespace ns_avc {

// A CABAC coefficient block: levels in scan order (an AC block starts at
// scan position 1 of the 16) and the number of non-zero levels.
struct rvcCabacBlockRecord {
    int16_t coeffs[64] = {};
    uint8_t count = 0;
};

class rvcIEncMBSyntax {
public:
    virtual ~rvcIEncMBSyntax() = default;
    // The H.264 mb_type of the slice type (26 / 31 for the screen-content type).
    virtual ns_util::rvcResult WriteMbType(uint32_t type, int32_t isISlice) = 0;
    // CAVLC: the code number of the pattern; CABAC: the pattern itself.
    virtual ns_util::rvcResult WriteCbp(uint32_t v) = 0;
    virtual ns_util::rvcResult WriteQpDelta(int32_t delta) = 0;
    virtual ns_util::rvcResult WriteTransform8x8Flag(uint32_t f) = 0;
    virtual ns_util::rvcResult WritePrevIntraPredFlag(uint32_t f) = 0;
    virtual ns_util::rvcResult WriteRemIntraPredMode(uint32_t v) = 0;
    virtual ns_util::rvcResult WriteIntraChromaPredMode(uint32_t v) = 0;
    virtual ns_util::rvcResult WriteRefIdx(int32_t cMax, uint32_t refIdx, int32_t partIdx) = 0;
    virtual ns_util::rvcResult WriteMvd(int32_t blkIdx, const int32_t mvd[2]) = 0;
    virtual ns_util::rvcResult WriteSubMbTypes(const uint32_t types[4]) = 0;
    virtual ns_util::rvcResult WriteResidualBlockCavlc(const rvcCavlcBlockRecord& rec, int32_t nC,
                                                       int32_t maxNumCoeff) = 0;
    virtual ns_util::rvcResult WriteResidualBlock(const int16_t* coeffs, int32_t count, int32_t cat, int32_t blkIdx,
                                                  int32_t unavailCbf) = 0;
    virtual ns_util::rvcResult WriteResidualBlock8x8(const rvcCabacBlockRecord& rec, int32_t first4x4) = 0;
    virtual ns_util::rvcResult WriteTextResidualFlag(uint32_t v) = 0;
    virtual ns_util::rvcResult WriteBlockCopyFlag(uint32_t v) = 0;
    virtual ns_util::rvcResult WriteCopySkipFlag(uint32_t v) = 0;
    virtual ns_util::rvcResult WriteScResidualBlock(const rvcCabacBlockRecord& rec, int32_t plane,
                                                    int32_t blkIdx) = 0;
    virtual ns_util::rvcResult InitContexts(int32_t initType, int32_t qp) = 0;
    virtual ns_util::rvcResult WriteEndOfSlice(uint32_t flag) = 0;
    virtual ns_util::rvcResult WriteSkipFlag(uint32_t flag) = 0;
    virtual ns_util::rvcResult SaveState() = 0;
    virtual ns_util::rvcResult RestoreState() = 0;
};

namespace mb_syntax_error {
// SetBsWriter without a bit writer (the old one stays).
inline constexpr ns_util::rvcResult kNullWriter = static_cast<ns_util::rvcResult>(0xF2B0FFBFu);
}  // namespace mb_syntax_error

// Second base: the bit writer (not owned), set when a slice starts.
class rvcCommonEncMBSyntax {
public:
    virtual ~rvcCommonEncMBSyntax() = default;
    virtual void SetWriter(rvcCBsWriter* writer) { writer_ = writer; }
    // SetWriter for a bit writer that must exist: null fails (kNullWriter)
    // and keeps the writer set before.
    ns_util::rvcResult SetBsWriter(rvcCBsWriter* writer) {
        if (writer == nullptr) return mb_syntax_error::kNullWriter;
        SetWriter(writer);
        return 0;
    }
    rvcCBsWriter* Writer() const { return writer_; }
    // mb_skip_run of the CAVLC slice-data loop (a writer that writes
    // nothing drops it).
    virtual void WriteUe(uint32_t v) { writer_->WriteUe(v); }
    // pcm_alignment_zero_bit up to the next byte boundary (nothing when aligned).
    void WriteAlignZeroBits() { writer_->AlignWithZeros(); }
    // One pcm_sample_luma / pcm_sample_chroma byte.
    void WriteByte(uint32_t value) { writer_->PutBits(8, value & 0xFFu); }

protected:
    rvcCBsWriter* writer_ = nullptr;
};

class rvcCAVLCEncMBSyntax : public rvcIEncMBSyntax, public rvcCommonEncMBSyntax {
public:
    explicit rvcCAVLCEncMBSyntax(int32_t ownerId = 0) : ownerId_(ownerId) {}

    ns_util::rvcResult WriteMbType(uint32_t type, int32_t) override { writer_->WriteUe(type); return 0; }
    ns_util::rvcResult WriteCbp(uint32_t v) override {
        writer_->WriteUe(v);
        return 0;
    }
    ns_util::rvcResult WriteQpDelta(int32_t delta) override {
        writer_->WriteSe(delta);
        return 0;
    }
    ns_util::rvcResult WriteTransform8x8Flag(uint32_t f) override {
        writer_->PutBits(1, f & 1u);
        return 0;
    }
    ns_util::rvcResult WritePrevIntraPredFlag(uint32_t f) override {
        writer_->PutBits(1, f & 1u);
        return 0;
    }
    ns_util::rvcResult WriteRemIntraPredMode(uint32_t v) override { writer_->PutBits(3, v & 7u); return 0; }
    ns_util::rvcResult WriteIntraChromaPredMode(uint32_t v) override { writer_->WriteUe(v); return 0; }
    ns_util::rvcResult WriteRefIdx(int32_t cMax, uint32_t refIdx, int32_t) override {
        writer_->WriteTe(cMax, refIdx);
        return 0;
    }
    ns_util::rvcResult WriteMvd(int32_t, const int32_t mvd[2]) override {
        writer_->WriteSe(mvd[0]);
        writer_->WriteSe(mvd[1]);
        return 0;
    }
    ns_util::rvcResult WriteSubMbTypes(const uint32_t types[4]) override {
        for (int i = 0; i < 4; ++i) writer_->WriteUe(types[i]);
        return 0;
    }
    ns_util::rvcResult WriteResidualBlockCavlc(const rvcCavlcBlockRecord& rec, int32_t nC,
                                               int32_t maxNumCoeff) override {
        rvcWriteResidualBlockCavlc(writer_, rec, nC, maxNumCoeff);
        return 0;
    }
    ns_util::rvcResult WriteResidualBlock(const int16_t*, int32_t, int32_t, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteResidualBlock8x8(const rvcCabacBlockRecord&, int32_t) override { return 0; }
    ns_util::rvcResult WriteTextResidualFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteBlockCopyFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteCopySkipFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteScResidualBlock(const rvcCabacBlockRecord&, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult InitContexts(int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteEndOfSlice(uint32_t) override { return 0; }
    ns_util::rvcResult WriteSkipFlag(uint32_t) override { return 0; }
    ns_util::rvcResult SaveState() override { return 0; }
    ns_util::rvcResult RestoreState() override { return 0; }

    void PutBit(uint32_t v) { writer_->PutBits(1, v & 1u); }
    void PutBits(int n, uint32_t v) { writer_->PutBits(n, v); }
    void AlignWithZeros() { writer_->AlignWithZeros(); }
    int32_t OwnerId() const { return ownerId_; }

private:
    int32_t ownerId_;
};

class rvcScCAVLCEncMBSyntax : public rvcCAVLCEncMBSyntax {
public:
    using rvcCAVLCEncMBSyntax::rvcCAVLCEncMBSyntax;
    ns_util::rvcResult WriteTextResidualFlag(uint32_t v) override {
        writer_->WriteUe(v);
        return 0;
    }
    ns_util::rvcResult WriteBlockCopyFlag(uint32_t v) override {
        writer_->WriteUe(v);
        return 0;
    }
    ns_util::rvcResult WriteCopySkipFlag(uint32_t v) override {
        writer_->WriteUe(v);
        return 0;
    }
};

// The plain writer, or the screen-content one when scMode is 1 (the bit
// writer starts unset); null when memory runs out.
rvcCAVLCEncMBSyntax* CreateCavlcEncMBSyntax(int32_t ownerId, int32_t scMode);

// Everything a CABAC writer carries from one macroblock to the next: taken
// before a macroblock and put back to take the macroblock out again (with
// the bit writer rewound to where it was).
struct rvcCabacWriterSnapshot {
    CabacEncEngine engine;
    uint8_t ctx[kCabacContexts];
    uint8_t scCtx[6];
    uint32_t lastQpDeltaNonZero;
    int32_t curNotPcm, prevNotPcm;
};

// CABAC writer: the encoding engine, the 460 working contexts and the table
// of initial states. Setting the bit writer starts the engine on it, so a
// slice is InitContexts, SetWriter, the macroblocks, WriteEndOfSlice(1).
class rvcCABACEncMBSyntax : public rvcIEncMBSyntax, public rvcCommonEncMBSyntax {
public:
    rvcCABACEncMBSyntax(int32_t ownerId, uint32_t cpuFlags, const rvcCabacInitPairs* pairs, rvcMbContext* ctx,
                        const rvcMbCursor* cursor, ns_util::rvcResult* result);

    void SetWriter(rvcCBsWriter* writer) override;

    ns_util::rvcResult WriteMbType(uint32_t type, int32_t isISlice) override;
    ns_util::rvcResult WriteCbp(uint32_t cbp) override;
    ns_util::rvcResult WriteQpDelta(int32_t delta) override;
    ns_util::rvcResult WriteTransform8x8Flag(uint32_t f) override;
    ns_util::rvcResult WritePrevIntraPredFlag(uint32_t f) override {
        Bin(f, 68);
        return 0;
    }
    ns_util::rvcResult WriteRemIntraPredMode(uint32_t v) override;
    ns_util::rvcResult WriteIntraChromaPredMode(uint32_t v) override;
    ns_util::rvcResult WriteRefIdx(int32_t cMax, uint32_t refIdx, int32_t partIdx) override;
    ns_util::rvcResult WriteMvd(int32_t blkIdx, const int32_t mvd[2]) override;
    ns_util::rvcResult WriteSubMbTypes(const uint32_t types[4]) override;
    ns_util::rvcResult WriteResidualBlockCavlc(const rvcCavlcBlockRecord&, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteResidualBlock(const int16_t* coeffs, int32_t count, int32_t cat, int32_t blkIdx,
                                          int32_t unavailCbf) override;
    ns_util::rvcResult WriteResidualBlock8x8(const rvcCabacBlockRecord& rec, int32_t first4x4) override;
    ns_util::rvcResult WriteTextResidualFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteBlockCopyFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteCopySkipFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteScResidualBlock(const rvcCabacBlockRecord&, int32_t, int32_t) override { return 0; }
    // The initial contexts of a set (3 for I slices, else cabac_init_idc) at
    // a slice QP, then a reset engine (and, in the screen-content class, the
    // fixed states of its own six contexts).
    ns_util::rvcResult InitContexts(int32_t set, int32_t qp) override;
    // Only the 460 working contexts from the table row of (set, qp).
    void LoadContextRow(int32_t set, int32_t qp);
    ns_util::rvcResult WriteEndOfSlice(uint32_t flag) override { engine_.EncodeTerminate(flag); return 0; }
    ns_util::rvcResult WriteSkipFlag(uint32_t flag) override;
    ns_util::rvcResult SaveState() override {
        engine_.SaveEngine();
        return 0;
    }
    ns_util::rvcResult RestoreState() override {
        engine_.RestoreEngine();
        return 0;
    }
    virtual ns_util::rvcResult SetScLevel(uint8_t) { return 0; }
    virtual void TakeSnapshot(rvcCabacWriterSnapshot* out) const;
    virtual void PutSnapshot(const rvcCabacWriterSnapshot& in);

    // The P-slice part of mb_type (types 0-4 whole, the prefix bin of the
    // intra types 5 and above) and the I part of an intra type (I-slice or
    // P-slice contexts), without the I_PCM bookkeeping of WriteMbType.
    void WriteMbTypeP(uint32_t type);
    void WriteMbTypeI(uint32_t iType, int32_t inPSlice);

    // After the samples of an I_PCM macroblock: restart on the aligned writer.
    void RestartAfterPcm();
    rvcCCabacEncEngine& Engine() { return engine_; }
    uint8_t* Contexts() { return ctx_.get(); }
    int RoutineIndex() const { return engine_.RoutineIndex(); }
    void SelectRoutine(int index) { engine_.SelectRoutine(index); }
    int32_t OwnerId() const { return ownerId_; }

protected:
    void Bin(uint32_t bin, int ctxIdx) { engine_.EncodeDecision(bin, &ctx_.get()[ctxIdx]); }
    void WriteIntraTypeSuffix(uint32_t t, int first, int luma, int chroma, int chroma2, int mode0, int mode1);
    void WriteBlockBody(const int16_t* scan, int count, int first, int last, int sigBase, int lastBase, int absBase,
                        const uint8_t* sigInc, const uint8_t* lastInc);
    void AfterMbType(uint32_t iType);

    int32_t ownerId_;
    int32_t isSc_ = 0;
    rvcCCabacEncEngine engine_;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> ctx_;
    rvcCCabacContextTable init_;
    int32_t curNotPcm_ = 0;
    int32_t prevNotPcm_ = 0;
    rvcMbContext* mb_;
    const rvcMbCursor* cursor_;
};

class rvcScCABACEncMBSyntax : public rvcCABACEncMBSyntax {
public:
    rvcScCABACEncMBSyntax(int32_t ownerId, uint32_t cpuFlags, const rvcCabacInitPairs* pairs, rvcMbContext* ctx,
                          const rvcMbCursor* cursor, ns_util::rvcResult* result);
    ns_util::rvcResult WriteMbType(uint32_t type, int32_t isISlice) override;
    ns_util::rvcResult WriteTextResidualFlag(uint32_t v) override {
        ScBin(v, 3);
        return 0;
    }
    ns_util::rvcResult WriteBlockCopyFlag(uint32_t v) override {
        ScBin(v, 4);
        return 0;
    }
    ns_util::rvcResult WriteCopySkipFlag(uint32_t v) override {
        ScBin(v, 5);
        return 0;
    }
    ns_util::rvcResult WriteScResidualBlock(const rvcCabacBlockRecord& rec, int32_t plane, int32_t blkIdx) override;
    ns_util::rvcResult InitContexts(int32_t set, int32_t qp) override;
    ns_util::rvcResult SetScLevel(uint8_t v) override { scLevel_ = v; return 0; }
    // The screen-content type bin alone (1: the text-block type).
    void WriteScTypeBin(uint32_t isScType);
    void TakeSnapshot(rvcCabacWriterSnapshot* out) const override;
    void PutSnapshot(const rvcCabacWriterSnapshot& in) override;

private:
    void ScBin(uint32_t v, int i) { engine_.EncodeDecision(v ? 1u : 0u, &scCtx_[i]); }
    uint8_t scLevel_ = 2;
    uint8_t scCtx_[6] = {};
};

namespace cabac_write_error {
inline constexpr ns_util::rvcResult kNoContexts = static_cast<ns_util::rvcResult>(0xFF74FFEFu);
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xFF9BFFEEu);
}  // namespace cabac_write_error

rvcCABACEncMBSyntax* CreateCabacEncMBSyntax(int32_t ownerId, uint32_t cpuFlags, ns_util::rvcResult* result,
                                            int32_t scMode, rvcMbContext* ctx, const rvcMbCursor* cursor,
                                            const rvcCabacInitPairs* pairs);

}  // namespace ns_avc
