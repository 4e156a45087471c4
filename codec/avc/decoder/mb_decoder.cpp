/*
 * Decodes macroblocks one at a time: it parses the syntax, predicts the samples and adds the
 * residual in the target picture. The picture size, parameter set, target and references must be
 * set before StartSlice, and SeekMbBuffers must place the pointers before each DecodeMb. The
 * parsed values go through ctx_ for the current macroblock and through cursor_ into the
 * picture-wide arrays that neighbours read. Complete then reconstructs at once, stops for
 * parse-only decoders, or saves the macroblock in store_, from which ReconstructParsedMb rebuilds
 * it later.
 */
#include "codec/avc/decoder/mb_decoder.h"

#include "codec/avc/cabac_init_pairs.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/mb_decoder_variants.h"
#include "codec/avc/reconstruction_qm.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <new>

namespace ns_avc {

using ns_util::rvcResult;

namespace {

// Chroma QPs for the indexes 30 to 51, read with i - 30 by rvcChromaQp; below 30 the index itself
// is the QP.
constexpr uint8_t kChromaQpHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                       36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// Availability index 4 x top-left + 2 x left + top of an avail:: byte.
int AvailIndex(uint8_t a) {
    // Top and left without top-left give 3, all three give 7. The plane modes below therefore test
    // for 7, while a single neighbour is tested by its bit.
    return ((a & avail::kTopLeft) ? 4 : 0) | ((a & avail::kLeft) ? 2 : 0) | ((a & avail::kTop) ? 1 : 0);
}

// Intra 4x4 / 8x8 modes usable with the neighbours of each availability index.
bool NxNModeAllowed(int mode, uint8_t a) {
    const bool t = a & avail::kTop, l = a & avail::kLeft, d = a & avail::kTopLeft;
    switch (mode) {
        // Modes 3 and 7 also use samples above to the right, yet only the top neighbour is
        // required: PredictIntra4x4 fills in the missing ones.
        case 0:
        case 3:
        case 7: return t;
        case 1:
        case 8: return l;
        case 2: return true;
        case 4:
        case 5:
        case 6: return t && l && d;
        default: return false;
    }
}

// Intra 16x16 modes (0 V, 1 H, 2 DC, 3 plane).
bool I16ModeAllowed(int mode, uint8_t a) {
    const int i = AvailIndex(a);
    switch (mode) {
        case 0: return i & 1;
        case 1: return i & 2;
        case 2: return true;
        case 3: return i == 7;
        default: return false;
    }
}

// Chroma modes (0 DC, 1 H, 2 V, 3 plane).
bool ChromaModeAllowed(int mode, uint8_t a) {
    const int i = AvailIndex(a);
    switch (mode) {
        case 0: return true;
        case 1: return i & 2;
        case 2: return i & 1;
        case 3: return i == 7;
        default: return false;
    }
}

// Top-left 4x4 block (raster x4, y4) of a partition.
struct Partition {
    // Position and size in luma samples within the macroblock. The motion code turns them into a
    // block index with 4 * (y / 4) + x / 4, so {0, 8, 16, 8} starts at block 8 and {8, 0, 8, 16}
    // at block 2.
    int x, y, w, h;
};

// Indexed by macroblock kind, then partition. Kind 0 has one partition, so its second entry is a
// filler that the loops do not reach.
constexpr Partition kPartitions[3][2] = {
    {{0, 0, 16, 16}, {0, 0, 0, 0}},
    {{0, 0, 16, 8}, {0, 8, 16, 8}},
    {{0, 0, 8, 16}, {8, 0, 8, 16}},
};

// Quadrants covered by each partition of kinds 0, 1, 2.
constexpr uint8_t kPartitionQuadrants[3][2][2] = {
    {{0, 3}, {0, 0}},  // kind 0: all four (handled separately)
    {{0, 1}, {2, 3}},
    {{0, 2}, {1, 3}},
};

// Vector = prediction + difference, each component kept to 16 bits.
rvcMv AddMvd(rvcMv pred, const int32_t mvd[2]) {
    // Unsigned addition avoids undefined overflow, and the cast wraps to 16 bits: 32767 + 1
    // becomes -32768.
    return rvcMv{static_cast<int16_t>(uint32_t(int32_t(pred.x)) + uint32_t(mvd[0])),
                 static_cast<int16_t>(uint32_t(int32_t(pred.y)) + uint32_t(mvd[1]))};
}

}  // namespace

// The sum is limited to 0..51 before the lookup, which keeps the table index within 0..21. For
// example, QP 40 with offset 0 reads entry 10 and gives 36, while QP 20 with offset 2 gives 22
// directly.
int32_t rvcChromaQp(int32_t qpY, int32_t offset) {
    const int32_t i = std::clamp(qpY + offset, 0, 51);
    return i < 30 ? i : kChromaQpHigh[i - 30];
}

rvcCMbDecoder::rvcCMbDecoder(uint32_t instanceId, uint32_t cpuFlags, int32_t screenContent, bool parseOnly)
    : instanceId_(instanceId),
      cpuFlags_(cpuFlags),
      parseOnly_(parseOnly),
      screenContent_(screenContent),
      failSites_(!parseOnly      ? &kFullMbFailSites
                 : screenContent ? &kParseScMbFailSites
                                 : &kParseMbFailSites) {
    // Each block record points at its own 16 levels, so the parsers and the reconstruction share
    // one storage. Of the ten chroma blocks, 0 to 4 belong to Cb and 5 to 9 to Cr, which is why
    // ReconChromaPlanes passes 0 and 5.
    for (int i = 0; i < 17; ++i) lumaBlockInfo_[i].coeffs = lumaLevels_ + 16 * i;
    for (int i = 0; i < 10; ++i) chromaBlockInfo_[i].coeffs = chromaLevels_ + 16 * i;
}

rvcCMbDecoder::~rvcCMbDecoder() {
    FreeBuffers();
    DestroyModules();
}

// The active pointers refer to modules owned by the smart pointers, so they are cleared before the
// modules go. Init calls this first, which allows a second Init on the same object.
void rvcCMbDecoder::DestroyModules() {
    activeRecon_ = nullptr;
    activeResidual_ = nullptr;
    activeSyntax_ = nullptr;
    weightedPred_.reset();
    qmRecon_.reset();
    flatRecon_.reset();
    cabacSyntax_.reset();
    cabacResidual_.reset();
    cavlcResidual_.reset();
    mbAccess_.reset();
    cavlcSyntax_.reset();
    interp_.reset();
    intraPred_.reset();
}

// Picks one of four decoder classes from the mode: parse only or full, each with or without screen
// content. When Init fails the object is deleted, so the caller receives either a usable decoder
// or null with the code in result.
rvcCMbDecoder* rvcCMbDecoder::Create(uint32_t instanceId, uint32_t mode, uint32_t cpuFlags, rvcResult* result) {
    rvcCMbDecoder* d = nullptr;
    if (rvcModeParsesOnly(mode))
        d = rvcModeScreenContent(mode)
                ? static_cast<rvcCMbDecoder*>(new (std::nothrow) rvcCParseScMbDecoder(instanceId, cpuFlags))
                : new (std::nothrow) rvcCParseMbDecoder(instanceId, cpuFlags);
    else
        d = rvcModeScreenContent(mode) ? new (std::nothrow) rvcCScMbDecoder(instanceId, cpuFlags, false)
                                       : new (std::nothrow) rvcCMbDecoder(instanceId, cpuFlags, 0, false);
    rvcResult r = d ? d->Init() : rvcDecFail(400, deckind::no_memory);
    if (r) {
        delete d;
        d = nullptr;
    }
    if (result) *result = r;
    return d;
}

rvcResult rvcCMbDecoder::Init() {
    DestroyModules();
    rvcResult r = 0;
    intraPred_.reset(rvcCIntraPred::Create(instanceId_, cpuFlags_));
    // Parse-only decoders form no prediction and rebuild no sample: no
    // interpolator, reconstruction or weighted prediction.
    if (!parseOnly_) interp_.reset(rvcCInterPolate::Create(instanceId_, &r, 16, cpuFlags_));
    cavlcSyntax_.reset(CreateCavlcDecMbSyntax(screenContent_));
    mbAccess_.reset(rvcCMbAccess::Create(&ctx_, &cache_, &cursorPtr_, &r));
    // The residual parsers below take the address of activeSyntax_ rather than its value.
    // SelectEntropyCoder can therefore switch the coder for a slice without rebuilding them.
    activeSyntax_ = cavlcSyntax_.get();
    cavlcResidual_.reset(CreateResidualParser(&ctx_, &cursorPtr_, &activeSyntax_, lumaBlockInfo_, chromaBlockInfo_, &r,
                                              screenContent_, 0));
    if (!ns_util::rvcFailed(r))
        cabacResidual_.reset(CreateResidualParser(&ctx_, &cursorPtr_, &activeSyntax_, lumaBlockInfo_, chromaBlockInfo_,
                                                  &r, screenContent_, 1));
    if (!ns_util::rvcFailed(r))
        cabacSyntax_.reset(
            CreateCabacDecMbSyntax(instanceId_, &r, screenContent_, &ctx_, &cursor_, cpuFlags_, kCabacInitPairs));
    if (ns_util::rvcFailed(r)) return r;
    // A parser can be null without a failure code in r, so the pointers are tested separately.
    if (!cavlcResidual_ || !cabacResidual_) return rvcDecFail(failSites_->openResidual, 0xFFEE);
    activeResidual_ = cavlcResidual_.get();
    if (!parseOnly_) {
        flatRecon_.reset(
            rvcCReconstruction::Create(instanceId_, screenContent_, cpuFlags_, 0, lumaBlockInfo_, chromaBlockInfo_));
        // This one is created without screen content, because ReconstructInter sends the
        // screen-content residual to flatRecon_ whichever matrices apply.
        qmRecon_.reset(rvcCReconstruction::Create(instanceId_, 0, cpuFlags_, 1, lumaBlockInfo_, chromaBlockInfo_));
        weightedPred_.reset(rvcCWeightedPredict::Create(cpuFlags_));
        if (!interp_ || !flatRecon_ || !qmRecon_ || !weightedPred_) return rvcDecFail(failSites_->openOther, 0xFFEE);
    }
    if (!intraPred_ || !cavlcSyntax_ || !cabacSyntax_ || !mbAccess_) return rvcDecFail(failSites_->openOther, 0xFFEE);
    activeRecon_ = flatRecon_.get();
    return 0;
}

// Keeps the pointer to the arrays, not a copy, so they must outlive the decoder's use of them.
// Init must have run, since both residual parsers are written here. The widths are stored in 16
// bits; 1055 macroblocks, the largest side the sequence set-up admits, make 16,880 samples.
rvcResult rvcCMbDecoder::SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs) {
    if (!arrays || widthMbs <= 0 || heightMbs <= 0) return rvcDecFail(402, deckind::missing_object);
    mbArrays_ = arrays;
    widthMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    ctx_.widthMbs = static_cast<uint16_t>(widthMbs);
    ctx_.widthPx = static_cast<uint16_t>(16 * widthMbs);
    ctx_.heightPx = static_cast<uint16_t>(16 * heightMbs);
    cavlcResidual_->widthMbs = static_cast<uint64_t>(widthMbs);
    cabacResidual_->widthMbs = static_cast<uint64_t>(widthMbs);
    return AllocRowBuffers(16 * widthMbs);
}

rvcResult rvcCMbDecoder::AllocRowBuffers(int32_t widthPx) {
    FreeBuffers();
    try {
        // One counter per 4x4 column plus 16 spare: a width of 1920 gives 480 + 16 = 496. EndMb
        // leaves the counts of a macroblock's bottom row here for the macroblock below. An
        // allocation failure throws, and is turned into a result code here.
        countRow_.assign(size_t(std::max(widthPx, 0)) / 4 + 16, 0);
    } catch (...) {
        return rvcDecFail(failSites_->alloc, deckind::no_memory);
    }
    return 0;
}

// Copies the switches that parsing needs and selects the reconstruction: the PPS matrices if
// present, else those of the SPS, else the flat one. It must run before StartSlice, which reads
// cabacPps_.
rvcResult rvcCMbDecoder::SetPps(const rvcCPpsNal& pps, const rvcCSpsNal& sps) {
    transform8x8Mode_ = pps.transform_8x8_mode_flag;
    cabacPps_ = pps.entropy_coding_mode_flag != 0;
    chromaQpOffset_ = pps.chroma_qp_index_offset;
    ctx_.transform8x8Mode = static_cast<uint8_t>(pps.transform_8x8_mode_flag);
    ctx_.constrainedIntraPred = static_cast<uint8_t>(pps.constrained_intra_pred_flag);
    ctx_.chromaQpOffset = pps.chroma_qp_index_offset;
    // Parse-only decoders rebuild no sample: the matrices are not needed.
    if (!qmRecon_) return 0;
    // A PPS without matrices of its own keeps the sequence's (fall-back rule A).
    const rvcScalingLists* lists = nullptr;
    if (pps.pic_scaling_matrix_present_flag)
        lists = &pps.scalingList;
    else if (sps.seq_scaling_matrix_present_flag)
        lists = &sps.scalingList;
    if (!lists) {
        activeRecon_ = flatRecon_.get();
        return 0;
    }
    // Raster lists, as the parameter sets carry them, in the levels' order.
    const uint8_t* p4[6];
    const uint8_t* p8[2];
    for (int l = 0; l < 6; ++l) p4[l] = lists->l4[size_t(l)].data();
    for (int l = 0; l < 2; ++l) p8[l] = lists->l8[size_t(l)].data();
    const rvcQmStorageLists storage(p4, p8);
    rvcResult r = 0;
    // activeRecon_ is switched only after the lists were accepted; on failure the earlier choice
    // stays.
    qmRecon_->SetScalingLists(&r, storage.lists4x4(), storage.lists8x8());
    if (ns_util::rvcFailed(r)) return r;
    activeRecon_ = qmRecon_.get();
    return 0;
}

// The chroma stride is taken as half the luma stride. MotionCompensate uses the same two strides
// for the references, so the target and the reference pictures must share one layout.
void rvcCMbDecoder::SetTarget(const rvcPlaneSet& planes, int64_t lumaStride) {
    target_ = planes;
    lumaStride_ = lumaStride;
    chromaStride_ = lumaStride / 2;
    ctx_.lumaStride = lumaStride;
}

// Stores one list entry and notes which earlier entry holds the same picture. For a list A, B, A,
// refPicOf_ becomes 0, 1, 0, so two indexes of one picture count as equal once DecodeMb has
// translated them. Indexes outside 0..31 are ignored.
void rvcCMbDecoder::SetReference(int32_t i, const rvcPlaneSet& planes, bool decoded) {
    if (i < 0 || i >= 32) return;
    refs_[i] = planes;
    refDecoded_[i] = decoded ? 1 : 0;
    // Entries are set in list order: the first entry with the same planes
    // names the same picture.
    refPicOf_[i] = static_cast<int8_t>(i);
    for (int32_t j = 0; j < i; ++j)
        if (refs_[j].y == planes.y) {
            refPicOf_[i] = refPicOf_[j];
            break;
        }
}

// Resets the state that runs from macroblock to macroblock within a slice: QP, skip run and the
// last QP difference. The entropy coder is selected before the CABAC contexts are set up, because
// cabacSlice_ decides whether they are needed.
void rvcCMbDecoder::StartSlice(const rvcCSliceNalHeader* header, rvcCBsReader* reader, int32_t sliceQp) {
    header_ = header;
    readerHolder_ = reader;
    cavlcSyntax_->SetReader(reader);
    // Reconstruction-only decoders (wavefront) get no reader and parse nothing.
    SelectEntropyCoder(cabacPps_ && reader, scLevel_);
    sliceEnds_ = false;
    isISlice_ = header->IsI();
    // -1 means that no skip run has been read yet, which DecodePMb tells apart from a run that is
    // used up (0).
    ctx_.skipRun = -1;
    // One is added so that the slice starting at macroblock 0 does not get the id 0, which BeginMb
    // takes as not yet decoded.
    ctx_.sliceId = static_cast<uint32_t>(header->first_mb_in_slice) + 1;
    ctx_.qp = static_cast<uint8_t>(sliceQp);
    ctx_.weightTable = header;
    ctx_.lastQpDeltaNonZero = 0;
    if (cabacSlice_) {
        cabacSyntax_->SetReader(reader);
        // Context set 3 serves I slices, 0..2 the P slices' cabac_init_idc.
        InitCabac(header->IsI() ? kCabacSetI : header->cabac_init_idc, sliceQp);
    }
}

// The syntax reader and the residual parser must match, so both pointers are switched together.
void rvcCMbDecoder::SelectEntropyCoder(bool cabac, uint8_t scLevel) {
    cabacSlice_ = cabac;
    activeSyntax_ = cabac ? static_cast<rvcIDecMBSyntax*>(cabacSyntax_.get()) : cavlcSyntax_.get();
    activeResidual_ = cabac ? cabacResidual_.get() : cavlcResidual_.get();
    if (cabac) cabacSyntax_->SetScLevel(scLevel);
}

void rvcCMbDecoder::InitCabac(int32_t initType, int32_t sliceQp) { cabacSyntax_->InitSlice(initType, sliceQp); }

// Moves every pointer to macroblock addr. With 80 macroblocks per row, address 165 is column 5 of
// row 2, and its luma starts 32 lines down and 80 samples in. Note that mbY_ is a sample pointer
// while ctx_.mbY is the row number.
void rvcCMbDecoder::SeekMbBuffers(uint32_t addr) {
    ctx_.mbAddr = addr;
    ctx_.mbX = static_cast<uint16_t>(addr % uint32_t(widthMbs_));
    ctx_.mbY = static_cast<uint16_t>(addr / uint32_t(widthMbs_));
    mbAccess_->SetCurrentMb(mbArrays_, addr);
    ctx_.nzRowSlot = countRow_.data() + 4 * size_t(ctx_.mbX);
    mbY_ = target_.y + 16 * (int64_t(ctx_.mbY) * lumaStride_ + ctx_.mbX);
    mbCb_ = target_.cb + 8 * (int64_t(ctx_.mbY) * chromaStride_ + ctx_.mbX);
    mbCr_ = target_.cr + 8 * (int64_t(ctx_.mbY) * chromaStride_ + ctx_.mbX);
    if (screenContent_ && parseOnly_) SeekRing();
}

// levelsValid_ tells DumpMbInfo that the levels belong to the current macroblock. BeginMb takes it
// back, since skipped macroblocks and uncoded inter ones do not pass through here and leave older
// levels in the arrays.
void rvcCMbDecoder::ClearResidual() {
    levelsValid_ = true;
    std::memset(lumaLevels_, 0, sizeof(lumaLevels_));
    std::memset(chromaLevels_, 0, sizeof(chromaLevels_));
    for (auto& b : lumaBlockInfo_) b.lastPos = b.numCoeffs = 0;
    for (auto& b : chromaBlockInfo_) b.lastPos = b.numCoeffs = 0;
}

// Sets the running QP, from which the next difference counts, together with the QPs stored for
// this macroblock.
void rvcCMbDecoder::SetMbQp(int32_t qp) {
    ctx_.qp = static_cast<uint8_t>(qp);
    *cursor_.qp = static_cast<uint8_t>(qp);
    *cursor_.chromaQp = static_cast<uint8_t>(rvcChromaQp(qp, chromaQpOffset_));
}

// Claims the macroblock for this slice and resets its stored data. A nonzero slice id means it was
// already decoded, so the ids must be zero when a picture starts. The ids are read and written
// atomically because jobs on other threads look at them while checking their neighbours.
rvcResult rvcCMbDecoder::BeginMb() {
    // A macroblock decoded twice in one picture: overlapping slices.
    if (std::atomic_ref<uint32_t>(*cursor_.sliceId).load(std::memory_order_relaxed) != 0)
        return rvcDecFail(failSites_->alreadyDecoded, mbkind_fail::already_decoded);
    mbAccess_->UpdateNeighbours();
    std::atomic_ref<uint32_t>(*cursor_.sliceId).store(ctx_.sliceId, std::memory_order_relaxed);
    ResetMbInfo();
    ctx_.transform8x8 = 0;
    ctx_.cbp = ctx_.cbpLuma = ctx_.cbpChroma = 0;
    // ctx_.qp still holds the previous macroblock's value, or the slice's at its start, so a
    // macroblock without a QP difference inherits it.
    SetMbQp(ctx_.qp);
    ctx_.scResidual = ctx_.blockCopy = 0;
    scFlag_ = 0;
    levelsValid_ = false;
    return 0;
}

// Clears what the former picture left in the arrays. The vector differences and the chroma mode
// are optional, hence the null checks.
void rvcCMbDecoder::ResetMbInfo() {
    std::memset(cursor_.nzCounts, 0, 24);
    std::fill_n(cursor_.mvs, 16, rvcMv{});
    std::memset(cursor_.refIdx, 0, 4);
    if (cursor_.mvds) std::fill_n(cursor_.mvds, 16, rvcMv{});
    if (cursor_.chromaMode) *cursor_.chromaMode = 0;
    *cursor_.cbp = 0;
    *cursor_.cbfBits = 0;
}

// Decodes the macroblock at the current position and notes in sliceEnds_ whether the slice ends
// with it. The syntax is read in stream order; the arithmetic decoder is tested for running past
// its data both after the macroblock and after the end flag.
rvcResult rvcCMbDecoder::DecodeMb(bool intraSlice) {
    if (const rvcResult r = BeginMb()) return r;
    if (const rvcResult r = intraSlice ? DecodeIMb() : DecodePMb()) return r;
    // The arithmetic decoder reads zeros past the end of the slice data:
    // a slice that needs them is cut short.
    if (cabacSlice_ && cabacSyntax_->Engine().Overrun()) return rvcDecFail(414, 0xFF7F);
    // While skipped macroblocks of a run are outstanding the slice cannot end, so nothing is read.
    // With a run of 3, the first two skips leave skipRun at 2 and 1, and the end is tested after
    // the third.
    sliceEnds_ = ctx_.skipRun <= 0 && activeSyntax_->ReadEndOfSlice() != 0;
    if (cabacSlice_ && cabacSyntax_->Engine().Overrun()) return rvcDecFail(415, 0xFF7F);
    if (cursor_.refPic)
        for (int q = 0; q < 4; ++q) {
            const int8_t ref = cursor_.refIdx[q];
            // List indexes have meaning only within one slice. Translating them through refPicOf_
            // lets equal pictures compare as equal; negative values, which mean no reference, pass
            // unchanged.
            cursor_.refPic[q] = ref >= 0 && ref < 32 ? refPicOf_[ref] : ref;
        }
    if (screenContent_) {
        EndScMb();
        if (analysisRecords_) {
            analysisRecords_[ctx_.mbAddr].qp = *cursor_.qp;
            analysisRecords_[ctx_.mbAddr].chromaQp = *cursor_.chromaQp;
        }
    }
    if (transcodeInfo_) StoreHintEntry();
    return 0;
}

// Type 0 is Intra 4x4 or 8x8, 1 to 24 are Intra 16x16, 25 is PCM, and 26 exists only with screen
// content. The block-copy flag is read only from screen-content level 2 on; without it a type 26
// is a text macroblock.
rvcResult rvcCMbDecoder::DecodeIMb() {
    const uint32_t type = activeSyntax_->ReadMbType(1);
    if (type > (screenContent_ ? 26u : 25u)) return rvcDecFail(411, mbkind_fail::bad_mb_type);
    ctx_.mbType = static_cast<uint8_t>(type);
    if (type == 26) {
        if (scLevel_ > 1) ctx_.blockCopy = activeSyntax_->ReadScBlockCopyFlag() != 0 ? 1 : 0;
        return ctx_.blockCopy ? DecodeBlockCopyMb() : DecodeTextMb();
    }
    return DecodeIntraMb();
}

// CABAC codes a skip flag per macroblock, CAVLC a run before each coded one. A run of 2 goes as
// follows: the first call reads 2, leaves 1 and skips; the second leaves 0 and skips; the third
// finds 0, reads nothing more, resets to -1 and decodes a coded macroblock.
rvcResult rvcCMbDecoder::DecodePMb() {
    if (cabacSlice_) {
        if (activeSyntax_->ReadMbSkipFlag()) return DecodeSkip();
    } else if (ctx_.skipRun < 0) {
        const uint32_t run = readerHolder_->ReadUe();
        if (readerHolder_->Failed()) return rvcDecFail(412, 0xFF7F);
        // The cap keeps the count positive after the conversion to a signed value.
        ctx_.skipRun = static_cast<int32_t>(std::min<uint32_t>(run, 1u << 24));
    }
    if (ctx_.skipRun > 0) {
        --ctx_.skipRun;
        return DecodeSkip();
    }
    ctx_.skipRun = -1;
    const uint32_t type = activeSyntax_->ReadMbType(0);
    if (type > (screenContent_ ? 31u : 30u)) return rvcDecFail(413, mbkind_fail::bad_mb_type);
    if (type == 31) {
        ctx_.mbType = 26;
        return DecodeTextMb();
    }
    // Intra types follow the five inter types in a P slice: type 5 becomes intra type 0 and type
    // 30 becomes 25, PCM.
    if (type >= 5) {
        ctx_.mbType = static_cast<uint8_t>(type - 5);
        return DecodeIntraMb();
    }
    ctx_.mbType = static_cast<uint8_t>(type);
    return DecodeInterMb();
}

// ---------------------------------------------------------------- intra

rvcResult rvcCMbDecoder::DecodeIntraChromaMode(uint32_t rangeSite, uint32_t missingSite) {
    const uint32_t m = activeSyntax_->ReadIntraChromaPredMode();
    if (m > 3) return rvcDecFail(rangeSite, mbkind_fail::bad_chroma_mode);
    // A mode can be in range and still need samples that do not exist, for instance vertical
    // prediction in the top row. The two cases are reported with different sites.
    if (!ChromaModeAllowed(int(m), ctx_.mbAvail)) return rvcDecFail(missingSite, mbkind_fail::bad_intra_mode);
    ctx_.chromaPredMode = static_cast<uint8_t>(m);
    *cursor_.chromaMode = static_cast<uint8_t>(m);
    return 0;
}

// The low four bits stand for the luma quadrants, the bits above for chroma, 0 to 2. The largest
// pattern is 15 + 2 * 16 = 47, so one bound serves the CAVLC code number, which indexes a table,
// and the CABAC pattern.
rvcResult rvcCMbDecoder::DecodeCodedBlockPattern(bool intra) {
    // CAVLC gives the code number, CABAC the pattern itself.
    const uint32_t code = activeSyntax_->ReadCodedBlockPattern();
    if (code > 47) return rvcDecFail(422, mbkind_fail::bad_cbp);
    const uint8_t cbp = cabacSlice_ ? static_cast<uint8_t>(code)
                        : intra     ? kCbpFromCodeIntra[code]
                                    : kCbpFromCodeInter[code];
    ctx_.cbp = cbp;
    ctx_.cbpLuma = cbp & 15;
    ctx_.cbpChroma = static_cast<uint8_t>(cbp >> 4);
    *cursor_.cbp = cbp;
    return 0;
}

rvcResult rvcCMbDecoder::DecodeMbQpDelta() {
    const int32_t dqp = activeSyntax_->ReadMbQpDelta();
    if (dqp < -26 || dqp > 25) return rvcDecFail(423, mbkind_fail::bad_qp_delta);
    // The QP wraps around within 0..51: 50 + 5 gives 3, and 2 - 5 gives 49. Adding 52 first keeps
    // the dividend from being negative.
    SetMbQp((int32_t(ctx_.qp) + dqp + 52) % 52);
    return 0;
}

// Common start of the three residual parsers. It reads the stored kind, so mbKind must be written
// before any residual is parsed.
inline void rvcCMbDecoder::StartResidual() {
    ClearResidual();
    activeResidual_->LoadNeighbourCounts();
    // coded_block_flag of a missing neighbour: 1 for intra macroblocks.
    activeResidual_->unavailCbf = rvcIsIntraKind(*cursor_.mbKind) ? 1 : 0;
}

// Parts that the pattern leaves out are not parsed, and their levels stay at the zeros set by
// StartResidual.
rvcResult rvcCMbDecoder::ParseResidual() {
    StartResidual();
    rvcResult r = 0;
    if (ctx_.cbpLuma) r = activeResidual_->ParseLuma(ctx_.transform8x8);
    if (r) return r;
    if (ctx_.cbpChroma) r = activeResidual_->ParseChroma();
    return r;
}

// Luma is parsed whatever cbpLuma says, because the DC levels of Intra 16x16 are coded even when
// the pattern is 0.
rvcResult rvcCMbDecoder::ParseIntra16x16Residual() {
    StartResidual();
    rvcResult r = activeResidual_->ParseIntra16x16Luma();
    if (r) return r;
    if (ctx_.cbpChroma) r = activeResidual_->ParseChroma();
    return r;
}

rvcResult rvcCMbDecoder::ParseScResidual() {
    StartResidual();
    rvcResult r = 0;
    if (ctx_.cbpLuma) r = activeResidual_->ParseScLuma();
    if (r == 0 && ctx_.cbpChroma) r = activeResidual_->ParseScChroma();
    return r;
}

// Gathers the neighbouring samples in a scratch block with a stride of 32 and returns the position
// of the block's own first sample. The row above starts at src - 32, the left column lies at
// src[32 * y - 1], and the corner at src[-33]. For a 4x4 block, topCount 8 takes the four samples
// above plus the four above to the right.
uint8_t* rvcCMbDecoder::LoadWork(const uint8_t* p, int64_t stride, int32_t rows, int32_t topCount, uint8_t a) {
    // Only samples of available neighbours are read: others may belong to a
    // slice another thread is decoding.
    uint8_t* src = lumaWork_ + 33;
    if (a & avail::kTopLeft) src[-33] = p[-stride - 1];
    if (a & avail::kTop) std::memcpy(src - 32, p - stride, size_t((a & avail::kTopRight) ? topCount : rows));
    if (a & avail::kLeft)
        for (int32_t y = 0; y < rows; ++y) src[32 * y - 1] = p[y * stride - 1];
    return src;
}

void rvcCMbDecoder::PredictIntra4x4(int32_t blk, uint8_t* out) {
    const int raster = kBlkIdxToRaster[blk];
    uint8_t* dst = mbY_ + 4 * ((raster >> 2) * lumaStride_ + (raster & 3));
    const uint8_t a = ctx_.blockAvail4x4[blk];
    uint8_t* src = LoadWork(dst, lumaStride_, 4, 8, a);
    // Without an above-right neighbour, the last sample above, src[-29], is repeated into the four
    // places that follow it.
    if ((a & avail::kTop) && !(a & avail::kTopRight)) std::memset(src - 28, src[-29], 4);
    const int mode = cursor_.intraModes[blk];
    // DC has a variant for each combination of left and top neighbours, so mode 2 is replaced by
    // the slot for the two low availability bits.
    intraPred_->Predict4x4(mode == 2 ? rvcIntraDc4x4Slot(a & 3) : mode, out, src);
}

// The four stored modes of a quadrant are equal, so the first one is read. The availability goes
// along to the predictor, which filters the neighbours and therefore must know which of them were
// loaded.
void rvcCMbDecoder::PredictIntra8x8(int32_t q, uint8_t* out) {
    uint8_t* dst = mbY_ + 8 * ((q >> 1) * lumaStride_ + (q & 1));
    const uint8_t a = ctx_.blockAvail8x8[q];
    uint8_t* src = LoadWork(dst, lumaStride_, 8, 16, a);
    const int mode = cursor_.intraModes[4 * q];
    intraPred_->Predict8x8Filtered(out, a, mode == 2 ? rvcIntraDc4x4Slot(a & 3) : mode, src);
}

void rvcCMbDecoder::PredictIntra16x16() {
    // The mask 0x13 keeps top, left and top-left and drops above-right, so exactly 16 samples are
    // taken from above.
    uint8_t* src = LoadWork(mbY_, lumaStride_, 16, 16, ctx_.mbAvail & 0x13);
    const int mode = ctx_.i16PredMode == 2 ? rvcIntraDc16x16Mode(ctx_.mbAvail & 3) : ctx_.i16PredMode;
    intraPred_->Predict16x16Strided(mode, mbY_, lumaStride_, src);
}

// Both chroma planes share one mode, and mode 0 is replaced by the DC variant that fits the
// neighbours. The prediction goes directly into the picture, where ReconChromaPlanes adds the
// residual.
void rvcCMbDecoder::PredictChroma() {
    const int mode = ctx_.chromaPredMode == 0 ? rvcIntraDcChromaMode(ctx_.mbAvail & 3) : ctx_.chromaPredMode;
    for (uint8_t* plane : {mbCb_, mbCr_}) {
        uint8_t* src = LoadWork(plane, chromaStride_, 8, 8, ctx_.mbAvail & 0x13);
        intraPred_->PredictChromaStrided(mode, plane, chromaStride_, src);
    }
}

void rvcCMbDecoder::ReconChromaPlanes(int32_t inter) {
    const int32_t qpC = *cursor_.chromaQp;
    activeRecon_->ReconChroma(mbCb_, chromaStride_, mbCb_, chromaStride_, 0, qpC, ctx_.cbpChroma, inter);
    activeRecon_->ReconChroma(mbCr_, chromaStride_, mbCr_, chromaStride_, 5, qpC, ctx_.cbpChroma, inter);
}

// Reads 256 luma and 2 * 64 chroma samples as plain bytes from an aligned position. There is no
// prediction or residual, but the stored values must still make sense to neighbours, so the
// pattern and the counts are set as if everything were coded.
rvcResult rvcCMbDecoder::DecodePcm() {
    *cursor_.mbKind = mbkind::kIPcm;
    // Under CABAC the samples follow the arithmetic code's last bit.
    if (cabacSlice_) cabacSyntax_->SyncBitReader();
    readerHolder_->ByteAlign();
    if (!readerHolder_->HasManyBitsLeft()) return rvcDecFail(failSites_->pcmShort, mbkind_fail::bad_mb_type);
    for (int i = 0; i < 384; ++i) pcm_[i] = static_cast<uint8_t>(readerHolder_->ReadBits(8));
    if (cabacSlice_) {
        if (readerHolder_->Failed()) return rvcDecFail(429, 0xFF7F);
        // The arithmetic code starts afresh behind the samples, so its engine has to be set up
        // again before the next macroblock.
        cabacSyntax_->InitEngine();
    }
    *cursor_.cbp = 63;
    *cursor_.cbfBits = cbf::kPcm;
    // The count 16 goes into the stored array and into the cache, because EndMb copies the bottom
    // row for the macroblock below from the cache.
    std::memset(cursor_.nzCounts, 16, 24);
    for (int row = 0; row < 4; ++row) std::memset(ctx_.nzCache + 12 + 8 * row, 16, 4);
    // Deblocking treats the samples as coded at QP 0; the prediction of the
    // next QP keeps the running value.
    *cursor_.qp = 0;
    *cursor_.chromaQp = static_cast<uint8_t>(rvcChromaQp(0, chromaQpOffset_));
    return Complete(true);
}

// Loads the neighbour data that mode prediction needs, then branches by type. The reference
// indexes become -1, which marks the macroblock as having no reference for the motion prediction
// of its neighbours.
rvcResult rvcCMbDecoder::DecodeIntraMb() {
    mbAccess_->LoadNeighbourTypes();
    mbAccess_->UpdateIntraNeighbours(0);
    std::memset(cursor_.refIdx, 0xFF, 4);
    const uint32_t type = ctx_.mbType;
    if (type == 25) return DecodePcm();
    if (type != 0) return DecodeIntra16x16();
    ctx_.transform8x8 = transform8x8Mode_ ? static_cast<uint8_t>(activeSyntax_->ReadTransformSize8x8Flag()) : 0;
    return ctx_.transform8x8 ? DecodeIntra8x8() : DecodeIntra4x4();
}

// The coded remainder skips the predicted mode, so 8 values cover the 8 other modes. With a
// predicted mode of 4, a remainder of 3 means mode 3 and a remainder of 4 means mode 5.
int32_t rvcCMbDecoder::ReadIntraPredMode(int32_t predicted) {
    if (activeSyntax_->ReadPrevIntraPredModeFlag()) return predicted;
    const int32_t rem = static_cast<int32_t>(activeSyntax_->ReadRemIntraPredMode());
    return rem + (rem >= predicted ? 1 : 0);
}

// Each mode is written to the cache at once, because the prediction for the next block looks
// there. The array kept for the picture is in coding order, not raster order.
rvcResult rvcCMbDecoder::DecodeIntra4x4Modes() {
    for (int b = 0; b < 16; ++b) {
        const int32_t mode = ReadIntraPredMode(mbAccess_->PredIntra4x4Mode(b));
        if (!NxNModeAllowed(mode, ctx_.blockAvail4x4[b])) return rvcDecFail(432, mbkind_fail::bad_intra_mode);
        cursor_.intraModes[b] = static_cast<int8_t>(mode);
        cache_.modeCache[kBlkIdxToCountCache[b]] = static_cast<int8_t>(mode);
    }
    return DecodeIntraChromaMode(kFullMbFailSites.i16ChromaRange, kFullMbFailSites.i16ChromaMissing);
}

// One mode is read per quadrant but written to its four 4x4 entries, so that a neighbour with 4x4
// blocks finds a mode at each position.
rvcResult rvcCMbDecoder::DecodeIntra8x8Modes() {
    for (int q = 0; q < 4; ++q) {
        const int32_t mode = ReadIntraPredMode(mbAccess_->PredIntraMode(q));
        if (!NxNModeAllowed(mode, ctx_.blockAvail8x8[q])) return rvcDecFail(431, mbkind_fail::bad_intra_mode);
        for (int j = 0; j < 4; ++j) {
            cursor_.intraModes[4 * q + j] = static_cast<int8_t>(mode);
            cache_.modeCache[kBlkIdxToCountCache[4 * q + j]] = static_cast<int8_t>(mode);
        }
    }
    return DecodeIntraChromaMode(kFullMbFailSites.i16ChromaRange, kFullMbFailSites.i16ChromaMissing);
}

rvcResult rvcCMbDecoder::DecodeIntra4x4() {
    *cursor_.mbKind = mbkind::kI4x4;
    mbAccess_->SetIntra4x4Avail();
    if (const rvcResult r = DecodeIntra4x4Modes()) return r;
    return DecodeIntraNxNResidual();
}

rvcResult rvcCMbDecoder::DecodeIntra8x8() {
    *cursor_.mbKind = mbkind::kI8x8;
    mbAccess_->SetIntra8x8Avail();
    if (const rvcResult r = DecodeIntra8x8Modes()) return r;
    return DecodeIntraNxNResidual();
}

// With an empty pattern no QP difference is in the stream, so the inherited QP stays. The levels
// are cleared nevertheless, since the chroma reconstruction is called for every intra macroblock.
rvcResult rvcCMbDecoder::DecodeIntraNxNResidual() {
    rvcResult r = DecodeCodedBlockPattern(true);
    if (r) return r;
    if (ctx_.cbp) {
        if ((r = DecodeMbQpDelta()) || (r = ParseResidual())) return r;
    } else {
        ClearResidual();
        // The cache is 8 entries wide, and the macroblock's own four rows start at 12, 20, 28 and
        // 36. Stale counts here would mislead the neighbours through EndMb.
        for (int row = 0; row < 4; ++row) std::memset(ctx_.nzCache + 12 + 8 * row, 0, 4);
    }
    if (ReadFailed()) return rvcDecFail(433, 0xFF7F);
    return Complete(true);
}

// The type itself carries the prediction mode and the pattern, so no pattern is read, while the QP
// difference is read in every case. Type 18 gives t = 17: mode 17 % 4 = 1, chroma (17 / 4) % 3 =
// 1, and luma 15 because t is at least 12.
rvcResult rvcCMbDecoder::DecodeIntra16x16() {
    *cursor_.mbKind = mbkind::kI16x16;
    const uint32_t t = ctx_.mbType - 1u;
    ctx_.i16PredMode = static_cast<uint8_t>(t % 4);
    ctx_.cbpChroma = static_cast<uint8_t>((t / 4) % 3);
    ctx_.cbpLuma = t >= 12 ? 15 : 0;
    ctx_.cbp = static_cast<uint8_t>(ctx_.cbpLuma | ctx_.cbpChroma << 4);
    *cursor_.cbp = ctx_.cbp;
    if (cursor_.i16Mode) *cursor_.i16Mode = ctx_.i16PredMode;
    if (!I16ModeAllowed(ctx_.i16PredMode, ctx_.mbAvail))
        return rvcDecFail(failSites_->i16Mode, mbkind_fail::bad_intra_mode);
    rvcResult r = 0;
    if ((r = DecodeIntraChromaMode(failSites_->i16ChromaRange, failSites_->i16ChromaMissing)) ||
        (r = DecodeMbQpDelta()) || (r = ParseIntra16x16Residual()))
        return r;
    if (ReadFailed()) return rvcDecFail(435, 0xFF7F);
    return Complete(true);
}

// Common end of every parsed macroblock. EndMb comes first because later macroblocks need its data
// for parsing even when the samples are rebuilt later from store_ or not at all.
rvcResult rvcCMbDecoder::Complete(bool intra) {
    EndMb(intra);
    if (parseOnly_) return 0;
    if (store_) {
        SaveParsedMb(&store_[ctx_.mbAddr]);
        return 0;
    }
    return Reconstruct();
}

// Rebuilds the samples from ctx_, cursor_ and the level arrays without reading the stream. That
// lets Complete and ReconstructParsedMb share it. Intra kinds not listed here end in an error.
rvcResult rvcCMbDecoder::Reconstruct() {
    const uint8_t kind = *cursor_.mbKind;
    if (!(screenContent_ && parseOnly_)) PrefetchTarget();
    switch (kind) {
        case mbkind::kIPcm: ReconstructPcm(); return 0;
        case mbkind::kI4x4: ReconstructIntra4x4(); return 0;
        case mbkind::kI8x8: ReconstructIntra8x8(); return 0;
        case mbkind::kI16x16:
            ReconstructIntra16x16();
            // The residual on the prediction, as decoding adds it.
            activeRecon_->ReconLuma16x16(mbY_, lumaStride_, mbY_, lumaStride_, *cursor_.qp, ctx_.cbpLuma);
            ReconChromaPlanes(0);
            return 0;
        default: break;
    }
    if (!rvcIsIntraKind(kind)) return ReconstructInter();
    return rvcDecFail(436, mbkind_fail::bad_mb_type);
}

// The sample buffer holds luma in bytes 0..255, Cb from 256 and Cr from 320.
void rvcCMbDecoder::ReconstructPcm() {
    const uint8_t* samples = pcm_;
    for (int y = 0; y < 16; ++y) std::memcpy(mbY_ + y * lumaStride_, samples + 16 * y, 16);
    for (int y = 0; y < 8; ++y) std::memcpy(mbCb_ + y * chromaStride_, samples + 256 + 8 * y, 8);
    for (int y = 0; y < 8; ++y) std::memcpy(mbCr_ + y * chromaStride_, samples + 320 + 8 * y, 8);
}

// Prediction and residual alternate block by block, because a block is predicted from the finished
// samples of those before it. The pattern has one bit per quadrant, so blocks 4 to 7 all test bit
// 1; without the bit the prediction is the final result.
void rvcCMbDecoder::ReconstructIntra4x4() {
    const int32_t qp = *cursor_.qp;
    for (int b = 0; b < 16; ++b) {
        PredictIntra4x4(b, pred_);
        const int raster = kBlkIdxToRaster[b];
        uint8_t* dst = mbY_ + 4 * ((raster >> 2) * lumaStride_ + (raster & 3));
        if (ctx_.cbpLuma & (1 << (b >> 2)))
            activeRecon_->ReconLuma4x4(dst, lumaStride_, pred_, 4, b, qp);
        else
            for (int y = 0; y < 4; ++y) std::memcpy(dst + y * lumaStride_, pred_ + 4 * y, 4);
    }
    PredictChroma();
    ReconChromaPlanes(0);
}

// The same alternation in steps of quadrants, where each has its own pattern bit.
void rvcCMbDecoder::ReconstructIntra8x8() {
    const int32_t qp = *cursor_.qp;
    for (int q = 0; q < 4; ++q) {
        PredictIntra8x8(q, pred_);
        uint8_t* dst = mbY_ + 8 * ((q >> 1) * lumaStride_ + (q & 1));
        if (ctx_.cbpLuma & (1 << q))
            activeRecon_->ReconLuma8x8(dst, lumaStride_, pred_, 8, q, qp);
        else
            for (int y = 0; y < 8; ++y) std::memcpy(dst + y * lumaStride_, pred_ + 8 * y, 8);
    }
    PredictChroma();
    ReconChromaPlanes(0);
}

void rvcCMbDecoder::ReconstructIntra16x16() {
    PredictIntra16x16();
    // The copy must be taken before Reconstruct adds the residual, since the prediction is formed
    // in the picture itself.
    if (analysisRecords_) CopyLumaPrediction();
    PredictChroma();
    if (analysisRecords_) CopyChromaPrediction();
}

// Keeps the modes that the macroblocks below and to the right will look at. Entries 0 to 3 are the
// bottom row, 4 to 6 the right column of the upper three rows; the corner is already in entry 3.
void rvcCMbDecoder::StoreEdgeModes(bool intra) {
    const uint8_t kind = *cursor_.mbKind;
    if (kind == mbkind::kI4x4 || kind == mbkind::kI8x8) {
        std::memcpy(cursor_.edgeModes, cache_.modeCache + 36, 4);
        cursor_.edgeModes[4] = static_cast<uint8_t>(cache_.modeCache[15]);
        cursor_.edgeModes[5] = static_cast<uint8_t>(cache_.modeCache[23]);
        cursor_.edgeModes[6] = static_cast<uint8_t>(cache_.modeCache[31]);
        cursor_.edgeModes[7] = 0;
    } else {
        std::memset(cursor_.intraModes, 2, 16);
        // Kinds without block modes count as DC (2) for their neighbours. Under constrained intra
        // prediction an inter macroblock stores 0xFF instead, which is no valid mode and so
        // differs from DC.
        std::memset(cursor_.edgeModes, (!intra && ctx_.constrainedIntraPred) ? 0xFF : 2, 8);
    }
}

void rvcCMbDecoder::EndMb(bool intra) {
    StoreEdgeModes(intra);
    // The bottom row of counts becomes the top neighbour of the macroblock below. The slot is
    // overwritten row by row, so it holds one row of the picture.
    std::memcpy(ctx_.nzRowSlot, ctx_.nzCache + 36, 4);
    if (analysisRecords_) DumpMbInfo();
}

// Fills the analysis record except for the predictions that reconstruction copies. Block modes are
// turned from coding order into raster order, so block 2, the first of the second row, lands at
// position 4.
void rvcCMbDecoder::DumpMbInfo() {
    rvcMbAnalysisRecord& a = analysisRecords_[ctx_.mbAddr];
    const uint8_t kind = *cursor_.mbKind;
    a.mbAddr = ctx_.mbAddr;
    a.mbX = ctx_.mbX;
    a.mbY = ctx_.mbY;
    a.sliceId = ctx_.sliceId;
    a.kind = kind;
    std::memset(a.intraModes, 0, sizeof(a.intraModes));
    if (kind == mbkind::kI4x4 || kind == mbkind::kI8x8)
        for (int b = 0; b < 16; ++b) a.intraModes[kBlkIdxToRaster[b]] = cursor_.intraModes[b];
    const int32_t cbp = *cursor_.cbp;
    a.cbpLuma = static_cast<uint8_t>(cbp & 15);
    a.cbpChroma = static_cast<uint8_t>((cbp >> 4) & 3);
    a.qp = *cursor_.qp;
    a.chromaQp = *cursor_.chromaQp;
    for (int k = 0; k < 16; ++k) {
        a.mvs[k][0] = cursor_.mvs[k].x;
        a.mvs[k][1] = cursor_.mvs[k].y;
    }
    for (int q = 0; q < 4; ++q) a.refIdx[q] = cursor_.refIdx[q];
    // Without valid levels the arrays still hold those of an earlier macroblock, so zeros are
    // written instead. Of the five blocks per chroma plane the first four are copied, which is why
    // Cr starts at block 5.
    if (levelsValid_ && kind != mbkind::kIPcm) {
        std::memcpy(a.lumaCoeffs, lumaLevels_, sizeof(a.lumaCoeffs));
        std::memcpy(a.chromaCoeffs, chromaLevels_, 4 * 16 * sizeof(int16_t));
        std::memcpy(a.chromaCoeffs + 64, chromaLevels_ + 5 * 16, 4 * 16 * sizeof(int16_t));
    } else {
        std::memset(a.lumaCoeffs, 0, sizeof(a.lumaCoeffs));
        std::memset(a.chromaCoeffs, 0, sizeof(a.chromaCoeffs));
    }
    // Reconstruction copies the predictions of inter kinds and Intra 16x16
    // (possibly on another thread); the other kinds keep none.
    if (parseOnly_ || (rvcIsIntraKind(kind) && kind != mbkind::kI16x16)) {
        std::memset(a.lumaPred, 0, sizeof(a.lumaPred));
        std::memset(a.cbPred, 0, sizeof(a.cbPred));
        std::memset(a.crPred, 0, sizeof(a.crPred));
    }
    std::memset(a.reservedA, 0, sizeof(a.reservedA));
    std::memset(a.reservedB, 0, sizeof(a.reservedB));
    std::memset(a.textFields, 0, sizeof(a.textFields));
    if (screenContent_) StoreTextFields(a.textFields);
    a.bitsUsed = 0;
}

// Writes the hint for a later encoder pass over the same macroblock. Fields that do not apply to
// the kind are set to 0, including the reference indexes of intra macroblocks, which are -1 in the
// arrays.
void rvcCMbDecoder::StoreHintEntry() {
    rvcTrcHintEntry& h = transcodeInfo_[ctx_.mbAddr];
    const uint8_t kind = *cursor_.mbKind;
    const bool intra = rvcIsIntraKind(kind);
    h.kind = kind;
    h.i16Mode = kind == mbkind::kI16x16 ? ctx_.i16PredMode : 0;
    h.chromaMode = intra && kind != mbkind::kIPcm && kind != mbkind::kScText ? ctx_.chromaPredMode : 0;
    std::memset(h.intraModes, 0, sizeof(h.intraModes));
    if (kind == mbkind::kI4x4 || kind == mbkind::kI8x8)
        for (int b = 0; b < 16; ++b) h.intraModes[kBlkIdxToRaster[b]] = cursor_.intraModes[b];
    h.qp = *cursor_.qp;
    for (int k = 0; k < 16; ++k) {
        h.mvs[k][0] = cursor_.mvs[k].x;
        h.mvs[k][1] = cursor_.mvs[k].y;
    }
    for (int q = 0; q < 4; ++q) h.refIdx[q] = intra ? 0 : cursor_.refIdx[q];
}

void rvcCMbDecoder::CopyLumaPrediction() {
    uint8_t* out = analysisRecords_[ctx_.mbAddr].lumaPred;
    for (int y = 0; y < 16; ++y) std::memcpy(out + 16 * y, mbY_ + y * lumaStride_, 16);
}

void rvcCMbDecoder::CopyChromaPrediction() {
    rvcMbAnalysisRecord& a = analysisRecords_[ctx_.mbAddr];
    for (int y = 0; y < 8; ++y) {
        std::memcpy(a.cbPred + 8 * y, mbCb_ + y * chromaStride_, 8);
        std::memcpy(a.crPred + 8 * y, mbCr_ + y * chromaStride_, 8);
    }
}

// ---------------------------------------------------------------- inter

rvcResult rvcCMbDecoder::ReadRef(int32_t quadrant, int32_t* out, uint32_t rangeSite, uint32_t missingSite) {
    int32_t r = 0;
    // With a single active reference the stream carries no index and 0 is implied. The unsigned
    // comparison comes before the conversion, and the test below also catches a count of 0 and
    // entries whose picture was not decoded.
    if (ctx_.refCount > 1) {
        const uint32_t v = activeSyntax_->ReadRefIdx(ctx_.refCount - 1, quadrant);
        if (v >= ctx_.refCount) return rvcDecFail(rangeSite, mbkind_fail::bad_ref_idx);
        r = static_cast<int32_t>(v);
    }
    if (r >= int32_t(ctx_.refCount) || !refDecoded_[r]) return rvcDecFail(missingSite, mbkind_fail::reference_missing);
    *out = r;
    return 0;
}

void rvcCMbDecoder::ReadMvd(int32_t block, int32_t mvd[2]) {
    activeSyntax_->ReadMvd(block, mvd);
    // The reader caps the magnitudes at 0x7fff.
    if (cabacSlice_ && cursor_.mvds)
        cursor_.mvds[block] = rvcMv{static_cast<int16_t>(mvd[0]), static_cast<int16_t>(mvd[1])};
}

// Copies one predicted block of luma and both chroma planes into the target. If the needed samples
// lie within the reference and its border it reads them directly, otherwise from a scratch copy
// with extended edges.
void rvcCMbDecoder::MotionCompensate(int32_t px, int32_t py, int32_t w, int32_t h, int32_t ref, rvcMv mv) {
    // A block copy reads the part of the current picture decoded so far.
    const rvcPlaneSet& rp = ctx_.blockCopy ? target_ : refs_[ref];
    const int32_t W = 16 * widthMbs_, H = 16 * heightMbs_;
    // Luma.
    {
        // Luma vectors count quarter samples. The shift rounds down and the low bits give the
        // fraction: -5 becomes -2 whole samples plus 3 quarters, which is -1.25.
        const int32_t x = 16 * ctx_.mbX + px + (mv.x >> 2), y = 16 * ctx_.mbY + py + (mv.y >> 2);
        uint8_t* dst = mbY_ + py * lumaStride_ + px;
        const int32_t border = rvcCYuvPicture::kLumaBorder;
        // The 6-tap filter reaches 3 samples beyond the block on a side with
        // a fractional vector component, none with a whole one. A block copy
        // always goes through the edge-extended copy: its source may overlap
        // the macroblock being written, and the current picture's borders are
        // not replicated yet.
        const int32_t mx = (mv.x & 3) ? 3 : 0, my = (mv.y & 3) ? 3 : 0;
        if (!ctx_.blockCopy && x - mx >= -border && y - my >= -border && x + w + mx <= W + border &&
            y + h + my <= H + border) {
            interp_->LumaMc(rp.y + int64_t(y) * lumaStride_ + x, lumaStride_, dst, lumaStride_, mv.x & 3, mv.y & 3,
                            rvcMcSize(uint32_t(w), uint32_t(h)));
        } else {
            uint8_t* pad = interp_->lumaPad();
            const int64_t s = rvcCInterPolate::kLumaPadStride;
            // The address is computed as an integer because a far vector may point outside the
            // plane, where pointer arithmetic would be undefined. The copy takes 2 samples before
            // the block and 3 after it, hence w + 5 and the start at pad + 2 * s + 2.
            const uintptr_t at = reinterpret_cast<uintptr_t>(rp.y) + uintptr_t(int64_t(y - 2) * lumaStride_ + (x - 2));
            rvcPadReferenceBlock(pad, s, reinterpret_cast<const uint8_t*>(at), lumaStride_, w + 5, h + 5, x - 2, y - 2,
                                 W, H);
            interp_->LumaMc(pad + 2 * s + 2, s, dst, lumaStride_, mv.x & 3, mv.y & 3,
                            rvcMcSize(uint32_t(w), uint32_t(h)));
        }
    }
    // Chroma.
    const int32_t cw = w / 2, ch = h / 2, cpx = px / 2, cpy = py / 2;
    // The same vector counts eighths of a chroma sample, as the chroma planes have half the size:
    // -5 becomes -1 plus 3 eighths, which is -0.625.
    const int32_t x = 8 * ctx_.mbX + cpx + (mv.x >> 3), y = 8 * ctx_.mbY + cpy + (mv.y >> 3);
    const int32_t border = rvcCYuvPicture::kChromaBorder;
    // Chroma interpolation reads one more column and row than the block has, which the + 1
    // accounts for.
    const bool inside =
        !ctx_.blockCopy && x >= -border && y >= -border && x + cw + 1 <= W / 2 + border && y + ch + 1 <= H / 2 + border;
    uint8_t* const dsts[2] = {mbCb_ + cpy * chromaStride_ + cpx, mbCr_ + cpy * chromaStride_ + cpx};
    uint8_t* const srcs[2] = {rp.cb, rp.cr};
    for (int c = 0; c < 2; ++c) {
        if (inside) {
            interp_->ChromaMc(srcs[c] + int64_t(y) * chromaStride_ + x, chromaStride_, dsts[c], chromaStride_, mv.x & 7,
                              mv.y & 7, rvcMcSize(uint32_t(cw), uint32_t(ch)));
        } else {
            // Both planes use this one scratch block in turn, so the first must be interpolated
            // before the second is loaded.
            uint8_t* pad = interp_->crPad();
            const int64_t s = rvcCInterPolate::kChromaPadStride;
            const uintptr_t at = reinterpret_cast<uintptr_t>(srcs[c]) + uintptr_t(int64_t(y) * chromaStride_ + x);
            rvcPadReferenceBlock(pad, s, reinterpret_cast<const uint8_t*>(at), chromaStride_, cw + 1, ch + 1, x, y,
                                 W / 2, H / 2);
            interp_->ChromaMc(pad, s, dsts[c], chromaStride_, mv.x & 7, mv.y & 7,
                              rvcMcSize(uint32_t(cw), uint32_t(ch)));
        }
    }
}

// Asks the caches for the reference rows that the macroblocks a few to the
// right read if their motion is this one's: by then the reference is long
// out of the caches, and the copies would wait on a miss per row. Each
// macroblock asks for a quarter of the rows (its column in groups of four
// chooses which), so each line is asked for about once. Hints only: the
// addresses are kept within the plane and its border, nothing is read.
void rvcCMbDecoder::PrefetchReference(int32_t ref, rvcMv mv) const {
    const rvcPlaneSet& rp = refs_[ref];
    if (!rp.y || ctx_.blockCopy) return;
    const int32_t W = 16 * widthMbs_, H = 16 * heightMbs_;
    // Four neighbouring columns together ask for 4 * 6 = 24 luma rows starting 2 above the
    // macroblock, which covers the 21 rows that a 16-high block with its filter margin needs. For
    // chroma it is 4 * 3 = 12 rows.
    const int32_t phase = ctx_.mbX & 3;
    {
        const int32_t border = rvcCYuvPicture::kLumaBorder;
        // 64 luma samples are four macroblocks ahead. The upper limit for y below leaves room for
        // the six rows of the loop inside the border.
        const int32_t x = std::clamp(16 * ctx_.mbX + (mv.x >> 2) + 64 - 2, -border, W + border - 1);
        const int32_t y = std::clamp(16 * ctx_.mbY + (mv.y >> 2) - 2 + 6 * phase, -border, H + border - 6);
        uintptr_t at = reinterpret_cast<uintptr_t>(rp.y) + uintptr_t(int64_t(y) * lumaStride_ + x);
        for (int i = 0; i < 6; ++i, at += uintptr_t(lumaStride_))
            __builtin_prefetch(reinterpret_cast<const uint8_t*>(at));
    }
    const int32_t border = rvcCYuvPicture::kChromaBorder;
    const int32_t x = std::clamp(8 * ctx_.mbX + (mv.x >> 3) + 32, -border, W / 2 + border - 1);
    const int32_t y = std::clamp(8 * ctx_.mbY + (mv.y >> 3) + 3 * phase, -border, H / 2 + border - 3);
    const uintptr_t offset = uintptr_t(int64_t(y) * chromaStride_ + x);
    uintptr_t cb = reinterpret_cast<uintptr_t>(rp.cb) + offset, cr = reinterpret_cast<uintptr_t>(rp.cr) + offset;
    for (int i = 0; i < 3; ++i, cb += uintptr_t(chromaStride_), cr += uintptr_t(chromaStride_)) {
        __builtin_prefetch(reinterpret_cast<const uint8_t*>(cb));
        __builtin_prefetch(reinterpret_cast<const uint8_t*>(cr));
    }
}

// Asks for the lines of the picture being decoded that the macroblocks a few
// to the right write, a quarter of the rows each as above: the picture's
// buffer was last written frames ago, and each first store to a line would
// otherwise wait for it. Hints only; the addresses stay within the picture
// and its border.
void rvcCMbDecoder::PrefetchTarget() const {
    // Near the right edge the place four macroblocks ahead would be outside the picture.
    if (ctx_.mbX + 4 >= widthMbs_) return;
    // Each column asks for 4 of the 16 luma rows and 2 of the 8 rows of each chroma plane, so four
    // successive columns cover a whole macroblock.
    const int32_t phase = ctx_.mbX & 3;
    const uintptr_t y = reinterpret_cast<uintptr_t>(mbY_) + 64 + uintptr_t(4 * phase * lumaStride_);
    for (int i = 0; i < 4; ++i) __builtin_prefetch(reinterpret_cast<const uint8_t*>(y + uintptr_t(i * lumaStride_)), 1);
    const uintptr_t c = uintptr_t(32 + 2 * phase * chromaStride_);
    for (int i = 0; i < 2; ++i) {
        __builtin_prefetch(
            reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(mbCb_) + c + uintptr_t(i * chromaStride_)), 1);
        __builtin_prefetch(
            reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(mbCr_) + c + uintptr_t(i * chromaStride_)), 1);
    }
}

// Applies the slice's explicit weights in place. It must therefore run once per area, after motion
// compensation and before the residual is added. The weight tables have 16 entries, so higher
// indexes stay unweighted.
void rvcCMbDecoder::Weight(int32_t px, int32_t py, int32_t w, int32_t h, int32_t ref) {
    const rvcCSliceNalHeader* s = header_;
    if (!s || ref >= 16 || ctx_.blockCopy) return;
    if (s->luma_weight_l0_flag[size_t(ref)]) {
        uint8_t* dst = mbY_ + py * lumaStride_ + px;
        weightedPred_->ForWidth(w)(dst, lumaStride_, dst, lumaStride_, h, s->luma_log2_weight_denom,
                                   s->luma_weight_l0[size_t(ref)], s->luma_offset_l0[size_t(ref)]);
    }
    if (s->chroma_weight_l0_flag[size_t(ref)]) {
        uint8_t* const dsts[2] = {mbCb_ + (py / 2) * chromaStride_ + px / 2, mbCr_ + (py / 2) * chromaStride_ + px / 2};
        for (int c = 0; c < 2; ++c)
            weightedPred_->ForWidth(w / 2)(dsts[c], chromaStride_, dsts[c], chromaStride_, h / 2,
                                           s->chroma_log2_weight_denom, s->chroma_weight_l0[size_t(c)][size_t(ref)],
                                           s->chroma_offset_l0[size_t(c)][size_t(ref)]);
    }
}

// A skipped macroblock uses reference 0 with a purely predicted vector and has no residual. It
// still has to leave zero counts and a full set of vectors, because its neighbours predict from
// them.
rvcResult rvcCMbDecoder::DecodeSkip() {
    *cursor_.mbKind = mbkind::kPSkip;
    if (ctx_.refCount < 1 || !refDecoded_[0]) return rvcDecFail(450, mbkind_fail::reference_missing);
    mbAccess_->LoadNeighbourMotion();
    std::memset(cursor_.refIdx, 0, 4);
    mbAccess_->FillRefCache(0);
    mbAccess_->PredictMvByShape(mbkind::kPSkip, 0, 0, 0, 16, &cursor_.mvs[0]);
    rvcCMbAccess::SpreadMvs(mbkind::kP16x16, cursor_.mvs);
    for (int row = 0; row < 4; ++row) std::memset(ctx_.nzCache + 12 + 8 * row, 0, 4);
    ctx_.cbp = ctx_.cbpLuma = ctx_.cbpChroma = 0;
    return Complete(false);
}

// The stream holds all reference indexes before the first vector difference, hence the two loops.
// The indexes are spread to the cache in between, since the vector prediction compares references.
rvcResult rvcCMbDecoder::DecodePartitionMotion() {
    const uint8_t kind = *cursor_.mbKind;
    const int parts = kind == mbkind::kP16x16 ? 1 : 2;
    std::memset(ctx_.subMbTypes, 0, 4);
    std::memset(cursor_.refIdx, 0, 4);
    rvcResult r = 0;
    for (int p = 0; p < parts; ++p) {
        const int q = kPartitionQuadrants[kind][p][0];
        int32_t ref = 0;
        if ((r = ReadRef(q, &ref, failSites_->partRefRange, failSites_->partRefMissing))) return r;
        // The next partition's CABAC context looks at this one's index.
        for (const int k : kPartitionQuadrants[kind][p]) cursor_.refIdx[k] = static_cast<int8_t>(ref);
    }
    mbAccess_->SpreadRefIdx(kind);
    mbAccess_->LoadRefCache();
    for (int p = 0; p < parts; ++p) {
        const Partition& part = kPartitions[kind][p];
        const int block = 4 * (part.y / 4) + part.x / 4;
        int32_t mvd[2];
        ReadMvd(block, mvd);
        // The difference is spread over the partition at once, so that the context of the next
        // partition finds it.
        if (cabacSlice_ && cursor_.mvds) rvcCMbAccess::SpreadMvs(kind, cursor_.mvds);
        rvcMv pred;
        mbAccess_->PredictMvByShape(kind, p, part.x, part.y, part.w, &pred);
        cursor_.mvs[block] = AddMvd(pred, mvd);
        // The second partition may be predicted from the first, whose vector must be in the cache
        // by then.
        if (p == 0) mbAccess_->StorePartitionMv(kind, cursor_.mvs[block]);
    }
    rvcCMbAccess::SpreadMvs(kind, cursor_.mvs);
    return 0;
}

// Reads the four sub-types, then the four references, then the vectors, as the stream orders them.
// The kind without coded indexes uses reference 0 for all quadrants, which then has to exist.
rvcResult rvcCMbDecoder::DecodeSubMbMotion() {
    const uint8_t kind = *cursor_.mbKind;
    uint32_t sub[4];
    activeSyntax_->ReadSubMbTypes(sub);
    for (int q = 0; q < 4; ++q) {
        if (sub[q] > 3) return rvcDecFail(failSites_->subMbType, mbkind_fail::bad_sub_mb_type);
        ctx_.subMbTypes[q] = static_cast<uint8_t>(sub[q]);
    }
    rvcResult r = 0;
    std::memset(cursor_.refIdx, 0, 4);
    for (int q = 0; q < 4; ++q) {
        int32_t ref = 0;
        if (kind == mbkind::kP8x8) {
            if ((r = ReadRef(q, &ref, failSites_->subRefRange, failSites_->subRefMissing))) return r;
        } else if (ctx_.refCount < 1 || !refDecoded_[0]) {
            return rvcDecFail(failSites_->subRef0Missing, mbkind_fail::reference_missing);
        }
        cursor_.refIdx[q] = static_cast<int8_t>(ref);
    }
    static constexpr int kSubParts[4] = {1, 2, 2, 4};
    for (int q = 0; q < 4; ++q) {
        mbAccess_->SetRefCacheCell(static_cast<uint8_t>(q));
        const int x0 = 8 * (q & 1), y0 = 8 * (q >> 1);
        for (int s = 0; s < kSubParts[sub[q]]; ++s) {
            // Sub-type 0 is one 8x8 block, 1 is two 8x4, 2 is two 4x8 and 3 is four 4x4. For
            // quadrant 3 with sub-type 3 and s = 2, x is 8 and y is 12, which gives block 14.
            int x = x0, y = y0, w = 8, h = 8;
            if (sub[q] == 1) {
                y += 4 * s;
                h = 4;
            }
            if (sub[q] == 2) {
                x += 4 * s;
                w = 4;
            }
            if (sub[q] == 3) {
                x += 4 * (s & 1);
                y += 4 * (s >> 1);
                w = h = 4;
            }
            const int block = 4 * (y / 4) + x / 4;
            const uint8_t st = static_cast<uint8_t>(sub[q]), qq = static_cast<uint8_t>(q), j = static_cast<uint8_t>(s);
            int32_t mvd[2];
            ReadMvd(block, mvd);
            if (cabacSlice_ && cursor_.mvds) mbAccess_->FillMvdCache(st, qq, j);
            rvcMv pred;
            // Predicting, adding and storing must finish for one sub-partition before the next
            // starts, because the next may be predicted from this vector.
            mbAccess_->PredictMvSub(x, y, w, static_cast<uint8_t>(cursor_.refIdx[q]), &pred);
            cursor_.mvs[block] = AddMvd(pred, mvd);
            mbAccess_->StoreSubPartitionMv(st, qq, j, cursor_.mvs[block]);
            mbAccess_->FillMvCache(st, qq, j);
        }
    }
    return 0;
}

// Parses motion first, then the pattern, then the residual. Kinds up to kP8x16 have one or two
// partitions, the others four quadrants.
rvcResult rvcCMbDecoder::DecodeInterMb() {
    const uint8_t kind = ctx_.mbType;
    *cursor_.mbKind = kind;
    mbAccess_->LoadNeighbourMotion();
    rvcResult r = kind <= mbkind::kP8x16 ? DecodePartitionMotion() : DecodeSubMbMotion();
    if (r) return r;
    // The 8x8 transform needs whole 8x8 sub-macroblocks.
    const bool small = kind > mbkind::kP8x16 &&
                       (ctx_.subMbTypes[0] | ctx_.subMbTypes[1] | ctx_.subMbTypes[2] | ctx_.subMbTypes[3]) != 0;
    if ((r = DecodeCodedBlockPattern(false))) return r;
    if (ctx_.cbp && screenContent_ && scLevel_ > 1)
        ctx_.scResidual = activeSyntax_->ReadScResidualModeFlag() != 0 ? 1 : 0;
    return DecodeInterResidual(!small, 453);
}

rvcResult rvcCMbDecoder::DecodeInterResidual(bool whole8x8, uint32_t site) {
    // The transform flag is in the stream only if luma is coded, the PPS allows 8x8 and no
    // partition is smaller than that. Otherwise it keeps the 0 set by BeginMb.
    if (ctx_.cbpLuma && transform8x8Mode_ && whole8x8 && !ctx_.scResidual)
        ctx_.transform8x8 = static_cast<uint8_t>(activeSyntax_->ReadTransformSize8x8Flag());
    if (ctx_.cbp) {
        if (const rvcResult r = DecodeMbQpDelta()) return r;
        if (const rvcResult r = ctx_.scResidual ? ParseScResidual() : ParseResidual()) return r;
    } else {
        // The levels are not cleared here, unlike for intra, because ReconstructInter touches no
        // residual when the pattern is empty.
        for (int row = 0; row < 4; ++row) std::memset(ctx_.nzCache + 12 + 8 * row, 0, 4);
    }
    if (ReadFailed()) return rvcDecFail(site, 0xFF7F);
    if (ctx_.transform8x8) *cursor_.cbfBits |= cbf::kTransform8x8;
    return Complete(false);
}

void rvcCMbDecoder::ReconstructSkip16x16() {
    MotionCompensate(0, 0, 16, 16, cursor_.refIdx[0], cursor_.mvs[0]);
    Weight(0, 0, 16, 16, cursor_.refIdx[0]);
    if (analysisRecords_) {
        CopyLumaPrediction();
        CopyChromaPrediction();
    }
}

// Predicts all partitions, applies the weights, copies the prediction for the analysis record and
// only then adds the residual. Vectors are taken from the first 4x4 block of each partition, as
// the parse spread them.
rvcResult rvcCMbDecoder::ReconstructInter() {
    const uint8_t kind = *cursor_.mbKind;
    const int8_t* refs = cursor_.refIdx;
    if (kind <= mbkind::kPSkip && refs[0] >= 0) PrefetchReference(refs[0], cursor_.mvs[0]);
    if (kind == mbkind::kPSkip) {
        ReconstructSkip16x16();
        return 0;
    }
    if (kind <= mbkind::kP8x16) {
        const int parts = kind == mbkind::kP16x16 ? 1 : 2;
        for (int p = 0; p < parts; ++p) {
            const Partition& part = kPartitions[kind][p];
            const int q = kPartitionQuadrants[kind][p][0];
            MotionCompensate(part.x, part.y, part.w, part.h, refs[q], cursor_.mvs[4 * (part.y / 4) + part.x / 4]);
            Weight(part.x, part.y, part.w, part.h, refs[q]);
        }
    } else if (kind <= mbkind::kP8x8Ref0) {
        for (int q = 0; q < 4; ++q) {
            const int x0 = 8 * (q & 1), y0 = 8 * (q >> 1);
            const int st = ctx_.subMbTypes[q];
            const int w = st == 2 || st == 3 ? 4 : 8, h = st == 1 || st == 3 ? 4 : 8;
            for (int y = y0; y < y0 + 8; y += h)
                for (int x = x0; x < x0 + 8; x += w)
                    MotionCompensate(x, y, w, h, refs[q], cursor_.mvs[4 * (y / 4) + x / 4]);
            // The sub-partitions of a quadrant share one reference, so the quadrant is weighted
            // once as a whole after all its parts are in place.
            Weight(x0, y0, 8, 8, refs[q]);
        }
    } else {
        return rvcDecFail(454, mbkind_fail::bad_mb_type);
    }
    if (analysisRecords_) {
        CopyLumaPrediction();
        CopyChromaPrediction();
    }
    if (ctx_.scResidual) {
        // The screen-content residual has its own scaling, whatever matrices apply.
        const int32_t qpC = rvcChromaQp(ctx_.qp, chromaQpOffset_);
        if (ctx_.cbpLuma) flatRecon_->ScReconLumaByCbp(mbY_, lumaStride_, mbY_, lumaStride_, ctx_.qp, ctx_.cbpLuma);
        if (ctx_.cbpChroma) {
            flatRecon_->ScReconChroma(mbCb_, chromaStride_, mbCb_, chromaStride_, 0, qpC, ctx_.cbpChroma);
            flatRecon_->ScReconChroma(mbCr_, chromaStride_, mbCr_, chromaStride_, 5, qpC, ctx_.cbpChroma);
        }
        return 0;
    }
    if (ctx_.cbpLuma)
        activeRecon_->ReconLumaByCbp(mbY_, lumaStride_, mbY_, lumaStride_, *cursor_.qp, ctx_.cbpLuma,
                                     ctx_.transform8x8);
    if (ctx_.cbpChroma) ReconChromaPlanes(1);
    return 0;
}

// ---------------------------------------------------------------- screen content

rvcResult rvcCMbDecoder::DecodeTextMb() { return rvcDecFail(416, mbkind_fail::bad_mb_type); }

// This class decodes no block copy and ends such a macroblock as a bad type.
rvcResult rvcCMbDecoder::DecodeBlockCopyMb() { return rvcDecFail(417, mbkind_fail::bad_mb_type); }

void rvcCMbDecoder::StoreTextFields(uint8_t out[14]) const { std::memset(out, 0, 14); }

// ---------------------------------------------------------------- stored macroblocks

namespace {
// A block of 16 levels is 32 bytes, tested as four 64-bit words. The copy avoids alignment and
// aliasing trouble.
bool AnyLevel(const int16_t* block) {
    uint64_t w[4];
    std::memcpy(w, block, sizeof w);
    return (w[0] | w[1] | w[2] | w[3]) != 0;
}
}  // namespace

// The kept mask's bits of the blocks each save wrote (luma 0..16, chroma 17..26).
inline uint32_t rvcCMbDecoder::SaveLumaCoeffs(rvcParsedMb* m) const {
    // A set bit means that the block was written to the record; unset blocks hold stale data there
    // and must not be read. PCM samples take the place of the levels: 384 bytes are 12 blocks of
    // 32 bytes, so bits 0 to 11 are set and the restore copies them like levels.
    uint32_t kept = 0;
    if (*cursor_.mbKind == mbkind::kIPcm) {
        static_assert(sizeof(pcm_) % 32 == 0 && sizeof(pcm_) <= sizeof(m->luma));
        std::memcpy(m->luma, pcm_, sizeof(pcm_));
        kept = (1u << (sizeof(pcm_) / 32)) - 1;
    } else {
        for (int b = 0; b < 17; ++b)
            if (AnyLevel(lumaLevels_ + 16 * b)) {
                std::memcpy(m->luma + 16 * b, lumaLevels_ + 16 * b, 16 * sizeof(int16_t));
                kept |= 1u << b;
            }
    }
    for (int i = 0; i < 17; ++i)
        m->lumaCount[i] = lumaBlockInfo_[i].numCoeffs, m->lumaLast[i] = lumaBlockInfo_[i].lastPos;
    return kept;
}

inline uint32_t rvcCMbDecoder::SaveChromaCoeffs(rvcParsedMb* m) const {
    uint32_t kept = 0;
    for (int b = 0; b < 10; ++b)
        if (AnyLevel(chromaLevels_ + 16 * b)) {
            std::memcpy(m->chroma + 16 * b, chromaLevels_ + 16 * b, 16 * sizeof(int16_t));
            // Chroma follows the 17 luma blocks in the mask, so chroma block 0 is bit 17 and block
            // 9 is bit 26.
            kept |= 1u << (17 + b);
        }
    for (int i = 0; i < 10; ++i)
        m->chromaCount[i] = chromaBlockInfo_[i].numCoeffs, m->chromaLast[i] = chromaBlockInfo_[i].lastPos;
    return kept;
}

inline uint32_t rvcCMbDecoder::SaveInterMb(rvcParsedMb* m) const {
    std::memcpy(m->subMbTypes, ctx_.subMbTypes, 4);
    m->transform8x8 = ctx_.transform8x8;
    return SaveLumaCoeffs(m) | SaveChromaCoeffs(m);
}

// Saves what exists only in this decoder's working state. Kind, QPs, vectors and references are
// already in the picture-wide arrays, where ReconstructParsedMb finds them through cursor_.
void rvcCMbDecoder::SaveParsedMb(rvcParsedMb* m) const {
    // Every block with a level is kept, whatever the pattern: reconstruction
    // reads only the blocks the pattern codes.
    if (rvcIsIntraKind(*cursor_.mbKind)) {
        m->kept = SaveLumaCoeffs(m) | SaveChromaCoeffs(m);
        m->transform8x8 = ctx_.transform8x8;
        std::memcpy(m->subMbTypes, ctx_.subMbTypes, 4);
    } else {
        m->kept = SaveInterMb(m);
    }
    m->cbpLuma = ctx_.cbpLuma;
    m->cbpChroma = ctx_.cbpChroma;
    m->i16Mode = ctx_.i16PredMode;
    m->chromaMode = ctx_.chromaPredMode;
}

inline void rvcCMbDecoder::RestoreLumaCoeffInfo(const rvcParsedMb& m) {
    // The blocks not kept hold only zeros.
    std::memset(lumaLevels_, 0, sizeof(lumaLevels_));
    // Each round clears the lowest set bit: a mask of binary 1010 restores block 1, then block 3.
    // The loop ends at zero, for which the count of trailing zeros would be undefined.
    for (uint32_t kept = m.kept & ((1u << 17) - 1); kept != 0; kept &= kept - 1) {
        const int b = __builtin_ctz(kept);
        std::memcpy(lumaLevels_ + 16 * b, m.luma + 16 * b, 16 * sizeof(int16_t));
    }
    for (int i = 0; i < 17; ++i)
        lumaBlockInfo_[i].numCoeffs = m.lumaCount[i], lumaBlockInfo_[i].lastPos = m.lumaLast[i];
}

inline void rvcCMbDecoder::RestoreChromaCoeffInfo(const rvcParsedMb& m) {
    std::memset(chromaLevels_, 0, sizeof(chromaLevels_));
    // After the shift, bit 0 stands for chroma block 0, so the indexes need no offset.
    for (uint32_t kept = m.kept >> 17; kept != 0; kept &= kept - 1) {
        const int b = __builtin_ctz(kept);
        std::memcpy(chromaLevels_ + 16 * b, m.chroma + 16 * b, 16 * sizeof(int16_t));
    }
    for (int i = 0; i < 10; ++i)
        chromaBlockInfo_[i].numCoeffs = m.chromaCount[i], chromaBlockInfo_[i].lastPos = m.chromaLast[i];
}

// Rebuilds a macroblock that a decoder with store_ has parsed earlier, possibly on another thread.
// It restores the levels and the fields of ctx_ that Reconstruct reads, then derives the neighbour
// availability again instead of storing it.
rvcResult rvcCMbDecoder::ReconstructParsedMb(uint32_t addr, const rvcParsedMb& m) {
    SeekMbBuffers(addr);
    RestoreLumaCoeffInfo(m);
    RestoreChromaCoeffInfo(m);
    // An I slice holds no inter macroblock to rebuild.
    if (isISlice_ && !rvcIsIntraKind(*cursor_.mbKind)) return rvcDecFail(418, mbkind_fail::bad_mb_type);
    // The samples travel in the luma levels of the record and go back to the buffer that
    // ReconstructPcm reads.
    if (*cursor_.mbKind == mbkind::kIPcm) std::memcpy(pcm_, m.luma, sizeof(pcm_));
    ctx_.cbpLuma = m.cbpLuma;
    ctx_.cbpChroma = m.cbpChroma;
    ctx_.transform8x8 = m.transform8x8;
    ctx_.i16PredMode = m.i16Mode;
    ctx_.chromaPredMode = m.chromaMode;
    std::memcpy(ctx_.subMbTypes, m.subMbTypes, 4);
    // The intra availability again, without touching the arrays the parse
    // job is still writing.
    ctx_.sliceId = std::atomic_ref<uint32_t>(*cursor_.sliceId).load(std::memory_order_relaxed);
    mbAccess_->UpdateNeighbours();
    mbAccess_->LoadNeighbourTypes();
    mbAccess_->UpdateIntraNeighbours(0);
    // Both block tables are filled whatever the kind, since the prediction functions read the one
    // that fits their block size.
    mbAccess_->SetIntra8x8Avail();
    rvcFillBlockAvail4x4(ctx_.mbAvail, ctx_.blockAvail4x4);
    return Reconstruct();
}

// Derives the availability of the sixteen 4x4 blocks from that of the macroblock. Only the blocks
// on the top and left edges depend on neighbours; the others come from the fixed table. There 0x33
// means all neighbours and 0x13 all but above-right, as for block 3, whose above-right block 4 is
// decoded later.
void rvcFillBlockAvail4x4(uint8_t f, uint8_t* m) {
    const bool t = f & avail::kTop, l = f & avail::kLeft, d = f & avail::kTopLeft, r = f & avail::kTopRight;
    static constexpr uint8_t kInner[16] = {0, 0, 0, 0x13, 0, 0, 0x33, 0x13, 0, 0x33, 0, 0x13, 0x33, 0x13, 0x33, 0x13};
    for (int b = 0; b < 16; ++b) m[b] = kInner[b];
    // The samples above-right of block 0 belong to the same macroblock above, so the top flag
    // grants both bits of 0x21.
    m[0] = static_cast<uint8_t>((t ? 0x21 : 0) + (l ? 2 : 0) + (d ? 0x10 : 0));
    m[1] = t ? 0x33 : 0x02;
    m[2] = l ? 0x33 : 0x21;
    m[4] = t ? 0x33 : 0x02;
    // Block 5 sits in the top right corner. Its left neighbour is inside the macroblock and always
    // there, while above-right depends on the macroblock in that direction.
    m[5] = static_cast<uint8_t>((t ? 0x11 : 0) + 2 + (r ? 0x20 : 0));
    m[8] = l ? 0x33 : 0x21;
    m[10] = l ? 0x33 : 0x21;
}

}  // namespace ns_avc
