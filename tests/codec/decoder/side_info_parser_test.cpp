// The side-information SEI parsers: the message framing, the video-assist
// record, the region-of-interest record (region list and run-length coded
// masks), the bits-info scan of whole access units, and the decoder core's use
// of them. Payloads are written bit by bit here, by a writer of the test's own.
#include "codec/avc/decoder/side_info_parser.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "tests/codec/decoder/decoder_stream_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_base;
using ns_util::rvcResult;

// MSB-first bit writer.
class Bits {
public:
    Bits& Put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) Bit(i < 64 ? int((v >> i) & 1) : 0);
        return *this;
    }
    Bits& Bytes(const std::vector<uint8_t>& b) {
        for (uint8_t x : b) Put(x, 8);
        return *this;
    }
    Bits& Text(const char* s) {
        while (*s) Put(uint8_t(*s++), 8);
        return *this;
    }
    // k-th order Exp-Golomb: z zeros, a one, then z + k bits of v + 2^k - 2^(z+k).
    Bits& ExpGolomb(uint64_t v, int k) {
        int z = 0;
        while (v + (uint64_t(1) << k) >= (uint64_t(1) << (z + k + 1))) ++z;
        Put(0, z);
        Put(1, 1);
        return Put(v + (uint64_t(1) << k) - (uint64_t(1) << (z + k)), z + k);
    }
    // The stop bit and zeros to the byte boundary.
    std::vector<uint8_t> Stop() {
        Bit(1);
        while (n_ % 8) Bit(0);
        return out_;
    }
    std::vector<uint8_t> Aligned() {
        while (n_ % 8) Bit(1);
        return out_;
    }
    size_t bits() const { return n_; }

private:
    void Bit(int b) {
        if (n_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= uint8_t(0x80 >> (n_ % 8));
        ++n_;
    }
    std::vector<uint8_t> out_;
    size_t n_ = 0;
};

// Runs the framing over an SEI NAL unit (header byte included).
struct Parsed {
    rvcResult code;
    std::unique_ptr<rvcCPacketUnitExtParser> parser;
};

Parsed Frame(const std::vector<uint8_t>& unit, std::unique_ptr<rvcCPacketUnitExtParser> parser = nullptr) {
    if (!parser) parser.reset(rvcCPacketUnitExtParser::Create());
    ns_avc::rvcCBsReader reader(unit.data(), int32_t(unit.size()), nullptr);
    reader.ReadBits(8);  // the NAL header
    const rvcResult r = parser->ParseSeiPayload(&reader);
    EXPECT_FALSE(reader.Overrun()) << "the parse read past the unit";
    return {r, std::move(parser)};
}

// An SEI NAL unit: header 0x06, type 5, the size byte(s), then body.
std::vector<uint8_t> Sei(const std::vector<uint8_t>& body, int64_t size = -1, bool stop = true) {
    std::vector<uint8_t> u = {0x06, 0x05};
    int64_t s = size < 0 ? int64_t(body.size()) : size;
    while (s >= 255) u.push_back(0xFF), s -= 255;
    u.push_back(uint8_t(s));
    u.insert(u.end(), body.begin(), body.end());
    if (stop) u.push_back(0x80);
    return u;
}

std::vector<uint8_t> TarnBody(int dataBytes) {
    std::vector<uint8_t> b = {'T', 'A', 'R', 'N'};
    for (int i = 0; i < dataBytes; ++i) b.push_back(uint8_t(0x11 * (i % 15 + 1)));
    return b;
}

TEST(SideInfoParser, FramingIgnoresWhatIsNotATaggedRecord) {
    struct Row {
        const char* name;
        std::vector<uint8_t> unit;
    };
    const std::vector<uint8_t> tarn = TarnBody(24);
    std::vector<uint8_t> t261 = {0x06, 0xFF, 0x06, 0x1C};
    t261.insert(t261.end(), tarn.begin(), tarn.end());
    std::vector<uint8_t> s284 = {0x06, 0x05, 0xFF, 0x1D};
    s284.insert(s284.end(), tarn.begin(), tarn.end());
    const std::vector<Row> rows = {
        {"registered user data (type 4)", [&] { auto u = Sei(tarn); u[1] = 4; return u; }()},
        {"type 261 coded FF 06", t261},
        {"size 284 beyond the unit", s284},
        {"size 4 (the tag alone)", Sei({'T', 'A', 'R', 'N'})},
        {"a bits-info tag", Sei({'B', 'S', 'I', 'F', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
        {"an unknown tag", Sei({'A', 'B', 'C', 'D', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
        {"type bytes to the end", {0x06, 0xFF, 0xFF, 0xFF}},
        {"size bytes to the end", {0x06, 0x05, 0xFF, 0xFF}},
        {"header only", {0x06}},
    };
    for (const Row& row : rows) {
        Parsed p = Frame(row.unit);
        EXPECT_EQ(p.code, 0) << row.name;
        EXPECT_FALSE(p.parser->hasVideoAssist()) << row.name;
        EXPECT_EQ(p.parser->videoAssist()->assistRect[2], -1) << row.name;
        EXPECT_EQ(p.parser->picRoi()->regionCount, -1) << row.name;
        EXPECT_EQ(p.parser->picRoi()->maskAvailable, 0) << row.name;
    }
}

TEST(SideInfoParser, VideoAssistReadsSixteenOrTwentyFourBytes) {
    Parsed short16 = Frame(Sei(TarnBody(16)));
    ASSERT_EQ(short16.code, 0);
    const rvcCVideoAssistInfoExt& a = *short16.parser->videoAssist();
    EXPECT_TRUE(short16.parser->hasVideoAssist());
    EXPECT_EQ(a.assistValue[0], 0x1122);
    EXPECT_EQ(a.assistValue[3], 0x7788);
    EXPECT_EQ(a.assistWord[0], 0x99AABBCCu);
    EXPECT_EQ(a.assistWord[1], 0xDDEEFF11u);
    EXPECT_EQ(a.assistRect[0], 0);
    EXPECT_EQ(a.assistRect[2], -1) << "16 data bytes leave the optional values";
    Parsed full = Frame(Sei(TarnBody(24)));
    const rvcCVideoAssistInfoExt& b = *full.parser->videoAssist();
    EXPECT_EQ(b.assistRect[0], 0x2233);
    EXPECT_EQ(b.assistRect[3], int16_t(0x8899)) << "the optional values are signed";
    // Fewer than 16 bytes after the tag: nothing is read.
    Parsed tiny = Frame(Sei(TarnBody(10)));
    EXPECT_EQ(tiny.parser->videoAssist()->assistValue[0], 0);
}

// ROI payloads: the tag and the sub-records, with the message's size.
std::vector<uint8_t> Roi(Bits body) { return Sei([&] { auto b = Bits().Text("XQPR"); auto v = body.Aligned(); b.Bytes(v); return b.Aligned(); }()); }

TEST(SideInfoParser, RegionListsAndTheirFaults) {
    struct Row {
        const char* name;
        Bits body;
        uint32_t code;
        int32_t count;
    };
    auto regions = [](int count, int sizeCodeMinus1, std::vector<uint32_t> coords) {
        Bits b;
        b.Put(1, 8).Put(uint64_t(count), 8);
        if (count > 0) b.Put(uint64_t(sizeCodeMinus1), 4);
        const int n = 1 << (sizeCodeMinus1 + 1);
        for (uint32_t c : coords) b.Put(c, n);
        return b;
    };
    const std::vector<Row> rows = {
        {"no regions", regions(0, 0, {}), 0, 0},
        {"two 8-bit regions", regions(2, 2, {0, 0, 128, 64, 64, 32, 255, 255}), 0, 2},
        // Lists that cannot be read leave no count a reader could run past.
        {"51 regions", regions(51, 2, std::vector<uint32_t>(204, 1)), 0xfeedff80, -1},
        {"regions that do not fit", Bits().Put(1, 8).Put(3, 8).Put(2, 4).Put(0, 32), 0xfee1ff80, -1},
        {"64-bit coordinates", regions(1, 5, {}).Put(0, 256), 0xfee1ff80, -1},
        {"left not below right", regions(1, 2, {128, 0, 128, 10}), 0xfed0ff80, -1},
        {"unknown sub-record", Bits().Put(9, 8).Put(0, 16), 0xfeb3ffff, -1},
        {"a list followed by a type-0 byte", regions(0, 0, {}).Put(0, 16), 0xfeb3ffff, 0},
    };
    for (Row row : rows) {
        Parsed p = Frame(Roi(row.body));
        EXPECT_EQ(uint32_t(p.code), row.code) << row.name;
        EXPECT_EQ(p.parser->picRoi()->regionCount, row.count) << row.name;
    }
    Parsed two = Frame(Roi(regions(2, 2, {0, 0, 128, 64, 64, 32, 255, 255})));
    const rvcCPicRoiInfoExtParser& r = *two.parser->picRoi();
    EXPECT_EQ(r.regionsValid, 1);
    EXPECT_FLOAT_EQ(r.region[0].right, 0.5f);
    EXPECT_FLOAT_EQ(r.region[0].bottom, 0.25f);
    EXPECT_FLOAT_EQ(r.region[1].bottom, 255.0f / 256.0f);
    // A picture without an ROI payload reports no regions.
    two.parser->picRoi()->TakeRegionInfo();
    EXPECT_EQ(r.regionCount, 2) << "the list arrived for this picture";
    two.parser->picRoi()->TakeRegionInfo();
    EXPECT_EQ(r.regionCount, -1);
}

// A mask sub-record: header, length, then content, markers and padding.
Bits MaskRecord(bool four, bool coded, const std::vector<uint8_t>& levels, int gw, int gh, Bits runs, int absent = 1,
                int lengthDelta = 0) {
    Bits content;
    content.Put(0x1234, 16).Put(coded ? 1 : 0, 1);
    if (coded) {
        if (four)
            for (uint8_t l : levels) content.Put(l, 8);
        content.Put(uint64_t(gw), 10).Put(uint64_t(gh), 10).Put(4, 6).Put(4, 6);
        const std::vector<uint8_t> r = runs.Aligned();
        // runs: the first value and the codes, as written (bits() counts them).
        for (size_t i = 0; i < runs.bits(); ++i) content.Put((r[i / 8] >> (7 - i % 8)) & 1, 1);
    } else {
        content.Put(uint64_t(absent), 1);
    }
    content.Put(four ? 0xFFFC : 0xFFFF, 16).Put(0xFFFF, 16);
    const size_t bits = content.bits();
    const int length = int((bits + 7) / 8) + lengthDelta;
    Bits b;
    b.Put(four ? 3 : 2, 8);
    for (int i = 0; i < 4; ++i) b.Put(uint64_t(10 * i), 16);
    b.Put(7, 16).Put(8, 16).Put(1, 1).Put(2, 3).Put(uint64_t(length), 8);
    const std::vector<uint8_t> c = content.Aligned();  // padding with ones
    b.Bytes(c);
    return b;
}

TEST(SideInfoParser, TwoAndFourLevelMasksDecodeTheirRuns) {
    // Two-level, 4 x 2 cells 0 0 1 1 1 0 0 0: first value 0, runs 2, 3, 3 with
    // order ceil(log2(2)) - 1 = 0.
    Bits two;
    two.Put(0, 1).ExpGolomb(2, 0).ExpGolomb(3, 0).ExpGolomb(3, 0);
    Parsed p = Frame(Roi(MaskRecord(false, true, {}, 4, 2, two)));
    ASSERT_EQ(p.code, 0);
    rvcCPicRoiInfoExtParser& roi = *p.parser->picRoi();
    EXPECT_EQ(roi.maskAvailable, 1);
    const rvcRoiMaskInfo* m = roi.TakeMaskInfo();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->maskKind, 0);
    EXPECT_EQ(m->gridWidth, 4);
    EXPECT_EQ(m->cellWidth, 4);
    EXPECT_EQ(m->maskValueC, 0x1234);
    EXPECT_EQ(m->maskArea[3], 30);
    EXPECT_EQ(std::vector<uint8_t>(m->mask, m->mask + 8), (std::vector<uint8_t>{0, 0, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(roi.TakeMaskInfo(), nullptr) << "taken once";

    // Four-level, 3 x 4 cells 2 2 3 3 3 3 1 0 0 0 0 0: K = 2; value 2 codes
    // (run - 1) at order 0, 3 and 0 at order 1, 1 at order 0.
    Bits four;
    four.Put(2, 2).ExpGolomb(1, 0).Put(3, 2).ExpGolomb(3, 1).Put(1, 2).ExpGolomb(0, 0).Put(0, 2).ExpGolomb(4, 1);
    Parsed q = Frame(Roi(MaskRecord(true, true, {5, 6, 7}, 3, 4, four)));
    ASSERT_EQ(q.code, 0);
    const rvcRoiMaskInfo* n = q.parser->picRoi()->TakeMaskInfo();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->maskKind, 1);
    EXPECT_EQ(n->levelParam[2], 7);
    EXPECT_EQ(std::vector<uint8_t>(n->mask, n->mask + 12), (std::vector<uint8_t>{2, 2, 3, 3, 3, 3, 1, 0, 0, 0, 0, 0}));
}

TEST(SideInfoParser, MaskFaultsGiveTheirCodes) {
    Bits longRun;
    longRun.Put(0, 1).ExpGolomb(9, 0);  // 9 cells of 8
    Bits shortRuns;
    shortRuns.Put(0, 1).ExpGolomb(2, 0);  // 2 of 8, then the markers are read as codes
    struct Row {
        const char* name;
        Bits body;
        uint32_t code;
        int32_t cellWidth;
    };
    const std::vector<Row> rows = {
        {"absent mask", MaskRecord(false, false, {}, 0, 0, Bits(), 1), 0, -1},
        {"empty mask", MaskRecord(false, false, {}, 0, 0, Bits(), 0), 0, 0},
        {"a run past the cells", MaskRecord(false, true, {}, 4, 2, longRun), 0xfe3aff80, 4},
        {"zero grid width", MaskRecord(false, true, {}, 0, 2, longRun), 0xfe5aff80, 4},
        {"four-level zero grid", MaskRecord(true, true, {1, 2, 3}, 3, 0, longRun), 0xfdb8ff80, 4},
        {"length shorter than the content", MaskRecord(false, false, {}, 0, 0, Bits(), 1, -2), 0xfe14ff80, -1},
        {"header cut short", Bits().Put(2, 8).Put(0, 64), 0xfe97ff80, -1},
    };
    for (Row row : rows) {
        Parsed p = Frame(Roi(row.body));
        EXPECT_EQ(uint32_t(p.code), row.code) << row.name;
        if (row.code == 0) {
            EXPECT_EQ(p.parser->picRoi()->maskBlock.cellWidth, row.cellWidth) << row.name;
            EXPECT_EQ(p.parser->picRoi()->maskAvailable, 1) << row.name;
        }
    }
    // Runs that end before the cells are filled read on into the markers and
    // the padding, and fail without reading past the unit.
    Parsed cut = Frame(Roi(MaskRecord(false, true, {}, 4, 2, shortRuns)));
    EXPECT_NE(cut.code, 0);
}

TEST(SideInfoParser, ChainedRecordsAndSizesPastTheEndStayInsideTheUnit) {
    // The message claims more bytes than the unit holds: ignored.
    Bits regions;
    regions.Put(1, 8).Put(1, 8).Put(2, 4).Put(0, 8).Put(0, 8).Put(200, 8).Put(200, 8).Put(0, 12);
    auto body = Bits().Text("XQPR");
    body.Bytes(regions.Aligned());
    const std::vector<uint8_t> b = body.Aligned();
    EXPECT_EQ(Frame(Sei(b, int64_t(b.size()) + 40)).code, 0);
    // Every cut of a valid chain of records (regions, then a mask) fails or
    // succeeds without reading past the unit.
    Bits chain;
    Bits runs;
    runs.Put(0, 1).ExpGolomb(2, 0).ExpGolomb(3, 0).ExpGolomb(3, 0);
    chain.Put(1, 8).Put(1, 8).Put(2, 4).Put(0, 8).Put(0, 8).Put(200, 8).Put(200, 8);
    const std::vector<uint8_t> mask = MaskRecord(false, true, {}, 4, 2, runs).Aligned();
    chain.Bytes(mask);
    auto full = Bits().Text("XQPR");
    full.Bytes(chain.Aligned());
    const std::vector<uint8_t> whole = full.Aligned();
    Parsed ok = Frame(Sei(whole));
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.parser->picRoi()->regionCount, 1);
    EXPECT_EQ(ok.parser->picRoi()->maskAvailable, 1);
    for (size_t cut = 5; cut < whole.size(); ++cut) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
        Frame(Sei(part));                           // the size matches the bytes
        Frame(Sei(part, int64_t(whole.size())));    // the size claims the whole chain
    }
}

// ------------------------------------------------------------------ bits info

// An escaped Annex B bits-info SEI unit: bitsField0 7, bitsField1 0x1234,
// bitsField2 0, bitrate 500, bitsField3 5, bitsField4 6, bitsField5 8,
// bitsField6-8 9, 10, 11, bitsField9 0; flags 0x00000235 (keyFrame 1,
// layerCount 2, bitsFlagA 1, bitsLevel 1, bitsFlagB 1).
std::vector<uint8_t> BitsInfoNal() {
    const std::vector<uint8_t> body = {'B',  'S',  'I',  'F',  0x07, 0x12, 0x34, 0x00, 0x00, 0x01, 0xF4,
                                       0x05, 0x06, 0x00, 0x08, 0x00, 0x09, 0x00, 0x0A, 0x00, 0x0B, 0x00,
                                       0x00, 0x00, 0x00, 0x02, 0x35};
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x06, 0x05, uint8_t(body.size())};
    for (size_t i = 0, z = 0; i < body.size(); ++i) {
        if (z >= 2 && body[i] <= 3) nal.push_back(3), z = 0;
        nal.push_back(body[i]);
        z = body[i] == 0 ? z + 1 : 0;
    }
    nal.push_back(0x80);
    return nal;
}

TEST(SideInfoParser, BitsInfoIsFoundAmongTheLeadingSeiUnits) {
    const std::vector<uint8_t> sei = BitsInfoNal();
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x06, 0x04, 0x02, 0xAA, 0xBB, 0x80};  // a foreign SEI first
    au.insert(au.end(), sei.begin(), sei.end());
    au.insert(au.end(), {0, 0, 1, 0x65, 0x88, 0x80});
    rvcCBitsInfoExt rec;
    ASSERT_EQ(rvcScanBitsInfo(&rec, au.data(), int64_t(au.size())), 1);
    EXPECT_EQ(rec.bitsField0, 7);
    EXPECT_EQ(rec.bitsField1, 0x1234);
    EXPECT_EQ(rec.bitsField2, 0);
    EXPECT_EQ(rec.bitrateKbps, 0x01F4) << "the escaped 00 00 03 01 reads as 00 00 01";
    EXPECT_EQ(rec.bitsField5, 0x0008);
    EXPECT_EQ(rec.bitsField9, 0);
    EXPECT_EQ(rec.keyFrame, 1);
    EXPECT_EQ(rec.layerCount, 2);
    EXPECT_EQ(rec.bitsFlagA, 1);
    EXPECT_EQ(rec.bitsLevel, 1);
    EXPECT_EQ(rec.bitsFlagB, 1);
    EXPECT_EQ(rec.bitsFlagC, 0);
    // Behind an SPS the unit is not searched; short and null buffers give 0.
    std::vector<uint8_t> late = {0, 0, 0, 1, 0x67, 0x42, 0x80};
    late.insert(late.end(), sei.begin(), sei.end());
    EXPECT_EQ(rvcScanBitsInfo(&rec, late.data(), int64_t(late.size())), 0);
    EXPECT_EQ(rvcScanBitsInfo(&rec, au.data(), 6), 0);
    EXPECT_EQ(rvcScanBitsInfo(&rec, nullptr, 100), 0);
    EXPECT_EQ(rvcScanBitsInfo(nullptr, au.data(), int64_t(au.size())), 0);
    // Every cut of the unit is scanned without reading past it.
    for (size_t cut = 0; cut <= au.size(); ++cut) {
        std::vector<uint8_t> part(au.begin(), au.begin() + std::ptrdiff_t(cut));
        rvcScanBitsInfo(&rec, part.data(), int64_t(part.size()));
    }
}

// ------------------------------------------------------------------ the core

TEST(SideInfoParser, CoreReportsTheAssistWordsAndFailsOnABrokenRoiPayload) {
    if (!dec_test::ToolsPresent()) GTEST_SKIP() << "x264 or ffmpeg missing";
    std::string err;
    const std::vector<uint8_t> stream =
        dec_test::MakeStream("testsrc2=size=64x48:rate=25", 2, {"--no-cabac", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    ASSERT_EQ(aus.size(), 2u);
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, 0));
    ns_avc::rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    auto feed = [&](const std::vector<std::vector<uint8_t>>& units) {
        ns_avc::rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        const rvcResult r = core->Decode(set.descs(), set.count(), &frame);
        core->ReleasePicture();
        return r;
    };
    auto withSei = aus[0];
    withSei.insert(withSei.begin() + 2, Sei(TarnBody(24)));
    ASSERT_EQ(feed(withSei), 0);
    ns_avc::rvcDecPictureInfo info;
    ASSERT_EQ(core->Control(ns_avc::decctl::picture_info, &info, nullptr), 0);
    EXPECT_EQ(info.assist[0], 0x99AABBCCu);
    EXPECT_EQ(info.assist[1], 0xDDEEFF11u);
    // A malformed ROI payload fails the access unit; the next one decodes.
    auto broken = aus[1];
    broken.insert(broken.begin(), Roi(Bits().Put(1, 8).Put(51, 8).Put(0, 16)));
    EXPECT_EQ(uint32_t(feed(broken)) & 0xFFFF, 0xff80u);
    const auto* sidep = static_cast<ns_avc::rvcCDecoderCore*>(core.get())->sideInfo();
    EXPECT_EQ(sidep->picRoi()->regionCount, -1);
    // Control 0x70000017 finds a bits-info SEI in a whole access unit.
    std::vector<uint8_t> annexB = BitsInfoNal();
    for (const auto& u : aus[1]) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), u.begin(), u.end());
    }
    ns_util::rvcDecodeUnitDesc unit;
    unit.kind = 1;
    unit.single.data = annexB.data();
    unit.single.length = uint32_t(annexB.size());
    unit.single.length2 = 0;
    ns_util::rvcDecodeUnitDesc* unitPtr = &unit;
    const int32_t* fields = nullptr;
    ASSERT_EQ(core->Control(ns_avc::decctl::bits_info, &unitPtr, &fields), 0);
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields[1], 0x1234);
    unit.kind = 2;
    ASSERT_EQ(core->Control(ns_avc::decctl::bits_info, &unitPtr, &fields), 0);
    EXPECT_EQ(fields, nullptr) << "unit lists are not searched";
    EXPECT_EQ(core->Control(ns_avc::decctl::bits_info, &unitPtr, nullptr), static_cast<rvcResult>(0xFFFFFFC0));
}

}  // namespace
