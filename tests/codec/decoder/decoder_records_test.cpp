// The decoder core's per-picture records: the statistics collector with its
// reference block and macroblock analysis records, and the transcoder hint
// holder. ffmpeg's macroblock debug output (QP and type of every macroblock)
// and its decoded frames are the oracles.
#include "tests/codec/decoder/decoder_stream_support.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/mb_record.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using Units = std::vector<std::vector<uint8_t>>;
using ns_util::rvcResult;

// Expands to an if without braces that ends in a stream expression: the use supplies the
// semicolon, and an else must not follow it.
#define SKIP_WITHOUT_TOOLS() \
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing"

// ------------------------------------------------------------------ holders on their own

TEST(DecCollector, DisabledKeepsNoBuffersAndEnabledZeroFillsThem) {
    // Starts at 1 so that the 0 expected below proves Create wrote the result.
    rvcResult r = 1;
    std::unique_ptr<rvcCDecCollector> c(rvcCDecCollector::Create(7, &r));
    ASSERT_TRUE(c);
    EXPECT_EQ(r, 0);
    // While disabled, a request for buffers succeeds and does nothing, so a caller need not ask
    // first whether the collector is on.
    EXPECT_EQ(c->AllocBuffers(99), 0);
    EXPECT_EQ(c->stats().refBlock, nullptr);
    EXPECT_EQ(c->stats().analysis, nullptr);
    c->SetEnabled(1);
    ASSERT_EQ(c->AllocBuffers(99), 0);
    ASSERT_NE(c->stats().refBlock, nullptr);
    ASSERT_NE(c->stats().analysis, nullptr);
    EXPECT_EQ(c->recordCount(), 99u);
    // The analysis array must start on a 32-byte boundary, which a plain new or malloc does not
    // promise.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->stats().analysis) % 32, 0u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c->stats().analysis);
    bool zero = true;
    // Looks at the raw bytes, not at fields, so padding is covered too; the bytewise comparison of
    // serial and threaded records further down depends on equal padding.
    for (size_t i = 0; i < 99 * sizeof(rvcMbAnalysisRecord); ++i) zero = zero && bytes[i] == 0;
    EXPECT_TRUE(zero);
    // Set to a nonzero value first, so the check after disabling shows that the plain counters are
    // cleared along with the arrays.
    c->stats().byteTotal = 5;
    c->SetEnabled(0);  // frees and clears
    EXPECT_EQ(c->stats().analysis, nullptr);
    EXPECT_EQ(c->stats().byteTotal, 0);
}

// The side given to Create decides which record exists: the decoder side has picture information
// and no mapper, the encoder side the reverse. SetMbCount then sizes the arrays of that record.
TEST(TrcVidHelper, SidesAllocateTheirRecordAndGrowOnlyWhenNeeded) {
    rvcResult r = 1;
    std::unique_ptr<rvcCTrcVidHelper> dec(rvcCTrcVidHelper::Create(1, rvcCTrcVidHelper::kDecoderSide, &r));
    ASSERT_TRUE(dec);
    EXPECT_EQ(r, 0);
    ASSERT_NE(dec->picInfo(), nullptr);
    EXPECT_EQ(dec->mapper(), nullptr);
    EXPECT_EQ(dec->exportOn(), 0u);
    ASSERT_EQ(dec->SetMbCount(120), 0);
    const rvcTrcHintEntry* first = dec->picInfo()->entries;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(dec->picInfo()->marking, nullptr);
    EXPECT_EQ(dec->picInfo()->capacity, 120u);
    // Going from 120 to 40 lowers entryCount and leaves the arrays in place, while 8160 exceeds
    // the capacity and makes them grow. Pointers to the entries must therefore be fetched again
    // after a larger count.
    ASSERT_EQ(dec->SetMbCount(40), 0);
    EXPECT_EQ(dec->picInfo()->entries, first) << "a smaller count keeps the arrays";
    EXPECT_EQ(dec->picInfo()->entryCount, 40u);
    ASSERT_EQ(dec->SetMbCount(8160), 0);
    EXPECT_EQ(dec->picInfo()->capacity, 8160u);

    std::unique_ptr<rvcCTrcVidHelper> enc(rvcCTrcVidHelper::Create(1, rvcCTrcVidHelper::kEncoderSide, &r));
    ASSERT_TRUE(enc);
    ASSERT_NE(enc->mapper(), nullptr);
    EXPECT_EQ(enc->picInfo(), nullptr);
    ASSERT_EQ(enc->SetMbCount(3600), 0);
    EXPECT_NE(enc->mapper()->ownHints, nullptr);
    EXPECT_NE(enc->mapper()->motion, nullptr);
    EXPECT_EQ(enc->mapper()->mbCount, 3600u);
}

TEST(TrcVidHelper, ClampedIndexFunctionsFollowTheRotation) {
    // A 4 x 3 source grid; (x, y) in the rotated grid.
    struct Row {
        uint32_t rotation;
        int32_t x, y;
        uint32_t index;
    };
    // The index is source row * 4 + source column. For rotation 1 at (2, 3) the column is 3 and
    // the row 3 - 1 - 2 = 0, giving 3. For rotation 3 at (9, 9) the point is first clamped to (2,
    // 3), then column 4 - 1 - 3 = 0 and row 2 give 8.
    const Row rows[] = {
        {0, 0, 0, 0},  {0, 3, 2, 11}, {0, -5, 9, 8},   // clamped to column 0, row 2
        {1, 0, 0, 8},  {1, 2, 3, 3},  {1, 0, 9, 11},   // rot90: column y, row h-1-x
        {2, 0, 0, 11}, {2, 3, 2, 0},  {2, 7, -1, 8},   // rot180
        {3, 0, 0, 3},  {3, 2, 3, 8},  {3, 9, 9, 8},    // rot270: column w-1-y, row x
        {7, 1, 1, 5},                                  // unknown codes map like rot0
    };
    // Width and height passed here are those of the source grid, 4 and 3, also for the quarter
    // turns where the rotated grid is 3 wide and 4 high.
    for (const Row& row : rows)
        EXPECT_EQ(rvcClampedIndexFor(row.rotation)(row.x, row.y, 4, 3), row.index)
            << "rotation " << row.rotation << " at " << row.x << "," << row.y;
}

// ------------------------------------------------------------------ streams

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<Units> aus;
    std::vector<std::string> md5;
};

Stream Make(const std::string& lavfi, int frames, std::vector<std::string> args) {
    Stream s;
    std::string err;
    // Put in front of the caller's options, because x264 lets a later option override an earlier
    // one; a test that passes its own --weightp replaces the 0 set here.
    args.insert(args.begin(), {"--no-cabac", "--weightp", "0"});
    s.bytes = dec_test::MakeStream(lavfi, frames, args, &err);
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
    // function goes on and returns what it has.
    EXPECT_FALSE(s.bytes.empty()) << err;
    s.aus = rvcGroupAccessUnits(rvcSplitAnnexB(s.bytes.data(), s.bytes.size()));
    s.md5 = dec_test::FfmpegFrameMd5(s.bytes, &err);
    EXPECT_EQ(s.md5.size(), size_t(frames)) << err;
    return s;
}

// ffmpeg's view of one macroblock: QP, type letter and partition letter.
struct FfMb {
    int qp;
    char type, part;
};

// The macroblock tables ffmpeg's h264 decoder prints with "-debug qp+mb_type",
// one vector per frame in decoding order.
std::vector<std::vector<FfMb>> FfmpegMbTables(const std::vector<uint8_t>& stream, int widthMbs) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.264";
    test_support::write_file(in, stream);
    test_support::run_options opt;
    opt.capture_err = true;
    // A single thread keeps the log lines of different frames from mixing, which the parser could
    // not sort out.
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "debug", "-threads",
                                              "1", "-debug", "qp+mb_type", "-i", in, "-f", "null", "-"},
                                             opt);
    std::vector<std::vector<FfMb>> frames;
    std::istringstream lines(r.err);
    bool inFrame = false;
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests for a prefix. The rest of the bracket differs between log
        // lines, so the text is taken from behind "] ".
        if (line.rfind("[h264 @", 0) != 0) continue;
        const size_t body = line.find("] ");
        if (body == std::string::npos) continue;
        const std::string text = line.substr(body + 2);
        if (text.rfind("New frame, type:", 0) == 0) {
            frames.emplace_back();
            inFrame = true;
            continue;
        }
        // A table row: widthMbs cells of five characters ("%2d", type, partition, interlace).
        if (!inFrame || text.size() < size_t(5 * widthMbs) || !std::isdigit(static_cast<unsigned char>(text[1]))) {
            // Lines that are not rows are skipped, and the table stays open across them until a
            // line beginning with nal_unit_type closes it.
            inFrame = inFrame && text.rfind("nal_unit_type", 0) != 0;
            continue;
        }
        for (int x = 0; x < widthMbs; ++x) {
            const std::string cell = text.substr(size_t(5 * x), 5);
            frames.back().push_back({std::stoi(cell.substr(0, 2)), cell[2], cell[3]});
        }
    }
    return frames;
}

// ffmpeg's letters for a kind code.
std::pair<char, char> Letters(uint8_t kind) {
    switch (kind) {
        case mbkind::kP16x16: return {'>', ' '};
        case mbkind::kP16x8: return {'>', '-'};
        case mbkind::kP8x16: return {'>', '|'};
        case mbkind::kP8x8:
        case mbkind::kP8x8Ref0: return {'>', '+'};
        case mbkind::kPSkip: return {'S', ' '};
        case mbkind::kI4x4:
        case mbkind::kI8x8: return {'i', ' '};
        case mbkind::kI16x16: return {'I', ' '};
        case mbkind::kIPcm: return {'P', ' '};
        default: return {'?', '?'};
    }
}

// A core with the collector and the hint export on.
class Core {
public:
    // Both switches are set before the first picture, because record buffers appear at the start
    // of a sequence and switching on later would leave the first sequence without them.
    explicit Core(uint32_t threads = 1, uint32_t wavefront = 0) : core_(rvcCreateDecoderCore(0, 0)) {
        settings.threadRequest = threads;
        settings.wavefront = wavefront;
        core_->SetOutputInfo(&settings);
        int32_t on = 1;
        EXPECT_EQ(core_->Control(decctl::collector_enable, &on, nullptr), 0);
        EXPECT_EQ(core_->Control(decctl::hint_export, &on, nullptr), 0);
        // Gives the thread logic a fixed number of cores instead of the machine's own. The cast
        // relies on the factory returning an rvcCDecoderCore.
        static_cast<rvcCDecoderCore*>(core_.get())->threads().SetCoresForTest(8);
    }
    // Decodes one access unit. The hash and the descriptor are written just when decoding
    // succeeded and a picture came out, so a caller's empty hash stays empty and fails its
    // comparison. The descriptor copies plane pointers, not samples, so read them before Release.
    rvcResult Feed(const Units& units, std::string* md5 = nullptr, ns_util::rvcVppPicDesc* out = nullptr) {
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        const rvcResult r = core_->Decode(set.descs(), set.count(), &frame);
        if (!ns_util::rvcFailed(r) && frame.plane[0]) {
            if (md5) *md5 = dec_test::PictureMd5(frame);
            if (out) *out = frame;
        }
        return r;
    }
    void Release() { core_->ReleasePicture(); }
    // Returns the core's live record and no snapshot: later pictures change what the pointer
    // shows, so a test that compares pictures must copy the bytes.
    rvcDecPictureStats* Stats() {
        rvcDecPictureStats* s = nullptr;
        EXPECT_EQ(core_->Control(decctl::picture_stats, nullptr, &s), 0);
        return s;
    }
    rvcTrcPicInfo* Hints() {
        rvcTrcPicInfo* p = nullptr;
        EXPECT_EQ(core_->Control(decctl::transcode_info, nullptr, &p), 0);
        return p;
    }
    rvcIDecoderCore* operator->() { return core_.get(); }
    // The core holds the address of this member and reports through it, for example
    // wavefrontActive. It is declared before core_ so that it is destroyed after it, and a Core
    // object must not be moved.
    rvcDecoderCoreSettings settings;

private:
    std::unique_ptr<rvcIDecoderCore> core_;
};

TEST(DecoderRecords, AnalysisKindsAndQpsEqualFfmpegsMacroblockTables) {
    SKIP_WITHOUT_TOOLS();
    // Every macroblock kind x264 writes with CAVLC: I_PCM at QP 0 is out of
    // reach, the others come from partitions all, 8x8 transforms and varying QPs.
    const Stream s = Make("testsrc2=size=176x144:rate=25", 8,
                          {"--ref", "3", "--partitions", "all", "--8x8dct", "--crf", "22", "--slices", "3"});
    // 176 / 16 = 11 macroblocks across and 144 / 16 = 9 down, 99 in all.
    const int widthMbs = 11, sizeMbs = 11 * 9;
    auto tables = FfmpegMbTables(s.bytes, widthMbs);
    ASSERT_GE(tables.size(), s.aus.size());
    // Keeps the last tables, one for each access unit: with 10 tables and 8 units the first two
    // go. The check above makes sure the subtraction cannot run past the beginning.
    tables.erase(tables.begin(), tables.end() - std::ptrdiff_t(s.aus.size()));  // the probe's frames
    Core core;
    std::vector<int> kindsSeen(16, 0);
    for (size_t f = 0; f < s.aus.size(); ++f) {
        std::string md5;
        ASSERT_EQ(core.Feed(s.aus[f], &md5), 0) << f;
        EXPECT_EQ(md5, s.md5[f]) << f;
        const rvcDecPictureStats* st = core.Stats();
        ASSERT_NE(st, nullptr);
        ASSERT_NE(st->analysis, nullptr);
        ASSERT_EQ(tables[f].size(), size_t(sizeMbs));
        for (int a = 0; a < sizeMbs; ++a) {
            const rvcMbAnalysisRecord& rec = st->analysis[a];
            // Records lie in raster order whatever slice wrote them: index 25 is column 3 of row 2
            // at 11 macroblocks a row.
            EXPECT_EQ(rec.mbAddr, uint32_t(a));
            EXPECT_EQ(rec.mbX, uint32_t(a % widthMbs));
            EXPECT_EQ(rec.mbY, uint32_t(a / widthMbs));
            EXPECT_EQ(rec.qp, tables[f][size_t(a)].qp) << "frame " << f << " mb " << a;
            const auto letters = Letters(rec.kind);
            EXPECT_EQ(letters.first, tables[f][size_t(a)].type) << "frame " << f << " mb " << a;
            EXPECT_EQ(letters.second, tables[f][size_t(a)].part) << "frame " << f << " mb " << a;
            ++kindsSeen[rec.kind];
            if (rvcIsIntraKind(rec.kind)) {
                // Intra macroblocks carry -1 as reference in all four quadrants, which keeps them
                // apart from reference 0.
                for (int q = 0; q < 4; ++q) EXPECT_EQ(rec.refIdx[q], -1);
            }
            if (rec.kind == mbkind::kPSkip) {
                // A skipped macroblock has one vector, repeated in all sixteen 4x4 blocks, and it
                // predicts from reference 0 by definition.
                for (int k = 1; k < 16; ++k) EXPECT_EQ(std::memcmp(rec.mvs[k], rec.mvs[0], 4), 0);
                EXPECT_EQ(rec.refIdx[0], 0);
            }
        }
    }
    // Without this the comparisons above could pass on a stream that never uses some kind, for
    // instance after a change in the encoder's choices.
    for (uint8_t k : {mbkind::kP16x16, mbkind::kP16x8, mbkind::kP8x16, mbkind::kP8x8, mbkind::kPSkip, mbkind::kI4x4,
                      mbkind::kI16x16, mbkind::kI8x8})
        EXPECT_GT(kindsSeen[k], 0) << "kind " << int(k) << " never met";
}

TEST(DecoderRecords, StatisticsReferenceBlockAndBitCounts) {
    SKIP_WITHOUT_TOOLS();
    const Stream s = Make("testsrc2=size=96x64:rate=25", 7, {"--ref", "3", "--keyint", "5", "--slices", "2"});
    Core core;
    const int sizeMbs = 6 * 4;
    for (size_t f = 0; f < s.aus.size(); ++f) {
        ASSERT_EQ(core.Feed(s.aus[f]), 0) << f;
        const rvcDecPictureStats* st = core.Stats();
        // frame_num counts the pictures since the IDR (every picture is a reference).
        const int sinceIdr = int(f % 5);
        EXPECT_EQ(st->frameNum, sinceIdr) << f;
        EXPECT_EQ(st->sliceKind, sinceIdr == 0 ? 2 : 0) << f;
        EXPECT_EQ(st->mbCount, uint32_t(sizeMbs));
        ASSERT_NE(st->refBlock, nullptr);
        EXPECT_EQ(st->refBlock->isReference, 1);
        // List 0 of a P picture: the previous frame_nums, most recent first.
        const int expected = std::min(sinceIdr, 3);
        EXPECT_EQ(st->refBlock->refCount, sinceIdr == 0 ? 0 : expected) << f;
        for (int i = 0; i < expected && sinceIdr > 0; ++i)
            EXPECT_EQ(st->refBlock->frameNums[i], sinceIdr - 1 - i) << f << " entry " << i;
        // Byte total: the slice units' lengths; bits: each slice's macroblocks
        // together read everything between the header and the stop bit.
        int32_t bytes = 0;
        // The low five bits of the first byte are the NAL unit type: 1 is a slice of a non-IDR
        // picture, 5 of an IDR picture. Parameter sets and SEI units in the same access unit do
        // not count towards the total.
        for (const auto& u : s.aus[f])
            if ((u[0] & 31) == 1 || (u[0] & 31) == 5) bytes += int32_t(u.size());
        EXPECT_EQ(st->byteTotal, bytes) << f;
        uint64_t sliceBits[2] = {};
        for (int a = 0; a < sizeMbs; ++a) {
            // A skipped macroblock inside a run reads nothing; the run's first one reads the run.
            if (st->analysis[a].kind != mbkind::kPSkip) {
                EXPECT_GT(st->analysis[a].bitsUsed, 0u);
            }
            // Slice ids need not start at 0 here: id 1 goes to the second picture half's
            // counterpart in slot 0, the rest to slot 1, in the order the slice units are walked
            // below.
            sliceBits[st->analysis[a].sliceId == 1 ? 0 : 1] += st->analysis[a].bitsUsed;
        }
        int slice = 0;
        for (const auto& u : s.aus[f]) {
            if ((u[0] & 31) != 1 && (u[0] & 31) != 5) continue;
            // Counts the stop bit and the zero bits under it: a last byte of 0x50 has four zeros
            // below its lowest set bit, so 5 bits. The last byte of a NAL unit is never 0, which
            // __builtin_ctz needs.
            const size_t trailing = size_t(__builtin_ctz(u.back())) + 1;
            // Strictly less, because the slice header's bits belong to no macroblock. The lower
            // bound of half the unit is loose on purpose of the header and catches counts that
            // miss whole macroblocks.
            EXPECT_LT(sliceBits[slice], 8 * u.size() - trailing) << f;
            EXPECT_GT(sliceBits[slice], 8 * u.size() / 2) << f << " slice " << slice;
            ++slice;
        }
    }
}

TEST(DecoderRecords, InterPredictionsWithoutResidualAreTheDecodedSamples) {
    SKIP_WITHOUT_TOOLS();
    // Without deblocking a macroblock without residual is its prediction.
    const Stream s = Make("testsrc2=size=160x96:rate=25", 6,
                          {"--no-deblock", "--ref", "2", "--partitions", "all", "--subme", "7"});
    Core core;
    int checked = 0;
    for (size_t f = 0; f < s.aus.size(); ++f) {
        std::string md5;
        ns_util::rvcVppPicDesc out;
        ASSERT_EQ(core.Feed(s.aus[f], &md5, &out), 0);
        // Checked first, so that a mismatch below points at the recorded prediction and not at a
        // wrongly decoded picture.
        ASSERT_EQ(md5, s.md5[f]) << "the output is ffmpeg's";
        const rvcDecPictureStats* st = core.Stats();
        for (int a = 0; a < 10 * 6; ++a) {
            const rvcMbAnalysisRecord& rec = st->analysis[a];
            // Intra macroblocks and those with coded luma or chroma are left out, since their
            // samples are not the plain inter prediction.
            if (rvcIsIntraKind(rec.kind) || rec.cbpLuma || rec.cbpChroma) continue;
            const int x = 16 * int(rec.mbX), y = 16 * int(rec.mbY);
            for (int r = 0; r < 16; ++r)
                ASSERT_EQ(std::memcmp(rec.lumaPred + 16 * r, out.plane[0] + (y + r) * out.stride[0] + x, 16), 0)
                    << "frame " << f << " mb " << a << " row " << r;
            // Chroma is 4:2:0: blocks of 8x8 at half the luma position, so a macroblock at luma
            // (32, 16) is read at chroma (16, 8).
            for (int r = 0; r < 8; ++r) {
                ASSERT_EQ(std::memcmp(rec.cbPred + 8 * r, out.plane[1] + (y / 2 + r) * out.stride[1] + x / 2, 8), 0);
                ASSERT_EQ(std::memcmp(rec.crPred + 8 * r, out.plane[2] + (y / 2 + r) * out.stride[2] + x / 2, 8), 0);
            }
            ++checked;
        }
        // Released after the comparison, because the descriptor's planes point at the decoder's
        // picture.
        core.Release();
    }
    // Five P pictures of 60 macroblocks give at most 300 candidates; the bound keeps the test from
    // passing with almost nothing compared.
    EXPECT_GT(checked, 100);
}

TEST(DecoderRecords, HintEntriesFollowTheAnalysisAndTheMarking) {
    SKIP_WITHOUT_TOOLS();
    const Stream s = Make("testsrc2=size=96x64:rate=25", 6,
                          {"--qp", "30", "--aq-mode", "0", "--ipratio", "1", "--pbratio", "1", "--ref", "2"});
    Core core;
    const int sizeMbs = 24;
    for (size_t f = 0; f < s.aus.size(); ++f) {
        ASSERT_EQ(core.Feed(s.aus[f]), 0);
        const rvcTrcPicInfo* info = core.Hints();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->widthMbs, 6);
        EXPECT_EQ(info->heightMbs, 4);
        EXPECT_EQ(info->cropWidth, 96);
        EXPECT_EQ(info->cropHeight, 64);
        EXPECT_EQ(info->kind, f == 0 ? 2 : 0);
        EXPECT_EQ(info->sliceCount, 1);
        EXPECT_EQ(info->sliceQp, 30);
        EXPECT_EQ(info->pictureId, uint16_t(f)) << "pictures are numbered while the export is on";
        ASSERT_NE(info->marking, nullptr);
        EXPECT_EQ(info->marking->isReference, 1);
        // The marking is the state after the current picture was stored, so picture 0 already
        // counts itself; with two references allowed the count stays at 2 from picture 1 on.
        EXPECT_EQ(info->marking->shortCount, std::min<int>(int(f) + 1, 2)) << f;
        EXPECT_EQ(info->marking->longCount, 0);
        if (f > 0) {
            // The first reference is the picture just before, named by the id that the export gave
            // it.
            EXPECT_EQ(info->marking->firstRefId, uint16_t(f - 1));
        }
        const rvcMbAnalysisRecord* rec = core.Stats()->analysis;
        for (int a = 0; a < sizeMbs; ++a) {
            const rvcTrcHintEntry& h = info->entries[a];
            EXPECT_EQ(h.kind, rec[a].kind);
            EXPECT_EQ(h.qp, 30);
            EXPECT_EQ(std::memcmp(h.mvs, rec[a].mvs, sizeof(h.mvs)), 0);
            EXPECT_EQ(std::memcmp(h.intraModes, rec[a].intraModes, 16), 0);
            // The two records differ here: an intra macroblock has reference -1 in the analysis
            // but 0 in the hints, so the kind must be read before the reference.
            for (int q = 0; q < 4; ++q) EXPECT_EQ(h.refIdx[q], rvcIsIntraKind(h.kind) ? 0 : rec[a].refIdx[q]);
        }
        core.Release();
    }
}

// Per picture, whether ffmpeg's trace_headers shows any luma_weight_l0_flag
// set in one of its slices (a slice with first_mb_in_slice 0 starts a picture).
std::vector<int> TracedWeightedPictures(const std::vector<uint8_t>& stream) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.264";
    test_support::write_file(in, stream);
    test_support::run_options opt;
    // ffmpeg writes its trace to the error stream; merging it into the output lets the parser read
    // r.out.
    opt.err_to_out = true;
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "trace", "-i", in, "-c:v",
                                              "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                                             opt);
    std::vector<int> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[trace_headers @") == std::string::npos) continue;
        // The value is behind the last " = " of the line, and the 3 added below skips those three
        // characters.
        const size_t eq = line.rfind(" = ");
        if (eq == std::string::npos) continue;
        const long value = std::strtol(line.c_str() + eq + 3, nullptr, 10);
        // A slice starting at macroblock 0 opens a new entry; later slices of the picture have a
        // larger value and add to the same entry.
        if (line.find(" first_mb_in_slice ") != std::string::npos && value == 0) out.push_back(0);
        // A set flag turns the entry to 1 and a later 0 does not take it back, which gives the OR
        // over slices and references. Flags before the first picture are ignored.
        if (line.find(" luma_weight_l0_flag[") != std::string::npos && !out.empty() && value != 0) out.back() = 1;
    }
    return out;
}

// The picture information's weighting word is the OR of the luma weight flags
// of the picture's slices over their active references, as trace_headers
// reads them: fades coded by x264 with and without weighted prediction, with
// several references (--weightp 2 lists reference 0 twice, once weighted),
// three slices, and I pictures right after weighted ones (the word is 0
// there, not the last P picture's).
TEST(DecoderRecords, WeightingWordFollowsTheSlicesLumaWeightFlags) {
    SKIP_WITHOUT_TOOLS();
    struct Case {
        const char* name;
        const char* lavfi;
        std::vector<std::string> args;
        bool weighted;  // some pictures are weighted
    };
    const Case cases[] = {
        {"fade out, no weights", "testsrc2=size=96x64:rate=25,fade=t=out:s=1:n=10", {"--ref", "2"}, false},
        {"fade out, --weightp 2, 3 references, 3 slices", "testsrc2=size=176x144:rate=25,fade=t=out:s=1:n=10",
         {"--weightp", "2", "--ref", "3", "--slices", "3", "--keyint", "5", "--no-scenecut"}, true},
        {"fade in, --weightp 1", "testsrc2=size=96x64:rate=25,fade=t=in:s=0:n=10",
         {"--weightp", "1", "--ref", "3", "--keyint", "5", "--no-scenecut"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stream s = Make(c.lavfi, 12, c.args);
        const std::vector<int> want = TracedWeightedPictures(s.bytes);
        ASSERT_EQ(want.size(), s.aus.size());
        if (c.weighted) {
            // Both values occur, and an I picture follows a weighted picture.
            EXPECT_GE(std::count(want.begin(), want.end(), 1), 4);
            EXPECT_EQ(want[5], 0);
            EXPECT_EQ(want[4], 1);
        } else {
            EXPECT_EQ(std::count(want.begin(), want.end(), 1), 0);
        }
        // The weighted cases ask for four threads, so in the three-slice case the flags have to be
        // gathered from slices that can be decoded in parallel.
        Core core(c.weighted ? 4 : 1);
        for (size_t f = 0; f < s.aus.size(); ++f) {
            std::string md5;
            ASSERT_EQ(core.Feed(s.aus[f], &md5), 0) << f;
            EXPECT_EQ(md5, s.md5[f]) << f;
            const rvcTrcPicInfo* info = core.Hints();
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->weightedPred, want[f]) << "picture " << f;
            core.Release();
        }
    }
}

TEST(DecoderRecords, ThreadedAndWavefrontDecodesFillTheSameRecords) {
    SKIP_WITHOUT_TOOLS();
    // A single slice of 41 x 23 macroblocks serves the wavefront decode; the second stream, 11 x 9
    // in four slices, serves the slice threads.
    const Stream one = Make("testsrc2=size=656x368:rate=25", 3, {"--ref", "2", "--partitions", "all"});
    const Stream four = Make("testsrc2=size=176x144:rate=25", 3, {"--ref", "2", "--slices", "4"});
    for (const Stream* s : {&one, &four}) {
        Core serial;
        std::vector<std::vector<uint8_t>> want;
        for (const Units& au : s->aus) {
            ASSERT_EQ(serial.Feed(au), 0);
            const auto* p = reinterpret_cast<const uint8_t*>(serial.Stats()->analysis);
            const size_t n = size_t(s == &one ? 41 * 23 : 11 * 9) * sizeof(rvcMbAnalysisRecord);
            // Copied, because the next Feed writes over the same records.
            want.emplace_back(p, p + n);
            serial.Release();
        }
        Core threaded(4, s == &one ? 1 : 0);
        for (size_t f = 0; f < s->aus.size(); ++f) {
            std::string md5;
            ASSERT_EQ(threaded.Feed(s->aus[f], &md5), 0);
            EXPECT_EQ(md5, s->md5[f]);
            if (s == &one) {
                // Proves that wavefront decoding really ran; a fall back to serial decoding would
                // give equal records and tell nothing.
                EXPECT_EQ(threaded.settings.wavefrontActive, 1);
            }
            const auto* p = reinterpret_cast<const uint8_t*>(threaded.Stats()->analysis);
            // Compares whole records bytewise, so the vectors, predictions, bit counts and padding
            // must all agree however the rows or slices were spread over threads.
            EXPECT_EQ(std::memcmp(p, want[f].data(), want[f].size()), 0) << "frame " << f;
            threaded.Release();
        }
    }
}

TEST(DecoderRecords, ControlsSwitchTheHoldersAndRefuseBadValues) {
    std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0, 0));
    int32_t two = 2, one = 1;
    // The switch takes 0 or 1. A value of 2 is refused by a code of its own, different from the
    // one for a missing pointer below.
    EXPECT_EQ(rvcLowHalf(core->Control(decctl::hint_export, &two, nullptr)), 0xFF9Au);
    EXPECT_EQ(core->Control(decctl::hint_export, &one, nullptr), 0) << "no sequence needed";
    EXPECT_EQ(core->Control(decctl::hint_export, nullptr, nullptr), static_cast<rvcResult>(0xFFFFFFC0));
    EXPECT_EQ(core->Control(decctl::picture_stats, nullptr, nullptr), static_cast<rvcResult>(0xFFFFFFC0));
    // Starts as a non-null marker that is never dereferenced, so the null expected below proves
    // that the control wrote it.
    rvcTrcPicInfo* info = reinterpret_cast<rvcTrcPicInfo*>(uintptr_t(1));
    EXPECT_EQ(core->Control(decctl::transcode_info, nullptr, &info), 0);
    EXPECT_EQ(info, nullptr) << "no record before a sequence";
    rvcDecPictureStats* st = nullptr;
    EXPECT_EQ(core->Control(decctl::picture_stats, nullptr, &st), 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->analysis, nullptr) << "the collector starts disabled";
}

TEST(DecoderRecords, EnablingMidSequenceWaitsForTheNextSequence) {
    SKIP_WITHOUT_TOOLS();
    const Stream a = Make("testsrc2=size=64x48:rate=25", 2, {});
    const Stream b = Make("testsrc2=size=96x64:rate=25", 2, {});
    std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0, 0));
    rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    // Releases each picture at once, since this test reads the statistics and no samples.
    auto feed = [&](const Units& u) {
        rvcCNalDescSet set(u);
        ns_util::rvcVppPicDesc frame;
        const rvcResult r = core->Decode(set.descs(), set.count(), &frame);
        core->ReleasePicture();
        return r;
    };
    ASSERT_EQ(feed(a.aus[0]), 0);
    int32_t on = 1;
    // Switched on between two pictures of one sequence: the next picture updates the counters, but
    // the macroblock records are still missing.
    ASSERT_EQ(core->Control(decctl::collector_enable, &on, nullptr), 0);
    ASSERT_EQ(feed(a.aus[1]), 0);
    rvcDecPictureStats* st = nullptr;
    ASSERT_EQ(core->Control(decctl::picture_stats, nullptr, &st), 0);
    EXPECT_EQ(st->analysis, nullptr);
    EXPECT_EQ(st->frameNum, 1) << "the statistics themselves are kept at once";
    ASSERT_EQ(feed(b.aus[0]), 0);
    // The pointer fetched before is used again without asking the core. The second stream's new
    // size starts a new sequence, and the same record now has its arrays.
    ASSERT_NE(st->analysis, nullptr);
    EXPECT_EQ(st->mbCount, 24u);
    // The last of the 6 * 4 = 24 macroblocks, so the records were sized and filled for the new
    // picture size.
    EXPECT_EQ(st->analysis[23].mbAddr, 23u);
}

}  // namespace
