// Whole frames through both pipelines: blocks wholly in the background show
// the background picture, blocks wholly in the person show the input, and
// the caller's mask separates the two.
#include "vpp/bgx/background_extraction.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;
using bgx_test::BlockFrame;
using bgx_test::Rgb;

constexpr Rgb kScreen{30, 190, 60};

struct FrameExt {
    uint8_t bytes[48] = {};
    void Point(rvcCBackgroundExtraction::FrameMaskRecord* rec) { std::memcpy(bytes + 40, &rec, sizeof rec); }
};

// The person: blocks 6..13 of 20 columns from row 4 down, skin above a
// shirt.
bool InPerson(int32_t c, int32_t r) { return c >= 6 && c < 14 && r >= 4; }
Rgb KeyScene(int32_t c, int32_t r) {
    if (InPerson(c, r)) return r >= 9 ? Rgb{40, 60, 160} : Rgb{210, 160, 130};
    return kScreen;
}

int32_t Y601(Rgb v) { return (77 * v.r + 150 * v.g + 29 * v.b + 128) >> 8; }

TEST(BgxCompose, KeyScreenIsReplacedAndThePersonKept) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(320, 240, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    const BlockFrame f{20, 15, KeyScene};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(320, 240);
    std::vector<uint8_t> mask(320 * 240, 7);
    rvcCBackgroundExtraction::FrameMaskRecord rec{0, 0, 320, 240, 320, 240, 320, 0, mask.data()};
    FrameExt ext;
    ext.Point(&rec);
    in.desc.ext = ext.bytes;
    in.desc.ext_size = 48;
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& o = out.desc;
    int64_t inter = 0, uni = 0;
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x) {
            const bool truth = InPerson(x / 16, y / 16);
            const bool ours = mask[y * 320 + x] >= 128;
            inter += truth && ours;
            uni += truth || ours;
        }
    EXPECT_GE(static_cast<double>(inter) / static_cast<double>(uni), 0.95);
    // Blocks with no block of the other kind beside them.
    for (int32_t r = 0; r < 15; ++r)
        for (int32_t c = 0; c < 20; ++c) {
            bool mixed = false;
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc) {
                    const int32_t cc = std::clamp(c + dc, 0, 19), rr = std::clamp(r + dr, 0, 14);
                    mixed |= InPerson(cc, rr) != InPerson(c, r);
                }
            if (mixed) continue;
            const uint8_t* yb = o.plane[0] + 16 * r * o.stride[0] + 16 * c;
            const uint8_t* ub = o.plane[1] + 8 * r * o.stride[1] + 8 * c;
            const int32_t want = InPerson(c, r) ? Y601(KeyScene(c, r)) : 50;
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(yb[y * o.stride[0] + x], want) << c << "," << r;
            if (!InPerson(c, r)) {
                EXPECT_EQ(ub[0], 90) << c << "," << r;
            }
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(mask[(16 * r + y) * 320 + 16 * c + x], InPerson(c, r) ? 255 : 0) << c << "," << r;
        }
}

TEST(BgxCompose, NaturalWallIsReplacedAndThePersonKept) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0x02000000, {128, 128, 128}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    auto bg = bgx_test::I420(320, 240, 50, 90, 200);
    ASSERT_EQ(bgx->SetParam(0, &bg.desc), 0);
    // An I420 frame: a grey wall, a dark red person from row 64 down.
    auto in = bgx_test::I420(320, 240, 128, 128, 128);
    auto& d = in.desc;
    for (int32_t y = 64; y < 240; ++y)
        for (int32_t x = 96; x < 224; ++x) {
            d.plane[0][y * d.stride[0] + x] = 60;
            d.plane[1][(y / 2) * d.stride[1] + x / 2] = 110;
            d.plane[2][(y / 2) * d.stride[2] + x / 2] = 190;
        }
    auto out = bgx_test::OutputI420(320, 240);
    for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(bgx->Process(&in.desc, &out.desc), 0);
    const auto& o = out.desc;
    auto person = [](int32_t c, int32_t r) { return c >= 6 && c < 14 && r >= 4; };
    for (int32_t r = 0; r < 15; ++r)
        for (int32_t c = 0; c < 20; ++c) {
            bool mixed = false;
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc)
                    mixed |= person(std::clamp(c + dc, 0, 19), std::clamp(r + dr, 0, 14)) != person(c, r);
            if (mixed) continue;
            const uint8_t* yb = o.plane[0] + 16 * r * o.stride[0] + 16 * c;
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    ASSERT_EQ(yb[y * o.stride[0] + x], person(c, r) ? 60 : 50) << c << "," << r;
        }
}

}  // namespace
