#include "slice_walk_support.h"

#include <algorithm>
#include <array>

#include "codec/avc/cavlc_tables.h"

namespace syntax_test {

using namespace ns_avc;
using ns_util::rvcResult;

namespace {
constexpr rvcResult kBadMbType = static_cast<rvcResult>(0xF001FF01u);
constexpr rvcResult kBadCbp = static_cast<rvcResult>(0xF002FF01u);
constexpr rvcResult kBadSubType = static_cast<rvcResult>(0xF003FF01u);
constexpr rvcResult kBadRead = static_cast<rvcResult>(0xF004FF01u);
constexpr rvcResult kBadQpDelta = static_cast<rvcResult>(0xF005FF01u);
constexpr rvcResult kBadRef = static_cast<rvcResult>(0xF006FF01u);
constexpr rvcResult kBadChromaMode = static_cast<rvcResult>(0xF007FF01u);
}  // namespace

CavlcSliceWalker::CavlcSliceWalker(int widthMbs, int heightMbs)
    : w_(widthMbs), h_(heightMbs) {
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
    line_.assign(static_cast<size_t>(w_) * 4, 0);
    arrays_.sliceIds = sliceIds_.data();
    arrays_.mbKinds = kinds_.data();
    arrays_.intraModes = reinterpret_cast<int8_t(*)[16]>(intraModes_.data());
    arrays_.edgeModes = reinterpret_cast<uint8_t(*)[8]>(edgeModes_.data());
    arrays_.qps = qps_.data();
    arrays_.chromaQps = chromaQps_.data();
    arrays_.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs_.data());
    arrays_.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx_.data());
    arrays_.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz_.data());
    ctx_.widthMbs = static_cast<uint16_t>(w_);
    access_.reset(rvcCMbAccess::Create(&ctx_, &cache_, &cursorPtr_, nullptr));
    syntax_.reset(CreateCavlcDecMbSyntax(0));
    active_ = syntax_.get();
    for (int i = 0; i < 17; ++i) luma_[i].coeffs = lumaStore_ + 16 * i;
    for (int i = 0; i < 10; ++i) chroma_[i].coeffs = chromaStore_ + 16 * i;
    parser_ = std::make_unique<rvcCResidualCAVLCParser>(&ctx_, &cursorPtr_, &active_, luma_, chroma_);
    parser_->widthMbs = static_cast<uint64_t>(w_);
}

void CavlcSliceWalker::StartPicture() { std::fill(sliceIds_.begin(), sliceIds_.end(), 0u); }

void CavlcSliceWalker::Seek(uint32_t addr) {
    ctx_.mbAddr = addr;
    ctx_.mbX = static_cast<uint16_t>(addr % w_);
    ctx_.mbY = static_cast<uint16_t>(addr / w_);
    access_->SetCurrentMb(&arrays_, addr);
    ctx_.nzRowSlot = &line_[4 * ctx_.mbX];
    access_->UpdateNeighbours();
    *cursor_.sliceId = ctx_.sliceId;
    std::fill_n(cursor_.nzCounts, 24, uint8_t{0});
}

rvcResult CavlcSliceWalker::WalkSlice(const rvcCSliceNalHeader& slice, const rvcCPpsNal& pps, rvcCBsReader* reader,
                                      WalkStats* stats, std::string* where) {
    syntax_->SetReader(reader);
    ctx_.sliceId = static_cast<uint32_t>(slice.first_mb_in_slice) + 1;
    ctx_.transform8x8Mode = static_cast<uint8_t>(pps.transform_8x8_mode_flag);
    uint32_t addr = static_cast<uint32_t>(slice.first_mb_in_slice);
    const uint32_t total = static_cast<uint32_t>(w_ * h_);
    bool more = true;
    while (more) {
        if (!slice.IsI()) {
            const uint32_t run = reader->ReadUe();
            if (reader->Failed() || run > total - addr) {
                *where = "mb_skip_run";
                return kBadRead;
            }
            for (uint32_t i = 0; i < run; ++i, ++addr) {
                Seek(addr);
                *cursor_.mbKind = mbkind::kPSkip;
                for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{0});
                std::fill_n(ctx_.nzRowSlot, 4, uint8_t{0});
                ++stats->macroblocks;
                ++stats->skipped;
            }
            if (run > 0 && !reader->MoreRbspData()) break;
        }
        if (addr >= total) {
            *where = "macroblock past the picture";
            return kBadRead;
        }
        Seek(addr);
        if (const rvcResult res = Macroblock(slice, pps, stats, where)) return res;
        if (reader->Failed()) {
            *where += " (read failure)";
            return kBadRead;
        }
        std::copy_n(ctx_.nzCache + 36, 4, ctx_.nzRowSlot);
        ++stats->macroblocks;
        ++addr;
        more = syntax_->ReadEndOfSlice() == 0;
    }
    return 0;
}

rvcResult CavlcSliceWalker::Macroblock(const rvcCSliceNalHeader& slice, const rvcCPpsNal& pps, WalkStats* stats,
                                       std::string* where) {
    rvcIDecMBSyntax* s = active_;
    rvcCBsReader* reader = syntax_->Reader();
    uint32_t type = s->ReadMbType(slice.IsI());
    bool intra = slice.IsI();
    if (!intra) {
        if (type > 30) {
            *where = "mb_type";
            return kBadMbType;
        }
        if (type >= 5) {
            intra = true;
            type -= 5;
        }
    } else if (type > 25) {
        *where = "mb_type";
        return kBadMbType;
    }
    bool residual = false;
    bool i16 = false;
    int t8x8 = 0;
    uint32_t cbpCode = 0;
    if (intra) {
        ++stats->intra;
        if (type == 25) {
            ++stats->pcm;
            *cursor_.mbKind = mbkind::kIPcm;
            reader->ByteAlign();
            for (int i = 0; i < 384; ++i) reader->ReadBits(8);
            for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{16});
            std::fill_n(cursor_.nzCounts, 24, uint8_t{16});
            return 0;
        }
        if (type == 0) {
            if (pps.transform_8x8_mode_flag) t8x8 = static_cast<int>(s->ReadTransformSize8x8Flag());
            const int n = t8x8 ? 4 : 16;
            for (int i = 0; i < n; ++i)
                if (!s->ReadPrevIntraPredModeFlag()) s->ReadRemIntraPredMode();
            *cursor_.mbKind = t8x8 ? mbkind::kI8x8 : mbkind::kI4x4;
        } else {
            i16 = true;
            *cursor_.mbKind = mbkind::kI16x16;
            ctx_.cbpLuma = (type - 1) >= 12 ? 15 : 0;
            ctx_.cbpChroma = static_cast<uint8_t>(((type - 1) / 4) % 3);
        }
        if (s->ReadIntraChromaPredMode() > 3) {
            *where = "intra_chroma_pred_mode";
            return kBadChromaMode;
        }
        if (!i16) {
            cbpCode = s->ReadCodedBlockPattern();
            if (cbpCode > 47) {
                *where = "coded_block_pattern";
                return kBadCbp;
            }
            const uint8_t cbp = kCbpFromCodeIntra[cbpCode];
            ctx_.cbpLuma = cbp & 15;
            ctx_.cbpChroma = cbp >> 4;
        }
    } else {
        *cursor_.mbKind = static_cast<uint8_t>(type);
        const int numRef = slice.num_ref_idx_l0_active_minus1 + 1;
        bool small = false;
        if (type == 3 || type == 4) {
            uint32_t sub[4];
            s->ReadSubMbTypes(sub);
            for (uint32_t t : sub) {
                if (t > 3) {
                    *where = "sub_mb_type";
                    return kBadSubType;
                }
                small = small || t != 0;
            }
            if (numRef > 1 && type == 3)
                for (int i = 0; i < 4; ++i)
                    if (s->ReadRefIdx(numRef - 1, i) >= static_cast<uint32_t>(numRef)) {
                        *where = "ref_idx";
                        return kBadRef;
                    }
            static constexpr int kParts[4] = {1, 2, 2, 4};
            int32_t mvd[2];
            for (int i = 0; i < 4; ++i)
                for (int p = 0; p < kParts[sub[i]]; ++p) s->ReadMvd(0, mvd);
        } else {
            const int parts = type == 0 ? 1 : 2;
            if (numRef > 1)
                for (int i = 0; i < parts; ++i)
                    if (s->ReadRefIdx(numRef - 1, i) >= static_cast<uint32_t>(numRef)) {
                        *where = "ref_idx";
                        return kBadRef;
                    }
            int32_t mvd[2];
            for (int i = 0; i < parts; ++i) s->ReadMvd(0, mvd);
        }
        cbpCode = s->ReadCodedBlockPattern();
        if (cbpCode > 47) {
            *where = "coded_block_pattern";
            return kBadCbp;
        }
        const uint8_t cbp = kCbpFromCodeInter[cbpCode];
        ctx_.cbpLuma = cbp & 15;
        ctx_.cbpChroma = cbp >> 4;
        if (ctx_.cbpLuma && pps.transform_8x8_mode_flag && !small)
            t8x8 = static_cast<int>(s->ReadTransformSize8x8Flag());
    }
    if (ctx_.cbpLuma || ctx_.cbpChroma || i16) {
        const int32_t dqp = s->ReadMbQpDelta();
        if (dqp < -26 || dqp > 25) {
            *where = "mb_qp_delta";
            return kBadQpDelta;
        }
        residual = true;
    }
    if (!residual) {
        for (int row = 0; row < 4; ++row) std::fill_n(ctx_.nzCache + 12 + 8 * row, 4, uint8_t{0});
        return 0;
    }
    ++stats->withResidual;
    if (t8x8) ++stats->transform8x8;
    std::fill(std::begin(lumaStore_), std::end(lumaStore_), int16_t{0});
    std::fill(std::begin(chromaStore_), std::end(chromaStore_), int16_t{0});
    parser_->LoadNeighbourCounts();
    rvcResult res = 0;
    if (i16) {
        res = parser_->ParseIntra16x16Luma();
    } else if (ctx_.cbpLuma) {
        res = parser_->ParseLuma(t8x8);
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
