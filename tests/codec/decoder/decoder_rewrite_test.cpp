// Streams x264 never writes, made by rewriting an x264 stream's parameter sets
// with the codec's own parsers and writers; ffmpeg's decode of the rewritten
// stream is the oracle.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/codec/decoder/stream_rewrite_support.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;

// Each test encodes a short clip with x264, splits it into NAL units, edits copies of the parsed
// headers, writes them back and compares the decoder core's frame MD5s with ffmpeg's. No
// macroblock is encoded again, so an edit must leave the slice data readable as it stands,
// including how ref_idx is coded. Where slice headers change, they are parsed against the original
// parameter sets and written against the new ones, because those sets fix field widths and
// defaults. Where an edit should leave the pictures alone, ffmpeg's decode of the original is
// compared too, which tells a rewrite error from a core error.
TEST(DecoderRewrite, SequenceMatricesUnderAPpsWithoutTailAreUsed) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const std::vector<uint8_t> original = dec_test::MakeStream(
        "testsrc2=size=96x64:rate=25,noise=alls=30:allf=t", 6,
        {"--no-cabac", "--weightp", "0", "--no-8x8dct", "--cqm", "jvt", "--qp", "20"}, &err);
    ASSERT_FALSE(original.empty()) << err;
    const auto units = rvcSplitAnnexB(original.data(), original.size());
    dec_test::ParsedParameterSets sets;
    ASSERT_TRUE(dec_test::ParseParameterSets(units, &sets));
    const auto& sps = sets.sps;
    const auto& pps = sets.pps;
    ASSERT_EQ(pps->pic_scaling_matrix_present_flag, 1) << "x264 sends its matrices in the PPS";
    // Dropping the PPS tail makes a decoder infer 0 for this flag. Were it 1 here, macroblocks
    // would carry a transform-size bit that the rewritten PPS no longer announces.
    ASSERT_EQ(pps->transform_8x8_mode_flag, 0);
    // The matrices move to the SPS; the PPS loses its tail.
    auto rewrite = [&](bool keepMatrices) {
        // Fresh writers on each call, so the variants with and without matrices both start from
        // x264's own sets. Overrides follow the copy, which would otherwise overwrite them.
        rvcCSpsWriter sw;
        sw.CopyFrom(*sps);
        sw.seq_scaling_matrix_present_flag = keepMatrices ? 1 : 0;
        // Lists 0 to 5 are the 4x4 matrices; the 8x8 lists from 6 on are marked absent, as the 8x8
        // transform is off.
        for (int i = 0; i < 12; ++i) sw.seq_scaling_list_present_flag[size_t(i)] = i < 6 ? 1 : 0;
        for (int i = 0; i < 6; ++i) sw.scalingList.Set(i, pps->scalingList.List(i));
        rvcCPpsWriter pw;
        // Assigning through the shared base copies the parsed syntax fields alone and leaves
        // whatever belongs to the writer itself.
        static_cast<rvcCPpsNal&>(pw) = *pps;
        pw.tailPresent = 0;
        pw.pic_scaling_matrix_present_flag = 0;
        std::vector<uint8_t> out;
        for (const auto& u : units) {
            std::vector<uint8_t> packed;
            // The low five bits of the first byte are nal_unit_type: 7 is an SPS, 8 a PPS.
            if ((u[0] & 31) == 7)
                packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { sw.Process(w); });
            else if ((u[0] & 31) == 8)
                packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { pw.Process(w); });
            else
                packed = dec_test::Repack(u);
            out.insert(out.end(), packed.begin(), packed.end());
        }
        return out;
    };
    const std::vector<uint8_t> moved = rewrite(true);
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(original, &err);
    ASSERT_EQ(expected.size(), 6u) << err;
    // Checked before the core runs: if ffmpeg sees other pictures here, the rewrite is wrong and a
    // core comparison would mean nothing.
    EXPECT_EQ(dec_test::FfmpegFrameMd5(moved, &err), expected) << "the same matrices, carried by the SPS";
    const dec_test::CoreRun run = dec_test::RunCore(moved, {});
    ASSERT_EQ(run.md5.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << "frame " << i;
    // Without the matrices the pictures differ: the rows above test something.
    const dec_test::CoreRun flat = dec_test::RunCore(rewrite(false), {});
    // The flat variant must still give six pictures, so that the inequality below comes from their
    // content and not from a missing frame.
    ASSERT_EQ(flat.md5.size(), expected.size());
    EXPECT_NE(flat.md5, expected);
}

// Builds one memory management control operation; which field receives a depends on op. Op(1, 0)
// names the picture whose PicNum is one below the current, Op(2, 0) names LongTermPicNum 0, and
// Op(4, 3) allows long-term indices 0 to 2. Operation 3 uses a twice, so its index is 2 only while
// a is 0.
rvcMarkingOperation Op(int op, int a = 0) {
    rvcMarkingOperation m;
    m.memory_management_control_operation = op;
    if (op == 1 || op == 3) m.difference_of_pic_nums_minus1 = a;
    if (op == 2) m.long_term_pic_num = a;
    if (op == 3) m.long_term_frame_idx = a + 2;  // operation 3 in these rows: index 2
    if (op == 6) m.long_term_frame_idx = a;
    if (op == 4) m.max_long_term_frame_idx_plus1 = a;
    return m;
}

// Encoding with one reference means the slice data carries no ref_idx, so the header alone decides
// which picture is predicted from. The rewrite uses this to point slices at other references
// without touching macroblocks. The pictures then differ from x264's, so the expected MD5s come
// from ffmpeg's decode of the rewritten stream, not of the original.
TEST(DecoderRewrite, LongTermReferencesMarkingOperationsListModificationAndFrameNumWrap) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const int frames = 24;
    const std::vector<uint8_t> original = dec_test::MakeStream(
        "testsrc2=size=64x48:rate=25", frames, {"--no-cabac", "--weightp", "0", "--ref", "1", "--keyint", "200"}, &err);
    ASSERT_FALSE(original.empty()) << err;
    const auto units = rvcSplitAnnexB(original.data(), original.size());
    dec_test::ParsedParameterSets sets;
    ASSERT_TRUE(dec_test::ParseParameterSets(units, &sets));
    const auto& sps = sets.sps;
    const auto& pps = sets.pps;
    // Room for four references; frame_num wraps at 16.
    rvcCSpsWriter sw;
    sw.CopyFrom(*sps);
    sw.max_num_ref_frames = 4;
    // frame_num now takes 4 bits, so every slice header must be rewritten to match, with the value
    // reduced modulo 16; picture 17 would carry 1.
    sw.log2_max_frame_num_minus4 = 0;
    std::vector<uint8_t> out;
    int picture = 0;
    for (const auto& u : units) {
        const int type = u[0] & 31;
        std::vector<uint8_t> packed;
        if (type == 7) {
            packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { sw.Process(w); });
        } else if (type == 1 || type == 5) {
            packed = dec_test::RewriteSliceHeader(
                u, sets.store, &sw, pps.get(), [&](const rvcCSliceHdrParser& parsed, rvcCSliceHdrWriter* h, uint8_t*) {
                    EXPECT_EQ(parsed.num_ref_idx_l0_active_minus1, 0) << "one reference: no ref_idx in the slice data";
                    if (parsed.num_ref_idx_l0_active_minus1 != 0) return false;
                    h->frame_num = parsed.frame_num % 16;
                    // Writes the given commands in order, then idc 3, which ends the list in the
                    // syntax. The braces hold idc, abs_diff_pic_num_minus1 and long_term_pic_num.
                    auto modify = [h](std::initializer_list<rvcListModification> ops) {
                        h->ref_pic_list_modification_flag_l0 = 1;
                        size_t i = 0;
                        for (const auto& m : ops) h->listModification[i++] = m;
                        h->listModification[i].modification_of_pic_nums_idc = 3;
                    };
                    // Setting the adaptive flag turns off the sliding window for this picture, so
                    // the operations themselves must leave room for it among the four references.
                    auto mark = [h](std::initializer_list<rvcMarkingOperation> ops) {
                        h->adaptive_ref_pic_marking_mode_flag = 1;
                        size_t i = 0;
                        for (const auto& m : ops) h->markingOperation[i++] = m;
                        h->markingOperation[i] = rvcMarkingOperation();
                    };
                    // The counter advances once per slice unit, so these case numbers are picture
                    // numbers only while each picture is a single slice.
                    switch (picture) {
                        case 0: h->long_term_reference_flag = 1; break;            // the IDR: long-term index 0
                        case 1: mark({Op(4, 3), Op(6, 1)}); break;                 // itself long-term index 1
                        case 2: modify({{2, 0, 1}}); break;                        // predicts from long-term 1
                        case 3: mark({Op(3, 0)}); break;                           // picture 2 long-term index 2
                        // After picture 3 the four places hold long-term 0, 1 and 2 and picture 3.
                        // Removing two makes room for picture 4, since no sliding window runs
                        // here.
                        case 4: mark({Op(2, 0), Op(1, 0)}); break;                 // drop the IDR and picture 3
                        case 5: modify({{0, 0, 0}}); break;                        // picture 4 by its PicNum
                        case 6: modify({{2, 0, 2}}); break;                        // long-term 2
                        // From PicNum 9, adding 13 + 1 gives 23, which wraps modulo 16 to 7:
                        // picture 7, not the default first entry, picture 8.
                        case 9: modify({{1, 13, 0}}); break;                       // a PicNum reached across the wrap
                        case 12: mark({Op(4, 0)}); break;                          // no long-term index left
                        default: break;
                    }
                    return true;
                });
            ASSERT_FALSE(packed.empty()) << "picture " << picture;
            ++picture;
        } else {
            packed = dec_test::Repack(u);
        }
        out.insert(out.end(), packed.begin(), packed.end());
    }
    // Setting this variable to a path saves the rewritten stream there for study with other tools.
    if (const char* dump = std::getenv("VANTOR_DUMP_REWRITE")) test_support::write_file(dump, out);
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(out, &err);
    ASSERT_EQ(expected.size(), size_t(frames)) << err;
    const dec_test::CoreRun run = dec_test::RunCore(out, {});
    for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(run.codes[i], 0) << "call " << i;
    ASSERT_EQ(run.md5.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << "frame " << i;
}

TEST(DecoderRewrite, NumRefIdxOverrideAgainstADefaultOfOne) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    // x264 codes ref_idx for three references (ue(v) once three are active,
    // one inverted bit with two). The rewrite keeps up to six references,
    // sets the PPS default to one and gives every P slice an explicit count:
    // one with the default (no override), two as before, and three grown to
    // every reference held (up to six), which keeps ue(v) coding, so the slice
    // data is copied bit for bit and the first three list entries, the only
    // ones used, are the same pictures.
    std::string err;
    const int frames = 20;
    const std::vector<uint8_t> original = dec_test::MakeStream(
        "testsrc2=size=64x48:rate=25", frames,
        {"--no-cabac", "--weightp", "0", "--ref", "3", "--keyint", "200", "--partitions", "all"}, &err);
    ASSERT_FALSE(original.empty()) << err;
    const auto units = rvcSplitAnnexB(original.data(), original.size());
    dec_test::ParsedParameterSets sets;
    ASSERT_TRUE(dec_test::ParseParameterSets(units, &sets));
    const auto& sps = sets.sps;
    const auto& pps = sets.pps;
    rvcCSpsWriter sw;
    sw.CopyFrom(*sps);
    sw.max_num_ref_frames = 6;
    rvcCPpsWriter pw;
    static_cast<rvcCPpsNal&>(pw) = *pps;
    // With a default of one, any slice using more references must send the override flag, which is
    // the path under test.
    pw.num_ref_idx_l0_default_active_minus1 = 0;
    pw.tailPresent = 1;  // x264's High PPS carries transform_8x8_mode_flag
    std::vector<uint8_t> out;
    int picture = 0, grown = 0, defaulted = 0;
    for (const auto& u : units) {
        const int type = u[0] & 31;
        std::vector<uint8_t> packed;
        if (type == 7) {
            packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { sw.Process(w); });
        } else if (type == 8) {
            packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* w) { pw.Process(w); });
        } else if (type == 1 || type == 5) {
            packed = dec_test::RewriteSliceHeader(
                u, sets.store, &sw, &pw, [&](const rvcCSliceHdrParser& parsed, rvcCSliceHdrWriter* h, uint8_t*) {
                    if (parsed.IsP()) {
                        const int active = parsed.num_ref_idx_l0_active_minus1 + 1;
                        EXPECT_LE(active, 3);
                        if (active > 3) return false;
                        // Each earlier picture adds a reference until the SPS limit of six. A
                        // slice with three active thus stays at three for picture 3, grows to four
                        // at picture 4 and to six from picture 6 on.
                        const int held = std::min(picture, 6);
                        const int now = active == 3 ? held : active;
                        // The flag stays 0 only when the count equals the PPS default of one; the
                        // minus1 field is set regardless, so header and default agree.
                        h->num_ref_idx_active_override_flag = now != 1 ? 1 : 0;
                        h->num_ref_idx_l0_active_minus1 = now - 1;
                        grown += now > 3;
                        defaulted += now == 1;
                    }
                    return true;
                });
            ASSERT_FALSE(packed.empty()) << "picture " << picture;
            ++picture;
        } else {
            packed = dec_test::Repack(u);
        }
        out.insert(out.end(), packed.begin(), packed.end());
    }
    if (const char* dump = std::getenv("VANTOR_DUMP_OVERRIDE")) test_support::write_file(dump, out);
    // Guards against a stream that never exercises the edit: enough slices must exceed three
    // references, and exactly one, with a single active reference, must rely on the default.
    EXPECT_GT(grown, 5);
    EXPECT_EQ(defaulted, 1);
    // Each rewritten P slice header says what it was given.
    for (const auto& u : rvcSplitAnnexB(out.data(), out.size())) {
        if ((u[0] & 31) != 1) continue;
        // The new slice headers can be read only against the new sets, so a separate store is
        // filled, SPS before the PPS parser that is built on it.
        rvcCParamSetStore rewritten;
        auto s2 = std::make_shared<rvcCSpsParser>();
        static_cast<rvcCSpsNal&>(*s2) = sw;
        rewritten.StoreSps(s2->seq_parameter_set_id, s2);
        auto p2 = std::make_shared<rvcCPpsParser>(0, &rewritten);
        static_cast<rvcCPpsNal&>(*p2) = pw;
        rewritten.StorePps(p2->pic_parameter_set_id, p2);
        rvcCBsReader r;
        r.Attach(u.data(), int32_t(u.size()));
        rvcCNalHdrParser nh;
        ASSERT_EQ(nh.Process(&r), 0);
        rvcCSliceHdrParser parsed(0, &rewritten);
        // The slice header syntax depends on the NAL type and reference idc, so the NAL header is
        // read first from the same reader and handed over.
        parsed.CopyHeader(nh);
        ASSERT_EQ(parsed.Process(&r), 0);
        EXPECT_LE(parsed.num_ref_idx_l0_active_minus1, 5);
    }
    const std::vector<std::string> expected = dec_test::FfmpegFrameMd5(out, &err);
    ASSERT_EQ(expected.size(), size_t(frames)) << err;
    // The extra list entries go unused by the copied slice data, so growing the lists must not
    // alter a single picture.
    EXPECT_EQ(expected, dec_test::FfmpegFrameMd5(original, &err)) << "the same pictures";
    // Runs the same stream with thread requests of 1 and 4; both must give identical frames and no
    // error code.
    for (uint32_t threads : {1u, 4u}) {
        rvcDecoderCoreSettings settings;
        settings.threadRequest = threads;
        const dec_test::CoreRun run = dec_test::RunCore(out, settings);
        for (size_t i = 0; i < run.codes.size(); ++i) EXPECT_EQ(run.codes[i], 0) << "call " << i;
        ASSERT_EQ(run.md5.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.md5[i], expected[i]) << "frame " << i;
    }
}

}  // namespace
