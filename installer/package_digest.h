// The SHA-256 digest of a package. The package is hashed and extracted from
// the same open file: the digest is computed from a descriptor the caller
// keeps, streaming, and the caller then reads that descriptor again from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Upper-case hexadecimal of the digest of `data`.
std::string Sha256Hex(std::string_view data);

// Streams the file from offset 0 through SHA-256 (64 KiB reads, pread, so the
// descriptor's offset is left alone). False on a read error; `hex` is then
// unchanged.
bool Sha256OfFile(int fd, std::string& hex);

// Case-insensitive comparison of two hexadecimal digests of equal length.
bool DigestTextEquals(std::string_view a, std::string_view b);
