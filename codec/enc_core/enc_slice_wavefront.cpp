// The slice encoder's wavefront rows (see enc_slice.h): its row jobs, its
// writer job and their set-up.
#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_slice.h"

namespace ns_avc {

ns_util::rvcResult rvcCEncSlice::CreateWavefrontWriter(const rvcEncStreamConfig& cfg, int32_t widthMbs,
                                                       int32_t heightMbs, rvcEncMbState* states,
                                                       const rvcMbInfoArrays& cabacArrays) {
    if (!cfg.wavefront) {
        UninitWorkers();
        return 0;
    }
    widthMbs_ = widthMbs;
    heightMbs_ = heightMbs;
    counters_.Resize(heightMbs, widthMbs);  // one counter per picture row
    ns_util::rvcResult made = 0;
    wppWriter_ = rvcCEncWppBsWriter::CreateWppBsWriter(widthMbs, heightMbs, states, &made);
    if (!wppWriter_) return made != 0 ? made : enc_core_error::kBadConfig;
    wppWriter_->SetScreenContent(cfg.screen_content ? cfg.sc_level : -1);
    return wppWriter_->SetEntropy(cfg.entropy_cabac, cfg.cabac_init_idc, cabacArrays);
}

void rvcCEncSlice::UninitWorkers() {
    wppWriter_.reset();
    counters_.Clear();
    workers_.fill(nullptr);
    workersSet_ = 0;
    storeArrays_ = nullptr;
    rowFilter_ = rvcEncRowFilter{};
    wavefront_ = false;
    workerCount_ = 1;
}

ns_util::rvcResult rvcCEncSlice::PrepareThreads(const rvcEncStreamConfig& cfg, ns_util::rvcCThreadMgr* pool) {
    workerDeblock_ = cfg.wavefront_deblock;
    wavefront_ = cfg.wavefront == 1;
    pool_ = pool;
    if (!wavefront_) {
        workerCount_ = 1;
        return 0;
    }
    if (storeArrays_ == nullptr) return enc_slice_job_error::kMissing;
    if (cfg.threads < 2 || cfg.threads > kMaxWorkers + 1) return enc_slice_job_error::kThreadCount;
    workerCount_ = cfg.threads - 1;
    return 0;
}

void rvcCEncSlice::SetWorkers(rvcCEncSliceData* const* workers, int32_t count) {
    workers_.fill(nullptr);
    workersSet_ = std::clamp(count, 0, kMaxWorkers);
    for (int32_t k = 0; k < workersSet_; ++k) workers_[static_cast<size_t>(k)] = workers[k];
}

void rvcCEncSlice::SetReferencePictures(const rvcEncPicture* source, rvcEncPicture* recon,
                                        const std::vector<const rvcEncPicture*>& list0, int32_t sliceType,
                                        int32_t transform8x8, const rvcEncPredWeights* weights) {
    if (wppWriter_) wppWriter_->BeginPicture(source, recon, list0, sliceType, transform8x8, weights);
}

rvcEncRowJobRecord* rvcCEncSlice::TakeFreeJob() {
    for (rvcEncRowJobRecord& record : jobs_) {
        uint32_t idle = 0;
        if (record.busy.compare_exchange_strong(idle, 1)) return &record;
    }
    return nullptr;
}

ns_util::rvcResult rvcCEncSlice::Run(void* argument) {
    if (argument == nullptr) return enc_slice_job_error::kMissing;
    rvcEncRowJobRecord& record = *static_cast<rvcEncRowJobRecord*>(argument);
    const ns_util::rvcResult r = record.kind == rvcEncRowJobRecord::kWriterJob ? WriterJob() : RowJob(record.index);
    record.busy.store(0);
    return r;
}

ns_util::rvcResult rvcCEncSlice::SetupWorkers(int32_t running) {
    // Every worker decides its rows with the decision of its own slot.
    // The workers count nothing: the slice counts its rows once written.
    for (int32_t k = 0; k < running; ++k) {
        rvcCEncSliceData& worker = *workers_[static_cast<size_t>(k)];
        if (ns_util::rvcResult r = StartSlice(worker, range_.index, range_.firstMb, nullptr)) return r;
        worker.SetStatistics(nullptr, 0);
    }
    return 0;
}

ns_util::rvcResult rvcCEncSlice::SetupWavefrontWriter(rvcCBsWriter* writer) {
    rvcCEncWppBsWriter& out = *wppWriter_;
    if (header_.pps == nullptr) return enc_core_error::kNoPps;
    if (ns_util::rvcResult r = out.SelectEntropyCoder(header_.pps->entropy_coding_mode_flag)) return r;
    if (ns_util::rvcResult r = out.SetMbArrays(storeArrays_->stores.data(), storeArrays_->row_count())) return r;
    if (rc_ != nullptr) {
        if (ns_util::rvcResult r = out.SetRateController(rc_)) return r;
    } else {
        out.ClearRateController();
    }
    out.SetJobIndex(static_cast<uint32_t>(slot_));
    out.SetRange(range_.firstMb, range_.endMb - 1);
    out.SetBsWriter(range_.index, data_->slice_qp(), writer);
    return 0;
}

void rvcCEncSlice::AbortRows() {
    abort_.store(true);
    deblocked_.store(kDeblockAborted, std::memory_order_release);
    deblocked_.notify_all();
}

ns_util::rvcResult rvcCEncSlice::EncodeWavefrontSlice(rvcCBsWriter* writer) {
    ClearResult();
    collector_.Clear();
    writer_ = writer;
    const Range job = range_;
    if (ns_util::rvcResult r = WriteSliceHeader(writer, job.firstMb)) return r;
    if (pool_ == nullptr) return enc_slice_job_error::kThreadCount;
    if (!wppWriter_ || storeArrays_ == nullptr || workersSet_ < 1 || widthMbs_ < 1) return enc_core_error::kBadConfig;
    const int32_t firstRow = job.firstMb / widthMbs_, endRow = job.endMb / widthMbs_;
    if (endRow > storeArrays_->row_count() || endRow > counters_.rows() || endRow <= firstRow)
        return enc_core_error::kBadConfig;
    counters_.Reset(firstRow, endRow);
    for (int32_t r = firstRow; r < endRow; ++r) storeArrays_->rows[static_cast<size_t>(r)].result = 0;
    if (ns_util::rvcResult r = MarkSliceStart(job.firstMb, writer)) return r;
    nextRow_.store(firstRow);
    abort_.store(false);
    deblocked_.store(firstRow);
    deblockResult_.store(0);
    const bool workersFilter = rowFilter_.active() && workerDeblock_ == 1;
    // Workers claim rows in order, so every row they wait for is already
    // claimed by a running worker: no pool size can stall the rows.
    const int32_t running = std::clamp(workerCount_, 1, std::min(workersSet_, endRow - firstRow));
    ns_util::rvcResult failure = SetupWorkers(running);
    if (failure == 0) failure = SetupWavefrontWriter(writer);
    rvcEncRowJobRecord* writerJob = failure == 0 ? TakeFreeJob() : nullptr;
    if (failure == 0 && writerJob == nullptr) failure = enc_slice_job_error::kMissing;
    if (failure != 0) {
        AddErrorFlags(writer->Overflowed() ? enc_slice_error::kOverflow : enc_slice_error::kMacroblock);
        return failure;
    }
    writerJob->index = 0;
    writerJob->sliceType = header_.slice_type;
    writerJob->kind = rvcEncRowJobRecord::kWriterJob;
    ns_util::rvcResult started = 0;
    int32_t launched = 0;
    for (; launched < running; ++launched) {
        rvcEncRowJobRecord* record = TakeFreeJob();
        if (record == nullptr) {
            started = enc_slice_job_error::kMissing;
            break;
        }
        record->index = launched;
        record->sliceType = header_.slice_type;
        record->kind = rvcEncRowJobRecord::kRowJob;
        if ((started = pool_->Run(this, record)) != 0) {
            record->busy.store(0);
            break;
        }
    }
    if (launched == 0) {
        writerJob->busy.store(0);
        return started != 0 ? started : enc_core_error::kBadConfig;
    }

    // The writer job on this thread: it holds no pool thread while it waits.
    failure = Run(writerJob);
    const ns_util::rvcResult waited = pool_->WaitAll(-1);
    const ns_util::rvcResult taken = pool_->TakeResult();
    if (failure == enc_core_error::kRowAborted) {
        // The row the writer reached stopped because a row below it failed
        // first (rows run ahead of the writer): report that row's own failure.
        for (int32_t r = firstRow; r < endRow; ++r) {
            const rvcEncWavefrontRow& row = storeArrays_->rows[static_cast<size_t>(r)];
            if (row.result == 0 || row.result == enc_core_error::kRowAborted) continue;
            failure = row.result;
            if (row.writer.Overflowed()) AddErrorFlags(enc_slice_error::kOverflow);
            break;
        }
    }
    if (failure == 0) failure = started != 0 ? started : waited;
    if (failure == 0 && taken != 0 && taken != enc_core_error::kRowAborted) failure = taken;
    if (failure == 0 && workersFilter) {
        // The rows the workers left (the slice's last one): every worker has ended.
        if (deblockResult_.load() != 0) failure = deblockResult_.load();
        for (int32_t r = deblocked_.load(); failure == 0 && r < endRow; ++r) {
            rowFilter_.fillRecords(r * widthMbs_, (r + 1) * widthMbs_, -1, 0);
            failure = rowFilter_.filterRow(r);
        }
    }
    if (failure != 0) {
        if (error_flags() == 0)
            AddErrorFlags(writer->Overflowed() ? enc_slice_error::kOverflow : enc_slice_error::kMacroblock);
        return failure;
    }
    if (wppWriter_->FinishRange() != 0 || writer->Overflowed()) {
        AddErrorFlags(enc_slice_error::kOverflow);
        return enc_core_error::kOverflow;
    }
    ++slicesRun_;
    // The slice's statistics: one NAL slice and, with the switch, its macroblocks.
    collector_.stats().words[rvcEncStats::kSliceUnits] += 1;
    data_->SetStatistics(&collector_.stats(), statsSwitch_);
    for (int32_t addr = job.firstMb; addr < job.endMb; ++addr) data_->CountMbStatistics(addr, header_.slice_type);
    // The writer booked the macroblocks' bits as it wrote them.
    return MarkSliceEnd(writer);
}

ns_util::rvcResult rvcCEncSlice::WriterJob() {
    const Range& job = range_;
    const int32_t firstRow = job.firstMb / widthMbs_, endRow = job.endMb / widthMbs_;
    const bool workersFilter = rowFilter_.active() && workerDeblock_ == 1;
    rvcCEncWppBsWriter& out = *wppWriter_;
    ns_util::rvcResult failure = 0;
    for (int32_t r = firstRow; r < endRow && failure == 0; ++r) {
        const bool whole = counters_.WaitRowDone(r);
        const rvcEncWavefrontRow& row = storeArrays_->rows[static_cast<size_t>(r)];
        if (!whole) {
            failure = row.result != 0 ? row.result : enc_core_error::kRowAborted;
            AddErrorFlags(row.writer.Overflowed() ? enc_slice_error::kOverflow : enc_slice_error::kMacroblock);
            break;
        }
        const int32_t rowStart = r * widthMbs_;
        failure = out.WriteMbRange(rowStart + widthMbs_, job.endMb);
        if (writer_->Overflowed() && failure == 0) failure = enc_core_error::kOverflow;
        if (rowFilter_.active() && !workersFilter && failure == 0) {
            // The writer filters behind itself: the row above once this row,
            // which predicted from its unfiltered samples, is coded; the
            // slice's last row as soon as it is written.
            rowFilter_.fillRecords(rowStart, rowStart + widthMbs_, -1, 0);
            if (r > firstRow) failure = rowFilter_.filterRow(r - 1);
            if (failure == 0 && r + 1 == endRow) failure = rowFilter_.filterRow(r);
        }
    }
    if (failure != 0) AbortRows();
    return failure;
}

ns_util::rvcResult rvcCEncSlice::PlanRowRate(int32_t r, std::vector<int32_t>* rowBits, rvcRcRowUnit* plan) {
    if (rc_ == nullptr) return enc_core_error::kBadConfig;
    const int32_t firstRow = range_.firstMb / widthMbs_;
    const int32_t rowInSlice = r - firstRow;
    const int32_t known = std::max(0, rowInSlice - rvcCRateCtrlBase::kWppRowLag);
    rowBits->assign(static_cast<size_t>(known), 0);
    for (int32_t k = 0; k < known; ++k) {
        // Done long ago with at most eight rows in flight; the acquire makes its bits visible.
        if (!counters_.WaitRowDone(firstRow + k)) return enc_core_error::kRowAborted;
        (*rowBits)[static_cast<size_t>(k)] =
            static_cast<int32_t>(storeArrays_->rows[static_cast<size_t>(firstRow + k)].bits);
    }
    return rc_->PlanRowWpp(slot_, r * widthMbs_, rowInSlice, widthMbs_, rowBits->data(), known, plan);
}

ns_util::rvcResult rvcCEncSlice::RowJob(int32_t worker) {
    if (worker < 0 || worker >= workersSet_) return enc_slice_job_error::kThreadCount;
    // Worker k codes through its own slice-data writer.
    rvcCEncSliceData& data = *workers_[static_cast<size_t>(worker)];
    rvcCMbEncoder& mb = *data.mb_encoder();
    const int32_t firstRow = range_.firstMb / widthMbs_, endRow = range_.endMb / widthMbs_;
    const int32_t sliceType = header_.slice_type;
    const int32_t sliceQp = data_->slice_qp();
    const bool rateControlled = data_->rate_controlled();
    std::vector<int32_t> rowBits;  // the bits of the rows a row's rate plan reads
    for (;;) {
        if (abort_.load()) return 0;
        const int32_t r = nextRow_.fetch_add(1);
        if (r >= endRow) return 0;
        rvcEncWavefrontRow& row = storeArrays_->rows[static_cast<size_t>(r)];
        row.writer.Attach(row.buffer.data(), static_cast<uint32_t>(row.buffer.size()));
        mb.BeginRow(&row.writer, sliceQp);
        ns_util::rvcResult result = 0;
        rvcEncRowRate rowRate;
        if (rateControlled) {
            result = PlanRowRate(r, &rowBits, &row.rate);
            rowRate.slice = slot_;
            rowRate.plan = &row.rate;
        }
        for (int32_t c = 0; c < widthMbs_ && result == 0; ++c) {
            // The row above must be two macroblocks ahead (its top-right neighbour coded).
            result = counters_.WaitForUpperRow(r, c, firstRow);
            if (result == 0 && abort_.load()) result = enc_core_error::kRowAborted;
            if (result == 0)
                result =
                    data.EncodeMb(-1, r * widthMbs_ + c, sliceType, &row.writer, rateControlled ? &rowRate : nullptr);
            if (result == 0 && c + 1 < widthMbs_) counters_.SignalRow(r, c + 1);
        }
        if (result == 0) {
            row.record = mb.row_record();
            row.lastQp = mb.last_qp();
            row.trailingSkips = mb.pending_skip_run();
            row.bits = mb.RowBits();
            if (mb.entropy_cabac()) row.cabacLog.swap(mb.cabac_row_log());
            row.writer.FlushToByte();  // every bit in the buffer (the length stays in the record)
            // What the writer reads of the row (CAVLC: its bits; CABAC: its log).
            rvcWppRowStore& store = storeArrays_->stores[static_cast<size_t>(r)];
            const bool logged = mb.entropy_cabac() != 0;
            store.bits = logged ? nullptr : row.buffer.data();
            store.bitCount = logged ? 0 : row.bits;
            store.cabacLog = logged ? &row.cabacLog : nullptr;
            store.record = &row.record;
            store.lastQp = row.lastQp;
            store.trailingSkips = row.trailingSkips;
        }
        row.result = result;
        if (result != 0) abort_.store(true);
        // The row whole (its store published with it), or given up.
        if (result == 0)
            counters_.SignalRow(r, widthMbs_);
        else
            counters_.Finish(r);
        if (result != 0) return result;
        // A filter failure reaches the slice through deblockResult_; the
        // worker keeps coding, so that the writer gets every row.
        if (rowFilter_.active() && workerDeblock_ == 1 && r > firstRow) WorkerDeblock(r - 1);
    }
}

int32_t rvcCEncSlice::InheritQp(int32_t row) const {
    const int32_t firstRow = range_.firstMb / widthMbs_;
    for (int32_t k = row - 1; k >= firstRow; --k) {
        const rvcEncWavefrontRow& above = storeArrays_->rows[static_cast<size_t>(k)];
        if (above.record.deltaPos >= 0) return above.lastQp;
    }
    return data_->slice_qp();
}

ns_util::rvcResult rvcCEncSlice::WorkerDeblock(int32_t row) {
    // Rows are filtered in order.
    int32_t v = deblocked_.load(std::memory_order_acquire);
    while (v < row) {
        deblocked_.wait(v, std::memory_order_acquire);
        v = deblocked_.load(std::memory_order_acquire);
    }
    if (v >= kDeblockAborted || abort_.load()) return 0;  // the slice fails elsewhere
    // The row's macroblocks before its first mb_qp_delta keep the QP they
    // inherit from the rows above; the writer settles the same.
    const int32_t keepQp = InheritQp(row);
    const int32_t rowStart = row * widthMbs_;
    const int32_t firstDelta = storeArrays_->rows[static_cast<size_t>(row)].record.firstDeltaMb;
    rowFilter_.fillRecords(rowStart, rowStart + widthMbs_, firstDelta >= 0 ? firstDelta : rowStart + widthMbs_, keepQp);
    const ns_util::rvcResult r = rowFilter_.filterRow(row);
    if (r != 0) deblockResult_.store(r);
    deblocked_.store(r == 0 ? row + 1 : kDeblockAborted, std::memory_order_release);
    deblocked_.notify_all();
    return r;
}

}  // namespace ns_avc
