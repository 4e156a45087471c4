// Decodes an Annex-B stream with ffmpeg (a black-box peer) into 4:2:0 planes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avc_test {

// A decoded (or expected) 4:2:0 picture; -1 marks a sample not decoded.
struct Planes {
    int w = 0, h = 0;
    std::vector<int> y, cb, cr;
    Planes(int wMbs, int hMbs) : w(16 * wMbs), h(16 * hMbs), y(size_t(w * h), -1), cb(size_t(w * h / 4), -1), cr(size_t(w * h / 4), -1) {}
};

// The first picture of the stream; extraArgs go before "-i" (e.g.
// "-skip_loop_filter", "all"). *err is empty on success.
Planes DecodeWithFfmpeg(const std::vector<uint8_t>& stream, int wMbs, int hMbs, std::string* err,
                        const std::vector<std::string>& extraArgs = {});

// Every picture of the stream (each picture's planes in turn); empty with
// *err set when ffmpeg fails or gives another number of pictures.
std::vector<Planes> DecodeFramesWithFfmpeg(const std::vector<uint8_t>& stream, int wMbs, int hMbs, size_t frames,
                                           std::string* err, const std::vector<std::string>& extraArgs = {});

}  // namespace avc_test
