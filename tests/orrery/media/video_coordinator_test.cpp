// The image-processing base (path choice, NV12 conversion against ffmpeg) and
// the video coordinator (scaling against libswscale, crops against ffmpeg's
// crop filter, pass-through rules) on real pictures from ffmpeg's testsrc2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/media/media_elements.h"
#include "orrery/orrery/source/media/video_coordinator.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "tests/support/child_process.h"

namespace {

using namespace Orrery;

// Algorithm ids of the video-processing library.
constexpr int32_t kBilinear = 3;
constexpr int32_t kCubic = 5;

// One raw picture of testsrc2 from ffmpeg, after the filter chain `vf`.
std::string FfmpegPicture(const std::string& size, const std::string& pix_fmt, const std::string& vf = "") {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=1",
                                     "-frames:v", "1"};
    // The filter option is left out altogether when no chain is given, so ffmpeg never sees an
    // empty -vf value.
    if (!vf.empty()) {
        argv.push_back("-vf");
        argv.push_back(vf);
    }
    for (const char* a : {"-pix_fmt", "", "-f", "rawvideo", "-"}) argv.emplace_back(a);
    // The loop above appends five strings with an empty slot for the pixel format, and the slot is
    // the fourth from the end. Adding or removing a trailing argument shifts this index.
    argv[argv.size() - 4] = pix_fmt;
    const auto r = test_support::run_program(argv);
    // A fatal assertion cannot be used in a function that returns a value. A failed run is
    // recorded and the output goes back as it is, which is why callers check its size.
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Peak signal-to-noise ratio in dB for 8-bit samples, higher meaning closer. If every sample is
// off by 4, the result is 10 * log10(65025 / 16), about 36.1; off by 5 it is about 34.2. A limit
// of 35 thus lies between these two errors.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Equal inputs would divide by zero, so they get the fixed high value 99.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// ScaleI420 picks the bilinear scaler only for a proportional shrink; copies
// equal sizes without the library.
TEST(VideoProcessTest, ScaleI420ChoosesItsPathFromTheSizes) {
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    struct Case {
        uint32_t sw, sh, dw, dh;
        int32_t algorithm;  // 0: copied
    };
    // 1280 x 720 to 640 x 360 halves both sides and is the one bilinear case. 640 x 480 shrinks
    // the sides by different ratios, 1280 x 720 from 640 x 360 keeps the proportions but enlarges,
    // and 1280 x 360 changes the height alone.
    const Case cases[] = {
        {1280, 720, 640, 360, kBilinear}, {1280, 720, 640, 480, kCubic},
        {640, 360, 1280, 720, kCubic},    {1280, 720, 1280, 360, kCubic},
        {320, 240, 320, 240, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> src(c.sw * c.sh * 3 / 2, 77), dst(c.dw * c.dh * 3 / 2, 0);
        // A fresh object for each case, so that HasVpp tells whether this very size change needed
        // the library.
        CVideoProcess process;
        uint8_t* s = src.data();
        uint8_t* d = dst.data();
        // The three planes lie back to back: U starts at w * h and V at w * h * 5 / 4, which is
        // 921600 and 1152000 for 1280 x 720. Chroma strides are half the luma stride.
        ASSERT_TRUE(process.ScaleI420(s, s + c.sw * c.sh, s + c.sw * c.sh * 5 / 4, static_cast<int32_t>(c.sw),
                                      static_cast<int32_t>(c.sw / 2), c.sw, c.sh, d, d + c.dw * c.dh,
                                      d + c.dw * c.dh * 5 / 4, static_cast<int32_t>(c.dw),
                                      static_cast<int32_t>(c.dw / 2), c.dw, c.dh))
            << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        EXPECT_EQ(process.LastAlgorithm(), c.algorithm) << c.dw << "x" << c.dh;
        EXPECT_EQ(process.HasVpp(), c.algorithm != 0);
        // A flat picture stays flat whatever the filter.
        EXPECT_EQ(dst.front(), 77);
        // The last byte belongs to the V plane, so the scaler has to reach the end of the third
        // plane and not just the luma.
        EXPECT_EQ(dst.back(), 77);
    }
    CContent::Instance(0)->Uninit();
}

// The interface is created on first use and tried once: after
// ReleaseAlgorithm alone every later scale fails (equal sizes still copy)
// until Reset allows a fresh interface.
TEST(VideoProcessTest, InterfaceIsTriedOnceUntilReset) {
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    CVideoProcess process;
    EXPECT_FALSE(process.CreationAttempted());
    std::vector<uint8_t> src(64 * 48 * 3 / 2, 5), dst(32 * 24 * 3 / 2, 0);
    uint8_t* s = src.data();
    uint8_t* d = dst.data();
    // Halves 64 x 48 to 32 x 24, a size change that cannot be served by the plain copy and so
    // depends on the interface. The same call is repeated in each state of the object.
    const auto shrink = [&] {
        return process.ScaleI420(s, s + 64 * 48, s + 64 * 48 * 5 / 4, 64, 32, 64, 48, d, d + 32 * 24,
                                 d + 32 * 24 * 5 / 4, 32, 16, 32, 24);
    };
    EXPECT_TRUE(shrink());
    EXPECT_TRUE(process.HasVpp());
    process.ReleaseAlgorithm();
    EXPECT_FALSE(process.HasVpp());
    // The attempt is remembered apart from the interface itself. This flag outlives
    // ReleaseAlgorithm, and it is what makes the next shrink fail.
    EXPECT_TRUE(process.CreationAttempted());
    EXPECT_FALSE(shrink());
    // Source and destination are the same planes here. Equal sizes take the copy path, which works
    // without an interface.
    EXPECT_TRUE(process.ScaleI420(s, s + 64 * 48, s + 64 * 48 * 5 / 4, 64, 32, 64, 48, s, s + 64 * 48,
                                  s + 64 * 48 * 5 / 4, 64, 32, 64, 48));
    process.Reset();
    EXPECT_TRUE(shrink());
    EXPECT_TRUE(process.HasVpp());
    CContent::Instance(0)->Uninit();
}

// NV12 into I420 equals ffmpeg's conversion byte for byte, also with a
// source stride wider than the picture.
TEST(VideoProcessTest, Nv12ToI420EqualsFfmpeg) {
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    const uint32_t w = 320, h = 240;
    const std::string nv12 = FfmpegPicture("320x240", "nv12");
    const std::string i420 = FfmpegPicture("320x240", "yuv420p");
    ASSERT_EQ(nv12.size(), w * h * 3 / 2);
    ASSERT_EQ(i420.size(), w * h * 3 / 2);
    for (uint32_t stride : {w, w + 64}) {
        std::vector<uint8_t> src(stride * h * 3 / 2, 0);
        // One loop covers the 240 luma rows and the 120 interleaved chroma rows, since both are w
        // bytes long. With stride 384 the last 64 bytes of a row stay zero and would show up in
        // the output if the stride were ignored.
        for (uint32_t row = 0; row < h * 3 / 2; ++row) std::memcpy(&src[row * stride], &nv12[row * w], w);
        std::vector<uint8_t> out(w * h * 3 / 2, 0);
        CVideoProcess process;
        // The chroma plane starts after h full strides, not after w * h bytes: at 92160 for stride
        // 384 against 76800 for stride 320.
        ASSERT_TRUE(process.ConvertColor_500_800(src.data(), src.data() + stride * h, static_cast<int32_t>(stride),
                                                 out.data(), out.data() + w * h, out.data() + w * h * 5 / 4,
                                                 static_cast<int32_t>(w), static_cast<int32_t>(w / 2), w, h));
        // Exact equality can be asked for because both formats store chroma at the same
        // resolution. The conversion only separates the interleaved U and V bytes and calculates
        // no new samples.
        EXPECT_EQ(std::memcmp(out.data(), i420.data(), out.size()), 0) << "stride " << stride;
    }
    CContent::Instance(0)->Uninit();
}

// A downstream input that reports limits (or none) and keeps what it receives.
class Sink : public CKplUnknown, public IVideoInput, public IVideoInputQuery {
public:
    Sink(bool answers, uint32_t max_w, uint32_t max_h) : answers_(answers), limits_{max_w, max_h} {}
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // Both ids get the same IVideoInput pointer, so a caller comparing identities sees one
        // object.
        if (iid == IID_IKplUnknown || iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        // With answers_ false the limit interface is refused, which makes the sink look like an
        // input that knows no limits.
        if (answers_ && iid == IID_IVideoInputQuery) return Answer(static_cast<IVideoInputQuery*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    // AddRef and Release are forwarded to the one counter in CKplUnknown, so references taken
    // through either interface keep the same object alive.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Receive(IContainer* frame) override {
        // Keeps the container it was handed and not a copy of its contents. The tests compare this
        // pointer with the source frame to tell a passed frame from a newly made one.
        frames.emplace_back(frame);
        return err::ok;
    }
    ErrorCode QueryLimits(uint32_t limits[2]) override {
        limits[0] = limits_[0];
        limits[1] = limits_[1];
        return err::ok;
    }
    std::vector<com_ptr<IContainer>> frames;

private:
    bool answers_;
    uint32_t limits_[2];
};

class VideoCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterMediaElements();
        content_ = CContent::Instance(0);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use content_
        // and allocator_ without checking them.
        ASSERT_EQ(content_->Init(), err::ok);
        ASSERT_EQ(content_->CreateMemoryBufferAllocator(false, 64, allocator_.put()), err::ok);
    }
    void TearDown() override {
        // The allocator came from the content and is released before the content is shut down.
        allocator_.reset();
        content_->Uninit();
    }

    com_ptr<IKplUnknown> MakeCoordinator() {
        com_ptr<IKplUnknown> element;
        // A failed creation is recorded but still returns a null pointer, because fatal assertions
        // are not possible in a function with a return value.
        EXPECT_EQ(content_->CreateElement(FactorySlot::VideoCoordinator, CreateArgs{}, IID_IKplUnknown,
                                          element.put_void()),
                  err::ok);
        return element;
    }

    com_ptr<IContainer> MakeFrame(const std::string& pixels, int32_t format, int32_t w, int32_t h,
                                  OrreryRect rect) {
        com_ptr<IMemoryBuffer> buffer;
        EXPECT_EQ(allocator_->Alloc(static_cast<uint32_t>(pixels.size()), buffer.put()), err::ok);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memcpy(data, pixels.data(), pixels.size());
        // The used length is set separately from the allocation, after the pixels have been copied
        // in.
        buffer->SetLength(static_cast<uint32_t>(pixels.size()));
        com_ptr<IContainer> frame;
        EXPECT_EQ(content_->CreateContainer(frame.put()), err::ok);
        const OrrerySize size{w, h};
        SetFrameBuffer(frame.get(), buffer.get());
        SetFrameFormat(frame.get(), format);
        SetFrameSize(frame.get(), &size);
        SetFrameRect(frame.get(), &rect);
        // The time stamp does two jobs. Its value shows that items travel to a scaled frame, and
        // without the item the coordinator refuses the frame.
        frame->SetInt32(key::video_timestamp, 1234);
        return frame;
    }

    // Receive through the coordinator into a sink with the given limits.
    com_ptr<Sink> Run(IContainer* frame, bool answers, uint32_t max_w, uint32_t max_h, ErrorCode expect = err::ok) {
        // Every run gets its own coordinator, so no scaler or connection is carried over from an
        // earlier case.
        com_ptr<IKplUnknown> element = MakeCoordinator();
        com_ptr<IVideoInput> input;
        com_ptr<IVideoOutput> output;
        EXPECT_EQ(element->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        EXPECT_EQ(element->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        com_ptr<Sink> sink(new Sink(answers, max_w, max_h));
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
        EXPECT_EQ(input->Receive(frame), expect);
        // The link is cut before the coordinator goes out of scope. The returned sink still holds
        // the frames it received, so callers can look at them afterwards.
        output->Disconnect();
        return sink;
    }

    GContent* content_ = nullptr;
    com_ptr<IMemoryBufferAllocator> allocator_;
};

TEST_F(VideoCoordinatorTest, AnswersItsFiveInterfaces) {
    com_ptr<IKplUnknown> element = MakeCoordinator();
    ASSERT_TRUE(element);
    for (const IID* iid : {&IID_IKplUnknown, &IID_IVideoInput, &IID_IVideoOutput, &IID_IVideoInputGuard,
                           &IID_IVideoAccelInput}) {
        com_ptr<IKplUnknown> part;
        EXPECT_EQ(element->QueryInterface(*iid, part.put_void()), err::ok);
    }
    com_ptr<IKplUnknown> none;
    // The limit query belongs to the downstream input. The coordinator asks for it there and does
    // not offer it itself.
    EXPECT_EQ(element->QueryInterface(IID_IVideoInputQuery, none.put_void()), err::no_interface);
    com_ptr<IVideoAccelInput> accel;
    ASSERT_EQ(element->QueryInterface(IID_IVideoAccelInput, accel.put_void()), err::ok);
    int32_t kind = -1;
    uint64_t adapter = 0;
    // Only the return code is checked; the reported kind and adapter are left open by this test.
    EXPECT_EQ(accel->QueryAccel(&kind, &adapter), err::ok);
}

// 1920 x 1080 under 1280 x 720 or 1280 x 1280 limits becomes 1280 x 720,
// close to libswscale's bicubic scale; the source's items come along.
TEST_F(VideoCoordinatorTest, ScalesLargeFramesIntoTheLimits) {
    const std::string source = FfmpegPicture("1920x1080", "yuv420p");
    const std::string reference = FfmpegPicture("1920x1080", "yuv420p", "scale=1280:720:flags=bicubic");
    ASSERT_EQ(reference.size(), 1280u * 720 * 3 / 2);
    // The width decides in both rounds: 1280 / 1920 is 2 / 3, and 1080 * 2 / 3 = 720 fits under
    // either height limit. The output must therefore be the same for both.
    for (uint32_t max_h : {720u, 1280u}) {
        com_ptr<IContainer> frame = MakeFrame(source, kFormatI420, 1920, 1080, {0, 0, 1920, 1080});
        com_ptr<Sink> sink = Run(frame.get(), true, 1280, max_h);
        ASSERT_EQ(sink->frames.size(), 1u);
        IContainer* out = sink->frames[0].get();
        // Scaling delivers a new container; the source frame is not rewritten in place.
        EXPECT_NE(out, frame.get());
        EXPECT_TRUE(GetFrameSize(out).Equals(OrrerySize{1280, 720}));
        EXPECT_TRUE(GetFrameRect(out).Equals(OrreryRect{0, 0, 1280, 720}));
        EXPECT_EQ(GetFrameFormatValue(out), kFormatI420);
        int32_t stamp = 0;
        EXPECT_EQ(out->GetInt32(key::video_timestamp, &stamp), err::ok);
        EXPECT_EQ(stamp, 1234);
        ASSERT_EQ(GetFrameDataLength(out), reference.size());
        const auto* got = GetFrameData(out);
        const auto* want = reinterpret_cast<const uint8_t*>(reference.data());
        // A 3:2 shrink goes through the bilinear scaler while the reference is bicubic, so the
        // test asks for closeness and not for equal bytes. Luma and chroma are measured apart so
        // that a chroma error is not hidden by the larger luma plane.
        EXPECT_GT(Psnr(got, want, 1280 * 720), 35.0) << "luma, limit height " << max_h;
        EXPECT_GT(Psnr(got + 1280 * 720, want + 1280 * 720, 1280 * 720 / 2), 35.0) << "chroma";
    }
}

// The coordinator scales with the proportion-keeping path: a proportional
// shrink takes the bilinear scaler (its fixed-ratio kernels: 3:2, 2:1, 4:1),
// a target whose even rounding changed the proportions the cubic resampler.
TEST_F(VideoCoordinatorTest, PicksTheScalerTheSizeChangeCallsFor) {
    // The longer side is fitted first and the other rounded down to an even number. 1920 x 1080 at
    // width 1000 gives 562.5 and so 562; 1366 x 768 at width 1280 gives about 719.7 and so 718. In
    // both cases the rounding breaks the exact proportion and the cubic path is taken.
    struct Case {
        int32_t w, h;
        uint32_t max_w, max_h;
        int32_t out_w, out_h;
        int32_t algorithm;
    } cases[] = {
        {1920, 1080, 1280, 720, 1280, 720, kBilinear},  // 3:2
        {1920, 1080, 960, 960, 960, 540, kBilinear},    // 2:1
        {1280, 720, 320, 320, 320, 180, kBilinear},     // 4:1
        {1920, 1080, 1000, 1000, 1000, 562, kCubic},    // 562 is not 1000 / (16 / 9)
        {1366, 768, 1280, 720, 1280, 718, kCubic},
    };
    for (const Case& c : cases) {
        // A flat picture is enough, since only the output size and the chosen algorithm are
        // checked.
        std::string pixels(static_cast<std::size_t>(c.w) * c.h * 3 / 2, '\x50');
        com_ptr<IContainer> frame = MakeFrame(pixels, kFormatI420, c.w, c.h, {0, 0, c.w, c.h});
        // The steps of Run are spelled out here because Run drops its coordinator on return, and
        // this test has to ask the coordinator for its algorithm afterwards.
        com_ptr<IKplUnknown> element = MakeCoordinator();
        com_ptr<IVideoInput> input;
        com_ptr<IVideoOutput> output;
        ASSERT_EQ(element->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
        ASSERT_EQ(element->QueryInterface(IID_IVideoOutput, output.put_void()), err::ok);
        com_ptr<Sink> sink(new Sink(true, c.max_w, c.max_h));
        ASSERT_EQ(output->Connect(sink.get()), err::ok);
        ASSERT_EQ(input->Receive(frame.get()), err::ok);
        output->Disconnect();
        ASSERT_EQ(sink->frames.size(), 1u);
        EXPECT_TRUE(GetFrameSize(sink->frames[0].get()).Equals(OrrerySize{c.out_w, c.out_h}))
            << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
        // LastAlgorithm is called on the concrete class, so the interface pointer is cast back to
        // it. The cast gives null if the factory made some other type, hence the check.
        auto* coordinator = dynamic_cast<CVideoCoordinator*>(element.get());
        ASSERT_NE(coordinator, nullptr);
        EXPECT_EQ(coordinator->LastAlgorithm(), c.algorithm) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    }
}

// A valid rect that fits is cut out (I420 and YV12, plane order kept),
// byte-equal to ffmpeg's crop filter.
TEST_F(VideoCoordinatorTest, CropsTheValidRectWhenItFits) {
    const std::string source = FfmpegPicture("1920x1080", "yuv420p");
    struct Case {
        OrreryRect rect;
        int32_t format;
    };
    // The full frame exceeds the 1280 x 720 limit in every case while the rect lies within it, so
    // the cut alone makes the frame fit and no scaling is needed.
    const Case cases[] = {{{0, 0, 1280, 720}, kFormatI420}, {{320, 180, 1280, 720}, kFormatI420},
                          {{640, 360, 640, 480}, kFormatYV12}};
    const auto swap_chroma = [](std::string p, size_t luma) {
        // Exchanges the two quarter-size planes behind the luma, turning I420 into YV12. For 1920
        // x 1080 the luma takes 2073600 bytes and each chroma plane 518400.
        std::string out = p.substr(0, luma) + p.substr(luma + luma / 4, luma / 4) + p.substr(luma, luma / 4);
        return out;
    };
    for (const Case& c : cases) {
        std::string input = source;
        if (c.format == kFormatYV12) input = swap_chroma(source, 1920 * 1080);
        // The filter takes width and height before the offsets, so the second case reads
        // crop=1280:720:320:180. All offsets are even and fall on whole chroma samples, here 160
        // and 90.
        const std::string crop = "crop=" + std::to_string(c.rect.width) + ":" + std::to_string(c.rect.height) + ":" +
                                 std::to_string(c.rect.x) + ":" + std::to_string(c.rect.y);
        std::string want = FfmpegPicture("1920x1080", "yuv420p", crop);
        // The reference is cut as I420 and swapped afterwards, using the luma size of the cropped
        // picture: 640 * 480 = 307200.
        if (c.format == kFormatYV12) want = swap_chroma(want, static_cast<size_t>(c.rect.width) * c.rect.height);
        com_ptr<IContainer> frame = MakeFrame(input, c.format, 1920, 1080, c.rect);
        com_ptr<Sink> sink = Run(frame.get(), true, 1280, 720);
        ASSERT_EQ(sink->frames.size(), 1u);
        IContainer* out = sink->frames[0].get();
        EXPECT_TRUE(GetFrameSize(out).Equals(OrrerySize{c.rect.width, c.rect.height}));
        // The cut picture fills its new frame, so the rect starts again at the origin and no
        // longer holds the source offsets.
        EXPECT_TRUE(GetFrameRect(out).Equals(OrreryRect{0, 0, c.rect.width, c.rect.height}));
        EXPECT_EQ(GetFrameFormatValue(out), c.format);
        ASSERT_EQ(GetFrameDataLength(out), want.size());
        EXPECT_EQ(std::memcmp(GetFrameData(out), want.data(), want.size()), 0) << crop;
    }
}

// Frames pass as they came: within the limits, without a limit query, in
// NV12 whatever the size; an invalid frame is refused and nothing delivered.
TEST_F(VideoCoordinatorTest, PassesOrRefusesOtherFrames) {
    // I420 and NV12 both need 1.5 bytes per pixel, so one string of 3110400 bytes serves both
    // formats.
    const std::string i420(1920 * 1080 * 3 / 2, 16);
    struct Case {
        const char* what;
        int32_t format;
        bool answers;
        uint32_t max_w, max_h;
        bool valid;
    };
    // In the last three cases the 640 x 360 limit lies far below the frame size. Only the missing
    // query, the format or the missing time stamp keeps the frame from being scaled.
    const Case cases[] = {
        {"within the limits", kFormatI420, true, 1920, 1080, true},
        {"no limit query", kFormatI420, false, 640, 360, true},
        {"NV12", kFormatNV12, true, 640, 360, true},
        {"no time stamp", kFormatI420, true, 640, 360, false},
    };
    for (const Case& c : cases) {
        com_ptr<IContainer> frame = MakeFrame(i420, c.format, 1920, 1080, {0, 0, 1920, 1080});
        if (!c.valid) frame->DeleteItem(key::video_timestamp);
        com_ptr<Sink> sink =
            Run(frame.get(), c.answers, c.max_w, c.max_h, c.valid ? err::ok : err::invalid_argument);
        if (c.valid) {
            ASSERT_EQ(sink->frames.size(), 1u) << c.what;
            // Comparing the pointers proves that the frame was handed on untouched, without a
            // copy.
            EXPECT_EQ(sink->frames[0].get(), frame.get()) << c.what;
        } else {
            EXPECT_TRUE(sink->frames.empty()) << c.what;
        }
    }
    // Nothing connected: taken and dropped.
    com_ptr<IKplUnknown> element = MakeCoordinator();
    com_ptr<IVideoInput> input;
    ASSERT_EQ(element->QueryInterface(IID_IVideoInput, input.put_void()), err::ok);
    com_ptr<IContainer> frame = MakeFrame(i420, kFormatI420, 1920, 1080, {0, 0, 1920, 1080});
    // No output was connected to this coordinator, and Receive still reports success, so a source
    // need not wait for a downstream input.
    EXPECT_EQ(input->Receive(frame.get()), err::ok);
}

}  // namespace
