// The synchronous decoder over a fake codec: zero-copy frames with per-buffer
// counts (each buffer released once under ASan/LSan), aspect correction
// against ffmpeg's scaler, fatal codes, unit batching, the set-up checks and
// the sequence-header control used by the stream probes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codec/util/decoder_api.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/quality_stats.h"
#include "orrery/orrery/source/media/video_decoder2.h"
#include "tests/support/child_process.h"

namespace {

using namespace Orrery;
using namespace ns_util;

// Tests the synchronous decoder against a scripted codec that runs in the same process. The
// fixture installs CreateFake as the codec creator, so each decoder's Init receives a FakeDecoder.
// That fake takes its orders from the global g_script and records there what it was asked to do.
// Picture memory comes from the decoder's buffer callback and is wrapped into frames or scaled,
// which lets the tests follow each buffer's references. A test must replace g_script before it
// makes the decoder calls whose records it checks. This helper supplies source pictures and, with
// a filter, the scaled references.
std::string FfmpegPicture(const std::string& size, const std::string& vf = "") {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=1",
                                     "-frames:v", "1"};
    if (!vf.empty()) {
        argv.push_back("-vf");
        argv.push_back(vf);
    }
    for (const char* a : {"-pix_fmt", "yuv420p", "-f", "rawvideo", "-"}) argv.emplace_back(a);
    const auto r = test_support::run_program(argv);
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// Identical data returns 99 to avoid a division by zero, which also passes the 35 dB limit. The
// caller picks the region through n, so luma and chroma can be scored separately.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// What the fake codec does and saw.
struct Script {
    int32_t width = 64, height = 48;
    std::string pixels;  // contiguous I420 of width x height; grey when empty
    uint32_t sar_num = 1, sar_den = 1;
    uint8_t range = 1;
    int32_t visible_w = 0, visible_h = 0;  // 0: the whole picture
    std::vector<rvcResult> results;        // per call; 0 once they run out
    // When set, the fake holds on to its newest picture as a real codec does for prediction, which
    // is why tests expect one held buffer after a decode.
    bool keep_reference = true;
    bool fail_create = false;
    // Seen.
    int32_t profile = -1;
    int32_t work_mode = -1;
    rvcDecodeSettings settings{};
    std::vector<std::pair<int32_t, int32_t>> params;  // id, first 32 bits (other than the settings)
    std::string name;                                 // the text of parameter 15
    std::vector<uint32_t> unit_counts;
    std::string parsed;
    const uint8_t* last_plane = nullptr;
};
// Global because the creator hook is a plain function pointer with no room for context. The fake
// reads it at each call, so changes made after Init still take effect.
Script g_script;

// The {bytes, length} pair of the sequence-header control.
struct HeaderPair {
    const uint8_t* bytes;
    int32_t length;
};

// Behaves like a codec that draws its picture memory from the caller: it allocates through the
// callback, fills the picture and may keep one reference. The callbacks are borrowed from Init's
// parameters and must stay valid until Uninit has returned.
class FakeDecoder final : public rvcIDecoder {
public:
    rvcResult Init(const rvcDecoderInitParam* params, int32_t work_mode, void*) override {
        buffers_ = params->buffer_callback;
        events_ = params->event_callback;
        g_script.work_mode = work_mode;
        return 0;
    }
    rvcResult Uninit() override {
        // Clearing kept_ after the release makes a second Uninit harmless; otherwise the same
        // buffer would be released twice.
        if (kept_ != nullptr) buffers_->Release(kept_);
        kept_ = nullptr;
        return 0;
    }
    rvcResult DecodeEx(const rvcDecodeInput* input, rvcVppPicDesc* out) override {
        // Recorded before any failure can return, so the list doubles as a call counter. The first
        // call reads results[0], and failed calls count too.
        g_script.unit_counts.push_back(input->au->list.count);
        const size_t call = g_script.unit_counts.size() - 1;
        // A scripted failure leaves before any memory is requested, so such a call adds no held
        // buffer.
        if (call < g_script.results.size() && g_script.results[call] != 0) return g_script.results[call];
        const int32_t w = g_script.width, h = g_script.height;
        void* memory = nullptr;
        int32_t flags = -1;
        if (buffers_->Alloc(&memory, &flags, w * h * 3 / 2, 64) != 0) return -16;
        auto* p = static_cast<uint8_t*>(memory);
        if (g_script.pixels.empty()) {
            std::memset(p, 128, static_cast<size_t>(w * h * 3 / 2));
        } else {
            // Copies a full picture without checking, so a test that sets pixels must supply at
            // least width * height * 3 / 2 bytes for the size it also sets.
            std::memcpy(p, g_script.pixels.data(), static_cast<size_t>(w * h * 3 / 2));
        }
        // The reference that came with Alloc is left for the decoder to give back; the one added
        // here belongs to the fake. The previous picture is released only once its successor is
        // secured, so at most one stays in kept_.
        if (g_script.keep_reference) {
            buffers_->AddRef(memory);
            if (kept_ != nullptr) buffers_->Release(kept_);
            kept_ = memory;
        }
        out->plane[0] = p;
        g_script.last_plane = p;
        // Planes lie end to end in the one allocation. For 64 x 48, U starts at 3072, V at 3072 *
        // 5 / 4 = 3840, and the picture ends at 4608.
        out->plane[1] = p + w * h;
        out->plane[2] = p + w * h * 5 / 4;
        out->stride[0] = w;
        out->stride[1] = out->stride[2] = w / 2;
        out->width = w;
        out->height = h;
        out->cropWidth = w;
        out->cropHeight = h;
        // The caller must have pointed ext at its own picture info before the call; the fake
        // writes through it unchecked.
        auto* info = static_cast<rvcDecodedPictureInfo*>(out->ext);
        info->sar_num = g_script.sar_num;
        info->sar_den = g_script.sar_den;
        info->range_code = g_script.range;
        info->visible_w = g_script.visible_w != 0 ? g_script.visible_w : w;
        info->visible_h = g_script.visible_h != 0 ? g_script.visible_h : h;
        struct {
            char text[64];
            int32_t length;
        } message{"decoded", 8};
        // The length of 8 is the seven letters plus the terminating zero. The message lives on
        // this stack frame, so a receiver has to use or copy it before returning.
        events_->OnEvent(1, &message);
        return 0;
    }
    // Settings and the name are kept in their own fields, and everything else goes to params by
    // its first four bytes. A list comparison on params is therefore not disturbed by the settings
    // sent during set-up.
    rvcResult SetParam(int32_t id, void* data) override {
        if (id == decparam::settings) {
            std::memcpy(&g_script.settings, data, sizeof(rvcDecodeSettings));
        } else if (id == decparam::name) {
            g_script.name = static_cast<const char*>(data);
        } else {
            int32_t value = 0;
            std::memcpy(&value, data, sizeof(value));
            g_script.params.emplace_back(id, value);
        }
        return 0;
    }
    // Query 10 answers 8 bytes: {0x1234, 0x5678}; others fail.
    rvcResult GetParam(int32_t id, void* data) override {
        if (id != decparam::picture_memory) return -1;
        const int32_t answer[2] = {0x1234, 0x5678};
        // Eight bytes are written whatever the caller expected, so the buffer behind data must
        // have room for both values.
        std::memcpy(data, answer, sizeof(answer));
        return 0;
    }
    rvcResult Control(int32_t code, void* in, void* out) override {
        if (code != decparam::parse_sequence_header) return -1;
        const auto* header = static_cast<const HeaderPair*>(in);
        g_script.parsed.assign(reinterpret_cast<const char*>(header->bytes), static_cast<size_t>(header->length));
        // Static, because the caller receives a pointer to the array itself and reads it after
        // this call has returned. The answer is fixed and does not depend on the header bytes.
        static const uint32_t answer[3] = {1280, 720, 7};
        *static_cast<const uint32_t**>(out) = answer;
        return 0;
    }

private:
    rvcIBufferCallBack* buffers_ = nullptr;
    rvcIEventCallBack* events_ = nullptr;
    void* kept_ = nullptr;
};

rvcResult CreateFake(rvcIDecoder** out, int32_t profile) {
    // The profile is recorded even when creation is scripted to fail. On failure out is left
    // untouched; on success the new object passes to the caller.
    g_script.profile = profile;
    if (g_script.fail_create) return -10;
    *out = new FakeDecoder();
    return 0;
}

class Messages : public IDecoderMessageSink {
public:
    // Keeps the latest message alone, with the length as delivered, so the terminating zero is
    // still counted in last_length.
    void OnMessage(const char* text, int32_t length) override {
        last.assign(text);
        last_length = length;
    }
    std::string last;
    int32_t last_length = 0;
};

class VideoDecoder2Test : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = Script{};
        // Has to be in place before a decoder's Init, which is the point where the codec is
        // created.
        rvcSetDecoderCreator(&CreateFake);
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        allocator_ = Allocator(32);
    }
    void TearDown() override {
        allocator_.reset();
        // Removes the hook so that no later test in the same program gets this fake.
        rvcSetDecoderCreator(nullptr);
        CContent::Instance(0)->Uninit();
    }
    com_ptr<IMemoryBufferAllocator> Allocator(int32_t alignment) {
        com_ptr<IMemoryBufferAllocator> a;
        // EXPECT is used because gtest's ASSERT macros return without a value and would not
        // compile in a function that returns a pointer.
        EXPECT_EQ(CContent::Instance(0)->CreateMemoryBufferAllocator(true, alignment, a.put()), err::ok);
        return a;
    }
    com_ptr<IMemoryBufferAllocator> allocator_;
    Messages messages_;
};

TEST_F(VideoDecoder2Test, InitChecksTheAllocatorAndSetsTheCodecUp) {
    struct Case {
        int32_t alignment;
        bool ok;
    };
    // Being large enough is not sufficient: 24 is refused although 16 is accepted. The accepted
    // values here are the powers of two from 16 upwards.
    for (const Case c : {Case{8, false}, Case{24, false}, Case{16, true}, Case{32, true}, Case{64, true}}) {
        CVideoDecoder2 decoder(false);
        com_ptr<IMemoryBufferAllocator> a = Allocator(c.alignment);
        EXPECT_EQ(decoder.Init(0, nullptr, a.get()), c.ok) << c.alignment;
    }
    CVideoDecoder2 decoder(true);
    EXPECT_FALSE(decoder.Init(0, nullptr, nullptr));
    ASSERT_TRUE(decoder.Init(1, &messages_, allocator_.get()));
    EXPECT_EQ(g_script.profile, PROFILE_CAMERA_MOBILE);
    EXPECT_EQ(g_script.work_mode, 1);
    EXPECT_EQ(g_script.settings.connect_mode, 0x0300);
    EXPECT_EQ(g_script.settings.decode_input_mode, 1);
    EXPECT_EQ(g_script.settings.postproc_level, 0);
    CVideoDecoder2 desktop(false);
    ASSERT_TRUE(desktop.Init(0, nullptr, allocator_.get()));
    // The constructor flag and Init's first argument change together between the two decoders.
    // True with 1 gave the mobile profile, input mode 1 and no post-processing; false with 0 gives
    // the desktop profile, input mode 0 and level 2.
    EXPECT_EQ(g_script.profile, PROFILE_CAMERA_DESKTOP);
    EXPECT_EQ(g_script.settings.decode_input_mode, 0);
    EXPECT_EQ(g_script.settings.postproc_level, 2);
    // Set only now because the decoders above needed a working creator. CreateFake then returns
    // -10, which Init must report as false.
    g_script.fail_create = true;
    CVideoDecoder2 none(false);
    EXPECT_FALSE(none.Init(0, nullptr, allocator_.get()));
}

// Square pixels: the frame wraps the codec's own memory; frames outlive the
// codec's references and Uninit (twice) releases what is left exactly once.
TEST_F(VideoDecoder2Test, SquarePixelsAreZeroCopyAndEachBufferIsReleasedOnce) {
    const std::vector<uint8_t> unit(40, 1);
    const CodedUnitList units = {{unit.data(), 40}};
    std::vector<com_ptr<IContainer>> frames;
    // Held by pointer so that the end of the test can destroy the decoder at a chosen moment.
    auto decoder = std::make_unique<CVideoDecoder2>(false);
    ASSERT_TRUE(decoder->Init(0, &messages_, allocator_.get()));
    for (int i = 0; i < 4; ++i) {
        IContainer* frame = nullptr;
        bool fatal = true;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(decoder->Decode(&units, &frame, &fatal, &w, &h));
        // adopt takes over the reference that Decode handed out without adding another. The raw
        // pointer stays usable below because the vector keeps the frame alive.
        frames.push_back(com_ptr<IContainer>::adopt(frame));
        EXPECT_FALSE(fatal);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        EXPECT_TRUE(GetFrameSize(frame).Equals(OrrerySize{64, 48}));
        EXPECT_EQ(GetFrameFormatValue(frame), 1);
        EXPECT_EQ(GetFrameInt_27A82BF8(frame), 0);
        // The codec keeps its latest picture as a reference.
        EXPECT_EQ(decoder->HeldBufferCount(), 1u);
        // Pointer equality is the proof of zero copy: the frame's data is the very address the
        // fake decoded into.
        EXPECT_EQ(GetFrameData(frame), g_script.last_plane);
        EXPECT_EQ(GetFrameData(frame)[0], 128);
    }
    EXPECT_EQ(messages_.last, "decoded");
    EXPECT_EQ(messages_.last_length, 8);
    // Every frame has its own picture.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_NE(GetFrameData(frames[i].get()), GetFrameData(frames[0].get()));
    // Uninit comes while four frames are still held. It may drop the codec's reference to the
    // newest picture but must leave the frames' own references alone, which go later with
    // frames.clear().
    decoder->Uninit();
    EXPECT_EQ(decoder->HeldBufferCount(), 0u);
    decoder->Uninit();
    frames.clear();
    // Buffers still held by the codec at destruction.
    ASSERT_TRUE(decoder->Init(0, nullptr, allocator_.get()));
    IContainer* frame = nullptr;
    ASSERT_TRUE(decoder->Decode(&units, &frame, nullptr, nullptr, nullptr));
    frame->Release();
    // Destroyed without Uninit while the fake still holds its last picture, so the destructor has
    // to release it. The same object had been through Uninit before, which also shows that it can
    // be initialised again.
    decoder.reset();
}

// Non-square samples: one side kept, the other enlarged, compared with
// ffmpeg's scaler; a zero term means square pixels; odd regions give even sizes.
TEST_F(VideoDecoder2Test, AspectCorrectionMakesSquarePixels) {
    const std::string source = FfmpegPicture("720x576");
    struct Case {
        uint32_t num, den;
        int32_t visible_w, visible_h;
        int32_t want_w, want_h;
        const char* reference;  // ffmpeg scale, or null for no comparison
    };
    // The side that would shrink is kept and the other grows: 16:15 gives 720 * 16 / 15 = 768
    // wide, while 8:9 gives 576 * 9 / 8 = 648 high. In the last case 719 * 16 / 15 = 766.9 becomes
    // 766 and the height of 575 becomes 574.
    const Case cases[] = {
        {16, 15, 720, 576, 768, 576, "scale=768:576:flags=bicubic"},
        {8, 9, 720, 576, 720, 648, "scale=720:648:flags=bicubic"},
        {0, 1, 720, 576, 720, 576, nullptr},
        {16, 0, 720, 576, 720, 576, nullptr},
        {16, 15, 719, 575, 766, 574, nullptr},
    };
    for (const Case& c : cases) {
        g_script = Script{};
        g_script.width = 720;
        g_script.height = 576;
        g_script.pixels = source;
        g_script.sar_num = c.num;
        g_script.sar_den = c.den;
        g_script.visible_w = c.visible_w;
        g_script.visible_h = c.visible_h;
        g_script.range = 2;
        CVideoDecoder2 decoder(false);
        ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
        const std::vector<uint8_t> unit(10, 0);
        const CodedUnitList units = {{unit.data(), 10}};
        IContainer* raw = nullptr;
        int32_t w = 0, h = 0;
        ASSERT_TRUE(decoder.Decode(&units, &raw, nullptr, &w, &h)) << c.num << ":" << c.den;
        auto frame = com_ptr<IContainer>::adopt(raw);
        // The sizes returned by Decode are the coded ones, in the 719 x 575 case too; the
        // corrected size is found on the frame alone. The H.263 decoder differs here and returns
        // the corrected size.
        EXPECT_EQ(w, 720);
        EXPECT_EQ(h, 576);
        EXPECT_EQ(GetFrameInt_27A82BF8(raw), 1);
        const OrrerySize size = GetFrameSize(raw);
        EXPECT_EQ(size.width, c.want_w) << c.num << ":" << c.den << " " << c.visible_w;
        EXPECT_EQ(size.height, c.want_h) << c.num << ":" << c.den << " " << c.visible_w;
        if (c.reference != nullptr) {
            const std::string want = FfmpegPicture("720x576", c.reference);
            ASSERT_EQ(GetFrameDataLength(raw), want.size());
            const auto* got = GetFrameData(raw);
            const auto* ref = reinterpret_cast<const uint8_t*>(want.data());
            // At 768 x 576 the luma is 442368 bytes and both chroma planes together are half of
            // that. Scoring them apart keeps a chroma error from being averaged away by the larger
            // luma plane.
            const size_t luma = static_cast<size_t>(c.want_w) * c.want_h;
            EXPECT_GT(Psnr(got, ref, luma), 35.0) << c.reference;
            EXPECT_GT(Psnr(got + luma, ref + luma, luma / 2), 35.0) << c.reference;
            EXPECT_TRUE(GetFrameRect(raw).Equals(OrreryRect{0, 0, c.want_w, c.want_h}));
        }
    }
}

// Codec failures: -512 and below are fatal, -511 is not; an empty list makes
// no codec call; range codes other than 1 and 2 fail and keep the table
// consistent.
TEST_F(VideoDecoder2Test, FailuresAndFatalCodes) {
    const std::vector<uint8_t> unit(10, 0);
    const CodedUnitList units = {{unit.data(), 10}};
    struct Case {
        rvcResult result;
        uint8_t range;
        bool fatal;
    };
    // The first four cases fail inside the codec before it allocates. The last two decode a
    // picture but report range codes 0 and 3, so the decoder itself has to reject it and give back
    // its reference.
    for (const Case c : {Case{-512, 1, true}, Case{-600, 1, true}, Case{-511, 1, false}, Case{-1, 1, false},
                         Case{0, 0, false}, Case{0, 3, false}}) {
        g_script = Script{};
        g_script.results = {c.result};
        g_script.range = c.range;
        CVideoDecoder2 decoder(false);
        ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
        IContainer* frame = nullptr;
        // Starts as the opposite of the expected value, so a Decode that never wrote the flag
        // would fail the check.
        bool fatal = !c.fatal;
        EXPECT_FALSE(decoder.Decode(&units, &frame, &fatal, nullptr, nullptr));
        EXPECT_EQ(fatal, c.fatal) << c.result;
        EXPECT_EQ(frame, nullptr);
        // Only the codec's reference picture (if it decoded one) is left.
        EXPECT_EQ(decoder.HeldBufferCount(), c.result == 0 ? 1u : 0u);
    }
    g_script = Script{};
    CVideoDecoder2 decoder(false);
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
    const CodedUnitList empty;
    IContainer* frame = nullptr;
    // Even with nothing to decode, the flag must be written: it goes in as true and has to come
    // back false.
    bool fatal = true;
    EXPECT_FALSE(decoder.Decode(&empty, &frame, &fatal, nullptr, nullptr));
    EXPECT_FALSE(fatal);
    EXPECT_TRUE(g_script.unit_counts.empty());
}

// Batched mode makes one codec call with every unit, per-unit mode one call a unit.
TEST_F(VideoDecoder2Test, UnitsGoInOneCallOrOneCallEach) {
    const std::vector<uint8_t> a(10, 0), b(20, 0), c(30, 0);
    const CodedUnitList units = {{a.data(), 10}, {b.data(), 20}, {c.data(), 30}};
    for (bool per_unit : {false, true}) {
        g_script = Script{};
        CVideoDecoder2 decoder(per_unit);
        ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
        IContainer* frame = nullptr;
        ASSERT_TRUE(decoder.Decode(&units, &frame, nullptr, nullptr, nullptr));
        frame->Release();
        // Each entry is the unit count of one codec call, so three units show up as {3} when
        // batched and as {1, 1, 1} when sent singly. In both modes the caller gets a single frame,
        // although the fake makes a picture on every call.
        const std::vector<uint32_t> want = per_unit ? std::vector<uint32_t>{1, 1, 1} : std::vector<uint32_t>{3};
        EXPECT_EQ(g_script.unit_counts, want) << per_unit;
    }
}

// The stream probes reach the codec's sequence-header control through the
// decoder: it gets the SPS of an x264 stream and its answer comes back.
// The pass-through controls reach the codec as its parameters 8, 9, 15 and
// query 10.
TEST_F(VideoDecoder2Test, ControlsPassThroughToTheCodec) {
    CVideoDecoder2 decoder(false);
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
    decoder.SetHardwareDecode(true);
    decoder.SetHardwareDecode(false);
    decoder.SetParam9();
    // An exact match, so it also shows that Init sent no parameter besides its settings. SetParam9
    // takes no argument and arrives as the value 1.
    const std::vector<std::pair<int32_t, int32_t>> expected = {{8, 1}, {8, 0}, {9, 1}};
    EXPECT_EQ(g_script.params, expected);
    int32_t value = 0;
    // The fake writes eight bytes while value has room for four, so the decoder must receive the
    // answer in a buffer of its own and copy out the first half.
    EXPECT_TRUE(decoder.QueryValue10(&value));
    EXPECT_EQ(value, 0x1234) << "the first 32 bits of the 8-byte answer";
    EXPECT_EQ(decoder.SetName("camera 2"), 0);
    EXPECT_EQ(g_script.name, "camera 2");
}

TEST_F(VideoDecoder2Test, SequenceHeaderReachesTheCodec) {
    CVideoDecoder2 decoder(false);
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator_.get()));
    // An SPS as x264 writes it for 1280 x 720 high profile.
    const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb, 0x01, 0x10};
    uint8_t work[200];
    int32_t w = 0, h = 0, type = 0, profile = 0;
    // The size and type come from the fake's fixed answer, not from these bytes. What the header
    // proves is the way in: the parsed copy must match it byte for byte, including the embedded
    // zero.
    ProbeSps(work, &decoder, sps.data(), static_cast<uint32_t>(sps.size()), &w, &h, &type, &profile);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(g_script.parsed, std::string(sps.begin(), sps.end()));
    const uint32_t* values = nullptr;
    // values ends up pointing at the codec's own array, so there is nothing for the caller to
    // free.
    EXPECT_TRUE(decoder.ParseSequenceHeader(sps.data(), static_cast<int32_t>(sps.size()), &values));
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values[2], 7u);
}

}  // namespace
