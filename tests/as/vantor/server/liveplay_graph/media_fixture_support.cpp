/*
 * Makes the media the decoder tests feed in and the reference digests they compare with. For
 * video, the ffmpeg program writes a file, read_file and access_units turn it into packets, and
 * framemd5 has ffmpeg decode the same file. i420_md5 hashes a decoder's planes in the order
 * framemd5 hashes a 4:2:0 picture, so the two strings can be compared directly. ALAC fixtures are
 * encoded in memory through libavcodec instead, without the program.
 */
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "tests/support/child_process.h"
#include "tests/support/framemd5.h"

namespace liveplay_test {

// The static is initialised once, so the program is asked only on the first call. The answer is
// false without libx264 even when ffmpeg runs, so tests that need no H.264 encoding skip as well.
bool have_ffmpeg() {
    static const bool present = [] {
        const auto r = test_support::run_program({"ffmpeg", "-v", "error", "-hide_banner", "-encoders"});
        return r.status == 0 && r.out.find("libx264") != std::string::npos;
    }();
    return present;
}

temp_folder::temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "liveplay-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string. On failure
    // path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

temp_folder::~temp_folder() {
    std::error_code ec;
    // The error_code overload reports failure through `ec`, so a file that cannot be removed does
    // not throw out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv).status == 0;
}

bool make_h264(const std::string& file, int width, int height, const std::string& profile, int slices, int frames) {
    // With keyint=12, a stream of 20 frames holds a second key picture after the first. B pictures
    // are off, so pictures come out in the order they were coded.
    return ffmpeg({"-f", "lavfi", "-i",
                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30", "-frames:v",
                   std::to_string(frames), "-c:v", "libx264", "-profile:v", profile, "-bf", "0", "-x264-params",
                   "slices=" + std::to_string(slices) + ":keyint=12", "-pix_fmt", "yuv420p", "-f", "h264", file});
}

std::vector<uint8_t> read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& data) {
    // NAL unit spans after each 00 00 01.
    std::vector<std::pair<size_t, size_t>> units;
    size_t i = 0;
    std::vector<size_t> starts;
    while (i + 3 <= data.size()) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        // A span ends where the next start code begins, less trailing zeros, which a NAL unit
        // never ends in. In 00 00 00 01 67 AA 00 00 00 01 68 the first span starts at 4; its end
        // moves from 7 to 6, dropping the extra zero of the four-byte start code.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > starts[k] && data[end - 1] == 0) --end;
        units.emplace_back(starts[k], end);
    }
    static const uint8_t start_code[4] = {0, 0, 0, 1};
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> aus;
    std::vector<uint8_t> current;
    bool have_vcl = false;
    for (const auto& [s, e] : units) {
        if (s >= e) continue;
        const int type = data[s] & 0x1F;
        // Parameter sets from the whole stream, repeats included, are gathered here and put in
        // front of the first access unit at the end.
        if (type == 7 || type == 8) {
            config.insert(config.end(), start_code, start_code + 4);
            config.insert(config.end(), data.begin() + long(s), data.begin() + long(e));
            continue;
        }
        // The slice header opens with the number of its first macroblock, and 0 is coded as a
        // single 1 bit. A set top bit therefore marks a new picture, while further slices of the
        // same picture have it clear.
        const bool first_slice = (type == 1 || type == 5) && e - s > 1 && (data[s + 1] & 0x80);
        // Without have_vcl, an SEI or delimiter ahead of a picture's first slice would be split
        // off from that picture.
        if (have_vcl && (type == 6 || type == 9 || first_slice)) {
            aus.push_back(std::move(current));
            current.clear();
            have_vcl = false;
        }
        current.insert(current.end(), start_code, start_code + 4);
        current.insert(current.end(), data.begin() + long(s), data.begin() + long(e));
        have_vcl = have_vcl || type == 1 || type == 5;
    }
    if (!current.empty()) aus.push_back(std::move(current));
    if (!aus.empty()) aus[0].insert(aus[0].begin(), config.begin(), config.end());
    return aus;
}

std::vector<std::string> framemd5(const std::string& file, const std::string& pix_fmt) {
    const auto r = test_support::run_program(
        {"ffmpeg", "-v", "error", "-i", file, "-f", "framemd5", "-pix_fmt", pix_fmt, "-"});
    return test_support::framemd5_digests(r.out);
}

std::string i420_md5(const uint8_t* const planes[3], const int strides[3], int width, int height) {
    AVMD5* ctx = av_md5_alloc();
    av_md5_init(ctx);
    // Hashes row by row over the visible width, so stride padding does not affect the digest.
    for (int y = 0; y < height; ++y) av_md5_update(ctx, planes[0] + size_t(y) * size_t(strides[0]), size_t(width));
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < ch; ++y) av_md5_update(ctx, planes[p] + size_t(y) * size_t(strides[p]), size_t(cw));
    uint8_t digest[16];
    av_md5_final(ctx, digest);
    av_free(ctx);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

namespace {
// The cast before the shift keeps a first byte of 0x80 or more from overflowing a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

// Encodes interleaved 16-bit PCM with FFmpeg's ALAC encoder into frames of
// `frame_size` samples (0: the encoder's own).
encoded_stream alac_encode(const std::vector<int16_t>& pcm, int channels, int frame_size) {
    encoded_stream s;
    s.channels = channels;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (codec == nullptr) return s;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_fmt = AV_SAMPLE_FMT_S16P;
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, channels);
    if (avcodec_open2(c, codec, nullptr) != 0 || c->extradata_size != 36) {
        avcodec_free_context(&c);
        return s;
    }
    // The cookie's values follow 12 leading bytes. The remaining 24 are one 32-bit value, six
    // single bytes, one 16-bit value and three 32-bit values, which fill the 11 slots.
    const uint8_t* k = c->extradata + 12;
    s.fmtp[0] = int32_t(be32(k));
    for (int i = 0; i < 6; ++i) s.fmtp[1 + i] = k[4 + i];
    s.fmtp[7] = k[10] << 8 | k[11];
    s.fmtp[8] = int32_t(be32(k + 12));
    s.fmtp[9] = int32_t(be32(k + 16));
    s.fmtp[10] = int32_t(be32(k + 20));
    // The encoder announces its own frame length; the frames it is given may be shorter.
    if (frame_size > 0) c->frame_size = frame_size;
    const int step = c->frame_size;
    const size_t total = pcm.size() / size_t(channels);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            s.frames.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    };
    for (size_t at = 0; at < total; at += size_t(step)) {
        const int n = int(std::min<size_t>(size_t(step), total - at));
        // Unref drops the last buffer and clears the fields, so format, sample count and layout
        // must be set again before a buffer is requested.
        av_frame_unref(f);
        f->format = c->sample_fmt;
        f->nb_samples = n;
        av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
        if (av_frame_get_buffer(f, 0) != 0) break;
        for (int ch = 0; ch < channels; ++ch) {
            auto* plane = reinterpret_cast<int16_t*>(f->data[ch]);
            // Splits interleaved samples into planes: with two channels, at = 352, i = 1 and ch =
            // 1 read pcm[707].
            for (int i = 0; i < n; ++i) plane[i] = pcm[(at + size_t(i)) * size_t(channels) + size_t(ch)];
        }
        if (avcodec_send_frame(c, f) != 0) break;
        drain();
    }
    // A null frame tells the encoder that the input has ended, and the last drain collects what it
    // still held.
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return s;
}

}  // namespace liveplay_test
