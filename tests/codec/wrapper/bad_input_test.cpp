// Damaged input through the front door: x264 units with flipped, dropped
// and inserted bytes in every input shape, and random bytes through the
// side-information parsers and the light parse. Nothing may read or write
// outside a buffer (the sanitizer build checks), every failure is a code,
// and a clean IDR unit decodes again afterwards.
#include "codec/avc/sideinfo/side_info.h"
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "codec/avc/wrapper/lite_parse.h"
#include "codec/avc/wrapper/nal_unescape.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using wrap_test::Nal;

// Shapes 0 and 1 join the NAL units into one byte stream, with a different second argument to
// Join; shapes 2 and 3 both pass a list of separate NAL entries. One decoder serves a whole round,
// so whatever a damaged unit leaves behind meets the units after it.
TEST(BadInput, DamagedUnitsThroughEveryShape) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream =
        dec_test::MakeStream("testsrc2=size=64x48:rate=25", 8, {"--no-cabac", "--weightp", "0", "--keyint", "4"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    std::mt19937 rng(5);
    for (int round = 0; round < 24; ++round) {
        const int shape = round % 4;
        // The profile changes after four rounds: round 5 gives 5 / 4 = 1, so profile 4 with shape
        // 1. The 24 rounds run each of the eight pairs three times.
        const int32_t profile = (round / 4) % 2 ? 4 : 0;
        wrap_test::HeapBuffers buffers;
        auto d = wrap_test::OpenDecoder(profile, &buffers, 1);
        ASSERT_NE(d, nullptr);
        ns_util::rvcDecodeSettings s;
        s.connect_mode = profile ? 2 : 0x300;
        s.postproc_level = profile ? 0 : 2;
        ASSERT_EQ(d->SetParam(7, &s), 0);
        for (size_t u = 0; u < units.size(); ++u) {
            // The damage goes into a copy, since units[0] must stay intact for the clean decode
            // that ends the round.
            std::vector<Nal> unit = units[u];
            for (Nal& nal : unit) {
                // Values 4 and 5 leave the NAL unit whole. A flip spares the first two bytes, a
                // cut keeps 1 to size - 1 bytes, and the inserted 0, 0, 0..3 can form a false
                // start code or escape. The insertion's modulo needs a unit that is not empty.
                const int what = int(rng() % 6);
                if (what == 0 && nal.size() > 2) nal[2 + rng() % (nal.size() - 2)] ^= uint8_t(1u << (rng() % 8));
                if (what == 1 && nal.size() > 3) nal.resize(1 + rng() % (nal.size() - 1));
                if (what == 2) nal.insert(nal.begin() + long(rng() % nal.size()), {0, 0, uint8_t(rng() % 4)});
                if (what == 3) nal.push_back(3);
            }
            ns_util::rvcVppPicDesc out;
            out.format = ns_util::VIDEOFMT_I420;
            ns_util::rvcResult r = 0;
            if (shape < 2) {
                auto bytes = wrap_test::Join(unit, shape == 1, int(rng() % 3));
                r = wrap_test::DecodeBytes(d.get(), bytes, &out);
            } else {
                std::vector<ns_util::rvcNalEntry> entries(unit.size());
                for (size_t i = 0; i < unit.size(); ++i) {
                    // The entries only point into unit, which must stay unchanged until DecodeEx
                    // returns.
                    entries[i].data = unit[i].data();
                    entries[i].length = uint32_t(unit[i].size());
                }
                ns_util::rvcAccessUnit desc{};
                desc.kind = 2;
                desc.list.entries = entries.data();
                desc.list.count = desc.list.count2 = uint32_t(entries.size());
                ns_util::rvcDecodeInput input;
                input.au = &desc;
                r = d->DecodeEx(&input, &out);
            }
            // Success can come without a picture, hence the plane check. A picture handed out has
            // to go back here, or live() would not reach zero below.
            if (r == 0 && out.plane[0]) buffers.Release(out.plane[0]);
            EXPECT_TRUE(r == 0 || ns_util::rvcFailed(r));
        }
        // A clean IDR unit decodes again.
        ns_util::rvcVppPicDesc out;
        out.format = ns_util::VIDEOFMT_I420;
        EXPECT_EQ(wrap_test::DecodeBytes(d.get(), wrap_test::Join(units[0], false, 0), &out), 0) << round;
        if (out.plane[0]) buffers.Release(out.plane[0]);
        d.reset();
        EXPECT_EQ(buffers.live(), 0);
    }
}

TEST(BadInput, RandomBytesThroughTheParsers) {
    std::mt19937 rng(9);
    // Parser and light parse are kept for all trials, so state left by one input meets the next.
    std::unique_ptr<ns_base::rvcCPacketUnitExtParser> parser(ns_base::rvcCPacketUnitExtParser::Create());
    ns_codec::rvcCLiteParse lite(0);
    ASSERT_EQ(lite.Init(), 0);
    for (int trial = 0; trial < 3000; ++trial) {
        std::vector<uint8_t> bytes(1 + rng() % 120);
        // About a quarter of the bytes are drawn from 0 to 3. A zero then turns up about once in
        // 15 bytes instead of once in 256, which makes start codes and escapes common.
        for (auto& b : bytes) b = uint8_t(rng() % 4 == 0 ? rng() % 4 : rng());
        if (trial % 2) {
            // A plausible SEI start: type 5 and a tag.
            const uint8_t head[] = {0x06, 5, uint8_t(bytes.size()), 'X', 'Q', 'P', 'R'};
            // The size byte holds the whole vector's length, three more than what follows the
            // header, type and size bytes, so the payload claims to run past the end. Vectors
            // under seven bytes take only part of the head.
            for (size_t i = 0; i < sizeof(head) && i < bytes.size(); ++i) bytes[i] = head[i];
        }
        ns_avc::rvcCBsReader reader;
        reader.Attach(bytes.data(), int32_t(bytes.size()));
        // Steps over the NAL header byte, so that the parse starts at the payload type.
        reader.ReadBits(8);
        const ns_util::rvcResult r = parser->ParseSeiPayload(&reader);
        EXPECT_TRUE(r == 0 || (uint32_t(r) & 0xFFFF) == 0xff80 || (uint32_t(r) & 0xFFFF) == 0xffff ||
                    (uint32_t(r) & 0xFFFF) == 0xfff0)
            << std::hex << r;
        parser->roi()->TakeRegionInfo();
        ns_base::rvcCBitsInfoExt record;
        ns_base::rvcScanBitsInfo(&record, bytes.data(), int32_t(bytes.size()));
        // The same bytes as one NAL unit through the light parse.
        std::vector<uint8_t> un(bytes.size());
        int32_t n = 0;
        ns_base::UnescapeNal(un.data(), bytes.data(), &n, int32_t(bytes.size()), 2);
        un.resize(size_t(n));
        ns_avc::rvcCBsReader r2;
        r2.Attach(un.data(), int32_t(un.size()));
        ns_avc::rvcCNalHdrParser h;
        ns_avc::rvcNalDesc desc{&h, &r2, nullptr};
        ns_codec::rvcHwStreamInfo info;
        lite.Parse(&desc, 1, &info);
    }
}

}  // namespace
