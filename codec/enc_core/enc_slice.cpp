/*
 * Codes a slice job serially, one NAL slice after another, into the writer that writer_ points to.
 * EncodeSlice derives each slice's macroblock range and hands it to EncodeOneSlice, which lets the
 * slice-data writer and the optional rate controller open and close around the macroblocks. The
 * range, header, decision and writer must be set beforehand. runStart_ lives across the slices of
 * a job, so finished macroblocks reach the row sink as adjoining runs.
 */
#include "codec/enc_core/enc_slice.h"

#include "codec/base/nal_unit.h"
#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_sc_slice.h"

namespace ns_avc {

std::unique_ptr<rvcCEncSlice> rvcCEncSlice::Create(int32_t slot, int32_t screenFlag,
                                                   std::unique_ptr<rvcCEncSliceData> data) {
    if (!data) return nullptr;
    if (screenFlag == 1) return std::make_unique<rvcCScEncSlice>(slot, std::move(data));
    return std::make_unique<rvcCEncSlice>(slot, std::move(data));
}

ns_util::rvcResult rvcCEncSlice::StartSlice(rvcCEncSliceData& data, int32_t sliceIndex, int32_t firstMb,
                                            rvcCBsWriter* writer) {
    // The job's statistics block, counted into with the switch.
    data.SetStatistics(&collector_.stats(), statsSwitch_);
    return data.StartSlice(decision_, sliceIndex, firstMb, writer);
}

// The buffer only grows, but the writer gets the requested size: after 5000 bytes, a request for
// 3000 keeps the 5000-byte buffer and attaches 3000. Growing may move the storage, so fetch
// own_bytes again afterwards.
rvcCBsWriter* rvcCEncSlice::AttachOwnWriter(int64_t bytes) {
    if (buffer_.size() < static_cast<size_t>(bytes)) buffer_.resize(static_cast<size_t>(bytes));
    ownWriter_.Attach(buffer_.data(), static_cast<uint32_t>(bytes));
    writer_ = &ownWriter_;
    return writer_;
}

// An overflowed writer decides the flag whichever step failed; any other failure, even in a
// header, counts as kMacroblock. Flags accumulate until ClearResult.
ns_util::rvcResult rvcCEncSlice::Finish(ns_util::rvcResult r) {
    result_ = r;
    if (r != 0) errorFlags_ |= writer_->Overflowed() ? enc_slice_error::kOverflow : enc_slice_error::kMacroblock;
    return r;
}

ns_util::rvcResult rvcCEncSlice::WriteSliceHeader(rvcCBsWriter* writer, int32_t firstMb) {
    header_.first_mb_in_slice = firstMb;
    rvcCNalHdrWriter nal;
    nal.SetHeader(header_.nal_ref_idc, header_.nal_unit_type);
    if (ns_util::rvcResult r = nal.Process(writer)) return r;
    return header_.Process(writer);
}

ns_util::rvcResult rvcCEncSlice::MarkSliceStart(int32_t firstMb, rvcCBsWriter* writer) {
    // The controller sees the job's whole range as one slice (its slot's).
    return rc_ != nullptr ? rc_->StartSlice(0, slot_, firstMb, range_.endMb - 1, writer) : 0;
}

ns_util::rvcResult rvcCEncSlice::MarkSliceEnd(rvcCBsWriter* writer) {
    return rc_ != nullptr ? rc_->EndSlice(0, slot_, writer) : 0;
}

ns_util::rvcResult rvcCEncSlice::EncodeOneSlice(int32_t s, int32_t firstMb, int32_t endMb) {
    rvcCBsWriter* writer = writer_;
    if (ns_util::rvcResult r = WriteSliceHeader(writer, firstMb)) return r;
    rvcCEncSliceData& data = *data_;
    if (ns_util::rvcResult r = StartSlice(data, s, firstMb, writer)) return r;
    if (ns_util::rvcResult r = MarkSliceStart(firstMb, writer)) return r;
    std::function<void(int32_t)> rowDone;
    if (rowSink_)
        rowDone = [this](int32_t rowEnd) {
            rowSink_(runStart_, rowEnd);
            runStart_ = rowEnd;
        };
    if (ns_util::rvcResult r = data.EncodeSliceData(slot_, firstMb, endMb, header_.slice_type, writer, rowDone))
        return r;
    // A job may end inside a row, so the rest is reported here; an earlier slice's unreported tail
    // stays in runStart_ for the next slice's run.
    if (rowSink_ && endMb == range_.endMb && runStart_ < endMb) {
        rowSink_(runStart_, endMb);
        runStart_ = endMb;
    }
    data.FinishSlice(writer);
    MarkSliceEnd(writer);  // the controller's books close whatever it answers
    ++slicesRun_;
    collector_.stats().words[rvcEncStats::kSliceUnits] += 1;
    // Checked last, so an overflow that no earlier step returned still fails the slice, which is
    // already counted.
    if (writer->Overflowed()) return enc_core_error::kOverflow;
    return 0;
}

ns_util::rvcResult rvcCEncSlice::EncodeSlice(const std::vector<int32_t>& sliceStarts) {
    runStart_ = range_.firstMb;
    collector_.Clear();
    for (int32_t s = range_.firstSlice; s < range_.endSlice; ++s) {
        const int32_t firstMb = sliceStarts[static_cast<size_t>(s)];
        // The last slice ends with the job: starts 0, 40, 80, 100 with slices [2, 4) and endMb 120
        // give 80 to 100 and 100 to 120.
        const int32_t endMb = s + 1 < range_.endSlice ? sliceStarts[static_cast<size_t>(s + 1)] : range_.endMb;
        if (ns_util::rvcResult r = EncodeOneSlice(s, firstMb, endMb)) return Finish(r);
    }
    return Finish(0);
}

}  // namespace ns_avc
