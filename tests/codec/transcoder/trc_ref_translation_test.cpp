// The output's references translated from the decoded stream's: an x264
// stream whose slice headers are rewritten to carry long-term references,
// marking operations, list modifications and non-reference pictures (with
// frame_num wrapping at 16) is transcoded picture by picture, with a key
// request in the middle. The output's list 0 starts with the output picture
// that shows the decoded list 0's first picture, its marking is the decoded
// marking translated to output pictures and indices, ffmpeg decodes every
// output picture to the transcoder's copy-out without a message, and
// frame_num and POC count up from each IDR picture.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/codec/decoder/stream_rewrite_support.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;

rvcMarkingOperation Op(int mmco, int a = 0, int b = 0) {
    rvcMarkingOperation m;
    m.memory_management_control_operation = mmco;
    if (mmco == 1) m.difference_of_pic_nums_minus1 = a;
    if (mmco == 2) m.long_term_pic_num = a;
    if (mmco == 3) {
        m.difference_of_pic_nums_minus1 = a;
        m.long_term_frame_idx = b;
    }
    if (mmco == 4) m.max_long_term_frame_idx_plus1 = a;
    if (mmco == 6) m.long_term_frame_idx = a;
    return m;
}

// What the rewriter puts into one picture's slice header.
struct InputPicture {
    bool reference = true;
    int longTermIdr = 0;
    std::vector<rvcListModification> modify;
    std::vector<rvcMarkingOperation> mark;
};

// An x264 stream of one reference per picture (no ref_idx in the slice
// data), rewritten: max_num_ref_frames 4, log2_max_frame_num 4 (frame_num
// counted again over the reference pictures), and each picture's header as
// the script says.
std::vector<uint8_t> RewrittenStream(const std::vector<InputPicture>& script, int w, int h, std::string* err) {
    const std::string lavfi = "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25";
    const std::vector<uint8_t> original = dec_test::MakeStream(
        lavfi, int(script.size()), {"--no-cabac", "--weightp", "0", "--ref", "1", "--keyint", "500"}, err);
    if (original.empty()) return {};
    const auto units = rvcSplitAnnexB(original.data(), original.size());
    dec_test::ParsedParameterSets sets;
    if (!dec_test::ParseParameterSets(units, &sets)) return {};
    rvcCSpsWriter sw;
    sw.CopyFrom(*sets.sps);
    sw.max_num_ref_frames = 4;
    sw.log2_max_frame_num_minus4 = 0;
    std::vector<uint8_t> out;
    size_t picture = 0;
    int frameNum = 0;
    for (const auto& u : units) {
        const int type = u[0] & 31;
        std::vector<uint8_t> packed;
        if (type == 7) {
            packed = dec_test::PackNal(u[0], [&](rvcCBsWriter* wr) { sw.Process(wr); });
        } else if ((type == 1 || type == 5) && picture < script.size()) {
            const InputPicture& s = script[picture];
            packed = dec_test::RewriteSliceHeader(
                u, sets.store, &sw, sets.pps.get(),
                [&](const rvcCSliceHdrParser& parsed, rvcCSliceHdrWriter* hw, uint8_t* nalHeader) {
                    if (parsed.first_mb_in_slice != 0 || parsed.num_ref_idx_l0_active_minus1 != 0) return false;
                    if (type == 5) frameNum = 0;
                    hw->frame_num = frameNum % 16;
                    const int refIdc = s.reference ? (u[0] >> 5) & 3 : 0;
                    if (s.reference && refIdc == 0) return false;
                    hw->SetHeader(refIdc, type);
                    hw->long_term_reference_flag = s.longTermIdr;
                    if (!s.modify.empty()) {
                        hw->ref_pic_list_modification_flag_l0 = 1;
                        size_t i = 0;
                        for (const auto& m : s.modify) hw->listModification[i++] = m;
                        hw->listModification[i] = rvcListModification{3, 0, 0};
                    }
                    if (!s.mark.empty()) {
                        hw->adaptive_ref_pic_marking_mode_flag = 1;
                        size_t i = 0;
                        for (const auto& m : s.mark) hw->markingOperation[i++] = m;
                        hw->markingOperation[i] = rvcMarkingOperation{};
                    }
                    *nalHeader = uint8_t((u[0] & 0x9F) | (refIdc << 5));
                    return true;
                });
            if (packed.empty()) return {};
            if (s.reference) ++frameNum;
            ++picture;
        } else {
            packed = dec_test::Repack(u);
        }
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return picture == script.size() ? out : std::vector<uint8_t>{};
}

// The slice headers of a trace_headers print, field by field (array
// subscripts dropped, values in order), with the NAL header's fields.
struct SliceFields {
    std::map<std::string, std::vector<long>> f;
    long one(const std::string& name) const {
        auto it = f.find(name);
        return it == f.end() || it->second.empty() ? -1 : it->second[0];
    }
    std::vector<long> all(const std::string& name) const {
        auto it = f.find(name);
        return it == f.end() ? std::vector<long>{} : it->second;
    }
};

std::vector<SliceFields> Slices(const std::string& trace) {
    const std::regex line("\\] \\d+\\s+([a-z_0-9]+)(\\[\\d+\\])*\\s+[01]+ = (-?\\d+)");
    std::vector<SliceFields> out;
    std::istringstream in(trace);
    std::string l;
    std::smatch m;
    long refIdc = -1, unitType = -1;
    bool inSlice = false;
    while (std::getline(in, l)) {
        if (!std::regex_search(l, m, line)) continue;
        const std::string name = m[1];
        const long value = std::stol(m[3]);
        if (name == "nal_ref_idc") {
            refIdc = value;
            inSlice = false;
        } else if (name == "nal_unit_type") {
            unitType = value;
        } else if (name == "first_mb_in_slice" && (unitType == 1 || unitType == 5)) {
            out.emplace_back();
            out.back().f["nal_ref_idc"] = {refIdc};
            out.back().f["nal_unit_type"] = {unitType};
            inSlice = true;
        }
        if (inSlice) out.back().f[name].push_back(value);
    }
    return out;
}

TEST(TranscoderRefTranslation, DecodedMarkingAndListsBecomeTheOutputs) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const int w = 64, h = 48, n = 40, keyAt = 14;
    // Decoded pictures k, frame_num in brackets; "LTi" is a long-term index
    // of the decoded stream.
    std::vector<InputPicture> script(n);
    script[0].longTermIdr = 1;                                // [0] IDR as LT0
    script[1].mark = {Op(4, 3), Op(6, 1)};                   // [1] itself LT1, range 0..2
    script[2].modify = {{2, 0, 1}};                          // [2] predicts from LT1
    script[3].reference = false;                             // [3] not a reference
    script[4].mark = {Op(3, 0, 2)};                          // [3] picture 2 becomes LT2
    script[5].modify = {{2, 0, 2}};                          // [4] predicts from LT2,
    script[5].mark = {Op(2, 0), Op(1, 0)};                   //     drops LT0 and picture 4
    script[6].reference = false;                             // [5]
    script[8].modify = {{0, 1, 0}};                          // [6] predicts from picture 5
    script[9].mark = {Op(1, 0)};                             // [7] operation 1 alone: drops picture 8
    script[12].mark = {Op(2, 1)};                            // [10] drops LT1
    script[13].modify = {{2, 0, 2}};                         // [11] LT2 again
    script[16].mark = {Op(1, 0), Op(6, 1)};                  // [14] after the key request: itself LT1
    script[20].mark = {Op(4, 1)};                            // [2] (wrapped) indices above 0 go
    script[22].reference = false;
    script[27].modify = {{0, 2, 0}};
    script[33].reference = false;
    std::string err;
    const std::vector<uint8_t> input = RewrittenStream(script, w, h, &err);
    ASSERT_FALSE(input.empty()) << err;
    const auto source = trc_test::FfmpegPictures(input, w, h, &err);
    ASSERT_EQ(source.size(), size_t(n)) << err;
    EXPECT_TRUE(err.empty()) << err;

    const auto units = rvcGroupAccessUnits(rvcSplitAnnexB(input.data(), input.size()));
    ASSERT_EQ(units.size(), size_t(n));
    trc_test::Harness t;
    ASSERT_EQ(t.SetSize(w + 32, h + 32, 4), 0);
    std::vector<int> followed;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(t.Decode(units[size_t(i)]), 0) << i;
        ASSERT_EQ(t.Request(i == keyAt), 0) << i;
        ASSERT_GT(t.last().length, 0u) << i;
        followed.push_back(t.core()->followedMbs());
    }
    const auto decoded = trc_test::FfmpegPictures(t.stream(), w + 32, h + 32, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(decoded.size(), size_t(n));
    // Our own decoder core follows the output's references the same way.
    const auto own = trc_test::OwnDecoderPictures(t.stream(), w + 32, h + 32, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(own.size(), size_t(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(decoded[size_t(i)].data == t.copies()[size_t(i)].data) << i;
        EXPECT_TRUE(own[size_t(i)].data == t.copies()[size_t(i)].data) << i;
        EXPECT_GE(trc_test::LumaPsnr(decoded[size_t(i)], 16, 16, w, h, source[size_t(i)], 0, 0), 38.0) << i;
    }

    // The output pictures, each its first slice; every slice of a picture
    // carries the same records.
    const std::vector<SliceFields> slices = Slices(trc_test::Trace(t.stream()));
    std::vector<SliceFields> pictures;
    for (const SliceFields& s : slices) {
        if (s.one("first_mb_in_slice") == 0) {
            pictures.push_back(s);
            continue;
        }
        ASSERT_FALSE(pictures.empty());
        for (const char* field : {"memory_management_control_operation", "modification_of_pic_nums_idc",
                                  "long_term_reference_flag", "frame_num", "pic_order_cnt_lsb"})
            EXPECT_EQ(s.all(field), pictures.back().all(field)) << field << " in picture " << pictures.size() - 1;
    }
    ASSERT_EQ(pictures.size(), size_t(n));
    // Every output picture is a reference; frame_num and POC count up from each IDR.
    int sinceIdr = 0;
    for (int i = 0; i < n; ++i) {
        const SliceFields& p = pictures[size_t(i)];
        if (p.one("nal_unit_type") == 5) sinceIdr = 0;
        EXPECT_EQ(p.one("nal_unit_type"), i == 0 || i == keyAt ? 5 : 1) << i;
        EXPECT_NE(p.one("nal_ref_idc"), 0) << i;
        EXPECT_EQ(p.one("frame_num"), sinceIdr) << i;
        EXPECT_EQ(p.one("pic_order_cnt_lsb"), sinceIdr) << i;
        ++sinceIdr;
    }
    using V = std::vector<long>;
    auto ops = [&](int i) { return pictures[size_t(i)].all("memory_management_control_operation"); };
    auto idcs = [&](int i) { return pictures[size_t(i)].all("modification_of_pic_nums_idc"); };
    auto field = [&](int i, const char* name) { return pictures[size_t(i)].all(name); };
    // The decoded IDR picture's long-term flag.
    EXPECT_EQ(pictures[0].one("long_term_reference_flag"), 1);
    // Output DPB of 4 frames: translated long-term indices 0..1, scratch index 2.
    EXPECT_EQ(ops(1), (V{4, 6, 0}));
    EXPECT_EQ(field(1, "max_long_term_frame_idx_plus1"), V{3});
    EXPECT_EQ(field(1, "long_term_frame_idx"), V{1});
    EXPECT_EQ(idcs(1), (V{2, 3}));  // from output LT0, the decoded IDR's picture
    EXPECT_EQ(field(1, "long_term_pic_num"), V{0});
    EXPECT_EQ(idcs(2), (V{2, 3}));  // decoded LT1 is output LT1
    EXPECT_EQ(field(2, "long_term_pic_num"), V{1});
    EXPECT_EQ(pictures[2].one("adaptive_ref_pic_marking_mode_flag"), 0);
    // A non-reference decoded picture: the scratch long-term picture.
    EXPECT_EQ(ops(3), (V{4, 6, 0}));
    EXPECT_EQ(field(3, "max_long_term_frame_idx_plus1"), V{3});
    EXPECT_EQ(field(3, "long_term_frame_idx"), V{2});
    EXPECT_EQ(idcs(3), (V{0, 3}));  // output picture 2 (frame_num 2 from 3)
    EXPECT_EQ(field(3, "abs_diff_pic_num_minus1"), V{0});
    // Operation 3 with decoded index 2 (above the translated range, both
    // translated indices held): the oldest output long-term picture's index.
    EXPECT_EQ(ops(4), (V{3, 0}));
    EXPECT_EQ(field(4, "difference_of_pic_nums_minus1"), V{1});
    EXPECT_EQ(field(4, "long_term_frame_idx"), V{0});
    EXPECT_EQ(idcs(4), (V{0, 3}));
    EXPECT_EQ(field(4, "abs_diff_pic_num_minus1"), V{1});
    // Decoded LT2 (picture 2) is output LT0; the decoded operations name
    // nothing the output holds: the sliding window.
    EXPECT_EQ(idcs(5), (V{2, 3}));
    EXPECT_EQ(field(5, "long_term_pic_num"), V{0});
    EXPECT_EQ(pictures[5].one("adaptive_ref_pic_marking_mode_flag"), 0);
    // Operation 1 alone: the sliding window.
    EXPECT_EQ(pictures[9].one("adaptive_ref_pic_marking_mode_flag"), 0);
    // After the key request the output stream has no long-term range: the
    // translated operation 6 opens it first.
    EXPECT_EQ(pictures[size_t(keyAt)].one("long_term_reference_flag"), 0);
    EXPECT_EQ(ops(16), (V{4, 6, 0}));
    EXPECT_EQ(field(16, "max_long_term_frame_idx_plus1"), V{3});
    EXPECT_EQ(field(16, "long_term_frame_idx"), V{1});
    // Decoded indices 0..0 take translated index 0 and the scratch index 1.
    // The operation drops nothing the output holds (its long-term picture
    // sits at index 1), so the full output DPB first loses its oldest
    // short-term picture (output frame_num 3, from 6): a decoder has no
    // sliding window after adaptive marking.
    EXPECT_EQ(ops(20), (V{4, 1, 0}));
    EXPECT_EQ(field(20, "max_long_term_frame_idx_plus1"), V{2});
    EXPECT_EQ(field(20, "difference_of_pic_nums_minus1"), V{2});
    EXPECT_EQ(ops(22), (V{4, 6, 0}));
    EXPECT_EQ(field(22, "max_long_term_frame_idx_plus1"), V{2});
    EXPECT_EQ(field(22, "long_term_frame_idx"), V{1});
    // Predicting from a long-term output picture that shows the decoded
    // reference, the decoded motion is followed.
    EXPECT_GT(followed[2], 0);
    EXPECT_GT(followed[5], 0);
}

}  // namespace
