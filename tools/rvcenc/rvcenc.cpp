/*
 * Turns command-line options into an encoder configuration, then encodes a raw I420 file into an
 * H.264 Annex B stream. Each frame is read whole, padded to full macroblocks, copied into a
 * picture owned by the encoder core, encoded into a reused buffer and packed for writing.
 * Macroblock choices come from a fixed decision or from a configurable search, both behind the
 * same interface. The rate controller's answer to one picture decides how many following input
 * frames are left out. The result is 2 for bad arguments, 1 for a failure while setting up or
 * encoding, and 0 at the end of the input.
 */
#include "tools/rvcenc/rvcenc.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_nal_output.h"
#include "codec/enc_core/mode_decision.h"

namespace rvcenc {

namespace {

// The decision without --md: Intra 16x16 DC and zero-vector 16x16 macroblocks.
class FixedDecision : public ns_avc::rvcIMbDecision {
public:
    ns_util::rvcResult Decide(int32_t, int32_t sliceType, ns_avc::rvcMbDecisionRecord* out) override {
        *out = ns_avc::rvcMbDecisionRecord{};
        // A fresh record already stands for the intra choice. Slice type 0 is a P slice, the only
        // kind switched to inter, with the vector left at its default.
        if (sliceType == 0) out->kind = ns_avc::rvcMbChoice::Inter;
        return 0;
    }
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        // Standard input was not opened here, so it is left open.
        if (f != nullptr && f != stdin) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool ParseInt(const std::string& text, int* out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" and an empty string are refused. The range check also
    // catches values strtol had to clamp and keeps the cast to int exact. On failure *out is
    // untouched.
    if (end == text.c_str() || *end != '\0' || v < -1000000 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

// The display frame into the coded frame, repeating the last column and row.
void ExtendFrame(const std::vector<uint8_t>& in, int w, int h, int cw, int ch, std::vector<uint8_t>* out) {
    out->resize(static_cast<size_t>(cw) * ch * 3 / 2);
    auto plane = [&](const uint8_t* src, int pw, int ph, uint8_t* dst, int dw, int dh) {
        // Reading past the edge is clamped to the last row and column: with 1080 rows in and 1088
        // out, rows 1080 to 1087 repeat row 1079. The chroma planes go from 540 to 544 rows in the
        // same way.
        for (int y = 0; y < dh; ++y)
            for (int x = 0; x < dw; ++x)
                dst[static_cast<size_t>(y) * dw + x] =
                    src[static_cast<size_t>(std::min(y, ph - 1)) * pw + std::min(x, pw - 1)];
    };
    // The planes lie back to back without padding, so the chroma offsets follow from the sizes
    // alone. Run() admits only even sizes, which makes the halves exact.
    const uint8_t* u = in.data() + static_cast<size_t>(w) * h;
    const uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    uint8_t* cu = out->data() + static_cast<size_t>(cw) * ch;
    uint8_t* cv = cu + static_cast<size_t>(cw / 2) * (ch / 2);
    plane(in.data(), w, h, out->data(), cw, ch);
    plane(u, w / 2, h / 2, cu, cw / 2, ch / 2);
    plane(v, w / 2, h / 2, cv, cw / 2, ch / 2);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::string* err) {
    ns_avc::rvcEncStreamConfig cfg;
    // Main profile at level 4.0, unless --profile changes the first.
    cfg.profile_idc = 77;
    cfg.level_idc = 40;
    cfg.qp = 28;
    int width = 0, height = 0, slices = 1, idrPeriod = 0, frames = -1, bitrate = 1000, fps = 30, aq = 0;
    int mdLevel = 0, meLevel = 0, maxQp = 36;
    bool frameSkip = false;
    std::string input, output, reconPath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument and moves the loop index past it. `a` still refers to the
        // option, so an error message names the option and not its value.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        bool ok = true;
        if (a == "--size") {
            ok = value(&v) && std::sscanf(v.c_str(), "%dx%d", &width, &height) == 2;
        } else if (a == "--qp") {
            ok = value(&v) && ParseInt(v, &cfg.qp);
        } else if (a == "--slices") {
            ok = value(&v) && ParseInt(v, &slices);
        } else if (a == "--refs") {
            ok = value(&v) && ParseInt(v, &cfg.ref_frames);
        } else if (a == "--profile") {
            ok = value(&v) && ParseInt(v, &cfg.profile_idc);
        } else if (a == "--idr-period") {
            ok = value(&v) && ParseInt(v, &idrPeriod);
        } else if (a == "--frames") {
            ok = value(&v) && ParseInt(v, &frames);
        } else if (a == "--deblock") {
            // One number is enough; offsets that are not given keep their defaults.
            ok = value(&v) && std::sscanf(v.c_str(), "%d,%d,%d", &cfg.disable_deblocking, &cfg.alpha_offset_div2,
                                          &cfg.beta_offset_div2) >= 1;
        } else if (a == "--entropy") {
            ok = value(&v) && (v == "cavlc" || v == "cabac");
            cfg.entropy_cabac = v == "cabac" ? 1 : 0;
        } else if (a == "--threads") {
            ok = value(&v) && ParseInt(v, &cfg.threads);
        } else if (a == "--aq") {
            ok = value(&v) && ParseInt(v, &aq) && aq >= 0 && aq <= 2;
        } else if (a == "--max-qp") {
            // The bounds match the way the limit is passed on later, as an offset of 0 to 15 above
            // 36.
            ok = value(&v) && ParseInt(v, &maxQp) && maxQp >= 36 && maxQp <= 51;
        } else if (a == "--frame-skip") {
            frameSkip = true;
        } else if (a == "--wp") {
            // Weighted prediction of fades: the luma measure with luma weights, on a weighted PPS.
            cfg.layer.wp.wp_detect = 1;
            cfg.layer.wp.wp_mode = 1;
            cfg.weighted_pred = 1;
        } else if (a == "--wavefront") {
            cfg.wavefront = 1;
        } else if (a == "--screen-content") {
            // The screen-content core at level 0 (plain syntax), 1 (text) or 2 (block copies too).
            cfg.screen_content = 1;
            ok = value(&v) && ParseInt(v, &cfg.sc_level) && cfg.sc_level >= 0 && cfg.sc_level <= 2;
        } else if (a == "--scaling-matrix") {
            // The screen-content core's PPS with the codec's matrices (High profile, several PPS).
            cfg.scaling_matrix = 1;
            cfg.several_pps = 1;
        } else if (a == "--idr-reencode") {
            cfg.idr_reencode = 1;
        } else if (a == "--sc-multi-ref") {
            // Screen content: references ranked by matched macroblocks, matched ones repeated.
            cfg.sc_multi_reference = 1;
        } else if (a == "--sc-scene-check") {
            // Screen content: a scene change still showing the same scene stays a P picture.
            cfg.sc_multi_reference = 1;
            // The scene options also switch on multiple references, so they work without
            // --sc-multi-ref.
            cfg.sc_scene_check = 1;
        } else if (a == "--sc-scene-intra") {
            cfg.sc_multi_reference = 1;
            cfg.sc_scene_intra = 1;
        } else if (a == "--slice-bytes") {
            ok = value(&v) && ParseInt(v, &cfg.slice_max_bytes);
        } else if (a == "--temporal-layers") {
            ok = value(&v) && ParseInt(v, &cfg.temporal_layers);
        } else if (a == "--long-term") {
            // The count after the comma is optional.
            ok = value(&v) && std::sscanf(v.c_str(), "%d,%d", &cfg.long_term_period, &cfg.long_term_count) >= 1;
            cfg.long_term = 1;
        } else if (a == "--bitrate") {
            // Kilobits, so that the value stays within ParseInt's range.
            ok = value(&v) && ParseInt(v, &bitrate) && bitrate > 0 && bitrate <= 1000000;
        } else if (a == "--rc-mode") {
            ok = value(&v) && ParseInt(v, &cfg.layer.ratectrl_mode);
        } else if (a == "--fps") {
            ok = value(&v) && ParseInt(v, &fps) && fps > 0 && fps <= 240;
        } else if (a == "--md") {
            ok = value(&v) && std::sscanf(v.c_str(), "%d,%d", &mdLevel, &meLevel) >= 1;
        } else if (a == "--recon") {
            ok = value(&reconPath);
        } else if (a == "-o") {
            ok = value(&output);
        } else if (input.empty() && (a == "-" || a.rfind("--", 0) != 0)) {
            // The first word that is not an option is the input, and "-" means standard input. A
            // second such word falls through to the error below.
            input = a;
        } else {
            ok = false;
        }
        if (!ok) {
            *err = "bad argument " + a;
            return 2;
        }
    }
    // Checked before use because the layer count becomes a shift distance in the loop below.
    if (cfg.temporal_layers < 1 || cfg.temporal_layers > 4) {
        *err = "--temporal-layers takes 1 to 4";
        return 2;
    }
    // Decision level 0 means --md was not given and the fixed decision stays. Motion level 0 is
    // what remains when the second number is left out; it is replaced by the decision level later.
    if (mdLevel != 0 && (mdLevel < 2 || mdLevel > 5 || meLevel < 0 || meLevel > 5)) {
        *err = "--md takes a decision level of 2 to 5 and a motion level of 1 to 5";
        return 2;
    }
    // Width and height start at 0, so a missing --size ends here too.
    if (width < 2 || height < 2 || width % 2 || height % 2 || width > 8192 || height > 8192 || input.empty() ||
        output.empty()) {
        *err = "usage: rvcenc --size WxH [options] -o OUT.264 INPUT (even sizes up to 8192)";
        return 2;
    }
    // Rounded up to whole 16x16 macroblocks: 1080 becomes 1088, while 1920 stays. The display size
    // is passed on separately.
    cfg.width = (width + 15) / 16 * 16;
    cfg.height = (height + 15) / 16 * 16;
    cfg.displayWidth = width;
    cfg.displayHeight = height;
    // The largest accepted value, 1000000 kilobits, gives 1000000000 and still fits 32 bits.
    cfg.layer.bitrate = static_cast<uint32_t>(bitrate) * 1000u;
    cfg.layer.frame_rate = static_cast<float>(fps);
    // In units of 1/1024 frame per second: 30 becomes 30720.
    cfg.layer.max_frame_rate = static_cast<uint32_t>(fps) * 1024;
    cfg.layer.ratectrl_flags = 4;  // the clock advances by one frame per picture
    if (frameSkip) cfg.layer.ratectrl_flags |= 1;
    // The default of 36 gives 0 and the highest value, 51, gives 15.
    cfg.layer.max_qp_offset = maxQp - 36;
    cfg.layer.temporal_layer_num = cfg.temporal_layers;
    cfg.layer.aq_mode = static_cast<uint32_t>(aq);
    ns_avc::rvcCEncoderCore core;
    if (const ns_util::rvcResult r = core.Configure(cfg, slices)) {
        char text[96];
        std::snprintf(text, sizeof text, "configuration refused: 0x%08x%s", static_cast<unsigned>(r),
                      r == ns_avc::enc_core_error::kCabacUnavailable ? " (CABAC is not available in Baseline)" : "");
        *err = text;
        return 1;
    }
    // The owning handles close the files on every return below.
    File in(input == "-" ? stdin : std::fopen(input.c_str(), "rb"));
    File out(std::fopen(output.c_str(), "wb"));
    File recon(reconPath.empty() ? nullptr : std::fopen(reconPath.c_str(), "wb"));
    // A missing reconstruction file is an error only if a path for it was given.
    if (!in || !out || (!reconPath.empty() && !recon)) {
        *err = "cannot open the input or an output file";
        return 1;
    }
    const size_t frameBytes = static_cast<size_t>(width) * height * 3 / 2;
    // The output buffer allows 512 bytes per macroblock plus 4096: a 1920x1088 picture has 8160
    // macroblocks and gets 4182016 bytes.
    std::vector<uint8_t> frame(frameBytes), coded,
        buffer(static_cast<size_t>(cfg.width / 16) * (cfg.height / 16) * 512 + 4096);
    std::vector<uint8_t> annexB;
    FixedDecision fixed;
    ns_avc::rvcCModeDecisionSet search(0);
    ns_avc::rvcIMbDecision* decision = &fixed;
    if (mdLevel != 0) {
        ns_avc::rvcModeDecisionConfig mc;
        mc.decisionLevel = mdLevel;
        // With "--md 3" the motion level becomes 3 as well; "--md 3,5" keeps them apart.
        mc.motionLevel = meLevel != 0 ? meLevel : mdLevel;
        mc.cabac = cfg.entropy_cabac;
        if (search.Configure(mc) != 0) {
            *err = "mode decision refused its configuration";
            return 1;
        }
        decision = &search;
    }
    int skip = 0;
    // A negative count, the default, means until the input ends. `n` counts input frames,
    // including those left out.
    for (int n = 0; frames < 0 || n < frames; ++n) {
        // A short read ends the loop normally, so an incomplete last frame is discarded without an
        // error.
        if (std::fread(frame.data(), 1, frameBytes, in.get()) != frameBytes) break;
        // A frame due to be an IDR picture is never left out. With a period of 30 and 2 frames to
        // skip after frame 28, frame 29 is dropped, frame 30 is encoded, and its own result
        // replaces the remaining count.
        if (skip > 0 && (idrPeriod <= 0 || n % idrPeriod != 0)) {
            --skip;  // the rate controller asked to leave this frame out
            continue;
        }
        ExtendFrame(frame, width, height, cfg.width, cfg.height, &coded);
        ns_avc::rvcEncPicture* src = nullptr;
        if (core.AcquireSourcePicture(&src) != 0) return 1;
        src->CopyFromI420(coded.data());
        // Without a period only frame 0 is an IDR picture; with 30, frames 0, 30 and 60 are. Since
        // `n` also counts skipped frames, the positions stay tied to the input.
        const int pos = idrPeriod > 0 ? n % idrPeriod : n;
        const bool idr = pos == 0;
        // A new writer starts over in the same buffer, so a picture has to be packed and written
        // before the next one begins.
        ns_avc::rvcCBsWriter writer(buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr);
        ns_avc::rvcEncPictureResult result;
        ns_avc::rvcEncPictureInput picture;
        picture.type = idr ? ns_avc::rvcEncPictureType::Idr : ns_avc::rvcEncPictureType::P;
        // Only the low 16 bits are kept, so the number returns to 0 after 65535.
        picture.picture_id = n & 0xFFFF;
        // Dyadic temporal layers: every 2^(layers-1)th picture is in the base layer.
        const int period = 1 << (cfg.temporal_layers - 1);
        // With 3 layers the period is 4: position 1 has no trailing zero bits and gets layer 2,
        // position 2 has one and gets layer 1, position 3 gets layer 2 again. Multiples of 4 must
        // be excluded because counting the trailing zeros of 0 is undefined.
        if (pos % period != 0) picture.temporal_id = cfg.temporal_layers - 1 - __builtin_ctz(unsigned(pos % period));
        ns_avc::rvcEncReconExport target;
        // The export target has to be registered before encoding. It lives for one iteration only,
        // so it is registered anew for each picture.
        if (recon) core.Control(ns_avc::enc_control::kExportRecon, nullptr, &target);
        const ns_util::rvcResult r = core.EncodePicture(picture, decision, &writer, &result);
        annexB.clear();
        // Packing is attempted only if encoding succeeded.
        if (r != 0 || ns_avc::rvcPackAnnexB(writer, &annexB) != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "picture %d failed: 0x%08x", n, static_cast<unsigned>(r));
            *err = text;
            return 1;
        }
        // Overwrites the old count instead of adding to it, so the latest picture alone decides.
        skip = result.skip_frames;
        if (std::fwrite(annexB.data(), 1, annexB.size(), out.get()) != annexB.size()) {
            *err = "write failed";
            return 1;
        }
        if (recon) {
            // The reconstruction is written once per encoded picture, so skipped input frames
            // leave no entry and the file can be shorter than the input.
            if (std::fwrite(target.i420.data(), 1, target.i420.size(), recon.get()) != target.i420.size()) {
                *err = "write failed";
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace rvcenc
