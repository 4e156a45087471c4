// The decoder core's sequence set-up (DPB, reference list, per-macroblock
// arrays, slice jobs, threads) and the scheduling of a picture's slices.
#include "codec/avc/decoder/decoder_core.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/cpu_instructions.h"
#include "codec/util/aligned_memory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

// Takes the parameters from the SPS of the first slice, then either rebuilds the whole sequence or
// refreshes only the limits and the crop on the existing pictures. The members are written before
// the branch because ReinitSequence hands maxFrameNum_ and gapsAllowed_ to the new reference list,
// and BuildRefLists later compares a reference's spsId with activeSpsId_.
rvcResult rvcCDecoderCore::ActivateSps(bool sizeChanged) {
    const rvcCSpsNal& sps = *FirstSlice()->sps();
    activeSpsId_ = uint32_t(sps.seq_parameter_set_id);
    // The field holds the logarithm minus 4: a value of 0 gives 16 frame numbers, a value of 4
    // gives 256.
    maxFrameNum_ = 1u << (sps.log2_max_frame_num_minus4 + 4);
    gapsAllowed_ = sps.gaps_in_frame_num_value_allowed_flag;
    if (sizeChanged || !refList_->initialised()) return ReinitSequence();
    refList_->SetMaxFrameNum(maxFrameNum_);
    refList_->SetGapsAllowed(gapsAllowed_);
    // Offsets count in units of two luma samples, and the flag works as a factor of 0 or 1. A left
    // offset of 3 becomes x = 6 with the flag set and 0 without it.
    const rvcCropRect crop{2 * sps.frame_crop_left_offset * sps.frame_cropping_flag,
                           2 * sps.frame_crop_top_offset * sps.frame_cropping_flag, sps.CroppedWidth(),
                           sps.CroppedHeight()};
    if (picInfo_) {
        picInfo_->cropX = crop.x;
        picInfo_->cropY = crop.y;
        picInfo_->cropWidth = crop.width;
        picInfo_->cropHeight = crop.height;
    }
    return dpb_->ready() ? dpb_->SetCrop(crop) : rvcDecFail(700, deckind::not_initialised);
}

// Drops what belongs to one sequence but keeps the per-macroblock arrays and the slice jobs, which
// ReinitSequence reuses when they are large enough. The reference list goes before the DPB because
// its entries are pictures that Destroy deletes; currentPicture_ and firstRef_ are cleared for the
// same reason. The null checks let it run on a partly built decoder.
void rvcCDecoderCore::ReleaseSequence() {
    if (refList_) refList_->Uninit();
    if (dpb_) dpb_->Destroy();
    if (deblocker_) deblocker_->Free();
    if (collector_) collector_->FreeBuffers();
    currentPicture_ = nullptr;
    pictureOut_ = false;
    firstRef_ = nullptr;
    sizeMbs_ = widthMbs_ = heightMbs_ = maxNumRefFrames_ = 0;
}

// Rebuilds in dependency order: pictures, reference list, macroblock arrays, hint record, threads,
// deblocker, slice jobs. The old sequence is released first and each later failure releases again,
// so an error return leaves no half-built sequence behind.
rvcResult rvcCDecoderCore::ReinitSequence() {
    ReleaseSequence();
    const rvcCSpsNal& sps = *FirstSlice()->sps();
    // The SPS parser bounds each side to 1,055 macroblocks and the area to
    // 139,264; every size below is computed in 64 bits all the same.
    const uint64_t w = uint64_t(sps.WidthInMbs()), h = uint64_t(sps.HeightInMbs());
    // The area needs its own test, since two sides within bounds can still multiply to too much:
    // 1055 x 132 = 139,260 passes, 1055 x 133 = 140,315 fails.
    if (w == 0 || h == 0 || w > 1055 || h > 1055 || w * h > 139264) return rvcDecFail(710, deckind::limit_exceeded);
    // The cast is valid only while the allocator uses its own pool, which owns() tells. The pool
    // is emptied after ReleaseSequence has deleted the pictures that used it.
    if (allocator_->owns()) static_cast<ns_util::rvcCNativeCallBack*>(allocator_->callback())->FreeAll();
    // One picture is added to the references for the one being decoded. A stream with 4 reference
    // frames gets 5 pictures, and one with 0 still gets 2. The upper clamp keeps refs + 1 within
    // kMaxPictures.
    const int32_t refs = std::clamp(sps.max_num_ref_frames, 1, rvcCDecReflist::kMaxPictures - 1);
    allocator_->SetBatch(refs + 1);
    const rvcCropRect crop{2 * sps.frame_crop_left_offset * sps.frame_cropping_flag,
                           2 * sps.frame_crop_top_offset * sps.frame_cropping_flag, sps.CroppedWidth(),
                           sps.CroppedHeight()};
    rvcResult r = dpb_->Create({int32_t(16 * w), int32_t(16 * h)}, &crop, refs + 1);
    if (rvcFailed(r) || rvcFailed(r = refList_->Init(refs))) {
        ReleaseSequence();
        return r;
    }
    refList_->SetMaxFrameNum(maxFrameNum_);
    refList_->SetGapsAllowed(gapsAllowed_);
    if (rvcFailed(r = AllocMbBuffers(uint32_t(w * h)))) {
        ReleaseSequence();
        return r;
    }
    // The hint record, when its export is on; the reference list numbers its
    // pictures exactly then.
    picInfo_ = nullptr;
    if (hintHolder_ && hintHolder_->exportOn()) {
        if (rvcFailed(r = hintHolder_->SetMbCount(uint32_t(w * h)))) {
            ReleaseSequence();
            return r;
        }
        picInfo_ = hintHolder_->picInfo();
        picInfo_->cropX = crop.x;
        picInfo_->cropY = crop.y;
        picInfo_->cropWidth = crop.width;
        picInfo_->cropHeight = crop.height;
    }
    refList_->SetNumbering(picInfo_ ? 1 : 0);
    // This keeps the value as the SPS states it, while the pictures and the list above were sized
    // with the clamped one.
    maxNumRefFrames_ = uint32_t(sps.max_num_ref_frames);
    widthMbs_ = uint32_t(w);
    heightMbs_ = uint32_t(h);
    sizeMbs_ = uint32_t(w * h);
    const uint32_t request = settings_->threadRequest;
    threadsForJob_ = threads_.ThreadsForJob(int32_t(request),
                                            ns_util::rvcPackSize(settings_->minThreadedWidth, settings_->minThreadedHeight),
                                            ns_util::rvcPackSize(uint32_t(16 * w), uint32_t(16 * h)));
    // A result of zero or less means one thread, so the tests for more than one thread stay
    // simple.
    threadsForJob_ = std::max(threadsForJob_, 1);
    if (threadsForJob_ > 1) {
        threads_.Acquire(threadsForJob_, &r);
        if (rvcFailed(r) || !threads_.manager()) {
            ReleaseSequence();
            return rvcFailed(r) ? r : rvcDecFail(711, 0xFFEE);
        }
    }
    if (workMode_ != 2) {
        // The pictures were all created with one size, so the strides of picture 0 serve for the
        // whole buffer.
        deblocker_->SetGeometry(dpb_->picture(0)->stride_y(), dpb_->picture(0)->stride_uv(), int32_t(w));
        deblocker_->SetParallelSlices(1);
        deblocker_->SetFilterMode(1);
        if (rvcFailed(r = deblocker_->Alloc(int32_t(w * h)))) {
            ReleaseSequence();
            return r;
        }
    }
    // With several threads there is one job more than threads: 4 threads give 5 jobs, so the next
    // slice can be set up while four are running. The loop counts up because a call of
    // EnsureSliceDecoders adds at most one job.
    const int32_t jobs = threadsForJob_ > 1 ? threadsForJob_ + 1 : 1;
    for (int32_t k = 0; k < jobs; ++k)
        if (rvcFailed(r = EnsureSliceDecoders(k + 1))) {
            ReleaseSequence();
            return r;
        }
    // Jobs kept from an earlier sequence need the new size too, so the loop covers all of them.
    // They receive the address of the member mbArrays_, which must be filled by AllocMbBuffers
    // before this point.
    for (auto& job : sliceJobs_)
        if (rvcFailed(r = job->sliceDecoder->SetPictureSize(&mbArrays_, int32_t(w), int32_t(h)))) {
            ReleaseSequence();
            return r;
        }
    if (collector_ && rvcFailed(r = collector_->AllocBuffers(uint32_t(w * h)))) {
        ReleaseSequence();
        return r;
    }
    // Wavefront pictures are single-slice pictures, which the first free job,
    // job 0, always takes.
    if (settings_->wavefront && workMode_ != 2 && screenContent_ == 0 &&
        rvcFailed(r = sliceJobs_[0]->sliceDecoder->CreateWavefrontContexts(instanceId_, cpuFlags_))) {
        ReleaseSequence();
        return r;
    }
    return 0;
}

// Decides for one picture whether job 0 decodes it in parallel rows. Row mode is switched off
// first, so each early return leaves the serial path. The success of AllocParsedArrays is not
// enough by itself, because it also returns 0 without allocating when wavefront is off; the
// capacity test covers that case.
bool rvcCDecoderCore::ChooseWavefront() {
    // The store grows with the per-macroblock arrays (a failure leaves the
    // picture to the serial path).
    const bool stored = !rvcFailed(AllocParsedArrays(mbCapacity_)) && parsedArrays_.capacity >= sizeMbs_;
    settings_->wavefrontActive = 0;
    for (auto& job : sliceJobs_) job->sliceDecoder->SetRowMode(false, nullptr);
    ns_util::rvcCThreadMgr* mgr = threads_.manager();
    const uint64_t width = 16 * uint64_t(widthMbs_), height = 16 * uint64_t(heightMbs_);
    // The row jobs need 4 to 8 threads and an area of at least 640 x 368 = 235,520 samples. That
    // exact size is refused as well, while 368 x 640 passes.
    const int32_t requested = threads_.threads();
    // Never with slice input (the slice's end is not known) nor for
    // screen-content streams (no text or block-copy path in the row jobs).
    if (!stored || !settings_->wavefront || workMode_ == 2 || screenContent_ != 0 || settings_->sliceInput == 1 ||
        sliceCount_ != 1 || requested < 4 || requested > 8 || width * height < 640 * 368 ||
        (width == 640 && height == 368) || !mgr || mgr->GetMaxThreads() < rvcCDecSliceData::kWavefrontJobs ||
        sliceJobs_.empty())
        return false;
    const uint32_t first = uint32_t(nalManager_->slice(0)->header->first_mb_in_slice);
    auto it = sliceMap_.find(first);
    if (it == sliceMap_.end()) return false;
    auto next = std::next(it);
    const uint32_t end = next == sliceMap_.end() ? sizeMbs_ : next->first;
    // The slice must begin and end on row boundaries and span more than two rows. At 80
    // macroblocks per row, a slice from 0 to 160 is refused and one from 0 to 240 is accepted.
    if (first % widthMbs_ != 0 || end % widthMbs_ != 0 || end - first <= 2 * widthMbs_) return false;
    settings_->wavefrontActive = 1;
    sliceJobs_[0]->sliceDecoder->SetRowMode(true, mgr, requested);
    return true;
}

// Grows the per-macroblock arrays and never shrinks them: with enough capacity it returns at once
// and the old contents stay. Otherwise the old blocks are freed and fifteen zeroed ones are made.
rvcResult rvcCDecoderCore::AllocMbBuffers(uint32_t n) {
    if (mbCapacity_ >= n) return 0;
    FreeMbBuffers();
    // A block enters mbBlocks_ only when its allocation succeeded. Comparing the final count with
    // 15 therefore finds a failure of any of them, and an added array must raise that number.
    auto block = [&](size_t bytesPerMb, uint32_t site) -> uint8_t* {
        auto* p = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(bytesPerMb * n, ns_util::rvcTag(site, instanceId_)));
        if (p) {
            std::memset(p, 0, bytesPerMb * n);
            mbBlocks_.emplace_back(p);
        }
        return p;
    };
    rvcMbInfoArrays a;
    a.sliceIds = reinterpret_cast<uint32_t*>(block(4, 720));
    a.mbKinds = block(1, 721);
    a.intraModes = reinterpret_cast<int8_t(*)[16]>(block(16, 722));
    a.edgeModes = reinterpret_cast<uint8_t(*)[8]>(block(8, 723));
    a.qps = block(1, 724);
    a.chromaQps = block(1, 725);
    a.mvs = reinterpret_cast<rvcMv(*)[16]>(block(64, 726));
    a.refIdx = reinterpret_cast<int8_t(*)[4]>(block(4, 727));
    a.nzCounts = reinterpret_cast<uint8_t(*)[24]>(block(24, 728));
    a.cbps = reinterpret_cast<int32_t*>(block(4, 729));
    a.cbfBits = reinterpret_cast<uint32_t*>(block(4, 730));
    a.mvds = reinterpret_cast<rvcMv(*)[16]>(block(64, 731));
    a.chromaModes = block(1, 732);
    a.i16Modes = block(1, 733);
    a.refPics = reinterpret_cast<int8_t(*)[4]>(block(4, 734));
    if (mbBlocks_.size() != 15) {
        FreeMbBuffers();
        return rvcDecFail(720, deckind::no_memory);
    }
    // The pointers are published only after all blocks exist, so mbArrays_ is either complete or
    // empty.
    mbArrays_ = a;
    mbCapacity_ = n;
    const rvcResult r = AllocParsedArrays(n);
    if (rvcFailed(r)) FreeMbBuffers();
    return r;
}

void rvcCDecoderCore::FreeMbBuffers() {
    mbArrays_ = rvcMbInfoArrays();
    mbBlocks_.clear();
    mbCapacity_ = 0;
}

// Returns 0 without allocating when wavefront is off or the store is already large enough.
// ChooseWavefront calls it again for each picture, so a store missing so far is made there.
rvcResult rvcCDecoderCore::AllocParsedArrays(uint32_t n) {
    if (!settings_ || !settings_->wavefront || parsedArrays_.capacity >= n) return 0;
    // The old store is freed before the new one is requested and its contents are not carried
    // over. After a failed allocation the capacity is therefore 0, which ChooseWavefront reads as
    // no store.
    FreeParsedArrays();
    const size_t bytes = sizeof(rvcParsedMb) * size_t(n);
    auto* p = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(bytes, ns_util::rvcTag(735, instanceId_)));
    if (!p) return rvcDecFail(735, deckind::no_memory);
    std::memset(p, 0, bytes);
    parsedBlock_.reset(p);
    parsedArrays_.mbs = reinterpret_cast<rvcParsedMb*>(p);
    parsedArrays_.capacity = n;
    return 0;
}

void rvcCDecoderCore::FreeParsedArrays() {
    parsedArrays_ = rvcParsedMbArrays();
    parsedBlock_.reset();
}

// Adds one job if there are fewer than n, so a caller that wants several calls it with rising n. A
// failure to create the slice decoder or its statistics drops the existing jobs too.
rvcResult rvcCDecoderCore::EnsureSliceDecoders(int32_t n) {
    if (int32_t(sliceJobs_.size()) >= n) return 0;
    auto job = std::unique_ptr<rvcSliceJob>(new (std::nothrow) rvcSliceJob());
    if (!job) return rvcDecFail(730, 0xFFEE);
    rvcResult r = 0;
    // The mode byte: the work mode in the high nibble, screen content in the low one.
    const uint32_t mode = uint32_t(workMode_ & 15) << 4 | (screenContent_ & 15);
    // Work mode 2 with screen content 1 gives the mode byte 0x21. The deblocker is passed as a
    // borrowed pointer and stays owned by the core.
    job->sliceDecoder.reset(rvcCDecSliceData::Create(instanceId_, mode, cpuFlags_, deblocker_.get(), &r));
    if (!job->sliceDecoder) {
        FreeSliceDecoders();
        return rvcFailed(r) ? r : rvcDecFail(731, 0xFFEE);
    }
    void* block = ns_util::rvcAlignedMalloc(sizeof(rvcDecPictureStats), ns_util::rvcTag(732, instanceId_));
    if (!block) {
        FreeSliceDecoders();
        return rvcDecFail(732, 0xFFEE);
    }
    job->stats.reset(new (block) rvcDecPictureStats());
    job->sliceDecoder->SetParsedArrays(&parsedArrays_);
    sliceJobs_.push_back(std::move(job));
    return 0;
}

// The end of a slice is the first macroblock of the next slice in the map, or the picture size if
// none follows. With slice input the map grows as slices arrive, so a repeated start is an error
// and a later slice is not yet known. For slices at 0 and 100 in a picture of 300, the first ends
// at 100 with a full map but at 300 with slice input.
rvcResult rvcCDecoderCore::FindSliceEnd(int32_t index, uint32_t firstMb, uint32_t* end) {
    auto it = sliceMap_.find(firstMb);
    if (settings_->sliceInput == 1) {
        if (it != sliceMap_.end()) return rvcDecFail(740, deckind::inconsistent);
        it = sliceMap_.emplace(firstMb, uint32_t(index)).first;
    } else if (it == sliceMap_.end()) {
        return rvcDecFail(741, aukind::slice_not_in_map);
    }
    auto next = std::next(it);
    *end = next == sliceMap_.end() ? sizeMbs_ : next->first;
    return 0;
}

rvcResult rvcCDecoderCore::BuildRefLists(int32_t index, rvcSliceJob* job) {
    if (!refList_->initialised()) return rvcDecFail(750, deckind::not_initialised);
    refList_->SetNalCheckMode(settings_->nalCheckMode);
    const rvcCSliceHdrParser& h = *nalManager_->slice(index)->header;
    if (h.IsI()) return job->sliceDecoder->SetReferences(nullptr, 0);
    rvcResult r = refList_->InitRefList();
    if (rvcFailed(r)) return r;
    const int32_t active = h.num_ref_idx_l0_active_minus1 + 1;
    // A list shorter than the active count is refused here only when the slice carries no
    // modification commands. With them, ModifyRefList gets the active count and decides.
    if (h.ref_pic_list_modification_flag_l0) {
        refList_->SetModification(rvc_modification_of(h));
        if (rvcFailed(r = refList_->ModifyRefList(active))) return r;
    } else if (refList_->list0Length() < active) {
        return rvcDecFail(751, aukind::list_too_short);
    }
    // The list may hold more pictures than the slice uses, so it is cut to the active count. A
    // hole within that length fails below.
    const int32_t length = std::min(refList_->list0Length(), active);
    if (length < 1 || !refList_->list0At(0)) return rvcDecFail(752, deckind::missing_object);
    rvcCYuvPicture* list[rvcCDecReflist::kListRoom] = {};
    for (int32_t i = 0; i < length; ++i) {
        list[i] = refList_->list0At(i);
        if (!list[i]) return rvcDecFail(753, aukind::list_too_short);
    }
    if (list[0]->spsId != activeSpsId_) return rvcDecFail(754, aukind::first_ref_other_sps);
    firstRef_ = list[0];
    if (collecting() && collector_->stats().refBlock) {
        rvcDecRefBlock& b = *collector_->stats().refBlock;
        b.refCount = static_cast<uint8_t>(active);
        for (int32_t i = 0; i < 16; ++i) b.frameNums[i] = i < length ? int32_t(uint16_t(list[i]->frameNum)) : 0;
    }
    if (picInfo_ && picInfo_->marking) picInfo_->marking->firstRefId = static_cast<uint16_t>(list[0]->pictureId);
    return job->sliceDecoder->SetReferences(list, length);
}

// Prepares one slice: its range, a free job, its reference lists and the deblocking parameters. On
// failure the job is given back and jobOut stays untouched, so callers initialise it to null.
rvcResult rvcCDecoderCore::SetupSlice(int32_t index, rvcSliceJob** jobOut) {
    const rvcSliceEntry* entry = nalManager_->slice(index);
    if (!entry || !entry->header) return rvcDecFail(760, deckind::missing_object);
    const rvcCSliceHdrParser& h = *entry->header;
    uint32_t end = 0;
    rvcResult r = FindSliceEnd(index, uint32_t(h.first_mb_in_slice), &end);
    if (rvcFailed(r)) return r;
    rvcSliceJob* job = nullptr;
    for (auto& j : sliceJobs_)
        if (j->busy.load(std::memory_order_acquire) == 0) {
            job = j.get();
            break;
        }
    if (!job) return rvcDecFail(761, deckind::missing_object);
    job->busy.store(1, std::memory_order_relaxed);
    job->sliceIndex = index;
    job->reader = sliceReaders_[size_t(index)];
    job->sliceHeader = &h;
    job->sliceDecoder->SetRange(uint32_t(h.first_mb_in_slice), end);
    if (rvcFailed(r = BuildRefLists(index, job)) ||
        (infoViewer_ && rvcFailed(r = infoViewer_->ViewInfo(ns_base::viewinfo::slice_ready, nullptr, index)))) {
        job->busy.store(0, std::memory_order_relaxed);
        return r;
    }
    if (collecting()) collector_->stats().byteTotal += job->reader->Length();
    if (picInfo_) {
        if (picInfo_->sliceCount == 0) picInfo_->sliceQp = static_cast<uint8_t>(h.sliceQp);
        ++picInfo_->sliceCount;
        // Any explicit luma weight of a P slice's active references makes the picture weighted.
        if (!h.IsI())
            for (int32_t i = 0; i <= std::min(h.num_ref_idx_l0_active_minus1, 15); ++i)
                picInfo_->weightedPred |= h.luma_weight_l0_flag[size_t(i)] != 0 ? 1 : 0;
    }
    if (workMode_ != 2)
        deblocker_->SetSliceParams(h.first_mb_in_slice, int32_t(end) - h.first_mb_in_slice,
                               h.disable_deblocking_filter_idc, h.slice_alpha_c0_offset_div2,
                               h.slice_beta_offset_div2);
    *jobOut = job;
    return 0;
}

// Entry point of a job, called directly or by the thread manager. The first failure is kept, since
// the exchange succeeds only while sliceJobFailure_ is 0. Clearing busy comes last, because from
// then on SetupSlice may hand the job to another slice.
rvcResult rvcCDecoderCore::Run(void* arg) {
    auto* job = static_cast<rvcSliceJob*>(arg);
    if (!job) return rvcDecFail(770, deckind::missing_object);
    if (!job->sliceHeader) {
        job->busy.store(0, std::memory_order_release);
        return rvcDecFail(771, deckind::missing_object);
    }
    const rvcResult r = job->sliceDecoder->DecodeSlice(*job->sliceHeader, job->reader);
    // The slice's vector work is done; the x87 state is usable again.
    ns_util::rvc_emms();
    if (rvcFailed(r)) {
        rvcResult none = 0;
        sliceJobFailure_.compare_exchange_strong(none, r, std::memory_order_acq_rel);
    }
    rvcDecPictureStats& stats = *job->stats;
    stats.mbCount += job->sliceDecoder->mbCount();
    // The sum is formed in unsigned arithmetic, where an overflow wraps instead of being
    // undefined.
    stats.qpSum = int32_t(uint32_t(stats.qpSum) + job->sliceDecoder->qpSum());
    stats.scCount += job->sliceDecoder->scCount();
    job->busy.store(0, std::memory_order_release);
    return r;
}

// Handles the slices from slicesDone_ up to sliceCount_, so it can be called again as more arrive.
// slicesDone_ advances only after they all decoded without failure.
rvcResult rvcCDecoderCore::DecodeSlices() {
    ns_util::rvcCThreadMgr* mgr = threads_.manager();
    const int32_t fresh = sliceCount_ - slicesDone_;
    rvcResult r = 0;
    if (workMode_ == 2 && parseLevel_ == 2) {
        // Only the first new slice's reference lists are built; nothing is decoded.
        rvcSliceJob* job = nullptr;
        r = SetupSlice(slicesDone_, &job);
        if (job) job->busy.store(0, std::memory_order_relaxed);
        return r;
    }
    // On this path Run clears the busy flag before the next SetupSlice, so the slices use the same
    // job one after another.
    if (fresh == 1 || threadsForJob_ <= 1 || !mgr) {
        for (int32_t i = slicesDone_; i < sliceCount_; ++i) {
            rvcSliceJob* job = nullptr;
            if (rvcFailed(r = SetupSlice(i, &job)) || rvcFailed(r = Run(job))) return r;
        }
    } else {
        mgr->SetActiveThreads(threadsForJob_);
        sliceJobFailure_.store(0, std::memory_order_relaxed);
        // The rows are filtered behind the jobs where that is sound; the
        // slices decoded one after another on one thread (above) leave the
        // filter to the whole picture after them.
        filterBehindJobs_ = ChooseFilterBehindJobs();
        if (filterBehindJobs_)
            for (auto& j : sliceJobs_) j->sliceDecoder->SetRowFilter(&rowFilter_);
        for (int32_t i = slicesDone_; i < sliceCount_ && !rvcFailed(r); ++i) {
            rvcSliceJob* job = nullptr;
            if (!rvcFailed(r = SetupSlice(i, &job))) r = mgr->Run(this, job);
            // Every job may be taken: wait for the running ones, then go on.
            if (!rvcFailed(r) && i + 1 < sliceCount_) {
                bool free = false;
                for (auto& j : sliceJobs_) free = free || j->busy.load(std::memory_order_acquire) == 0;
                if (!free) {
                    mgr->WaitAll(-1);
                    r = mgr->TakeResult();
                }
            }
        }
        // The jobs must have finished before the row filter is taken away, also after an error in
        // the loop.
        mgr->WaitAll(-1);
        for (auto& j : sliceJobs_) j->sliceDecoder->SetRowFilter(nullptr);
        const rvcResult jobs = mgr->TakeResult();
        const rvcResult failedJob = sliceJobFailure_.load(std::memory_order_acquire);
        // A scheduling error comes first, then the first failure of a job, then the manager's own
        // result.
        if (!rvcFailed(r)) r = rvcFailed(failedJob) ? failedJob : jobs;
        if (rvcFailed(r)) {
            // A job that was set up but not started would stay marked busy and be lost to later
            // pictures. None is running any more at this point.
            for (auto& j : sliceJobs_) j->busy.store(0, std::memory_order_relaxed);
            return r;
        }
    }
    slicesDone_ = sliceCount_;
    return 0;
}

}  // namespace ns_avc
