// CASCursorDecoder: turns the sender's cursor messages into cursor frames.
// Shape messages (types 0 and 2) carry the AND mask and the colour bitmap
// with size and hot spot and become the current shape; position messages
// (types 1 and 3) carry only the pointer position and are drawn with the
// current shape, or with the built-in 32 x 32 arrow before the first shape.
// A message is either plain (compression byte 0) or Huffman-coded (1).
//
// Every length is checked before it is read; sizes are computed in 64 bits
// and a shape may be at most 256 x 256 pixels. A Huffman stream that fails
// to decode is written to "huffman_decode_error.dat" in the private runtime
// folder (created exclusively, never through a link); when a crash-report
// module named "faultcatch.dll" is already loaded into the process, the file
// is added to its report and a report is asked for (nothing is loaded here).
//
// Used from the receive channel's cursor thread only; no lock.
#pragma once

#include <cstdint>
#include <string>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace Orrery {

inline constexpr uint32_t kCursorMaxSide = 256;
inline constexpr char kCursorErrorFile[] = "huffman_decode_error.dat";
inline constexpr char kCursorErrorDescription[] = "huffman decode error file";
// The crash-report module the report goes to, only when already loaded.
inline constexpr char kCursorFaultModule[] = "faultcatch.dll";

class CASCursorDecoder {
public:
    CASCursorDecoder() = default;
    ~CASCursorDecoder() { ReleaseAll(); }
    CASCursorDecoder(const CASCursorDecoder&) = delete;
    CASCursorDecoder& operator=(const CASCursorDecoder&) = delete;

    // Types 0 to 3; true with a new cursor frame (one reference for the caller).
    bool DecodeCursor(const uint8_t* payload, uint32_t length, IContainer** frame);
    // Types 0 and 1 only.
    bool DecodeCursorV1(const uint8_t* payload, uint32_t length, IContainer** frame);
    // Builds the default arrow; false when a buffer cannot be had.
    bool BuildDefaultCursor();
    void ReleaseShapes();
    void ReleaseAll();
    bool GetCursorBuffer(uint32_t size, IMemoryBuffer** buffer);

    IContainer* CurrentShape() const { return current_.get(); }
    // Where the failed-stream report is written (tests point it elsewhere);
    // empty: the private runtime folder.
    void SetReportFolder(std::string folder) { report_folder_ = std::move(folder); }

private:
    bool Decode(const uint8_t* payload, uint32_t length, bool any_type, IContainer** frame);
    bool Parse(const uint8_t* record, uint32_t length, bool any_type, IContainer** frame);
    bool ParseShape(const uint8_t* record, uint32_t length, bool second_size, IContainer** frame);
    bool ParsePosition(const uint8_t* record, uint32_t length, IContainer** frame);
    bool MakeFrame(IContainer* shape, int32_t x, int32_t y, IContainer** frame);
    void ReportFailedStream(const uint8_t* data, uint32_t length);
    // Adds the written report to a loaded crash-report module and asks it for a report.
    void ReportToFaultModule(const std::string& path);

    com_ptr<IMemoryBufferAllocator> allocator_;
    com_ptr<IContainer> current_;
    com_ptr<IContainer> default_;
    std::string report_folder_;
};

}  // namespace Orrery
