// Packing the core's bit writers into the output access unit: start codes,
// emulation prevention checked by a Python unescaper, the first two bytes
// never escaped, and capacity checked before every write.
#include <gtest/gtest.h>

#include <random>

#include "codec/avc/enc_wrapper/enc_nal_pack.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using ns_util::rvcEncAccessUnit;
using ns_util::rvcNalEntry;

// A writer holding the given units (byte-aligned, marked after each).
struct Units {
    explicit Units(const std::vector<std::vector<uint8_t>>& units) : buffer(1 << 16) {
        ns_util::rvcResult r = 0;
        writer = std::make_unique<ns_base::rvcCEncBitstream>(buffer.data(), uint32_t(buffer.size()), &r);
        for (const auto& u : units) {
            // Each unit is written whole, flushed to a byte boundary and only then marked. The
            // marks are what divide the buffer into units for PackNals, so the order matters: a
            // mark set before the flush could miss bytes still held in the writer.
            for (uint8_t b : u) writer->PutByteAligned(b);
            writer->FlushToByte();
            writer->MarkPosition();
        }
        writer->FlushToByte();
    }
    // Declared before the writer, which keeps a bare pointer into it: the buffer is then built
    // first and destroyed last.
    std::vector<uint8_t> buffer;
    std::unique_ptr<ns_base::rvcCEncBitstream> writer;
};

// An access unit together with the storage it points into. Do not copy it: the copy's unit would
// still point at the data, table and info of the object it came from.
struct Out {
    explicit Out(uint32_t capacity, uint32_t nals = 16) : data(capacity), table(nals) {
        unit.data = data.data();
        unit.length = capacity;
        unit.side = &info;
        unit.nals = table.data();
        unit.nal_capacity = nals;
    }
    std::vector<uint8_t> data;
    std::vector<rvcNalEntry> table;
    ns_util::rvcEncPictureInfo info;
    rvcEncAccessUnit unit;
};

std::string Hex(const std::vector<uint8_t>& v) { return test_support::to_hex(v.data(), v.size()); }

// Python's view: the stream split at 00 00 00 01 and every unit unescaped.
std::vector<std::string> UnescapedByPython(const std::vector<uint8_t>& stream) {
    // A second, independent unescaper, so that an error in the packer is not repeated in its
    // check. It drops a 3 that follows two zeros when the next byte is at most 3 or the unit ends
    // there. Splitting first is sound because an escaped payload cannot contain the four-byte
    // start code.
    const char* script = R"(
import sys
data = bytes.fromhex(sys.stdin.read().strip())
assert data.startswith(b"\x00\x00\x00\x01")
for unit in data.split(b"\x00\x00\x00\x01")[1:]:
    out = bytearray()
    zeros = 0
    i = 0
    while i < len(unit):
        b = unit[i]
        if zeros >= 2 and b == 3 and i + 1 < len(unit) and unit[i + 1] <= 3:
            zeros = 0
            i += 1
            continue
        if zeros >= 2 and b == 3 and i + 1 == len(unit):
            i += 1
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
        i += 1
    print(out.hex())
)";
    test_support::run_options opts;
    opts.input = Hex(stream);
    const auto r = test_support::run_python(script, {}, opts);
    std::vector<std::string> lines;
    size_t start = 0;
    // If an assertion in the script fails, nothing is printed and the list stays empty, which the
    // caller notices by the number of units.
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        lines.push_back(r.out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST(EncoderNalPacking, EscapesAfterTwoZerosNeverInTheFirstTwoBytes) {
    // In the third unit the first two zeros go out as they are but still count towards the run, so
    // the 01 after them gets a 03 in front: 00 00 03 01 05.
    const std::vector<std::vector<uint8_t>> units = {
        {0x67, 0x42, 0x00, 0x00, 0x00, 0x1f},        // 00 00 00
        {0x68, 0xce, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x03},
        {0x00, 0x00, 0x01, 0x05},                    // the first two bytes are never escaped
        {0x65, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},
    };
    Units w(units);
    Out out(256);
    const ns_base::rvcCEncBitstream* writers[1] = {w.writer.get()};
    ASSERT_EQ(ns_codec::PackNals(&out.unit, writers, 1), 0);
    ASSERT_EQ(out.unit.nal_count, 4u);
    const std::vector<uint8_t> stream(out.data.begin(), out.data.begin() + out.unit.filled);
    // Exact bytes of the first three units.
    const std::vector<uint8_t> expect = {
        0, 0, 0, 1, 0x67, 0x42, 0x00, 0x00, 0x03, 0x00, 0x1f,
        0, 0, 0, 1, 0x68, 0xce, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03,
        0, 0, 0, 1, 0x00, 0x00, 0x03, 0x01, 0x05};
    ASSERT_GE(stream.size(), expect.size());
    EXPECT_EQ(Hex(std::vector<uint8_t>(stream.begin(), stream.begin() + long(expect.size()))), Hex(expect));
    for (uint32_t i = 0; i < out.unit.nal_count; ++i) {
        // The entry's data starts just behind its start code, so the byte before it is the code's
        // final 1.
        EXPECT_EQ(out.table[i].data[-1], 1);
        EXPECT_EQ(out.table[i].side_size, 36u);
    }
}

TEST(EncoderNalPacking, RandomPayloadsUnescapeToTheWritersBytes) {
    // The fixed seed gives the same payloads on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> units;
    for (int u = 0; u < 40; ++u) {
        std::vector<uint8_t> unit = {static_cast<uint8_t>(0x41 + u % 5), static_cast<uint8_t>(rng() & 0xff)};
        const int n = 1 + int(rng() % 200);
        // About two bytes in three are 0 and the rest are 0 to 4, so runs of zeros followed by a
        // small value, the case that needs an escape, are frequent.
        for (int i = 0; i < n; ++i) unit.push_back(rng() % 3 == 0 ? uint8_t(rng() % 5) : uint8_t(0));
        // Ending on 0x80 keeps a unit from finishing in zeros that could blur into the next start
        // code.
        unit.push_back(0x80);
        units.push_back(unit);
    }
    Units w(units);
    // Forty units need more than the 16 table entries that Out gives by default.
    Out out(1 << 16, 64);
    const ns_base::rvcCEncBitstream* writers[1] = {w.writer.get()};
    ASSERT_EQ(ns_codec::PackNals(&out.unit, writers, 1), 0);
    const std::vector<uint8_t> stream(out.data.begin(), out.data.begin() + out.unit.filled);
    const std::vector<std::string> unescaped = UnescapedByPython(stream);
    ASSERT_EQ(unescaped.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(unescaped[i], Hex(units[i])) << i;
    // No start-code pattern inside any unit.
    for (uint32_t i = 0; i < out.unit.nal_count; ++i) {
        const auto& e = out.table[i];
        // A 3 after two zeros is allowed, since that is the escape byte itself.
        for (uint32_t k = 2; k < e.length; ++k)
            EXPECT_FALSE(e.data[k - 2] == 0 && e.data[k - 1] == 0 && e.data[k] <= 2) << i << " " << k;
    }
}

TEST(EncoderNalPacking, CapacityIsCheckedBeforeWriting) {
    const std::vector<std::vector<uint8_t>> units = {{0x67, 1, 2, 3, 4, 5, 6, 7}, {0x68, 0, 0, 0, 0, 0}};
    Units w(units);
    const ns_base::rvcCEncBitstream* writers[1] = {w.writer.get()};
    // The first unit needs 12 bytes, the second 4 + 6 + 2 escapes = 12.
    {
        // One byte short of the 24 that both units need. The fill value makes a stray write
        // visible.
        Out out(23);
        std::fill(out.data.begin(), out.data.end(), 0xEE);
        EXPECT_EQ(ns_codec::PackNals(&out.unit, writers, 1), ns_codec::packcode::too_long);
        // The first unit did fit, but a failed packing reports no bytes at all.
        EXPECT_EQ(out.unit.filled, 0u);
        // Nothing of the second unit was written past the first's bytes.
        for (size_t i = 12; i < out.data.size(); ++i) EXPECT_EQ(out.data[i], 0xEE) << i;
    }
    {
        // An exact fit has to succeed, which catches a check that is one byte too strict.
        Out out(24);
        EXPECT_EQ(ns_codec::PackNals(&out.unit, writers, 1), 0);
        EXPECT_EQ(out.unit.filled, 24u);
    }
    {
        // There is ample room for the bytes; the single table entry is what runs out at the second
        // unit.
        Out out(64, 1);
        EXPECT_EQ(ns_codec::PackNals(&out.unit, writers, 1), ns_codec::packcode::table_full);
    }
    {
        Out out(64);
        const ns_base::rvcCEncBitstream* none[1] = {nullptr};
        EXPECT_EQ(ns_codec::PackNals(&out.unit, none, 1), ns_codec::packcode::missing_writer);
        std::vector<uint8_t> b(16);
        ns_util::rvcResult r = 0;
        // A valid writer in which no unit was marked gets its own error instead of producing an
        // empty access unit.
        ns_base::rvcCEncBitstream empty(b.data(), 16, &r);
        const ns_base::rvcCEncBitstream* unmarked[1] = {&empty};
        EXPECT_EQ(ns_codec::PackNals(&out.unit, unmarked, 1), ns_codec::packcode::no_marks);
    }
}

}  // namespace
