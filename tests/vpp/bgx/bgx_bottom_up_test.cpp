// A bottom-up camera: the picture handed over from its last row with
// negative strides (as the elements hand over bottom-up 24-bit frames) is
// extracted exactly as the same picture top-down, in both pipelines; rows
// shorter than the picture are refused whichever way they are stepped.
#include "vpp/bgx/background_extraction.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;

constexpr int32_t kW = 320, kH = 180;

// A green screen with a warm panel in front of it, BGR888 rows of 3W bytes.
std::vector<uint8_t> Scene() {
    std::vector<uint8_t> bgr(size_t{kW} * kH * 3);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jitter(-5, 5);
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            uint8_t* p = &bgr[(size_t(y) * kW + x) * 3];
            const bool person = x > 110 && x < 210 && y > 40;
            p[0] = static_cast<uint8_t>((person ? 80 : 50) + jitter(rng));
            p[1] = static_cast<uint8_t>((person ? 70 : 180) + jitter(rng));
            p[2] = static_cast<uint8_t>((person ? 200 : 40) + jitter(rng));
        }
    }
    return bgr;
}

// The picture as a descriptor: top-down, or from its last row upwards.
ns_util::rvcVppPicDesc Desc(std::vector<uint8_t>& rows, bool bottom_up) {
    const int64_t pitch = int64_t{kW} * 3;
    ns_util::rvcVppPicDesc d{};
    d.format = ns_util::VIDEOFMT_BGR888;
    d.width = d.cropWidth = kW;
    d.height = d.cropHeight = kH;
    uint8_t* start = bottom_up ? rows.data() + pitch * (kH - 1) : rows.data();
    for (int i = 0; i < 3; ++i) {
        d.plane[i] = start;
        d.stride[i] = bottom_up ? -pitch : pitch;
        d.planeSize[i] = static_cast<int32_t>(pitch * kH);
    }
    return d;
}

TEST(BgxBottomUp, ExtractedAsTheSamePictureTopDown) {
    const std::vector<uint8_t> scene = Scene();
    std::vector<uint8_t> top = scene, flipped(scene.size());
    const size_t pitch = size_t{kW} * 3;
    for (int32_t y = 0; y < kH; ++y) {
        std::copy_n(&scene[size_t(y) * pitch], pitch, &flipped[size_t(kH - 1 - y) * pitch]);
    }
    for (const Ref& ref : {Ref{0x03000000, {40, 180, 50}}, Ref{0, {128, 128, 128}}}) {
        std::unique_ptr<rvcCBackgroundExtraction> a(rvcCBackgroundExtraction::Create(0));
        std::unique_ptr<rvcCBackgroundExtraction> b(rvcCBackgroundExtraction::Create(0));
        ASSERT_EQ(a->SetParam(1, const_cast<Ref*>(&ref)), 0);
        ASSERT_EQ(b->SetParam(1, const_cast<Ref*>(&ref)), 0);
        auto out_a = bgx_test::OutputI420(kW, kH), out_b = bgx_test::OutputI420(kW, kH);
        const auto in_a = Desc(top, false), in_b = Desc(flipped, true);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(a->Process(&in_a, &out_a.desc), 0);
            ASSERT_EQ(b->Process(&in_b, &out_b.desc), 0) << "a bottom-up picture is taken";
            EXPECT_TRUE(out_a.bytes == out_b.bytes) << "frame " << i;
        }
        // Rows shorter than the picture, stepped either way: refused.
        auto short_up = in_b, short_down = in_a;
        for (int i = 0; i < 3; ++i) short_up.stride[i] = -(kW * 3 - 3), short_down.stride[i] = kW * 3 - 3;
        EXPECT_EQ(b->Process(&short_up, &out_b.desc), static_cast<int32_t>(0xcedcffbbu));
        EXPECT_EQ(a->Process(&short_down, &out_a.desc), static_cast<int32_t>(0xcedcffbbu));
    }
}

}  // namespace
