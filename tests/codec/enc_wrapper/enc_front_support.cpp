/*
 * Builds encoder settings and input pictures for tests, drives the encoder and turns its output
 * into values a test can compare. The ffmpeg helpers share one pattern: write the input to a
 * temporary directory, run ffmpeg, then read back its file or captured text before the directory
 * goes out of scope. EncodeFrames is the main path, wrapping each picture with MakeInput, encoding
 * it and sorting streams and reconstructions by layer. Its streams suit the decode, trace and MD5
 * helpers. AppliedConfig skips the encoder and takes a bare configuration through the same
 * settings and frame steps. The helpers keep no state between calls, apart from one constant
 * request record in EncodeFrames.
 */
#include "tests/codec/enc_wrapper/enc_front_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "codec/enc_core/enc_core.h"
#include "tests/support/child_process.h"
#include "tests/support/framemd5.h"
#include "tests/support/temp_files.h"

namespace enc_front_test {

void SetLayer(ns_util::rvcEncLayerSettings* l, int32_t w, int32_t h, float rate) {
    // The array behind temporal_values belongs to someone else, so its pointer is saved before the
    // record is reset and put back afterwards. Without this the reset would leave it null and the
    // layer would lose its rate storage.
    float* rates = l->temporal_values;
    *l = ns_util::rvcEncLayerSettings{};
    l->temporal_values = rates;
    // A layer without an array is accepted. With one, all rvcMaxTemporalLayers entries are zeroed,
    // so no rate from an earlier set-up survives.
    if (rates != nullptr)
        for (int i = 0; i < ns_util::rvcMaxTemporalLayers; ++i) rates[i] = 0.0f;
    l->target_width = w;
    l->target_height = h;
    l->frame_rate = rate;
    l->codec_mode = 0;
    l->profile_idx = 1;
    l->level_idx = -1;
    l->temporal_layer_num = 1;
    l->bitrate = 0;
    l->fixqp = 28;
    l->qos_level = 2;
    l->complexity_level = 2;
    l->entropy_coding_mode = 1;
    l->ra_period = 0;
    l->ref_frame_num = 1;
    l->single_ref_used = 1;
}

void PointToPoint(ns_codec::rvcEncSettingsStore* s, int32_t w, int32_t h, float rate) {
    // Clearing comes first, so fields not set below do not keep values from an earlier use of the
    // same store.
    s->Clear();
    ns_util::rvcEncSettings& e = s->get();
    e.frame_rate = rate;
    // Equal to the nominal rate, which leaves no range between minimum and nominal.
    e.min_frame_rate = rate;
    e.connect_mode = 2;
    e.source_level = 1;
    e.preproc_level = 2;
    e.spatial_layer_num = 1;
    SetLayer(&s->layer(0), w, h, rate);
}

void ScreenPointToPoint(ns_codec::rvcEncSettingsStore* s, int32_t w, int32_t h) {
    // Must run before the overrides: SetLayer zeroes the temporal rates and the long-term switch
    // and sets ref_frame_num to 1. The write to temporal_values[0] has no null check, so the store
    // has to supply that array.
    PointToPoint(s, w, h);
    s->layer(0).temporal_values[0] = 30.0f;
    s->layer(0).long_term_ref_enabled = 1;
    s->layer(0).ref_frame_num = 3;
}

std::vector<uint8_t> TestFrames(int32_t w, int32_t h, int32_t frames, const std::string& pix_fmt) {
    test_support::temp_dir dir;
    const std::string out = dir.path() + "/f.raw";
    test_support::run_options quiet;
    quiet.capture_err = true;
    // The output is headerless packed frames, so its size follows from the arguments: three 64x64
    // yuv420p frames give 3 * 6144 = 18432 bytes.
    test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                               "-frames:v", std::to_string(frames), "-pix_fmt", pix_fmt, "-f", "rawvideo", out},
                              quiet);
    return test_support::read_file(out);
}

std::vector<uint8_t> ConvertRaw(const std::vector<uint8_t>& raw, int32_t w, int32_t h, const std::string& from,
                                const std::string& to) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.raw", out = dir.path() + "/out.raw";
    test_support::write_file(in, raw);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // Raw video carries no header, so the pixel format and size stand before -i to describe the
    // input. The scaler flags and second -pix_fmt stand after it and apply to the output.
    test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "rawvideo", "-pix_fmt", from,
                               "-s", std::to_string(w) + "x" + std::to_string(h), "-i", in, "-sws_flags",
                               "accurate_rnd", "-pix_fmt", to, "-f", "rawvideo", out},
                              quiet);
    return test_support::read_file(out);
}

std::vector<uint8_t> DecodeStrict(const std::vector<uint8_t>& stream, std::string* err) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264", out = dir.path() + "/s.yuv";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-err_detect",
                                              "explode", "-xerror", "-i", in, "-pix_fmt", "yuv420p", "-f",
                                              "rawvideo", out},
                                             quiet);
    *err = r.err;
    // A nonzero exit is added to the text even when ffmpeg printed nothing, so an empty *err means
    // both no messages and status 0.
    if (r.status != 0) *err += " (ffmpeg status " + std::to_string(r.status) + ")";
    return test_support::read_file(out);
}

std::vector<uint8_t> DecodeLenient(const std::vector<uint8_t>& stream, std::string* err) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264", out = dir.path() + "/s.yuv";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // Leaves out -xerror as well as -err_detect explode, so ffmpeg may carry on after an error.
    // Messages at error level still reach *err, as does a failing status.
    const auto r = test_support::run_program(
        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", in, "-pix_fmt", "yuv420p", "-f", "rawvideo", out},
        quiet);
    *err = r.err;
    if (r.status != 0) *err += " (ffmpeg status " + std::to_string(r.status) + ")";
    return test_support::read_file(out);
}

std::vector<uint8_t> X264Stream(int32_t w, int32_t h, int32_t frames, const std::string& x264_params) {
    test_support::temp_dir dir;
    const std::string out = dir.path() + "/x.264";
    test_support::run_options quiet;
    quiet.capture_err = true;
    // x264_params goes through as one argument, so several options are joined in x264's own
    // key=value:key=value form.
    test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                               "-x264-params", x264_params, "-f", "h264", out},
                              quiet);
    return test_support::read_file(out);
}

std::string TraceHeaders(const std::vector<uint8_t>& stream) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264";
    test_support::write_file(in, stream);
    test_support::run_options opts;
    // ffmpeg logs to stderr, and the trace lines are log output, so stderr is merged into the text
    // returned here. Stream copy lets the filter see the original packets without a re-encode, and
    // the null muxer discards them.
    opts.err_to_out = true;
    return test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "trace", "-i", in, "-c:v", "copy",
                                      "-bsf:v", "trace_headers", "-f", "null", "-"},
                                     opts)
        .out;
}

std::vector<int> NalTypesOf(const std::string& trace) {
    std::vector<int> out;
    // Matches the name, a column of raw bits, an equals sign and the decimal value: "nal_unit_type
    // 00111 = 7" yields 7. The bits column is skipped, not captured.
    std::regex re(R"(nal_unit_type\s+\S+\s*=\s*(\d+))");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

std::vector<int> FieldValuesOf(const std::string& trace, const std::string& field) {
    std::vector<int> out;
    // The leading whitespace makes the name match whole, so "idc" does not match inside
    // "profile_idc". The name is inserted as regular expression text, so brackets or other special
    // characters in it must arrive escaped. Negative values are accepted.
    std::regex re("\\s" + field + R"(\s+\S+\s*=\s*(-?\d+))");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

std::vector<std::string> FrameMd5OfRaw(const std::vector<uint8_t>& raw, int32_t w, int32_t h) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/r.yuv";
    test_support::write_file(in, raw);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // The given size decides where one frame ends and the next begins, so a wrong w or h changes
    // every digest and possibly their number.
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "rawvideo",
                                              "-pix_fmt", "yuv420p", "-s", std::to_string(w) + "x" + std::to_string(h),
                                              "-i", in, "-f", "framemd5", "-"},
                                             quiet);
    return test_support::framemd5_digests(r.out);
}

std::vector<std::string> FrameMd5OfStream(const std::vector<uint8_t>& stream) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/s.264";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // No pixel format is forced, so the digests are of the decoder's native output. They compare
    // with FrameMd5OfRaw only for streams that decode to yuv420p.
    const auto r = test_support::run_program(
        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-i", in, "-f", "framemd5", "-"}, quiet);
    return test_support::framemd5_digests(r.out);
}

// Nothing is copied: the descriptor points into the caller's frame and into in->side. Both must
// outlive its use, and a copied Input would still point at the first one's side record. Any format
// other than I420 is laid out as one plane of four bytes a pixel.
void MakeInput(Input* in, uint8_t* frame, int32_t w, int32_t h, int32_t format) {
    in->desc = ns_util::rvcVppPicDesc{};
    in->side = ns_util::rvcEncFrameSide{};
    ns_util::rvcVppPicDesc& d = in->desc;
    d.format = format;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    if (format == ns_util::VIDEOFMT_I420) {
        d.plane[0] = frame;
        // The three planes lie back to back. For 64x64, U starts at byte 4096 and V at 5120, and
        // the frame ends at 6144. Chroma sizes use integer halves, so w and h are expected to be
        // even.
        d.plane[1] = frame + static_cast<size_t>(w) * h;
        d.plane[2] = d.plane[1] + static_cast<size_t>(w / 2) * (h / 2);
        d.stride[0] = w;
        d.stride[1] = d.stride[2] = w / 2;
        d.planeSize[0] = w * h;
        d.planeSize[1] = d.planeSize[2] = (w / 2) * (h / 2);
    } else {
        d.plane[0] = frame;
        d.stride[0] = int64_t{w} * 4;
        d.planeSize[0] = w * h * 4;
    }
    d.ext = &in->side;
    d.extSize = sizeof(in->side);
}

ns_util::rvcResult EncodeFrames(ns_codec::rvcCEncoderWrapper* enc, const std::vector<uint8_t>& frames, int32_t w,
                                int32_t h, int32_t format, int32_t count, std::vector<LayerRun>* layers) {
    const size_t frame_bytes = format == ns_util::VIDEOFMT_I420 ? size_t(w) * h * 3 / 2 : size_t(w) * h * 4;
    std::vector<uint8_t> frame(frame_bytes);
    // Existing runs survive the resize, so a second call with the same vector appends to their
    // streams and counts.
    layers->resize(5);
    for (int32_t i = 0; i < count; ++i) {
        // The source wraps around, so count may exceed the frames supplied. With three 6144-byte
        // frames, i = 4 gives 24576 % 18432 = 6144, the second frame again. The buffer must be
        // non-empty and hold whole frames, or the copy would run past its end.
        std::copy(frames.begin() + static_cast<long>((i * frame_bytes) % frames.size()),
                  frames.begin() + static_cast<long>((i * frame_bytes) % frames.size() + frame_bytes), frame.begin());
        Input in;
        MakeInput(&in, frame.data(), w, h, format);
        // The region pointer refers to this iteration's Input, which lives until after Encode.
        if (enc->config() != nullptr && enc->config()->profile() >= 4) {
            in.whole = ns_util::rvcEncRect{0, 0, w, h};
            in.side.regions = &in.whole;
            in.side.region_count = 1;
        }
        // Every reconstruction deblocked, also of pictures that are not references.
        static ns_avc::rvcEncReconRequest always{1};
        // A multi-layer session holds one child per layer, while a plain session answers only for
        // index 0. A null session casts to null, so session_of then returns null and the request
        // loop passes over it.
        auto* multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
        auto session_of = [&](int32_t k) -> ns_codec::rvcCEncodeSession* {
            if (multi != nullptr) return multi->child(k);
            return k == 0 ? enc->session() : nullptr;
        };
        for (int32_t k = 0; k < 5; ++k) {
            ns_codec::rvcCEncodeSession* s = session_of(k);
            if (s != nullptr && s->core() != nullptr) s->Control(ns_avc::enc_control::kReconRequest, &always, nullptr);
        }
        ns_util::rvcEncodeOutput out;
        const ns_util::rvcResult r = enc->Encode(&in.desc, &out);
        if (r != 0) return r;
        // A picture taken in without output adds nothing to any run, so a run's picture count can
        // be lower than count.
        if (!out.produced) continue;
        // Records are indexed by layer; `count` says how many of them were coded.
        int32_t coded = 0;
        for (int32_t l = 0; l < 5; ++l) {
            const ns_util::rvcEncAccessUnit& u = out.units[l];
            if (u.filled == 0) continue;
            ++coded;
            LayerRun& run = (*layers)[static_cast<size_t>(l)];
            run.stream.insert(run.stream.end(), u.data, u.data + u.filled);
            run.pictures++;
            // A record without side data adds -1, which keeps idr and temporal_ids the same length
            // as the picture count.
            run.idr.push_back(u.side != nullptr ? u.side->idr : -1);
            run.temporal_ids.push_back(u.side != nullptr ? u.side->temporal_id : -1);
        }
        // This code is the helper's own: more non-empty records than the encoder announced is
        // reported as a failure. Fewer are accepted.
        if (coded > out.count) return static_cast<ns_util::rvcResult>(0xFFFF0001u);
        // Reconstructions of the layers that produced a picture.
        multi = dynamic_cast<ns_codec::rvcCEncodeMultiSpatialSession*>(enc->session());
        // The session was fetched again after Encode, and session_of captures multi by reference,
        // so this loop sees the current session and not the one from before the call.
        for (int32_t k = 0; k < 5; ++k) {
            ns_codec::rvcCEncodeSession* s = session_of(k);
            if (s == nullptr || s->core() == nullptr || s->core()->LastReconstruction() == nullptr) continue;
            const int32_t layer = s->layer();
            // The run is chosen by the session's own layer number, not by k. A layer without bytes
            // for this picture is skipped, so an older reconstruction is not exported again.
            if (layer < 0 || layer >= 5 || out.units[layer].filled == 0) continue;
            const auto& st = enc->config()->layer_state(layer);
            // Exported at the visible size, not the coded one: a 72x40 layer coded as 80x48 gives
            // 72 * 40 * 3 / 2 = 4320 bytes, comparable with a decoder's cropped output.
            s->core()->LastReconstruction()->ExportI420(&(*layers)[static_cast<size_t>(layer)].recon,
                                                        st.visible_width, st.visible_height);
        }
    }
    return 0;
}

ns_util::rvcResult AttachDirectUnit(ns_codec::rvcCEncoderWrapper* enc, int32_t slot,
                                    const ns_util::rvcAccessUnit* unit) {
    // The control takes the slot and a pointer to the unit pointer. Both the record and that inner
    // pointer live on this stack frame, so they are valid only during the call.
    struct {
        int32_t slot;
        const ns_util::rvcAccessUnit** unit;
    } arg{slot, &unit};
    return enc->Control(ns_codec::ectl::direct_input, &arg, nullptr);
}

std::unique_ptr<ns_codec::rvcCEncodeConfig> AppliedConfig(ns_codec::rvcEncSettingsStore* s, int32_t profile,
                                                          ns_util::rvcResult* failure, const ConfigSetup& setup) {
    ns_util::rvcResult r = 0;
    std::unique_ptr<ns_codec::rvcCEncodeConfig> c(
        ns_codec::rvcCEncodeConfig::Create(profile, nullptr, 1, 0, nullptr, &r, setup.platform));
    // Without a configuration no later step can run, so the result is null and *failure holds
    // Create's code.
    if (!c) {
        *failure = r;
        return c;
    }
    c->SetFixedTiming(setup.fixed_timing);
    *failure = setup.roi != nullptr ? c->SetRoiQpList(1, setup.roi) : 0;
    std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    Input in;
    MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    // Each step runs only if those before it succeeded, so *failure keeps the first error. The
    // order matters: settings are stored, a frame is prepared against them, then they are applied.
    // After a failed step the partly set-up configuration is still returned.
    if (*failure == 0) *failure = c->SetSettings(&s->get());
    if (*failure == 0) *failure = c->PrepareFrame(&in.desc);
    if (*failure == 0) *failure = c->ApplySettings();
    return c;
}

std::unique_ptr<ns_codec::rvcCEncodeConfig> CheckedAppliedConfig(ns_codec::rvcEncSettingsStore* s, int32_t profile,
                                                                 const ConfigSetup& setup) {
    ns_util::rvcResult failure = 0;
    std::unique_ptr<ns_codec::rvcCEncodeConfig> c = AppliedConfig(s, profile, &failure, setup);
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value.
    // The test therefore runs on after a failure, and the pointer is null if Create was what
    // failed.
    EXPECT_EQ(failure, 0) << "profile " << profile;
    return c;
}

}  // namespace enc_front_test
