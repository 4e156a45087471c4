/*
 * Unpacks a 7z archive, given as a path, an open descriptor or bytes in memory, below an existing
 * destination folder. The archive's own header is read first for the stored Windows attributes,
 * then libarchive walks the same data from the start. One loop takes the entries in order, checks
 * the name, and creates a folder or streams a file's blocks to disk, giving the finished file its
 * time, mode and attributes. The two readings are joined by entry index and confirmed by name. The
 * first failure ends the run with its code, and what was written before it stays on disk.
 */
#include "installer/seven_zip_package.h"

#include "compat/kernel/unique_fd.h"
#include "installer/file_attributes.h"
#include "installer/install_log.h"
#include "installer/path_policy.h"
#include "installer/seven_zip_attributes.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace TarnInstaller {

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader accepts the 7z format alone, so data in another container fails at the open instead
// of being unpacked here. The result may be null, which the callers test before they use it.
ArchivePtr new_reader() {
    ArchivePtr reader(archive_read_new());
    if (reader) archive_read_support_format_7zip(reader.get());
    return reader;
}

// Entry names are kept as UTF-16 in the archive; libarchive converts them
// through the thread's locale. A UTF-8 character type for the extraction's
// thread makes every name convertible, whatever the process locale is.
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale() {
        // With a zero base locale the categories outside LC_CTYPE take their POSIX defaults. If
        // the locale cannot be created, locale_ stays zero and both this constructor and the
        // destructor leave the thread's locale alone.
        locale_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
    }
    ~ScopedUtf8Locale() {
        if (locale_ != static_cast<locale_t>(0)) {
            // The thread must be switched back before the locale is freed, because freeing a
            // locale that is still in use is undefined. Nested scopes work too: the inner one puts
            // back the outer one's locale.
            uselocale(previous_);
            freelocale(locale_);
        }
    }
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    locale_t locale_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

// Loops because write() may take less than it was given: of 100 bytes it may accept 60, and the
// next round then sends the remaining 40. On false, errno tells the reason, and OutFile uses it to
// recognise a full disk.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A write of zero bytes sets no errno, so one is supplied here; otherwise the caller
            // would judge the failure by a stale value.
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// An exhausted quota counts as a full disk, since in both cases there is no room left for the
// data.
bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace

// The limit itself is masked: 0x10000000 gives 0, while 0x0FFFFFFF passes unchanged. Bit 15 is
// dropped along with the upper half, so 0x81A48021 gives 0x21.
uint32_t StoredAttributesToApply(uint32_t stored) { return stored >= 0x10000000u ? (stored & 0x7FFFu) : stored; }

C7zWrap::C7zWrap(const CStdString& archive, const CStdString& destination)
    : archive_(archive), destination_(destination) {}

C7zWrap::~C7zWrap() {
    // The folder descriptor is opened by the first extraction and kept for the object's lifetime,
    // so it is released here and not at the end of a run.
    if (rootFd_ >= 0) close(rootFd_);
}

uint32_t C7zWrap::OpenFile(compat::unique_fd& fd) {
    if (archive_.IsEmpty()) {
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::OpenFile() source file is empty.";
        return seven_zip_code::empty_argument;
    }
    fd.reset(open(ToUtf8(archive_.View()).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::OpenFile() invalid source file, filename:"
                                               << archive_.View() << ", 7z return error code = " << errno;
        return seven_zip_code::cannot_open;
    }
    return seven_zip_code::ok;
}

uint32_t C7zWrap::ExtractAll() {
    compat::unique_fd fd;
    const uint32_t rc = OpenFile(fd);
    // The local fd owns the file and closes it on return; ExtractAllFromFd merely borrows it.
    return rc != seven_zip_code::ok ? rc : ExtractAllFromFd(fd.get());
}

std::string C7zWrap::GetEntryPath(const char* name) {
    std::vector<std::string> parts;
    // The null test has to come first, because a string_view cannot be built from a null pointer.
    // libarchive answers null when it cannot give the name as UTF-8.
    if (name == nullptr || SplitRelativePath(std::string_view(name), parts) != PathVerdict::ok) {
        InstallLogLine(InstallLogLevel::Error)
            << "C7zWrap::GetEntryPath(), refused entry name:" << (name ? name : "NULL");
        return {};
    }
    // The path is rebuilt from the checked components, so later steps work with this form and not
    // with the raw stored name. StoredAttributes builds its side of the comparison in the same
    // way.
    return JoinComponents(parts);
}

uint32_t C7zWrap::ExtractAllFromFd(int fd) {
    ScopedUtf8Locale utf8;
    // Failing to read the attributes does not stop the extraction. The list is emptied so that a
    // partly filled one, or one from an earlier run, cannot be applied to these entries.
    if (!ReadSevenZipAttributesFd(fd, stored_)) stored_.clear();
    ArchivePtr reader = new_reader();
    // libarchive reads from the descriptor's current offset, which may stand anywhere after the
    // caller has used the file, for example at the end after hashing. The rewind therefore comes
    // before the open.
    if (!reader || lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(reader.get(), fd, 0x40000) != ARCHIVE_OK) {
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::OpenFile() invalid source file, filename:"
                                               << archive_.View() << ", 7z return error code = "
                                               << (reader ? archive_errno(reader.get()) : 0);
        return seven_zip_code::cannot_open;
    }
    return ExtractOpened(reader.get());
}

uint32_t C7zWrap::ExtractAllFromMemory(const void* data, std::size_t size) {
    ScopedUtf8Locale utf8;
    if (!ReadSevenZipAttributes(static_cast<const uint8_t*>(data), size, stored_)) stored_.clear();
    ArchivePtr reader = new_reader();
    // libarchive reads straight from the caller's buffer, so the bytes must stay valid and
    // unchanged until ExtractOpened returns.
    if (!reader || archive_read_open_memory(reader.get(), data, size) != ARCHIVE_OK) {
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::OpenFile() invalid source file, filename:"
                                               << archive_.View() << ", 7z return error code = "
                                               << (reader ? archive_errno(reader.get()) : 0);
        return seven_zip_code::cannot_open;
    }
    return ExtractOpened(reader.get());
}

uint32_t C7zWrap::ExtractOpened(archive* reader) {
    ScopedUtf8Locale utf8;
    if (destination_.IsEmpty()) return seven_zip_code::empty_argument;
    if (rootFd_ < 0) {
        // O_PATH gives a handle that serves as the base for the later opens but cannot be read
        // itself. The folder must already exist, as nothing here creates it. Holding the
        // descriptor keeps all entries in the same folder even if its path is renamed meanwhile.
        rootFd_ = open(ToUtf8(destination_.View()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd_ < 0) {
            InstallLogLine(InstallLogLevel::Error) << "C7zWrap::CreateDir(), create directory failed, directory is:"
                                                   << destination_.View();
            return seven_zip_code::create_dir_failed;
        }
    }
    // The textual root is used for log messages; the files themselves are reached through rootFd_
    // and the relative path.
    const std::string root = ToUtf8(destination_.View());
    archive_entry* entry = nullptr;
    // The index advances for folders as well as files, because the stored attribute list is in
    // archive order and would otherwise fall out of step.
    for (std::size_t index = 0;; ++index) {
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) break;
        // A warning (a name the C locale cannot show) still gives the entry;
        // its name is read as UTF-8 below.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            // A damaged header: the first one means no archive was read at all.
            const bool first = archive_file_count(reader) <= 0;
            InstallLogLine(InstallLogLevel::Error)
                << "C7zWrap::ExtractOneFile(), extract file failed, filename is:" << root
                << ", 7z return error code = " << archive_errno(reader);
            return first && written_ == 0 ? seven_zip_code::cannot_open : seven_zip_code::decode_failed;
        }
        const std::string relative = GetEntryPath(archive_entry_pathname_utf8(entry));
        // One refused name ends the whole extraction rather than skipping that entry.
        if (relative.empty()) return seven_zip_code::bad_entry_name;
        const std::string full = root + "/" + relative;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            const uint32_t rc = CreateDir(relative);
            if (rc != 0) return rc;
            ++written_;
            continue;
        }
        if (type != AE_IFREG) {
            // Links and devices have no place in a package.
            InstallLogLine(InstallLogLevel::Error) << "C7zWrap::GetEntryPath(), refused entry type:" << full;
            return seven_zip_code::bad_entry_name;
        }
        // Read-only from the stored attributes; programs keep the execute
        // bits an archive made here stores in its Unix mode.
        const mode_t stored = archive_entry_mode(entry);
        // Just two questions are asked of the stored mode: can anyone write, and can anyone
        // execute. So 0700 becomes 0755, 0600 becomes 0644, and 0555 stays 0555.
        mode_t mode = (stored & 0222) == 0 ? 0444 : 0644;
        if ((stored & 0111) != 0) mode |= 0111;
        const uint32_t rc = OutFile(reader, relative, full, archive_entry_mtime(entry), archive_entry_mtime_nsec(entry),
                                    archive_entry_mtime_is_set(entry) != 0, mode, StoredAttributes(index, relative));
        if (rc != 0) return rc;
        // Counted after the entry has succeeded, so EntriesWritten() leaves out the one that
        // failed.
        ++written_;
    }
    return seven_zip_code::ok;
}

// The attributes the archive's header stores for entry `index`, taken only
// when that entry carries the same name as the one libarchive gave.
const uint32_t* C7zWrap::StoredAttributes(std::size_t index, const std::string& relative) const {
    // The stored list may be empty or shorter than libarchive's, so the index is checked before it
    // is used. A null result means that no attributes are applied to the file.
    if (index >= stored_.size() || !stored_[index].hasAttributes) return nullptr;
    std::vector<std::string> parts;
    if (SplitRelativePath(std::u16string_view(stored_[index].name), parts) != PathVerdict::ok ||
        JoinComponents(parts) != relative) {
        return nullptr;
    }
    // Points into stored_, so it holds until that list is next changed; OutFile uses it before the
    // next entry is read.
    return &stored_[index].attributes;
}

uint32_t C7zWrap::CreateDir(const std::string& relative) {
    std::vector<std::string> parts;
    // The verdict is not looked at because the name has already passed GetEntryPath. The split is
    // repeated just to get the components.
    SplitRelativePath(std::string_view(relative), parts);
    std::string leaf;
    compat::unique_fd parent(OpenParentBeneath(rootFd_, parts, leaf));
    if (!parent.valid() || mkdirat(parent.get(), leaf.c_str(), 0755) != 0) {
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::CreateDir(), create directory failed, directory is:"
                                               << ToUtf8(destination_.View()) << "/" << relative;
        return seven_zip_code::create_dir_failed;
    }
    return 0;
}

uint32_t C7zWrap::OutFile(archive* reader, const std::string& relative, const std::string& fullPath, long long mtime,
                          long mtimeNsec, bool hasMtime, mode_t mode, const uint32_t* attributes) {
    std::vector<std::string> parts;
    SplitRelativePath(std::string_view(relative), parts);
    // A read-only file of the same name is replaced, not written through.
    std::string leaf;
    {
        compat::unique_fd parent(OpenParentBeneath(rootFd_, parts, leaf));
        if (parent.valid()) {
            struct stat st {};
            // The check does not follow symlinks, so a link of this name is not taken for a
            // regular file and is not removed here. Unlinking also means that other hard links to
            // the old file keep their content.
            if (fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                unlinkat(parent.get(), leaf.c_str(), 0);
            }
        }
    }
    // Created writable whatever the final mode is; a read-only mode is set once the data is in
    // place.
    const int fd = OpenBeneath(rootFd_, parts, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        // OpenBeneath answers -errno: a full disk (no room for the new entry) is told apart.
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::OutFile(), open dest file failed, filename is:" << fullPath;
        return IsDiskFullError(-fd) ? seven_zip_code::disk_full : seven_zip_code::open_output_failed;
    }
    compat::unique_fd out(fd);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t position = 0;
    while (true) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            InstallLogLine(InstallLogLevel::Error)
                << "C7zWrap::ExtractOneFile(), extract file failed, filename is:" << fullPath
                << ", 7z return error code = " << archive_errno(reader);
            return seven_zip_code::decode_failed;
        }
        // Blocks may leave gaps. With position at 4096 and a block of 100 bytes at offset 8192,
        // the seek skips to 8192, the gap reads as zeros, and position becomes 8292.
        if (offset != position && lseek(out.get(), offset, SEEK_SET) < 0) return seven_zip_code::write_failed;
        if (!write_all(out.get(), static_cast<const char*>(block), size)) {
            const int error = errno;
            InstallLogLine(InstallLogLevel::Error)
                << "C7zWrap::OutFile(), write dest file failed, filename is:" << fullPath;
            return IsDiskFullError(error) ? seven_zip_code::disk_full : seven_zip_code::write_failed;
        }
        position = offset + static_cast<la_int64_t>(size);
    }
    // Fixes the length at the end of the last block. This matters when that block is empty and
    // lies beyond the data written, since a seek alone does not make a file longer.
    if (ftruncate(out.get(), position) != 0) return seven_zip_code::write_failed;
    if (hasMtime) {
        // The access time is left as it is. The time is set after the last write and the
        // truncation, as both would move the modification time again.
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), mtimeNsec}};
        futimens(out.get(), times);
    }
    // Changing the mode through the open descriptor does not take away its write access, so the
    // steps that follow still work on a file that is now read-only.
    if (mode != 0644) fchmod(out.get(), mode);
    // Hidden, system and archive as the archive stores them; read-only from them too.
    if (attributes != nullptr) SetFileAttributesFd(out.get(), StoredAttributesToApply(*attributes));
    // release() gives up ownership first, so the destructor does not close the same number a
    // second time. The result is checked because some file systems report a failed write only at
    // close.
    if (close(out.release()) != 0) {
        InstallLogLine(InstallLogLevel::Error) << "C7zWrap::OutFile(), close dest file failed, filename is:"
                                               << fullPath;
        return IsDiskFullError(errno) ? seven_zip_code::disk_full : seven_zip_code::close_failed;
    }
    return 0;
}

uint32_t C7zPackageHepler::Extract7zFile(const CStdString& archive, const CStdString& destination) {
    if (archive.IsEmpty() || destination.IsEmpty()) {
        InstallLogLine(InstallLogLevel::Error) << "[C7zPackageHepler::Extract7zFile] source file or dest path is empty";
        return seven_zip_code::empty_argument;
    }
    // A fresh object for each call, so neither the folder descriptor nor the attribute list
    // carries over from another package.
    C7zWrap wrap(archive, destination);
    return wrap.ExtractAll();
}

uint32_t C7zPackageHepler::Extract7zFd(int fd, const CStdString& destination) {
    if (fd < 0 || destination.IsEmpty()) {
        InstallLogLine(InstallLogLevel::Error) << "[C7zPackageHepler::Extract7zFile] source file or dest path is empty";
        return seven_zip_code::empty_argument;
    }
    // There is no path to show here, so this fixed text takes its place in the log lines that name
    // the archive.
    C7zWrap wrap(CStdString(u"(package)"), destination);
    return wrap.ExtractAllFromFd(fd);
}

}  // namespace TarnInstaller
