// The decoder wrapper's hardware path over the process pool with DXVA2
// cores on the fake video device (which decodes the bitstream buffers with
// libavcodec): copy-back pictures equal ffmpeg's, a handed-over surface keeps
// its core lent until Control 0x7000000C, failed submissions are logged as
// "[hwD]" lines and fall back to software at the next IDR picture.
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "codec/avc/wrapper/hw_pool_dxva_core.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/fake_video_device_support.h"
#include "tests/codec/wrapper/hw_platform_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCHwDecManager;
using ns_util::rvcResult;

constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// The process pool on the fake device for one test; the production
// platform again afterwards.
class HwPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
        rvcCHwDecManager::Instance().SetPlatform(&platform_);
    }
    void TearDown() override {
        decoder_.reset();
        rvcCHwDecManager::Instance().SetPlatform(ns_codec::rvcProductionHwPlatform());
    }

    void MakeStream(const std::vector<std::string>& x264, int frames) {
        std::string err;
        stream_ = dec_test::MakeStream("testsrc2=size=640x360:rate=25", frames, x264, &err);
        ASSERT_FALSE(stream_.empty()) << err;
        expected_ = dec_test::FfmpegFrameMd5(stream_, &err);
        ASSERT_EQ(int(expected_.size()), frames) << err;
        service_.script.decoder.libavcodecParameterSets = hw_test::LibavcodecParameterSets(stream_);
    }

    void Open(int32_t hw_mode) {
        decoder_ = wrap_test::OpenDecoder(0, &buffers_, 0, &sink_);
        ASSERT_NE(decoder_, nullptr);
        ns_util::rvcDecodeSettings settings;
        settings.connect_mode = 0x400;  // device class 4: the one that may ask for hardware
        settings.postproc_level = 2;
        settings.codec_mode = ns_util::CODEC_MODE_HARDWARE;
        settings.hw_mode = hw_mode;
        ASSERT_EQ(decoder_->SetParam(7, &settings), 0);
    }

    // Decodes unit i; the picture's MD5 when an I420 picture came out.
    rvcResult Decode(size_t i, std::string* md5 = nullptr) {
        out_ = ns_util::rvcVppPicDesc{};
        side_ = ns_util::rvcDecodedSideInfo{};
        out_.format = ns_util::VIDEOFMT_I420;
        out_.ext = &side_;
        out_.extSize = sizeof(side_);
        const auto bytes = wrap_test::Join(units_[i], false, 0);
        const rvcResult r = wrap_test::DecodeBytes(decoder_.get(), bytes, &out_);
        if (r == 0 && out_.plane[0] && out_.format == ns_util::VIDEOFMT_I420) {
            if (md5) *md5 = dec_test::PictureMd5(out_);
            buffers_.Release(out_.plane[0]);
        }
        return r;
    }

    void Cut() { units_ = wrap_test::GroupUnits(wrap_test::CutNals(stream_)); }

    hw_test::FakeService service_{hw_test::ServiceScript{}};
    hw_test::FakePlatform video_{&service_};
    wrap_test::DxvaTestPlatform platform_{&video_, {120000, false}};  // no worker time-out on a loaded machine
    wrap_test::HeapBuffers buffers_;
    wrap_test::TextSink sink_;
    std::unique_ptr<ns_util::rvcIDecoder> decoder_;
    std::vector<uint8_t> stream_;
    std::vector<std::string> expected_;
    std::vector<std::vector<wrap_test::Nal>> units_;
    ns_util::rvcVppPicDesc out_;
    ns_util::rvcDecodedSideInfo side_;
};

TEST_F(HwPath, CopyBackPicturesEqualFfmpeg) {
    // A CABAC stream with two references through the hardware path.
    MakeStream({"--ref", "2", "--keyint", "4"}, 6);
    Open(0x10 | 1);
    Cut();
    std::vector<std::string> md5;
    for (size_t i = 0; i < units_.size(); ++i) {
        std::string m;
        ASSERT_EQ(Decode(i, &m), 0) << "unit " << i;
        if (!m.empty()) md5.push_back(m);
        if (!m.empty()) {
            EXPECT_EQ(side_.rect_width, 640);
        }
    }
    EXPECT_EQ(md5, expected_);
    ASSERT_NE(service_.decoder(), nullptr);
    EXPECT_EQ(service_.decoder()->frames.size(), 6u);
    EXPECT_EQ(Count(sink_.lines, "[hwD-ws]"), 1);
    EXPECT_EQ(Count(sink_.lines, "[hwD]"), 0);
}

TEST_F(HwPath, HandedOverSurfaceKeepsItsCoreUntilReleased) {
    MakeStream({"--no-cabac", "--keyint", "3"}, 6);
    Open(int32_t(0x80000010u));  // surfaces on any adapter
    Cut();
    ASSERT_EQ(units_.size(), 6u);
    // Unit 0: the picture stays in a device surface.
    ASSERT_EQ(Decode(0), 0);
    EXPECT_EQ(out_.format, ns_codec::kVideoFmtGpuI420);
    EXPECT_EQ(out_.plane[0], nullptr);
    EXPECT_EQ(out_.cropWidth, 640);
    EXPECT_EQ(out_.cropHeight, 360);
    ns_codec::rvcHwSurfaceDesc* desc = nullptr;
    std::memcpy(&desc, &side_.surface_ref, sizeof(void*));
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->api, 16);
    EXPECT_EQ(desc->width, 640);
    ASSERT_NE(desc->surface, nullptr);
    // Released: the next unit decodes on the same core.
    EXPECT_EQ(decoder_->Control(ns_codec::wctl::release_hw_picture, nullptr, nullptr), 0);
    ASSERT_EQ(Decode(1), 0);
    EXPECT_EQ(out_.format, ns_codec::kVideoFmtGpuI420);
    // Not released: the core is still lent, the unit cannot go to hardware
    // and the stream bound to it fails until the next IDR picture.
    // (0xFE96FB40 normalised, with the modifier of a bound stream.)
    EXPECT_EQ(Decode(2), C(0xFFFFFD80));
    EXPECT_EQ(service_.decoder()->frames.size(), 2u);
    EXPECT_EQ(decoder_->Control(ns_codec::wctl::release_hw_picture, nullptr, nullptr), 0);
    ASSERT_EQ(Decode(3), 0);  // IDR with its SPS: a new sequence start
    EXPECT_EQ(out_.format, ns_codec::kVideoFmtGpuI420);
    EXPECT_EQ(service_.decoder()->frames.size(), 3u);
}

// Surfaces are asked for, but every unit's picture-ROI region asks for
// copy-back: each picture comes back in system memory equal to ffmpeg's, and
// its core goes back to the pool at once (no release between the units).
TEST_F(HwPath, RegionAskingForCopyBackGetsSystemMemoryPictures) {
    MakeStream({"--no-cabac", "--keyint", "3"}, 6);
    Open(int32_t(0x80000010u));
    Cut();
    ASSERT_EQ(units_.size(), 6u);
    const int32_t area[4] = {0, 0, 320, 180};
    const wrap_test::Nal sei = wrap_test::RoiMaskSei(area, 0);
    ASSERT_FALSE(sei.empty());
    // At the front of each unit: the light parse stops at a unit's SPS.
    for (auto& unit : units_) unit.insert(unit.begin(), sei);
    std::vector<std::string> md5;
    for (size_t i = 0; i < units_.size(); ++i) {
        std::string m;
        ASSERT_EQ(Decode(i, &m), 0) << "unit " << i;
        EXPECT_EQ(out_.format, ns_util::VIDEOFMT_I420) << "unit " << i;
        if (!m.empty()) md5.push_back(m);
    }
    EXPECT_EQ(md5, expected_);
    ASSERT_NE(service_.decoder(), nullptr);
    EXPECT_EQ(service_.decoder()->frames.size(), 6u);
    EXPECT_EQ(Count(sink_.lines, "[hwD]"), 0);
}

TEST_F(HwPath, UnusableCoreFallsBackAndTheNextIdrRestarts) {
    MakeStream({"--no-cabac", "--keyint", "4"}, 8);
    Open(0x10 | 1);
    Cut();
    ASSERT_EQ(units_.size(), 8u);
    // The second IDR unit carries the parameter sets again (a sequence start).
    std::vector<wrap_test::Nal> sets;
    for (const auto& nal : units_[0])
        if ((nal[0] & 31) == 7 || (nal[0] & 31) == 8) sets.push_back(nal);
    units_[4].insert(units_[4].begin(), sets.begin(), sets.end());
    // Units 1 and 2: P slices whose slice_type reads 9 (SI), which the
    // core's parser refuses; its second error makes the core unusable.
    for (size_t u : {size_t(1), size_t(2)})
        for (auto& nal : units_[u])
            if ((nal[0] & 31) == 1) nal[1] = 0x8A;
    std::string md5[8];
    rvcResult codes[8];
    size_t submitted[8] = {};
    for (size_t i = 0; i < 8; ++i) {
        codes[i] = Decode(i, &md5[i]);
        submitted[i] = service_.decoder()->frames.size();
    }
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(md5[0], expected_[0]);
    // Failed on the bound core: bad data, with the hardware modifier.
    EXPECT_EQ(codes[1], C(0xFFFFFD80));
    EXPECT_EQ(codes[2], C(0xFFFFFD80));
    EXPECT_EQ(submitted[2], 1u);
    // The pool no longer lends the bound core: 0xFE96FB40 normalised (with
    // the modifier of a bound stream), nothing submitted.
    EXPECT_EQ(codes[3], C(0xFFFFFD80));
    EXPECT_EQ(submitted[3], 1u);
    // The next IDR unit starts a new sequence on another core.
    for (size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(codes[i], 0) << i;
        EXPECT_EQ(md5[i], expected_[i]) << i;
    }
    EXPECT_EQ(service_.decodersMade, 2);
    EXPECT_EQ(service_.decoder()->frames.size(), 4u);
}

TEST_F(HwPath, FailedSubmissionsAreLogged) {
    MakeStream({"--no-cabac", "--keyint", "3"}, 3);
    service_.script.decoder.failures["Execute"] = compat::gpu::E_FAIL;
    Open(0x10 | 1);
    Cut();
    std::vector<rvcResult> codes;
    for (size_t i = 0; i < units_.size(); ++i) codes.push_back(Decode(i));
    // Kind 50 (the device's failure) with the hardware modifier, one
    // "[hwD]" line per unit: code, device status, NAL type, reference
    // flag and the coded size.
    for (rvcResult c : codes) EXPECT_EQ(c, C(0xFFFFFDD0));
    std::vector<std::string> hw;
    for (const auto& l : sink_.lines)
        if (l.rfind("[hwD]=", 0) == 0) hw.push_back(l);
    ASSERT_EQ(hw.size(), 3u);
    EXPECT_EQ(hw[0], "[hwD]=-93585458,-2147467259,5,1,640x368");
    EXPECT_EQ(hw[1], "[hwD]=-93585458,-2147467259,1,1,640x368");
}

}  // namespace
