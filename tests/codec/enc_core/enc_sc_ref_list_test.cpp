// The screen-content reference list (rvcCScEncReflist) and its creation:
// rvcCEncReflist::Create picks the list by the screen-content switch and
// refuses a MaxFrameNum that is not a power of two from 16 to 65536; the
// plain list refuses layer quotas; the core holds the list of its
// configuration's kind. Streams with temporal layers and long-term indices
// per layer keep the bytes the core coded when the plain list carried the
// layer rules itself (MD5 pinned then), code alike through the screen core
// and the switched plain core, and ffmpeg and our decoder decode them to the
// reconstruction.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "codec/enc_core/enc_core_factory.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/enc_core/enc_sc_ref_list.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/support/hex.h"

namespace {

namespace err = ns_avc::enc_core_error;
using enc_test::PictureScript;
using ns_avc::rvcEncPictureType;

TEST(ScreenRefList, CreatePicksTheListByTheSwitch) {
    const struct {
        int32_t screen, maxFrameNum;
        ns_util::rvcResult result;
        bool made, sc;
    } rows[] = {
        {0, 16, 0, true, false},
        {1, 16, 0, true, true},
        {1, 65536, 0, true, true},
        {2, ns_avc::kEncMaxFrameNum, 0, true, false},
        {-1, 256, 0, true, false},
        {1, 15, err::kBadConfig, false, false},
        {0, 8, err::kBadConfig, false, false},
        {1, 100, err::kBadConfig, false, false},
        {1, 131072, err::kBadConfig, false, false},
        {0, 0, err::kBadConfig, false, false},
        {1, -16, err::kBadConfig, false, false},
    };
    for (const auto& r : rows) {
        const std::string what = std::to_string(r.screen) + " " + std::to_string(r.maxFrameNum);
        ns_util::rvcResult result = -1;
        std::unique_ptr<ns_avc::rvcCEncReflist> list =
            ns_avc::rvcCEncReflist::Create(0x77, &result, r.screen, r.maxFrameNum);
        EXPECT_EQ(result, r.result) << what;
        ASSERT_EQ(list != nullptr, r.made) << what;
        if (!list) continue;
        EXPECT_EQ(list->screen_content(), r.sc) << what;
        EXPECT_EQ(dynamic_cast<ns_avc::rvcCScEncReflist*>(list.get()) != nullptr, r.sc) << what;
        EXPECT_EQ(list->instance_id(), 0x77u) << what;
        EXPECT_EQ(list->max_frame_num(), r.maxFrameNum) << what;
    }
    // A null result pointer is allowed.
    EXPECT_NE(ns_avc::rvcCEncReflist::Create(0, nullptr, 1, 16), nullptr);
    EXPECT_EQ(ns_avc::rvcCEncReflist::Create(0, nullptr, 1, 17), nullptr);
}

// PicNum wraps at the list's own MaxFrameNum: a short-term picture with a
// frame_num above the current one is MaxFrameNum older.
TEST(ScreenRefList, PictureNumbersWrapAtTheListsMaxFrameNum) {
    for (int32_t maxFrameNum : {16, 256}) {
        std::unique_ptr<ns_avc::rvcCEncReflist> list = ns_avc::rvcCEncReflist::Create(0, nullptr, 1, maxFrameNum);
        ASSERT_NE(list, nullptr);
        ns_avc::rvcEncRefSettings s;
        s.capacity = 2;
        ASSERT_EQ(list->Open(s), 0);
        list->MarkCurrent(nullptr, true, 0, 0, 0, 0);
        list->MarkCurrent(nullptr, false, maxFrameNum - 1, 0, 1, 0);
        ASSERT_EQ(list->short_term_count(), 2);
        // Seen from frame_num 0 (after the wrap) picture 1 has PicNum -1.
        EXPECT_EQ(list->PicNumOf(list->short_terms()[0], 0), -1) << maxFrameNum;
        EXPECT_EQ(list->PicNumOf(list->short_terms()[1], 0), 0) << maxFrameNum;
    }
}

TEST(ScreenRefList, OnlyTheScreenListTakesLayerQuotas) {
    ns_avc::rvcEncRefSettings s;
    s.capacity = 6;
    s.long_term = 1;
    s.long_term_count = 3;
    s.layer_quota[0] = 2;
    s.layer_quota[1] = 1;
    s.layer_lt_quota[0] = 2;
    s.layer_lt_quota[1] = 1;
    ns_avc::rvcCEncReflist plain;
    EXPECT_EQ(plain.Open(s), err::kBadConfig);
    ns_avc::rvcCScEncReflist screen;
    EXPECT_EQ(screen.Open(s), 0);
    EXPECT_TRUE(screen.layered_long_term());
    // Short-term quotas alone (no long-term mode) are refused by the plain list too.
    ns_avc::rvcEncRefSettings shortOnly;
    shortOnly.capacity = 3;
    shortOnly.layer_quota[0] = 2;
    shortOnly.layer_quota[1] = 1;
    EXPECT_EQ(plain.Open(shortOnly), err::kBadConfig);
    EXPECT_EQ(screen.Open(shortOnly), 0);
    EXPECT_FALSE(screen.layered_long_term());
    // Without layer quotas the plain list has no layer ranges, no base, and ignores hints.
    ns_avc::rvcEncRefSettings none;
    none.capacity = 3;
    ASSERT_EQ(plain.Open(none), 0);
    int32_t first = 7, end = 7;
    plain.LayerLongTermRange(1, &first, &end);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(plain.GetBaseLayerLongTermIndex(), -1);
    EXPECT_FALSE(plain.layered_long_term());
}

std::string Md5(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return test_support::to_hex(digest, size);
}

constexpr int kW = 96, kH = 64;

// Repeats of two pictures, pictures made of both, and new content: the
// screen analysis picks references and asks for long-term pictures.
std::vector<PictureScript> LayeredScript(int count, int layers) {
    const auto a = enc_test::MakeFrame(kW, kH, 0, 1), b = enc_test::MakeFrame(kW, kH, 9, 2);
    std::vector<PictureScript> out;
    for (int i = 0; i < count; ++i) {
        PictureScript p;
        p.type = i == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::P;
        p.temporal_id = i % layers;
        p.picture_id = i;
        if (i % 5 == 3) {
            p.frame = enc_test::MakeFrame(kW, kH, i, 7);
        } else {
            p.frame = i % 3 ? a : b;
            const auto& lower = a;
            const size_t split = size_t(kW) * size_t(16 * (i % 4));
            std::copy(lower.begin() + long(split), lower.begin() + long(kW) * kH, p.frame.begin() + long(split));
        }
        out.push_back(p);
    }
    return out;
}

// The screen core's streams with its layer rules, pinned.
TEST(ScreenRefList, LayeredStreamsKeepTheirBytes) {
    const struct {
        const char* what;
        int refs, layers, longTerm, ltCount, period, multi;
        const char* md5;
    } cases[] = {
        {"three layers, short-term quotas", 3, 3, 0, 0, 0, 0, "3515a2a39b307fb177cffa4c7ad1b276"},
        {"two layers, long-term per layer, picking", 6, 2, 1, 4, 0, 1, "5eaafdf521e7cb73e3030376fe511d78"},
        {"two layers, long-term per layer, period", 6, 2, 1, 4, 3, 0, "251e7c86e8bbe681b41cb5bca0338f58"},
        {"one layer, long-term period", 5, 1, 1, 3, 4, 0, "9edf5a01a3fa96849da21ad4fa94dbb5"},
    };
    for (const auto& c : cases) {
        ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(kW, kH, 77, 30, c.refs, 30);
        cfg.sc_level = 0;
        cfg.sc_copies = 0;
        cfg.sc_multi_reference = c.multi;
        cfg.temporal_layers = c.layers;
        cfg.long_term = c.longTerm;
        cfg.long_term_count = c.ltCount > 0 ? c.ltCount : cfg.long_term_count;
        cfg.long_term_period = c.period;
        const std::vector<PictureScript> pictures = LayeredScript(14, c.layers);

        ns_util::rvcResult made = 0;
        std::unique_ptr<ns_avc::rvcCEncoderCore> screen = ns_avc::rvcCreateEncoderCore(0x01, &made);
        ASSERT_NE(screen, nullptr) << c.what;
        ASSERT_EQ(screen->Configure(cfg, 1), 0) << c.what;
        EXPECT_TRUE(screen->reference_list().screen_content()) << c.what;
        enc_test::Coded a;
        ASSERT_EQ(enc_test::EncodeSequence(screen.get(), pictures, kW, kH, &a), 0) << c.what;
        EXPECT_EQ(Md5(a.stream), c.md5) << c.what;

        ns_avc::rvcEncStreamConfig switched = cfg;
        switched.screen_content = 1;
        ns_avc::rvcCEncoderCore plain;
        EXPECT_FALSE(plain.reference_list().screen_content());
        ASSERT_EQ(plain.Configure(switched, 1), 0) << c.what;
        EXPECT_TRUE(plain.reference_list().screen_content()) << c.what;
        enc_test::Coded b;
        ASSERT_EQ(enc_test::EncodeSequence(&plain, pictures, kW, kH, &b), 0) << c.what;
        EXPECT_EQ(a.stream, b.stream) << c.what;
        EXPECT_EQ(a.recon, b.recon) << c.what;
        enc_test::ExpectDecodesToRecon(a, kW, kH, c.what);
        enc_test::ExpectOwnDecoderGivesRecon(a, kW, kH, true, c.what);

        // Reconfigured without the switch, the plain core takes the plain list
        // again (and, with layers, codes without the layer rules).
        switched.screen_content = 0;
        ASSERT_EQ(plain.Configure(switched, 1), 0) << c.what;
        EXPECT_FALSE(plain.reference_list().screen_content()) << c.what;
    }
}

}  // namespace
