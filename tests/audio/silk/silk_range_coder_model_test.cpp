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
#include "tests/support/python.h"

namespace {

const char kModel[] = R"PY(
import sys

M = 0xFFFFFFFF

def clz(v):
    return 32 - (v & M).bit_length()

def length(position, rng):
    bits = 8 * position + clz((rng - 1) & M) - 14
    return bits, (bits + 7) >> 3

class Encoder:
    def __init__(self):
        self.buf, self.base, self.rng, self.err = [], 0, 0xFFFF, 0

    def carry(self):
        i = len(self.buf) - 1
        while i >= 0:
            self.buf[i] = (self.buf[i] + 1) & 0xFF
            if self.buf[i] != 0:
                break
            i -= 1

    def put(self, base):
        if len(self.buf) >= 1024:
            self.err = -1
            return None
        self.buf.append(base >> 24)
        return (base << 8) & M

    def symbol(self, s, cdf):
        if self.err:
            return
        low, high = cdf[s], cdf[s + 1]
        base = (self.base + self.rng * low) & M
        if base < self.base:
            self.carry()
        r = self.rng * (high - low)
        if r >= 1 << 24:
            self.rng, self.base = r >> 16, base
            return
        if r < 1 << 16:
            base = self.put(base)
            if base is None:
                return
            rng = r
        else:
            rng = r >> 8
        base = self.put(base)
        if base is None:
            return
        self.base, self.rng = base, rng

    def wrap_up(self):
        bits, nbytes = length(len(self.buf), self.rng)
        if self.err:
            return nbytes
        z = clz((self.rng - 1) & M)
        b = z - 14
        v = ((self.base >> 8) + (0x800000 >> (b - 1))) & M
        v &= (M << (24 - b)) & M
        if v & (1 << 24):
            self.carry()
        if len(self.buf) < 1024:
            self.buf.append((v >> 16) & 0xFF)
            if b > 8 and len(self.buf) < 1024:
                self.buf.append((v >> 8) & 0xFF)
        if bits % 8 and 0 <= nbytes - 1 < 1024:
            self.buf[nbytes - 1] |= 0xFF >> (bits % 8)
        return nbytes

class Decoder:
    def __init__(self, payload):
        self.p = payload
        self.base = 0
        for i in range(4):
            self.base = (self.base << 8) | (payload[i] if i < len(payload) else 0)
        self.rng, self.pos, self.err = 0xFFFF, 0, 0

    def byte(self, pos):
        if pos < len(self.p):
            i = 4 + pos
            return (self.p[i] if i < len(self.p) else 0), pos + 1
        return 0, pos

    def symbol(self, cdf, k):
        if self.err:
            return 0
        base, rng = self.base, self.rng
        j = k
        if base < rng * cdf[j]:
            j -= 1
            while base < rng * cdf[j]:
                j -= 1
        else:
            while base >= rng * cdf[j + 1]:
                if cdf[j + 1] == 65535:
                    self.err = -2
                    return 0
                j += 1
        base -= rng * cdf[j]
        r = rng * (cdf[j + 1] - cdf[j])
        pos = self.pos
        if r >= 1 << 24:
            rng = r >> 16
        elif r >= 1 << 16:
            if base >= 1 << 24:
                self.err = -3
                return 0
            rng = r >> 8
            v, pos = self.byte(pos)
            base = ((base << 8) | v) & M
        else:
            if base >= 1 << 16:
                self.err = -3
                return 0
            rng = r
            for _ in range(2):
                v, pos = self.byte(pos)
                base = ((base << 8) | v) & M
        if rng == 0:
            self.err = -4
            return 0
        self.base, self.rng, self.pos = base, rng, pos
        return j

    def check(self):
        if self.err:
            return
        bits, nbytes = length(self.pos, self.rng)
        if nbytes > len(self.p):
            self.err = -5
        elif bits % 8:
            mask = 0xFF >> (bits % 8)
            if nbytes < 1 or (self.p[nbytes - 1] & mask) != mask:
                self.err = -5

def ints(text):
    return [int(v) for v in text.split()]

for line in sys.stdin.read().split('\n'):
    if not line.strip():
        continue
    kind, rest = line.split(':', 1)
    parts = rest.split('|')
    if kind == 'E':
        enc = Encoder()
        bits = []
        for item in parts[1:]:
            v = ints(item)
            enc.symbol(v[0], v[1:])
            bits.append(length(len(enc.buf), enc.rng)[0])
        nbytes = enc.wrap_up()
        print(enc.err, nbytes, ' '.join(map(str, enc.buf[:nbytes])), '/', ' '.join(map(str, bits)))
    else:
        dec = Decoder(ints(parts[0]))
        out = []
        for item in parts[1:]:
            v = ints(item)
            out.append(dec.symbol(v[1:], v[0]))
        dec.check()
        print(dec.err, length(dec.pos, dec.rng)[0], ' '.join(map(str, out)))
)PY";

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
        for (int32_t i = 0; i < std::min(bytes, kSilkMaxPayloadBytes); ++i) ours << ' ' << static_cast<int>(s.buffer[i]);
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
    test_support::run_options options;
    options.input = input.str();
    options.capture_err = true;
    const auto r = test_support::run_python(kModel, {}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    int errors[6] = {};
    for (size_t k = 0; k < expected.size(); ++k) {
        std::string model;
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, model))) << "run " << k;
        // Python prints a trailing space when a list is empty; compare the words.
        std::istringstream a(model), b(expected[k]);
        std::vector<std::string> wa{std::istream_iterator<std::string>(a), {}};
        std::vector<std::string> wb{std::istream_iterator<std::string>(b), {}};
        EXPECT_EQ(wb, wa) << "run " << k;
        const int code = -std::stoi(wa.front());
        if (code >= 0 && code < 6) ++errors[code];
    }
    // The errors that arbitrary bytes can raise came up (a symbol found by the
    // search always lies within its interval, so -3 and -4 need a state that no
    // payload leads to).
    for (int code : {0, 1, 2, 5}) EXPECT_GT(errors[code], 0) << "no run ended with " << -code;
}

}  // namespace
