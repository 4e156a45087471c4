// The session's bits-information records: once a caller gives the record
// for the side-information writers (Control 0x70000013), each layer's IDR
// pictures and, between them, one picture a second carry an SEI
// bits-information record filled from the layer; ffmpeg decodes the stream
// strictly and sees the SEI in front of the parameter sets.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "codec/avc/sideinfo/side_info.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

struct Picture {
    std::vector<uint8_t> bytes;
    int32_t idr = 0;
};

std::vector<Picture> EncodeUnits(ns_codec::rvcCEncoderWrapper* enc, const std::vector<uint8_t>& frames, int32_t w,
                                 int32_t h, int32_t count) {
    std::vector<Picture> out;
    const size_t frame_bytes = size_t(w) * h * 3 / 2;
    const size_t have = frames.size() / frame_bytes;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> frame(frames.begin() + long((i % have) * frame_bytes),
                                   frames.begin() + long((i % have + 1) * frame_bytes));
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput o;
        EXPECT_EQ(enc->Encode(&in.desc, &o), 0) << i;
        if (!o.produced) continue;
        const ns_util::rvcEncAccessUnit& u = o.units[0];
        out.push_back(Picture{std::vector<uint8_t>(u.data, u.data + u.filled), u.side ? u.side->idr : -1});
    }
    return out;
}

std::unique_ptr<ns_codec::rvcCEncoderWrapper> Encoder(int32_t w, int32_t h) {
    auto enc = std::make_unique<ns_codec::rvcCEncoderWrapper>(0);
    EXPECT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    s.layer(0).bitrate = 300000;
    s.layer(0).fixqp = -1;
    EXPECT_EQ(enc->SetParam(1, &s.get()), 0);
    int32_t fixed = 1;
    EXPECT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    return enc;
}

TEST(EncoderSideInfoSession, BitsInformationOnIdrsAndOnceASecondAfterTheRecordIsGiven) {
    const int32_t w = 320, h = 192, n = 40;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 10, "yuv420p");
    // Without the record: no SEI at all.
    {
        auto enc = Encoder(w, h);
        const std::vector<Picture> pics = EncodeUnits(enc.get(), frames, w, h, 3);
        ASSERT_EQ(pics.size(), 3u);
        std::vector<uint8_t> stream;
        for (const Picture& p : pics) stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
        for (int t : enc_front_test::NalTypesOf(enc_front_test::TraceHeaders(stream))) EXPECT_NE(t, 6);
    }
    auto enc = Encoder(w, h);
    uint8_t record[28] = {1, 2, 3};
    ASSERT_EQ(enc->Control(ns_codec::ectl::video_assist, record, nullptr), 0);
    std::vector<Picture> pics = EncodeUnits(enc.get(), frames, w, h, 20);
    int32_t idr_request[2] = {0, 0};
    ASSERT_EQ(enc->SetParam(4, idr_request), 0);
    const std::vector<Picture> more = EncodeUnits(enc.get(), frames, w, h, n - 20);
    pics.insert(pics.end(), more.begin(), more.end());
    ASSERT_EQ(pics.size(), size_t(n));
    std::vector<int32_t> with_record, idrs;
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < pics.size(); ++i) {
        const Picture& p = pics[i];
        stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
        if (p.idr == 1) idrs.push_back(int32_t(i));
        ns_base::rvcCBitsInfoExt found;
        if (ns_base::rvcScanBitsInfo(&found, p.bytes.data(), int32_t(p.bytes.size())) != 1) continue;
        with_record.push_back(int32_t(i));
        EXPECT_EQ(found.info.keyFrame, p.idr == 1 ? 1 : 0) << i;
        EXPECT_EQ(found.info.bitsField1, w) << i;
        EXPECT_EQ(found.info.bitsField2, h) << i;
        EXPECT_EQ(found.info.bitsField4, 30) << i;
        EXPECT_EQ(found.info.layerCount, 1) << i;
        EXPECT_EQ(found.info.bitrateKbps, 300) << i;
    }
    EXPECT_EQ(idrs, (std::vector<int32_t>{0, 20}));
    // The SEI headers went through the NAL-header writer the session made
    // with its core, the one its side-information writer was made over.
    const ns_codec::rvcCEncodeSession* session = enc->session();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(session->nal_header_writer(), nullptr);
    ASSERT_NE(session->side_info_writer(), nullptr);
    EXPECT_EQ(session->side_info_writer()->NalHeaderWriter(),
              session->nal_header_writer());
    EXPECT_EQ(session->nal_header_writer()->nal_unit_type, 6);
    EXPECT_EQ(session->nal_header_writer()->nal_ref_idc, 0);
    // Stream time advances 33 ms a picture: the next record after an IDR is due a second
    // later (picture 31 after 0, 51 after 20), so here only the two IDRs carry one.
    EXPECT_EQ(with_record, (std::vector<int32_t>{0, 20}));
    std::string err;
    const std::vector<uint8_t> decoded = enc_front_test::DecodeStrict(stream, &err);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(decoded.size(), size_t(w) * h * 3 / 2 * n);
    // trace_headers reads the SEI (payload type 5, 27 bytes) in front of each IDR's SPS.
    const std::string trace = enc_front_test::TraceHeaders(stream);
    const std::vector<int> types = enc_front_test::NalTypesOf(trace);
    int sei_before_sps = 0;
    for (size_t k = 0; k + 1 < types.size(); ++k)
        if (types[k] == 6 && types[k + 1] == 7) ++sei_before_sps;
    EXPECT_EQ(sei_before_sps, 2);
    EXPECT_NE(trace.find("payload_size"), std::string::npos);
}

TEST(EncoderSideInfoSession, OneRecordASecondBetweenIdrs) {
    const int32_t w = 160, h = 96, n = 70;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 10, "yuv420p");
    auto enc = Encoder(w, h);
    uint8_t record[28] = {};
    ASSERT_EQ(enc->Control(ns_codec::ectl::video_assist, record, nullptr), 0);
    const std::vector<Picture> pics = EncodeUnits(enc.get(), frames, w, h, n);
    ASSERT_EQ(pics.size(), size_t(n));
    std::vector<int32_t> with_record;
    for (size_t i = 0; i < pics.size(); ++i) {
        ns_base::rvcCBitsInfoExt found;
        if (ns_base::rvcScanBitsInfo(&found, pics[i].bytes.data(), int32_t(pics[i].bytes.size())) == 1)
            with_record.push_back(int32_t(i));
    }
    // Picture i is coded at 33 (i + 1) ms: the IDR at 0, then the first picture at least
    // 1001 ms later (31), then 62.
    EXPECT_EQ(with_record, (std::vector<int32_t>{0, 31, 62}));
}

// The caller's video-assist record reaches the layer's video-assist writer
// with every picture: its values, its words and its payload size.
TEST(EncoderSideInfoSession, TheVideoAssistRecordReachesTheWriter) {
    const int32_t w = 64, h = 64;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 2, "yuv420p");
    auto enc = Encoder(w, h);
    ASSERT_EQ(EncodeUnits(enc.get(), frames, w, h, 1).size(), 1u);
    const ns_base::rvcCVideoAssistInfoExtWriter& assist = enc->session()->side_info_writer()->records().assist;
    // Without a record the writer keeps its own.
    EXPECT_EQ(enc->session()->side_info_writer()->records().streamParams[0], 0);
    EXPECT_EQ(assist.payloadSize, 20);
    const int32_t values[4] = {640, -2, 0x12345, 7};
    const uint32_t words[2] = {0xDEADBEEFu, 3};
    const int32_t size = 28;
    uint8_t record[28];
    std::memcpy(record, values, 16);
    std::memcpy(record + 16, words, 8);
    std::memcpy(record + 24, &size, 4);
    ASSERT_EQ(enc->Control(ns_codec::ectl::video_assist, record, nullptr), 0);
    ASSERT_EQ(EncodeUnits(enc.get(), frames, w, h, 1).size(), 1u);
    // The values and words are the stream parameters the next video-assist
    // unit carries.
    const ns_base::rvcCPacketUnitExtWriter& records = enc->session()->side_info_writer()->records();
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(records.streamParams[k], values[k]) << k;
    EXPECT_EQ(uint32_t(records.streamParams[4]), words[0]);
    EXPECT_EQ(uint32_t(records.streamParams[5]), words[1]);
    EXPECT_EQ(assist.payloadSize, 28);
}

// The records write their SEI headers through the layer's core while it
// lives; a released core is forgotten, so a later unit never reaches it.
TEST(EncoderSideInfoSession, TheRecordsForgetAReleasedCore) {
    const int32_t w = 64, h = 64;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 1, "yuv420p");
    auto enc = Encoder(w, h);
    ASSERT_EQ(EncodeUnits(enc.get(), frames, w, h, 1).size(), 1u);
    ns_codec::rvcCEncodeSession* session = enc->session();
    ns_base::rvcCPacketUnitExtWriter& records = session->side_info_writer()->records();
    ASSERT_NE(session->core(), nullptr);
    EXPECT_EQ(records.encoderCore, static_cast<ns_base::rvcIEncoderCore*>(session->core()));
    EXPECT_EQ(records.seiHeaderWriter, session->nal_header_writer());
    ASSERT_EQ(session->ReleaseCore(), 0);
    EXPECT_EQ(records.encoderCore, nullptr);
    std::vector<uint8_t> buffer(256, 0);
    int32_t length = 0;
    ASSERT_EQ(records.InsertSideInfoNal(0, buffer.data(), &length, int32_t(buffer.size())), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6), (std::vector<uint8_t>{0, 0, 0, 1, 6, 5}));
}

}  // namespace
