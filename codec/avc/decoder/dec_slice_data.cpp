#include "codec/avc/decoder/dec_slice_data.h"

#include "codec/avc/decoder/decoder_result.h"

#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcCDecSliceData* rvcCDecSliceData::Create(uint32_t instanceId, uint32_t cpuFlags, rvcCDeblock* deblocker,
                                           rvcResult* result) {
    auto* s = new (std::nothrow) rvcCDecSliceData(deblocker);
    rvcResult r = s ? 0 : rvcDecFail(500, deckind::no_memory);
    if (s) {
        s->mb_.reset(rvcCMbDecoder::Create(instanceId, cpuFlags, &r));
        if (!s->mb_) {
            delete s;
            s = nullptr;
            if (!ns_util::rvcFailed(r)) r = rvcDecFail(501, 0xFFEE);
        }
    }
    if (result) *result = r;
    return s;
}

rvcResult rvcCDecSliceData::SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs) {
    widthMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    return mb_->SetPictureSize(arrays, widthMbs, heightMbs);
}

rvcResult rvcCDecSliceData::SetTargetPicture(const rvcCYuvPicture* picture) {
    if (!picture || !picture->plane_y() || !picture->plane_u() || !picture->plane_v())
        return rvcDecFail(502, deckind::missing_object);
    mb_->SetTarget({picture->plane_y(), picture->plane_u(), picture->plane_v()}, picture->stride_y());
    return 0;
}

rvcResult rvcCDecSliceData::SetReferences(rvcCYuvPicture* const* list, int32_t count) {
    if (count < 0 || count > 32) return rvcDecFail(503, deckind::limit_exceeded);
    for (int32_t i = 0; i < count; ++i) {
        const rvcCYuvPicture* p = list[i];
        if (!p) return rvcDecFail(504, deckind::missing_object);
        const bool decoded = p->markingState == marking::reference && p->plane_y() && p->plane_u() && p->plane_v();
        mb_->SetReference(i, {p->plane_y(), p->plane_u(), p->plane_v()}, decoded);
    }
    mb_->SetReferenceCount(count);
    return 0;
}

rvcResult rvcCDecSliceData::DecodeSlice(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    mbCount_ = qpSum_ = 0;
    if (!reader) return rvcDecFail(505, deckind::missing_object);
    const bool intra = header.IsI();
    mb_->StartSlice(&header, reader, header.sliceQp);
    const uint32_t total = uint32_t(widthMbs_) * uint32_t(heightMbs_);
    for (uint32_t addr = uint32_t(header.first_mb_in_slice);; ++addr) {
        if (addr >= total || addr < firstMb_ || addr >= endMb_) return rvcDecFail(510, slicekind_fail::address_range);
        if (const rvcResult r = mb_->DecodeMb(addr, intra)) return r;
        if (reader->Failed()) return rvcDecFail(511, slicekind_fail::read_past_end);
        // Edges towards other slices are computed once every slice is done.
        const uint8_t a = mb_->neighbourAvail();
        if (deblocker_ && !parseOnly_)
            deblocker_->CalcMbStrength(&mb_->cursor(), int32_t(addr), mb_->transform8x8(), a & avail::kLeft,
                                       a & avail::kTop);
        ++mbCount_;
        qpSum_ += mb_->qp();
        if (mb_->SliceEnds()) break;
    }
    return 0;
}

}  // namespace ns_avc
