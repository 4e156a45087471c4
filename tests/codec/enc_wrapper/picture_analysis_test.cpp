// The analysis of each picture before it is coded, end to end through the
// encoder: a new scene starts an IDR once the layer's minimum gap since the
// last one has passed (analysed against the core's reconstruction or, for
// larger layers, against the kept picture at a quarter of each side), and a
// screen picture whose changed region scrolled hands the core that region
// with its displacement; the regions of interest a picture gives reach its
// last layer's stream as the picture's region-of-interest SEI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/avc/sideinfo/side_info.h"
#include "codec/enc_core/enc_sc_core.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using enc_front_test::EncodeFrames;
using enc_front_test::LayerRun;

// Packed I420 noise (every 8x8 block far from any smooth picture).
std::vector<uint8_t> NoiseFrame(int32_t w, int32_t h, uint32_t seed) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    std::mt19937 rng(seed);
    for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
    return f;
}

void ExpectDecodesToRecon(const LayerRun& run, int32_t w, int32_t h, const std::string& what) {
    ASSERT_FALSE(run.stream.empty()) << what;
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(run.stream, &err);
    EXPECT_TRUE(err.empty()) << what << ": " << err;
    ASSERT_EQ(decoded.size(), size_t(w) * h * 3 / 2 * size_t(run.pictures)) << what;
    EXPECT_EQ(enc_front_test::FrameMd5OfStream(run.stream), enc_front_test::FrameMd5OfRaw(run.recon, w, h)) << what;
}

TEST(EncoderPictureAnalysis, ANewSceneStartsAnIdrAfterTheMinimumGap) {
    struct Row {
        const char* what;
        int32_t w, h;
        int32_t scene_detect;  // the test control's analysis word: 1 on, 0 off
        std::vector<int32_t> idr_at;
    };
    // Pictures 0-9 testsrc2, 10-24 one noise picture, 25-29 testsrc2 again:
    // the cut at 10 comes 10 pictures after the IDR (not more than 16), the
    // one at 25 comes 25 after it.
    const Row rows[] = {
        {"against the core's reconstruction", 320, 240, 1, {0, 25}},
        {"against the kept quarter-size picture", 640, 368, 1, {0, 25}},
        {"scene detection switched off", 320, 240, 0, {0}},
    };
    for (const Row& r : rows) {
        const int32_t n = 30;
        const size_t bytes = size_t(r.w) * r.h * 3 / 2;
        const std::vector<uint8_t> moving = enc_front_test::TestFrames(r.w, r.h, n, "yuv420p");
        const std::vector<uint8_t> noise = NoiseFrame(r.w, r.h, 7);
        std::vector<uint8_t> frames(moving);
        for (int32_t i = 10; i < 25; ++i) std::memcpy(frames.data() + bytes * size_t(i), noise.data(), bytes);
        auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
        ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
        // Fixed timing (every picture due) with the test control on.
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        int32_t layer = 0;
        int32_t word = 0x8000 | r.scene_detect;
        ASSERT_EQ(enc->Control(ns_codec::ectl::override_a, &layer, &word), 0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, r.w, r.h);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), frames, r.w, r.h, ns_util::VIDEOFMT_I420, n, &layers), 0) << r.what;
        ASSERT_EQ(layers[0].pictures, n) << r.what;
        std::vector<int32_t> idr_at;
        for (int32_t i = 0; i < n; ++i)
            if (layers[0].idr[size_t(i)] == 1) idr_at.push_back(i);
        EXPECT_EQ(idr_at, r.idr_at) << r.what;
        // The IDR is a real one: parameter sets and an IDR slice at the cut.
        const std::vector<int> types = enc_front_test::NalTypesOf(enc_front_test::TraceHeaders(layers[0].stream));
        EXPECT_EQ(std::count(types.begin(), types.end(), 5), static_cast<long>(r.idr_at.size())) << r.what;
        ExpectDecodesToRecon(layers[0], r.w, r.h, r.what);
    }
}

// Text-like screen content: rows of distinct short runs.
std::vector<uint8_t> TextPage(int32_t w, int32_t h, int32_t rows, uint32_t seed) {
    std::vector<uint8_t> page(size_t(w) * rows);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < w; x += 4) {
            const uint8_t v = (rng() & 1) ? 20 : 230;
            for (int32_t k = 0; k < 4 && x + k < w; ++k) page[size_t(y) * w + size_t(x + k)] = v;
        }
    (void)h;
    return page;
}

// A packed I420 picture showing the page from row `top` (grey chroma).
std::vector<uint8_t> PageAt(const std::vector<uint8_t>& page, int32_t w, int32_t h, int32_t top) {
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
    std::memcpy(f.data(), page.data() + size_t(top) * w, size_t(w) * h);
    return f;
}

TEST(EncoderPictureAnalysis, AScrolledRegionReachesTheCoreWithItsDisplacement) {
    const int32_t w = 320, h = 240;
    const std::vector<uint8_t> text = TextPage(w, h, h + 64, 3);
    std::vector<uint8_t> noise = NoiseFrame(w, h + 64, 5);
    noise.resize(size_t(w) * (h + 64));
    struct Row {
        const char* what;
        const std::vector<uint8_t>* page;
        int32_t sequence_word;  // the test control's sequence override (-1: none)
        int32_t scroll_detect;  // the derived switch after the override
        int32_t expected_dy;
    };
    const Row rows[] = {
        {"text, scrolling detection on", &text, -1, 1, 16},
        {"text, scrolling detection switched off", &text, 0x8000, 0, 0},
        // Noise is not screen content: the content detection keeps the scrolling detection from running.
        {"noise, content detection on", &noise, -1, 1, 0},
        {"noise, content detection switched off", &noise, 0x8000 | (1 << 6), 1, 16},
    };
    for (const Row& r : rows) {
        auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(4);
        ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        if (r.sequence_word >= 0) {
            // Bit 15 applies the word: bit 4 content detection, bit 6 scrolling detection.
            int32_t word = r.sequence_word;
            ASSERT_EQ(enc->Control(ns_codec::ectl::stored_value, &word, nullptr), 0);
        }
        // A screen layer in point-to-point mode at constant QP.
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::ScreenPointToPoint(&s, w, h);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        // The page, then the page scrolled up by 16 rows; every picture reports the whole picture as changed.
        std::vector<uint8_t> frames = PageAt(*r.page, w, h, 0);
        const std::vector<uint8_t> second = PageAt(*r.page, w, h, 16);
        frames.insert(frames.end(), second.begin(), second.end());
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, 2, &layers), 0) << r.what;
        ASSERT_EQ(layers[0].pictures, 2) << r.what;
        EXPECT_EQ(enc->config()->sequence_tools().scroll_detect, r.scroll_detect) << r.what;
        const std::vector<ns_avc::rvcEncRegion>& moves = enc->session()->last_moves();
        if (r.expected_dy == 0) {
            EXPECT_TRUE(moves.empty()) << r.what;
        } else {
            ASSERT_EQ(moves.size(), 1u) << r.what;
            EXPECT_EQ(moves[0].x, 0);
            EXPECT_EQ(moves[0].y, 0);
            EXPECT_EQ(moves[0].width, w);
            EXPECT_EQ(moves[0].height, h);
            EXPECT_EQ(moves[0].displacement, r.expected_dy << 16) << r.what;
        }
        ExpectDecodesToRecon(layers[0], w, h, r.what);
    }
}

// A screen picture the frame control drops (a skip request) is left out; with
// the configuration's switch for analysing dropped pictures it still goes
// through the content detection (a noise picture then turns the detection's
// answer from screen content to not), and when that detection would compare
// with the core's reconstruction but the core holds none (its pictures were
// dropped by a new configuration), the picture is coded after all, as an IDR.
TEST(EncoderPictureAnalysis, ADroppedScreenPictureIsAnalysedOrCodedAsIdrWithoutAReconstruction) {
    const int32_t w = 320, h = 240;
    const std::vector<uint8_t> text = TextPage(w, h, h, 3);
    const std::vector<uint8_t> page = PageAt(text, w, h, 0);
    const std::vector<uint8_t> noise = NoiseFrame(w, h, 9);
    struct Row {
        const char* what;
        int32_t analyse;        // the configuration's switch
        int32_t lose_pictures;  // the core is configured anew before the dropped picture
        int32_t produced;       // the dropped picture is coded after all
        int32_t content;        // the content detection's answer afterwards
    };
    const Row rows[] = {
        {"not analysed", 0, 0, 0, 1},
        {"analysed", 1, 0, 0, 0},
        {"analysed, no reconstruction to compare with", 1, 1, 1, 0},
        {"not analysed, no reconstruction", 0, 1, 0, 1},
    };
    for (const Row& r : rows) {
        auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(4);
        ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::ScreenPointToPoint(&s, w, h);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        enc->config()->SetAnalyseDropped(r.analyse);
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), page, w, h, ns_util::VIDEOFMT_I420, 1, &layers), 0) << r.what;
        // The screen profile's core (the screen-content core, whose
        // reconstruction the detection compares with) is configured anew,
        // starting with an IDR, with short-term references only.
        enc->config()->layer_state(0).core.long_term = 0;
        std::vector<uint8_t> frames = page;
        frames.insert(frames.end(), page.begin(), page.end());
        ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, 2, &layers), 0) << r.what;
        ASSERT_EQ(layers[0].pictures, 3) << r.what;
        EXPECT_EQ(layers[0].idr, (std::vector<int32_t>{1, 1, 0})) << r.what;
        ns_codec::rvcCEncodeSession* session = enc->session();
        ASSERT_NE(session, nullptr);
        // The layer's core is the screen-content core.
        EXPECT_NE(dynamic_cast<ns_avc::rvcCScEncoderCore*>(session->core()), nullptr) << r.what;
        ASSERT_EQ(session->preprocess()->content_result(), 1) << r.what;
        if (r.lose_pictures) {
            const ns_codec::rvcEncLayerState& st = enc->config()->layer_state(0);
            ASSERT_EQ(session->core()->Configure(st.core, st.slice_count), 0) << r.what;
            ASSERT_EQ(session->core()->LastReconstruction(), nullptr) << r.what;
        }
        // The noise picture, which layer 0 is asked to skip.
        ASSERT_EQ(enc->config()->RequestSkipFrame(0), 0) << r.what;
        std::vector<uint8_t> frame(noise);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        in.whole = ns_util::rvcEncRect{0, 0, w, h};
        in.side.regions = &in.whole;
        in.side.region_count = 1;
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << r.what;
        EXPECT_EQ(out.produced, r.produced) << r.what;
        if (r.produced) {
            ASSERT_NE(out.units[0].side, nullptr) << r.what;
            EXPECT_EQ(out.units[0].side->idr, 1) << r.what;
        }
        EXPECT_EQ(session->preprocess()->content_result(), r.content) << r.what;
    }
}

// The picture-ROI record of an access unit's SEI NAL units, when one carries it.
bool ParseRegions(const std::vector<uint8_t>& au, ns_base::rvcCPacketUnitExtParser* parser) {
    bool found = false;
    for (size_t i = 0; i + 4 < au.size(); ++i) {
        if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)) continue;
        size_t end = i + 4;
        while (end + 3 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && au[end + 2] == 0 && au[end + 3] == 1))
            ++end;
        if (end + 3 >= au.size()) end = au.size();
        if ((au[i + 4] & 0x1F) != 6) continue;
        std::vector<uint8_t> rbsp;
        int zeros = 0;
        for (size_t k = i + 4; k < end; ++k) {
            if (au[k] == 3 && zeros == 2) {
                zeros = 0;
                continue;
            }
            rbsp.push_back(au[k]);
            zeros = au[k] == 0 ? zeros + 1 : 0;
        }
        ns_avc::rvcCBsReader reader;
        reader.Attach(rbsp.data(), int32_t(rbsp.size()));
        reader.ReadBits(8);
        parser->roi()->regionsValid = 0;
        if (parser->ParseSeiPayload(&reader) == 0 && parser->roi()->regionsValid) found = true;
    }
    return found;
}

TEST(EncoderPictureAnalysis, RegionsOfInterestOfAPictureTravelAsItsSei) {
    const int32_t w = 320, h = 240, n = 4;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    // Pictures 1 and 2 give one box (left, top, right, bottom, value); 0 and 3 none.
    ns_util::rvcEncRoiBoxes boxes;
    boxes.count = 1;
    const float box[5] = {0.25f, 0.25f, 0.75f, 0.5f, 3.0f};
    std::copy(box, box + 5, boxes.boxes[0]);
    std::unique_ptr<ns_base::rvcCPacketUnitExtParser> parser(ns_base::rvcCPacketUnitExtParser::Create());
    ASSERT_TRUE(parser);
    std::vector<uint8_t> stream;
    const size_t bytes = size_t(w) * h * 3 / 2;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> frame(frames.begin() + long(bytes * size_t(i)), frames.begin() + long(bytes * size_t(i + 1)));
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        const bool with = i == 1 || i == 2;
        if (with) in.side.roi = &boxes;
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << i;
        ASSERT_EQ(out.produced, 1) << i;
        const ns_util::rvcEncAccessUnit& u = out.units[0];
        const std::vector<uint8_t> au(u.data, u.data + u.filled);
        stream.insert(stream.end(), au.begin(), au.end());
        EXPECT_EQ(ParseRegions(au, parser.get()), with) << i;
        if (!with) continue;
        const ns_base::rvcCPicRoiInfoExtParser& roi = *parser->roi();
        EXPECT_EQ(roi.regionCount, 1) << i;
        EXPECT_FLOAT_EQ(roi.region[0].left, 0.25f) << i;
        EXPECT_FLOAT_EQ(roi.region[0].top, 0.25f) << i;
        EXPECT_FLOAT_EQ(roi.region[0].right, 0.75f) << i;
        EXPECT_FLOAT_EQ(roi.region[0].bottom, 0.5f) << i;
    }
    // The stream decodes silently around the SEI units (a strict decoder
    // refuses a tagged record shorter than a user-data identifier).
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeLenient(stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(decoded.size(), bytes * size_t(n));
}

TEST(EncoderPictureAnalysis, OnlyTheLastMultipointLayerSendsThePicturesRegions) {
    const int32_t w = 640, h = 360, n = 2;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 320, 180);
    s.get().connect_mode = 3;
    s.get().spatial_layer_num = 2;
    enc_front_test::SetLayer(&s.layer(1), 640, 360, 30.0f);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    ns_util::rvcEncRoiBoxes boxes;
    boxes.count = 1;
    const float box[5] = {0.5f, 0.0f, 1.0f, 0.5f, 1.0f};
    std::copy(box, box + 5, boxes.boxes[0]);
    std::unique_ptr<ns_base::rvcCPacketUnitExtParser> parser(ns_base::rvcCPacketUnitExtParser::Create());
    const size_t bytes = size_t(w) * h * 3 / 2;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> frame(frames.begin() + long(bytes * size_t(i)), frames.begin() + long(bytes * size_t(i + 1)));
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        in.side.roi = &boxes;
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << i;
        ASSERT_EQ(out.produced, 1) << i;
        ASSERT_GE(out.count, 2) << i;
        for (int32_t l = 0; l < 2; ++l) {
            const ns_util::rvcEncAccessUnit& u = out.units[l];
            ASSERT_GT(u.filled, 0u) << i << " layer " << l;
            EXPECT_EQ(ParseRegions(std::vector<uint8_t>(u.data, u.data + u.filled), parser.get()), l == 1)
                << i << " layer " << l;
        }
        EXPECT_FLOAT_EQ(parser->roi()->region[0].left, 0.5f) << i;
    }
}

}  // namespace
