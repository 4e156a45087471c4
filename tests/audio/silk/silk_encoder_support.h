// Shared pieces of the encoder tests: a synthetic speech-like signal, an
// encoder and decoder pair over the codec interface, and the round trip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/silk/silk_codec.h"

namespace silk_test {

// A voiced vowel (glottal pulse train through formant resonators) with a
// gliding pitch, amplitude envelope and short unvoiced (noise) segments;
// deterministic for a seed.
std::vector<int16_t> SyntheticSpeech(int rate, int milliseconds, uint32_t seed = 1);

struct Encoder {
    std::unique_ptr<SilkEncoderState> state = std::make_unique<SilkEncoderState>();
    SilkEncoderControl control{};
    Encoder(int api, int maxRate, int packetMs, int bitrate, int complexity = 2);
    // Encodes one call's input; the packet (empty while one is gathered).
    int32_t Encode(const int16_t* pcm, int count, std::vector<uint8_t>* packet, int budget = 1250);
};

struct Decoder {
    std::unique_ptr<SilkDecoderState> state = std::make_unique<SilkDecoderState>();
    SilkDecoderControl control{};
    explicit Decoder(int api);
    // Decodes every frame of a packet (or conceals one frame when `packet` is
    // empty); appends the samples.
    int32_t DecodePacket(const std::vector<uint8_t>& packet, std::vector<int16_t>* out);
};

// Quality of a decoded signal against its input, measured by a Python model
// (standard library only): the decoded signal's delay (searched up to
// maxDelay samples by cross-correlation), the SNR and the segmental SNR over
// 20 ms segments (each clipped to -10..35 dB; segments with an input level
// below -50 dBFS are skipped), both in dB.
struct Quality {
    int delay = -1;
    double snr = 0;
    double segmentalSnr = 0;
};
Quality MeasureQuality(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int rate, int maxDelay);

}  // namespace silk_test
