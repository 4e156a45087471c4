// The encoder side's UUID records and SPS unit: the stream-layout and
// bitstream-info SEI messages as ffmpeg's trace_headers reads them, the
// layout's fill for one to three temporal layers, and AppendSpsNal, whose
// unit for an SPS read from an x264 stream must be x264's own bytes.
#include "codec/avc/sideinfo/side_info.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using ns_base::rvcCPacketUnitExtWriter;

std::unique_ptr<rvcCPacketUnitExtWriter> MakeWriter() {
    return std::unique_ptr<rvcCPacketUnitExtWriter>(rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
}

// One SEI NAL unit, Annex B, whose message `write` puts into the writer.
template <typename Write>
Bytes SeiUnit(Write write) {
    Bytes staged(512), out(600);
    ns_avc::rvcCBsWriter w;
    w.Attach(staged.data(), uint32_t(staged.size()));
    w.PutBits(8, 0x06);
    EXPECT_EQ(write(&w), 0);
    w.PutBits(1, 1);
    w.FlushToByte();
    const int32_t n = ns_base::rvcPackageNal(staged.data(), int32_t(w.BytesWritten()), out.data(), int32_t(out.size()));
    EXPECT_GT(n, 0);
    out.resize(size_t(n));
    return out;
}

// The SEI messages trace_headers reads in front of a small x264 stream.
std::string TraceWithUnits(const std::vector<Bytes>& units) {
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=64x48:rate=25", 1, {"--no-cabac"}, &err);
    EXPECT_FALSE(stream.empty()) << err;
    Bytes all;
    for (const Bytes& u : units) all.insert(all.end(), u.begin(), u.end());
    all.insert(all.end(), stream.begin(), stream.end());
    test_support::temp_dir dir;
    test_support::write_file(dir.path() + "/s.264", all);
    test_support::run_options opts;
    opts.capture_err = true;
    const auto run = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "trace", "-i",
                                                dir.path() + "/s.264", "-c", "copy", "-bsf:v", "trace_headers",
                                                "-f", "null", "-"},
                                               opts);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Failed to read"), std::string::npos) << run.err.substr(0, 4000);
    return run.err;
}

// The values trace_headers printed for a field name, in order.
std::vector<long> Values(const std::string& trace, const std::string& field) {
    std::vector<long> out;
    const std::regex re(field + R"(\s+[01]+ = (-?\d+))");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stol((*it)[1]));
    return out;
}

TEST(LayoutRecords, TraceHeadersReadsBothUuidMessages) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    auto w = MakeWriter();
    ASSERT_TRUE(w);
    w->bitsLayer.temporalLayers = 2;
    w->bitsLayer.targetBitrateBps = 1'500'000;
    const Bytes layout = SeiUnit([&](ns_avc::rvcCBsWriter* bw) {
        return w->WriteStreamLayout(bw, ns_base::rvcLayoutSize(1280, 720), ns_base::rvcLayoutSize(1280, 720));
    });
    const Bytes info = SeiUnit([&](ns_avc::rvcCBsWriter* bw) { return w->WriteBitstreamInfo(bw, true, 3); });
    // Payload sizes: 16 UUID bytes, 8 presence bytes, a flag byte, the
    // description size and two 16-byte layer descriptions; 16 + 2.
    w->streamLayout.payloadSize = 16 + 8 + 1 + 1 + 2 * 16;
    const Bytes layoutSized = SeiUnit([&](ns_avc::rvcCBsWriter* bw) { return w->streamLayout.Write(bw); });
    const std::string trace = TraceWithUnits({layoutSized, info});
    const std::vector<long> types = Values(trace, "last_payload_type_byte");
    const std::vector<long> sizes = Values(trace, "last_payload_size_byte");
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], 5);
    EXPECT_EQ(types[1], 5);
    EXPECT_EQ(sizes[0], 58);
    EXPECT_EQ(sizes[1], 18);
    // The UUID bytes as trace_headers prints them.
    const std::vector<long> uuid = Values(trace, R"(uuid_iso_iec_11578\[\d+\])");
    ASSERT_GE(uuid.size(), 32u) << trace.substr(0, 3000);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(uuid[size_t(i)], ns_base::kStreamLayoutUuid[i]) << i;
        EXPECT_EQ(uuid[size_t(16 + i)], ns_base::kBitstreamInfoUuid[i]) << i;
    }
    // The default-sized layout message is 42 bytes whatever the layer count.
    EXPECT_EQ(layout[6], 42);
}

// The layout's bytes after the UUID for one to three layers, read back by
// field position: presence byte 7, the flag, the description size and each
// description's sizes, rate, frame-rate index, type and priority.
TEST(LayoutRecords, LayoutFillPerLayerCount) {
    struct Row {
        int layers;
        long long rate;
        std::vector<uint32_t> rates;
        std::vector<int> fps;
    };
    const std::vector<Row> rows = {
        {1, 1'000'000, {1'000'000}, {4}},
        {2, 1'000'000, {600'000, 400'000}, {2, 4}},
        {3, 900'000, {360'000, 270'000, 270'000}, {0, 2, 4}},
        {7, 900'000, {360'000, 270'000, 270'000}, {0, 2, 4}},  // clamped to three
    };
    for (const Row& row : rows) {
        auto w = MakeWriter();
        ASSERT_TRUE(w);
        w->bitsLayer.temporalLayers = row.layers;
        w->bitsLayer.targetBitrateBps = row.rate;
        Bytes buf(256);
        ns_avc::rvcCBsWriter bw;
        bw.Attach(buf.data(), uint32_t(buf.size()));
        ASSERT_EQ(w->WriteStreamLayout(&bw, ns_base::rvcLayoutSize(1920, 1088), ns_base::rvcLayoutSize(1920, 1080)), 0);
        const size_t n = row.rates.size();
        ASSERT_EQ(bw.BytesWritten(), 2 + 16 + 8 + 1 + 1 + 16 * n) << row.layers;
        EXPECT_EQ(bw.MarkCount(), 1);
        const uint8_t* p = buf.data() + 18;
        EXPECT_EQ(p[7], (1u << n) - 1) << row.layers;
        EXPECT_EQ(p[8], 1);   // reserved 0, descriptions present
        EXPECT_EQ(p[9], 16);  // description size
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* d = p + 10 + 16 * i;
            auto u16 = [&](int at) { return uint32_t(d[at]) << 8 | d[at + 1]; };
            EXPECT_EQ(u16(0), 1920u);
            EXPECT_EQ(u16(2), 1088u);
            EXPECT_EQ(u16(4), 1920u);
            EXPECT_EQ(u16(6), 1080u);
            EXPECT_EQ(u16(8) << 16 | u16(10), row.rates[i]) << row.layers << " layer " << i;
            EXPECT_EQ(d[12] >> 3, row.fps[i]);
            EXPECT_EQ(d[12] & 7, i == 0 ? 0 : 1);
            EXPECT_EQ(d[13] >> 2, 56 + int(i));
            EXPECT_EQ((d[13] >> 1) & 1, 1);  // constrained baseline
            EXPECT_EQ(u16(14), 0u);
        }
    }
}

TEST(LayoutRecords, BitstreamInfoCountsUpAndNullWriters) {
    auto w = MakeWriter();
    ASSERT_TRUE(w);
    Bytes buf(64);
    ns_avc::rvcCBsWriter bw;
    bw.Attach(buf.data(), uint32_t(buf.size()));
    ASSERT_EQ(w->WriteBitstreamInfo(&bw, true, 4), 0);
    ASSERT_EQ(w->WriteBitstreamInfo(&bw, false, 2), 0);
    ASSERT_EQ(w->WriteBitstreamInfo(&bw, true, 9), 0);
    ASSERT_EQ(bw.BytesWritten(), 3u * 20);
    EXPECT_EQ(bw.MarkCount(), 3);
    const int counts[3][2] = {{1, 4}, {1, 2}, {2, 9}};
    for (int i = 0; i < 3; ++i) {
        const uint8_t* m = buf.data() + 20 * i;
        EXPECT_EQ(m[0], 5);
        EXPECT_EQ(m[1], 18);
        EXPECT_EQ(std::memcmp(m + 2, ns_base::kBitstreamInfoUuid, 16), 0);
        EXPECT_EQ(m[18], counts[i][0]);
        EXPECT_EQ(m[19], counts[i][1]);
    }
    EXPECT_EQ(w->WriteBitstreamInfo(nullptr, true, 1), ns_base::kBitstreamInfoNullWriter);
    EXPECT_EQ(w->WriteStreamLayout(nullptr, 0, 0), ns_base::kStreamLayoutNullWriter);
}

// x264's SPS read by our parser and written back by AppendSpsNal is the
// unit x264 wrote, byte for byte, appended after what the buffer held.
TEST(LayoutRecords, AppendSpsNalWritesX264sSps) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    struct Row {
        const char* source;
        std::vector<std::string> options;
    };
    const std::vector<Row> rows = {
        {"testsrc2=size=176x144:rate=25", {"--no-cabac"}},
        {"testsrc2=size=1280x720:rate=30", {"--no-cabac", "--ref", "3"}},
        {"testsrc2=size=1366x768:rate=25", {"--no-cabac", "--profile", "baseline"}},
    };
    for (const Row& row : rows) {
        std::string err;
        const Bytes stream = dec_test::MakeStream(row.source, 1, row.options, &err);
        ASSERT_FALSE(stream.empty()) << err;
        // The SPS unit: from its start code to the next one.
        size_t start = 0;
        while (start + 4 < stream.size() &&
               !(stream[start] == 0 && stream[start + 1] == 0 && stream[start + 2] == 1 && (stream[start + 3] & 31) == 7))
            ++start;
        ASSERT_LT(start + 4, stream.size());
        size_t end = start + 3;
        while (end + 3 < stream.size() && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] == 1)) ++end;
        while (end > start && stream[end - 1] == 0) --end;  // a four-byte start code's zero
        const Bytes escaped(stream.begin() + long(start) + 3, stream.begin() + long(end));
        Bytes rbsp;
        int zeros = 0;
        for (uint8_t b : escaped) {
            if (b == 3 && zeros == 2) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        ns_avc::rvcCBsReader reader;
        reader.Attach(rbsp.data(), int32_t(rbsp.size()));
        reader.ReadBits(8);
        ns_avc::rvcCSpsParser parsed;
        ASSERT_EQ(parsed.Process(&reader), 0) << row.source;
        ns_avc::rvcCSpsWriter sps;
        sps.CopyFrom(parsed);

        auto w = MakeWriter();
        ASSERT_TRUE(w);
        Bytes buf(4096, 0xAB);
        int32_t length = 5;
        ASSERT_EQ(w->AppendSpsNal(sps, buf.data(), &length, int32_t(buf.size())), 0) << row.source;
        Bytes expected = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0, 0, 0, 1};
        expected.insert(expected.end(), escaped.begin(), escaped.end());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + length), expected) << row.source;
        // No room: nothing changes.
        int32_t full = 4090;
        EXPECT_EQ(w->AppendSpsNal(sps, buf.data(), &full, int32_t(buf.size())), static_cast<int32_t>(0xFCE7FFBAu));
        EXPECT_EQ(full, 4090);
    }
}

}  // namespace
