// The decoder side's classes by mode byte (macroblock decoders and slice
// data), the parse-only counting rules of plain and screen-content slices,
// and the core's parsed-macroblock store of wavefront decoding.
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/decoder/mb_arrays_support.h"
#include "tests/codec/decoder/raw_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/dec_slice_data.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/mb_decoder_variants.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_avc;
using Units = std::vector<std::vector<uint8_t>>;

enum class MbClass { plain, screen, parse, parseScreen };

MbClass ClassOf(const rvcCMbDecoder* d) {
    if (dynamic_cast<const rvcCParseScMbDecoder*>(d)) return MbClass::parseScreen;
    if (dynamic_cast<const rvcCScMbDecoder*>(d)) return MbClass::screen;
    if (dynamic_cast<const rvcCParseMbDecoder*>(d)) return MbClass::parse;
    return MbClass::plain;
}

struct ModeRow {
    uint32_t mode;
    MbClass mb;
    bool parseOnly, screenContent;
    bool parseSliceData, screenParseSliceData;
};

// High nibble 2 parses only, low nibble 1 is screen content; every other
// nibble is an ordinary decoding mode.
const ModeRow kModes[] = {
    {0x00, MbClass::plain, false, false, false, false}, {0x10, MbClass::plain, false, false, false, false},
    {0x30, MbClass::plain, false, false, false, false}, {0x01, MbClass::screen, false, true, false, false},
    {0x11, MbClass::screen, false, true, false, false}, {0x20, MbClass::parse, true, false, true, false},
    {0x22, MbClass::parse, true, false, true, false},   {0x21, MbClass::parseScreen, true, true, true, true},
};

TEST(DecoderClasses, MacroblockDecodersFollowTheModeByte) {
    for (const ModeRow& row : kModes) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << row.mode);
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCMbDecoder> d(rvcCMbDecoder::Create(7, row.mode, 0, &r));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(ClassOf(d.get()), row.mb);
        EXPECT_EQ(d->parseOnly(), row.parseOnly);
        EXPECT_EQ(d->screenContent(), row.screenContent);
    }
}

TEST(DecoderClasses, SliceDataFollowsTheModeByteWithItsMacroblockDecoder) {
    for (const ModeRow& row : kModes) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << row.mode);
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCDecSliceData> s(rvcCDecSliceData::Create(7, row.mode, 0, nullptr, &r));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(dynamic_cast<rvcCParseDecSliceData*>(s.get()) != nullptr, row.parseSliceData);
        EXPECT_EQ(dynamic_cast<rvcCParseScDecSliceData*>(s.get()) != nullptr, row.screenParseSliceData);
        EXPECT_EQ(dynamic_cast<rvcCScDecSliceData*>(s.get()) != nullptr, row.mb == MbClass::screen);
        EXPECT_EQ(s->parseOnly(), row.parseOnly);
        ASSERT_NE(s->mbDecoder(), nullptr);
        EXPECT_EQ(ClassOf(s->mbDecoder()), row.mb);
    }
}

// A plain macroblock decoder refuses the screen-content macroblock types
// (mb_type 26 of I slices) with the mb_type kind; the screen-content one
// decodes the same slice.
TEST(DecoderClasses, OnlyScreenContentCoresTakeTextMacroblocks) {
    dec_test::RawSequence seq;
    seq.widthMbs = 1;
    seq.heightMbs = 1;
    dec_test::RawSlice i;
    i.body = [](rvcCBsWriter* w) { w->WriteUe(26); };
    const std::vector<uint8_t> sets = dec_test::RawParameterSets(seq), slice = dec_test::RawSliceUnit(seq, i);
    std::vector<uint8_t> au = sets;
    au.insert(au.end(), slice.begin(), slice.end());
    const Units units = rvcSplitAnnexB(au.data(), au.size());
    std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x00, 0));
    rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    rvcCNalDescSet set(units);
    ns_util::rvcVppPicDesc frame;
    EXPECT_EQ(rvcLowHalf(core->Decode(set.descs(), set.count(), &frame)), mbkind_fail::bad_mb_type);
}

// A macroblock failure reaches the core's caller with the failing class's
// code: the parse-only decoders have codes of their own (the screen-content
// one's differ where its streams' checks do), the full decoder the same kind.
struct FailRow {
    const char* name;
    bool pSlice;
    int numRefActive;
    std::function<void(rvcCBsWriter*)> body;  // the failing slice's data
    uint32_t parse, parseSc;                  // the parse-only classes' codes
};

void WritePcmBytes(rvcCBsWriter* w, int bytes) {
    w->WriteUe(25);
    while (!w->ByteAligned()) w->PutBits(1, 0);
    for (int k = 0; k < bytes; ++k) w->PutBits(8, 128);
}

const FailRow kFailRows[] = {
    // Intra16x16 plane prediction (mb_type 4) without neighbours.
    {"i16 plane in the first macroblock", false, 1, [](rvcCBsWriter* w) { w->WriteUe(4); }, 0xFFD1FF3A, 0xFFD1FF3A},
    // Intra16x16 DC, chroma plane prediction without neighbours.
    {"i16 chroma plane without neighbours", false, 1,
     [](rvcCBsWriter* w) {
         w->WriteUe(3);
         w->WriteUe(3);
     },
     0xFFBDFF3A, 0xFFBDFF3A},
    {"i16 chroma mode 4", false, 1,
     [](rvcCBsWriter* w) {
         w->WriteUe(3);
         w->WriteUe(4);
     },
     0xFEF1FF34, 0xFD21FF34},
    // 383 sample bytes and the stop byte: exactly 3072 bits after the alignment.
    {"i_pcm one byte short", false, 1, [](rvcCBsWriter* w) { WritePcmBytes(w, 383); }, 0xFED1FF3C, 0xFD01FF3C},
    // P_8x8 (after mb_skip_run 0) with sub_mb_type 4.
    {"sub_mb_type 4", true, 1,
     [](rvcCBsWriter* w) {
         w->WriteUe(0);
         w->WriteUe(3);
         w->WriteUe(4);
     },
     0xFE6AFF3B, 0xFC55FF3B},
    // P_L0_16x16 with ref_idx_l0 5 of three references.
    {"partition ref_idx out of range", true, 3,
     [](rvcCBsWriter* w) {
         w->WriteUe(0);
         w->WriteUe(0);
         w->WriteUe(5);
     },
     0xFE9AFF39, 0xFC85FF39},
    // P_8x8 with four 8x8 sub-macroblocks, then ref_idx_l0 5 of three.
    {"sub-macroblock ref_idx out of range", true, 3,
     [](rvcCBsWriter* w) {
         w->WriteUe(0);
         w->WriteUe(3);
         for (int q = 0; q < 4; ++q) w->WriteUe(0);
         w->WriteUe(5);
     },
     0xFE5FFF39, 0xFC4AFF39},
};

TEST(DecoderClasses, MacroblockFailuresCarryTheClassCodes) {
    dec_test::RawSequence seq;
    seq.widthMbs = 2;
    seq.heightMbs = 1;
    seq.maxRefFrames = 3;
    dec_test::RawSlice idr;
    idr.body = [](rvcCBsWriter* w) {
        dec_test::WriteFlatIntraMb(w);
        dec_test::WriteFlatIntraMb(w);
    };
    std::vector<uint8_t> first = dec_test::RawParameterSets(seq);
    const std::vector<uint8_t> idrUnit = dec_test::RawSliceUnit(seq, idr);
    first.insert(first.end(), idrUnit.begin(), idrUnit.end());
    // Two skipped P pictures after it: three references for the P rows.
    std::vector<std::vector<uint8_t>> skipped;
    for (int n = 1; n <= 2; ++n) {
        dec_test::RawSlice p;
        p.idr = false;
        p.pSlice = true;
        p.frameNum = n;
        p.body = [](rvcCBsWriter* w) { w->WriteUe(2); };
        skipped.push_back(dec_test::RawSliceUnit(seq, p));
    }
    for (const FailRow& row : kFailRows) {
        dec_test::RawSlice bad;
        bad.body = row.body;
        if (row.pSlice) {
            bad.idr = false;
            bad.pSlice = true;
            bad.frameNum = 3;
            bad.numRefActive = row.numRefActive;
        }
        std::vector<uint8_t> au = row.pSlice ? std::vector<uint8_t>{} : dec_test::RawParameterSets(seq);
        const std::vector<uint8_t> unit = dec_test::RawSliceUnit(seq, bad);
        au.insert(au.end(), unit.begin(), unit.end());
        for (const int32_t id : {0x00, 0x20, 0x21}) {
            SCOPED_TRACE(testing::Message() << row.name << ", codec 0x" << std::hex << id);
            std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(id, 0));
            ASSERT_NE(core, nullptr);
            rvcDecoderCoreSettings settings;
            core->SetOutputInfo(&settings);
            if (row.pSlice) {
                std::vector<const std::vector<uint8_t>*> earlier = {&first};
                for (const auto& unit : skipped) earlier.push_back(&unit);
                for (const std::vector<uint8_t>* au : earlier) {
                    const Units units = rvcSplitAnnexB(au->data(), au->size());
                    rvcCNalDescSet set(units);
                    ns_util::rvcVppPicDesc frame;
                    ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
                    core->ReleasePicture();
                }
            }
            const Units units = rvcSplitAnnexB(au.data(), au.size());
            rvcCNalDescSet set(units);
            ns_util::rvcVppPicDesc frame;
            const uint32_t code = static_cast<uint32_t>(core->Decode(set.descs(), set.count(), &frame));
            const uint32_t expected = id == 0x20 ? row.parse : row.parseSc;
            if (id == 0x00)
                EXPECT_EQ(code & 0xFFFF, row.parse & 0xFFFF);
            else
                EXPECT_EQ(code, expected) << std::hex << code;
        }
    }
}

// A macroblock whose slice number is already set in this picture (slices
// overlapping) is refused before a bit is read, with each class's code.
TEST(DecoderClasses, MacroblockDecodedTwiceFailsWithTheClassCode) {
    dec_test::TwoMbArrays two;
    rvcMbInfoArrays& arrays = two.arrays;
    uint32_t* const sliceIds = two.sliceIds;
    const uint8_t data[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
    const struct {
        uint32_t mode;
        uint32_t code;
    } cases[] = {{0x00, rvcDecFail(kFullMbFailSites.alreadyDecoded, mbkind_fail::already_decoded)},
                 {0x01, rvcDecFail(kFullMbFailSites.alreadyDecoded, mbkind_fail::already_decoded)},
                 {0x20, 0xFE3BFF67},
                 {0x21, 0xFC26FF67}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCMbDecoder> d(rvcCMbDecoder::Create(7, c.mode, 0, &r));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->SetPictureSize(&arrays, 2, 1), 0);
        rvcCSliceNalHeader header;
        header.slice_type = 7;
        rvcCBsReader reader;
        reader.Attach(data, int32_t(sizeof data));
        d->StartSlice(&header, &reader, 26);
        sliceIds[0] = 1;  // macroblock 0 belongs to a slice already
        d->SetMbBuffers(0);
        EXPECT_EQ(static_cast<uint32_t>(d->DecodeMb(true)), c.code);
        EXPECT_EQ(d->ReadPosition(), 0);
        EXPECT_EQ(sliceIds[0], 1u);
    }
}

// Four macroblocks in one I slice: two flat Intra 16x16 macroblocks without
// residual, then two I_PCM macroblocks (coded_block_pattern 63).
std::vector<uint8_t> FirstCodedThirdUnit(const dec_test::RawSequence& seq) {
    dec_test::RawSlice i;
    i.qp = 30;
    i.body = [](rvcCBsWriter* w) {
        dec_test::WriteFlatIntraMb(w);
        dec_test::WriteFlatIntraMb(w);
        for (int mb = 2; mb < 4; ++mb) {
            w->WriteUe(25);
            while (!w->ByteAligned()) w->PutBits(1, 0);
            for (int k = 0; k < 384; ++k) w->PutBits(8, 128);
        }
    };
    std::vector<uint8_t> au = dec_test::RawParameterSets(seq);
    const std::vector<uint8_t> slice = dec_test::RawSliceUnit(seq, i);
    au.insert(au.end(), slice.begin(), slice.end());
    return au;
}

// Four flat Intra 16x16 macroblocks without residual (coded_block_pattern
// 0 throughout) in one I slice at QP 27.
std::vector<uint8_t> UncodedUnit(const dec_test::RawSequence& seq) {
    dec_test::RawSlice i;
    i.qp = 27;
    i.body = [](rvcCBsWriter* w) {
        for (int mb = 0; mb < 4; ++mb) dec_test::WriteFlatIntraMb(w);
    };
    std::vector<uint8_t> au = dec_test::RawParameterSets(seq);
    const std::vector<uint8_t> slice = dec_test::RawSliceUnit(seq, i);
    au.insert(au.end(), slice.begin(), slice.end());
    return au;
}

// Parse level 1 stops each slice at its first macroblock with a
// coded_block_pattern. A plain parse counts that macroblock alone (or, when
// none has one, the slice's last); a screen-content parse counts every
// macroblock it parsed; level 0 counts all.
TEST(DecoderClasses, ParseLevelOneCountsByTheSliceDataClass) {
    dec_test::RawSequence seq;
    seq.widthMbs = 4;
    seq.heightMbs = 1;
    const std::vector<uint8_t> streams[2] = {FirstCodedThirdUnit(seq), UncodedUnit(seq)};
    const uint32_t sliceQp[2] = {30, 27};
    const struct {
        int stream;
        int32_t codecId;
        uint8_t level;
        uint32_t counted;
    } cases[] = {{0, 0x20, 1, 1}, {0, 0x21, 1, 3}, {0, 0x20, 0, 4}, {0, 0x21, 0, 4},
                 {1, 0x20, 1, 1}, {1, 0x21, 1, 4}, {1, 0x20, 0, 4}, {1, 0x21, 0, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stream " << c.stream << " codec 0x" << std::hex << c.codecId << " level "
                                        << int(c.level));
        const std::vector<uint8_t>& au = streams[c.stream];
        const Units units = rvcSplitAnnexB(au.data(), au.size());
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(c.codecId, 0));
        ASSERT_NE(core, nullptr);
        rvcDecoderCoreSettings settings;
        core->SetOutputInfo(&settings);
        uint8_t level = c.level;
        ASSERT_EQ(core->Control(decctl::parse_level, &level, nullptr), 0);
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
        const auto* plain = static_cast<rvcCDecoderCore*>(core.get());
        ASSERT_NE(plain->sliceData(0), nullptr);
        EXPECT_EQ(plain->sliceData(0)->mbCount(), c.counted);
        // Every macroblock counted carries the slice's QP (I_PCM included:
        // the running QP, not the QP 0 the filter sees).
        EXPECT_EQ(plain->sliceData(0)->qpSum(), sliceQp[c.stream] * c.counted);
        core->ReleasePicture();
    }
}

// The parse-only screen-content decoder's two-row ring: a slice that starts
// in the middle of a row holds that row in ring row 0 and the next in row 1;
// only a third row moves the ring on (its base row then is the second).
TEST(DecoderClasses, ParseRingHoldsTheSliceStartRowUntilTheThirdRow) {
    // Pictures 4 macroblocks wide; the slice under test runs to the
    // picture's end (the last slice the core decodes).
    const struct {
        int heightMbs, firstMb;
        uint32_t baseRow;
    } cases[] = {{2, 2, 0}, {3, 2, 1}, {3, 5, 1}, {4, 2, 2}, {2, 0, 0}, {3, 0, 1}};
    for (const auto& c : cases) {
        dec_test::RawSequence seq;
        seq.widthMbs = 4;
        seq.heightMbs = c.heightMbs;
        const int mbs = 4 * c.heightMbs - c.firstMb;
        SCOPED_TRACE(testing::Message() << "height " << c.heightMbs << " first " << c.firstMb);
        // A first slice up to the one under test (a picture starts at
        // macroblock 0), then the slice under test (the two counts differ).
        std::vector<uint8_t> au = dec_test::RawParameterSets(seq);
        const auto flat = [](int count) {
            return [count](rvcCBsWriter* w) {
                for (int mb = 0; mb < count; ++mb) dec_test::WriteFlatIntraMb(w);
            };
        };
        if (c.firstMb > 0) {
            dec_test::RawSlice head;
            head.body = flat(c.firstMb);
            const std::vector<uint8_t> unit = dec_test::RawSliceUnit(seq, head);
            au.insert(au.end(), unit.begin(), unit.end());
        }
        dec_test::RawSlice i;
        i.firstMb = c.firstMb;
        i.body = flat(mbs);
        const std::vector<uint8_t> unit = dec_test::RawSliceUnit(seq, i);
        au.insert(au.end(), unit.begin(), unit.end());
        const Units units = rvcSplitAnnexB(au.data(), au.size());
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x21, 0));
        ASSERT_NE(core, nullptr);
        rvcDecoderCoreSettings settings;
        core->SetOutputInfo(&settings);
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
        // The job that decoded the slice under test.
        const auto* plain = static_cast<rvcCDecoderCore*>(core.get());
        const rvcCParseScMbDecoder* parse = nullptr;
        for (int32_t k = 0; k < plain->sliceJobCount(); ++k) {
            const rvcCDecSliceData* s = plain->sliceData(k);
            if (s && s->mbCount() == uint32_t(mbs)) parse = dynamic_cast<const rvcCParseScMbDecoder*>(s->mbDecoder());
        }
        ASSERT_NE(parse, nullptr);
        EXPECT_EQ(parse->ringBaseRow(), c.baseRow);
        core->ReleasePicture();
    }
}

// The slice jobs of a core carry the slice data of its codec id.
TEST(DecoderClasses, CoreSliceJobsFollowTheCodecId) {
    dec_test::RawSequence seq;
    seq.widthMbs = 4;
    seq.heightMbs = 1;
    const std::vector<uint8_t> au = FirstCodedThirdUnit(seq);
    const Units units = rvcSplitAnnexB(au.data(), au.size());
    for (const int32_t id : {0x00, 0x01, 0x20, 0x21}) {
        SCOPED_TRACE(testing::Message() << "codec 0x" << std::hex << id);
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(id, 0));
        ASSERT_NE(core, nullptr);
        rvcDecoderCoreSettings settings;
        core->SetOutputInfo(&settings);
        rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
        const rvcCDecSliceData* s = static_cast<rvcCDecoderCore*>(core.get())->sliceData(0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->parseOnly(), id >= 0x20);
        EXPECT_EQ(dynamic_cast<const rvcCParseScDecSliceData*>(s) != nullptr, id == 0x21);
        EXPECT_EQ(s->mbDecoder()->screenContent(), (id & 15) == 1);
        core->ReleasePicture();
    }
}

// The parsed-macroblock store exists only with the wavefront setting, is
// sized with the per-macroblock arrays, and keeps the larger size when the
// sequence shrinks.
TEST(DecoderClasses, ParsedStoreGrowsWithTheArraysOnlyUnderTheWavefrontSetting) {
    auto idr = [](int widthMbs, int heightMbs) {
        dec_test::RawSequence seq;
        seq.widthMbs = widthMbs;
        seq.heightMbs = heightMbs;
        dec_test::RawSlice i;
        i.body = [widthMbs, heightMbs](rvcCBsWriter* w) {
            for (int k = 0; k < widthMbs * heightMbs; ++k) dec_test::WriteFlatIntraMb(w);
        };
        std::vector<uint8_t> au = dec_test::RawParameterSets(seq);
        const std::vector<uint8_t> slice = dec_test::RawSliceUnit(seq, i);
        au.insert(au.end(), slice.begin(), slice.end());
        return rvcSplitAnnexB(au.data(), au.size());
    };
    const Units large = idr(6, 5), small = idr(3, 2);
    for (const uint32_t wavefront : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << "wavefront " << wavefront);
        std::unique_ptr<rvcIDecoderCore> core(rvcCreateDecoderCore(0x00, 0));
        const auto* plain = static_cast<rvcCDecoderCore*>(core.get());
        rvcDecoderCoreSettings settings;
        settings.wavefront = wavefront;
        core->SetOutputInfo(&settings);
        for (const Units* units : {&large, &small}) {
            rvcCNalDescSet set(*units);
            ns_util::rvcVppPicDesc frame;
            ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
            core->ReleasePicture();
            EXPECT_EQ(plain->mbCapacity(), 30u);
            EXPECT_EQ(plain->parsedArrays().capacity, wavefront ? 30u : 0u);
            EXPECT_EQ(plain->parsedArrays().mbs != nullptr, wavefront == 1);
        }
    }
}

}  // namespace
