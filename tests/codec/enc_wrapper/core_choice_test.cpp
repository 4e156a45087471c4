// An encoder made through the public entry (rvcCreateEncoderInterface) codes
// its layers with the core its profile calls for: the screen profiles (4, 5)
// with the screen-content core, which writes the layer's screen-content
// level (1, or 2 with tool bit 2, in the conference modes) into the SPS's
// reserved_zero_3bits; the camera and movie profiles with the plain core and
// a standard SPS. Every stream decodes with our decoder (the screen-content
// one for screen streams) to the encoder's reconstruction; plain streams
// also decode in ffmpeg (-err_detect explode) to it.
#include <gtest/gtest.h>

#include <memory>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/enc_core/enc_sc_core.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using enc_front_test::EncodeFrames;
using enc_front_test::LayerRun;

// A desktop page: a gradient background, a bright window sliding right and
// rows of glyphs (a fixed pseudo-random pattern) scrolling up.
std::vector<uint8_t> Page(int32_t w, int32_t h, int32_t f) {
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    auto glyph = [](int32_t x, int32_t y) {
        uint32_t s = uint32_t(x / 6) * 2654435761u ^ uint32_t(y / 12) * 40503u;
        s ^= s >> 13;
        return ((s >> 3) & 1) && (x % 6) < 4 && (y % 12) < 9;
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t v = uint8_t(40 + (x + y) % 160);
            if (x >= 8 * f + 16 && x < 8 * f + 80 && y >= 16 && y < 64) v = 235;
            if (y >= h / 3 && glyph(x, y + 4 * f)) v = 16;
            p[size_t(y) * w + x] = v;
        }
    for (size_t i = size_t(w) * h; i < p.size(); ++i) p[i] = 128;
    return p;
}

// The low three bits of the SPS's constraint byte (reserved_zero_3bits) of
// the stream's first SPS; -1 without one.
int32_t SpsReservedBits(const std::vector<uint8_t>& s) {
    for (size_t i = 0; i + 6 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 7) return s[i + 5] & 7;
    return -1;
}

TEST(EncoderCoreChoice, TheProfileChoosesTheCoreAndTheStreamsDecode) {
    const int32_t w = 320, h = 240, n = 3;
    struct Row {
        const char* what;
        int32_t profile;
        int32_t connect_mode;
        int32_t tools_flag;  // the layer's tool bits (bit 2: the higher screen-content level)
        bool screen_core;
        int32_t level;  // reserved_zero_3bits of the SPS
    };
    const Row rows[] = {
        {"camera desktop, point to point", 0, 2, 0, false, 0},
        {"camera mobile, point to point", 1, 2, 0, false, 0},
        {"movie desktop, point to point", 2, 2, 0, false, 0},
        {"movie mobile, point to point", 3, 2, 0, false, 0},
        {"screen desktop, point to point", 4, 2, 0, true, 1},
        {"screen desktop, point to point, tool bit 2", 4, 2, 4, true, 2},
        {"screen mobile, point to point", 5, 2, 0, true, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ns_util::rvcIEncoder* made = nullptr;
        ASSERT_EQ(ns_util::rvcCreateEncoderInterface(&made, r.profile), 0);
        std::unique_ptr<ns_util::rvcIEncoder> owner(made);
        auto* enc = dynamic_cast<ns_codec::rvcCEncoderWrapper*>(made);
        ASSERT_NE(enc, nullptr);
        ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
        int32_t fixed = 1;  // every source picture is due
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, w, h);
        s.get().connect_mode = uint16_t(r.connect_mode);
        s.layer(0).tools_control_flag = r.tools_flag;
        if (r.profile >= 4) {
            s.layer(0).temporal_values[0] = 30.0f;
            s.layer(0).long_term_ref_enabled = 1;
            s.layer(0).ref_frame_num = 3;
        }
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        std::vector<LayerRun> layers;
        for (int32_t f = 0; f < n; ++f) {
            std::vector<uint8_t> frame = Page(w, h, f);
            ASSERT_EQ(EncodeFrames(enc, frame, w, h, ns_util::VIDEOFMT_I420, 1, &layers), 0) << "picture " << f;
        }
        ASSERT_EQ(layers[0].pictures, n);
        ASSERT_NE(enc->session(), nullptr);
        const ns_avc::rvcCEncoderCore* core = enc->session()->core();
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(dynamic_cast<const ns_avc::rvcCScEncoderCore*>(core) != nullptr, r.screen_core);
        EXPECT_EQ(core->screen_flag(), r.screen_core ? 1 : 0);
        EXPECT_EQ(SpsReservedBits(layers[0].stream), r.level);
        // Our decoder, the screen-content one for screen streams, gives the reconstruction.
        enc_test::Coded coded;
        coded.stream = layers[0].stream;
        coded.recon = layers[0].recon;
        enc_test::ExpectOwnDecoderGivesRecon(coded, w, h, r.screen_core, r.what);
        if (r.level == 0) {
            std::string err;
            const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(layers[0].stream, &err);
            EXPECT_EQ(err, "");
            EXPECT_TRUE(decoded == layers[0].recon);
        }
    }
}

}  // namespace
