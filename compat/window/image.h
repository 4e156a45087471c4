// Images: PNG (libpng) and JPEG (libjpeg-turbo) decoding into 32-bit BGRA
// surfaces, and PNG encoding. Input is checked before use; a bad or oversized
// image is refused, never partly decoded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "compat/window/surface.h"

namespace compat::win {

// Largest image accepted: sides up to surface::max_side and at most this many pixels.
inline constexpr uint64_t max_image_pixels = 64ull * 1024 * 1024;

// `premultiplied`: colour multiplied by alpha (what layered windows and
// alpha blending read); otherwise straight alpha.
bool decode_png(std::span<const uint8_t> data, surface& out, bool premultiplied = false);
// JPEG images are opaque (alpha 255).
bool decode_jpeg(std::span<const uint8_t> data, surface& out);
// Chooses the decoder by the data's signature.
bool decode_image(std::span<const uint8_t> data, surface& out, bool premultiplied = false);

// Straight-alpha BGRA surface to PNG (RGBA, 8 bits a channel).
bool encode_png(const surface& image, std::vector<uint8_t>& out);
bool write_png_file(const surface& image, const std::string& path);
// Reads a whole file (at most 256 MiB).
bool read_file(const std::string& path, std::vector<uint8_t>& out);

}  // namespace compat::win
