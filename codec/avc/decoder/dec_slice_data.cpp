#include "codec/avc/decoder/dec_slice_data.h"

#include "codec/avc/decoder/decoder_result.h"

#include <algorithm>
#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcCDecSliceData* rvcCDecSliceData::Create(uint32_t instanceId, uint32_t cpuFlags, rvcCDeblock* deblocker,
                                           rvcResult* result, int32_t screenContent) {
    auto* s = new (std::nothrow) rvcCDecSliceData(deblocker);
    rvcResult r = s ? 0 : rvcDecFail(500, deckind::no_memory);
    if (s) {
        s->mb_.reset(rvcCMbDecoder::Create(instanceId, cpuFlags, &r, screenContent));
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
    arrays_ = arrays;
    rvcResult r = mb_->SetPictureSize(arrays, widthMbs, heightMbs);
    for (auto& d : reconDecoders_)
        if (!ns_util::rvcFailed(r)) r = d->SetPictureSize(arrays, widthMbs, heightMbs);
    return r;
}

rvcResult rvcCDecSliceData::SetPps(const rvcCPpsNal& pps, const rvcCSpsNal& sps) {
    rvcResult r = mb_->SetPps(pps, sps);
    for (auto& d : reconDecoders_)
        if (!ns_util::rvcFailed(r)) r = d->SetPps(pps, sps);
    return r;
}

rvcResult rvcCDecSliceData::EnableWavefront(uint32_t instanceId, uint32_t cpuFlags) {
    const uint32_t n = uint32_t(widthMbs_) * uint32_t(heightMbs_);
    rvcResult r = 0;
    while (int32_t(reconDecoders_.size()) < kWavefrontJobs - 1) {
        std::unique_ptr<rvcCMbDecoder> d(rvcCMbDecoder::Create(instanceId, cpuFlags, &r));
        if (!d) return ns_util::rvcFailed(r) ? r : rvcDecFail(520, 0xFFEE);
        if (arrays_ && ns_util::rvcFailed(r = d->SetPictureSize(arrays_, widthMbs_, heightMbs_))) return r;
        reconDecoders_.push_back(std::move(d));
    }
    if (flagCount_ < n) {
        try {
            store_.resize(n);
        } catch (...) {
            return rvcDecFail(521, deckind::no_memory);
        }
        parsed_.reset(new (std::nothrow) std::atomic<uint8_t>[n]);
        rebuilt_.reset(new (std::nothrow) std::atomic<uint8_t>[n]);
        if (!parsed_ || !rebuilt_) {
            flagCount_ = 0;
            return rvcDecFail(522, deckind::no_memory);
        }
        flagCount_ = n;
    }
    return 0;
}

rvcResult rvcCDecSliceData::SetTargetPicture(const rvcCYuvPicture* picture) {
    if (!picture || !picture->plane_y() || !picture->plane_u() || !picture->plane_v())
        return rvcDecFail(502, deckind::missing_object);
    const rvcPlaneSet planes{picture->plane_y(), picture->plane_u(), picture->plane_v()};
    mb_->SetTarget(planes, picture->stride_y());
    mb_->SetSideMap(picture->side ? picture->side->mbMap : nullptr);
    for (auto& d : reconDecoders_) d->SetTarget(planes, picture->stride_y());
    return 0;
}

rvcResult rvcCDecSliceData::SetReferences(rvcCYuvPicture* const* list, int32_t count) {
    if (count < 0 || count > 32) return rvcDecFail(503, deckind::limit_exceeded);
    for (int32_t i = 0; i < count; ++i) {
        const rvcCYuvPicture* p = list[i];
        if (!p) return rvcDecFail(504, deckind::missing_object);
        const bool decoded = p->markingState == marking::reference && p->plane_y() && p->plane_u() && p->plane_v();
        mb_->SetReference(i, {p->plane_y(), p->plane_u(), p->plane_v()}, decoded);
        mb_->SetReferenceSide(i, p->side ? p->side->mbMap : nullptr,
                              p->side ? static_cast<uint8_t>(p->side->contentChange) : 0);
        for (auto& d : reconDecoders_) d->SetReference(i, {p->plane_y(), p->plane_u(), p->plane_v()}, decoded);
    }
    mb_->SetReferenceCount(count);
    for (auto& d : reconDecoders_) d->SetReferenceCount(count);
    return 0;
}

rvcResult rvcCDecSliceData::DecodeSlice(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    mbCount_ = qpSum_ = scCount_ = 0;
    if (!reader) return rvcDecFail(505, deckind::missing_object);
    if (rowMode_ && !parseOnly_) return DecodeWavefront(header, reader);
    return DecodeSerial(header, reader);
}

rvcResult rvcCDecSliceData::DecodeSerial(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    const bool intra = header.IsI();
    mb_->StartSlice(&header, reader, header.sliceQp);
    const uint32_t total = uint32_t(widthMbs_) * uint32_t(heightMbs_);
    for (uint32_t addr = uint32_t(header.first_mb_in_slice);; ++addr) {
        if (addr >= total || addr < firstMb_ || addr >= endMb_) return rvcDecFail(510, slicekind_fail::address_range);
        const int64_t start = reader->Position();
        if (const rvcResult r = mb_->DecodeMb(addr, intra)) return r;
        if (reader->Failed()) return rvcDecFail(511, slicekind_fail::read_past_end);
        FinishMb(addr);
        scCount_ += mb_->scFlag();
        const bool ends = StopsAtCoded() || mb_->SliceEnds();
        if (mb_->keepsAnalysis()) mb_->NoteBits(addr, uint64_t(reader->Position() - start));
        if (ends) break;
    }
    return 0;
}

void rvcCDecSliceData::FinishMb(uint32_t addr) {
    // Edges towards other slices are computed once every slice is done.
    const uint8_t a = mb_->neighbourAvail();
    if (deblocker_ && !parseOnly_)
        deblocker_->CalcMbStrength(&mb_->cursor(), int32_t(addr), mb_->transform8x8(), a & avail::kLeft,
                                   a & avail::kTop);
    // Parse level 1 counts the slice's first coded macroblock, or its last.
    if (parseOnly_ && parseLevel_ == 1 && *mb_->cursor().cbp == 0 && !mb_->SliceEnds() && addr + 1 != endMb_)
        return;
    ++mbCount_;
    qpSum_ += mb_->qp();
}

// ---------------------------------------------------------------- wavefront

bool rvcCDecSliceData::WaitFor(std::atomic<uint8_t>& flag) {
    uint8_t v = flag.load(std::memory_order_acquire);
    while (v == 0) {
        flag.wait(0, std::memory_order_acquire);
        v = flag.load(std::memory_order_acquire);
    }
    return v == 1;
}

void rvcCDecSliceData::Release(std::atomic<uint8_t>* flags, uint32_t from) {
    for (uint32_t a = from; a < endMb_; ++a) {
        uint8_t expected = 0;
        if (flags[a].compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) flags[a].notify_all();
    }
}

void rvcCDecSliceData::Abort() {
    abort_.store(1, std::memory_order_release);
    Release(parsed_.get(), firstMb_);
    Release(rebuilt_.get(), firstMb_);
}

rvcResult rvcCDecSliceData::DecodeWavefront(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    const uint32_t w = uint32_t(widthMbs_);
    if (!manager_ || reconDecoders_.size() < size_t(kWavefrontJobs - 1) || flagCount_ < endMb_ ||
        firstMb_ != uint32_t(header.first_mb_in_slice) || firstMb_ % w != 0 || endMb_ % w != 0)
        return rvcDecFail(530, deckind::missing_object);
    for (uint32_t a = firstMb_; a < endMb_; ++a) {
        parsed_[a].store(0, std::memory_order_relaxed);
        rebuilt_[a].store(0, std::memory_order_relaxed);
    }
    header_ = &header;
    reader_ = reader;
    endRow_ = int32_t(endMb_ / w);
    rowCounter_.store(int32_t(firstMb_ / w), std::memory_order_relaxed);
    abort_.store(0, std::memory_order_relaxed);
    jobFailure_.store(0, std::memory_order_relaxed);
    WaveJob jobs[kWavefrontJobs];
    jobs[0].parse = true;
    for (int i = 1; i < kWavefrontJobs; ++i) {
        jobs[i].decoder = reconDecoders_[size_t(i - 1)].get();
        jobs[i].decoder->StartSlice(&header, nullptr, header.sliceQp);
    }
    manager_->TakeResult();
    rvcResult r = 0;
    for (auto& job : jobs)
        if (ns_util::rvcFailed(r = manager_->Run(this, &job))) {
            Abort();
            break;
        }
    manager_->WaitAll(-1);
    const rvcResult jobsResult = manager_->TakeResult();
    const rvcResult jobFailure = jobFailure_.load(std::memory_order_acquire);
    mb_->SetStore(nullptr);
    if (ns_util::rvcFailed(r)) return r;
    return ns_util::rvcFailed(jobFailure) ? jobFailure : jobsResult;
}

rvcResult rvcCDecSliceData::Run(void* arg) {
    auto* job = static_cast<WaveJob*>(arg);
    if (!job) return rvcDecFail(531, deckind::missing_object);
    const rvcResult r = job->parse ? ParseJob() : ReconJob(job->decoder);
    if (ns_util::rvcFailed(r)) {
        rvcResult none = 0;
        jobFailure_.compare_exchange_strong(none, r, std::memory_order_acq_rel);
        Abort();
    }
    return r;
}

rvcResult rvcCDecSliceData::ParseJob() {
    mb_->SetStore(store_.data());
    mb_->StartSlice(header_, reader_, header_->sliceQp);
    const bool intra = header_->IsI();
    const uint32_t total = uint32_t(widthMbs_) * uint32_t(heightMbs_);
    for (uint32_t addr = firstMb_;; ++addr) {
        if (abort_.load(std::memory_order_acquire)) return 0;
        if (addr >= total || addr >= endMb_) return rvcDecFail(532, slicekind_fail::address_range);
        const int64_t start = reader_->Position();
        if (const rvcResult r = mb_->DecodeMb(addr, intra)) return r;
        if (reader_->Failed()) return rvcDecFail(533, slicekind_fail::read_past_end);
        FinishMb(addr);
        const bool ends = mb_->SliceEnds();
        if (mb_->keepsAnalysis()) mb_->NoteBits(addr, uint64_t(reader_->Position() - start));
        parsed_[addr].store(1, std::memory_order_release);
        parsed_[addr].notify_all();
        if (ends) {
            // Macroblocks after the slice's end are not coming.
            Release(parsed_.get(), addr + 1);
            return 0;
        }
    }
}

rvcResult rvcCDecSliceData::ReconJob(rvcCMbDecoder* decoder) {
    const uint32_t w = uint32_t(widthMbs_);
    const int32_t firstRow = int32_t(firstMb_ / w);
    for (;;) {
        const int32_t row = rowCounter_.fetch_add(1, std::memory_order_relaxed);
        if (row >= endRow_) return 0;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t a = uint32_t(row) * w + x;
            if (!WaitFor(parsed_[a])) return 0;
            if (row > firstRow && x + 1 < w) {
                const uint32_t dep = uint32_t(row - 1) * w + std::min(x + 2, w - 1);
                if (!WaitFor(rebuilt_[dep])) return 0;
            }
            if (const rvcResult r = decoder->ReconstructParsedMb(a, store_[a])) return r;
            rebuilt_[a].store(1, std::memory_order_release);
            rebuilt_[a].notify_all();
        }
    }
}

}  // namespace ns_avc
