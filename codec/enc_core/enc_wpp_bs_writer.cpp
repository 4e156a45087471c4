// The wavefront bitstream writer (see enc_wpp_bs_writer.h).
#include "codec/enc_core/enc_wpp_bs_writer.h"

#include <algorithm>

#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

namespace {

// Bits [from, to) of a row's buffer (most significant bit first) into the writer.
void AppendBits(rvcCBsWriter* writer, const uint8_t* data, int64_t from, int64_t to) {
    // Works for any alignment of either side: single bits up to the source's next byte boundary,
    // then whole bytes, then the remaining bits. Bits 5 to 22 go out as bits 5, 6 and 7, byte 1
    // whole, then bits 16 to 21; an empty range writes nothing.
    auto bit = [&](int64_t at) { return static_cast<uint32_t>(data[at >> 3] >> (7 - (at & 7))) & 1u; };
    for (; from < to && (from & 7) != 0; ++from) writer->PutBits(1, bit(from));
    for (; to - from >= 8; from += 8) writer->PutBits(8, data[from >> 3]);
    for (; from < to; ++from) writer->PutBits(1, bit(from));
}

}  // namespace

// Returns null when Init refuses its arguments; the reason is reported only when `result` is not
// null.
std::unique_ptr<rvcCEncWppBsWriter> rvcCEncWppBsWriter::CreateWppBsWriter(int32_t widthMbs, int32_t heightMbs,
                                                                          rvcEncMbState* states,
                                                                          ns_util::rvcResult* result) {
    auto writer = std::make_unique<rvcCEncWppBsWriter>();
    ns_util::rvcResult r = writer->Init(widthMbs, heightMbs, states);
    if (result != nullptr) *result = r;
    if (r != 0) return nullptr;
    return writer;
}

// Keeps the pointer, not a copy, so the row stores must outlive the writing. They are indexed by
// the macroblock row in the picture, not in the slice.
ns_util::rvcResult rvcCEncWppBsWriter::SetMbArrays(const rvcWppRowStore* rows, int32_t rowCount) {
    if (rows == nullptr || rowCount < 1) return enc_core_error::kNullArgument;
    storeArrays_ = rows;
    storeRows_ = rowCount;
    return 0;
}

// Optional: without a controller StartMb and FinishMb skip their rate-control calls.
ns_util::rvcResult rvcCEncWppBsWriter::SetRateController(rvcCRateCtrlBase* controller) {
    if (controller == nullptr) return enc_core_error::kNullArgument;
    rateCtrl_ = controller;
    return 0;
}

// `last` is inclusive. Call this before SetBsWriter, which begins the slice at the first
// macroblock set here.
void rvcCEncWppBsWriter::SetRange(int32_t first, int32_t last) {
    firstMb_ = currentMb_ = first;
    lastMb_ = last;
}

void rvcCEncWppBsWriter::SetBsWriter(int32_t sliceIndex, int32_t sliceQp, rvcCBsWriter* writer) {
    sliceQp_ = sliceQp;
    bitWriter_ = writer;
    useCabac_ = entropy_cabac() != 0;
    BeginSlice(sliceIndex, firstMb_, sliceQp, writer);
}

// Resumes at the current macroblock, so a slice can be written in several calls as its rows become
// ready. `end` is exclusive and bounds this call; `sliceEnd` is the slice's own exclusive end and
// only decides which macroblock carries the end-of-slice flag.
ns_util::rvcResult rvcCEncWppBsWriter::WriteMbRange(int32_t end, int32_t sliceEnd) {
    if (storeArrays_ == nullptr || writer_ == nullptr) return enc_core_error::kBadConfig;
    if (end > lastMb_ + 1 || end > mbCount_) return enc_core_error::kBadDecision;
    if (currentMb_ == firstMb_) {
        // A slice starts from its own QP and no pending skips, whatever came before.
        skipRun_ = 0;
        lastQp_ = sliceQp_;
        chainQp_ = sliceQp_;
    }
    while (currentMb_ < end) {
        if (ns_util::rvcResult r = StartMb()) return r;
        if (ns_util::rvcResult r = sliceType_ == 2 ? EncodeIntraSliceMb() : EncodeInterSliceMb()) return r;
        if (ns_util::rvcResult r = FinishMb(sliceEnd)) return r;
    }
    return 0;
}

ns_util::rvcResult rvcCEncWppBsWriter::StartMb() {
    const int32_t row = currentMb_ / widthInMbs_;
    column_ = currentMb_ - row * widthInMbs_;
    if (row >= storeRows_) return enc_core_error::kBadDecision;
    store_ = &storeArrays_[row];
    if (store_->record == nullptr) return enc_core_error::kBadDecision;
    if (rateCtrl_ != nullptr) {
        uint8_t offered = 0;  // the macroblock keeps its coded QP
        if (ns_util::rvcResult r =
                rateCtrl_->GetMbQpWpp(static_cast<int32_t>(jobIndex_), currentMb_, &offered, writer_))
            return r;
    }
    // Macroblocks before the row's first mb_qp_delta keep the QP of the row above's last one.
    const rvcCMbEncoder::RowRecord& rec = *store_->record;
    // The comparison is between picture addresses: with the first delta at macroblock 43 of a row
    // starting at 40, macroblocks 40 to 42 take the carried QP. A negative address means the row
    // has no delta, so its whole width takes it.
    if (rec.firstDeltaMb < 0 || currentMb_ < rec.firstDeltaMb)
        mbs_[static_cast<size_t>(currentMb_)].qp = static_cast<uint8_t>(chainQp_);
    return 0;
}

ns_util::rvcResult rvcCEncWppBsWriter::FinishMb(int32_t sliceEnd) {
    if (useCabac_) {
        // The macroblock's end_of_slice_flag (the last one's flushes the coder).
        cabacSyntax_->WriteEndOfSlice(currentMb_ + 1 == sliceEnd ? 1u : 0u);
        cabacMbWritten_ = false;
    }
    if (column_ + 1 == widthInMbs_) {
        // The row's trailing skips continue into the next row's run; its
        // last QP is what the next rows' macroblocks before a delta keep.
        if (!useCabac_ && sliceType_ == 0) skipRun_ += store_->trailingSkips;
        // A row without a delta leaves the carried QP alone, so it passes through to the row
        // below.
        if (store_->record->deltaPos >= 0) chainQp_ = store_->lastQp;
    }
    if (writer_->Overflowed()) return enc_core_error::kOverflow;
    if (rateCtrl_ != nullptr)
        if (ns_util::rvcResult r = rateCtrl_->UpdateMbWpp(sliceType_, static_cast<int32_t>(jobIndex_), currentMb_,
                                                          mbs_[static_cast<size_t>(currentMb_)].qp, writer_))
            return r;
    ++currentMb_;
    return 0;
}

ns_util::rvcResult rvcCEncWppBsWriter::WriteStoredMb(bool interSlice) {
    const rvcWppRowStore& store = *store_;
    const int32_t column = column_;
    const rvcCMbEncoder::RowRecord& rec = *store.record;
    // One start per macroblock is required; the last macroblock ends where the row's log or bits
    // end.
    if (rec.mbStarts.size() != static_cast<size_t>(widthInMbs_)) return enc_core_error::kBadDecision;
    const size_t c = static_cast<size_t>(column);
    if (useCabac_) {
        if (store.cabacLog == nullptr) return enc_core_error::kBadDecision;
        const size_t from = static_cast<size_t>(rec.mbStarts[c]);
        const size_t to = c + 1 < rec.mbStarts.size() ? static_cast<size_t>(rec.mbStarts[c + 1]) : store.cabacLog->size();
        return ReplayCabacRow(*store.cabacLog, from, to);
    }
    if (store.bits == nullptr && store.bitCount > 0) return enc_core_error::kBadDecision;
    const int64_t from = rec.mbStarts[c];
    const int64_t to = c + 1 < rec.mbStarts.size() ? rec.mbStarts[c + 1] : store.bitCount;
    if (from < 0 || from > to || to > store.bitCount) return enc_core_error::kBadDecision;
    // What the row worker left to the writer inside this macroblock, in bit
    // order: 0 the skip run before the row's first coded macroblock (its
    // first bit), 1 the row's first mb_qp_delta, 2 I_PCM alignment.
    struct Event {
        int64_t at;
        int32_t kind;
    };
    Event events[3 + 16];
    int32_t count = 0;
    // The half-open test gives an event on a boundary to the macroblock that starts there, so it
    // is written once. A macroblock without bits takes none, which leaves position 0 to the row's
    // first coded macroblock.
    auto add = [&](int64_t at, int32_t kind) {
        if (at >= from && at < to && count < static_cast<int32_t>(std::size(events))) events[count++] = {at, kind};
    };
    if (interSlice && rec.leadSkips >= 0) add(0, 0);
    if (rec.deltaPos >= 0) add(rec.deltaPos, 1);
    for (int64_t a : rec.aligns) add(a, 2);
    // At equal positions the kind decides, which keeps the skip run ahead of the macroblock's own
    // syntax.
    std::sort(events, events + count,
              [](const Event& a, const Event& b) { return a.at != b.at ? a.at < b.at : a.kind < b.kind; });
    int64_t at = from;
    for (int32_t k = 0; k < count; ++k) {
        const Event& e = events[k];
        AppendBits(writer_, store.bits, at, e.at);
        at = e.at;
        if (e.kind == 0) {
            // Joins the skips carried from the rows above with this row's leading ones: 3 carried
            // and 2 leading are written as one run of 5.
            writer_->WriteUe(skipRun_ + static_cast<uint32_t>(rec.leadSkips));
            skipRun_ = 0;
        } else if (e.kind == 1) {
            // The delta is wrapped modulo 52 into the syntax's range of -26 to 25. From a carried
            // QP of 12 to a first QP of 50 the difference 38 becomes -14, and a decoder gets 12 -
            // 14 + 52 = 50.
            int32_t delta = rec.firstQp - chainQp_;
            if (delta > 25) delta -= 52;
            if (delta < -26) delta += 52;
            writer_->WriteSe(delta);
        } else {
            // The padding depends on the bit position in the final stream, which the row's own
            // buffer cannot tell.
            writer_->AlignWithZeros();
        }
    }
    AppendBits(writer_, store.bits, at, to);
    return 0;
}

// Call once after the slice's last macroblock. The overflow test comes last so that it also covers
// what ending the slice and the NAL unit writes.
ns_util::rvcResult rvcCEncWppBsWriter::FinishRange() {
    if (writer_ == nullptr) return enc_core_error::kBadConfig;
    EndSlice();
    EndNalUnit(writer_);
    return writer_->Overflowed() ? enc_core_error::kOverflow : 0;
}

}  // namespace ns_avc
