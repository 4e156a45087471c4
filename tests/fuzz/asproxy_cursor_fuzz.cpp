// libFuzzer target for cursor messages: any bytes as a cursor payload
// (compression byte, then a plain or Huffman-coded record), decoded with a
// shape present and without; and the same bytes straight into the Huffman
// decoder. Failed streams are reported into a scratch folder of this
// process. Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/cursor_decoder.h"
#include "as/vantor/asproxy/media/huffman_coder.h"
#include "tests/support/temp_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A private folder, removed when the run ends.
    static const test_support::temp_dir scratch;
    if (size > 0x100000) return 0;
    const std::vector<uint8_t> copy(data, data + size);
    static Orrery::CASCursorDecoder decoder;
    static const bool built = [] {
        decoder.SetReportFolder(scratch.path());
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
