// The slices of output pictures that do not follow the decoded slices: whole
// rows for updates over the last output's map and key pictures from the last
// output, a split at the opaque overlays for updates, one slice for a blank
// key picture. The ranges on their own, then the slices ffmpeg reads in a
// stream that it and our own decoder decode to the copied-out pictures.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/avc/transcoder/trc_jobs.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

Ranges Pairs(const ns_util::rvcCPairList& list) {
    Ranges out;
    for (const ns_util::rvcRowRange& p : list.pairs()) out.emplace_back(p.first, p.second);
    return out;
}

TEST(TranscoderJobRanges, SplitRowsGivesWholeRowsTheFirstOnesLonger) {
    struct Case {
        int32_t jobs, widthMbs, heightMbs;
        Ranges want;
    };
    const Case cases[] = {
        {4, 20, 10, {{0, 59}, {60, 119}, {120, 159}, {160, 199}}},  // 3, 3, 2, 2 rows
        {3, 5, 7, {{0, 14}, {15, 24}, {25, 34}}},                   // 3, 2, 2
        {10, 3, 10, {{0, 2}, {3, 5}, {6, 8}, {9, 11}, {12, 14}, {15, 17}, {18, 20}, {21, 23}, {24, 26}, {27, 29}}},
        {2, 4, 2, {{0, 3}, {4, 7}}},
        {1, 20, 10, {{0, 199}}},  // one job below two
        {0, 20, 10, {{0, 199}}},
        {11, 20, 10, {{0, 199}}},  // more jobs than rows: one
        {4, 6, 1, {{0, 5}}},
    };
    for (const Case& c : cases) {
        ns_util::rvcCPairList list;
        list.SetPair(7, 9, 0);  // what a request before left
        SplitRows(c.jobs, c.widthMbs, c.heightMbs, &list);
        EXPECT_EQ(Pairs(list), c.want) << c.jobs << " jobs, " << c.widthMbs << " x " << c.heightMbs;
    }
}

// An overlay's planes: a picture of w x h macroblocks, with an alpha plane
// or without.
struct OverlayPicture {
    trc_test::Picture pic;
    std::vector<uint8_t> alpha;
    ns_util::rvcVppPicDesc desc;
    OverlayPicture(int x, int y, int w, int h, bool withAlpha) : pic(trc_test::Picture::Make(w * 16, h * 16)) {
        for (size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = uint8_t(40 + (i * 7) % 150);
        desc = pic.Desc();
        desc.cropX = x;
        desc.cropY = y;
        desc.cropWidth = w;
        desc.cropHeight = h;
        if (withAlpha) {
            alpha.assign(size_t(w) * 16 * h * 16, 128);
            desc.ext = alpha.data();
        }
    }
};

TEST(TranscoderJobRanges, SplitAtOverlaysSplitsAtTheMiddleOfTheOpaqueOverlays) {
    struct Rect {
        int x, y, w, h;
        bool alpha;
    };
    struct Case {
        const char* what;
        int32_t jobs, heightMbs;
        std::vector<Rect> overlays;  // kind 2, output coordinates
        int32_t split;               // row of the second job; 0: one job
    };
    const Case cases[] = {
        {"no overlays", 4, 10, {}, 0},
        {"one opaque overlay, rows 2 to 4", 4, 10, {{0, 2, 4, 3, false}}, 3},
        {"two jobs are enough", 2, 10, {{0, 2, 4, 3, false}}, 3},
        {"one job is not", 1, 10, {{0, 2, 4, 3, false}}, 0},
        {"a picture of one row", 4, 1, {{0, 0, 4, 1, false}}, 0},
        {"opaque overlays at the top and the bottom", 4, 10, {{0, 0, 2, 1, false}, {5, 8, 2, 2, false}}, 5},
        {"only the opaque one counts", 4, 10, {{0, 0, 2, 1, true}, {5, 6, 2, 2, false}}, 7},
        // Only overlays with alpha: the span runs from the picture's height
        // to 0, so the split falls at the middle row.
        {"only overlays with alpha", 4, 10, {{0, 2, 4, 3, true}}, 5},
        {"the last row", 4, 10, {{0, 9, 4, 1, false}}, 9},
        {"a span that ends at row 1", 4, 10, {{3, 0, 4, 1, false}}, 0},
        // A rectangle past the bottom edge is moved up before it counts.
        {"moved inside the picture", 4, 6, {{0, 5, 2, 3, false}}, 4},
    };
    constexpr int32_t kWidthMbs = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<OverlayPicture> pics;
        pics.reserve(c.overlays.size());
        for (const Rect& r : c.overlays) pics.emplace_back(r.x, r.y, r.w, r.h, r.alpha);
        std::vector<ns_util::rvcVppPicDesc> descs;
        for (const OverlayPicture& p : pics) descs.push_back(p.desc);
        rvcCTrcOverlayList list;
        if (!descs.empty()) {
            rvcTrcOverlayParams params;
            params.descriptors = descs.data();
            params.count = int32_t(descs.size());
            params.flags = 1;
            ASSERT_EQ(list.Set(params, kWidthMbs, c.heightMbs), 0);
        }
        std::vector<uint32_t> map;
        ASSERT_EQ(list.BuildMap(&map, kWidthMbs, c.heightMbs, 0, 0, kWidthMbs, c.heightMbs), 0);
        ns_util::rvcCPairList ranges;
        SplitAtOverlays(c.jobs, kWidthMbs, c.heightMbs, list, &ranges);
        const uint32_t n = uint32_t(kWidthMbs * c.heightMbs);
        const Ranges want =
            c.split == 0 ? Ranges{{0, n - 1}}
                         : Ranges{{0, uint32_t(c.split * kWidthMbs) - 1}, {uint32_t(c.split * kWidthMbs), n - 1}};
        EXPECT_EQ(Pairs(ranges), want);
    }
}

TEST(TranscoderJobRanges, OutputPicturesTakeTheirSlices) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    constexpr int kW = 320, kH = 160, kWm = kW / 16;  // 10 macroblock rows
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units("testsrc2=size=320x160:rate=25", 2, {"--qp", "24"}, &input);
    ASSERT_EQ(units.size(), 2u);
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        trc_test::Harness h(threads);
        ASSERT_EQ(h.SetSize(kW, kH, 3), 0);
        std::vector<std::vector<long>> want;
        auto request = [&](bool key, std::vector<long> starts) {
            ASSERT_EQ(h.Request(key), 0);
            ASSERT_GT(h.last().length, 0u);
            want.push_back(std::move(starts));
        };
        auto overlay = [&](const OverlayPicture& o) {
            ns_util::rvcVppPicDesc d = o.desc;
            rvcTrcOverlayParams params;
            params.descriptors = &d;
            params.count = 1;
            params.flags = 1;
            ASSERT_EQ(h.core()->Control(trcctl::overlays, &params, nullptr), 0);
        };
        ASSERT_EQ(h.KeyPicture(), 0);
        want.push_back({0});  // a blank key picture: one slice
        ASSERT_EQ(h.Decode(units[0]), 0);
        request(false, {0});  // x264's one slice
        request(false, {0});  // an update with nothing to redraw: one slice
        const OverlayPicture opaque(2, 2, 4, 3, false);
        overlay(opaque);
        request(false, {0, 3 * kWm});  // split at the middle of rows 2 to 4
        const OverlayPicture translucent(10, 1, 3, 2, true);
        overlay(translucent);
        request(false, {0, 5 * kWm});  // no opaque overlay: the middle row
        request(false, {0});           // the overlays are gone again: one slice
        ASSERT_EQ(h.core()->Reset(), 0);
        // Nothing decoded since the reset: the last output again, in whole rows.
        request(false, {0, 3 * kWm, 6 * kWm, 8 * kWm});
        request(true, {0, 3 * kWm, 6 * kWm, 8 * kWm});
        ASSERT_EQ(h.Decode(units[1]), 0);
        request(false, {0});

        EXPECT_EQ(trc_test::SliceStarts(h.stream()), want);
        std::string err;
        const auto decoded = trc_test::FfmpegPictures(h.stream(), kW, kH, &err);
        EXPECT_TRUE(err.empty()) << err;
        const auto own = trc_test::OwnDecoderPictures(h.stream(), kW, kH, &err);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(decoded.size(), want.size());
        ASSERT_EQ(own.size(), want.size());
        ASSERT_EQ(h.copies().size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << "ffmpeg, picture " << i;
            EXPECT_TRUE(own[i].data == h.copies()[i].data) << "own decoder, picture " << i;
        }
    }
}

}  // namespace
