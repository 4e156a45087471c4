// Reed-Solomon erasure code: the field tables against a brute-force
// carry-less multiply mod 0x11D, parity against a Python oracle written from
// the construction (Vandermonde rows at 0 and alpha^(r-1), the top block
// inverted by plain Gauss-Jordan) for k 1-64 and r up to 128 with packets of
// different lengths, zfec's parity as a black-box second check, and decoding
// from any k of n rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/reed_solomon.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using bytes = std::vector<uint8_t>;

// Multiplies bit by bit without tables, so an error in the library's tables cannot hide in the
// expected value. The loop adds a shifted copy of a for each set bit of b, with XOR as addition: 3
// times 3 gives 3 ^ 6 = 5, not 9.
uint8_t SlowMul(uint8_t a, uint8_t b) {
    uint32_t product = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) product ^= uint32_t{a} << i;
    // The reduction must run from the top bit down, because clearing one bit can set lower ones
    // that still need clearing. 0x80 times 0x80 is 0x4000; bits 14, 10, 9 and 8 are cleared in
    // turn, through 0x740, 0x334 and 0x10E, which leaves 0x13.
    for (int bit = 15; bit >= 8; --bit)
        if (product & (1u << bit)) product ^= 0x11Du << (bit - 8);
    return static_cast<uint8_t>(product);
}

// Checks all 65536 products first, then walks the powers of 2 to compare exp and log with each
// other and with SlowMul.
TEST(ReedSolomon, FieldTablesAgainstBruteForce) {
    const rs::FieldTables& t = rs::Field();
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(t.mul[a][b], SlowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b))) << a << " " << b;
    uint8_t power = 1;
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(t.exp[i], power);
        // The second copy of the powers lets a sum of two logs, at most 254 + 254 = 508, index exp
        // directly without a reduction mod 255.
        EXPECT_EQ(t.exp[i + 255], power);
        EXPECT_EQ(t.log[power], i);
        power = SlowMul(power, 2);
    }
    EXPECT_EQ(t.exp[255], 1);
    // Zero is no power of 2, so its log is 255, just outside the real logs 0 to 254. It has no
    // inverse either, so inv[0] is 0 and the product check below starts at 1.
    EXPECT_EQ(t.log[0], 255);
    EXPECT_EQ(t.inv[0], 0);
    for (int x = 1; x < 256; ++x) EXPECT_EQ(SlowMul(static_cast<uint8_t>(x), t.inv[x]), 1) << x;
    // The exponents repeat with period 255, so 255 must fold to 0 while 254 stays as it is. The
    // loop below samples values up to 65024 in steps of 97.
    EXPECT_EQ(rs::ReduceExponent(255), 0u);
    EXPECT_EQ(rs::ReduceExponent(254), 254u);
    for (uint32_t x = 0; x < 255 * 255; x += 97) EXPECT_EQ(rs::ReduceExponent(x), x % 255) << x;
}

// Reads one "k r hex,hex,..." line per shape and prints the parity packets as one comma-separated
// hex line. Shorter packets act as if padded with zeros to the longest. For k = 2 the top rows are
// [1,0] and [1,1], their inverse is the same matrix, and the first parity row [1,2] becomes [3,2],
// so parity is 3*p0 ^ 2*p1.
const char* kOracle = R"PY(
import sys
# GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, alpha = x
exp = [0] * 255
log = [0] * 256
v = 1
for i in range(255):
    exp[i] = v
    log[v] = i
    v <<= 1
    if v & 0x100:
        v ^= 0x11D
def mul(a, b):
    return 0 if a == 0 or b == 0 else exp[(log[a] + log[b]) % 255]
def inv(a):
    return exp[(255 - log[a]) % 255]
def invert(m):
    k = len(m)
    a = [row[:] + [1 if i == j else 0 for j in range(k)] for i, row in enumerate(m)]
    for c in range(k):
        p = next(r for r in range(c, k) if a[r][c])
        a[c], a[p] = a[p], a[c]
        s = inv(a[c][c])
        a[c] = [mul(s, x) for x in a[c]]
        for r in range(k):
            if r != c and a[r][c]:
                f = a[r][c]
                a[r] = [x ^ mul(f, y) for x, y in zip(a[r], a[c])]
    return [row[k:] for row in a]
for line in sys.stdin:
    k, r, data = line.split()
    k, r = int(k), int(r)
    packets = [bytes.fromhex(h) for h in data.split(',')]
    n = k + r
    # Vandermonde rows: row 0 evaluates at 0, row i >= 1 at alpha^(i-1)
    t = [[1 if c == 0 else 0 for c in range(k)]] + [[exp[((i - 1) * c) % 255] for c in range(k)] for i in range(1, n)]
    top = invert(t[:k])
    longest = max(len(p) for p in packets)
    out = []
    for i in range(k, n):
        row = [0] * k
        for c in range(k):
            acc = 0
            for j in range(k):
                acc ^= mul(t[i][j], top[j][c])
            row[c] = acc
        par = bytearray(longest)
        for j in range(k):
            for x, b in enumerate(packets[j]):
                par[x] ^= mul(row[j], b)
        out.append(par.hex())
    print(','.join(out))
)PY";

struct Shape {
    uint32_t k, r;
};

// As 37 is odd, the formula gives a different r in 1 to 128 for each k: k = 1 gets 38 and k = 64
// gets 65. The three extra shapes add the largest r at both ends of k and a small r. k + r stays
// at 192 or less, below the field limit of 256.
std::vector<Shape> Shapes() {
    std::vector<Shape> shapes;
    for (uint32_t k = 1; k <= 64; ++k) shapes.push_back({k, (k * 37) % 128 + 1});
    shapes.push_back({1, 128});
    shapes.push_back({64, 128});
    shapes.push_back({10, 2});
    return shapes;
}

// Lengths are 1 to 24 bytes, never 0. The common length is drawn even when it is not used, so the
// number of draws before the packets does not depend on the flag; any change in the draws changes
// all later data of a seeded test.
std::vector<bytes> RandomPackets(std::mt19937& rng, uint32_t k, bool equal) {
    std::vector<bytes> packets(k);
    const uint32_t common = 1 + rng() % 24;
    for (bytes& p : packets) {
        p.resize(equal ? common : 1 + rng() % 24);
        for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
    }
    return packets;
}

// Looks up the code for n = k + r (n comes before k in the call), then passes the packets as
// parallel pointer and length arrays. The pointers refer to the caller's packets and to the local
// parity buffers, so neither may be resized before EncodeParity returns.
std::vector<bytes> Encode(uint32_t k, uint32_t r, const std::vector<bytes>& packets) {
    rs::RsDecodeWorkspace ws;
    EXPECT_EQ(rs::GetRsCode(&ws, k + r, k), 0);
    size_t longest = 0;
    std::vector<const uint8_t*> data;
    std::vector<uint32_t> lengths;
    for (const bytes& p : packets) {
        data.push_back(p.data());
        lengths.push_back(static_cast<uint32_t>(p.size()));
        longest = std::max(longest, p.size());
    }
    // Each parity packet is as long as the longest data packet. The 0xCC fill makes a byte that
    // the encoder leaves unwritten, or only XORs into, differ from the oracle's.
    std::vector<bytes> parity(r, bytes(longest, 0xCC));
    std::vector<uint8_t*> out;
    for (bytes& p : parity) out.push_back(p.data());
    EXPECT_EQ(rs::EncodeParity(ws.code, data.data(), out.data(), lengths.data(), true), 0);
    return parity;
}

// The comma depends on s being non-empty, which works because each packet has at least one byte
// and so adds hex digits.
std::string Join(const std::vector<bytes>& list) {
    std::string s;
    for (const bytes& b : list) s += (s.empty() ? "" : ",") + test_support::to_hex(b);
    return s;
}

// All shapes go through a single Python run, one line each, so input and output lines must keep
// the order of Shapes().
TEST(ReedSolomon, ParityEqualsThePythonOracle) {
    std::mt19937 rng(12122);
    std::string input, expected;
    for (const Shape& s : Shapes()) {
        const std::vector<bytes> packets = RandomPackets(rng, s.k, false);
        input += std::to_string(s.k) + " " + std::to_string(s.r) + " " + Join(packets) + "\n";
        expected += Join(Encode(s.k, s.r, packets)) + "\n";
    }
    test_support::run_options o;
    o.input = input;
    const auto py = test_support::run_python(kOracle, {}, o);
    ASSERT_EQ(py.status, 0);
    std::istringstream ours(expected), theirs(py.out);
    size_t line = 0;
    for (std::string a, b; std::getline(ours, a) && std::getline(theirs, b); ++line)
        EXPECT_EQ(a, b) << "shape " << Shapes()[line].k << "+" << Shapes()[line].r;
    // The loop ends at the shorter of the two outputs, so this count is what catches an oracle
    // that printed too few lines.
    EXPECT_EQ(line, Shapes().size());
}

// Uses equal lengths because zfec takes blocks of one size. The shape 200+56 reaches n = 256, the
// largest allowed, and has a k above the decoder's limit of 64, which does not bind encoding.
TEST(ReedSolomon, ParityEqualsZfec) {
    std::mt19937 rng(5);
    std::string input, expected;
    for (const Shape& s : {Shape{1, 3}, Shape{4, 2}, Shape{10, 2}, Shape{16, 16}, Shape{64, 128}, Shape{200, 56}}) {
        const std::vector<bytes> packets = RandomPackets(rng, s.k, true);
        input += std::to_string(s.k) + " " + std::to_string(s.r) + " " + Join(packets) + "\n";
        expected += Join(Encode(s.k, s.r, packets)) + "\n";
    }
    test_support::run_options o;
    o.input = input;
    const auto py = test_support::run_python(
        "import sys, zfec\n"
        "for line in sys.stdin:\n"
        "    k, r, data = line.split()\n"
        "    k, r = int(k), int(r)\n"
        "    blocks = [bytes.fromhex(h) for h in data.split(',')]\n"
        "    out = zfec.Encoder(k, k + r).encode(blocks, list(range(k, k + r)))\n"
        "    print(','.join(bytes(b).hex() for b in out))\n",
        {}, o);
    ASSERT_EQ(py.status, 0) << "python3-zfec (scripts/setup) is needed";
    // Compares the whole text at once, including the newline after the last shape, so a missing or
    // extra line fails too.
    EXPECT_EQ(py.out, expected);
}

// Each trial takes the first k entries of a permuted row list, decodes the data rows absent from
// it, then repeats a row to make the matrix singular.
TEST(ReedSolomon, AnyKOfNRebuildsAndDuplicateRowsAreSingular) {
    std::mt19937 rng(99);
    for (const Shape& s : {Shape{1, 1}, Shape{3, 2}, Shape{10, 2}, Shape{17, 9}, Shape{64, 64}, Shape{64, 128}}) {
        const std::vector<bytes> packets = RandomPackets(rng, s.k, false);
        const std::vector<bytes> parity = Encode(s.k, s.r, packets);
        for (int trial = 0; trial < 6; ++trial) {
            std::vector<uint32_t> all(s.k + s.r);
            std::iota(all.begin(), all.end(), 0u);
            std::shuffle(all.begin(), all.end(), rng);
            // Descending order picks the highest rows: 4, 3, 2 for the shape 3+2, so data rows 0
            // and 1 are missing. With r at least k, as in 64+128, no data row is left and all k
            // packets must be rebuilt.
            if (trial == 0) std::sort(all.begin(), all.end(), std::greater<>());  // parity first
            std::vector<uint32_t> rows(all.begin(), all.begin() + s.k);
            std::vector<const uint8_t*> inputs;
            std::vector<uint32_t> lengths;
            for (uint32_t row : rows) {
                // Row numbers below k name data packets with their own lengths; row k + i names
                // parity packet i, which has the longest length.
                const bytes& b = row < s.k ? packets[row] : parity[row - s.k];
                inputs.push_back(b.data());
                lengths.push_back(static_cast<uint32_t>(b.size()));
            }
            // This list can be empty, for instance when 1+1 draws row 0. The decode call must then
            // still return 0.
            std::vector<uint32_t> missing;
            for (uint32_t i = 0; i < s.k; ++i)
                if (std::find(rows.begin(), rows.end(), i) == rows.end()) missing.push_back(i);
            // 64 bytes leave room above the 24-byte maximum. The decode call returns no lengths,
            // so the comparison below covers only the first bytes, up to the original packet's
            // size.
            std::vector<bytes> rebuilt(missing.size(), bytes(64));
            std::vector<uint8_t*> outputs;
            for (bytes& b : rebuilt) outputs.push_back(b.data());
            rs::RsDecodeWorkspace ws;
            ASSERT_EQ(rs::GetRsCode(&ws, s.k + s.r, s.k), 0);
            ASSERT_EQ(rs::DecodePayloads(&ws, rows.data(), inputs.data(), lengths.data(), outputs.data(),
                                         missing.data(), static_cast<uint32_t>(missing.size())),
                      0);
            for (size_t i = 0; i < missing.size(); ++i) {
                const bytes& want = packets[missing[i]];
                EXPECT_EQ(bytes(rebuilt[i].begin(), rebuilt[i].begin() + static_cast<std::ptrdiff_t>(want.size())), want);
            }
            // With k = 1 there is no second row to overwrite. Otherwise two equal rows leave only
            // k - 1 independent equations, and the same workspace must report 1 after its earlier
            // success.
            if (s.k > 1) {
                rows[1] = rows[0];
                inputs[1] = inputs[0];
                EXPECT_EQ(rs::DecodePayloads(&ws, rows.data(), inputs.data(), lengths.data(), outputs.data(),
                                             missing.data(), static_cast<uint32_t>(missing.size())),
                          1);
            }
        }
    }
}

TEST(ReedSolomon, EdgeRows) {
    rs::RsDecodeWorkspace ws;
    rs::RsCode code;
    // k = 1: every parity row is the data packet itself.
    ASSERT_EQ(rs::GetRsCode(&ws, 4, 1), 0);
    // With k = 1 each row holds only the zeroth power of its point, which is 1, and the inverted
    // 1x1 top block is 1 as well.
    EXPECT_EQ(ws.code->enc, (bytes{1, 1, 1, 1}));
    // All k data rows: the identity, data unchanged.
    ASSERT_EQ(rs::GetRsCode(&ws, 6, 4), 0);
    const uint32_t rows[4] = {0, 1, 2, 3};
    ASSERT_EQ(rs::BuildDecodeMatrix(&ws, rows), 0);
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(ws.matrix[i * 4 + j], i == j ? 1 : 0);
    // A row at or above n fails.
    const uint32_t beyond[4] = {0, 1, 2, 6};
    // With n = 6 the valid rows are 0 to 5, so 6 is the first one refused.
    EXPECT_EQ(rs::BuildDecodeMatrix(&ws, beyond), 1);
    // Sizes: k above n, n above 256, and k = 256 are refused; decoding is bounded to k = 64.
    EXPECT_EQ(rs::NewRsCode(&ws, 3, 4, &code), 1);
    EXPECT_EQ(rs::NewRsCode(&ws, 257, 4, &code), 1);
    EXPECT_EQ(rs::NewRsCode(&ws, 256, 256, &code), 1);
    // The largest accepted k: 255 data rows and a single parity row.
    EXPECT_EQ(rs::NewRsCode(&ws, 256, 255, &code), 0);
    // A code with k = 65 can be created, yet building its decode matrix fails even for the plain
    // data rows.
    ASSERT_EQ(rs::GetRsCode(&ws, 70, 65), 0);
    std::vector<uint32_t> many(65);
    std::iota(many.begin(), many.end(), 0u);
    EXPECT_EQ(rs::BuildDecodeMatrix(&ws, many.data()), 1);
    // The cache hands out one code per shape.
    rs::RsDecodeWorkspace other;
    ASSERT_EQ(rs::GetRsCode(&other, 70, 65), 0);
    // Equal pointers mean the workspaces share the cached code and do not own it.
    EXPECT_EQ(other.code, ws.code);
}

}  // namespace

namespace {

TEST(ReedSolomon, MatrixProductAgainstBruteForce) {
    // Shapes: a row times a column, a square, and the parity shape of a code.
    struct Shape {
        uint32_t rows, inner, columns;
    };
    std::mt19937 random(12);
    // The three sizes differ in several shapes, so swapped dimensions or a wrong stride show up.
    // The 0xAA fill of c exposes a product that adds to the old contents instead of replacing
    // them.
    for (const Shape s : {Shape{1, 1, 1}, Shape{1, 5, 1}, Shape{4, 4, 4}, Shape{3, 7, 7}, Shape{9, 64, 64}}) {
        bytes a(s.rows * s.inner), b(s.inner * s.columns), c(s.rows * s.columns, 0xAA);
        for (uint8_t& x : a) x = static_cast<uint8_t>(random());
        for (uint8_t& x : b) x = static_cast<uint8_t>(random());
        rs::MatrixMultiply(a.data(), b.data(), c.data(), s.rows, s.inner, s.columns);
        for (uint32_t r = 0; r < s.rows; ++r)
            for (uint32_t col = 0; col < s.columns; ++col) {
                uint8_t expect = 0;
                for (uint32_t j = 0; j < s.inner; ++j) expect ^= SlowMul(a[r * s.inner + j], b[j * s.columns + col]);
                ASSERT_EQ(c[r * s.columns + col], expect) << s.rows << "x" << s.inner << "x" << s.columns;
            }
    }
}

TEST(ReedSolomon, FreedCodesAreBuiltAgainAlike) {
    rs::RsDecodeWorkspace ws;
    ASSERT_EQ(rs::GetRsCode(&ws, 12, 8), 0);
    // This is a copy, as the cached object it comes from is released on the next line. The
    // workspace pointer is cleared afterwards because it would otherwise refer to a freed code.
    const bytes before = ws.code->enc;
    rs::FreeRsCodes();
    ws.code = nullptr;
    ASSERT_EQ(rs::GetRsCode(&ws, 12, 8), 0);
    EXPECT_EQ(ws.code->enc, before);
    // The field tables stay usable after the codes are gone.
    rs::FreeRsCodes();
    // 2 times 0x80 is 0x100, and XOR with 0x11D leaves 0x1D, so this entry also depends on the
    // reduction.
    EXPECT_EQ(rs::Field().mul[2][0x80], 0x1D);
}

}  // namespace
