/*
 * Parses slice data one macroblock at a time and keeps only the state that later parsing looks at;
 * no samples are rebuilt. WalkSlice picks the CAVLC or CABAC reader with its matching residual
 * parser, then for each address calls Seek, which resets that macroblock's record, and Macroblock,
 * which reads its elements and fills the record. Inter handles the references and motion-vector
 * differences of inter macroblocks. The readers, parsers and walker share ctx_ and cursor_, so
 * Seek has to run before anything is read or stored for an address.
 */
#include "slice_walk_support.h"

#include <algorithm>
#include <array>

#include "codec/avc/cavlc_tables.h"

namespace syntax_test {

using namespace ns_avc;
using ns_util::rvcResult;

namespace {
// The third and fourth hex digits tell the failures apart. The top bit is set in each code, so a
// code held in an int is negative; Inter relies on this to tell a code from a reference index.
constexpr rvcResult kBadMbType = static_cast<rvcResult>(0xF001FF01u);
constexpr rvcResult kBadCbp = static_cast<rvcResult>(0xF002FF01u);
constexpr rvcResult kBadSubType = static_cast<rvcResult>(0xF003FF01u);
constexpr rvcResult kBadRead = static_cast<rvcResult>(0xF004FF01u);
constexpr rvcResult kBadQpDelta = static_cast<rvcResult>(0xF005FF01u);
constexpr rvcResult kBadRef = static_cast<rvcResult>(0xF006FF01u);
constexpr rvcResult kBadChromaMode = static_cast<rvcResult>(0xF007FF01u);
}  // namespace

SliceWalker::SliceWalker(int widthMbs, int heightMbs, const rvcCabacInitPairs* pairs) : w_(widthMbs), h_(heightMbs) {
    // The cast comes first so that the product is computed in size_t, not int.
    const size_t n = static_cast<size_t>(w_) * h_;
    sliceIds_.assign(n, 0);
    kinds_.assign(n, 0);
    intraModes_.resize(n);
    edgeModes_.resize(n);
    qps_.assign(n, 0);
    chromaQps_.assign(n, 0);
    mvs_.resize(n);
    refIdx_.resize(n);
    nz_.resize(n);
    cbps_.assign(n, 0);
    cbfBits_.assign(n, 0);
    mvds_.resize(n);
    chromaModes_.assign(n, 0);
    // Four luma counts per macroblock column: the bottom row of the macroblock last walked in that
    // column.
    line_.assign(static_cast<size_t>(w_) * 4, 0);
    // These raw pointers go into the vectors, so the vectors must not be resized after this point.
    // The casts view each std::array element as a plain C array of the same length.
    arrays_.sliceIds = sliceIds_.data();
    arrays_.mbKinds = kinds_.data();
    arrays_.intraModes = reinterpret_cast<int8_t(*)[16]>(intraModes_.data());
    arrays_.edgeModes = reinterpret_cast<uint8_t(*)[8]>(edgeModes_.data());
    arrays_.qps = qps_.data();
    arrays_.chromaQps = chromaQps_.data();
    arrays_.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs_.data());
    arrays_.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx_.data());
    arrays_.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz_.data());
    arrays_.cbps = cbps_.data();
    arrays_.cbfBits = cbfBits_.data();
    arrays_.mvds = reinterpret_cast<rvcMv(*)[16]>(mvds_.data());
    arrays_.chromaModes = chromaModes_.data();
    ctx_.widthMbs = static_cast<uint16_t>(w_);
    // The helpers are given addresses of members here and below, so a walker must stay where it
    // was built.
    access_.reset(rvcCMbAccess::Create(&ctx_, &cache_, &cursorPtr_, nullptr));
    syntax_.reset(CreateCavlcDecMbSyntax(0));
    rvcResult res = 0;
    cabacSyntax_.reset(CreateCabacDecMbSyntax(1, &res, 0, &ctx_, &cursor_, 0, pairs));
    // Each block owns 16 consecutive coefficients: luma_[16] starts at 256 and ends at 271, the
    // last element of lumaStore_.
    for (int i = 0; i < 17; ++i) luma_[i].coeffs = lumaStore_ + 16 * i;
    for (int i = 0; i < 10; ++i) chroma_[i].coeffs = chromaStore_ + 16 * i;
    // Both parsers get the address of active_, not its value (still null here), so setting active_
    // in WalkSlice is enough to switch the reader they use. They also share the coefficient
    // blocks.
    cavlcParser_.reset(CreateResidualParser(&ctx_, &cursorPtr_, &active_, luma_, chroma_, &res, 0, 0));
    cabacParser_.reset(CreateResidualParser(&ctx_, &cursorPtr_, &active_, luma_, chroma_, &res, 0, 1));
}

// Zero marks a macroblock not yet walked in this picture; WalkSlice gives its slices ids from 1
// up.
void SliceWalker::StartPicture() { std::fill(sliceIds_.begin(), sliceIds_.end(), 0u); }

// Makes addr the current macroblock and puts its record into a neutral state. With 20 macroblocks
// a row, addr 45 gives mbX 5, mbY 2 and a row slot at line_[20].
void SliceWalker::Seek(uint32_t addr) {
    ctx_.mbAddr = addr;
    ctx_.mbX = static_cast<uint16_t>(addr % w_);
    ctx_.mbY = static_cast<uint16_t>(addr / w_);
    // This must come before the writes through cursor_ below, which are meant for the record of
    // addr.
    access_->SetCurrentMb(&arrays_, addr);
    ctx_.nzRowSlot = &line_[4 * ctx_.mbX];
    access_->UpdateNeighbours();
    *cursor_.sliceId = ctx_.sliceId;
    // The arrays outlive a picture, so values left by an earlier macroblock at this address are
    // cleared here. Paths that return early, such as skip and PCM, depend on these defaults.
    std::fill_n(cursor_.nzCounts, 24, uint8_t{0});
    *cursor_.cbp = 0;
    *cursor_.cbfBits = 0;
    *cursor_.chromaMode = 0;
    std::fill_n(cursor_.mvds, 16, rvcMv{});
    // -1 means no reference and stays in place for intra macroblocks; skipped and inter ones
    // overwrite it.
    std::fill_n(cursor_.refIdx, 4, int8_t{-1});
    ctx_.cbpLuma = ctx_.cbpChroma = 0;
}

rvcResult SliceWalker::WalkSlice(const rvcCSliceNalHeader& slice, const rvcCPpsNal& pps, rvcCBsReader* reader,
                                 WalkStats* stats, std::string* where) {
    cabac_ = pps.entropy_coding_mode_flag != 0;
    // The added 1 keeps the id of a slice starting at macroblock 0 apart from the cleared value 0.
    ctx_.sliceId = static_cast<uint32_t>(slice.first_mb_in_slice) + 1;
    ctx_.transform8x8Mode = static_cast<uint8_t>(pps.transform_8x8_mode_flag);
    if (cabac_) {
        // The constructor does not test the result of creating the CABAC reader, so a null one is
        // reported here.
        if (!cabacSyntax_) return kBadRead;
        cabacSyntax_->SetReader(reader);
        active_ = cabacSyntax_.get();
        parser_ = cabacParser_.get();
        cabacSyntax_->InitSlice(slice.IsI() ? kCabacSetI : slice.cabac_init_idc,
                                26 + pps.pic_init_qp_minus26 + slice.slice_qp_delta);
    } else {
        syntax_->SetReader(reader);
        active_ = syntax_.get();
        parser_ = cavlcParser_.get();
    }
    uint32_t addr = static_cast<uint32_t>(slice.first_mb_in_slice);
    const uint32_t total = static_cast<uint32_t>(w_ * h_);
    for (;;) {
        // Checked before each Seek, which would otherwise index past the arrays. A slice ending on
        // the last macroblock leaves the loop before it gets here.
        if (addr >= total) {
            *where = "macroblock past the picture";
            return kBadRead;
        }
        bool skipped = false;
        // CAVLC codes skipped macroblocks as a run ahead of the next coded one; CABAC has a flag
        // per macroblock, read further down.
        if (!slice.IsI() && !cabac_) {
            const uint32_t run = reader->ReadUe();
            // addr is below total here, so the subtraction cannot wrap. A run equal to the
            // remainder is valid: the slice then ends in skipped macroblocks.
            if (reader->Failed() || run > total - addr) {
                *where = "mb_skip_run";
                return kBadRead;
            }
            for (uint32_t i = 0; i < run; ++i, ++addr) {
                Seek(addr);
                *cursor_.mbKind = mbkind::kPSkip;
                // A skipped P macroblock predicts from reference 0, so the -1 set by Seek is
                // replaced.
                std::fill_n(cursor_.refIdx, 4, int8_t{0});
                for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{0});
                // The run bypasses the copy at the end of the loop, so the row slot is cleared
                // directly.
                std::fill_n(ctx_.nzRowSlot, 4, uint8_t{0});
                ++stats->macroblocks;
                ++stats->skipped;
            }
            // A slice may end right after a run. With a run of 0, a coded macroblock has to
            // follow.
            if (run > 0 && !reader->MoreRbspData()) break;
            if (addr >= total) {
                *where = "macroblock past the picture";
                return kBadRead;
            }
        }
        Seek(addr);
        // Seek comes first because the context of the skip flag depends on the neighbouring
        // macroblocks.
        if (cabac_ && !slice.IsI() && active_->ReadMbSkipFlag()) {
            skipped = true;
            *cursor_.mbKind = mbkind::kPSkip;
            std::fill_n(cursor_.refIdx, 4, int8_t{0});
            ++stats->skipped;
        } else if (const rvcResult res = Macroblock(slice, pps, stats, where)) {
            return res;
        }
        (void)skipped;
        // Macroblock does not test the reader for running out of data, so that is caught here,
        // before the macroblock is counted.
        if (reader->Failed() || (cabac_ && cabacSyntax_->Engine().Overrun())) {
            *where += " (read failure)";
            return kBadRead;
        }
        // nzCache is 8 entries wide and the macroblock's own blocks start at 12, so 36 is its
        // bottom row (12 + 8 * 3). It is saved for the macroblock below.
        std::copy_n(ctx_.nzCache + 36, 4, ctx_.nzRowSlot);
        ++stats->macroblocks;
        ++addr;
        if (active_->ReadEndOfSlice()) break;
    }
    return 0;
}

// Coordinates and sizes are in 4x4 blocks. Each covered block gets a copy, so a later neighbour
// lookup may land on any of them: (0, 2, 4, 2) fills entries 8 to 15.
void SliceWalker::FillMvd(int x4, int y4, int w4, int h4, const int32_t mvd[2]) {
    for (int y = y4; y < y4 + h4; ++y)
        for (int x = x4; x < x4 + w4; ++x)
            cursor_.mvds[4 * y + x] = {static_cast<int16_t>(mvd[0]), static_cast<int16_t>(mvd[1])};
}

// Reads the prediction data of a P macroblock: type 0 is one 16x16 partition, 1 two 16x8, 2 two
// 8x16, 3 and 4 four 8x8. All reference indices precede all vector differences in the stream,
// hence the separate loops. small is set when an 8x8 block is split further.
rvcResult SliceWalker::Inter(uint32_t type, int numRef, bool* small, std::string* where) {
    rvcIDecMBSyntax* s = active_;
    int32_t mvd[2];
    // Returns the index, or a negative code if it is outside 0 to numRef - 1.
    auto ref = [&](int quadrant) -> rvcResult {
        const uint32_t r = s->ReadRefIdx(numRef - 1, quadrant);
        if (r >= static_cast<uint32_t>(numRef)) {
            *where = "ref_idx";
            return kBadRef;
        }
        return static_cast<rvcResult>(r);
    };
    if (type == 3 || type == 4) {
        uint32_t sub[4];
        s->ReadSubMbTypes(sub);
        for (uint32_t t : sub) {
            if (t > 3) {
                *where = "sub_mb_type";
                return kBadSubType;
            }
            *small = *small || t != 0;
        }
        for (int q = 0; q < 4; ++q) {
            int r = 0;
            // With one reference the index is not coded, and type 4 implies reference 0 for all
            // four blocks; r then stays 0.
            if (numRef > 1 && type == 3) {
                r = ref(q);
                if (r < 0) return r;
            }
            // Stored at once, since the CABAC context of the next index can depend on this one.
            cursor_.refIdx[q] = static_cast<int8_t>(r);
        }
        for (int q = 0; q < 4; ++q) {
            const int x0 = 2 * (q & 1), y0 = 2 * (q >> 1);
            static constexpr int kParts[4] = {1, 2, 2, 4};
            for (int p = 0; p < kParts[sub[q]]; ++p) {
                int x = x0, y = y0, w = 2, h = 2;
                // Moves to part p of quadrant q. For q = 3, sub type 3 and p = 2, x is 2 and y is
                // 2 + 1 = 3, so the difference is read for block 14.
                if (sub[q] == 1) { y += p; h = 1; }
                if (sub[q] == 2) { x += p; w = 1; }
                if (sub[q] == 3) { x += p & 1; y += p >> 1; w = h = 1; }
                s->ReadMvd(4 * y + x, mvd);
                FillMvd(x, y, w, h, mvd);
            }
        }
        return 0;
    }
    const int parts = type == 0 ? 1 : 2;
    for (int p = 0; p < parts; ++p) {
        int r = 0;
        // The quadrant where the partition starts: 0 and 2 for two 16x8 halves, 0 and 1 for two
        // 8x16 halves.
        const int q = type == 1 ? 2 * p : p;
        if (numRef > 1) {
            r = ref(q);
            if (r < 0) return r;
        }
        if (type == 0) std::fill_n(cursor_.refIdx, 4, static_cast<int8_t>(r));
        if (type == 1) cursor_.refIdx[2 * p] = cursor_.refIdx[2 * p + 1] = static_cast<int8_t>(r);
        if (type == 2) cursor_.refIdx[p] = cursor_.refIdx[p + 2] = static_cast<int8_t>(r);
    }
    for (int p = 0; p < parts; ++p) {
        if (type == 0) {
            s->ReadMvd(0, mvd);
            FillMvd(0, 0, 4, 4, mvd);
        } else if (type == 1) {
            // Block 8 begins the third row of 4x4 blocks, where the lower half starts; for 8x16
            // the right half starts at block 2.
            s->ReadMvd(8 * p, mvd);
            FillMvd(0, 2 * p, 4, 2, mvd);
        } else {
            s->ReadMvd(2 * p, mvd);
            FillMvd(2 * p, 0, 2, 4, mvd);
        }
    }
    return 0;
}

// Reads one macroblock that is not skipped, in stream order, and returns 0 or the first failure.
// Each successful path must leave the own part of nzCache valid, because WalkSlice copies its
// bottom row afterwards.
rvcResult SliceWalker::Macroblock(const rvcCSliceNalHeader& slice, const rvcCPpsNal& pps, WalkStats* stats,
                                  std::string* where) {
    rvcIDecMBSyntax* s = active_;
    rvcCBsReader* reader = cabac_ ? cabacSyntax_->Reader() : syntax_->Reader();
    uint32_t type = s->ReadMbType(slice.IsI());
    bool intra = slice.IsI();
    if (!intra) {
        if (type > 30) {
            *where = "mb_type";
            return kBadMbType;
        }
        // In P slices the intra types follow the five inter types: 5 becomes intra type 0 and 30
        // becomes 25, PCM.
        if (type >= 5) {
            intra = true;
            type -= 5;
        }
    } else if (type > 25) {
        *where = "mb_type";
        return kBadMbType;
    }
    bool i16 = false;
    int t8x8 = 0;
    // In CABAC an unavailable neighbour counts as having coded coefficients when the current
    // macroblock is intra, and as having none when it is inter.
    parser_->unavailCbf = intra ? 1 : 0;
    if (intra) {
        ++stats->intra;
        if (type == 25) {
            ++stats->pcm;
            *cursor_.mbKind = mbkind::kIPcm;
            *cursor_.cbp = 63;
            *cursor_.cbfBits = cbf::kPcm;
            // PCM samples start on a byte boundary. The arithmetic decoder may have read ahead, so
            // the bit reader must first be brought back in step with it.
            if (cabac_) {
                cabacSyntax_->SyncBitReader();
            } else {
                reader->ByteAlign();
            }
            // 384 bytes: 256 luma samples and 64 for each of the two chroma planes. Arithmetic
            // decoding then starts afresh behind them.
            for (int i = 0; i < 384; ++i) reader->ReadBits(8);
            if (cabac_) cabacSyntax_->InitEngine();
            // PCM counts as 16 coefficients in every block, both in the cache for the row below
            // and in the stored record.
            for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{16});
            std::fill_n(cursor_.nzCounts, 24, uint8_t{16});
            return 0;
        }
        if (type == 0) {
            // The flag precedes the prediction modes because it decides whether there are 4 or 16
            // of them.
            if (pps.transform_8x8_mode_flag) t8x8 = static_cast<int>(s->ReadTransformSize8x8Flag());
            const int n = t8x8 ? 4 : 16;
            for (int i = 0; i < n; ++i)
                if (!s->ReadPrevIntraPredModeFlag()) s->ReadRemIntraPredMode();
            *cursor_.mbKind = t8x8 ? mbkind::kI8x8 : mbkind::kI4x4;
        } else {
            i16 = true;
            *cursor_.mbKind = mbkind::kI16x16;
            // The type itself carries the pattern. For type 18, 17 >= 12 gives luma 15, and 17 / 4
            // = 4, 4 % 3 = 1 gives chroma 1.
            ctx_.cbpLuma = (type - 1) >= 12 ? 15 : 0;
            ctx_.cbpChroma = static_cast<uint8_t>(((type - 1) / 4) % 3);
        }
        const uint32_t chromaMode = s->ReadIntraChromaPredMode();
        if (chromaMode > 3) {
            *where = "intra_chroma_pred_mode";
            return kBadChromaMode;
        }
        *cursor_.chromaMode = static_cast<uint8_t>(chromaMode);
        if (!i16) {
            uint32_t cbp = s->ReadCodedBlockPattern();
            if (cbp > 47) {
                *where = "coded_block_pattern";
                return kBadCbp;
            }
            // CAVLC sends a code number that the table maps to a pattern, CABAC the pattern
            // itself. The range check above also bounds the table index.
            if (!cabac_) cbp = kCbpFromCodeIntra[cbp];
            ctx_.cbpLuma = cbp & 15;
            ctx_.cbpChroma = static_cast<uint8_t>(cbp >> 4);
        }
    } else {
        *cursor_.mbKind = static_cast<uint8_t>(type);
        bool small = false;
        if (const rvcResult res = Inter(type, slice.num_ref_idx_l0_active_minus1 + 1, &small, where)) return res;
        uint32_t cbp = s->ReadCodedBlockPattern();
        if (cbp > 47) {
            *where = "coded_block_pattern";
            return kBadCbp;
        }
        if (!cabac_) cbp = kCbpFromCodeInter[cbp];
        ctx_.cbpLuma = cbp & 15;
        ctx_.cbpChroma = static_cast<uint8_t>(cbp >> 4);
        // For inter macroblocks the flag follows the pattern, and is present only with luma
        // coefficients and no partition below 8x8.
        if (ctx_.cbpLuma && pps.transform_8x8_mode_flag && !small)
            t8x8 = static_cast<int>(s->ReadTransformSize8x8Flag());
    }
    *cursor_.cbp = ctx_.cbpLuma | (ctx_.cbpChroma << 4);
    // Without residual there is no QP delta either. Intra 16x16 is excluded because it codes a
    // delta and luma DC levels even with an empty pattern.
    if (!(ctx_.cbpLuma || ctx_.cbpChroma || i16)) {
        for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{0});
        return 0;
    }
    const int32_t dqp = s->ReadMbQpDelta();
    if (dqp < -26 || dqp > 25) {
        *where = "mb_qp_delta";
        return kBadQpDelta;
    }
    ++stats->withResidual;
    if (t8x8) ++stats->transform8x8;
    std::fill(std::begin(lumaStore_), std::end(lumaStore_), int16_t{0});
    std::fill(std::begin(chromaStore_), std::end(chromaStore_), int16_t{0});
    // Has to run before parsing, as CAVLC chooses its coefficient tables from the neighbours'
    // counts.
    parser_->LoadNeighbourCounts();
    rvcResult res = 0;
    if (i16) {
        res = parser_->ParseIntra16x16Luma();
    } else if (ctx_.cbpLuma) {
        res = parser_->ParseLuma(t8x8);
    } else {
        // Chroma only: the own luma counts become 0, while the neighbour entries around them stay.
        for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{0});
    }
    if (res) {
        *where = "luma residual";
        return res;
    }
    if (ctx_.cbpChroma && (res = parser_->ParseChroma())) {
        *where = "chroma residual";
        return res;
    }
    return 0;
}

}  // namespace syntax_test
