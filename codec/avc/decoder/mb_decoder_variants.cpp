/*
 * Decodes the macroblock kinds that screen content adds to the base decoder: text macroblocks,
 * rebuilt plane by plane by a CAVLC or CABAC text decoder, and block copies, which take samples at
 * a coded or predicted vector. Init builds both text decoders, SelectEntropyCoder picks the active
 * one, and EndScMb updates the screen-content flag, the map of exact copies and the stored QP. The
 * parse-only subclass reuses all this but points the sample pointers into a ring of two macroblock
 * rows, which is re-based at each slice start and advanced by SeekRing.
 */
#include "codec/avc/decoder/mb_decoder_variants.h"

#include "codec/avc/decoder/decoder_result.h"

#include <algorithm>
#include <cstring>

namespace ns_avc {

using ns_util::rvcResult;

// ---------------------------------------------------------------- screen content

rvcCScMbDecoder::rvcCScMbDecoder(uint32_t instanceId, uint32_t cpuFlags, bool parseOnly)
    : rvcCMbDecoder(instanceId, cpuFlags, 1, parseOnly) {}

rvcCScMbDecoder::~rvcCScMbDecoder() {
    FreeBuffers();
    ReleaseModules();
}

void rvcCScMbDecoder::ReleaseModules() {
    // Cleared first, since it points at one of the two text decoders freed next. The CABAC one
    // goes before the base modules because Init gave it the address of the engine inside
    // cabacSyntax_.
    activeText_ = nullptr;
    cabacText_.reset();
    cavlcText_.reset();
    DestroyModules();
}

// Starting from a release lets a repeated Init rebuild everything, and a failure at either stage
// releases it all again, so the object ends up with both text decoders or with neither.
rvcResult rvcCScMbDecoder::Init() {
    ReleaseModules();
    rvcResult r = rvcCMbDecoder::Init();
    if (!ns_util::rvcFailed(r)) {
        cavlcText_ = CreateTextDecoderCavlc(&r, nullptr);
        // Covers a null decoder that comes back with r still showing success; without a code made
        // here Init would report success and leave a null pointer to be used by SetTextStride.
        if (!cavlcText_ && !ns_util::rvcFailed(r)) r = rvcDecFail(parseOnly_ ? failSites_->openOther : 405u, 0xFFEE);
    }
    if (!ns_util::rvcFailed(r)) {
        // Needs the base Init to have succeeded, because the engine passed here lives in
        // cabacSyntax_.
        cabacText_ = CreateTextDecoderCabac(instanceId_, &r, &cabacSyntax_->Engine());
        if (!cabacText_ && !ns_util::rvcFailed(r)) r = rvcDecFail(parseOnly_ ? failSites_->openOther : 404u, 0xFFEE);
    }
    if (ns_util::rvcFailed(r)) {
        ReleaseModules();
        return r;
    }
    activeText_ = cavlcText_.get();
    return 0;
}

// Both decoders get the stride, whichever is active, so a later SelectEntropyCoder needs no
// further setup. Neither pointer is checked: Init must have succeeded.
void rvcCScMbDecoder::SetTextStride(int64_t stride) {
    cavlcText_->lumaStride = stride;
    cabacText_->lumaStride = stride;
}

void rvcCScMbDecoder::SetTarget(const rvcPlaneSet& planes, int64_t lumaStride) {
    rvcCMbDecoder::SetTarget(planes, lumaStride);
    SetTextStride(lumaStride);
}

void rvcCScMbDecoder::StartSlice(const rvcCSliceNalHeader* header, rvcCBsReader* reader, int32_t sliceQp) {
    // Just the CAVLC decoder is handed the bit reader; the CABAC one works through the engine it
    // received in Init.
    cavlcText_->SetReader(reader);
    rvcCMbDecoder::StartSlice(header, reader, sliceQp);
}

void rvcCScMbDecoder::SelectEntropyCoder(bool cabac, uint8_t scLevel) {
    rvcCMbDecoder::SelectEntropyCoder(cabac, scLevel);
    // The cast gives both arms of the conditional a common base pointer type.
    activeText_ = cabac ? static_cast<rvcCDecTextParseRecon*>(cabacText_.get()) : cavlcText_.get();
}

void rvcCScMbDecoder::InitCabac(int32_t initType, int32_t sliceQp) {
    rvcCMbDecoder::InitCabac(initType, sliceQp);
    cabacText_->InitTextContexts();
}

// A text macroblock carries no residual, so after the planes its coefficient counts and block
// pattern are zeroed here. The plane loop stops at the first failure and returns that plane's
// code.
rvcResult rvcCScMbDecoder::DecodeTextMb() {
    *cursor_.mbKind = mbkind::kScText;
    std::memset(cursor_.refIdx, 0xFF, 4);
    mbAccess_->LoadLeftTopTypes();
    mbAccess_->FlagScIntraNeighbours();
    activeText_->leftIsText = ctx_.leftIsText;
    activeText_->topIsText = ctx_.topIsText;
    // The two state sets alternate: the previous text macroblock's state is
    // read, this one's written over the older set.
    const uint8_t i = textIndex_;
    // Flipped before decoding starts, so a macroblock that fails has still advanced the index; i
    // keeps the old value for the calls below.
    textIndex_ = static_cast<uint8_t>(1 - i);
    ctx_.textBuffer = textState_[1 - i];
    rvcResult r = 0;
    if (TextSamplesAvailable()) {
        uint8_t* const planes[3] = {mbY_, mbCb_, mbCr_};
        for (int p = 0; p < 3 && r == 0; ++p)
            r = activeText_->DecodePlane(&textState_[i][p], &textState_[1 - i][p], planes[p], p);
    } else {
        r = rvcDecFail(437, mbkind_fail::bad_mb_type);  // text macroblocks need their samples
    }
    if (r) return r;
    if (ReadFailed()) return rvcDecFail(438, 0xFF7F);
    std::memset(cursor_.nzCounts, 0, 24);
    // The cache has rows of eight entries, and this macroblock's 4x4 blocks sit at offsets 12 to
    // 15, 20 to 23, 28 to 31 and 36 to 39. The entries around them are left alone.
    for (int row = 0; row < 4; ++row) std::memset(ctx_.nzCache + 12 + 8 * row, 0, 4);
    ctx_.cbp = ctx_.cbpLuma = ctx_.cbpChroma = 0;
    EndMb(true);
    return 0;
}

// The copy is stored as a 16x16 inter macroblock with reference 0. A set skip flag uses the
// neighbour's vector unchanged and ends without a residual; otherwise the vector difference, the
// coded block pattern and the residual are read in that order.
rvcResult rvcCScMbDecoder::DecodeBlockCopyMb() {
    ctx_.mbType = 0;
    *cursor_.mbKind = mbkind::kP16x16;
    std::memset(cursor_.refIdx, 0, 4);
    std::memset(ctx_.subMbTypes, 0, 4);
    rvcMv pred;
    mbAccess_->FirstNeighbourMv(&pred);
    rvcResult r = 0;
    if (activeSyntax_->ReadScCopySkipFlag()) {
        cursor_.mvs[0] = pred;
        if (cabacSlice_ && cursor_.mvds) cursor_.mvds[0] = pred;
        for (int row = 0; row < 4; ++row) std::memset(ctx_.nzCache + 12 + 8 * row, 0, 4);
        if (ReadFailed()) return rvcDecFail(439, 0xFF7F);
        return Complete(false);
    }
    DecodeBlockCopyMotion(pred);
    if ((r = DecodeCodedBlockPattern(false))) return r;
    return DecodeInterResidual(true, 439);
}

// With pred (-8, 4) and a coded difference of (3, -2), *mvd becomes (12, -8) and the result (4,
// -4). The sum is formed in unsigned arithmetic so that it wraps instead of overflowing: 32764
// plus a difference of 1 gives -32768.
rvcMv rvcCScMbDecoder::ParseBlockCopyVector(rvcMv pred, rvcMv* mvd) {
    int32_t d[2];
    activeSyntax_->ReadMvd(0, d);
    *mvd = rvcMv{static_cast<int16_t>(4 * d[0]), static_cast<int16_t>(4 * d[1])};
    // Whole-sample differences; each component kept to 16 bits.
    return rvcMv{static_cast<int16_t>(uint32_t(int32_t(pred.x)) + 4 * uint32_t(d[0])),
                 static_cast<int16_t>(uint32_t(int32_t(pred.y)) + 4 * uint32_t(d[1]))};
}

void rvcCScMbDecoder::DecodeBlockCopyMotion(rvcMv pred) {
    std::memset(ctx_.subMbTypes, 0, 4);
    std::memset(cursor_.refIdx, 0, 4);
    rvcMv mvd;
    cursor_.mvs[0] = ParseBlockCopyVector(pred, &mvd);
    rvcCMbAccess::SpreadMvs(mbkind::kP16x16, cursor_.mvs);
    // CABAC chooses the contexts of a vector difference from the neighbours' differences, so the
    // scaled difference is spread like the vector itself. CAVLC has no use for it.
    if (cabacSlice_ && cursor_.mvds) {
        cursor_.mvds[0] = mvd;
        rvcCMbAccess::SpreadMvs(mbkind::kP16x16, cursor_.mvds);
    }
}

void rvcCScMbDecoder::EndScMb() {
    const uint8_t kind = *cursor_.mbKind;
    const bool intraKind = rvcIsIntraKind(kind) || kind == mbkind::kIPcm;
    if (kind == mbkind::kScText) {
        // A text macroblock can set or clear the flag, whereas the inter branch below can just set
        // it. Intra macroblocks and block copies leave it as it was.
        scFlag_ = activeText_->StepStatistic() != 0 ? 1 : 0;
    } else if (!intraKind && !ctx_.blockCopy) {
        for (int q = 0; q < 4; ++q) {
            const int8_t ref = cursor_.refIdx[q];
            if (ref >= 0 && ref < 16 && ctx_.refSideFlags[ref]) scFlag_ = 1;
        }
    }
    uint32_t exact = 0;
    if (kind == mbkind::kScText || ctx_.blockCopy || ctx_.scResidual) {
        exact = 1;
    } else if (!intraKind && ctx_.cbp == 0) {
        // An inter copy without residual is exact where it copies exact macroblocks.
        const int8_t ref = cursor_.refIdx[0];
        const uint32_t* map = ref >= 0 && ref < 16 ? ctx_.refSideMaps[ref] : nullptr;
        if (map) {
            const rvcMv v = cursor_.mvs[0];
            // A vector is in quarter samples, so 64 units make one macroblock. The shift rounds
            // down: -4 gives -1, the macroblock to the left.
            const int32_t dx = int32_t(v.x) >> 6, dy = int32_t(v.y) >> 6;
            // Tells whether the whole-sample part is off the macroblock grid, in which case the
            // source spans a second column or row. At mbX 5, v.x = 72 is 18 samples: dx is 1, ex
            // is 1, and columns 6 and 7 are covered.
            const int32_t ex = (v.x & 0x3c) ? 1 : 0, ey = (v.y & 0x3c) ? 1 : 0;
            const int32_t col = int32_t(ctx_.mbX) + dx, row = int32_t(ctx_.mbY) + dy;
            // A source that reaches outside the picture has no map entries for part of its area,
            // so exact stays 0.
            if (col >= 0 && col + ex < widthMbs_ && row >= 0 && row + ey < heightMbs_) {
                const int64_t at = int64_t(row) * widthMbs_ + col;
                exact = 1;
                // One, two or four entries are combined; a single one that is not 1 makes the copy
                // inexact.
                for (int32_t y = 0; y <= ey; ++y)
                    for (int32_t x = 0; x <= ex; ++x) exact &= map[at + int64_t(y) * widthMbs_ + x] == 1 ? 1u : 0u;
            }
        }
    }
    if (ctx_.sideMap) ctx_.sideMap[ctx_.mbAddr] = exact;
    // Exact copies are left alone by the deblocking filter.
    if (scLevel_ > 1 ? exact != 0 : kind == mbkind::kScText) {
        *cursor_.qp = 0;
        *cursor_.chromaQp = static_cast<uint8_t>(rvcChromaQp(0, chromaQpOffset_));
    }
}


// Byte 1 is not written and keeps what the caller had there.
void rvcCScMbDecoder::StoreTextFields(uint8_t out[14]) const {
    // The latest decoded text state lies in the set DecodeTextMb wrote, the
    // one the next text macroblock reads as its previous state.
    const rvcTextPlaneRecord& luma = textState_[1 - textIndex_][0];
    // Copied through a 32-bit variable so that the count fills bytes 6 to 9 whatever the width of
    // the field.
    const uint32_t lineCount = luma.lineCount;
    out[0] = luma.lineMode;
    std::memcpy(out + 2, &luma.lineMask, sizeof(luma.lineMask));
    std::memcpy(out + 6, &lineCount, sizeof(lineCount));
    out[10] = luma.firstLine;
    out[11] = luma.shareNeighbour;
    out[12] = luma.flatLines;
    out[13] = luma.oneColour;
}

// ---------------------------------------------------------------- parse only, screen content

namespace {
// Tag words of the ring's three blocks.
constexpr uint32_t kRingLumaTag = 0x6A1;
constexpr uint32_t kRingCbTag = 0x6A2;
constexpr uint32_t kRingCrTag = 0x6A3;
}  // namespace

void rvcCParseScMbDecoder::FreeRowBuffers() {
    ringLuma_.reset();
    ringCb_.reset();
    ringCr_.reset();
    FreeBuffers();
}

rvcResult rvcCParseScMbDecoder::SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs) {
    FreeRowBuffers();
    rvcResult r = rvcCMbDecoder::SetPictureSize(arrays, widthMbs, heightMbs);
    if (ns_util::rvcFailed(r)) return r;
    // Two macroblock rows of samples for the text macroblocks that
    // parse-only decoding still reconstructs.
    const size_t w = size_t(16) * size_t(widthMbs);
    const auto ring = [&](size_t bytes, uint32_t site) {
        return static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(bytes, ns_util::rvcTag(site, instanceId_)));
    };
    // For 120 macroblocks across, w is 1920: luma takes 61440 bytes and each chroma plane 15360,
    // which is two rows of eight lines of 960.
    ringLuma_.reset(ring(w * 32, kRingLumaTag));
    ringCb_.reset(ring(w * 8, kRingCbTag));
    ringCr_.reset(ring(w * 8, kRingCrTag));
    // The ring is kept whole or not at all. TextSamplesAvailable and SeekRing test just ringLuma_
    // and rely on this for the chroma planes.
    if (!ringLuma_ || !ringCb_ || !ringCr_) {
        FreeRowBuffers();
        return rvcDecFail(failSites_->alloc, deckind::no_memory);
    }
    return 0;
}

void rvcCParseScMbDecoder::StartSlice(const rvcCSliceNalHeader* header, rvcCBsReader* reader, int32_t sliceQp) {
    rvcCScMbDecoder::StartSlice(header, reader, sliceQp);
    // Ring row 0 starts at the slice's first row: macroblock 250 in a picture 120 wide gives row
    // 2. The max avoids a division by zero while no size is set.
    ringBaseRow_ = static_cast<uint32_t>(header->first_mb_in_slice) / static_cast<uint32_t>(std::max(widthMbs_, 1));
    // Has to follow SetTarget, which sets the picture's stride; the ring's lines are packed at the
    // picture width in macroblocks.
    SetTextStride(16 * int64_t(widthMbs_));
}

void rvcCParseScMbDecoder::SeekRing() {
    // Without a ring the sample pointers stay as they are, and DecodeTextMb turns text macroblocks
    // down through TextSamplesAvailable.
    if (!ringLuma_) return;
    // Ring row 0 holds macroblock row ringBaseRow_, row 1 the next; a
    // macroblock beyond them moves row 1 up.
    const size_t w = size_t(16) * size_t(widthMbs_);
    // Moves by one row per call, which is enough as long as mbY grows by no more than one row
    // between calls. The old row 1 is kept because text prediction reads the samples above.
    if (ctx_.mbY > ringBaseRow_ + 1) {
        std::memcpy(ringLuma_.get(), ringLuma_.get() + 16 * w, 16 * w);
        std::memcpy(ringCb_.get(), ringCb_.get() + 4 * w, 4 * w);
        std::memcpy(ringCr_.get(), ringCr_.get() + 4 * w, 4 * w);
        ++ringBaseRow_;
    }
    const size_t row = ctx_.mbY > ringBaseRow_ ? 1 : 0;
    mbY_ = ringLuma_.get() + 16 * row * w + 16 * size_t(ctx_.mbX);
    // Chroma lines are w / 2 bytes and a row has eight of them. With 120 macroblocks across, mbX 3
    // in ring row 1 starts at 8 * 960 + 24 = 7704.
    mbCb_ = ringCb_.get() + 8 * row * (w / 2) + 8 * size_t(ctx_.mbX);
    mbCr_ = ringCr_.get() + 8 * row * (w / 2) + 8 * size_t(ctx_.mbX);
}

}  // namespace ns_avc
