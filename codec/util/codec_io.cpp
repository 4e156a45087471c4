/*
 * Moves raw picture frames, byte-stream units and whole files between disk and memory. A frame
 * descriptor drives the frame path: its format and size give the buffer size, the layout step
 * points its planes into that buffer, and the rows are then transferred one by one at the plane's
 * stride. Frame transfers go through the virtual Read and Write, so a subclass that replaces Read
 * also changes where frames come from. The stream splitter instead loads its file on the first
 * request and hands out pointers into that memory.
 */
#include "codec/util/codec_io.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/yuv_picture.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ns_util {

namespace {
constexpr int64_t kMaxFrameBytes = int64_t{1} << 31;

// Format 13 passes this test although it is stored as three planes, so the packed paths must
// exclude it themselves.
bool low_byte_packed(int32_t f) { return (f & 0xFF) != 0; }
bool packed_yuv(int32_t f) { return f == 0x100 || f == 0x200 || f == 0x300 || f == 0x700; }
}  // namespace

double rvcBytesPerPixel(int32_t f) {
    switch (f) {
        case 1: case 2: case 3: case 7: case 8: case 12: return 2;
        case 4: case 9: case 13: return 3;
        case 5: case 6: case 10: case 11: case 14: case 15: return 4;
        default: break;
    }
    // Low-byte values not listed above get a size here, but rvcLayoutFrame has no case for them
    // and refuses them.
    if (low_byte_packed(f)) return 3;
    switch (f) {
        case 0x100: case 0x200: case 0x300: case 0x400: case 0x700: return 2;
        case 0x500: case 0x800: case 0x900: case 0xA00: return 1.5;
        case 0x600: return 3;
        case 0xB00: return 2.5;
        default: return 1;
    }
}

int64_t rvcFrameBytes(int32_t format, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return -1;
    // Multiplying in double keeps large dimensions from overflowing. Format 0x500 at 1920x1080
    // gives 1.5 x 2073600 = 3110400; at 3x3 it gives 13.5, cut to 13.
    const double bytes = rvcBytesPerPixel(format) * static_cast<double>(width) * static_cast<double>(height);
    // Exactly 2^31 is refused too, so an accepted size fits int32, which the planeSize casts in
    // rvcLayoutFrame depend on.
    if (bytes >= static_cast<double>(kMaxFrameBytes)) return -1;
    return static_cast<int64_t>(bytes);
}

// The buffer must hold rvcFrameBytes of the same descriptor; neither that nor the dimensions are
// checked here. An unsupported format leaves the descriptor untouched.
int32_t rvcLayoutFrame(rvcVppPicDesc* d, uint8_t* b) {
    const int64_t W = d->width, H = d->height, A = W * H;
    auto one = [&](int64_t size, int64_t stride) {
        d->plane[0] = b;
        d->plane[1] = d->plane[2] = nullptr;
        d->planeSize[0] = static_cast<int32_t>(size);
        d->planeSize[1] = d->planeSize[2] = 0;
        d->stride[0] = stride;
        d->stride[1] = d->stride[2] = 0;
    };
    auto three = [&](int64_t o0, int64_t s0, int64_t st0, int64_t o1, int64_t o2, int64_t s1, int64_t st1) {
        d->plane[0] = b + o0;
        d->plane[1] = b + o1;
        d->plane[2] = b + o2;
        d->planeSize[0] = static_cast<int32_t>(s0);
        d->planeSize[1] = d->planeSize[2] = static_cast<int32_t>(s1);
        d->stride[0] = st0;
        d->stride[1] = d->stride[2] = st1;
    };
    switch (d->format) {
        case 1: case 2: case 3: case 7: case 8: case 12: one(2 * A, 2 * W); break;
        case 4: case 9: one(3 * A, 3 * W); break;
        case 5: case 6: case 10: case 11: case 14: case 15: one(4 * A, 4 * W); break;
        case 13: three(0, A, W, A, 2 * A, A, W); break;
        case 0x100: case 0x200: case 0x300: case 0x700: one(2 * A, 2 * W); break;
        // For 16x8, A is 128: the planes start at 0, 128 and 160 and take 128, 32 and 32 bytes,
        // together the 192 of factor 1.5.
        case 0x500: three(0, A, W, A, 5 * A / 4, A / 4, W / 2); break;
        case 0x600: three(0, A, W, A, 2 * A, A, W); break;
        // Plane 2 starts one byte into plane 1 because their samples alternate; both carry the
        // size of the A/2 bytes they share.
        case 0x800: case 0x900: three(0, A, W, A, A + 1, A / 2, W); break;
        case 0xA00: three(0, A, W, 5 * A / 4, A, A / 4, W / 2); break;
        // Plane 0 takes 2A bytes at stride W, hence 2H rows, and WriteFrame walks it that way.
        case 0xB00: three(0, 2 * A, W, 2 * A, 9 * A / 4, A / 4, W / 2); break;
        default: return 0;
    }
    // WriteFrame sizes some planar formats by the crop, so a crop left from earlier use would
    // change how much is written.
    d->cropX = d->cropY = 0;
    d->cropWidth = d->width;
    d->cropHeight = d->height;
    return 1;
}

rvcCIO::rvcCIO(const char* name, int32_t mode) {
    // A null name or another mode leaves file_ null, which the other methods treat as not open.
    if (!name) return;
    if (mode == 0) file_ = std::fopen(name, "rb");
    else if (mode == 1) file_ = std::fopen(name, "wb");
}

rvcCIO::~rvcCIO() {
    if (own_ && file_) std::fclose(file_);
}

int32_t rvcCIO::IsOpen() const { return file_ != nullptr; }

int64_t rvcCIO::FileSize() {
    if (!file_) return 0;
    // The stream ends up at its start wherever it was before; Load relies on this to read from the
    // first byte. A failed ftell comes back as -1.
    std::fseek(file_, 0, SEEK_END);
    const int64_t size = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    return size;
}

int32_t rvcCIO::Write(const void* bytes, int64_t length) {
    if (!file_ || !bytes || length <= 0) return 0;
    // A write or flush the stream refused (a full disk, a closed pipe) is a
    // failure: the caller must not count the bytes as written.
    const size_t put = std::fwrite(bytes, 1, static_cast<size_t>(length), file_);
    // Flushing now brings a delayed write error into this result; the destructor ignores what
    // fclose returns.
    const bool flushed = std::fflush(file_) == 0;
    return put == static_cast<size_t>(length) && flushed ? 1 : 0;
}

int32_t rvcCIO::WriteUnit(const rvcBitstreamUnit& unit) {
    if (!file_) return 0;
    return Write(unit.data, unit.length);
}

int32_t rvcCIO::Read(void* bytes, int64_t length) {
    // Cleared before the checks, so a refused call does not leave the previous count behind.
    last_read_ = 0;
    if (!IsOpen() || !bytes || length <= 0) return 0;
    last_read_ = static_cast<int64_t>(std::fread(bytes, 1, static_cast<size_t>(length), file_));
    return last_read_ == length ? 1 : 0;
}

namespace {
// Rows of `width` bytes into a plane, through a row function.
template <typename RowFn>
int32_t rows(RowFn fn, uint8_t* plane, int64_t stride, int64_t width, int64_t count) {
    for (int64_t r = 0; r < count; ++r)
        if (!fn(plane + r * stride, width)) return 0;
    return 1;
}
}  // namespace

int32_t rvcCIO::WritePicture(const rvcCYuvPicBase& picture) {
    rvcVppPicDesc d;
    picture.ExportFrame(&d);
    return WriteFrame(d);
}

int32_t rvcWriteRows(rvcCIO& io, const uint8_t* plane, int64_t stride, int64_t row_bytes, int64_t count) {
    // Write answers 0 for an empty row, so such rows are skipped: a picture 1 pixel wide has
    // chroma rows of 1 / 2 = 0 bytes and would otherwise fail.
    for (int64_t r = 0; r < count; ++r)
        if (row_bytes != 0 && !io.Write(plane + r * stride, row_bytes)) return 0;
    return 1;
}

int32_t rvcCIO::WriteFrame(const rvcVppPicDesc& d) {
    if (!IsOpen()) return 0;
    const int32_t f = d.format;
    // One run of rows holds the whole picture. Format 5 at width 1920 writes 4 x 1920 = 7680 bytes
    // per row, then steps by the stride.
    if ((low_byte_packed(f) && f != 13) || packed_yuv(f)) {
        const int64_t row = static_cast<int64_t>(rvcBytesPerPixel(f) * d.width);
        return rvcWriteRows(*this, d.plane[0], d.stride[0], row, d.height);
    }
    if (f == 13 || f == 0x600)
        return rvcWriteRows(*this, d.plane[0], d.stride[0], d.width, d.height) &&
               rvcWriteRows(*this, d.plane[1], d.stride[1], d.width, d.height) &&
               rvcWriteRows(*this, d.plane[2], d.stride[1], d.width, d.height);
    // Plane 1 already contains both chroma components, so its rows keep the full width and only
    // their number is halved.
    if (f == 0x800 || f == 0x900)
        return rvcWriteRows(*this, d.plane[0], d.stride[0], d.width, d.height) &&
               rvcWriteRows(*this, d.plane[1], d.stride[1], d.width, d.height / 2);
    if (f == 0xB00)
        return rvcWriteRows(*this, d.plane[0], d.stride[0], d.cropWidth, 2 * d.cropHeight) &&
               rvcWriteRows(*this, d.plane[1], d.stride[1], d.cropWidth / 2, d.cropHeight / 2) &&
               rvcWriteRows(*this, d.plane[2], d.stride[2], d.cropWidth / 2, d.cropHeight / 2);
    // The crop sets the row size and count while the stride still steps over full rows. Rows start
    // at the plane pointers as given; cropX and cropY are not added.
    if (f == 0x500 || f == 0xA00)
        return rvcWriteRows(*this, d.plane[0], d.stride[0], d.cropWidth, d.cropHeight) &&
               rvcWriteRows(*this, d.plane[1], d.stride[1], d.cropWidth / 2, d.cropHeight / 2) &&
               rvcWriteRows(*this, d.plane[2], d.stride[2], d.cropWidth / 2, d.cropHeight / 2);
    return 0;
}

// The planes and strides must be set beforehand, as rvcLayoutFrame does.
int32_t rvcCIO::ReadFrame(rvcVppPicDesc* d) {
    frame_read_ = 0;
    auto r = [this](uint8_t* p, int64_t n) {
        if (n == 0) return true;
        const int32_t ok = Read(p, n);
        // Read resets last_read_ on each call, so the frame total is kept apart and includes the
        // bytes of a row that came up short.
        frame_read_ += last_read_;
        return ok != 0;
    };
    int32_t ok = 0;
    const int32_t f = d->format;
    if ((low_byte_packed(f) && f != 13) || packed_yuv(f)) {
        const int64_t row = static_cast<int64_t>(rvcBytesPerPixel(f) * d->width);
        ok = rows(r, d->plane[0], d->stride[0], row, d->height);
    } else if (f == 13 || f == 0x600) {
        ok = rows(r, d->plane[0], d->stride[0], d->width, d->height) &&
             rows(r, d->plane[1], d->stride[1], d->width, d->height) &&
             rows(r, d->plane[2], d->stride[1], d->width, d->height);
    } else if (f == 0x800 || f == 0x900) {
        ok = rows(r, d->plane[0], d->stride[0], d->width, d->height) &&
             rows(r, d->plane[1], d->stride[1], d->width, d->height / 2);
    } else if (f == 0x500 || f == 0xA00) {
        ok = rows(r, d->plane[0], d->stride[0], d->width, d->height) &&
             rows(r, d->plane[1], d->stride[1], d->width / 2, d->height / 2) &&
             rows(r, d->plane[2], d->stride[2], d->width / 2, d->height / 2);
    }
    // Replaces the last row's count with the frame total, by which rvcCPictureReader::Read tells a
    // cut frame from a plain end of file.
    last_read_ = frame_read_;
    return ok;
}

// --- picture reader ------------------------------------------------------------

rvcCPictureReader::~rvcCPictureReader() { rvcAlignedFree(buffer_); }

int32_t rvcCPictureReader::Prepare(int32_t width, int32_t height, int32_t format) {
    const int64_t bytes = rvcFrameBytes(format, width, height);
    if (bytes < 0) return 0;
    // Frames of equal size reuse the buffer, so a new frame overwrites the one before it; a
    // different size frees the buffer, and planes of earlier descriptors then dangle.
    if (bytes != size_ || !buffer_) {
        rvcAlignedFree(buffer_);
        // Cleared before allocating, so a failure leaves size 0 and a null buffer, and the next
        // call tries again.
        size_ = 0;
        buffer_ = static_cast<uint8_t*>(rvcAlignedCalloc(static_cast<size_t>(bytes), rvcTag(125)));
        if (!buffer_) return 0;
        size_ = bytes;
    }
    return 1;
}

int32_t rvcCPictureReader::Read(rvcVppPicDesc* desc) {
    short_frame_ = false;
    if (!desc || !Prepare(desc->width, desc->height, desc->format)) return 0;
    if (!rvcLayoutFrame(desc, buffer_)) return 0;
    const int32_t ok = io_.ReadFrame(desc);
    if (!ok && io_.LastReadBytes() > 0) short_frame_ = true;
    return ok;
}

// --- bitstream reader ----------------------------------------------------------

rvcCBitstreamReader::rvcCBitstreamReader(const uint8_t* data, int32_t length)
    : data_(data), length_(length > 0 ? length : 0), external_(1), loaded_(1) {}

rvcCBitstreamReader::~rvcCBitstreamReader() { rvcAlignedFree(owned_); }

int32_t rvcCBitstreamReader::Load() {
    if (!io_.IsOpen()) return 0;
    const int64_t size = io_.FileSize();
    // Keeps the data plus its 4 extra bytes within int32, so even a unit spanning the whole file
    // fits its length field. A negative size is a failed FileSize.
    if (size < 0 || size > INT32_MAX - 4) return 0;
    owned_ = static_cast<uint8_t*>(rvcAlignedCalloc(static_cast<size_t>(size) + 4, rvcTag(373)));
    if (!owned_) return 0;
    // An empty file skips Read, which refuses 0 bytes; it still loads, and Next then returns 0.
    if (size > 0 && !io_.Read(owned_, size)) {
        rvcAlignedFree(owned_);
        owned_ = nullptr;
        return 0;
    }
    owned_[size + 3] = 1;  // a start code behind the data ends the last unit
    data_ = owned_;
    length_ = size;
    loaded_ = 1;
    return 1;
}

int32_t rvcCBitstreamReader::Next(rvcBitstreamUnit* unit) {
    if (!loaded_ && !Load()) return 0;
    const int64_t P = position_, L = length_;
    if (P >= L) return 0;
    // The scan may look at the start code appended behind a loaded file, but
    // never past the end of memory the caller handed in.
    const int64_t limit = external_ ? L : L + 4;
    // Positions past the limit give -1, which is neither 0 nor 1, so an incomplete start code
    // never matches.
    auto at = [&](int64_t i) -> int { return i < limit ? data_[i] : -1; };
    int64_t j = 1;
    for (; P + j < L; ++j) {
        const int64_t q = P + j;
        if (at(q) == 0 && at(q + 1) == 0 && at(q + 2) == 0 && at(q + 3) == 1) break;
        // The check of the preceding byte stops a unit from being split inside its own 4-byte
        // start code. In 00 00 00 01 67 00 00 01 68, j = 1 sees 00 00 01 after a zero and goes on;
        // j = 5 sees it after 67 and ends the unit at 5 bytes.
        if (at(q) == 0 && at(q + 1) == 0 && at(q + 2) == 1 && at(q - 1) != 0) break;
    }
    // Nothing is copied: the unit is valid only as long as the reader's buffer or the caller's
    // memory.
    unit->data = data_ + P;
    unit->length = static_cast<int32_t>(j);
    position_ += j;
    last_unit_ = static_cast<int32_t>(j);
    return 1;
}

// --- whole file in memory ------------------------------------------------------

rvcCMemReadIO::rvcCMemReadIO(const char* name, int32_t mode) : rvcCIO(name, mode) {
    if (mode != 0 || !name) return;
    const int fd = ::open(name, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
        const int64_t size = st.st_size;
        auto* image = static_cast<uint8_t*>(rvcAlignedMalloc(static_cast<size_t>(size), 0));
        int64_t got = 0;
        // read may deliver less than asked for, so it repeats until the size from fstat is reached
        // or it returns 0 or an error.
        while (image && got < size) {
            const ssize_t n = ::read(fd, image + got, static_cast<size_t>(size - got));
            if (n <= 0) break;
            got += n;
        }
        // Only a complete image is kept, and IsOpen reports its presence.
        if (image && got == size) {
            image_ = image;
            size_ = size;
        } else {
            rvcAlignedFree(image);
        }
    }
    ::close(fd);
}

rvcCMemReadIO::~rvcCMemReadIO() { rvcAlignedFree(image_); }

int32_t rvcCMemReadIO::Read(void* bytes, int64_t length) {
    last_read_ = 0;
    if (!image_ || length < 0) return 0;
    if (length == 0) return 1;
    // A request beyond the end takes nothing and leaves the position alone, unlike the base Read,
    // which delivers the bytes that remain.
    if (!bytes || size_ - position_ < length) return 0;
    std::memcpy(bytes, image_ + position_, static_cast<size_t>(length));
    position_ += length;
    last_read_ = length;
    return 1;
}

}  // namespace ns_util
