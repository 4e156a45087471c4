// Test aids of the encoder's front door: settings records built in one call,
// ffmpeg as the picture source (testsrc2) and the outside decoder, the
// encoder driven picture by picture with every layer's stream and
// reconstruction collected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/enc_wrapper/enc_params.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"

namespace enc_front_test {

// One camera layer: CAVLC, constant QP 28, one reference, single reference
// list, one temporal layer, random access off.
void SetLayer(ns_util::rvcEncLayerSettings* l, int32_t w, int32_t h, float rate);
// Point-to-point settings (connect mode 2) of one layer.
void PointToPoint(ns_codec::rvcEncSettingsStore* s, int32_t w, int32_t h, float rate = 30.0f);
// The same for a screen profile's layer: one temporal layer at 30 pictures a
// second, long-term references on, three reference pictures.
void ScreenPointToPoint(ns_codec::rvcEncSettingsStore* s, int32_t w, int32_t h);

// Raw frames of ffmpeg's testsrc2 in the given pixel format (yuv420p, bgra).
std::vector<uint8_t> TestFrames(int32_t w, int32_t h, int32_t frames, const std::string& pix_fmt);

// A raw frame converted by ffmpeg (libswscale, accurate rounding) from one pixel format into another.
std::vector<uint8_t> ConvertRaw(const std::vector<uint8_t>& raw, int32_t w, int32_t h, const std::string& from,
                                const std::string& to);

// ffmpeg -err_detect explode -xerror decoding into raw yuv420p; *err holds
// ffmpeg's messages (empty when it decoded silently).
std::vector<uint8_t> DecodeStrict(const std::vector<uint8_t>& stream, std::string* err);
// The same without -err_detect explode: for streams with the codec's tagged
// SEI records shorter than the 16 bytes a user-data SEI's identifier takes,
// which a strict decoder refuses.
std::vector<uint8_t> DecodeLenient(const std::vector<uint8_t>& stream, std::string* err);
// ffmpeg's testsrc2 coded by libx264 (preset ultrafast) with the given
// x264 parameters, as an Annex-B stream.
std::vector<uint8_t> X264Stream(int32_t w, int32_t h, int32_t frames, const std::string& x264_params);
// The lines of ffmpeg's trace_headers filter.
std::string TraceHeaders(const std::vector<uint8_t>& stream);
// The nal_unit_type values trace_headers reports, in stream order.
std::vector<int> NalTypesOf(const std::string& trace);
// Every value trace_headers reports for a field of that exact name, in stream order.
std::vector<int> FieldValuesOf(const std::string& trace, const std::string& field);
// Per-frame MD5s (framemd5) of a raw yuv420p file's frames or of a stream.
std::vector<std::string> FrameMd5OfRaw(const std::vector<uint8_t>& raw, int32_t w, int32_t h);
std::vector<std::string> FrameMd5OfStream(const std::vector<uint8_t>& stream);

// An input descriptor over a packed frame (I420 or BGRA) with its side record.
struct Input {
    ns_util::rvcVppPicDesc desc;
    ns_util::rvcEncFrameSide side;
    ns_util::rvcEncRect whole;  // the changed rectangle EncodeFrames reports for screen profiles
};
void MakeInput(Input* in, uint8_t* frame, int32_t w, int32_t h, int32_t format);

struct LayerRun {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> recon;  // packed I420 at the layer's visible size
    int32_t pictures = 0;
    std::vector<int32_t> idr;  // per coded picture: 1 IDR
    std::vector<int32_t> temporal_ids;
};

// Encodes every frame through the encoder; `layers` runs are filled (index =
// layer). Screen profiles report the whole picture as changed. Reconstructions are asked of each layer's core before each picture.
// Returns the first failing Encode's code, else 0.
ns_util::rvcResult EncodeFrames(ns_codec::rvcCEncoderWrapper* enc, const std::vector<uint8_t>& frames, int32_t w,
                                int32_t h, int32_t format, int32_t count, std::vector<LayerRun>* layers);

// Control 0x70000010: the unit becomes layer `slot`'s input of the next Encode.
ns_util::rvcResult AttachDirectUnit(ns_codec::rvcCEncoderWrapper* enc, int32_t slot,
                                    const ns_util::rvcAccessUnit* unit);

// What a test configuration is made with besides its settings: the machine
// (8 cores by default), the fixed-timing switch and one ROI QP entry
// (Control 0x70000016), both given before the settings.
struct ConfigSetup {
    ns_codec::rvcEncPlatform platform{8, "", 0};
    int32_t fixed_timing = 0;
    const ns_codec::rvcCEncodeConfig::RoiQp* roi = nullptr;
};

// A configuration of `profile` made as `setup` says, with the settings set,
// a 64x64 I420 frame prepared and the settings applied; the first failing
// step's code in *failure (0 when every step succeeded).
std::unique_ptr<ns_codec::rvcCEncodeConfig> AppliedConfig(ns_codec::rvcEncSettingsStore* s, int32_t profile,
                                                          ns_util::rvcResult* failure,
                                                          const ConfigSetup& setup = ConfigSetup{});
// The same for tests that expect every step to succeed: a failing step fails
// the running test (with its code) and the configuration is still returned.
std::unique_ptr<ns_codec::rvcCEncodeConfig> CheckedAppliedConfig(ns_codec::rvcEncSettingsStore* s, int32_t profile = 0,
                                                                 const ConfigSetup& setup = ConfigSetup{});

}  // namespace enc_front_test
