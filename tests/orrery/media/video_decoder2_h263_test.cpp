// The H.263 form of the small decoder over a stand-in of the outside codec
// module (fake_pqm_h263.cpp, libavcodec inside): pictures copied out of the
// module's memory equal ffmpeg's decode of the same stream, 12:11 pixels come
// out square within 35 dB of ffmpeg's scaler, and the module's set-up,
// failures and odd descriptors are handled.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/media/video_decoder2_h263.h"
#include "tests/support/child_process.h"

// Drives the H.263 decoder end to end over a codec module loaded at run time. Stream makes a short
// coded clip with ffmpeg, cuts it into pictures and also yields ffmpeg's own decode as the
// reference. Each test initialises a decoder first, then calls Control() to reach the module's
// control block, through which it sets what the module reports and reads what it saw. The struct
// is shared by raw pointer across the module boundary, so its fields must keep the same order and
// types as the module's.
struct fake_h263_control_t {
    int32_t force_result = 0;
    bool override_sar = false;
    uint32_t sar_num = 0, sar_den = 0;
    uint8_t range_code = 1;
    bool override_crop = false;
    int32_t crop[4] = {0, 0, 0, 0};
    int32_t kind = -1;
    int32_t work_mode = -1;
    bool had_buffer_callback = false;
    int32_t live_decoders = 0;
    int32_t single_units = 0;
};

namespace {

using namespace Orrery;

// One 4:2:0 picture of this size takes 352 * 288 * 3 / 2 = 152064 bytes, so the whole reference
// decode is five times that, 760320 bytes.
constexpr int kWidth = 352, kHeight = 288, kPictures = 5;

std::string Run(const std::vector<std::string>& argv) {
    const auto r = test_support::run_program(argv);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// CIF H.263 from ffmpeg (its pixels are 12:11), and ffmpeg's own decode of it.
struct Stream {
    Stream() {
        coded = Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=352x288:rate=10", "-frames:v",
                     std::to_string(kPictures), "-c:v", "h263", "-g", "3", "-f", "h263", "-"});
        // Pictures start at byte-aligned start codes 00 00 1000 00xx.
        for (size_t i = 0; i + 2 < coded.size(); ++i)
            if (coded[i] == 0 && coded[i + 1] == 0 && (static_cast<uint8_t>(coded[i + 2]) & 0xFC) == 0x80)
                starts.push_back(i);
        // The end of the data closes the list, so the last picture needs no special case: five
        // pictures give six entries, and Unit(4) runs from starts[4] to starts[5].
        starts.push_back(coded.size());
    }
    // Feeds the coded clip to ffmpeg on standard input and returns the pictures back to back as
    // raw planar 4:2:0. An empty vf adds no filter, which leaves the coded size unchanged.
    std::string Decoded(const std::string& vf = "") const {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "h263", "-i", "-"};
        if (!vf.empty()) {
            argv.push_back("-vf");
            argv.push_back(vf);
        }
        for (const char* a : {"-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}) argv.emplace_back(a);
        test_support::run_options options;
        options.input = coded;
        const auto r = test_support::run_program(argv, options);
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
    // The returned unit points into coded and copies nothing, so the Stream has to outlive the
    // list. The index must be below starts.size() - 1, because the length is taken from the
    // following entry.
    CodedUnitList Unit(int picture) const {
        return {CodedUnit{reinterpret_cast<const uint8_t*>(coded.data()) + starts[picture],
                          static_cast<uint32_t>(starts[picture + 1] - starts[picture])}};
    }
    std::string coded;
    std::vector<size_t> starts;
};

// Peak signal-to-noise ratio in dB over n bytes. Equal inputs would divide by zero, so they return
// 99 instead. If every byte is off by one, sum equals n and the result is 10 * log10(65025), about
// 48 dB; the 35 dB limit used below allows a mean squared error of roughly 20.6.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

class Messages final : public IDecoderMessageSink {
public:
    // The length counts the terminating zero, so one is taken off to store the bare text; a length
    // of zero or less stores an empty string.
    void OnMessage(const char* text, int32_t length) override { seen.emplace_back(text, length > 0 ? length - 1 : 0); }
    std::vector<std::string> seen;
};

class VideoDecoder2H263Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        ASSERT_EQ(CContent::Instance(0)->CreateMemoryBufferAllocator(true, 32, allocator_.put()), err::ok);
    }
    void TearDown() override {
        // The allocator came from CContent, so its reference is dropped before CContent is shut
        // down.
        allocator_.reset();
        CContent::Instance(0)->Uninit();
    }
    // The module the runtime loaded (beside this program), for its control block,
    // its settings back to their defaults.
    static fake_h263_control_t* Control() {
        char self[4096] = {};
        // readlink writes no terminator; the string is therefore built from the returned count.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return nullptr;
        std::string path(self, static_cast<size_t>(n));
        path = path.substr(0, path.rfind('/')) + "/libpqm.so";
        // RTLD_NOLOAD only finds a module that is already in the process, so this yields null
        // until a decoder's Init has loaded it. That is why the tests call Control() after Init
        // and stop if it returns null.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (module == nullptr) return nullptr;
        auto* get = reinterpret_cast<fake_h263_control_t* (*)()>(dlsym(module, "fake_h263_control"));
        // This gives back only the reference taken by the dlopen above. The runtime's own load
        // keeps the module mapped, so the function pointer and the control block remain usable.
        dlclose(module);
        fake_h263_control_t* control = get ? get() : nullptr;
        if (control != nullptr) {
            // The module stays loaded between tests: back to what it reports by itself.
            control->force_result = 0;
            // Only the switches, the range code and the forced result are reset. The aspect and
            // crop values behind the switches and the counters keep their contents, so a test that
            // counts has to compare with an earlier reading.
            control->override_sar = false;
            control->range_code = 1;
            control->override_crop = false;
        }
        return control;
    }
    com_ptr<IMemoryBufferAllocator> allocator_;
    Messages messages_;
};

TEST_F(VideoDecoder2H263Test, SquarePixelsAreCopiedOutExactly) {
    const Stream stream;
    // Checks the cutting itself: a false start code inside a picture, or a missed one, would
    // change the count and make the later comparisons meaningless.
    ASSERT_EQ(stream.starts.size(), static_cast<size_t>(kPictures + 1));
    const std::string expected = stream.Decoded();
    const size_t picture_bytes = kWidth * kHeight * 3 / 2;
    ASSERT_EQ(expected.size(), picture_bytes * kPictures);

    CVideoDecoder2_H263 decoder;
    ASSERT_TRUE(decoder.Init(0, &messages_, allocator_.get()));
    fake_h263_control_t* control = Control();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->kind, 1);
    EXPECT_EQ(control->work_mode, 0);
    EXPECT_FALSE(control->had_buffer_callback);  // the module keeps its own pictures
    // Set after Control(), which would otherwise switch it off again.
    control->override_sar = true;  // report no aspect: square pixels
    control->sar_num = control->sar_den = 0;

    for (int p = 0; p < kPictures; ++p) {
        const CodedUnitList units = stream.Unit(p);
        com_ptr<IContainer> frame;
        // Starts as true so that the check below proves Decode wrote to it.
        bool fatal = true;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(decoder.Decode(&units, frame.put(), &fatal, &w, &h)) << p;
        EXPECT_FALSE(fatal);
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
        EXPECT_EQ(GetFrameFormatValue(frame.get()), 1);
        const OrrerySize size = GetFrameSize(frame.get());
        EXPECT_EQ(size.width, kWidth);
        EXPECT_EQ(size.height, kHeight);
        const uint8_t* data = GetFrameData(frame.get());
        ASSERT_GE(GetFrameDataLength(frame.get()), picture_bytes);
        // One memcmp over the whole picture also proves the layout: the rows must be packed at 352
        // bytes and the chroma planes must follow directly, or the bytes would shift against the
        // reference.
        EXPECT_EQ(std::memcmp(data, expected.data() + p * picture_bytes, picture_bytes), 0) << "picture " << p;
    }
    // Five pictures were decoded but just one message is expected, so a repeated message fails
    // here as well.
    EXPECT_EQ(messages_.seen, std::vector<std::string>{"h263 first picture"});  // the module's message reached us
    decoder.Uninit();
    decoder.Uninit();  // safe to repeat
    EXPECT_EQ(control->live_decoders, 0);
}

TEST_F(VideoDecoder2H263Test, TwelveElevenPixelsComeOutSquare) {
    const Stream stream;
    // 352 x 288 at 12:11 shows as 384 x 288: the height is kept.
    const std::string expected = stream.Decoded("scale=384:288:flags=bicubic");
    const size_t picture_bytes = 384 * 288 * 3 / 2;
    ASSERT_EQ(expected.size(), picture_bytes * kPictures);
    CVideoDecoder2_H263 decoder;
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
    // The call matters for its reset: the square-pixel test leaves override_sar on, and with it
    // still set this stream would come out at 352 x 288.
    ASSERT_NE(Control(), nullptr);
    for (int p = 0; p < kPictures; ++p) {
        const CodedUnitList units = stream.Unit(p);
        com_ptr<IContainer> frame;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(decoder.Decode(&units, frame.put(), nullptr, &w, &h)) << p;
        // The size handed back is the corrected one, 352 * 12 / 11 = 384, and not the coded width.
        EXPECT_EQ(w, 384);
        EXPECT_EQ(h, 288);
        const OrreryRect rect = GetFrameRect(frame.get());
        EXPECT_EQ(rect.x, 0);
        EXPECT_EQ(rect.width, 384);
        ASSERT_EQ(GetFrameDataLength(frame.get()), picture_bytes);
        EXPECT_GT(Psnr(GetFrameData(frame.get()), reinterpret_cast<const uint8_t*>(expected.data()) + p * picture_bytes,
                       picture_bytes),
                  35.0)
            << "picture " << p;
    }
}

TEST_F(VideoDecoder2H263Test, RefusesWhatItCannotDecode) {
    const Stream stream;
    CVideoDecoder2_H263 decoder;
    // A missing allocator makes Init fail, and the same object can still be initialised properly
    // afterwards.
    EXPECT_FALSE(decoder.Init(0, nullptr, nullptr));
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
    fake_h263_control_t* control = Control();
    ASSERT_NE(control, nullptr);
    com_ptr<IContainer> frame;
    bool fatal = false;

    CodedUnitList two = stream.Unit(0);
    two.push_back(stream.Unit(1).front());
    // Read as a baseline, since Control() does not clear this counter and earlier tests have
    // already raised it.
    const int units_before = control->single_units;
    EXPECT_FALSE(decoder.Decode(&two, frame.put(), &fatal, nullptr, nullptr));
    EXPECT_EQ(control->single_units, units_before);  // refused before the module saw anything
    const CodedUnitList none;
    EXPECT_FALSE(decoder.Decode(&none, frame.put(), &fatal, nullptr, nullptr));

    struct code_case {
        int32_t result;
        bool fatal;
    };
    const CodedUnitList one = stream.Unit(0);
    // The limit lies between -512 and -511: results of -512 and below are reported as fatal, while
    // -511 fails the picture only.
    for (const code_case c : {code_case{-600, true}, code_case{-512, true}, code_case{-511, false}}) {
        control->force_result = c.result;
        EXPECT_FALSE(decoder.Decode(&one, frame.put(), &fatal, nullptr, nullptr));
        EXPECT_EQ(fatal, c.fatal) << c.result;
    }
    control->force_result = 0;

    // A picture whose range code is neither limited (1) nor full (2), or whose
    // crop leaves the picture, makes no frame.
    control->range_code = 0;
    EXPECT_FALSE(decoder.Decode(&one, frame.put(), &fatal, nullptr, nullptr));
    control->range_code = 2;
    ASSERT_TRUE(decoder.Decode(&one, frame.put(), &fatal, nullptr, nullptr));
    EXPECT_EQ(GetFrameInt_27A82BF8(frame.get()), 1);  // full range
    frame.reset();
    control->override_crop = true;
    // The crop is x, y, width, height. In turn these cases run past the right edge (8 + 352 =
    // 360), have no width, start left of the picture, and run past the bottom (280 + 16 = 296
    // against 288).
    for (const auto& crop : {std::vector<int32_t>{8, 0, kWidth, kHeight}, std::vector<int32_t>{0, 0, 0, kHeight},
                             std::vector<int32_t>{-2, 0, 16, 16}, std::vector<int32_t>{0, kHeight - 8, 16, 16}}) {
        std::memcpy(control->crop, crop.data(), sizeof control->crop);
        EXPECT_FALSE(decoder.Decode(&one, frame.put(), &fatal, nullptr, nullptr)) << crop[0] << "," << crop[1];
    }
    control->override_crop = false;
    control->range_code = 1;
    decoder.Uninit();
    // After Uninit the decoder refuses to decode, even though this unit and the restored settings
    // worked before.
    EXPECT_FALSE(decoder.Decode(&one, frame.put(), &fatal, nullptr, nullptr));
    EXPECT_FALSE(decoder.QueryValue10(nullptr));
}

}  // namespace
