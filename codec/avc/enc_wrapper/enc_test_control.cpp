/*
 * Forces encoder tools on or off from stored override words, prints the resulting settings, and
 * looks for two optional debug files. The words are kept as raw bit fields and unpacked in
 * ApplyOverrides, which writes over the tool blocks it is given, so it has to run after those
 * blocks are derived and before DumpSettings if the dump is to show the forced values. Both file
 * checks build their path through DebugFile and accept only a regular file owned by the effective
 * user.
 */
#include "codec/avc/enc_wrapper/enc_test_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "compat/clock/clock.h"
#include "compat/paths/paths.h"

namespace ns_codec {

namespace {

// The word is unsigned so that the shift brings in zeros; bit must lie in 0 to 31.
int32_t Bit(uint32_t word, int32_t bit) { return static_cast<int32_t>((word >> bit) & 1u); }

}  // namespace

// An enable bit inside the stored word decides later whether it acts, so storing 0 switches that
// layer's override off again.
bool rvcCEncTestControl::SetOverride(int32_t array, int32_t index, int32_t value) {
    if (array < 0 || array > 1 || index < 0 || index >= kLayers) return false;
    overrides_[static_cast<size_t>(array)][static_cast<size_t>(index)] = value;
    return true;
}

// An index out of range reads as 0, which looks the same as a word that was never set.
int32_t rvcCEncTestControl::override_value(int32_t array, int32_t index) const {
    if (array < 0 || array > 1 || index < 0 || index >= kLayers) return 0;
    return overrides_[static_cast<size_t>(array)][static_cast<size_t>(index)];
}

void rvcCEncTestControl::ApplyOverrides(int32_t layer_count, rvcEncSequenceTools* sequence, rvcEncLayerTools* layers) {
    if (!enabled() || sequence == nullptr || layers == nullptr) return;
    const auto seq = static_cast<uint32_t>(stored_);
    // Bit 15 arms the sequence word. Once armed, all the fields below are replaced, not just those
    // whose bits are set: 0x8041 gives color_convert 1 and scroll_detect 1 and turns the other
    // switches of this group to 0.
    const bool seq_on = (seq & 0x8000u) != 0;
    if (seq_on) {
        sequence->color_convert = Bit(seq, 0) ? 1 : 2;
        sequence->color_range = Bit(seq, 1);
        sequence->color_adapt = Bit(seq, 2);
        sequence->color_range2 = Bit(seq, 3);
        sequence->content_detect = Bit(seq, 4);
        sequence->detect_complexity = Bit(seq, 5);
        sequence->scroll_detect = Bit(seq, 6);
        sequence->spatial_denoise = Bit(seq, 8);
    }
    // The blocks passed in must cover this many entries; a count outside 0 to 5 is clamped so that
    // the per-layer arrays here are not overrun.
    const int32_t count = layer_count < 0 ? 0 : layer_count > kLayers ? kLayers : layer_count;
    for (int32_t i = 0; i < count; ++i) {
        rvcEncLayerTools& t = layers[i];
        // Without the sequence word's enable bit these still become 0.
        downsampler_[static_cast<size_t>(i)] = seq_on ? Bit(seq, 10) : 0;
        t.downsample_allowed = downsampler_[static_cast<size_t>(i)];
        t.sharpen = seq_on ? Bit(seq, 12) : 0;
        // Bit 15 arms the analysis word of this layer. For example 0x8240 has the two-bit fields 1
        // at bits 6 and 7 and 2 at bits 8 and 9, so detect_complexity becomes 1, aq becomes 2 and
        // the single-bit tools become 0.
        const auto a = static_cast<uint32_t>(overrides_[0][static_cast<size_t>(i)]);
        if (a & 0x8000u) {
            t.scene_change_detect = Bit(a, 0);
            t.bgd = Bit(a, 2);
            t.bgd_large = Bit(a, 3);
            t.wp = t.wp_active = Bit(a, 4);
            // This field belongs to the sequence, not to the layer: it replaces what bit 5 of the
            // sequence word gave, and with several armed layers the highest one decides.
            sequence->detect_complexity = static_cast<int32_t>((a >> 6) & 3u);
            t.aq = static_cast<int32_t>((a >> 8) & 3u);
        }
        // The encoding word is armed by bit 31, since its tool bits reach up to bit 18. For
        // example 0x80000583 sets md to 3 from bits 0 to 2, me to 3 from bits 7 to 9 and trans to
        // 2 from bit 10, and clears the other tools listed here.
        const auto e = static_cast<uint32_t>(overrides_[1][static_cast<size_t>(i)]);
        if (e & 0x80000000u) {
            t.md = static_cast<int32_t>(e & 7u);
            t.md_adaptive = Bit(e, 3);
            t.md_quality_enhance = Bit(e, 4);
            t.md_non_standard = Bit(e, 6);
            t.me = static_cast<int32_t>((e >> 7) & 7u);
            t.trans = Bit(e, 10) ? 2 : 0;
            t.q_matrix = Bit(e, 12);
            t.nz = Bit(e, 13);
            t.deblock = Bit(e, 14);
            t.idr_reencoding = Bit(e, 16);
            t.thread_mode = Bit(e, 18);
        }
    }
}

// Reads the same count of entries from layers and info as there are spatial layers, at most five,
// so both arrays must be that long. A settings record without a layer array still gets the
// sequence part printed.
void rvcCEncTestControl::DumpSettings(const ns_util::rvcEncSettings& s, int32_t source_width, int32_t source_height,
                                      const rvcEncSequenceTools& q, const rvcEncLayerTools* layers,
                                      const rvcEncLayerDumpInfo* info) const {
    if (!enabled() || layers == nullptr || info == nullptr) return;
    std::FILE* out = sink_ != nullptr ? sink_ : stdout;
    std::fprintf(out, "\nSrc %dx%d, %.1fHz, Source level = %d, Preproc level = %u", source_width, source_height,
                 double(s.frame_rate), static_cast<int32_t>(s.source_level), static_cast<uint32_t>(s.preproc_level));
    std::fprintf(out, "\nPreproc Override Bitfield 0x%x", static_cast<uint32_t>(stored_));
    std::fprintf(out,
                 "\nSequence Preprocessing Tools: \n\tColorConvert = %u, ColorRange = %d, ColorAdapt = %u, "
                 "ColorRange =%d, \n\tContentDetect = %u, DetectComplx = %d, ScrollDetect = %u, \n\tSpatialDenoise = %u",
                 static_cast<uint32_t>(q.color_convert), q.color_range, static_cast<uint32_t>(q.color_adapt),
                 q.color_range2, static_cast<uint32_t>(q.content_detect), q.detect_complexity,
                 static_cast<uint32_t>(q.scroll_detect), static_cast<uint32_t>(q.spatial_denoise));
    const int32_t count = s.spatial_layer_num < 0 ? 0 : s.spatial_layer_num > kLayers ? kLayers : s.spatial_layer_num;
    std::fprintf(out, "\n\nNumber of Spatial Layers = %d", count);
    for (int32_t i = 0; i < count && s.layers != nullptr; ++i) {
        const ns_util::rvcEncLayerSettings& l = s.layers[i];
        const rvcEncLayerTools& t = layers[i];
        const rvcEncLayerDumpInfo& d = info[i];
        std::fprintf(out,
                     "\n\nS%d %dx%d, %.1fHz, CodecType = %u, CodecMode = %u, ProfileIdx = %u, LevelIdx = %d, "
                     "TempLayerNum = %d, QoS level = %u, Complx level = %u, RA Period = %d, LTR = %d, slice_bytes = %d",
                     i, d.width, d.height, double(d.frame_rate), static_cast<uint32_t>(d.codec_type),
                     static_cast<uint32_t>(l.codec_mode), static_cast<uint32_t>(l.profile_idx),
                     static_cast<int32_t>(l.level_idx), static_cast<int32_t>(l.temporal_layer_num),
                     static_cast<uint32_t>(l.qos_level), static_cast<uint32_t>(l.complexity_level), l.ra_period,
                     l.long_term_ref_enabled, l.slice_bytes);
        std::fprintf(out, "\nPicture Preprocessing Tools: \n\tGvDownsample allowed = %d, Sharpen = %u",
                     downsampler_[static_cast<size_t>(i)], static_cast<uint32_t>(t.sharpen));
        std::fprintf(out, "\nAnalyze Override Bitfield 0x%04x", static_cast<uint32_t>(overrides_[0][static_cast<size_t>(i)]));
        std::fprintf(out,
                     "\nAnalysis Tools: \n\tScene Change Detect = %u, BGD = %u, BGD_L = %d, WP = %d, \n\tText Detect = %d, "
                     "\n\tAQ = %u",
                     static_cast<uint32_t>(t.scene_change_detect), static_cast<uint32_t>(t.bgd), t.bgd_large, t.wp,
                     q.detect_complexity, static_cast<uint32_t>(t.aq));
        // The width of four is a minimum, so an armed encoding word, which has bit 31 set, prints
        // with all eight digits.
        std::fprintf(out, "\nEncode Override Bitfield 0x%04x", static_cast<uint32_t>(overrides_[1][static_cast<size_t>(i)]));
        std::fprintf(out,
                     "\nEncoding Tools: \n\tMD = %u, MD_adaptive = %d, MD_quality_enhance = %d, MD_non_standard = %d, "
                     "ME = %u, \n\tTrans = %u, Q-Matrix = %d, NZ = %d, \n\tCABAC = %u, \n\tDeblock = %u, "
                     "\n\tIDR_reencoding = %d, \n\tThread mode = %d\n\n",
                     static_cast<uint32_t>(t.md), t.md_adaptive, t.md_quality_enhance, t.md_non_standard,
                     static_cast<uint32_t>(t.me), static_cast<uint32_t>(t.trans), t.q_matrix, t.nz,
                     static_cast<uint32_t>(1 - t.entropy), static_cast<uint32_t>(t.deblock), t.idr_reencoding,
                     t.thread_mode);
    }
    // Flushed at once so that the text is in the sink even if the process ends during the picture
    // that follows.
    std::fflush(out);
}

// Gives an empty string when no folder is known, and callers must treat that as "no file" instead
// of opening a bare name.
std::string rvcCEncTestControl::DebugFile(const char* name) const {
    std::string folder = debug_folder_.empty() ? compat::runtime_folder() : debug_folder_;
    if (folder.empty()) return {};
    return folder + "/" + name;
}

bool rvcCEncTestControl::CheckEnhancedAsFile(ns_util::rvcEncSettings* settings) {
    // A call refused here leaves the time stamp alone, so it does not use up the five-second
    // interval. The mode is masked because the upper bits of connect_mode carry variants.
    if (settings == nullptr || (profile_ != 4 && profile_ != 5) || (settings->connect_mode & 0xFF) < 2) return false;
    const int64_t now = static_cast<int64_t>(compat::monotonic_ms()) * 1000;
    // The flag lets the first check through whatever the clock says. The times are in
    // microseconds, and a call exactly 5000000 after the last check is still refused.
    if (enhanced_checked_ && now - last_enhanced_check_us_ <= 5000000) return false;
    enhanced_checked_ = 1;
    enhanced_marker_ = 0;
    // Stamped before the file is looked for, so a missing file costs the interval too and the file
    // system is touched at most once per interval.
    last_enhanced_check_us_ = now;
    const std::string path = DebugFile("rvcEnhancedAs.cfg");
    // The content is never read; the presence of the file is the whole signal.
    struct stat st {};
    // Only a regular file of ours, never a link someone else may have planted.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    for (int32_t i = 0; i < settings->spatial_layer_num && i < kLayers && settings->layers != nullptr; ++i)
        settings->layers[i].tools_control_flag = 4;
    return true;
}

void rvcCEncTestControl::ReadVsmFile(int32_t* switch_word) const {
    // The value 2 is final: once the word holds it, the file is no longer consulted.
    if (switch_word == nullptr || *switch_word == 2) return;
    const std::string path = DebugFile("vsm.cfg");
    if (path.empty()) return;
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging when
    // the name belongs to a FIFO with no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // Checked on the open descriptor, not on the path, so the file examined is the same one that
    // is read below even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    // Zero-filled and read one byte short, so the text is terminated for sscanf whatever the
    // length of the file.
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return;
    int value = 0;
    // Leading blanks and trailing text are accepted, so "12 on" gives 12. Text with no leading
    // number leaves the caller's word as it was.
    if (std::sscanf(text, "%d", &value) == 1) *switch_word = value;
}

}  // namespace ns_codec
