// Streams made at test time by ffmpeg and x264, and ffmpeg's own decode of
// them (framemd5) as the oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace liveplay_test {

bool have_ffmpeg();

// A fresh folder, removed by the object.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs ffmpeg with these arguments (after "-v error -y"); true on success.
bool ffmpeg(const std::vector<std::string>& args);

// An x264 stream of `frames` test pictures as Annex-B, with SPS/PPS in front.
bool make_h264(const std::string& file, int width, int height, const std::string& profile, int slices, int frames);

std::vector<uint8_t> read_file(const std::string& file);

// The access units of an Annex-B stream; SPS and PPS go in front of the first.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& annexb);

// ffmpeg's decode of `file` in `pix_fmt`: one MD5 (hex) per picture.
std::vector<std::string> framemd5(const std::string& file, const std::string& pix_fmt);

// MD5 (hex) of a 4:2:0 picture's valid rectangle as ffmpeg lays it out:
// Y rows of w bytes, then U and V rows of ceil(w/2) bytes, ceil(h/2) rows each.
std::string i420_md5(const uint8_t* const planes[3], const int strides[3], int width, int height);

// PCM (interleaved 16-bit) through FFmpeg's ALAC encoder: the 11 fmtp
// values from its cookie and the frames; `frame_size` samples per frame
// (0: the encoder's own length).
struct encoded_stream {
    int32_t fmtp[11] = {};
    std::vector<std::vector<uint8_t>> frames;
    int channels = 2;
};
encoded_stream alac_encode(const std::vector<int16_t>& pcm, int channels, int frame_size);

}  // namespace liveplay_test
