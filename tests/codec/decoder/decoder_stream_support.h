// Test helpers for the decoder core: x264 streams made from ffmpeg's lavfi
// sources, ffmpeg's per-frame MD5 of a stream (the oracle), and the core run
// over a stream access unit by access unit.
#pragma once

#include "codec/avc/decoder/decoder_core.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dec_test {

// Whether x264 and ffmpeg can be run.
bool ToolsPresent();

// Encodes `frames` frames of the lavfi source (for example
// "testsrc2=size=176x144:rate=25") with x264 and the given options (after
// "--bframes 0 --threads 1 --quiet"); empty with *err set on failure.
std::vector<uint8_t> MakeStream(const std::string& lavfi, int frames, const std::vector<std::string>& x264Args,
                                std::string* err);

// ffmpeg's "-f framemd5 -pix_fmt yuv420p" digests of every decoded frame.
std::vector<std::string> FfmpegFrameMd5(const std::vector<uint8_t>& stream, std::string* err);

// The MD5 of a picture's cropped planes as ffmpeg's rawvideo writes them.
std::string PictureMd5(const ns_util::rvcVppPicDesc& picture);

struct CoreRun {
    std::vector<std::string> md5;         // one per output picture
    std::vector<ns_util::rvcResult> codes;  // one per Decode call
    std::vector<int32_t> outputAt;        // index of the call that output each picture
};

// Feeds every access unit (or, with sliceInput, every NAL unit on its own) to
// a core with these settings. units: the stream's units as rvcSplitAnnexB gives them.
CoreRun RunCore(ns_avc::rvcIDecoderCore* core, const std::vector<std::vector<uint8_t>>& units,
                ns_avc::rvcDecoderCoreSettings settings);
// The core made with the given CPU word (0: the plain kernels).
CoreRun RunCore(const std::vector<uint8_t>& stream, ns_avc::rvcDecoderCoreSettings settings, uint32_t cpuFlags = 0);

}  // namespace dec_test
