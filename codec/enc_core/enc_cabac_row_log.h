// CABAC wavefront rows: a row worker cannot write its macroblocks' bins (the
// arithmetic coder and the contexts run through the slice in order), so it
// writes them into a log instead: every syntax element with its values, the
// neighbour records the contexts read, the I_PCM samples and the text
// planes' bins. The row writer replays the logs of a slice's rows in order
// through the slice's CABAC writer (rvcCMbEncoder::ReplayCabacRow), which
// gives the bytes of a slice coded on one thread.
//
// A log belongs to the row worker writing it and then, once the row is
// finished, to the row writer; nothing is shared while it is written.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/avc/mb_syntax_writer.h"
#include "codec/avc/text_block.h"

namespace ns_avc {

namespace cabac_log {
// Operation codes, each followed by its values.
enum Op : int32_t {
    kStartMb = 1,     // mbAddr
    kFinishMb,        // kind, intra, cbp, chroma mode
    kSkipFlag,        // flag
    kMbType,          // type, isISlice
    kCbp,             // pattern
    kQp,              // the macroblock's QP (the writer codes the difference)
    kTransform8x8,    // flag
    kPrevIntraMode,   // flag
    kRemIntraMode,    // value
    kChromaMode,      // value
    kRefs,            // four reference indices of the quadrants
    kRefIdx,          // cMax, refIdx, quadrant
    kSubTypes,        // four types
    kMvd,             // x, y, w, h (4x4 units), mvd x, mvd y, the blocks' stored x, y
    kMvdEntry,        // block, stored x, y (a block copy's context entry)
    kBlock,           // cat, blkIdx, unavailable cbf, count, 16 levels
    kBlock8x8,        // first 4x4 block, count, 64 levels
    kScBlock,         // plane, blkIdx, count, 16 levels
    kScResidualMode,  // flag
    kScBlockCopy,     // flag
    kScCopySkip,      // flag
    kPcm,             // 384 samples
    kTextFlag,        // bin, context
    kTextBits,        // n, value
    kTextDelta,       // value
};
}  // namespace cabac_log

// The syntax writer of a CABAC row worker: appends to the log.
class rvcCCabacRowRecorder : public rvcIEncMBSyntax {
public:
    std::vector<int32_t>& log() { return log_; }
    void Clear() {
        log_.clear();
        bits_ = 0;
    }
    // A rough size of the row in bits (what the rate controller's row plan
    // reads): the same for every thread count.
    int64_t estimated_bits() const { return bits_; }
    void Put(std::initializer_list<int32_t> values) {
        log_.insert(log_.end(), values);
        bits_ += 2;
    }

    ns_util::rvcResult WriteMbType(uint32_t type, int32_t isISlice) override;
    ns_util::rvcResult WriteCbp(uint32_t v) override;
    ns_util::rvcResult WriteQpDelta(int32_t) override { return 0; }  // kQp instead
    ns_util::rvcResult WriteTransform8x8Flag(uint32_t f) override;
    ns_util::rvcResult WritePrevIntraPredFlag(uint32_t f) override;
    ns_util::rvcResult WriteRemIntraPredMode(uint32_t v) override;
    ns_util::rvcResult WriteIntraChromaPredMode(uint32_t v) override;
    ns_util::rvcResult WriteRefIdx(int32_t cMax, uint32_t refIdx, int32_t partIdx) override;
    ns_util::rvcResult WriteMvd(int32_t, const int32_t[2]) override { return 0; }  // kMvd instead
    ns_util::rvcResult WriteSubMbTypes(const uint32_t types[4]) override;
    ns_util::rvcResult WriteResidualBlockCavlc(const rvcCavlcBlockRecord&, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteResidualBlock(const int16_t* coeffs, int32_t count, int32_t cat, int32_t blkIdx,
                                          int32_t unavailCbf) override;
    ns_util::rvcResult WriteResidualBlock8x8(const rvcCabacBlockRecord& rec, int32_t first4x4) override;
    ns_util::rvcResult WriteTextResidualFlag(uint32_t v) override;
    ns_util::rvcResult WriteBlockCopyFlag(uint32_t v) override;
    ns_util::rvcResult WriteCopySkipFlag(uint32_t v) override;
    ns_util::rvcResult WriteScResidualBlock(const rvcCabacBlockRecord& rec, int32_t plane, int32_t blkIdx) override;
    ns_util::rvcResult InitContexts(int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteEndOfSlice(uint32_t) override { return 0; }  // kStartMb implies it
    ns_util::rvcResult WriteSkipFlag(uint32_t flag) override;
    ns_util::rvcResult SaveState() override { return 0; }
    ns_util::rvcResult RestoreState() override { return 0; }

private:
    void PutLevels(const int16_t* levels, int n, int count);
    std::vector<int32_t> log_;
    int64_t bits_ = 0;
};

// The text writer of a CABAC row worker: the planes' bins into the log.
class rvcCEncTextWriterRecorder : public rvcCEncTextWriter {
public:
    explicit rvcCEncTextWriterRecorder(rvcCCabacRowRecorder* log) : log_(log) {}

protected:
    void Flag(uint32_t v, int ctx) override { log_->Put({cabac_log::kTextFlag, static_cast<int32_t>(v & 1u), ctx}); }
    void Bits(int n, uint32_t v) override { log_->Put({cabac_log::kTextBits, n, static_cast<int32_t>(v)}); }
    void Delta(int32_t v) override { log_->Put({cabac_log::kTextDelta, v}); }
    bool Cabac() const override { return true; }

private:
    rvcCCabacRowRecorder* log_;
};

}  // namespace ns_avc
