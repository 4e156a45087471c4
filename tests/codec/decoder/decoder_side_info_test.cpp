// The decoder core's use of the side-information SEI parsers (the parsers
// themselves are tested with their library): the video-assist words in the
// picture information, a malformed region-of-interest payload failing its
// access unit, and Control 0x70000017's search for the bits-info SEI.
// Payloads are written bit by bit here, by a writer of the test's own.
#include "codec/avc/sideinfo/side_info.h"

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_base;
using ns_util::rvcResult;

// MSB-first bit writer.
class Bits {
public:
    Bits& Put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) Bit(i < 64 ? int((v >> i) & 1) : 0);
        return *this;
    }
    Bits& Bytes(const std::vector<uint8_t>& b) {
        for (uint8_t x : b) Put(x, 8);
        return *this;
    }
    Bits& Text(const char* s) {
        while (*s) Put(uint8_t(*s++), 8);
        return *this;
    }
    // k-th order Exp-Golomb: z zeros, a one, then z + k bits of v + 2^k - 2^(z+k).
    Bits& ExpGolomb(uint64_t v, int k) {
        int z = 0;
        while (v + (uint64_t(1) << k) >= (uint64_t(1) << (z + k + 1))) ++z;
        Put(0, z);
        Put(1, 1);
        return Put(v + (uint64_t(1) << k) - (uint64_t(1) << (z + k)), z + k);
    }
    // The stop bit and zeros to the byte boundary.
    std::vector<uint8_t> Stop() {
        Bit(1);
        while (n_ % 8) Bit(0);
        return out_;
    }
    std::vector<uint8_t> Aligned() {
        while (n_ % 8) Bit(1);
        return out_;
    }
    size_t bits() const { return n_; }

private:
    void Bit(int b) {
        if (n_ % 8 == 0) out_.push_back(0);
        if (b) out_.back() |= uint8_t(0x80 >> (n_ % 8));
        ++n_;
    }
    std::vector<uint8_t> out_;
    size_t n_ = 0;
};

// An SEI NAL unit: header 0x06, type 5, the size byte(s), then body.
std::vector<uint8_t> Sei(const std::vector<uint8_t>& body, int64_t size = -1, bool stop = true) {
    std::vector<uint8_t> u = {0x06, 0x05};
    int64_t s = size < 0 ? int64_t(body.size()) : size;
    while (s >= 255) u.push_back(0xFF), s -= 255;
    u.push_back(uint8_t(s));
    u.insert(u.end(), body.begin(), body.end());
    if (stop) u.push_back(0x80);
    return u;
}

std::vector<uint8_t> TarnBody(int dataBytes) {
    std::vector<uint8_t> b = {'T', 'A', 'R', 'N'};
    for (int i = 0; i < dataBytes; ++i) b.push_back(uint8_t(0x11 * (i % 15 + 1)));
    return b;
}

// ROI payloads: the tag and the sub-records, with the message's size.
std::vector<uint8_t> Roi(Bits body) { return Sei([&] { auto b = Bits().Text("XQPR"); auto v = body.Aligned(); b.Bytes(v); return b.Aligned(); }()); }

// An escaped Annex B bits-info SEI unit: bitsField0 7, bitsField1 0x1234,
// bitsField2 0, bitrate 500, bitsField3 5, bitsField4 6, bitsField5 8,
// bitsField6-8 9, 10, 11, bitsField9 0; flags 0x00000235 (keyFrame 1,
// layerCount 2, bitsFlagA 1, bitsLevel 1, bitsFlagB 1).
std::vector<uint8_t> BitsInfoNal() {
    const std::vector<uint8_t> body = {'B',  'S',  'I',  'F',  0x07, 0x12, 0x34, 0x00, 0x00, 0x01, 0xF4,
                                       0x05, 0x06, 0x00, 0x08, 0x00, 0x09, 0x00, 0x0A, 0x00, 0x0B, 0x00,
                                       0x00, 0x00, 0x00, 0x02, 0x35};
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x06, 0x05, uint8_t(body.size())};
    for (size_t i = 0, z = 0; i < body.size(); ++i) {
        if (z >= 2 && body[i] <= 3) nal.push_back(3), z = 0;
        nal.push_back(body[i]);
        z = body[i] == 0 ? z + 1 : 0;
    }
    nal.push_back(0x80);
    return nal;
}

// ------------------------------------------------------------------ the core

TEST(DecoderSideInfo, AssistWordsRoiFailuresAndTheBitsInfoControl) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const std::vector<uint8_t> stream =
        dec_test::MakeStream("testsrc2=size=64x48:rate=25", 2, {"--no-cabac", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    ASSERT_EQ(aus.size(), 2u);
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, 0));
    ns_avc::rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    auto feed = [&](const std::vector<std::vector<uint8_t>>& units) {
        ns_avc::rvcCNalDescSet set(units);
        ns_util::rvcVppPicDesc frame;
        const rvcResult r = core->Decode(set.descs(), set.count(), &frame);
        core->ReleasePicture();
        return r;
    };
    auto withSei = aus[0];
    withSei.insert(withSei.begin() + 2, Sei(TarnBody(24)));
    ASSERT_EQ(feed(withSei), 0);
    ns_avc::rvcPictureProps info;
    ASSERT_EQ(core->Control(ns_avc::decctl::picture_info, &info, nullptr), 0);
    EXPECT_EQ(info.assist[0], 0x99AABBCCu);
    EXPECT_EQ(info.assist[1], 0xDDEEFF11u);
    // A malformed ROI payload fails the access unit; the next one decodes.
    auto broken = aus[1];
    broken.insert(broken.begin(), Roi(Bits().Put(1, 8).Put(51, 8).Put(0, 16)));
    EXPECT_EQ(uint32_t(feed(broken)) & 0xFFFF, 0xff80u);
    EXPECT_EQ(feed(aus[1]), 0) << "the unit without the payload decodes";
    // Control 0x70000017 finds a bits-info SEI in a whole access unit.
    std::vector<uint8_t> annexB = BitsInfoNal();
    for (const auto& u : aus[1]) {
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), u.begin(), u.end());
    }
    ns_util::rvcAccessUnit unit;
    unit.kind = 1;
    unit.single.data = annexB.data();
    unit.single.length = uint32_t(annexB.size());
    unit.single.length2 = 0;
    ns_util::rvcAccessUnit* unitPtr = &unit;
    const int32_t* fields = nullptr;
    ASSERT_EQ(core->Control(ns_avc::decctl::bits_info, &unitPtr, &fields), 0);
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields[1], 0x1234);
    unit.kind = 2;
    ASSERT_EQ(core->Control(ns_avc::decctl::bits_info, &unitPtr, &fields), 0);
    EXPECT_EQ(fields, nullptr) << "unit lists are not searched";
    EXPECT_EQ(core->Control(ns_avc::decctl::bits_info, &unitPtr, nullptr), static_cast<rvcResult>(0xFFFFFFC0));
}

}  // namespace

namespace {

// A video-assist payload: four 16-bit values, two 32-bit words and the
// rectangle {x, y, width, height} as 16-bit values.
std::vector<uint8_t> Tarn(const int16_t values[4], const int16_t rect[4]) {
    Bits b;
    b.Text("TARN");
    for (int i = 0; i < 4; ++i) b.Put(uint16_t(values[i]), 16);
    b.Put(0x01020304, 32).Put(0x05060708, 32);
    for (int i = 0; i < 4; ++i) b.Put(uint16_t(rect[i]), 16);
    return Sei(b.Aligned());
}

// A region-of-interest payload with one region (8-bit coordinates).
std::vector<uint8_t> OneRegion() { return Roi(Bits().Put(1, 8).Put(1, 8).Put(2, 4).Put(0, 16).Put(0x8080, 16)); }

// A two-level mask sub-record that says a mask is present but carries no
// coded cells: area, two values, the present flag, mode, a 7-byte body
// (value, not coded, absent, two markers, padding).
std::vector<uint8_t> MaskPresent() {
    Bits b;
    b.Put(2, 8).Put(0, 64).Put(3, 16).Put(4, 16).Put(1, 1).Put(0, 3);
    b.Put(7, 8).Put(5, 16).Put(0, 1).Put(1, 1).Put(0xFFFF, 16).Put(0, 16).Put(0, 6);
    return Roi(b);
}

TEST(DecoderSideInfo, PictureSideRecordCarriesAssistValuesRectangleAndRegions) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    // 60 x 44 is coded as 64 x 48 with a crop.
    const std::vector<uint8_t> stream =
        dec_test::MakeStream("testsrc2=size=60x44:rate=25", 5, {"--no-cabac", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    ASSERT_EQ(aus.size(), 5u);
    const int16_t values[4] = {320, 240, 7, 9};
    const int16_t rect[4] = {2, 4, 40, 30};
    const int16_t noRect[4] = {2, 4, 40, -1};
    struct Rect {
        int32_t x, y, w, h;
    };
    struct Step {
        const char* name;
        std::vector<std::vector<uint8_t>> seis;  // placed before the unit's first slice
        bool assistHeld;
        Rect expected;
        bool roiHeld;
        uint64_t maskWord;
    };
    const std::vector<Step> steps = {
        {"nothing received", {}, false, {0, 0, 60, 44}, false, 0},
        {"assist with a rectangle", {Tarn(values, rect)}, true, {2, 4, 40, 30}, false, 0},
        {"assist with a negative height", {Tarn(values, noRect), OneRegion()}, true, {0, 0, 60, 44}, true, 0},
        {"regions of the last picture only", {}, true, {0, 0, 60, 44}, false, 0},
        {"a mask", {MaskPresent()}, true, {0, 0, 60, 44}, true, 1},
    };
    for (const uint32_t codecId : {0u, 1u}) {
        SCOPED_TRACE(codecId == 0 ? "plain core" : "screen-content core");
        std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(int32_t(codecId), 0));
        ASSERT_NE(core, nullptr);
        ns_avc::rvcDecoderCoreSettings settings;
        core->SetOutputInfo(&settings);
        for (size_t k = 0; k < steps.size(); ++k) {
            const Step& s = steps[k];
            SCOPED_TRACE(s.name);
            auto units = aus[k];
            size_t at = 0;
            while (at < units.size() && (units[at][0] & 31) != 1 && (units[at][0] & 31) != 5) ++at;
            units.insert(units.begin() + long(at), s.seis.begin(), s.seis.end());
            ns_avc::rvcCNalDescSet set(units);
            ns_util::rvcVppPicDesc frame;
            ASSERT_EQ(core->Decode(set.descs(), set.count(), &frame), 0);
            ns_util::rvcDecodedPictureInfo side;
            side.value_a = 0xDEAD;  // the record is cleared first
            ASSERT_EQ(core->Control(ns_avc::decctl::side_info, &side, nullptr), 0);
            EXPECT_EQ(side.value_a, s.assistHeld ? 320u : 0u);
            EXPECT_EQ(side.value_b, s.assistHeld ? 240u : 0u);
            EXPECT_EQ(side.visible_x, s.expected.x);
            EXPECT_EQ(side.visible_y, s.expected.y);
            EXPECT_EQ(side.visible_w, s.expected.w);
            EXPECT_EQ(side.visible_h, s.expected.h);
            EXPECT_EQ(side.reserved48, 0u);
            // The screen-content core never hands out the region record.
            EXPECT_EQ(side.pointer != nullptr, s.roiHeld && codecId == 0);
            EXPECT_EQ(side.value_c, s.maskWord) << "the mask word stays in both cores";
            core->ReleasePicture();
        }
    }
}

}  // namespace
