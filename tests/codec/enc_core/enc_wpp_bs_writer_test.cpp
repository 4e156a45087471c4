// The wavefront bitstream writer against the macroblock encoder's own slice
// coding: rows coded one by one in row mode (what the wavefront workers do)
// and then written by the writer give the bytes, QPs and skip runs of the
// same macroblocks coded straight into one slice, for CAVLC and CABAC, I and
// P slices, two slices with different slice QPs (each range starts from its
// own slice QP), ranges that end in P_Skip macroblocks and rows of skips.
// The rate controller books every macroblock, in order, between its
// position before and after the macroblock. The streams of the core's
// wavefront path are checked by ffmpeg in enc_core_stream_test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_wpp_bs_writer.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using ns_avc::rvcCMbEncoder;
using ns_avc::rvcEncMbState;
using ns_avc::rvcMbDecisionRecord;

// Records the writer's calls: 0 GetMbQpWpp, 1 UpdateMbWpp.
class RecordingRateCtrl : public ns_avc::rvcCRateCtrlBase {
public:
    // One callback as it came in: op, the slice and macroblock named, the QP (-1 for op 0, which
    // has none to report) and the writer's bit position at that moment.
    struct Call {
        int op, slice, mb, qp;
        int64_t position;
    };
    RecordingRateCtrl() : rvcCRateCtrlBase(0) {}
    // The offered 51 is a probe: the test later wants each macroblock's own stored QP in the
    // matching UpdateMbWpp, so a writer that took the offer would show up wherever the stored QP
    // is not 51.
    ns_util::rvcResult GetMbQpWpp(int32_t slice, int32_t mb, uint8_t* qp,
                                  const ns_base::rvcCEncBitstream* writer) override {
        *qp = 51;  // offered, never used
        calls.push_back({0, slice, mb, -1, writer->BitPosition()});
        return 0;
    }
    ns_util::rvcResult UpdateMbWpp(int32_t, int32_t slice, int32_t mb, uint8_t qp,
                                   const ns_base::rvcCEncBitstream* writer) override {
        calls.push_back({1, slice, mb, qp, writer->BitPosition()});
        return 0;
    }
    ns_util::rvcResult SetFrameRate(uint32_t) override { return 0; }
    ns_util::rvcResult SetBitRate(uint32_t) override { return 0; }
    uint8_t ClampQp(int32_t, int32_t qp) override { return static_cast<uint8_t>(qp); }
    std::vector<Call> calls;
};

// The picture's shared records, as the core keeps them.
struct Records : enc_test::CabacNeighbourArrays {
    // One state per macroblock. The encoders get the raw data() pointer, so the vector must keep
    // the size it has from construction.
    std::vector<rvcEncMbState> states;
    explicit Records(size_t n) : enc_test::CabacNeighbourArrays(n), states(n) {}
};

struct Picture {
    int wMbs, hMbs, sliceType, cabac;
    ns_avc::rvcEncPicture source, reference;
};

// Brings an encoder to the point where BeginSlice can follow. It returns void because gtest's
// ASSERT macros need a void function.
void Prepare(rvcCMbEncoder* mb, const Picture& p, Records* rec, ns_avc::rvcEncPicture* recon) {
    ASSERT_EQ(mb->Init(p.wMbs, p.hMbs, rec->states.data()), 0);
    mb->SetScreenContent(-1);
    ASSERT_EQ(mb->SetEntropy(p.cabac, 0, rec->arrays), 0);
    ASSERT_EQ(mb->SelectEntropyCoder(p.cabac), 0);
    std::vector<const ns_avc::rvcEncPicture*> refs;
    if (p.sliceType == 0) refs.push_back(&p.reference);
    mb->BeginPicture(&p.source, recon, refs, p.sliceType, 0);
}

// Slices [starts[k], starts[k + 1]) with slice QPs qps[k].
struct Slices {
    // Holds one entry more than qps, the last being the end of the picture: starts {0, 15, 30}
    // with QPs {24, 31} means macroblocks 0 to 14 at QP 24 and 15 to 29 at QP 31.
    std::vector<int> starts;
    std::vector<int> qps;
};

// The macroblocks coded straight into each slice's writer.
std::vector<std::vector<uint8_t>> CodePlain(const Picture& p, const std::vector<rvcMbDecisionRecord>& ds,
                                            const Slices& s, std::vector<rvcEncMbState>* states) {
    Records rec(ds.size());
    ns_avc::rvcEncPicture recon;
    EXPECT_EQ(recon.Allocate(16 * p.wMbs, 16 * p.hMbs), 0);
    rvcCMbEncoder mb;
    Prepare(&mb, p, &rec, &recon);
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k + 1 < s.starts.size(); ++k) {
        // Each slice gets its own buffer and writer, so its bit positions count from its own
        // start.
        std::vector<uint8_t> buffer(1 << 20);
        ns_avc::rvcCBsWriter w;
        EXPECT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
        mb.BeginSlice(int32_t(k), s.starts[k], s.qps[k], &w);
        for (int a = s.starts[k]; a < s.starts[k + 1]; ++a) EXPECT_EQ(mb.EncodeMb(a, ds[size_t(a)]), 0) << a;
        EXPECT_EQ(mb.EndSlice(), 0);
        mb.EndNalUnit(&w);
        // Cut to the bytes written, so that comparing the vectors compares lengths as well as
        // contents.
        buffer.resize(size_t(w.BitPosition() / 8));
        out.push_back(buffer);
    }
    *states = rec.states;
    return out;
}

// The rows coded in row mode, then written by the wavefront writer.
std::vector<std::vector<uint8_t>> CodeRows(const Picture& p, const std::vector<rvcMbDecisionRecord>& ds,
                                           const Slices& s, RecordingRateCtrl* rc,
                                           std::vector<rvcEncMbState>* states, std::vector<int>* marks) {
    // The worker and the writer are given the same records and the same reconstruction, so the
    // states the worker leaves for a macroblock are there when the writer comes to it.
    Records rec(ds.size());
    ns_avc::rvcEncPicture recon;
    EXPECT_EQ(recon.Allocate(16 * p.wMbs, 16 * p.hMbs), 0);
    rvcCMbEncoder worker;
    Prepare(&worker, p, &rec, &recon);
    // Starts as a failure, so the check below passes only if the factory really stores a 0.
    ns_util::rvcResult made = -1;
    auto writer = ns_avc::rvcCEncWppBsWriter::CreateWppBsWriter(p.wMbs, p.hMbs, rec.states.data(), &made);
    EXPECT_EQ(made, 0);
    if (!writer) return {};
    writer->SetScreenContent(-1);
    EXPECT_EQ(writer->SetEntropy(p.cabac, 0, rec.arrays), 0);
    EXPECT_EQ(writer->SelectEntropyCoder(p.cabac), 0);
    std::vector<const ns_avc::rvcEncPicture*> refs;
    if (p.sliceType == 0) refs.push_back(&p.reference);
    writer->BeginPicture(&p.source, &recon, refs, p.sliceType, 0);

    // All that one coded row leaves behind. It must live until the writer has consumed the row,
    // because the row's store only points into it.
    struct Row {
        std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 16);
        ns_avc::rvcCBsWriter writer;
        rvcCMbEncoder::RowRecord record;
        std::vector<int32_t> log;
    };
    // Both vectors get their full size here and must not grow later: the stores point into the
    // rows, and the writer keeps working from the store array it is handed once.
    std::vector<Row> rows(size_t(p.hMbs));
    std::vector<ns_avc::rvcWppRowStore> stores(size_t(p.hMbs));
    EXPECT_EQ(writer->SetMbArrays(stores.data(), p.hMbs), 0);
    if (rc != nullptr) {
        EXPECT_EQ(writer->SetRateController(rc), 0);
    }
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k + 1 < s.starts.size(); ++k) {
        // The workers' side: every row of the slice, each from the slice QP.
        worker.BeginSlice(int32_t(k), s.starts[k], s.qps[k], nullptr);
        // Slices begin and end at row boundaries, so dividing by the width gives rows: with 5
        // macroblocks a row, slice 1 (15 to 30) covers rows 3, 4 and 5.
        for (int r = s.starts[k] / p.wMbs; r < s.starts[k + 1] / p.wMbs; ++r) {
            Row& row = rows[size_t(r)];
            EXPECT_EQ(row.writer.Attach(row.buffer.data(), uint32_t(row.buffer.size())), 0);
            // The row starts from the slice QP and not from the QP the row above ended on, since a
            // worker coding rows in parallel cannot wait for that one.
            worker.BeginRow(&row.writer, s.qps[k]);
            for (int c = 0; c < p.wMbs; ++c) EXPECT_EQ(worker.EncodeMb(r * p.wMbs + c, ds[size_t(r * p.wMbs + c)]), 0);
            row.record = worker.row_record();
            ns_avc::rvcWppRowStore& st = stores[size_t(r)];
            // The QP and the skip run at the row's end are what the next row's first coded
            // macroblock depends on, so they travel with the row for the writer to join the two.
            st.lastQp = worker.last_qp();
            st.trailingSkips = worker.pending_skip_run();
            // A CAVLC row is handed over as finished bits with their count, a CABAC row as a log
            // with no bits and a count of 0.
            st.bitCount = p.cabac ? 0 : worker.RowBits();
            // The swap moves the log into the row without copying it.
            if (p.cabac) row.log.swap(worker.cabac_row_log());
            // Comes after RowBits() has been read, so the bits that fill up the last byte are not
            // counted as row data.
            row.writer.FlushToByte();
            st.bits = p.cabac ? nullptr : row.buffer.data();
            st.cabacLog = p.cabac ? &row.log : nullptr;
            st.record = &row.record;
        }
        // The writer's side.
        std::vector<uint8_t> buffer(1 << 20);
        ns_avc::rvcCBsWriter w;
        EXPECT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
        // The job index is set apart from the slice number (3 and 4 for slices 0 and 1), so the
        // recorded calls show which of the two the writer passes on.
        writer->SetJobIndex(uint32_t(k + 3));
        // The last macroblock is inclusive here, while WriteMbRange takes exclusive ends: slice 0
        // is set as 0 to 14 and written up to 15.
        writer->SetRange(s.starts[k], s.starts[k + 1] - 1);
        writer->SetBsWriter(int32_t(k), s.qps[k], &w);
        EXPECT_EQ(writer->bit_writer(), &w);
        EXPECT_EQ(writer->use_cabac(), p.cabac != 0);
        // One call per row, as rows would become ready: the first argument is the end of that row,
        // the second the end of the slice. Slice 1 gives 20, 25 and 30, each with 30.
        for (int r = s.starts[k] / p.wMbs; r < s.starts[k + 1] / p.wMbs; ++r)
            EXPECT_EQ(writer->WriteMbRange((r + 1) * p.wMbs, s.starts[k + 1]), 0) << r;
        EXPECT_EQ(writer->current_mb(), s.starts[k + 1]);
        EXPECT_EQ(writer->FinishRange(), 0);
        EXPECT_EQ(w.BitPosition() % 8, 0) << "the slice ends on a byte boundary";
        // Keeps the last mark, or -1 when there is none, which can never equal a slice's size in
        // bits.
        marks->push_back(w.MarkCount() > 0 ? int(w.Marks()[w.MarkCount() - 1]) : -1);
        buffer.resize(size_t(w.BitPosition() / 8));
        out.push_back(buffer);
    }
    *states = rec.states;
    return out;
}

TEST(WppBsWriter, StoredRowsGiveTheBytesOfAStraightSlice) {
    const int wMbs = 5, hMbs = 6;
    const Slices slices{{0, 3 * wMbs, hMbs * wMbs}, {24, 31}};
    for (int sliceType : {2, 0})
        for (int cabac : {0, 1}) {
            const std::string what = std::string(sliceType == 2 ? "I" : "P") + (cabac ? ", CABAC" : ", CAVLC");
            Picture p{wMbs, hMbs, sliceType, cabac, {}, {}};
            ASSERT_EQ(p.source.Allocate(16 * wMbs, 16 * hMbs), 0);
            ASSERT_EQ(p.reference.Allocate(16 * wMbs, 16 * hMbs), 0);
            p.source.CopyFromI420(enc_test::MakeFrame(16 * wMbs, 16 * hMbs, 1, 7).data());
            p.reference.CopyFromI420(enc_test::MakeFrame(16 * wMbs, 16 * hMbs, 0, 7).data());
            p.reference.PadBorders();
            std::vector<rvcMbDecisionRecord> ds =
                sliceType == 2 ? enc_test::IntraScript(wMbs, hMbs, {0, 3}, 11) : enc_test::InterScript(wMbs, hMbs, 1, 12);
            if (sliceType == 0) {
                // A row of skips inside a slice, and each slice ending in skips.
                for (int c = 0; c < wMbs; ++c) ds[size_t(wMbs + c)].kind = ns_avc::rvcMbChoice::Skip;
                // Macroblocks 13 and 14 end slice 0, and 27 to 29 end slice 1, so each slice
                // closes with a skip run that no coded macroblock follows.
                for (int a : {3 * wMbs - 2, 3 * wMbs - 1, hMbs * wMbs - 3, hMbs * wMbs - 2, hMbs * wMbs - 1})
                    ds[size_t(a)].kind = ns_avc::rvcMbChoice::Skip;
            }
            std::vector<rvcEncMbState> plainStates, rowStates;
            const auto plain = CodePlain(p, ds, slices, &plainStates);
            RecordingRateCtrl rc;
            std::vector<int> marks;
            const auto written = CodeRows(p, ds, slices, &rc, &rowStates, &marks);
            // An ASSERT, because the loop below indexes written and marks by the slices of plain.
            ASSERT_EQ(written.size(), plain.size()) << what;
            for (size_t k = 0; k < plain.size(); ++k) {
                EXPECT_EQ(written[k], plain[k]) << what << ", slice " << k;
                EXPECT_EQ(marks[k], int(8 * written[k].size())) << what << ": the mark ends the slice's bytes";
            }
            for (size_t a = 0; a < ds.size(); ++a) {
                EXPECT_EQ(rowStates[a].qp, plainStates[a].qp) << what << ", macroblock " << a;
                EXPECT_EQ(rowStates[a].kind, plainStates[a].kind) << what << ", macroblock " << a;
            }
            // Every macroblock booked once, in order, under its slice's job
            // index, with its own QP; the bookings cover the slice data.
            ASSERT_EQ(rc.calls.size(), 2 * ds.size()) << what;
            // Calls come in pairs, so macroblock 7 owns entries 14 and 15.
            for (size_t a = 0; a < ds.size(); ++a) {
                const auto& get = rc.calls[2 * a];
                const auto& put = rc.calls[2 * a + 1];
                const int slice = int(a) < slices.starts[1] ? 0 : 1;
                EXPECT_EQ(get.op, 0) << what;
                EXPECT_EQ(put.op, 1) << what;
                EXPECT_EQ(get.mb, int(a)) << what;
                EXPECT_EQ(put.mb, int(a)) << what;
                EXPECT_EQ(get.slice, slice + 3) << what;
                EXPECT_EQ(put.slice, slice + 3) << what;
                EXPECT_EQ(put.qp, rowStates[a].qp) << what << ", macroblock " << a;
                // Equality is allowed because a skipped macroblock may add no bits of its own.
                EXPECT_LE(get.position, put.position) << what;
                // Nothing may be written between one macroblock's update and the next one's query.
                // Macroblock 15 is exempt: it opens slice 1, whose fresh writer has its own
                // positions.
                if (a > 0 && int(a) != slices.starts[1]) {
                    EXPECT_EQ(get.position, rc.calls[2 * a - 1].position) << what << ", macroblock " << a;
                }
            }
            if (sliceType == 2) {
                // I macroblocks always take bits.
                for (size_t a = 0; a < ds.size(); ++a)
                    EXPECT_LT(rc.calls[2 * a].position, rc.calls[2 * a + 1].position) << what << ", macroblock " << a;
            }
        }
}

TEST(WppBsWriter, RefusesMissingInputsAndRangesBeyondTheSlice) {
    std::vector<rvcEncMbState> states(12);
    // Starts as success, so the refusal has to overwrite it to pass.
    ns_util::rvcResult made = 0;
    EXPECT_EQ(ns_avc::rvcCEncWppBsWriter::CreateWppBsWriter(0, 3, states.data(), &made), nullptr);
    EXPECT_EQ(made, ns_avc::enc_core_error::kBadConfig);
    auto writer = ns_avc::rvcCEncWppBsWriter::CreateWppBsWriter(4, 3, states.data(), &made);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->SetRateController(nullptr), ns_avc::enc_core_error::kNullArgument);
    EXPECT_EQ(writer->SetMbArrays(nullptr, 3), ns_avc::enc_core_error::kNullArgument);
    // No stores and no bit writer yet.
    EXPECT_EQ(writer->WriteMbRange(4, 12), ns_avc::enc_core_error::kBadConfig);
    EXPECT_EQ(writer->FinishRange(), ns_avc::enc_core_error::kBadConfig);
    std::vector<ns_avc::rvcWppRowStore> stores(3);
    ASSERT_EQ(writer->SetMbArrays(stores.data(), 3), 0);
    std::vector<uint8_t> buffer(256);
    ns_avc::rvcCBsWriter w;
    ASSERT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    // The middle row of the 4 x 3 picture, so the range neither starts at 0 nor reaches the
    // picture's end.
    writer->SetRange(4, 7);
    writer->SetBsWriter(0, 26, &w);
    EXPECT_EQ(writer->first_mb(), 4);
    EXPECT_EQ(writer->last_mb(), 7);
    // Row end 12 lies beyond the range's end, 8.
    EXPECT_EQ(writer->WriteMbRange(12, 8), ns_avc::enc_core_error::kBadDecision) << "past the range";
    // A row nobody stored.
    EXPECT_EQ(writer->WriteMbRange(8, 8), ns_avc::enc_core_error::kBadDecision);
    // The refused calls have not moved the writer off the range's first macroblock.
    EXPECT_EQ(writer->current_mb(), 4);
}

}  // namespace
