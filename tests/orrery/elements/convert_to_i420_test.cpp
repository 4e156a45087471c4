// The I420 conversion shared by the elements: CConvert2I420 (every frame
// format into I420, ranges, quarter turns) and CVideoProcess's region
// conversion ConvertToI420Buffer. libyuv is the pixel oracle: luma exact,
// chroma within 1 (the library rounds its 2 x 2 chroma means its own way).
#include <libyuv.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/video_layout.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"

namespace {

using namespace Orrery;

// Random bytes from a fixed seed. The standard defines the output of mt19937 exactly, so a failing
// picture is the same on each run and platform.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Copies the bytes into a buffer created with just that size, so a short vector makes a truly
// short buffer for the refusal tests. EXPECT is used because ASSERT cannot appear in a function
// that returns a value.
com_ptr<IMemoryBuffer> MakeBuffer(const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    return buffer;
}

struct FrameSpec {
    FrameSpec(int32_t f, int32_t w, int32_t h, int32_t r = 0, int32_t degrees = 0, OrreryRect valid = {})
        : format(f), width(w), height(h), range(r), rotation(degrees), rect(valid) {}
    int32_t format;
    int32_t width, height;
    int32_t range;
    int32_t rotation;
    OrreryRect rect;  // empty: no rectangle item
};

// Builds a locked frame from the description. An empty rectangle is left off the frame entirely,
// and the converter then has to take the whole picture as valid.
com_ptr<IContainer> MakeFrame(const FrameSpec& s, const std::vector<uint8_t>& bytes) {
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), s.format);
    SetFrameInt_27A82BF8(f.get(), s.range);
    SetFrameRotation(f.get(), s.rotation);
    const OrrerySize size{s.width, s.height};
    SetFrameSize(f.get(), &size);
    if (!s.rect.IsEmpty()) SetFrameRect(f.get(), &s.rect);
    // The temporary com_ptr releases its reference at the end of this statement, so from here on
    // the frame is what keeps the buffer alive.
    SetFrameBuffer(f.get(), MakeBuffer(bytes).get());
    f->LockStore();
    return f;
}

// An I420 picture as three tight planes.
struct I420 {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    // The chroma planes have w / 2 x h / 2 samples, so w and h should be even. The v plane takes
    // its size from u, which works because u is declared, and therefore initialised, first.
    I420(int w_, int h_) : w(w_), h(h_), y(size_t(w_) * h_), u(size_t(w_ / 2) * (h_ / 2)), v(u.size()) {}
};

// The planes of a converted frame, cut to w x h from its stride.
I420 PlanesOf(IContainer* frame, int w, int h) {
    const OrrerySize size = GetFrameSize(frame);
    const uint8_t* data = GetFrameData(frame);
    I420 p(w, h);
    // The frame's planes follow each other with the frame width as stride: U starts at area and V
    // at area + area / 4. For 642 x 482, area is 309444 and a quarter of it is 77361 = 321 x 241.
    const size_t area = size_t(size.width) * size.height;
    for (int r = 0; r < h; ++r) std::memcpy(&p.y[size_t(r) * w], data + size_t(r) * size.width, w);
    for (int r = 0; r < h / 2; ++r) {
        std::memcpy(&p.u[size_t(r) * (w / 2)], data + area + size_t(r) * (size.width / 2), w / 2);
        std::memcpy(&p.v[size_t(r) * (w / 2)], data + area + area / 4 + size_t(r) * (size.width / 2), w / 2);
    }
    return p;
}

// The largest difference between two samples. The values are widened to int before the subtraction
// so that it can go negative. The loop runs over the length of a, so b must be at least as long.
int Worst(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Luma must match exactly; only the two chroma planes get the tolerance.
void ExpectClose(const I420& got, const I420& want, int chroma_tolerance, const char* what) {
    EXPECT_EQ(Worst(got.y, want.y), 0) << what;
    EXPECT_LE(Worst(got.u, want.u), chroma_tolerance) << what;
    EXPECT_LE(Worst(got.v, want.v), chroma_tolerance) << what;
}

// The stored bytes of a w x h picture of `format`, and libyuv's I420 of it.
using Oracle = std::function<void(const uint8_t* src, int w, int h, I420* out)>;

struct FormatCase {
    int32_t format;
    const char* name;
    Oracle oracle;
};

// Bytes from one row to the next, with the padding of the format: 62 pixels of 24 bits take 188
// bytes, not 186. The result is int because libyuv takes strides as int.
int Row(int32_t format, int w) { return static_cast<int>(VideoRowBytes(format, static_cast<uint32_t>(w))); }

std::vector<FormatCase> Formats() {
    auto packed = [](int32_t format, auto fn) {
        // The format and the libyuv function are captured by value, since the returned closure is
        // stored in the table and outlives this call.
        return [format, fn](const uint8_t* s, int w, int h, I420* o) {
            // Bottom-up formats: libyuv reads them upside down with a negative height.
            const int height = IsVideoFormatBottomUp(format) ? -h : h;
            fn(s, Row(format, w), o->y.data(), w, o->u.data(), w / 2, o->v.data(), w / 2, w, height);
        };
    };
    // For NV12 and NV21 the interleaved chroma plane starts right after the w x h luma samples.
    // Its rows are also w bytes long, w / 2 pairs of two bytes.
    auto semi = [](auto fn) {
        return [fn](const uint8_t* s, int w, int h, I420* o) {
            fn(s, w, s + size_t(w) * h, w, o->y.data(), w, o->u.data(), w / 2, o->v.data(), w / 2, w, h);
        };
    };
    // libyuv names 32-bit formats from the high byte of a little-endian word, so its ARGB is
    // stored as B, G, R, A and serves BGRA32, while ABGR serves RGBA32. Its RGB24 is stored as B,
    // G, R and its RAW as R, G, B. I420 and YV12 need no entry, as they pass through when nothing
    // has to change.
    return {
        {kFormatYUY2, "YUY2", packed(kFormatYUY2, libyuv::YUY2ToI420)},
        {kFormatUYVY, "UYVY", packed(kFormatUYVY, libyuv::UYVYToI420)},
        {kFormatBGR24, "BGR24", packed(kFormatBGR24, libyuv::RGB24ToI420)},
        {kFormatBGR24BottomUp, "BGR24 bottom-up", packed(kFormatBGR24BottomUp, libyuv::RGB24ToI420)},
        {kFormatRGB24, "RGB24", packed(kFormatRGB24, libyuv::RAWToI420)},
        {kFormatRGB24BottomUp, "RGB24 bottom-up", packed(kFormatRGB24BottomUp, libyuv::RAWToI420)},
        {kFormatRGBA32, "RGBA32", packed(kFormatRGBA32, libyuv::ABGRToI420)},
        {kFormatBGRA32, "BGRA32", packed(kFormatBGRA32, libyuv::ARGBToI420)},
        {kFormatNV12, "NV12", semi(libyuv::NV12ToI420)},
        {kFormatNV21, "NV21", semi(libyuv::NV21ToI420)},
    };
}

// Keeps the content object initialised around each test. Frames and converters are locals of the
// test bodies, so they are destroyed before Uninit.
class ConvertToI420Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
};

// ------------------------------------------------------------ CConvert2I420

// Every format at 62 x 46 (24-bit rows padded from 186 to 188 bytes) against
// libyuv; I420 and YV12 of the requested range come back as the same frame.
TEST_F(ConvertToI420Test, EveryFormatAgainstLibyuv) {
    const int w = 62, h = 46;
    // One converter handles all the formats in turn, so anything it keeps from one picture must
    // not disturb the next.
    CConvert2I420 converter("test::CConvert2I420");
    for (const FormatCase& c : Formats()) {
        const auto bytes = Noise(VideoPictureBytes(c.format, w, h), 7 + c.format);
        auto frame = MakeFrame({c.format, w, h}, bytes);
        com_ptr<IContainer> out;
        ASSERT_TRUE(converter.Convert(frame.get(), 0, false, out.put())) << c.name;
        ASSERT_NE(out.get(), frame.get());
        EXPECT_EQ(GetFrameFormatValue(out.get()), kFormatI420);
        EXPECT_EQ(GetFrameInt_27A82BF8(out.get()), 0);
        EXPECT_TRUE(GetFrameSize(out.get()).Equals({w, h})) << c.name;
        EXPECT_TRUE(GetFrameRect(out.get()).Equals({0, 0, w, h})) << c.name;
        I420 want(w, h);
        c.oracle(bytes.data(), w, h, &want);
        ExpectClose(PlanesOf(out.get(), w, h), want, 1, c.name);
    }
    for (int32_t format : {kFormatI420, kFormatYV12}) {
        auto frame = MakeFrame({format, w, h}, Noise(size_t(w) * h * 3 / 2, 3));
        com_ptr<IContainer> out;
        ASSERT_TRUE(converter.Convert(frame.get(), 0, true, out.put()));  // rotation 0: nothing to turn
        // The pointer is the same, so the YV12 frame is still YV12 afterwards: callers have to
        // read the format of the result and not assume I420.
        EXPECT_EQ(out.get(), frame.get());
    }
}

// An odd BGRA picture: the output is rounded up to even, only the even part
// is converted, and the valid rectangle keeps to the converted pixels.
TEST_F(ConvertToI420Test, OddBgraConvertsItsEvenPart) {
    const int w = 641, h = 481;
    CConvert2I420 converter("test::CConvert2I420");
    const auto bytes = Noise(size_t(w) * h * 4, 11);
    auto frame = MakeFrame({kFormatBGRA32, w, h}, bytes);
    com_ptr<IContainer> out;
    ASSERT_TRUE(converter.Convert(frame.get(), 0, false, out.put()));
    // 641 x 481 gives an I420 size of 642 x 482, but the rectangle covers only 640 x 480, so the
    // added border and the last odd column and row are not marked as picture.
    EXPECT_TRUE(GetFrameSize(out.get()).Equals({642, 482}));
    EXPECT_TRUE(GetFrameRect(out.get()).Equals({0, 0, 640, 480}));
    I420 want(640, 480);
    // The oracle reads 640 pixels of each row but steps by the full 641 * 4 = 2564 bytes; a step
    // of 2560 would skew the picture.
    libyuv::ARGBToI420(bytes.data(), w * 4, want.y.data(), 640, want.u.data(), 320, want.v.data(), 320, 640, 480);
    ExpectClose(PlanesOf(out.get(), 640, 480), want, 1, "641 x 481");
}

// Quarter turns of YV12 pictures against libyuv's I420Rotate of the same
// planes (U and V exchanged): sizes rounded up to 16 and exchanged for 90 and
// 270, the valid rectangle mapped, the rotation item 0 afterwards.
TEST_F(ConvertToI420Test, TurnsAgainstI420Rotate) {
    struct Case {
        int w, h, degrees;
        OrrerySize size;
        OrreryRect rect;
        libyuv::RotationMode mode;
    };
    // 36 x 20 is padded to 48 x 32 with the picture at the top left, then turned. At 90 degrees
    // the padding below it lands on the left, so x = 32 - 20 = 12. At 180 both offsets appear, 48
    // - 36 = 12 and 32 - 20 = 12. At 270 the padding on the right lands on top, so y = 12. 64 x 48
    // is already a multiple of 16 and needs no offset.
    const Case cases[] = {
        {64, 48, 90, {48, 64}, {0, 0, 48, 64}, libyuv::kRotate90},
        {36, 20, 90, {32, 48}, {12, 0, 20, 36}, libyuv::kRotate90},
        {36, 20, 180, {48, 32}, {12, 12, 36, 20}, libyuv::kRotate180},
        {36, 20, 270, {32, 48}, {0, 12, 20, 36}, libyuv::kRotate270},
    };
    CConvert2I420 converter("test::CConvert2I420");
    for (const Case& c : cases) {
        const auto bytes = Noise(size_t(c.w) * c.h * 3 / 2, c.w + c.degrees);
        auto frame = MakeFrame({kFormatYV12, c.w, c.h, 0, c.degrees}, bytes);
        com_ptr<IContainer> out;
        ASSERT_TRUE(converter.Convert(frame.get(), 0, true, out.put())) << c.degrees;
        EXPECT_EQ(GetFrameFormatValue(out.get()), kFormatI420);
        // The turn is now in the samples, so the item must be 0; otherwise a later element would
        // turn the picture a second time.
        EXPECT_EQ(GetFrameRotationValue(out.get()), 0);
        EXPECT_TRUE(GetFrameSize(out.get()).Equals(c.size)) << c.w << " " << c.degrees;
        const OrreryRect r = GetFrameRect(out.get());
        EXPECT_TRUE(r.Equals(c.rect)) << c.w << " " << c.degrees << ": " << r.x << "," << r.y << "," << r.width
                                      << "," << r.height;
        const uint8_t* y = bytes.data();
        const uint8_t* v = y + size_t(c.w) * c.h;  // YV12: V first
        const uint8_t* u = v + size_t(c.w) * c.h / 4;
        const bool quarter = c.degrees != 180;
        // The turned size: width and height change places for 90 and 270 degrees and stay for 180.
        const int tw = quarter ? c.h : c.w, th = quarter ? c.w : c.h;
        I420 want(tw, th);
        libyuv::I420Rotate(y, c.w, u, c.w / 2, v, c.w / 2, want.y.data(), tw, want.u.data(), tw / 2, want.v.data(),
                           tw / 2, c.w, c.h, c.mode);
        // The picture inside the mapped rectangle is libyuv's turned picture.
        const I420 all = PlanesOf(out.get(), c.size.width, c.size.height);
        for (int row = 0; row < th; ++row)
            for (int col = 0; col < tw; ++col)
                ASSERT_EQ(all.y[size_t(r.y + row) * c.size.width + r.x + col], want.y[size_t(row) * tw + col])
                    << c.degrees << " " << row << " " << col;
        for (int row = 0; row < th / 2; ++row)
            for (int col = 0; col < tw / 2; ++col) {
                // Chroma positions are half the luma ones. The rectangle's origin is 0 or 12 in
                // each direction, so the halves are exact and the chroma samples line up with
                // libyuv's.
                const size_t at = size_t(r.y / 2 + row) * (c.size.width / 2) + r.x / 2 + col;
                ASSERT_EQ(all.u[at], want.u[size_t(row) * (tw / 2) + col]) << c.degrees;
                ASSERT_EQ(all.v[at], want.v[size_t(row) * (tw / 2) + col]) << c.degrees;
            }
    }
}

// A range change goes through the colour adaption: full-range samples into
// video range (luma 16 + 219 y / 255, chroma 16 + 224 c / 255, within 1 of
// the model after libyuv's conversion), for I420 directly and for YUY2
// through an I420 intermediate.
TEST_F(ConvertToI420Test, RangeChangeAdaptsSamples) {
    const int w = 32, h = 16;
    CConvert2I420 converter("test::CConvert2I420");
    // The expected range change in floating point. Luma 0, 128 and 255 become 16, 126 and 235.
    // Chroma 0, 128 and 255 become 16, 128 and 240, so neutral grey stays neutral.
    auto model = [](const I420& full) {
        I420 m = full;
        for (auto& s : m.y) s = static_cast<uint8_t>(std::lround(16 + s * 219.0 / 255));
        for (auto* plane : {&m.u, &m.v})
            for (auto& s : *plane) s = static_cast<uint8_t>(std::lround(16 + s * 224.0 / 255));
        return m;
    };
    {
        const auto bytes = Noise(size_t(w) * h * 3 / 2, 21);
        // The frame is already I420 but has range 1 while range 0 is requested, so it cannot be
        // passed through as in the format test.
        auto frame = MakeFrame({kFormatI420, w, h, 1}, bytes);
        com_ptr<IContainer> out;
        ASSERT_TRUE(converter.Convert(frame.get(), 0, false, out.put()));
        EXPECT_EQ(GetFrameInt_27A82BF8(out.get()), 0);
        I420 full(w, h);
        // The bytes are the planes in I420 order, Y, then U, then V, so they can be copied
        // straight into the model's input.
        std::memcpy(full.y.data(), bytes.data(), full.y.size());
        std::memcpy(full.u.data(), bytes.data() + full.y.size(), full.u.size());
        std::memcpy(full.v.data(), bytes.data() + full.y.size() + full.u.size(), full.v.size());
        const I420 got = PlanesOf(out.get(), w, h), want = model(full);
        // One step of tolerance covers the difference between the model's rounding and that of the
        // colour adaption.
        EXPECT_LE(Worst(got.y, want.y), 1);
        EXPECT_LE(Worst(got.u, want.u), 1);
        EXPECT_LE(Worst(got.v, want.v), 1);
    }
    {
        const auto bytes = Noise(size_t(w) * h * 2, 22);
        auto frame = MakeFrame({kFormatYUY2, w, h, 1}, bytes);
        com_ptr<IContainer> out;
        ASSERT_TRUE(converter.Convert(frame.get(), 0, false, out.put()));
        I420 full(w, h);
        // The model starts from libyuv's I420 of the YUY2 picture, still in full range, because
        // the converter also changes the format first and the range second.
        libyuv::YUY2ToI420(bytes.data(), w * 2, full.y.data(), w, full.u.data(), w / 2, full.v.data(), w / 2, w, h);
        const I420 got = PlanesOf(out.get(), w, h), want = model(full);
        EXPECT_LE(Worst(got.y, want.y), 1);
        EXPECT_LE(Worst(got.u, want.u), 2);  // libyuv's rounding and the model's
        EXPECT_LE(Worst(got.v, want.v), 2);
    }
}

// Owned frames: an unchanged picture is copied into the converter's own buffer.
TEST_F(ConvertToI420Test, OwnedFrameCopiesAnUnchangedPicture) {
    const int w = 16, h = 8;
    CConvert2I420 converter("test::CConvert2I420");
    const auto bytes = Noise(size_t(w) * h * 3 / 2, 5);
    auto frame = MakeFrame({kFormatI420, w, h, 0, 0, {2, 2, 8, 4}}, bytes);
    com_ptr<IContainer> out;
    // Convert would hand this frame back as it is, since format, range and rotation already fit.
    // ConvertToOwnedFrame must give a new frame with its own memory, which does not depend on the
    // source buffer.
    ASSERT_TRUE(converter.ConvertToOwnedFrame(frame.get(), 0, false, out.put()));
    ASSERT_NE(out.get(), frame.get());
    EXPECT_NE(GetFrameData(out.get()), GetFrameData(frame.get()));
    ASSERT_EQ(GetFrameDataLength(out.get()), bytes.size());
    EXPECT_EQ(std::memcmp(GetFrameData(out.get()), bytes.data(), bytes.size()), 0);
    // The partial rectangle is carried over, while the copy holds all the bytes of the picture and
    // not only the region inside.
    EXPECT_TRUE(GetFrameRect(out.get()).Equals({2, 2, 8, 4}));
    EXPECT_EQ(GetFrameFormatValue(out.get()), kFormatI420);
}

// Frames that cannot be converted give false and no frame; nothing is read
// outside the frame's buffer.
TEST_F(ConvertToI420Test, RefusesFramesThatDoNotHoldTheirPicture) {
    struct Case {
        const char* what;
        FrameSpec spec;
        size_t bytes;
        int32_t requested;
    };
    // Each case breaks one condition. BGR24 at 62 x 46 needs 188 * 46 = 8648 bytes with padding,
    // but gets 186 * 46 = 8556. The rectangle ends at 60 + 8 = 68, beyond 64. The odd sizes come
    // with more than enough bytes, so the size itself must be the reason. The rotated I420 frame
    // has 720 of its 1080 bytes.
    const Case cases[] = {
        {"short BGRA", {kFormatBGRA32, 64, 48}, 64 * 48 * 4 - 1, 0},
        {"short padded BGR24", {kFormatBGR24, 62, 46}, 62 * 3 * 46, 0},
        {"rectangle outside", {kFormatBGRA32, 64, 48, 0, 0, {60, 0, 8, 8}}, 64 * 48 * 4, 0},
        {"odd NV12", {kFormatNV12, 63, 48}, 63 * 48 * 2, 0},
        {"odd YUY2 width", {kFormatYUY2, 63, 48}, 64 * 48 * 2, 0},
        {"unknown format", {14, 64, 48}, 64 * 48 * 4, 0},
        {"format 13", {kFormatI420A, 64, 48}, 64 * 48 * 5 / 2, 0},
        {"range 2", {kFormatBGRA32, 64, 48}, 64 * 48 * 4, 2},
        {"empty size", {kFormatBGRA32, 0, 48}, 64 * 48 * 4, 0},
        {"short rotated I420", {kFormatI420, 36, 20, 0, 90}, 36 * 20, 0},
    };
    CConvert2I420 converter("test::CConvert2I420");
    for (const Case& c : cases) {
        auto frame = MakeFrame(c.spec, Noise(c.bytes, 1));
        // The pointer starts as a non-null junk value, so the test sees whether Convert clears it
        // on failure. It is a raw pointer because a com_ptr would try to release the junk.
        IContainer* out = reinterpret_cast<IContainer*>(&converter);  // must be cleared
        EXPECT_FALSE(converter.Convert(frame.get(), c.requested, true, &out)) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    IContainer* out = nullptr;
    // A container without any attributes has no format, size or buffer to read and must be refused
    // too.
    com_ptr<IContainer> bare(new CContainer());
    EXPECT_FALSE(converter.Convert(bare.get(), 0, false, &out));  // no picture buffer
}

// -------------------------------------------------------- ConvertToI420Buffer

// Regions of pictures into I420 buffers against libyuv on the same region:
// packed and bottom-up 24-bit pictures (video range, reported as range 0),
// RGBA as the converter does it, NV12 chroma from the region's rows; I420
// passes through.
TEST_F(ConvertToI420Test, RegionIntoI420Buffer) {
    const uint32_t W = 62, H = 46;
    // The region is rounded down to even, 31 x 21 to 30 x 20, so that whole 2 x 2 chroma blocks
    // are converted.
    const OrreryRect rect{6, 4, 31, 21};  // converted as 30 x 20
    const int w = 30, h = 20;
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("test::ConvertToI420Buffer", 64, allocator.put()), err::ok);
    // One object serves every format in the loop, so nothing kept from one conversion may show in
    // the next result.
    CVideoProcess process;
    for (const FormatCase& c : Formats()) {
        const auto bytes = Noise(VideoPictureBytes(c.format, W, H), 40 + c.format);
        auto source = MakeBuffer(bytes);
        const uint32_t size[2] = {W, H};
        com_ptr<IMemoryBuffer> out;
        // The range starts at -1, which is never an expected result, so the check below also shows
        // that it was written.
        int32_t format = 0, range = -1;
        uint32_t out_size[2] = {};
        OrreryRect out_rect;
        ASSERT_TRUE(process.ConvertToI420Buffer(allocator.get(), source.get(), c.format, 1, size, &rect, out.put(),
                                                &format, &range, out_size, &out_rect))
            << c.name;
        EXPECT_EQ(format, kFormatI420);
        // The source range is given as 1. YUV input keeps it, because its samples are only
        // rearranged; RGB input is reported as 0, because its conversion produces video range
        // samples.
        const bool yuv = c.format == kFormatYUY2 || c.format == kFormatUYVY || c.format == kFormatNV12 ||
                         c.format == kFormatNV21;
        EXPECT_EQ(range, yuv ? 1 : 0) << c.name;
        EXPECT_EQ(out_size[0], uint32_t(w));
        EXPECT_EQ(out_size[1], uint32_t(h));
        EXPECT_TRUE(out_rect.Equals({0, 0, w, h}));
        uint32_t length = 0;
        out->GetLength(&length);
        // The output is tightly packed: 30 * 20 * 3 / 2 = 900 bytes, with no padding taken from
        // the 62-pixel source rows.
        ASSERT_EQ(length, uint32_t(w * h * 3 / 2));
        // libyuv on the whole picture, then the region cut out (the region's
        // origin is even, so its chroma samples are the whole picture's).
        I420 whole(W, H);
        c.oracle(bytes.data(), W, H, &whole);
        I420 want(w, h);
        for (int r = 0; r < h; ++r)
            std::memcpy(&want.y[size_t(r) * w], &whole.y[size_t(rect.y + r) * W + rect.x], w);
        for (int r = 0; r < h / 2; ++r) {
            // The region starts at 6, 4, so its chroma starts at column 3 of row 2. In planes 31
            // samples wide that is index 2 * 31 + 3 = 65.
            std::memcpy(&want.u[size_t(r) * (w / 2)], &whole.u[size_t(rect.y / 2 + r) * (W / 2) + rect.x / 2], w / 2);
            std::memcpy(&want.v[size_t(r) * (w / 2)], &whole.v[size_t(rect.y / 2 + r) * (W / 2) + rect.x / 2], w / 2);
        }
        uint8_t* data = nullptr;
        out->GetData(&data);
        I420 got(w, h);
        // The converted planes lie directly behind each other, each as large as its vector here,
        // so the sizes also give the offsets.
        std::memcpy(got.y.data(), data, got.y.size());
        std::memcpy(got.u.data(), data + got.y.size(), got.u.size());
        std::memcpy(got.v.data(), data + got.y.size() + got.u.size(), got.v.size());
        ExpectClose(got, want, 1, c.name);
    }
    // I420 and YV12: the source itself.
    auto source = MakeBuffer(Noise(W * H * 3 / 2, 2));
    const uint32_t size[2] = {W, H};
    com_ptr<IMemoryBuffer> out;
    int32_t format = 0, range = 0;
    uint32_t out_size[2] = {};
    OrreryRect out_rect;
    ASSERT_TRUE(process.ConvertToI420Buffer(allocator.get(), source.get(), kFormatYV12, 1, size, &rect, out.put(),
                                            &format, &range, out_size, &out_rect));
    // Nothing is converted: the same buffer comes back with its format and range, and the
    // rectangle is the caller's own, neither moved to 0, 0 nor rounded to even. Callers therefore
    // have to use the returned rectangle to find the region.
    EXPECT_EQ(out.get(), source.get());
    EXPECT_EQ(format, kFormatYV12);
    EXPECT_EQ(range, 1);
    EXPECT_TRUE(out_rect.Equals(rect));
}

TEST_F(ConvertToI420Test, RegionIntoI420BufferRefusesBadRegions) {
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CRecyclableMemoryBufferAllocator::Create("test::ConvertToI420Buffer", 64, allocator.put()), err::ok);
    CVideoProcess process;
    struct Case {
        const char* what;
        int32_t format;
        uint32_t w, h;
        OrreryRect rect;
        size_t bytes;
    };
    // The first region ends at 40 + 32 = 72, beyond 64. In the wrapping case 8 + 0x7FFFFFFE
    // exceeds the int32_t range and could turn negative, which a plain comparison with the width
    // would let through. A width of 1 rounds down to 0 pixels. The short source still holds the
    // whole 8 x 8 region, but the buffer must hold the full picture. An odd YUY2 column or NV12
    // row would start in the middle of a shared chroma sample.
    const Case cases[] = {
        {"outside", kFormatBGRA32, 64, 48, {40, 0, 32, 8}, 64 * 48 * 4},
        {"negative origin", kFormatBGRA32, 64, 48, {-2, 0, 32, 8}, 64 * 48 * 4},
        {"wrapping width", kFormatBGRA32, 64, 48, {8, 0, 0x7FFFFFFE, 8}, 64 * 48 * 4},
        {"one pixel", kFormatBGRA32, 64, 48, {0, 0, 1, 8}, 64 * 48 * 4},
        {"short source", kFormatBGRA32, 64, 48, {0, 0, 8, 8}, 64 * 48 * 4 - 4},
        {"odd YUY2 origin", kFormatYUY2, 64, 48, {1, 0, 8, 8}, 64 * 48 * 2},
        {"odd NV12 origin", kFormatNV12, 64, 48, {0, 3, 8, 8}, 64 * 48 * 3 / 2},
        {"format 13", kFormatI420A, 64, 48, {0, 0, 8, 8}, 64 * 48 * 5 / 2},
        {"format 0", 0, 64, 48, {0, 0, 8, 8}, 64 * 48 * 4},
    };
    for (const Case& c : cases) {
        auto source = MakeBuffer(Noise(c.bytes, 3));
        const uint32_t size[2] = {c.w, c.h};
        IMemoryBuffer* out = nullptr;
        // The 7s mark the outputs before the call. A refusal must leave the format and the
        // rectangle as they were, so a caller can keep its earlier values.
        int32_t format = -7, range = -7;
        uint32_t out_size[2] = {7, 7};
        OrreryRect out_rect{7, 7, 7, 7};
        EXPECT_FALSE(process.ConvertToI420Buffer(allocator.get(), source.get(), c.format, 0, size, &c.rect, &out,
                                                 &format, &range, out_size, &out_rect))
            << c.what;
        // No buffer may be handed out on failure, as the caller would otherwise hold a reference
        // it does not know it has to release.
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(format, -7) << c.what;
        EXPECT_TRUE(out_rect.Equals({7, 7, 7, 7})) << c.what;
    }
}

}  // namespace
