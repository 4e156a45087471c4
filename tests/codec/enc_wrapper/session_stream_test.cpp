// Sessions end to end: ffmpeg's testsrc2 through the encoder's front door
// becomes Annex B that ffmpeg decodes with -err_detect explode -xerror
// without a message, every decoded picture equal to the core's
// reconstruction; headers checked with trace_headers.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using enc_front_test::EncodeFrames;
using enc_front_test::LayerRun;

// The result of Init is checked with EXPECT, not ASSERT, because ASSERT returns without a value
// and this function has to return the encoder. A failed Init is therefore reported, but the test
// goes on with the encoder as it is.
std::unique_ptr<ns_codec::rvcCEncoderWrapper> MakeEncoder(int32_t profile = 0) {
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(profile);
    EXPECT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    return enc;
}

// run.stream holds a layer's coded bytes and run.recon its exported I420 pictures one after
// another. A failed ASSERT leaves only this helper, not the test that called it, so code after the
// call still runs.
void ExpectDecodesToRecon(const LayerRun& run, int32_t w, int32_t h, const std::string& what) {
    ASSERT_FALSE(run.stream.empty()) << what;
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(run.stream, &err);
    EXPECT_TRUE(err.empty()) << what << ": " << err;
    ASSERT_EQ(decoded.size(), run.recon.size()) << what;
    // The check above compares two buffers that could both be short by a picture; this one ties
    // the size to the picture count. At 1280x720 a picture is 1,382,400 bytes, so eight give
    // 11,059,200.
    ASSERT_EQ(decoded.size(), size_t(w) * h * 3 / 2 * size_t(run.pictures)) << what;
    // framemd5 of the decode against framemd5 of the exported reconstruction.
    EXPECT_EQ(enc_front_test::FrameMd5OfStream(run.stream), enc_front_test::FrameMd5OfRaw(run.recon, w, h)) << what;
}

// Both entropy settings: the front door's default 0 (CABAC) and 1 (CAVLC);
// the PPS says which one the slices use.
// A multipoint encoder (connect mode 3) of the layers' sizes at 30 pictures
// a second, with the fixed frame control (every picture coded).
std::unique_ptr<ns_codec::rvcCEncoderWrapper> MultipointEncoder(const std::vector<std::pair<int32_t, int32_t>>& sizes) {
    // The first entry of sizes becomes layer 0 through the point-to-point settings, and the loop
    // adds the others from index 1, so sizes must hold at least one entry. The mode and the layer
    // count are written over the point-to-point base, and all of it has to be in the store before
    // SetParam passes it on.
    auto enc = MakeEncoder();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, sizes[0].first, sizes[0].second);
    s.get().connect_mode = 3;
    s.get().spatial_layer_num = int32_t(sizes.size());
    for (size_t l = 1; l < sizes.size(); ++l)
        enc_front_test::SetLayer(&s.layer(int32_t(l)), sizes[l].first, sizes[l].second, 30.0f);
    EXPECT_EQ(enc->SetParam(1, &s.get()), 0);
    // Control takes its value through a pointer, so the switch needs a variable of its own rather
    // than a literal.
    int32_t fixed = 1;
    EXPECT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    return enc;
}

TEST(EncoderSessionStream, I420At720pDecodesToTheReconstructionWithParameterSetsBeforeEveryIdr) {
    const int32_t w = 1280, h = 720, n = 8;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    // The second half of this test starts at a fixed offset into the buffer, so a short buffer has
    // to stop the test here; otherwise the iterators would run past its end.
    ASSERT_EQ(frames.size(), size_t(w) * h * 3 / 2 * n);
    EXPECT_EQ(ns_util::rvcEncLayerSettings{}.entropy_coding_mode, 0) << "the default is CABAC";
    // Each entropy setting gets an encoder and settings store of its own, so the second pass
    // starts again from a first picture and its counts do not mix with those of the first.
    for (int32_t entropy : {0, 1}) {
    const std::string what = entropy == 0 ? "720p, CABAC" : "720p, CAVLC";
    auto enc = MakeEncoder();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    s.layer(0).entropy_coding_mode = entropy;
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    // Fixed timing: every source picture is due.
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    std::vector<LayerRun> layers;
    // EncodeFrames adds to the runs it is given. The same vector goes into both calls, which is
    // why eight pictures in one stream are expected afterwards, four from each call.
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, 4, &layers), 0);
    // An IDR asked for in the middle.
    int32_t idr[2] = {0, 0};
    // The request is placed between two encoding calls, so it applies to the next picture coded:
    // index 4 in the stream, the second 1 in the expected IDR list.
    ASSERT_EQ(enc->SetParam(4, idr), 0);
    // The offset skips four I420 pictures: 1280 * 720 * 3 / 2 * 4 = 5,529,600 bytes. What is left
    // is exactly the four pictures this call asks for.
    ASSERT_EQ(EncodeFrames(enc.get(), std::vector<uint8_t>(frames.begin() + w * h * 3 / 2 * 4, frames.end()), w, h,
                           ns_util::VIDEOFMT_I420, 4, &layers),
              0);
    ASSERT_EQ(layers[0].pictures, 8);
    EXPECT_EQ(layers[0].idr, (std::vector<int32_t>{1, 0, 0, 0, 1, 0, 0, 0}));
    ExpectDecodesToRecon(layers[0], w, h, what);
    const std::string trace = enc_front_test::TraceHeaders(layers[0].stream);
    const std::string flag = "entropy_coding_mode_flag";
    const size_t at = trace.find(flag);
    ASSERT_NE(at, std::string::npos) << what;
    // The trace prints the bits of a field before the equals sign and its value after it, so the
    // number is read from behind the sign. std::stoi skips the blanks in front and stops at the
    // first character that is not a digit.
    const size_t eq = trace.find('=', at);
    ASSERT_NE(eq, std::string::npos) << what;
    // The setting and the syntax element run in opposite directions: setting 0 must appear as flag
    // 1 (CABAC), and setting 1 as flag 0 (CAVLC).
    EXPECT_EQ(std::stoi(trace.substr(eq + 1)), entropy == 0 ? 1 : 0) << what;
    // Every IDR slice (5) follows an SPS (7) and a PPS (8); P slices (1) have none.
    const std::vector<int> types = enc_front_test::NalTypesOf(trace);
    int idrs = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        // An IDR picture may consist of several slices, and only the first of them has the
        // parameter sets directly before it. For the types 7 8 5 5 1 the entry at index 2 is
        // checked and the one at index 3 is passed over, so the picture counts once.
        if (types[i] != 5 || (i > 0 && types[i - 1] == 5)) continue;
        ++idrs;
        // This has to be fatal: with i below 2 the index i - 2 would wrap round, being unsigned,
        // and read outside the vector.
        ASSERT_GE(i, 2u);
        EXPECT_EQ(types[i - 2], 7) << i;
        EXPECT_EQ(types[i - 1], 8) << i;
    }
    // Two IDR pictures are expected, the first of the session and the one asked for at index 4.
    // The count also keeps the loop from passing on a trace in which it found no IDR slice at all.
    EXPECT_EQ(idrs, 2) << what;
    }
}

// All ten pictures go through one EncodeFrames call with no request in between, so an IDR after
// index 0 would have been started by the encoder itself.
TEST(EncoderSessionStream, FirstPictureIsIdrAndEveryPictureDecodes) {
    const int32_t w = 352, h = 288, n = 10;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = MakeEncoder();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    std::vector<LayerRun> layers;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
    // The count is fatal because the idr entries are indexed up to n - 1 below.
    ASSERT_EQ(layers[0].pictures, n);
    EXPECT_EQ(layers[0].idr[0], 1);
    for (int i = 1; i < n; ++i) EXPECT_EQ(layers[0].idr[size_t(i)], 0) << i;
    ExpectDecodesToRecon(layers[0], w, h, "cif");
}

TEST(EncoderSessionStream, BgraThroughColourConversionAndScalingDecodes) {
    const int32_t w = 640, h = 360, n = 4;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "bgra");
    ASSERT_EQ(frames.size(), size_t(w) * h * 4 * n);
    // The three sizes take different paths from a 640x360 source: the same size needs conversion
    // alone, 320x180 is an exact half, and 400x226 scales by 1.6 across but by about 1.593 down,
    // so the two directions have different ratios.
    for (const auto& [lw, lh] : std::vector<std::pair<int32_t, int32_t>>{{640, 360}, {320, 180}, {400, 226}}) {
        auto enc = MakeEncoder();
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, lw, lh);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        std::vector<LayerRun> layers;
        ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_BGRA, n, &layers), 0);
        ASSERT_EQ(layers[0].pictures, n);
        // The decoded pictures are measured against the layer's size, not the source's. For
        // 400x226 that is 135,600 bytes a picture.
        ExpectDecodesToRecon(layers[0], lw, lh, "bgra " + std::to_string(lw) + "x" + std::to_string(lh));
    }
}

// A shared window whose valid rectangle has odd sides (the picture's own
// sides are even, as the front door asks) is coded, from BGRA and from
// I420: the pre-processing rounds the sides up to even. Every picture used
// to fail in the colour conversion or the scaler, which refuse odd
// rectangles.
TEST(EncoderSessionStream, ScreenPicturesWithOddValidSidesAreCoded) {
    const int32_t w = 128, h = 64, n = 3;
    for (const int32_t format : {ns_util::VIDEOFMT_BGRA, ns_util::VIDEOFMT_I420}) {
        SCOPED_TRACE(format);
        const std::vector<uint8_t> frames =
            enc_front_test::TestFrames(w, h, n, format == ns_util::VIDEOFMT_BGRA ? "bgra" : "yuv420p");
        // A BGRA picture takes four bytes a sample, 32,768 here, and an I420 picture one and a
        // half, 12,288. The slices taken from the test frames below depend on this being the size
        // for the format in hand.
        const size_t frame_bytes = format == ns_util::VIDEOFMT_BGRA ? size_t(w) * h * 4 : size_t(w) * h * 3 / 2;
        auto enc = MakeEncoder(4);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::ScreenPointToPoint(&s, w, h);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        std::vector<uint8_t> stream;
        int32_t produced = 0;
        for (int32_t i = 0; i < n; ++i) {
            std::vector<uint8_t> frame(frames.begin() + long(i * frame_bytes),
                                       frames.begin() + long((i + 1) * frame_bytes));
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), w, h, format);
            // The crop becomes 127x63 while the picture described by MakeInput stays 128x64. The
            // crop and the region are set to the same odd rectangle, so both ways of describing
            // the valid part agree.
            in.desc.cropWidth = w - 1;
            in.desc.cropHeight = h - 1;
            in.whole = ns_util::rvcEncRect{0, 0, w - 1, h - 1};
            // The side record points back into the same Input object, so this object must stay
            // where it is until Encode returns; a copy of it would still point to the rectangle of
            // the original.
            in.side.regions = &in.whole;
            in.side.region_count = 1;
            ns_util::rvcEncodeOutput out;
            ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << "picture " << i;
            // A picture for which nothing was produced is passed over here without a failure of
            // its own, but it leaves the tally short, and the check after the loop then fails.
            if (!out.produced) continue;
            ++produced;
            stream.insert(stream.end(), out.units[0].data, out.units[0].data + out.units[0].filled);
        }
        ASSERT_EQ(produced, n);
        // Screen streams are read by our screen-content decoder.
        std::string err;
        const std::vector<uint8_t> decoded = enc_test::DecodeWithOwnDecoder(stream, true, &err);
        EXPECT_TRUE(err.empty()) << err;
        // The size is that of the full even picture: 127x63 is rounded up to 128x64, so three
        // pictures decode to 36,864 bytes. A stream coded at a size rounded down would give fewer.
        EXPECT_EQ(decoded.size(), size_t(w) * h * 3 / 2 * n);
    }
}

TEST(EncoderSessionStream, ThreeMultipointLayersGiveThreeStreams) {
    const int32_t w = 1280, h = 720, n = 3;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    // The layers are listed from small to large, and the top one has the size of the source. The
    // table of sizes further down must keep this order, since it is indexed by layer.
    auto enc = MultipointEncoder({{320, 180}, {640, 360}, {1280, 720}});
    std::vector<LayerRun> layers;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
    const int32_t sizes[3][2] = {{320, 180}, {640, 360}, {1280, 720}};
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(layers[size_t(l)].pictures, n) << l;
        ExpectDecodesToRecon(layers[size_t(l)], sizes[l][0], sizes[l][1], "layer " + std::to_string(l));
    }
    // 1280x720 is 921,600 samples: the layers run one after another.
    auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
    // The wrapper hands out its session as a base type. The cast gives null if the settings led to
    // another kind of session, so this also proves that the multi-layer one was chosen.
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->last_parallel_threads(), 1);
}

// The multi-layer output: one record per layer, indexed by layer; the count
// grows by the layers coded, so a layer its frame control leaves out is not
// counted. An I420 input goes through the shared pre-processing too (a plain
// copy of its crop, which the layers then scale from), so a crop inside a
// larger frame gives the layer of the crop's size the same bytes as the crop
// given on its own.
TEST(EncoderSessionStream, MultipointCountGrowsByTheCodedLayersAndI420IsPreparedOnce) {
    const int32_t w = 640, h = 360, n = 3;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    // The same pictures inside a 704x400 frame at (32, 16), grey around them.
    const int32_t bw = 704, bh = 400, ox = 32, oy = 16;
    // The value 128 fills all three planes, which is mid grey in luma and neutral in chroma. The
    // border thus differs from the test picture, and a crop read from the wrong place would change
    // the coded bytes.
    std::vector<uint8_t> big(size_t(bw) * bh * 3 / 2 * n, 128);
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t* src = frames.data() + size_t(w) * h * 3 / 2 * size_t(i);
        uint8_t* dst = big.data() + size_t(bw) * bh * 3 / 2 * size_t(i);
        for (int32_t y = 0; y < h; ++y)
            std::copy_n(src + size_t(y) * w, w, dst + size_t(y + oy) * bw + ox);
        // The two passes copy U and then V, each a 320x180 plane placed into one of 352x200.
        // Position and stride are halved, so luma (32, 16) becomes chroma (16, 8), starting 8 *
        // 352 + 16 = 2,832 bytes into the plane. The offsets must be even for both planes to stay
        // aligned with the luma.
        for (int32_t p = 0; p < 2; ++p) {
            const uint8_t* sp = src + size_t(w) * h + size_t(p) * (w / 2) * (h / 2);
            uint8_t* dp = dst + size_t(bw) * bh + size_t(p) * (bw / 2) * (bh / 2);
            for (int32_t y = 0; y < h / 2; ++y)
                std::copy_n(sp + size_t(y) * (w / 2), w / 2, dp + size_t(y + oy / 2) * (bw / 2) + ox / 2);
        }
    }
    // The first index tells whether the picture came inside the larger frame, the second is the
    // layer.
    std::vector<std::vector<uint8_t>> streams[2];
    // Both passes use a new encoder with the same settings, the same number of pictures and the
    // same skip, so the way the input is described is the one thing that differs when the streams
    // are compared.
    for (int32_t framed : {0, 1}) {
        auto enc = MakeEncoder();
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 320, 180);
        s.get().connect_mode = 3;
        s.get().spatial_layer_num = 2;
        enc_front_test::SetLayer(&s.layer(1), 640, 360, 30.0f);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        int32_t fixed = 1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        streams[framed].assign(2, {});
        for (int32_t i = 0; i < n; ++i) {
            enc_front_test::Input in;
            if (framed) {
                enc_front_test::MakeInput(&in, big.data() + size_t(bw) * bh * 3 / 2 * size_t(i), bw, bh,
                                          ns_util::VIDEOFMT_I420);
                in.desc.cropX = ox;
                in.desc.cropY = oy;
                in.desc.cropWidth = w;
                in.desc.cropHeight = h;
            } else {
                // MakeInput takes a writable pointer, hence the cast; the frames are shared by
                // both passes and have to keep their contents for the comparison to mean anything.
                enc_front_test::MakeInput(&in, const_cast<uint8_t*>(frames.data()) + size_t(w) * h * 3 / 2 * size_t(i),
                                          w, h, ns_util::VIDEOFMT_I420);
            }
            // The second picture: layer 0 is asked to leave it out.
            if (i == 1) enc->config()->layer_state(0).skip_requested = 1;
            ns_util::rvcEncodeOutput out;
            ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << i;
            ASSERT_EQ(out.produced, 1) << i;
            // With layer 0 left out of the second picture the counts run 2, 1, 2. The count is
            // therefore not the range of valid indexes: at the second picture it is 1, yet the
            // coded data is in units[1].
            EXPECT_EQ(out.count, i == 1 ? 1 : 2) << framed << " " << i;
            EXPECT_EQ(out.units[0].filled == 0, i == 1) << framed << " " << i;
            ASSERT_GT(out.units[1].filled, 0u) << framed << " " << i;
            // The loop goes over both layers rather than up to out.count, which would miss layer 1
            // when layer 0 is left out. A unit with filled at 0 adds nothing to its stream.
            for (int32_t l = 0; l < 2; ++l)
                streams[framed][size_t(l)].insert(streams[framed][size_t(l)].end(), out.units[l].data,
                                                  out.units[l].data + out.units[l].filled);
            auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
            ASSERT_NE(multi, nullptr);
            // The shared step copied the I420 crop (no conversion, no scaling).
            EXPECT_EQ(multi->preprocess()->last_stages(), (std::vector<int32_t>{ns_codec::pstage::copy}))
                << framed << " " << i;
        }
    }
    // Layer 0 is scaled from the prepared picture and layer 1 has the crop's own size, so equality
    // of both shows that neither path picks up samples from the grey border.
    EXPECT_EQ(streams[0][0], streams[1][0]) << "320x180";
    EXPECT_EQ(streams[0][1], streams[1][1]) << "640x360";
    std::string err;
    EXPECT_EQ(enc_front_test::DecodeStrict(streams[1][1], &err).size(), size_t(w) * h * 3 / 2 * n) << err;
}

// A turned input in a multipoint session: the shared picture is turned once
// (its stages and tool bits are the sequence's), each layer only scales from
// it (or copies it), and every layer's stream decodes at the turned size.
TEST(EncoderSessionStream, MultipointTurnsTheSharedPictureOnce) {
    const int32_t w = 320, h = 240, n = 2;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    // The source is 320x240, and a quarter turn makes it 240x320. The layers are given in the
    // turned shape: layer 1 equals the turned picture, and layer 0 is half of it in each
    // direction.
    auto enc = MultipointEncoder({{120, 160}, {240, 320}});
    std::vector<std::vector<uint8_t>> streams(2);
    for (int32_t i = 0; i < n; ++i) {
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, const_cast<uint8_t*>(frames.data()) + size_t(w) * h * 3 / 2 * size_t(i), w, h,
                                  ns_util::VIDEOFMT_I420);
        // The input record is new for each picture, so the turn has to be asked for each time.
        in.side.rotation = 1;
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << i;
        ASSERT_EQ(out.count, 2) << i;
        for (int32_t l = 0; l < 2; ++l)
            streams[size_t(l)].insert(streams[size_t(l)].end(), out.units[l].data,
                                      out.units[l].data + out.units[l].filled);
        auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
        ASSERT_NE(multi, nullptr);
        EXPECT_EQ(multi->preprocess()->mode(), ns_codec::pmode::master);
        // The configuration switches spatial denoise on for small camera layers: the shared picture's.
        const bool denoise = enc->config()->sequence_tools().spatial_denoise != 0;
        EXPECT_EQ(multi->preprocess()->last_stages(),
                  (std::vector<int32_t>{ns_codec::pstage::rotate,
                                        denoise ? ns_codec::pstage::denoise : ns_codec::pstage::copy}));
        // The tool word has one bit for each stage that changes the picture, at the position of
        // the stage's number. A plain copy is listed among the stages but sets no bit, so without
        // denoise the rotate bit stands alone.
        EXPECT_EQ(enc->config()->sequence_tools().preproc_tools,
                  (1 << ns_codec::pstage::rotate) | (denoise ? 1 << ns_codec::pstage::denoise : 0));
        for (int32_t slot = 0; slot < ns_codec::rvcCEncodeConfig::kSlots; ++slot) {
            const ns_codec::rvcCEncodeSession* child = multi->child(slot);
            // Sessions exist per slot, not per layer, so some slots may be empty or may not have
            // handled a picture yet; those have no stages to compare.
            if (child == nullptr || child->preprocess()->last_stages().empty()) continue;
            EXPECT_EQ(child->preprocess()->mode(), ns_codec::pmode::child);
            const auto& stages = child->preprocess()->last_stages();
            const int32_t layer = child->layer();
            // No rotate stage may appear here, for a layer that turned the picture again would
            // undo the shared work. Layer 0 halves 240x320 to 120x160 and so needs the scaler;
            // layer 1 has the same size and is copied.
            EXPECT_EQ(stages, (std::vector<int32_t>{layer == 0 ? ns_codec::pstage::bilinear : ns_codec::pstage::copy}))
                << "layer " << layer;
        }
        // The layers' words hold their own stages alone: the scaler's bit for layer 0, and 0 for
        // layer 1, whose copy sets none. The rotate bit stays in the sequence's word.
        EXPECT_EQ(enc->config()->layer_state(0).preproc_tools, 1 << ns_codec::pstage::bilinear);
        EXPECT_EQ(enc->config()->layer_state(1).preproc_tools, 0);
    }
    const int32_t sizes[2][2] = {{120, 160}, {240, 320}};
    for (int32_t l = 0; l < 2; ++l) {
        std::string err;
        EXPECT_EQ(enc_front_test::DecodeStrict(streams[size_t(l)], &err).size(),
                  size_t(sizes[l][0]) * sizes[l][1] * 3 / 2 * n)
            << "layer " << l << " " << err;
    }
}

TEST(EncoderSessionStream, LayersAbove921600SamplesRunInParallel) {
    const int32_t w = 1920, h = 1080, n = 2;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    // The encoder is made by hand because MakeEncoder would already have called Init, and the
    // platform record has to be set before that.
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ns_codec::rvcEncPlatform p;
    // A fixed core count keeps the expected number of threads from depending on the machine that
    // runs the test.
    p.cores = 4;
    p.brand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    enc->SetPlatformForTest(p);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 640, 360);
    s.get().connect_mode = 3;
    s.get().spatial_layer_num = 2;
    enc_front_test::SetLayer(&s.layer(1), 1920, 1080, 30.0f);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    std::vector<LayerRun> layers;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
    auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
    ASSERT_NE(multi, nullptr);
    // The large layer has 1920 * 1080 = 2,073,600 samples, above the limit, so the two layers get
    // a thread each. The decode checks that follow show that running side by side leaves both
    // streams correct.
    EXPECT_EQ(multi->last_parallel_threads(), 2);
    ExpectDecodesToRecon(layers[0], 640, 360, "small");
    ExpectDecodesToRecon(layers[1], 1920, 1080, "large");
}

TEST(EncoderSessionStream, ThreeTemporalLayersAndARepeatRequest) {
    const int32_t w = 176, h = 144, n = 9;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = MakeEncoder();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    // The layer settings are changed after PointToPoint has filled the store and before SetParam
    // hands it over.
    s.layer(0).temporal_layer_num = 3;
    s.layer(0).ref_frame_num = 2;
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    std::vector<LayerRun> layers;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, n, &layers), 0);
    // The pattern 0, 2, 1, 2 repeats every four pictures. Nine pictures cover it twice and begin a
    // third round, so the return to layer 0 is seen at indexes 4 and 8.
    EXPECT_EQ(layers[0].temporal_ids, (std::vector<int32_t>{0, 2, 1, 2, 0, 2, 1, 2, 0}));
    ExpectDecodesToRecon(layers[0], w, h, "temporal layers");
}

TEST(EncoderSessionStream, ARepeatRequestRepeatsThePreviousPicture) {
    const int32_t w = 176, h = 144, n = 4;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    auto enc = MakeEncoder();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    std::vector<LayerRun> layers;
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, 2, &layers), 0);
    int32_t layer = 0;
    // The value passed is the index of the layer to repeat. The request is made after two
    // pictures, so there is a previous picture for the third one to repeat.
    ASSERT_EQ(enc->SetParam(5, &layer), 0);
    // Two I420 pictures take w * h * 3 bytes, 76,032 here, so this call starts with the third
    // source picture. That picture is still handed in, although the repeat keeps it from being
    // shown.
    ASSERT_EQ(EncodeFrames(enc.get(), std::vector<uint8_t>(frames.begin() + w * h * 3, frames.end()), w, h,
                           ns_util::VIDEOFMT_I420, 2, &layers),
              0);
    ASSERT_EQ(layers[0].pictures, 4);
    ExpectDecodesToRecon(layers[0], w, h, "repeat");
    // The third picture (the repeat) decodes to the second.
    const std::vector<std::string> md5 = enc_front_test::FrameMd5OfStream(layers[0].stream);
    ASSERT_EQ(md5.size(), 4u);
    EXPECT_EQ(md5[2], md5[1]);
    // The fourth picture must differ again, which shows that one request covers one picture and
    // that the session then returns to coding its input.
    EXPECT_NE(md5[3], md5[2]);
}

TEST(EncoderSessionStream, PictureCounterWrapsAtItsModulus) {
    const int32_t w = 64, h = 64;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 3, "yuv420p");
    auto enc = MakeEncoder();
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    // The counter is set after the settings are applied and before the first picture, which then
    // carries the value itself: 0xFFFF, not the one after it.
    enc->config()->SetPictureCounter(0xFFFF);
    std::vector<uint16_t> numbers;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame(frames.begin() + i * w * h * 3 / 2, frames.begin() + (i + 1) * w * h * 3 / 2);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0);
        ASSERT_EQ(out.produced, 1);
        numbers.push_back(out.units[0].side->picture_number);
        // Every NAL entry points behind its start code and at the picture information.
        const auto& u = out.units[0];
        ASSERT_GT(u.nal_count, 0u);
        for (uint32_t k = 0; k < u.nal_count; ++k) {
            // A start code ends in the bytes 0, 0, 1. The entry points just behind it into the
            // coded data, so the byte at index -1 exists and must be 1.
            EXPECT_EQ(u.nals[k].data[-1], 1);
            EXPECT_EQ(u.nals[k].length, u.nals[k].length2);
            EXPECT_EQ(u.nals[k].side_size, 36u);
        }
    }
    EXPECT_EQ(numbers, (std::vector<uint16_t>{0xFFFF, 0, 1}));
}

}  // namespace

namespace {

// Stages switched on through the encoder: the test control's sequence word
// turns on colour adaptation (bit 2), spatial denoise (bit 8) and sharpening
// (bit 12); the input's side record asks for a quarter turn. The layer's
// state names the stages that ran, and the stream still decodes to the
// core's reconstruction.
TEST(EncoderSessionStream, SwitchedOnStagesRunAndTheStreamDecodes) {
    struct Row {
        const char* what;
        int32_t word;      // the sequence word (-1 none)
        int32_t rotation;  // quarter turns of the input
        int32_t lw, lh;
        int32_t tools;
    };
    // The bits that switch stages on and the bits that report them are numbered differently. The
    // first row asks with bits 2, 8 and 12 and expects bits 13, 4 and 10 back; in the second row
    // no stage bit is set, and the reported bit 2 comes from the turn alone.
    const Row rows[] = {
        {"adaptation, denoise, sharpening", 0x8000 | (1 << 2) | (1 << 8) | (1 << 12), 0, 320, 240,
         (1 << 13) | (1 << 4) | (1 << 10)},
        {"a quarter turn", 0x8000, 1, 240, 320, 1 << 2},
    };
    const int32_t w = 320, h = 240, n = 3;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, n, "yuv420p");
    for (const Row& r : rows) {
        auto enc = MakeEncoder();
        int32_t fixed = 1;
        // Both controls are given before SetParam, so the sequence word is already stored when the
        // layer settings are applied.
        ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        int32_t word = r.word;
        ASSERT_EQ(enc->Control(ns_codec::ectl::stored_value, &word, nullptr), 0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, r.lw, r.lh);
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0) << r.what;
        LayerRun run;
        std::vector<uint8_t> frame(size_t(w) * h * 3 / 2);
        for (int32_t i = 0; i < n; ++i) {
            std::copy(frames.begin() + long(frame.size()) * i, frames.begin() + long(frame.size()) * (i + 1),
                      frame.begin());
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
            in.side.rotation = r.rotation;
            // The request is passed by address, and being static it outlives the loop and the
            // encoder, so a pointer kept by the session would stay valid.
            static ns_avc::rvcEncReconRequest always{1};
            // Before the first picture there may be no session or no core yet, so the request is
            // made only once both exist. After a successful Encode with output they are used
            // without this test.
            if (enc->session() != nullptr && enc->session()->core() != nullptr)
                enc->session()->Control(ns_avc::enc_control::kReconRequest, &always, nullptr);
            ns_util::rvcEncodeOutput out;
            ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << r.what;
            ASSERT_EQ(out.produced, 1) << r.what;
            run.stream.insert(run.stream.end(), out.units[0].data, out.units[0].data + out.units[0].filled);
            ++run.pictures;
            // The export adds to the end of run.recon, so the pictures line up with those in the
            // stream. It has to happen before the next Encode replaces the last reconstruction.
            enc->session()->core()->LastReconstruction()->ExportI420(&run.recon, r.lw, r.lh);
        }
        EXPECT_EQ(enc->config()->layer_state(0).preproc_tools, r.tools) << r.what;
        ExpectDecodesToRecon(run, r.lw, r.lh, r.what);
    }
}

}  // namespace

namespace {

// Opening the multi-layer session: it needs the shared pre-processor's
// video processing (0xFF44FFF5 without a pre-processor), makes one session
// and pre-processor per resolution slot, and encodes only while open.
TEST(EncoderMultiSpatialSession, OpenNeedsTheSharedPreprocessor) {
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    std::unique_ptr<ns_codec::rvcCEncodeConfig> config = enc_front_test::CheckedAppliedConfig(&s);
    ASSERT_TRUE(config);
    ns_util::rvcResult r = 0;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> pre(ns_codec::rvcCEncPreprocess::Create(nullptr, &r));
    ASSERT_TRUE(pre) << r;
    std::vector<uint8_t> frame(64 * 64 * 3 / 2, 128);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    // These sessions are called directly, so the test supplies the array of units itself. Through
    // the wrapper an output record can be passed in empty, as the tests above do.
    ns_util::rvcEncAccessUnit units[5];
    ns_util::rvcEncodeOutput out;
    out.units = units;

    // Without a pre-processor the session must refuse to encode both before Init and after the
    // failed Init, with the same code each time, and the failure must leave no child behind.
    ns_codec::rvcCEncodeMultiSpatialSession bare(nullptr, config.get(), nullptr, nullptr);
    EXPECT_EQ(bare.Encode(&in.desc, &out), static_cast<ns_util::rvcResult>(0xFF9DFFF5u));
    EXPECT_EQ(bare.Init(), static_cast<ns_util::rvcResult>(0xFF44FFF5u));
    EXPECT_EQ(bare.child(0), nullptr);
    EXPECT_EQ(bare.Encode(&in.desc, &out), static_cast<ns_util::rvcResult>(0xFF9DFFF5u));

    // The session is given plain pointers to the configuration and the pre-processor. Both are
    // declared earlier, so they are destroyed after it.
    ns_codec::rvcCEncodeMultiSpatialSession session(nullptr, config.get(), pre.get(), nullptr);
    ASSERT_EQ(session.Init(), 0);
    for (int32_t k = 0; k < ns_codec::rvcCEncodeConfig::kSlots; ++k) {
        ASSERT_NE(session.child(k), nullptr) << k;
        EXPECT_NE(session.child(k)->preprocess(), nullptr) << k;
        // A child's pre-processor must be a different object from the shared one, because the two
        // work in different modes and keep their own record of stages.
        EXPECT_NE(session.child(k)->preprocess(), pre.get()) << k;
    }
    EXPECT_EQ(session.Uninit(), 0);
    // Closing removes the children and returns the session to the state before Init, where Encode
    // gives the same refusal as one that was never opened.
    EXPECT_EQ(session.child(0), nullptr);
    EXPECT_EQ(session.Encode(&in.desc, &out), static_cast<ns_util::rvcResult>(0xFF9DFFF5u));
}

// Without an output array the picture's layers are brought up to date but
// none is coded: no failure, no picture number used; the next picture with
// an output array codes both layers.
TEST(EncoderMultiSpatialSession, NoOutputArrayCodesNoLayer) {
    const int32_t w = 640, h = 360;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 3, "yuv420p");
    auto enc = MultipointEncoder({{320, 180}, {640, 360}});
    std::vector<LayerRun> layers;
    // One picture goes through the wrapper first so that the session exists and is open; the calls
    // below then go straight to it.
    ASSERT_EQ(EncodeFrames(enc.get(), frames, w, h, ns_util::VIDEOFMT_I420, 1, &layers), 0);
    auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
    ASSERT_NE(multi, nullptr);
    std::vector<uint8_t> frame(frames.begin() + long(w) * h * 3 / 2, frames.begin() + long(w) * h * 3);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    const uint16_t before = enc->config()->PictureNumber();
    // Two forms of having no output are tried: no record at all, and a record whose array of units
    // is not set. Both must succeed.
    EXPECT_EQ(multi->Encode(&in.desc, nullptr), 0);
    ns_util::rvcEncodeOutput no_units;
    EXPECT_EQ(multi->Encode(&in.desc, &no_units), 0);
    EXPECT_EQ(no_units.count, 0);
    EXPECT_EQ(no_units.produced, 0);
    EXPECT_EQ(enc->config()->PictureNumber(), before);
    ns_util::rvcEncodeOutput out;
    // The same input is sent once more, now through the wrapper, which provides the units. That
    // both layers come out shows that the two empty calls did not disturb the session.
    ASSERT_EQ(enc->Encode(&in.desc, &out), 0);
    EXPECT_EQ(out.count, 2);
    EXPECT_GT(out.units[0].filled, 0u);
    EXPECT_GT(out.units[1].filled, 0u);
}

}  // namespace
