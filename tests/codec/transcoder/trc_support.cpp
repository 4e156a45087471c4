/*
 * Test support that drives the transcoder core and judges its output. A Harness feeds access units
 * to the core and asks for output pictures, and each unit that comes out is appended to one
 * growing stream together with the picture the core copied out for it. The free functions make
 * x264 input, decode a stream with ffmpeg or the project's own decoder, and read header fields,
 * slice starts and QPs back. An output size has to be set or grown by a decode before a request,
 * because the request sizes its copy buffer from it.
 */
#include "tests/codec/transcoder/trc_support.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/enc_core/enc_stream_support.h"
#include "tests/support/child_process.h"
#include "tests/support/framemd5.h"
#include "tests/support/temp_files.h"

namespace trc_test {

// The descriptor points at this picture's samples and holds none itself, so the Picture must
// outlive it. Chroma strides round up for odd widths: width 5 gives 3.
ns_util::rvcVppPicDesc Picture::Desc() {
    ns_util::rvcVppPicDesc d;
    d.plane[0] = y();
    d.plane[1] = u();
    d.plane[2] = v();
    d.width = width;
    d.height = height;
    d.cropWidth = width;
    d.cropHeight = height;
    d.stride[0] = width;
    d.stride[1] = d.stride[2] = (width + 1) / 2;
    d.format = 1280;
    return d;
}

std::vector<Picture> SplitPictures(const std::vector<uint8_t>& data, int w, int h) {
    std::vector<Picture> out;
    // Luma plus two chroma planes, each rounded up: 320x240 gives 76800 + 2 * 160 * 120 = 115200
    // bytes.
    const size_t frame = size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
    // A trailing partial picture is dropped. Both sizes must be positive, since a frame of 0 bytes
    // would never advance the loop.
    for (size_t at = 0; at + frame <= data.size(); at += frame) {
        Picture p = Picture::Make(w, h);
        std::memcpy(p.data.data(), data.data() + at, frame);
        out.push_back(std::move(p));
    }
    return out;
}

Harness::Harness(uint32_t threads) {
    core_.reset(static_cast<ns_avc::rvcCScTranscoderCore*>(ns_avc::rvcCreateTranscoderCore(0x31, 0)));
    settings_.threadRequest = threads;
    if (core_) core_->SetOutputInfo(&settings_);
}

ns_util::rvcResult Harness::SetSize(int w, int h, int frames, int x, int y) {
    ns_avc::rvcTrcSizeParams p;
    p.width = w;
    p.height = h;
    p.dpbFrames = frames;
    p.x = x;
    p.y = y;
    return core_->Control(ns_avc::trcctl::output_size, &p, nullptr);
}

ns_util::rvcResult Harness::Decode(const std::vector<std::vector<uint8_t>>& unit) {
    ns_avc::rvcCNalDescSet set(unit);
    ns_util::rvcVppPicDesc frame;
    const ns_util::rvcResult r = core_->Decode(set.descs(), set.count(), &frame);
    // The decoded frame itself is not used here; a later request makes the output from the core's
    // own state.
    if (!ns_util::rvcFailed(r) && frame.plane[0]) core_->ReleasePicture();
    return r;
}

ns_util::rvcResult Harness::Finish(ns_util::rvcResult r, Picture* copy) {
    // Cleared before the check, so after a failed or withheld request lastUnit_ is empty and does
    // not show the previous unit.
    lastUnit_.clear();
    // Success with length 0 means the unit was withheld. Neither stream_ nor copies_ grows then,
    // which keeps one copy per unit in the stream.
    if (ns_util::rvcFailed(r) || last_.length == 0) return r;
    lastUnit_.assign(last_.data, last_.data + last_.length);
    stream_.insert(stream_.end(), lastUnit_.begin(), lastUnit_.end());
    copies_.push_back(std::move(*copy));
    return r;
}

// The copy-out target is handed over before the transcode call, so that the core can fill it
// during that call; Finish then keeps the copy only if a unit came out.
ns_util::rvcResult Harness::Request(bool key) {
    const ns_avc::rvcTrcOutputSize& s = core_->outputSize();
    Picture copy = Picture::Make(s.width, s.height);
    ns_util::rvcVppPicDesc desc = copy.Desc();
    if (s.width > 0) core_->Control(ns_avc::trcctl::copy_out, nullptr, &desc);
    // Reset first, so nothing from the previous request can pass for the result of this one.
    last_ = ns_avc::rvcTrcOutput{};
    ns_avc::rvcTrcRequest req;
    req.output = &last_;
    req.key = key ? 1 : 0;
    return Finish(core_->Control(ns_avc::trcctl::transcode, &req, nullptr), &copy);
}

ns_util::rvcResult Harness::KeyPicture() {
    const ns_avc::rvcTrcOutputSize& s = core_->outputSize();
    Picture copy = Picture::Make(s.width, s.height);
    ns_util::rvcVppPicDesc desc = copy.Desc();
    if (s.width > 0) core_->Control(ns_avc::trcctl::copy_out, nullptr, &desc);
    last_ = ns_avc::rvcTrcOutput{};
    ns_avc::rvcTrcOutput* out = &last_;
    return Finish(core_->Control(ns_avc::trcctl::key_picture, &out, nullptr), &copy);
}

// The result nests access units, then NAL units, then bytes. If encoding fails the result is empty
// and the error text is dropped, so callers check the unit count.
std::vector<std::vector<std::vector<uint8_t>>> X264Units(const std::string& lavfi, int frames,
                                                         std::vector<std::string> args, std::vector<uint8_t>* stream) {
    std::string err;
    args.insert(args.begin(), {"--no-cabac", "--weightp", "0"});
    *stream = dec_test::MakeStream(lavfi, frames, args, &err);
    if (stream->empty()) return {};
    return ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream->data(), stream->size()));
}

std::vector<Picture> FfmpegPictures(const std::vector<uint8_t>& stream, int w, int h, std::string* err) {
    return SplitPictures(enc_test::DecodeWithFfmpeg(stream, err), w, h);
}

// On a non-zero exit the digests are empty and err ends with the status. On success err still
// receives whatever ffmpeg printed, so a caller can insist that it is empty.
std::vector<std::string> FfmpegStrictFrameMd5(const std::vector<uint8_t>& stream, std::string* err) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.264", digests = dir.path() + "/out.md5";
    test_support::write_file(in, stream);
    // Any error in the stream fails the decode.
    const std::vector<std::string> argv = {"ffmpeg",      "-nostdin", "-hide_banner", "-v",          "error",
                                           "-err_detect", "explode",  "-xerror",      "-threads",    "1",
                                           "-i",          in,         "-fps_mode",    "passthrough", "-f",
                                           "framemd5",    "-pix_fmt", "yuv420p",      digests};
    test_support::run_options options;
    options.capture_err = true;
    const test_support::run_result run = test_support::run_program(argv, options);
    *err = run.status == 0 ? run.err : run.err + " (ffmpeg status " + std::to_string(run.status) + ")";
    if (run.status != 0) return {};
    const std::vector<uint8_t> text = test_support::read_file(digests);
    return test_support::framemd5_digests(std::string(text.begin(), text.end()));
}

std::string PictureMd5(const Picture& p) {
    // Desc() is not const, so the descriptor is taken from a copy.
    Picture copy = p;
    return dec_test::PictureMd5(copy.Desc());
}

std::vector<Picture> OwnDecoderPictures(const std::vector<uint8_t>& stream, int w, int h, std::string* err) {
    return SplitPictures(enc_test::DecodeWithOwnDecoder(stream, false, err), w, h);
}

// Gives one list per picture, a first_mb_in_slice of 0 opening a new one: 0, 150, 0, 150 becomes
// {0, 150}, {0, 150}.
std::vector<std::vector<long>> SliceStarts(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<long>> out;
    for (const long first : Field(Trace(stream), "first_mb_in_slice")) {
        // The empty check keeps back() valid when the first value is not 0.
        if (first == 0 || out.empty()) out.emplace_back();
        out.back().push_back(first);
    }
    return out;
}

// Gives one QP list per access unit, one entry per macroblock. Any unit that fails or yields no
// picture empties the whole result, so a partial list is never returned.
std::vector<std::vector<int>> DecodedQps(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<int>> out;
    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, 0));
    if (!core) return out;
    ns_avc::rvcDecoderCoreSettings settings;
    core->SetOutputInfo(&settings);
    const auto units = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    for (const auto& unit : units) {
        ns_avc::rvcCNalDescSet set(unit);
        ns_util::rvcVppPicDesc frame;
        if (ns_util::rvcFailed(core->Decode(set.descs(), set.count(), &frame)) || !frame.plane[0]) return {};
        ns_avc::rvcPictureProps info;
        if (core->Control(ns_avc::decctl::picture_info, &info, nullptr) != 0 || !info.qps) return {};
        // coded_size packs the two dimensions in 16-bit halves: 0x00F00140 holds 320 and 240,
        // giving 320 / 16 * 240 / 16 = 300 macroblocks.
        const size_t mbs = size_t(info.coded_size & 0xFFFF) / 16 * size_t(info.coded_size >> 16) / 16;
        // The QPs are copied out before ReleasePicture, while the picture is still held.
        out.emplace_back(info.qps, info.qps + mbs);
        core->ReleasePicture();
    }
    return out;
}

// Compares a w x h luma rectangle at (x, y) in a with one at (bx, by) in b. Nothing is clipped, so
// the rectangle must lie inside both pictures.
double LumaPsnr(const Picture& a, int x, int y, int w, int h, const Picture& b, int bx, int by) {
    double sse = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const double d = double(a.y()[size_t(y + r) * a.width + x + c]) - double(b.y()[size_t(by + r) * b.width + bx + c]);
            sse += d * d;
        }
    // Identical rectangles would divide by zero below, so they report a fixed 99 dB.
    if (sse == 0) return 99.0;
    // An error of 1 in every sample makes sse equal w * h, which gives about 48.1 dB; 38 dB
    // corresponds to a mean squared error of about 10.3.
    return 10.0 * std::log10(255.0 * 255.0 * double(w) * h / sse);
}

std::string Trace(const std::vector<uint8_t>& stream) { return enc_test::TraceHeaders(stream); }

std::vector<long> Field(const std::string& trace, const std::string& name) {
    return enc_test::TraceField(trace, name);
}

long First(const std::string& trace, const std::string& name) {
    const std::vector<long> v = Field(trace, name);
    // An absent field gives -1, which keeps it distinct from a field whose value is 0.
    return v.empty() ? -1 : v[0];
}

bool ToolsPresent() { return dec_test::ToolsPresent(); }

}  // namespace trc_test
