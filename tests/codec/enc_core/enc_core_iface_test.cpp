// The encoder core through its interface (ns_base::rvcIEncoderCore): the
// factory's choice of core by codec id, the screen-content core (and its
// screen-content macroblock encoder) against the core that follows its
// configuration's screen switch, closing and releasing a core, the
// per-picture deblocking settings and a caller's SPS. ffmpeg (our own
// decoder for the screen syntax) decodes the streams to the reconstructions
// and its trace_headers filter reads the headers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec/enc_core/enc_core_factory.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/enc_core/enc_sc_core.h"
#include "codec/enc_core/enc_sc_mb_encoder.h"
#include "tests/codec/enc_core/enc_stream_support.h"

namespace {

namespace err = ns_avc::enc_core_error;
using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

constexpr int kW = 64, kH = 48;

std::vector<PictureScript> Script(int count, uint32_t seed) {
    std::vector<PictureScript> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        PictureScript& p = out[size_t(i)];
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.frame = enc_test::MakeFrame(kW, kH, i, seed);
        p.decisions = i == 0 ? enc_test::IntraScript(kW / 16, kH / 16, {0}, seed + uint32_t(i))
                             : enc_test::InterScript(kW / 16, kH / 16, 1, seed + uint32_t(i));
        p.picture_id = i;
    }
    return out;
}

std::vector<long> Twice(const std::vector<long>& v) {
    std::vector<long> out = v;
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

TEST(EncoderCoreInterface, TheFactoryMakesTheCoreOfTheCodecIdsContent) {
    struct Row {
        int32_t id;
        bool screen;
        int32_t mode;
    } rows[] = {{0x00, false, 0}, {0x01, true, 0},  {0x10, false, 1}, {0x11, true, 1},
                {0x21, true, 2},  {0x02, false, 0}, {0x0F, false, 0}};
    for (const Row& r : rows) {
        ns_util::rvcResult result = -1;
        std::unique_ptr<ns_avc::rvcCEncoderCore> core = ns_avc::rvcCreateEncoderCore(r.id, &result);
        ASSERT_NE(core, nullptr) << r.id;
        EXPECT_EQ(result, 0) << r.id;
        EXPECT_EQ(core->codec_id(), r.id) << r.id;
        EXPECT_EQ(core->screen_flag(), r.screen ? 1 : 0) << r.id;
        EXPECT_EQ(core->work_mode(), r.mode) << r.id;
        EXPECT_EQ(dynamic_cast<ns_avc::rvcCScEncoderCore*>(core.get()) != nullptr, r.screen) << r.id;
    }
}

// The screen-content core codes screen content whatever its configuration's
// switch says, byte for byte as the core that follows the switch; its
// non-IDR pictures take nal_ref_idc from the reference level alone.
TEST(EncoderCoreInterface, TheScreenCoreCodesScreenContentAsTheSwitchedCoreDoes) {
    for (int level : {1, 0, -1}) {
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 2, 30);
        cfg.sc_level = 0;  // plain macroblock syntax: ffmpeg reads it
        cfg.sc_reference_level = level;
        cfg.temporal_layers = 2;
        std::vector<PictureScript> pictures = Script(4, 21);
        for (size_t i = 0; i < pictures.size(); ++i) pictures[i].temporal_id = int(i % 2);

        ns_util::rvcResult made = 0;
        std::unique_ptr<ns_avc::rvcCEncoderCore> screen = ns_avc::rvcCreateEncoderCore(0x11, &made);
        ASSERT_NE(screen, nullptr);
        ns_base::rvcIEncoderCore& iface = *screen;
        ASSERT_EQ(iface.Configure(cfg, 1), 0);  // screen_content 0 in the configuration
        enc_test::Coded a;
        ASSERT_EQ(enc_test::EncodeSequence(screen.get(), pictures, kW, kH, &a), 0) << level;

        ns_avc::rvcEncStreamConfig switched = cfg;
        switched.screen_content = 1;
        ns_avc::rvcCEncoderCore plain;
        ASSERT_EQ(plain.Configure(switched, 1), 0);
        enc_test::Coded b;
        ASSERT_EQ(enc_test::EncodeSequence(&plain, pictures, kW, kH, &b), 0) << level;
        EXPECT_EQ(a.stream, b.stream) << level;
        EXPECT_EQ(a.recon, b.recon) << level;

        const int expected = level > 0 ? 3 : level == 0 ? 2 : 0;
        ASSERT_EQ(a.results.size(), 4u);
        EXPECT_EQ(a.results[0].nal_ref_idc, 3);
        for (size_t i = 1; i < a.results.size(); ++i) EXPECT_EQ(a.results[i].nal_ref_idc, expected) << level << i;
        // The plain core without the switch marks the top temporal layer non-reference.
        ns_avc::rvcCEncoderCore unswitched;
        ASSERT_EQ(unswitched.Configure(cfg, 1), 0);
        enc_test::Coded c;
        ASSERT_EQ(enc_test::EncodeSequence(&unswitched, pictures, kW, kH, &c), 0) << level;
        EXPECT_EQ(c.results[1].nal_ref_idc, 0);
        enc_test::ExpectDecodesToRecon(a, kW, kH, "reference level " + std::to_string(level));
    }
}

// The macroblock encoder factory: the screen-content encoder for kind 1 only.
TEST(EncoderCoreInterface, TheMbEncoderFactoryBuildsTheScreenEncoderForKindOneOnly) {
    const struct {
        int32_t kind;
        bool screen;
    } rows[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
    std::vector<ns_avc::rvcEncMbState> states(size_t(kW / 16 * kH / 16));
    for (const auto& r : rows) {
        ns_util::rvcResult result = -1;
        std::unique_ptr<ns_avc::rvcCMbEncoder> mb =
            ns_avc::rvcCMbEncoder::CreateMbEncoder(r.kind, kW / 16, kH / 16, states.data(), &result);
        ASSERT_NE(mb, nullptr) << r.kind;
        EXPECT_EQ(result, 0) << r.kind;
        EXPECT_EQ(dynamic_cast<ns_avc::rvcCScMbEncoder*>(mb.get()) != nullptr, r.screen) << r.kind;
        // The screen encoder starts with the screen syntax on, the plain one with it off.
        EXPECT_EQ(mb->screen_content_level(), r.screen ? 0 : -1) << r.kind;
    }
    // A failed Init gives no encoder and its code.
    ns_util::rvcResult result = 0;
    EXPECT_EQ(ns_avc::rvcCMbEncoder::CreateMbEncoder(1, 0, 0, states.data(), &result), nullptr);
    EXPECT_NE(result, 0);
}

// An IDR picture (text macroblocks in the I slice; at level 2 a block copy
// of the first macroblock) followed by P pictures with text macroblocks.
std::vector<PictureScript> ScreenScript(int level, uint32_t seed) {
    std::vector<PictureScript> out = Script(3, seed);
    for (size_t i = 0; level >= 1 && i < out.size(); ++i) {
        std::vector<ns_avc::rvcMbDecisionRecord>& d = out[i].decisions;
        for (size_t k = 1; k < d.size(); k += 3) {
            d[k].kind = ns_avc::rvcMbChoice::Text;
            d[k].textTolerance[0] = uint8_t(2 * i);
            d[k].textTolerance[2] = uint8_t(4 * i);
        }
        if (level >= 2 && i == 0) {
            d[2].kind = ns_avc::rvcMbChoice::BlockCopy;
            d[2].mvx = -32 * 4;
            d[2].mvy = 0;
        }
    }
    return out;
}

// The screen core's slices take the screen-content macroblock encoder: with
// text macroblocks and block copies it codes byte for byte as the plain
// core's plain encoder that follows the configuration's screen switch. Our
// own screen-content decoder decodes the streams to the reconstructions
// (ffmpeg reads none of the screen syntax); at level 0 ffmpeg does.
TEST(EncoderCoreInterface, TheScreenCoresMbEncoderCodesAsTheSwitchedPlainEncoder) {
    for (int cabac : {0, 1}) {
        for (int level : {0, 1, 2}) {
            const std::string what = "cabac " + std::to_string(cabac) + ", level " + std::to_string(level);
            ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, cabac ? 77 : 66, 30, 1, 30);
            cfg.entropy_cabac = cabac;
            cfg.sc_level = level;
            const std::vector<PictureScript> pictures = ScreenScript(level, 40 + uint32_t(level));

            ns_util::rvcResult made = 0;
            std::unique_ptr<ns_avc::rvcCEncoderCore> screen = ns_avc::rvcCreateEncoderCore(0x01, &made);
            ASSERT_NE(screen, nullptr) << what;
            ASSERT_EQ(screen->Configure(cfg, 1), 0) << what;
            enc_test::Coded a;
            ASSERT_EQ(enc_test::EncodeSequence(screen.get(), pictures, kW, kH, &a), 0) << what;

            ns_avc::rvcEncStreamConfig switched = cfg;
            switched.screen_content = 1;
            ns_avc::rvcCEncoderCore plain;
            ASSERT_EQ(plain.Configure(switched, 1), 0) << what;
            enc_test::Coded b;
            ASSERT_EQ(enc_test::EncodeSequence(&plain, pictures, kW, kH, &b), 0) << what;
            EXPECT_EQ(a.stream, b.stream) << what;
            EXPECT_EQ(a.recon, b.recon) << what;
            if (level == 0)
                enc_test::ExpectDecodesToRecon(a, kW, kH, what);
            else
                enc_test::ExpectOwnDecoderGivesRecon(a, kW, kH, true, what);
        }
    }
}

// After Close (and Open) or ReleaseBuffers the core codes nothing until it
// is configured again; then it codes as a new core does.
TEST(EncoderCoreInterface, ClosedOrReleasedCoresCodeAsNewOnesOnceConfigured) {
    const ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 2, 28);
    const std::vector<PictureScript> pictures = Script(3, 5);
    enc_test::Coded fresh;
    {
        ns_util::rvcResult made = 0;
        std::unique_ptr<ns_avc::rvcCEncoderCore> core = ns_avc::rvcCreateEncoderCore(0, &made);
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(core->Configure(cfg, 2), 0);
        ASSERT_EQ(enc_test::EncodeSequence(core.get(), pictures, kW, kH, &fresh), 0);
        enc_test::ExpectDecodesToRecon(fresh, kW, kH, "new core");
    }
    for (bool close : {true, false}) {
        ns_util::rvcResult made = 0;
        std::unique_ptr<ns_avc::rvcCEncoderCore> core = ns_avc::rvcCreateEncoderCore(0, &made);
        ASSERT_NE(core, nullptr);
        ns_base::rvcIEncoderCore& iface = *core;
        ASSERT_EQ(iface.Configure(cfg, 2), 0);
        enc_test::Coded first;
        ASSERT_EQ(enc_test::EncodeSequence(core.get(), pictures, kW, kH, &first), 0) << close;
        ASSERT_EQ(close ? iface.Close() : iface.ReleaseBuffers(), 0) << close;

        ns_avc::rvcEncPicture* src = nullptr;
        EXPECT_EQ(iface.AcquireSourcePicture(&src), err::kNotConfigured) << close;
        const ns_avc::rvcEncPicture* held = nullptr;
        EXPECT_EQ(iface.GetSourcePicture(&held, 0, 0), err::kNotConfigured) << close;
        EXPECT_EQ(iface.SetPictureConfig(&cfg), err::kNotConfigured) << close;
        EXPECT_EQ(core->LastReconstruction(), nullptr) << close;
        ns_avc::rvcEncPictureInfo info;
        EXPECT_EQ(iface.Control(ns_avc::enc_control::kPictureInfo, nullptr, &info),
                  ns_util::rvcErrorClass(err::kNotConfigured))
            << close;

        if (close) {
            ASSERT_EQ(iface.Open(), 0);
        }
        ASSERT_EQ(iface.Configure(cfg, 2), 0) << close;
        const int32_t idr = 2;  // the first core's first idr_pic_id
        ASSERT_EQ(iface.Control(ns_avc::enc_control::kIdrPicId, &idr, nullptr), 0);
        enc_test::Coded again;
        ASSERT_EQ(enc_test::EncodeSequence(core.get(), pictures, kW, kH, &again), 0) << close;
        EXPECT_EQ(again.stream, fresh.stream) << close;
        EXPECT_EQ(again.recon, fresh.recon) << close;
    }
}

// The deblocking settings of SetPictureConfig reach the next pictures'
// slice headers and the core's filter alike (ffmpeg decodes to the
// reconstruction); other settings and bad values do not.
TEST(EncoderCoreInterface, PictureConfigDeblockingReachesHeadersAndFilter) {
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 2, 36);
    ns_avc::rvcCEncoderCore core;
    ns_base::rvcIEncoderCore& iface = core;
    EXPECT_EQ(iface.SetPictureConfig(&cfg), err::kNotConfigured);
    ASSERT_EQ(iface.Configure(cfg, 1), 0);
    EXPECT_EQ(iface.SetPictureConfig(nullptr), err::kNullArgument);
    struct Bad {
        int disable, alpha, beta;
    } bad[] = {{3, 0, 0}, {-1, 0, 0}, {0, 7, 0}, {0, 0, -7}};
    for (const Bad& b : bad) {
        ns_avc::rvcEncStreamConfig c = cfg;
        c.disable_deblocking = b.disable;
        c.alpha_offset_div2 = b.alpha;
        c.beta_offset_div2 = b.beta;
        EXPECT_EQ(iface.SetPictureConfig(&c), err::kBadConfig) << b.disable << b.alpha << b.beta;
    }
    struct Step {
        int disable, alpha, beta;
    } steps[] = {{0, 0, 0}, {1, 0, 0}, {0, -3, 2}, {2, 6, -6}};
    const std::vector<PictureScript> pictures = Script(4, 9);
    enc_test::Coded coded;
    for (size_t i = 0; i < pictures.size(); ++i) {
        ns_avc::rvcEncStreamConfig c = cfg;
        c.disable_deblocking = steps[i].disable;
        c.alpha_offset_div2 = steps[i].alpha;
        c.beta_offset_div2 = steps[i].beta;
        c.qp = 20;  // not a per-picture setting: the pictures stay at 36
        ASSERT_EQ(iface.SetPictureConfig(&c), 0) << i;
        ASSERT_EQ(enc_test::EncodeSequence(&core, {pictures[i]}, kW, kH, &coded), 0) << i;
        EXPECT_EQ(coded.results[i].qp, 36) << i;
    }
    const std::string trace = enc_test::TraceHeaders(coded.stream);
    EXPECT_EQ(enc_test::TraceField(trace, "disable_deblocking_filter_idc"), (std::vector<long>{0, 1, 0, 2}));
    EXPECT_EQ(enc_test::TraceField(trace, "slice_alpha_c0_offset_div2"), (std::vector<long>{0, -3, 6}));
    EXPECT_EQ(enc_test::TraceField(trace, "slice_beta_offset_div2"), (std::vector<long>{0, 2, -6}));
    enc_test::ExpectDecodesToRecon(coded, kW, kH, "per-picture deblocking");
}

// A caller's SPS written by the core: the record as given, except that a
// VUI it carries gives way to the configuration's VUI choices.
TEST(EncoderCoreInterface, WriteSpsWritesTheCallersRecordWithTheConfiguredVui) {
    struct Row {
        const char* what;
        bool callerVui;
        int cfgAspect, cfgSignal;
        std::vector<long> vuiPresent;  // the caller's SPS, then the core's
        std::vector<long> aspectIdc;
        std::vector<long> signalPresent;  // of the SPSs with a VUI
    } rows[] = {
        {"caller VUI, configured aspect", true, 1, 0, {1, 1}, {1, 1}, {0, 0}},
        {"caller VUI, configured signal", true, 0, 1, {1, 1}, {}, {1, 1}},
        {"caller VUI, nothing configured", true, 0, 0, {0, 0}, {}, {}},
        {"no caller VUI, configured aspect", false, 1, 0, {0, 1}, {1}, {0}},
    };
    for (const Row& r : rows) {
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, 2, 28);
        cfg.vui_aspect = r.cfgAspect;
        cfg.vui_video_signal = r.cfgSignal;
        ns_avc::rvcCEncoderCore core;
        ns_base::rvcIEncoderCore& iface = core;
        std::vector<uint8_t> buffer(4096);
        ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        ns_avc::rvcCNalHdrWriter header;
        ns_avc::rvcCSpsWriter given;
        ns_avc::rvcEncStreamConfig own = cfg;
        own.vui_aspect = 0;
        own.vui_video_signal = 0;
        own.level_idc = 31;
        ns_avc::rvcEncFillSps(own, &given);
        given.seq_parameter_set_id = 1;
        if (r.callerVui) {
            given.vui_parameters_present_flag = 1;
            given.vui.aspect_ratio_info_present_flag = 1;
            given.vui.aspect_ratio_idc = 3;
            given.vui.video_signal_type_present_flag = 1;
            given.vui.video_format = 2;
        }
        EXPECT_EQ(iface.WriteSps(&writer, &header, &given), err::kNotConfigured) << r.what;
        ASSERT_EQ(iface.Configure(cfg, 1), 0) << r.what;
        EXPECT_EQ(iface.WriteSps(nullptr, &header, &given), err::kNullArgument) << r.what;
        EXPECT_EQ(iface.WriteSps(&writer, nullptr, &given), err::kNullArgument) << r.what;
        EXPECT_EQ(iface.WriteSps(&writer, &header, nullptr), err::kNullArgument) << r.what;
        EXPECT_EQ(writer.BitPosition(), 0) << r.what;

        // The caller's SPS (id 1) ahead of the core's IDR access unit.
        ASSERT_EQ(iface.WriteSps(&writer, &header, &given), 0) << r.what;
        std::vector<uint8_t> stream;
        ASSERT_EQ(ns_avc::rvcPackAnnexB(writer, &stream), 0) << r.what;
        enc_test::Coded coded;
        ASSERT_EQ(enc_test::EncodeSequence(&core, Script(1, 3), kW, kH, &coded), 0) << r.what;
        stream.insert(stream.end(), coded.stream.begin(), coded.stream.end());
        const std::string trace = enc_test::TraceHeaders(stream, true);
        const std::vector<long> ids = enc_test::TraceField(trace, "seq_parameter_set_id");
        ASSERT_GE(ids.size(), 2u) << r.what;
        EXPECT_EQ(ids[0], 1) << r.what;
        EXPECT_EQ(ids[1], 0) << r.what;
        // ffmpeg prints the parameter sets twice (as the stream's extradata, then in the packet).
        EXPECT_EQ(enc_test::TraceField(trace, "level_idc"), Twice({31, 30})) << r.what;
        EXPECT_EQ(enc_test::TraceField(trace, "vui_parameters_present_flag"), Twice(r.vuiPresent)) << r.what;
        EXPECT_EQ(enc_test::TraceField(trace, "aspect_ratio_idc"), Twice(r.aspectIdc)) << r.what;
        EXPECT_EQ(enc_test::TraceField(trace, "video_signal_type_present_flag"), Twice(r.signalPresent)) << r.what;
        // The caller's record itself is left as it was.
        EXPECT_EQ(given.vui_parameters_present_flag, r.callerVui ? 1 : 0) << r.what;
    }
}

}  // namespace
