// ByteStream: network order by default, host order when told, Seek's answer,
// and the byte images Python's struct gives for the same values.
#include <gtest/gtest.h>

#include <vector>

#include "as/vantor/asproxy/media/byte_stream.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

TEST(ByteStream, NetworkOrderRows) {
    uint8_t buf[32] = {};
    ByteStream s(buf);
    s.WriteU32(0x01020304);
    EXPECT_EQ(s.Position(), 4u);
    EXPECT_EQ(test_support::to_hex(buf, 4), "01020304");
    s.WriteU16(0xA1B2);
    // Seek answers the position it leaves, here 4 + 2 = 6 bytes written, and moves to 0, so the
    // reads below start at the first byte.
    EXPECT_EQ(s.Seek(0), 6u);
    uint16_t first = 0;
    uint32_t whole = 0;
    s.ReadU16(&first);
    EXPECT_EQ(first, 0x0102);
    s.Seek(0);
    s.ReadU32(&whole);
    EXPECT_EQ(whole, 0x01020304u);
    uint8_t other[8] = {};
    ByteStream d(other);
    d.WriteDouble(1.0);
    // 1.0 has a zero fraction, so its sign and exponent bytes, 3f f0, must come first and six zero
    // bytes follow.
    EXPECT_EQ(test_support::to_hex(other, 8), "3ff0000000000000");
}

TEST(ByteStream, NativeOrderCopiesUnchanged) {
    uint8_t buf[4] = {};
    ByteStream s(buf);
    s.SetNativeOrder(true);
    s.WriteU16(0x0102);
    // The low byte 02 comes first because the host is little-endian; on a big-endian host this
    // expectation would not hold.
    EXPECT_EQ(test_support::to_hex(buf, 2), "0201");
    uint8_t pair[2] = {1, 2};
    s.Swap(pair, 2);
    EXPECT_EQ(pair[0], 1);
}

TEST(ByteStream, ChainedWritesMatchPythonStruct) {
    uint8_t buf[64] = {};
    ByteStream s(buf);
    // The '>' format packs without padding, so both sides hold 1 + 2 + 4 + 8 + 4 + 8 = 27 bytes.
    s.WriteU8(0xFE).WriteU16(0x1234).WriteU32(0xDEADBEEF).WriteU64(0x0102030405060708ull).WriteFloat(-2.5f).WriteDouble(
        3.141592653589793);
    const auto py = test_support::run_python(
        "import struct\nprint(struct.pack('>BHIQfd', 0xFE, 0x1234, 0xDEADBEEF, 0x0102030405060708, -2.5, "
        "3.141592653589793).hex())");
    ASSERT_EQ(py.status, 0);
    // Python's print ends its line with a newline, which is added here before comparing.
    EXPECT_EQ(test_support::to_hex(buf, s.Position()) + "\n", py.out);
    s.Seek(0);
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    s.ReadU8(&a).ReadU16(&b).ReadU32(&c).ReadU64(&d);
    EXPECT_EQ(a, 0xFE);
    EXPECT_EQ(b, 0x1234);
    EXPECT_EQ(c, 0xDEADBEEFu);
    EXPECT_EQ(d, 0x0102030405060708ull);
}

}  // namespace
