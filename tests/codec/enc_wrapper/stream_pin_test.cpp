// The encoder's bytes pinned: a table of settings (camera profile,
// constant QP and rate control, copies, conversion, shrinking and
// growing, several layers) coded from synthetic pictures; the MD5 of every
// layer's stream must stay what it was when the table was written. A change
// of the pre-processing, the rate control or the picture statistics that is
// meant to keep the coded pictures must keep these sums; one that is meant
// to change them updates the table on purpose. Every pinned stream must also
// decode in ffmpeg (-err_detect explode) into exactly the reconstruction.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/support/hex.h"

namespace {

using enc_front_test::EncodeFrames;
using enc_front_test::LayerRun;
using ns_util::rvcResult;

std::string Md5(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return test_support::to_hex(digest, size);
}

// Pictures that move: a gradient, a box sliding right, rows of "text"
// (a fixed pseudo-random glyph pattern) scrolling up, chroma ramps.
std::vector<uint8_t> Frames(int32_t w, int32_t h, int32_t n, int32_t format) {
    const size_t bytes = format == ns_util::VIDEOFMT_BGRA ? size_t(w) * h * 4 : size_t(w) * h * 3 / 2;
    std::vector<uint8_t> out(bytes * size_t(n));
    auto glyph = [](int32_t x, int32_t y) {
        uint32_t s = uint32_t(x / 6) * 2654435761u ^ uint32_t(y / 12) * 40503u;
        s ^= s >> 13;
        return ((s >> 3) & 1) && (x % 6) < 4 && (y % 12) < 9;
    };
    for (int32_t f = 0; f < n; ++f) {
        uint8_t* p = out.data() + bytes * size_t(f);
        auto luma = [&](int32_t x, int32_t y) -> uint8_t {
            if (x >= 8 * f + 16 && x < 8 * f + 80 && y >= 32 && y < 96) return 235;
            if (y >= h / 2 && glyph(x, y + 4 * f)) return 20;
            return uint8_t(16 + (x + 2 * y) % 200);
        };
        if (format == ns_util::VIDEOFMT_BGRA) {
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    uint8_t* px = p + (size_t(y) * w + x) * 4;
                    const uint8_t l = luma(x, y);
                    px[0] = uint8_t(l ^ (x & 0x3F));
                    px[1] = l;
                    px[2] = uint8_t(l + (y & 0x1F));
                    px[3] = 255;
                }
            continue;
        }
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) p[size_t(y) * w + x] = luma(x, y);
        uint8_t* u = p + size_t(w) * h;
        uint8_t* v = u + size_t(w / 2) * (h / 2);
        for (int32_t y = 0; y < h / 2; ++y)
            for (int32_t x = 0; x < w / 2; ++x) {
                u[size_t(y) * (w / 2) + x] = uint8_t(64 + (x + f) % 128);
                v[size_t(y) * (w / 2) + x] = uint8_t(192 - (y + f) % 128);
            }
    }
    return out;
}

struct Case {
    const char* what;
    int32_t profile;
    int32_t format;
    int32_t in_w, in_h;
    int32_t layers;      // 1, or several multipoint layers (connect mode 3)
    int32_t out[2][2];   // layer sizes
    int32_t bitrate;     // 0: constant QP
    int32_t frames;
    std::vector<std::string> md5;  // one per layer
    // The test control's sequence word (-1 none): 0x8000 switches every
    // pre-processing stage the settings derive off.
    int32_t sequence_word = -1;
};

TEST(EncoderStreamPin, LayerStreamsKeepTheirBytes) {
    // Screen profiles are not pinned: their frame control and long-term
    // marking follow the clock even with fixed timing, so a slow run codes
    // other pictures.
    const std::vector<Case> cases = {
        {"camera, copy, constant QP",
         0,
         ns_util::VIDEOFMT_I420,
         640,
         368,
         1,
         {{640, 368}},
         0,
         6,
         {"e750fe315e459bde62c15a1c287817bd"}},
        // The settings derive the spatial denoise for this small conference layer.
        {"camera, shrink, rate control, denoise",
         0,
         ns_util::VIDEOFMT_I420,
         640,
         368,
         1,
         {{320, 176}},
         400000,
         6,
         {"94587829eb46aae2e17cb9d8c038a036"}},
        {"camera, shrink, rate control, stages off",
         0,
         ns_util::VIDEOFMT_I420,
         640,
         368,
         1,
         {{320, 176}},
         400000,
         6,
         {"57a5852f071bf2d515ff8a0d54d3c99c"},
         0x8000},
        {"camera, bgra grown",
         0,
         ns_util::VIDEOFMT_BGRA,
         320,
         240,
         1,
         {{480, 272}},
         0,
         5,
         {"ee21f7ea1b9fd909f930dba872e987f3"}},
        {"multipoint, two layers",
         0,
         ns_util::VIDEOFMT_I420,
         640,
         368,
         2,
         {{320, 184}, {640, 368}},
         0,
         4,
         {"879fa83dca465b4990314f99add46b14", "501ec30ca33ebe2d7cb1b98a8ee74d96"}},
    };
    for (const Case& c : cases) {
        auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(c.profile);
        ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0) << c.what;
        if (c.sequence_word >= 0) {
            int32_t word = c.sequence_word;
            ASSERT_EQ(enc->Control(ns_codec::ectl::stored_value, &word, nullptr), 0) << c.what;
        }
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, c.out[0][0], c.out[0][1]);
        if (c.layers > 1) {
            s.get().connect_mode = 3;
            s.get().spatial_layer_num = c.layers;
            for (int32_t l = 1; l < c.layers; ++l)
                enc_front_test::SetLayer(&s.layer(l), c.out[l][0], c.out[l][1], 30.0f);
        }
        for (int32_t l = 0; l < c.layers; ++l) {
            s.layer(l).bitrate = c.bitrate;
            if (c.bitrate != 0) s.layer(l).fixqp = -1;
            if (c.profile >= 4) {
                s.layer(l).temporal_values[0] = 30.0f;
                s.layer(l).long_term_ref_enabled = 1;
                s.layer(l).ref_frame_num = 3;
            }
        }
        const rvcResult set = enc->SetParam(1, &s.get());
        EXPECT_EQ(set, 0) << c.what;
        if (set != 0) continue;
        // Fixed timing: every source picture is due.
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0) << c.what;
        const std::vector<uint8_t> frames = Frames(c.in_w, c.in_h, c.frames, c.format);
        std::vector<LayerRun> runs;
        const rvcResult coded = EncodeFrames(enc.get(), frames, c.in_w, c.in_h, c.format, c.frames, &runs);
        EXPECT_EQ(coded, 0) << c.what;
        if (coded != 0) continue;
        for (int32_t l = 0; l < c.layers; ++l) {
            // The rate controller may leave pictures out.
            if (c.bitrate == 0) {
                EXPECT_EQ(runs[size_t(l)].pictures, c.frames) << c.what << ", layer " << l;
            }
            EXPECT_EQ(Md5(runs[size_t(l)].stream), c.md5[size_t(l)]) << c.what << ", layer " << l;
            // A pinned stream is one ffmpeg decodes strictly into exactly the
            // encoder's reconstruction.
            std::string err;
            const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(runs[size_t(l)].stream, &err);
            EXPECT_EQ(err, "") << c.what << ", layer " << l;
            EXPECT_FALSE(runs[size_t(l)].recon.empty()) << c.what << ", layer " << l;
            EXPECT_TRUE(decoded == runs[size_t(l)].recon) << c.what << ", layer " << l;
        }
    }
}

}  // namespace
