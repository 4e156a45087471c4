// Small pieces the share decoder tests share: frame records over access
// units, and reading a decoded frame's attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/share_frame_record.h"
#include "orrery/orrery/source/core/container.h"

namespace decoder_test {

// Whether an Annex B unit holds an IDR slice.
bool has_idr(const std::vector<uint8_t>& unit);

// Frame records for consecutive units: numbers from `first`, key frames
// self-contained, every other frame referring to the one before it.
std::vector<Orrery::ShareFrameRecord> chain_frames(const std::vector<std::vector<uint8_t>>& units, uint16_t first,
                                                   uint8_t layer = 0);

// MD5 (hex) of the frame's picture buffer.
std::string frame_md5(Orrery::IContainer* frame);

// A 16-byte rectangle attribute as {x, y, width, height}.
std::vector<int32_t> rect_attribute(Orrery::IContainer* frame, const Orrery::IID& key);
// A size-pair attribute as {first, second}; {-1, -1} when missing.
std::vector<int64_t> size_attribute(Orrery::IContainer* frame, const Orrery::IID& key);
int32_t int_attribute(Orrery::IContainer* frame, const Orrery::IID& key, int32_t missing = -1);

}  // namespace decoder_test
