// The macroblock encoder: codes one decided macroblock into the slice's bit
// writer (CAVLC or CABAC) and its reconstruction into the reconstructed
// picture. The reconstruction does not depend on the entropy coding: both
// write the same decisions and levels.
// Prediction (intra 16x16 and chroma from the reconstruction, inter from a
// padded reference picture), transform and quantisation with the encoder's
// trans-quant object, reconstruction through the codec's reconstruction
// object (the decoder's own scaling and inverse transforms), the vector
// prediction of P_L0_16x16 and P_Skip, the coefficient counts that choose
// the residual tables of later blocks and the QP prediction.
// Its records: the coded macroblocks' rvcEncMbState by address (what later
// macroblocks read of them), the cursor into the picture's CABAC neighbour
// records (SetMbAddress, NextMb), the current macroblock's source copy
// (rvcMbPixels) and the coefficient workspace (rvcEncMbRecords) that the
// transform stage fills and the residual syntax reads.
//
// Threads: one object per slice, used by the thread coding that slice; the
// shared macroblock records are written by the slice that owns a macroblock
// and read only within that slice.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/interpolation.h"
#include "codec/avc/intra_pred.h"
#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_writer.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/text_block.h"
#include "codec/enc_core/enc_cabac_row_log.h"
#include "codec/enc_analysis/enc_trans_quant.h"
#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_core/enc_mb_decision.h"
#include "codec/enc_core/enc_picture.h"

namespace ns_avc {

// What later macroblocks see of a coded one.
struct rvcEncMbState {
    int32_t slice = -1;  // -1: not coded in this picture
    uint8_t intra = 0;
    uint8_t nz[16] = {};                // coefficient counts, raster order of the 4x4 blocks
    uint8_t nzC[2][4] = {};             // chroma AC counts
    int16_t mvs[16][2] = {};            // per 4x4 block, raster
    int8_t refs[4] = {-1, -1, -1, -1};  // per 8x8 quadrant
    uint8_t modes[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};  // Intra4x4 modes, raster
    uint8_t kind = 0;                                                      // mbkind:: code
    uint8_t qp = 0;  // QP_Y (the predicted QP where no mb_qp_delta is coded)
    uint8_t cbp = 0;  // coded_block_pattern (luma low four bits, chroma above)
    uint8_t t8 = 0;   // coded with the 8x8 transform
    uint8_t exact = 0;    // screen content: the reconstruction is exact (see rvcEncPicture::exact)
    uint8_t zeroQp = 0;   // screen content: the deblocking filter takes QP 0 here
};

// Explicit weights of list 0 (the slice header's pred_weight_table): a
// reference whose luma flag is set predicts clip(((w * s + 2^(logWD - 1))
// >> logWD) + offset) of its motion-compensated luma samples, one whose
// chroma flag is set the same of its Cb and Cr samples with the chroma
// denominator and that plane's weight and offset ([r][0] Cb, [r][1] Cr).
// A plane whose flag is clear keeps the default weights.
struct rvcEncPredWeights {
    int32_t logWD = 0;
    int32_t chromaLogWD = 0;
    uint8_t flag[16] = {};
    int16_t weight[16] = {};
    int16_t offset[16] = {};
    uint8_t chromaFlag[16] = {};
    int16_t chromaWeight[16][2] = {};
    int16_t chromaOffset[16][2] = {};
};

namespace mb_encoder_error {
// The encoder or one of its component objects (transform/quant,
// reconstruction, intra prediction, interpolation) could not be made.
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xF2A6FFEEu);
// A buffer of the encoder (the row buffer) could not be allocated.
inline constexpr ns_util::rvcResult kNoMemory = static_cast<ns_util::rvcResult>(0xF2A6FFEFu);
}  // namespace mb_encoder_error

// The current macroblock's source samples, copied out of the source picture
// by LoadSource: the transform stages and the text analysis read them (a text
// macroblock replaces them by its quantised samples).
struct rvcMbPixels {
    alignas(32) uint8_t srcLuma[256];      // 16x16, stride 16
    alignas(32) uint8_t srcCb[64];         // 8x8, stride 8
    alignas(32) uint8_t srcCr[64];
    uint8_t* SrcChroma(int32_t plane) { return plane == 0 ? srcCb : srcCr; }
    const uint8_t* SrcChroma(int32_t plane) const { return plane == 0 ? srcCb : srcCr; }
};

// QP of the chroma planes for a luma QP (chroma_qp_index_offset 0).
int32_t rvcChromaQp(int32_t qp);

// The screen analysis' per-picture maps (one byte per macroblock: the
// content class and two measures), or the cursor at the current
// macroblock's bytes in them.
struct rvcScTextCursor {
    const uint8_t* textClass = nullptr;
    const uint8_t* measureA = nullptr;
    const uint8_t* measureB = nullptr;
};

class rvcCMbEncoder {
public:
    // kind: 1 the screen-content encoder (rvcCScMbEncoder), 0 the plain one.
    explicit rvcCMbEncoder(int32_t kind = 0);
    virtual ~rvcCMbEncoder();
    rvcCMbEncoder(const rvcCMbEncoder&) = delete;
    rvcCMbEncoder& operator=(const rvcCMbEncoder&) = delete;

    // Kind 1 builds the screen-content encoder (rvcCScMbEncoder), any other
    // kind the plain one, and runs Init; null with *result set when either fails.
    static std::unique_ptr<rvcCMbEncoder> CreateMbEncoder(int32_t kind, int32_t widthMbs, int32_t heightMbs,
                                                          rvcEncMbState* states, ns_util::rvcResult* result);

    // states: the picture's per-macroblock records, shared by the slices'
    // encoders (each writes its own slice's entries and reads only those).
    // Also (re)allocates the row buffer for the width.
    ns_util::rvcResult Init(int32_t widthMbs, int32_t heightMbs, rvcEncMbState* states);
    // The CAVLC row buffer: one u32 per macroblock column (plus 16 bytes);
    // entry x holds the four total_coeff values of the bottom row of luma
    // 4x4 blocks of the last macroblock coded in column x (blocks 12 to 15
    // in raster order, the first in the low byte), written by FinishMb with
    // CAVLC outside a wavefront row. AllocRowBuffer frees the old buffer
    // first; widthPx: the picture's width in samples.
    virtual ns_util::rvcResult AllocRowBuffer(int32_t widthPx);
    virtual void FreeRowBuffer();
    const uint32_t* row_nz() const { return rowNz_.get(); }
    // Screen content: points the text cursor at macroblock n of the screen
    // analysis' maps (nothing when maps is null), or advances it by one
    // macroblock. The plain encoder keeps no cursor: both do nothing.
    virtual void SetTextCursor(const rvcScTextCursor* maps, int32_t n) {
        (void)maps;
        (void)n;
    }
    virtual void NextTextCursor() {}
    // The current macroblock's working record: the owner points its map
    // entries (qpOut, analysisKind, mvOut, ...) at its arrays; StartMb fills
    // the per-macroblock values (the 8x8-transform permissions among them).
    rvcMbContext& mb_context() { return mb_; }
    const rvcMbContext& mb_context() const { return mb_; }
    // Screen content: every macroblock's sixteen motion vectors in the
    // cursor are cleared at its start (the configuration's zero-vector
    // switch; the plain encoder ignores it).
    virtual void SetZeroMvs(uint32_t on) { (void)on; }
    // The coefficient-overflow flag an owner may hand to its transform
    // stage; cleared at every slice start.
    uint32_t* coef_overflow() { return &coefOverflow_; }
    // refs: list 0 of a P picture, index = ref_idx.
    // transform8x8Mode: the picture's PPS has transform_8x8_mode_flag.
    // weights: the picture's explicit weights (null: none).
    void BeginPicture(const rvcEncPicture* source, rvcEncPicture* recon, std::vector<const rvcEncPicture*> refs,
                      int32_t sliceType, int32_t transform8x8Mode, const rvcEncPredWeights* weights = nullptr);
    // 1: quantise and reconstruct with the codec's scaling matrices (the
    // picture's PPS carries them); 0: flat. Set before the picture's slices.
    ns_util::rvcResult UseMatrices(int32_t on);
    // Screen content: 0 the plain syntax, 1 text macroblocks, 2 also block
    // copies, the residual-mode flag of inter macroblocks and exact copies
    // filtered at QP 0; -1 not the screen-content core. Set at configuration.
    void SetScreenContent(int32_t level) { scLevel_ = level; }
    int32_t screen_content_level() const { return scLevel_; }
    // 1 when made as the screen-content encoder (its kind), whatever level
    // the configuration then sets.
    int32_t is_screen_content() const { return isScreenContent_; }
    // Entropy coding of the following slices: 0 CAVLC, 1 CABAC with the
    // context set cabac_init_idc of P slices (I slices take the I set).
    // arrays: the picture's macroblock records the CABAC contexts read of
    // the neighbours (kinds, cbps, coded-block bits, reference indices,
    // vector differences, chroma modes), shared by the slices' encoders like
    // the states. Set after SetScreenContent.
    ns_util::rvcResult SetEntropy(int32_t cabac, int32_t cabacInitIdc, const rvcMbInfoArrays& arrays);
    int32_t entropy_cabac() const { return useCabac_; }
    // The entropy coding of the picture's PPS (CABAC only after SetEntropy
    // asked for it); set before the picture's slices.
    ns_util::rvcResult SelectEntropyCoder(int32_t cabac);
    // CABAC: the slice's initial contexts of context set initType (0..2 of
    // P slices, kCabacSetI) at qp, the text contexts with them; CAVLC: nothing.
    void InitContexts(int32_t initType, int32_t qp);
    // The bit writer of the following macroblocks (with CABAC the engine
    // starts on it: the writer must be aligned). Null is ignored (result 0).
    ns_util::rvcResult SetBsWriter(rvcCBsWriter* writer);
    // Ends the slice's NAL unit: CAVLC with the stop bit; CABAC after the
    // flush of the last end_of_slice_flag, which wrote it.
    void EndNalUnit(rvcCBsWriter* writer) const;
    // The slice starts at macroblock firstMb: earlier macroblocks are not its
    // neighbours. With CABAC writes cabac_alignment_one_bit, then
    // InitContexts and SetBsWriter.
    void BeginSlice(int32_t sliceIndex, int32_t firstMb, int32_t sliceQp, rvcCBsWriter* writer);
    // StartMb, the I- or P-slice routine by the slice type, FinishMb.
    ns_util::rvcResult EncodeMb(int32_t mbAddr, const rvcMbDecisionRecord& d);
    // Writes the pending skip run of a P slice.
    ns_util::rvcResult EndSlice();
    // What a slice cut by size takes back: the pending skip run and the QP
    // prediction before a macroblock.
    // With CABAC also the engine and the contexts (kept in the encoder:
    // the last SaveState is the one RestoreState puts back).
    struct State {
        uint32_t skipRun = 0;
        int32_t lastQp = 0;
        uint8_t textToggle = 0;
        bool cabacMbWritten = false;
    };
    State SaveState();
    void RestoreState(const State& s);
    // CABAC: the bits the slice's end would add after the bits written (the
    // engine's held words and its final flush), rounded up to whole bytes
    // with them; CAVLC: the pending skip run and the stop bit.
    int64_t PendingEndBits(int64_t bitPosition) const;
    uint32_t pending_skip_run() const { return skipRun_; }

    // Wavefront rows: each row is coded into a writer of its own while the
    // rows above are still being coded. What depends on the row above's
    // last macroblock is left to the row writer: the skip run before the
    // row's first coded macroblock (which may continue the row above's
    // trailing skips), the row's first mb_qp_delta (relative to the row
    // above's last QP) and the byte alignment of I_PCM samples (relative to
    // where the row lands in the slice). Until its first delta the row
    // codes open QPs at startQp.
    struct RowRecord {
        int32_t leadSkips = -1;     // the skip run before the first coded macroblock (-1: none coded)
        int64_t deltaPos = -1;      // where the first mb_qp_delta belongs (-1: none)
        int32_t firstQp = 0;        // the QP that delta reaches
        int32_t firstDeltaMb = -1;  // its macroblock (the ones before it keep the row above's QP)
        std::vector<int64_t> aligns;  // where I_PCM alignment belongs
        // Per macroblock coded in the row, in order: where its syntax starts
        // (the row writer's bit position; CABAC rows: the log's offset).
        std::vector<int64_t> mbStarts;
    };
    // With CABAC a row writes nothing: its macroblocks go into the row's log
    // (cabac_row_log), which the slice's writer replays in row order
    // (ReplayCabacRow, on an encoder started with BeginSlice).
    void BeginRow(rvcCBsWriter* rowWriter, int32_t startQp);
    const RowRecord& row_record() const { return row_; }
    std::vector<int32_t>& cabac_row_log() { return rowLog_.log(); }
    // The bits of the row so far (CABAC rows: the log's estimate).
    int64_t RowBits() const { return useCabac_ ? rowLog_.estimated_bits() : writer_->BitPosition(); }
    ns_util::rvcResult ReplayCabacRow(const std::vector<int32_t>& log) { return ReplayCabacRow(log, 0, log.size()); }
    // The log's entries [begin, end) alone (whole operations).
    ns_util::rvcResult ReplayCabacRow(const std::vector<int32_t>& log, size_t begin, size_t end);
    int32_t last_qp() const { return lastQp_; }
    // The last macroblock, decided as a 16x16 block of reference 0 at the
    // P_Skip vector, was coded as P_Skip (its residual quantised to nothing).
    bool converted_to_skip() const { return convertedToSkip_; }

    // Read by the mode decision while it decides macroblock mbAddr of this slice.
    // The neighbour of mbAddr at (dx, dy) macroblocks when it is in the slice.
    // Slices are address ranges: a neighbour before the slice's first
    // macroblock belongs to another slice (maybe being coded on another thread).
    const rvcEncMbState* Neighbour(int32_t mbAddr, int32_t dx, int32_t dy) const {
        // The row by a multiply for the picture's addresses (exact there, see
        // Init): the lookup runs many times a macroblock.
        const int32_t row = mbAddr >= 0 && mbAddr < mbCount_
                                ? static_cast<int32_t>((static_cast<uint64_t>(mbAddr) * rowMagic_) >> 40)
                                : mbAddr / widthInMbs_;
        const int32_t x = mbAddr - row * widthInMbs_ + dx, y = row + dy;
        if (x < 0 || y < 0 || x >= widthInMbs_ || y >= heightMbs_) return nullptr;
        const int32_t addr = y * widthInMbs_ + x;
        if (addr < sliceFirstMb_) return nullptr;
        return &mbs_[static_cast<size_t>(addr)];
    }
    // The vector prediction of the partition at 4x4 column x, row y, w
    // columns wide (shape 1 16x8 and 2 8x16 use the directional rules; part
    // its index); cur holds the current macroblock's partitions coded so far,
    // the 4x4 blocks of `coded` (bit 4 * row + column).
    void PredictMv(int32_t mbAddr, const rvcEncMbState& cur, uint32_t coded, int32_t x, int32_t y, int32_t w,
                   int32_t shape, int32_t part, int32_t ref, int32_t mvp[2]) const;
    // The P_Skip vector of mbAddr.
    void SkipMv(int32_t mbAddr, int32_t mv[2]) const;
    // Whether mbAddr of the current I slice can be a block copy at the
    // quarter-sample vector (mvx, mvy) (screen content, level 2).
    bool CanBlockCopy(int32_t mbAddr, int32_t mvx, int32_t mvy) const;

    // The cursor into the picture's macroblock records (the CABAC neighbour
    // arrays of SetEntropy): SetMbAddress points it at macroblock n of
    // arrays (nothing when the arrays are not set), NextMb moves it on to
    // the next address (from a row's last macroblock to the next row's
    // first). The CABAC macroblock start takes NextMb when the macroblock
    // follows the one the cursor is at, SetMbAddress otherwise.
    void SetMbAddress(const rvcMbInfoArrays& arrays, int32_t n) {
        if (arrays.mbKinds == nullptr) return;
        rvcSeekMbCursor(&cabacCursor_, arrays, static_cast<uint32_t>(n));
        cursorMb_ = n;
    }
    void NextMb();
    const rvcMbCursor& cursor() const { return cabacCursor_; }
    int32_t cursor_mb() const { return cursorMb_; }

protected:
    // The cursor's per-macroblock entries before the macroblock is coded:
    // its slice id (when kept) and, with CABAC, the neighbour records.
    virtual void ResetMbInfo();
    // The context's per-macroblock values before the decision is coded
    // (qp: the macroblock's): position, cleared results and outputs, the
    // hint's modes and reference, and the 8x8-transform permissions: Intra
    // 8x8 in I slices up to QP 30 and in P slices above QP 32, the inter 8x8
    // transform in P slices up to QP 32, each only with the PPS's
    // transform_8x8_mode_flag.
    virtual void StartMbContext(int32_t mbAddr, int32_t qp);
    int32_t slice_type() const { return sliceType_; }

private:
    // The wavefront writer codes the rows' stored macroblocks with this
    // object's syntax writers and state.
    friend class rvcCEncWppBsWriter;
    void PredictMvOfNeighbours(int32_t mbAddr, const rvcEncMbState& cur, uint32_t coded, int32_t x, int32_t y,
                               int32_t w, int32_t shape, int32_t part, int32_t ref, int32_t mvp[2]) const;
    int32_t LumaNc(int32_t mbAddr, int32_t raster, const uint8_t* cur) const;
    int32_t ChromaNc(int32_t mbAddr, int32_t plane, int32_t raster, const uint8_t* cur) const;
    ns_util::rvcResult WriteQpDelta(int32_t qp);
    rvcIEncMBSyntax& Syntax() { return useCabac_ ? CabacOut() : cavlcSyntax_; }
    // The selected writer's bit-writer side (ue(v), alignment, raw bytes).
    rvcCommonEncMBSyntax& SyntaxCommon() { return *syntaxCommon_; }
    // The bit-writer side of the writer the entropy mode selects (after
    // SetEntropy and SelectEntropyCoder).
    void SelectSyntaxCommon() {
        syntaxCommon_ = useCabac_ && cabacSyntax_ ? static_cast<rvcCommonEncMBSyntax*>(cabacSyntax_.get())
                                                  : static_cast<rvcCommonEncMBSyntax*>(&cavlcSyntax_);
    }
    // The CABAC writer, or the row's log in a wavefront row.
    bool CabacLogging() const { return useCabac_ && storeMode_; }
    rvcIEncMBSyntax& CabacOut() {
        return CabacLogging() ? static_cast<rvcIEncMBSyntax&>(rowLog_) : static_cast<rvcIEncMBSyntax&>(*cabacSyntax_);
    }
    // CABAC: the vector difference of the partition at 4x4 column x, row y,
    // w x h blocks, and the partition's blocks' differences for the contexts
    // (stored: what the blocks keep when not the difference itself, as a
    // block copy keeps its whole-sample difference in quarter samples).
    void CabacMvd(int32_t x, int32_t y, int32_t w, int32_t h, const int32_t mvd[2], const int32_t* stored = nullptr);
    // CABAC: one block's context entry alone.
    void CabacMvdEntry(int32_t blk, int32_t x, int32_t y);
    // coded_block_pattern: CAVLC its code number, CABAC the pattern.
    void WriteCbp(uint32_t cbp, bool intra);
    // CABAC: a 4x4-transform block (category 0..4) from its scanned levels.
    void WriteCabacBlock(const rvcLevelRecord& level, const rvcCoeffBlock& block, int32_t cat, int32_t blkIdx,
                         int32_t intra);
    // CABAC: the 8x8 block of quadrant q from its four interleaved parts.
    void WriteCabacBlock8x8(int32_t q);
    // CABAC: the current macroblock's neighbour records, before its syntax
    // (the cursor moved there by NextMb or SetMbAddress).
    void StartCabacMb(int32_t mbAddr);
    // The cursor's intra modes (blkIdx order) and edge modes of the coded
    // macroblock: its own for Intra 4x4 and 8x8, DC (2) for every other kind.
    void FinishCursorModes(const rvcEncMbState& st);
    // CABAC: what later macroblocks read of the coded one.
    void FinishCabacMb(const rvcEncMbState& st, uint8_t chromaMode, int32_t cbp);
    // CABAC: mb_type, reference indices and vector differences of an inter macroblock.
    // mb_skip_run before a coded macroblock of a P slice (in a row: the first
    // one is recorded); CABAC: mb_skip_flag 0.
    void FlushSkipRun();
    // A P_Skip macroblock: CABAC mb_skip_flag 1, CAVLC one more in the run.
    void WriteSkipMb() {
        if (useCabac_)
            CabacOut().WriteSkipFlag(1);
        else
            ++skipRun_;
    }
    void WriteBlock(const rvcLevelRecord& level, const rvcCoeffBlock& block, int32_t offset, int32_t n, int32_t nC);
    // The per-macroblock flow of EncodeMb: StartMb checks the address and
    // QP (*qp: the macroblock's) and opens the CABAC neighbour records; the
    // slice routines set the intra mb_type offset and dispatch by kind (a
    // P slice writes the skip run before an intra macroblock); FinishMb
    // records what later macroblocks and pictures read of the coded one
    // (coded: the kind as written, P_Skip for a converted macroblock).
    ns_util::rvcResult StartMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t* qp, rvcEncMbState* st);
    // Both slice routines take the same arguments (coded: the kind as written;
    // the I-slice routine leaves it).
    ns_util::rvcResult EncodeIntraSliceMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st,
                                          rvcMbChoice* coded);
    ns_util::rvcResult EncodeInterSliceMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st,
                                          rvcMbChoice* coded);
    void FinishMb(int32_t mbAddr, const rvcMbDecisionRecord& d, rvcMbChoice coded, rvcEncMbState* st);
    // Intra 4x4, 8x8, 16x16, I_PCM and text macroblocks by kind.
    ns_util::rvcResult EncodeIntraMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st);
    ns_util::rvcResult EncodeIntra16x16(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st);
    // mb_type (prediction mode, chroma and luma coded block patterns) and intra_chroma_pred_mode.
    void WriteIntra16x16Header(uint8_t i16Mode, uint8_t chromaMode, bool acLuma, int32_t cbpChroma);
    // The luma DC block, then the AC blocks when acLuma.
    void WriteLuma16x16(int32_t mbAddr, bool acLuma, rvcEncMbState* st);
    ns_util::rvcResult EncodeIntra4x4(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st);
    ns_util::rvcResult EncodeIntra8x8(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st);
    // prev_intra_pred_mode_flag / rem_intra_pred_mode of count blocks, then intra_chroma_pred_mode.
    void WriteIntraModes(const uint8_t* modes, const uint8_t* predicted, int32_t count);
    void WriteIntra4x4Modes(const uint8_t modes[16], const uint8_t predicted[16], uint8_t chromaMode) {
        WriteIntraModes(modes, predicted, 16);
        Syntax().WriteIntraChromaPredMode(chromaMode);
    }
    void WriteIntra8x8Modes(const uint8_t modes[4], const uint8_t predicted[4], uint8_t chromaMode) {
        WriteIntraModes(modes, predicted, 4);
        Syntax().WriteIntraChromaPredMode(chromaMode);
    }
    // The predicted Intra4x4/8x8 mode of the block whose top-left 4x4 block
    // is at raster position `raster` (st holds the modes coded so far).
    uint8_t PredictedIntraMode(int32_t mbAddr, const rvcEncMbState& st, int32_t raster) const;
    // Intra chroma prediction of both planes (8x8, stride 8); false when the mode needs missing samples.
    bool PredictIntraChroma(int32_t mbAddr, uint8_t mode, uint8_t pred[2][64]);
    ns_util::rvcResult EncodePcm(int32_t mbAddr, rvcEncMbState* st);
    ns_util::rvcResult EncodeTextMb(int32_t mbAddr, const rvcMbDecisionRecord& d, rvcEncMbState* st);
    ns_util::rvcResult EncodeBlockCopyMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, rvcEncMbState* st);
    // The block-copy vector prediction: the first non-zero vector of the
    // left, upper and upper-right neighbours' first blocks.
    void BlockCopyPrediction(int32_t mbAddr, int32_t mvp[2]) const;
    // Whether the macroblock rectangle [x0, x1] x [y0, y1] (in macroblocks)
    // lies in the picture and was coded before mbAddr in this slice.
    bool CodedBefore(int32_t mbAddr, int32_t x0, int32_t y0, int32_t x1, int32_t y1) const;
    // The block-copy vector difference, in whole samples.
    void WriteBlockVector(const int32_t mvd[2]);
    // Screen content: whether the coded macroblock's reconstruction is exact.
    uint8_t ExactMb(int32_t mbAddr, const rvcEncMbState& st) const;
    // A partition in decoding order: 4x4 column, row, width, height,
    // reference, vector and its prediction.
    struct InterPart {
        int32_t x, y, w, h, ref, mv[2], mvp[2];
    };
    ns_util::rvcResult EncodeInterMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, bool skip,
                                     rvcEncMbState* st);
    // The luma residual over the quadrant predictions (the transform step
    // reconstructs every quadrant into dst, the picture, with either
    // transform size), then the chroma's over predC; returns the coded block
    // pattern (luma in the low four bits, chroma above). The chroma is
    // reconstructed by ReconstructInterLuma.
    uint32_t TransQuantInterLuma(const uint8_t* const pred[4], const int64_t predStrides[4], uint8_t* const predC[2],
                                 uint8_t* dst, int32_t qp, int32_t t8) {
        uint8_t cbp = 0;
        transQuant_->TransQuantLumaInter(&cbp, pix_.srcLuma, pred, predStrides, dst, recon_->stride_y(), qp, t8, 0);
        return (cbp & 0x0Fu) | (static_cast<uint32_t>(TransQuantChroma(predC, qp, 1)) << 4);
    }
    // The reconstruction an inter macroblock's transform step left: with
    // force (no luma transform ran: P_Skip, a macroblock without residual)
    // the luma prediction predY (16x16, stride 16) becomes the picture's
    // samples; then the chroma of both planes from its levels (cbpC 0: the
    // predictions).
    void ReconstructInterLuma(int32_t mbAddr, const uint8_t* predY, uint8_t* const predC[2], int32_t qp, int32_t cbpC,
                              bool force);
    // Quadrant q's luma into the picture at `at`: reconstructed from its 8x8
    // levels when coded, else the prediction itself.
    void ReconstructLuma8x8(uint8_t* at, int64_t stride, const uint8_t* pred, int64_t predStride, int32_t q, int32_t qp,
                            bool coded) {
        if (coded) {
            activeRecon_->ReconLuma8x8(at, stride, pred, predStride, q, qp);
            return;
        }
        for (int r = 0; r < 8; ++r) std::memcpy(at + r * stride, pred + r * predStride, 8);
    }
    // Screen content: the text-quantised residual (no transform) of both
    // luma and chroma; sets scResidualMb_ when anything is coded.
    ns_util::rvcResult TransQuantTextInter(const uint8_t* const predY[4], const int64_t predStrides[4],
                                           uint8_t* const predC[2], int32_t qp, uint8_t* cbp, int32_t* cbpC);
    // Its reconstruction into the picture (predY: 16x16, stride 16).
    void ReconstructTextInter(int32_t mbAddr, const uint8_t* predY, uint8_t* const predC[2], int32_t qp, uint8_t cbp,
                              int32_t cbpC);
    // Whether a P_L0_16x16 macroblock without residual, of reference ref
    // at vector mv, is coded as P_Skip (its vector is the P_Skip vector).
    bool ConvertToSkip(int32_t mbAddr, int32_t ref, const int32_t mv[2]);
    // The context's vector differences (mvd[16], raster, y << 16 | x) of the partitions.
    void NoteMvds(const InterPart* parts, int32_t count);
    // ref_idx and mvd of the partitions of P_L0_16x16, 16x8 and 8x16
    // (shape 0..2), and sub_mb_type, ref_idx and mvd of P_8x8 and P_8x8ref0.
    void WriteMbPrediction(int32_t shape, const InterPart* parts, int32_t count);
    void WriteSubMbPrediction(int32_t shape, const rvcMbDecisionRecord& d, const InterPart* parts, int32_t count,
                              const rvcEncMbState& st);
    // The luma blocks of the quadrants in cbpLuma, then the chroma blocks.
    void WriteResidual(int32_t mbAddr, uint32_t cbpLuma, int32_t cbpChroma, rvcEncMbState* st) {
        WriteLumaResidual(mbAddr, cbpLuma, st);
        WriteChroma(mbAddr, cbpChroma, st);
    }
    // Screen content: the text residual's luma, the 4x4 blocks of the
    // quadrants in cbp (CABAC in its own block form).
    void WriteTextLuma(int32_t mbAddr, uint32_t cbp, rvcEncMbState* st);
    // Screen content: the text residual's chroma, eight blocks of sixteen levels.
    void WriteTextChroma(int32_t mbAddr, int32_t cbpC, rvcEncMbState* st);
    // Chroma residual of both planes over predictions pred[2] (8x8, stride
    // 8); returns the chroma coded_block_pattern: the larger of the planes'
    // results (0 nothing, 1 DC only, 2 AC).
    int32_t TransQuantChroma(const uint8_t* const pred[2], int32_t qp, int32_t inter);
    // The chroma reconstruction of both planes from predictions pred[2] and
    // the levels in the records (cbpC 0: the predictions).
    void ReconstructChroma(int32_t mbAddr, const uint8_t* const pred[2], int32_t qp, int32_t cbpC, int32_t inter);
    void WriteChroma(int32_t mbAddr, int32_t cbpChroma, rvcEncMbState* st);
    // The luma 4x4 blocks (or an 8x8 block's four interleaved ones) of the quadrants in cbp.
    void WriteLumaResidual(int32_t mbAddr, uint32_t cbp, rvcEncMbState* st);
    void LoadSource(int32_t mbAddr);

    // EncodeMb's routine of each slice type (P, I).
    using SliceRoutine = ns_util::rvcResult (rvcCMbEncoder::*)(int32_t, const rvcMbDecisionRecord&, int32_t,
                                                               rvcEncMbState*, rvcMbChoice*);
    SliceRoutine interSliceRoutine_ = &rvcCMbEncoder::EncodeInterSliceMb;
    SliceRoutine intraSliceRoutine_ = &rvcCMbEncoder::EncodeIntraSliceMb;
    int32_t widthInMbs_ = 0, heightMbs_ = 0;
    std::unique_ptr<uint32_t[]> rowNz_;
    uint32_t coefOverflow_ = 0;
    uint64_t rowMagic_ = 0;  // ceil(2^40 / widthInMbs_)
    rvcEncMbState* mbs_ = nullptr;
    int32_t mbCount_ = 0;
    int32_t sliceFirstMb_ = 0;
    // The last prediction of a macroblock's first partition (nothing of the
    // macroblock coded yet, so it depends on the neighbours alone): the
    // decision and the coding of the macroblock ask for it in turn. Valid
    // while no neighbour is coded again: a slice or row start forgets it.
    struct MvpMemo {
        int32_t mbAddr = -1;
        int32_t x = 0, y = 0, w = 0, shape = 0, part = 0, ref = 0;
        int32_t mvp[2] = {0, 0};
    };
    mutable MvpMemo mvpMemo_;
    const rvcEncPicture* src_ = nullptr;
    rvcEncPicture* recon_ = nullptr;
    std::vector<const rvcEncPicture*> refs_;
    int32_t sliceType_ = 2;
    int32_t t8Mode_ = 0;
    rvcEncPredWeights weights_;
    // Added to every intra mb_type (5 in P slices) and whether the slice is
    // intra (mb_type's table), set by the slice routines per macroblock.
    uint32_t mbTypeOffset_ = 0;
    int32_t intraSlice_ = 1;
    bool weighted_ = false;
    int32_t slice_ = 0;
    int32_t lastQp_ = 26;
    uint32_t skipRun_ = 0;
    // A wavefront row (BeginRow): the macroblocks are kept for the slice's
    // writer, in the row's own bit writer with the row record (CAVLC) or in
    // the row's log (CABAC), instead of going into the slice's writer.
    bool storeMode_ = false;
    RowRecord row_;
    rvcCBsWriter* writer_ = nullptr;
    rvcScCAVLCEncMBSyntax cavlcSyntax_;  // the screen-content codes are written only in screen content
    // CABAC: the writer (screen-content form in the screen-content core),
    // its neighbour view of the picture's records and whether the slice has
    // a macroblock before the current one (its end_of_slice_flag is written
    // when the next one starts or the slice ends).
    int32_t useCabac_ = 0;
    int32_t cabacInitIdc_ = 0;
    std::unique_ptr<rvcCABACEncMBSyntax> cabacSyntax_;
    std::unique_ptr<rvcCEncTextWriterCabac> cabacTextWriter_;
    rvcMbInfoArrays cabacArrays_;
    rvcMbContext mb_{};
    rvcMbCursor cabacCursor_;
    int32_t cursorMb_ = -2;  // the address cabacCursor_ points at (-2: none)
    bool cabacMbWritten_ = false;
    rvcCabacWriterSnapshot cabacSaved_{};
    rvcCCabacRowRecorder rowLog_;
    rvcCEncTextWriterRecorder textRecorder_{&rowLog_};
    std::vector<uint8_t> textContextsSaved_;
    int32_t scLevel_ = -1;
    int32_t isScreenContent_ = 0;
    rvcCommonEncMBSyntax* syntaxCommon_ = &cavlcSyntax_;
    // Text macroblocks: the CAVLC writer, and two record sets used in turn
    // (textToggle_ names the older one, which the next text macroblock
    // replaces; the other holds the previous text macroblock's planes, as
    // the decoder keeps them).
    rvcCEncTextWriterCavlc cavlcTextWriter_{nullptr};
    rvcTextWritePlaneRecord textBuffers_[2][3];
    uint8_t textToggle_ = 0;
    // Lossy text: the samples quantised into the reconstruction (made on first use).
    rvcScTextBlock textBlocks_[3];
    rvcScTextContext textContext_;
    std::unique_ptr<rvcCEncTextQuantRecon> textQuant_;
    rvcEncMbRecords rec_;
    std::unique_ptr<rvcCEncTransQuant> transQuant_;
    std::unique_ptr<rvcCReconstruction> reconObj_;
    std::unique_ptr<rvcCReconstruction> reconMatrix_;  // made on first use
    std::unique_ptr<uint16_t[]> matrixBlock_;           // the quantiser's matrix tables
    rvcCReconstruction* activeRecon_ = nullptr;
    // The screen-content residual mode's quantiser and reconstruction (made
    // on first use), and whether the current macroblock uses it.
    std::unique_ptr<rvcCEncTransQuant> scTq_;
    std::unique_ptr<rvcCReconstruction> scRecon_;
    bool scResidualMb_ = false;
    // The current macroblock, decided as a 16x16 block of reference 0 at
    // the P_Skip vector, quantised to no residual: it is coded as P_Skip.
    bool convertedToSkip_ = false;
    std::unique_ptr<rvcCIntraPred> intra_;
    std::unique_ptr<rvcCInterPolate> interp_;
    rvcMbPixels pix_;
};

}  // namespace ns_avc
