// Telephone events: the queue's rules and the dual-tone generator, checked
// by multimon-ng's DTMF decoder and by a numpy spectrum.
#include "audio/jitter/jb_dtmf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/jitter/jb_errors.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

namespace simpleWren {
namespace {

std::vector<uint8_t> EventPayload(int event, bool end, int volume, int duration) {
    return {static_cast<uint8_t>(event), static_cast<uint8_t>((end ? 0x80 : 0) | volume),
            static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xFF)};
}

TEST(JbDtmf, QueueRules) {
    JbDtmfQueue q{};
    EXPECT_EQ(JbDtmf_InitQueue(&q, 44100, 560), -kJbDtmfDecParameterError);
    EXPECT_EQ(JbDtmf_InitQueue(&q, 8000, -1), -kJbDtmfDecParameterError);
    ASSERT_EQ(JbDtmf_InitQueue(&q, 8000, 560), 0);
    const uint8_t three[3] = {1, 10, 0};
    EXPECT_EQ(JbDtmf_Insert(&q, three, 3, 0), -kJbDtmfInsertError);
    auto p = EventPayload(16, false, 10, 160);
    EXPECT_EQ(JbDtmf_Insert(&q, p.data(), 4, 0), 0);
    p = EventPayload(3, false, 37, 160);
    EXPECT_EQ(JbDtmf_Insert(&q, p.data(), 4, 0), 0);
    EXPECT_EQ(q.count, 0);  // both ignored

    // Five events: the fifth replaces the fourth.
    for (int e = 0; e < 5; ++e) {
        p = EventPayload(e + 1, false, 10, 160);
        ASSERT_EQ(JbDtmf_Insert(&q, p.data(), 4, 1000u + 1000u * e), 0);
    }
    EXPECT_EQ(q.count, 4);
    EXPECT_EQ(q.events[3].event, 5);
    EXPECT_EQ(q.events[3].start, 5000u);
    // Updates of a running event move its end and take the end bit.
    p = EventPayload(1, false, 12, 400);
    ASSERT_EQ(JbDtmf_Insert(&q, p.data(), 4, 1000), 0);
    EXPECT_EQ(q.events[0].end, 1400u);
    EXPECT_EQ(q.events[0].volume, 12);
    p = EventPayload(1, true, 12, 480);
    ASSERT_EQ(JbDtmf_Insert(&q, p.data(), 4, 1000), 0);
    EXPECT_EQ(q.events[0].end, 1480u);
    EXPECT_EQ(q.events[0].endSeen, 1);
    EXPECT_EQ(q.count, 4);
}

TEST(JbDtmf, AnEventWithoutEndPlaysSeventyMillisecondsPastItsEnd) {
    JbDtmfQueue q{};
    ASSERT_EQ(JbDtmf_InitQueue(&q, 8000, 560), 0);
    const auto p = EventPayload(9, false, 5, 800);  // 100 ms from 1000
    ASSERT_EQ(JbDtmf_Insert(&q, p.data(), 4, 1000), 0);
    int16_t event = -1, volume = -1;
    EXPECT_EQ(JbDtmf_Check(&q, &event, &volume, 920), 0);  // not yet started
    uint32_t lastActive = 0;
    for (uint32_t t = 1000; t < 4000; t += 80) {
        if (JbDtmf_Check(&q, &event, &volume, t) == 80) {
            EXPECT_EQ(event, 9);
            EXPECT_EQ(volume, 5);
            lastActive = t;
        }
    }
    // The end is 1800; playout may run 560 samples (70 ms) past it; the block
    // that finds it further than that still plays, then the event is gone.
    EXPECT_EQ(lastActive, 2440u);
    EXPECT_EQ(q.count, 0);

    // With the end seen, the event ends with the block that reaches its end.
    const auto ended = EventPayload(9, true, 5, 800);
    ASSERT_EQ(JbDtmf_Insert(&q, ended.data(), 4, 1000), 0);
    lastActive = 0;
    for (uint32_t t = 1000; t < 4000; t += 80)
        if (JbDtmf_Check(&q, &event, &volume, t) == 80) lastActive = t;
    EXPECT_EQ(lastActive, 1720u);
}

TEST(JbDtmf, GeneratorRefusesBadParameters) {
    JbDtmfGenerator g{1, {0, 0}, {0, 0}, 0};
    int16_t out[480];
    EXPECT_EQ(JbDtmf_Generate(&g, 16, 0, out, 8000, -1), -kJbDtmfDecParameterError);
    EXPECT_EQ(JbDtmf_Generate(&g, 5, 37, out, 8000, -1), -kJbDtmfDecParameterError);
    EXPECT_EQ(JbDtmf_Generate(&g, 5, 0, out, 8000, -2), -kJbDtmfDecParameterError);
    EXPECT_EQ(JbDtmf_Generate(&g, 5, 0, out, 22050, -1), -kJbDtmfGenUnknownSampFreq);
    EXPECT_EQ(JbDtmf_Generate(&g, 5, 0, out, 48000, -1), 480);
}

// The oscillators go on from call to call for one event; another event
// starts its own pair from the start values (carried states of one pair
// would put the other's tones at a wrong level), as a restart does.
TEST(JbDtmf, GeneratorGoesOnForOneEventAndStartsAfreshForAnother) {
    struct Case {
        int first, second;
        bool restart;
        bool continues;  // the second call goes on from the first
    };
    const Case cases[] = {{5, 5, false, true}, {5, 9, false, false}, {5, 5, true, false}};
    for (const Case& c : cases) {
        JbDtmfGenerator g{1, {0, 0}, {0, 0}, 0};
        int16_t a[160];
        ASSERT_EQ(JbDtmf_Generate(&g, c.first, 10, a, 8000, 80), 80);
        g.restart = c.restart ? 1 : 0;
        ASSERT_EQ(JbDtmf_Generate(&g, c.second, 10, a + 80, 8000, 80), 80);
        // The expected second half: one run of 160 samples, or a fresh run of 80.
        JbDtmfGenerator fresh{1, {0, 0}, {0, 0}, 0};
        int16_t expected[160];
        if (c.continues) {
            ASSERT_EQ(JbDtmf_Generate(&fresh, c.second, 10, expected, 8000, 160), 160);
        } else {
            ASSERT_EQ(JbDtmf_Generate(&fresh, c.second, 10, expected + 80, 8000, 80), 80);
        }
        EXPECT_EQ(std::vector<int16_t>(a + 80, a + 160), std::vector<int16_t>(expected + 80, expected + 160))
            << c.first << " then " << c.second << " restart " << c.restart;
    }
}

// Writes the samples as raw 16-bit into a file of the folder; its path.
std::string WriteSamples(const std::vector<int16_t>& pcm, const test_support::temp_dir& dir, const std::string& name) {
    std::string path = dir.path() + "/" + name + ".raw";
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    return path;
}

TEST(JbDtmf, EventFiveHoldsItsTwoTonesAtTheVolumeTablesLevel) {
    for (int rate : {8000, 16000, 32000, 48000}) {
        JbDtmfGenerator g{1, {0, 0}, {0, 0}, 0};
        std::vector<int16_t> pcm(static_cast<size_t>(rate));  // one second, in blocks
        for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(rate / 100))
            ASSERT_EQ(JbDtmf_Generate(&g, 5, 0, pcm.data() + at, rate, -1), rate / 100);
        const test_support::temp_dir dir;
        ASSERT_FALSE(dir.path().empty());
        const std::string path = WriteSamples(pcm, dir, "dtmf5");
        test_support::run_options options;
        options.capture_err = true;
        const auto r = test_support::run_python(R"(
import sys
import numpy as np
rate = int(sys.argv[2])
x = np.fromfile(sys.argv[1], dtype="<i2").astype(float)
w = np.hanning(len(x))
power = np.abs(np.fft.rfft(x * w)) ** 2
out = []
for lo, hi in ((600, 1000), (1100, 1700)):
    k = lo + int(np.argmax(power[lo:hi]))
    band = power[k - 3:k + 4].sum()
    out += [k, round(np.sqrt(4 * band / len(x) / np.sum(w * w)))]
print(out[0], out[2], out[1], out[3], int(np.max(np.abs(x))))
)",
                                                {path, std::to_string(rate)}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        int f1 = 0, f2 = 0, a1 = 0, a2 = 0, peak = 0;
        ASSERT_TRUE(static_cast<bool>(in >> f1 >> f2 >> a1 >> a2 >> peak)) << r.out;
        // Q14 oscillator coefficients put the tones within a hertz or two.
        EXPECT_NEAR(f1, 770, 2) << rate;
        EXPECT_NEAR(f2, 1336, 2) << rate;
        // High tone at the table's 16141 (Q14 of full scale 16384), low 3 dB below.
        EXPECT_NEAR(a2, 16141, 400) << rate;
        EXPECT_NEAR(a1, 16141 * 0.7071, 400) << rate;
        EXPECT_LE(peak, 16141 * 1.75);
    }
}

TEST(JbDtmf, MultimonDecodesADigitSequence) {
    const int rate = 8000;
    std::vector<int16_t> pcm;
    for (int event : {1, 5, 9, 11}) {
        JbDtmfGenerator g{1, {0, 0}, {0, 0}, 0};
        std::vector<int16_t> block(80);
        for (int b = 0; b < 10; ++b) {  // 100 ms of tone
            ASSERT_EQ(JbDtmf_Generate(&g, event, 6, block.data(), rate, -1), 80);
            pcm.insert(pcm.end(), block.begin(), block.end());
        }
        pcm.insert(pcm.end(), 800, 0);  // 100 ms of silence
    }
    const test_support::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string raw8k = WriteSamples(pcm, dir, "dtmf8k");
    const std::string raw22k = dir.path() + "/dtmf22k.raw";
    test_support::run_options options;
    options.capture_err = true;
    const auto sox =
        test_support::run_program({"sox", "-t", "raw", "-r", "8000",  "-e", "signed", "-b", "16", "-c",  "1",
                                   raw8k, "-t", "raw", "-r", "22050", "-e", "signed", "-b", "16", raw22k},
                                  options);
    ASSERT_EQ(sox.status, 0) << sox.err;
    const auto decoded = test_support::run_program({"multimon-ng", "-q", "-a", "DTMF", "-t", "raw", raw22k}, options);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::istringstream lines(decoded.out);
    std::string line, digits;
    while (std::getline(lines, line))
        if (line.rfind("DTMF: ", 0) == 0) digits += line.substr(6);
    EXPECT_EQ(digits, "159#") << decoded.out;
}

}  // namespace
}  // namespace simpleWren
