// Macroblock syntax readers: one operation per macroblock-layer syntax
// element, so that a macroblock decoder reads a macroblock the same way
// whichever entropy coding the slice uses. An operation that an entropy
// family lacks reads nothing and returns 0.
//
// The screen-content variants add the screen-content elements: mb_type 26
// (31 in P slices), the residual-mode, block-copy and copy-skip flags (one
// list shared with the writers: reader slots 2, 3, 4 code what writer slots
// 14, 15, 16 write) and, under CABAC, a 16-coefficient residual block.
//
// A reader belongs to one macroblock decoder on one slice thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/avc/cabac_contexts.h"
#include "codec/avc/cabac_decoder.h"
#include "codec/avc/coeff_block.h"
#include "codec/avc/mb_record.h"
#include "codec/base/dec_bitstream.h"
#include "codec/util/result.h"

namespace ns_avc {

class rvcIDecMBSyntax {
public:
    virtual ~rvcIDecMBSyntax() = default;
    // H.264 mb_type of the slice type (I: 0..25, screen content 26; P:
    // 0..30, screen content 31); range checks are the caller's.
    virtual uint32_t ReadMbType(int32_t intraSlice) = 0;
    virtual uint32_t ReadScResidualModeFlag() = 0;
    virtual uint32_t ReadScBlockCopyFlag() = 0;
    virtual uint32_t ReadScCopySkipFlag() = 0;
    // CAVLC: the ue code number (mapped by the caller); CABAC: the pattern.
    virtual uint32_t ReadCodedBlockPattern() = 0;
    virtual int32_t ReadMbQpDelta() = 0;
    virtual uint32_t ReadTransformSize8x8Flag() = 0;
    virtual uint32_t ReadPrevIntraPredModeFlag() = 0;
    virtual uint32_t ReadRemIntraPredMode() = 0;
    virtual uint32_t ReadIntraChromaPredMode() = 0;
    virtual uint32_t ReadRefIdx(int32_t cMax, int32_t blk8) = 0;
    // mvd_l0 x then y of the partition whose top-left 4x4 block is blk4.
    virtual uint32_t ReadMvd(int32_t blk4, int32_t out[2]) = 0;
    virtual uint32_t ReadSubMbTypes(uint32_t out[4]) = 0;
    virtual ns_util::rvcResult ReadCavlcBlock(rvcCoeffBlock* block, int32_t nC, int32_t maxNumCoeff) = 0;
    virtual ns_util::rvcResult ReadCavlcChromaDcBlock(rvcCoeffBlock* block) = 0;
    virtual ns_util::rvcResult ReadCabacBlock(rvcCoeffBlock* block, int32_t cat, int32_t blkIdx,
                                              int32_t unavailCbf) = 0;
    virtual ns_util::rvcResult ReadScCabacBlock(rvcCoeffBlock* block, int32_t comp, int32_t blkIdx) = 0;
    virtual void InitSlice(int32_t ctxSet, int32_t sliceQp) = 0;
    virtual uint32_t ReadMbSkipFlag() = 0;
    // 1 when the slice data has ended.
    virtual uint32_t ReadEndOfSlice() = 0;
};

// Second base: the bit reader the macroblock decoder set for the slice (not
// owned); the decoders reach it for mb_skip_run and I_PCM samples.
class rvcCommonDecMBSyntax {
public:
    virtual ~rvcCommonDecMBSyntax() = default;
    void SetReader(rvcCBsReader* reader) { reader_ = reader; OnReaderSet(); }
    rvcCBsReader* Reader() const { return reader_; }

protected:
    virtual void OnReaderSet() {}
    rvcCBsReader* reader_ = nullptr;
};

class rvcCAVLCDecMBSyntax : public rvcIDecMBSyntax, public rvcCommonDecMBSyntax {
public:
    uint32_t ReadMbType(int32_t) override { return reader_->ReadUe(); }
    uint32_t ReadScResidualModeFlag() override { return 0; }
    uint32_t ReadScBlockCopyFlag() override { return 0; }
    uint32_t ReadScCopySkipFlag() override { return 0; }
    uint32_t ReadCodedBlockPattern() override { return reader_->ReadUe(); }
    int32_t ReadMbQpDelta() override { return reader_->ReadSe(); }
    uint32_t ReadTransformSize8x8Flag() override { return reader_->ReadBit(); }
    uint32_t ReadPrevIntraPredModeFlag() override { return reader_->ReadBit(); }
    uint32_t ReadRemIntraPredMode() override { return reader_->ReadBits(3); }
    uint32_t ReadIntraChromaPredMode() override { return reader_->ReadUe(); }
    uint32_t ReadRefIdx(int32_t cMax, int32_t) override { return reader_->ReadTe(cMax); }
    uint32_t ReadMvd(int32_t, int32_t out[2]) override;
    uint32_t ReadSubMbTypes(uint32_t out[4]) override;
    ns_util::rvcResult ReadCavlcBlock(rvcCoeffBlock* block, int32_t nC, int32_t maxNumCoeff) override;
    ns_util::rvcResult ReadCavlcChromaDcBlock(rvcCoeffBlock* block) override;
    ns_util::rvcResult ReadCabacBlock(rvcCoeffBlock*, int32_t, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult ReadScCabacBlock(rvcCoeffBlock*, int32_t, int32_t) override { return 0; }
    void InitSlice(int32_t, int32_t) override {}
    uint32_t ReadMbSkipFlag() override { return 0; }
    uint32_t ReadEndOfSlice() override;
};

class rvcScCAVLCDecMBSyntax : public rvcCAVLCDecMBSyntax {
public:
    uint32_t ReadScResidualModeFlag() override { return reader_->ReadUe(); }
    uint32_t ReadScBlockCopyFlag() override { return reader_->ReadUe(); }
    uint32_t ReadScCopySkipFlag() override { return reader_->ReadUe(); }
};

// The plain reader, or the screen-content one when scMode is 1; null when
// memory runs out.
rvcCAVLCDecMBSyntax* CreateCavlcDecMbSyntax(int32_t scMode);

// CABAC reader: the arithmetic decoder, the 460 working contexts and the
// table of initial states. Element loops that have no upper bound in the
// syntax stop at the element's legal maximum (ref_idx 31, mb_qp_delta code
// number 52) and latch a syntax error on the bit reader.
class rvcCABACDecMBSyntax : public rvcIDecMBSyntax, public rvcCommonDecMBSyntax {
public:
    // pairs: the (m, n) pairs of the four context sets; cursor: the owner's
    // cursor (its pointers move to the current macroblock).
    rvcCABACDecMBSyntax(uint32_t allocTag, const rvcCabacInitPairs* pairs, rvcMbContext* ctx,
                        const rvcMbCursor* cursor, uint32_t cpuFlags, ns_util::rvcResult* result);

    uint32_t ReadMbType(int32_t intraSlice) override;
    uint32_t ReadScResidualModeFlag() override { return 0; }
    uint32_t ReadScBlockCopyFlag() override { return 0; }
    uint32_t ReadScCopySkipFlag() override { return 0; }
    uint32_t ReadCodedBlockPattern() override;
    int32_t ReadMbQpDelta() override;
    uint32_t ReadTransformSize8x8Flag() override;
    uint32_t ReadPrevIntraPredModeFlag() override { return Bin(68); }
    uint32_t ReadRemIntraPredMode() override;
    uint32_t ReadIntraChromaPredMode() override;
    uint32_t ReadRefIdx(int32_t cMax, int32_t blk8) override;
    uint32_t ReadMvd(int32_t blk4, int32_t out[2]) override;
    uint32_t ReadSubMbTypes(uint32_t out[4]) override;
    ns_util::rvcResult ReadCavlcBlock(rvcCoeffBlock*, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult ReadCavlcChromaDcBlock(rvcCoeffBlock*) override { return 0; }
    ns_util::rvcResult ReadCabacBlock(rvcCoeffBlock* block, int32_t cat, int32_t blkIdx, int32_t unavailCbf) override;
    ns_util::rvcResult ReadScCabacBlock(rvcCoeffBlock*, int32_t, int32_t) override { return 0; }
    void InitSlice(int32_t ctxSet, int32_t sliceQp) override;
    uint32_t ReadMbSkipFlag() override;
    uint32_t ReadEndOfSlice() override { return engine_.DecodeTerminate(); }
    virtual void SetScLevel(uint8_t) {}

    // I_PCM: hand the fetched bits back to the bit reader, and restart after the samples.
    void SyncBitReader() { engine_.SyncBitReader(); }
    void InitEngine() { engine_.InitEngine(); }
    rvcCCabacDecEngine& Engine() { return engine_; }
    uint8_t* Contexts() { return ctx_.get(); }
    int RoutineIndex() const { return engine_.RoutineIndex(); }
    void SelectRoutine(int index) { engine_.SelectRoutine(index); }

protected:
    void OnReaderSet() override { engine_.SetReader(reader_); }
    uint32_t Bin(int ctxIdx) {
        if (useMarks_) [[unlikely]]
            useMarks_[ctxIdx].store(1, std::memory_order_relaxed);
        return engine_.DecodeDecision(&ctx_.get()[ctxIdx]);
    }
    // The I mb_type bins after any prefix; ctx: first bin (or -1 when the
    // prefix bin was read already), luma, chroma, chroma 2, mode bits.
    uint32_t ReadIntraTypeSuffix(int first, int luma, int chroma, int chroma2, int mode0, int mode1);
    // Significance map and levels of one block into block.
    void ReadBlockBody(rvcCoeffBlock* block, int first, int last, int sigBase, int lastBase, int absBase,
                       const uint8_t* sigInc, const uint8_t* lastInc, const uint8_t* storage, bool isDc);

    uint32_t allocTag_;
    int32_t isSc_ = 0;
    rvcCCabacDecEngine engine_;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> ctx_;
    rvcCCabacContextTable init_;
    int32_t curNotPcm_ = 0;
    int32_t prevNotPcm_ = 0;
    std::atomic<uint8_t>* useMarks_ = nullptr;  // taken at each slice start
    rvcMbContext* mb_;
    const rvcMbCursor* cursor_;
};

class rvcScCABACDecMBSyntax : public rvcCABACDecMBSyntax {
public:
    rvcScCABACDecMBSyntax(uint32_t allocTag, const rvcCabacInitPairs* pairs, rvcMbContext* ctx,
                          const rvcMbCursor* cursor, uint32_t cpuFlags, ns_util::rvcResult* result);
    uint32_t ReadMbType(int32_t intraSlice) override;
    uint32_t ReadScResidualModeFlag() override { return engine_.DecodeDecision(&scCtx_[3]); }
    uint32_t ReadScBlockCopyFlag() override { return engine_.DecodeDecision(&scCtx_[4]); }
    uint32_t ReadScCopySkipFlag() override { return engine_.DecodeDecision(&scCtx_[5]); }
    ns_util::rvcResult ReadScCabacBlock(rvcCoeffBlock* block, int32_t comp, int32_t blkIdx) override;
    void InitSlice(int32_t ctxSet, int32_t sliceQp) override;
    void SetScLevel(uint8_t level) override { scLevel_ = level; }
    uint8_t ScLevel() const { return scLevel_; }

private:
    uint8_t scLevel_ = 2;
    uint8_t scCtx_[6] = {};
};

// Initial states of the screen-content contexts: the type bin (three, by
// neighbour count) and the residual-mode, block-copy and copy-skip flags.
inline constexpr uint8_t kScContextStates[6] = {68, 9, 89, 125, 125, 125};

namespace cabac_read_error {
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xFFB3FFEEu);
inline constexpr ns_util::rvcResult kNoContexts = static_cast<ns_util::rvcResult>(0xFF8BFFEFu);
}  // namespace cabac_read_error

// Tests only: from the next slice start on, every CABAC reader sets
// marks[ctxIdx] (kCabacContexts entries) to 1 for each context it decodes a
// bin with; null (the default) stops it.
void rvcSetCabacContextUseMarks(std::atomic<uint8_t>* marks);

// The plain reader, or the screen-content one when scMode is 1; null with
// the result set when it cannot be created.
rvcCABACDecMBSyntax* CreateCabacDecMbSyntax(uint32_t allocTag, ns_util::rvcResult* result, int32_t scMode,
                                            rvcMbContext* ctx, const rvcMbCursor* cursor, uint32_t cpuFlags,
                                            const rvcCabacInitPairs* pairs);

}  // namespace ns_avc
