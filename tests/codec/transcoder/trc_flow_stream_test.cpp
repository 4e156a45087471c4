// Transcoded streams coded through the transcoder's macroblock encoders:
// ffmpeg's strict decode (framemd5, -err_detect explode) and our own decoder
// give the transcoder's reconstruction, 1, 2 and 4 threads write the same
// bytes, and each macroblock went the way its place in the output says:
// margins through the margin routines, decoded macroblocks following their
// decoded decision where they can, overlays decided afresh.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "codec/avc/transcoder/trc_slice_flow.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using ns_avc::rvcCTrcSliceFlow;

struct Case {
    const char* what;
    const char* lavfi;
    int inW, inH, frames;
    std::vector<std::string> x264;
    int outW, outH, x, y;
    bool overlay;  // an opaque overlay over the sub-picture's corner from the second picture on
    bool update;   // an update request (no new decoded picture) after every transcoded one
};

const Case kCases[] = {
    {"moving picture with margins on every side",
     "testsrc2=size=320x192:rate=25",
     320,
     192,
     5,
     {"--qp", "24", "--ref", "1"},
     448,
     320,
     64,
     64,
     false,
     false},
    {"three slices at the left edge, margin right and below",
     "testsrc=size=256x160:rate=25",
     256,
     160,
     4,
     {"--qp", "28", "--ref", "1", "--slices", "3"},
     384,
     224,
     0,
     0,
     false,
     false},
    {"an overlay over the sub-picture",
     "testsrc2=size=256x160:rate=25",
     256,
     160,
     4,
     {"--qp", "24", "--ref", "1"},
     384,
     256,
     32,
     48,
     true,
     false},
    {"update pictures between transcoded ones",
     "testsrc2=size=192x128:rate=25",
     192,
     128,
     4,
     {"--qp", "26", "--ref", "1"},
     320,
     192,
     48,
     32,
     false,
     true},
    {"two references in the input",
     "testsrc2=size=256x144:rate=25",
     256,
     144,
     6,
     {"--qp", "26", "--ref", "2"},
     320,
     208,
     32,
     32,
     false,
     false},
};

// An opaque overlay picture.
struct Overlay {
    trc_test::Picture pic = trc_test::Picture::Make(48, 48);
    ns_util::rvcVppPicDesc desc;
    Overlay(int mbX, int mbY) {
        for (size_t i = 0; i < pic.data.size(); ++i) pic.data[i] = uint8_t(30 + (i * 13) % 190);
        desc = pic.Desc();
        desc.cropX = mbX;
        desc.cropY = mbY;
        desc.cropWidth = 3;
        desc.cropHeight = 3;
    }
};

struct Coded {
    std::vector<uint8_t> stream;
    std::vector<trc_test::Picture> copies;
    int pictures = 0;
};

class TranscoderFlowStreams : public ::testing::TestWithParam<Case> {};

TEST_P(TranscoderFlowStreams, DecodeToTheReconstructionAtEveryThreadCount) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Case& c = GetParam();
    std::vector<uint8_t> input;
    const auto units = trc_test::X264Units(c.lavfi, c.frames, c.x264, &input);
    ASSERT_EQ(units.size(), size_t(c.frames));

    std::vector<Coded> runs;
    for (const uint32_t threads : {1u, 2u, 4u}) {
        trc_test::Harness h(threads);
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(h.SetSize(c.outW, c.outH, 3, c.x, c.y), 0);
        const int left = c.x / 16, top = c.y / 16, dw = c.inW / 16, dh = c.inH / 16;
        Overlay overlay(left + dw - 2, top + dh - 2);
        auto checkRoutes = [&](const std::string& where, bool transcoded, bool pPicture) {
            const std::vector<uint32_t>& map = h.core()->compositionMap();
            const std::vector<uint8_t>& routes = *h.core()->routes();
            ASSERT_EQ(routes.size(), map.size()) << where;
            int decoded = 0, followed = 0;
            for (size_t n = 0; n < map.size(); ++n) {
                const uint32_t k = map[n] & 15;
                // Margin macroblocks go through the margin routines, no other does.
                EXPECT_EQ(routes[n] == rvcCTrcSliceFlow::kRouteMargin, k == 0) << where << " macroblock " << n;
                // Overlay macroblocks are decided afresh.
                if (k >= 2) {
                    EXPECT_EQ(routes[n], rvcCTrcSliceFlow::kRouteDecided) << where << " macroblock " << n;
                }
                if (k == 1) {
                    ++decoded;
                    followed += routes[n] == rvcCTrcSliceFlow::kRouteFollowed;
                }
            }
            // Decoded decisions are reused: intra ones always, inter ones
            // where their motion can be (most of a moving test picture);
            // an update repeats the last output.
            if (transcoded || pPicture) {
                EXPECT_GT(followed, decoded / 2) << where;
            }
        };
        for (int i = 0; i < c.frames; ++i) {
            const std::string where =
                std::string(c.what) + ", " + std::to_string(threads) + " threads, input " + std::to_string(i);
            ASSERT_EQ(h.Decode(units[size_t(i)]), 0) << where;
            if (c.overlay && i > 0) {
                ns_avc::rvcTrcOverlayParams p{&overlay.desc, 1, 1};
                ASSERT_EQ(h.core()->Control(ns_avc::trcctl::overlays, &p, nullptr), 0) << where;
            }
            ASSERT_EQ(h.Request(false), 0) << where;
            ASSERT_GT(h.last().length, 0u) << where;
            if (threads == 1) checkRoutes(where, true, i > 0);
            if (c.update) {
                ASSERT_EQ(h.Request(false), 0) << where << ", update";
                ASSERT_GT(h.last().length, 0u) << where << ", update";
            }
        }
        runs.push_back(Coded{h.stream(), h.copies(), int(h.copies().size())});
    }
    for (size_t t = 1; t < runs.size(); ++t)
        EXPECT_TRUE(runs[t].stream == runs[0].stream) << c.what << ": threads " << (t == 1 ? 2 : 4) << " differ";

    const Coded& run = runs[0];
    std::string err;
    const auto md5 = trc_test::FfmpegStrictFrameMd5(run.stream, &err);
    ASSERT_EQ(md5.size(), run.copies.size()) << c.what << ": " << err;
    for (size_t i = 0; i < md5.size(); ++i)
        EXPECT_EQ(md5[i], trc_test::PictureMd5(run.copies[i])) << c.what << ": ffmpeg, picture " << i;
    const auto own = trc_test::OwnDecoderPictures(run.stream, c.outW, c.outH, &err);
    ASSERT_EQ(own.size(), run.copies.size()) << c.what << ": " << err;
    for (size_t i = 0; i < own.size(); ++i)
        EXPECT_TRUE(own[i].data == run.copies[i].data) << c.what << ": our decoder, picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscoderFlowStreams, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
