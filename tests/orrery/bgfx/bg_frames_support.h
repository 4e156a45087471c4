// Frames for the background-effect tests: pictures of any of the twelve
// formats in buffers of exactly the length asked, with the items the
// elements read.
#pragma once

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace bg_test {

struct FrameSpec {
    int32_t format = 1;
    int32_t width = 0;
    int32_t height = 0;
    Orrery::OrreryRect rect;  // empty: the whole picture
    int32_t timestamp = 1;
    int32_t rotation = -1;  // -1: no rotation item
    int32_t range = -1;     // -1: no colour-range item
    uint32_t length = 0;    // 0: the picture's own size
};

inline FrameSpec Spec(int32_t format, int32_t width, int32_t height, Orrery::OrreryRect rect = {}) {
    FrameSpec s;
    s.format = format;
    s.width = width;
    s.height = height;
    s.rect = rect;
    return s;
}

// The bytes a picture of the format occupies (24-bit rows padded to 4).
uint32_t PictureLength(int32_t format, int32_t width, int32_t height);
// A frame whose buffer holds `pixels` (padded or cut to the length), locked.
Orrery::com_ptr<Orrery::IContainer> MakeFrame(const FrameSpec& spec, const std::vector<uint8_t>& pixels,
                                               bool lock = true);
// Seeded bytes.
std::vector<uint8_t> Noise(uint32_t bytes, uint32_t seed);
// The picture bytes of a frame (its buffer up to its length).
std::vector<uint8_t> FrameBytes(Orrery::IContainer* frame);

}  // namespace bg_test
