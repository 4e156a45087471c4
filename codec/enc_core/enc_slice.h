// The slice encoder: codes one slice job of a picture (a macroblock range
// the encoder core hands it, one or more NAL slices) into a bit writer. For
// every NAL slice of the job it writes the NAL unit header and the slice
// header, marks the slice's start and end with the rate controller and runs
// the macroblocks through its slice-data writer (enc_slice_data.h). The core
// keeps up to eight, one per slice job, and runs each as a job of its own
// thread routine through a job record (rvcEncSliceJobRecord).
//
// Thread: configured and given its picture by the core's thread while no job
// runs; EncodeSlice then runs on one thread (a pool thread when the picture's
// slices run in parallel, else the core's thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/base/enc_bitstream.h"
#include "codec/base/slice_header.h"
#include "codec/enc_core/enc_slice_data.h"
#include "codec/util/result.h"

namespace ns_avc {

class rvcCEncSlice;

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

class rvcCEncSlice {
public:
    // The slice job's macroblocks [firstMb, endMb), its NAL slices
    // [firstSlice, endSlice) of the picture's slice starts.
    struct Range {
        int32_t index = 0;
        int32_t firstMb = 0, endMb = 0;
        int32_t firstSlice = 0, endSlice = 0;
    };

    rvcCEncSlice(int32_t slot, std::unique_ptr<rvcCEncSliceData> data) : slot_(slot), data_(std::move(data)) {}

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

private:
    int32_t slot_ = 0;
    std::unique_ptr<rvcCEncSliceData> data_;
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
};

}  // namespace ns_avc
