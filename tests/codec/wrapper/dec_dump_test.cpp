// The failed-unit dump: off unless switched on, what it keeps, the files it
// writes (into the folder given, created exclusively, never through a link),
// and a failing IDR unit through the decoder.
#include "codec/avc/wrapper/dec_dump.h"
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

using ns_base::rvcCDecDump;

TEST(DecDump, OffByDefaultAndWhatItKeeps) {
    rvcCDecDump dump(0);
    const uint8_t unit[] = {0, 0, 0, 1, 0x67, 1, 2};
    int32_t flag = 0;
    dump.Append(unit, sizeof unit, 0, 1, 1, 0, 0, &flag);
    EXPECT_EQ(dump.parameter_bytes(), 0u);
    EXPECT_EQ(dump.WriteFiles(), int32_t(0xFCD3FFF5));
    dump.SetEnabled(1);
    // Bare payloads of 10 and 20 bytes take 38 bytes behind their start codes.
    std::vector<uint8_t> a(10, 0x68), b(20, 0x68);
    const uint8_t* nals[] = {a.data(), b.data()};
    const int32_t lengths[] = {10, 20};
    const auto annexb = rvcCDecDump::AnnexB(nals, lengths, 2);
    dump.Append(annexb.data(), annexb.size(), 0, 0, 1, 0, 0, &flag);
    EXPECT_EQ(dump.parameter_bytes(), 38u);
    dump.Append(unit, sizeof unit, 0, 1, 1, 0, 0, &flag);  // an SPS resets the store
    EXPECT_EQ(dump.parameter_bytes(), sizeof unit);
}

TEST(DecDump, FilesInTheGivenFolderExclusiveAndNamed) {
    test_support::temp_dir dir;
    rvcCDecDump dump(0);
    dump.SetEnabled(1);
    dump.SetFolder(dir.path());
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 1}, idr[] = {0, 0, 0, 1, 0x65, 2, 3}, p[] = {0, 0, 0, 1, 0x41, 4};
    int32_t flag = 0;
    dump.Append(sps, sizeof sps, 0, 1, 1, 0, 0, &flag);
    dump.Append(idr, sizeof idr, 0, 0, 0, 1, 1, &flag);
    EXPECT_EQ(flag, 1);
    dump.Append(p, sizeof p, 1, 0, 0, 0, 1, &flag);
    std::vector<uint8_t> y(1280 * 720, 16), u(640 * 360, 128), v(640 * 360, 128);
    ns_util::rvcVppPicDesc ref;
    ref.plane[0] = y.data();
    ref.plane[1] = u.data();
    ref.plane[2] = v.data();
    ref.stride[0] = 1280;
    ref.stride[1] = ref.stride[2] = 640;
    ref.cropWidth = 1280;
    ref.cropHeight = 720;
    dump.SetReference(&ref);
    ASSERT_EQ(dump.WriteFiles(), 0);
    ASSERT_EQ(dump.written().size(), 2u);
    const std::string bs = dump.written()[0], yuv = dump.written()[1];
    EXPECT_EQ(bs.rfind(dir.path() + "/codec_decoder_bs_", 0), 0u) << bs;
    EXPECT_NE(yuv.find("/codec_decoder_ref_[1280x 720]_"), std::string::npos) << yuv;
    std::vector<uint8_t> expected(sps, sps + sizeof sps);
    expected.insert(expected.end(), idr, idr + sizeof idr);
    expected.insert(expected.end(), p, p + sizeof p);
    EXPECT_EQ(test_support::read_file(bs), expected);
    EXPECT_EQ(std::filesystem::file_size(yuv), 1280u * 720u * 3u / 2u);
    // A link in the way of a name is never followed: a folder of links to
    // another file fails to create rather than write through them.
    test_support::temp_dir other;
    const std::string target = other.path() + "/victim";
    test_support::write_file(target, {1, 2, 3});
    rvcCDecDump dump2(0);
    dump2.SetEnabled(1);
    dump2.SetFolder(dir.path());
    dump2.Append(sps, sizeof sps, 1, 1, 1, 0, 0, &flag);
    // Names carry the time to the millisecond: pre-place links for the next seconds.
    const auto now = std::time(nullptr);
    for (int dt = 0; dt < 3; ++dt) {
        const std::time_t t = now + dt;
        std::tm local{};
        localtime_r(&t, &local);
        for (int ms = 0; ms < 1000; ++ms) {
            char name[128];
            std::snprintf(name, sizeof name, "%s/codec_decoder_bs_%4u_%02u_%02u_%02u_%02u_%02u_%03u.264",
                          dir.path().c_str(), unsigned(local.tm_year + 1900), unsigned(local.tm_mon + 1),
                          unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                          unsigned(local.tm_sec), unsigned(ms));
            (void)symlink(target.c_str(), name);
        }
    }
    EXPECT_EQ(dump2.WriteFiles(), int32_t(0xFCBAFFF5));
    EXPECT_EQ(test_support::read_file(target), std::vector<uint8_t>({1, 2, 3}));
}

// Only H.264 (codec type 0) has a file name: another codec type writes nothing.
TEST(DecDump, OtherCodecTypesHaveNoFile) {
    test_support::temp_dir dir;
    rvcCDecDump dump(0);
    dump.SetEnabled(1);
    dump.SetFolder(dir.path());
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 1};
    int32_t flag = 0;
    dump.Append(sps, sizeof sps, 1, 1, 1, 0, 0, &flag);
    dump.SetCodecType(1);
    EXPECT_EQ(dump.WriteFiles(), int32_t(0xFCBAFFF5));
    EXPECT_TRUE(dump.written().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    dump.SetCodecType(0);
    EXPECT_EQ(dump.WriteFiles(), 0);
    EXPECT_EQ(dump.written().size(), 1u);
}

TEST(DecDump, FailingIdrUnitThroughTheDecoder) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const auto stream = dec_test::MakeStream("testsrc2=size=64x48:rate=25", 1, {"--no-cabac"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    auto units = wrap_test::GroupUnits(wrap_test::CutNals(stream));
    ASSERT_EQ(units.size(), 1u);
    units[0].back().resize(units[0].back().size() / 2);  // the IDR slice cut short
    const auto bytes = wrap_test::Join(units[0], false, 0);
    test_support::temp_dir dir;
    wrap_test::HeapBuffers buffers;
    auto d = wrap_test::OpenDecoder(0, &buffers, 1);
    ASSERT_NE(d, nullptr);
    auto* w = dynamic_cast<ns_codec::rvcCDecoderWrapper*>(d.get());
    w->dump()->SetEnabled(1);
    w->dump()->SetFolder(dir.path());
    ns_util::rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I420;
    EXPECT_TRUE(ns_util::rvcFailed(wrap_test::DecodeBytes(d.get(), bytes, &out)));
    ASSERT_EQ(w->dump()->written().size(), 1u);  // an IDR unit: no reference picture file
    // The unit is written from its first byte (as the parameter sets or as
    // the IDR unit), and at most twice.
    const auto written = test_support::read_file(w->dump()->written()[0]);
    ASSERT_GE(written.size(), bytes.size());
    EXPECT_LE(written.size(), 2 * bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + long(bytes.size())), bytes);
}

}  // namespace
