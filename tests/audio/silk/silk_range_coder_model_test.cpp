// The range coder against a Python model written from its arithmetic alone:
// the bytes an encoder writes (carries and wrap-up included), the bit counts
// after every symbol, and what a decoder reads from arbitrary bytes with
// arbitrary start indices, errors and all.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_range_coder.h"
#include "silk_oracle_support.h"

namespace {


std::vector<uint16_t> RandomCdf(std::mt19937& rng, int symbols, bool skewed) {
    // Distinct inner points; skewed tables have very narrow symbols, which
    // push the range below 2^16 and make the coder write two bytes at once.
    std::vector<int> points;
    while (static_cast<int>(points.size()) < symbols - 1) {
        const int v = skewed ? 65535 - 1 - static_cast<int>(rng() % 40) : 1 + static_cast<int>(rng() % 65534);
        if (std::find(points.begin(), points.end(), v) == points.end()) points.push_back(v);
    }
    std::sort(points.begin(), points.end());
    std::vector<uint16_t> cdf{0};
    for (int p : points) cdf.push_back(static_cast<uint16_t>(p));
    cdf.push_back(65535);
    return cdf;
}

std::string TableText(const std::vector<uint16_t>& cdf) {
    std::string text;
    for (uint16_t v : cdf) text += " " + std::to_string(v);
    return text;
}

TEST(SilkRangeCoderModel, EncoderBytesDecoderSymbolsAndErrorsMatchTheArithmeticModel) {
    std::mt19937 rng(77);
    std::ostringstream input;
    std::vector<std::string> expected;
    // Encoders: runs of mixed tables, some long enough to fill the 1,024 bytes
    // (error -1, nothing written after it).
    for (int run = 0; run < 40; ++run) {
        const int count = run < 36 ? 20 + static_cast<int>(rng() % 400) : 2600;
        SilkRangeCoderState s;
        SilkRangeEncoder_Init(&s);
        std::ostringstream line, bits;
        line << "E:";
        for (int i = 0; i < count; ++i) {
            const bool skewed = rng() % 4 == 0;
            const auto cdf = RandomCdf(rng, 2 + static_cast<int>(rng() % 12), skewed);
            // Skewed tables spend their narrow top symbols; the others any symbol.
            const int n = static_cast<int>(cdf.size()) - 1;
            const int symbol = skewed && rng() % 3 != 0 ? n - 1 - static_cast<int>(rng() % std::min(n, 3))
                                                        : static_cast<int>(rng() % n);
            SilkRangeEncoder_EncodeSymbol(&s, symbol, cdf.data());
            line << '|' << symbol << TableText(cdf);
            bits << (i ? " " : "") << SilkRangeCoder_GetLength(&s, nullptr);
        }
        int32_t bytes = 0;
        SilkRangeCoder_GetLength(&s, &bytes);
        SilkRangeEncoder_WrapUp(&s);
        std::ostringstream ours;
        ours << s.error << ' ' << bytes;
        for (int32_t i = 0; i < std::min(bytes, kSilkMaxPayloadBytes); ++i)
            ours << ' ' << static_cast<int>(s.buffer[i]);
        ours << " / " << bits.str();
        input << line.str() << '\n';
        expected.push_back(ours.str());
    }
    ASSERT_NE(expected.back().rfind("-1 ", 0), std::string::npos) << "the long runs must overflow the buffer";
    // Decoders: arbitrary bytes (0 to 40 of them, so short payloads read zeros
    // past their end), tables and start indices anywhere in the table.
    for (int run = 0; run < 300; ++run) {
        std::vector<uint8_t> payload(rng() % 41);
        for (auto& b : payload) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
        SilkRangeCoderState s;
        SilkRangeDecoder_Init(&s, payload.data(), static_cast<int32_t>(payload.size()));
        std::ostringstream line, symbols;
        line << "D:";
        for (uint8_t b : payload) line << ' ' << static_cast<int>(b);
        const int count = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < count; ++i) {
            const auto cdf = RandomCdf(rng, 2 + static_cast<int>(rng() % 20), rng() % 5 == 0);
            const int start = static_cast<int>(rng() % (cdf.size() - 1));
            symbols << (i ? " " : "") << SilkRangeDecoder_DecodeSymbol(&s, cdf.data(), start);
            line << '|' << start << TableText(cdf);
        }
        SilkRangeDecoder_CheckAfterDecoding(&s);
        std::ostringstream ours;
        ours << s.error << ' ' << SilkRangeCoder_GetLength(&s, nullptr) << ' ' << symbols.str();
        input << line.str() << '\n';
        expected.push_back(ours.str());
    }
    const auto run = silk_test::RunOracle("silk_range_oracle.py", input.str());
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_EQ(run.lines.size(), expected.size());
    int errors[6] = {};
    for (size_t k = 0; k < expected.size(); ++k) {
        const auto& wa = run.lines[k];
        EXPECT_EQ(silk_test::Words(expected[k]), wa) << "run " << k;
        const int code = -std::stoi(wa.front());
        if (code >= 0 && code < 6) ++errors[code];
    }
    // The errors that arbitrary bytes can raise came up (a symbol found by the
    // search always lies within its interval, so -3 and -4 need a state that no
    // payload leads to).
    for (int code : {0, 1, 2, 5}) EXPECT_GT(errors[code], 0) << "no run ended with " << -code;
}

}  // namespace
