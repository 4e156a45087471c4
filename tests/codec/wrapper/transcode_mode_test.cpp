// Work mode 3 through the front door: a screen profile's decoder transcodes.
// x264 streams go in access unit by access unit through DecodeEx; SetParam 11
// sets the output size, SetParam 14 asks for each output access unit and
// control 0x7000000D lends the copy-out picture. ffmpeg decodes the output
// stream without a message into exactly the copied-out pictures, and the
// sub-picture keeps the input's quality (ffmpeg's decode of the input).
#include "codec/avc/transcoder/sc_transcoder_core.h"
#include "codec/avc/wrapper/decoder_wrapper.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/transcoder/trc_support.h"
#include "tests/codec/wrapper/wrapper_stream_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ns_util::rvcFailed;
using ns_util::rvcResult;

#define REQUIRE_TOOLS()                                                  \
    do {                                                                 \
        if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing"; \
    } while (0)

// A profile-4 decoder in work mode 3 with the settings a screen share uses.
std::unique_ptr<ns_util::rvcIDecoder> OpenTranscoder(ns_util::rvcIBufferCallBack* buffers) {
    auto decoder = wrap_test::OpenDecoder(4, buffers, 3);
    if (!decoder) return nullptr;
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = ns_util::CONNECT_POINT_TO_DEVICE;
    const rvcResult r = decoder->SetParam(7, &settings);
    if (r != 0) {
        ADD_FAILURE() << "SetParam 7: " << r;
        return nullptr;
    }
    return decoder;
}

// Decodes one unit and gives its picture (if any) back to the memory provider.
rvcResult DecodeUnit(ns_util::rvcIDecoder* decoder, wrap_test::HeapBuffers* buffers,
                     const std::vector<uint8_t>& bytes) {
    ns_util::rvcVppPicDesc out;
    out.format = ns_util::VIDEOFMT_I420;
    const rvcResult r = wrap_test::DecodeBytes(decoder, bytes, &out);
    if (r == 0 && out.plane[0] != nullptr) buffers->Release(out.plane[0]);
    return r;
}

struct Row {
    const char* name;
    const char* lavfi;
    int inW, inH, frames;
    int outW, outH;
    int x, y;       // position words of the size record (luma samples; -1 centres)
    int left, top;  // where the sub-picture lands, in macroblocks
};

TEST(TranscodeMode, FfmpegDecodesTheOutputAsCopiedOut) {
    REQUIRE_TOOLS();
    const Row rows[] = {
        {"centred", "testsrc2=size=320x192:rate=25", 320, 192, 5, 480, 288, -1, -1, 5, 3},
        {"placed", "mandelbrot=size=320x192:rate=25", 320, 192, 4, 416, 256, 32, 16, 2, 1},
        {"same_size", "testsrc2=size=352x288:rate=25", 352, 288, 3, 352, 288, -1, -1, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> input;
        ASSERT_EQ(trc_test::X264Units(row.lavfi, row.frames, {"--qp", "20", "--ref", "1"}, &input).size(),
                  size_t(row.frames));
        const auto units = wrap_test::GroupUnits(wrap_test::CutNals(input));  // still escaped, as sent
        ASSERT_EQ(units.size(), size_t(row.frames));
        std::string err;
        const auto source = trc_test::FfmpegPictures(input, row.inW, row.inH, &err);
        ASSERT_EQ(source.size(), size_t(row.frames)) << err;

        wrap_test::HeapBuffers buffers;
        auto decoder = OpenTranscoder(&buffers);
        ASSERT_TRUE(decoder);
        ns_avc::rvcTrcSizeParams size;
        size.width = row.outW;
        size.height = row.outH;
        size.x = row.x;
        size.y = row.y;
        size.dpbFrames = 3;
        ASSERT_EQ(decoder->SetParam(11, &size), 0);

        std::vector<uint8_t> output;
        std::vector<trc_test::Picture> copies;
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(DecodeUnit(decoder.get(), &buffers, wrap_test::Join(units[i], false, 0)), 0) << i;
            trc_test::Picture copy = trc_test::Picture::Make(row.outW, row.outH);
            ns_util::rvcVppPicDesc desc = copy.Desc();
            ASSERT_EQ(decoder->Control(ns_codec::wctl::transcoder_sink, &desc, nullptr), 0) << i;
            ns_avc::rvcTrcOutput result;
            ns_avc::rvcTrcRequest request;
            request.output = &result;
            ASSERT_EQ(decoder->SetParam(14, &request), 0) << i;
            ASSERT_GT(result.length, 0u) << i;
            ASSERT_NE(result.info, nullptr) << i;
            EXPECT_EQ(result.info->idr, i == 0 ? 1 : 0) << i;
            output.insert(output.end(), result.data, result.data + result.length);
            copies.push_back(std::move(copy));
        }
        decoder.reset();
        EXPECT_EQ(buffers.live(), 0);

        const auto decoded = trc_test::FfmpegPictures(output, row.outW, row.outH, &err);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(decoded.size(), copies.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_TRUE(decoded[i].data == copies[i].data) << "picture " << i;
            EXPECT_GE(trc_test::LumaPsnr(decoded[i], row.left * 16, row.top * 16, row.inW, row.inH, source[i], 0, 0),
                      38.0)
                << "picture " << i;
            // A luma sample well inside the top-left margin is black.
            if (row.left > 0 && row.top > 0) {
                EXPECT_EQ(decoded[i].y()[0], 0) << "picture " << i;
            }
        }
    }
}

// The output size is part of the transcoder's set-up: a unit decoded before
// SetParam 11 fails with the transcoder's refusal of a zero size (not a core
// that "does not exist"), and the next unit after it builds the core.
TEST(TranscodeMode, TheCoreIsBuiltOnceTheOutputSizeIsSet) {
    REQUIRE_TOOLS();
    std::vector<uint8_t> input;
    ASSERT_EQ(trc_test::X264Units("testsrc2=size=176x144:rate=25", 2, {"--qp", "24"}, &input).size(), 2u);
    const auto units = wrap_test::GroupUnits(wrap_test::CutNals(input));
    ASSERT_EQ(units.size(), 2u);
    wrap_test::HeapBuffers buffers;
    auto decoder = OpenTranscoder(&buffers);
    ASSERT_TRUE(decoder);
    auto* wrapper = static_cast<ns_codec::rvcCDecoderWrapper*>(decoder.get());
    const rvcResult refused = DecodeUnit(decoder.get(), &buffers, wrap_test::Join(units[0], false, 0));
    EXPECT_TRUE(rvcFailed(refused));
    EXPECT_NE(refused, ns_util::rvcErrorClass(ns_codec::wcode::core_failed));
    EXPECT_EQ(refused, ns_util::rvcErrorClass(static_cast<rvcResult>(0xfe4cffbdu)));
    EXPECT_EQ(wrapper->core(), nullptr);

    ns_avc::rvcTrcSizeParams size;
    size.width = 176;
    size.height = 144;
    ASSERT_EQ(decoder->SetParam(11, &size), 0);
    ASSERT_EQ(DecodeUnit(decoder.get(), &buffers, wrap_test::Join(units[0], false, 0)), 0);
    ASSERT_NE(wrapper->core(), nullptr);
    EXPECT_NE(dynamic_cast<ns_avc::rvcCScTranscoderCore*>(wrapper->core()), nullptr);
    ns_avc::rvcTrcOutput result;
    ns_avc::rvcTrcRequest request;
    request.output = &result;
    ASSERT_EQ(decoder->SetParam(14, &request), 0);
    EXPECT_GT(result.length, 0u);

    // The other work modes of the same profile keep the plain screen-content core.
    wrap_test::HeapBuffers plain_buffers;
    auto plain = wrap_test::OpenDecoder(4, &plain_buffers, 1);
    ASSERT_TRUE(plain);
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = ns_util::CONNECT_POINT_TO_DEVICE;
    ASSERT_EQ(plain->SetParam(7, &settings), 0);
    ASSERT_EQ(DecodeUnit(plain.get(), &plain_buffers, wrap_test::Join(units[0], false, 0)), 0);
    auto* plain_wrapper = static_cast<ns_codec::rvcCDecoderWrapper*>(plain.get());
    ASSERT_NE(plain_wrapper->core(), nullptr);
    EXPECT_EQ(dynamic_cast<ns_avc::rvcCScTranscoderCore*>(plain_wrapper->core()), nullptr);
}

}  // namespace
