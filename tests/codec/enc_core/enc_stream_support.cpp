/*
 * Builds synthetic I420 pictures and pseudo-random macroblock decisions, runs them through the
 * encoder core, and checks the resulting Annex-B stream by decoding it again. EncodeSequence fills
 * a Coded: its stream goes to ffmpeg or to the project's own decoder core, and its recon is what
 * their output must match byte for byte, so both sides have to be cropped, packed and ordered
 * alike. The ffmpeg helpers hand the stream over as a file in a temporary directory and work from
 * the child process's output, which TraceField and DebugMbMaps parse as text. The generators use a
 * seeded mt19937, so adding, dropping or reordering a draw changes all data drawn after it.
 */
#include "tests/codec/enc_core/enc_stream_support.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "codec/enc_core/enc_nal_output.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace enc_test {

// The pointers in arrays refer to the vectors' own storage, so the vectors must not be resized
// afterwards, and a copied struct would still point into the one it was copied from.
CabacNeighbourArrays::CabacNeighbourArrays(size_t n)
    : kinds(n, ns_avc::mbkind::kUnavailable), chromaModes(n), cbps(n), cbf(n), refIdx(4 * n, -1), mvds(16 * n) {
    arrays.mbKinds = kinds.data();
    arrays.chromaModes = chromaModes.data();
    arrays.cbps = cbps.data();
    arrays.cbfBits = cbf.data();
    // The flat vector is viewed as rows of four per macroblock: entry [2][1] is refIdx[4 * 2 + 1],
    // element 9. mvds works the same way with rows of 16.
    arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
    arrays.mvds = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvds.data());
}


using ns_avc::rvcMbChoice;
using ns_avc::rvcMbDecisionRecord;

std::vector<uint8_t> MakeFrame(int width, int height, int t, uint32_t seed) {
    // Mixing t into the seed gives each picture of a sequence its own noise: seed 1 with t 2
    // starts from 7921. The arithmetic is unsigned, so large seeds wrap harmlessly.
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(t));
    std::vector<uint8_t> f(static_cast<size_t>(width) * height * 3 / 2);
    // The box moves 5 samples right and 3 down per step and wraps at the picture edge: with width
    // 64, t = 13 puts it at 65 % 64 = 1. A box that reaches past the right or bottom edge is cut
    // off there, not continued on the other side.
    const int bx = (5 * t) % width, by = (3 * t) % height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int v = (x * 2 + y + 3 * t) & 0xff;
            // Inside the box the value falls by 3 per column, from 230 at its left edge to 230 -
            // 23 * 3 = 161 at its right.
            if (x >= bx && x < bx + 24 && y >= by && y < by + 20) v = 230 - (x - bx) * 3;
            // The noise lies in -4 .. 4, so a gradient value of 255 can reach 259; the clamp below
            // keeps it from wrapping to black.
            v += static_cast<int>(rng() % 9) - 4;
            f[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    uint8_t* cb = f.data() + static_cast<size_t>(width) * height;
    uint8_t* cr = cb + static_cast<size_t>(width / 2) * (height / 2);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) {
            // Chroma wraps modulo 256 where luma is clamped, which also covers negative values: at
            // y = 130 without noise, 255 - 260 = -5 becomes 251. Cb and Cr take their draws
            // alternately, sample by sample.
            cb[static_cast<size_t>(y) * (width / 2) + x] =
                static_cast<uint8_t>((x * 3 + t + static_cast<int>(rng() % 5)) & 0xff);
            cr[static_cast<size_t>(y) * (width / 2) + x] =
                static_cast<uint8_t>((255 - y * 2 + static_cast<int>(rng() % 5)) & 0xff);
        }
    return f;
}

ns_avc::rvcEncStreamConfig StreamConfig(int width, int height, int profile, int level, int refFrames, int qp) {
    ns_avc::rvcEncStreamConfig cfg;
    cfg.width = width;
    cfg.height = height;
    cfg.profile_idc = profile;
    cfg.level_idc = level;
    cfg.ref_frames = refFrames;
    cfg.qp = qp;
    return cfg;
}

// Stops at the first failure, leaving in out what the earlier pictures added. Each picture gets
// its own bitstream buffer, writer and export target.
ns_util::rvcResult EncodeSequence(ns_avc::rvcCEncoderCore* core, const std::vector<PictureScript>& pictures,
                                  int displayWidth, int displayHeight, Coded* out, uint32_t capacity) {
    for (const PictureScript& p : pictures) {
        ns_avc::rvcEncPicture* src = nullptr;
        if (ns_util::rvcResult r = core->AcquireSourcePicture(&src)) return r;
        src->CopyFromI420(p.frame.data());
        ns_avc::rvcCScriptedDecision decision;
        decision.SetPicture(p.decisions);
        // Without a given capacity the buffer has 512 bytes per macroblock plus 4096 for the rest;
        // 176x144 has 99 macroblocks and gets 54784 bytes. An I_PCM macroblock alone needs 384
        // sample bytes. A small explicit capacity lets a test provoke a full buffer.
        std::vector<uint8_t> buffer(
            capacity ? capacity : static_cast<uint32_t>(src->width() / 16 * src->height() / 16) * 512 + 4096);
        ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        ns_avc::rvcEncPictureResult result;
        ns_avc::rvcEncReconExport target;
        // The export has to be requested before EncodePicture, which is the call that produces the
        // reconstruction; target is new for each picture, so the request is repeated.
        if (ns_util::rvcResult r = core->Control(ns_avc::enc_control::kExportRecon, nullptr, &target)) return r;
        ns_avc::rvcEncPictureInput input;
        input.type = p.type;
        input.temporal_id = p.temporal_id;
        input.picture_id = p.picture_id;
        input.moves = p.moves;
        input.reference_picture_id = p.reference_picture_id;
        input.invalidation = p.invalidation.request;
        input.layer_bound = p.invalidation.layer_bound;
        input.picture_id_bound = p.invalidation.picture_id_bound;
        input.keep_picture_id = p.invalidation.keep_picture_id;
        input.weights = p.weights;
        input.ref_records = p.ref_records;
        input.slice_starts = p.sliceStarts.empty() ? nullptr : p.sliceStarts.data();
        input.slice_start_count = static_cast<int32_t>(p.sliceStarts.size());
        ns_avc::rvcIMbDecision* use = p.decision != nullptr ? p.decision : &decision;
        if (ns_util::rvcResult r = core->EncodePicture(input, use, &writer, &result)) return r;
        if (ns_util::rvcResult r = ns_avc::rvcPackAnnexB(writer, &out->stream)) return r;
        out->results.push_back(result);
        // The result is already recorded at this point, so results can hold more entries than
        // recon has pictures.
        if (result.bytes == 0 && target.i420.empty()) continue;  // a picture not coded
        // A size mismatch is reported as the nonzero code 1, after this picture's stream and
        // result were stored but before its samples are.
        if (target.width != displayWidth || target.height != displayHeight) return 1;
        out->recon.insert(out->recon.end(), target.i420.begin(), target.i420.end());
    }
    return 0;
}

std::vector<uint8_t> DecodeWithFfmpeg(const std::vector<uint8_t>& stream, std::string* err) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264", out = dir.path() + "/s.yuv";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // With the log level at error, a clean run prints nothing, so any text in *err means trouble.
    // The explode and -xerror options make ffmpeg give up on a damaged stream instead of
    // concealing the errors.
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect",
                                              "explode", "-xerror", "-i", in, "-f", "rawvideo", out},
                                             quiet);
    *err = r.err;
    // A failing exit without a message must still leave *err non-empty, because callers judge
    // success by that alone.
    if (r.status != 0) *err += " (ffmpeg status " + std::to_string(r.status) + ")";
    return test_support::read_file(out);
}

std::string TraceHeaders(const std::vector<uint8_t>& stream, bool fromFirstPicture) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264";
    test_support::write_file(in, stream);
    test_support::run_options opts;
    // ffmpeg writes its log, including the trace_headers lines, to the error stream, so that
    // stream is merged into the output returned here.
    opts.err_to_out = true;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "trace", "-i", in, "-c:v", "copy"};
    // This is an output option and therefore has to come after -i and its file name.
    if (fromFirstPicture) argv.push_back("-copyinkf");
    argv.insert(argv.end(), {"-bsf:v", "trace_headers", "-f", "null", "-"});
    const auto r = test_support::run_program(argv, opts);
    return r.out;
}

void ExpectDecodesToRecon(const enc_test::Coded& coded, int width, int height, const std::string& what) {
    std::string err;
    const std::vector<uint8_t> decoded = enc_test::DecodeWithFfmpeg(coded.stream, &err);
    EXPECT_TRUE(err.empty()) << what << ": " << err;
    // ASSERT_EQ returns from the function on a mismatch, so the loop below can index both buffers
    // with one counter.
    ASSERT_EQ(decoded.size(), coded.recon.size()) << what;
    const size_t frame = static_cast<size_t>(width) * height * 3 / 2;
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] != coded.recon[i]) {
            // For 16x16 pictures a frame is 384 bytes, so i = 400 is picture 1, byte 16, luma x 0
            // y 1. The coordinates apply while o is below width * height; larger offsets lie in
            // the chroma planes.
            const size_t f = i / frame, o = i % frame;
            ADD_FAILURE() << what << ": picture " << f << " byte " << o << " (luma x " << (o % width) << " y "
                          << (o / width) << ") decoded " << int(decoded[i]) << " reconstructed " << int(coded.recon[i]);
            return;
        }
    }
}

std::vector<uint8_t> DecodeWithOwnDecoder(const std::vector<uint8_t>& stream, bool screenContent, std::string* err) {
    std::vector<uint8_t> out;
    err->clear();
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(screenContent ? 0x01 : 0x00, 0));
    if (!core) {
        *err = "no decoder core";
        return out;
    }
    ns_avc::rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    // The stream is split into NAL units and regrouped so that each Decode call receives one
    // access unit.
    const auto calls = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    for (size_t i = 0; i < calls.size(); ++i) {
        ns_avc::rvcCNalDescSet set(calls[i]);
        ns_util::rvcVppPicDesc f;
        const ns_util::rvcResult r = core->Decode(set.descs(), set.count(), &f);
        // A failed access unit adds its index and hex code to *err and decoding goes on, so one
        // run lists all failing units; the output is then short of those pictures.
        if (ns_util::rvcFailed(r)) {
            char code[16];
            std::snprintf(code, sizeof code, "%08x", static_cast<unsigned>(r));
            *err += "access unit " + std::to_string(i) + " failed: " + code + "; ";
            continue;
        }
        // A successful call may yield no picture, in which case there is nothing to copy or
        // release.
        if (!f.plane[0]) continue;
        for (int plane = 0; plane < 3; ++plane) {
            const int sub = plane == 0 ? 0 : 1;
            // Chroma offsets are halved and chroma sizes rounded up: a crop width of 15 gives (15
            // + 1) >> 1 = 8 chroma samples.
            const int x = f.cropX >> sub, y = f.cropY >> sub;
            const int w = (f.cropWidth + sub) >> sub, h = (f.cropHeight + sub) >> sub;
            // Copying row by row drops the padding between the crop width and the stride, which
            // makes the output packed like recon.
            for (int row = 0; row < h; ++row) {
                const uint8_t* at = f.plane[plane] + (y + row) * f.stride[plane] + x;
                out.insert(out.end(), at, at + w);
            }
        }
        // The planes belong to the decoder, so the picture is released only once its samples are
        // copied.
        core->ReleasePicture();
    }
    return out;
}

void ExpectOwnDecoderGivesRecon(const Coded& coded, int width, int height, bool screenContent,
                                const std::string& what) {
    std::string err;
    const std::vector<uint8_t> decoded = DecodeWithOwnDecoder(coded.stream, screenContent, &err);
    EXPECT_TRUE(err.empty()) << what << ": " << err;
    ASSERT_EQ(decoded.size(), coded.recon.size()) << what;
    const size_t frame = static_cast<size_t>(width) * height * 3 / 2;
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] != coded.recon[i]) {
            const size_t f = i / frame, o = i % frame;
            ADD_FAILURE() << what << ": picture " << f << " byte " << o << " (luma x " << (o % width) << " y "
                          << (o / width) << ") decoded " << int(decoded[i]) << " reconstructed " << int(coded.recon[i]);
            return;
        }
    }
}

// Returns one record per macroblock in raster order. refs must be at least 1, since it is used as
// a modulus.
std::vector<ns_avc::rvcMbDecisionRecord> InterScript(int widthMbs, int heightMbs, int refs, uint32_t seed, bool t8) {
    std::mt19937 rng(seed);
    std::vector<ns_avc::rvcMbDecisionRecord> out;
    for (int addr = 0; addr < widthMbs * heightMbs; ++addr) {
        rvcMbDecisionRecord d;
        const uint32_t pick = rng() % 10;
        // Of ten equally likely picks, 0 to 3 are inter, 4 to 7 skip, 8 DC intra and 9 I_PCM.
        if (pick < 4) {
            d.kind = rvcMbChoice::Inter;
            // The range is -48 .. 48 in quarter samples, at most 12 luma samples either way. The
            // cast to int comes before the subtraction because the unsigned difference would wrap.
            d.mvx = static_cast<int16_t>(static_cast<int>(rng() % 97) - 48);
            d.mvy = static_cast<int16_t>(static_cast<int>(rng() % 97) - 48);
            d.refIdx = static_cast<uint8_t>(rng() % uint32_t(refs));
            // 16x16, 16x8, 8x16, P_8x8 with random sub-partitions, P_8x8ref0.
            d.partition = static_cast<uint8_t>(rng() % 5);
            // The sub-partition fields are drawn for every inter macroblock, whatever its
            // partition, so the choice of partition does not shift the later draws.
            for (int q = 0; q < 4; ++q) {
                d.subType[q] = static_cast<uint8_t>(rng() % 4);
                d.subRef[q] = static_cast<uint8_t>(rng() % uint32_t(refs));
                for (auto& mv : d.subMv[q]) {
                    mv[0] = static_cast<int16_t>(static_cast<int>(rng() % 97) - 48);
                    mv[1] = static_cast<int16_t>(static_cast<int>(rng() % 97) - 48);
                }
            }
            d.mvx2 = static_cast<int16_t>(static_cast<int>(rng() % 97) - 48);
            d.mvy2 = static_cast<int16_t>(static_cast<int>(rng() % 97) - 48);
            d.refIdx2 = static_cast<uint8_t>(rng() % uint32_t(refs));
            d.qp = static_cast<int8_t>(rng() % 52);
            // Partitions 3 and 4 are the 8x8 ones, and a nonzero subType splits a block further.
            // H.264 does not allow the 8x8 transform with such splits.
            const bool sub8x8 = d.partition >= 3 && (d.subType[0] | d.subType[1] | d.subType[2] | d.subType[3]) != 0;
            // The last draw happens only when t8 is set and no block is split, so the same seed
            // gives different scripts with and without t8.
            d.transform8x8 = static_cast<uint8_t>(t8 && !sub8x8 && rng() % 2);
        } else if (pick < 8 || addr >= widthMbs * heightMbs - 3) {
            // The last three macroblocks also land here unless they drew inter, which makes a skip
            // run at the end of the picture likely.
            d.kind = rvcMbChoice::Skip;
        } else if (pick == 8) {
            // DC intra among inter neighbours: Intra16x16 or Intra4x4 (all blocks DC).
            d.kind = rng() % 2 ? rvcMbChoice::Intra16x16 : rvcMbChoice::Intra4x4;
            // DC prediction is valid without any neighbours, so no availability check is needed
            // here, unlike in IntraScript.
            d.i16Mode = 2;
            d.qp = static_cast<int8_t>(rng() % 52);
        } else {
            d.kind = rvcMbChoice::Pcm;
        }
        out.push_back(d);
    }
    return out;
}

// Each map is a flat list, the printed rows joined in order, so an entry's index is the macroblock
// address. The result is empty when ffmpeg announced no frame.
std::vector<std::vector<std::string>> DebugMbMaps(const std::vector<uint8_t>& stream) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264";
    test_support::write_file(in, stream);
    test_support::run_options opts;
    opts.err_to_out = true;
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-threads", "1", "-debug",
                                              "mb_type+qp", "-i", in, "-f", "null", "-"},
                                             opts);
    // ffmpeg decodes the first pictures twice (probing, then decoding): keep
    // the lines of the decoder that printed the last picture.
    std::vector<std::string> lines;
    std::istringstream text(r.out);
    for (std::string l; std::getline(text, l);) lines.push_back(l);
    std::string context;
    // The context is the bracketed prefix that identifies one decoder instance in the log; the
    // last match wins, and lines with another prefix are ignored below.
    for (const std::string& l : lines)
        if (l.find("] New frame, type:") != std::string::npos) context = l.substr(0, l.find(']') + 1);
    std::vector<std::vector<std::string>> maps;
    bool inMap = false;
    for (const std::string& l : lines) {
        if (context.empty() || l.rfind(context, 0) != 0) continue;
        const std::string body = l.substr(context.size() + 1);
        if (body.rfind("New frame", 0) == 0) {
            maps.emplace_back();
            inMap = true;
            continue;
        }
        if (!inMap) continue;
        // A line that is too short or holds a character outside the map alphabet ends the current
        // map; collecting resumes at the next "New frame" line.
        if (body.size() < 5 || body.find_first_not_of(" 0123456789ISiP>+-|<XdDgG=") != std::string::npos) {
            inMap = false;
            continue;
        }
        // A row of 55 characters gives 11 entries; a remainder shorter than five characters is
        // dropped.
        for (size_t k = 0; k + 5 <= body.size(); k += 5) maps.back().push_back(body.substr(k, 5));
    }
    return maps;
}

std::vector<long> TraceField(const std::string& trace, const std::string& name) {
    std::vector<long> out;
    // Matches a bit position, the field name, optional subscripts, the raw bits and the value: "]
    // 8 profile_idc 01100100 = 100" yields 100. The whitespace required around the name keeps
    // longer names from matching. The name goes into the pattern unescaped, so regex
    // metacharacters in it would act as such.
    const std::regex line("\\] \\d+\\s+" + name + "(\\[\\d+\\])*\\s+[01]+ = (-?\\d+)");
    std::istringstream in(trace);
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_search(l, m, line)) out.push_back(std::stol(m[2]));
    return out;
}

// Intra 16x16 decisions that walk every luma and chroma mode the neighbours
// allow, with QPs over the whole range and some I_PCM macroblocks.
std::vector<ns_avc::rvcMbDecisionRecord> IntraScript(int widthMbs, int heightMbs, const std::vector<int>& sliceFirstRows,
                                                     uint32_t seed, bool t8) {
    std::mt19937 rng(seed);
    std::vector<ns_avc::rvcMbDecisionRecord> out;
    for (int addr = 0; addr < widthMbs * heightMbs; ++addr) {
        const int x = addr % widthMbs, y = addr / widthMbs;
        bool sliceTop = false;
        for (int r : sliceFirstRows) sliceTop |= y == r;
        // Slices start at the beginning of a row, so the left neighbour is in the same slice
        // whenever x > 0, and the above-left one whenever both top and left hold.
        const bool top = y > 0 && !sliceTop, left = x > 0;
        ns_avc::rvcMbDecisionRecord d;
        // Of nine picks, 0 is I_PCM and 5 to 8 are Intra16x16. With t8, 1 and 2 are Intra8x8 and 3
        // and 4 Intra4x4; without it, 1 to 4 are all Intra4x4.
        const uint32_t pick = rng() % 9;
        if (pick == 0) {
            d.kind = ns_avc::rvcMbChoice::Pcm;
        } else if (t8 && pick < 3) {
            // Intra 8x8: a random mode per 8x8 block among those its samples allow.
            d.kind = ns_avc::rvcMbChoice::Intra8x8;
            d.chromaMode = 0;
            for (int q = 0; q < 4; ++q) {
                const int qx = q % 2, qy = q / 2;
                const bool t = qy > 0 || top, l = qx > 0 || left;
                // Where the corner sample lies depends on the block: for block 0 in the above-left
                // macroblock, for 1 in the one above, for 2 in the left one, and for 3 inside this
                // macroblock.
                const bool tl = q == 0 ? (top && left) : q == 1 ? top : q == 2 ? left : true;
                // Mode 2 (DC) is always allowed. Modes 0, 3 and 7 predict from above, 1 and 8 from
                // the left, and 4, 5 and 6 need both sides and the corner. Missing above-right
                // samples do not rule out 3 or 7, because H.264 substitutes them from the row
                // above.
                std::vector<uint8_t> modes = {2};
                if (t) modes.insert(modes.end(), {0, 3, 7});
                if (l) modes.insert(modes.end(), {1, 8});
                if (t && l && tl) modes.insert(modes.end(), {4, 5, 6});
                d.i8Modes[q] = modes[rng() % modes.size()];
            }
        } else if (pick < 5) {
            // Intra 4x4: a random mode per block among those its samples allow.
            d.kind = ns_avc::rvcMbChoice::Intra4x4;
            std::vector<uint8_t> chroma = {0};
            if (top) chroma.push_back(2);
            if (left) chroma.push_back(1);
            if (top && left) chroma.push_back(3);
            d.chromaMode = chroma[rng() % chroma.size()];
            // Maps the coding order of the 4x4 blocks to raster positions: block 4 is raster 2, so
            // bx = 2 and by = 0, and its upper neighbours are in the macroblock above. i4Modes is
            // indexed in coding order.
            static constexpr int kRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
            const bool topLeftMb = top && left;
            for (int b = 0; b < 16; ++b) {
                const int bx = kRaster[b] % 4, by = kRaster[b] / 4;
                const bool t = by > 0 || top, l = bx > 0 || left;
                const bool tl = (bx > 0 && by > 0) || (bx == 0 && by > 0 && left) || (by == 0 && bx > 0 && top) ||
                                (bx == 0 && by == 0 && topLeftMb);
                std::vector<uint8_t> modes = {2};
                if (t) modes.insert(modes.end(), {0, 3, 7});
                if (l) modes.insert(modes.end(), {1, 8});
                if (t && l && tl) modes.insert(modes.end(), {4, 5, 6});
                d.i4Modes[b] = modes[rng() % modes.size()];
            }
        } else {
            // Luma 16x16 and chroma number their modes differently: vertical is 0 for luma but 2
            // for chroma, DC is 2 for luma but 0 for chroma, while horizontal (1) and plane (3)
            // agree. Hence the unequal pairs pushed below.
            std::vector<uint8_t> luma = {2}, chroma = {0};
            if (top) luma.push_back(0), chroma.push_back(2);
            if (left) luma.push_back(1), chroma.push_back(1);
            if (top && left) luma.push_back(3), chroma.push_back(3);
            d.i16Mode = luma[rng() % luma.size()];
            d.chromaMode = chroma[rng() % chroma.size()];
        }
        // 7 and 52 share no factor, so any 52 consecutive addresses visit each QP from 0 to 51
        // once; address 8 gives 56 % 52 = 4.
        d.qp = static_cast<int8_t>(addr * 7 % 52);
        out.push_back(d);
    }
    return out;
}

}  // namespace enc_test
