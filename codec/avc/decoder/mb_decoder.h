// Macroblock decoder of I and P slices (CAVLC or CABAC, as the picture's PPS
// says): reads one macroblock through the macroblock syntax reader and the
// residual parser of the slice's entropy coding, predicts it (intra
// from the picture being decoded, inter from the reference pictures with
// explicit weights), adds the residual and stores what later macroblocks and
// the deblocking filter need in the per-macroblock arrays.
//
// Samples are written straight into the target picture; intra predictors
// read their neighbours through a small stride-32 work area filled from the
// picture. Vectors reaching beyond the references' replicated borders go
// through an edge-extended copy of the reference area.
//
// Threads: one object belongs to one slice job; slices of one picture may run
// on several threads over the same arrays (each writes only its own
// macroblocks, see mb_record.h).
#pragma once

#include "codec/avc/coeff_block.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/interpolation.h"
#include "codec/avc/intra_pred.h"
#include "codec/avc/mb_access.h"
#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/reconstruction.h"
#include "codec/avc/residual_parser.h"
#include "codec/avc/text_block.h"
#include "codec/avc/weighted_predict.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "codec/util/result.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_avc {

// Low halves of the macroblock layer's failures.
namespace mbkind_fail {
inline constexpr uint32_t already_decoded = 0xFF67;  // overlapping slices
inline constexpr uint32_t bad_mb_type = 0xFF3C;      // mb_type out of range, short I_PCM
inline constexpr uint32_t bad_intra_mode = 0xFF3A;   // mode needs a missing neighbour
inline constexpr uint32_t bad_chroma_mode = 0xFF34;
inline constexpr uint32_t bad_cbp = 0xFF38;
inline constexpr uint32_t bad_qp_delta = 0xFF37;
inline constexpr uint32_t bad_ref_idx = 0xFF39;
inline constexpr uint32_t bad_sub_mb_type = 0xFF3B;
inline constexpr uint32_t reference_missing = 0xFF4E;  // not a decoded reference (a gap frame)
}  // namespace mbkind_fail

// The raising sites (high halves) of the macroblock layer's failures, one
// table per decoder class: the full decoders number their sites themselves,
// the two parse-only decoders report the codes their callers know them by
// (the plain one's, then the screen-content one's where they differ).
struct rvcMbFailSites {
    uint16_t alloc;             // the count row cannot be allocated (kind 0xFFEF)
    uint16_t openResidual;      // a residual parser cannot be created (kind 0xFFEE)
    uint16_t openOther;         // another component failed without a code of its own
    uint16_t alreadyDecoded;    // the macroblock was decoded earlier in this picture
    uint16_t partRefRange;      // ref_idx_l0 of a partition out of range
    uint16_t partRefMissing;    // ... naming a reference that is not usable
    uint16_t subMbType;         // sub_mb_type above 3
    uint16_t subRefRange;       // ref_idx_l0 of an 8x8 block out of range
    uint16_t subRefMissing;     // ... naming a reference that is not usable
    uint16_t subRef0Missing;    // P_8x8ref0 without a usable reference 0
    uint16_t i16Mode;           // Intra16x16 mode needs a missing neighbour
    uint16_t i16ChromaMissing;  // its chroma mode needs a missing neighbour
    uint16_t i16ChromaRange;    // its intra_chroma_pred_mode above 3
    uint16_t pcmShort;          // too little data left for I_PCM samples
};
inline constexpr rvcMbFailSites kFullMbFailSites = {403, 401, 401, 410, 440, 441, 451,
                                                    440, 441, 452, 434, 421, 420, 430};
inline constexpr rvcMbFailSites kParseMbFailSites = {0xFF9D, 0xFFAB, 0xFFAD, 0xFE3B, 0xFE9A, 0xFE97, 0xFE6A,
                                                     0xFE5F, 0xFE5C, 0xFE5C, 0xFFD1, 0xFFBD, 0xFEF1, 0xFED1};
inline constexpr rvcMbFailSites kParseScMbFailSites = {0xFDD4, 0xFFAB, 0xFDE4, 0xFC26, 0xFC85, 0xFC82, 0xFC55,
                                                       0xFC4A, 0xFC47, 0xFC47, 0xFFD1, 0xFFBD, 0xFD21, 0xFD01};

// The chroma QP of a luma QP plus chroma_qp_index_offset (clipped to 0..51 first).
int32_t rvcChromaQp(int32_t qpY, int32_t offset);

// The sample planes of one picture (luma stride; chroma planes use half).
struct rvcPlaneSet {
    uint8_t* y = nullptr;
    uint8_t* cb = nullptr;
    uint8_t* cr = nullptr;
};

// What reconstruction needs of a macroblock parsed ahead of it (wavefront
// decoding): the levels as parsed, the block records and the decisions that
// the per-macroblock arrays do not hold. I_PCM samples use the luma levels.
// Only the 16-level blocks that hold a non-zero level are kept (bit b of
// `kept`: luma block b for b < 17, chroma block b - 17 above), so a
// macroblock without residual costs the store one cache line or two.
struct rvcParsedMb {
    uint32_t kept;
    uint8_t lumaCount[17], lumaLast[17], chromaCount[10], chromaLast[10];
    uint8_t cbpLuma, cbpChroma, transform8x8, i16Mode, chromaMode;
    uint8_t subMbTypes[4];
    alignas(32) int16_t luma[17 * 16];
    alignas(32) int16_t chroma[10 * 16];
};

// The decoder core's store of parsed macroblocks for wavefront decoding, one
// record per macroblock address. The record keeps what the drawn per-field
// parsed arrays would (levels, block counts, modes, sub-macroblock types)
// in one place, so that the parse job writes and a reconstruction job reads
// one or two cache lines per macroblock; the availability bits are derived
// again from the per-macroblock arrays. Capacity counts macroblocks and only
// grows.
struct rvcParsedMbArrays {
    rvcParsedMb* mbs = nullptr;
    uint32_t capacity = 0;
};

// The 16 block masks (blkIdx order) of an Intra 4x4 macroblock with the
// macroblock availability f.
void rvcFillBlockAvail4x4(uint8_t f, uint8_t* blockAvail);

// The mode byte of the decoder side's factories: high nibble 2 parses only
// (no samples), low nibble 1 reads the screen-content syntax.
inline constexpr bool rvcModeParsesOnly(uint32_t mode) { return ((mode >> 4) & 15) == 2; }
inline constexpr bool rvcModeScreenContent(uint32_t mode) { return (mode & 15) == 1; }

// The decoder of plain streams. The screen-content decoder (text and block-copy
// macroblocks) and the two parse-only decoders derive from it; the macroblock
// loop stays in this class, and the subclasses add what their streams need
// (mb_decoder_variants.h).
class rvcCMbDecoder {
public:
    // By the mode byte: rvcCParseScMbDecoder (0x21), rvcCParseMbDecoder
    // (other modes with high nibble 2), rvcCScMbDecoder (low nibble 1),
    // else this class. Null with *result set when a component cannot be
    // created (creation kind 0xFFEE when nothing else is known).
    static rvcCMbDecoder* Create(uint32_t instanceId, uint32_t mode, uint32_t cpuFlags, ns_util::rvcResult* result);
    // Frees the row buffers and every component object.
    virtual ~rvcCMbDecoder();
    rvcCMbDecoder(const rvcCMbDecoder&) = delete;
    rvcCMbDecoder& operator=(const rvcCMbDecoder&) = delete;

    // Per sequence: the arrays (the owner's block; reallocations stay visible)
    // and the coded size; the row buffers for that width (AllocRowBuffers).
    virtual ns_util::rvcResult SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs);
    // The CAVLC count row: the bottom-row coefficient counts of the
    // macroblocks above, one word per column (widthPx / 4 + 16 bytes).
    virtual ns_util::rvcResult AllocRowBuffers(int32_t widthPx);
    void FreeBuffers() { std::vector<uint8_t>().swap(countRow_); }
    // Per picture: transform and scaling settings of the PPS (the SPS's
    // matrices when the PPS carries none).
    // The PPS also chooses the entropy coding of the picture's slices.
    ns_util::rvcResult SetPps(const rvcCPpsNal& pps, const rvcCSpsNal& sps);
    virtual void SetTarget(const rvcPlaneSet& planes, int64_t lumaStride);
    // Per slice: reference index i's planes and whether it is a decoded reference.
    void SetReference(int32_t i, const rvcPlaneSet& planes, bool decoded);
    void SetReferenceCount(int32_t n) { ctx_.refCount = static_cast<uint8_t>(n); }
    // Parse only (fixed by the class): the syntax is read and the arrays
    // kept, no sample of the picture is touched.
    bool parseOnly() const { return parseOnly_; }
    bool screenContent() const { return screenContent_ != 0; }
    virtual void StartSlice(const rvcCSliceNalHeader* header, rvcCBsReader* reader, int32_t sliceQp);
    // The slice's entropy coding: CABAC (cabac set) or CAVLC syntax reader
    // and residual parser; the screen-content level goes to the CABAC reader
    // (and, in the screen-content decoder, the text decoder follows).
    virtual void SelectEntropyCoder(bool cabac, uint8_t scLevel);
    // The CABAC contexts of the slice (init type 3 for I slices, else
    // cabac_init_idc) at SliceQP.
    virtual void InitCabac(int32_t initType, int32_t sliceQp);
    // The names the syntax layer knows these per-width and per-slice steps by.
    ns_util::rvcResult AllocBuffers(int32_t widthPx) { return AllocRowBuffers(widthPx); }
    void SelectEntropy(bool cabac, uint8_t scLevel) { SelectEntropyCoder(cabac, scLevel); }
    void InitSliceSyntax(int32_t initType, int32_t sliceQp) { InitCabac(initType, sliceQp); }

    // Positions the decoder on macroblock addr: the cursor on its entries of
    // the arrays, its place in the count row and its sample pointers in the
    // target picture (the slice loop at a slice's or a row's first
    // macroblock, the reconstruction jobs at every macroblock).
    void SetMbBuffers(uint32_t addr) { SeekMbBuffers(addr); }
    // The next macroblock of the same row: every pointer advances by one
    // macroblock (16 luma, 8 chroma samples) instead of being computed again.
    void NextMbBuffers() {
        ++ctx_.mbAddr;
        ++ctx_.mbX;
        rvcSeekMbCursor(&cursor_, *mbArrays_, ctx_.mbAddr);
        ctx_.nzRowSlot += 4;
        mbY_ += 16;
        mbCb_ += 8;
        mbCr_ += 8;
        if (screenContent_ && parseOnly_) SeekRing();
    }
    // Decodes the macroblock the decoder is positioned on (SetMbBuffers,
    // NextMbBuffers) in a slice of the given kind.
    ns_util::rvcResult DecodeMb(bool intraSlice);
    // Store mode (non-null): DecodeMb parses only and keeps what reconstruction
    // needs in store[address]; ReconstructParsedMb reconstructs such a macroblock.
    void SetStore(rvcParsedMb* store) { store_ = store; }
    ns_util::rvcResult ReconstructParsedMb(uint32_t addr, const rvcParsedMb& m);
    // Whether the slice ends after the macroblock just decoded (read once,
    // by DecodeMb: under CABAC the end_of_slice_flag is a bin of its own).
    bool SliceEnds() const { return sliceEnds_; }
    // Whether the entropy coding of the current slice is CABAC.
    bool Cabac() const { return cabacSlice_; }
    // Whether the picture's PPS codes its slices with CABAC.
    bool CabacPps() const { return cabacPps_; }
    // Whether the slice's syntax could not be read (a code out of reach, or
    // data needed past the end; the arithmetic decoder's bits fetched ahead
    // do not count).
    bool ReadFailed() const {
        return cabacSlice_ ? readerHolder_->SyntaxError() || cabacSyntax_->Engine().Overrun() : readerHolder_->Failed();
    }
    // Bits of the slice data read so far.
    int64_t ReadPosition() const { return cabacSlice_ ? cabacSyntax_->Engine().Position() : readerHolder_->Position(); }
    const rvcMbCursor& cursor() const { return cursor_; }
    uint8_t qp() const { return ctx_.qp; }
    uint8_t transform8x8() const { return ctx_.transform8x8; }
    uint8_t neighbourAvail() const { return ctx_.neighbourAvail; }
    // Per sequence: the screen-content level (2 until set).
    void SetScLevel(uint8_t level) { scLevel_ = level; }
    // The screen-content flag of the macroblock just decoded.
    uint32_t scFlag() const { return scFlag_; }
    // Screen content, per picture: the current picture's map of exact-copy
    // macroblocks (null: none kept); per slice: reference i's map and
    // content-change byte.
    void SetSideMap(uint32_t* map) { ctx_.sideMap = map; }
    // Per picture: the analysis records and the transcoder hint entries to
    // fill (one per macroblock address; null: none kept).
    void SetRecords(rvcMbAnalysisRecord* analysis, rvcTrcHintEntry* hints) {
        analysisRecords_ = analysis;
        transcodeInfo_ = hints;
    }
    // The bits macroblock addr's syntax read (its analysis record, if kept).
    void NoteBits(uint32_t addr, uint64_t bits) {
        if (analysisRecords_) analysisRecords_[addr].bitsUsed = bits;
    }
    bool keepsAnalysis() const { return analysisRecords_ != nullptr; }
    void SetReferenceSide(int32_t i, uint32_t* map, uint8_t contentChange) {
        if (i < 0 || i >= 16) return;
        ctx_.refSideMaps[i] = map;
        ctx_.refSideFlags[i] = contentChange;
    }

protected:
    rvcCMbDecoder(uint32_t instanceId, uint32_t cpuFlags, int32_t screenContent, bool parseOnly);
    // Creates the component objects (DestroyModules first); a subclass adds
    // its own after these.
    virtual ns_util::rvcResult Init();
    // Deletes the component objects; may run more than once.
    void DestroyModules();
    // Screen-content steps (rvcCScMbDecoder), reached only when
    // screenContent_ is set: text macroblocks (mb_type 26 of I slices, 31 of
    // P slices), block copies within the picture, the per-macroblock map and
    // QP rule after each macroblock. This class refuses them.
    virtual ns_util::rvcResult DecodeTextMb();
    virtual ns_util::rvcResult DecodeBlockCopyMb();
    virtual void EndScMb() {}
    // The analysis record's text fields from the latest decoded text state.
    virtual void StoreTextFields(uint8_t out[14]) const;
    // Parse-only screen content (rvcCParseScMbDecoder): the macroblock's
    // place in the sample ring.
    virtual void SeekRing() {}
    // Whether a text macroblock has samples to be decoded into.
    virtual bool TextSamplesAvailable() const { return !store_ && !parseOnly_; }

    // Points the cursor at macroblock addr of the arrays and the sample
    // pointers at its place in the target picture.
    void SeekMbBuffers(uint32_t addr);
    // The per-macroblock flow: BeginMb (0xFF67 for a macroblock this picture
    // already has; availability, the entries cleared by ResetMbInfo, the
    // running QP), the I- or P-slice syntax, EndMb before reconstruction.
    ns_util::rvcResult BeginMb();
    void ResetMbInfo();
    ns_util::rvcResult DecodeIMb();
    ns_util::rvcResult DecodePMb();
    // Intra macroblocks (context mbType: mb_type of I slices, less 5 in P slices).
    ns_util::rvcResult DecodeIntraMb();
    ns_util::rvcResult DecodeIntra4x4();
    ns_util::rvcResult DecodeIntra8x8();
    ns_util::rvcResult DecodeIntra16x16();
    ns_util::rvcResult DecodePcm();
    // The prediction modes, each tested against the neighbours available
    // (0xFF3A), then intra_chroma_pred_mode (above 3: 0xFF34).
    ns_util::rvcResult DecodeIntra4x4Modes();
    ns_util::rvcResult DecodeIntra8x8Modes();
    ns_util::rvcResult DecodeIntraChromaMode(uint32_t rangeSite, uint32_t missingSite);
    // prev_intra_pred_mode_flag and rem_intra_pred_mode against the predicted mode.
    int32_t ReadIntraPredMode(int32_t predicted);
    // coded_block_pattern, mb_qp_delta and the residual of an I_NxN macroblock.
    ns_util::rvcResult DecodeIntraNxNResidual();
    // P slices: P_Skip, the partitioned kinds with their motion.
    ns_util::rvcResult DecodeSkip();
    ns_util::rvcResult DecodeInterMb();
    ns_util::rvcResult DecodePartitionMotion();
    ns_util::rvcResult DecodeSubMbMotion();
    // After coded_block_pattern: transform_size_8x8_flag (luma coded, the
    // PPS allowing it, whole 8x8 partitions, not the screen-content
    // residual), mb_qp_delta and the residual, then reconstruction; site
    // numbers a read past the slice data.
    ns_util::rvcResult DecodeInterResidual(bool whole8x8, uint32_t site);
    // ref_idx_l0 of a quadrant (read only with more than one reference):
    // out of range or naming a reference that is not usable fails at the
    // caller's sites.
    ns_util::rvcResult ReadRef(int32_t quadrant, int32_t* out, uint32_t rangeSite, uint32_t missingSite);
    // mvd_l0 of the partition whose first 4x4 block is block (raster); with
    // CABAC kept at that block of mvds for the contexts of later partitions
    // and macroblocks (the caller spreads it over the partition).
    void ReadMvd(int32_t block, int32_t mvd[2]);
    // coded_block_pattern (above 47: 0xFF38), mb_qp_delta (outside -26..25:
    // 0xFF37), and the residual (luma by the pattern or the Intra 16x16
    // form, then chroma; the screen-content form when scResidual is set).
    ns_util::rvcResult DecodeCodedBlockPattern(bool intra);
    ns_util::rvcResult DecodeMbQpDelta();
    // The residual of the macroblock's coded blocks: the neighbours' counts,
    // luma by the pattern (ParseResidual), or the Intra 16x16 DC block and
    // the coded AC quadrants (ParseIntra16x16Residual), or the screen-content
    // form of the luma and chroma (ParseScResidual); then chroma.
    ns_util::rvcResult ParseResidual();
    ns_util::rvcResult ParseIntra16x16Residual();
    ns_util::rvcResult ParseScResidual();
    // The start of every residual parse: the level buffers cleared, the
    // neighbours' coefficient counts loaded.
    void StartResidual();
    void SetMbQp(int32_t qp);
    void PredictIntra4x4(int32_t blk, uint8_t* out);
    void PredictIntra8x8(int32_t q, uint8_t* out);
    void PredictIntra16x16();
    void PredictChroma();
    void ReconChromaPlanes(int32_t inter);
    uint8_t* LoadWork(const uint8_t* p, int64_t stride, int32_t rows, int32_t topCount, uint8_t a);
    void MotionCompensate(int32_t px, int32_t py, int32_t w, int32_t h, int32_t ref, rvcMv mv);
    void PrefetchReference(int32_t ref, rvcMv mv) const;
    void PrefetchTarget() const;
    void Weight(int32_t px, int32_t py, int32_t w, int32_t h, int32_t ref);
    void ClearResidual();
    // The macroblock's analysis record (everything but the predictions,
    // which reconstruction copies) and its hint entry.
    void DumpMbInfo();
    void StoreHintEntry();
    void CopyLumaPrediction();
    void CopyChromaPrediction();
    // After the syntax: the edge modes, the CAVLC count row, the analysis record.
    void EndMb(bool intra);
    void StoreEdgeModes(bool intra);
    // Reconstruction, or in wavefront store mode the parsed record.
    ns_util::rvcResult Complete(bool intra);
    ns_util::rvcResult Reconstruct();
    void ReconstructPcm();
    void ReconstructIntra4x4();
    void ReconstructIntra8x8();
    // The Intra 16x16 and chroma predictions; the caller adds the residual.
    void ReconstructIntra16x16();
    ns_util::rvcResult ReconstructInter();
    // P_Skip: the whole macroblock from mvs[0] and refIdx[0], weighted, no residual.
    void ReconstructSkip16x16();
    // Wavefront: what reconstruction needs of the macroblock just parsed,
    // into its parsed record (the levels and block counts of luma, I_PCM's
    // samples among them, and of chroma; an inter macroblock's
    // sub-macroblock types with the transform size and its levels), and
    // back into the block records before it is reconstructed.
    void SaveParsedMb(rvcParsedMb* m) const;
    uint32_t SaveLumaCoeffs(rvcParsedMb* m) const;
    uint32_t SaveChromaCoeffs(rvcParsedMb* m) const;
    uint32_t SaveInterMb(rvcParsedMb* m) const;
    void RestoreLumaCoeffInfo(const rvcParsedMb& m);
    void RestoreChromaCoeffInfo(const rvcParsedMb& m);

    // The parse-only decoders' names for the same steps of this class, which
    // they run unchanged (the parse-only mode leaves out the reconstruction
    // inside these steps, and its failures carry the class's sites).
    ns_util::rvcResult Open() { return Init(); }
    ns_util::rvcResult StartMb() { return BeginMb(); }
    void StoreMbEdges(bool intra) { StoreEdgeModes(intra); }
    void ResetMbRecord() { ResetMbInfo(); }
    ns_util::rvcResult DecodeIntra4x4Mb() { return DecodeIntra4x4(); }
    ns_util::rvcResult DecodeIntra8x8Mb() { return DecodeIntra8x8(); }
    ns_util::rvcResult DecodeIntra16x16Mb() { return DecodeIntra16x16(); }
    ns_util::rvcResult DecodePcmMb() { return DecodePcm(); }
    ns_util::rvcResult DecodeSkipMb() { return DecodeSkip(); }
    ns_util::rvcResult DecodePartitions() { return DecodePartitionMotion(); }
    ns_util::rvcResult DecodeSubMbs() { return DecodeSubMbMotion(); }
    ns_util::rvcResult ParseIntra4x4Modes() { return DecodeIntra4x4Modes(); }
    ns_util::rvcResult ParseIntra8x8Modes() { return DecodeIntra8x8Modes(); }
    ns_util::rvcResult ReconstructInterMb() { return ReconstructInter(); }
    void ExportMbInfo() { DumpMbInfo(); }

    uint32_t instanceId_;
    uint32_t cpuFlags_;
    const rvcMbInfoArrays* mbArrays_ = nullptr;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    rvcMbContext ctx_;
    rvcMbNeighbourCache cache_;
    rvcMbCursor cursor_;
    rvcMbCursor* cursorPtr_ = &cursor_;
    rvcIDecMBSyntax* activeSyntax_ = nullptr;
    const rvcCSliceNalHeader* header_ = nullptr;
    rvcCBsReader* readerHolder_ = nullptr;
    int32_t chromaQpOffset_ = 0;
    int32_t transform8x8Mode_ = 0;
    bool parseOnly_ = false;
    int32_t screenContent_ = 0;
    const rvcMbFailSites* failSites_;  // the class's failure sites (fixed by the class)
    bool isISlice_ = false;
    uint8_t scLevel_ = 2;
    uint32_t scFlag_ = 0;
    rvcParsedMb* store_ = nullptr;
    rvcMbAnalysisRecord* analysisRecords_ = nullptr;
    rvcTrcHintEntry* transcodeInfo_ = nullptr;
    bool levelsValid_ = false;  // the level buffers hold this macroblock's levels

    std::unique_ptr<rvcCIntraPred> intraPred_;
    std::unique_ptr<rvcCInterPolate> interp_;
    std::unique_ptr<rvcCAVLCDecMBSyntax> cavlcSyntax_;
    std::unique_ptr<rvcCABACDecMBSyntax> cabacSyntax_;
    std::unique_ptr<rvcCMbAccess> mbAccess_;
    std::unique_ptr<rvcCResidualParser> cavlcResidual_;
    std::unique_ptr<rvcCResidualParser> cabacResidual_;
    rvcCResidualParser* activeResidual_ = nullptr;  // the one of the slice's entropy coding
    bool cabacPps_ = false;                         // entropy_coding_mode_flag of the picture's PPS
    bool cabacSlice_ = false;                       // the current slice is read with CABAC
    bool sliceEnds_ = false;
    std::unique_ptr<rvcCReconstruction> flatRecon_;
    std::unique_ptr<rvcCReconstruction> qmRecon_;
    rvcCReconstruction* activeRecon_ = nullptr;
    std::unique_ptr<rvcCWeightedPredict> weightedPred_;

    alignas(32) int16_t lumaLevels_[17 * 16] = {};
    alignas(32) int16_t chromaLevels_[10 * 16] = {};
    rvcCoeffBlock lumaBlockInfo_[17];
    rvcCoeffBlock chromaBlockInfo_[10];
    std::vector<uint8_t> countRow_;

    rvcPlaneSet target_;
    int64_t lumaStride_ = 0, chromaStride_ = 0;
    rvcPlaneSet refs_[32];
    uint8_t refDecoded_[32] = {};
    int8_t refPicOf_[32] = {};  // list index -> first index naming the same picture
    uint8_t* mbY_ = nullptr;
    uint8_t* mbCb_ = nullptr;
    uint8_t* mbCr_ = nullptr;
    alignas(32) uint8_t lumaWork_[32 * 18] = {};
    alignas(32) uint8_t pred_[64] = {};
    uint8_t pcm_[384] = {};
};

}  // namespace ns_avc
