// The configuration's single-word reads the sessions use, the repeat test,
// the side-information writer's stream clock, and the direct path's answer
// to a unit its parse-only decoder had no picture for.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec/avc/enc_wrapper/enc_side_info_writer.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "codec/enc_core/enc_core.h"
#include "codec/util/decoder_api.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncSettingsStore;

using enc_front_test::CheckedAppliedConfig;

// The reads are compared by address, so they must hand out the configuration's own records and not
// copies. An index outside the range gives a null pointer or 0 instead of touching a neighbouring
// record.
TEST(EncoderConfigReads, LayerRecordsOnlyForLayerIndexesZeroToFour) {
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    auto c = CheckedAppliedConfig(&s);
    EXPECT_EQ(c->SequenceSettings(), &c->sequence_tools());
    EXPECT_EQ(c->GlobalToolMask(), &c->sequence_tools().preproc_tools);
    // The two ends of the valid range; the loop below takes the indexes just outside it and one
    // far away.
    for (int32_t layer : {0, 4}) {
        EXPECT_EQ(c->LayerTools(layer), &c->layer_state(layer).tools) << layer;
        EXPECT_EQ(c->LayerToolMask(layer), &c->layer_state(layer).preproc_tools) << layer;
        EXPECT_EQ(c->LayerCoreConfig(layer), &c->layer_state(layer).core) << layer;
        EXPECT_EQ(c->LayerAnalysisSwitch(layer), 1) << layer;
    }
    for (int32_t layer : {-1, 5, 1000}) {
        EXPECT_EQ(c->LayerTools(layer), nullptr) << layer;
        EXPECT_EQ(c->LayerToolMask(layer), nullptr) << layer;
        EXPECT_EQ(c->LayerAnalysisSwitch(layer), 0) << layer;
        EXPECT_EQ(c->LayerCoreConfig(layer), nullptr) << layer;
        EXPECT_EQ(c->HardwareCore(layer), nullptr) << layer;
        EXPECT_EQ(c->IdrRequest(layer), 0) << layer;
    }
    // The derived layer's core configuration is what the reads hand out.
    EXPECT_EQ(c->LayerCoreConfig(0)->width, 64);
    // No caller's access unit, no transcoder input.
    EXPECT_EQ(c->DirectInput(), nullptr);
    EXPECT_EQ(c->AssistRecord(), nullptr);
    ns_util::rvcAccessUnit unit;
    // The configuration keeps the caller's pointer, so the unit must stay alive while it is
    // attached. Only the layer named here goes into direct mode; layer 1 still answers 0.
    c->SetDirectInput(0, &unit);
    EXPECT_EQ(c->DirectInput(), &unit);
    EXPECT_EQ(c->DirectMode(0), 1);
    EXPECT_EQ(c->DirectMode(1), 0);
}

TEST(EncoderConfigReads, DeferKeyFrameAnswersWhetherThePictureRepeats) {
    // Each row sets up a fresh configuration. The profile is 0 for camera, 2 for movie and 4 for
    // screen content, and since_idr is 0 for the first picture after an IDR.
    struct Row {
        const char* name;
        int32_t profile;
        int32_t temporal_layers;
        bool allow;
        bool idr;
        int32_t since_idr;
        int32_t temporal_id;
        int32_t expected;
        // The default lets the rows without a rectangle leave this last field out.
        bool regions = false;  // the picture reported a changed rectangle
    };
    // The top temporal layer is the count minus one: with two layers, id 0 must not repeat and id
    // 1 may, while with a single layer id 0 is already the top. The changed-rectangle rows equal a
    // repeating row except for the rectangle, which alone turns the answer to 0.
    const Row rows[] = {
        {"no repeat allowed", 0, 1, false, false, 5, 0, 0},
        {"allowed, top layer", 0, 1, true, false, 5, 0, 1},
        {"first picture after the IDR", 0, 1, true, false, 0, 0, 0},
        {"IDR requested after the repeat", 0, 1, true, true, 5, 0, 0},
        {"camera: below the top temporal layer", 0, 2, true, false, 5, 0, 0},
        {"camera: the top temporal layer", 0, 2, true, false, 5, 1, 1},
        {"screen: at least the last temporal id", 4, 1, true, false, 5, 0, 1},
        {"screen: a changed rectangle", 4, 1, true, false, 5, 0, 0, true},
        {"movie: the top temporal layer", 2, 2, true, false, 5, 1, 1},
        {"movie: below the top temporal layer", 2, 2, true, false, 5, 0, 0},
        {"movie: a changed rectangle", 2, 2, true, false, 5, 1, 0, true},
    };
    for (const Row& row : rows) {
        rvcEncSettingsStore s;
        if (row.profile >= 4)
            enc_front_test::ScreenPointToPoint(&s, 64, 64);
        else
            enc_front_test::PointToPoint(&s, 64, 64);
        // Camera layers take their temporal pattern from the count alone.
        s.layer(0).temporal_layer_num = static_cast<uint8_t>(row.temporal_layers);
        if (row.profile == 2 && row.temporal_layers == 2) {
            // Movie layers of several temporal layers give their rates.
            s.layer(0).temporal_values[0] = 15.0f;
            s.layer(0).temporal_values[1] = 30.0f;
        }
        auto c = CheckedAppliedConfig(&s, row.profile);
        // Were the layer count changed while the settings are applied, the temporal ids in the
        // rows would no longer mean below or at the top, so the test stops here.
        ASSERT_EQ(c->layer_state(0).temporal_count, row.temporal_layers) << row.name;
        if (row.regions) {
            std::vector<uint8_t> frame(64 * 64 * 3 / 2);
            enc_front_test::Input in;
            enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
            ns_util::rvcEncRect rect{0, 0, 64, 64};
            // One rectangle over the whole picture. PrepareFrame is enough to record it as seen,
            // so no picture has to be coded.
            in.side.regions = &rect;
            in.side.region_count = 1;
            ASSERT_EQ(c->PrepareFrame(&in.desc), 0) << row.name;
            ASSERT_EQ(c->layer_state(0).regions_seen, 1) << row.name;
        }
        if (row.allow) {
            // In these rows this request is what permits a repeat: without it the same picture,
            // five after the IDR, answers 0.
            ASSERT_EQ(c->RequestKeyFrame(0), 0) << row.name;
        }
        if (row.idr) {
            // The order matters: the IDR request comes after the permission and must override it,
            // turning the answer from 1 to 0.
            ASSERT_EQ(c->RequestIdr(0, 0), 0) << row.name;
        }
        EXPECT_EQ(c->DeferKeyFrame(0, row.since_idr, row.temporal_id), row.expected) << row.name;
        // The answer is what the picture type follows.
        if (row.since_idr != 0) {
            // DeferKeyFrame has to run first. The two camera rows with two temporal layers differ
            // only in the temporal id, which DecideFrameType is not given, so its type can follow
            // only from what the earlier call left in the configuration.
            EXPECT_EQ(c->DecideFrameType(0, row.since_idr) == ns_codec::ptype::repeat, row.expected == 1) << row.name;
        }
    }
}

TEST(EncoderSideInfoClock, AdvancesByWholeMillisecondsOfThePictureRate) {
    // The fraction is cut off at each picture and not carried over: three pictures at 30 give 3 x
    // 33 = 99 ms, not 100. At 2000 a picture lasts half a millisecond, so the clock stays at 0
    // however many come.
    struct Row {
        float rate;
        int32_t pictures;
        int64_t expected_ms;
    };
    // 1000 / 30 = 33.3 -> 33 a picture; 29.97 -> 33; 7.5 -> 133; no rate
    // (0, negative, NaN) leaves the clock.
    const Row rows[] = {{30.0f, 3, 99}, {25.0f, 4, 160}, {29.97f, 2, 66}, {7.5f, 2, 266}, {0.0f, 5, 0},
                        {-30.0f, 1, 0}, {NAN, 1, 0},     {1000.0f, 3, 3}, {2000.0f, 3, 0}};
    for (const Row& row : rows) {
        ns_util::rvcResult r = -1;
        auto w = ns_codec::rvcCEncSideInfoWriter::Create(&r);
        ASSERT_TRUE(w);
        for (int32_t i = 0; i < row.pictures; ++i) w->AdvanceClock(row.rate);
        EXPECT_EQ(w->records().clockMs, row.expected_ms) << row.rate;
        // The same clock, read as an unsigned 32-bit value.
        EXPECT_EQ(w->Clock(), static_cast<uint32_t>(row.expected_ms)) << row.rate;
        w->SetPictureType(2);
        EXPECT_EQ(w->records().pictureType, 2);
    }
}

TEST(EncoderConfigReads, AttachDirectBitstreamChecksTheLayerAndTheUnit) {
    const uint8_t bytes[8] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0};
    ns_util::rvcNalEntry good_entry, empty_entry;
    good_entry.data = bytes;
    good_entry.length = good_entry.length2 = sizeof bytes;
    // The length is non-zero on purpose, so that the missing data alone makes the entry invalid.
    empty_entry.data = nullptr;
    empty_entry.length = empty_entry.length2 = 4;
    // The bad entry comes second: a count of 1 sees only the good one, while a count of 2 fails
    // only if the check goes beyond the first entry.
    ns_util::rvcNalEntry table[2] = {good_entry, empty_entry};
    struct Row {
        const char* name;
        int32_t codec_mode;
        int32_t layer;
        int32_t kind;  // -1: no unit
        const uint8_t* data;
        uint32_t length;
        uint32_t entries;
        int32_t expected_kind;  // 0 attached, else the failure's kind
    };
    // A layer that cannot take a unit fails with kind 11, a missing or empty unit with kind 65.
    // Layer 1 fails although the row's codec mode is 3, because that mode is set on layer 0 only.
    const Row rows[] = {
        {"buffer attached", 3, 0, 0, bytes, sizeof bytes, 0, 0},
        {"table attached", 3, 0, 2, nullptr, 0, 1, 0},
        {"no unit", 3, 0, -1, nullptr, 0, 0, 65},
        {"software layer", 0, 0, 0, bytes, sizeof bytes, 0, 11},
        {"layer not configured", 3, 1, 0, bytes, sizeof bytes, 0, 11},
        {"buffer without data", 3, 0, 1, nullptr, 8, 0, 65},
        {"empty buffer", 3, 0, 0, bytes, 0, 0, 65},
        {"table without entries", 3, 0, 2, nullptr, 0, 0, 65},
        {"table entry without data", 3, 0, 2, nullptr, 0, 2, 65},
    };
    for (const Row& row : rows) {
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        s.get().connect_mode = 0x0302;  // point to point, link variant 3
        s.layer(0).codec_mode = static_cast<uint8_t>(row.codec_mode);
        auto c = CheckedAppliedConfig(&s);
        ns_util::rvcAccessUnit unit;
        unit.kind = row.kind;
        if (row.kind == 2) {
            // With no entries the table pointer is null as well.
            unit.list.entries = row.entries != 0 ? table : nullptr;
            unit.list.count = unit.list.count2 = row.entries;
        } else {
            unit.single.data = row.data;
            unit.single.length = unit.single.length2 = row.length;
        }
        const ns_util::rvcResult r = c->AttachDirectBitstream(row.layer, row.kind < 0 ? nullptr : &unit);
        // Only the kind is compared, so the rest of the failure code may differ.
        EXPECT_EQ(ns_util::rvcKindOf(r), static_cast<uint32_t>(row.expected_kind)) << row.name;
        // A refused unit must leave nothing behind: no input pointer and no direct mode. On
        // success the pointer is the caller's own unit.
        EXPECT_EQ(c->DirectInput(), row.expected_kind == 0 ? &unit : nullptr) << row.name;
        EXPECT_EQ(c->DirectMode(row.layer), row.expected_kind == 0 ? 1 : 0) << row.name;
    }
}

// A parse-only decoder that fails every unit with the given code.
class FailingDecoder : public ns_util::rvcIDecoder {
public:
    // Static because the decoder is made through the creator and the test holds no pointer to the
    // instance; each row sets the code before it encodes.
    static ns_util::rvcResult code;
    // Initialisation succeeds, so that the failure under test comes from decoding alone.
    ns_util::rvcResult Init(const ns_util::rvcDecoderInitParam*, int32_t, void*) override { return 0; }
    ns_util::rvcResult Uninit() override { return 0; }
    ns_util::rvcResult DecodeEx(const ns_util::rvcDecodeInput*, ns_util::rvcVppPicDesc*) override { return code; }
    ns_util::rvcResult SetParam(int32_t, void*) override { return 0; }
    ns_util::rvcResult GetParam(int32_t, void*) override { return 0; }
    ns_util::rvcResult Control(int32_t, void*, void*) override { return 0; }
};
ns_util::rvcResult FailingDecoder::code = 0;

// The creator keeps no pointer to the new decoder; whoever receives it through out has to dispose
// of it.
ns_util::rvcResult MakeFailingDecoder(ns_util::rvcIDecoder** out, int32_t) {
    *out = new FailingDecoder;
    return 0;
}

TEST(EncoderDirectPath, AUnitWithoutPictureIsAnEmptySuccessOtherFailuresStay) {
    // The last row has FD40 in the upper half and FFF5 in the lower, so a test of the wrong half
    // would turn a real failure into a success. Failures that stay are expected as the class of
    // the code, not as the code itself.
    struct Row {
        uint32_t code;
        ns_util::rvcResult expected;
    };
    // Only the low 16 bits 0xFD40 mean "no picture"; the site does not matter.
    const Row rows[] = {{0xFD3EFD40u, 0},
                        {0x1234FD40u, 0},
                        {0xFD3EFFBFu, ns_util::rvcErrorClass(static_cast<ns_util::rvcResult>(0xFD3EFFBFu))},
                        {0xFD40FFF5u, ns_util::rvcErrorClass(static_cast<ns_util::rvcResult>(0xFD40FFF5u))}};
    // The creator is a global setting, so it is installed before the encoders are made and taken
    // out at the end, or later tests would get the failing decoder.
    ns_util::rvcSetDecoderCreator(MakeFailingDecoder);
    const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x0A, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    for (const Row& row : rows) {
        FailingDecoder::code = static_cast<ns_util::rvcResult>(row.code);
        // A new encoder for each row keeps the state left by one failure out of the next.
        ns_codec::rvcCEncoderWrapper enc(0);
        ASSERT_EQ(enc.Init(nullptr, 1, nullptr), 0);
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, 64, 64);
        s.get().connect_mode = 0x0302;  // point to point, link variant 3
        s.layer(0).codec_mode = 3;
        ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
        ns_util::rvcDecodeSideInput side;
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single.data = au.data();
        unit.single.length = unit.single.length2 = static_cast<uint32_t>(au.size());
        unit.side = &side;
        ASSERT_EQ(enc_front_test::AttachDirectUnit(&enc, 0, &unit), 0);
        // The front door answers with the failure's class.
        ns_util::rvcEncodeOutput out;
        // No picture is passed, because the attached access unit is the input.
        EXPECT_EQ(enc.Encode(nullptr, &out), row.expected) << std::hex << row.code;
        // Nothing is produced in any row, even where the call succeeds, so a caller has to look at
        // this flag as well as at the result.
        EXPECT_EQ(out.produced, 0) << std::hex << row.code;
    }
    ns_util::rvcSetDecoderCreator(nullptr);
}

// A caller's external reference receives the reconstruction of every picture
// the layer's core codes; without one, or for another layer, nothing is
// exported.
TEST(EncoderConfigReads, TheExternalReferenceReceivesEachReconstruction) {
    const int32_t w = 64, h = 48;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 3, "yuv420p");
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t count_based = 1;  // no picture paced out by the clock
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &count_based, nullptr), 0);
    rvcCEncodeConfig* c = enc->config();
    EXPECT_EQ(c->ExternalReference(0), nullptr);
    ns_avc::rvcEncReconExport target;
    // Layers 5 and -1 lie just outside the range 0 to 4; setting them must be ignored and must not
    // reach another layer's pointer.
    c->SetExternalReference(5, &target);
    c->SetExternalReference(-1, &target);
    EXPECT_EQ(c->ExternalReference(5), nullptr);
    c->SetExternalReference(0, &target);
    EXPECT_EQ(c->ExternalReference(0), &target);
    // An I420 picture takes 64 x 48 x 3 / 2 = 4608 bytes, so picture 1 covers bytes 4608 to 9215
    // of the test frames.
    const size_t frame_bytes = size_t(w) * h * 3 / 2;
    for (int32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame(frames.begin() + long(i * frame_bytes),
                                   frames.begin() + long((i + 1) * frame_bytes));
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        // Emptied before each picture, so that a match cannot come from the picture before.
        target = ns_avc::rvcEncReconExport{};
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0) << i;
        ASSERT_TRUE(out.produced) << i;
        // Stops the test before the null pointer would be used two lines below.
        ASSERT_NE(enc->session()->core()->LastReconstruction(), nullptr) << i;
        std::vector<uint8_t> recon;
        enc->session()->core()->LastReconstruction()->ExportI420(&recon, w, h);
        EXPECT_EQ(target.width, w) << i;
        EXPECT_EQ(target.height, h) << i;
        // The export must equal the core's own reconstruction, not the source picture, since
        // coding is lossy.
        EXPECT_EQ(target.i420, recon) << i;
    }
    // Taken away: the next picture leaves the caller's picture alone.
    c->SetExternalReference(0, nullptr);
    // Starting from an empty target, any export after the removal would show up as bytes in i420.
    target = ns_avc::rvcEncReconExport{};
    std::vector<uint8_t> frame(frames.begin(), frames.begin() + long(frame_bytes));
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncodeOutput out;
    ASSERT_EQ(enc->Encode(&in.desc, &out), 0);
    EXPECT_TRUE(target.i420.empty());
}

// Control 0x7000000e answers the slice count of the largest layer's last
// picture for software-coded pictures too (the direct path reports it).
TEST(EncoderConfigReads, TheLayerValueIsTheLastPicturesSliceCount) {
    const int32_t w = 64, h = 64;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 1, "yuv420p");
    for (int32_t slices : {1, 2}) {
        auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
        ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
        rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, w, h);
        // A height of 64 is four macroblock rows, which leaves room for two slices.
        s.layer(0).slice_num = slices;
        ASSERT_EQ(enc->SetParam(1, &s.get()), 0);
        // The start value of -1 shows that the control really writes its answer. Before the first
        // picture that answer is 1 even when two slices are configured, so it does not come from
        // the setting.
        int32_t value = -1;
        ASSERT_EQ(enc->Control(ns_codec::ectl::layer_value, &value, nullptr), 0);
        EXPECT_EQ(value, 1) << "before any picture";
        std::vector<uint8_t> frame = frames;
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc->Encode(&in.desc, &out), 0);
        ASSERT_TRUE(out.produced);
        ASSERT_EQ(enc->Control(ns_codec::ectl::layer_value, &value, nullptr), 0);
        EXPECT_EQ(value, slices);
        // The slices are the unit's slice NAL units (an IDR: type 5).
        int32_t idr_slices = 0;
        for (uint32_t k = 0; k < out.units[0].nal_count; ++k)
            if ((out.units[0].nals[k].data[0] & 0x1F) == 5) ++idr_slices;
        // Counting the slices in the output ties the control's answer to what was really coded.
        EXPECT_EQ(idr_slices, slices);
    }
}

}  // namespace
