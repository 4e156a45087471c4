#include "codec/avc/decoder/dec_slice_data.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/mb_decoder_variants.h"

#include <algorithm>
#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcCDecSliceData* rvcCDecSliceData::Create(uint32_t instanceId, uint32_t mode, uint32_t cpuFlags,
                                           rvcCDeblock* deblocker, rvcResult* result) {
    rvcCDecSliceData* s = nullptr;
    if (rvcModeParsesOnly(mode))
        s = rvcModeScreenContent(mode) ? new (std::nothrow) rvcCParseScDecSliceData(deblocker)
                                       : new (std::nothrow) rvcCParseDecSliceData(deblocker);
    else if (rvcModeScreenContent(mode))
        s = new (std::nothrow) rvcCScDecSliceData(deblocker);
    else
        s = new (std::nothrow) rvcCDecSliceData(deblocker, false);
    rvcResult r = s ? 0 : rvcDecFail(500, deckind::no_memory);
    if (s) {
        s->mbDecoder_.reset(rvcCMbDecoder::Create(instanceId, mode, cpuFlags, &r));
        if (!s->mbDecoder_) {
            delete s;
            s = nullptr;
            if (!ns_util::rvcFailed(r)) r = rvcDecFail(501, 0xFFEE);
        }
    }
    if (result) *result = r;
    return s;
}

rvcResult rvcCDecSliceData::SeekFailure() { return rvcDecFail(510, slicekind_fail::address_range); }

rvcResult rvcCDecSliceData::SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs) {
    FreeLineBuffers();
    widthMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    mbArrays_ = arrays;
    rvcResult r = mbDecoder_->SetPictureSize(arrays, widthMbs, heightMbs);
    for (auto& d : reconDecoders_)
        if (!ns_util::rvcFailed(r)) r = d->SetPictureSize(arrays, widthMbs, heightMbs);
    return r;
}

rvcResult rvcCDecSliceData::SetPps(const rvcCPpsNal& pps, const rvcCSpsNal& sps) {
    ppsBound_ = true;
    rvcResult r = mbDecoder_->SetPps(pps, sps);
    for (auto& d : reconDecoders_)
        if (!ns_util::rvcFailed(r)) r = d->SetPps(pps, sps);
    return r;
}

rvcResult rvcCDecSliceData::CreateWavefrontContexts(uint32_t instanceId, uint32_t cpuFlags) {
    rvcResult r = 0;
    while (int32_t(reconDecoders_.size()) < kWavefrontJobs - 1) {
        std::unique_ptr<rvcCMbDecoder> d(rvcCMbDecoder::Create(instanceId, 0, cpuFlags, &r));
        if (!d) return ns_util::rvcFailed(r) ? r : rvcDecFail(520, 0xFFEE);
        if (mbArrays_ && ns_util::rvcFailed(r = d->SetPictureSize(mbArrays_, widthMbs_, heightMbs_))) return r;
        reconDecoders_.push_back(std::move(d));
    }
    if (rowCapacity_ < heightMbs_) {
        rowsDone_.reset(new (std::nothrow) rvcWaveProgress[size_t(heightMbs_)]);
        if (!rowsDone_) {
            rowCapacity_ = 0;
            return rvcDecFail(522, deckind::no_memory);
        }
        rowCapacity_ = heightMbs_;
    }
    return 0;
}

rvcResult rvcCDecSliceData::SetTargetPicture(const rvcCYuvPicture* picture) {
    if (!picture || !picture->plane_y() || !picture->plane_u() || !picture->plane_v())
        return rvcDecFail(502, deckind::missing_object);
    const rvcPlaneSet planes{picture->plane_y(), picture->plane_u(), picture->plane_v()};
    planes_ = planes;
    lumaStride_ = picture->stride_y();
    chromaStride_ = picture->stride_uv();
    mbDecoder_->SetTarget(planes, picture->stride_y());
    for (auto& d : reconDecoders_) d->SetTarget(planes, picture->stride_y());
    return 0;
}

rvcResult rvcCDecSliceData::SetReferences(rvcCYuvPicture* const* list, int32_t count) {
    if (count < 0 || count > 32) return rvcDecFail(503, deckind::limit_exceeded);
    for (int32_t i = 0; i < count; ++i) {
        const rvcCYuvPicture* p = list[i];
        if (!p) return rvcDecFail(504, deckind::missing_object);
        const bool planes = p->plane_y() && p->plane_u() && p->plane_v();
        // A reference (decoded, or inferred for a frame_num gap) keeps its
        // samples while it is one.
        if (!planes && (p->markingState == marking::reference || p->markingState == marking::gap_frame))
            return rvcDecFail(507, deckind::missing_object);
        const bool decoded = p->markingState == marking::reference && planes;
        mbDecoder_->SetReference(i, {p->plane_y(), p->plane_u(), p->plane_v()}, decoded);
        for (auto& d : reconDecoders_) d->SetReference(i, {p->plane_y(), p->plane_u(), p->plane_v()}, decoded);
    }
    mbDecoder_->SetReferenceCount(count);
    for (auto& d : reconDecoders_) d->SetReferenceCount(count);
    return 0;
}

rvcResult rvcCDecSliceData::DecodeSlice(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    mbCount_ = qpSum_ = scCount_ = 0;
    // The entropy coding and the transform settings come from the PPS.
    if (!ppsBound_) return rvcDecFail(506, slicekind_fail::no_pps);
    if (!reader) return rvcDecFail(505, deckind::missing_object);
    if (rowMode_ && !parseOnly_) return DecodeWavefront(header, reader);
    return DecodeSerial(header, reader);
}

rvcResult rvcCDecSliceData::DecodeSerial(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    const bool intra = header.IsI();
    StartSlice(header, reader);
    // A slice that starts the picture with the deblocker in per-row mode
    // (the core's choice when it is the picture's only slice) filters each
    // row once the row below is decoded, while its samples are still in the
    // caches: the row below predicts from the unfiltered samples.
    const uint32_t w = uint32_t(widthMbs_);
    const bool filterRows = deblocker_ && !parseOnly_ && deblocker_->filterMode() == 2 && firstMb_ == 0 &&
                            header.first_mb_in_slice == 0;
    int32_t nextRow = 0;  // the first row not filtered yet
    // Macroblocks decoded in the current row and not yet reported to the
    // filter behind the slice jobs (with the core's row filter).
    const bool report = rowFilter_ && !parseOnly_;
    int32_t run = 0;
    for (uint32_t addr = uint32_t(header.first_mb_in_slice);; ++addr) {
        if (const rvcResult r = SeekMb(mbDecoder_.get(), addr)) return r;
        const int64_t start = mbDecoder_->ReadPosition();
        if (const rvcResult r = mbDecoder_->DecodeMb(intra)) return r;
        if (mbDecoder_->ReadFailed()) return rvcDecFail(511, slicekind_fail::read_past_end);
        FinishMb(addr);
        scCount_ += mbDecoder_->scFlag();
        const bool ends = StopsAtCoded() || mbDecoder_->SliceEnds();
        if (mbDecoder_->keepsAnalysis()) mbDecoder_->NoteBits(addr, uint64_t(mbDecoder_->ReadPosition() - start));
        if (report) {
            ++run;
            if (ends || (addr + 1) % w == 0) {
                rowFilter_->RunDecoded(int32_t(addr / w), run);
                run = 0;
            }
        }
        if (filterRows && (addr + 1) % w == 0 && addr >= w) {
            if (const rvcResult r = FilterRow(nextRow)) return r;
            ++nextRow;
        }
        if (ends) break;
    }
    // The rest, in order, as the whole-picture filter would.
    if (filterRows)
        for (; nextRow < heightMbs_; ++nextRow)
            if (const rvcResult r = FilterRow(nextRow)) return r;
    return 0;
}

void rvcCDecSliceData::FinishMb(uint32_t addr) {
    // Edges towards other slices are computed once every slice is done.
    const uint8_t a = mbDecoder_->neighbourAvail();
    if (deblocker_ && !parseOnly_)
        deblocker_->CalcMbStrength(&mbDecoder_->cursor(), int32_t(addr), mbDecoder_->transform8x8(), a & avail::kLeft,
                                   a & avail::kTop);
    if (parseOnly_ && !CountsParsedMb(addr)) return;
    ++mbCount_;
    qpSum_ += mbDecoder_->qp();
}

// ---------------------------------------------------------------- wavefront

void rvcCDecSliceData::Abort() {
    abort_.store(1, std::memory_order_release);
    parsedCount_.Release();
    for (int32_t r = 0; r < rowCapacity_; ++r) rowsDone_[size_t(r)].Release();
    filtered_.Release();
}

rvcResult rvcCDecSliceData::DecodeWavefront(const rvcCSliceNalHeader& header, rvcCBsReader* reader) {
    const uint32_t w = uint32_t(widthMbs_);
    if (!threadMgr_) return rvcDecFail(535, deckind::missing_object);
    const int32_t jobCount = WavefrontJobCount(mbDecoder_->CabacPps());
    // A configured thread count must carry every job of the slice.
    if (configuredThreads_ != 0 && configuredThreads_ < jobCount) return rvcDecFail(534, deckind::limit_exceeded);
    if (reconDecoders_.size() < size_t(kWavefrontJobs - 1) || !parsedArrays_ || !parsedArrays_->mbs ||
        parsedArrays_->capacity < endMb_ || rowCapacity_ < heightMbs_ ||
        firstMb_ != uint32_t(header.first_mb_in_slice) || firstMb_ % w != 0 || endMb_ % w != 0 ||
        endMb_ > uint32_t(widthMbs_) * uint32_t(heightMbs_))
        return rvcDecFail(530, deckind::missing_object);
    const int32_t firstRow = int32_t(firstMb_ / w);
    endRow_ = int32_t(endMb_ / w);
    parsedCount_.Reset(int32_t(firstMb_));
    for (int32_t r = 0; r < rowCapacity_; ++r) rowsDone_[size_t(r)].Reset(0);
    filtered_.Reset(firstRow);
    sliceEnd_.store(endMb_, std::memory_order_relaxed);
    // The core puts the deblocker in per-row mode for a wavefront picture
    // whose slice starts the picture; otherwise it filters the whole
    // picture once every slice is done.
    filterRows_ = deblocker_ && deblocker_->filterMode() == 2 && firstMb_ == 0;
    sliceHeader_ = &header;
    reader_ = reader;
    rowCounter_.store(firstRow, std::memory_order_relaxed);
    abort_.store(0, std::memory_order_relaxed);
    jobFailure_.store(0, std::memory_order_relaxed);
    jobCount_ = jobCount;
    rvcWavefrontJob jobs[kWavefrontJobs];
    jobs[0].isParseJob = true;
    for (int i = 1; i < jobCount; ++i) {
        jobs[i].slot = i;
        jobs[i].decoder = reconDecoders_[size_t(i - 1)].get();
        jobs[i].decoder->StartSlice(&header, nullptr, header.sliceQp);
    }
    threadMgr_->SetActiveThreads(configuredThreads_ != 0 ? configuredThreads_ : threadMgr_->GetMaxThreads());
    threadMgr_->TakeResult();
    rvcResult r = 0;
    for (int i = 0; i < jobCount; ++i)
        if (ns_util::rvcFailed(r = threadMgr_->Run(this, &jobs[i]))) {
            Abort();
            break;
        }
    threadMgr_->WaitAll(-1);
    const rvcResult jobsResult = threadMgr_->TakeResult();
    const rvcResult jobFailure = jobFailure_.load(std::memory_order_acquire);
    mbDecoder_->SetStore(nullptr);
    if (ns_util::rvcFailed(r)) return r;
    if (ns_util::rvcFailed(jobFailure)) return jobFailure;
    if (ns_util::rvcFailed(jobsResult)) return jobsResult;
    // A slice that ended early leaves rows the jobs did not filter: the rest
    // of the picture, in order, as the whole-picture filter would.
    if (filterRows_)
        for (int32_t row = filtered_.Load(); row < heightMbs_; ++row)
            if (const rvcResult f = FilterRow(row)) return f;
    return 0;
}

rvcResult rvcCDecSliceData::Run(void* arg) {
    auto* job = static_cast<rvcWavefrontJob*>(arg);
    if (!job) return rvcDecFail(531, deckind::missing_object);
    const rvcResult r = job->isParseJob ? ParseJob() : ReconJob(job->decoder, job->slot);
    if (ns_util::rvcFailed(r)) {
        rvcResult none = 0;
        jobFailure_.compare_exchange_strong(none, r, std::memory_order_acq_rel);
        Abort();
    }
    return r;
}

rvcResult rvcCDecSliceData::ParseJob() {
    mbDecoder_->SetStore(parsedArrays_->mbs);
    StartSliceContext(mbDecoder_.get(), *sliceHeader_, reader_, firstMb_);
    const bool intra = sliceHeader_->IsI();
    for (uint32_t addr = firstMb_;; ++addr) {
        if (abort_.load(std::memory_order_acquire)) return 0;
        if (const rvcResult r = SeekMb(mbDecoder_.get(), addr)) return r;
        const int64_t start = mbDecoder_->ReadPosition();
        if (const rvcResult r = mbDecoder_->DecodeMb(intra)) return r;
        if (mbDecoder_->ReadFailed()) return rvcDecFail(533, slicekind_fail::read_past_end);
        FinishMb(addr);
        const bool ends = mbDecoder_->SliceEnds();
        if (mbDecoder_->keepsAnalysis()) mbDecoder_->NoteBits(addr, uint64_t(mbDecoder_->ReadPosition() - start));
        if (ends) {
            // Macroblocks after the slice's end are not coming.
            sliceEnd_.store(addr + 1, std::memory_order_relaxed);
            parsedCount_.Release();
            return 0;
        }
        // Published at each row's end: the reconstruction jobs take rows
        // that are parsed whole.
        if ((addr + 1) % 4 == 0 || (addr + 1) % uint32_t(widthMbs_) == 0) parsedCount_.Raise(int32_t(addr + 1));
    }
}

rvcResult rvcCDecSliceData::ReconJob(rvcCMbDecoder* decoder, int32_t slot) {
    // A waiting job sleeps until this many more macroblocks are ready, so it
    // is woken once per batch rather than once per macroblock.
    constexpr int32_t kBatch = 8;
    const int32_t w = widthMbs_;
    const int32_t firstRow = int32_t(firstMb_ / uint32_t(w));
    for (;;) {
        const int32_t row = rowCounter_.fetch_add(1, std::memory_order_relaxed);
        if (row >= endRow_) return 0;
        rvcWaveProgress& done = rowsDone_[size_t(row)];
        rvcWaveProgress* above = row > firstRow ? &rowsDone_[size_t(row - 1)] : nullptr;
        int32_t parsedSeen = 0, aboveSeen = 0;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t a = row * w + x;
            if (parsedSeen <= a) {
                int32_t v = parsedCount_.WaitFor(a + 1, std::min(a + 1 + kBatch, int32_t(endMb_)), slot);
                if (v == rvcWaveProgress::kReleased) {
                    if (abort_.load(std::memory_order_acquire)) return 0;
                    v = int32_t(sliceEnd_.load(std::memory_order_relaxed));
                }
                if (v <= a) {
                    // The slice ended before this macroblock: so does this row,
                    // and the row below need not wait for it.
                    done.Release();
                    return 0;
                }
                parsedSeen = v;
            }
            if (above && x + 1 < w && aboveSeen < std::min(x + 3, w)) {
                const int32_t need = std::min(x + 3, w);
                aboveSeen = above->WaitFor(need, std::min(need + kBatch, w), slot);
                if (aboveSeen == rvcWaveProgress::kReleased) {
                    if (abort_.load(std::memory_order_acquire)) return 0;
                    // The row above ended with the slice, past every macroblock
                    // this row still has in the slice.
                    aboveSeen = w;
                }
            }
            if (const rvcResult r = decoder->ReconstructParsedMb(uint32_t(a), parsedArrays_->mbs[size_t(a)])) return r;
            if (const rvcResult r = FinishWavefrontMb(row, x, firstRow, done, slot)) return r;
        }
    }
}

rvcResult rvcCDecSliceData::FilterBehind(int32_t row, int32_t slot) {
    if (filtered_.WaitFor(row - 1, row - 1, slot) == rvcWaveProgress::kReleased) return 0;
    if (const rvcResult r = FilterRow(row - 1)) return r;
    if (row + 1 == endRow_) {
        if (const rvcResult r = FilterRow(row)) return r;
        filtered_.Raise(row + 1);
    } else {
        filtered_.Raise(row);
    }
    return 0;
}

rvcResult rvcCDecSliceData::FilterRow(int32_t row) {
    const int32_t w = widthMbs_;
    return deblocker_->FilterRow(
        planes_.y + 16 * int64_t(row) * lumaStride_, planes_.cb + 8 * int64_t(row) * chromaStride_,
        planes_.cr + 8 * int64_t(row) * chromaStride_, mbArrays_->qps + int64_t(row) * w,
        mbArrays_->chromaQps + int64_t(row) * w, mbArrays_->mbKinds + int64_t(row) * w, row * w);
}

// ---------------------------------------------------------------- screen content

rvcResult rvcCScDecSliceData::SetTargetPicture(const rvcCYuvPicture* picture) {
    const rvcResult r = rvcCDecSliceData::SetTargetPicture(picture);
    if (!ns_util::rvcFailed(r)) BindSideRecord(picture);
    return r;
}

rvcResult rvcCScDecSliceData::SetReferences(rvcCYuvPicture* const* list, int32_t count) {
    const rvcResult r = rvcCDecSliceData::SetReferences(list, count);
    if (ns_util::rvcFailed(r)) return r;
    // A reference's map of exact copies decides the map entries of the
    // macroblocks that copy from it.
    for (int32_t i = 0; i < count; ++i)
        if (!list[i]->side &&
            (list[i]->markingState == marking::reference || list[i]->markingState == marking::gap_frame))
            return rvcDecFail(508, deckind::missing_object);
    for (int32_t i = 0; i < count; ++i) BindReferenceSide(i, list[i]);
    return 0;
}

// ---------------------------------------------------------------- parse only

rvcResult rvcCParseScDecSliceData::SetTargetPicture(const rvcCYuvPicture* picture) {
    const rvcResult r = rvcCDecSliceData::SetTargetPicture(picture);
    if (!ns_util::rvcFailed(r)) BindSideRecord(picture);
    return r;
}

bool rvcCParseDecSliceData::CountsParsedMb(uint32_t addr) const {
    // Parse level 1 counts the slice's first coded macroblock, or its last.
    return parseLevel_ != 1 || *mbDecoder_->cursor().cbp != 0 || mbDecoder_->SliceEnds() || addr + 1 == endMb_;
}

rvcResult rvcCParseDecSliceData::SetReferences(rvcCYuvPicture* const* list, int32_t count) {
    if (count < 0 || count > 32) return rvcDecFail(503, deckind::limit_exceeded);
    // No sample is read: only whether each entry is a decoded reference.
    for (int32_t i = 0; i < count; ++i) {
        const rvcCYuvPicture* p = list[i];
        if (!p) return rvcDecFail(504, deckind::missing_object);
        mbDecoder_->SetReference(i, rvcPlaneSet{}, p->markingState == marking::reference);
        BindReferenceSide(i, p);
    }
    mbDecoder_->SetReferenceCount(count);
    return 0;
}

}  // namespace ns_avc
