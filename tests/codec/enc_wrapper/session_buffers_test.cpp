// The session's output storage and per-picture clock: the layer's Annex-B
// buffer and NAL table are 32-byte aligned blocks tagged with their site
// (0x350, 0x368) and the encoder instance, sized layer width x height x 2
// bytes and NAL units + 257 entries, only ever grown; every entry of the
// table points at the picture information from its allocation on. Every
// picture of a layer moves the side-information writer's clock by whole
// milliseconds of 1000 / rate, on the direct path too, and whether the
// picture came out or not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "codec/avc/enc_wrapper/encode_session.h"
#include "codec/util/aligned_memory.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

uint64_t TagOf(const void* payload) {
    uint64_t tag = 0;
    std::memcpy(&tag, ns_util::rvcAlignedRawBlock(payload), sizeof tag);
    return tag;
}

struct Encoder {
    Encoder() {
        EXPECT_EQ(enc.Init(nullptr, 1, nullptr), 0);
        int32_t fixed = 1;
        Resize(64, 64);
        EXPECT_EQ(enc.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    }
    ~Encoder() { enc.Uninit(); }
    void Resize(int32_t w, int32_t h) {
        enc_front_test::PointToPoint(&settings, w, h);
        EXPECT_EQ(enc.SetParam(1, &settings.get()), 0);
        width = w;
        height = h;
    }
    ns_util::rvcResult Picture(ns_util::rvcEncodeOutput* out, uint8_t shade) {
        std::vector<uint8_t> frame(size_t(width) * height * 3 / 2, shade);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), width, height, ns_util::VIDEOFMT_I420);
        return enc.Encode(&in.desc, out);
    }
    ns_codec::rvcCEncoderWrapper enc{0};
    ns_codec::rvcEncSettingsStore settings;
    int32_t width = 0, height = 0;
};

TEST(EncodeSessionBuffers, AlignedTaggedBlocksThatOnlyGrow) {
    Encoder e;
    struct Step {
        int32_t w, h;
        uint32_t length;  // the buffer's capacity after the picture
    };
    // 64x64, then 128x96 grows both blocks, then 64x64 again keeps the larger ones.
    const Step steps[] = {{64, 64, 64 * 64 * 2}, {128, 96, 128 * 96 * 2}, {64, 64, 128 * 96 * 2}};
    const uint8_t* kept = nullptr;
    for (const Step& st : steps) {
        if (st.w != e.width || st.h != e.height) e.Resize(st.w, st.h);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(e.Picture(&out, 90), 0) << st.w;
        ASSERT_EQ(out.produced, 1) << st.w;
        const ns_util::rvcEncAccessUnit& u = out.units[0];
        ASSERT_NE(u.data, nullptr);
        ASSERT_NE(u.nals, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(u.data) % 32, 0u) << st.w;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(u.nals) % 32, 0u) << st.w;
        EXPECT_EQ(TagOf(u.data), ns_util::rvcTag(0x350, 0)) << st.w;
        EXPECT_EQ(TagOf(u.nals), ns_util::rvcTag(0x368, 0)) << st.w;
        EXPECT_EQ(u.length, st.length) << st.w;
        // The software core's reserve beside the picture's units.
        EXPECT_GE(u.nal_capacity, u.nal_count + 257) << st.w;
        ASSERT_GT(u.nal_count, 0u);
        // Used or not, every entry carries the picture information.
        for (uint32_t i = 0; i < u.nal_capacity; ++i) {
            ASSERT_EQ(u.nals[i].side, reinterpret_cast<ns_util::rvcDecodeSideInput*>(u.side)) << i;
            ASSERT_EQ(u.nals[i].side_size, 36u) << i;
        }
        EXPECT_EQ(u.side_size, 36u);
        if (st.length == 128 * 96 * 2 && st.w == 64) {
            EXPECT_EQ(u.data, kept);  // the larger block stays
        }
        kept = u.data;
    }
}

TEST(EncodeSessionBuffers, EveryPictureMovesTheSideInformationClock) {
    struct Row {
        float rate;
        int64_t step_ms;  // trunc(1000 / rate) in double precision
    };
    const Row rows[] = {{30.0f, 33}, {7.5f, 133}, {1000.0f / 3.0f, 2}};
    for (const Row& row : rows) {
        Encoder e;
        enc_front_test::PointToPoint(&e.settings, 64, 64, row.rate);
        // A layer that may take the caller's access units.
        e.settings.get().connect_mode = 0x0302;
        e.settings.layer(0).codec_mode = 3;
        ASSERT_EQ(e.enc.SetParam(1, &e.settings.get()), 0);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(e.Picture(&out, 80), 0);
        ASSERT_EQ(e.enc.config()->layer_state(0).frame_rate, row.rate);
        ns_codec::rvcCEncSideInfoWriter* w = e.enc.session()->side_info_writer();
        ASSERT_NE(w, nullptr);
        const uint32_t start = w->Clock();
        // A direct unit that holds nothing to re-pack (shorter than 5 bytes):
        // no output, yet the picture counts.
        uint8_t tiny[3] = {0, 0, 1};
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single = {tiny, 3, 3};
        const ns_util::rvcAccessUnit* up = &unit;
        struct {
            int32_t slot;
            const ns_util::rvcAccessUnit** unit;
        } arg{0, &up};
        ASSERT_EQ(e.enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), 0);
        ns_util::rvcEncodeOutput direct;
        ASSERT_EQ(e.enc.Encode(nullptr, &direct), 0);
        EXPECT_EQ(direct.units[0].filled, 0u);
        EXPECT_EQ(w->Clock(), start + uint32_t(row.step_ms)) << row.rate;
        ASSERT_EQ(e.Picture(&out, 81), 0);
        EXPECT_EQ(w->Clock(), start + 2 * uint32_t(row.step_ms)) << row.rate;
    }
}

}  // namespace
