// The hardware encoder core over the fake encoder transform (libx264 behind
// the Media Foundation stand-in): the test frames of Open per vendor, slice
// rows, the bit rate folded onto 30 frames per second with its 10 % rule,
// frames withheld until a requested IDR, the 200 ms average, an exception on
// the session's thread, a stream change, a transform that raises no events;
// and a front-door layer coded in hardware, re-packed and decoded by ffmpeg,
// falling back to software with an IDR after a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "codec/avc/enc_wrapper/hw_encoder_core.h"
#include "compat/clock/clock.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/codec/enc_wrapper/fake_mft_support.h"

namespace {

using namespace ns_codec;
using ns_util::rvcResult;

struct Sink : ns_util::rvcIEventCallBack {
    int32_t OnEvent(int32_t type, void* data) override {
        if (type == ns_util::rvcEventTypeText) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
        }
        return 0;
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& l : lines)
            if (l == text) return true;
        return false;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// The fake platform: Windows 10, Media Foundation loads and starts, the
// transforms are the script's.
class FakeMfPlatform : public rvcIHwEncodePlatform {
public:
    explicit FakeMfPlatform(ns_util::rvcIEventCallBack* events) : events_(events) {}
    bool WorkstationVersion(int32_t* major, int32_t* minor) override {
        *major = 10;
        *minor = 0;
        return true;
    }
    rvcResult LoadMediaFoundation() override { return 0; }
    bool StartupMediaFoundation() override { return true; }
    void ShutdownMediaFoundation() override {}
    void UnloadMediaFoundation() override {}
    bool EnumerateH264Encoders(std::vector<std::optional<std::string>>* names) override {
        names->clear();
        for (const auto& n : names_) names->push_back(n);
        return true;
    }
    std::vector<rvcVideoControllerInfo> VideoControllers() override { return {}; }
    std::unique_ptr<rvcIHwEncCore> CreateCore(int32_t vendor) override {
        rvcHwEncCoreParams params;
        params.events = events_;
        params.mf = fake_mft::Functions();
        return rvcHwEncCreateCore(vendor, params);
    }
    std::vector<std::string> names_;
    ns_util::rvcIEventCallBack* events_;
};

fake_mft::Script Named(const char* name) {
    fake_mft::Script s;
    s.names = {name};
    return s;
}

rvcEncLayerState Layer(int32_t w, int32_t h, float rate, int32_t bitrate, int32_t rate_mode = 1) {
    rvcEncLayerState st;
    st.width = st.visible_width = w;
    st.height = st.visible_height = h;
    st.frame_rate = rate;
    st.profile_idc = 66;
    st.temporal_count = 1;
    st.slice_count = 1;
    st.tools.rate_mode = rate_mode;
    st.tools.rate_bitrate = bitrate;
    st.tools.rate_fixqp = 30;
    st.tools.entropy = 1;
    return st;
}

// A core opened on the fake, with pre-processing and one gray picture.
struct CoreRig {
    explicit CoreRig(int32_t vendor, const char* name, int32_t w = 1280, int32_t h = 720) : width(w), height(h) {
        fake_mft::SetScript(Named(name));
        fake_mft::ResetRecord();
        rvcHwEncCoreParams params;
        params.events = &sink;
        params.mf = fake_mft::Functions();
        core = rvcHwEncCreateCore(vendor, params);
        rvcResult r = 0;
        pre.reset(rvcCEncPreprocess::Create(nullptr, &r));
        picture.assign(size_t(w) * h * 3 / 2, 128);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) picture[size_t(y) * w + x] = static_cast<uint8_t>((x + y) & 0xFF);
        desc.format = ns_util::VIDEOFMT_I420;
        desc.width = desc.cropWidth = w;
        desc.height = desc.cropHeight = h;
        desc.plane[0] = picture.data();
        desc.plane[1] = desc.plane[0] + size_t(w) * h;
        desc.plane[2] = desc.plane[1] + size_t(w) * h / 4;
        desc.stride[0] = w;
        desc.stride[1] = desc.stride[2] = w / 2;
    }
    ~CoreRig() {
        if (core) core->Close();
    }
    // One frame: SetFrameConfig, EncodeFrameGuarded, ReleaseOutput.
    rvcResult Frame(const rvcEncLayerState& st, int32_t type, int32_t* produced = nullptr) {
        rvcResult r = core->SetFrameConfig(&st, 2, type);
        if (r != 0) return r;
        core->SetPreprocess(pre.get());
        unit = ns_util::rvcEncAccessUnit{};
        ns_util::rvcEncodeOutput out;
        out.units = &unit;
        out.count = 1;
        r = core->EncodeFrameGuarded(&desc, &out);
        if (produced != nullptr) *produced = out.produced && unit.filled > 0 ? 1 : 0;
        if (r == 0 && out.produced) bytes.assign(unit.data, unit.data + unit.filled);
        const rvcResult released = core->ReleaseOutput();
        return r != 0 ? r : released;
    }
    int32_t width, height;
    Sink sink;
    std::unique_ptr<rvcCHwEncoderCore> core;
    std::unique_ptr<rvcCEncPreprocess> pre;
    std::vector<uint8_t> picture;
    ns_util::rvcVppPicDesc desc;
    ns_util::rvcEncAccessUnit unit;
    std::vector<uint8_t> bytes;
};

TEST(HwEncoderCore, OpenRunsItsTestFramesPerVendor) {
    struct Row {
        int32_t vendor;
        const char* name;
        int32_t frames;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        std::vector<uint32_t> slice_rows;
    };
    // 1080 lines in 4 slices: 270 / 16 = 16 rest 14, so 17 rows; 720 in 2: 23.
    const Row rows[] = {
        {hwvendor::intel, "Intel(R) Quick Sync Video H.264 Encoder MFT", 2, {{1920, 1080}, {1280, 720}}, {17, 23}},
        {hwvendor::nvidia, "NVIDIA H.264 Encoder MFT", 2, {{1920, 1080}, {1280, 720}}, {17, 23}},
        {hwvendor::amd, "AMDh264Encoder", 1, {{1920, 1080}}, {17}},
    };
    for (const Row& r : rows) {
        CoreRig rig(r.vendor, r.name);
        ASSERT_TRUE(rig.core) << r.name;
        EXPECT_FALSE(rig.core->initialised());
        ASSERT_EQ(rig.core->Open(), 0) << r.name;
        EXPECT_TRUE(rig.core->initialised());
        EXPECT_TRUE(rig.core->available());
        const fake_mft::Record rec = fake_mft::GetRecord();
        EXPECT_EQ(rec.inputs, r.frames) << r.name;
        EXPECT_EQ(rec.outputs, r.frames) << r.name;
        EXPECT_EQ(rec.sizes, r.sizes) << r.name;
        EXPECT_EQ(rec.slice_rows, r.slice_rows) << r.name;
        EXPECT_EQ(rec.temporal_layers, 1u);
        // Listed as the probe lists them: hardware encoders, in their own order.
        EXPECT_EQ(rec.enum_flags, std::vector<uint32_t>{compat::gpu::MFT_ENUM_FLAG_HARDWARE}) << r.name;
        rig.core->Close();
        EXPECT_FALSE(rig.core->initialised());
        EXPECT_EQ(fake_mft::GetRecord().shutdowns, 1);
    }
    EXPECT_EQ(rvcHwEncSliceRows(1080, 4), 17);
    EXPECT_EQ(rvcHwEncSliceRows(720, 2), 23);
    EXPECT_EQ(rvcHwEncSliceRows(720, 0), 45);
    // A core whose vendor no transform names cannot open and is not used.
    CoreRig other(hwvendor::nvidia, "Intel(R) Quick Sync Video H.264 Encoder MFT");
    EXPECT_EQ(other.core->Open(), hwecode::no_vendor_transform);
    EXPECT_FALSE(other.core->available());
    // Without the platform's entry points it cannot be made at all.
    EXPECT_EQ(rvcHwEncCreateCore(hwvendor::intel, rvcHwEncCoreParams{})->Open(), hwecode::no_mf);
}

TEST(HwEncoderCore, BitRateIsFoldedOntoThirtyFramesPerSecondWithATenPercentRule) {
    {
        CoreRig rig(hwvendor::intel, "Intel H.264");
        ASSERT_EQ(rig.core->Open(), 0);
        const rvcEncLayerState st = Layer(1280, 720, 30.0f, 500000);
        ASSERT_EQ(rig.Frame(st, 0), 0);
        const fake_mft::Record rec = fake_mft::GetRecord();
        EXPECT_EQ(rec.rate_mode, compat::gpu::eAVEncCommonRateControlMode_CBR);
        EXPECT_EQ(rec.mean_bitrates, std::vector<uint32_t>{500000});
        EXPECT_EQ(rec.cabac_disabled, 1);
        EXPECT_TRUE(rig.sink.Has("[S]=1,1"));
    }
    CoreRig rig(hwvendor::intel, "Intel H.264");
    ASSERT_EQ(rig.core->Open(), 0);
    rvcEncLayerState st = Layer(1280, 720, 15.0f, 500000);
    ASSERT_EQ(rig.Frame(st, 0), 0);
    EXPECT_EQ(fake_mft::GetRecord().mean_bitrates, std::vector<uint32_t>{1000000});
    // 520 kbit/s at 15 fps is 1.04 Mbit/s told: within 10 %, nothing changes.
    st.tools.rate_bitrate = 520000;
    ASSERT_EQ(rig.Frame(st, 0), 0);
    EXPECT_EQ(fake_mft::GetRecord().mean_bitrates, std::vector<uint32_t>{1000000});
    // 600 kbit/s (1.2 Mbit/s told) is told.
    st.tools.rate_bitrate = 600000;
    ASSERT_EQ(rig.Frame(st, 0), 0);
    EXPECT_EQ(fake_mft::GetRecord().mean_bitrates, (std::vector<uint32_t>{1000000, 1200000}));
    EXPECT_EQ(rvcHwEncTransformBitrate(500000, 0.0f), 0);
    EXPECT_EQ(rvcHwEncTransformBitrate(0, 30.0f), 0);
    EXPECT_EQ(rvcHwEncTransformBitrate(1000, 7.0f), 4286);
    // Constant QP: quality mode with the layer's QP.
    CoreRig qp(hwvendor::amd, "AMDh264Encoder");
    ASSERT_EQ(qp.core->Open(), 0);
    ASSERT_EQ(qp.Frame(Layer(1280, 720, 30.0f, 0, 0), 0), 0);
    EXPECT_EQ(fake_mft::GetRecord().rate_mode, compat::gpu::eAVEncCommonRateControlMode_Quality);
    EXPECT_EQ(fake_mft::GetRecord().fixed_qp, 30u);
}

TEST(HwEncoderCore, KeyFrameRequestsAndWithheldFrames) {
    CoreRig rig(hwvendor::intel, "Intel H.264");
    ASSERT_EQ(rig.core->Open(), 0);
    const rvcEncLayerState st = Layer(1280, 720, 30.0f, 800000);
    int32_t produced = 0;
    // The first frame restarts the transform (the layer's profile differs): an IDR.
    ASSERT_EQ(rig.Frame(st, 0, &produced), 0);
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(rig.core->frame_type(), 2);
    ASSERT_EQ(rig.Frame(st, 0, &produced), 0);
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(rig.core->frame_type(), 0);
    // An honoured request: the next frame is an IDR.
    ASSERT_EQ(rig.Frame(st, 2, &produced), 0);
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(rig.core->frame_type(), 2);
    EXPECT_EQ(fake_mft::GetRecord().key_frames_forced, 1);
    // A transform that ignores the request: five frames withheld, the sixth fails.
    fake_mft::Script s = Named("Intel H.264");
    s.ignore_key_frames = true;
    fake_mft::SetScript(s);
    ASSERT_EQ(rig.Frame(st, 2, &produced), 0);
    EXPECT_EQ(produced, 0);
    for (int i = 1; i < 5; ++i) {
        ASSERT_EQ(rig.Frame(st, 0, &produced), 0) << i;
        EXPECT_EQ(produced, 0) << i;
        // Both lengths of a withheld frame are 0.
        EXPECT_EQ(rig.unit.filled, 0u);
        EXPECT_EQ(rig.unit.length, 0u);
    }
    EXPECT_EQ(rig.core->dropped_frames(), 5);
    EXPECT_EQ(rig.Frame(st, 0, &produced), hwecode::no_idr);
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(rig.core->awaiting_idr(), 0);
    // Then frames flow again.
    ASSERT_EQ(rig.Frame(st, 0, &produced), 0);
    EXPECT_EQ(produced, 1);
    // Clearing the state word (the session does after a failed picture or a
    // change of core) forgets a pending wait: the next frame is delivered.
    ASSERT_EQ(rig.Frame(st, 2, &produced), 0);
    EXPECT_EQ(produced, 0);
    EXPECT_EQ(rig.core->awaiting_idr(), 1);
    rig.core->SetStateWord(0);
    EXPECT_EQ(rig.core->frame_type(), 0);
    EXPECT_EQ(rig.core->awaiting_idr(), 0);
    EXPECT_EQ(rig.core->dropped_frames(), 0);
    ASSERT_EQ(rig.Frame(st, 0, &produced), 0);
    EXPECT_EQ(produced, 1);
    EXPECT_EQ(rig.core->GetTemporalId(), 0);
}

TEST(HwEncoderCore, AverageEncodeTimeAbove200MsFailsAfterThirtyFrames) {
    compat::manual_clock clock(1000);
    compat::scoped_clock_source use(clock);
    CoreRig rig(hwvendor::amd, "AMDh264Encoder", 320, 240);
    ASSERT_EQ(rig.core->Open(), 0);
    fake_mft::Script s = Named("AMDh264Encoder");
    s.slow_frame_ms = 250;
    s.clock = &clock;
    fake_mft::SetScript(s);
    const rvcEncLayerState st = Layer(320, 240, 30.0f, 300000);
    int failed_at = -1;
    for (int i = 0; i < 60 && failed_at < 0; ++i) {
        const rvcResult r = rig.Frame(st, 0);
        if (r != 0) {
            EXPECT_EQ(r, hwecode::too_slow);
            failed_at = i;
        }
    }
    // The running average (19 parts old, 1 part new, times 5 %) passes 200 ms after about 31 frames.
    EXPECT_GE(failed_at, 28);
    EXPECT_LE(failed_at, 40);
    // 150 ms frames never fail.
    CoreRig ok(hwvendor::amd, "AMDh264Encoder", 320, 240);
    ASSERT_EQ(ok.core->Open(), 0);
    s.slow_frame_ms = 150;
    fake_mft::SetScript(s);
    for (int i = 0; i < 45; ++i) ASSERT_EQ(ok.Frame(st, 0), 0) << i;
}

TEST(HwEncoderCore, ExceptionStreamChangeAndSilentTransform) {
    // An exception on the session's thread (the input buffer's Lock) is a crash line.
    {
        CoreRig rig(hwvendor::intel, "Intel H.264");
        ASSERT_EQ(rig.core->Open(), 0);
        fake_mft::Script s = Named("Intel H.264");
        s.throw_on_input_lock = true;
        fake_mft::SetScript(s);
        EXPECT_EQ(rig.Frame(Layer(1280, 720, 30.0f, 800000), 0), hwecode::crash);
        EXPECT_TRUE(rig.sink.Has("[hwE]=" + std::to_string(hwecode::crash) + ",crash"));
        EXPECT_LT(hwecode::crash, 0);
    }
    // A format change before the output: the output type is set again and the frame arrives.
    {
        CoreRig rig(hwvendor::amd, "AMDh264Encoder", 1920, 1080);
        ASSERT_EQ(rig.core->Open(), 0);
        fake_mft::Script s = Named("AMDh264Encoder");
        s.stream_changes = 1;
        fake_mft::SetScript(s);
        const int32_t sets = fake_mft::GetRecord().output_type_sets;
        int32_t produced = 0;
        ASSERT_EQ(rig.Frame(Layer(1920, 1080, 30.0f, 800000), 0, &produced), 0);
        EXPECT_EQ(produced, 1);
        EXPECT_GT(fake_mft::GetRecord().output_type_sets, sets);
    }
    // A transform that raises no events: the frame job gives up after 5 s on the process clock.
    {
        compat::manual_clock clock(1000);
        compat::scoped_clock_source use(clock);
        CoreRig rig(hwvendor::amd, "AMDh264Encoder", 320, 240);
        ASSERT_EQ(rig.core->Open(), 0);
        fake_mft::Script s = Named("AMDh264Encoder");
        s.raise_events = false;
        fake_mft::SetScript(s);
        const int32_t starts = fake_mft::GetRecord().starts;
        std::atomic<bool> done{false};
        // The clock moves only once the frame job has started the transform: its
        // settings step, which it times on the same clock (over 2 s is "settings
        // slow"), must not see time a slow machine spent before it got there.
        std::thread mover([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done.load() && fake_mft::GetRecord().starts == starts &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!done.load()) {
                clock.advance_ms(10);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const rvcResult r = rig.Frame(Layer(320, 240, 30.0f, 300000), 0);
        done.store(true);
        mover.join();
        EXPECT_EQ(r, hwecode::frame_timeout);
        EXPECT_TRUE(rig.sink.Has("[hwE]=" + std::to_string(hwecode::frame_timeout) + ",0"));
    }
}

// --- through the front door ----------------------------------------------------------

struct FrontRig {
    explicit FrontRig(int32_t w, int32_t h) : platform(&sink), manager(&platform) {
        fake_mft::SetScript(Named("Intel(R) Quick Sync Video H.264 Encoder MFT"));
        fake_mft::ResetRecord();
        platform.names_ = {"Intel(R) Quick Sync Video H.264 Encoder MFT"};
        enc.SetHwManagerForTest(&manager);
        ns_util::rvcEncoderInitParam params;
        params.event_callback = &sink;
        EXPECT_EQ(enc.Init(&params, 0, nullptr), 0);
        enc_front_test::PointToPoint(&settings, w, h);
        settings.layer(0).codec_mode = 2;
        EXPECT_EQ(enc.SetParam(1, &settings.get()), 0);
        EXPECT_EQ(enc.Control(0x70000007, nullptr, nullptr), 0);
        EXPECT_EQ(manager.state(), rvcCHwEncManager::ready);
        int32_t fixed = 1;
        EXPECT_EQ(enc.Control(ectl::encoder_switch, &fixed, nullptr), 0);
        frames = enc_front_test::TestFrames(w, h, 12, "yuv420p");
        width = w;
        height = h;
    }
    ~FrontRig() {
        enc.Uninit();
        manager.ReleaseCores();
    }
    // Encodes frame i; the unit's bytes go to the stream.
    rvcResult Encode(int32_t i, int32_t* idr) {
        const size_t bytes = size_t(width) * height * 3 / 2;
        std::vector<uint8_t> frame(frames.begin() + long((i % 12) * bytes), frames.begin() + long((i % 12 + 1) * bytes));
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), width, height, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput out;
        const rvcResult r = enc.Encode(&in.desc, &out);
        if (r != 0 || !out.produced || out.units[0].filled == 0) return r;
        stream.insert(stream.end(), out.units[0].data, out.units[0].data + out.units[0].filled);

        ++pictures;
        if (idr != nullptr) *idr = out.units[0].side->idr;
        hardware_word = out.units[0].side->hardware_word;
        return r;
    }
    bool hardware() { return enc.session() != nullptr && enc.session()->hardware_mode() == 1; }

    Sink sink;
    FakeMfPlatform platform;
    rvcCHwEncManager manager;
    rvcCEncoderWrapper enc{0};
    rvcEncSettingsStore settings;
    std::vector<uint8_t> frames;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> stream;
    int32_t pictures = 0;
    int32_t hardware_word = 0;
};

TEST(HwEncoderPath, AHardwareLayerIsCodedByTheTransformAndDecodes) {
    FrontRig rig(640, 352);
    std::vector<int32_t> idr;
    for (int i = 0; i < 6; ++i) {
        int32_t k = -1;
        ASSERT_EQ(rig.Encode(i, &k), 0) << i;
        idr.push_back(k);
        EXPECT_TRUE(rig.hardware()) << i;
        EXPECT_EQ(rig.hardware_word, 1);
    }
    // An IDR asked for in the middle.
    int32_t request[2] = {0, 0};
    ASSERT_EQ(rig.enc.SetParam(4, request), 0);
    for (int i = 6; i < 9; ++i) {
        int32_t k = -1;
        ASSERT_EQ(rig.Encode(i, &k), 0) << i;
        idr.push_back(k);
    }
    EXPECT_EQ(idr, (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 1, 0, 0}));
    const fake_mft::Record rec = fake_mft::GetRecord();
    // Open's two test frames on each of the two Intel cores, then the layer's nine.
    EXPECT_EQ(rec.outputs, 4 + 9);
    EXPECT_EQ(rec.rate_mode, compat::gpu::eAVEncCommonRateControlMode_Quality);
    EXPECT_EQ(rec.fixed_qp, 28u);
    EXPECT_EQ(rec.sizes.back(), (std::pair<uint32_t, uint32_t>{640, 352}));
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(rig.stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(decoded.size(), size_t(640) * 352 * 3 / 2 * 9);
    // x264's SEI is dropped (trace_headers sees none); SPS and PPS before each IDR, every unit
    // behind a 4-byte start code.
    for (int t : enc_front_test::NalTypesOf(enc_front_test::TraceHeaders(rig.stream))) EXPECT_NE(t, 6);
    std::vector<int> types;
    for (size_t b = 0; b + 4 < rig.stream.size(); ++b)
        if (rig.stream[b] == 0 && rig.stream[b + 1] == 0 && rig.stream[b + 2] == 1) {
            ASSERT_GE(b, 1u);
            EXPECT_EQ(rig.stream[b - 1], 0);
            types.push_back(rig.stream[b + 3] & 31);
        }
    const std::vector<int> want = {7, 8, 5, 1, 1, 1, 1, 1, 7, 8, 5, 1, 1};
    EXPECT_EQ(types, want);
    ASSERT_GE(rig.stream.size(), 4u);
    EXPECT_EQ(rig.stream[0], 0);
    EXPECT_EQ(rig.stream[1], 0);
    EXPECT_EQ(rig.stream[2], 0);
    EXPECT_EQ(rig.stream[3], 1);
}

TEST(HwEncoderPath, AFailedHardwarePictureReturnsTheLayerToSoftwareWithAnIdr) {
    FrontRig rig(640, 352);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(rig.Encode(i, nullptr), 0) << i;
    ASSERT_TRUE(rig.hardware());
    fake_mft::Script s = Named("Intel(R) Quick Sync Video H.264 Encoder MFT");
    s.fail_input_from = fake_mft::GetRecord().inputs;
    fake_mft::SetScript(s);
    // The failing core is given up; the configuration lends the other Intel core, which fails
    // alike; with no usable core left the layer goes to software.
    EXPECT_NE(rig.Encode(4, nullptr), 0);
    EXPECT_NE(rig.Encode(4, nullptr), 0);
    EXPECT_EQ(rig.pictures, 4);
    EXPECT_FALSE(rig.manager.hardware_enabled() && rig.hardware());
    bool logged = false;
    {
        std::lock_guard<std::mutex> hold(rig.sink.lock);
        for (const auto& l : rig.sink.lines) logged |= l.rfind("[hwE]=", 0) == 0 && l.find(",640,352") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    // The next pictures are coded in software, the first an IDR.
    std::vector<int32_t> idr;
    for (int i = 5; i < 9; ++i) {
        int32_t k = -1;
        ASSERT_EQ(rig.Encode(i, &k), 0) << i;
        idr.push_back(k);
        EXPECT_FALSE(rig.hardware()) << i;
        EXPECT_EQ(rig.hardware_word, 0);
    }
    EXPECT_EQ(idr, (std::vector<int32_t>{1, 0, 0, 0}));
    // The hardware pictures and the software ones form one stream ffmpeg decodes strictly.
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(rig.stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(decoded.size(), size_t(640) * 352 * 3 / 2 * 8);
}

// Settings that take the layer out of hardware mode give the cores back: the
// next picture is coded in software. The status triple of Control 0x70000006
// tells about the last hardware picture (manager ready, core usable, success).
TEST(HwEncoderPath, LeavingHardwareModeGivesTheCoresBack) {
    FrontRig rig(640, 352);
    int32_t triple[3] = {7, 7, 7};
    ASSERT_EQ(rig.enc.Control(0x70000006, triple, nullptr), 0);
    EXPECT_EQ(triple[0], 1);  // no hardware picture yet
    EXPECT_EQ(triple[1], 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.Encode(i, nullptr), 0) << i;
    ASSERT_TRUE(rig.hardware());
    ASSERT_EQ(rig.enc.Control(0x70000006, triple, nullptr), 0);
    EXPECT_EQ(triple[0], 0);
    EXPECT_EQ(triple[1], 0);
    EXPECT_EQ(triple[2], 0);
    rig.settings.layer(0).codec_mode = 0;
    ASSERT_EQ(rig.enc.SetParam(1, &rig.settings.get()), 0);
    for (int i = 3; i < 6; ++i) {
        ASSERT_EQ(rig.Encode(i, nullptr), 0) << i;
        EXPECT_FALSE(rig.hardware()) << i;
        EXPECT_EQ(rig.hardware_word, 0) << i;
    }
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(rig.stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(decoded.size(), size_t(640) * 352 * 3 / 2 * 6);
}

// A closed session (Uninit) keeps nothing of its last picture: neither the
// hardware core it was lent (the configuration may give it to another
// layer or back to the manager) nor the output buffers the caller's record
// pointed into.
TEST(HwEncoderPath, AClosedSessionForgetsItsLentCoreAndItsOutput) {
    FrontRig rig(640, 352);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.Encode(i, nullptr), 0) << i;
    ASSERT_TRUE(rig.hardware());
    ns_codec::rvcCEncodeSession* session = rig.enc.session();
    ASSERT_NE(session->layer_unit().data, nullptr);
    ASSERT_EQ(session->Uninit(), 0);
    EXPECT_EQ(session->hardware_mode(), 0);
    EXPECT_EQ(session->layer_unit().data, nullptr);
    EXPECT_EQ(session->layer_unit().filled, 0u);
    EXPECT_EQ(session->layer_unit().nal_count, 0u);
}

// The layer state's analysis words as a picture's settings reach the core.
struct AnalysisWords {
    int32_t p2p_pending, p2p_size_match, scroll_pending, scroll_size_match, scene_check, analysis_level;
    int32_t scene_switch;
    bool operator==(const AnalysisWords&) const = default;
};

// A hardware core that codes nothing: it hands out the access units of an
// x264 stream (its IDR when one is asked for, else the next P picture) and
// records the layer's analysis words at each SetFrameConfig.
class ScriptedCore : public rvcCHwEncoderCore {
public:
    ScriptedCore(const std::vector<std::vector<uint8_t>>* units, std::vector<AnalysisWords>* seen)
        : rvcCHwEncoderCore(1), units_(units), seen_(seen) {
        initialised_ = 1;
    }
    rvcResult Open() override {
        transformOpen_.store(1);
        return 0;
    }
    rvcResult Close() override {
        transformOpen_.store(0);
        return 0;
    }
    rvcResult SetFrameConfig(const rvcEncLayerState* layer, int32_t mode, int32_t type) override {
        if (throw_in_config) throw std::runtime_error("transform gone");
        rvcCHwEncoderCore::SetFrameConfig(layer, mode, type);
        seen_->push_back(AnalysisWords{layer->p2p_pending, layer->p2p_size_match, layer->scroll_pending,
                                       layer->scroll_size_match, layer->tools.scene_check,
                                       layer->tools.analysis_level, layer->tools.scene_change_detect});
        return 0;
    }
    rvcResult EncodeFrame(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) override {
        if (input_sums != nullptr && input != nullptr) {
            uint64_t sum = 0;
            for (int32_t y = 0; y < input->height; ++y)
                for (int32_t x = 0; x < input->width; ++x) sum += input->plane[0][size_t(y) * input->stride[0] + x];
            input_sums->push_back(sum);
        }
        if (frame_type_ == 2 || next_ >= units_->size()) next_ = 0;
        bytes_ = (*units_)[next_];
        frame_type_ = next_ == 0 ? 2 : 0;
        ++next_;
        output->units[0].data = bytes_.data();
        output->units[0].length = output->units[0].filled = uint32_t(bytes_.size());
        return 0;
    }

    // Set by tests: the next SetFrameConfig throws; the luma sum of every picture handed in.
    bool throw_in_config = false;
    std::vector<uint64_t>* input_sums = nullptr;

private:
    const std::vector<std::vector<uint8_t>>* units_;
    std::vector<AnalysisWords>* seen_;
    size_t next_ = 0;
    std::vector<uint8_t> bytes_;
};

class ScriptedPlatform : public FakeMfPlatform {
public:
    ScriptedPlatform(const std::vector<std::vector<uint8_t>>* units, std::vector<AnalysisWords>* seen)
        : FakeMfPlatform(nullptr), units_(units), seen_(seen) {}
    std::unique_ptr<rvcIHwEncCore> CreateCore(int32_t) override {
        return std::make_unique<ScriptedCore>(units_, seen_);
    }

private:
    const std::vector<std::vector<uint8_t>>* units_;
    std::vector<AnalysisWords>* seen_;
};

// A front door whose one layer is coded by ScriptedCore (x264's access units).
struct ScriptedRig {
    ScriptedRig() : platform(&units, &seen), manager(&platform) {
        const std::vector<uint8_t> stream = enc_front_test::X264Stream(kW, kH, 8, "keyint=100:aud=1");
        for (size_t i = 0; i + 4 < stream.size(); ++i) {
            const bool code = stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
            if (code && (stream[i + 3] & 0x1F) == 9) units.emplace_back();
            if (!units.empty()) units.back().push_back(stream[i]);
        }
        if (!units.empty()) units.back().insert(units.back().end(), stream.end() - 4, stream.end());
        EXPECT_EQ(units.size(), 8u);
        platform.names_ = {"Intel(R) Quick Sync Video H.264 Encoder MFT"};
        enc.SetHwManagerForTest(&manager);
        ns_util::rvcEncoderInitParam params;
        params.event_callback = &sink;
        EXPECT_EQ(enc.Init(&params, 0, nullptr), 0);
        enc_front_test::PointToPoint(&settings, kW, kH);
        settings.layer(0).codec_mode = 2;
        EXPECT_EQ(enc.SetParam(1, &settings.get()), 0);
        EXPECT_EQ(enc.Control(0x70000007, nullptr, nullptr), 0);
        int32_t fixed = 1;
        EXPECT_EQ(enc.Control(ectl::encoder_switch, &fixed, nullptr), 0);
    }
    ~ScriptedRig() {
        enc.Uninit();
        manager.ReleaseCores();
    }
    rvcResult Encode(uint8_t shade, ns_util::rvcEncodeOutput* out) {
        std::vector<uint8_t> frame(size_t(kW) * kH * 3 / 2, shade);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), kW, kH, ns_util::VIDEOFMT_I420);
        return enc.Encode(&in.desc, out);
    }
    ScriptedCore* core() { return dynamic_cast<ScriptedCore*>(enc.config()->hardware_core(0)); }

    static constexpr int32_t kW = 640, kH = 352;
    Sink sink;
    std::vector<std::vector<uint8_t>> units;
    std::vector<AnalysisWords> seen;
    ScriptedPlatform platform;
    rvcCHwEncManager manager;
    rvcCEncoderWrapper enc{0};
    rvcEncSettingsStore settings;
};

// The per-picture analysis calls run on the hardware path too, before the
// core takes the picture's settings, and there only clear their words: a
// layer coded in hardware runs no point-to-point, scroll or scene analysis
// whatever its switches say, and words left from earlier are gone.
TEST(HwEncoderPath, AHardwareLayerRunsTheAnalysisCallsWhichClearTheirWords) {
    ScriptedRig rig;
    ASSERT_EQ(rig.units.size(), 8u);
    const int32_t w = ScriptedRig::kW, h = ScriptedRig::kH;
    rvcCEncoderWrapper& enc = rig.enc;
    const std::vector<AnalysisWords>& seen = rig.seen;
    std::vector<uint8_t> frame(size_t(w) * h * 3 / 2, 90);
    std::vector<uint8_t> out_stream;
    for (int i = 0; i < 6; ++i) {
        // Every analysis switched on, and the words standing from before.
        rvcCEncodeConfig& c = *enc.config();
        c.sequence_tools().screen_p2p = 1;
        c.sequence_tools().scroll_detect = 1;
        rvcEncLayerState& st = c.layer_state(0);
        st.tools.scene_change_detect = 1;
        st.p2p_pending = st.p2p_size_match = st.scroll_pending = st.scroll_size_match = 1;
        st.tools.scene_check = 1;
        st.tools.analysis_level = 2;
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc.Encode(&in.desc, &out), 0) << i;
        ASSERT_EQ(out.produced, 1) << i;
        ASSERT_EQ(out.units[0].side->hardware_word, 1) << i;
        out_stream.insert(out_stream.end(), out.units[0].data, out.units[0].data + out.units[0].filled);
    }
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (AnalysisWords{0, 0, 0, 0, 0, 0, 1})) << i;
    std::string err;
    enc_front_test::DecodeStrict(out_stream, &err);
    EXPECT_TRUE(err.empty()) << err;
}

// A layer lent a hardware core that stops being usable fails every picture
// with the hardware-switch error (asking for an IDR) instead of quietly
// going to software; once the core is open again the layer starts with an
// IDR picture from it.
TEST(HwEncoderPath, ALentCoreThatIsNotReadyFailsTheLayer) {
    ScriptedRig rig;
    ASSERT_EQ(rig.units.size(), 8u);
    const int32_t w = ScriptedRig::kW, h = ScriptedRig::kH;
    rvcCEncoderWrapper& enc = rig.enc;
    std::vector<uint8_t> frame(size_t(w) * h * 3 / 2, 90);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    struct Step {
        bool core_open;
        bool fails;
        int32_t intra_kind;  // of the produced picture
    };
    const Step steps[] = {{true, false, 2}, {true, false, 0}, {false, true, 0},
                          {false, true, 0}, {true, false, 2}, {true, false, 0}};
    rvcCHwEncoderCore* core = nullptr;  // lent with the first picture's settings
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        if (core != nullptr && st.core_open != core->initialised()) {
            if (st.core_open)
                ASSERT_EQ(core->Initialise(), 0);
            else
                core->Release();
        }
        ns_util::rvcEncodeOutput out;
        const rvcResult r = enc.Encode(&in.desc, &out);
        if (st.fails) {
            EXPECT_EQ(r, ns_util::rvcErrorClass(scode::no_hardware_core)) << i;
            EXPECT_EQ(out.produced, 0) << i;
            continue;
        }
        ASSERT_EQ(r, 0) << i;
        ASSERT_EQ(out.produced, 1) << i;
        EXPECT_EQ(out.units[0].side->hardware_word, 1) << i;
        EXPECT_EQ(out.units[0].side->intra_kind, st.intra_kind) << i;
        if (core == nullptr) core = enc.config()->hardware_core(0);
        ASSERT_NE(core, nullptr) << i;
    }
}

// A picture that repeats the previous one (a key-frame request the layer
// answers with a repeat) hands the hardware core the layer's last picture
// again, not the new input; other pictures are the new input.
TEST(HwEncoderPath, ARepeatedPictureGivesTheCoreTheLastPictureAgain) {
    struct Row {
        const char* what;
        bool request_repeat;
        uint8_t third_shade;  // what the core sees of the third picture
    };
    const Row rows[] = {{"plain", false, 30}, {"repeat", true, 20}};
    for (const Row& row : rows) {
        ScriptedRig rig;
        std::vector<uint64_t> sums;
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(rig.Encode(10, &out), 0) << row.what;
        ASSERT_NE(rig.core(), nullptr) << row.what;
        rig.core()->input_sums = &sums;
        ASSERT_EQ(rig.Encode(20, &out), 0) << row.what;
        if (row.request_repeat) {
            int32_t layer[1] = {0};
            ASSERT_EQ(rig.enc.SetParam(5, layer), 0);
        }
        ASSERT_EQ(rig.Encode(30, &out), 0) << row.what;
        ASSERT_EQ(out.produced, 1) << row.what;
        EXPECT_EQ(out.units[0].side->hardware_word, 1) << row.what;
        ASSERT_EQ(sums.size(), 2u) << row.what;
        const uint64_t luma = uint64_t(ScriptedRig::kW) * ScriptedRig::kH;
        EXPECT_EQ(sums[0], luma * 20) << row.what;
        EXPECT_EQ(sums[1], luma * row.third_shade) << row.what;
    }
}

// An exception from the hardware core while it takes the picture's settings
// fails the picture with 0xF9EAFFCE: the crash line every time, the failure
// line (result, picture type, visible size) while the error log is armed,
// nothing in the output, and the layer goes on (on the other core the
// configuration lends) with an IDR.
TEST(HwEncoderPath, AnExceptionInTheCoresSettingsIsACrashLine) {
    ScriptedRig rig;
    ns_util::rvcEncodeOutput out;
    ASSERT_EQ(rig.Encode(10, &out), 0);
    ASSERT_EQ(rig.Encode(20, &out), 0);
    ASSERT_NE(rig.core(), nullptr);
    rig.core()->throw_in_config = true;
    ns_util::rvcEncodeOutput failed;
    EXPECT_EQ(rig.Encode(30, &failed), ns_util::rvcErrorClass(scode::hardware_config_crash));
    EXPECT_EQ(failed.produced, 0);
    const std::string code = std::to_string(scode::hardware_config_crash);
    ASSERT_EQ(code[0], '-');  // printed as a signed number
    EXPECT_TRUE(rig.sink.Has("[hwE]=" + code + ",crash"));
    EXPECT_TRUE(rig.sink.Has("[hwE]=" + code + ",0,640,352"));
    ns_util::rvcEncodeOutput next;
    ASSERT_EQ(rig.Encode(40, &next), 0);
    ASSERT_EQ(next.produced, 1);
    EXPECT_EQ(next.units[0].side->idr, 1);
    // The failed core is not lent again.
    EXPECT_NE(rig.enc.config()->hardware_core(0), nullptr);
    EXPECT_FALSE(rig.core()->throw_in_config);
}

TEST(HwEncoderPath, TwoCoresServeTheTopTwoMultipointLayersInParallel) {
    const int32_t w = 1280, h = 736, n = 4;
    Sink sink;
    FakeMfPlatform platform(&sink);
    platform.names_ = {"Intel(R) Quick Sync Video H.264 Encoder MFT"};
    fake_mft::SetScript(Named("Intel(R) Quick Sync Video H.264 Encoder MFT"));
    rvcCHwEncManager manager(&platform);
    {
        rvcCEncoderWrapper enc(0);
        enc.SetHwManagerForTest(&manager);
        rvcEncPlatform p;
        p.cores = 4;
        enc.SetPlatformForTest(p);
        ASSERT_EQ(enc.Init(nullptr, 0, nullptr), 0);
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 176);
        s.get().connect_mode = 3;
        s.get().spatial_layer_num = 3;
        enc_front_test::SetLayer(&s.layer(1), 640, 352, 30.0f);
        enc_front_test::SetLayer(&s.layer(2), w, h, 30.0f);
        for (int l = 0; l < 3; ++l) s.layer(l).codec_mode = 2;
        ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
        ASSERT_EQ(enc.Control(0x70000007, nullptr, nullptr), 0);
        int32_t fixed = 1;
        ASSERT_EQ(enc.Control(ectl::encoder_switch, &fixed, nullptr), 0);
        const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
        std::vector<enc_front_test::LayerRun> layers;
        ASSERT_EQ(enc_front_test::EncodeFrames(&enc, frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
        // Layers 1 and 2 are coded by the two cores at the same time (1280x736 is above 921,600
        // samples), layer 0 by its software core.
        auto* multi = dynamic_cast<rvcCEncodeMultiSpatialSession*>(enc.session());
        ASSERT_NE(multi, nullptr);
        EXPECT_GE(multi->last_parallel_threads(), 2);
        int32_t hardware[3] = {-1, -1, -1};
        for (int k = 0; k < 5; ++k) {
            rvcCEncodeSession* child = multi->child(k);
            if (child != nullptr && child->layer() >= 0 && child->layer() < 3 && enc.config()->slot_layer(k) >= 0)
                hardware[child->layer()] = child->hardware_mode();
        }
        EXPECT_EQ(hardware[0], 0);
        EXPECT_EQ(hardware[1], 1);
        EXPECT_EQ(hardware[2], 1);
        const int32_t sizes[3][2] = {{320, 176}, {640, 352}, {w, h}};
        for (int l = 0; l < 3; ++l) {
            EXPECT_EQ(layers[size_t(l)].pictures, n) << l;
            std::string err;
            const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(layers[size_t(l)].stream, &err);
            EXPECT_TRUE(err.empty()) << l << ": " << err;
            EXPECT_EQ(decoded.size(), size_t(sizes[l][0]) * sizes[l][1] * 3 / 2 * n) << l;
        }
    }
    manager.ReleaseCores();
}

TEST(HwCoreSelection, SelectCoresByCostAndTheSessionTable) {
    Sink sink;
    FakeMfPlatform platform(&sink);
    platform.names_ = {"Intel H.264", "NVIDIA H.264"};
    fake_mft::SetScript(Named("Intel H.264"));
    rvcCHwEncManager m(&platform);
    ASSERT_EQ(m.Start(), 0);
    ASSERT_EQ(m.core_count(), 4);  // Intel twice, NVIDIA twice
    const rvcHwEncCoreRequest big{1280, 720, 0, 1}, small{640, 360, 0, 0};
    int32_t out[2] = {-7, -7};
    // Nothing ever had a size: every free entry costs the same; the first ones are taken in order.
    const rvcHwEncCoreRequest both[2] = {big, small};
    m.SelectCores(both, 2, out, 9);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_TRUE(m.core_selected(0));
    EXPECT_FALSE(m.core_selected(2));
    // Entry 2 served the same size, kind and layer before (cost 0) and is free: it wins over never-used 3.
    m.NoteCoreUse(2, &platform, 5, big, 100);
    m.NoteCoreUse(0, &platform, 9, small, 50);
    m.NoteCoreUse(1, &platform, 9, small, 40);
    // Entries 0 and 1 are in use for key 9 with the small size: the request of key 9 for the small
    // size takes its own entry used longest ago (1) before any free entry.
    m.SelectCores(&small, 1, out, 9);
    EXPECT_EQ(out[0], 1);
    // Entry 2 is in use (key 5) now; for key 7 only entry 3 is free.
    m.SelectCores(&big, 1, out, 7);
    EXPECT_EQ(out[0], 3);
    // Free entries keep what they served: another layer costs 100, another size 1000, never used 200.
    m.ReleaseCores();
    ASSERT_EQ(m.Start(), 0);
    int gone = 0;
    m.NoteCoreUse(0, &gone, 1, rvcHwEncCoreRequest{640, 360, 0, 1}, 1);
    m.NoteCoreUse(1, &gone, 1, rvcHwEncCoreRequest{1280, 720, 0, 0}, 1);
    m.RemoveSession(&gone);
    const rvcHwEncCoreRequest want{1280, 720, 0, 1};
    m.SelectCores(&want, 1, out, 2);
    EXPECT_EQ(out[0], 1);
    // Null requests select nothing.
    m.SelectCores(nullptr, 1, out, 2);
    EXPECT_FALSE(m.core_selected(1));
    // Session table: descending by size, at most 16 records, removed with their configuration.
    int a = 0, b = 0;
    rvcHwEncSessionRecord r;
    r.config = &a;
    r.width = 640;
    r.height = 360;
    EXPECT_TRUE(m.AddSession(r));
    r.width = 1920;
    r.height = 1080;
    EXPECT_TRUE(m.AddSession(r));
    r.config = &b;
    r.width = 1280;
    r.height = 720;
    EXPECT_TRUE(m.AddSession(r));
    ASSERT_EQ(m.session_count(), 3);
    EXPECT_EQ(m.session(0).width, 1920);
    EXPECT_EQ(m.session(1).width, 1280);
    EXPECT_EQ(m.session(2).width, 640);
    for (int i = 3; i < 16; ++i) EXPECT_TRUE(m.AddSession(r));
    EXPECT_FALSE(m.AddSession(r));
    m.RemoveSession(&a);
    EXPECT_EQ(m.session_count(), 14);
    EXPECT_EQ(m.session(0).width, 1280);
    m.ReleaseCores();
    EXPECT_EQ(m.session_count(), 0);
}

}  // namespace
