// libFuzzer target for the datagrams between installer windows: a datagram
// is taken only when its layout holds, and what is taken encodes back to the
// same bytes. Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "installer/window_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const auto decoded = cross_window::DecodeDatagram(input);
    if (!decoded) return 0;
    if (size < cross_window::kHeaderSize || decoded->data.size() != size - cross_window::kHeaderSize) std::abort();
    if (decoded->message != cross_window::kCopyData && !decoded->data.empty()) std::abort();
    const auto again = cross_window::EncodeDatagram(decoded->message, decoded->wParam, decoded->lParam,
                                                    decoded->copyCode, decoded->data);
    // The reserved word is not kept: compare everything else.
    if (again.size() != size) std::abort();
    for (size_t i = 0; i < size; ++i) {
        if (i >= 36 && i < 40) continue;
        if (again[i] != data[i]) std::abort();
    }
    return 0;
}
