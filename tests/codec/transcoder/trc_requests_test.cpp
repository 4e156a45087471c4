// Request sequences of the transcoder: what each request gives after which
// decodes, the key and update pictures, growth for a larger decoded
// picture, and a withheld access unit after a slice that ran out of room.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/codec/transcoder/trc_support.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace ns_avc;

// The header byte of every NAL unit of an Annex B access unit.
std::vector<uint8_t> NalHeaders(const std::vector<uint8_t>& au) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) out.push_back(au[i + 4]);
    return out;
}

// NAL unit types of an Annex B access unit, runs of one type (the slices) as one.
std::vector<int> NalTypes(const std::vector<uint8_t>& au) {
    std::vector<int> out;
    for (const uint8_t header : NalHeaders(au)) {
        const int type = header & 31;
        if (out.empty() || out.back() != type) out.push_back(type);
    }
    return out;
}

struct Input {
    std::vector<uint8_t> stream;
    std::vector<std::vector<std::vector<uint8_t>>> units;
    std::vector<trc_test::Picture> pictures;  // ffmpeg's decode
};

Input MakeInput(const std::string& lavfi, int w, int h, int frames, std::vector<std::string> args = {}) {
    Input in;
    args.insert(args.end(), {"--qp", "20"});
    in.units = trc_test::X264Units(lavfi, frames, args, &in.stream);
    std::string err;
    in.pictures = trc_test::FfmpegPictures(in.stream, w, h, &err);
    return in;
}

// Decodes the whole output and checks it against the copy-outs.
void ExpectOutputDecodes(const trc_test::Harness& h, int w, int hh, const std::string& what) {
    std::string err;
    const auto decoded = trc_test::FfmpegPictures(h.stream(), w, hh, &err);
    EXPECT_TRUE(err.empty()) << what << ": " << err;
    ASSERT_EQ(decoded.size(), h.copies().size()) << what;
    for (size_t i = 0; i < decoded.size(); ++i) EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << what << " " << i;
}

TEST(TranscoderRequests, Sequences) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Input in = MakeInput("testsrc2=size=320x240:rate=25", 320, 240, 6);
    ASSERT_EQ(in.units.size(), 6u);
    ASSERT_EQ(in.pictures.size(), 6u);
    const int W = 640, H = 480, px = 160, py = 112;  // centred: columns 10, rows 7

    {
        SCOPED_TRACE("first output IDR with parameter sets, two decodes give one picture");
        trc_test::Harness h;
        ASSERT_EQ(h.SetSize(W, H, 3), 0);
        ASSERT_EQ(h.Decode(in.units[0]), 0);
        ASSERT_EQ(h.Decode(in.units[1]), 0);
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
        EXPECT_EQ(h.last().info->idr, 1);
        ASSERT_EQ(h.copies().size(), 1u);
        // The output shows the second decoded picture.
        EXPECT_GE(trc_test::LumaPsnr(h.copies()[0], px, py, 320, 240, in.pictures[1], 0, 0), 38.0);
        EXPECT_LT(trc_test::LumaPsnr(h.copies()[0], px, py, 320, 240, in.pictures[0], 0, 0), 30.0);

        SCOPED_TRACE("a request without a new picture repeats the last output as a P picture");
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(h.last().info->idr, 0);
        EXPECT_EQ(h.last().info->pictureClass, 0);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{1}));
        ASSERT_EQ(h.copies().size(), 2u);
        EXPECT_TRUE(h.copies()[1].data == h.copies()[0].data);

        SCOPED_TRACE("a key request gives IDR");
        ASSERT_EQ(h.Decode(in.units[2]), 0);
        ASSERT_EQ(h.Request(true), 0);
        EXPECT_EQ(h.last().info->idr, 1);
        EXPECT_EQ(h.last().info->pictureClass, 2);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
        ASSERT_EQ(h.Decode(in.units[3]), 0);
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(h.last().info->idr, 0);

        SCOPED_TRACE("a key request without a new picture codes the last decoded one again as IDR");
        ASSERT_EQ(h.Request(true), 0);
        EXPECT_EQ(h.last().info->idr, 1);

        SCOPED_TRACE("after a reset nothing new was decoded: the last output again");
        ASSERT_EQ(h.core()->Reset(), 0);
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(h.last().info->idr, 0);
        EXPECT_TRUE(h.copies().back().data == h.copies()[h.copies().size() - 2].data);
        ExpectOutputDecodes(h, W, H, "sequence");

        SCOPED_TRACE("a size change needs a decoded picture first");
        ASSERT_EQ(h.SetSize(W + 16, H, 3), 0);
        EXPECT_EQ(uint32_t(h.Request(false)), 0xf7fcfff5u);
        ASSERT_EQ(h.Decode(in.units[4]), 0);
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
    }
    {
        SCOPED_TRACE("a blank key picture starts the stream, decoded pictures follow as P");
        trc_test::Harness h;
        ASSERT_EQ(h.SetSize(W, H, 3), 0);
        ASSERT_EQ(h.KeyPicture(), 0);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(h.Decode(in.units[size_t(i)]), 0);
            ASSERT_EQ(h.Request(false), 0);
        }
        ExpectOutputDecodes(h, W, H, "key picture first");
    }
    {
        SCOPED_TRACE("a decoded picture larger than the output grows it");
        trc_test::Harness h;
        ASSERT_EQ(h.SetSize(160, 128, 3), 0);
        ASSERT_EQ(h.Decode(in.units[0]), 0);
        EXPECT_EQ(h.core()->outputSize().width, 320);
        EXPECT_EQ(h.core()->outputSize().height, 240);
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
        ASSERT_EQ(h.copies().size(), 1u);
        EXPECT_GE(trc_test::LumaPsnr(h.copies()[0], 0, 0, 320, 240, in.pictures[0], 0, 0), 38.0);
    }
}

// A blank key picture requested while a decoded picture waits for its
// request leaves it waiting: the next request shows that picture (before,
// the request repeated the blank picture and the decoded one was lost).
TEST(TranscoderRequests, ABlankKeyPictureKeepsThePendingDecodedPicture) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Input in = MakeInput("testsrc2=size=320x240:rate=25", 320, 240, 3);
    ASSERT_EQ(in.units.size(), 3u);
    ASSERT_EQ(in.pictures.size(), 3u);
    const int W = 480, H = 320, px = 80, py = 32;  // centred: columns 5, rows 2
    struct Case {
        const char* what;
        int transcodedFirst;  // decoded pictures transcoded before the key picture
        int idr;              // the request after the key picture: IDR (decoded IDR) or P
    };
    const Case cases[] = {
        {"decoded IDR picture pending at the first key picture", 0, 1},
        {"decoded P picture pending after an output", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trc_test::Harness h;
        ASSERT_EQ(h.SetSize(W, H, 3), 0);
        for (int i = 0; i < c.transcodedFirst; ++i) {
            ASSERT_EQ(h.Decode(in.units[size_t(i)]), 0);
            ASSERT_EQ(h.Request(false), 0);
        }
        const size_t shown = size_t(c.transcodedFirst);
        ASSERT_EQ(h.Decode(in.units[shown]), 0);
        ASSERT_EQ(h.KeyPicture(), 0);
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
        ASSERT_EQ(h.Request(false), 0);
        ASSERT_NE(h.last().info, nullptr);
        EXPECT_EQ(h.last().info->idr, c.idr);
        ASSERT_FALSE(h.copies().empty());
        EXPECT_GE(trc_test::LumaPsnr(h.copies().back(), px, py, 320, 240, in.pictures[shown], 0, 0), 38.0);
        // Only then is the next request an update that repeats it.
        ASSERT_EQ(h.Request(false), 0);
        EXPECT_EQ(h.last().info->idr, 0);
        EXPECT_TRUE(h.copies().back().data == h.copies()[h.copies().size() - 2].data);
        ExpectOutputDecodes(h, W, H, c.what);
    }
}

// The nal_ref_idc of every slice of an Annex B access unit.
std::vector<int> SliceRefIdcs(const std::vector<uint8_t>& au) {
    std::vector<int> out;
    for (const uint8_t header : NalHeaders(au))
        if ((header & 31) == 1 || (header & 31) == 5) out.push_back((header >> 5) & 3);
    return out;
}

// A non-IDR picture sent with nal_ref_idc 3 is a refresh point of the stream
// it came in: its output is an IDR picture with parameter sets, and the
// pictures after it are P pictures again. Any other nal_ref_idc keeps the P
// picture a P picture, and the output picture carries it (1 for a
// non-reference picture: every output picture is a reference); an update
// picture carries 1, an IDR picture 3 (non-reference inputs:
// trc_references_test). The input is x264's (P slices with nal_ref_idc 2),
// one picture's slice headers rewritten to the case's non-zero nal_ref_idc
// (which changes nothing of its decoding).
TEST(TranscoderRequests, OutputNalRefIdcFollowsTheDecodedPictureAnd3MakesAnIdrPicture) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Input in = MakeInput("testsrc2=size=320x240:rate=25", 320, 240, 5);
    ASSERT_EQ(in.units.size(), 5u);
    ASSERT_EQ(in.pictures.size(), 5u);
    const int W = 352, H = 272, px = 16, py = 16;  // centred: column 1, row 1
    struct Case {
        size_t picture;  // the picture whose slices are rewritten
        int refIdc;      // to this nal_ref_idc
        int idr;         // whether its output is IDR
        int outRefIdc;   // the nal_ref_idc of its output
    };
    const Case cases[] = {{2, 2, 0, 2}, {2, 1, 0, 1}, {2, 3, 1, 3}, {4, 1, 0, 1}, {4, 3, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("picture " + std::to_string(c.picture) + " at nal_ref_idc " + std::to_string(c.refIdc));
        auto units = in.units;
        int rewritten = 0;
        for (std::vector<uint8_t>& nal : units[c.picture])
            if (!nal.empty() && (nal[0] & 31) == 1) {
                ASSERT_EQ((nal[0] >> 5) & 3, 2) << "x264 wrote another nal_ref_idc";
                nal[0] = uint8_t((nal[0] & 0x9F) | (c.refIdc << 5));
                ++rewritten;
            }
        ASSERT_GT(rewritten, 0);
        trc_test::Harness h;
        ASSERT_EQ(h.SetSize(W, H, 3), 0);
        for (size_t i = 0; i <= units.size(); ++i) {
            // The last request has no new picture: an update.
            if (i < units.size()) {
                ASSERT_EQ(h.Decode(units[i]), 0) << i;
            }
            ASSERT_EQ(h.Request(false), 0) << i;
            ASSERT_NE(h.last().info, nullptr) << i;
            const int idr = i == 0 || (i == c.picture && c.idr) ? 1 : 0;
            EXPECT_EQ(h.last().info->idr, idr) << i;
            EXPECT_EQ(h.last().info->pictureClass, idr ? 2 : 0) << i;
            const std::vector<int> types = idr ? std::vector<int>{7, 8, 5} : std::vector<int>{1};
            EXPECT_EQ(NalTypes(h.lastUnit()), types) << i;
            const int refIdc = idr ? 3 : i == units.size() ? 1 : i == c.picture ? c.outRefIdc : 2;
            const std::vector<int> refIdcs = SliceRefIdcs(h.lastUnit());
            ASSERT_FALSE(refIdcs.empty()) << i;
            for (int v : refIdcs) EXPECT_EQ(v, refIdc) << i;
        }
        ASSERT_EQ(h.copies().size(), units.size() + 1);
        EXPECT_TRUE(h.copies().back().data == h.copies()[units.size() - 1].data);
        std::string err;
        const auto decoded = trc_test::FfmpegPictures(h.stream(), W, H, &err);
        EXPECT_TRUE(err.empty()) << err;
        const auto own = trc_test::OwnDecoderPictures(h.stream(), W, H, &err);
        EXPECT_TRUE(err.empty()) << err;
        ASSERT_EQ(decoded.size(), h.copies().size());
        ASSERT_EQ(own.size(), h.copies().size());
        for (size_t i = 0; i < h.copies().size(); ++i) {
            EXPECT_TRUE(decoded[i].data == h.copies()[i].data) << "ffmpeg, picture " << i;
            EXPECT_TRUE(own[i].data == h.copies()[i].data) << "own decoder, picture " << i;
            const size_t shown = std::min(i, units.size() - 1);
            EXPECT_GE(trc_test::LumaPsnr(decoded[i], px, py, 320, 240, in.pictures[shown], 0, 0), 38.0) << i;
        }
        // An IDR picture starts the output numbering again.
        const std::string trace = trc_test::Trace(h.stream());
        const std::vector<long> frameNums = trc_test::Field(trace, "frame_num");
        const std::vector<long> firsts = trc_test::Field(trace, "first_mb_in_slice");
        ASSERT_EQ(firsts.size(), frameNums.size());
        std::vector<long> perPicture;
        for (size_t i = 0; i < firsts.size(); ++i)
            if (firsts[i] == 0) perPicture.push_back(frameNums[i]);
        std::vector<long> want;
        for (size_t i = 0; i <= units.size(); ++i)
            want.push_back(c.idr && i >= c.picture ? long(i - c.picture) : long(i));
        EXPECT_EQ(perPicture, want);
    }
}

TEST(TranscoderRequests, OverflowWithholdsTheUnitAndTheNextIsIdr) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Input in = MakeInput("testsrc2=size=320x240:rate=25", 320, 240, 4);
    ASSERT_EQ(in.units.size(), 4u);
    trc_test::Harness h;
    ASSERT_EQ(h.SetSize(320, 240, 3), 0);
    ASSERT_EQ(h.Decode(in.units[0]), 0);
    ASSERT_EQ(h.Request(false), 0);
    ASSERT_EQ(h.Decode(in.units[1]), 0);
    // The slice's bit writer runs out of room: no bytes past it, nothing out.
    h.core()->SetBitstreamCapacityForTest(200);
    ASSERT_EQ(h.Request(false), 0);
    EXPECT_EQ(h.last().length, 0u);
    ASSERT_EQ(h.Decode(in.units[2]), 0);
    ASSERT_EQ(h.Request(false), 0);
    EXPECT_EQ(h.last().info->idr, 1);
    ASSERT_EQ(h.Decode(in.units[3]), 0);
    ASSERT_EQ(h.Request(false), 0);
    EXPECT_EQ(h.last().info->idr, 0);
    ExpectOutputDecodes(h, 320, 240, "after overflow");
}

// An access unit that its start codes and emulation-prevention bytes make
// larger than the output's room is refused with nothing out; the picture was
// coded as a reference all the same, so the next request starts over with
// an IDR picture (a P picture would predict from what nobody received).
TEST(TranscoderRequests, AnAccessUnitThatDoesNotFitIsRefusedAndTheNextIsIdr) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const Input in = MakeInput("testsrc2=size=64x48:rate=25", 64, 48, 1);
    ASSERT_EQ(in.units.size(), 1u);
    // The blank key picture's bytes: a room that holds its slices' bits but
    // not the packed unit lies just above them.
    trc_test::Harness probe;
    ASSERT_EQ(probe.SetSize(64, 48, 3), 0);
    ASSERT_EQ(probe.KeyPicture(), 0);
    const uint32_t packed = probe.last().length;
    ASSERT_GT(packed, 12u);
    bool refused = false;
    for (uint32_t room = packed - 12; room < packed && !refused; ++room) {
        trc_test::Harness h;
        ASSERT_EQ(h.SetSize(64, 48, 3), 0);
        ASSERT_EQ(h.Decode(in.units[0]), 0);
        h.core()->SetBitstreamCapacityForTest(room);
        const uint32_t r = uint32_t(h.KeyPicture());
        if (r == 0) {
            EXPECT_EQ(h.last().length, 0u) << room;  // the slice bits did not fit: withheld
            continue;
        }
        ASSERT_EQ(r, 0xfbc8ff80u) << room;
        refused = true;
        EXPECT_EQ(h.last().length, 0u);
        EXPECT_TRUE(h.stream().empty());
        ASSERT_EQ(h.Request(false), 0);
        ASSERT_NE(h.last().info, nullptr);
        EXPECT_EQ(h.last().info->idr, 1) << room;
        EXPECT_EQ(NalTypes(h.lastUnit()), (std::vector<int>{7, 8, 5}));
        ExpectOutputDecodes(h, 64, 48, "after a refused unit");
    }
    EXPECT_TRUE(refused) << "no room between the slice bits and the packed unit";
}

TEST(TranscoderRequests, FrameNumbersCountUpFromEachIdr) {
    if (!trc_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    // x264 restarts its frame numbers at every IDR (keyint 5) and marks with
    // its own window; the output counts on in its own numbering.
    const Input in = MakeInput("testsrc2=size=176x144:rate=25", 176, 144, 24, {"--keyint", "5", "--min-keyint", "5"});
    ASSERT_EQ(in.units.size(), 24u);
    trc_test::Harness h;
    ASSERT_EQ(h.SetSize(176, 144, 3), 0);
    for (const auto& unit : in.units) {
        ASSERT_EQ(h.Decode(unit), 0);
        ASSERT_EQ(h.Request(false), 0);
    }
    ExpectOutputDecodes(h, 176, 144, "frame numbers");
    const std::string trace = trc_test::Trace(h.stream());
    // One value per picture: those of the slices that start a picture.
    const std::vector<long> firsts = trc_test::Field(trace, "first_mb_in_slice");
    const std::vector<long> allFrameNums = trc_test::Field(trace, "frame_num");
    const std::vector<long> allPocs = trc_test::Field(trace, "pic_order_cnt_lsb");
    ASSERT_EQ(firsts.size(), allFrameNums.size());
    ASSERT_EQ(firsts.size(), allPocs.size());
    std::vector<long> frameNums, pocs;
    for (size_t i = 0; i < firsts.size(); ++i)
        if (firsts[i] == 0) {
            frameNums.push_back(allFrameNums[i]);
            pocs.push_back(allPocs[i]);
        }
    ASSERT_EQ(frameNums.size(), 24u);
    ASSERT_EQ(pocs.size(), 24u);
    for (size_t i = 1; i < frameNums.size(); ++i) {
        const bool idr = i % 5 == 0;
        if (idr) {
            EXPECT_EQ(frameNums[i], 0) << i;
        } else {
            EXPECT_EQ(frameNums[i], frameNums[i - 1] + 1) << i;
            EXPECT_GT(pocs[i], pocs[i - 1]) << i;
        }
    }
}

}  // namespace
