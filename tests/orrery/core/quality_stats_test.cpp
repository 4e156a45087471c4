/*
 * Checks the per-second quality statistics, the codec and packet-timing collection and the SPS
 * probe against worked values, Python scripts and a stream made by ffmpeg. The statistics tests
 * feed frames while moving a manual clock by hand, so where a second closes depends on the steps
 * and not on the speed of the machine. Records build up as seconds close, and a summary then turns
 * them into a fixed array of words that the tests read by index. The probe test compares the bytes
 * handed to a recording parser with those from a separate Python version of the stripping.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/quality_stats.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;

class QualityStatsTest : public ::testing::Test {
protected:
    QualityStatsTest() : clock_(50'000), source_(clock_) {}

    // One second of `frames` frames.
    void Second(CSubjectiveQualityAssess& q, int frames, int32_t w, int32_t h, uint32_t bytes, int32_t qp,
                bool share = false) {
        for (int i = 0; i < frames; ++i) {
            q.OnFrame(share, false, w, h, bytes, qp);
            clock_.advance_ms(1000 / frames);
        }
        clock_.advance_ms(1000 - (1000 / frames) * frames);
        q.OnFrame(share, false, w, h, bytes, qp);  // closes the second (counted in the next)
    }

    // Members are built in the order they are declared and destroyed in reverse. source_ is
    // constructed from clock_, so clock_ has to stay above it.
    compat::manual_clock clock_;
    compat::scoped_clock_source source_;
};

TEST_F(QualityStatsTest, ClassRateAndSizeScore100) {
    CSubjectiveQualityAssess q;
    q.SetClassIndex(3);  // 1280x720 at 30
    q.OnFrame(false, false, 1280, 720, 5000, 25);
    // Thirty steps of 34 ms make 1,020 ms while twenty-nine make only 986, so each pass goes just
    // past a full second. The three passes cover 3,060 ms, enough for the two closed seconds
    // required below.
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < 30; ++i) {
            clock_.advance_ms(34);
            q.OnFrame(false, false, 1280, 720, 5000, 25);
        }
    }
    ASSERT_GE(q.Seconds().size(), 2u);
    for (const auto& s : q.Seconds()) {
        EXPECT_GE(s.frames, 30);
        EXPECT_EQ(s.score, 100);
        EXPECT_EQ(s.width, 1280);
    }
    uint32_t out[13];
    q.GetSummary(out);
    // Words 9 to 11 carry the score, 100 in each record here, and word 2 the quantiser of 25 given
    // with each frame.
    EXPECT_EQ(out[9], 100u);
    EXPECT_EQ(out[10], 100u);
    EXPECT_EQ(out[11], 100u);
    EXPECT_EQ(out[2], 25u);
    EXPECT_TRUE(q.Seconds().empty()) << "the summary empties the list";
    // With no records left, the summary still writes all 13 words, so the values of the first call
    // do not linger in the array.
    q.GetSummary(out);
    for (uint32_t v : out) EXPECT_EQ(v, 0u);
}

// The summary's deviations equal Python's statistics.pstdev, as
// trunc(min(pstdev, 100) + 0.5), over the same per-second records.
TEST_F(QualityStatsTest, DeviationsEqualPythonPstdev) {
    CSubjectiveQualityAssess q;
    q.SetClassIndex(2);
    const int frames[] = {24, 12, 20, 24, 8, 15, 24, 24};
    const uint32_t bytes[] = {3000, 9000, 1200, 4000, 20000, 700, 3000, 6500};
    const int32_t qps[] = {22, 35, 41, 28, 51, 33, 30, 45};
    q.OnFrame(false, false, 640, 360, 0, 30);
    for (size_t s = 0; s < std::size(frames); ++s) {
        for (int i = 0; i < frames[s]; ++i) {
            clock_.advance_ms(1000 / frames[s]);
            q.OnFrame(false, false, 640 - 16 * static_cast<int32_t>(s), 360, bytes[s], qps[s]);
        }
        // The integer division above can leave a pass short of a second: 24 frames at 41 ms take
        // 984 ms. The extra 40 ms brings that to 1,024, so each of the eight passes spans more
        // than 1,000 ms.
        clock_.advance_ms(40);
    }
    std::ostringstream args;
    std::vector<std::string> columns(4);
    // The columns have to be copied before GetSummary runs, because the summary empties the list.
    for (const auto& s : q.Seconds()) {
        columns[0] += std::to_string(s.frames) + ",";
        columns[1] += std::to_string(s.kbps) + ",";
        columns[2] += std::to_string(s.quantiser) + ",";
        columns[3] += std::to_string(s.score) + ",";
    }
    ASSERT_GE(q.Seconds().size(), 6u);
    // The script prints one deviation per column in argument order, and skips the empty field
    // after each trailing comma. A variance of 1e-6 or less prints 0.
    const auto r = test_support::run_python(
        "import sys, statistics\n"
        "for col in sys.argv[1:]:\n"
        "    xs = [int(v) for v in col.split(',') if v]\n"
        "    var = statistics.pvariance(xs)\n"
        "    print(0 if var <= 1e-6 else int(min(statistics.pstdev(xs), 100) + 0.5))\n",
        columns);
    ASSERT_EQ(r.status, 0);
    uint32_t out[13];
    q.GetSummary(out);
    std::istringstream lines(r.out);
    uint32_t expected[4];
    for (uint32_t& e : expected) lines >> e;
    EXPECT_EQ(out[0], expected[0]) << "frames " << columns[0];
    EXPECT_EQ(out[1], expected[1]) << "kbit/s " << columns[1];
    EXPECT_EQ(out[5], expected[2]) << "quantiser " << columns[2];
    EXPECT_EQ(out[12], expected[3]) << "score " << columns[3];
    // Frame sizes range from 700 to 20,000 bytes, so the bit rate must vary. A zero here would
    // mean the comparison had only matched zeros.
    EXPECT_GT(out[1], 0u);
}

TEST_F(QualityStatsTest, StreamSizeSetsTheSizeTable) {
    struct Case {
        int32_t w, h;
        QualitySizeEntry expected[4];
    };
    // The expected sizes keep the stream's shape: 1280x1024 is 5:4, so a height of 180 gives a
    // width of 225 and 720 gives 900. No entry grows past a 640x480 stream, while 8x8 is raised to
    // 16x16. The rates are the same for each stream.
    const Case cases[] = {
        {1920, 1080, {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1280, 720, 30}}},
        {1280, 1024, {{225, 180, 12}, {450, 360, 24}, {900, 720, 30}, {900, 720, 30}}},
        {640, 480, {{320, 240, 12}, {640, 480, 24}, {640, 480, 30}, {640, 480, 30}}},
        {8, 8, {{16, 16, 12}, {16, 16, 24}, {16, 16, 30}, {16, 16, 30}}},
    };
    for (const Case& c : cases) {
        CSubjectiveQualityAssess q;
        const StreamInfoRecord info{{0, 1, 0, 0}, c.w, c.h};
        q.SetStreamInfo(&info);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(q.SizeTable()[i].width, c.expected[i].width) << c.w << " entry " << i;
            EXPECT_EQ(q.SizeTable()[i].height, c.expected[i].height) << c.w << " entry " << i;
            EXPECT_EQ(q.SizeTable()[i].rate, c.expected[i].rate);
        }
    }
    // Neither a null record nor one whose leading values are all 0 changes the table. Entry 3
    // shows it: it keeps its width of 1920, where an accepted 1920x1080 record would make it 1280.
    CSubjectiveQualityAssess q;
    q.SetStreamInfo(nullptr);
    const StreamInfoRecord off{{0, 0, 0, 0}, 1920, 1080};
    q.SetStreamInfo(&off);
    EXPECT_EQ(q.SizeTable()[0].width, 320);
    EXPECT_EQ(q.SizeTable()[3].width, 1920);
}

TEST_F(QualityStatsTest, CodecInfoHistogramAndSeconds) {
    CCodecInfoCollection c;
    // Keys 1..5: the fifth distinct key is not counted; 3 dominates.
    const uint32_t keys[] = {1, 2, 3, 3, 4, 5, 5, 5, 3, 1};
    for (uint32_t k : keys) {
        c.OnFrame(0, 0, 0, 0, 10, 20, 40, k);
        clock_.advance_ms(150);
    }
    int32_t out[CCodecInfoCollection::kSummaryWords];
    c.SetPair(7, 9);
    c.GetSummary(out);
    EXPECT_EQ(out[14], 3);
    // All ten frames go through the histogram, including the last two, which the per-second words
    // leave out. Keys 1 to 4 were seen 2, 1, 3 and 1 times, so key 3 has 3 of 7 counted frames, 42
    // percent after integer division.
    EXPECT_EQ(out[15], 3 * 100 / 7);
    EXPECT_EQ(out[16], 7);
    EXPECT_EQ(out[17], 9);
    // One closed second (the frames up to 1,050 ms): eight frames, a 10, b 20,
    // c 40. Words: mean max a, mean max b, then mean, max, min and deviation
    // of the count, of the average c and of the share of c above 33.
    const int32_t words[14] = {10, 20, 8, 8, 8, 0, 40, 40, 40, 0, 100, 100, 100, 0};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(out[i], words[i]) << "word " << i;

    // A sample exactly 15,000 ms old still counts at the first check. At the second, the earlier
    // samples are at least 15,001 ms old and only the new one is left.
    c.OnResolution(0, 720);
    c.OnResolution(1280, 720);
    clock_.advance_ms(15000);
    c.OnResolution(1280, 720);
    EXPECT_EQ(c.ResolutionCount(), 2u);
    clock_.advance_ms(15001);
    c.OnResolution(1280, 720);
    EXPECT_EQ(c.ResolutionCount(), 1u);
}

TEST_F(QualityStatsTest, PacketTimingRaisesTheState) {
    CCodecInfoCollection c;
    c.OnFrame(0, 0, 0, 0, 1, 1, 1, 1);  // flags clear
    for (uint32_t i = 0; i < 10; ++i) {
        c.OnPacketTiming(0, 0, i * 3000, static_cast<uint32_t>(clock_.monotonic_ms()), 20);
        clock_.advance_ms(33);
    }
    EXPECT_EQ(c.TimingState(), 0u);
    clock_.advance_ms(3000);
    // One late entry among 100; the next evaluation comes 3 s after the last.
    for (uint32_t i = 0; i < 100; ++i) {
        // One value of 200 among values of 20 is enough to raise the state. The loop lasts 3,300
        // ms, longer than the 3 s between evaluations, so one comes due after the late entry at
        // index 5.
        c.OnPacketTiming(0, 0, i * 3000, static_cast<uint32_t>(clock_.monotonic_ms()), i == 5 ? 200 : 20);
        clock_.advance_ms(33);
    }
    CCodecInfoCollection::Timing t{};
    c.GetTiming(&t);
    EXPECT_EQ(t.state, 1u);
    EXPECT_EQ(t.interval, 33u);
}

// Answers with a fixed 1280x720 whatever it is given, so the size checks show only that the
// parser's output reaches the caller. The bytes are copied during the call so that they can be
// compared after ProbeSps has returned.
struct RecordingParser : ISequenceHeaderParser {
    std::vector<uint8_t> bytes;
    bool ParseSequenceHeader(const uint8_t* data, uint32_t length, uint32_t out[3]) override {
        bytes.assign(data, data + length);
        out[0] = 1280;
        out[1] = 720;
        out[2] = 1;
        return true;
    }
};

std::string StripInPython(const std::string& hex) {
    // The script first finds the end, a 00 00 00 01 or a 00 00 01 with no zero before it, then
    // takes at most 200 bytes and drops each 03 that follows two zeros. So 00 00 03 01 comes out
    // as 00 00 01. The zero count restarts after a dropped byte, and the limit applies before the
    // dropping.
    const auto r = test_support::run_python(
        "import sys\n"
        "data = bytes.fromhex(sys.argv[1])\n"
        "end = len(data)\n"
        "for i in range(1, len(data) - 2):\n"
        "    if data[i] == 0 and data[i+1] == 0 and ((i + 3 < len(data) and data[i+2] == 0 and data[i+3] == 1)\n"
        "                                       or (data[i+2] == 1 and data[i-1] != 0)):\n"
        "        end = i; break\n"
        "out = bytearray(); zeros = 0\n"
        "for b in data[:min(end, 200)]:\n"
        "    if zeros >= 2 and b == 3:\n"
        "        zeros = 0; continue\n"
        "    out.append(b); zeros = zeros + 1 if b == 0 else 0\n"
        "print(out.hex())\n",
        {hex});
    EXPECT_EQ(r.status, 0);
    return r.out.substr(0, r.out.find('\n'));
}

// ProbeSps hands the parser the SPS without emulation-prevention bytes, up to
// the next start code, exactly as a Python script strips it.
TEST_F(QualityStatsTest, ProbeSpsHandsTheStrippedSps) {
    namespace fs = std::filesystem;
    test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path file = fs::path(dir.path()) / "probe.264";
    const auto made = test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                 "testsrc2=size=1280x720:rate=30", "-frames:v", "1", "-c:v",
                                                 "libx264", "-f", "h264", file.string()},
                                                {});
    ASSERT_EQ(made.status, 0);
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
    fs::remove(file);
    // The first NAL of type 7 and everything after it.
    size_t at = 0;
    // The three-byte pattern also matches the tail of a four-byte start code. The low five bits of
    // the next byte are the NAL type. A match sets at to 3 or more, which lets 0 stand for nothing
    // found.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && (stream[i + 3] & 31) == 7) {
            at = i + 3;
            break;
        }
    }
    ASSERT_NE(at, 0u);
    const std::vector<uint8_t> from_x264(stream.begin() + static_cast<long>(at), stream.end());
    const std::vector<std::string> inputs = {
        test_support::to_hex(from_x264.data(), std::min<size_t>(from_x264.size(), 400)),
        "6764001facd9405005bb011000000300100000030320f18319a0",            // holds 00 00 03
        "6764001facd9405005bb0110000003001000000303200000000168ee3c80",    // then a PPS
        "6742c01eda02802dd0000003000100000301e0f1622e4800000168",          // baseline, 00 00 01 after 48
    };
    for (const std::string& hex : inputs) {
        const auto nal = test_support::from_hex(hex);
        RecordingParser parser;
        uint8_t work[200];
        // The outputs start at -9, a value no check expects, so an output left unwritten fails the
        // test. The rejected inputs further down rely on the same thing.
        int32_t w = -9, h = -9, type = -9, profile = -9;
        ProbeSps(work, &parser, nal.data(), static_cast<uint32_t>(nal.size()), &w, &h, &type, &profile);
        EXPECT_EQ(type, 7);
        EXPECT_EQ(profile, nal[1]);
        EXPECT_EQ(w, 1280);
        EXPECT_EQ(h, 720);
        EXPECT_EQ(test_support::to_hex(parser.bytes.data(), parser.bytes.size()), StripInPython(hex)) << hex;
    }
    struct Bad {
        std::string hex;
    };
    // The rejected inputs are an empty one, beginnings of an SPS of at most five bytes, one of
    // type 7 with another second byte, and two whose first byte gives type 8. Each must set type
    // to -1, clear the other outputs and leave the parser uncalled.
    const Bad bad[] = {{""}, {"67640"}, {"676400"}, {"6764001fac"}, {"6858001facd940"}, {"6758001facd940"},
                       {"68ee3c80000001"}};
    for (const Bad& b : bad) {
        // An odd number of digits is padded with a 0, so that from_hex gets whole bytes.
        const auto nal = test_support::from_hex(b.hex.size() % 2 ? b.hex + "0" : b.hex);
        RecordingParser parser;
        uint8_t work[200];
        int32_t w = -9, h = -9, type = -9, profile = -9;
        ProbeSps(work, &parser, nal.data(), static_cast<uint32_t>(nal.size()), &w, &h, &type, &profile);
        EXPECT_EQ(type, -1) << b.hex;
        EXPECT_EQ(profile, 0);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_TRUE(parser.bytes.empty());
    }
}

}  // namespace
