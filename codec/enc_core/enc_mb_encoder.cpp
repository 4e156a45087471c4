/*
 * Turns decision records into coded bits and reconstructed samples, one macroblock at a time.
 * After Init and SetEntropy come BeginPicture, BeginSlice (and BeginRow when rows are coded
 * separately), EncodeMb per address and EndSlice. EncodeMb predicts from reconstructed samples,
 * quantises into rec_, reconstructs from it, writes the syntax through the CAVLC or CABAC writer
 * and stores the macroblock's record in mbs_, from which later macroblocks predict vectors, modes
 * and coefficient counts. In row mode, what depends on the row above is recorded in row_ or in a
 * log instead of being written.
 */
#include "codec/util/cpu_flags.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_text_record.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/cabac_init_pairs.h"
#include "codec/avc/cavlc_residual.h"
#include "codec/avc/cavlc_tables.h"
#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/reconstruction_qm.h"
#include "codec/avc/weighted_predict.h"
#include "codec/base/scaling_lists.h"
#include "codec/enc_analysis/transquant_kernels.h"
#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

namespace {

constexpr uint32_t kAllocTag = 0x454d4245;  // "EBME"

// Luma QP to chroma QP: equal up to 29, then flatter, such as 36 to 34 and 51 to 39. No
// chroma_qp_index_offset enters, so the decoder arrives at the same chroma QP only when the
// stream's offset is 0.
constexpr uint8_t kChromaQpTable[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                        18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                        34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

// avail and ref say different things: an intra neighbour is available with ref -1 and a zero
// vector, a missing one has avail false. PredictMvOfNeighbours substitutes for missing neighbours
// but lets intra ones take part in the median.
struct NeighbourMotion {
    bool avail = false;
    int32_t ref = -1;
    int32_t mv[2] = {0, 0};
};

// The middle of three values without sorting: for 3, -1, 7 the outer max compares min(3, -1) = -1
// with min(3, 7) = 3 and gives 3.
int32_t Median(int32_t a, int32_t b, int32_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

// The clamp keeps the table index valid, so a QP below 0 reads entry 0 and one above 51 reads the
// last. The chroma quantiser and the chroma reconstruction both take their QP from here, which
// keeps the two in step.
int32_t rvcChromaQp(int32_t qp) {
    return kChromaQpTable[std::clamp(qp, 0, 51)];
}

rvcCMbEncoder::rvcCMbEncoder(int32_t kind) : isScreenContent_(kind == 1 ? 1 : 0) {}
rvcCMbEncoder::~rvcCMbEncoder() = default;

// May be called again for another size. The records in states are borrowed, one per macroblock,
// and must stay valid while the encoder is used. The transform, reconstruction and intra kernels
// do not depend on the size and are made once; the interpolator and the row buffer are remade at
// each call.
ns_util::rvcResult rvcCMbEncoder::Init(int32_t widthMbs, int32_t heightMbs, rvcEncMbState* states) {
    if (widthMbs <= 0 || heightMbs <= 0 || states == nullptr) return enc_core_error::kBadConfig;
    widthInMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    mvpMemo_ = MvpMemo{};
    // n * ceil(2^40 / w) >> 40 is n / w for every n below 2^40 / w, far above
    // any macroblock address (below 2^18: no overflow either).
    rowMagic_ = ((uint64_t{1} << 40) + static_cast<uint64_t>(widthMbs) - 1) / static_cast<uint64_t>(widthMbs);
    mbs_ = states;
    mbCount_ = widthMbs * heightMbs;
    // -2 stands for a cursor on no macroblock: the next address would be -1, which no macroblock
    // has, so the first StartCabacMb takes the full SetMbAddress path instead of stepping pointers
    // that were never set.
    cursorMb_ = -2;
    if (!transQuant_) {
        // The kernels follow the process's CPU word.
        const uint32_t cpu = ns_util::rvc_cpu_flags();
        // The quantiser and the reconstruction are given the same rec_ arrays: one leaves its
        // levels and counts there, the other and the syntax writers read them. Each block or
        // macroblock must therefore be reconstructed and written before its entries are quantised
        // again.
        transQuant_.reset(rvcCEncTransQuant::Create(0, cpu, rec_.lumaBlocks, rec_.chromaBlocks, rec_.lumaLevels,
                                                    rec_.chromaLevels, &rec_.nonzeroHolder));
        reconObj_.reset(rvcCReconstruction::Create(kAllocTag, 0, cpu, 0, rec_.lumaBlocks, rec_.chromaBlocks));
        intra_.reset(rvcCIntraPred::Create(kAllocTag, cpu));
        // The test above looks at transQuant_ alone, so a partly built set must not survive: with
        // the quantiser kept and the intra kernels missing, the next Init would skip creation and
        // the first intra macroblock would use a null pointer.
        if (!transQuant_ || !reconObj_ || !intra_) {
            // Made again, all of them, by the next Init.
            transQuant_.reset();
            reconObj_.reset();
            intra_.reset();
            return mb_encoder_error::kCreateFailed;
        }
        activeRecon_ = reconObj_.get();
        transQuant_->SetReconstruction(activeRecon_);
        transQuant_->SetEntropyMode(0);
    }
    ns_util::rvcResult r = 0;
    // Sized for a padded luma row, the picture width in samples plus the border on both sides, so
    // it has to follow the width of this call.
    interp_.reset(rvcCInterPolate::Create(kAllocTag, &r, 16 * widthMbs + 2 * rvcEncPicture::kLumaBorder,
                                          ns_util::rvc_cpu_flags()));
    if (!interp_) return r ? r : mb_encoder_error::kCreateFailed;
    mb_.widthMbs = static_cast<uint16_t>(widthMbs);
    mb_.widthPx = static_cast<uint16_t>(16 * widthMbs);
    mb_.heightPx = static_cast<uint16_t>(16 * heightMbs);
    return AllocRowBuffer(16 * widthMbs);
}

// The old buffer goes first, so after a failure there is none and StartMbContext hands out a null
// nzRowSlot. For 1920 samples the new one has 1920 / 16 + 4 = 124 words, which are the 1920 / 4 +
// 16 = 496 bytes. The words start at zero.
ns_util::rvcResult rvcCMbEncoder::AllocRowBuffer(int32_t widthPx) {
    FreeRowBuffer();
    if (widthPx <= 0) return enc_core_error::kBadConfig;
    // widthPx / 4 + 16 bytes: one word per column and four spare.
    const size_t words = static_cast<size_t>(widthPx) / 16 + 4;
    rowNz_.reset(new (std::nothrow) uint32_t[words]());
    if (!rowNz_) return mb_encoder_error::kNoMemory;
    return 0;
}

// nzRowSlot points into rowNz_, so both are cleared together; otherwise FinishMb could copy counts
// into freed memory.
void rvcCMbEncoder::FreeRowBuffer() {
    rowNz_.reset();
    mb_.nzRowSlot = nullptr;
}

// Switches between flat quantisation and the codec's matrices. The quantiser and the
// reconstruction have to change together, or the encoder's reconstruction would no longer match
// the levels it sends. The matrix objects are built at the first use and kept. Init must have
// succeeded before, as the kernels are used unchecked.
ns_util::rvcResult rvcCMbEncoder::UseMatrices(int32_t on) {
    if (!on) {
        transQuant_->SetQuantTables(1);
        activeRecon_ = reconObj_.get();
        transQuant_->SetReconstruction(activeRecon_);
        return 0;
    }
    if (!reconMatrix_) {
        // The codec's own matrices, as the PPS carries them (rvcInitDefaultScalingLists).
        const uint32_t cpu = ns_util::rvc_cpu_flags();
        matrixBlock_.reset(new (std::nothrow) uint16_t[kMatrixQuantBlockBytes / 2]);
        std::unique_ptr<rvcCReconstruction> m(
            rvcCReconstruction::Create(kAllocTag, 0, cpu, 1, rec_.lumaBlocks, rec_.chromaBlocks));
        if (!matrixBlock_ || !m) return enc_core_error::kBadConfig;
        rvc_build_matrix_quant_tables(reinterpret_cast<uint8_t*>(matrixBlock_.get()));
        // The lists exactly as the PPS writes them (raster order).
        const uint8_t* l4[6] = {kCodecIntra4x4, kCodecIntra4x4, kCodecIntra4x4,
                                kCodecInter4x4, kCodecInter4x4, kCodecInter4x4};
        const uint8_t* l8[2] = {kCodecIntra8x8, kCodecInter8x8};
        const rvcQmStorageLists storage(l4, l8);
        ns_util::rvcResult r = 0;
        m->SetScalingLists(&r, storage.lists4x4(), storage.lists8x8());
        if (r != 0) return r;
        // Stored only after the scaling lists were accepted. The test for a first use looks at
        // reconMatrix_, so a failure above makes the next call build the tables again.
        reconMatrix_ = std::move(m);
    }
    rvcEncSliceQuantContext slice;
    slice.matrixBlock = reinterpret_cast<const uint8_t*>(matrixBlock_.get());
    if (ns_util::rvcResult r = transQuant_->BindMatrixTables(&slice)) return r;
    transQuant_->SetQuantTables(0);
    activeRecon_ = reconMatrix_.get();
    transQuant_->SetReconstruction(activeRecon_);
    return 0;
}

// source and recon are borrowed and must outlive the picture's coding. The list of references and
// the weights are taken over by value, so the caller's own may change afterwards; the pictures
// that the list points to must stay. A null weights means plain prediction, whatever an earlier
// picture used.
void rvcCMbEncoder::BeginPicture(const rvcEncPicture* source, rvcEncPicture* recon,
                                 std::vector<const rvcEncPicture*> refs, int32_t sliceType, int32_t transform8x8Mode,
                                 const rvcEncPredWeights* weights) {
    t8Mode_ = transform8x8Mode;
    weighted_ = weights != nullptr;
    weights_ = weights != nullptr ? *weights : rvcEncPredWeights{};
    src_ = source;
    recon_ = recon;
    refs_ = std::move(refs);
    sliceType_ = sliceType;
    mb_.transform8x8Mode = static_cast<uint8_t>(transform8x8Mode ? 1 : 0);
    mb_.refCount = static_cast<uint8_t>(refs_.size());
}

// Resets what must not cross a slice border: the skip run, the remembered vector prediction and
// the QP, as the first mb_qp_delta counts from the slice QP. With a null writer just this state is
// set and no entropy coder starts; BeginRow then supplies a writer per row. The slice id is the
// first address plus 1, so 0 is no slice's id.
void rvcCMbEncoder::BeginSlice(int32_t sliceIndex, int32_t firstMb, int32_t sliceQp, rvcCBsWriter* writer) {
    slice_ = sliceIndex;
    sliceFirstMb_ = firstMb;
    lastQp_ = sliceQp;
    skipRun_ = 0;
    writer_ = writer;
    storeMode_ = false;
    mvpMemo_ = MvpMemo{};
    cabacMbWritten_ = false;
    coefOverflow_ = 0;
    mb_.qp = static_cast<uint8_t>(sliceQp);
    mb_.sliceId = static_cast<uint32_t>(firstMb + 1);
    if (writer == nullptr) return;
    if (useCabac_) {
        // cabac_alignment_one_bit, the slice's initial contexts, and (with
        // the bit writer) the engine started on the aligned writer.
        writer->AlignWithOnes();
        InitContexts(sliceType_ == 2 ? kCabacSetI : cabacInitIdc_, sliceQp);
    }
    SetBsWriter(writer);
}

void rvcCMbEncoder::InitContexts(int32_t initType, int32_t qp) {
    if (!useCabac_) return;
    cabacSyntax_->InitContexts(initType, qp);
    if (cabacTextWriter_) cabacTextWriter_->InitTextContexts();
}

// Hands one bit writer to the CAVLC syntax and its text writer, so macroblock and text bits land
// in one stream in call order. The CABAC syntax gets it only while CABAC is selected, because that
// starts the arithmetic engine. A null writer changes nothing.
ns_util::rvcResult rvcCMbEncoder::SetBsWriter(rvcCBsWriter* writer) {
    if (writer == nullptr) return 0;
    writer_ = writer;
    cavlcSyntax_.SetWriter(writer);
    cavlcTextWriter_.SetWriter(writer);
    if (useCabac_) cabacSyntax_->SetWriter(writer);
    return 0;
}

// Selects the entropy coder and, for CABAC, builds its writer. Comes after Init, whose width it
// copies, and after the screen-content level is set, since scLevel_ decides which kind of CABAC
// writer is made. CABAC needs the six per-macroblock arrays checked below, through which it sees
// the neighbours; CAVLC does without them.
ns_util::rvcResult rvcCMbEncoder::SetEntropy(int32_t cabac, int32_t cabacInitIdc, const rvcMbInfoArrays& arrays) {
    if (cabac < 0 || cabac > 1 || cabacInitIdc < 0 || cabacInitIdc > 2) return enc_core_error::kBadConfig;
    useCabac_ = cabac;
    cabacInitIdc_ = cabacInitIdc;
    cabacArrays_ = arrays;
    cursorMb_ = -2;
    if (!cabac) {
        cabacTextWriter_.reset();
        cabacSyntax_.reset();
        SelectSyntaxCommon();
        return 0;
    }
    if (!arrays.mbKinds || !arrays.cbps || !arrays.cbfBits || !arrays.refIdx || !arrays.mvds || !arrays.chromaModes)
        return enc_core_error::kBadConfig;
    const int32_t scMode = scLevel_ >= 0 ? 1 : 0;
    // The dynamic_cast asks whether the existing writer is the screen-content one; a change of
    // that mode in either direction makes a new one. The text writer is dropped first because it
    // was created on the old writer's engine and would be left pointing at it.
    if (!cabacSyntax_ || (scMode == 1) != (dynamic_cast<rvcScCABACEncMBSyntax*>(cabacSyntax_.get()) != nullptr)) {
        cabacTextWriter_.reset();
        ns_util::rvcResult r = 0;
        cabacSyntax_.reset(CreateCabacEncMBSyntax(static_cast<int32_t>(kAllocTag), ns_util::rvc_cpu_flags(), &r, scMode,
                                                  &mb_, &cabacCursor_, kCabacInitPairs));
        SelectSyntaxCommon();  // never left on the writer just replaced
        if (!cabacSyntax_) return r != 0 ? r : enc_core_error::kBadConfig;
    }
    if (scMode) {
        cabacSyntax_->SetScLevel(static_cast<uint8_t>(scLevel_));
        // The text writer works on the arithmetic engine of the CABAC syntax, so text planes and
        // macroblock syntax form one arithmetic codeword.
        if (!cabacTextWriter_) {
            ns_util::rvcResult r = 0;
            cabacTextWriter_ = CreateTextWriterCabac(static_cast<int32_t>(kAllocTag), &r, &cabacSyntax_->Engine());
            if (!cabacTextWriter_) return r;
        }
    }
    mb_.widthMbs = static_cast<uint16_t>(widthInMbs_);
    SelectSyntaxCommon();
    return 0;
}

// Writes a vector difference and stores it for all 4x4 blocks of the partition at (x, y), sizes in
// 4x4 units. stored replaces the value kept as context when it differs from the one written, as
// for block vectors, which go out in whole samples but are remembered in quarter samples. While
// logging, both pairs go to the log and the cursor stays as it is.
void rvcCMbEncoder::CabacMvd(int32_t x, int32_t y, int32_t w, int32_t h, const int32_t mvd[2],
                             const int32_t* stored) {
    const int32_t keep[2] = {stored ? stored[0] : mvd[0], stored ? stored[1] : mvd[1]};
    if (CabacLogging()) {
        rowLog_.Put({cabac_log::kMvd, x, y, w, h, mvd[0], mvd[1], keep[0], keep[1]});
        return;
    }
    cabacSyntax_->WriteMvd(4 * y + x, mvd);
    // The partition's differences are the context of the next ones.
    for (int32_t by = y; by < y + h; ++by)
        for (int32_t bx = x; bx < x + w; ++bx)
            cabacCursor_.mvds[4 * by + bx] = rvcMv{static_cast<int16_t>(keep[0]), static_cast<int16_t>(keep[1])};
}

// Sets one block's context entry and writes no bits. A copy-skip uses it, whose vector is not in
// the stream.
void rvcCMbEncoder::CabacMvdEntry(int32_t blk, int32_t x, int32_t y) {
    if (CabacLogging()) {
        rowLog_.Put({cabac_log::kMvdEntry, blk, x, y});
        return;
    }
    cabacCursor_.mvds[blk & 15] = rvcMv{static_cast<int16_t>(x), static_cast<int16_t>(y)};
}

// Switches between coders that are already set up, without building anything. CABAC is refused
// until SetEntropy has created its writer.
ns_util::rvcResult rvcCMbEncoder::SelectEntropyCoder(int32_t cabac) {
    if (cabac && !cabacSyntax_) return enc_core_error::kBadConfig;
    useCabac_ = cabac ? 1 : 0;
    SelectSyntaxCommon();
    return 0;
}

// The returned State holds the small counters; the CABAC snapshot and the text contexts go into
// members of the encoder. With CABAC there is thus one saved state at a time, and a second
// SaveState replaces what the first one kept.
rvcCMbEncoder::State rvcCMbEncoder::SaveState() {
    if (useCabac_) {
        cabacSyntax_->TakeSnapshot(&cabacSaved_);
        if (cabacTextWriter_)
            textContextsSaved_.assign(cabacTextWriter_->Contexts(), cabacTextWriter_->Contexts() + kTextContexts);
    }
    return State{skipRun_, lastQp_, textToggle_, cabacMbWritten_};
}

// The entropy coder selected now must be the one that was selected at SaveState, since the CABAC
// part is put back only when useCabac_ is set. The text contexts are copied only if a full set was
// saved.
void rvcCMbEncoder::RestoreState(const State& s) {
    skipRun_ = s.skipRun;
    lastQp_ = s.lastQp;
    textToggle_ = s.textToggle;
    cabacMbWritten_ = s.cabacMbWritten;
    if (useCabac_) {
        cabacSyntax_->PutSnapshot(cabacSaved_);
        if (cabacTextWriter_ && textContextsSaved_.size() == static_cast<size_t>(kTextContexts))
            std::memcpy(cabacTextWriter_->MutableContexts(), textContextsSaved_.data(), kTextContexts);
    }
}

// The bits from bitPosition to the byte-aligned end if the slice stopped now. For CAVLC that is
// the open skip run, the stop bit and the padding: at position 100 with a run of 3, 5 + 1 bits
// lead to 106, which rounds up to 112, so the result is 12.
int64_t rvcCMbEncoder::PendingEndBits(int64_t bitPosition) const {
    int64_t end = bitPosition;
    if (useCabac_) {
        // The held word, the words waiting for a carry and the flushed low bits.
        const CabacEncEngine& e = cabacSyntax_->Engine().State();
        end += 16 + 16 * int64_t{e.pendingWords} + e.bitCount;
    } else {
        end += (skipRun_ ? rvcCBsWriter::UeLength(skipRun_) : 0) + 1;
    }
    return (end + 7) / 8 * 8 - bitPosition;
}

// Call it after EndSlice. In CABAC the flush at the terminating bin already ends with the stop
// bit, so just the byte is filled up; a regular end of NAL unit would add a second stop bit.
void rvcCMbEncoder::EndNalUnit(rvcCBsWriter* writer) const {
    if (!useCabac_) {
        writer->EndNalUnit();
        return;
    }
    writer->FlushToByte();
    writer->MarkPosition();
}

// Moves the CABAC cursor to the macroblock and clears its entries. While logging, just the address
// is recorded, and neither the engine nor the cursor is touched.
void rvcCMbEncoder::StartCabacMb(int32_t mbAddr) {
    if (CabacLogging()) {
        rowLog_.Put({cabac_log::kStartMb, mbAddr});
        return;
    }
    // end_of_slice_flag of the macroblock before is written here, because only now is it known
    // that another one follows. EndSlice writes the 1 after the last.
    if (cabacMbWritten_) cabacSyntax_->WriteEndOfSlice(0);
    cabacMbWritten_ = true;
    // Consecutive addresses step the pointers by one macroblock; a jump, or the first macroblock
    // after SetEntropy, computes them anew.
    if (mbAddr == cursorMb_ + 1)
        NextMb();
    else
        SetMbAddress(cabacArrays_, mbAddr);
    mb_.neighbourAvail = static_cast<uint8_t>((Neighbour(mbAddr, -1, 0) ? avail::kLeft : 0) |
                                              (Neighbour(mbAddr, 0, -1) ? avail::kTop : 0));
    mb_.widthMbs = static_cast<uint16_t>(widthInMbs_);
    ResetMbInfo();
}

// Gives the macroblock neutral values before it is coded: no coefficients, chroma mode 0,
// reference -1 and zero vector differences. Without this, entries from an earlier picture at the
// same address could enter the context choice. Arrays that are not kept are null and are passed
// over.
void rvcCMbEncoder::ResetMbInfo() {
    rvcMbCursor& c = cabacCursor_;
    if (c.mbKind == nullptr) return;  // the cursor is not kept
    if (c.sliceId != nullptr) *c.sliceId = mb_.sliceId;
    if (c.cbfBits != nullptr) *c.cbfBits = 0;
    if (c.cbp != nullptr) *c.cbp = 0;
    if (c.chromaMode != nullptr) *c.chromaMode = 0;
    if (c.refIdx != nullptr)
        for (int k = 0; k < 4; ++k) c.refIdx[k] = -1;
    if (c.mvds != nullptr)
        for (int k = 0; k < 16; ++k) c.mvds[k] = rvcMv{};
}

// Points the shared context at this macroblock's samples and clears its per-macroblock results.
// Source and reconstruction are each optional here. The plane offsets are 16 samples per
// macroblock in luma and 8 in chroma, as the pictures are 4:2:0.
void rvcCMbEncoder::StartMbContext(int32_t mbAddr, int32_t qp) {
    rvcMbContext& m = mb_;
    const int32_t mx = mbAddr % widthInMbs_;
    m.mbAddr = static_cast<uint32_t>(mbAddr);
    m.mbX = static_cast<uint16_t>(mx);
    m.mbY = static_cast<uint16_t>(mbAddr / widthInMbs_);
    if (src_ != nullptr) {
        m.srcStride = src_->stride_y();
        m.srcLuma = src_->y() + 16 * m.mbY * src_->stride_y() + 16 * mx;
        m.srcCb = src_->u() + 8 * m.mbY * src_->stride_c() + 8 * mx;
        m.srcCr = src_->v() + 8 * m.mbY * src_->stride_c() + 8 * mx;
    }
    if (recon_ != nullptr) {
        m.lumaStride = recon_->stride_y();
        m.lumaSamples = recon_->y() + 16 * m.mbY * recon_->stride_y() + 16 * mx;
        m.cbSamples = recon_->u() + 8 * m.mbY * recon_->stride_c() + 8 * mx;
        m.crSamples = recon_->v() + 8 * m.mbY * recon_->stride_c() + 8 * mx;
    }
    const uint32_t t = m.transform8x8Mode ? 1u : 0u;
    m.allowI8x8ISlice = sliceType_ == 2 && qp <= 30 ? t : 0u;
    m.allowI8x8PSlice = sliceType_ == 0 && qp > 32 ? t : 0u;
    m.allowInter8x8 = sliceType_ == 0 && qp <= 32 ? t : 0u;
    m.transform8x8 = 0;
    // One 32-bit word per macroblock column, used as four bytes: the counts of the bottom row of
    // luma blocks, which FinishMb fills in.
    m.nzRowSlot = rowNz_ ? reinterpret_cast<uint8_t*>(&rowNz_[static_cast<size_t>(mx)]) : nullptr;
    m.intraInWorkspace = 0;
    m.cbp = m.cbpLuma = m.cbpChroma = 0;
    m.cbCoded = m.crCoded = 0;
    std::fill(std::begin(m.mvd), std::end(m.mvd), 0u);
    if (m.mvOut != nullptr) *m.mvOut = 0;
    m.skipped = 0;
    m.refIdxHint = 0;
    // A hint preloads the mode fields. This writes through the CABAC cursor, so the cursor must
    // already stand on this macroblock. refIdxHint stays 0 when the hinted reference cannot be
    // used.
    if (const rvcMbHint* h = m.hint) {
        m.i16PredMode = h->i16Mode;
        m.chromaPredMode = h->chromaMode;
        // The hint keeps its modes in raster order, the cursor in blkIdx order.
        if ((h->kind == mbkind::kI4x4 || h->kind == mbkind::kI8x8) && cabacCursor_.intraModes != nullptr)
            for (int b = 0; b < 16; ++b)
                cabacCursor_.intraModes[b] = static_cast<int8_t>(h->intraModes[kBlkIdxToRaster[b]]);
        if (m.hintRefUnusable == 0) m.refIdxHint = static_cast<uint8_t>(h->refIdx);
    }
    if (m.skipDistOut != nullptr) *m.skipDistOut = 0;
}

// The step sizes are the element counts per macroblock, 16 vectors, 4 reference indices, 24 counts
// and so on, and must match the layout that SetMbAddress uses. cursorMb_ moves along, which is how
// StartCabacMb recognises the next consecutive address.
void rvcCMbEncoder::NextMb() {
    // Every array keeps one element per macroblock: a step of one element
    // each (arrays that are not kept stay null).
    rvcMbCursor& c = cabacCursor_;
    auto step = [](auto*& p, size_t n) {
        if (p != nullptr) p += n;
    };
    step(c.sliceId, 1);
    step(c.mbKind, 1);
    step(c.intraModes, 16);
    step(c.edgeModes, 8);
    step(c.qp, 1);
    step(c.chromaQp, 1);
    step(c.mvs, 16);
    step(c.refIdx, 4);
    step(c.refPic, 4);
    step(c.nzCounts, 24);
    step(c.mbCost, 1);
    step(c.cbp, 1);
    step(c.cbfBits, 1);
    step(c.mvds, 16);
    step(c.chromaMode, 1);
    step(c.i16Mode, 1);
    ++cursorMb_;
}

// Publishes what the macroblocks to the right and below read for their contexts, so it runs once
// the final kind is known. A P_Skip leaves reference 0 and zero differences, an intra macroblock
// reference -1. The chroma mode is kept for the predicted intra kinds only, and PCM counts as
// having coefficients everywhere.
void rvcCMbEncoder::FinishCabacMb(const rvcEncMbState& st, uint8_t chromaMode, int32_t cbp) {
    if (CabacLogging()) {
        rowLog_.Put({cabac_log::kFinishMb, st.kind, st.intra, cbp, chromaMode});
        return;
    }
    *cabacCursor_.mbKind = st.kind;
    *cabacCursor_.cbp = cbp;
    if (st.kind == mbkind::kIPcm) *cabacCursor_.cbfBits = cbf::kPcm;
    const bool intraModes = st.kind == mbkind::kI4x4 || st.kind == mbkind::kI8x8 || st.kind == mbkind::kI16x16;
    *cabacCursor_.chromaMode = intraModes ? chromaMode : 0;
    if (st.kind == mbkind::kPSkip) {
        for (int k = 0; k < 16; ++k) cabacCursor_.mvds[k] = rvcMv{};
        for (int k = 0; k < 4; ++k) cabacCursor_.refIdx[k] = 0;
    } else if (st.intra || rvcIsIntraKind(st.kind)) {
        for (int k = 0; k < 4; ++k) cabacCursor_.refIdx[k] = -1;
    } else if (sliceType_ == 2) {
        for (int k = 0; k < 4; ++k) cabacCursor_.refIdx[k] = 0;  // a block copy: reference 0, the picture itself
    }
}

// CAVLC sends the pattern as a mapped code number, with different maps for intra and inter
// prediction, so the wrong flag would make the decoder read another pattern. CABAC codes the
// pattern's bits directly and ignores the flag.
void rvcCMbEncoder::WriteCbp(uint32_t cbp, bool intra) {
    if (useCabac_) {
        CabacOut().WriteCbp(cbp);
        return;
    }
    cavlcSyntax_.WriteCbp(intra ? kCodeFromCbpIntra[cbp] : kCodeFromCbpInter[cbp]);
}

// cat is the standard's block category: 0 for Intra 16x16 DC, 1 for its AC, 2 for a 4x4 luma
// block, 3 for chroma DC and 4 for chroma AC.
void rvcCMbEncoder::WriteCabacBlock(const rvcLevelRecord& level, const rvcCoeffBlock& block, int32_t cat,
                                    int32_t blkIdx, int32_t intra) {
    CabacOut().WriteResidualBlock(level.scanned, block.numCoeffs, cat, blkIdx, intra);
}

// Merges the four 16-level parts of an 8x8 block into one 64-level scan: level 3 of part 2 goes to
// position 4 x 3 + 2 = 14. The count is taken again over all four parts, since each part's own
// count covers a quarter of the block.
void rvcCMbEncoder::WriteCabacBlock8x8(int32_t q) {
    // The four parts hold scan positions 4 i + part of the 8x8 block.
    rvcCabacBlockRecord rec;
    int count = 0;
    for (int g = 0; g < 4; ++g) {
        const int16_t* part = rec_.lumaLevels[4 * q + g].scanned;
        for (int i = 0; i < 16; ++i) {
            rec.coeffs[4 * i + g] = part[i];
            count += part[i] != 0;
        }
    }
    rec.count = static_cast<uint8_t>(count);
    CabacOut().WriteResidualBlock8x8(rec, 4 * q);
}

// Starts a macroblock row on its own writer, so that rows can be coded before the row above is
// finished. startQp is only a starting value here: the first QP delta and the first skip run
// depend on the row above, so they are recorded in row_ and not written. BeginSlice has to run
// first, as it turns row mode off.
void rvcCMbEncoder::BeginRow(rvcCBsWriter* rowWriter, int32_t startQp) {
    writer_ = rowWriter;
    cavlcSyntax_.SetWriter(rowWriter);
    cavlcTextWriter_.SetWriter(rowWriter);
    mvpMemo_ = MvpMemo{};
    lastQp_ = startQp;
    skipRun_ = 0;
    storeMode_ = true;
    row_ = RowRecord{};
    rowLog_.Clear();
}

// Must come before the mb_type of a macroblock that is not skipped in a P slice. CAVLC sends the
// number of skipped macroblocks, also when it is 0; CABAC sends a skip flag of 0.
void rvcCMbEncoder::FlushSkipRun() {
    if (useCabac_) {
        CabacOut().WriteSkipFlag(0);
        return;
    }
    // leadSkips below 0 means that no run of this row was recorded yet. If the row above ended
    // with 3 skips and this one starts with 2, the stream needs a single run of 5, which cannot be
    // known here.
    if (storeMode_ && row_.leadSkips < 0) {
        // The run may continue the row above's trailing skips: the row writer writes it.
        row_.leadSkips = static_cast<int32_t>(skipRun_);
    } else {
        writer_->WriteUe(skipRun_);
    }
    skipRun_ = 0;
}

// Ends the entropy-coded data of the slice. With CAVLC, skips at the end have no following
// macroblock to carry them, so the run is sent here, but only when it is not 0. With CABAC nothing
// is written if the slice has no macroblock.
ns_util::rvcResult rvcCMbEncoder::EndSlice() {
    if (useCabac_) {
        // The last macroblock's end_of_slice_flag flushes the engine.
        if (cabacMbWritten_) cabacSyntax_->WriteEndOfSlice(1);
        cabacMbWritten_ = false;
        return 0;
    }
    if (sliceType_ == 0 && skipRun_ > 0) writer_->WriteUe(skipRun_);
    skipRun_ = 0;
    return 0;
}

// nC for a 4x4 luma block: the rounded-up mean of the counts to the left and above, so 3 and 4
// give 4. With one neighbour its count is taken, with none 0. cur has to hold the counts of this
// macroblock's earlier blocks, which is why the writers store each count right after the block.
int32_t rvcCMbEncoder::LumaNc(int32_t mbAddr, int32_t raster, const uint8_t* cur) const {
    const int32_t x = raster % 4, y = raster / 4;
    int32_t a = -1, b = -1;
    if (x > 0)
        a = cur[raster - 1];
    else if (const rvcEncMbState* m = Neighbour(mbAddr, -1, 0))
        a = m->nz[raster + 3];
    if (y > 0)
        b = cur[raster - 4];
    else if (const rvcEncMbState* m = Neighbour(mbAddr, 0, -1))
        b = m->nz[raster + 12];
    if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
    if (a >= 0) return a;
    return b >= 0 ? b : 0;
}

// The same rule as LumaNc on the 2x2 blocks of one chroma plane: the left macroblock gives its
// right column (raster + 1), the upper one its bottom row (raster + 2).
int32_t rvcCMbEncoder::ChromaNc(int32_t mbAddr, int32_t plane, int32_t raster, const uint8_t* cur) const {
    const int32_t x = raster % 2, y = raster / 2;
    int32_t a = -1, b = -1;
    if (x > 0)
        a = cur[raster - 1];
    else if (const rvcEncMbState* m = Neighbour(mbAddr, -1, 0))
        a = m->nzC[plane][raster + 1];
    if (y > 0)
        b = cur[raster - 2];
    else if (const rvcEncMbState* m = Neighbour(mbAddr, 0, -1))
        b = m->nzC[plane][raster + 2];
    if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
    if (a >= 0) return a;
    return b >= 0 ? b : 0;
}

// Remembers the last prediction made with nothing of the macroblock coded. With coded 0 the result
// depends on neighbours alone and not on cur, so it can be reused: SkipMv and a 16x16 partition on
// reference 0 ask the same question. Later partitions depend on cur and are computed each time.
// BeginSlice and BeginRow drop the memory.
void rvcCMbEncoder::PredictMv(int32_t mbAddr, const rvcEncMbState& cur, uint32_t coded, int32_t x, int32_t y,
                              int32_t w, int32_t shape, int32_t part, int32_t ref, int32_t mvp[2]) const {
    MvpMemo& memo = mvpMemo_;
    if (coded == 0 && memo.mbAddr == mbAddr && memo.x == x && memo.y == y && memo.w == w && memo.shape == shape &&
        memo.part == part && memo.ref == ref) {
        mvp[0] = memo.mvp[0];
        mvp[1] = memo.mvp[1];
        return;
    }
    PredictMvOfNeighbours(mbAddr, cur, coded, x, y, w, shape, part, ref, mvp);
    if (coded == 0) memo = MvpMemo{mbAddr, x, y, w, shape, part, ref, {mvp[0], mvp[1]}};
}

// Predicts a partition's vector from the blocks to the left (a), above (b) and above right (c). x,
// y and w are in 4x4 units, and coded has a bit per 4x4 block of cur that already holds motion.
// The decoder repeats this, so each substitution and its order must stay as they are.
void rvcCMbEncoder::PredictMvOfNeighbours(int32_t mbAddr, const rvcEncMbState& cur, uint32_t coded, int32_t x,
                                          int32_t y, int32_t w, int32_t shape, int32_t part, int32_t ref,
                                          int32_t mvp[2]) const {
    // The motion of the 4x4 block at (bx, by) relative to the current
    // macroblock: inside it (already coded partitions) or in a neighbour.
    auto get = [&](int32_t bx, int32_t by) {
        NeighbourMotion n;
        const rvcEncMbState* m = nullptr;
        if (bx >= 0 && bx < 4 && by >= 0 && by < 4) {
            // A block of this macroblock that comes later has no valid motion in cur yet. Treating
            // it as missing gives the decoder's view, for which it does not exist yet either.
            if (!(coded & (1u << (4 * by + bx)))) return n;  // later in decoding order
            m = &cur;
        } else if (by >= 0 && bx >= 4) {
            return n;  // right of the macroblock: not coded yet
        } else {
            m = Neighbour(mbAddr, bx < 0 ? -1 : bx >= 4 ? 1 : 0, by < 0 ? -1 : 0);
            if (m == nullptr) return n;
            // Wraps the position into the neighbour: -1 becomes 3 and 4 becomes 0, so (4, -1)
            // reads block 12 of the macroblock above right.
            bx = (bx + 4) % 4;
            by = (by + 4) % 4;
        }
        n.avail = true;
        // An intra neighbour keeps reference -1 and the zero vector but stays available, so it
        // matches no reference and still counts in the median.
        if (!m->intra) {
            const int32_t b = 4 * by + bx;
            n.ref = m->refs[2 * (by / 2) + bx / 2];
            n.mv[0] = m->mvs[b][0];
            n.mv[1] = m->mvs[b][1];
        }
        return n;
    };
    NeighbourMotion a = get(x - 1, y), b = get(x, y - 1), c = get(x + w, y - 1);
    // When the block above right is missing, the one above left takes its place. This is common
    // inside a macroblock, where that block often comes later in the coding order.
    if (!c.avail) c = get(x - 1, y - 1);
    // With only the left block available, all three are that block, so the result is its vector
    // even when its reference differs.
    if (!b.avail && !c.avail && a.avail) b = c = a;
    const NeighbourMotion* direct = nullptr;
    // Two-part shapes prefer one neighbour if it has the same reference. For 16x8 (shape 1) the
    // upper part looks above and the lower one left; for 8x16 (shape 2) the left part looks left
    // and the right one above right. Otherwise the general rule below decides.
    if (shape == 1) direct = part == 0 ? (b.ref == ref ? &b : nullptr) : (a.ref == ref ? &a : nullptr);
    if (shape == 2) direct = part == 0 ? (a.ref == ref ? &a : nullptr) : (c.ref == ref ? &c : nullptr);
    // Exactly one neighbour on the same reference gives its vector directly. With none, two or
    // three matches the median of all three is taken for each component, and a neighbour on
    // another reference takes part with its vector as it is.
    const int32_t matches = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
    if (direct == nullptr && matches == 1) direct = a.ref == ref ? &a : b.ref == ref ? &b : &c;
    if (direct != nullptr) {
        mvp[0] = direct->mv[0];
        mvp[1] = direct->mv[1];
        return;
    }
    for (int k = 0; k < 2; ++k) mvp[k] = Median(a.mv[k], b.mv[k], c.mv[k]);
}

// The vector a P_Skip gets without sending one. It is zero at the picture or slice edge and when
// the left or upper neighbour rests on reference 0 with a zero vector, and otherwise the 16x16
// prediction on reference 0. EncodeInterMb, ConvertToSkip and the choice of P_Skip rely on this
// one function, so they agree.
void rvcCMbEncoder::SkipMv(int32_t mbAddr, int32_t mv[2]) const {
    mv[0] = mv[1] = 0;
    const rvcEncMbState* a = Neighbour(mbAddr, -1, 0);
    const rvcEncMbState* b = Neighbour(mbAddr, 0, -1);
    if (a == nullptr || b == nullptr) return;
    // The left neighbour's block 3 (raster) and the upper neighbour's block 12.
    auto zeroRef0 = [](const rvcEncMbState* m, int32_t blk) {
        // refs has one entry per 8x8 quadrant: block 3 gives index 2 x 0 + 3 / 2 = 1, block 12
        // gives 2 x 1 + 0 = 2.
        return !m->intra && m->refs[2 * (blk / 8) + (blk % 4) / 2] == 0 && m->mvs[blk][0] == 0 && m->mvs[blk][1] == 0;
    };
    if (zeroRef0(a, 3) || zeroRef0(b, 12)) return;
    // An empty record is enough, because with coded 0 no block of the current macroblock is read.
    rvcEncMbState none;
    PredictMv(mbAddr, none, 0, 0, 0, 4, 0, 0, 0, mv);
}

// Codes the QP as a difference to the previous one in the slice and makes it the new lastQp_. It
// must be called only where the syntax has an mb_qp_delta, otherwise lastQp_ leaves the decoder's
// value.
ns_util::rvcResult rvcCMbEncoder::WriteQpDelta(int32_t qp) {
    if (CabacLogging()) {
        // The writer codes the difference to the QP before it in the slice.
        if (row_.deltaPos < 0) {
            row_.deltaPos = 0;
            row_.firstQp = qp;
        }
        lastQp_ = qp;
        rowLog_.Put({cabac_log::kQp, qp});
        return 0;
    }
    // Nothing is written at this place; its bit position and the wanted QP are kept in row_ for
    // the row writer. Later deltas of the row count from this QP and can be written at once.
    if (storeMode_ && row_.deltaPos < 0) {
        // The first delta of a row is relative to the row above's last QP: the row writer writes it.
        row_.deltaPos = writer_->BitPosition();
        row_.firstQp = qp;
        lastQp_ = qp;
        return 0;
    }
    // The decoder works modulo 52, so the difference is brought into -26..25: from QP 10 to QP 40
    // the 30 becomes -22, and 10 - 22 + 52 is 40 again.
    int32_t delta = qp - lastQp_;
    if (delta > 25) delta -= 52;
    if (delta < -26) delta += 52;
    lastQp_ = qp;
    return Syntax().WriteQpDelta(delta);
}

// offset and n choose the part of the scan: 0 and 16 for a whole block, 1 and 15 for an AC block
// whose DC level travels separately, 0 and 4 for chroma DC. nC picks the coeff_token table, and
// the decoder derives the same one from its neighbour counts.
void rvcCMbEncoder::WriteBlock(const rvcLevelRecord& level, const rvcCoeffBlock& block, int32_t offset, int32_t n,
                               int32_t nC) {
    // A block without levels may hold stale ones: only its coeff_token.
    if (block.numCoeffs == 0) {
        const rvcVlcCode& empty = kCoeffTokenCodes[rvcCoeffTokenClass(nC)][0][0];
        writer_->PutBits(empty.len, empty.code);
        return;
    }
    rvcWriteCavlcBlockFromScan(writer_, level.scanned + offset, n, nC);
}

// Copies the source macroblock into pix_ with strides 16 and 8, the layout the quantisers are
// called with. It has to run before they do; the text path later overwrites pix_ with the
// quantised samples.
void rvcCMbEncoder::LoadSource(int32_t mbAddr) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const uint8_t* y = src_->y() + 16 * my * src_->stride_y() + 16 * mx;
    for (int r = 0; r < 16; ++r) std::memcpy(pix_.srcLuma + 16 * r, y + r * src_->stride_y(), 16);
    const uint8_t* planes[2] = {src_->u(), src_->v()};
    for (int p = 0; p < 2; ++p) {
        const uint8_t* c = planes[p] + 8 * my * src_->stride_c() + 8 * mx;
        for (int r = 0; r < 8; ++r) std::memcpy(pix_.SrcChroma(p) + 8 * r, c + r * src_->stride_c(), 8);
    }
}

// Setup, the routine of the slice type, then the record. coded starts as the decided kind, and the
// routine changes it to Skip when an inter macroblock ends as P_Skip. FinishMb runs only on
// success, so a failed macroblock leaves the old entry in mbs_.
ns_util::rvcResult rvcCMbEncoder::EncodeMb(int32_t mbAddr, const rvcMbDecisionRecord& d) {
    int32_t qp = 0;
    rvcEncMbState st;
    if (ns_util::rvcResult r = StartMb(mbAddr, d, &qp, &st)) return r;
    rvcMbChoice coded = d.kind;
    const SliceRoutine routine = sliceType_ == 2 ? intraSliceRoutine_ : interSliceRoutine_;
    const ns_util::rvcResult r = (this->*routine)(mbAddr, d, qp, &st, &coded);
    if (r != 0) return r;
    FinishMb(mbAddr, d, coded, &st);
    return 0;
}

// Checks the address and QP before any bit is written. A QP of -1 takes lastQp_, which is the
// slice QP only until a macroblock sends another. In row mode the start of the macroblock is
// noted, as an entry index while logging and as a bit position otherwise.
ns_util::rvcResult rvcCMbEncoder::StartMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t* qp,
                                          rvcEncMbState* st) {
    if (mbAddr < sliceFirstMb_ || mbAddr >= mbCount_ || writer_ == nullptr) return enc_core_error::kBadDecision;
    if (d.qp < -1 || d.qp > 51) return enc_core_error::kBadDecision;
    convertedToSkip_ = false;
    if (storeMode_)
        row_.mbStarts.push_back(CabacLogging() ? static_cast<int64_t>(rowLog_.log().size()) : writer_->BitPosition());
    *qp = d.qp < 0 ? lastQp_ : d.qp;
    st->slice = slice_;
    scResidualMb_ = false;
    // The cursor moves first, because StartMbContext writes hinted intra modes through it.
    if (useCabac_) StartCabacMb(mbAddr);
    StartMbContext(mbAddr, *qp);
    return 0;
}

ns_util::rvcResult rvcCMbEncoder::EncodeIntraSliceMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                     rvcEncMbState* st, rvcMbChoice* /*coded*/) {
    mbTypeOffset_ = 0;
    intraSlice_ = 1;
    switch (d.kind) {
        case rvcMbChoice::Inter:
        case rvcMbChoice::Skip: return enc_core_error::kBadDecision;
        case rvcMbChoice::BlockCopy: return EncodeBlockCopyMb(mbAddr, d, qp, st);
        default: return EncodeIntraMb(mbAddr, d, qp, st);
    }
}

// In P slices the five inter types come first, so the intra types are shifted by 5: PCM is 25 + 5
// = 30 and text 26 + 5 = 31. Inter macroblocks flush the skip run on their own once it is certain
// that they are not skipped.
ns_util::rvcResult rvcCMbEncoder::EncodeInterSliceMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                     rvcEncMbState* st, rvcMbChoice* coded) {
    mbTypeOffset_ = 5;
    intraSlice_ = 0;
    switch (d.kind) {
        case rvcMbChoice::Inter:
        case rvcMbChoice::Skip: {
            bool skip = d.kind == rvcMbChoice::Skip;
            // A 16x16 block without residual on reference 0 is the same picture content as a
            // P_Skip if its vector equals the skip vector, so it is sent as one.
            if (d.kind == rvcMbChoice::Inter && d.noResidual && d.partition == 0 && d.refIdx == 0) {
                int32_t mv[2];
                SkipMv(mbAddr, mv);
                skip = mv[0] == d.mvx && mv[1] == d.mvy;
            }
            const ns_util::rvcResult r = EncodeInterMb(mbAddr, d, qp, skip, st);
            if (skip || convertedToSkip_) *coded = rvcMbChoice::Skip;
            return r;
        }
        case rvcMbChoice::Intra16x16:
        case rvcMbChoice::Pcm:
        case rvcMbChoice::Intra4x4:
        case rvcMbChoice::Intra8x8:
        case rvcMbChoice::Text:
            // An intra macroblock in a P slice: the skip run before it first.
            FlushSkipRun();
            return EncodeIntraMb(mbAddr, d, qp, st);
        default:
            // Block copies exist in I slices only.
            return enc_core_error::kBadDecision;
    }
}

ns_util::rvcResult rvcCMbEncoder::EncodeIntraMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                rvcEncMbState* st) {
    switch (d.kind) {
        case rvcMbChoice::Intra4x4: return EncodeIntra4x4(mbAddr, d, qp, st);
        case rvcMbChoice::Intra8x8:
            if (!t8Mode_) return enc_core_error::kBadDecision;
            return EncodeIntra8x8(mbAddr, d, qp, st);
        case rvcMbChoice::Intra16x16: return EncodeIntra16x16(mbAddr, d, qp, st);
        case rvcMbChoice::Pcm: return EncodePcm(mbAddr, st);
        case rvcMbChoice::Text: return EncodeTextMb(mbAddr, d, st);
        default: return enc_core_error::kBadDecision;
    }
}

// Turns the result into the record that neighbours, later rows and pictures rely on. It runs after
// the bits are written, since the residual writers fill the counts and cbp in *st.
void rvcCMbEncoder::FinishMb(int32_t mbAddr, const rvcMbDecisionRecord& d, rvcMbChoice coded, rvcEncMbState* st) {
    // Indexed by rvcMbChoice, so the order has to follow the enumeration and a new choice needs an
    // entry. A block copy is recorded as a 16x16 inter macroblock.
    static constexpr uint8_t kKinds[] = {mbkind::kI16x16, mbkind::kIPcm, mbkind::kP16x16, mbkind::kPSkip,
                                         mbkind::kI4x4,   mbkind::kI8x8, mbkind::kScText, mbkind::kP16x16};
    st->kind = kKinds[static_cast<int>(coded)];
    if (coded == rvcMbChoice::Inter)
        st->kind = d.partition == 1   ? mbkind::kP16x8
                   : d.partition == 2 ? mbkind::kP8x16
                   : d.partition == 3 ? mbkind::kP8x8
                   : d.partition == 4 ? mbkind::kP8x8Ref0
                                      : mbkind::kP16x16;
    // Takes the QP in force and not the decided one: a macroblock that sent no delta has the QP of
    // the macroblock before it, which is also what the decoder assumes.
    st->qp = static_cast<uint8_t>(lastQp_);
    mb_.cbp = st->cbp;
    mb_.cbpLuma = static_cast<uint8_t>(st->cbp & 15);
    mb_.cbpChroma = static_cast<uint8_t>((st->cbp >> 4) & 3);
    mb_.transform8x8 = st->t8;
    if (mb_.analysisKind != nullptr && (*mb_.analysisKind == 5 || *mb_.analysisKind == 13)) mb_.skipped = 1;
    if (!useCabac_ && !storeMode_ && mb_.nzRowSlot != nullptr)
        std::memcpy(mb_.nzRowSlot, st->nz + 12, 4);  // the bottom row of luma blocks, for the macroblock below
    if (useCabac_) {
        if (st->kind == mbkind::kP8x8Ref0) st->kind = mbkind::kP8x8;  // written as P_8x8
        FinishCabacMb(*st, d.chromaMode, st->kind == mbkind::kIPcm ? 63 : st->cbp);
        if (!CabacLogging() && cursorMb_ == mbAddr) FinishCursorModes(*st);
    }
    if (scLevel_ >= 0) {
        // What the screen-content decoder derives for the deblocking filter
        // and for the pictures that copy from this one.
        st->exact = coded == rvcMbChoice::BlockCopy || scResidualMb_ ? 1 : ExactMb(mbAddr, *st);
        // At level 2 and above every exact macroblock gets the flag, exact copies included; at
        // levels 0 and 1 text macroblocks alone do.
        st->zeroQp = scLevel_ > 1 ? st->exact : (st->kind == mbkind::kScText ? 1 : 0);
        if (recon_->exact.size() == static_cast<size_t>(mbCount_))
            recon_->exact[static_cast<size_t>(mbAddr)] = st->exact;
        mb_.blockCopy = coded == rvcMbChoice::BlockCopy ? 1 : 0;
        mb_.scResidual = scResidualMb_ ? 1 : 0;
        if (mb_.sideMap != nullptr) *mb_.sideMap = st->exact;  // the static flag of the owner's map
    }
    mbs_[static_cast<size_t>(mbAddr)] = *st;
    // deltaPos is set while the row's first delta is met, so the first macroblock to finish with
    // it set is the one that the delta belongs to.
    if (storeMode_ && row_.deltaPos >= 0 && row_.firstDeltaMb < 0) row_.firstDeltaMb = mbAddr;
}

// Keeps the modes in the cursor's arrays for the mode prediction of later macroblocks. Kinds
// without block modes store 2 (DC), the value they count as in PredictedIntraMode.
void rvcCMbEncoder::FinishCursorModes(const rvcEncMbState& st) {
    const bool nxn = st.kind == mbkind::kI4x4 || st.kind == mbkind::kI8x8;
    if (int8_t* modes = cabacCursor_.intraModes)
        for (int b = 0; b < 16; ++b) modes[b] = nxn ? static_cast<int8_t>(st.modes[kBlkIdxToRaster[b]]) : int8_t{2};
    if (uint8_t* edge = cabacCursor_.edgeModes) {
        // The bottom row (raster 12 to 15), then the right column of rows 0
        // to 2 (raster 3, 7, 11) and a zero byte; DC everywhere for the
        // other kinds.
        static constexpr int kEdge[7] = {12, 13, 14, 15, 3, 7, 11};
        for (int k = 0; k < 7; ++k) edge[k] = nxn ? st.modes[kEdge[k]] : uint8_t{2};
        edge[7] = nxn ? 0 : 2;
    }
}

// Predicts luma and chroma from the reconstructed neighbours, quantises, reconstructs and then
// writes header, QP, luma and chroma in syntax order. A mode whose neighbours are missing in this
// slice is refused: vertical needs the row above, horizontal the left column, plane both and the
// corner. DC works with whatever exists.
ns_util::rvcResult rvcCMbEncoder::EncodeIntra16x16(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                   rvcEncMbState* st) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const bool top = Neighbour(mbAddr, 0, -1) != nullptr;
    const bool left = Neighbour(mbAddr, -1, 0) != nullptr;
    const bool topLeft = Neighbour(mbAddr, -1, -1) != nullptr;
    if (d.i16Mode > 3 || d.chromaMode > 3) return enc_core_error::kBadDecision;
    if ((d.i16Mode == 0 && !top) || (d.i16Mode == 1 && !left) || (d.i16Mode == 3 && !(top && left && topLeft)))
        return enc_core_error::kBadDecision;
    if ((d.chromaMode == 2 && !top) || (d.chromaMode == 1 && !left) || (d.chromaMode == 3 && !(top && left && topLeft)))
        return enc_core_error::kBadDecision;
    // Bit 0 says that the upper neighbour exists, bit 1 the left one; it selects the DC variant,
    // which averages only the samples that are there.
    const uint32_t mask = (top ? 1u : 0u) | (left ? 2u : 0u);
    st->intra = 1;
    LoadSource(mbAddr);

    // Neighbour samples in the intra kernels' work layout (row stride 32).
    auto gather = [&](const uint8_t* plane, int64_t stride, int32_t n, int32_t x0, int32_t y0, uint8_t* work) {
        // Work layout: the corner at 0, the upper row from 1, and the left sample of row y at 32 +
        // 32 y. The block itself would start at 33, which is the address the kernels get. Missing
        // neighbours stay 0.
        std::memset(work, 0, 32 * 17);
        if (top) std::memcpy(work + 1, plane + (y0 - 1) * stride + x0, static_cast<size_t>(n));
        if (left)
            for (int32_t y = 0; y < n; ++y) work[32 + 32 * y] = plane[(y0 + y) * stride + x0 - 1];
        if (topLeft) work[0] = plane[(y0 - 1) * stride + x0 - 1];
    };
    alignas(32) uint8_t work[32 * 17];
    alignas(32) uint8_t pred[256];
    gather(recon_->y(), recon_->stride_y(), 16, 16 * mx, 16 * my, work);
    intra_->Predict16x16(d.i16Mode == 2 ? rvcIntraDc16x16Mode(mask) : d.i16Mode, pred, work + 33);
    uint8_t cbp = 0;
    // A DC prediction is flat, so one DC level can take all of it to black. At QP 10 a level of 8
    // moves the samples by 1, so a prediction of 128 needs -1024; at QP 34 one level moves them by
    // 2, so -64 does. With neighbours present, QP 34 is refused, as their mean need not be 128.
    if (d.flatBlack) {
        if (d.i16Mode != 2 || d.chromaMode != 0 || (qp != 10 && !(qp == 34 && mask == 0)))
            return enc_core_error::kBadDecision;
        transQuant_->LumaDcLevel(static_cast<int16_t>(qp == 34 ? -64 : -8 * pred[0]), pred, 16, qp);
    } else {
        transQuant_->TransQuantLuma16x16(&cbp, pix_.srcLuma, pred, 16, qp);
    }
    uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
    // The luma calls above leave the reconstructed samples in pred, so this copy is the
    // reconstruction and not the bare prediction.
    for (int r = 0; r < 16; ++r) std::memcpy(dstY + r * recon_->stride_y(), pred + 16 * r, 16);

    alignas(32) uint8_t predC[2][64];
    const uint8_t* planes[2] = {recon_->u(), recon_->v()};
    for (int p = 0; p < 2; ++p) {
        gather(planes[p], recon_->stride_c(), 8, 8 * mx, 8 * my, work);
        intra_->PredictChroma(d.chromaMode == 0 ? rvcIntraDcChromaMode(mask) : d.chromaMode, predC[p], work + 33);
    }
    uint8_t* predPtrs[2] = {predC[0], predC[1]};
    int32_t cbpC = 0;
    if (d.flatBlack) {
        // The DC prediction is flat in each 4x4 block: the levels that take it to 128.
        int32_t res[2] = {0, 0};
        for (int p = 0; p < 2; ++p) {
            // Offsets 0, 4, 32 and 36 are the first samples of the four 4x4 blocks at stride 8. If
            // all four are 100, each difference is 28 and the levels are 112, 0, 0, 0.
            const int32_t d0 = 128 - predC[p][0], d1 = 128 - predC[p][4];
            const int32_t d2 = 128 - predC[p][32], d3 = 128 - predC[p][36];
            const int16_t levels[4] = {static_cast<int16_t>(d0 + d1 + d2 + d3), static_cast<int16_t>(d0 - d1 + d2 - d3),
                                       static_cast<int16_t>(d0 + d1 - d2 - d3),
                                       static_cast<int16_t>(d0 - d1 - d2 + d3)};
            transQuant_->ChromaDcLevels(&res[p], levels, p);
        }
        cbpC = std::max(res[0], res[1]);
    } else {
        cbpC = TransQuantChroma(predPtrs, qp, 0);
    }
    ReconstructChroma(mbAddr, predPtrs, qp, cbpC, 0);

    // An Intra 16x16 macroblock can only say that all or none of its AC blocks are coded, so any
    // set bit becomes the full pattern 15 and all sixteen blocks are written.
    const bool acLuma = (cbp & 0x0F) != 0;
    WriteIntra16x16Header(d.i16Mode, d.chromaMode, acLuma, cbpC);
    // Always sent: the mb_type announces the residual of an Intra 16x16 macroblock.
    WriteQpDelta(qp);
    st->cbp = static_cast<uint8_t>((acLuma ? 0x0F : 0) | (cbpC << 4));
    WriteLuma16x16(mbAddr, acLuma, st);
    WriteChroma(mbAddr, cbpC, st);
    return 0;
}

// The type number is 1 + mode + 4 x chroma pattern, and 12 more with luma AC. In a P slice, mode 2
// with chroma pattern 1 and AC gives 5 + 13 + 2 + 4 = 24.
void rvcCMbEncoder::WriteIntra16x16Header(uint8_t i16Mode, uint8_t chromaMode, bool acLuma, int32_t cbpChroma) {
    // The mb_type carries the prediction mode and both coded block patterns.
    const uint32_t offset = acLuma ? 13u : 1u;
    Syntax().WriteMbType(mbTypeOffset_ + offset + i16Mode + 4u * static_cast<uint32_t>(cbpChroma), intraSlice_);
    Syntax().WriteIntraChromaPredMode(chromaMode);
}

// Entry 16 of rec_ is the DC block, sent even when it is empty; its nC comes from the neighbours
// of block 0. The DC count does not go into nz, which holds the AC counts alone.
void rvcCMbEncoder::WriteLuma16x16(int32_t mbAddr, bool acLuma, rvcEncMbState* st) {
    if (useCabac_) {
        WriteCabacBlock(rec_.lumaLevels[16], rec_.lumaBlocks[16], 0, 0, 1);
    } else {
        WriteBlock(rec_.lumaLevels[16], rec_.lumaBlocks[16], 0, 16, LumaNc(mbAddr, 0, st->nz));
    }
    if (!acLuma) return;
    // Blocks go in coding order, and kBlockPosition gives the raster place of each. The count is
    // stored after the write, so the next blocks find it as their left or upper neighbour.
    for (int b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        if (useCabac_)
            WriteCabacBlock(rec_.lumaLevels[b], rec_.lumaBlocks[b], 1, raster, 1);
        else
            WriteBlock(rec_.lumaLevels[b], rec_.lumaBlocks[b], 1, 15, LumaNc(mbAddr, raster, st->nz));
        st->nz[raster] = rec_.lumaBlocks[b].numCoeffs;
    }
}

// Quantises both chroma planes at the chroma QP and returns their common pattern: 0 nothing, 1 DC
// only, 2 DC and AC. If Cb gives 2 and Cr 0, the pattern is 2 and Cr's blocks are sent too.
int32_t rvcCMbEncoder::TransQuantChroma(const uint8_t* const pred[2], int32_t qp, int32_t inter) {
    const int32_t qpc = rvcChromaQp(qp);
    int32_t res[2] = {0, 0};
    for (int p = 0; p < 2; ++p)
        transQuant_->TransQuantChroma(&res[p], pix_.SrcChroma(p), pred[p], 8, qpc, inter ? 0 : 1, p);
    mb_.cbCoded = static_cast<uint8_t>(res[0]);
    mb_.crCoded = static_cast<uint8_t>(res[1]);
    // One pattern for both planes, the larger result: both planes' blocks
    // are written and reconstructed with it.
    return std::max(res[0], res[1]);
}

// Uses the levels TransQuantChroma just left in rec_, so it has to follow that call with the same
// QP. Each plane owns five entries there, four blocks and then its DC block, hence 5 * p. cbpC
// must be the pattern that is sent, otherwise encoder and decoder would differ.
void rvcCMbEncoder::ReconstructChroma(int32_t mbAddr, const uint8_t* const pred[2], int32_t qp, int32_t cbpC,
                                      int32_t inter) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const int32_t qpc = rvcChromaQp(qp);
    uint8_t* planes[2] = {recon_->u(), recon_->v()};
    for (int p = 0; p < 2; ++p) {
        uint8_t* dst = planes[p] + 8 * my * recon_->stride_c() + 8 * mx;
        if (cbpC == 0) {
            // Nothing coded: the reconstruction is the prediction.
            for (int r = 0; r < 8; ++r) std::memcpy(dst + r * recon_->stride_c(), pred[p] + 8 * r, 8);
            continue;
        }
        activeRecon_->ReconChroma(dst, recon_->stride_c(), pred[p], 8, 5 * p, qpc, cbpC, inter);
    }
}

// Writes the DC blocks of both planes first and then the AC blocks of Cb and of Cr, as the syntax
// orders them. The chroma DC blocks have four levels and pass a fixed 17 where other blocks pass a
// neighbour count. AC counts are stored only when AC is sent.
void rvcCMbEncoder::WriteChroma(int32_t mbAddr, int32_t cbpC, rvcEncMbState* st) {
    if (useCabac_) {
        const int32_t intra = st->intra;
        if (cbpC >= 1)
            for (int p = 0; p < 2; ++p)
                WriteCabacBlock(rec_.chromaLevels[5 * p + 4], rec_.chromaBlocks[5 * p + 4], 3, p, intra);
        if (cbpC == 2)
            for (int p = 0; p < 2; ++p)
                for (int k = 0; k < 4; ++k) {
                    WriteCabacBlock(rec_.chromaLevels[5 * p + k], rec_.chromaBlocks[5 * p + k], 4, 4 * p + k, intra);
                    st->nzC[p][k] = rec_.chromaBlocks[5 * p + k].numCoeffs;
                }
        return;
    }
    if (cbpC >= 1)
        for (int p = 0; p < 2; ++p) WriteBlock(rec_.chromaLevels[5 * p + 4], rec_.chromaBlocks[5 * p + 4], 0, 4, 17);
    if (cbpC == 2)
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 4; ++k) {
                WriteBlock(rec_.chromaLevels[5 * p + k], rec_.chromaBlocks[5 * p + k], 1, 15,
                           ChromaNc(mbAddr, p, k, st->nzC[p]));
                st->nzC[p][k] = rec_.chromaBlocks[5 * p + k].numCoeffs;
            }
}

// Predicts both chroma planes from the reconstruction around the macroblock and returns false when
// the mode lacks a neighbour it needs. The neighbours must not have been deblocked yet, since
// intra prediction in the decoder uses unfiltered samples. work has the layout of
// EncodeIntra16x16, with eight rows.
bool rvcCMbEncoder::PredictIntraChroma(int32_t mbAddr, uint8_t mode, uint8_t pred[2][64]) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const bool top = Neighbour(mbAddr, 0, -1) != nullptr;
    const bool left = Neighbour(mbAddr, -1, 0) != nullptr;
    const bool topLeft = Neighbour(mbAddr, -1, -1) != nullptr;
    if (mode > 3 || (mode == 2 && !top) || (mode == 1 && !left) || (mode == 3 && !(top && left && topLeft)))
        return false;
    const uint32_t mask = (top ? 1u : 0u) | (left ? 2u : 0u);
    const uint8_t* planes[2] = {recon_->u(), recon_->v()};
    const int64_t stride = recon_->stride_c();
    alignas(32) uint8_t work[32 * 9];
    for (int p = 0; p < 2; ++p) {
        std::memset(work, 0, sizeof work);
        const uint8_t* at = planes[p] + 8 * my * stride + 8 * mx;
        if (top) std::memcpy(work + 1, at - stride, 8);
        if (left)
            for (int y = 0; y < 8; ++y) work[32 + 32 * y] = at[y * stride - 1];
        if (topLeft) work[0] = at[-stride - 1];
        intra_->PredictChroma(mode == 0 ? rvcIntraDcChromaMode(mask) : mode, pred[p], work + 33);
    }
    return true;
}

// Each block is predicted, quantised and reconstructed before the next one, because the next
// predicts from its samples. The syntax puts all modes and the pattern before the residual, so
// nothing but samples, levels and modes is produced in the loop and the writing follows it.
ns_util::rvcResult rvcCMbEncoder::EncodeIntra4x4(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                 rvcEncMbState* st) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const rvcEncMbState* mbTop = Neighbour(mbAddr, 0, -1);
    const rvcEncMbState* mbLeft = Neighbour(mbAddr, -1, 0);
    const bool mbTopLeft = Neighbour(mbAddr, -1, -1) != nullptr;
    const bool mbTopRight = Neighbour(mbAddr, 1, -1) != nullptr;
    alignas(32) uint8_t predC[2][64];
    if (!PredictIntraChroma(mbAddr, d.chromaMode, predC)) return enc_core_error::kBadDecision;
    st->intra = 1;
    LoadSource(mbAddr);
    uint8_t rasterToBlk[16];
    for (int b = 0; b < 16; ++b) rasterToBlk[rvcCEncTransQuant::kBlockPosition[b]] = static_cast<uint8_t>(b);

    const int64_t stride = recon_->stride_y();
    uint8_t* mbY = recon_->y() + 16 * my * stride + 16 * mx;
    uint8_t predModes[16];
    uint8_t cbp = 0;
    for (int b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        const int32_t bx = raster % 4, by = raster / 4;
        const bool top = by > 0 || mbTop != nullptr;
        const bool left = bx > 0 || mbLeft != nullptr;
        const bool topLeft = (bx > 0 && by > 0) || (bx == 0 && by > 0 && mbLeft) || (by == 0 && bx > 0 && mbTop) ||
                             (bx == 0 && by == 0 && mbTopLeft);
        // Above the macroblock this depends on the neighbours; inside it the block must come
        // earlier in coding order. Block 3 at raster 5 would need raster 2, which is block 4, so
        // it has none. The right column below the first row has none either.
        bool topRight;
        if (by == 0)
            topRight = bx < 3 ? mbTop != nullptr : mbTopRight;
        else
            topRight = bx < 3 && rasterToBlk[raster - 3] < b;
        const uint8_t mode = d.i4Modes[b];
        // Modes 0, 3 and 7 read the row above, 1 and 8 the left column, and 4, 5 and 6 both with
        // the corner. Mode 2 is DC and needs nothing. A missing row above right is no reason for
        // refusal, as it is replaced below.
        const bool needTop = mode == 0 || mode == 3 || mode == 7;
        const bool needLeft = mode == 1 || mode == 8;
        const bool needAll = mode == 4 || mode == 5 || mode == 6;
        if (mode > 8 || (needTop && !top) || (needLeft && !left) || (needAll && !(top && left && topLeft)))
            return enc_core_error::kBadDecision;

        predModes[b] = PredictedIntraMode(mbAddr, *st, raster);
        st->modes[raster] = mode;

        alignas(32) uint8_t work[32 * 5];
        std::memset(work, 0, sizeof work);
        uint8_t* at = mbY + 4 * by * stride + 4 * bx;
        // Where the four samples above right do not exist, the last sample above is repeated, as
        // the decoder does. The modes that reach to the right then read defined values.
        if (top) {
            std::memcpy(work + 1, at - stride, 4);
            if (topRight)
                std::memcpy(work + 5, at - stride + 4, 4);
            else
                std::memset(work + 5, at[-stride + 3], 4);
        }
        if (left)
            for (int y = 0; y < 4; ++y) work[32 + 32 * y] = at[y * stride - 1];
        if (topLeft) work[0] = at[-stride - 1];
        const uint32_t mask = (top ? 1u : 0u) | (left ? 2u : 0u);
        alignas(16) uint8_t pred[16];
        intra_->Predict4x4(mode == 2 ? rvcIntraDc4x4Slot(mask) : mode, pred, work + 33);
        transQuant_->TransQuantIntra4x4(pix_.srcLuma + 4 * by * 16 + 4 * bx, pred, b, qp, 0x7fffffff, 0);
        // One pattern bit covers four consecutive blocks in coding order, an 8x8 quadrant: blocks
        // 4 to 7 set bit 1.
        if (rec_.lumaBlocks[b].numCoeffs) cbp |= static_cast<uint8_t>(1 << (b / 4));
        activeRecon_->ReconLuma4x4(at, stride, pred, 4, b, qp);
    }
    uint8_t* predCPtrs[2] = {predC[0], predC[1]};
    const int32_t cbpC = TransQuantChroma(predCPtrs, qp, 0);
    ReconstructChroma(mbAddr, predCPtrs, qp, cbpC, 0);
    const uint32_t cbpAll = cbp | (static_cast<uint32_t>(cbpC) << 4);

    Syntax().WriteMbType(mbTypeOffset_, intraSlice_);
    // transform_size_8x8_flag is in the stream only if the picture's PPS allows the 8x8 transform,
    // so a 0 is sent under the same condition.
    if (t8Mode_) Syntax().WriteTransform8x8Flag(0);
    WriteIntra4x4Modes(d.i4Modes, predModes, d.chromaMode);
    WriteCbp(cbpAll, true);
    if (cbpAll != 0) WriteQpDelta(qp);
    st->cbp = static_cast<uint8_t>(cbpAll);
    WriteResidual(mbAddr, cbp, cbpC, st);
    return 0;
}

// A mode equal to its prediction costs one flag. Otherwise the prediction itself is left out of
// the numbering, so that eight values are enough: with a prediction of 2, mode 1 is sent as 1 and
// mode 5 as 4.
void rvcCMbEncoder::WriteIntraModes(const uint8_t* modes, const uint8_t* predicted, int32_t count) {
    for (int32_t b = 0; b < count; ++b) {
        const uint8_t mode = modes[b];
        if (mode == predicted[b]) {
            Syntax().WritePrevIntraPredFlag(1);
        } else {
            Syntax().WritePrevIntraPredFlag(0);
            Syntax().WriteRemIntraPredMode(mode < predicted[b] ? mode : mode - 1u);
        }
    }
}

uint8_t rvcCMbEncoder::PredictedIntraMode(int32_t mbAddr, const rvcEncMbState& st, int32_t raster) const {
    // The smaller of the left and upper blocks' modes, DC when either is
    // missing; neighbours that are not Intra4x4/8x8 count as DC.
    const int32_t bx = raster % 4, by = raster / 4;
    const rvcEncMbState* left = bx > 0 ? &st : Neighbour(mbAddr, -1, 0);
    const rvcEncMbState* top = by > 0 ? &st : Neighbour(mbAddr, 0, -1);
    if (left == nullptr || top == nullptr) return 2;
    // Within the current macroblock the modes are taken without asking for the kind, because
    // st.kind is not set before FinishMb. For other macroblocks the kind decides whether the modes
    // mean anything.
    auto modeOf = [](const rvcEncMbState* m, int32_t r, bool own) -> int32_t {
        if (!own && m->kind != mbkind::kI4x4 && m->kind != mbkind::kI8x8) return 2;
        return m->modes[r];
    };
    const int32_t a = bx > 0 ? modeOf(left, raster - 1, true) : modeOf(left, raster + 3, false);
    const int32_t b = by > 0 ? modeOf(top, raster - 4, true) : modeOf(top, raster + 12, false);
    return static_cast<uint8_t>(std::min(a, b));
}

// The 8x8 counterpart of EncodeIntra4x4, with the same need to finish a block before the next.
// EncodeIntraMb has already made sure that the picture allows the 8x8 transform, so the flag is
// written without a test.
ns_util::rvcResult rvcCMbEncoder::EncodeIntra8x8(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                 rvcEncMbState* st) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const bool mbTop = Neighbour(mbAddr, 0, -1) != nullptr;
    const bool mbLeft = Neighbour(mbAddr, -1, 0) != nullptr;
    const bool mbTopLeft = Neighbour(mbAddr, -1, -1) != nullptr;
    const bool mbTopRight = Neighbour(mbAddr, 1, -1) != nullptr;
    alignas(32) uint8_t predC[2][64];
    if (!PredictIntraChroma(mbAddr, d.chromaMode, predC)) return enc_core_error::kBadDecision;
    st->intra = 1;
    st->t8 = 1;
    LoadSource(mbAddr);
    const int64_t stride = recon_->stride_y();
    uint8_t* mbY = recon_->y() + 16 * my * stride + 16 * mx;
    uint8_t predModes[4];
    uint8_t cbp = 0;
    for (int32_t q = 0; q < 4; ++q) {
        const int32_t qx = q % 2, qy = q / 2;
        const int32_t raster = 8 * qy + 2 * qx;
        const bool top = qy > 0 || mbTop;
        const bool left = qx > 0 || mbLeft;
        // The corner of block 1 lies in the macroblock above and that of block 2 in the left one.
        // Above right, block 2 finds block 1, while block 3 has none, as that macroblock is not
        // coded yet.
        const bool topLeft = q == 0 ? mbTopLeft : q == 1 ? mbTop : q == 2 ? mbLeft : true;
        const bool topRight = q == 0 ? mbTop : q == 1 ? mbTopRight : q == 2;
        const uint8_t mode = d.i8Modes[q];
        const bool needTop = mode == 0 || mode == 3 || mode == 7;
        const bool needLeft = mode == 1 || mode == 8;
        const bool needAll = mode == 4 || mode == 5 || mode == 6;
        if (mode > 8 || (needTop && !top) || (needLeft && !left) || (needAll && !(top && left && topLeft)))
            return enc_core_error::kBadDecision;
        predModes[q] = PredictedIntraMode(mbAddr, *st, raster);
        // Stored for all four 4x4 blocks of the quadrant, so neighbours of either block size find
        // the mode at their own raster position.
        for (int32_t r : {raster, raster + 1, raster + 4, raster + 5}) st->modes[r] = mode;

        alignas(32) uint8_t work[32 * 9];
        std::memset(work, 0, sizeof work);
        uint8_t* src = work + 33;
        uint8_t* at = mbY + 8 * qy * stride + 8 * qx;
        if (topLeft) src[-33] = at[-stride - 1];
        // Without samples above right just eight are copied; the flags passed to the kernel say
        // which neighbours are real, since it filters them before predicting.
        if (top) std::memcpy(src - 32, at - stride, topRight ? 16 : 8);
        if (left)
            for (int y = 0; y < 8; ++y) src[32 * y - 1] = at[y * stride - 1];
        const uint32_t flags = (top ? 1u : 0u) | (left ? 2u : 0u) | (topLeft ? intraflag::kTopLeft : 0u) |
                               (topRight ? intraflag::kTopRight : 0u);
        alignas(32) uint8_t pred[64];
        intra_->Predict8x8Filtered(pred, flags, mode == 2 ? rvcIntraDc4x4Slot(flags & 3) : mode, src);
        uint8_t bit = 0;
        transQuant_->TransQuantIntra8x8(&bit, pix_.srcLuma + 8 * qy * 16 + 8 * qx, pred, q, qp, 0);
        cbp |= bit;
        ReconstructLuma8x8(at, stride, pred, 8, q, qp, bit != 0);
    }
    uint8_t* predCPtrs[2] = {predC[0], predC[1]};
    const int32_t cbpC = TransQuantChroma(predCPtrs, qp, 0);
    ReconstructChroma(mbAddr, predCPtrs, qp, cbpC, 0);
    const uint32_t cbpAll = cbp | (static_cast<uint32_t>(cbpC) << 4);

    Syntax().WriteMbType(mbTypeOffset_, intraSlice_);
    Syntax().WriteTransform8x8Flag(1);
    WriteIntra8x8Modes(d.i8Modes, predModes, d.chromaMode);
    WriteCbp(cbpAll, true);
    if (cbpAll != 0) WriteQpDelta(qp);
    st->cbp = static_cast<uint8_t>(cbpAll);
    WriteResidual(mbAddr, cbp, cbpC, st);
    return 0;
}

// Writes the luma blocks of the quadrants that the pattern announces. The others get a count of 0,
// which the nC of later blocks relies on. Levels left in rec_ for an unannounced quadrant are not
// sent.
void rvcCMbEncoder::WriteLumaResidual(int32_t mbAddr, uint32_t cbp, rvcEncMbState* st) {
    for (int b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        if (!(cbp & (1u << (b / 4)))) {
            st->nz[raster] = 0;
            continue;
        }
        if (useCabac_) {
            if (st->t8) {
                // CABAC sends an 8x8 block as one unit, at the first of its four parts. CAVLC
                // sends the four interleaved parts as ordinary 4x4 blocks, so there the transform
                // size makes no difference.
                if ((b & 3) == 0) WriteCabacBlock8x8(b / 4);
            } else {
                WriteCabacBlock(rec_.lumaLevels[b], rec_.lumaBlocks[b], 2, raster, st->intra);
            }
            st->nz[raster] = rec_.lumaBlocks[b].numCoeffs;
            continue;
        }
        WriteBlock(rec_.lumaLevels[b], rec_.lumaBlocks[b], 0, 16, LumaNc(mbAddr, raster, st->nz));
        st->nz[raster] = rec_.lumaBlocks[b].numCoeffs;
    }
}

// The luma of the residual coded without a transform. It walks the quadrants like
// WriteLumaResidual, but under CABAC uses the screen-content block syntax, with a 0 for luma; with
// CAVLC the blocks look like any other.
void rvcCMbEncoder::WriteTextLuma(int32_t mbAddr, uint32_t cbp, rvcEncMbState* st) {
    for (int b = 0; b < 16; ++b) {
        const int32_t raster = rvcCEncTransQuant::kBlockPosition[b];
        if (!(cbp & (1u << (b / 4)))) {
            st->nz[raster] = 0;
            continue;
        }
        if (useCabac_) {
            rvcCabacBlockRecord rec;
            std::copy(rec_.lumaLevels[b].scanned, rec_.lumaLevels[b].scanned + 16, rec.coeffs);
            rec.count = rec_.lumaBlocks[b].numCoeffs;
            Syntax().WriteScResidualBlock(rec, 0, raster);
        } else {
            WriteBlock(rec_.lumaLevels[b], rec_.lumaBlocks[b], 0, 16, LumaNc(mbAddr, raster, st->nz));
        }
        st->nz[raster] = rec_.lumaBlocks[b].numCoeffs;
    }
}

// Sends the source samples themselves, so the reconstruction is the source. There is no QP delta,
// and lastQp_ stays for the next macroblock.
ns_util::rvcResult rvcCMbEncoder::EncodePcm(int32_t mbAddr, rvcEncMbState* st) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    st->intra = 1;
    // The neighbours' nC has to see 16 coefficients in each block of a PCM macroblock, although
    // none are coded.
    std::fill(std::begin(st->nz), std::end(st->nz), uint8_t{16});
    for (auto& c : st->nzC) std::fill(std::begin(c), std::end(c), uint8_t{16});
    if (mb_.qpOut != nullptr) *mb_.qpOut = 0;
    LoadSource(mbAddr);
    Syntax().WriteMbType(mbTypeOffset_ + 25u, intraSlice_);
    // The log takes a marker and then 256 + 64 + 64 = 384 samples as entries, to be written when
    // the log is played back. In a row written with CAVLC the number of alignment bits depends on
    // where the row will start, so the position is noted instead of aligning here.
    if (CabacLogging()) {
        rowLog_.log().push_back(cabac_log::kPcm);
        rowLog_.log().insert(rowLog_.log().end(), std::begin(pix_.srcLuma), std::end(pix_.srcLuma));
        for (const uint8_t* plane : {pix_.srcCb, pix_.srcCr})
            rowLog_.log().insert(rowLog_.log().end(), plane, plane + 64);
    } else if (storeMode_) {
        row_.aligns.push_back(writer_->BitPosition());  // aligned where the row lands in the slice
    } else {
        SyntaxCommon().WriteAlignZeroBits();
    }
    if (!CabacLogging()) {
        // pcm_sample_luma, then pcm_sample_chroma of Cb and of Cr.
        rvcCommonEncMBSyntax& out = SyntaxCommon();
        for (uint8_t v : pix_.srcLuma) out.WriteByte(v);
        for (const uint8_t* plane : {pix_.srcCb, pix_.srcCr})
            for (int k = 0; k < 64; ++k) out.WriteByte(plane[k]);
        // CABAC: mb_type's terminating bin flushed the engine; it starts again after the samples.
        if (useCabac_) cabacSyntax_->RestartAfterPcm();
    }
    uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
    for (int r = 0; r < 16; ++r) std::memcpy(dstY + r * recon_->stride_y(), pix_.srcLuma + 16 * r, 16);
    uint8_t* planes[2] = {recon_->u(), recon_->v()};
    for (int p = 0; p < 2; ++p) {
        uint8_t* dst = planes[p] + 8 * my * recon_->stride_c() + 8 * mx;
        for (int r = 0; r < 8; ++r) std::memcpy(dst + r * recon_->stride_c(), pix_.SrcChroma(p) + 8 * r, 8);
    }
    return 0;
}

// Builds the list of partitions, predicts each one, quantises the difference to the source and
// writes the result. skip asks for a P_Skip: one 16x16 partition on reference 0 at the skip
// vector, without residual. Even without skip the macroblock can end as P_Skip, which
// convertedToSkip_ reports to EncodeInterSliceMb.
ns_util::rvcResult rvcCMbEncoder::EncodeInterMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp, bool skip,
                                                rvcEncMbState* st) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const int32_t shape = skip ? 0 : d.partition;
    convertedToSkip_ = false;
    if (shape > 4) return enc_core_error::kBadDecision;
    InterPart parts[16];
    int32_t count = 0;
    if (shape <= 2) {
        // x, y, width and height in 4x4 units per shape: 16x16, two 16x8 and two 8x16 partitions.
        static constexpr int32_t kGeom[3][2][4] = {
            {{0, 0, 4, 4}, {0, 0, 0, 0}}, {{0, 0, 4, 2}, {0, 2, 4, 2}}, {{0, 0, 2, 4}, {2, 0, 2, 4}}};
        const int32_t refIdx[2] = {skip ? 0 : d.refIdx, d.refIdx2};
        const int32_t mvs[2][2] = {{d.mvx, d.mvy}, {d.mvx2, d.mvy2}};
        count = shape == 0 ? 1 : 2;
        for (int32_t k = 0; k < count; ++k) {
            const int32_t* g = kGeom[shape][k];
            parts[k] = InterPart{g[0], g[1], g[2], g[3], refIdx[k], {mvs[k][0], mvs[k][1]}, {0, 0}};
        }
    } else {
        // Sub-partition offsets of each sub-macroblock type (in 4x4 units), and its width and height.
        static constexpr int32_t kSubCount[4] = {1, 2, 2, 4};
        static constexpr int32_t kSubOff[4][4][2] = {{{0, 0}}, {{0, 0}, {0, 1}}, {{0, 0}, {1, 0}},
                                                     {{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
        static constexpr int32_t kSubSize[4][2] = {{2, 2}, {2, 1}, {1, 2}, {1, 1}};
        for (int32_t q = 0; q < 4; ++q) {
            const int32_t t = d.subType[q];
            if (t > 3) return enc_core_error::kBadDecision;
            const int32_t ref = shape == 4 ? 0 : d.subRef[q];
            // The quadrant's corner plus the offset within it: quadrant 3 with type 2 (4x8) has
            // its second part at x = 2 + 1 = 3 and y = 2, one block wide and two high.
            for (int32_t k = 0; k < kSubCount[t]; ++k)
                parts[count++] = InterPart{2 * (q % 2) + kSubOff[t][k][0],
                                           2 * (q / 2) + kSubOff[t][k][1],
                                           kSubSize[t][0],
                                           kSubSize[t][1],
                                           ref,
                                           {d.subMv[q][k][0], d.subMv[q][k][1]},
                                           {0, 0}};
        }
    }
    // The skip vector is derived and not taken from the decision, since the decoder will derive it
    // too.
    if (skip) SkipMv(mbAddr, parts[0].mv);
    alignas(32) uint8_t predY[256];
    alignas(32) uint8_t predC[2][64];
    const int32_t border = rvcEncPicture::kLumaBorder;
    uint32_t coded = 0;
    for (int32_t k = 0; k < count; ++k) {
        InterPart& p = parts[k];
        if (p.ref < 0 || p.ref >= static_cast<int32_t>(refs_.size())) return enc_core_error::kNoReference;
        // The prediction must run before this partition's own motion is stored and marked in
        // coded. Sub-partitions use shape 0, as the directional preference exists only for 16x8
        // and 8x16.
        if (!skip) PredictMv(mbAddr, *st, coded, p.x, p.y, p.w, shape <= 2 ? shape : 0, k, p.ref, p.mvp);
        // The partition's motion becomes visible to the next partition's prediction.
        for (int32_t by = p.y; by < p.y + p.h; ++by)
            for (int32_t bx = p.x; bx < p.x + p.w; ++bx) {
                st->mvs[4 * by + bx][0] = static_cast<int16_t>(p.mv[0]);
                st->mvs[4 * by + bx][1] = static_cast<int16_t>(p.mv[1]);
                st->refs[2 * (by / 2) + bx / 2] = static_cast<int8_t>(p.ref);
                coded |= 1u << (4 * by + bx);
            }
        const rvcEncPicture* ref = refs_[static_cast<size_t>(p.ref)];
        const int32_t w = 4 * p.w, h = 4 * p.h;
        // The block and its six-tap reach must stay inside the padded reference.
        const int32_t x0 = 16 * mx + 4 * p.x + (p.mv[0] >> 2), y0 = 16 * my + 4 * p.y + (p.mv[1] >> 2);
        // The filter reads 2 samples before and 3 after the block, so these count towards the
        // border. The shift rounds down and the fraction is never negative: a vector of -5 is -2
        // whole samples plus 3 quarters.
        if (x0 - 2 < -border || y0 - 2 < -border || x0 + w + 3 > ref->width() + border ||
            y0 + h + 3 > ref->height() + border)
            return enc_core_error::kBadDecision;
        uint8_t* partY = predY + 4 * p.y * 16 + 4 * p.x;
        interp_->LumaMc(ref->y() + y0 * ref->stride_y() + x0, ref->stride_y(), partY, 16, p.mv[0] & 3, p.mv[1] & 3,
                        rvcMcSize(uint32_t(w), uint32_t(h)));
        // Explicit weighted prediction, as the decoder applies it to the interpolated samples.
        if (weighted_ && weights_.flag[p.ref])
            rvcWeightBlockC(partY, 16, partY, 16, w, h, weights_.logWD, weights_.weight[p.ref], weights_.offset[p.ref]);
        // A quarter-sample luma vector counts eighths of a chroma sample: 13 is one whole sample
        // and 5 eighths.
        const int32_t cx = 8 * mx + 2 * p.x + (p.mv[0] >> 3), cy = 8 * my + 2 * p.y + (p.mv[1] >> 3);
        const uint8_t* refPlanes[2] = {ref->u(), ref->v()};
        for (int c = 0; c < 2; ++c) {
            uint8_t* partC = predC[c] + 2 * p.y * 8 + 2 * p.x;
            interp_->ChromaMc(refPlanes[c] + cy * ref->stride_c() + cx, ref->stride_c(), partC, 8, p.mv[0] & 7,
                              p.mv[1] & 7, rvcMcSize(uint32_t(w / 2), uint32_t(h / 2)));
            if (weighted_ && weights_.chromaFlag[p.ref])
                rvcWeightBlockC(partC, 8, partC, 8, w / 2, h / 2, weights_.chromaLogWD,
                                weights_.chromaWeight[p.ref][c], weights_.chromaOffset[p.ref][c]);
        }
    }

    uint8_t* predCPtrs[2] = {predC[0], predC[1]};
    // Prediction and reconstruction are the same for a P_Skip, so the source is not even loaded.
    if (skip) {
        ReconstructInterLuma(mbAddr, predY, predCPtrs, qp, 0, true);
        WriteSkipMb();
        return 0;
    }

    LoadSource(mbAddr);
    uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
    const uint8_t* predPtrs[4] = {predY, predY + 8, predY + 128, predY + 136};
    const int64_t predStrides[4] = {16, 16, 16, 16};
    // The 8x8 transform must not cross a partition edge, so it is allowed only when no quadrant is
    // split further. The same value later decides whether the transform flag is in the stream.
    const bool noSub8x8 = shape <= 2 || (d.subType[0] == 0 && d.subType[1] == 0 && d.subType[2] == 0 &&
                                         d.subType[3] == 0);
    if (d.transform8x8 && (!t8Mode_ || !noSub8x8)) return enc_core_error::kBadDecision;
    const int32_t t8 = d.transform8x8 ? 1 : 0;
    if (d.noResidual && (shape != 0 || t8)) return enc_core_error::kBadDecision;
    const bool scRes = d.scResidual != 0;
    if (scRes && (scLevel_ < 2 || t8 || d.noResidual)) return enc_core_error::kBadDecision;
    uint8_t cbp = 0;
    int32_t cbpC = 0;
    // Three ways to a reconstruction: the residual without a transform, the normal transform, or
    // none. Each leaves the finished samples in recon_ and the patterns in cbp and cbpC.
    if (scRes) {
        if (ns_util::rvcResult r = TransQuantTextInter(predPtrs, predStrides, predCPtrs, qp, &cbp, &cbpC)) return r;
        ReconstructTextInter(mbAddr, predY, predCPtrs, qp, cbp, cbpC);
    } else if (!d.noResidual) {
        // Returns the luma pattern in the low four bits and the chroma pattern above them, and
        // puts the luma reconstruction into dstY. ReconstructInterLuma is therefore called without
        // force, which would overwrite it with the prediction.
        const uint32_t all = TransQuantInterLuma(predPtrs, predStrides, predCPtrs, dstY, qp, t8);
        cbp = static_cast<uint8_t>(all & 0x0Fu);
        cbpC = static_cast<int32_t>(all >> 4);
        ReconstructInterLuma(mbAddr, predY, predCPtrs, qp, cbpC, false);
    } else {
        ReconstructInterLuma(mbAddr, predY, predCPtrs, qp, 0, true);
    }
    // Without luma residual the flag is not sent and the decoder takes the 4x4 transform.
    st->t8 = static_cast<uint8_t>(t8 && (cbp & 0x0F) != 0);
    const uint32_t cbpAll = (cbp & 0x0Fu) | (static_cast<uint32_t>(cbpC) << 4);
    st->cbp = static_cast<uint8_t>(cbpAll);
    // Tested only now, because just the quantiser can tell that nothing is left to send. The
    // reconstruction already equals the prediction and stays as it is.
    if (cbpAll == 0 && shape == 0 && !scRes && ConvertToSkip(mbAddr, parts[0].ref, parts[0].mv)) {
        WriteSkipMb();
        return 0;
    }

    // From here on the macroblock is certainly not a skip, so the run before it can be closed.
    // Done earlier, it would have split the run that WriteSkipMb extends.
    FlushSkipRun();
    if (useCabac_) {
        // P_8x8ref0 does not exist in CABAC: the same prediction is P_8x8
        // with every reference index written as 0.
        CabacOut().WriteMbType(shape == 4 ? 3u : static_cast<uint32_t>(shape), 0);
        if (CabacLogging())
            rowLog_.Put({cabac_log::kRefs, st->refs[0], st->refs[1], st->refs[2], st->refs[3]});
        else
            for (int q = 0; q < 4; ++q) cabacCursor_.refIdx[q] = st->refs[q];
    } else {
        Syntax().WriteMbType(static_cast<uint32_t>(shape), 0);
    }
    if (shape <= 2)
        WriteMbPrediction(shape, parts, count);
    else
        WriteSubMbPrediction(shape, d, parts, count, *st);
    WriteCbp(cbpAll, false);
    if (scLevel_ >= 2 && cbpAll != 0) Syntax().WriteTextResidualFlag(scResidualMb_ ? 1 : 0);
    // The decoder expects the flag only with luma residual, no split quadrant and the PPS's
    // permission, and not in the residual mode without a transform. All four conditions have to
    // hold here too.
    if (t8Mode_ && noSub8x8 && (cbp & 0x0F) != 0 && !scResidualMb_)
        Syntax().WriteTransform8x8Flag(static_cast<uint32_t>(t8));
    if (cbpAll != 0) WriteQpDelta(qp);
    if (scResidualMb_) {
        // The screen-content residual's luma blocks are written as 4x4 blocks,
        // its chroma as eight blocks of sixteen levels (no DC blocks).
        WriteTextLuma(mbAddr, cbp & 0x0Fu, st);
        WriteTextChroma(mbAddr, cbpC, st);
        return 0;
    }
    WriteResidual(mbAddr, cbp & 0x0Fu, cbpC, st);
    return 0;
}

// Quantises the inter residual without a transform, luma at the luma QP and both chroma planes at
// the chroma QP. The kernels are made at the first use and share rec_ with the normal ones.
// scResidualMb_ tells the writer and FinishMb that the mode is really in use.
ns_util::rvcResult rvcCMbEncoder::TransQuantTextInter(const uint8_t* const predY[4], const int64_t predStrides[4],
                                                      uint8_t* const predC[2], int32_t qp, uint8_t* cbp,
                                                      int32_t* cbpC) {
    if (!scTq_) {
        const uint32_t cpu = ns_util::rvc_cpu_flags();
        scTq_.reset(rvcCEncTransQuant::Create(1, cpu, rec_.lumaBlocks, rec_.chromaBlocks, rec_.lumaLevels,
                                              rec_.chromaLevels, &rec_.nonzeroHolder));
        scRecon_.reset(rvcCReconstruction::Create(kAllocTag, 1, cpu, 0, rec_.lumaBlocks, rec_.chromaBlocks));
        // The quantiser is dropped if either object is missing, because the test for a first use
        // looks at scTq_ alone.
        if (!scTq_ || !scRecon_) {
            scTq_.reset();
            return enc_core_error::kBadConfig;
        }
    }
    // Quantised without a transform; the mode stays only when something is coded.
    const int32_t qpc = rvcChromaQp(qp);
    uint8_t scCbp = 0;
    scTq_->EncodeScLuma(&scCbp, pix_.srcLuma, 16, predY, predStrides, qp);
    for (int p = 0; p < 2; ++p) scTq_->EncodeScChroma(&scCbp, pix_.SrcChroma(p), 8, predC[p], 8, qpc, p);
    *cbp = scCbp & 0x0F;
    *cbpC = (scCbp >> 4) & 3;
    scResidualMb_ = (*cbp | *cbpC) != 0;
    return 0;
}

// The counterpart of TransQuantTextInter, run right after it with the same patterns and QPs. It is
// also called when nothing was coded, and it is then what brings the prediction into the picture.
void rvcCMbEncoder::ReconstructTextInter(int32_t mbAddr, const uint8_t* predY, uint8_t* const predC[2], int32_t qp,
                                         uint8_t cbp, int32_t cbpC) {
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const int32_t qpc = rvcChromaQp(qp);
    uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
    uint8_t* planes[2] = {recon_->u(), recon_->v()};
    scRecon_->ScReconLumaByCbp(dstY, recon_->stride_y(), predY, 16, qp, cbp);
    for (int c = 0; c < 2; ++c)
        scRecon_->ScReconChroma(planes[c] + 8 * my * recon_->stride_c() + 8 * mx, recon_->stride_c(), predC[c], 8,
                                5 * c, qpc, cbpC);
}

// Despite its name it handles chroma in each case; luma is copied from the prediction only with
// force, when no luma reconstruction was made before.
void rvcCMbEncoder::ReconstructInterLuma(int32_t mbAddr, const uint8_t* predY, uint8_t* const predC[2], int32_t qp,
                                         int32_t cbpC, bool force) {
    if (force) {
        const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
        uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
        for (int r = 0; r < 16; ++r) std::memcpy(dstY + r * recon_->stride_y(), predY + 16 * r, 16);
    }
    ReconstructChroma(mbAddr, predC, qp, cbpC, 1);
}

bool rvcCMbEncoder::ConvertToSkip(int32_t mbAddr, int32_t ref, const int32_t mv[2]) {
    // Nothing left to code at the P_Skip vector: a P_Skip gives the same
    // prediction and reconstruction in fewer bits.
    if (ref != 0) return false;
    int32_t skipMv[2];
    SkipMv(mbAddr, skipMv);
    if (skipMv[0] != mv[0] || skipMv[1] != mv[1]) return false;
    convertedToSkip_ = true;
    return true;
}

// Packs each vector difference into 32 bits, y above x: (-1, 2) becomes 0x0002ffff. The casts to
// 16 bits keep the sign of x from spilling into y. All 4x4 blocks of the partition get the value.
void rvcCMbEncoder::NoteMvds(const InterPart* parts, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        const InterPart& p = parts[k];
        const uint32_t packed = static_cast<uint32_t>(static_cast<uint16_t>(p.mv[1] - p.mvp[1])) << 16 |
                                static_cast<uint16_t>(p.mv[0] - p.mvp[0]);
        for (int32_t by = p.y; by < p.y + p.h; ++by)
            for (int32_t bx = p.x; bx < p.x + p.w; ++bx) mb_.mvd[4 * by + bx] = packed;
    }
}

// All reference indices come before all vector differences, as the syntax orders them. With a
// single reference the index is not sent, because the decoder knows it is 0. CABAC addresses
// partitions by position, CAVLC by number.
void rvcCMbEncoder::WriteMbPrediction(int32_t shape, const InterPart* parts, int32_t count) {
    const int32_t cMax = static_cast<int32_t>(refs_.size()) - 1;
    NoteMvds(parts, count);
    if (useCabac_) {
        // The partitions' first 8x8 quadrants.
        static constexpr int32_t kQuadrant[3][2] = {{0, 0}, {0, 2}, {0, 1}};
        if (cMax > 0)
            for (int32_t k = 0; k < count; ++k)
                CabacOut().WriteRefIdx(cMax, static_cast<uint32_t>(parts[k].ref), kQuadrant[shape][k]);
        for (int32_t k = 0; k < count; ++k) {
            const InterPart& p = parts[k];
            const int32_t mvd[2] = {p.mv[0] - p.mvp[0], p.mv[1] - p.mvp[1]};
            CabacMvd(p.x, p.y, p.w, p.h, mvd);
        }
        return;
    }
    if (cMax > 0)
        for (int32_t k = 0; k < count; ++k) Syntax().WriteRefIdx(cMax, static_cast<uint32_t>(parts[k].ref), k);
    for (int32_t k = 0; k < count; ++k) {
        const int32_t mvd[2] = {parts[k].mv[0] - parts[k].mvp[0], parts[k].mv[1] - parts[k].mvp[1]};
        Syntax().WriteMvd(k, mvd);
    }
}

// The order is the four sub-types, the reference indices, then the differences of all
// sub-partitions. In CAVLC the type P_8x8ref0 itself says that the references are 0, so only shape
// 3 sends indices.
void rvcCMbEncoder::WriteSubMbPrediction(int32_t shape, const rvcMbDecisionRecord& d, const InterPart* parts,
                                         int32_t count, const rvcEncMbState& st) {
    const int32_t cMax = static_cast<int32_t>(refs_.size()) - 1;
    const uint32_t types[4] = {d.subType[0], d.subType[1], d.subType[2], d.subType[3]};
    NoteMvds(parts, count);
    Syntax().WriteSubMbTypes(types);
    if (useCabac_) {
        // P_8x8ref0 goes as P_8x8: its reference indices are written (all 0).
        if (cMax > 0)
            for (int32_t q = 0; q < 4; ++q) CabacOut().WriteRefIdx(cMax, static_cast<uint32_t>(st.refs[q]), q);
        for (int32_t k = 0; k < count; ++k) {
            const InterPart& p = parts[k];
            const int32_t mvd[2] = {p.mv[0] - p.mvp[0], p.mv[1] - p.mvp[1]};
            CabacMvd(p.x, p.y, p.w, p.h, mvd);
        }
        return;
    }
    if (cMax > 0 && shape == 3)
        for (int32_t q = 0; q < 4; ++q) Syntax().WriteRefIdx(cMax, d.subRef[q], q);
    for (int32_t k = 0; k < count; ++k) {
        const int32_t mvd[2] = {parts[k].mv[0] - parts[k].mvp[0], parts[k].mv[1] - parts[k].mvp[1]};
        Syntax().WriteMvd(k, mvd);
    }
}

// All eight blocks are sent as soon as cbpC is not 0, each with its sixteen levels from position
// 0. When nothing is sent the counts are set to 0, so later nC values do not see old ones.
void rvcCMbEncoder::WriteTextChroma(int32_t mbAddr, int32_t cbpC, rvcEncMbState* st) {
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 4; ++k) {
            if (cbpC != 0 && useCabac_) {
                rvcCabacBlockRecord rec;
                std::copy(rec_.chromaLevels[5 * p + k].scanned, rec_.chromaLevels[5 * p + k].scanned + 16, rec.coeffs);
                rec.count = rec_.chromaBlocks[5 * p + k].numCoeffs;
                Syntax().WriteScResidualBlock(rec, 1, 4 * p + k);
            } else if (cbpC != 0) {
                WriteBlock(rec_.chromaLevels[5 * p + k], rec_.chromaBlocks[5 * p + k], 0, 16,
                           ChromaNc(mbAddr, p, k, st->nzC[p]));
            }
            st->nzC[p][k] = cbpC != 0 ? rec_.chromaBlocks[5 * p + k].numCoeffs : 0;
        }
}

// 1 when the macroblock shows its source samples exactly as far as the encoder can tell. Text
// macroblocks do; intra ones and those with residual do not; an inter one inherits the property
// from the reference's map. Without a map of the right size, or when the source area leaves the
// picture, the answer is 0.
uint8_t rvcCMbEncoder::ExactMb(int32_t mbAddr, const rvcEncMbState& st) const {
    if (st.kind == mbkind::kScText) return 1;
    if (st.intra || rvcIsIntraKind(st.kind) || st.kind == mbkind::kIPcm || st.cbp != 0) return 0;
    // A copy without residual is exact where every macroblock it reads from is.
    const int32_t ref = st.refs[0];
    if (ref < 0 || ref >= static_cast<int32_t>(refs_.size())) return 0;
    const std::vector<uint8_t>& map = refs_[static_cast<size_t>(ref)]->exact;
    if (map.size() != static_cast<size_t>(mbCount_)) return 0;
    const int32_t vx = st.mvs[0][0], vy = st.mvs[0][1];
    // A macroblock is 16 x 4 = 64 quarter samples, and 0x3c picks the whole-sample offset within
    // one. A vector of 72 gives dx 1 and an offset of 8, so the columns 1 and 2 to the right are
    // both read.
    const int32_t dx = vx >> 6, dy = vy >> 6;
    const int32_t ex = (vx & 0x3c) != 0 ? 1 : 0, ey = (vy & 0x3c) != 0 ? 1 : 0;
    const int32_t col = mbAddr % widthInMbs_ + dx, row = mbAddr / widthInMbs_ + dy;
    if (col < 0 || col + ex >= widthInMbs_ || row < 0 || row + ey >= heightMbs_) return 0;
    for (int32_t y = 0; y <= ey; ++y)
        for (int32_t x = 0; x <= ex; ++x)
            if (map[static_cast<size_t>((row + y) * widthInMbs_ + col + x)] != 1) return 0;
    return 1;
}

// Tells whether a rectangle of macroblocks, corners included, lies in this slice and before
// mbAddr. An empty rectangle or one that leaves the picture gives false.
bool rvcCMbEncoder::CodedBefore(int32_t mbAddr, int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
    if (x0 < 0 || y0 < 0 || x1 >= widthInMbs_ || y1 >= heightMbs_ || x0 > x1 || y0 > y1) return false;
    // Raster order: the rectangle's first and last macroblocks bound all of it.
    if (y0 * widthInMbs_ + x0 < sliceFirstMb_ || y1 * widthInMbs_ + x1 >= mbAddr) return false;
    // Wavefront rows: the row above is only sure to be coded up to the next column.
    if (storeMode_ && y1 < mbAddr / widthInMbs_ && x1 > mbAddr % widthInMbs_ + 1) return false;
    return true;
}

bool rvcCMbEncoder::CanBlockCopy(int32_t mbAddr, int32_t mvx, int32_t mvy) const {
    if (scLevel_ < 2 || sliceType_ != 2 || (mvx & 3) != 0 || (mvy & 3) != 0) return false;
    if (mbAddr < sliceFirstMb_ || mbAddr >= mbCount_) return false;
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const int32_t x = 16 * mx + (mvx >> 2), y = 16 * my + (mvy >> 2);
    const int32_t cx = 8 * mx + (mvx >> 3), cy = 8 * my + (mvy >> 3);
    // Every sample the copy reads (the chroma's second column or row where
    // it interpolates) must be reconstructed already in this slice.
    if (x < 0 || y < 0 || cx < 0 || cy < 0) return false;
    const int32_t x0 = std::min(x >> 4, cx >> 3), y0 = std::min(y >> 4, cy >> 3);
    // In macroblock column 2 a vector of -68 puts luma at 15..30 and chroma at 7 with half a
    // sample, so chroma reads up to 15. Both end in macroblock 1 and start in 0.
    const int32_t x1 = std::max((x + 15) >> 4, (cx + 7 + ((mvx & 7) ? 1 : 0)) >> 3);
    const int32_t y1 = std::max((y + 15) >> 4, (cy + 7 + ((mvy & 7) ? 1 : 0)) >> 3);
    return CodedBefore(mbAddr, x0, y0, x1, y1);
}

// The first nonzero vector of the left, upper and upper right neighbours, or zero; there is no
// median. The order matters, because the difference in the stream is relative to this value.
void rvcCMbEncoder::BlockCopyPrediction(int32_t mbAddr, int32_t mvp[2]) const {
    mvp[0] = mvp[1] = 0;
    for (const rvcEncMbState* n : {Neighbour(mbAddr, -1, 0), Neighbour(mbAddr, 0, -1), Neighbour(mbAddr, 1, -1)}) {
        if (n == nullptr || (n->mvs[0][0] == 0 && n->mvs[0][1] == 0)) continue;
        mvp[0] = n->mvs[0][0];
        mvp[1] = n->mvs[0][1];
        return;
    }
}

namespace {
struct Neighbours {
    const rvcEncMbState* left;
    const rvcEncMbState* top;
};
}  // namespace

// Codes a macroblock as text planes. The analysis writes quantised samples into recon_, and those
// are then coded without loss, so the quantisation is the only change to the source. No QP delta,
// pattern or residual follows.
ns_util::rvcResult rvcCMbEncoder::EncodeTextMb(int32_t mbAddr, const rvcMbDecisionRecord& d, rvcEncMbState* st) {
    if (scLevel_ < 1) return enc_core_error::kBadDecision;
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    // The text writer steps chroma rows at half the luma stride.
    if (recon_->stride_c() * 2 != recon_->stride_y()) return enc_core_error::kBadConfig;
    LoadSource(mbAddr);
    uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
    uint8_t* planes[2] = {recon_->u() + 8 * my * recon_->stride_c() + 8 * mx,
                          recon_->v() + 8 * my * recon_->stride_c() + 8 * mx};
    const Neighbours text = {Neighbour(mbAddr, -1, 0), Neighbour(mbAddr, 0, -1)};
    // The analysis finds the uniform lines (rows or columns, constants or
    // ramps) and quantises the samples (flat lines, a merged palette) into
    // the reconstruction, which the text syntax then codes exactly. Zero
    // tolerances keep the source: only lines of one value are uniform, and
    // every other sample keeps its own colour.
    // The screen-content decision hands over its own analysis; a decision
    // without one (prepared records) uses the encoder's.
    rvcCEncTextQuantRecon* analysis = d.textAnalysis;
    rvcScTextContext* context = d.textContext;
    // The decision's analysis is used only when object, context and block records are all given;
    // otherwise the encoder's own is made once and kept. A failed construction is undone, so the
    // next text macroblock tries again.
    if (analysis == nullptr || context == nullptr || context->blocks == nullptr) {
        if (!textQuant_) {
            textContext_.blocks = textBlocks_;
            ns_util::rvcResult r = 0;
            textQuant_ = std::make_unique<rvcCEncTextQuantRecon>(0x5458, &r, ns_util::rvc_cpu_flags(), &textContext_);
            if (r != 0) {
                textQuant_.reset();
                return r;
            }
        }
        analysis = textQuant_.get();
        context = &textContext_;
    }
    const uint8_t leftText = text.left != nullptr && text.left->kind == mbkind::kScText ? 1 : 0;
    const uint8_t topText = text.top != nullptr && text.top->kind == mbkind::kScText ? 1 : 0;
    context->luma_stride = recon_->stride_y();
    context->left_text = leftText;
    context->upper_text = topText;
    if (ns_util::rvcResult r = analysis->AnalyzeBlock(dstY, pix_.srcLuma, 0, d.textTolerance[0], d.textTolerance[1]))
        return r;
    for (int p = 0; p < 2; ++p)
        if (ns_util::rvcResult r =
                analysis->AnalyzeBlock(planes[p], pix_.SrcChroma(p), p + 1, d.textTolerance[2], d.textTolerance[3]))
            return r;
    const rvcScTextBlock* blocks = context->blocks;
    // The syntax has to code what the reconstruction shows, so the quantised samples replace the
    // source copy in pix_.
    for (int r = 0; r < 16; ++r) std::memcpy(pix_.srcLuma + 16 * r, dstY + r * recon_->stride_y(), 16);
    for (int p = 0; p < 2; ++p)
        for (int r = 0; r < 8; ++r) std::memcpy(pix_.SrcChroma(p) + 8 * r, planes[p] + r * recon_->stride_c(), 8);
    Syntax().WriteMbType(mbTypeOffset_ + 26u, intraSlice_);
    if (intraSlice_ && scLevel_ >= 2) Syntax().WriteBlockCopyFlag(0);
    // The casts give the three writers their common base type, which the conditional expression
    // needs.
    rvcCEncTextWriter& textWriter = CabacLogging() ? static_cast<rvcCEncTextWriter&>(textRecorder_)
                                    : useCabac_    ? static_cast<rvcCEncTextWriter&>(*cabacTextWriter_)
                                                   : static_cast<rvcCEncTextWriter&>(cavlcTextWriter_);
    textWriter.leftIsText = leftText;
    textWriter.topIsText = topText;
    textWriter.lumaStride = recon_->stride_y();
    // This macroblock's records replace the older set; the other set is the previous text macroblock's.
    const uint8_t i = textToggle_;
    textToggle_ = static_cast<uint8_t>(1 - i);
    const uint8_t* samples[3] = {pix_.srcLuma, pix_.srcCb, pix_.srcCr};
    uint8_t* at[3] = {dstY, planes[0], planes[1]};
    for (int p = 0; p < 3; ++p) {
        rvcTextWritePlaneRecord& rec = textBuffers_[i][p];
        const int32_t size = p == 0 ? 16 : 8;
        // The lines of a plane may refer to the neighbour in their direction, above for direction
        // 1 and left otherwise, and only if that neighbour is text as well.
        const bool usable = blocks[p].direction == 1 ? topText != 0 : leftText != 0;
        rvcFillTextPlaneRecord(blocks[p], samples[p], size, size, usable, &rec);
        textWriter.WriteTextPlane(&rec, &textBuffers_[1 - i][p], at[p], p);
    }
    st->intra = 1;
    return 0;
}

// Copies luma from an earlier place of the picture being coded and sends just a chroma residual.
// CanBlockCopy has to pass first: it makes sure that the samples read are finished.
ns_util::rvcResult rvcCMbEncoder::EncodeBlockCopyMb(int32_t mbAddr, const rvcMbDecisionRecord& d, int32_t qp,
                                                    rvcEncMbState* st) {
    if (!CanBlockCopy(mbAddr, d.mvx, d.mvy)) return enc_core_error::kBadDecision;
    const int32_t mx = mbAddr % widthInMbs_, my = mbAddr / widthInMbs_;
    const int32_t x = 16 * mx + (d.mvx >> 2), y = 16 * my + (d.mvy >> 2);
    const int32_t cx = 8 * mx + (d.mvx >> 3), cy = 8 * my + (d.mvy >> 3);
    const int32_t fx = d.mvx & 7, fy = d.mvy & 7;

    alignas(32) uint8_t predC[2][64];
    uint8_t* dstY = recon_->y() + 16 * my * recon_->stride_y() + 16 * mx;
    const uint8_t* from = recon_->y() + y * recon_->stride_y() + x;
    // Source and destination cannot overlap, because the whole source lies in macroblocks before
    // this one, so memcpy is allowed.
    for (int r = 0; r < 16; ++r) std::memcpy(dstY + r * recon_->stride_y(), from + r * recon_->stride_y(), 16);
    const uint8_t* refPlanes[2] = {recon_->u(), recon_->v()};
    for (int c = 0; c < 2; ++c)
        interp_->ChromaMc(refPlanes[c] + cy * recon_->stride_c() + cx, recon_->stride_c(), predC[c], 8, fx, fy,
                          rvcMcSize(8, 8));
    LoadSource(mbAddr);
    uint8_t* predCPtrs[2] = {predC[0], predC[1]};
    const int32_t cbpC = TransQuantChroma(predCPtrs, qp, 1);
    ReconstructChroma(mbAddr, predCPtrs, qp, cbpC, 1);

    int32_t mvp[2];
    BlockCopyPrediction(mbAddr, mvp);
    const int32_t mvd[2] = {d.mvx - mvp[0], d.mvy - mvp[1]};
    Syntax().WriteMbType(mbTypeOffset_ + 26u, intraSlice_);
    Syntax().WriteBlockCopyFlag(1);
    // The long form is needed if the vector differs from its prediction or chroma has residual;
    // otherwise the copy-skip flag says everything. The pattern has only chroma bits, as the luma
    // is taken over unchanged.
    if (mvd[0] != 0 || mvd[1] != 0 || cbpC != 0) {
        Syntax().WriteCopySkipFlag(0);
        WriteBlockVector(mvd);
        WriteCbp(static_cast<uint32_t>(cbpC) << 4, false);
        if (cbpC != 0) WriteQpDelta(qp);
        WriteChroma(mbAddr, cbpC, st);
    } else {
        Syntax().WriteCopySkipFlag(1);
        // A copy-skip keeps its predicted vector as its first context entry.
        if (useCabac_) CabacMvdEntry(0, mvp[0], mvp[1]);
    }
    st->intra = 0;
    st->cbp = static_cast<uint8_t>(cbpC << 4);
    // The vector is kept in quarter samples in all sixteen blocks, where BlockCopyPrediction of
    // the following macroblocks finds it.
    for (auto& mv : st->mvs) {
        mv[0] = d.mvx;
        mv[1] = d.mvy;
    }
    for (auto& ref : st->refs) ref = 0;
    return 0;
}

// Both the vector and its prediction are multiples of 4, so the shift loses nothing: -12 is sent
// as -3, and CABAC remembers -12.
void rvcCMbEncoder::WriteBlockVector(const int32_t mvd[2]) {
    // The difference goes in whole samples (CABAC's contexts keep it in quarter samples).
    const int32_t whole[2] = {mvd[0] >> 2, mvd[1] >> 2};
    if (useCabac_) {
        const int32_t quarter[2] = {4 * whole[0], 4 * whole[1]};
        CabacMvd(0, 0, 4, 4, whole, quarter);
    } else {
        Syntax().WriteMvd(0, whole);
    }
}

}  // namespace ns_avc
