// Bit reader and writer: known-answer codes, round trips, bounded reads and writes.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"

namespace {

using ns_avc::rvcCBsReader;
using ns_avc::rvcCBsWriter;

// Packs a string of '0'/'1' into bytes (zero-padded).
std::vector<uint8_t> Bits(const std::string& s) {
    // Rounds up to whole bytes: 9 characters need 2 bytes, and an empty string gives an empty
    // vector.
    std::vector<uint8_t> out((s.size() + 7) / 8, 0);
    // The first character is the most significant bit: character 0 sets 0x80 of byte 0, character
    // 9 sets 0x40 of byte 1.
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

// Gives back what the writer holds as a string of '0' and '1'. It flushes the writer, so later
// puts start on a byte boundary.
std::string Written(rvcCBsWriter& w, const std::vector<uint8_t>& buf) {
    // Taken before the flush, which pads to a whole byte; read afterwards, the position would
    // bring the padding zeros into the string.
    const int64_t bits = w.BitPosition();
    w.FlushToByte();
    std::string s;
    for (int64_t i = 0; i < bits; ++i) s += (buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// One code with both of its readings. The signed value comes from the code number: odd n gives (n
// + 1) / 2 and even n gives -n / 2, so 5 is 3 and 6 is -3.
struct ExpGolombRow {
    const char* bits;
    uint32_t ue;
    int32_t se;
};

// H.264's Exp-Golomb table: bit strings, code numbers and signed mapping.
const ExpGolombRow kExpGolomb[] = {
    {"1", 0, 0},
    {"010", 1, 1},
    {"011", 2, -1},
    {"00100", 3, 2},
    {"00101", 4, -2},
    {"00110", 5, 3},
    {"00111", 6, -3},
    {"0001000", 7, 4},
    {"000010000", 15, 8},
    {"00000100000", 31, 16},
    {"000000011111111", 254, -127},
    {"00000000100000000", 255, 128},
    {"0000000000000001111111111111111", 65534, -32767},
};

TEST(ExpGolomb, KnownAnswersReadAndWrite) {
    for (const auto& row : kExpGolomb) {
        const std::string code = row.bits;
        SCOPED_TRACE(code);
        auto bytes = Bits(code + "1");  // a trailing marker bit
        // Each kind of read gets its own reader, since a read moves the position past the code.
        rvcCBsReader r(bytes.data(), int32_t(bytes.size()), nullptr);
        EXPECT_EQ(r.ReadUe(), row.ue);
        EXPECT_EQ(r.Position(), int64_t(code.size()));
        // The marker is the only set bit behind the code, so reading 1 here shows that the read
        // stopped exactly at its end.
        EXPECT_EQ(r.ReadBit(), 1u);
        rvcCBsReader s(bytes.data(), int32_t(bytes.size()), nullptr);
        EXPECT_EQ(s.ReadSe(), row.se);
        rvcCBsReader l(bytes.data(), int32_t(bytes.size()), nullptr);
        EXPECT_EQ(l.ReadUeLong(), row.ue);
        EXPECT_FALSE(r.Failed());

        std::vector<uint8_t> buf(16);
        rvcCBsWriter w(buf.data(), uint32_t(buf.size()), nullptr);
        w.WriteUe(row.ue);
        EXPECT_EQ(Written(w, buf), code);
        // The length functions must agree with the bits really written, for the unsigned and the
        // signed form alike.
        EXPECT_EQ(rvcCBsWriter::UeLength(row.ue), int(code.size()));
        rvcCBsWriter ws(buf.data(), uint32_t(buf.size()), nullptr);
        ws.WriteSe(row.se);
        EXPECT_EQ(Written(ws, buf), code);
        EXPECT_EQ(rvcCBsWriter::SeLength(row.se), int(code.size()));
    }
}

TEST(ExpGolomb, LongCodesAndReach) {
    // 20 leading zeros: only the long read takes it.
    std::string code = std::string(20, '0') + "1" + "00000000000000000101";
    auto bytes = Bits(code + "1");
    rvcCBsReader l(bytes.data(), int32_t(bytes.size()), nullptr);
    // The value is 2^20 - 1 plus the 20 bits behind the first 1, which hold 5: 1,048,580. The code
    // takes 20 + 1 + 20 = 41 bits.
    EXPECT_EQ(l.ReadUeLong(), (1u << 20) - 1 + 5);
    EXPECT_EQ(l.Position(), int64_t(code.size()));
    EXPECT_EQ(l.ReadBit(), 1u);
    EXPECT_FALSE(l.Failed());
    rvcCBsReader s(bytes.data(), int32_t(bytes.size()), nullptr);
    // 0xFFFFFFFF is the unsigned reads' failure value; the syntax error flag is set along with it.
    EXPECT_EQ(s.ReadUe(), 0xFFFFFFFFu);
    EXPECT_TRUE(s.SyntaxError());

    // 16 leading zeros is beyond the short reach; 31 beyond the long reach.
    for (int zeros : {16, 31, 32, 40}) {
        SCOPED_TRACE(zeros);
        // The code is complete, with as many bits behind the 1 as zeros before it, so a refusal
        // comes from the count of zeros and not from missing data.
        auto b = Bits(std::string(zeros, '0') + "1" + std::string(zeros, '1'));
        rvcCBsReader r(b.data(), int32_t(b.size()), nullptr);
        if (zeros == 16) {
            EXPECT_EQ(r.ReadUe(), 0xFFFFFFFFu);
            rvcCBsReader r2(b.data(), int32_t(b.size()), nullptr);
            // The signed reads fail with INT32_MIN, because 0xFFFFFFFF taken as signed would be
            // -1, a valid value.
            EXPECT_EQ(r2.ReadSe(), INT32_MIN);
        } else {
            EXPECT_EQ(r.ReadUeLong(), 0xFFFFFFFFu);
            rvcCBsReader r2(b.data(), int32_t(b.size()), nullptr);
            EXPECT_EQ(r2.ReadSeLong(), INT32_MIN);
        }
        EXPECT_TRUE(r.SyntaxError());
    }

    // 30 leading zeros: the largest long code, written and read back.
    std::vector<uint8_t> buf(16);
    rvcCBsWriter w(buf.data(), uint32_t(buf.size()), nullptr);
    w.WriteUe(0x7FFFFFFEu);
    w.WriteUe(0xFFFFFFFEu);  // 31 leading zeros: written, beyond any read's reach
    // Adding 1 to the first value gives a 31-bit number, so 30 zeros and 61 bits; the second gives
    // a 32-bit number, so 31 zeros and 63 bits. Together 124 bits fit the 16 bytes.
    EXPECT_EQ(w.BitPosition(), 61 + 63);
    w.FlushToByte();
    rvcCBsReader r(buf.data(), int32_t(buf.size()), nullptr);
    EXPECT_EQ(r.ReadUeLong(), 0x7FFFFFFEu);
    EXPECT_EQ(r.ReadUeLong(), 0xFFFFFFFFu);
    EXPECT_TRUE(r.SyntaxError());
}

TEST(BitReader, FieldsTeAlignAndMoreData) {
    const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    rvcCBsReader r(data, 5, nullptr);
    EXPECT_EQ(r.ReadBits(16), 0x1234u);
    EXPECT_EQ(r.ReadBits(16), 0x5678u);
    EXPECT_EQ(r.ReadBits(4), 0x9u);
    r.ByteAlign();
    // 36 bits are read by now, and aligning moves to 40. A second align on the boundary must not
    // move, and standing exactly at the end is not an overrun.
    EXPECT_EQ(r.Position(), 40);
    r.ByteAlign();
    EXPECT_EQ(r.Position(), 40);
    EXPECT_FALSE(r.Overrun());

    rvcCBsReader t(data, 5, nullptr);
    EXPECT_EQ(t.Read32(), 0x12345678u);

    const uint8_t te[] = {0x40};  // 0 then 1
    rvcCBsReader tr(te, 1, nullptr);
    // With a range of 1, te(v) is a single inverted bit, so the bits 0 and 1 read as 1 and 0.
    EXPECT_EQ(tr.ReadTe(1), 1u);
    EXPECT_EQ(tr.ReadTe(1), 0u);

    const uint8_t stop[] = {0xAB, 0x80};
    rvcCBsReader m(stop, 2, nullptr);
    m.ReadBits(8);
    // What is left is 0x80, the stop bit and its zero fill, so no data remains. In the next buffer
    // 0xC0 holds one data bit ahead of the stop bit.
    EXPECT_FALSE(m.MoreRbspData());
    const uint8_t more[] = {0xAB, 0xC0};
    rvcCBsReader m2(more, 2, nullptr);
    m2.ReadBits(8);
    EXPECT_TRUE(m2.MoreRbspData());

    // The constructor returns nothing, so it reports a null buffer through the result pointer.
    ns_util::rvcResult res = 0;
    rvcCBsReader bad2(nullptr, 4, &res);
    EXPECT_EQ(uint32_t(res), 0xffc3ffbfu);
}

TEST(BitReader, FactoriesMakeEmptyOrAttachedReaders) {
    auto empty = rvcCBsReader::Create();
    ASSERT_NE(empty, nullptr);
    // Starts at -1 so that the 0 below must have been written by GetBuffer.
    int32_t len = -1;
    EXPECT_EQ(empty->GetBuffer(&len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(empty->Position(), 0);

    const uint8_t data[] = {0xA5, 0x5A};
    auto attached = rvcCBsReader::CreateAttached(data, 2);
    ASSERT_NE(attached, nullptr);
    EXPECT_EQ(attached->ReadBits(16), 0xA55Au);
    EXPECT_FALSE(attached->Overrun());

    // A null buffer or a negative length gives no reader at all.
    EXPECT_EQ(rvcCBsReader::CreateAttached(nullptr, 2), nullptr);
    EXPECT_EQ(rvcCBsReader::CreateAttached(data, -1), nullptr);
}

TEST(BitReader, PlainReaderFactoryAndLeadingZeroCounts) {
    const uint8_t data[] = {0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF};
    auto reader = ns_base::rvcCDecBitstream::CreateReader(data, 6);
    ASSERT_NE(reader, nullptr);
    // Counting does not consume: the ReadBit that follows still gets the first bit.
    EXPECT_EQ(reader->CountLeadingZeros16(), 0);
    EXPECT_EQ(reader->ReadBit(), 1u);
    // Rows: bits dropped so far, leading zeros of the next 32 bits and of the next 16.
    const struct {
        int skip, zeros32, zeros16;
    } rows[] = {{0, 30, 16}, {14, 16, 16}, {7, 9, 9}, {9, 0, 0}};
    // The skips add up, so after the ReadBit above the counts are taken at bits 1, 15, 22 and 31.
    // The next set bit is bit 31, which leaves 30, 16, 9 and 0 zeros ahead; the 16-bit count stops
    // at 16.
    for (const auto& row : rows) {
        reader->SkipBits(row.skip);
        EXPECT_EQ(reader->CountLeadingZeros(), row.zeros32) << reader->Position();
        EXPECT_EQ(reader->CountLeadingZeros16(), row.zeros16) << reader->Position();
    }
    EXPECT_EQ(ns_base::rvcCDecBitstream::CreateReader(nullptr, 6), nullptr);
    EXPECT_EQ(ns_base::rvcCDecBitstream::CreateReader(data, -1), nullptr);
    ns_base::rvcCDecBitstream plain;
    EXPECT_EQ(plain.Init(data + 4, 2), 0);
    EXPECT_EQ(plain.ReadBits(16), 0xFFFFu);
    EXPECT_EQ(plain.Init(nullptr, 2), static_cast<ns_util::rvcResult>(0xffacffbfu));
}

// k-th order Exp-Golomb: value 2^(k+z) + r - 2^k over k + 2z + 1 bits. Rows
// with k = 0 are H.264's ue(v) codes; the others follow the same definition.
TEST(BitReader, ExpGolombOfOrderK) {
    // Worked through for k = 2 and "0011111": z is 2, the k + z = 4 bits behind the first 1 give r
    // = 15, so the value is 16 + 15 - 4 = 27 over 2 + 4 + 1 = 7 bits.
    const struct {
        int k;
        const char* bits;
        uint32_t value;
        int length;
    } rows[] = {
        {0, "1", 0, 1},     {0, "010", 1, 3},      {0, "011", 2, 3},          {0, "00100", 3, 5}, {1, "10", 0, 2},
        {1, "11", 1, 2},    {1, "0100", 2, 4},     {1, "0111", 5, 4},         {2, "100", 0, 3},   {2, "111", 3, 3},
        {2, "01000", 4, 5}, {2, "0011111", 27, 7}, {3, "0001000000", 56, 10},
    };
    for (const auto& row : rows) {
        // A marker field behind the code shows that exactly `length` bits went.
        const auto data = Bits(std::string(row.bits) + "1011");
        ns_base::rvcCDecBitstream reader(data.data(), int32_t(data.size()), nullptr);
        int length = -1;
        EXPECT_EQ(reader.ReadExpGolombK(row.k, &length), row.value) << row.k << " " << row.bits;
        EXPECT_EQ(length, row.length) << row.bits;
        EXPECT_EQ(reader.ReadBits(4), 0xBu) << row.bits;
        EXPECT_FALSE(reader.Failed());
    }
}

// The payload record: Init takes it, GetBuffer gives it back.
TEST(BitReader, PayloadRecordInAndOut) {
    const uint8_t data[] = {0xC3, 0x3C, 0x0F};
    ns_base::rvcCDecBitstream reader;
    ns_base::DecBitstreamBuffer in{data, 3};
    ASSERT_EQ(reader.Init(in), 0);
    EXPECT_EQ(reader.ReadBits(8), 0xC3u);
    ns_base::DecBitstreamBuffer out;
    ASSERT_EQ(reader.GetBuffer(&out), 0);
    EXPECT_EQ(out.data, data);
    EXPECT_EQ(out.length, 3);
    // The cast settles which form of GetBuffer is meant, since it is also called with an int32_t
    // pointer.
    EXPECT_EQ(reader.GetBuffer(static_cast<ns_base::DecBitstreamBuffer*>(nullptr)),
              static_cast<ns_util::rvcResult>(0xffacffbfu));
    // A refused Init does not keep the earlier payload: the record read back next is null with
    // length 0.
    EXPECT_EQ(reader.Init(ns_base::DecBitstreamBuffer{nullptr, 3}), static_cast<ns_util::rvcResult>(0xffacffbfu));
    ASSERT_EQ(reader.GetBuffer(&out), 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.length, 0);
    // Reset forgets the payload and the position.
    ASSERT_EQ(reader.Init(in), 0);
    reader.SkipBits(5);
    EXPECT_EQ(reader.Reset(), 0);
    EXPECT_EQ(reader.Position(), 0);
    ASSERT_EQ(reader.GetBuffer(&out), 0);
    EXPECT_EQ(out.data, nullptr);
}

TEST(BitReader, ReadsPastTheEndFeedZerosAndShowTheOverrun) {
    // Each buffer is a heap block of exactly its length: ASan sees any read beyond it.
    for (int len = 0; len <= 5; ++len) {
        SCOPED_TRACE(len);
        // At length 0 one byte is still allocated, so the reader gets a valid pointer with nothing
        // to read behind it.
        std::unique_ptr<uint8_t[]> data(new uint8_t[len ? len : 1]);
        // The data is all ones, so any zero read later can only be the reader's own fill.
        for (int i = 0; i < len; ++i) data[i] = 0xFF;
        rvcCBsReader r(data.get(), len, nullptr);
        for (int i = 0; i < len * 8; ++i) EXPECT_EQ(r.ReadBit(), 1u);
        // Having read the last bit is not an overrun; only reading beyond it is.
        EXPECT_FALSE(r.Overrun());
        EXPECT_EQ(r.ReadBits(16), 0u);
        EXPECT_TRUE(r.Overrun());
        EXPECT_EQ(r.ReadUe(), 0xFFFFFFFFu);  // zeros forever: never a value
        EXPECT_EQ(r.ReadUeLong(), 0xFFFFFFFFu);
        EXPECT_TRUE(r.Failed());
    }
}

// Random reads against a bit-by-bit model over exact-size heap buffers of 0
// to 24 bytes, so that reads cross the last 8 bytes (where the reader loads
// byte by byte) and run past the end; the arithmetic decoder's raw fetch and
// rewind return to the same bits.
TEST(BitReader, RandomReadsMatchABitByBitModel) {
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        const int len = int(rng() % 25);
        SCOPED_TRACE(len);
        std::unique_ptr<uint8_t[]> data(new uint8_t[len ? len : 1]);
        // Sparse bits as well as dense ones, so that Exp-Golomb codes of every length occur.
        const uint32_t density = rng() % 4;
        // In about a quarter of the rounds, seven bytes in eight are zero and the rest have a
        // single bit set.
        for (int i = 0; i < len; ++i) data[i] = uint8_t(density == 0 ? (rng() % 8 == 0 ? 1u << (rng() % 8) : 0u) : rng());
        // The model's data: bits past the end are zero, as the reader must supply them.
        auto bit = [&](int64_t i) -> uint32_t { return i < int64_t(len) * 8 ? (data[i / 8] >> (7 - i % 8)) & 1u : 0u; };
        // Builds n bits, most significant first, without moving the model's position; n = 0 gives
        // 0.
        auto field = [&](int64_t at, int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i) v = v << 1 | bit(at + i);
            return v;
        };
        rvcCBsReader r(data.get(), len, nullptr);
        int64_t pos = 0;
        // Goes on until 48 bits past the end, so the overrun state is exercised too.
        while (pos < int64_t(len) * 8 + 48) {
            const uint32_t op = rng() % 7;
            if (op == 0) {
                const int n = 1 + int(rng() % 16);
                ASSERT_EQ(r.ReadBits(n), field(pos, n)) << pos;
                pos += n;
            } else if (op == 1) {
                // A peek takes up to 32 bits and leaves pos alone, so the position check below
                // also shows that it consumed nothing.
                const int n = 1 + int(rng() % 32);
                ASSERT_EQ(r.PeekBits(n), field(pos, n)) << pos;
            } else if (op == 2) {
                const int n = int(rng() % 41);
                r.SkipBits(n);
                pos += n;
            } else if (op == 3) {
                int z = 0;
                while (z < 16 && bit(pos + z) == 0) ++z;
                const uint32_t ue = r.ReadUe();
                // Sixteen zeros are beyond ReadUe's reach. The model does not follow the reader
                // past a failed code, so the round ends here.
                if (z >= 16) {
                    ASSERT_EQ(ue, 0xFFFFFFFFu);
                    ASSERT_TRUE(r.SyntaxError());
                    break;
                }
                // For 00110, z is 2 and the two bits behind the 1 give 2, so the value is 3 + 2 =
                // 5 and 2 * 2 + 1 = 5 bits are consumed.
                ASSERT_EQ(ue, (1u << z) - 1 + field(pos + z + 1, z)) << pos;
                pos += 2 * z + 1;
            } else if (op == 4) {
                r.ByteAlign();
                pos = (pos + 7) & ~int64_t(7);
            } else if (op == 5) {
                // The raw fetch aligns first and then takes 16 bits: from bit 13 it reads bits 16
                // to 31 and ends at 32.
                const uint32_t raw = r.FetchRaw16();
                pos = (pos + 7) & ~int64_t(7);
                ASSERT_EQ(raw, field(pos, 16)) << pos;
                pos += 16;
                // At most the 16 bits just fetched are given back, so pos never falls below the
                // aligned start of the fetch.
                const int back = int(rng() % 17);
                r.Rewind(back);
                pos -= back;
            } else {
                // With 32 zero bits ahead both sides give 32.
                ASSERT_EQ(r.CountLeadingZeros(), int(std::countl_zero(field(pos, 32)))) << pos;
            }
            ASSERT_EQ(r.Position(), pos);
            // The overrun follows the position and is not sticky: a rewind that brings pos back
            // inside the buffer must clear it.
            ASSERT_EQ(r.Overrun(), pos > int64_t(len) * 8);
        }
    }
}

TEST(BitWriter, FlushAlignRewindAndZeroPuts) {
    std::vector<uint8_t> buf(16, 0xEE);
    rvcCBsWriter w(buf.data(), 16, nullptr);
    w.PutBits(0, 0);
    // Putting no bits leaves nothing to flush, hence 0.
    EXPECT_EQ(w.FlushToByte(), 0);
    w.PutBits(1, 1);
    EXPECT_EQ(w.FlushToByte(), 1);
    w.PutBits(31, 0x7FFFFFFF);
    // The result counts the bytes stored by this flush, not the total. The earlier flush moved on
    // to byte 1, so the 31 ones fill bytes 1 to 3 and seven bits of byte 4, which reads 0xFE.
    EXPECT_EQ(w.FlushToByte(), 4);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(buf[4], 0xFE);

    rvcCBsWriter a(buf.data(), 16, nullptr);
    // On a byte boundary there is nothing to fill, so no ones are added.
    a.AlignWithOnes();
    EXPECT_EQ(a.BitPosition(), 0);
    a.PutBits(3, 0);
    a.AlignWithOnes();
    EXPECT_EQ(Written(a, buf), "00011111");
    rvcCBsWriter s(buf.data(), 16, nullptr);
    s.PutBits(3, 5);
    s.AlignWithStopBit();
    // The bits 101, the stop bit, then zeros up to the byte.
    EXPECT_EQ(Written(s, buf), "10110000");

    // Exactly the free bits store the word.
    rvcCBsWriter e(buf.data(), 16, nullptr);
    e.PutBits(32, 0xDEADBEEF);
    EXPECT_EQ(e.BitPosition(), 32);
    // Read without a flush: a full word must reach the buffer by itself.
    EXPECT_EQ(buf[0], 0xDE);
    EXPECT_EQ(buf[3], 0xEF);

    // Rewinding into a stored word reloads the partial byte.
    rvcCBsWriter rw(buf.data(), 16, nullptr);
    rw.PutBits(20, 0xABCDE);
    rw.PutBits(20, 0x12345);
    // Rewinding to the current position must change nothing.
    rw.RewindTo(rw.BitPosition());
    EXPECT_EQ(rw.BitPosition(), 40);
    // Bit 12 lies inside byte 1, whose upper half 0xC has to survive. The 0x77 put next continues
    // from it, giving 0xABC77.
    rw.RewindTo(12);
    rw.PutBits(8, 0x77);
    EXPECT_EQ(Written(rw, buf), "10101011110001110111");
    rw.RewindTo(4);
    EXPECT_EQ(rw.BitPosition(), 4);

    // te(v)
    rvcCBsWriter t(buf.data(), 16, nullptr);
    // A range of 1 writes the inverted bit, so 0 and 1 become "1" and "0"; a range of 3 writes 2
    // as ue(v), "011".
    t.WriteTe(1, 0);
    t.WriteTe(1, 1);
    t.WriteTe(3, 2);
    EXPECT_EQ(Written(t, buf), "10011");
}

TEST(BitWriter, CapacityIsNeverExceeded) {
    for (uint32_t cap = 0; cap <= 9; ++cap) {
        SCOPED_TRACE(cap);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[cap ? cap : 1]);  // ASan-exact block
        rvcCBsWriter w(buf.get(), cap, nullptr);
        // 140 bits are more than the largest capacity here, 9 bytes or 72 bits, can hold.
        for (int i = 0; i < 20; ++i) w.PutBits(7, 0x55);
        w.FlushToByte();
        EXPECT_TRUE(w.Overflowed());
        // Exactly the capacity fits; one bit more latches the overflow.
        rvcCBsWriter ok(buf.get(), cap, nullptr);
        // At capacity 0 nothing is put, and an empty writer must not report an overflow.
        for (uint32_t i = 0; i < cap; ++i) ok.PutBits(8, 0xA5);
        ok.FlushToByte();
        EXPECT_FALSE(ok.Overflowed());
        for (uint32_t i = 0; i < cap; ++i) EXPECT_EQ(buf[i], 0xA5);
        ok.PutBits(1, 1);
        ok.FlushToByte();
        EXPECT_TRUE(ok.Overflowed());
    }
}

TEST(BitWriter, RandomFieldsRoundTrip) {
    std::mt19937 rng(7);
    // Room for the worst case: 5000 items of at most 61 bits are 38,125 bytes, below the 65,536
    // here.
    std::vector<uint8_t> buf(1 << 16);
    // `kind` selects the write and the matching read, `n` is the width of a plain field and is
    // used for kind 0 only, and `v` holds the value, for kind 2 the bits of a signed one.
    struct Item { int kind; uint32_t n; uint32_t v; };
    std::vector<Item> items;
    rvcCBsWriter w(buf.data(), uint32_t(buf.size()), nullptr);
    for (int i = 0; i < 5000; ++i) {
        Item it{int(rng() % 4), 0, 0};
        switch (it.kind) {
        case 0: it.n = 1 + rng() % 16; it.v = rng() & ((1u << it.n) - 1); w.PutBits(int(it.n), it.v); break;
        // The random shift brings in short codes as well as long ones. 65534 is the largest value
        // ReadUe takes, with 15 leading zeros; 65535 would need 16.
        case 1: it.v = rng() >> (rng() % 32); if (it.v > 65534) it.v %= 65535; w.WriteUe(it.v); break;
        // Spans -32767 to 32767, whose code numbers stay within 65534 and so within the short
        // read's reach.
        case 2: it.v = uint32_t(int32_t(rng() % 65535) - 32767); w.WriteSe(int32_t(it.v)); break;
        // The limit is the largest value with 30 leading zeros, the longest code the long read
        // accepts.
        default: it.v = rng() >> (1 + rng() % 31); if (it.v > 0x7FFFFFFEu) it.v = 0x7FFFFFFEu; w.WriteUeLong(it.v); break;
        }
        items.push_back(it);
    }
    // Noted before the flush pads the last byte, so that the reader's final position can be
    // compared with the bits really written.
    const int64_t end = w.BitPosition();
    w.FlushToByte();
    ASSERT_FALSE(w.Overflowed());
    rvcCBsReader r(buf.data(), int32_t(w.BytesWritten()), nullptr);
    for (const auto& it : items) {
        switch (it.kind) {
        case 0: ASSERT_EQ(r.ReadBits(int(it.n)), it.v); break;
        case 1: ASSERT_EQ(r.ReadUe(), it.v); break;
        case 2: ASSERT_EQ(r.ReadSe(), int32_t(it.v)); break;
        default: ASSERT_EQ(r.ReadUeLong(), it.v); break;
        }
    }
    EXPECT_EQ(r.Position(), end);
    EXPECT_FALSE(r.Failed());
}

TEST(NalPacking, EmulationPrevention) {
    struct Row { std::vector<uint8_t> in, out; };
    // The output is the four-byte start code, then the payload with a 3 put before any byte of 0
    // to 3 that follows two zeros. The inserted 3 restarts the count, so four zeros need only one,
    // and a 4 needs none.
    const Row rows[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 3, 0, 0}},
        {{0, 0, 4}, {0, 0, 0, 1, 0, 0, 4}},
        {{0x65, 0, 0, 1}, {0, 0, 0, 1, 0x65, 0, 0, 3, 1}},
        {{0x65, 0, 0, 3, 0, 0}, {0, 0, 0, 1, 0x65, 0, 0, 3, 3, 0, 0}},
    };
    for (const auto& row : rows) {
        // The buffer has exactly the expected size, so success shows that no spare room is needed.
        std::vector<uint8_t> out(row.out.size());
        uint32_t len = 0;
        ASSERT_EQ(ns_base::PackSingleNal(out.data(), uint32_t(out.size()), row.in.data(), &len,
                                         int32_t(row.in.size())), 0);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), row.out);
        // One byte short: refused, nothing past the buffer.
        std::unique_ptr<uint8_t[]> small(new uint8_t[row.out.size() - 1]);
        EXPECT_EQ(uint32_t(ns_base::PackSingleNal(small.get(), uint32_t(row.out.size() - 1), row.in.data(),
                                                  &len, int32_t(row.in.size()))), 0xff0effbau);
    }
    uint8_t b[8];
    uint32_t len = 0;
    // A null output and an empty payload are refused with different codes.
    EXPECT_EQ(uint32_t(ns_base::PackSingleNal(nullptr, 8, b, &len, 1)), 0xfeb9ffbfu);
    EXPECT_EQ(uint32_t(ns_base::PackSingleNal(b, 8, b, &len, 0)), 0xfeb6ffbdu);
}

TEST(NalPacking, MarksSplitTheBufferIntoNalUnits) {
    // Three NAL units end at bytes 4, 6 and 11; a mark repeating the previous
    // end gives no NAL unit.
    const std::vector<uint8_t> buf = {0x67, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x65, 0x00, 0x00, 0x00, 0x00};
    // Marks are bit positions, so 32, 48 and 88 are the ends at bytes 4, 6 and 11.
    const uint32_t marks[] = {32, 48, 48, 88};
    const std::vector<uint8_t> packed = {0, 0, 0, 1, 0x67, 0, 0, 3, 1, 0, 0, 0, 1, 0x68, 0xCE,
                                         0, 0, 0, 1, 0x65, 0, 0, 3, 0, 0};
    std::vector<uint8_t> out(packed.size());
    ns_base::NalDescriptor entries[3];
    ns_base::NalTable table{entries, 3, 0};
    uint32_t len = 0;
    ASSERT_EQ(ns_base::PackNalsByMarks(marks, 4, out.data(), uint32_t(out.size()), buf.data(), uint32_t(buf.size()),
                                       &len, &table),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), packed);
    ASSERT_EQ(table.count, 3);
    const struct {
        size_t at;
        uint32_t length;
    } nals[] = {{4, 5}, {13, 2}, {19, 6}};
    // An entry points behind the four-byte start code and its length includes the inserted 3: the
    // first unit starts at 4 with 5 bytes, so the second starts at 4 + 5 + 4 = 13 and the third at
    // 13 + 2 + 4 = 19.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].data, out.data() + nals[i].at) << i;
        EXPECT_EQ(entries[i].length, nals[i].length) << i;
        EXPECT_EQ(entries[i].lengthCopy, nals[i].length) << i;
    }
    // The first two payload bytes of a NAL unit are never preceded by 03.
    const uint8_t zeros[] = {0, 0, 1};
    const uint32_t one[] = {24};
    // The table is optional; with null the bytes are packed without entries.
    ASSERT_EQ(ns_base::PackNalsByMarks(one, 1, out.data(), uint32_t(out.size()), zeros, 3, &len, nullptr), 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 3, 1}));

    const struct {
        const char* what;
        const uint32_t* marks;
        int32_t count;
        bool nullOut, nullBuf;
        uint32_t outCap, bufLen;
        // A negative value means that no table is passed. Capacity 2 is one short of the three
        // units the marks give.
        int32_t tableCapacity;
        uint32_t result;
    } failures[] = {
        {"null output", marks, 4, true, false, 64, 11, -1, 0xfe94ffbfu},
        {"null input", marks, 4, false, true, 64, 11, -1, 0xfe94ffbfu},
        {"no marks", marks, 0, false, false, 64, 11, -1, 0xfe91ffbdu},
        {"null marks", nullptr, 4, false, false, 64, 11, -1, 0xfe91ffbdu},
        {"table full", marks, 4, false, false, 64, 11, 2, 0xfe6bffbdu},
        {"output one byte short", marks, 4, false, false, uint32_t(packed.size() - 1), 11, -1, 0xff0effbau},
        {"mark past the input", marks, 4, false, false, 64, 10, -1, 0xfe8dffbau},
    };
    for (const auto& f : failures) {
        // Eight guard bytes follow the capacity the packer is told of, and they must keep their
        // fill whatever the failure.
        std::vector<uint8_t> o(f.outCap + 8, 0xEE);
        ns_base::NalDescriptor e[3];
        ns_base::NalTable t{e, f.tableCapacity, 0};
        EXPECT_EQ(uint32_t(ns_base::PackNalsByMarks(f.marks, f.count, f.nullOut ? nullptr : o.data(), f.outCap,
                                                    f.nullBuf ? nullptr : buf.data(), f.bufLen, &len,
                                                    f.tableCapacity >= 0 ? &t : nullptr)),
                  f.result)
            << f.what;
        for (size_t i = f.outCap; i < o.size(); ++i) ASSERT_EQ(o[i], 0xEE) << f.what;
    }
}

TEST(BitWriter, AlignedBytesAndTakeBack) {
    std::vector<uint8_t> buf(8);
    rvcCBsWriter w(buf.data(), 8, nullptr);
    w.PutBits(3, 5);
    w.AlignWithOnes();
    w.PutByteAligned(0x12);
    w.PutU16Aligned(0x3456);
    // Taking back returns the two bytes as one 16-bit value and moves the position from 32 to 16,
    // so the next bytes overwrite them.
    EXPECT_EQ(w.TakeBackLastTwoBytes(), 0x3456u);
    EXPECT_EQ(w.BitPosition(), 16);
    const uint8_t more[] = {1, 2, 3, 4, 5, 6};
    // Two bytes are in use, so these six fill the buffer exactly.
    EXPECT_EQ(w.PutBytesAligned(more, 6), 0);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0xBF, 0x12, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(uint32_t(w.PutBytesAligned(more, 1)), 0xff0effbau);  // full: refused, nothing written
    EXPECT_EQ(w.BitPosition(), 64);
    rvcCBsWriter e(buf.data(), 8, nullptr);
    // With nothing written there is nothing to take back, and the result is 0.
    EXPECT_EQ(e.TakeBackLastTwoBytes(), 0u);
}

TEST(BitWriter, Marks) {
    std::vector<uint8_t> buf(16);
    rvcCBsWriter w(buf.data(), 16, nullptr);
    // There is no mark yet, so the removal is refused.
    EXPECT_EQ(uint32_t(w.RemoveMark(0)), 0xfed3ffbfu);
    w.PutBits(5, 3);
    w.EndNalUnit();
    w.PutBits(9, 3);
    w.EndNalUnit();
    ASSERT_EQ(w.MarkCount(), 2);
    // Five bits and the stop bit pad to 8; nine more and another stop bit end at 18, padded to 24.
    EXPECT_EQ(w.Marks()[0], 8u);
    EXPECT_EQ(w.Marks()[1], 24u);
    // The argument is the mark's bit position, not its index. The later mark keeps its value and
    // moves to the front.
    EXPECT_EQ(w.RemoveMark(8), 0);
    EXPECT_EQ(w.MarkCount(), 1);
    EXPECT_EQ(w.Marks()[0], 24u);
}

}  // namespace
