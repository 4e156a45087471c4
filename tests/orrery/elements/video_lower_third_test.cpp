// The lower third: the overlay bitmap drawn by the service into an I420 copy
// at its style rectangle, against a model of the service's blend with the
// overlay's colour from libyuv (every byte outside the rectangle kept), the
// incoming frame is never written, the repeat mark is dropped, YUY2 comes out
// as I420, and refusals.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/video_lower_third.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace {

using namespace Orrery;
using element_test::recording_input;
namespace gdi = compat::win::gdi;

// Both sides are even, so each I420 chroma plane is exactly 32 x 24 and a whole picture takes 64 *
// 48 * 3 / 2 = 4608 bytes.
constexpr int32_t kW = 64, kH = 48;

// A top-down 32-bit bitmap of one BGRA colour.
gdi::hbitmap SolidBitmap(int32_t w, int32_t h, const uint8_t bgra[4]) {
    // The caller must release the returned bitmap; the tests push each one into `bitmaps` for
    // TearDown to delete.
    gdi::bitmap_info info;
    info.header.width = w;
    info.header.height = -h;
    info.header.bit_count = 32;
    void* bits = nullptr;
    gdi::hbitmap b = gdi::create_dib_section(nullptr, &info, gdi::DIB_RGB_COLORS, &bits);
    // Rows of 32-bit pixels are already a multiple of four bytes, so there is no row padding and
    // all w * h pixels can be filled as one run.
    for (int32_t i = 0; i < w * h; ++i) std::memcpy(static_cast<uint8_t*>(bits) + i * 4, bgra, 4);
    return b;
}

// Make builds an element and connects it to `sink`, Frame wraps raw bytes as an incoming frame,
// and the tests then compare what `sink` recorded with their own copy of those bytes.
class LowerThirdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here skips the test body, but TearDown still runs.
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterPictureElements();
        ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    }
    void TearDown() override {
        // The elements are locals of the test body, so their references are gone before the
        // bitmaps are deleted here. `sink` and `allocator` are members and live on until after
        // Uninit.
        for (gdi::hbitmap b : bitmaps) gdi::delete_object(b);
        CContent::Instance(0)->Uninit();
    }

    com_ptr<IVideoInput> Make(const uint8_t bgra[4], float l, float t, float r, float b) {
        // The 16 x 8 bitmap differs in size from the rectangles it is drawn into; being one
        // colour, it gives the same expected value whatever scaling is applied.
        bitmaps.push_back(SolidBitmap(16, 8, bgra));
        CreateArgs args;
        args.pointers[0] = bitmaps.back();
        // The edges are fractions of the frame: a top of 0.75 means row 36 of 48, and a left of
        // 0.5 means column 32 of 64.
        args.floats[0] = l, args.floats[1] = t, args.floats[2] = r, args.floats[3] = b;
        com_ptr<IVideoInput> input;
        // ASSERT macros need a void function, so a failure is only recorded here and a null input
        // is returned; callers check it with ASSERT_TRUE.
        EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoLowerThird, args, IID_IVideoInput,
                                                      input.put_void()),
                  err::ok);
        com_ptr<IVideoOutput> output;
        if (input) {
            EXPECT_EQ(input.query(IID_IVideoOutput, output), err::ok);
            EXPECT_EQ(output->Connect(sink.get()), err::ok);
        }
        return input;
    }

    com_ptr<IContainer> Frame(int32_t format, const std::vector<uint8_t>& pixels, bool repeated = false) {
        com_ptr<IMemoryBuffer> buffer;
        EXPECT_EQ(allocator->Alloc(static_cast<uint32_t>(pixels.size()), buffer.put()), err::ok);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        // The frame gets its own copy, which leaves `pixels` as an untouched reference for
        // detecting writes to the incoming frame.
        std::memcpy(data, pixels.data(), pixels.size());
        buffer->SetLength(static_cast<uint32_t>(pixels.size()));
        com_ptr<IContainer> f;
        EXPECT_EQ(CreateContainer(f.put()), err::ok);
        SetFrameBuffer(f.get(), buffer.get());
        SetFrameFormat(f.get(), format);
        SetFrameInt_27A82BF8(f.get(), 0);
        // The declared size is fixed and does not follow `pixels`, which lets Refusals build a
        // frame whose data is too short.
        const OrrerySize size{kW, kH};
        SetFrameSize(f.get(), &size);
        SetFrameInt_69DF7BB1(f.get(), 1);
        if (repeated) f->SetBool(key::video_repeated, true);
        f->LockStore();
        return f;
    }

    static std::vector<uint8_t> Noise(size_t n) {
        std::vector<uint8_t> v(n);
        uint32_t s = 12345;
        // The fixed seed makes every run identical. Bits 16 to 23 are taken because the low bits
        // of such a generator repeat after short periods.
        for (auto& b : v) b = static_cast<uint8_t>((s = s * 1103515245 + 12345) >> 16);
        return v;
    }

    com_ptr<IMemoryBufferAllocator> allocator;
    com_ptr<recording_input> sink = recording_input::make();
    std::vector<gdi::hbitmap> bitmaps;
};

// The overlay's colour as the service converts it: full-range BT.601
// (libyuv's J420), within one step.
void OverlayColour(const uint8_t bgra[4], uint8_t yuv[3]) {
    // A 2 x 2 block is the smallest that yields one U and one V sample. libyuv's ARGB is stored as
    // B, G, R, A in memory, matching the bitmap, and the conversion ignores alpha.
    uint8_t argb[16];
    for (int i = 0; i < 4; ++i) std::memcpy(argb + i * 4, bgra, 4);
    uint8_t y[4], u[1], v[1];
    libyuv::ARGBToJ420(argb, 8, y, 2, u, 1, v, 1, 2, 2);
    yuv[0] = y[0], yuv[1] = u[0], yuv[2] = v[0];
}

// Compares an I420 picture with the blend model: inside [x0, x1) x [y0, y1)
// every byte is (before x (255 - a) + colour x a + 128) >> 8 (within one step
// of the colour's conversion), elsewhere it is unchanged.
void ExpectOverlaid(const uint8_t* got, const uint8_t* before, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                    const uint8_t yuv[3], int alpha) {
    // The planes follow each other without padding: Y at 0, U at 3072 and V at 3840.
    const uint8_t* planes[3] = {got, got + kW * kH, got + kW * kH * 5 / 4};
    const uint8_t* was[3] = {before, before + kW * kH, before + kW * kH * 5 / 4};
    for (int p = 0; p < 3; ++p) {
        const int32_t w = p == 0 ? kW : kW / 2, h = p == 0 ? kH : kH / 2, k = p == 0 ? 1 : 2;
        // Mismatches are counted so that a bad plane gives one failure instead of thousands.
        int inside_off = 0, outside_off = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Chroma positions are doubled to luma coordinates before the test: with x0 = 32,
                // chroma column 15 maps to 30 and is outside, while column 16 maps to 32 and is
                // inside.
                const bool in = x * k >= x0 && x * k < x1 && y * k >= y0 && y * k < y1;
                const int g = planes[p][y * w + x], b = was[p][y * w + x];
                // Dividing by 256 with weights that sum to 255 loses a little even at full
                // opacity: colour 200 at alpha 255 gives (51000 + 128) >> 8 = 199, and the
                // one-step tolerance accepts 198 to 200.
                const int low = (b * (255 - alpha) + (yuv[p] - 1) * alpha + 128) >> 8;
                const int high = (b * (255 - alpha) + (yuv[p] + 1) * alpha + 128) >> 8;
                if (in && (g < low || g > high)) ++inside_off;
                if (!in && g != b) ++outside_off;
            }
        }
        EXPECT_EQ(inside_off, 0) << "plane " << p;
        EXPECT_EQ(outside_off, 0) << "plane " << p;
    }
}

TEST_F(LowerThirdTest, SolidOverlayGivesLibyuvColourAtItsRectangle) {
    const uint8_t colour[4] = {30, 200, 90, 255};  // B, G, R, A
    com_ptr<IVideoInput> input = Make(colour, 0.5f, 0.5f, 1.0f, 1.0f);
    ASSERT_TRUE(input);
    const std::vector<uint8_t> pixels = Noise(kW * kH * 3 / 2);
    // The frame carries the repeat mark so that its absence from the output below proves it was
    // dropped.
    const com_ptr<IContainer> frame = Frame(kFormatI420, pixels, true);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_NE(out, frame.get());
    EXPECT_NE(GetFrameData(out), GetFrameData(frame.get()));
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), GetFrameData(frame.get()))) << "incoming frame written";
    bool repeated = false;
    // The lookup itself must fail: a mark that is present but false would not pass.
    EXPECT_NE(out->GetBool(key::video_repeated, &repeated), err::ok);
    EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);

    uint8_t yuv[3];
    OverlayColour(colour, yuv);
    ExpectOverlaid(GetFrameData(out), pixels.data(), kW / 2, kH / 2, kW, kH, yuv, 255);
}

TEST_F(LowerThirdTest, TransparentOverlayKeepsThePicture) {
    const uint8_t clear[4] = {30, 200, 90, 0};
    com_ptr<IVideoInput> input = Make(clear, 0.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_TRUE(input);
    const std::vector<uint8_t> pixels = Noise(kW * kH * 3 / 2);
    ASSERT_EQ(input->Receive(Frame(kFormatI420, pixels).get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    uint8_t yuv[3];
    OverlayColour(clear, yuv);
    // At alpha 0 the colour drops out and the tolerance vanishes, yet the blend still runs: bytes
    // up to 128 stay the same, while higher ones fall by one, such as 200 to (51000 + 128) >> 8 =
    // 199.
    ExpectOverlaid(GetFrameData(sink->frames()[0].get()), pixels.data(), 0, 0, kW, kH, yuv, 0);

}

// A YUY2 frame comes out as I420 (libyuv's conversion) with a half-transparent overlay.
TEST_F(LowerThirdTest, Yuy2ComesOutAsI420) {
    // Blue 250 exceeds alpha 128, so the colour is not premultiplied; the model applies alpha
    // itself.
    const uint8_t colour[4] = {250, 10, 10, 128};
    com_ptr<IVideoInput> input = Make(colour, 0.0f, 0.75f, 0.5f, 1.0f);
    ASSERT_TRUE(input);
    const std::vector<uint8_t> pixels = Noise(kW * kH * 2);
    ASSERT_EQ(input->Receive(Frame(kFormatYUY2, pixels).get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    ASSERT_EQ(GetFrameFormatValue(out), kFormatI420);
    // The blend is expected on top of the converted picture, so libyuv's result serves as the
    // "before" image and bytes outside the rectangle must match it exactly.
    std::vector<uint8_t> i420(kW * kH * 3 / 2);
    libyuv::YUY2ToI420(pixels.data(), kW * 2, i420.data(), kW, i420.data() + kW * kH, kW / 2,
                       i420.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    uint8_t yuv[3];
    OverlayColour(colour, yuv);
    ExpectOverlaid(GetFrameData(out), i420.data(), 0, kH * 3 / 4, kW / 2, kH, yuv, 128);
}

TEST_F(LowerThirdTest, Refusals) {
    const uint8_t colour[4] = {1, 2, 3, 255};
    com_ptr<IKplUnknown> element;
    EXPECT_EQ(CVideoLowerThird::Create(nullptr, 0, 0, 1, 1, element.put()), err::failed);
    // The bitmap is registered before the call, so TearDown frees it although creation is refused.
    bitmaps.push_back(SolidBitmap(4, 4, colour));
    EXPECT_EQ(CVideoLowerThird::Create(bitmaps.back(), 0, 0, 1, 1, nullptr), err::invalid_argument);
    com_ptr<IVideoInput> input = Make(colour, 0.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    // Too short for its size.
    EXPECT_EQ(input->Receive(Frame(kFormatI420, std::vector<uint8_t>(kW * kH)).get()), err::invalid_argument);
    // Neither refused frame may have reached the sink.
    EXPECT_EQ(sink->count(), 0u);
}

}  // namespace
