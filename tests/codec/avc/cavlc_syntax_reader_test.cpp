// CAVLC syntax reader: the end of the slice data (only the stop bit and its
// zero bits may remain), and the screen-content elements, which the plain
// reader does not read at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/mb_syntax_reader.h"

namespace {

using namespace ns_avc;

TEST(CavlcSyntaxReader, EndOfSliceOnlyBeforeTheTrailingBits) {
    struct EndCase {
        const char* name;
        std::vector<uint8_t> data;
        int consumed;  // bits read before the question
        uint32_t ended;
    };
    const EndCase cases[] = {
        {"stop bit as the last bit of the data", {0xB1}, 7, 1},
        {"stop bit followed by zero bits in its byte", {0xB0}, 3, 1},
        {"a whole stop byte", {0x3C, 0x80}, 8, 1},
        {"a zero byte after the stop bit", {0xB0, 0x00}, 3, 0},
        {"more macroblock data in the last byte", {0xB6}, 4, 0},
        {"two set bits left", {0xC0}, 0, 0},
        {"a set bit after the first zero", {0xA1}, 1, 0},
        {"nothing left", {0xFF}, 8, 1},
        {"nine bits left", {0x00, 0x80}, 7, 0},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = std::make_unique<uint8_t[]>(c.data.size());
        std::copy(c.data.begin(), c.data.end(), data.get());
        rvcCBsReader br(data.get(), static_cast<int32_t>(c.data.size()), nullptr);
        if (c.consumed) br.ReadBits(c.consumed);
        std::unique_ptr<rvcCAVLCDecMBSyntax> rd(CreateCavlcDecMbSyntax(0));
        ASSERT_TRUE(rd);
        rd->SetReader(&br);
        EXPECT_EQ(rd->ReadEndOfSlice(), c.ended);
        EXPECT_EQ(br.Position(), c.consumed) << "the question reads nothing";
    }
}

TEST(CavlcSyntaxReader, ScreenContentFlagsAreReadByTheScreenContentReaderOnly) {
    // ue(v) 2, 0, 1 (011 1 010), then mb_type 26 (000011011).
    const uint8_t bytes[] = {0x74, 0x1B, 0x80};
    for (int scMode = 0; scMode < 2; ++scMode) {
        SCOPED_TRACE(scMode);
        rvcCBsReader br(bytes, static_cast<int32_t>(sizeof(bytes)), nullptr);
        std::unique_ptr<rvcCAVLCDecMBSyntax> rd(CreateCavlcDecMbSyntax(scMode));
        ASSERT_TRUE(rd);
        EXPECT_EQ(dynamic_cast<rvcScCAVLCDecMBSyntax*>(rd.get()) != nullptr, scMode == 1);
        rd->SetReader(&br);
        if (scMode) {
            EXPECT_EQ(rd->ReadScResidualModeFlag(), 2u);
            EXPECT_EQ(rd->ReadScBlockCopyFlag(), 0u);
            EXPECT_EQ(rd->ReadScCopySkipFlag(), 1u);
        } else {
            EXPECT_EQ(rd->ReadScResidualModeFlag(), 0u);
            EXPECT_EQ(rd->ReadScBlockCopyFlag(), 0u);
            EXPECT_EQ(rd->ReadScCopySkipFlag(), 0u);
            EXPECT_EQ(br.Position(), 0);
            br.ReadBits(7);
        }
        // mb_type 26 reads back as the code number under both readers (the
        // plain decoders reject it).
        EXPECT_EQ(rd->ReadMbType(1), 26u);
        EXPECT_EQ(rd->ReadEndOfSlice(), 1u);
    }
}

}  // namespace
