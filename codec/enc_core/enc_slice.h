// The slice encoder: codes one slice job of a picture (a macroblock range
// the encoder core hands it, one or more NAL slices) into a bit writer. For
// every NAL slice of the job it writes the NAL unit header and the slice
// header, marks the slice's start and end with the rate controller and runs
// the macroblocks through its slice-data writer (enc_slice_data.h). The core
// keeps up to eight, one per slice job, and runs each as a job of its own
// thread routine through a job record (rvcEncSliceJobRecord).
//
// In wavefront rows (rvcEncStreamConfig::wavefront) the slice encoder runs
// its slice itself (EncodeWavefrontSlice): row jobs on the codec's pool
// (RowJob), one per worker, each coding every W-th row of the slice through
// its worker's slice-data writer into the row's store, two macroblocks
// behind the row above (the row-progress counters, enc_slice_rows.h); and
// the writer job (WriterJob) on the calling thread, which writes the stored
// rows in order through the slice's wavefront bitstream writer
// (enc_wpp_bs_writer.h) and filters behind itself. The workers are the
// core's slot slice-data writers (SetWorkers; the core codes its wavefront
// slices one after another), the row store arrays the core's
// (SetPictureArrays).
//
// Thread: configured and given its picture by the core's thread while no job
// runs; EncodeSlice then runs on one thread (a pool thread when the picture's
// slices run in parallel, else the core's thread). EncodeWavefrontSlice runs
// on the core's thread, which waits for its row jobs before it returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/base/enc_bitstream.h"
#include "codec/base/slice_header.h"
#include "codec/enc_core/enc_slice_data.h"
#include "codec/enc_core/enc_slice_rows.h"
#include "codec/enc_core/enc_slice_wavefront.h"
#include "codec/enc_core/enc_stream_config.h"
#include "codec/enc_core/enc_wpp_bs_writer.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

class rvcCEncSlice;

namespace enc_slice_job_error {
// A missing job record, row store arrays, screen planes or free job record.
inline constexpr ns_util::rvcResult kMissing = static_cast<ns_util::rvcResult>(0xF2B1FFBFu);
// A thread count outside 2 to 9 for wavefront rows, wavefront rows without
// a thread pool, or a row job of a worker the slice has not got.
inline constexpr ns_util::rvcResult kThreadCount = static_cast<ns_util::rvcResult>(0xF2B1FFF5u);
}  // namespace enc_slice_job_error

// One slice job handed to a pool thread: busy while it runs, the slice
// job's index, its pictures, its bit writer and slice encoder, and what the
// job reports (slices run, bits written, the OR of the slices' error flags).
struct rvcEncSliceJobRecord {
    std::atomic<uint32_t> busy{0};
    uint32_t sliceIndex = 0;
    const rvcEncPicture* source = nullptr;
    rvcEncPicture* recon = nullptr;
    rvcCBsWriter* writer = nullptr;
    rvcCEncSlice* slice = nullptr;
    uint32_t slicesRun = 0;
    int64_t bitsWritten = 0;
    uint32_t errorFlags = 0;
};

class rvcCEncSlice : public ns_util::rvcIThreadRoutine {
public:
    // Row workers of a wavefront slice (threads - 1 of 2 to 9 threads) and
    // the job records of its row and writer jobs.
    static constexpr int32_t kMaxWorkers = 8;
    static constexpr int32_t kJobRecords = 10;

    // The slice job's macroblocks [firstMb, endMb), its NAL slices
    // [firstSlice, endSlice) of the picture's slice starts.
    struct Range {
        int32_t index = 0;
        int32_t firstMb = 0, endMb = 0;
        int32_t firstSlice = 0, endSlice = 0;
    };

    rvcCEncSlice(int32_t slot, std::unique_ptr<rvcCEncSliceData> data) : slot_(slot), data_(std::move(data)) {}
    ~rvcCEncSlice() override { UninitWorkers(); }
    // The slice encoder of slot `slot` over its slice-data writer: the
    // screen-content one (rvcCScEncSlice) when screenFlag is 1, else the
    // plain one. Null without a slice-data writer.
    static std::unique_ptr<rvcCEncSlice> Create(int32_t slot, int32_t screenFlag,
                                                std::unique_ptr<rvcCEncSliceData> data);

    // The screen-content slice encoder's maps for its slice-data writers
    // (the plain one takes and ignores them). SetAnalysisBuffers: the
    // three text information planes (class, measure A, measure B); a null
    // block or a null first plane fails (kMissing). SetScreenBuffers: the
    // source list's match, motion and reference-index maps and the screen
    // motion analysis' copy hints (any may be null).
    virtual ns_util::rvcResult SetAnalysisBuffers(const uint8_t* const* /*planes*/) { return 0; }
    virtual void SetScreenBuffers(const uint8_t* /*matchMap*/, const int32_t* /*motionMap*/,
                                  const uint8_t* /*refIndexMap*/, const std::vector<rvcMdCopyHint>* /*copyHints*/) {}
    // Whether the slice's macroblocks are counted into its statistics block
    // (the kind counts of slice_stats(); off at creation).
    virtual void SetStatisticsSwitch(int32_t on) { statsSwitch_ = on; }
    int32_t statistics_switch() const { return statsSwitch_; }
    // The job's statistics: cleared by every EncodeSlice, then one slice
    // unit per NAL slice coded and, with the switch on, the macroblocks.
    const rvcEncStats& slice_stats() const { return collector_.stats(); }
    // Per P picture, for the slice-data writer: the source pictures list 0
    // was coded from (null entries: not kept) and the explicit weights
    // (weighted != 0: the table must exist). kMissingInput of the writer
    // when a picture or the table is missing.
    ns_util::rvcResult SetSourceRefPictures(const std::vector<const rvcEncPicture*>* sources) {
        return data_->SetSourceRefPictures(sources);
    }
    ns_util::rvcResult SetWeightedReference(const rvcEncPredWeights* weights, int32_t weighted) {
        return data_->SetWeightedReference(weights, weighted);
    }
    rvcCEncSlice(const rvcCEncSlice&) = delete;
    rvcCEncSlice& operator=(const rvcCEncSlice&) = delete;

    int32_t slot() const { return slot_; }
    rvcCEncSliceData& slice_data() { return *data_; }
    const rvcCEncSliceData& slice_data() const { return *data_; }

    // Per picture: the job's range, the decision, the slice header (every
    // slice of the job takes it with its own first_mb_in_slice) and the
    // slice QP the rate controller set.
    void SetRange(const Range& range) { range_ = range; }
    const Range& range() const { return range_; }
    void SetDecision(rvcIMbDecision* decision) { decision_ = decision; }
    rvcIMbDecision* decision() const { return decision_; }
    rvcCSliceHdrWriter& header() { return header_; }
    const rvcCSliceHdrWriter& header() const { return header_; }
    void SetRateControl(rvcCRateCtrlBase* rc) { rc_ = rc; }
    // The slice QP of the picture (the slice-data writer's, see SetQuantMaps).
    int32_t GetSliceQp() const { return data_->slice_qp(); }
    // The filter behind the jobs: hears of every picture row run
    // [first, end) the job finished (empty: nobody listens).
    void SetRowSink(std::function<void(int32_t first, int32_t end)> sink) { rowSink_ = std::move(sink); }

    // The job's own bit writer over a buffer of at least `bytes` (its
    // slices are appended to the picture's writer afterwards).
    rvcCBsWriter* AttachOwnWriter(int64_t bytes);
    const rvcCBsWriter& own_writer() const { return ownWriter_; }
    const uint8_t* own_bytes() const { return buffer_.data(); }
    // The writer the job codes into (its own or the caller's).
    void SetWriter(rvcCBsWriter* writer) { writer_ = writer; }
    rvcCBsWriter* writer() const { return writer_; }

    // Codes the job: EncodeOneSlice for each of its NAL slices
    // (sliceStarts: the picture's slice starts). The first failure ends it.
    ns_util::rvcResult EncodeSlice(const std::vector<int32_t>& sliceStarts);
    // NAL slice s over macroblocks [firstMb, endMb): headers, MarkSliceStart,
    // the slice data, the end of the NAL unit, MarkSliceEnd.
    ns_util::rvcResult EncodeOneSlice(int32_t s, int32_t firstMb, int32_t endMb);
    // The NAL unit header and the slice header with first_mb_in_slice.
    ns_util::rvcResult WriteSliceHeader(rvcCBsWriter* writer, int32_t firstMb);
    ns_util::rvcResult MarkSliceStart(int32_t firstMb, rvcCBsWriter* writer);
    ns_util::rvcResult MarkSliceEnd(rvcCBsWriter* writer);

    // The job's result, kept for the core, and its error flags
    // (enc_slice_error) when it failed.
    ns_util::rvcResult Finish(ns_util::rvcResult r);
    void ClearResult() {
        result_ = 0;
        errorFlags_ = 0;
        slicesRun_ = 0;
    }
    ns_util::rvcResult result() const { return result_; }
    uint32_t error_flags() const { return errorFlags_; }
    void AddErrorFlags(uint32_t flags) { errorFlags_ |= flags; }
    uint32_t slices_run() const { return slicesRun_; }

    // --- Wavefront rows ---
    // The wavefront bitstream writer for the configuration (a picture of
    // widthMbs x heightMbs over the picture's records, the configuration's
    // entropy coding and screen content) and the row counters (one per
    // picture row); without wavefront rows the wavefront parts are
    // released (UninitWorkers).
    ns_util::rvcResult CreateWavefrontWriter(const rvcEncStreamConfig& cfg, int32_t widthMbs, int32_t heightMbs,
                                             rvcEncMbState* states, const rvcMbInfoArrays& cabacArrays);
    // Releases the wavefront writer, the row counters and what was lent.
    void UninitWorkers();
    // The picture's row store arrays (the core's; null: none).
    void SetPictureArrays(rvcEncRowStoreArrays* storeArrays) { storeArrays_ = storeArrays; }
    // Per picture: the wavefront mode, the worker deblocking mode and the
    // worker count of the configuration (threads - 1) and the pool the jobs
    // run on. Wavefront rows need the store arrays
    // (kNullArgument without) and 2 to 9 threads (kBadConfig otherwise,
    // the worker count kept).
    ns_util::rvcResult PrepareThreads(const rvcEncStreamConfig& cfg, ns_util::rvcCThreadMgr* pool);
    int32_t worker_count() const { return workerCount_; }
    bool wavefront() const { return wavefront_; }
    // The workers' slice-data writers: worker k codes through workers[k]
    // (the core's slot k; count at most kMaxWorkers).
    void SetWorkers(rvcCEncSliceData* const* workers, int32_t count);
    // The filter behind the rows (empty: none this picture).
    void SetRowFilter(rvcEncRowFilter filter) { rowFilter_ = std::move(filter); }
    // Per picture: the wavefront writer's source, reconstruction, list 0
    // and weights (the workers get theirs through their slice-data writers).
    void SetReferencePictures(const rvcEncPicture* source, rvcEncPicture* recon,
                              const std::vector<const rvcEncPicture*>& list0, int32_t sliceType, int32_t transform8x8,
                              const rvcEncPredWeights* weights);
    // The job in wavefront rows into writer: the headers, the rate
    // controller's slice start, the row jobs and the writer job, the end of
    // the NAL unit and the slice end. The result is the first failure that
    // is not the wavefront abort (the writer's, then the rows' in order),
    // else the abort, else 0.
    ns_util::rvcResult EncodeWavefrontSlice(rvcCBsWriter* writer);
    // The thread-pool entry of the slice's jobs: the record's row job
    // (RowJob of its worker) or writer job (WriterJob); the record is free
    // again afterwards. A null record fails (kNullArgument).
    ns_util::rvcResult Run(void* record) override;
    // The first free job record, made busy (null: all kJobRecords busy).
    rvcEncRowJobRecord* TakeFreeJob();
    const rvcCEncWppBsWriter* wavefront_writer() const { return wppWriter_.get(); }

private:
    // The steps of EncodeWavefrontSlice. SetupWorkers: every running
    // worker's slice-data writer starts the slice. SetupWavefrontWriter: the
    // writer learns the slice (entropy coding, the row stores, the rate
    // controller and job index, the range) and starts it on writer.
    ns_util::rvcResult SetupWorkers(int32_t running);
    ns_util::rvcResult SetupWavefrontWriter(rvcCBsWriter* writer);
    // Worker j's rows: claims rows in order, codes each into its row's
    // writer (waiting for the row above before every macroblock), stores it
    // and marks it whole, or given up after a failure; with worker
    // deblocking filters the row above its own.
    ns_util::rvcResult RowJob(int32_t worker);
    // Writes the slice's rows in order as they become whole; with the
    // writer deblocking, filters behind itself. A failure marks the slice
    // aborted for the workers.
    ns_util::rvcResult WriterJob();
    // A row worker's plan of row r's QPs (the rows it reads are done).
    ns_util::rvcResult PlanRowRate(int32_t r, std::vector<int32_t>* rowBits, rvcRcRowUnit* plan);
    // Worker deblocking: filters row `row` once the row above is filtered;
    // 0 also when the slice failed elsewhere (nothing filtered).
    ns_util::rvcResult WorkerDeblock(int32_t row);
    // The QP that row `row`'s macroblocks before its first mb_qp_delta
    // inherit: the last QP of the nearest row above that coded a delta
    // (every row above is coded), else the slice QP.
    int32_t InheritQp(int32_t row) const;
    // The writer's failure: the workers stop after their current row and
    // the workers' filtering stops.
    void AbortRows();

protected:
    // Slice-data writer `data` starts a slice (StartSlice of the writer);
    // the screen-content slice encoder first hands it its maps.
    virtual ns_util::rvcResult StartSlice(rvcCEncSliceData& data, int32_t sliceIndex, int32_t firstMb,
                                          rvcCBsWriter* writer);

private:
    int32_t slot_ = 0;
    std::unique_ptr<rvcCEncSliceData> data_;
    rvcCEncCollector collector_;
    int32_t statsSwitch_ = 0;
    Range range_;
    rvcIMbDecision* decision_ = nullptr;
    rvcCSliceHdrWriter header_;
    rvcCRateCtrlBase* rc_ = nullptr;
    std::function<void(int32_t, int32_t)> rowSink_;
    int32_t runStart_ = 0;  // the job's macroblocks in the row being coded
    rvcCBsWriter* writer_ = nullptr;
    rvcCBsWriter ownWriter_;
    std::vector<uint8_t> buffer_;
    ns_util::rvcResult result_ = 0;
    uint32_t errorFlags_ = 0;
    uint32_t slicesRun_ = 0;

    // Wavefront rows: the configuration's switches, the pool, the workers,
    // the lent row store arrays, the writer and the rows' progress.
    bool wavefront_ = false;
    int32_t workerDeblock_ = 0;
    int32_t workerCount_ = 1;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    ns_util::rvcCThreadMgr* pool_ = nullptr;
    std::array<rvcCEncSliceData*, kMaxWorkers> workers_{};
    int32_t workersSet_ = 0;
    rvcEncRowStoreArrays* storeArrays_ = nullptr;
    rvcEncRowFilter rowFilter_;
    std::unique_ptr<rvcCEncWppBsWriter> wppWriter_;
    rvcCEncRowCounters counters_;  // per picture row: macroblocks coded
    std::atomic<int32_t> nextRow_{0};
    std::atomic<bool> abort_{false};
    // Worker filtering (worker deblocking mode 1): the rows filtered so far
    // (counting from row 0; kDeblockAborted after a failure) and a worker's
    // filter failure. Workers filter without waiting for the writer.
    static constexpr int32_t kDeblockAborted = 1 << 20;
    std::atomic<int32_t> deblocked_{0};
    std::atomic<ns_util::rvcResult> deblockResult_{0};
    std::array<rvcEncRowJobRecord, kJobRecords> jobs_;
};

}  // namespace ns_avc
