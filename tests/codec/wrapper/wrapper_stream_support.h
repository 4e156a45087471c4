// Test helpers for the decoder wrapper: Annex B streams cut into access
// units with their escaped bytes, a picture-memory provider that counts its
// buffers, an event sink that keeps the wrapper's text lines, and a run of a
// whole stream through DecodeEx in the three input shapes.
#pragma once

#include "codec/avc/wrapper/decoder_wrapper.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wrap_test {

// One NAL unit of a byte stream: its bytes without start code, still escaped.
using Nal = std::vector<uint8_t>;
// NAL units of a stream in order, found by their start codes.
std::vector<Nal> CutNals(const std::vector<uint8_t>& stream);
// Access units: a new one starts at a parameter set, SEI or delimiter after a
// slice, and at a slice whose first_mb_in_slice is 0 after a slice.
std::vector<std::vector<Nal>> GroupUnits(const std::vector<Nal>& nals);
// A unit as a byte stream: each NAL unit behind a start code of 4 bytes
// (first) or 3 bytes (the others, or all when `short_codes`), followed by
// `trailing_zeros` zero bytes.
std::vector<uint8_t> Join(const std::vector<Nal>& unit, bool short_codes, int trailing_zeros);
// A picture-ROI SEI unit (written by the side-information writer) carrying a
// mask sub-record without mask data: the four mask-area values and the kind
// (0 two-level, 1 four-level).
Nal RoiMaskSei(const int32_t (&area)[4], uint8_t kind);

// Picture memory from the heap, 32-byte aligned, counted. The decoder calls it
// from its worker threads; every call takes the lock.
class HeapBuffers : public ns_util::rvcIBufferCallBack {
public:
    ~HeapBuffers() override;
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t alignment) override;
    ns_util::rvcResult AddRef(void* pointer) override;
    ns_util::rvcResult Release(void* pointer) override;
    int32_t live() const;

private:
    mutable std::mutex lock_;
    std::map<void*, int32_t> refs_;
};

// Keeps every text event.
class TextSink : public ns_util::rvcIEventCallBack {
public:
    int32_t OnEvent(int32_t type, void* data) override;
    std::vector<std::string> lines;
};

enum class Shape { annexb4, annexb3, annexb_zeros, nal_array, one_nal };

struct WrapperRun {
    std::vector<std::string> md5;           // one per output picture
    std::vector<ns_util::rvcResult> codes;  // one per DecodeEx call
    std::vector<ns_util::rvcDecodedSideInfo> sides;
};

// Decodes every access unit of the stream through the wrapper (profile 0,
// work mode 1, settings connect mode 0x300) in the given shape.
WrapperRun RunWrapper(const std::vector<uint8_t>& stream, Shape shape, int32_t profile = 0, int32_t work_mode = 1);

// ffmpeg's per-frame MD5 of the stream decoded into the given pixel format.
std::vector<std::string> FfmpegFrameMd5As(const std::vector<uint8_t>& stream, const std::string& pix_fmt,
                                          std::string* err);

// A decoder made through the entry point with this profile and initialised
// with the buffers, work mode and events (none when null); null, with the
// failing call's code reported to the running test, when either call fails.
std::unique_ptr<ns_util::rvcIDecoder> OpenDecoder(int32_t profile, ns_util::rvcIBufferCallBack* buffers,
                                                  int32_t work_mode, ns_util::rvcIEventCallBack* events = nullptr);

// Calls DecodeEx with one Annex B unit.
ns_util::rvcResult DecodeBytes(ns_util::rvcIDecoder* decoder, const std::vector<uint8_t>& bytes,
                               ns_util::rvcVppPicDesc* out);

}  // namespace wrap_test
