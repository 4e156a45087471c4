// ffmpeg's framemd5 output ("-f framemd5"), the per-picture oracle of the
// video tests: the digest of each frame line, in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The last field of every frame line (comment lines "#..." and empty lines
// skipped, leading spaces dropped): one MD5 per decoded picture.
std::vector<std::string> framemd5_digests(std::string_view text);

}  // namespace test_support
