// libFuzzer target for cursor messages: any bytes as a cursor payload
// (compression byte, then a plain or Huffman-coded record), decoded with a
// shape present and without; and the same bytes straight into the Huffman
// decoder. Failed streams are reported into a scratch folder of this
// process. Built and run by scripts/fuzz.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/cursor_decoder.h"
#include "as/vantor/asproxy/media/huffman_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("asproxy_cursor_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    if (size > 0x100000) return 0;
    const std::vector<uint8_t> copy(data, data + size);
    static Orrery::CASCursorDecoder decoder;
    static const bool built = [] {
        decoder.SetReportFolder(folder);
        return decoder.BuildDefaultCursor();
    }();
    if (!built) std::abort();
    Orrery::IContainer* frame = nullptr;
    if (decoder.DecodeCursor(copy.data(), static_cast<uint32_t>(copy.size()), &frame)) frame->Release();
    uint8_t* out = nullptr;
    uint32_t produced = 0;
    if (HuffmanDecodeMemory(copy.data(), static_cast<uint32_t>(copy.size()), &out, &produced) == 0) {
        if (produced > kHuffmanMaxDecoded) std::abort();
        std::free(out);
    }
    return 0;
}
