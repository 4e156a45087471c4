/*
 * Appends encoded video to a file whose name is built from the id, size and index, so calls with
 * the same four values extend the same file. Each dump opens, writes and closes within the call
 * and keeps no state between calls. After a failed write the remaining writes are skipped and the
 * result is EOF.
 */
#include "orrery/orrery/source/core/stream_dump.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "orrery/orrery/source/core/settings.h"

namespace Orrery {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Closes the file and answers the close result; EOF as well when a write
// failed before it.
int Close(File f, bool written) {
    // release() gives up ownership first, so FileCloser does not close the handle a second time.
    const int closed = std::fclose(f.release());
    return written ? closed : EOF;
}

bool Write(FILE* f, const uint8_t* data, size_t length) { return std::fwrite(data, 1, length, f) == length; }

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

bool DumpFilePath(uint32_t id, int32_t width, int32_t height, int32_t index, std::string* out) {
    char name[256];
    const int n = std::snprintf(name, sizeof(name), "video_%0x_%dx%d_%d.264", id, width, height, index);
    // snprintf answers the length it needed, so a value of the buffer size or more means the name
    // was cut.
    if (n <= 0 || n >= static_cast<int>(sizeof(name))) return false;
    return GetLogFilePath(name, out);
}

int DumpEncodedFrame(uint32_t id, int32_t width, int32_t height, int32_t index, const DumpFrame& frame) {
    std::string path;
    if (!DumpFilePath(id, width, height, index, &path)) return EOF;
    File file(std::fopen(path.c_str(), "ab"));
    if (!file) return EOF;
    FILE* f = file.get();
    bool written = true;
    for (uint32_t u = 0; u < frame.unitCount && frame.units != nullptr; ++u) {
        const DumpUnit& unit = frame.units[u];
        if (unit.type == kDumpUnitNals) {
            for (uint32_t p = 0; p < unit.pieceCount && unit.pieces != nullptr; ++p) {
                const DumpPiece& piece = unit.pieces[p];
                // A piece without data still gets its start code.
                written = written && Write(f, kStartCode, sizeof(kStartCode));
                if (piece.data != nullptr && piece.length > 0) written = written && Write(f, piece.data, piece.length);
            }
        } else if (unit.data != nullptr && unit.length > 0) {
            written = written && Write(f, unit.data, unit.length);
        }
    }
    return Close(std::move(file), written);
}

int DumpBytes(uint32_t id, int32_t width, int32_t height, int32_t index, const uint8_t* data, uint32_t length) {
    std::string path;
    if (!DumpFilePath(id, width, height, index, &path)) return EOF;
    File file(std::fopen(path.c_str(), "ab"));
    if (!file) return EOF;
    const bool written = data == nullptr || length == 0 || Write(file.get(), data, length);
    return Close(std::move(file), written);
}

bool PathExists(const std::string& path) {
    if (path.empty()) return false;
    glob_t g{};
    const int r = ::glob(path.c_str(), GLOB_NOSORT, nullptr, &g);
    // gl_pathc has to be read before globfree releases the result.
    const bool found = r == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    if (found) return true;
    struct stat st{};
    // Catches directories whose names contain pattern characters: glob reads "a[1]" as a pattern
    // for "a1" and misses the directory itself. Only directories pass here.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace Orrery
