// Test aids of the encoder core: synthetic source pictures, encoding a
// sequence of scripted pictures into one Annex-B stream with the
// reconstructions beside it, and ffmpeg as the outside decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"

namespace enc_test {

// A packed I420 frame: gradients, a box that moves with t and seeded noise.
std::vector<uint8_t> MakeFrame(int width, int height, int t, uint32_t seed);

struct Coded {
    std::vector<uint8_t> stream;  // Annex B
    std::vector<uint8_t> recon;   // the reconstructions, packed I420, cropped
    std::vector<ns_avc::rvcEncPictureResult> results;
};

struct PictureScript {
    ns_avc::rvcEncPictureType type = ns_avc::rvcEncPictureType::Idr;
    std::vector<ns_avc::rvcMbDecisionRecord> decisions;
    std::vector<uint8_t> frame;
};

// Encodes the pictures in order; the first failing call's code, else 0.
ns_util::rvcResult EncodeSequence(ns_avc::rvcCEncoderCore* core, const std::vector<PictureScript>& pictures,
                                  int displayWidth, int displayHeight, Coded* out, uint32_t capacity = 0);

// ffmpeg's decoded pictures of the stream in the decoder's own 4:2:0 format
// (no conversion, so full-range pictures keep their samples); *err holds
// ffmpeg's messages (empty when it decoded without complaint).
std::vector<uint8_t> DecodeWithFfmpeg(const std::vector<uint8_t>& stream, std::string* err);

// The lines ffmpeg's trace_headers filter prints for the stream.
std::string TraceHeaders(const std::vector<uint8_t>& stream);

}  // namespace enc_test
