// Application-share frames and cursors for the render tests, built the way
// the share path delivers them: a BGRA screen with its reference size, and
// cursors with their shape, placement and AND/colour buffers.
#pragma once

#include <cstring>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace as_test {

using namespace Orrery;

// Builds the containers that the render tests feed to the code under test. bytes_buffer copies a
// byte vector into a memory buffer, and make_screen and make_cursor store such buffers in a
// container beside the sizes and numbers describing them. Sizes and bytes are not checked against
// each other, so a test can describe a picture without supplying its pixels, or supply a buffer of
// the wrong length.
inline com_ptr<IMemoryBuffer> bytes_buffer(const std::vector<uint8_t>& bytes) {
    com_ptr<IMemoryBuffer> b;
    // An empty vector still allocates one byte, so there is a real buffer to return; SetLength
    // below then sets its length to 0.
    CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size() ? bytes.size() : 1), 64, b.put());
    uint8_t* data = nullptr;
    b->GetData(&data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    b->SetLength(static_cast<uint32_t>(bytes.size()));
    return b;
}

// A screen frame over `pixels` (format 2: width x height x 4 bytes) with the
// sharer's screen size (0: the frame's) and its rectangle (empty: whole).
inline com_ptr<IContainer> make_screen(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                                       int32_t id = 1, int32_t ref_w = 0, int32_t ref_h = 0,
                                       const OrreryRect& rect = OrreryRect{}, int32_t format = 2) {
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    SetASFrameInt_EFBF65FB(f.get(), id);
    SetASFrameInt_9C24D870(f.get(), 0);
    SetASFrameFormat(f.get(), format);
    SetContainerSizePairSigned(f.get(), key::as_size, width, height);
    // Each side falls back on its own: a ref_w of 1920 with a ref_h of 0 gives 1920 x height.
    SetContainerSizePairSigned(f.get(), key::as_screen_size, ref_w ? ref_w : width, ref_h ? ref_h : height);
    SetContainerSizePairSigned(f.get(), key::as_source_size, width, height);
    if (!rect.IsEmpty()) SetASFrameRect(f.get(), &rect);
    SetASFrameBuffer(f.get(), bytes_buffer(pixels).get());
    return f;
}

// Fills w x h opaque pixels in blue, green, red, alpha order. Widening w before multiplying keeps
// the byte count out of 32-bit arithmetic.
inline std::vector<uint8_t> solid_bgra(int32_t w, int32_t h, uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 255;
    return p;
}

struct cursor_spec {
    int32_t depth = 32;
    // The stride is not derived from the width: 64 is 16 pixels of 4 bytes, so a test changing the
    // width or depth sets it too.
    int32_t width = 16, height = 16, stride = 64;
    OrrerySize hot{0, 0}, display{16, 16}, position{10, 10};
    size_t mask_bytes = 0, color_bytes = 0;  // 0: what the shape needs
    std::vector<uint8_t> color;              // empty: opaque white (32-bit) or XOR ones (1-bit)
    int32_t id = 5;
};

inline com_ptr<IContainer> make_cursor(const cursor_spec& c) {
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    SetFrameInt_62D4F9C0(f.get(), c.id);
    SetFrameInt_62BCF985(f.get(), 77);
    SetContainerSizePairSigned(f.get(), key::cursor_hot_spot, c.hot.width, c.hot.height);
    SetContainerSizePairSigned(f.get(), key::cursor_shape_size, c.width, c.height);
    SetFrameInt_B2F3410C(f.get(), c.stride);
    SetFrameInt_33A172FE(f.get(), 0);
    SetFrameInt_0AE2E556(f.get(), c.depth);
    SetContainerSizePairSigned(f.get(), key::cursor_display_size, c.display.width, c.display.height);
    SetContainerSizePairSigned(f.get(), key::cursor_position, c.position.width, c.position.height);
    // One bit per pixel, rounded up to whole 32-bit words: width 16 takes 4 bytes a row, width 33
    // takes 8.
    const size_t mask_row = static_cast<size_t>((c.width + 31) / 32) * 4;
    const size_t mask = c.mask_bytes ? c.mask_bytes : mask_row * static_cast<size_t>(c.height);
    const size_t color_row = c.depth == 1 ? mask_row : static_cast<size_t>(c.stride);
    const size_t color = c.color_bytes ? c.color_bytes : color_row * static_cast<size_t>(c.height);
    std::vector<uint8_t> colour = c.color;
    if (colour.empty()) colour.assign(color, 0xFF);
    // Cuts the given colour bytes or pads them with zeros, so color_bytes decides the length even
    // when color is set.
    colour.resize(color);
    // Zero AND bits keep nothing of the screen beneath, so the colour buffer alone decides what
    // shows.
    SetFrameBuffer_D4B67E0D(f.get(), bytes_buffer(std::vector<uint8_t>(mask, 0)).get());
    SetFrameBuffer_A88B0B42(f.get(), bytes_buffer(colour).get());
    return f;
}

}  // namespace as_test
