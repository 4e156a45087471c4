// The wavefront bitstream writer: the second stage of a wavefront slice.
// Row workers decide, transform, quantise and reconstruct their rows in
// parallel and store each macroblock's syntax instead of writing it into the
// slice (a CAVLC row: its bits, with what depends on the row above left out
// and noted in the row's record; a CABAC row: the log of its syntax
// elements, enc_cabac_row_log.h). This writer turns the stored macroblocks
// of the slice into the slice's bits, strictly in address order: it writes
// the skip runs that cross rows, each row's first mb_qp_delta against the
// QP of the row above, the I_PCM alignment where the macroblock lands, and
// codes the CABAC rows' logs through the slice's arithmetic coder. It runs
// no decision, transform or reconstruction.
//
// Per macroblock it asks the rate controller for the macroblock's QP
// (GetMbQpWpp: the controller notes the bit position before it; the QP it
// offers is not used, the macroblock keeps the QP its row worker coded) and
// books its bits after it (UpdateMbWpp with the macroblock's QP), under the
// job index of the slice: the controller learns the slice's bits
// macroblock by macroblock in coding order, whatever the rows' timing.
//
// Calling order: CreateWppBsWriter (with the picture's records), SetEntropy
// and SetScreenContent as for any macroblock encoder; per picture
// BeginPicture and SelectEntropyCoder; per slice SetMbArrays (the rows' stores),
// SetRateController (or ClearRateController), SetJobIndex, SetRange and
// SetBsWriter; per row, once its worker has finished it, WriteMbRange(end of
// the row, end of the slice); after the last row FinishRange. WriteMbRange
// runs per macroblock StartMb, EncodeIntraSliceMb (I slices) or
// EncodeInterSliceMb (P slices) and FinishMb.
//
// Threads: one writer per wavefront slice, used by the thread that writes
// the slice (the core's). It reads the stores of rows whose workers have
// finished and writes the records of the macroblocks it writes (their QP).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/enc_core/enc_mb_encoder.h"

namespace ns_avc {

// What a row worker stored of one macroblock row.
struct rvcWppRowStore {
    const uint8_t* bits = nullptr;  // CAVLC: the row's bits (the deferred elements left out)
    int64_t bitCount = 0;
    const std::vector<int32_t>* cabacLog = nullptr;  // CABAC: the row's log
    const rvcCMbEncoder::RowRecord* record = nullptr;
    int32_t lastQp = 0;             // the QP after the row's last macroblock
    uint32_t trailingSkips = 0;     // CAVLC P rows: the skips after the row's last coded macroblock
};

class rvcCEncWppBsWriter : public rvcCMbEncoder {
public:
    // A writer over the picture's records (states: shared with the row
    // workers' encoders, as Init takes them); null and *result on failure.
    static std::unique_ptr<rvcCEncWppBsWriter> CreateWppBsWriter(int32_t widthMbs, int32_t heightMbs,
                                                                 rvcEncMbState* states, ns_util::rvcResult* result);

    // rows[r]: the store of picture row r (rowCount rows). Null fails.
    ns_util::rvcResult SetMbArrays(const rvcWppRowStore* rows, int32_t rowCount);
    // The controller that books the macroblocks' bits; null fails
    // (kNullArgument). ClearRateController: a slice at fixed QP books nothing.
    ns_util::rvcResult SetRateController(rvcCRateCtrlBase* controller);
    void ClearRateController() { rateCtrl_ = nullptr; }
    // The index under which the controller books this writer's bits (the slice's).
    void SetJobIndex(uint32_t index) { jobIndex_ = index; }
    // The slice's macroblocks first .. last (inclusive); the next written is first.
    void SetRange(int32_t first, int32_t last);
    // The slice's bit writer (after its header) and the slice QP: starts the
    // slice's entropy coder (CABAC: the alignment bits and the contexts).
    // The range is written into that writer with the entropy coding
    // selected then.
    void SetBsWriter(int32_t sliceIndex, int32_t sliceQp, rvcCBsWriter* writer);
    // Writes the stored macroblocks from the current one while below end;
    // sliceEnd: one past the slice's last macroblock (the last one's
    // end_of_slice_flag is 1). Stops at the first failure, which it returns.
    ns_util::rvcResult WriteMbRange(int32_t end, int32_t sliceEnd);
    // Ends the slice's data: the pending mb_skip_run (CAVLC), the stop bit
    // or the coder's flush, the byte alignment and the writer's position mark.
    ns_util::rvcResult FinishRange();

    int32_t current_mb() const { return currentMb_; }
    int32_t first_mb() const { return firstMb_; }
    int32_t last_mb() const { return lastMb_; }
    uint32_t job_index() const { return jobIndex_; }
    rvcCBsWriter* bit_writer() const { return bitWriter_; }
    bool use_cabac() const { return useCabac_; }

private:
    // The per-macroblock flow of WriteMbRange, for macroblock currentMb_.
    // StartMb: finds its row's store, lets the rate controller note the
    // position before it and gives the macroblocks before the row's first
    // mb_qp_delta the QP they keep.
    ns_util::rvcResult StartMb();
    // The stored macroblock of an I slice, and of a P slice (which also
    // writes the skip run before the row's first coded macroblock). Nothing
    // is decided or transformed again: the row's stored syntax is written.
    ns_util::rvcResult EncodeIntraSliceMb() { return WriteStoredMb(false); }
    ns_util::rvcResult EncodeInterSliceMb() { return WriteStoredMb(true); }
    // FinishMb: the end_of_slice_flag (CABAC; 1 when the next macroblock is
    // sliceEnd), at the row's end its trailing skips and last QP, the rate
    // controller's booking of the macroblock's bits at its QP, and the next
    // macroblock.
    ns_util::rvcResult FinishMb(int32_t sliceEnd);
    ns_util::rvcResult WriteStoredMb(bool interSlice);

    // The rows' stores (the store arrays, one per picture row) and the
    // current macroblock's row store and column (StartMb).
    const rvcWppRowStore* storeArrays_ = nullptr;
    int32_t storeRows_ = 0;
    const rvcWppRowStore* store_ = nullptr;
    int32_t column_ = 0;
    rvcCRateCtrlBase* rateCtrl_ = nullptr;
    uint32_t jobIndex_ = 0;
    // The range's bit writer and entropy coding (SetBsWriter).
    rvcCBsWriter* bitWriter_ = nullptr;
    bool useCabac_ = false;
    int32_t currentMb_ = 0, firstMb_ = 0, lastMb_ = -1;
    int32_t sliceQp_ = 26;
    // The QP the macroblocks before a row's first mb_qp_delta keep: the
    // last QP of the nearest row above that coded one, else the slice QP.
    int32_t chainQp_ = 26;
};

}  // namespace ns_avc
