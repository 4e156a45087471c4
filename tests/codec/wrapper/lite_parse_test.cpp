// The light stream parse on x264 units, and the codec picture's geometry
// that the parse's sizes feed.
#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/wrapper/lite_parse.h"
#include "codec/avc/wrapper/nal_unescape.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using ns_codec::rvcHwStreamInfo;

// Unescaped NAL units with their readers and descriptors.
struct Slots {
    explicit Slots(const std::vector<wrap_test::Nal>& nals) {
        for (const auto& nal : nals) {
            bytes.emplace_back(nal.size());
            int32_t n = 0;
            ns_base::UnescapeNal(bytes.back().data(), nal.data(), &n, int32_t(nal.size()), 2);
            bytes.back().resize(size_t(n));
        }
        for (auto& b : bytes) {
            readers.push_back(std::make_unique<ns_avc::rvcCBsReader>());
            readers.back()->Attach(b.data(), int32_t(b.size()));
            headers.push_back(std::make_unique<ns_avc::rvcCNalHdrParser>());
            descs.push_back({headers.back().get(), readers.back().get(), nullptr});
        }
    }
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::unique_ptr<ns_avc::rvcCBsReader>> readers;
    std::vector<std::unique_ptr<ns_avc::rvcCNalHdrParser>> headers;
    std::vector<ns_avc::rvcNalDesc> descs;
};

TEST(LiteParse, SizesOfA1080pSequence) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=1920x1080:rate=25", 2,
                                             {"--preset", "ultrafast", "--sar", "1:1", "--range", "pc"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    ASSERT_EQ(units.size(), 2u);
    ns_codec::rvcCLiteParse parse(0);
    ASSERT_EQ(parse.Init(), 0);
    rvcHwStreamInfo info;
    EXPECT_EQ(parse.Parse(nullptr, 0, &info), int32_t(0xFF90FFBD));
    Slots first(units[0]);  // SPS, PPS, SEI, IDR slice
    ASSERT_EQ(parse.Parse(first.descs.data(), int32_t(first.descs.size()), &info), 0);
    EXPECT_EQ(info.sequence_start, 1);
    EXPECT_EQ(info.coded_width, 1920);
    EXPECT_EQ(info.coded_height, 1088);
    EXPECT_EQ(info.display_width, 1920);
    EXPECT_EQ(info.display_height, 1080);
    EXPECT_EQ(info.crop_left, 0);
    EXPECT_EQ(info.crop_top, 0);
    EXPECT_EQ(info.packed_size, 0x04400780u);
    EXPECT_EQ(info.sps_a, 1ull | 1ull << 32);
    EXPECT_EQ(info.sps_c, 2);
    // A unit of slices only: no sequence start, the sizes kept.
    Slots second(units[1]);
    ASSERT_EQ(parse.Parse(second.descs.data(), int32_t(second.descs.size()), &info), 0);
    EXPECT_EQ(info.sequence_start, 0);
    EXPECT_EQ(info.packed_size, 0x04400780u);
    // SEI then SPS: the SEI comes first and the SPS still stops the walk.
    std::vector<wrap_test::Nal> sei_sps;
    for (const auto& nal : units[0])
        if ((nal[0] & 31) == 6) sei_sps.push_back(nal);
    for (const auto& nal : units[0])
        if ((nal[0] & 31) == 7) sei_sps.push_back(nal);
    ASSERT_EQ(sei_sps.size(), 2u);
    Slots third(sei_sps);
    ASSERT_EQ(parse.Parse(third.descs.data(), 2, &info), 0);
    EXPECT_EQ(info.sequence_start, 1);
}

TEST(LiteParse, BrokenHeaderAndSpsAreReturned) {
    ns_codec::rvcCLiteParse parse(0);
    ASSERT_EQ(parse.Init(), 0);
    // forbidden_zero_bit set; then an SPS cut after its first bytes.
    const std::vector<wrap_test::Nal> bad_header = {{0x80}};
    Slots a(bad_header);
    rvcHwStreamInfo info;
    EXPECT_TRUE(ns_util::rvcFailed(parse.Parse(a.descs.data(), 1, &info)));
    const std::vector<wrap_test::Nal> short_sps = {{0x67, 0x42}};
    Slots b(short_sps);
    EXPECT_TRUE(ns_util::rvcFailed(parse.Parse(b.descs.data(), 1, &info)));
}

// The unit's picture-ROI region is the mask block of the unit's ROI SEI
// (none for a unit without one), and it asks for copy-back when its mask
// area has a width and a height or its kind byte is 1.
TEST(LiteParse, RoiRegionAndItsCopyBackRequest) {
    struct Row {
        int32_t area[4];
        uint8_t kind;
        bool copy_back;
    };
    const Row rows[] = {
        {{0, 0, 0, 0}, 0, false}, {{8, 8, 0, 0}, 0, false},    {{0, 0, 16, 0}, 0, false}, {{0, 0, 0, 16}, 0, false},
        {{0, 0, 16, 9}, 0, true}, {{3, 4, 640, 360}, 0, true}, {{0, 0, 0, 0}, 1, true},
    };
    ns_codec::rvcCLiteParse parse(0);
    ASSERT_EQ(parse.Init(), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.area[0] << "," << r.area[1] << "," << r.area[2] << "," << r.area[3]
                                          << " kind " << int(r.kind));
        const std::vector<wrap_test::Nal> unit = {wrap_test::RoiMaskSei(r.area, r.kind)};
        Slots slots(unit);
        rvcHwStreamInfo info;
        ASSERT_EQ(parse.Parse(slots.descs.data(), 1, &info), 0);
        ASSERT_NE(info.region, nullptr);
        const auto* block = static_cast<const ns_base::rvcRoiMaskInfo*>(info.region);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(block->maskArea[i], r.area[i]);
        EXPECT_EQ(block->cellWidth, -1);  // no mask data
        EXPECT_EQ(ns_codec::rvcRegionAsksCopyBack(info.region), r.copy_back);
        // The next unit without an ROI SEI has no region.
        const std::vector<wrap_test::Nal> slice = {{0x41, 0x9A, 0x00}};
        Slots bare(slice);
        parse.Parse(bare.descs.data(), 1, &info);
        EXPECT_EQ(info.region, nullptr);
        EXPECT_FALSE(ns_codec::rvcRegionAsksCopyBack(info.region));
    }
}

TEST(CodecPicture, Geometry) {
    struct Row {
        int32_t w, h;
        int64_t stride_y, stride_uv;
        int32_t buffer;
    };
    const Row rows[] = {
        {1920, 1080, 1984, 992, 3428352},
        {1280, 720, 1344, 672, 1344 * 800 * 3 / 2},
        {16, 16, 96, 48, 96 * 96 * 3 / 2},
    };
    for (const Row& row : rows) {
        std::unique_ptr<ns_avc::rvcCYuvPicture> p(ns_avc::rvcCYuvPicture::Create(row.w, row.h));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->stride_y(), row.stride_y) << row.w;
        EXPECT_EQ(p->stride_uv(), row.stride_uv) << row.w;
        EXPECT_EQ(p->buffer_size(), row.buffer) << row.w;
    }
}

}  // namespace
