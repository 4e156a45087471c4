// The media player over the fake media-AI module beside this program: its
// creation, the module's events turned into the owner's calls, pictures in
// I420 (byte-equal) and NV12 (equal to ffmpeg's conversion), turned pictures,
// audio requests and blocks, and the parameter calls.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/module/module.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/media/media_elements.h"
#include "orrery/orrery/source/media/media_player.h"
#include "orrery/orrery/source/media/player_texture_reader.h"
#include "tests/orrery/media/player_texture_support.h"
#include "tests/support/child_process.h"

namespace {

using namespace Orrery;

// The player is tested from both of its sides. The fixture loads the fake module, creates the
// player through the factory with an Owner as its callback, and then plays the module's part by
// firing callbacks. The player turns them into Owner calls or into frames for a connected Sink,
// and the tests compare what arrived there. Other hooks of the fake script its result codes, count
// its live players and read back stored parameters. Reference pictures come from running the
// ffmpeg program, which therefore has to be installed.
std::string FfmpegPicture(const std::string& size, const std::string& pix_fmt) {
    const auto r = test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                              "testsrc2=size=" + size + ":rate=1", "-frames:v", "1", "-pix_fmt",
                                              pix_fmt, "-f", "rawvideo", "-"});
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// One recorded owner call: op is 0 to 7 for the OnEvent methods and 8 for OnData, which has no
// value and records 0.
struct Call {
    int op;
    int64_t value;
    uint32_t size;
};

class Owner : public IMediaPlayerCallback {
public:
    int32_t OnEvent0(int64_t v, const void* d, uint32_t s) override { return Note(0, v, d, s); }
    int32_t OnEvent1(int64_t v, const void* d, uint32_t s) override { return Note(1, v, d, s); }
    int32_t OnEvent2(int64_t v, const void* d, uint32_t s) override { return Note(2, v, d, s); }
    int32_t OnEvent3(int64_t v, const void* d, uint32_t s) override { return Note(3, v, d, s); }
    int32_t OnEvent4(int64_t v, const void* d, uint32_t s) override { return Note(4, v, d, s); }
    int32_t OnEvent5(int64_t v, const void* d, uint32_t s) override { return Note(5, v, d, s); }
    int32_t OnEvent6(int64_t v, const void* d, uint32_t s) override { return Note(6, v, d, s); }
    int32_t OnEvent7(int64_t v, const void* d, uint32_t s) override { return Note(7, v, d, s); }
    int32_t OnData(const void* d, uint32_t s) override { return Note(8, 0, d, s); }
    std::vector<Call> calls;
    // Holds the bytes of the latest call alone, so a test must look at it before firing again.
    std::vector<uint8_t> last_data;

private:
    int32_t Note(int op, int64_t v, const void* d, uint32_t s) {
        calls.push_back({op, v, s});
        const auto* b = static_cast<const uint8_t*>(d);
        // The bytes are copied because the caller's buffer need not outlive the call. Null data
        // gives an empty copy, yet the recorded size stays as passed: null with size 4 is noted as
        // 4.
        last_data.assign(b, b + (d != nullptr ? s : 0));
        return 0;
    }
};

// Keeps what arrives on a video or audio input; with `accel_kind` set it
// answers QueryAccel with that kind and `accel_param`.
class Sink : public CKplUnknown, public IVideoInput, public IAudioInput, public IVideoAccelInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // Several bases lead to IKplUnknown, so the identity query takes one fixed path through
        // IVideoInput and gives the same pointer each time.
        if (iid == IID_IKplUnknown || iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
        if (iid == IID_IAudioInput) return Answer(static_cast<IAudioInput*>(this), out);
        // With accel_kind at -1 the interface itself is refused, which is how a test plays a
        // consumer that cannot tell.
        if (iid == IID_IVideoAccelInput && accel_kind >= 0) return Answer(static_cast<IVideoAccelInput*>(this), out);
        *out = nullptr;
        return err::no_interface;
    }
    // The interfaces declare their own AddRef and Release; these overrides lead them all to the
    // single count in CKplUnknown.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // One body serves both the video and the audio input, so pictures and audio blocks land in the
    // same list in order of arrival.
    ErrorCode Receive(IContainer* frame) override {
        frames.emplace_back(frame);
        return err::ok;
    }
    ErrorCode QueryAccel(int32_t* kind, uint64_t* param) override {
        *kind = accel_kind;
        *param = accel_param;
        return err::ok;
    }
    std::vector<com_ptr<IContainer>> frames;
    int32_t accel_kind = -1;
    uint64_t accel_param = 0;
};

class MediaPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = compat::program_folder() + "/libziredevo.so";
        // A library is loaded once per process, so these hooks act on the same module state that
        // the player under test uses.
        fake_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(fake_, nullptr);
        set_results_ = reinterpret_cast<void (*)(int32_t, int32_t)>(dlsym(fake_, "fake_player_set_results"));
        count_ = reinterpret_cast<int (*)()>(dlsym(fake_, "fake_player_count"));
        fire_ = reinterpret_cast<int32_t (*)(int32_t, void*)>(dlsym(fake_, "fake_player_fire"));
        param_ = reinterpret_cast<int32_t (*)(uint32_t, void*, uint32_t)>(dlsym(fake_, "fake_player_param"));
        // Clears the scripted results, which could otherwise linger from an earlier test while the
        // library stays loaded.
        set_results_(0, 0);
        RegisterMediaElements();
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    }
    // The order matters: the player goes first, then the content, and only then must the module's
    // count be 0. The library is closed last because count_ points into it.
    void TearDown() override {
        player_.reset();
        CContent::Instance(0)->Uninit();
        EXPECT_EQ(count_(), 0);
        dlclose(fake_);
    }

    ErrorCode Create(IMediaPlayerCallback* owner) {
        CreateArgs args;
        // The factory passes the owner to the element through the first pointer slot; null there
        // makes creation fail.
        args.pointers[0] = owner;
        return CContent::Instance(0)->CreateElement(FactorySlot::MediaPlayerLum, args, IID_IMediaPlayer,
                                                    player_.put_void());
    }
    com_ptr<Sink> ConnectVideo() {
        com_ptr<Sink> sink(new Sink());
        EXPECT_EQ(player_->Connect(static_cast<IVideoInput*>(sink.get())), err::ok);
        return sink;
    }

    // The function pointers below lead into this library and are valid until TearDown closes it.
    void* fake_ = nullptr;
    void (*set_results_)(int32_t, int32_t) = nullptr;
    int (*count_)() = nullptr;
    int32_t (*fire_)(int32_t, void*) = nullptr;
    int32_t (*param_)(uint32_t, void*, uint32_t) = nullptr;
    Owner owner_;
    com_ptr<IMediaPlayer> player_;
};

TEST_F(MediaPlayerTest, CreationNeedsACallbackAndAPlayer) {
    EXPECT_EQ(Create(nullptr), err::failed);
    // The second scripted result makes creation fail; the first, used further down, is the code
    // that opening a file gets.
    set_results_(0, 1);
    EXPECT_EQ(Create(&owner_), err::failed);
    EXPECT_EQ(count_(), 0) << "the half-made player is destroyed";
    set_results_(0, 0);
    ASSERT_EQ(Create(&owner_), err::ok);
    EXPECT_EQ(count_(), 1);
    com_ptr<IKplUnknown> part;
    for (const IID* iid : {&IID_IKplUnknown, &IID_IVideoOutput, &IID_IAudioOutput}) {
        EXPECT_EQ(player_->QueryInterface(*iid, part.put_void()), err::ok);
    }
    // This pointer still holds a reference to the element, so without the reset the player would
    // survive the next line and the count would stay 1.
    part.reset();
    player_.reset();
    EXPECT_EQ(count_(), 0) << "the player goes with the element";
}

// The module's event types become the owner's operations.
TEST_F(MediaPlayerTest, EventsReachTheOwnerByTheTable) {
    ASSERT_EQ(Create(&owner_), err::ok);
    const int32_t value = 77;
    const int64_t record = 0x1122334455667788;
    struct Case {
        int32_t type;
        int op;  // -1: ignored
        int64_t first;
        uint32_t size;
    };
    // Type 3 carries a 64-bit number, and types 1, 5 and 7 a 32-bit one. Types 6, 10 and 11 are
    // fired with the same 77 but reach the owner with 0, 0 and 1 and size 0, so their data is not
    // passed on.
    const Case cases[] = {{1, 3, 77, 4}, {3, 1, 0x1122334455667788, 8}, {5, 4, 77, 4}, {6, 2, 0, 0}, {7, 5, 77, 4},
                          {10, 6, 0, 0}, {11, 7, 1, 0},   {4, -1, 0, 0},  {99, -1, 0, 0}};
    for (const Case& c : cases) {
        owner_.calls.clear();
        LumEvent e;
        e.type = c.type;
        e.data = c.type == 3 ? reinterpret_cast<const uint8_t*>(&record) : reinterpret_cast<const uint8_t*>(&value);
        e.size = c.type == 3 ? 8 : 4;
        // The callback answers 0 for ignored types too, so an unknown event is no error to the
        // module.
        EXPECT_EQ(fire_(lumcb::events, &e), 0);
        if (c.op < 0) {
            EXPECT_TRUE(owner_.calls.empty()) << c.type;
            continue;
        }
        // Stops the test here when nothing arrived, since the next lines read the first entry.
        ASSERT_EQ(owner_.calls.size(), 1u) << c.type;
        EXPECT_EQ(owner_.calls[0].op, c.op) << c.type;
        EXPECT_EQ(owner_.calls[0].value, c.first) << c.type;
        EXPECT_EQ(owner_.calls[0].size, c.size) << c.type;
    }
    // Media information: orientation codes 2, 3, 4 give 90, 180, 270 degrees.
    for (const auto& [orientation, degrees] : std::vector<std::pair<int32_t, int32_t>>{{2, 90}, {3, 180}, {4, 270},
                                                                                      {1, 0}}) {
        owner_.calls.clear();
        LumMediaInfo info;
        info.value = 5000;
        info.orientation = orientation;
        LumEvent e{2, sizeof(info), reinterpret_cast<const uint8_t*>(&info)};
        fire_(lumcb::events, &e);
        ASSERT_EQ(owner_.calls.size(), 1u);
        EXPECT_EQ(owner_.calls[0].op, 0);
        EXPECT_EQ(owner_.calls[0].value, 5000);
        ASSERT_EQ(owner_.last_data.size(), 16u);
        int32_t rotation = -1;
        // The owner gets a 16-byte block with the rotation as a 32-bit number at offset 8; memcpy
        // reads it without alignment demands on the byte vector.
        std::memcpy(&rotation, owner_.last_data.data() + 8, 4);
        EXPECT_EQ(rotation, degrees);
    }
}

TEST_F(MediaPlayerTest, OperationsAndTheirModuleCalls) {
    ASSERT_EQ(Create(&owner_), err::ok);
    struct OpenCase {
        int32_t code;
        ErrorCode result;
        int32_t error;
    };
    for (const OpenCase c : {OpenCase{30, err::failed, 2}, OpenCase{7, err::failed, 4}, OpenCase{3, err::failed, 1},
                             OpenCase{31, err::failed, 3}, OpenCase{0x10000, err::ok, -1}}) {
        set_results_(c.code, 0);
        // Starts at -1 to show whether Open wrote it: the success row, code 0x10000, expects it
        // still at -1. That row also shows that a non-zero module code can count as success.
        int32_t error = -1;
        EXPECT_EQ(player_->Open("file", &error, false), c.result) << c.code;
        EXPECT_EQ(error, c.error) << c.code;
    }
    EXPECT_EQ(player_->SetParam70005(""), err::failed);
    EXPECT_EQ(player_->SetParam70005(nullptr), err::failed);
    ASSERT_EQ(player_->SetParam70005("abc"), err::ok);
    char text[8] = {};
    // The hook answers the stored length in bytes: three letters and the terminating zero make 4.
    EXPECT_EQ(param_(0x70005, text, sizeof(text)), 4);
    EXPECT_STREQ(text, "abc");
    ASSERT_EQ(player_->SetParam70004(true), err::ok);
    int32_t pair[2] = {};
    // The flag is stored as two 32-bit numbers, 8 bytes in all; true becomes the pair 2 and 1, and
    // the getter turns it back into true.
    EXPECT_EQ(param_(0x70004, pair, sizeof(pair)), 8);
    EXPECT_EQ(pair[0], 2);
    EXPECT_EQ(pair[1], 1);
    bool on = false;
    EXPECT_EQ(player_->GetParam70004(&on), err::ok);
    EXPECT_TRUE(on);
    ASSERT_EQ(player_->SetOutputMode(3), err::ok);
    int32_t mode = 0;
    EXPECT_EQ(param_(0x70007, &mode, sizeof(mode)), 4);
    // The mode is translated on its way: 3 at the player arrives as 2 in the module.
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(player_->Invoke6(nullptr, 9), err::ok) << "the fixed second argument is 1";
    // A start value other than 0 makes the write visible.
    int32_t reserved = 5;
    EXPECT_EQ(player_->Reserved(&reserved), err::ok);
    EXPECT_EQ(reserved, 0);
}

// Audio requests: 16000 Hz, 10 ms and a 6-channel medium ask for 2 channels
// and 160 samples; a 24-bit format fails but keeps what it stored first.
TEST_F(MediaPlayerTest, AudioRequestsAndBlocks) {
    ASSERT_EQ(Create(&owner_), err::ok);
    ASSERT_EQ(player_->SetOutputMode(0), err::ok);    // format negotiation
    ASSERT_EQ(player_->SetAudioDisabled(false), err::ok);  // audio blocks
    LumFormatRequest request;
    request.media = 2;
    request.channels = 6;
    request.rate = 48000;
    ASSERT_EQ(fire_(lumcb::format, &request), 0);
    EXPECT_EQ(request.out_channels, 2);
    // The medium's own 48000 Hz does not carry over; the player asks for its own rate and leaves
    // resampling to the module.
    EXPECT_EQ(request.out_rate, 16000);
    EXPECT_EQ(request.samples_per_block, 160);
    EXPECT_EQ(request.sample_format, 2);
    EXPECT_EQ(player_->SetAudioFormat(44100, 6, 20, 24, 1), err::failed);
    // A fresh request makes sure that the answers checked below come from this call and not from
    // the one before.
    request = LumFormatRequest{};
    request.media = 2;
    request.channels = 1;
    ASSERT_EQ(fire_(lumcb::format, &request), 0);
    EXPECT_EQ(request.out_rate, 44100);
    EXPECT_EQ(request.out_channels, 2);
    // 44100 Hz for 20 ms is 44100 x 20 / 1000 = 882 samples, so rate and block length were stored
    // although the call failed.
    EXPECT_EQ(request.samples_per_block, 882);
    EXPECT_EQ(request.sample_format, 2) << "the sample format keeps its value";
    // Video formats: 2, 16, 17, 18 need no conversion; others become I420.
    for (int32_t native : {2, 16, 17, 18, 5}) {
        LumFormatRequest v;
        v.media = 1;
        v.native_format = native;
        v.width = 640;
        v.height = 360;
        const int32_t r = fire_(lumcb::format, &v);
        EXPECT_EQ(r, native == 5 ? 0 : kLumNoConversion) << native;
        // The target format is checked just for the converted case; for the others the return code
        // alone tells the module to keep its format.
        if (native == 5) {
            EXPECT_EQ(v.format, 1);
        }
    }

    com_ptr<Sink> sink(new Sink());
    com_ptr<IAudioOutput> audio;
    ASSERT_EQ(player_->QueryInterface(IID_IAudioOutput, audio.put_void()), err::ok);
    ASSERT_EQ(audio->Connect(sink.get()), err::ok);
    // 2 channels x 441 samples x 2 bytes are 1764 bytes, which is 10 ms of sound at 44100 Hz.
    std::vector<uint8_t> samples(2 * 441 * 2, 0x5A);
    LumAudioBlock block;
    block.sample_format = 2;
    block.channels = 2;
    block.samples = 441;
    block.rate = 44100;
    block.data = samples.data();
    block.presentation_time = 90000;
    block.time_scale = 90000;
    EXPECT_EQ(fire_(lumcb::audio, &block), 0);
    block.sample_format = 3;
    EXPECT_EQ(fire_(lumcb::audio, &block), kLumRefused);
    // The block in sample format 3 was refused before delivery, so the sink holds the first one
    // alone.
    ASSERT_EQ(sink->frames.size(), 1u);
    IContainer* f = sink->frames[0].get();
    EXPECT_EQ(GetAttributeBufferLength(f, key::audio_buffer), samples.size());
    int32_t channels = 0, rate = 0;
    uint64_t time = 0;
    f->GetInt32(key::audio_channels, &channels);
    f->GetInt32(key::audio_rate, &rate);
    f->GetUInt64(key::audio_media_time, &time);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 44100);
    // The time is given in milliseconds: 90000 ticks at 90000 per second are 1000.
    EXPECT_EQ(time, 1000u);
    audio->Disconnect();
}

// Pictures: I420 arrives byte-equal, NV12 as ffmpeg converts it; a turned
// 1918 x 1080 picture fills a 1920 x 1088 buffer with the module's rect kept;
// a 1-pixel rect becomes 2; other kinds and odd sizes are refused.
TEST_F(MediaPlayerTest, PicturesBecomeI420Frames) {
    ASSERT_EQ(Create(&owner_), err::ok);
    com_ptr<Sink> sink = ConnectVideo();
    // The stride is 64 bytes wider than a row, so a copy that mistook width for stride would shift
    // the rows and fail the byte compare.
    const int32_t w = 320, h = 240, stride = 384;
    const std::string i420 = FfmpegPicture("320x240", "yuv420p");
    const std::string nv12 = FfmpegPicture("320x240", "nv12");
    // I420 with padded strides.
    std::vector<uint8_t> planes(static_cast<size_t>(stride) * h * 2, 0);
    uint8_t* y = planes.data();
    // The U plane starts at 384 x 240 = 92160, and V follows after 192 x 120 = 23040 more bytes.
    uint8_t* u = y + stride * h;
    uint8_t* v = u + stride / 2 * h / 2;
    for (int r = 0; r < h; ++r) std::memcpy(y + r * stride, &i420[static_cast<size_t>(r * w)], w);
    for (int r = 0; r < h / 2; ++r) {
        // The source is packed without padding: U begins at 320 x 240 = 76800 and V at 5/4 of
        // that, 96000, with rows of 160 bytes.
        std::memcpy(u + r * stride / 2, &i420[static_cast<size_t>(w * h + r * w / 2)], w / 2);
        std::memcpy(v + r * stride / 2, &i420[static_cast<size_t>(w * h * 5 / 4 + r * w / 2)], w / 2);
    }
    LumVideoPicture p;
    p.kind = 1;
    p.plane[0] = y;
    p.plane[1] = u;
    p.plane[2] = v;
    p.stride[0] = stride;
    p.stride[1] = p.stride[2] = stride / 2;
    p.width = w;
    p.height = h;
    p.visible = {0, 0, w, h};
    p.range_code = 2;
    EXPECT_EQ(fire_(lumcb::video, &p), 0);
    // NV12 with the same padded stride.
    std::vector<uint8_t> semi(static_cast<size_t>(stride) * h * 3 / 2, 0);
    // NV12 has 240 luma rows and 120 rows of interleaved U and V, all 320 bytes wide, so one loop
    // over 360 rows copies both planes.
    for (int r = 0; r < h * 3 / 2; ++r) std::memcpy(&semi[static_cast<size_t>(r * stride)], &nv12[static_cast<size_t>(r * w)], w);
    LumVideoPicture q = p;
    q.kind = 2;
    q.plane[0] = semi.data();
    q.plane[1] = semi.data() + stride * h;
    q.plane[2] = nullptr;
    q.stride[0] = q.stride[1] = stride;
    // Differs from the I420 picture on purpose: range code 2 must give 1 in the frame attribute
    // checked below, and code 1 must give 0.
    q.range_code = 1;
    EXPECT_EQ(fire_(lumcb::video, &q), 0);
    ASSERT_EQ(sink->frames.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        IContainer* f = sink->frames[i].get();
        EXPECT_TRUE(GetFrameSize(f).Equals(OrrerySize{w, h}));
        EXPECT_TRUE(GetFrameRect(f).Equals(OrreryRect{0, 0, w, h}));
        EXPECT_EQ(GetFrameFormatValue(f), kFormatI420);
        EXPECT_EQ(GetFrameInt_27A82BF8(f), i == 0 ? 1 : 0);
        // The frame is packed again: 320 x 240 x 3 / 2 = 115200 bytes without the padding of the
        // source. The same I420 bytes serve as the expected result for both inputs.
        ASSERT_EQ(GetFrameDataLength(f), i420.size());
        EXPECT_EQ(std::memcmp(GetFrameData(f), i420.data(), i420.size()), 0) << (i == 0 ? "I420" : "NV12");
    }

    // Turned by 90 degrees: a 1918 x 1080 picture (tight strides).
    LumMediaInfo info;
    info.orientation = 2;
    LumEvent e{2, sizeof(info), reinterpret_cast<const uint8_t*>(&info)};
    // The player remembers the orientation, so it applies to the pictures fired from here on, not
    // to the two already delivered.
    fire_(lumcb::events, &e);
    const int32_t tw = 1918, th = 1080;
    std::vector<uint8_t> big(static_cast<size_t>(tw) * th * 3 / 2);
    // A step of 7 makes neighbouring bytes differ, so a row copied from a wrong offset shows up in
    // the compare.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    LumVideoPicture t;
    t.kind = 1;
    t.plane[0] = big.data();
    t.plane[1] = big.data() + tw * th;
    t.plane[2] = t.plane[1] + tw * th / 4;
    t.stride[0] = tw;
    t.stride[1] = t.stride[2] = tw / 2;
    t.width = tw;
    t.height = th;
    t.visible = {0, 0, tw, th};
    t.range_code = 1;
    EXPECT_EQ(fire_(lumcb::video, &t), 0);
    t.visible = {4, 4, 1, 1};
    EXPECT_EQ(fire_(lumcb::video, &t), 0);
    ASSERT_EQ(sink->frames.size(), 4u);
    IContainer* turned = sink->frames[2].get();
    // 1920 and 1088 are the next multiples of 16 above 1918 and 1080; the frame's rect still tells
    // the true picture area.
    EXPECT_TRUE(GetFrameSize(turned).Equals(OrrerySize{1920, 1088}));
    EXPECT_EQ(GetFrameDataLength(turned), 1920u * 1088 * 3 / 2);
    EXPECT_TRUE(GetFrameRect(turned).Equals(OrreryRect{0, 0, tw, th}));
    int32_t rotation = 0;
    turned->GetInt32(key::video_rotation, &rotation);
    // The turn is an attribute for the consumer. The row checks below find source row 500 at
    // output row 500, so the pixels themselves are not rotated.
    EXPECT_EQ(rotation, 90);
    const uint8_t* out = GetFrameData(turned);
    EXPECT_EQ(std::memcmp(out + 1920 * 500, big.data() + tw * 500, tw), 0) << "a luma row";
    // The U plane begins after the padded luma, at 1920 x 1088, and its rows are 960 bytes apart
    // against 959 in the source.
    EXPECT_EQ(std::memcmp(out + 1920 * 1088 + 960 * 300, big.data() + tw * th + tw / 2 * 300, tw / 2), 0)
        << "a U row";
    EXPECT_TRUE(GetFrameRect(sink->frames[3].get()).Equals(OrreryRect{4, 4, 2, 2}));

    // Refused: an unknown kind, an odd width, unequal chroma strides.
    LumVideoPicture bad = p;
    bad.kind = 5;
    EXPECT_EQ(fire_(lumcb::video, &bad), kLumRefused);
    bad = p;
    bad.width = 319;
    // The visible rect shrinks along with the width, so the odd size is what gets refused and not
    // a rect reaching outside the picture.
    bad.visible.width = 319;
    EXPECT_EQ(fire_(lumcb::video, &bad), kLumRefused);
    bad = p;
    bad.stride[2] = stride;
    EXPECT_EQ(fire_(lumcb::video, &bad), kLumRefused);
    EXPECT_EQ(sink->frames.size(), 4u);
    player_->Disconnect();
}

// Shared textures: a consumer drawing on the module's adapter gets hardware
// frames holding the picture; a consumer on another adapter, one that cannot
// tell and one that takes no hardware frames get the NV12 planes read back
// byte-equal to ffmpeg's picture; what cannot be read is dropped.
TEST_F(MediaPlayerTest, SharedTexturePicturesBecomeHardwareOrMemoryFrames) {
    namespace gpu = compat::gpu;
    ASSERT_EQ(Create(&owner_), err::ok);
    com_ptr<Sink> sink = ConnectVideo();
    const gpu::LUID adapter = player_test::DefaultAdapter();
    // The texture is made on the adapter that the picture names below, and it has to stay alive
    // while its shared handle is in use.
    player_test::TextureMaker maker(adapter);
    ASSERT_TRUE(maker.ok());
    const int32_t w = 320, h = 240;
    const std::vector<uint8_t> nv12 = player_test::FfmpegNV12(w, h);
    auto texture = maker.Make(gpu::DXGI_FORMAT_NV12, w, h, &nv12);
    ASSERT_TRUE(texture);
    LumVideoPicture t;
    t.kind = 17;
    t.shared_handle = player_test::TextureMaker::SharedHandle(texture.get());
    t.index = 0;
    // The module's word: the LUID as it lies in memory.
    t.adapter_luid = (static_cast<uint64_t>(static_cast<uint32_t>(adapter.HighPart)) << 32) | adapter.LowPart;
    t.width = w;
    t.height = h;
    t.range_code = 2;

    // A row scripts the sink's answer: param is an adapter word for kind 3 and 0 otherwise. Kind 1
    // still gets a memory frame, so a hardware frame needs a consumer that names the module's
    // adapter.
    struct Case {
        const char* consumer;
        int32_t kind;
        uint64_t param;
        bool hardware;
    } cases[] = {
        {"draws on the module's adapter", 3, AccelWordOfAdapter(adapter), true},
        {"draws on another adapter", 3, AccelWordOfAdapter(player_test::kSecondAdapter), false},
        {"takes any hardware frame", 1, 0, false},
        {"takes none", 0, 0, false},
        {"cannot tell", -1, 0, false},
    };
    for (const Case& c : cases) {
        // The answer changes between pictures without a new Connect, so the player must ask again
        // after connecting instead of keeping the first answer.
        sink->accel_kind = c.kind;
        sink->accel_param = c.param;
        sink->frames.clear();
        EXPECT_EQ(fire_(lumcb::video, &t), 0) << c.consumer;
        ASSERT_EQ(sink->frames.size(), 1u) << c.consumer;
        IContainer* f = sink->frames[0].get();
        // Both paths keep NV12, unlike the NV12 pictures from memory in the test above, which
        // become I420.
        EXPECT_EQ(GetFrameFormatValue(f), kFormatNV12) << c.consumer;
        EXPECT_EQ(GetFrameInt_27A82BF8(f), 1) << c.consumer;
        EXPECT_TRUE(GetFrameSize(f).Equals(OrrerySize{w, h})) << c.consumer;
        void* handle = GetFrameAccelHandle(f);
        if (c.hardware) {
            ASSERT_NE(handle, nullptr) << c.consumer;
            // A hardware frame has no bytes in memory, so its picture is checked by reading the
            // texture back through the handle.
            EXPECT_EQ(GetFrameData(f), nullptr) << c.consumer;
            EXPECT_EQ(maker.ReadNV12(handle, w, h), nv12) << c.consumer;
        } else {
            EXPECT_EQ(handle, nullptr) << c.consumer;
            ASSERT_EQ(GetFrameDataLength(f), nv12.size()) << c.consumer;
            EXPECT_EQ(std::memcmp(GetFrameData(f), nv12.data(), nv12.size()), 0) << c.consumer;
        }
    }

    // Dropped: an unknown adapter, a handle that opens nothing, odd sizes.
    sink->frames.clear();
    // Such a consumer gets a memory frame, so the cases below go through reading the texture back.
    sink->accel_kind = -1;
    LumVideoPicture bad = t;
    bad.adapter_luid = 0x4242;
    // The answer is 0 although nothing is delivered; pictures from memory with a bad layout get
    // kLumRefused instead.
    EXPECT_EQ(fire_(lumcb::video, &bad), 0);
    bad = t;
    bad.shared_handle = nullptr;
    EXPECT_EQ(fire_(lumcb::video, &bad), 0);
    bad = t;
    bad.width = w - 1;
    EXPECT_EQ(fire_(lumcb::video, &bad), 0);
    // One check covers all three pictures, since the list was emptied before the first of them.
    EXPECT_TRUE(sink->frames.empty());
    player_->Disconnect();
}

}  // namespace
