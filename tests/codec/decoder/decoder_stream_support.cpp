/*
 * Makes H.264 test streams with the command-line tools and checks a decoder core against them by
 * MD5. ffmpeg renders a source that x264 encodes; ffmpeg then decodes the stream to one digest per
 * frame, and RunCore hashes the core's own pictures the same way, so a test can compare the two
 * lists index by index. The tools exchange data through files in a temporary directory local to
 * each call. A tool that fails yields an empty result with its stderr text in *err.
 */
#include "tests/codec/decoder/decoder_stream_support.h"

#include "codec/avc/decoder/annexb_units.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/temp_files.h"
#include "tests/support/framemd5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace dec_test {

namespace {

test_support::run_result Run(const std::vector<std::string>& argv) {
    test_support::run_options quiet;
    // The captured stderr becomes r.err, which the callers put into their error messages.
    quiet.capture_err = true;
    return test_support::run_program(argv, quiet);
}

}  // namespace

bool ToolsPresent() {
    return Run({"x264", "--version"}).status == 0 && Run({"ffmpeg", "-hide_banner", "-version"}).status == 0;
}

std::vector<uint8_t> MakeStream(const std::string& lavfi, int frames, const std::vector<std::string>& x264Args,
                                std::string* err) {
    test_support::temp_dir dir;
    const std::string src = dir.path() + "/src.y4m", out = dir.path() + "/out.264";
    auto r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", lavfi,
                  "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", src});
    if (r.status != 0) {
        *err = "ffmpeg source: " + r.err;
        return {};
    }
    // Without B-frames, decoding order equals display order. The caller's options follow these, so
    // a repeated option takes the caller's value.
    std::vector<std::string> argv = {"x264", "--bframes", "0", "--threads", "1", "--quiet", "--no-progress"};
    argv.insert(argv.end(), x264Args.begin(), x264Args.end());
    argv.insert(argv.end(), {"-o", out, src});
    r = Run(argv);
    if (r.status != 0) {
        *err = "x264: " + r.err;
        return {};
    }
    return test_support::read_file(out);
}

std::vector<std::string> FfmpegFrameMd5(const std::vector<uint8_t>& stream, std::string* err) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.264", out = dir.path() + "/out.md5";
    test_support::write_file(in, stream);
    // Passthrough keeps ffmpeg from duplicating or dropping frames to fit a frame rate, which
    // would shift the digests against the core's pictures.
    const auto r = Run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", in,
                        "-fps_mode", "passthrough", "-f", "framemd5", "-pix_fmt", "yuv420p", out});
    if (r.status != 0) {
        *err = "ffmpeg framemd5: " + r.err;
        return {};
    }
    const auto bytes = test_support::read_file(out);
    return test_support::framemd5_digests(std::string(bytes.begin(), bytes.end()));
}

std::string PictureMd5(const ns_util::rvcVppPicDesc& p) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    for (int plane = 0; plane < 3; ++plane) {
        const int sub = plane == 0 ? 0 : 1;
        const int x = p.cropX >> sub, y = p.cropY >> sub;
        // Chroma sizes round up: a crop width of 175 gives 175 luma and (175 + 1) >> 1 = 88 chroma
        // samples per row.
        const int w = (p.cropWidth + sub) >> sub, h = (p.cropHeight + sub) >> sub;
        // Rows are hashed one at a time so that stride padding stays out of the digest.
        for (int row = 0; row < h; ++row)
            EVP_DigestUpdate(ctx.get(), p.plane[plane] + (y + row) * p.stride[plane] + x, size_t(w));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &n);
    return test_support::to_hex(d, n);
}

CoreRun RunCore(ns_avc::rvcIDecoderCore* core, const std::vector<std::vector<uint8_t>>& units,
                ns_avc::rvcDecoderCoreSettings settings) {
    CoreRun run;
    core->SetOutputInfo(&settings);
    std::vector<std::vector<std::vector<uint8_t>>> calls;
    if (settings.sliceInput) {
        // Every NAL unit on its own; parameter sets go with the next slice.
        std::vector<std::vector<uint8_t>> pending;
        for (const auto& u : units) {
            pending.push_back(u);
            const int type = u[0] & 31;
            // Units SPS, PPS, IDR, P become the calls {SPS, PPS, IDR} and {P}; units after the
            // last slice are never sent. The clear gives the moved-from vector a known empty
            // state.
            if (type == 1 || type == 5) calls.push_back(std::move(pending)), pending.clear();
        }
    } else {
        calls = ns_avc::rvcGroupAccessUnits(units);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        ns_avc::rvcCNalDescSet set(calls[i]);
        ns_util::rvcVppPicDesc frame;
        const ns_util::rvcResult r = core->Decode(set.descs(), set.count(), &frame);
        // A failed call is recorded and the loop goes on, so codes[i] always belongs to call i,
        // while md5 may be shorter.
        run.codes.push_back(r);
        if (!ns_util::rvcFailed(r) && frame.plane[0]) {
            // The planes are hashed before ReleasePicture gives the picture back to the core.
            run.md5.push_back(PictureMd5(frame));
            run.outputAt.push_back(int32_t(i));
            core->ReleasePicture();
        }
    }
    return run;
}

CoreRun RunCore(const std::vector<uint8_t>& stream, ns_avc::rvcDecoderCoreSettings settings, uint32_t cpuFlags) {
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, cpuFlags));
    if (!core) return {};
    return RunCore(core.get(), ns_avc::rvcSplitAnnexB(stream.data(), stream.size()), settings);
}

}  // namespace dec_test
