// The encoder core's slice set-up: its slice encoders, the worker threads
// and the job records through which slice jobs run on them.
#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

ns_util::rvcResult rvcCEncoderCore::CreateSliceEncoders(const rvcEncStreamConfig& cfg,
                                                        const rvcMbInfoArrays& cabacArrays) {
    const bool aqOn = cfg.layer.aq_mode == 1 || cfg.layer.aq_mode == 2;
    for (size_t slot = 0; slot < slices_.size(); ++slot) {
        std::unique_ptr<rvcCEncSlice>& slice = slices_[slot];
        if (slice) {
            // An existing one is sized again for the configuration.
            if (ns_util::rvcResult r = BindMbBuffers(*slice)) return r;
        } else {
            // The screen-content core's slices take the screen-content encoder.
            ns_util::rvcResult made = 0;
            std::unique_ptr<rvcCEncSliceData> data = rvcCEncSliceData::Create(
                static_cast<int32_t>(slot), screen_flag(), mbFactory_, widthMbs_, heightMbs_, states_.data(), &made);
            if (!data) return made;
            slice = rvcCEncSlice::Create(static_cast<int32_t>(slot), screen_flag(), std::move(data));
        }
        if (ns_util::rvcResult r = slice->slice_data().Configure(cfg, cabacArrays, aqOn)) return r;
        // Wavefront rows: the slice's own wavefront writer (released without).
        if (ns_util::rvcResult r =
                slice->CreateWavefrontWriter(cfg, widthMbs_, heightMbs_, states_.data(), cabacArrays))
            return r;
    }
    if (cfg.wavefront) {
        // Wavefront slices run one after another: every slice's worker k is
        // slot k's slice-data writer, and all share the core's row stores.
        std::array<rvcCEncSliceData*, rvcCEncSlice::kMaxWorkers> workers{};
        for (size_t k = 0; k < workers.size() && k < slices_.size(); ++k) workers[k] = &slices_[k]->slice_data();
        for (std::unique_ptr<rvcCEncSlice>& slice : slices_) {
            slice->SetWorkers(workers.data(), static_cast<int32_t>(std::min(workers.size(), slices_.size())));
            slice->SetPictureArrays(&rowStores_);
        }
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::BindMbBuffers(rvcCEncSlice& slice) {
    return slice.slice_data().ConfigureSize(widthMbs_, heightMbs_, states_.data());
}

ns_util::rvcResult rvcCEncoderCore::SetupThreads(const rvcEncStreamConfig& cfg) {
    // Wavefront coding runs threads - 1 row workers on the pool (the caller's
    // thread writes the rows).
    const int32_t wanted = cfg.wavefront ? cfg.threads - 1 : cfg.threads;
    maxThreads_ = std::min(wanted, kMaxSlices);
    activeThreads_ = std::min(wanted, maxThreads_);
    if (cfg.threads > 1 && (threads_.manager() == nullptr || threads_.manager()->GetMaxThreads() < activeThreads_)) {
        ns_util::rvcResult r = 0;
        if (threads_.Acquire(activeThreads_, &r) == nullptr) return r != 0 ? r : enc_core_error::kBadConfig;
    }
    if (threads_.manager() != nullptr) threads_.manager()->SetActiveThreads(activeThreads_);
    const int32_t records = activeThreads_ > 1 ? activeThreads_ + 1 : 1;
    for (int32_t n = 1; n <= records; ++n)
        if (ns_util::rvcResult r = EnsureJobs(n)) return r;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::EnsureJobs(int32_t n) {
    if (static_cast<int32_t>(jobRecords_.size()) > n) jobRecords_.clear();
    while (static_cast<int32_t>(jobRecords_.size()) < n)
        jobRecords_.push_back(std::make_unique<rvcEncSliceJobRecord>());
    return 0;
}

rvcEncSliceJobRecord* rvcCEncoderCore::TakeFreeJob() {
    for (const std::unique_ptr<rvcEncSliceJobRecord>& record : jobRecords_) {
        uint32_t idle = 0;
        if (record->busy.compare_exchange_strong(idle, 1)) return record.get();
    }
    return nullptr;
}

ns_util::rvcResult rvcCEncoderCore::Run(void* argument) {
    if (argument == nullptr) return enc_core_error::kNullArgument;
    rvcEncSliceJobRecord& record = *static_cast<rvcEncSliceJobRecord*>(argument);
    if (record.slice == nullptr || record.writer == nullptr) {
        record.busy.store(0);
        return enc_core_error::kNullArgument;
    }
    rvcCEncSlice& slice = *record.slice;
    record.source = CurrentSource();
    record.recon = const_cast<rvcEncPicture*>(codingRecon_);
    const int64_t before = record.writer->BitPosition();
    const ns_util::rvcResult r = skipPicture_ ? RunSkipSlices(slice) : slice.EncodeSlice(sliceFirstMbs_);
    record.slicesRun = slice.slices_run();
    record.bitsWritten = record.writer->BitPosition() - before;
    record.errorFlags = slice.error_flags();
    record.busy.store(0);
    return r;
}

void rvcCEncoderCore::BindSliceAnalysis(int32_t sliceType) {
    rvcEncSliceQpMaps maps;
    maps.rc = rc_.get();
    maps.sliceQp = pictureQp_;
    maps.minQp = rcMinQp_;
    maps.rateControlled = RateControlled();
    maps.fixedQpFromHints = hintControl_.decision != nullptr;
    if (aq_) {
        maps.aqLevels = aq_->levels();
        maps.aqCeiling = aq_->qp_ceiling();
        // The offsets are the low bytes of their fields, signed.
        maps.minQpOffset = static_cast<int8_t>(layer_.min_qp_offset & 0xFF);
        maps.maxQpOffset = static_cast<int8_t>(layer_.max_qp_offset & 0xFF);
        maps.aqShift = aqShift_;
    }
    if (ltrActive_) {
        maps.backgroundFlags = ltrBg_->refresh_flag();
        maps.backgroundQpOffsets = ltrBg_->qp_offset();
    }
    for (int32_t slot = 0; slot < kMaxSlices; ++slot) {
        rvcCEncSlice& slice = Slice(slot);
        slice.SetRateControl(rc_.get());
        slice.slice_data().SetQuantMaps(maps);
        slice.slice_data().SetDecisionSlice(DecisionSlice(slot, sliceType, 0));
    }
}

}  // namespace ns_avc
