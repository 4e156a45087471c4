/*
 * Writes debugging dumps of an encoder session: parameter records as text, input pictures and
 * layer bitstreams. DumpConfig and DumpPicture read the configuration file anew on each call, so
 * dumping can be switched on or off while the encoder runs. DumpInput and DumpBitstream test no
 * switches and create no folder; DumpPicture does both before calling them. Each file is opened
 * for appending, written and closed again within one call, and bs_files_ remembers between calls
 * which bitstream file a layer continues.
 */
#include "codec/avc/enc_wrapper/enc_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/util/cfg_parser.h"
#include "codec/util/codec_io.h"
#include "codec/util/codec_paths.h"

namespace ns_codec {

namespace {

struct LocalTime {
    std::tm tm{};
    int ms = 0;
};

// Calendar fields and milliseconds come from one clock reading, so they belong to the same
// instant.
LocalTime Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    LocalTime l;
    localtime_r(&t, &l.tm);
    l.ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return l;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens for appending: created 0600, never through a link.
File OpenAppend(const std::string& path) {
    // The mode applies only when the file is created; an existing file keeps its own. O_APPEND
    // puts each write at the end, so reopening a file for every entry extends it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // On success the stream owns the descriptor and fclose closes both. On failure the descriptor
    // is still ours and would leak without the close below.
    std::FILE* f = ::fdopen(fd, "ab");
    if (f == nullptr) ::close(fd);
    return File(f);
}

bool RegularFile(const std::string& path) {
    // lstat describes a link itself rather than its target, so a link to a regular file is
    // refused.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The folder name is fixed here, so a session that runs past midnight keeps its folder. Month and
// day are written without leading zeros.
rvcCEncAssit::rvcCEncAssit(int32_t profile, std::string base) : profile_(profile), base_(std::move(base)) {
    const LocalTime t = Now();
    folder_ = "dump" + std::to_string(t.tm.tm_year + 1900) + "-" + std::to_string(t.tm.tm_mon + 1) + "-" +
              std::to_string(t.tm.tm_mday) + "_pro" + std::to_string(profile);
    config_path_ = base_ + "/rvccodec.cfg";
}

int32_t rvcCEncAssit::ReadConfig() {
    loaded_ = 0;
    // Without the file everything goes back to 0, so removing it stops the dumps at the next call.
    if (!RegularFile(config_path_)) {
        profile_filter_ = enable_dump_cfg_ = enable_dump_source_ = enable_dump_bs_ = 0;
        return 0;
    }
    ns_util::rvcCCfgParserBasic parser(config_path_.c_str());
    // The -1 passed here is the value FilterPasses accepts for every profile, while the three
    // switches are passed 0.
    profile_filter_ = parser.GetInt("section_common:profile_filter", -1);
    enable_dump_cfg_ = parser.GetInt("section_encode:enable_dump_cfg", 0);
    enable_dump_source_ = parser.GetInt("section_encode:enable_dump_source", 0);
    enable_dump_bs_ = parser.GetInt("section_encode:enable_dump_bs", 0);
    loaded_ = 1;
    return 1;
}

// The type decides how the record is read, so the caller must pass the structure that belongs to
// it. A null record or an unlisted type still leaves the banner entry.
void rvcCEncAssit::DumpConfig(int32_t type, const void* record) {
    if (ReadConfig() == 0 || !FilterPasses() || enable_dump_cfg_ == 0) return;
    ns_util::rvcMakeDirs((base_ + "/" + folder_).c_str());
    const LocalTime t = Now();
    // The name goes down to the second, so calls within the same second share a file; the banner's
    // milliseconds help tell their entries apart.
    File f = OpenAppend(Path(std::to_string(t.tm.tm_hour) + "-" + std::to_string(t.tm.tm_min) + "-" +
                             std::to_string(t.tm.tm_sec) + ".ucfg"));
    if (!f) return;
    std::FILE* out = f.get();
    const char* banner = "# ========================================== #";
    std::fprintf(out, "\n%s\n[input] config num: %d, frame num: %d\ntime: %d-%d-%d %d:%d:%d:%d\ntype: %d\n%s\n", banner,
                 config_num_, frame_num_, t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour,
                 t.tm.tm_min, t.tm.tm_sec, t.ms, type, banner);
    if (record == nullptr) return;
    // Writes the text out at once, which lets the cases below reuse one buffer for block after
    // block.
    auto block = [&](const std::string& text) { std::fprintf(out, "\n%s\n", text.c_str()); };
    const auto* words = static_cast<const int32_t*>(record);
    switch (type) {
        case 1: {
            const auto& s = *static_cast<const ns_util::rvcEncSettings*>(record);
            char buf[512];
            // Variadic arguments are not converted to the format's types, hence the explicit
            // casts; a 64-bit level, for one, need not be an unsigned long long on every platform.
            std::snprintf(buf, sizeof buf,
                          "\n nInputFrameRate:%f\n nActualFrameRate:%f nConnectMode:%u\n nSourceLevel:%llu\n "
                          "nPreprocLevel:%u\n nSpatialLayerNum:%d",
                          double(s.frame_rate), double(s.min_frame_rate), unsigned(s.connect_mode),
                          static_cast<unsigned long long>(s.source_level), unsigned(s.preproc_level),
                          s.spatial_layer_num);
            block(buf);
            // A null array or a count outside 1 to 5 gives no layers at all rather than a
            // shortened list: a count of 6 is printed above, but no layer is read.
            const int32_t layers =
                s.layers != nullptr && s.spatial_layer_num > 0 && s.spatial_layer_num <= 5 ? s.spatial_layer_num : 0;
            for (int32_t i = 0; i < layers; ++i) {
                const auto& l = s.layers[i];
                std::snprintf(buf, sizeof buf,
                              "-[spatial %d]:\n stSize:%d x %d\n nFrameRate:%f\n nCodecMode:%u\n nProfileIdx:%c\n "
                              "nLevelIdx:%c\n nToolsControlFlag:%u\n nTemporalLayerNum:%d",
                              i, l.target_width, l.target_height, double(l.frame_rate), unsigned(l.codec_mode),
                              char(l.profile_idx), char(l.level_idx), unsigned(l.tools_control_flag),
                              int(l.temporal_layer_num));
                block(buf);
                // Same rule as for the spatial layers: a null array or a count outside 1 to 5
                // prints no temporal rates.
                const int32_t t_layers = l.temporal_values != nullptr && l.temporal_layer_num > 0 &&
                                                 l.temporal_layer_num <= 5
                                             ? l.temporal_layer_num
                                             : 0;
                for (int32_t j = 0; j < t_layers; ++j) {
                    std::snprintf(buf, sizeof buf, "--[temporal %d]\n nTemporalFrameRate:%f", j,
                                  double(l.temporal_values[j]));
                    block(buf);
                }
                std::snprintf(buf, sizeof buf, " nBitrate:%d\n nFixQp:%d", l.bitrate, l.fixqp);
                block(buf);
                std::snprintf(buf, sizeof buf, " nLayerQosLevel:%u\n nLayerComplexityLevel:%u\n nEntropyCodingMode:%u",
                              unsigned(l.qos_level), unsigned(l.complexity_level), unsigned(l.entropy_coding_mode));
                block(buf);
                std::snprintf(buf, sizeof buf,
                              " stRandomAccessCtrl:%d/%c/%d\n stReferenceFrameCtrl:%c/%d/%d\n "
                              "stSliceThreadInfoCtrl:%d/%d/%d",
                              l.ra_period, char(l.ra_type), l.ra_fixqp, char(l.ref_frame_num), l.single_ref_used,
                              l.long_term_ref_enabled, l.slice_bytes, l.slice_num, l.thread_num);
                block(buf);
            }
            break;
        }
        case 2: {
            uint16_t id = 0;
            // The picture id is a 16-bit value at byte offset 8, after two 32-bit words. Copying
            // just two bytes keeps whatever follows it out of the number.
            std::memcpy(&id, words + 2, sizeof id);
            block(" nDependencyId:" + std::to_string(words[0]) + "\n nTemporalId:" + std::to_string(words[1]) +
                  "\n nLastReceivedPicId:" + std::to_string(id));
            break;
        }
        case 3: {
            uint16_t id = 0;
            // Here the 16-bit id follows a single word, at byte offset 4.
            std::memcpy(&id, words + 1, sizeof id);
            block(" nDependencyId:" + std::to_string(words[0]) + "\n nUsedIPicId:" + std::to_string(id));
            break;
        }
        case 4:
            block(" nDependencyId:" + std::to_string(words[0]) + "\n nRequestNumber:" + std::to_string(words[1]));
            break;
        case 5:
        case 20:
            block(" nDependencyId:" + std::to_string(words[0]));
            break;
        case 6: {
            char buf[64];
            std::snprintf(buf, sizeof buf, " FrameRate:%f", double(*static_cast<const float*>(record)));
            block(buf);
            break;
        }
        default:
            break;
    }
}

int32_t rvcCEncAssit::DumpPicture(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcEncodeOutput& output,
                                  const rvcCEncodeConfig& config) {
    if (ReadConfig() == 0) return 0;
    // Created as soon as the configuration file is found, even if the filter or the switches then
    // allow no dump.
    ns_util::rvcMakeDirs((base_ + "/" + folder_).c_str());
    // The bitstream goes first, and a 0 from it skips the source picture too. When dumping is
    // switched on in mid-stream, no input is saved until each layer written has had an SPS, if
    // both switches are on.
    if (FilterPasses() && enable_dump_bs_ != 0 && DumpBitstream(output, config) == 0) return 0;
    if (FilterPasses() && enable_dump_source_ != 0) return DumpInput(picture);
    // Reached when the source dump is off or the profile does not pass, so the result can be -1
    // without any error.
    return profile_filter_;
}

int32_t rvcCEncAssit::DumpInput(const ns_util::rvcVppPicDesc& picture) {
    // Any bit of 0xF00 in the format selects the .yuv ending. Size and format make up the name, so
    // pictures alike in both collect in one file: 640x480 with format 0x100 goes to
    // src640x480_f256.yuv.
    const bool yuv = (picture.format & 0xF00) != 0;
    File f = OpenAppend(Path("src" + std::to_string(picture.width) + "x" + std::to_string(picture.height) + "_f" +
                             std::to_string(picture.format) + (yuv ? ".yuv" : ".rgb")));
    if (!f) return 0;
    // Declared after the file, so it is destroyed first, while the stream is still open.
    ns_util::rvcCIO io(f.get());
    io.WriteFrame(picture);
    return 1;
}

int32_t rvcCEncAssit::DumpBitstream(const ns_util::rvcEncodeOutput& output, const rvcCEncodeConfig& config) {
    // Having no units counts as success, so DumpPicture still goes on to the source picture.
    if (output.units == nullptr) return 1;
    // The index also selects the layer state, so it is held below kMaxLayers whatever count the
    // output reports.
    for (int32_t i = 0; i < output.count && i < rvcCEncodeConfig::kMaxLayers; ++i) {
        const ns_util::rvcEncAccessUnit& u = output.units[i];
        const rvcEncLayerState& layer = config.layer_state(i);
        const int32_t key = layer.width + layer.height;
        // Byte 4 is the NAL header after a four-byte start code. 0x67 & 0x1F is 7, the H.264 type
        // of a sequence parameter set, which a decoder needs first, so each new file begins with
        // one. The size test ensures that byte exists before it is read.
        if (u.data != nullptr && u.filled > 5 && u.data[4] == 0x67) {
            const LocalTime t = Now();
            bs_files_[key] =
                Path("bs" + std::to_string(i) + "_" + std::to_string(layer.width) + "x" + std::to_string(layer.height) +
                     "_h" + std::to_string(t.tm.tm_hour) + "-m" + std::to_string(t.tm.tm_min) + "-s" +
                     std::to_string(t.tm.tm_sec) + "-ms" + std::to_string(t.ms) + ".264");
        }
        // A layer that has not yet shown an SPS has no file. The loop ends here, so later layers
        // are skipped as well, while records already written stay.
        const auto it = bs_files_.find(key);
        if (it == bs_files_.end()) return 0;
        File f = OpenAppend(it->second);
        if (!f) return 0;
        ns_util::rvcCIO io(f.get());
        // A record without data leaves its file unchanged and does not stop the loop.
        if (u.data != nullptr && u.filled > 0 && io.IsOpen()) io.Write(u.data, u.filled);
    }
    return 1;
}

}  // namespace ns_codec
