// Whether an Opus packet carries in-band forward error correction (a
// redundant copy of the previous frame), read from its first frame's flags.
#pragma once

#include <cstdint>

namespace simpleWren {

bool OpusPacketHasFec(const uint8_t* payload, int length);

}  // namespace simpleWren
