// The static Huffman coder against a Python coder written from the stream
// format (table of value, length and LSB-first code bits; data LSB first):
// round trips both ways, and the refusals (table without data, a single
// value, codes through leaves, missing branches, oversized D).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/huffman_coder.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using bytes = std::vector<uint8_t>;



std::vector<bytes> Messages() {
    std::mt19937 rng(12124);
    std::vector<bytes> m;
    const std::string text = "the quick brown fox jumps over the lazy dog, again and again";
    m.emplace_back(text.begin(), text.end());
    bytes random(3000);
    for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
    m.push_back(random);
    bytes skewed(5000);
    for (uint8_t& b : skewed) b = static_cast<uint8_t>(std::min<uint32_t>(rng() % 1000 == 0 ? rng() : 0, 255) ^ (rng() % 4 == 0));
    m.push_back(skewed);
    bytes cursor(32 * 32 * 4, 0);  // a 32-bit cursor: mostly transparent, a few colours
    for (size_t i = 0; i < cursor.size(); i += 4)
        if ((i / 4) % 32 < (i / 4) / 32) cursor[i + 3] = 0xFF, cursor[i] = static_cast<uint8_t>(i / 128);
    m.push_back(cursor);
    m.push_back({1, 2});
    bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    m.push_back(all);
    return m;
}

bytes Encode(const bytes& in) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(HuffmanEncodeMemory(in.data(), static_cast<uint32_t>(in.size()), &out, &size), 0);
    bytes s(out, out + size);
    std::free(out);
    return s;
}

int Decode(const bytes& in, bytes* result, uint32_t limit = kHuffmanMaxDecoded) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    const int r = HuffmanDecodeMemory(in.data(), static_cast<uint32_t>(in.size()), &out, &size, limit);
    if (r == 0) {
        result->assign(out, out + size);
        std::free(out);
    }
    return r;
}

TEST(Huffman, RoundTripsBothWaysWithThePythonCoder) {
    std::string input;
    std::vector<bytes> ours;
    for (const bytes& m : Messages()) {
        ours.push_back(Encode(m));
        input += "d " + test_support::to_hex(ours.back()) + "\n";  // Python decodes ours
        input += "e " + test_support::to_hex(m) + "\n";            // Python encodes for us
    }
    test_support::run_options o;
    o.input = input;
    const auto py = test_support::run_python_file(
        test_support::source_path("tests/as/vantor/asproxy/media/huffman_peer.py"), {}, o);
    ASSERT_EQ(py.status, 0);
    std::istringstream lines(py.out);
    for (const bytes& m : Messages()) {
        std::string decoded, encoded;
        ASSERT_TRUE(std::getline(lines, decoded));
        ASSERT_TRUE(std::getline(lines, encoded));
        EXPECT_EQ(decoded, test_support::to_hex(m));
        bytes back;
        ASSERT_EQ(Decode(test_support::from_hex(encoded), &back), 0);
        EXPECT_EQ(back, m);
        ASSERT_EQ(Decode(Encode(m), &back), 0);
        EXPECT_EQ(back, m);
    }
}

TEST(Huffman, StreamRows) {
    bytes out;
    // Ends right after its table.
    const bytes table_only = {0, 0, 0, 2, 0, 0, 0, 1, 'a', 1, 0, 'b', 1, 1};
    EXPECT_EQ(Decode(table_only, &out), 1);
    bytes with_data = table_only;
    with_data.push_back(0b10);  // a, b, then bits past D = 1 ... D is 1
    ASSERT_EQ(Decode(with_data, &out), 0);
    EXPECT_EQ(out, (bytes{'a'}));  // bits after the D-th byte are ignored
    // A single repeated value: its code has no bits, so its stream cannot be decoded.
    const bytes single = Encode(bytes(50, 'x'));
    EXPECT_EQ(single.size(), 8u + 2);
    EXPECT_EQ(Decode(single, &out), 1);
    // Input that runs out before D bytes decodes to the shorter output.
    bytes short_input = {0, 0, 0, 2, 0, 0, 0, 100, 'a', 1, 0, 'b', 1, 1, 0b00001111};
    ASSERT_EQ(Decode(short_input, &out), 0);
    EXPECT_EQ(out, (bytes{'b', 'b', 'b', 'b', 'a', 'a', 'a', 'a'}));
    // A code through a leaf: 'a' is "0", 'b' is "0" then "1".
    const bytes through = {0, 0, 0, 2, 0, 0, 0, 1, 'a', 1, 0, 'b', 2, 0b10, 0};
    EXPECT_EQ(Decode(through, &out), 1);
    // A bit that leads to a missing branch fails.
    const bytes missing = {0, 0, 0, 1, 0, 0, 0, 4, 'a', 2, 0b00, 0b0100};
    EXPECT_EQ(Decode(missing, &out), 1);
    // D over the limit is refused; a D far above what the bits can hold is
    // only as large as they are.
    bytes huge = with_data;
    huge[4] = 0x7F;
    EXPECT_EQ(Decode(huge, &out), 1);
    ASSERT_EQ(Decode(huge, &out, 0xFFFFFFFFu), 0);
    EXPECT_LE(out.size(), 8u);
    // Cut streams fail or decode a prefix, never reading past the end.
    const bytes whole = Encode(Messages()[0]);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        if (Decode(part, &out) == 0) {
            const bytes m = Messages()[0];
            EXPECT_EQ(bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(out.size())), out);
        }
    }
    // A table that needs more nodes than 256 leaves have is refused.
    bytes deep = {0, 0, 1, 0, 0, 0, 0, 1};
    for (int e = 0; e < 256; ++e) {
        deep.push_back(static_cast<uint8_t>(e));
        deep.push_back(255);
        for (int i = 0; i < 32; ++i) deep.push_back(static_cast<uint8_t>(i == 0 ? e : 0xFF));
    }
    deep.push_back(0);
    EXPECT_EQ(Decode(deep, &out), 1);
    uint8_t* none = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(HuffmanEncodeMemory(nullptr, 0, &none, &size), 1);
    const uint8_t empty = 0;
    EXPECT_EQ(HuffmanEncodeMemory(&empty, 0, &none, &size), 1);
}

TEST(Huffman, FileVariants) {
    const bytes message = Messages()[3];
    std::FILE* in = std::tmpfile();
    std::FILE* coded = std::tmpfile();
    std::FILE* back = std::tmpfile();
    ASSERT_TRUE(in && coded && back);
    std::fwrite(message.data(), 1, message.size(), in);
    std::rewind(in);
    ASSERT_EQ(HuffmanEncodeFile(in, coded), 0);
    std::rewind(coded);
    ASSERT_EQ(HuffmanDecodeFile(coded, back), 0);
    std::rewind(back);
    bytes read(message.size() + 10);
    read.resize(std::fread(read.data(), 1, read.size(), back));
    EXPECT_EQ(read, message);
    std::fclose(in);
    std::fclose(coded);
    std::fclose(back);
}

}  // namespace
