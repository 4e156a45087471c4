// The caller's reference records: list 0 re-ordered and cut by the caller's
// modification commands, and the caller's dec_ref_pic_marking (IDR long-term
// flag, sliding window, operations 1 to 6), written into every slice header
// and applied to the core's own references. ffmpeg decodes the stream to the
// core's reconstructions only when both agree on every reference (the
// scripted macroblocks use every list 0 index). Records a decoder could not
// follow are refused before anything is written.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core_result.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

using enc_test::PictureScript;
using enc_test::TraceField;
using ns_avc::rvcEncPictureType;
using ns_avc::rvcEncRefRecords;
using ns_avc::rvcListModification;
using ns_avc::rvcMarkingOperation;

// Builds one marking operation and stores the operand in the field that the operation reads.
// Operations 0 and 5 take no operand, so a is dropped for them. Operation 3 needs two operands and
// has to go through Op3, since here its value would be lost. Op(4, 3) stores a plus1 value, which
// permits long-term indices 0 to 2.
rvcMarkingOperation Op(int mmco, int a = 0) {
    rvcMarkingOperation m;
    m.memory_management_control_operation = mmco;
    if (mmco == 1) m.difference_of_pic_nums_minus1 = a;
    if (mmco == 2) m.long_term_pic_num = a;
    if (mmco == 4) m.max_long_term_frame_idx_plus1 = a;
    if (mmco == 6) m.long_term_frame_idx = a;
    return m;
}

// Operation 3 turns a short-term picture into a long-term one. The difference is stored minus 1:
// in a picture with frame_num 4, Op3(0, 2) names PicNum 4 - (0 + 1) = 3 and gives that picture
// long-term index 2.
rvcMarkingOperation Op3(int difference, int idx) {
    rvcMarkingOperation m;
    m.memory_management_control_operation = 3;
    m.difference_of_pic_nums_minus1 = difference;
    m.long_term_frame_idx = idx;
    return m;
}

// Derives both flags from whether the lists are empty: without commands the default list 0 stands,
// and without operations the sliding window does the marking. The record's arrays are filled from
// the front and must have room for the closing entry as well.
rvcEncRefRecords Records(int active, std::initializer_list<rvcListModification> commands,
                         std::initializer_list<rvcMarkingOperation> ops, int longTermIdr = 0) {
    rvcEncRefRecords r;
    r.list0_active = active;
    r.long_term_reference_flag = longTermIdr;
    size_t k = 0;
    for (const auto& c : commands) r.modification[k++] = c;
    // The closing idc 3 goes right after the last command, or into entry 0 when there are none.
    // The operations get no such explicit end; their closing 0 comes from the entries left
    // untouched below.
    r.modification[k].modification_of_pic_nums_idc = 3;
    r.modification_flag = commands.size() > 0 ? 1 : 0;
    k = 0;
    for (const auto& op : ops) r.operations[k++] = op;
    r.adaptive_ref_pic_marking_mode_flag = ops.size() > 0 ? 1 : 0;
    return r;
}

// Four reference frames: enough for the picture that predicts from four references, and the limit
// that the sliding window and the refused Op(4, 5) are measured against.
ns_avc::rvcEncStreamConfig Config(int widthMbs, int heightMbs) {
    return enc_test::StreamConfig(16 * widthMbs, 16 * heightMbs, 77, 30, 4, 30);
}

// One value per picture of a field that both slices of each picture carry.
std::vector<long> PerPicture(const std::string& trace, const std::string& field) {
    // Relies on the two slices of a picture giving neighbouring values, so it keeps indices 0, 2,
    // 4 and so on. It does not suit fields that repeat within a header, such as the operations and
    // the idcs, which are compared in full below.
    const std::vector<long> values = TraceField(trace, field);
    std::vector<long> out;
    for (size_t i = 0; i < values.size(); i += 2) out.push_back(values[i]);
    return out;
}

// One picture of the script. The picture scripts point at the records held here, so the steps must
// outlive the encoding.
struct Step {
    rvcEncPictureType type;
    rvcEncRefRecords records;
    const char* what;
};

// Walks one stream through the marking operations while the buffer runs full. After picture 4 it
// holds LT0, LT1, LT2 and S4, so the sliding window of picture 5 can only drop S4. Operation 4 in
// picture 7 leaves index 0 as the only long-term one, and operation 5 in picture 8 clears the rest
// and restarts frame_num. In picture 10 (frame_num 2) the commands give 2 - 2 = 0, which is S8,
// then 0 + 1 = 1, which is S9.
TEST(EncoderCoreRefRecords, ListsAndMarkingFollowTheRecordsAsADecoderDoes) {
    const int wMbs = 6, hMbs = 4;
    const ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
    ns_avc::rvcCEncoderCore core;
    // Two slices: every slice header carries the records.
    ASSERT_EQ(core.Configure(cfg, 2), 0);
    const auto P = rvcEncPictureType::P;
    // Picture k is called Sk while short-term; LTi is long-term index i.
    const std::vector<Step> steps = {
        {rvcEncPictureType::Idr, Records(1, {}, {}, 1), "IDR as LT0"},
        {P, Records(1, {}, {Op(4, 3), Op(6, 1)}), "LT0 predicts, itself LT1 (range 0..2)"},
        {P, Records(2, {{2, 0, 1}, {2, 0, 0}}, {}), "list LT1, LT0; sliding window"},
        {P, Records(3, {}, {}), "default list S2, LT0, LT1: the buffer is full"},
        {P, Records(1, {{0, 1, 0}}, {Op3(0, 2), Op(1, 1)}), "S2 first; S3 to LT2, S2 unmarked"},
        {P, Records(2, {{2, 0, 2}, {0, 0, 0}}, {}), "LT2 then S4; the window drops S4"},
        {P, Records(1, {}, {Op(2, 0), Op(6, 0)}), "LT0 unmarked, itself LT0"},
        {P, Records(4, {}, {Op(4, 1)}), "every reference; indices above 0 go"},
        {P, Records(3, {}, {Op(5)}), "every reference, then operation 5"},
        {P, Records(1, {}, {}), "frame_num 1 after operation 5"},
        {P, Records(2, {{0, 1, 0}, {1, 0, 0}}, {}), "S8 then S9 by PicNum differences down and up"},
        {rvcEncPictureType::I, Records(1, {}, {Op(1, 0)}), "an I picture unmarks S10"},
        {P, Records(2, {}, {}), "default list S11, S9"},
    };
    std::vector<PictureScript> pictures;
    const int refsUsed[] = {0, 1, 2, 3, 1, 2, 1, 4, 3, 1, 2, 0, 2};
    for (size_t i = 0; i < steps.size(); ++i) {
        PictureScript p;
        p.type = steps[i].type;
        p.picture_id = int(i);
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, int(i), 31);
        if (p.type == P) p.decisions = enc_test::InterScript(wMbs, hMbs, refsUsed[i], uint32_t(500 + i));
        p.ref_records = &steps[i].records;
        // The second slice starts at macroblock 12 of 24, the third row. PerPicture and the
        // doubled expectations below depend on there being exactly two slices.
        p.sliceStarts = {0, 2 * wMbs};  // two slices in every picture
        pictures.push_back(p);
    }
    enc_test::Coded coded;
    ASSERT_EQ(enc_test::EncodeSequence(&core, pictures, cfg.width, cfg.height, &coded), 0);
    enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, "caller records");
    // A second decoder checks the same stream, so a misreading of the records would have to be
    // shared by both decoders to pass.
    enc_test::ExpectOwnDecoderGivesRecon(coded, cfg.width, cfg.height, false, "caller records");

    const std::string trace = enc_test::TraceHeaders(coded.stream);
    // Operation 5 makes picture 8 count as frame_num 0 afterwards, although its own header still
    // says 8. Picture 9 therefore continues with 1.
    EXPECT_EQ(PerPicture(trace, "frame_num"), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}));
    EXPECT_EQ(PerPicture(trace, "num_ref_idx_l0_active_minus1"),
              (std::vector<long>{0, 1, 2, 0, 1, 0, 3, 2, 0, 1, 1}));
    // Twelve values: an IDR header carries long_term_reference_flag in place of this one, so the
    // first value belongs to picture 1.
    EXPECT_EQ(PerPicture(trace, "adaptive_ref_pic_marking_mode_flag"),
              (std::vector<long>{1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 1, 0}));
    // Every slice carries the picture's operations (up to the closing 0).
    const std::vector<long> written = TraceField(trace, "memory_management_control_operation");
    std::vector<long> expectedAsWritten;
    // The pictures with operations are 1, 4, 6, 7, 8 and 11, in this order. Those marked by the
    // sliding window write none, not even a closing 0.
    const std::vector<std::vector<int>> perPicture = {{4, 6, 0}, {3, 1, 0}, {2, 6, 0}, {4, 0}, {5, 0}, {1, 0}};
    for (const auto& list : perPicture)
        for (int slice = 0; slice < 2; ++slice)
            for (int op : list) expectedAsWritten.push_back(op);
    EXPECT_EQ(written, expectedAsWritten);
    EXPECT_EQ(PerPicture(trace, "long_term_reference_flag"), (std::vector<long>{1}));
    const std::vector<long> idcs = TraceField(trace, "modification_of_pic_nums_idc");
    std::vector<long> expectedIdcs;
    // Pictures 2, 4, 5 and 10 are the ones with commands; each list ends with the 3 that Records
    // appends.
    for (const auto& list : std::vector<std::vector<int>>{{2, 2, 3}, {0, 3}, {2, 0, 3}, {0, 1, 3}})
        for (int slice = 0; slice < 2; ++slice)
            for (int idc : list) expectedIdcs.push_back(idc);
    EXPECT_EQ(idcs, expectedIdcs);

    // The core holds what a decoder holds: S12, S11, S9, S8, no long-term picture.
    const auto& list = core.reference_list();
    // Newest first. S10 is absent because picture 11 unmarked it: frame_num 3 - (0 + 1) = 2.
    std::vector<int> ids;
    for (const auto& e : list.short_terms()) ids.push_back(e.picture_id);
    EXPECT_EQ(ids, (std::vector<int>{12, 11, 9, 8}));
    EXPECT_EQ(list.long_term_count(), 0);
}

// A state of IDR (short-term, no long-term range), P1 and P2, then records a
// decoder could not follow: each is refused, nothing is written, and the
// next picture codes as if the refused one had never been asked for.
TEST(EncoderCoreRefRecords, RecordsADecoderCannotFollowAreRefused) {
    const int wMbs = 4, hMbs = 3;
    const ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
    struct Case {
        const char* what;
        rvcEncRefRecords records;
        rvcEncPictureType type = rvcEncPictureType::P;
    };
    // Sets the flag by hand, since Records only produces 0 or 1.
    auto withFlag = [](int flag) {
        rvcEncRefRecords r = Records(1, {}, {});
        r.adaptive_ref_pic_marking_mode_flag = flag;
        return r;
    };
    auto unterminated = [] {
        rvcEncRefRecords r = Records(1, {}, {Op(1, 0)});
        // Overwrites the whole array, including the entries that would have closed the list, so a
        // reader finds no operation 0 before the record ends.
        for (auto& op : r.operations) op = Op(4, 1);
        return r;
    };
    // The refused picture would have frame_num 3, with references of PicNum 2, 1 and 0. Op(1, 5)
    // thus names 3 - 6 = -3, and the command {0, 6, 0} names 3 - 7 = -4. Op(4, 1) allows index 0
    // only, which puts Op(6, 1) out of range; Op(4, 2) allows 0 and 1, which does the same to
    // index 2. A list of 4 entries exceeds the 3 references held.
    const std::vector<Case> cases = {
        {"operation 1 names no short-term picture", Records(1, {}, {Op(1, 5)})},
        {"operation 1 twice for the same picture", Records(1, {}, {Op(1, 0), Op(1, 0)})},
        {"operation 2 names no long-term picture", Records(1, {}, {Op(2, 0)})},
        {"operation 6 without a long-term range", Records(1, {}, {Op(6, 0)})},
        {"operation 6 beyond the range", Records(1, {}, {Op(4, 1), Op(6, 1)})},
        {"operation 3 beyond the range", Records(1, {}, {Op(4, 2), Op3(0, 2)})},
        {"operation 4 above max_num_ref_frames", Records(1, {}, {Op(4, 5)})},
        {"operation 6 twice", Records(1, {}, {Op(4, 2), Op(6, 0), Op(6, 1)})},
        {"no operation 0 within the record", unterminated()},
        {"adaptive flag neither 0 nor 1", withFlag(2)},
        {"list 0 of no entry", Records(0, {}, {})},
        {"list 0 longer than the references", Records(4, {}, {})},
        {"a command names no reference", Records(1, {{0, 6, 0}}, {})},
        {"a long-term command without long-term pictures", Records(1, {{2, 0, 0}}, {})},
        {"more commands than entries", Records(1, {{0, 0, 0}, {0, 0, 0}}, {})},
        {"an idc above 3", Records(1, {{4, 0, 0}}, {})},
        {"long_term_reference_flag outside an IDR picture", Records(1, {}, {}, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new core for each case, so that one refusal cannot influence the next.
        ns_avc::rvcCEncoderCore core;
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        std::vector<PictureScript> start;
        // Default list and sliding window. With three pictures and room for four, nothing is
        // dropped, and the state before the refusal is the same in each case.
        const rvcEncRefRecords plain = Records(1, {}, {});
        for (int i = 0; i < 3; ++i) {
            PictureScript p;
            p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
            p.picture_id = i;
            p.frame = enc_test::MakeFrame(cfg.width, cfg.height, i, 7);
            if (i > 0) p.decisions = enc_test::InterScript(wMbs, hMbs, 1, uint32_t(40 + i));
            p.ref_records = &plain;
            start.push_back(p);
        }
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, start, cfg.width, cfg.height, &coded), 0);
        ns_avc::rvcEncPicture* src = nullptr;
        // The refused picture is coded by direct calls instead of EncodeSequence, which gives
        // access to the exact error code and to the writer's position.
        ASSERT_EQ(core.AcquireSourcePicture(&src), 0);
        src->CopyFromI420(enc_test::MakeFrame(cfg.width, cfg.height, 3, 7).data());
        std::vector<uint8_t> buffer(1 << 16);
        ns_avc::rvcCBsWriter writer(buffer.data(), uint32_t(buffer.size()), nullptr);
        ns_avc::rvcCScriptedDecision decision;
        decision.SetPicture(enc_test::InterScript(wMbs, hMbs, 1, 77));
        ns_avc::rvcEncPictureInput input;
        input.type = c.type;
        input.picture_id = 3;
        input.ref_records = &c.records;
        ns_avc::rvcEncPictureResult result;
        EXPECT_EQ(core.EncodePicture(input, &decision, &writer, &result), ns_avc::enc_core_error::kBadRefRecords);
        EXPECT_EQ(writer.BitPosition(), 0);
        // The refused picture must neither enter the references nor drop one, even where its first
        // operation is valid and only a later one fails.
        EXPECT_EQ(core.reference_count(), 3);
        // The frame_num is not used up either; otherwise the next picture would leave a gap in the
        // stream.
        EXPECT_EQ(core.next_frame_num(), 3);
        // The next picture continues the stream as if nothing happened.
        PictureScript next;
        next.type = rvcEncPictureType::P;
        next.picture_id = 3;
        next.frame = enc_test::MakeFrame(cfg.width, cfg.height, 3, 7);
        // Same source frame and same decisions as the refused picture, so only the records differ
        // between the refusal and the success.
        next.decisions = enc_test::InterScript(wMbs, hMbs, 1, 77);
        next.ref_records = &plain;
        ASSERT_EQ(enc_test::EncodeSequence(&core, {next}, cfg.width, cfg.height, &coded), 0);
        enc_test::ExpectDecodesToRecon(coded, cfg.width, cfg.height, c.what);
    }
}

// Records do not mix with a reference scheme of the core's own.
TEST(EncoderCoreRefRecords, RecordsWithTheCoresOwnSchemeAreRefused) {
    const int wMbs = 4, hMbs = 3;
    const rvcEncRefRecords records = Records(1, {}, {});
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*set)(ns_avc::rvcEncStreamConfig*);
    };
    const Case cases[] = {
        {"long-term mode", [](ns_avc::rvcEncStreamConfig* c) {
             c->long_term = 1;
             c->long_term_count = 1;
             c->long_term_period = 4;
         }},
        {"temporal layers", [](ns_avc::rvcEncStreamConfig* c) { c->temporal_layers = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ns_avc::rvcEncStreamConfig cfg = Config(wMbs, hMbs);
        c.set(&cfg);
        ns_avc::rvcCEncoderCore core;
        // The configuration itself is accepted; the conflict only shows when a picture brings
        // records, and the first picture is already refused.
        ASSERT_EQ(core.Configure(cfg, 1), 0);
        PictureScript p;
        p.frame = enc_test::MakeFrame(cfg.width, cfg.height, 0, 3);
        p.ref_records = &records;
        enc_test::Coded coded;
        EXPECT_EQ(enc_test::EncodeSequence(&core, {p}, cfg.width, cfg.height, &coded),
                  ns_avc::enc_core_error::kBadRefRecords);
        EXPECT_TRUE(coded.stream.empty());
    }
}

}  // namespace
