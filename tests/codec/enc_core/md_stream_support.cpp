/*
 * Produces raw I420 test clips by running ffmpeg, encodes them picture by picture and measures the
 * luma quality of the result. The two clip builders return one vector per frame, which the
 * encoding loop copies into the core's source pictures. There the caller's decision object is
 * wrapped in a recorder, so every picture leaves its stream, its reconstruction and its macroblock
 * decisions in the same result. Reconstructions are joined into one flat buffer, and the PSNR
 * function finds frame f in it at f times the frame size.
 */
#include "tests/codec/enc_core/md_stream_support.h"

#include <cmath>

#include "codec/enc_core/enc_nal_output.h"
#include "tests/codec/base/annexb_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace md_test {

std::vector<std::vector<uint8_t>> MovingCrop(const std::string& source, int width, int height, int frames, int dx,
                                             int dy, int scale) {
    test_support::temp_dir dir;
    const std::string out = dir.path() + "/c.yuv";
    // A picture `scale` times as large (a smooth part of a detailed source).
    const int reach = std::max(std::abs(dx), std::abs(dy)) * frames + 4;
    // The margin on each side covers the window's whole path. With width 64, scale 2, dx 3 and 10
    // frames, reach is 34, bigW 196 and x0 66; the last frame starts at 66 + 27 = 93 and ends at
    // 157, inside the picture.
    const int bigW = scale * width + 2 * reach, bigH = scale * height + 2 * reach;
    const int x0 = (bigW - width) / 2, y0 = (bigH - height) / 2 + (scale > 1 ? height / 2 : 0);
    // One still picture of the source, cropped at a moving window: every
    // frame is the same picture shifted by whole samples.
    const std::string crop = "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":" +
                             std::to_string(x0) + "+n*" + std::to_string(dx) + ":" + std::to_string(y0) + "+n*" +
                             std::to_string(dy) + ":exact=1";
    const std::string input = source + "=size=" + std::to_string(bigW) + "x" + std::to_string(bigH) + ":rate=25";
    test_support::run_options quiet;
    quiet.capture_err = true;
    // The loop filter repeats the first picture frames - 1 times, so the window moves over a still
    // image and crop's n counts the frames from 0.
    const auto r = test_support::run_program(
        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i", input, "-frames:v", "1", "-vf",
         "loop=loop=" + std::to_string(frames - 1) + ":size=1:start=0," + crop + ",format=yuv420p", "-frames:v",
         std::to_string(frames), "-f", "rawvideo", out},
        quiet);
    if (r.status != 0) return {};
    const std::vector<uint8_t> all = test_support::read_file(out);
    const size_t frame = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<std::vector<uint8_t>> result;
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        result.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + frame));
    // A short clip counts as a failure, so callers get either the full number of frames or none.
    if (result.size() != static_cast<size_t>(frames)) return {};
    return result;
}

std::vector<std::vector<uint8_t>> SourceClip(const std::string& source, int width, int height, int frames) {
    test_support::temp_dir dir;
    const std::string out = dir.path() + "/c.yuv";
    test_support::run_options quiet;
    quiet.capture_err = true;
    const std::string input = source + "=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    // Without loop or crop, each frame is the source's next picture and the content changes by
    // itself.
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                              input, "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-f",
                                              "rawvideo", out},
                                             quiet);
    if (r.status != 0) return {};
    const std::vector<uint8_t> all = test_support::read_file(out);
    const size_t frame = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<std::vector<uint8_t>> result;
    for (size_t off = 0; off + frame <= all.size(); off += frame)
        result.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + frame));
    if (result.size() != static_cast<size_t>(frames)) return {};
    return result;
}

ns_util::rvcResult RecordingDecision::Decide(int32_t mbAddr, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) {
    // Going through slot 0 keeps the recording in one place; the wrapped object's own Decide is
    // not called.
    return DecideInSlice(0, mbAddr, sliceType, out);
}

ns_util::rvcResult RecordingDecision::BeginSlice(const ns_avc::rvcMbDecisionSlice& slice) {
    return inner_->BeginSlice(slice);
}

ns_util::rvcResult RecordingDecision::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                    ns_avc::rvcMbDecisionRecord* out) {
    const ns_util::rvcResult r = inner_->DecideInSlice(slot, mbAddr, sliceType, out);
    // Only successful decisions are stored. The table is not cleared between pictures, so a
    // macroblock left undecided would still show its earlier record.
    if (r == 0 && mbAddr >= 0 && static_cast<size_t>(mbAddr) < last_.size()) last_[static_cast<size_t>(mbAddr)] = *out;
    return r;
}

ns_util::rvcResult EncodeClip(ns_avc::rvcCEncoderCore* core, ns_avc::rvcIMbDecision* decision,
                              const std::vector<std::vector<uint8_t>>& frames, int width, int height,
                              ClipResult* out, const ns_avc::rvcEncScreenMap* screenMap,
                              const std::vector<const ns_avc::rvcEncScreenMap*>* perPicture) {
    // One record per whole macroblock: 64x48 gives 4 * 3 = 12. The divisions round down, so both
    // dimensions should be multiples of 16.
    RecordingDecision recorder(decision, (width / 16) * (height / 16));
    for (size_t i = 0; i < frames.size(); ++i) {
        ns_avc::rvcEncPicture* src = nullptr;
        if (ns_util::rvcResult r = core->AcquireSourcePicture(&src)) return r;
        src->CopyFromI420(frames[i].data());
        // The writer points into this buffer, which lasts for one picture, so the packing below
        // has to happen in the same round.
        std::vector<uint8_t> buffer(static_cast<size_t>(width / 16 * height / 16) * 800 + 4096);
        ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        ns_avc::rvcEncPictureResult result;
        ns_avc::rvcEncReconExport target;
        // The export target is new in each round, so it is handed over before every encode and
        // read only afterwards.
        if (ns_util::rvcResult r = core->Control(ns_avc::enc_control::kExportRecon, nullptr, &target)) return r;
        ns_avc::rvcEncPictureInput input;
        input.type = i == 0 ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
        input.picture_id = static_cast<int32_t>(i);
        // A given perPicture list overrides screenMap entirely: with two entries and three frames,
        // the third picture gets no map.
        input.screen_map = perPicture == nullptr ? screenMap : i < perPicture->size() ? (*perPicture)[i] : nullptr;
        if (ns_util::rvcResult r = core->EncodePicture(input, &recorder, &writer, &result)) return r;
        // A failure returns at once and leaves the pictures finished so far in out.
        if (ns_util::rvcResult r = ns_avc::rvcPackAnnexB(writer, &out->coded.stream)) return r;
        out->coded.results.push_back(result);
        out->coded.recon.insert(out->coded.recon.end(), target.i420.begin(), target.i420.end());
        out->decisions.push_back(recorder.last());
    }
    return 0;
}

double LumaPsnr(const std::vector<uint8_t>& recon, const std::vector<std::vector<uint8_t>>& frames, int width,
                int height) {
    const size_t frame = static_cast<size_t>(width) * height * 3 / 2, luma = static_cast<size_t>(width) * height;
    double sse = 0;
    size_t n = 0;
    // Stops at the shorter of the two inputs; the inner loop covers luma only, while the frame
    // stride skips the chroma planes.
    for (size_t f = 0; f < frames.size() && (f + 1) * frame <= recon.size(); ++f)
        for (size_t i = 0; i < luma; ++i) {
            const double d = double(recon[f * frame + i]) - double(frames[f][i]);
            sse += d * d;
            ++n;
        }
    if (n == 0) return 0;
    // Identical pictures would divide by zero, so 99 stands for a perfect match.
    if (sse == 0) return 99;
    // The error is pooled over all frames before the logarithm, not averaged per picture; a mean
    // squared error of 1 gives about 48.1 dB.
    return 10 * std::log10(255.0 * 255.0 * double(n) / sse);
}

ns_avc::rvcEncStreamConfig ScreenStreamConfig(int width, int height, int cabac) {
    // Baseline (66) does not allow CABAC, so the profile has to follow the entropy coder set
    // below.
    ns_avc::rvcEncStreamConfig cfg = enc_test::StreamConfig(width, height, cabac ? 77 : 66, 30, 1, 28);
    cfg.entropy_cabac = cabac;
    cfg.screen_content = 1;
    cfg.sc_level = 2;
    return cfg;
}

}  // namespace md_test
