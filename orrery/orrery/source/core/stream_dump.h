// Dumps of encoded video units to raw H.264 files for inspection, appended to
// "video_<id hex>_<w>x<h>_<index>.264" in the log folder, and the path test
// the dump tools use. Any thread; each call opens and closes its file.
#pragma once

#include <cstdint>
#include <string>

namespace Orrery {

struct DumpPiece {
    const uint8_t* data;
    uint32_t length;
};

// Type 2: `pieces` are NAL units written each after a 00 00 00 01 start
// code; any other type: `data` is written as it is.
struct DumpUnit {
    int32_t type;
    const uint8_t* data;
    uint32_t length;
    uint32_t pieceCount;
    const DumpPiece* pieces;
};

struct DumpFrame {
    uint32_t unitCount;
    const DumpUnit* units;
};

inline constexpr int32_t kDumpUnitNals = 2;

// The dump file's path (in the log folder); false when it cannot be made.
bool DumpFilePath(uint32_t id, int32_t width, int32_t height, int32_t index, std::string* out);
// 0 when everything was appended and the file closed; EOF when the file
// could not be opened, a write failed or the close failed.
int DumpEncodedFrame(uint32_t id, int32_t width, int32_t height, int32_t index, const DumpFrame& frame);
int DumpBytes(uint32_t id, int32_t width, int32_t height, int32_t index, const uint8_t* data, uint32_t length);

// True when `path` (wildcards allowed) names something, or is a directory.
bool PathExists(const std::string& path);

}  // namespace Orrery
