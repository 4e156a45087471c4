// rvcenc encodes ffmpeg's test sources; ffmpeg decodes the stream without a
// complaint to exactly the reconstruction the tool wrote, also for sizes that
// need cropping.
#include "tools/rvcenc/rvcenc.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/codec/base/annexb_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace {

// Runs a program with its standard error captured. The whole result lands in *r, so callers can
// check the exit status there, and the error text is returned as well for those that want it
// directly.
std::string RunPeer(const std::vector<std::string>& argv, test_support::run_result* r) {
    test_support::run_options o;
    o.capture_err = true;
    *r = test_support::run_program(argv, o);
    return r->err;
}

// Each case sends five frames through rvcenc and then through ffmpeg's decoder. The decoded bytes
// are compared with the encoder's own reconstruction and not with the source, because the coding
// loses detail while the two reconstructions must agree to the last bit.
TEST(Rvcenc, EncodesTestSourcesThatFfmpegDecodesToTheReconstruction) {
    // H.264 codes whole 16x16 macroblocks. 72x40 takes 5x3 of them, which is 80x48, so 8 columns
    // and 8 rows have to be cropped; the other sizes here are exact multiples of 16 and need no
    // cropping.
    struct Case {
        const char* source;
        const char* size;
        std::vector<std::string> options;
    } cases[] = {
        {"testsrc2", "64x48", {"--qp", "24", "--slices", "2"}},
        {"mandelbrot", "72x40", {"--qp", "10", "--refs", "2", "--idr-period", "3", "--deblock", "0,2,-2"}},
        {"testsrc2", "48x32", {"--qp", "51", "--profile", "100", "--deblock", "2"}},
        {"testsrc2", "64x48", {"--qp", "20", "--temporal-layers", "3", "--refs", "2"}},
        {"mandelbrot", "64x48", {"--qp", "30", "--long-term", "2,1", "--refs", "3"}},
        {"testsrc2", "96x64", {"--qp", "16", "--slices", "4", "--threads", "3"}},
        {"testsrc2", "96x64", {"--qp", "16", "--slice-bytes", "300"}},
        {"testsrc2", "96x64", {"--qp", "26", "--md", "3"}},
        {"mandelbrot", "72x40", {"--qp", "30", "--md", "5,4", "--profile", "100", "--slices", "2", "--threads", "2"}},
        {"testsrc2", "64x48", {"--qp", "34", "--md", "2,1", "--refs", "2", "--slice-bytes", "200"}},
        {"testsrc2", "96x64", {"--md", "2", "--wp", "--rc-mode", "1", "--bitrate", "300", "--max-qp", "51"}},
        // The screen-content core with the plain syntax (levels 0 and 1 without text macroblocks).
        {"testsrc2", "96x64", {"--qp", "20", "--screen-content", "0", "--scaling-matrix", "--profile", "100"}},
        {"mandelbrot", "96x64", {"--qp", "4", "--screen-content", "1", "--idr-reencode", "--slices", "2"}},
        {"testsrc2", "96x64",
         {"--qp", "24", "--screen-content", "0", "--sc-scene-intra", "--refs", "3", "--md", "3", "--slices", "2"}},
        // CABAC: Main and High, slices, threads, size-limited slices, wavefront rows, the mode decision.
        {"testsrc2", "64x48", {"--entropy", "cabac", "--qp", "24", "--slices", "2"}},
        {"mandelbrot", "72x40", {"--entropy", "cabac", "--qp", "10", "--refs", "2", "--idr-period", "3"}},
        {"testsrc2", "96x64", {"--entropy", "cabac", "--qp", "16", "--slice-bytes", "300", "--profile", "100"}},
        {"testsrc2", "96x64", {"--entropy", "cabac", "--qp", "26", "--md", "3", "--threads", "3", "--wavefront"}},
        {"mandelbrot", "72x40",
         {"--entropy", "cabac", "--qp", "30", "--md", "5,4", "--profile", "100", "--slices", "2", "--threads", "2"}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case: these ffmpeg calls have no -y, and with -nostdin ffmpeg
        // refuses to overwrite a file left by the case before.
        test_support::temp_dir dir;
        const std::string raw = dir.path() + "/in.yuv", out = dir.path() + "/out.264", rec = dir.path() + "/rec.yuv",
                          dec = dir.path() + "/dec.yuv";
        test_support::run_result r;
        RunPeer(
            {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", std::string(c.source) + "=s=" + c.size + ":r=25",
             "-frames:v", "5", "-pix_fmt", "yuv420p", "-f", "rawvideo", raw},
            &r);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> args = {"--size", c.size, "--recon", rec, "-o", out, raw};
        // The case's options go in front, so the first case runs as --qp 24 --slices 2 --size
        // 64x48 and so on, with the input file still the last argument.
        args.insert(args.begin(), c.options.begin(), c.options.end());
        std::string err;
        ASSERT_EQ(rvcenc::Run(args, &err), 0) << c.source << ": " << err;
        // At -v error ffmpeg prints nothing but errors, so an empty error text means no complaint.
        // The explode and -xerror options make it stop at a damaged stream, where it could
        // otherwise conceal the damage and carry on.
        RunPeer({"ffmpeg", "-nostdin", "-v", "error", "-err_detect", "explode", "-xerror", "-i", out, "-f", "rawvideo",
                 dec},
                &r);
        EXPECT_EQ(r.status, 0) << c.source;
        EXPECT_TRUE(r.err.empty()) << c.source << ": " << r.err;
        const std::vector<uint8_t> recon = test_support::read_file(rec);
        // The reconstruction must have the cropped size: a 72x40 picture in yuv420p is 72 * 40 * 3
        // / 2 = 4320 bytes, against 5760 for the coded 80x48. This also keeps an empty
        // reconstruction from matching an empty decode below.
        EXPECT_EQ(recon.size(), test_support::read_file(raw).size()) << c.source;
        EXPECT_TRUE(test_support::read_file(dec) == recon) << c.source << " " << c.size;
    }
}

// The core's video rate controller (modes 1 and 2) on 5 s of QCIF testsrc2 at
// 30 frames/s: the stream's size over the clip's duration is within 10 % of
// the target, and the stream passes the stream check. (The tool's fixed
// decision codes residual in every macroblock, so rates below about
// 0.25 Mbit/s at this size are out of its reach at the controller's largest QP.)
TEST(Rvcenc, RateControlMeetsItsTarget) {
    test_support::temp_dir dir;
    const std::string raw = dir.path() + "/in.yuv";
    test_support::run_result r;
    // 150 frames at 30 frames/s make the 5 s that the rate below is divided by; change one and the
    // other has to follow. All four encodings share this input.
    RunPeer({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=176x144:r=30", "-frames:v", "150",
             "-pix_fmt", "yuv420p", "-f", "rawvideo", raw},
            &r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* mode : {"1", "2"})
        for (const int kbits : {500, 1000}) {
            const std::string what = std::string("mode ") + mode + " at " + std::to_string(kbits) + " kbit/s";
            // Each run reuses these names, so the decoder below needs -y, and the stream of the
            // last run (mode 2 at 1000 kbit/s) is the one left for the QP map after the loops.
            const std::string out = dir.path() + "/out.264", rec = dir.path() + "/rec.yuv",
                              dec = dir.path() + "/dec.yuv";
            std::string err;
            ASSERT_EQ(rvcenc::Run({"--size", "176x144", "--rc-mode", mode, "--bitrate", std::to_string(kbits),
                                   "--fps", "30", "--recon", rec, "-o", out, raw},
                                  &err),
                      0)
                << what << ": " << err;
            // Bytes to bits per second. At 500 kbit/s the clip should take 312500 bytes, and the
            // 10 % allowed on either side accepts 281250 to 343750.
            const double rate = double(test_support::read_file(out).size()) * 8 / 5.0;
            EXPECT_NEAR(rate / (kbits * 1000.0), 1.0, 0.10) << what << ": " << rate << " bit/s";
            RunPeer({"ffmpeg", "-nostdin", "-y", "-v", "error", "-err_detect", "explode", "-xerror", "-i", out, "-f",
                     "rawvideo", dec},
                    &r);
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_TRUE(r.err.empty()) << what << ": " << r.err;
            const std::vector<uint8_t> recon = test_support::read_file(rec);
            // Without this, two missing or empty files would compare equal in the next check.
            EXPECT_FALSE(recon.empty()) << what;
            EXPECT_TRUE(test_support::read_file(dec) == recon) << what;
        }
    // The controller's QPs vary within pictures (basic units): ffmpeg's QP map
    // of the last stream shows more than one QP.
    RunPeer({"ffmpeg", "-nostdin", "-threads", "1", "-debug", "qp", "-i", dir.path() + "/out.264", "-frames:v", "20",
             "-f", "null", "-"},
            &r);
    std::set<std::string> qps;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        // The map's rows come after a log prefix that ends in "] ", so the text starts two
        // characters past the match.
        const size_t at = line.find("] ");
        if (at == std::string::npos) continue;
        const std::string row = line.substr(at + 2);
        // Other log messages contain letters or punctuation; a row of the map has just digits and
        // spaces.
        if (row.empty() || row.find_first_not_of("0123456789 ") != std::string::npos) continue;
        // Each macroblock takes two characters: "282831" gives 28, 28 and 31, which the set keeps
        // as two values. A pair that starts with a space, a one-digit QP, is left out.
        for (size_t k = 0; k + 2 <= row.size(); k += 2)
            if (row[k] != ' ') qps.insert(row.substr(k, 2));
    }
    EXPECT_GT(qps.size(), 1u);
}

// Adaptive quantisation on a picture whose left half is flat grey and right
// half noise: ffmpeg's QP map shows lower QPs on the flat half than on the
// noise in every picture, and the stream passes the stream check.
TEST(Rvcenc, AdaptiveQuantisationLowersFlatAreas) {
    test_support::temp_dir dir;
    const std::string raw = dir.path() + "/in.yuv", out = dir.path() + "/out.264", rec = dir.path() + "/rec.yuv",
                      dec = dir.path() + "/dec.yuv";
    test_support::run_result r;
    // The luma is 128 for X below 64 and random from there on, so the edge falls between
    // macroblock columns 3 and 4 and no macroblock mixes the two halves. The chroma is flat
    // everywhere.
    RunPeer({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             "nullsrc=s=128x64:r=30,geq=lum='if(lt(X,64),128,random(1)*255)':cb=128:cr=128", "-frames:v", "4",
             "-pix_fmt", "yuv420p", "-f", "rawvideo", raw},
            &r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* mode : {"1", "2"}) {
        std::string err;
        ASSERT_EQ(rvcenc::Run({"--size", "128x64", "--qp", "32", "--aq", mode, "--recon", rec, "-o", out, raw}, &err),
                  0)
            << err;
        RunPeer({"ffmpeg", "-nostdin", "-y", "-v", "error", "-err_detect", "explode", "-xerror", "-i", out, "-f",
                 "rawvideo", dec},
                &r);
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_TRUE(test_support::read_file(dec) == test_support::read_file(rec)) << "aq " << mode;
        // One decoding thread keeps the log in picture order, which the grouping below relies on:
        // rows belong to the latest "New frame" line.
        RunPeer({"ffmpeg", "-nostdin", "-threads", "1", "-debug", "qp", "-i", out, "-f", "null", "-"}, &r);
        // Per picture, the QP rows of its 8x4 macroblocks.
        std::vector<std::vector<std::string>> pictures;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("New frame") != std::string::npos) {
                pictures.emplace_back();
                continue;
            }
            // Rows before the first "New frame" line have no picture to go to and are skipped.
            const size_t at = line.find("] ");
            if (at == std::string::npos || pictures.empty()) continue;
            const std::string row = line.substr(at + 2);
            // Eight macroblocks at two digits each make 16 characters. A one-digit QP would bring
            // a space, its row would be dropped, and the count of 4 rows below would then fail.
            if (row.size() == 16 && row.find_first_not_of("0123456789") == std::string::npos)
                pictures.back().push_back(row);
        }
        // ffmpeg decodes the first pictures twice (probing, then decoding).
        ASSERT_GE(pictures.size(), 4u) << "aq " << mode;
        for (const auto& rows : pictures) {
            ASSERT_EQ(rows.size(), 4u) << "aq " << mode;
            int flat = 0, busy = 0;
            // Columns 0 to 3 are the flat half and 4 to 7 the noise, 16 macroblocks each over the
            // four rows, so the plain sums compare like averages. A row "2828282836363636" adds
            // 112 to flat and 144 to busy.
            for (const std::string& row : rows)
                for (int x = 0; x < 8; ++x) (x < 4 ? flat : busy) += std::stoi(row.substr(size_t(2 * x), 2));
            EXPECT_LT(flat, busy) << "aq " << mode;
        }
    }
}

// The exact status matters here: some refusals are expected as 2 and others as 1, so a call that
// fails for a different reason can show up as the wrong number.
TEST(Rvcenc, RefusesBadArgumentsAndBaselineCabac) {
    test_support::temp_dir dir;
    std::string err;
    // An odd width cannot be halved for 4:2:0 chroma: 63 columns would need 31.5 chroma columns.
    EXPECT_EQ(rvcenc::Run({"--size", "63x48", "-o", dir.path() + "/o.264", "-"}, &err), 2);
    EXPECT_EQ(rvcenc::Run({"--qp", "x", "--size", "64x48", "-o", dir.path() + "/o.264", "-"}, &err), 2);
    EXPECT_EQ(rvcenc::Run({"--screen-content", "3", "--size", "64x48", "-o", dir.path() + "/o.264", "-"}, &err), 2);
    EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--slices", "9", "-o", dir.path() + "/o.264", "-"}, &err), 1);
    // A first value of 1 is refused, although "2,1" above is accepted with 1 in second place. The
    // next call has a valid first value, 3, and fails on the 6.
    EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--md", "1", "-o", dir.path() + "/o.264", "-"}, &err), 2);
    EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--md", "3,6", "-o", dir.path() + "/o.264", "-"}, &err), 2);
    // Profile 66 is Baseline, which has no CABAC in H.264. The message is checked right after this
    // call, because the calls share one err string.
    EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--entropy", "cabac", "--profile", "66", "-o", dir.path() + "/o.264", "-"},
                          &err),
              1);
    EXPECT_NE(err.find("CABAC"), std::string::npos) << err;
    EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--rc-mode", "3", "-o", dir.path() + "/o.264", "-"}, &err), 1);
    EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--bitrate", "0", "-o", dir.path() + "/o.264", "-"}, &err), 2);
    // The controller's QP ceiling can only be raised, up to 51.
    for (const char* q : {"35", "52", "x"})
        EXPECT_EQ(rvcenc::Run({"--size", "64x48", "--max-qp", q, "-o", dir.path() + "/o.264", "-"}, &err), 2) << q;
}

}  // namespace
