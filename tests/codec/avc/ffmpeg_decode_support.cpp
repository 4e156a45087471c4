/*
 * Runs ffmpeg as a child process on a stream written to a temporary directory and turns its raw
 * output back into planes of ints. Both functions take the same path: write the input, run, check
 * exit status and byte count, then split the bytes. They part on failure, where the single-picture
 * form returns planes still filled with -1 and the other an empty list. The error text starts as
 * ffmpeg's own error output, and a failed check adds status and size to it.
 */
#include "tests/codec/avc/ffmpeg_decode_support.h"

#include "tests/codec/base/annexb_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace avc_test {

Planes DecodeWithFfmpeg(const std::vector<uint8_t>& stream, int wMbs, int hMbs, std::string* err,
                        const std::vector<std::string>& extraArgs) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/c.264", out = dir.path() + "/c.yuv";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    // Placed before "-i" because ffmpeg applies options to the file that follows them.
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.insert(argv.end(), {"-i", in, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", out});
    const auto r = test_support::run_program(argv, quiet);
    *err = r.err;
    Planes p(wMbs, hMbs);
    const auto bytes = test_support::read_file(out);
    // The size check also catches a run that exits with 0 but wrote too little. A 3x1 macroblock
    // picture needs 48 * 16 * 3 / 2 = 1152 bytes.
    if (r.status != 0 || bytes.size() != size_t(p.w * p.h * 3 / 2)) {
        *err += " (status " + std::to_string(r.status) + ", " + std::to_string(bytes.size()) + " bytes)";
        return p;
    }
    // One index runs through all three planes, as yuv420p raw video stores them back to back
    // without padding.
    size_t at = 0;
    for (auto& v : p.y) v = bytes[at++];
    for (auto& v : p.cb) v = bytes[at++];
    for (auto& v : p.cr) v = bytes[at++];
    return p;
}

std::vector<Planes> DecodeFramesWithFfmpeg(const std::vector<uint8_t>& stream, int wMbs, int hMbs, size_t frames,
                                           std::string* err, const std::vector<std::string>& extraArgs) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/c.264", out = dir.path() + "/c.yuv";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    // No frame limit is given here, so surplus pictures show up as a size mismatch.
    argv.insert(argv.end(), {"-i", in, "-f", "rawvideo", "-pix_fmt", "yuv420p", out});
    const auto r = test_support::run_program(argv, quiet);
    *err = r.err;
    const size_t size = size_t(256 * wMbs * hMbs * 3 / 2);
    const auto bytes = test_support::read_file(out);
    std::vector<Planes> pictures;
    if (r.status != 0 || bytes.size() != size * frames) {
        *err += " (status " + std::to_string(r.status) + ", " + std::to_string(bytes.size()) + " bytes for " +
                std::to_string(frames) + " pictures)";
        return pictures;
    }
    size_t at = 0;
    for (size_t f = 0; f < frames; ++f) {
        Planes p(wMbs, hMbs);
        for (auto& v : p.y) v = bytes[at++];
        for (auto& v : p.cb) v = bytes[at++];
        for (auto& v : p.cr) v = bytes[at++];
        pictures.push_back(std::move(p));
    }
    return pictures;
}

}  // namespace avc_test
