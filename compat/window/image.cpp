/*
 * Converts between encoded image bytes and 32-bit surfaces. Each decoder checks the signature,
 * reads the header, tests the dimensions and only then allocates a surface; it moves that surface
 * into the output as its last step, so a failure leaves the caller's picture unchanged. Encoding
 * goes the other way through a memory buffer, which the file writer then stores.
 */
#include "compat/window/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace compat::win {

namespace {

// Each side is tested before the product is formed. The pixel limit is inclusive: 8192 x 8192 is
// exactly 67108864 pixels.
bool size_ok(uint64_t w, uint64_t h) {
    return w > 0 && h > 0 && w <= static_cast<uint64_t>(surface::max_side) &&
           h <= static_cast<uint64_t>(surface::max_side) && w * h <= max_image_pixels;
}

// Destroys the decompressor on each return path of decode_jpeg; copying is disabled because two
// owners would destroy it twice.
struct tj_handle {
    tjhandle h;
    explicit tj_handle(tjhandle v) : h(v) {}
    ~tj_handle() {
        if (h) tjDestroy(h);
    }
    tj_handle(const tj_handle&) = delete;
    tj_handle& operator=(const tj_handle&) = delete;
};

}  // namespace

bool decode_png(std::span<const uint8_t> data, surface& out, bool premultiplied) {
    if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return false;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return false;
    if (!size_ok(image.width, image.height)) {
        // Once the header read has succeeded, libpng holds state that must be released when the
        // read is not finished.
        png_image_free(&image);
        return false;
    }
    // BGRA in memory is a little-endian 0xAARRGGBB, straight alpha.
    image.format = PNG_FORMAT_BGRA;
    surface s(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
    if (!png_image_finish_read(&image, nullptr, s.data(), s.stride(), nullptr)) {
        png_image_free(&image);
        return false;
    }
    if (premultiplied) premultiply(s);
    out = std::move(s);
    return true;
}

bool decode_jpeg(std::span<const uint8_t> data, surface& out) {
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    tj_handle tj(tjInitDecompress());
    if (!tj.h) return false;
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto* bytes = const_cast<unsigned char*>(data.data());
    auto length = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(tj.h, bytes, length, &w, &h, &subsampling, &colorspace) != 0) return false;
    if (w <= 0 || h <= 0 || !size_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) return false;
    surface s(w, h);
    if (tjDecompress2(tj.h, bytes, length, reinterpret_cast<unsigned char*>(s.data()), w, s.stride(), h, TJPF_BGRA,
                      TJFLAG_ACCURATEDCT) != 0)
        return false;
    // Sets alpha to 255 in each pixel, which fulfils the promise that JPEG pictures are opaque.
    for (int32_t y = 0; y < s.height(); ++y)
        for (int32_t x = 0; x < s.width(); ++x) s.row(y)[x] |= 0xff000000u;
    out = std::move(s);
    return true;
}

bool decode_image(std::span<const uint8_t> data, surface& out, bool premultiplied) {
    if (data.size() >= 8 && png_sig_cmp(data.data(), 0, 8) == 0) return decode_png(data, out, premultiplied);
    // The premultiplied flag is not needed here, since multiplying by an alpha of 255 changes
    // nothing.
    return decode_jpeg(data, out);
}

bool encode_png(const surface& image, std::vector<uint8_t>& out) {
    if (image.empty()) return false;
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = static_cast<png_uint_32>(image.width());
    info.height = static_cast<png_uint_32>(image.height());
    info.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // A null buffer makes libpng report the size needed; the second call writes the data.
    if (!png_image_write_to_memory(&info, nullptr, &size, 0, image.data(), image.stride(), nullptr)) return false;
    out.resize(size);
    if (!png_image_write_to_memory(&info, out.data(), &size, 0, image.data(), image.stride(), nullptr)) return false;
    out.resize(size);
    return true;
}

bool write_png_file(const surface& image, const std::string& path) {
    std::vector<uint8_t> bytes;
    // Encoding comes before opening, so an image that cannot be encoded does not truncate an
    // existing file.
    if (!encode_png(image, bytes)) return false;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    constexpr std::streamoff limit = 256ll * 1024 * 1024;
    // Opening at the end lets tellg give the size, which is checked before memory is reserved. An
    // empty file succeeds with an empty vector; a short read fails.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    std::streamoff size = f.tellg();
    if (size < 0 || size > limit) return false;
    out.resize(static_cast<size_t>(size));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(out.data()), size);
    return static_cast<bool>(f);
}

}  // namespace compat::win
