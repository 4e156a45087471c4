/*
 * Splits the attribute bits between the file's mode and one extended attribute, and joins them
 * again on reading. SetFileAttributesFd changes the mode first and then calls WriteStore; both
 * store helpers mask with the stored bits, so read-only and directory never enter the text.
 * Setting 0x23, for example, clears the write bits and stores "0x22".
 */
#include "installer/file_attributes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

bool Unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

uint32_t ReadStore(int fd) {
    char text[16] = {};
    const ssize_t n = fgetxattr(fd, kAttributeStoreName, text, sizeof text - 1);
    // A missing, empty or unreadable attribute, or one longer than 15 characters, reads as no
    // stored bits.
    if (n <= 0) return 0;
    text[n] = '\0';
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text) return 0;
    return static_cast<uint32_t>(value) & file_attribute::stored;
}

bool WriteStore(int fd, uint32_t bits) {
    bits &= file_attribute::stored;
    if (bits == 0) {
        // Nothing to remove is success, as is a file system that has no such attributes.
        if (fremovexattr(fd, kAttributeStoreName) == 0 || errno == ENODATA || Unsupported(errno)) return true;
        return false;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof text, "0x%x", bits);
    if (fsetxattr(fd, kAttributeStoreName, text, static_cast<size_t>(n), 0) == 0) return true;
    return Unsupported(errno);
}

}  // namespace

bool SetFileAttributesFd(int fd, uint32_t attributes) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    if ((attributes & file_attribute::read_only) != 0) {
        mode &= static_cast<mode_t>(~0222);
    } else if ((mode & S_IWUSR) == 0) {
        // Only the owner's write bit comes back: 0444 becomes 0644.
        mode |= S_IWUSR;
    }
    if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0) return false;
    return WriteStore(fd, attributes);
}

uint32_t GetFileAttributesFd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    uint32_t attributes = ReadStore(fd);
    if ((st.st_mode & 0222) == 0) attributes |= file_attribute::read_only;
    if (S_ISDIR(st.st_mode)) attributes |= file_attribute::directory;
    return attributes == 0 ? file_attribute::normal : attributes;
}

bool CopyStoredAttributes(int from, int to) { return WriteStore(to, ReadStore(from)); }
