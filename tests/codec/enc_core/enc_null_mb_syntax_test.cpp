// The syntax writers' common base (Exp-Golomb codes, PCM alignment and
// bytes, setting the bit writer) and the null writer, which accepts every
// element, writes nothing and drops skip runs. The bits are checked against
// the Exp-Golomb code as the H.264 standard writes it (9.1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/enc_core/enc_null_mb_syntax.h"

namespace {

// The first n bits of the buffer as '0'/'1'.
std::string Bits(const std::vector<uint8_t>& b, int64_t n) {
    std::string s;
    for (int64_t i = 0; i < n; ++i) s += ((b[size_t(i >> 3)] >> (7 - (i & 7))) & 1) ? '1' : '0';
    return s;
}

// ue(v): leadingZeroBits zeros, then v + 1 in leadingZeroBits + 1 bits.
std::string ExpGolomb(uint32_t v) {
    std::string body;
    for (uint64_t x = uint64_t{v} + 1; x != 0; x >>= 1) body.insert(body.begin(), (x & 1) ? '1' : '0');
    return std::string(body.size() - 1, '0') + body;
}

TEST(MbSyntaxCommon, ExpGolombAlignmentAndBytes) {
    struct Case {
        uint32_t v;
        size_t length;
    } cases[] = {{0, 1}, {1, 3}, {2, 3}, {3, 5}, {6, 5}, {7, 7}, {254, 15}, {255, 17}, {256, 17}, {65534, 31}};
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(16);
        ns_avc::rvcCBsWriter w;
        ASSERT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
        ns_avc::rvcCAVLCEncMBSyntax syntax(1);
        ASSERT_EQ(syntax.SetBsWriter(&w), 0);
        syntax.WriteUe(c.v);
        ASSERT_EQ(size_t(w.BitPosition()), c.length) << c.v;
        w.FlushToByte();
        EXPECT_EQ(Bits(buffer, int64_t(c.length)), ExpGolomb(c.v)) << c.v;
    }
    // pcm_alignment_zero_bit: nothing on a byte boundary, else up to it; then whole bytes.
    std::vector<uint8_t> buffer(16, 0xFF);
    ns_avc::rvcCBsWriter w;
    ASSERT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    ns_avc::rvcCAVLCEncMBSyntax syntax(1);
    ASSERT_EQ(syntax.SetBsWriter(&w), 0);
    syntax.WriteAlignZeroBits();
    EXPECT_EQ(w.BitPosition(), 0);
    syntax.WriteUe(1);  // 010
    syntax.WriteAlignZeroBits();
    EXPECT_EQ(w.BitPosition(), 8);
    syntax.WriteByte(0xA5);
    syntax.WriteByte(0x13C);  // the low byte alone
    w.FlushToByte();
    EXPECT_EQ(Bits(buffer, 24), "010000001010010100111100");
    // A null bit writer is refused and the old one stays.
    EXPECT_EQ(syntax.SetBsWriter(nullptr), ns_avc::mb_syntax_error::kNullWriter);
    EXPECT_EQ(syntax.Writer(), &w);
}

TEST(MbSyntaxCommon, NullWriterWritesNothing) {
    auto fake = ns_avc::CreateNullMbSyntax(77);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->OwnerId(), 77);
    std::vector<uint8_t> buffer(64, 0x5A);
    ns_avc::rvcCBsWriter w;
    ASSERT_EQ(w.Attach(buffer.data(), uint32_t(buffer.size())), 0);
    ASSERT_EQ(fake->SetBsWriter(&w), 0);
    ns_avc::rvcIEncMBSyntax& s = *fake;
    const int32_t mvd[2] = {5, -7};
    const uint32_t types[4] = {1, 2, 3, 0};
    ns_avc::rvcCavlcBlockRecord cavlc;
    cavlc.totalCoeff = 1;
    cavlc.levels[0] = 3;
    ns_avc::rvcCabacBlockRecord cabac;
    cabac.count = 1;
    cabac.coeffs[0] = 2;
    const int16_t levels[16] = {4};
    const ns_util::rvcResult results[] = {s.WriteMbType(3, 1),
                                          s.WriteCbp(7),
                                          s.WriteQpDelta(-4),
                                          s.WriteTransform8x8Flag(1),
                                          s.WritePrevIntraPredFlag(1),
                                          s.WriteRemIntraPredMode(5),
                                          s.WriteIntraChromaPredMode(2),
                                          s.WriteRefIdx(3, 2, 0),
                                          s.WriteMvd(0, mvd),
                                          s.WriteSubMbTypes(types),
                                          s.WriteResidualBlockCavlc(cavlc, 2, 16),
                                          s.WriteResidualBlock(levels, 1, 2, 0, 0),
                                          s.WriteResidualBlock8x8(cabac, 0),
                                          s.WriteTextResidualFlag(1),
                                          s.WriteBlockCopyFlag(1),
                                          s.WriteCopySkipFlag(1),
                                          s.WriteScResidualBlock(cabac, 0, 0),
                                          s.InitContexts(0, 30),
                                          s.WriteEndOfSlice(1),
                                          s.WriteSkipFlag(1),
                                          s.SaveState(),
                                          s.RestoreState()};
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 0) << "operation " << i;
    // The skip run a store pass flushes through the base is dropped too.
    ns_avc::rvcCommonEncMBSyntax& base = *fake;
    base.WriteUe(12);
    EXPECT_EQ(w.BitPosition(), 0);
    w.FlushToByte();
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0x5A));
}

}  // namespace
