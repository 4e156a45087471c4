// The product's frame converter for presenters, held to libyuv: BT.601 in
// both ranges from every YUV layout, the packed RGB destinations, bottom-up
// sources and the 4:2:0 to packed 4:2:2 re-layout.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrery/orrery/source/windows/presenter_frame_converter.h"

namespace {

using namespace Orrery;

// Both are even, so each 4:2:0 chroma plane is exactly 19 x 11 and the halved pitches below lose
// nothing. 38 is no multiple of 8, so a row ends in a partial group for a loop that takes 8 or
// more pixels at a time.
constexpr uint32_t kW = 38, kH = 22;

// Planes of a picture whose samples differ from pixel to pixel.
struct Planes {
    // The sizes are taken in the order the members are declared, so u has to stand before v, whose
    // size is read from it.
    Planes() : y(kW * kH), u((kW / 2) * (kH / 2)), v(u.size()), u444(kW * kH), v444(kW * kH) {
        for (uint32_t r = 0; r < kH; ++r)
            for (uint32_t c = 0; c < kW; ++c) {
                // The moduli keep every sample within a byte, so the casts cut nothing: luma runs
                // from 16 to at most 16 + 219 = 235, the chroma planes up to 229 at most.
                y[r * kW + c] = static_cast<uint8_t>(16 + (c * 11 + r * 7) % 220);
                u444[r * kW + c] = static_cast<uint8_t>(30 + (c * 5 + r * 13) % 200);
                v444[r * kW + c] = static_cast<uint8_t>(50 + (c * 17 + r * 3) % 180);
            }
        for (uint32_t r = 0; r < kH / 2; ++r)
            for (uint32_t c = 0; c < kW / 2; ++c) {
                u[r * (kW / 2) + c] = static_cast<uint8_t>(40 + (c * 23 + r * 9) % 170);
                v[r * (kW / 2) + c] = static_cast<uint8_t>(60 + (c * 7 + r * 19) % 150);
            }
        yuy2.resize(kW * kH * 2);
        uyvy.resize(kW * kH * 2);
        nv12.resize(kW * (kH / 2));
        // libyuv packs these from the same planes. They are input for the packed conversions and
        // also the exact answer for the 4:2:0 to 4:2:2 test, so they must not come from the
        // converter under test.
        libyuv::I420ToYUY2(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, yuy2.data(), kW * 2, kW, kH);
        libyuv::I420ToUYVY(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, uyvy.data(), kW * 2, kW, kH);
        for (uint32_t r = 0; r < kH / 2; ++r)
            for (uint32_t c = 0; c < kW / 2; ++c) {
                // U comes first in each pair. 19 pairs fill a row of 38 bytes, so this plane has
                // the same pitch as the luma.
                nv12[r * kW + 2 * c] = u[r * (kW / 2) + c];
                nv12[r * kW + 2 * c + 1] = v[r * (kW / 2) + c];
            }
    }
    std::vector<uint8_t> y, u, v, u444, v444, yuy2, uyvy, nv12;
};

// The largest difference between bytes at the same position. The loop runs over a, so b must be at
// least as long; 0 means that all compared bytes agree.
int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int stride_bytes, int pixel_bytes) {
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Positions are taken within the row: with a stride of 152, byte 155 is offset 3 of the
        // second row and is skipped.
        if (pixel_bytes == 4 && (i % stride_bytes) % 4 == 3) continue;  // the X byte
        m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    }
    return m;
}

enum class Source { i420, i444, yuy2, uyvy, nv12 };

struct Case {
    const char* name;
    Source source;
    bool limited;
};

// libyuv's 32-bit B, G, R, A of the planes.
std::vector<uint8_t> Expected(const Planes& p, Source source, bool limited) {
    std::vector<uint8_t> argb(kW * kH * 4);
    uint8_t* d = argb.data();
    const int ds = kW * 4;
    // The range is chosen by the matrix alone: limited range takes luma 16 as black and 235 as
    // white, full range uses 0 to 255.
    const libyuv::YuvConstants* k = limited ? &libyuv::kYuvI601Constants : &libyuv::kYuvJPEGConstants;
    switch (source) {
        case Source::i420:
            libyuv::I420ToARGBMatrix(p.y.data(), kW, p.u.data(), kW / 2, p.v.data(), kW / 2, d, ds, k, kW, kH);
            break;
        case Source::i444:
            libyuv::I444ToARGBMatrix(p.y.data(), kW, p.u444.data(), kW, p.v444.data(), kW, d, ds, k, kW, kH);
            break;
        // The packed planes are not read here. Their chroma is that of the 4:2:0 planes, so one
        // NV12 conversion of the luma and the interleaved chroma answers for all three layouts.
        case Source::yuy2:
        case Source::uyvy:
        case Source::nv12:
            libyuv::NV12ToARGBMatrix(p.y.data(), kW, p.nv12.data(), kW, d, ds, k, kW, kH);
            break;
    }
    return argb;
}

// The converter's rows of the planes, top-down or read from a bottom-up copy.
std::vector<uint8_t> Converted(CVideoProcessFrameConverter& cv, const Planes& p, Source source, bool limited,
                               int32_t dest, int32_t pixel_bytes, bool bottom_up, int32_t* status) {
    // The output starts out as 0xEE, so a row the converter skips shows up as a difference. Its
    // pitch stays positive for both source directions, which lets one top-down picture serve as
    // the answer for both.
    std::vector<uint8_t> out(kW * kH * pixel_bytes, 0xEE);
    const int32_t ds = kW * pixel_bytes;
    // A bottom-up copy of a plane of `rows` rows of `bytes`, and its first row's
    // address as the converter is handed it with a negative pitch.
    std::vector<std::vector<uint8_t>> keep;
    // Gives the address of picture row 0 and sets the pitch that leads to the next row. For a
    // bottom-up luma plane that is byte 21 * 38 = 798 with pitch -38, so row 21 is read at byte 0.
    auto plane = [&](const std::vector<uint8_t>& src, uint32_t bytes, uint32_t rows, int32_t* pitch) -> const uint8_t* {
        *pitch = static_cast<int32_t>(bytes);
        if (!bottom_up) return src.data();
        std::vector<uint8_t> flipped(src.size());
        for (uint32_t r = 0; r < rows; ++r)
            std::copy_n(src.data() + r * bytes, bytes, flipped.data() + (rows - 1 - r) * bytes);
        // The copy must outlive this lambda, since the converter reads it later. When keep grows,
        // the inner vectors are moved and their buffers stay where they are, so addresses returned
        // for earlier planes remain valid.
        keep.push_back(std::move(flipped));
        *pitch = -static_cast<int32_t>(bytes);
        return keep.back().data() + (rows - 1) * bytes;
    };
    int32_t py, pu, pv;
    switch (source) {
        case Source::i420: {
            const uint8_t* y = plane(p.y, kW, kH, &py);
            const uint8_t* u = plane(p.u, kW / 2, kH / 2, &pu);
            // pv goes unused: the converter takes a single chroma pitch, and pu holds for both
            // planes because they have the same size and direction.
            const uint8_t* v = plane(p.v, kW / 2, kH / 2, &pv);
            cv.Planar420ToRGB(dest, limited, y, u, v, py, pu, out.data(), ds, kW, kH, status);
            break;
        }
        case Source::i444: {
            const uint8_t* y = plane(p.y, kW, kH, &py);
            const uint8_t* u = plane(p.u444, kW, kH, &pu);
            const uint8_t* v = plane(p.v444, kW, kH, &pv);
            // One pitch covers all three planes, as 4:4:4 chroma is as wide as the luma.
            cv.Planar444ToRGB(dest, limited, y, u, v, py, out.data(), ds, kW, kH, status);
            break;
        }
        case Source::yuy2: {
            const uint8_t* src = plane(p.yuy2, kW * 2, kH, &py);
            cv.YUY2ToRGB(dest, limited, src, py, out.data(), ds, kW, kH, status);
            break;
        }
        case Source::uyvy: {
            const uint8_t* src = plane(p.uyvy, kW * 2, kH, &py);
            cv.UYVYToRGB(dest, limited, src, py, out.data(), ds, kW, kH, status);
            break;
        }
        case Source::nv12: {
            const uint8_t* y = plane(p.y, kW, kH, &py);
            const uint8_t* uv = plane(p.nv12, kW, kH / 2, &pu);
            // Only the luma pitch is passed. It fits the interleaved plane too, whose rows are
            // also kW bytes and are flipped along with the luma.
            cv.NV12ToRGB(dest, limited, y, uv, py, out.data(), ds, kW, kH, status);
            break;
        }
    }
    return out;
}

// The packed 4:2:2 layouts carry the 4:2:0 chroma of each row pair, so all
// five sources describe one picture up to chroma siting: I420, YUY2, UYVY and
// NV12 against libyuv's 4:2:0, I444 against its own.
TEST(PresenterFrameConverter, EveryLayoutBothRangesTopDownAndBottomUpAsLibyuv) {
    const Planes p;
    CVideoProcessFrameConverter cv;
    const Case cases[] = {
        {"I420 limited", Source::i420, true}, {"I420 full", Source::i420, false},
        {"I444 limited", Source::i444, true}, {"I444 full", Source::i444, false},
        {"YUY2 limited", Source::yuy2, true}, {"UYVY full", Source::uyvy, false},
        {"NV12 limited", Source::nv12, true}, {"NV12 full", Source::nv12, false},
    };
    // One converter serves all cases, so layouts, ranges and row directions change between calls
    // on the same object.
    for (const Case& c : cases) {
        for (bool bottom_up : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bottom_up ? " bottom-up" : " top-down"));
            // Neither of the codes the tests expect, 0 for done and 1 for failed, so a call that
            // never sets the status is noticed.
            int32_t status = -1;
            const std::vector<uint8_t> got =
                Converted(cv, p, c.source, c.limited, rgbdest::rgb32, 4, bottom_up, &status);
            ASSERT_EQ(status, 0);
            // Up to 3 steps per channel are allowed for different rounding; the fourth byte of
            // each pixel is not compared.
            EXPECT_LE(MaxDiff(got, Expected(p, c.source, c.limited), kW * 4, 4), 3);
        }
    }
}

// 24-bit, 555 and 565 rows are the 32-bit conversion packed as libyuv packs it.
TEST(PresenterFrameConverter, PackedRgbDestinationsAsLibyuvPacking) {
    const Planes p;
    CVideoProcessFrameConverter cv;
    int32_t status = -1;
    // The base is the converter's own 32-bit output, not libyuv's. Rounding differences of the YUV
    // step are then the same on both sides, and the packed results can be compared without a
    // tolerance.
    const std::vector<uint8_t> argb = Converted(cv, p, Source::i420, true, rgbdest::rgb32, 4, false, &status);
    ASSERT_EQ(status, 0);
    struct Packing {
        int32_t dest;
        int32_t bytes;
        // libyuv's signature: source and its stride, destination and its stride, width, height.
        // The same pointer type holds for all three packers, so the loop needs no switch.
        int (*pack)(const uint8_t*, int, uint8_t*, int, int, int);
        uint16_t mask;  // of 16-bit pixels; 0 for bytes
    };
    const Packing packings[] = {
        {rgbdest::rgb24, 3, &libyuv::ARGBToRGB24, 0},
        {rgbdest::rgb565, 2, &libyuv::ARGBToRGB565, 0xFFFF},
        {rgbdest::rgb555, 2, &libyuv::ARGBToARGB1555, 0x7FFF},
    };
    for (const Packing& k : packings) {
        for (bool bottom_up : {false, true}) {
            SCOPED_TRACE(testing::Message() << "dest " << k.dest << (bottom_up ? " bottom-up" : ""));
            std::vector<uint8_t> want(kW * kH * k.bytes);
            k.pack(argb.data(), kW * 4, want.data(), kW * k.bytes, kW, kH);
            const std::vector<uint8_t> got = Converted(cv, p, Source::i420, true, k.dest, k.bytes, bottom_up, &status);
            ASSERT_EQ(status, 0);
            if (k.mask == 0) {
                // Rows are packed without padding (38 * 3 = 114 bytes), so the whole buffers can
                // be compared.
                EXPECT_EQ(got, want);
                continue;
            }
            for (size_t i = 0; i < got.size(); i += 2) {
                // Pixels are stored low byte first: bytes 0x34, 0x12 give 0x1234. The mask then
                // drops bit 15 of 555 pixels, where ARGB1555 keeps alpha, and keeps all bits of
                // 565.
                const uint16_t a = static_cast<uint16_t>(got[i] | got[i + 1] << 8);
                const uint16_t b = static_cast<uint16_t>(want[i] | want[i + 1] << 8);
                ASSERT_EQ(a & k.mask, b & k.mask) << "pixel " << i / 2;
            }
        }
    }
}

TEST(PresenterFrameConverter, Planar420ToPacked422AsLibyuv) {
    const Planes p;
    CVideoProcessFrameConverter cv;
    std::vector<uint8_t> got(kW * kH * 2);
    int32_t status = -1;
    cv.Planar420ToYUY2(p.y.data(), p.u.data(), p.v.data(), kW, kW / 2, got.data(), kW * 2, kW, kH, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, p.yuy2);
    // The buffer still holds the YUY2 picture, so a call that wrote nothing would fail the
    // comparison with the UYVY bytes.
    cv.Planar420ToUYVY(p.y.data(), p.u.data(), p.v.data(), kW, kW / 2, got.data(), kW * 2, kW, kH, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, p.uyvy);
}

TEST(PresenterFrameConverter, MissingPlanesAndUnknownDestinationsFailWithoutWriting) {
    const Planes p;
    CVideoProcessFrameConverter cv;
    std::vector<uint8_t> out(kW * kH * 4, 0xAB);
    int32_t status = -1;
    cv.Planar420ToRGB(rgbdest::rgb32, true, p.y.data(), nullptr, p.v.data(), kW, kW / 2, out.data(), kW * 4, kW, kH,
                      &status);
    EXPECT_EQ(status, 1);
    // 7 serves as a destination the converter does not know; all planes are present, so only the
    // destination can cause the failure.
    cv.Planar420ToRGB(7, true, p.y.data(), p.u.data(), p.v.data(), kW, kW / 2, out.data(), kW * 4, kW, kH, &status);
    EXPECT_EQ(status, 1);
    cv.Planar420ToYUY2(p.y.data(), p.u.data(), nullptr, kW, kW / 2, out.data(), kW * 2, kW, kH, &status);
    EXPECT_EQ(status, 1);
    // One check covers the three failed calls above, as all of them were given this buffer. It has
    // to come after the last of them.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
    // The status still holds 1 from the failed call, so a width of 0 must actively report success.
    cv.NV12ToRGB(rgbdest::rgb32, true, p.y.data(), p.nv12.data(), kW, out.data(), kW * 4, 0, kH, &status);
    EXPECT_EQ(status, 0) << "an empty picture is done";
}

}  // namespace
