// 7z package extraction. C7zWrap unpacks a whole archive into a destination
// folder through libarchive and maps every failure to one of its codes;
// C7zPackageHepler is the entry the package thread calls first (a package
// that is no 7z archive answers 10101, and the caller tries CAB next).
//
// Every entry name goes through the path policy (installer/path_policy.h):
// "..", absolute names, drives, UNC names, ':' and NUL are refused with 10102,
// and files and folders are created only beneath the destination, never
// through a symlink. Not thread-safe: one extraction belongs to one thread.
#pragma once

#include "compat/kernel/unique_fd.h"
#include "installer/seven_zip_attributes.h"
#include "installer/std_string.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct archive;

namespace TarnInstaller {

namespace seven_zip_code {
inline constexpr uint32_t ok = 0;
inline constexpr uint32_t empty_argument = 10100;
inline constexpr uint32_t cannot_open = 10101;
inline constexpr uint32_t bad_entry_name = 10102;
inline constexpr uint32_t decode_failed = 10103;
inline constexpr uint32_t create_dir_failed = 10104;
inline constexpr uint32_t open_output_failed = 10105;
inline constexpr uint32_t write_failed = 10106;
inline constexpr uint32_t close_failed = 10107;
inline constexpr uint32_t create_failed = 10108;
inline constexpr uint32_t disk_full = 10016;
}  // namespace seven_zip_code

// The attribute value applied for a stored one: values of 0x10000000 and
// more keep their low 15 bits (0x80000020 gives 0x20).
uint32_t StoredAttributesToApply(uint32_t stored);

class C7zWrap {
public:
    C7zWrap(const CStdString& archive, const CStdString& destination);
    virtual ~C7zWrap();
    C7zWrap(const C7zWrap&) = delete;
    C7zWrap& operator=(const C7zWrap&) = delete;

    // Opens the archive by path and extracts every entry. 0 or a code.
    uint32_t ExtractAll();
    // The same from an open file (read from offset 0; the descriptor stays
    // the caller's), so that the file that was hashed is the file extracted.
    uint32_t ExtractAllFromFd(int fd);
    // The same from bytes in memory.
    uint32_t ExtractAllFromMemory(const void* data, std::size_t size);

    // How many file and folder entries were written.
    std::size_t EntriesWritten() const { return written_; }

private:
    // Opens the archive's file for reading; 0, 10100 or 10101 (logged).
    uint32_t OpenFile(compat::unique_fd& fd);
    // The entry's path below the destination, checked by the path policy;
    // empty (logged) for a name that is refused.
    std::string GetEntryPath(const char* name);
    uint32_t ExtractOpened(archive* reader);
    uint32_t CreateDir(const std::string& relative);
    // Decodes the file entry `index` (the reader's current entry) into the
    // decode cache: its bytes are then `cache_` from `cachedOffset_`,
    // `cachedSize_` long. 0, or 10103 (logged) when it cannot be decoded.
    uint32_t ExtractOneFile(archive* reader, std::size_t index, const std::string& fullPath);
    // Writes entry `index`'s bytes from the decode cache to the output file:
    // 0, 10105, 10106 (also when the cache holds another entry), 10107 or
    // 10016 (logged).
    uint32_t OutFile(std::size_t index, const std::string& relative, const std::string& fullPath, long long mtime,
                     long mtimeNsec, bool hasMtime, mode_t mode, const uint32_t* attributes);
    const uint32_t* StoredAttributes(std::size_t index, const std::string& relative) const;

    CStdString archive_;
    CStdString destination_;
    int rootFd_ = -1;
    std::size_t written_ = 0;
    std::vector<SevenZipEntryAttributes> stored_;  // from the archive's header, when it could be read
    // The decode cache: the output buffer, the entry it holds (-1 when
    // none) and that entry's offset and size in the buffer.
    std::vector<unsigned char> cache_;
    long long cachedIndex_ = -1;
    std::size_t cachedOffset_ = 0;
    std::size_t cachedSize_ = 0;
};

class C7zPackageHepler {
public:
    virtual ~C7zPackageHepler() = default;
    uint32_t Extract7zFile(const CStdString& archive, const CStdString& destination);
    // From an open package file (see C7zWrap::ExtractAllFromFd).
    uint32_t Extract7zFd(int fd, const CStdString& destination);
};

}  // namespace TarnInstaller
