// The parse-only decoder an encode session makes with its core for caller
// and hardware bitstreams: the decoder profile from the session's profile
// and codec mode, and the settings record (parameter 7) from the connect
// mode and its sub-mode.
#include <gtest/gtest.h>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeSession;

TEST(DirectDecoderSettings, ProfileFromTheSessionsProfileAndCodecMode) {
    struct Row {
        int32_t profile, codec_mode, want;
    };
    const Row rows[] = {
        // Codec modes other than 3: the mobile profiles read as 1, every other as 0.
        {0, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, 1}, {4, 0, 0}, {5, 0, 1},
        {4, 1, 0}, {5, 2, 1}, {2, 2, 0},
        // Codec mode 3: the profile itself.
        {0, 3, 0}, {2, 3, 2}, {4, 3, 4}, {5, 3, 5},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rvcCEncodeSession::DirectDecoderProfile(r.profile, r.codec_mode), r.want)
            << "profile " << r.profile << ", codec mode " << r.codec_mode;
}

TEST(DirectDecoderSettings, ConnectModeAndPostProcessingLevel) {
    struct Row {
        int32_t connect_mode, sub_mode, decoder_profile;
        uint16_t want_connect;
        int32_t want_level;
    };
    const Row rows[] = {
        {1, 0x21, 0, 2, 2},         // modes 1 and 3 are given as 2
        {3, 0x21, 1, 2, 0},         // post-processing level 2 only for decoder profile 0
        {2, 0x21, 0, 2, 2},
        {0, 0x21, 0, 0x2100, 2},    // mode 0: the sub-mode in the high byte
        {0, 0x00, 1, 0x0000, 0},
        {4, 0x13, 0, 4, 2},         // other modes as they are
    };
    for (const Row& r : rows) {
        const ns_util::rvcDecodeSettings s =
            rvcCEncodeSession::DirectDecoderSettings(r.connect_mode, r.sub_mode, r.decoder_profile);
        EXPECT_EQ(s.connect_mode, r.want_connect) << "connect mode " << r.connect_mode;
        EXPECT_EQ(s.postproc_level, r.want_level) << "connect mode " << r.connect_mode;
        EXPECT_EQ(s.decode_input_mode, 0);
        EXPECT_EQ(s.codec_mode, 0);
        EXPECT_EQ(s.postproc_flag, 0);
        EXPECT_EQ(s.hw_mode, 0);
    }
}

// The decoder set-up on its own, for any decoder profile, and the core's release.
TEST(DirectDecoderSettings, ConfigureDirectDecoderAndReleaseCore) {
    ns_codec::rvcCEncoderWrapper enc(0);
    ASSERT_EQ(enc.Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
    std::vector<uint8_t> frame(64 * 64 * 3 / 2, 100);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncodeOutput out;
    ASSERT_EQ(enc.Encode(&in.desc, &out), 0);
    rvcCEncodeSession* session = enc.session();
    ASSERT_NE(session, nullptr);
    for (int32_t profile : {0, 1, 4, 5}) {
        ASSERT_EQ(session->ConfigureDirectDecoder(profile), 0) << profile;
        ns_util::rvcIDecoder* decoder = session->direct_decoder();
        ASSERT_NE(decoder, nullptr);
        // The decoder's load level tells its profile class: 1 for the screen profiles, 2 for the others.
        int32_t level = 0;
        EXPECT_EQ(decoder->GetParam(18, &level), 0);
        EXPECT_EQ(level, profile >= 4 ? 1 : 2) << profile;
    }
    // A profile the decoder refuses leaves no decoder.
    EXPECT_EQ(session->ConfigureDirectDecoder(9), static_cast<ns_util::rvcResult>(0xFF82FFB9));
    EXPECT_EQ(session->direct_decoder(), nullptr);
    ASSERT_NE(session->core(), nullptr);
    EXPECT_EQ(session->ReleaseCore(), 0);
    EXPECT_EQ(session->core(), nullptr);
}

}  // namespace
