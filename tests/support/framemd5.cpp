/*
 * Cuts the text into lines and collects what follows the last comma of each frame line, without
 * checking that it is a digest.
 */
#include "tests/support/framemd5.h"

namespace test_support {

std::vector<std::string> framemd5_digests(std::string_view text) {
    std::vector<std::string> digests;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end leaves nothing over, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma == std::string_view::npos) continue;
        std::string_view digest = line.substr(comma + 1);
        while (!digest.empty() && digest[0] == ' ') digest.remove_prefix(1);
        digests.emplace_back(digest);
    }
    return digests;
}

}  // namespace test_support
