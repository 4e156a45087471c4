/*
 * Reads file names and Windows attributes out of a 7z archive's header without unpacking the files
 * themselves. The two entry points wrap their source, a descriptor or a memory block, in a read
 * callback and pass it to ReadArchive. That checks the 32-byte start block, loads the header it
 * points to, unpacks the header if it is itself compressed, and walks it with Cursor objects. The
 * header is a sequence without an index, so the parsing functions have to run in stored order and
 * consume even the values they drop. A failure at any level travels up as false.
 */
#include "installer/seven_zip_attributes.h"

#include <lzma.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Property ids of the 7z header.
constexpr uint8_t kEnd = 0x00;
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kArchiveProperties = 0x02;
constexpr uint8_t kAdditionalStreamsInfo = 0x03;
constexpr uint8_t kMainStreamsInfo = 0x04;
constexpr uint8_t kFilesInfo = 0x05;
constexpr uint8_t kPackInfo = 0x06;
constexpr uint8_t kUnpackInfo = 0x07;
constexpr uint8_t kSubStreamsInfo = 0x08;
constexpr uint8_t kSize = 0x09;
constexpr uint8_t kCrc = 0x0A;
constexpr uint8_t kFolder = 0x0B;
constexpr uint8_t kCodersUnpackSize = 0x0C;
constexpr uint8_t kNumUnpackStream = 0x0D;
constexpr uint8_t kName = 0x11;
constexpr uint8_t kWinAttributes = 0x15;
constexpr uint8_t kEncodedHeader = 0x17;

constexpr std::size_t kSignatureSize = 32;
constexpr uint64_t kMaxHeader = 64u << 20;  // larger headers are not a package of ours
constexpr uint64_t kMaxCount = 1u << 20;    // files, folders, coders, streams

using ReadAt = std::function<bool(uint64_t offset, std::size_t size, uint8_t* out)>;

// A bounded reader over header bytes; every read fails once past the end.
class Cursor {
public:
    // Borrows the bytes, so the buffer has to outlive the cursor.
    Cursor(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Byte(uint8_t& out) {
        if (pos_ >= size_) return false;
        out = data_[pos_++];
        return true;
    }
    // Reads the 7z variable-length number. The leading one bits of the first byte tell how many
    // bytes follow, lowest first, and its remaining bits become the top of the value. For 0x81
    // 0x05, one byte follows: 0x05 goes in at bit 0, then 0x81 & 0x3F = 1 goes in at bit 8, giving
    // 261. A first byte of 0xFF takes eight full bytes and leaves through the end of the loop.
    bool Number(uint64_t& out) {
        uint8_t first = 0;
        if (!Byte(first)) return false;
        out = 0;
        uint8_t mask = 0x80;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                out |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
                return true;
            }
            uint8_t next = 0;
            if (!Byte(next)) return false;
            out |= static_cast<uint64_t>(next) << (8 * i);
            mask >>= 1;
        }
        return true;
    }
    // For numbers that size vectors or drive loops: the limit stops a damaged header from asking
    // for a huge allocation.
    bool Count(uint64_t& out) { return Number(out) && out <= kMaxCount; }
    bool Uint32(uint32_t& out) {
        // pos_ never passes size_, so the subtraction cannot wrap. The value is put together byte
        // by byte, which makes it little-endian on any host and needs no alignment.
        if (size_ - pos_ < 4) return false;
        out = static_cast<uint32_t>(data_[pos_]) | static_cast<uint32_t>(data_[pos_ + 1]) << 8 |
              static_cast<uint32_t>(data_[pos_ + 2]) << 16 | static_cast<uint32_t>(data_[pos_ + 3]) << 24;
        pos_ += 4;
        return true;
    }
    bool Skip(uint64_t n) {
        // Compared with what is left rather than added to pos_, because a 64-bit n could overflow
        // the sum.
        if (n > size_ - pos_) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    const uint8_t* Here() const { return data_ + pos_; }
    std::size_t Left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Reads one bit per item, highest bit first, in whole bytes. Ten items take two bytes: 0xA0 0x40
// sets items 0, 2 and 9.
bool Bits(Cursor& in, uint64_t count, std::vector<bool>& out) {
    out.assign(static_cast<std::size_t>(count), false);
    uint8_t byte = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (i % 8 == 0 && !in.Byte(byte)) return false;
        out[static_cast<std::size_t>(i)] = (byte & (0x80 >> (i % 8))) != 0;
    }
    return true;
}

// "all defined" byte, else a bit vector.
bool Defined(Cursor& in, uint64_t count, std::vector<bool>& out) {
    uint8_t all = 0;
    if (!in.Byte(all)) return false;
    if (all != 0) {
        out.assign(static_cast<std::size_t>(count), true);
        return true;
    }
    return Bits(in, count, out);
}

// Moves past a list of checksums: a Defined vector, then four bytes for each item marked in it.
// The values are dropped, but reading them keeps the cursor in step.
bool Digests(Cursor& in, uint64_t count) {
    std::vector<bool> defined;
    if (!Defined(in, count, defined)) return false;
    for (bool d : defined) {
        uint32_t crc = 0;
        if (d && !in.Uint32(crc)) return false;
    }
    return true;
}

// One compression method in a folder. The stream counts stay at 1 unless the coder's flags say
// that they are stored.
struct Coder {
    std::vector<uint8_t> id;
    std::vector<uint8_t> properties;
    uint64_t inputs = 1;
    uint64_t outputs = 1;
};

// A chain of coders that unpacks together. unpackStreams is the number of files' streams joined in
// its output, and stays 1 when the header gives no count. crcDefined later decides whether the
// folder's checksum is expected a second time.
struct FolderInfo {
    std::vector<Coder> coders;
    uint64_t outputs = 0;
    std::vector<uint64_t> unpackSizes;
    uint64_t unpackStreams = 1;
    bool crcDefined = false;
};

// packPos counts from the end of the 32-byte start block, not from the start of the archive.
struct StreamsInfo {
    uint64_t packPos = 0;
    std::vector<uint64_t> packSizes;
    std::vector<FolderInfo> folders;
};

bool ReadFolder(Cursor& in, FolderInfo& folder) {
    uint64_t coders = 0;
    if (!in.Count(coders) || coders == 0 || coders > 64) return false;
    uint64_t inputs = 0;
    for (uint64_t i = 0; i < coders; ++i) {
        uint8_t flags = 0;
        if (!in.Byte(flags) || (flags & 0x80) != 0) return false;
        Coder coder;
        // The low four bits are the id length, 0x10 announces stream counts and 0x20 announces
        // properties. A flags byte of 0x23 means a three-byte id, one input, one output, and
        // properties after the id.
        const std::size_t idSize = flags & 0x0F;
        if (idSize > in.Left()) return false;
        coder.id.assign(in.Here(), in.Here() + idSize);
        in.Skip(idSize);
        if ((flags & 0x10) != 0 && (!in.Count(coder.inputs) || !in.Count(coder.outputs) || coder.inputs > 64 ||
                                    coder.outputs > 64)) {
            return false;
        }
        if ((flags & 0x20) != 0) {
            uint64_t size = 0;
            if (!in.Number(size) || size > in.Left()) return false;
            coder.properties.assign(in.Here(), in.Here() + size);
            in.Skip(size);
        }
        inputs += coder.inputs;
        folder.outputs += coder.outputs;
        folder.coders.push_back(std::move(coder));
    }
    if (folder.outputs == 0) return false;
    // Each bind pair feeds one coder's output into another's input, and one output is left over as
    // the folder's result. Outputs were checked to be non-zero, so this cannot wrap, and the next
    // check does the same for packed below.
    const uint64_t bindPairs = folder.outputs - 1;
    if (bindPairs > inputs) return false;
    for (uint64_t i = 0; i < bindPairs; ++i) {
        uint64_t a = 0, b = 0;
        if (!in.Number(a) || !in.Number(b)) return false;
    }
    const uint64_t packed = inputs - bindPairs;
    // Inputs not bound to an output come from packed streams, and their indexes are stored only
    // when there are several. Two simple chained coders have 2 inputs and 1 pair, so 1 packed
    // stream and no list; 7 inputs with 3 pairs leave 4 indexes to read.
    if (packed > 1) {
        for (uint64_t i = 0; i < packed; ++i) {
            uint64_t index = 0;
            if (!in.Number(index)) return false;
        }
    }
    return true;
}

// Parses the pack, unpack and substream sections, each optional but in this order. Between
// sections, type holds the id that was read but not yet handled, so each block has to finish by
// reading the next one.
bool ReadStreamsInfo(Cursor& in, StreamsInfo& info) {
    uint8_t type = 0;
    if (!in.Byte(type)) return false;
    if (type == kPackInfo) {
        uint64_t streams = 0;
        if (!in.Number(info.packPos) || !in.Count(streams)) return false;
        for (;;) {
            if (!in.Byte(type)) return false;
            if (type == kEnd) break;
            if (type == kSize) {
                info.packSizes.resize(static_cast<std::size_t>(streams));
                for (uint64_t& size : info.packSizes) {
                    if (!in.Number(size)) return false;
                }
            } else if (type == kCrc) {
                if (!Digests(in, streams)) return false;
            } else {
                return false;
            }
        }
        if (!in.Byte(type)) return false;
    }
    if (type == kUnpackInfo) {
        uint64_t folders = 0;
        uint8_t external = 0;
        if (!in.Byte(type) || type != kFolder || !in.Count(folders) || !in.Byte(external) || external != 0) {
            return false;
        }
        info.folders.resize(static_cast<std::size_t>(folders));
        for (FolderInfo& folder : info.folders) {
            if (!ReadFolder(in, folder)) return false;
        }
        // Unpack sizes follow after all folder descriptions, one for each coder output, so the
        // folders need a second pass.
        if (!in.Byte(type) || type != kCodersUnpackSize) return false;
        for (FolderInfo& folder : info.folders) {
            folder.unpackSizes.resize(static_cast<std::size_t>(folder.outputs));
            for (uint64_t& size : folder.unpackSizes) {
                if (!in.Number(size)) return false;
            }
        }
        for (;;) {
            if (!in.Byte(type)) return false;
            if (type == kEnd) break;
            if (type != kCrc) return false;
            std::vector<bool> defined;
            if (!Defined(in, folders, defined)) return false;
            for (std::size_t i = 0; i < defined.size(); ++i) {
                uint32_t crc = 0;
                if (defined[i] && !in.Uint32(crc)) return false;
                info.folders[i].crcDefined = defined[i];
            }
        }
        if (!in.Byte(type)) return false;
    }
    if (type == kSubStreamsInfo) {
        if (!in.Byte(type)) return false;
        if (type == kNumUnpackStream) {
            for (FolderInfo& folder : info.folders) {
                // A folder may hold no streams at all, so zero is accepted here.
                if (!in.Count(folder.unpackStreams)) return false;
            }
            if (!in.Byte(type)) return false;
        }
        if (type == kSize) {
            for (const FolderInfo& folder : info.folders) {
                // Starts at 1 because the last size is not stored: it is the folder's size less
                // the others. A folder with three streams stores two sizes.
                for (uint64_t i = 1; i < folder.unpackStreams; ++i) {
                    uint64_t size = 0;
                    if (!in.Number(size)) return false;
                }
            }
            if (!in.Byte(type)) return false;
        }
        while (type != kEnd) {
            if (type != kCrc) return false;
            uint64_t unknown = 0;
            for (const FolderInfo& folder : info.folders) {
                // A folder with a single stream and a known checksum is not listed again. One such
                // folder beside a folder of three streams gives 3 digests, not 4.
                if (folder.unpackStreams != 1 || !folder.crcDefined) unknown += folder.unpackStreams;
            }
            if (unknown > kMaxCount || !Digests(in, unknown)) return false;
            if (!in.Byte(type)) return false;
        }
        // The kEnd that left the loop closed the substream section; this reads the one that closes
        // the whole block.
        if (!in.Byte(type)) return false;
    }
    return type == kEnd;
}

bool ReadFilesInfo(Cursor& in, std::vector<SevenZipEntryAttributes>& entries) {
    uint64_t files = 0;
    if (!in.Count(files)) return false;
    // Entries exist before any property is read, so names and attributes can fill them by index
    // whichever comes first.
    entries.assign(static_cast<std::size_t>(files), {});
    for (;;) {
        uint64_t type = 0;
        uint64_t size = 0;
        if (!in.Number(type)) return false;
        if (type == kEnd) return true;
        if (!in.Number(size) || size > in.Left()) return false;
        // Each property gets its own cursor limited to its stated size, while the outer one jumps
        // past it at once. Property types not handled below are thereby skipped whole, and a short
        // one cannot read into its neighbour.
        Cursor property(in.Here(), static_cast<std::size_t>(size));
        in.Skip(size);
        if (type == kName) {
            uint8_t external = 0;
            if (!property.Byte(external) || external != 0) return false;
            for (SevenZipEntryAttributes& entry : entries) {
                for (;;) {
                    uint8_t lo = 0, hi = 0;
                    if (!property.Byte(lo) || !property.Byte(hi)) return false;
                    // Names are UTF-16, low byte first, each ended by a zero unit: 0x41 0x00 is
                    // the letter A.
                    const char16_t unit = static_cast<char16_t>(lo | hi << 8);
                    if (unit == 0) break;
                    entry.name.push_back(unit);
                }
            }
        } else if (type == kWinAttributes) {
            std::vector<bool> defined;
            uint8_t external = 0;
            if (!Defined(property, files, defined) || !property.Byte(external) || external != 0) return false;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // Files without attributes have no value stored, so nothing may be read for them,
                // or later values would land on the wrong entries.
                if (!defined[i]) continue;
                if (!property.Uint32(entries[i].attributes)) return false;
                entries[i].hasAttributes = true;
            }
        }
    }
}

bool ReadHeader(Cursor& in, std::vector<SevenZipEntryAttributes>& entries) {
    uint8_t type = 0;
    if (!in.Byte(type)) return false;
    if (type == kArchiveProperties) {
        for (;;) {
            uint64_t property = 0, size = 0;
            if (!in.Number(property)) return false;
            if (property == kEnd) break;
            if (!in.Number(size) || !in.Skip(size)) return false;
        }
        if (!in.Byte(type)) return false;
    }
    StreamsInfo ignored;
    if (type == kAdditionalStreamsInfo) {
        if (!ReadStreamsInfo(in, ignored) || !in.Byte(type)) return false;
    }
    if (type == kMainStreamsInfo) {
        if (!ReadStreamsInfo(in, ignored) || !in.Byte(type)) return false;
    }
    if (type == kFilesInfo) {
        if (!ReadFilesInfo(in, entries) || !in.Byte(type)) return false;
    } else {
        entries.clear();
    }
    return type == kEnd;
}

// Unpacks a header packed by one coder: Copy, LZMA or LZMA2.
bool UnpackHeader(const Coder& coder, const std::vector<uint8_t>& packed, uint64_t unpackSize,
                  std::vector<uint8_t>& out) {
    // Checked before out is sized, as the number comes straight from the header.
    if (unpackSize > kMaxHeader) return false;
    static const uint8_t kCopy[] = {0x00};
    static const uint8_t kLzma[] = {0x03, 0x01, 0x01};
    static const uint8_t kLzma2[] = {0x21};
    auto is = [&](const uint8_t* id, std::size_t n) {
        return coder.id.size() == n && std::memcmp(coder.id.data(), id, n) == 0;
    };
    if (is(kCopy, sizeof kCopy)) {
        if (packed.size() < unpackSize) return false;
        out.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(unpackSize));
        return true;
    }
    lzma_filter filters[2] = {};
    if (is(kLzma, sizeof kLzma)) {
        filters[0].id = LZMA_FILTER_LZMA1;
    } else if (is(kLzma2, sizeof kLzma2)) {
        filters[0].id = LZMA_FILTER_LZMA2;
    } else {
        return false;
    }
    // liblzma finds the end of a filter chain by this id.
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (lzma_properties_decode(&filters[0], nullptr, coder.properties.data(), coder.properties.size()) != LZMA_OK) {
        return false;
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    // The raw decoder is used because 7z keeps the bare compressed stream, without the container
    // header of an .xz or .lzma file. Its settings come from the coder's properties instead.
    const lzma_ret init = lzma_raw_decoder(&stream, filters);
    // The decoded options belong to the filter (allocated by liblzma).
    free(filters[0].options);
    if (init != LZMA_OK) return false;
    out.assign(static_cast<std::size_t>(unpackSize), 0);
    stream.next_in = packed.data();
    stream.avail_in = packed.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    // Stops once the expected size is written, as an LZMA1 stream need not carry an end marker.
    // With the input used up, LZMA_FINISH makes a truncated stream end in an error instead of
    // looping.
    while (r == LZMA_OK && stream.avail_out > 0) {
        r = lzma_code(&stream, stream.avail_in > 0 ? LZMA_RUN : LZMA_FINISH);
    }
    // A full output buffer is what counts, so LZMA_OK without a stream end is accepted too.
    const bool ok = stream.avail_out == 0 && (r == LZMA_OK || r == LZMA_STREAM_END);
    lzma_end(&stream);
    return ok;
}

// Clears the list first and fills it only from a header that parses to its end. On false, the list
// is empty.
bool ReadArchive(uint64_t size, const ReadAt& read, std::vector<SevenZipEntryAttributes>& entries) {
    entries.clear();
    uint8_t signature[kSignatureSize];
    static const uint8_t kMagic[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    if (size < kSignatureSize || !read(0, kSignatureSize, signature) ||
        std::memcmp(signature, kMagic, sizeof kMagic) != 0) {
        return false;
    }
    Cursor start(signature + 8, 24);
    uint32_t startCrc = 0, nextCrc = 0;
    uint64_t nextOffset = 0, nextSize = 0;
    start.Uint32(startCrc);
    // The checksum at offset 8 covers the 20 bytes from offset 12: header offset, header size and
    // header checksum. It is tested before any of them is used.
    if (crc32(0, signature + 12, 20) != startCrc) return false;
    Cursor fields(signature + 12, 20);
    auto u64 = [&fields](uint64_t& out) {
        uint32_t lo = 0, hi = 0;
        const bool ok = fields.Uint32(lo) && fields.Uint32(hi);
        out = static_cast<uint64_t>(hi) << 32 | lo;
        return ok;
    };
    u64(nextOffset);
    u64(nextSize);
    fields.Uint32(nextCrc);
    if (nextSize == 0) return true;  // an empty archive
    // The order matters: once nextOffset is known to fit behind the start block, the last
    // subtraction cannot wrap. With a size of 1000 and an offset of 900, at most 68 header bytes
    // remain.
    if (nextSize > kMaxHeader || nextOffset > size - kSignatureSize || nextSize > size - kSignatureSize - nextOffset) {
        return false;
    }
    std::vector<uint8_t> header(static_cast<std::size_t>(nextSize));
    if (!read(kSignatureSize + nextOffset, header.size(), header.data())) return false;
    if (crc32(0, header.data(), static_cast<uInt>(header.size())) != nextCrc) return false;

    // A packed header is unpacked first (it may be packed again, a few times at most).
    for (int depth = 0; depth < 4 && !header.empty() && header[0] == kEncodedHeader; ++depth) {
        Cursor in(header.data() + 1, header.size() - 1);
        StreamsInfo info;
        // A packed header has to be one folder over one packed stream; the check below also limits
        // it to one coder with one output, which is what UnpackHeader can handle.
        if (!ReadStreamsInfo(in, info) || info.folders.size() != 1 || info.packSizes.size() != 1) return false;
        const FolderInfo& folder = info.folders[0];
        if (folder.coders.size() != 1 || folder.unpackSizes.size() != 1) return false;
        const uint64_t packSize = info.packSizes[0];
        if (packSize > kMaxHeader || info.packPos > size - kSignatureSize ||
            packSize > size - kSignatureSize - info.packPos) {
            return false;
        }
        std::vector<uint8_t> packed(static_cast<std::size_t>(packSize));
        if (!read(kSignatureSize + info.packPos, packed.size(), packed.data())) return false;
        std::vector<uint8_t> unpacked;
        if (!UnpackHeader(folder.coders[0], packed, folder.unpackSizes[0], unpacked)) return false;
        // The unpacked bytes become the header for the next round, where the loop condition looks
        // at their first byte again.
        header.swap(unpacked);
    }
    // Also turns away a header that is still packed after four rounds, or one that unpacked to
    // nothing.
    if (header.empty() || header[0] != kHeader) return false;
    Cursor in(header.data() + 1, header.size() - 1);
    if (!ReadHeader(in, entries)) {
        entries.clear();
        return false;
    }
    return true;
}

}  // namespace

// The descriptor stays open and belongs to the caller. pread takes its own offset, so the file
// position does not move.
bool ReadSevenZipAttributesFd(int fd, std::vector<SevenZipEntryAttributes>& entries) {
    struct stat st {};
    // Only a regular file has a st_size that the range checks can rely on.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto read = [fd](uint64_t offset, std::size_t size, uint8_t* out) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ends earlier than fstat reported, so the read fails rather than
            // returning a partly filled buffer.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    return ReadArchive(static_cast<uint64_t>(st.st_size), read, entries);
}

bool ReadSevenZipAttributes(const uint8_t* data, std::size_t size, std::vector<SevenZipEntryAttributes>& entries) {
    auto read = [data, size](uint64_t offset, std::size_t n, uint8_t* out) {
        // Tests the offset first so that size - offset cannot wrap.
        if (offset > size || n > size - offset) return false;
        std::memcpy(out, data + offset, n);
        return true;
    };
    return ReadArchive(size, read, entries);
}
