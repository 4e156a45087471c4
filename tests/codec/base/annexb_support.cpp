/*
 * Cuts a byte stream at its 00 00 01 start codes and strips the escaping from each piece in a
 * single forward scan.
 */
#include "tests/codec/base/annexb_support.h"

#include <cstddef>

namespace syntax_test {

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    const size_t n = s.size();
    auto isStart = [&](size_t at) { return at + 2 < n && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1; };
    while (i < n && !isStart(i)) ++i;
    while (i < n) {
        i += 3;
        std::vector<uint8_t> nal;
        int zeros = 0;
        while (i < n && !isStart(i)) {
            const uint8_t b = s[i++];
            // The dropped 3 restarts the zero count, so 00 00 03 00 00 03 loses both 3s.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            nal.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        while (!nal.empty() && nal.back() == 0) nal.pop_back();  // trailing zero bytes / next start's zero
        // Back-to-back start codes give no empty unit.
        if (!nal.empty()) out.push_back(std::move(nal));
    }
    return out;
}

}  // namespace syntax_test
