// Side information in SEI NAL units: the framing rows, the video-assist and
// bits-info records, the NAL packaging, and the picture-ROI record's rows and
// writer-to-parser round trips; ffmpeg's trace_headers reads our SEI units and
// x264's own user-data SEI is ignored.
#include "codec/avc/sideinfo/side_info.h"
#include "codec/base/nal_unit.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ns_base::rvcCPacketUnitExtParser;
using ns_base::rvcRoiMaskInfo;

constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

// Unescapes the payload of an SEI NAL unit given from its header byte and
// returns a reader after that byte.
struct Nal {
    explicit Nal(const Bytes& escaped) {
        int z = 0;
        for (uint8_t b : escaped) {
            if (b == 3 && z == 2) {
                z = 0;
                continue;
            }
            bytes.push_back(b);
            z = b == 0 ? z + 1 : 0;
        }
        reader.Attach(bytes.data(), int32_t(bytes.size()));
        reader.ReadBits(8);
    }
    Bytes bytes;
    ns_avc::rvcCBsReader reader;
};

Bytes Sei(const Bytes& body) {
    Bytes b = {0x06};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(SeiFraming, ForeignOrShortPayloadsLeaveTheRecords) {
    std::unique_ptr<rvcCPacketUnitExtParser> p(rvcCPacketUnitExtParser::Create());
    ASSERT_TRUE(p);
    const std::vector<Bytes> rows = {
        Sei({4, 20, 'T', 'A', 'R', 'N', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x80}),
        Sei({0xFF, 6, 20, 'T', 'A', 'R', 'N', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
        Sei({5, 0xFF, 0x1D, 'T', 'A', 'R', 'N', 1, 2, 3, 4}),
        Sei({5, 4, 'T', 'A', 'R', 'N', 0x80}),
        Sei({5, 20, 'B', 'S', 'I', 'F', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x80}),
        Sei({}),
    };
    for (const Bytes& row : rows) {
        Nal nal(row);
        EXPECT_EQ(p->ParseSeiPayload(&nal.reader), 0);
        EXPECT_EQ(p->assist()->assistValue[0], 0);
        EXPECT_FALSE(p->has_assist());
        EXPECT_EQ(p->roi()->regionCount, -1);
    }
}

TEST(SeiFraming, VideoAssistWithAndWithoutRectangle) {
    std::unique_ptr<rvcCPacketUnitExtParser> p(rvcCPacketUnitExtParser::Create());
    Bytes body = {5, 20, 'T', 'A', 'R', 'N', 0, 1, 0, 2, 0, 3, 0, 4, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x80};
    Nal short_nal(Sei(body));
    ASSERT_EQ(p->ParseSeiPayload(&short_nal.reader), 0);
    const auto* a = p->assist();
    EXPECT_EQ(a->assistValue[0], 1);
    EXPECT_EQ(a->assistValue[3], 4);
    EXPECT_EQ(a->assistWord[0], 0x12345678u);
    EXPECT_EQ(a->assistWord[1], 0x9ABCDEF0u);
    EXPECT_EQ(a->assistRect[2], -1);  // unchanged
    body.pop_back();
    body[1] = 28;
    for (uint8_t b : {0, 10, 0, 20, 0x01, 0x40, 0x00, 0xB4, 0x80}) body.push_back(b);
    Nal long_nal(Sei(body));
    ASSERT_EQ(p->ParseSeiPayload(&long_nal.reader), 0);
    EXPECT_EQ(a->assistRect[0], 10);
    EXPECT_EQ(a->assistRect[1], 20);
    EXPECT_EQ(a->assistRect[2], 320);
    EXPECT_EQ(a->assistRect[3], 180);
}

TEST(BitsInfo, ScanRowsAndWriterRoundTrip) {
    ns_base::rvcCBitsInfoExt record;
    // An access unit that starts with an SPS is not searched.
    const Bytes sps_first = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 6, 5, 27, 'B', 'S', 'I', 'F'};
    EXPECT_EQ(ns_base::rvcScanBitsInfo(&record, sps_first.data(), int32_t(sps_first.size())), 0);
    EXPECT_EQ(ns_base::rvcScanBitsInfo(&record, nullptr, 100), 0);
    EXPECT_EQ(ns_base::rvcScanBitsInfo(&record, sps_first.data(), 6), 0);
    // Written by our writer (with emulation prevention), found by the scan.
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(
        ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
    ASSERT_TRUE(w);
    // The session's fields: the layer's parameters and the picture's statistics.
    ns_base::rvcBitsInfoLayerParams& layer = w->bitsLayer;
    layer.field0 = 7;
    layer.field1 = 0;  // 00 00 before the next field's 00 01: escaped on the wire
    layer.field2 = 1;
    layer.targetBitrateBps = 1500999;  // 1500 kbit/s
    layer.field4 = 4;
    layer.field5 = 0x1234;
    layer.temporalLayers = 3;
    layer.flagA = 1;
    layer.level = 9;
    ns_base::rvcBitsInfoPictureStats& stats = w->bitsStats;
    stats.field3 = 3;
    stats.field6 = 6;
    stats.field7 = 0;
    stats.field8 = 0;
    stats.field9 = 2;
    stats.flagB = 1;
    stats.flagC = 1;
    w->pictureType = 2;
    Bytes buffer(256, 0);
    const Bytes slice = {0, 0, 1, 0x65, 0x88, 0x80};
    std::copy(slice.begin(), slice.end(), buffer.begin());
    int32_t length = int32_t(slice.size());
    ASSERT_EQ(w->InsertSideInfoNal(1, buffer.data(), &length, int32_t(buffer.size())), 0);
    ASSERT_GT(length, int32_t(slice.size()));
    const Bytes unit(buffer.begin(), buffer.begin() + length);
    EXPECT_EQ(Bytes(unit.end() - 6, unit.end()), slice);
    ASSERT_EQ(ns_base::rvcScanBitsInfo(&record, unit.data(), length), 1);
    const auto& out = record.info;
    EXPECT_EQ(out.bitsField0, 7);
    EXPECT_EQ(out.bitsField1, 0);
    EXPECT_EQ(out.bitsField2, 1);
    EXPECT_EQ(out.bitrateKbps, 1500);
    EXPECT_EQ(out.bitsField3, 3);
    EXPECT_EQ(out.bitsField4, 4);
    EXPECT_EQ(out.bitsField5, 0x1234);
    EXPECT_EQ(out.bitsField6, 6);
    EXPECT_EQ(out.bitsField9, 2);
    EXPECT_EQ(out.keyFrame, 1);
    EXPECT_EQ(out.layerCount, 3);
    EXPECT_EQ(out.bitsFlagA, 1);
    EXPECT_EQ(out.bitsLevel, 9);
    EXPECT_EQ(out.bitsFlagB, 1);
    EXPECT_EQ(out.bitsFlagC, 1);
    // Not due for an inter picture 400 ms later, due 1001 ms later.
    w->pictureType = 1;
    w->clockMs = 400;
    int32_t n2 = int32_t(slice.size());
    Bytes b2(buffer.begin(), buffer.end());
    EXPECT_EQ(w->InsertSideInfoNal(1, b2.data(), &n2, int32_t(b2.size())), 0);
    EXPECT_EQ(n2, int32_t(slice.size()));
    w->clockMs = 1001;
    EXPECT_TRUE(w->IsBitsInfoDue(1));
    // A forced record for picture type 3 is not a key frame; the statistics
    // are the picture's own.
    w->pictureType = 3;
    stats.field3 = 200;
    stats.flagC = 0;
    int32_t n3 = int32_t(slice.size());
    Bytes b3(buffer.begin(), buffer.end());
    std::copy(slice.begin(), slice.end(), b3.begin());
    ASSERT_EQ(w->InsertSideInfoNal(1, b3.data(), &n3, int32_t(b3.size())), 0);
    ASSERT_EQ(ns_base::rvcScanBitsInfo(&record, b3.data(), n3), 1);
    EXPECT_EQ(record.info.keyFrame, 0);
    EXPECT_EQ(record.info.bitsField3, 200);
    EXPECT_EQ(record.info.bitsFlagC, 0);
    EXPECT_EQ(record.info.bitsFlagB, 1);
    EXPECT_EQ(record.info.layerCount, 3);
    EXPECT_EQ(record.info.bitrateKbps, 1500);
}

TEST(SideInfoWriter, PackagingAndCapacity) {
    const Bytes staged = {0x06, 0x05, 0, 0, 0, 0};
    Bytes out(32, 0xEE);
    const int32_t n = ns_base::rvcPackageNal(staged.data(), int32_t(staged.size()), out.data(), int32_t(out.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({0, 0, 0, 1, 0x06, 0x05, 0, 0, 3, 0, 0}));
    EXPECT_EQ(ns_base::rvcPackageNal(staged.data(), 6, out.data(), 10), -1);
    // A unit that does not fit the caller's buffer changes nothing (mended:
    // the caller's bytes were moved up without knowing its capacity).
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(
        ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
    Bytes buffer = {0, 0, 1, 0x65, 0x88, 0x80, 0, 0, 0, 0};
    int32_t length = 6;
    EXPECT_EQ(w->InsertSideInfoNal(0, buffer.data(), &length, int32_t(buffer.size())), C(0xFCE9FFBA));
    EXPECT_EQ(length, 6);
    EXPECT_EQ(buffer, Bytes({0, 0, 1, 0x65, 0x88, 0x80, 0, 0, 0, 0}));
    EXPECT_EQ(w->InsertSideInfoNal(7, buffer.data(), &length, int32_t(buffer.size())), 0);
}

// An encoder core that writes what the side-information writer asks of it
// and notes the calls; only the two writing operations are reached.
class NotingCore : public ns_base::rvcIEncoderCore {
public:
    ns_util::rvcResult Configure(const ns_avc::rvcEncStreamConfig&, int32_t) override { return 0; }
    ns_util::rvcResult ReleaseBuffers() override { return 0; }
    ns_util::rvcResult SetPictureConfig(const ns_avc::rvcEncStreamConfig*) override { return 0; }
    ns_util::rvcResult AcquireSourcePicture(ns_avc::rvcEncPicture**) override { return 0; }
    ns_util::rvcResult ReleaseSourcePicture(int32_t) override { return 0; }
    ns_util::rvcResult DiscardSourcePicture(int32_t) override { return 0; }
    ns_util::rvcResult GetSourcePicture(const ns_avc::rvcEncPicture**, int32_t, int32_t) const override { return 0; }
    ns_util::rvcResult WriteSeiHeader(ns_avc::rvcCBsWriter* writer, ns_avc::rvcCNalHdrWriter* header) override {
        ++seiHeaders;
        headerSeen = header;
        if (failure != 0) return failure;
        header->SetHeader(0, 6);
        return header->Process(writer);
    }
    ns_util::rvcResult WriteSps(ns_avc::rvcCBsWriter* writer, ns_avc::rvcCNalHdrWriter* header,
                                const ns_avc::rvcCSpsNal* sps) override {
        headerSeen = header;
        spsSeen = sps;
        if (failure != 0) return failure;
        // A unit of its own: header 3/7, then a short body with a zero run.
        header->SetHeader(3, 7);
        if (ns_util::rvcResult r = header->Process(writer)) return r;
        for (uint32_t b : {0x42u, 0x00u, 0x00u, 0x01u, 0x1Eu}) writer->PutBits(8, b);
        writer->EndNalUnit();
        return 0;
    }
    ns_util::rvcResult EncodePicture(const ns_avc::rvcEncPictureInput&, ns_avc::rvcIMbDecision*, ns_avc::rvcCBsWriter*,
                                     ns_avc::rvcEncPictureResult*) override {
        return 0;
    }
    ns_util::rvcResult Control(uint32_t, const void*, void*) override { return 0; }
    ns_util::rvcResult Open() override { return 0; }
    ns_util::rvcResult Close() override { return 0; }

    int seiHeaders = 0;
    const ns_avc::rvcCNalHdrWriter* headerSeen = nullptr;
    const ns_avc::rvcCSpsNal* spsSeen = nullptr;
    ns_util::rvcResult failure = 0;
};

// The SEI headers and the SPS unit come from the encoder core the writer was
// made with, through its header writer; a core failure is passed up and
// leaves the caller's bytes as they were.
TEST(SideInfoWriter, TheEncoderCoreWritesHeadersAndSps) {
    NotingCore core;
    ns_avc::rvcCNalHdrWriter header;
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(
        ns_base::rvcCPacketUnitExtWriter::Create(&core, &header, nullptr));
    ASSERT_TRUE(w);
    w->pictureType = 2;  // a bits-info record is due
    ns_base::rvcRoiRegion g{0.25f, 0.25f, 0.75f, 0.5f, 0};
    w->roi->SetRegions(&g, 1);
    for (int32_t kind : {0, 1, 2}) {
        Bytes buffer(512, 0);
        int32_t length = 0;
        core.seiHeaders = 0;
        core.headerSeen = nullptr;
        ASSERT_EQ(w->InsertSideInfoNal(kind, buffer.data(), &length, int32_t(buffer.size())), 0) << kind;
        EXPECT_EQ(core.seiHeaders, 1) << kind;
        EXPECT_EQ(core.headerSeen, &header) << kind;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), Bytes({0, 0, 0, 1, 0x06, 0x05})) << kind;
    }
    ns_avc::rvcCSpsWriter sps;
    Bytes buffer(64, 0xAB);
    int32_t length = 2;
    ASSERT_EQ(w->AppendSpsNal(sps, buffer.data(), &length, int32_t(buffer.size())), 0);
    EXPECT_EQ(core.spsSeen, &sps);
    EXPECT_EQ(core.headerSeen, &header);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length),
              Bytes({0xAB, 0xAB, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 3, 1, 0x1E, 0x80}));

    core.failure = C(0x1234FFF0);
    Bytes untouched(64, 0x11);
    int32_t n = 3;
    EXPECT_EQ(w->InsertSideInfoNal(0, untouched.data(), &n, int32_t(untouched.size())), C(0x1234FFF0));
    EXPECT_EQ(w->AppendSpsNal(sps, untouched.data(), &n, int32_t(untouched.size())), C(0x1234FFF0));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(untouched, Bytes(64, 0x11));
}

// The video-assist unit carries the session's stream parameters (four
// values, two words) and its assist block, whatever the record held before;
// our parser reads them back.
TEST(SideInfoWriter, VideoAssistComesFromTheSessionsWords) {
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(
        ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
    ASSERT_TRUE(w);
    w->assist.assistValue[1] = 999;  // stale: replaced by the session's words
    const int32_t params[6] = {1280, 720, 3, 0x7FFF, int32_t(0xDEADBEEFu), 0x00010002};
    std::copy(params, params + 6, w->streamParams);
    const int32_t block[4] = {16, 32, 640, 360};
    std::copy(block, block + 4, w->assistBlock);
    Bytes buffer(128, 0);
    int32_t length = 0;
    ASSERT_EQ(w->InsertSideInfoNal(0, buffer.data(), &length, int32_t(buffer.size())), 0);
    std::unique_ptr<rvcCPacketUnitExtParser> p(rvcCPacketUnitExtParser::Create());
    Nal nal(Bytes(buffer.begin() + 4, buffer.begin() + length));
    ASSERT_EQ(p->ParseSeiPayload(&nal.reader), 0);
    ASSERT_TRUE(p->has_assist());
    const auto* a = p->assist();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a->assistValue[i], params[i]) << i;
    EXPECT_EQ(a->assistWord[0], 0xDEADBEEFu);
    EXPECT_EQ(a->assistWord[1], 0x00010002u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a->assistRect[i], block[i]) << i;

    // Init starts the records afresh: the default block (no rectangle).
    ASSERT_EQ(w->Release(), 0);
    EXPECT_FALSE(w->roi);
    ASSERT_EQ(w->Init(), 0);
    ASSERT_TRUE(w->roi);
    EXPECT_EQ(w->assist.payloadSize, 20);
    EXPECT_EQ(w->roi->regionCount, -1);
}

// Every unit is one SEI message of its declared size followed by the
// trailing byte 0x80: a picture-ROI record that ends inside a byte (a region
// list alone) is completed with zero bits before the stop bit.
TEST(SideInfoWriter, TheStopBitFollowsTheDeclaredPayload) {
    uint8_t cells[6] = {0, 1, 1, 1, 0, 0};
    rvcRoiMaskInfo mask;
    mask.gridWidth = 3;
    mask.gridHeight = 2;
    mask.cellWidth = mask.cellHeight = 8;
    mask.mask = cells;
    const ns_base::rvcRoiRegion g{0.1f, 0.2f, 0.6f, 0.7f, 0};
    struct Row {
        const char* what;
        int32_t kind;
        int32_t regions;  // -1: no region list
        bool mask;
    };
    const Row rows[] = {
        {"one region", 2, 1, false},     {"empty region list", 2, 0, false}, {"mask only", 2, -1, true},
        {"region and mask", 2, 1, true}, {"video assist", 0, -1, false},     {"bits info", 1, -1, false},
    };
    for (const Row& row : rows) {
        std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(
            ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
        ASSERT_TRUE(w);
        w->pictureType = 2;
        w->roi->SetRegions(row.regions > 0 ? &g : nullptr, row.regions);
        w->roi->maskInfo = row.mask ? &mask : nullptr;
        Bytes buffer(256, 0);
        int32_t length = 0;
        ASSERT_EQ(w->InsertSideInfoNal(row.kind, buffer.data(), &length, int32_t(buffer.size())), 0) << row.what;
        const Nal nal(Bytes(buffer.begin() + 4, buffer.begin() + length));
        const Bytes& u = nal.bytes;
        ASSERT_GE(u.size(), 4u) << row.what;
        EXPECT_EQ(u[0], 0x06) << row.what;
        EXPECT_EQ(u[1], 0x05) << row.what;
        ASSERT_LT(u[2], 0xFF) << row.what;
        EXPECT_EQ(u.size(), size_t(3 + u[2] + 1)) << row.what;
        EXPECT_EQ(u.back(), 0x80) << row.what;
    }
}

// ---------------------------------------------------------------- ROI

// A ROI payload (after the tag) built bit by bit, parsed with its size.
struct RoiBits {
    RoiBits() { writer.Attach(buffer.data(), uint32_t(buffer.size())); }
    void Put(int n, uint32_t v) { writer.PutBits(n, v); }
    int32_t Parse(ns_base::rvcCPicRoiInfoExtParser* p) {
        writer.FlushToByte();
        const int32_t bytes = int32_t(writer.BytesWritten());
        reader.Attach(buffer.data(), bytes);
        p->payloadSize = bytes + 4;
        return p->Parse(&reader);
    }
    std::array<uint8_t, 512> buffer{};
    ns_base::rvcCEncBitstream writer;
    ns_avc::rvcCBsReader reader;
};

std::unique_ptr<ns_base::rvcCPicRoiInfoExtParser> RoiParser() {
    int32_t r = -1;
    std::unique_ptr<ns_base::rvcCPicRoiInfoExtParser> p(ns_base::rvcCPicRoiInfoExtParser::Create(&r));
    EXPECT_EQ(r, 0);
    return p;
}

// A refused region list leaves no count behind, even after a good list in an
// earlier message of the same picture: the count never exceeds the 50 regions
// held, nor names regions of the earlier message (mended: a count of 51 to
// 255 stayed stored while only 50 regions exist).
TEST(PicRoi, RefusedRegionListLeavesNoCount) {
    struct Row {
        const char* what;
        uint32_t count;
        uint32_t size_field;  // wire size field, ~0u: none
        int coordinates;      // 8-bit coordinates following
        uint32_t code;
    };
    const Row rows[] = {
        {"count 51", 51, 2, 4 * 51, 0xfeedff80},
        {"count 200", 200, 2, 4 * 60, 0xfeedff80},
        {"count 255", 255, 2, 4 * 60, 0xfeedff80},
        {"no size field", 5, ~0u, 0, 0xfeedff80},
        {"size code 5", 2, 4, 0, 0xfee3ff80},
        {"regions cut short", 3, 2, 4 * 2, 0xfee1ff80},
        {"inverted corners", 2, 2, 8, 0xfed0ff80},
    };
    for (const Row& row : rows) {
        auto p = RoiParser();
        {
            RoiBits good;
            good.Put(8, 1);
            good.Put(8, 3);
            good.Put(4, 2);
            for (int i = 0; i < 3; ++i)
                for (uint32_t v : {10u, 20u, 200u, 100u}) good.Put(8, v);
            ASSERT_EQ(good.Parse(p.get()), 0) << row.what;
            ASSERT_EQ(p->regionCount, 3);
        }
        RoiBits b;
        b.Put(8, 1);
        b.Put(8, row.count);
        if (row.size_field != ~0u) b.Put(4, row.size_field);
        // Coordinates that make every region but the last valid one.
        for (int i = 0; i < row.coordinates; ++i) b.Put(8, i % 4 < 2 ? 0u : (i + 4 >= row.coordinates ? 0u : 100u));
        EXPECT_EQ(b.Parse(p.get()), C(row.code)) << row.what;
        EXPECT_EQ(p->regionCount, -1) << row.what;
        EXPECT_EQ(p->regionCountCopy, -1) << row.what;
        EXPECT_EQ(p->regionsValid, 0) << row.what;
        p->TakeRegionInfo();
        EXPECT_EQ(p->regionCount, -1) << row.what;
    }
}

TEST(PicRoi, RegionRows) {
    {
        auto p = RoiParser();
        RoiBits b;
        b.Put(8, 1);
        b.Put(8, 51);
        b.Put(8, 0);
        EXPECT_EQ(b.Parse(p.get()), C(0xfeedff80));
    }
    {
        auto p = RoiParser();
        RoiBits b;
        b.Put(8, 1);
        b.Put(8, 0);
        EXPECT_EQ(b.Parse(p.get()), 0);
        EXPECT_EQ(p->regionCount, 0);
        EXPECT_EQ(p->regionsValid, 1);
    }
    {
        auto p = RoiParser();
        RoiBits b;
        b.Put(8, 1);
        b.Put(8, 1);
        b.Put(4, 2);
        for (uint32_t v : {0u, 0u, 128u, 64u}) b.Put(8, v);
        EXPECT_EQ(b.Parse(p.get()), 0);
        EXPECT_FLOAT_EQ(p->region[0].left, 0.0f);
        EXPECT_FLOAT_EQ(p->region[0].right, 0.5f);
        EXPECT_FLOAT_EQ(p->region[0].bottom, 0.25f);
    }
    {
        auto p = RoiParser();
        RoiBits b;
        b.Put(8, 1);
        b.Put(8, 1);
        b.Put(4, 2);
        for (uint32_t v : {10u, 0u, 10u, 64u}) b.Put(8, v);
        EXPECT_EQ(b.Parse(p.get()), C(0xfed0ff80));
        EXPECT_EQ(p->regionCount, -1);
    }
    {
        // A size code of 5 (32-bit coordinates) is refused as malformed.
        auto p = RoiParser();
        RoiBits b;
        b.Put(8, 1);
        b.Put(8, 1);
        b.Put(4, 4);
        for (int i = 0; i < 8; ++i) b.Put(16, 0x1234);
        EXPECT_EQ(b.Parse(p.get()) & 0xFFFF, 0xff80);
    }
    {
        auto p = RoiParser();
        RoiBits b;
        b.Put(8, 4);
        b.Put(16, 0);
        EXPECT_EQ(b.Parse(p.get()), C(0xfeb3ffff));
    }
}

// Writes a record through an SEI NAL unit and parses it back through the framing.
struct RoiRoundTrip {
    explicit RoiRoundTrip(ns_base::rvcCPicRoiInfoExtWriter* w) {
        std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> pw(
            ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
        *pw->roi = *w;
        buffer.assign(4096, 0);
        int32_t length = 0;
        result = pw->InsertSideInfoNal(2, buffer.data(), &length, int32_t(buffer.size()));
        buffer.resize(size_t(length));
        parser.reset(rvcCPacketUnitExtParser::Create());
        nal = std::make_unique<Nal>(Bytes(buffer.begin() + 4, buffer.end()));
        parse_result = parser->ParseSeiPayload(&nal->reader);
    }
    Bytes buffer;
    int32_t result = -1, parse_result = -1;
    std::unique_ptr<rvcCPacketUnitExtParser> parser;
    std::unique_ptr<Nal> nal;
};

TEST(PicRoi, WriterRows) {
    int32_t r = 0;
    std::unique_ptr<ns_base::rvcCPicRoiInfoExtWriter> w(ns_base::rvcCPicRoiInfoExtWriter::Create(&r));
    ns_base::rvcRoiRegion regions[3] = {{0, 0, 1, 1, 0}, {0.1f, 0.1f, 0.2f, 0.2f, 0}, {0.3f, 0.3f, 0.4f, 0.4f, 0}};
    w->SetRegions(regions, 3);
    w->sizeCode = 3;
    RoiRoundTrip t(w.get());
    ASSERT_EQ(t.result, 0);
    ASSERT_EQ(t.parse_result, 0);
    // 00 00 00 01 06 05 size 'XQPR' 01 01 (sizeCode-1=2 in 4 bits) then 0, 0, 255, 255.
    const Bytes& b = t.buffer;
    ASSERT_GE(b.size(), 18u);
    EXPECT_EQ(b[11], 1);
    EXPECT_EQ(b[12], 1);  // count byte 1 for three regions
    EXPECT_EQ(t.parser->roi()->regionCount, 1);
    EXPECT_FLOAT_EQ(t.parser->roi()->region[0].left, 0.0f);
    EXPECT_FLOAT_EQ(t.parser->roi()->region[0].right, 255.0f / 256.0f);
}

TEST(PicRoi, TwoLevelMaskRunsAndRoundTrip) {
    int32_t r = 0;
    std::unique_ptr<ns_base::rvcCPicRoiInfoExtWriter> w(ns_base::rvcCPicRoiInfoExtWriter::Create(&r));
    uint8_t cells[8] = {0, 0, 1, 1, 1, 0, 0, 0};
    rvcRoiMaskInfo m;
    m.gridWidth = 4;
    m.gridHeight = 2;
    m.cellWidth = 16;
    m.cellHeight = 16;
    m.mask = cells;
    m.maskMode = 2;
    m.maskValueA = 0x1111;
    m.maskValueB = 0x2222;
    m.maskValueC = 0x3333;
    w->maskInfo = &m;
    RoiRoundTrip t(w.get());
    ASSERT_EQ(t.result, 0);
    ASSERT_EQ(t.parse_result, 0);
    rvcRoiMaskInfo* got = t.parser->roi()->TakeMaskInfo();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->gridWidth, 4);
    EXPECT_EQ(got->gridHeight, 2);
    EXPECT_EQ(got->maskValueC, 0x3333);
    EXPECT_EQ(got->maskKind, 0);
    EXPECT_EQ(Bytes(got->mask, got->mask + 8), Bytes(cells, cells + 8));
    EXPECT_EQ(t.parser->roi()->TakeMaskInfo(), nullptr);  // taken once
}

TEST(PicRoi, RandomMasksRoundTrip) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        const bool four = trial % 2 == 1;
        rvcRoiMaskInfo m;
        m.maskKind = four ? 1 : 0;
        m.gridWidth = 1 + int32_t(rng() % 40);
        m.gridHeight = (four ? 3 : 2) + int32_t(rng() % 30);
        m.cellWidth = 1 + int32_t(rng() % 63);
        m.cellHeight = 1 + int32_t(rng() % 63);
        m.levelParam[0] = uint8_t(rng());
        m.levelParam[2] = uint8_t(rng());
        Bytes cells(size_t(m.gridWidth * m.gridHeight));
        const int stay = 1 + int(rng() % 20);
        uint8_t v = uint8_t(rng() % (four ? 4 : 2));
        for (auto& c : cells) {
            if (rng() % uint32_t(stay) == 0) v = uint8_t(rng() % (four ? 4 : 2));
            c = v;
        }
        m.mask = cells.data();
        int32_t r = 0;
        std::unique_ptr<ns_base::rvcCPicRoiInfoExtWriter> w(ns_base::rvcCPicRoiInfoExtWriter::Create(&r));
        w->maskInfo = &m;
        if (trial % 3 == 0) {
            ns_base::rvcRoiRegion g{0.25f, 0.5f, 0.75f, 1.0f, 0};
            w->SetRegions(&g, 1);
        }
        RoiRoundTrip t(w.get());
        ASSERT_EQ(t.result, 0) << trial;
        ASSERT_EQ(t.parse_result, 0) << trial;
        rvcRoiMaskInfo* got = t.parser->roi()->TakeRegionInfo();
        ASSERT_NE(got, nullptr) << trial;
        EXPECT_EQ(got->maskKind, m.maskKind);
        EXPECT_EQ(got->cellWidth, m.cellWidth);
        EXPECT_EQ(got->levelParam[2], four ? m.levelParam[2] : 0);
        ASSERT_EQ(got->gridWidth * got->gridHeight, int32_t(cells.size()));
        EXPECT_EQ(Bytes(got->mask, got->mask + cells.size()), cells) << trial;
        EXPECT_EQ(t.parser->roi()->regionCount, trial % 3 == 0 ? 1 : -1) << trial;
    }
}

TEST(PicRoi, AbsentMaskAndNegativeOrders) {
    int32_t r = 0;
    std::unique_ptr<ns_base::rvcCPicRoiInfoExtWriter> w(ns_base::rvcCPicRoiInfoExtWriter::Create(&r));
    rvcRoiMaskInfo m;  // grid -1 x -1: no mask data
    w->maskInfo = &m;
    RoiRoundTrip t(w.get());
    ASSERT_EQ(t.parse_result, 0);
    // 'XQPR' then type 2, 12 header bytes and 4 bits, then the length byte 7.
    rvcRoiMaskInfo* got = t.parser->roi()->TakeMaskInfo();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->cellWidth, -1);
    EXPECT_EQ(got->cellHeight, -1);
    // A grid one cell high has no two-level run order: refused as malformed.
    auto p = RoiParser();
    RoiBits b;
    b.Put(8, 2);
    for (int i = 0; i < 6; ++i) b.Put(16, 0);
    b.Put(1, 1);
    b.Put(3, 1);
    b.Put(8, 9);
    b.Put(16, 0);
    b.Put(1, 1);
    b.Put(10, 4);
    b.Put(10, 1);
    b.Put(6, 1);
    b.Put(6, 1);
    b.Put(1, 0);
    b.Put(3, 0b011);  // would be a run of 4 with order 0
    b.Put(16, 0xFFFF);
    b.Put(16, 0xFFFF);
    b.Put(16, 0xFFFF);
    EXPECT_EQ(b.Parse(p.get()) & 0xFFFF, 0xff80);
}

TEST(SideInfo, TraceHeadersReadsOurSeiAndX264UserDataIsIgnored) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=64x48:rate=25", 1, {"--no-cabac"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    // x264's own user-data SEI (its UUID and option text) is not ours.
    std::unique_ptr<rvcCPacketUnitExtParser> p(rvcCPacketUnitExtParser::Create());
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 31) == 6) {
            Nal nal(Bytes(stream.begin() + long(i) + 3, stream.end()));
            EXPECT_EQ(p->ParseSeiPayload(&nal.reader), 0);
        }
    }
    EXPECT_FALSE(p->has_assist());
    EXPECT_EQ(p->roi()->regionCount, -1);
    // Our video-assist and ROI units in front of the stream.
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> w(
        ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
    w->streamParams[0] = 640;
    ns_base::rvcRoiRegion g{0.1f, 0.2f, 0.3f, 0.4f, 0};
    w->roi->SetRegions(&g, 1);
    uint8_t cells[12] = {0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1};
    rvcRoiMaskInfo m;
    m.gridWidth = 4;
    m.gridHeight = 3;
    m.cellWidth = m.cellHeight = 16;
    m.mask = cells;
    w->roi->maskInfo = &m;
    Bytes buffer(stream.size() + 512);
    std::copy(stream.begin(), stream.end(), buffer.begin());
    int32_t length = int32_t(stream.size());
    ASSERT_EQ(w->InsertSideInfoNal(2, buffer.data(), &length, int32_t(buffer.size())), 0);
    ASSERT_EQ(w->InsertSideInfoNal(0, buffer.data(), &length, int32_t(buffer.size())), 0);
    buffer.resize(size_t(length));
    test_support::temp_dir dir;
    test_support::write_file(dir.path() + "/s.264", buffer);
    test_support::run_options opts;
    opts.capture_err = true;
    const auto run = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "trace", "-i",
                                                dir.path() + "/s.264", "-c", "copy", "-bsf:v", "trace_headers",
                                                "-f", "null", "-"},
                                               opts);
    ASSERT_EQ(run.status, 0) << run.err;
    // Three user-data SEI messages: ours two (the video assist of 28 bytes)
    // and x264's.
    size_t found = 0;
    for (size_t at = run.err.find("last_payload_type_byte"); at != std::string::npos;
         at = run.err.find("last_payload_type_byte", at + 1))
        if (run.err.compare(run.err.find("= ", at) + 2, 2, "5\n") == 0) ++found;
    EXPECT_EQ(found, 3u);
    EXPECT_NE(run.err.find("last_payload_size_byte                               00011100 = 28"), std::string::npos);
    EXPECT_EQ(run.err.find("Failed to read"), std::string::npos) << run.err.substr(0, 4000);
}

}  // namespace
