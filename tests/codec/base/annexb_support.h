// Test helpers for H.264 byte streams: splitting an Annex-B stream into NAL
// units with emulation-prevention bytes removed.
#pragma once

#include <cstdint>
#include <vector>

namespace syntax_test {

// NAL units of an Annex-B stream, each unescaped (00 00 03 -> 00 00), header byte first.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream);

}  // namespace syntax_test
