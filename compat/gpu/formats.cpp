/*
 * Converts single texels between their stored bytes and float4 colours in red, green, blue, alpha
 * order. A switch on the format picks byte offsets; UNORM channels go through n8 on reading and
 * unorm8 on writing, while R32_FLOAT is copied as it is. No state is kept, and row bounds are the
 * caller's to respect.
 */
#include "compat/gpu/formats.h"

#include <cmath>
#include <cstring>

namespace compat::gpu {

format_info describe_format(DXGI_FORMAT format) {
    switch (format) {
        case DXGI_FORMAT_R8_UNORM: return {1, 1, false, true};
        case DXGI_FORMAT_R8G8_UNORM: return {2, 1, false, true};
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8X8_UNORM: return {4, 1, false, true};
        case DXGI_FORMAT_R8G8_B8G8_UNORM:
        case DXGI_FORMAT_G8R8_G8B8_UNORM: return {4, 2, false, false};
        // The sizes describe the one-byte luma plane; the planar flag tells callers about the
        // second plane.
        case DXGI_FORMAT_NV12: return {1, 1, true, false};
        case DXGI_FORMAT_R32_FLOAT: return {4, 1, false, true};
        default: return {};
    }
}

uint8_t unorm8(float v) {
    // Written as a negated comparison because every comparison with NaN is false.
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    // Adding 0.5 before the floor rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    return static_cast<uint8_t>(std::floor(v * 255.0f + 0.5f));
}

namespace {
constexpr float k = 1.0f / 255.0f;
float n8(uint8_t v) { return static_cast<float>(v) * k; }
}  // namespace

// Channels the format lacks read as 0, and a missing alpha as 1. An unhandled format gives a
// default float4.
float4 read_texel(DXGI_FORMAT format, const uint8_t* row, uint32_t x) {
    switch (format) {
        case DXGI_FORMAT_R8_UNORM:
        case DXGI_FORMAT_NV12: return {n8(row[x]), 0, 0, 1};
        case DXGI_FORMAT_R8G8_UNORM: return {n8(row[2 * x]), n8(row[2 * x + 1]), 0, 1};
        case DXGI_FORMAT_R8G8B8A8_UNORM: {
            const uint8_t* p = row + 4 * x;
            return {n8(p[0]), n8(p[1]), n8(p[2]), n8(p[3])};
        }
        case DXGI_FORMAT_B8G8R8A8_UNORM: {
            const uint8_t* p = row + 4 * x;
            return {n8(p[2]), n8(p[1]), n8(p[0]), n8(p[3])};
        }
        case DXGI_FORMAT_B8G8R8X8_UNORM: {
            const uint8_t* p = row + 4 * x;
            return {n8(p[2]), n8(p[1]), n8(p[0]), 1};
        }
        case DXGI_FORMAT_G8R8_G8B8_UNORM: {  // G0 R G1 B per pixel pair
            // Both pixels of a pair share one four-byte block. For x = 5 the block starts at byte
            // 8, and the odd pixel takes its green from p[2], byte 10.
            const uint8_t* p = row + 4 * (x / 2);
            return {n8(p[1]), n8(p[(x & 1) ? 2 : 0]), n8(p[3]), 1};
        }
        case DXGI_FORMAT_R8G8_B8G8_UNORM: {  // R G0 B G1 per pixel pair
            const uint8_t* p = row + 4 * (x / 2);
            return {n8(p[0]), n8(p[(x & 1) ? 3 : 1]), n8(p[2]), 1};
        }
        case DXGI_FORMAT_R32_FLOAT: {
            float f;
            // memcpy avoids any alignment or aliasing demand on the row.
            std::memcpy(&f, row + 4 * x, 4);
            return {f, 0, 0, 1};
        }
        default: return {};
    }
}

// Bit c of the mask enables channel c, with red as bit 0, whatever the byte order in memory.
// Formats not listed, the packed 4:2:2 ones among them, are left unwritten.
void write_texel(DXGI_FORMAT format, uint8_t* row, uint32_t x, const float4& v, uint8_t mask) {
    auto put = [&](uint8_t* p, int channel, float value) {
        if (mask & (1u << channel)) *p = unorm8(value);
    };
    switch (format) {
        case DXGI_FORMAT_R8_UNORM:
        case DXGI_FORMAT_NV12: put(row + x, 0, v.x); break;
        case DXGI_FORMAT_R8G8_UNORM:
            put(row + 2 * x, 0, v.x);
            put(row + 2 * x + 1, 1, v.y);
            break;
        case DXGI_FORMAT_R8G8B8A8_UNORM:
            for (int c = 0; c < 4; ++c) put(row + 4 * x + c, c, v[c]);
            break;
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8X8_UNORM:
            put(row + 4 * x, 2, v.z);
            put(row + 4 * x + 1, 1, v.y);
            put(row + 4 * x + 2, 0, v.x);
            if (format == DXGI_FORMAT_B8G8R8A8_UNORM)
                put(row + 4 * x + 3, 3, v.w);
            else if (mask & 8)
                row[4 * x + 3] = 255;
            break;
        case DXGI_FORMAT_R32_FLOAT:
            if (mask & 1) std::memcpy(row + 4 * x, &v.x, 4);
            break;
        default: break;
    }
}

}  // namespace compat::gpu
