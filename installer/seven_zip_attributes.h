// The Windows attributes a 7z archive stores for its entries. libarchive
// reports entries and their Unix modes but not the hidden and system bits, so
// the archive's header is read here as well: the signature header, the next
// header (plain, or packed with LZMA, LZMA2 or Copy and unpacked through
// liblzma), and its file list with names and attributes. Every length and
// count is checked against the bytes that are there; a header this reader does
// not understand answers false and the caller keeps what libarchive gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SevenZipEntryAttributes {
    std::u16string name;        // as stored (UTF-16, either separator)
    bool hasAttributes = false;
    uint32_t attributes = 0;    // the stored value, unchanged
};

// Reads the entry list of the archive in the open file `fd` (positioned reads,
// the offset is not used). The entries are in archive order.
bool ReadSevenZipAttributesFd(int fd, std::vector<SevenZipEntryAttributes>& entries);
// The same for an archive in memory.
bool ReadSevenZipAttributes(const uint8_t* data, std::size_t size, std::vector<SevenZipEntryAttributes>& entries);
