// Files of the codec's debugging and test paths: raw frames in any picture
// format, Annex B byte streams, and whole files held in memory. Every file is
// opened in raw byte mode. The I/O classes answer 1 for success and 0 for
// failure.
//
// Frame sizes come from outside (configuration, command lines): a size whose
// frame would not fit 2^31 bytes is refused, never wrapped. A frame that the
// file ends in the middle of is reported (ShortFrame), not padded.
//
// Threads: none of these objects is shared between threads.
#pragma once

#include "codec/util/picture_desc.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace ns_util {

// The factor that sizes a frame buffer: bytes = factor x W x H (truncated).
double rvcBytesPerPixel(int32_t format);
// factor x W x H, or -1 when a size is not positive or the frame would not fit 2^31 bytes.
int64_t rvcFrameBytes(int32_t format, int32_t width, int32_t height);
// Lays the planes of a frame of the descriptor's format and size over `buffer`; 0 when unsupported.
int32_t rvcLayoutFrame(rvcVppPicDesc* desc, uint8_t* buffer);

class rvcCYuvPicBase;

struct rvcBitstreamUnit {
    const uint8_t* data = nullptr;
    int32_t length = 0;
};

class rvcCIO {
public:
    rvcCIO() = default;
    // The caller's stream, not closed by this object.
    explicit rvcCIO(std::FILE* stream) : file_(stream), own_(0) {}
    // mode 0 reads, mode 1 writes (truncating); other modes open nothing.
    rvcCIO(const char* name, int32_t mode);
    virtual ~rvcCIO();
    rvcCIO(const rvcCIO&) = delete;
    rvcCIO& operator=(const rvcCIO&) = delete;

    virtual int32_t WriteUnit(const rvcBitstreamUnit& unit);
    // The picture's visible frame (its planes, strides, format, size and crop) through WriteFrame.
    virtual int32_t WritePicture(const rvcCYuvPicBase& picture);
    virtual int32_t WriteFrame(const rvcVppPicDesc& desc);
    // Writes and flushes; 1 only when every byte reached the stream.
    virtual int32_t Write(const void* bytes, int64_t length);
    virtual int32_t ReadFrame(rvcVppPicDesc* desc);
    // 1 only when exactly `length` bytes arrived; the bytes that did arrive
    // are counted in LastReadBytes().
    virtual int32_t Read(void* bytes, int64_t length);
    virtual int32_t IsOpen() const;
    int64_t FileSize();

    // Bytes the last ReadFrame (or Read) took from the file.
    int64_t LastReadBytes() const { return last_read_; }

protected:
    int64_t last_read_ = 0;
    int64_t frame_read_ = 0;

private:
    std::FILE* file_ = nullptr;
    int32_t own_ = 1;
};

// Writes `rows` rows of `row_bytes` bytes, the first at `plane` and each
// next one `stride` bytes further, through io's Write: 1 when every row was
// written (rows of 0 bytes write nothing and count as written), else 0.
int32_t rvcWriteRows(rvcCIO& io, const uint8_t* plane, int64_t stride, int64_t row_bytes, int64_t rows);

class rvcCPictureWriter {
public:
    explicit rvcCPictureWriter(const char* name) : io_(name, 1) {}
    int32_t IsOpen() const { return io_.IsOpen(); }
    int32_t Write(const rvcVppPicDesc& desc) { return io_.IsOpen() ? io_.WriteFrame(desc) : 0; }

private:
    rvcCIO io_;
};

// Writes coded units (start codes included) to a file, truncating it.
class rvcCBitstreamWriter {
public:
    explicit rvcCBitstreamWriter(const char* name) : io_(name, 1) {}
    int32_t IsOpen() const { return io_.IsOpen(); }
    int32_t Write(const rvcBitstreamUnit& unit) { return io_.IsOpen() ? io_.WriteUnit(unit) : 0; }

private:
    rvcCIO io_;
};

class rvcCPictureReader {
public:
    explicit rvcCPictureReader(const char* name) : io_(name, 0) {}
    ~rvcCPictureReader();
    rvcCPictureReader(const rvcCPictureReader&) = delete;
    rvcCPictureReader& operator=(const rvcCPictureReader&) = delete;

    int32_t IsOpen() const { return io_.IsOpen(); }
    // Sizes the frame buffer for the descriptor's size and format, lays the
    // descriptor over it and reads the next frame. 0 at the end of the file,
    // for an unsupported format or size, or for a frame cut short.
    int32_t Read(rvcVppPicDesc* desc);
    int32_t Prepare(int32_t width, int32_t height, int32_t format);
    // True when the last Read found part of a frame before the end of the file.
    bool ShortFrame() const { return short_frame_; }
    int64_t buffer_size() const { return size_; }

private:
    rvcCIO io_;
    uint8_t* buffer_ = nullptr;
    int64_t size_ = 0;
    bool short_frame_ = false;
};

// Splits an Annex B byte stream into units, each with its own leading start code.
class rvcCBitstreamReader {
public:
    explicit rvcCBitstreamReader(const char* name) : io_(name, 0) {}
    // Reads from the caller's memory, never freed here.
    rvcCBitstreamReader(const uint8_t* data, int32_t length);
    ~rvcCBitstreamReader();
    rvcCBitstreamReader(const rvcCBitstreamReader&) = delete;
    rvcCBitstreamReader& operator=(const rvcCBitstreamReader&) = delete;

    int32_t Next(rvcBitstreamUnit* unit);

private:
    int32_t Load();
    rvcCIO io_;
    const uint8_t* data_ = nullptr;
    uint8_t* owned_ = nullptr;
    int64_t length_ = 0;
    int64_t position_ = 0;
    int32_t last_unit_ = 0;
    int32_t external_ = 0;
    int32_t loaded_ = 0;
};

// A whole file read into memory; reads never go past its end.
class rvcCMemReadIO : public rvcCIO {
public:
    rvcCMemReadIO(const char* name, int32_t mode);
    ~rvcCMemReadIO() override;
    int32_t WriteUnit(const rvcBitstreamUnit&) override { return 0; }
    int32_t WritePicture(const rvcCYuvPicBase&) override { return 0; }
    int32_t WriteFrame(const rvcVppPicDesc&) override { return 0; }
    int32_t Write(const void*, int64_t) override { return 0; }
    int32_t Read(void* bytes, int64_t length) override;
    int32_t IsOpen() const override { return image_ != nullptr; }
    int64_t Size() const { return size_; }

private:
    uint8_t* image_ = nullptr;
    int64_t position_ = 0;
    int64_t size_ = 0;
};

}  // namespace ns_util
