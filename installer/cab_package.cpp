/*
 * Unpacks Microsoft cabinet files, including sets spread over several cabinets, beneath a
 * destination folder by driving libmspack through its own file callbacks. The package helper opens
 * the file and hands its descriptor to an extractor, which checks thread and arguments, opens the
 * first cabinet, appends its continuations and then writes the entries one after another. The
 * callbacks reach the extractor's state through the mspack_system pointer and leave error codes
 * there, which are copied to the extractor after the run. An extractor belongs to the thread that
 * made it, and one at a time may be active per thread; an abort flag is checked at each write.
 */
#include "installer/cab_package.h"

#include "compat/kernel/unique_fd.h"
#include "compat/paths/paths.h"
#include "installer/file_attributes.h"
#include "installer/install_error.h"
#include "installer/install_log.h"
#include "installer/path_policy.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <mspack.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <thread>
#include <atomic>

namespace Cabinet {

namespace {

// The names our file callbacks understand besides next-cabinet names.
constexpr const char* kPackageName = "\x01package";
// Opened for writing, this name stands for State::outputFd, so libmspack is never given a
// destination path.
constexpr const char* kOutputName = "\x01output";
// The first cabinet counts too, so at most 255 continuations are followed; this also bounds the
// loop over the set.
constexpr int kMaxCabinetsInSet = 256;
// Shortest arguments an extraction takes (folders with their final
// separator); shorter ones are refused with 1002.
constexpr std::size_t kMinDestination = 3;
// A folder of "." counts as "./" and just passes.
constexpr std::size_t kMinCabinetFolder = 2;
constexpr std::size_t kMinCabinetName = 2;

// What libmspack holds as an mspack_file pointer. It owns fd and keeps its own position, used with
// pread and pwrite: several handles are duplicates of one descriptor and would otherwise move each
// other's shared file position.
struct CabFile {
    CExtract::State* owner;
    int fd;
    off_t offset;
    // Zero here marks the first read through the handle, when cb_read looks at the signature.
    long long bytesRead;
};

}  // namespace

struct CExtract::State {
    // Has to stay the first member: state_of() turns the pointer libmspack passes back into a
    // State pointer by a plain cast.
    mspack_system system{};
    int packageFd = -1;     // not owned
    int cabinetDirFd = -1;  // owned
    int outputFd = -1;      // not owned: the file being written
    int rootFd = -1;        // owned: the destination
    // These three are cleared at the start of Run and filled by it and by the callbacks. ExtractFd
    // then merges them into the extractor's own fields.
    int libraryError = 0;
    int cabinetError = 0;
    int systemError = 0;
    mscab_decompressor* context = nullptr;  // owned: made by CreateFDIContext
    std::atomic<bool> abort{false};
    // The entry being written, for the progress hook.
    const CExtract::Hooks* hooks = nullptr;
    // Points at a local string of Run and is set just for the duration of one extract call.
    const std::string* entry = nullptr;
    uint64_t entrySize = 0;
    uint64_t entryWritten = 0;
};

namespace {

CExtract::State* state_of(mspack_system* self) { return reinterpret_cast<CExtract::State*>(self); }

// Serves three kinds of name: the two markers, which map to descriptors already open, and the next
// cabinet of a set. The last comes from cabinet data, so it must be a single component without a
// colon and is opened relative to the cabinet folder without following a link. A null result tells
// libmspack that the open failed.
mspack_file* cb_open(mspack_system* self, const char* name, int mode) {
    CExtract::State* s = state_of(self);
    int fd = -1;
    if (std::strcmp(name, kOutputName) == 0 && mode == MSPACK_SYS_OPEN_WRITE) {
        // A duplicate, because libmspack closes its handle when the entry is done, while Run still
        // needs outputFd to set the time and attributes.
        fd = dup(s->outputFd);
    } else if (mode != MSPACK_SYS_OPEN_READ) {
        return nullptr;
    } else if (std::strcmp(name, kPackageName) == 0) {
        fd = fcntl(s->packageFd, F_DUPFD_CLOEXEC, 0);
    } else if (compat::is_safe_component(name) && std::strchr(name, ':') == nullptr && s->cabinetDirFd >= 0) {
        fd = openat(s->cabinetDirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } else {
        s->cabinetError = cab_error::wrong_next_cabinet;
        return nullptr;
    }
    if (fd < 0) {
        s->systemError = errno;
        return nullptr;
    }
    auto* f = new CabFile{s, fd, 0, 0};
    return reinterpret_cast<mspack_file*>(f);
}

void cb_close(mspack_file* file) {
    auto* f = reinterpret_cast<CabFile*>(file);
    close(f->fd);
    delete f;
}

// Returns the bytes read, 0 at the end of the file and -1 on failure. An interrupted read is
// repeated.
int cb_read(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<CabFile*>(file);
    if (bytes < 0) return -1;
    ssize_t n;
    do {
        n = pread(f->fd, buffer, static_cast<std::size_t>(bytes), f->offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        f->owner->systemError = errno;
        return -1;
    }
    // The first read through a handle checks the signature.
    if (f->bytesRead == 0 && f->offset == 0 && n >= 4 && std::memcmp(buffer, "MSCF", 4) != 0) {
        // Both codes are more exact than the one libmspack would report, and Run keeps them in
        // preference. A read of fewer than four bytes skips this test and is left to libmspack.
        if (std::memcmp(buffer, "CRYP", 4) == 0) f->owner->libraryError = cab_error::encrypted;
        else f->owner->cabinetError = cab_error::not_a_cabinet;
        return -1;
    }
    f->offset += n;
    f->bytesRead += n;
    return static_cast<int>(n);
}

int cb_write(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<CabFile*>(file);
    // The flag is checked once per block, so an abort takes effect at the next write.
    if (f->owner->abort.load(std::memory_order_acquire)) {
        f->owner->cabinetError = cab_error::user_abort;
        return -1;
    }
    const char* data = static_cast<const char*>(buffer);
    int left = bytes;
    // pwrite may take less than it was given, so the rest is written in further rounds. A result
    // of 0 is treated as an I/O error, since repeating it could loop forever.
    while (left > 0) {
        const ssize_t n = pwrite(f->fd, data, static_cast<std::size_t>(left), f->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            f->owner->systemError = n < 0 ? errno : EIO;
            f->owner->cabinetError = cab_error::write_failed;
            return -1;
        }
        data += n;
        left -= static_cast<int>(n);
        f->offset += n;
    }
    CExtract::State* s = f->owner;
    // The hook gets the running total after the block is completely written, next to the size the
    // cabinet gives for the entry.
    s->entryWritten += static_cast<uint64_t>(bytes);
    if (s->hooks != nullptr && s->hooks->progress && s->entry != nullptr) {
        s->hooks->progress(*s->entry, s->entryWritten, s->entrySize);
    }
    return bytes;
}

// Moves the stored position without touching the descriptor, so a seek past the end succeeds here
// and shows up at the next read.
int cb_seek(mspack_file* file, off_t offset, int mode) {
    auto* f = reinterpret_cast<CabFile*>(file);
    off_t base = 0;
    if (mode == MSPACK_SYS_SEEK_CUR) {
        base = f->offset;
    } else if (mode == MSPACK_SYS_SEEK_END) {
        struct stat st {};
        if (fstat(f->fd, &st) != 0) return -1;
        base = st.st_size;
    } else if (mode != MSPACK_SYS_SEEK_START) {
        return -1;
    }
    // Refuses a position before the start: from 10 with an offset of -20 the test is 10 < 20.
    if (offset < 0 && base < -offset) return -1;
    f->offset = base + offset;
    return 0;
}

off_t cb_tell(mspack_file* file) { return reinterpret_cast<CabFile*>(file)->offset; }

// Diagnostic texts from libmspack are dropped; failures travel as error codes.
void cb_message(mspack_file*, const char*, ...) {}
void* cb_alloc(mspack_system*, size_t bytes) { return bytes ? std::malloc(bytes) : nullptr; }
void cb_free(void* p) { std::free(p); }
// libmspack passes the source first and memmove wants the destination first, hence the swap.
void cb_copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// Translates libmspack's codes for cases where no callback left a more exact one. Codes not
// listed, such as a failed checksum, count as a corrupt cabinet.
int cabinet_error_of(int mspackError) {
    switch (mspackError) {
        case MSPACK_ERR_OK: return cab_error::success;
        case MSPACK_ERR_OPEN: return cab_error::cabinet_not_found;
        case MSPACK_ERR_SIGNATURE: return cab_error::not_a_cabinet;
        case MSPACK_ERR_NOMEMORY: return cab_error::no_memory;
        case MSPACK_ERR_WRITE: return cab_error::write_failed;
        case MSPACK_ERR_DECRUNCH: return cab_error::decompress_failed;
        case MSPACK_ERR_ARGS: return cab_error::bad_parameters;
        default: return cab_error::corrupt;
    }
}


}  // namespace

// The views refer to string literals, so they stay valid however long a caller keeps them.
std::string_view ErrorText(int code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "Cabinet file (or part of splitted CAB) not found";
        case 2: return "The file is not a cabinet";
        case 3: return "Unknown cabinet version";
        case 4: return "Corrupt cabinet";
        case 5: return "Memory allocation failed";
        case 6: return "Unknown compression type";
        case 7: return "Failure decompressing data";
        case 8: return "Failure writing to target file";
        case 9: return "Cabinets in set have different RESERVE sizes";
        case 10: return "Cabinet returned on fdintNEXT_CABINET is incorrect";
        case 11: return "User aborted";
        case 1000: return "Could not load Cabinet.dll";
        case 1002: return "Invalid parameters passed to extraction function. Read the documentation!";
        case 1008: return "The CAB archive is encrypted but no decryption key was set.";
        case 1011: return "Cabinet.dll does not support calling the same CAB context from two different threads.";
        case 1012:
            return "There must be only one CExtract instance per thread at the same time! Call CleanUp() before you "
                   "use another instance in the same thread!";
        default: return "Unknown error";
    }
}

int64_t DosTimeToUnix(int year, int month, int day, int hour, int minute, int second, bool utc) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Lets mktime work out whether daylight saving time applied on that date; timegm takes the
    // fields as UTC.
    tm.tm_isdst = -1;
    return utc ? static_cast<int64_t>(timegm(&tm)) : static_cast<int64_t>(mktime(&tm));
}

bool CabEntryNameToUtf8(std::string_view raw, bool utf8Flag, std::string& out) {
    // Flagged names are taken byte for byte, with no check here that they are valid UTF-8.
    if (utf8Flag) {
        out.assign(raw);
        return true;
    }
    iconv_t cd = iconv_open("UTF-8", "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // A CP1252 character takes at most three bytes in UTF-8, the euro sign 0x80 becoming E2 82 AC,
    // so the buffer cannot run out. A name of 10 bytes gets 31, and the unused tail is cut off
    // below.
    std::string result(raw.size() * 3 + 1, '\0');
    char* in = const_cast<char*>(raw.data());
    std::size_t inLeft = raw.size();
    char* outPtr = result.data();
    std::size_t outLeft = result.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // A byte without a meaning in CP1252 makes the conversion fail. out is left untouched then,
    // and Run refuses the entry.
    if (rc == static_cast<std::size_t>(-1) || inLeft != 0) return false;
    result.resize(result.size() - outLeft);
    out = std::move(result);
    return true;
}

namespace {

// The extractor active on this thread (one at a time).
thread_local CExtract* t_activeExtractor = nullptr;

}  // namespace

// Fills in the callback table and notes the creating thread. The decompressor is made later by
// CreateFDIContext, which can fail and report why.
CExtract::CExtract() : state_(new State), creator_(std::this_thread::get_id()) {
    mspack_system& s = state_->system;
    s.open = cb_open;
    s.close = cb_close;
    s.read = cb_read;
    s.write = cb_write;
    s.seek = cb_seek;
    s.tell = cb_tell;
    s.message = cb_message;
    s.alloc = cb_alloc;
    s.free = cb_free;
    s.copy = cb_copy;
    s.null_ptr = nullptr;
}

CExtract::~CExtract() {
    // Only the creating thread's slot can be cleared; on another thread the
    // slot stays taken (1011).
    if (std::this_thread::get_id() == creator_) {
        if (t_activeExtractor == this) t_activeExtractor = nullptr;
    } else {
        libraryError_ = cab_error::wrong_thread;
    }
    // The decompressor goes before State because it frees its memory through the callbacks stored
    // there.
    if (state_->context != nullptr) mspack_destroy_cab_decompressor(state_->context);
    if (state_->cabinetDirFd >= 0) close(state_->cabinetDirFd);
    if (state_->rootFd >= 0) close(state_->rootFd);
    delete state_;
}

// Claims this thread's slot and makes the decompressor. It fails if another extractor holds the
// slot; for the holder a second call clears the errors and keeps the existing context. The slot
// stays taken until the destructor gives it back.
bool CExtract::CreateFDIContext() {
    if (std::this_thread::get_id() != creator_) {
        libraryError_ = cab_error::wrong_thread;
        return false;
    }
    if (t_activeExtractor != nullptr && t_activeExtractor != this) {
        libraryError_ = cab_error::one_per_thread;
        return false;
    }
    t_activeExtractor = this;
    libraryError_ = cabinetError_ = systemError_ = 0;
    if (state_->context != nullptr) return true;
    state_->context = mspack_create_cab_decompressor(&state_->system);
    if (state_->context == nullptr) {
        libraryError_ = cab_error::no_library;
        return false;
    }
    return true;
}

// Just sets the flag and does no thread check, so it can be called from another thread while an
// extraction runs.
void CExtract::Abort() { state_->abort.store(true, std::memory_order_release); }

// pread leaves the descriptor's position alone. The encrypted signature is accepted too, so that
// such a package gets as far as cb_read and is reported as encrypted, not as something other than
// a cabinet.
bool CExtract::IsCabinet(int fd) {
    char head[4];
    if (pread(fd, head, 4, 0) != 4) return false;
    return std::memcmp(head, "MSCF", 4) == 0 || std::memcmp(head, "CRYP", 4) == 0;
}

std::string CExtract::ErrorMessage() const {
    // A library error takes precedence over a cabinet error when both are set.
    return std::string(ErrorText(libraryError_ != 0 ? libraryError_ : cabinetError_));
}

bool CExtract::ExtractFile(const std::string& cabinetPath, const std::string& destination) {
    // Splits at the last slash: "/data/a.cab" gives the folder "/data/" and the name "a.cab", and
    // a bare "a.cab" gives "./". The name is only measured; the file is opened by its full path.
    const auto slash = cabinetPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : cabinetPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? cabinetPath : cabinetPath.substr(slash + 1);
    if (std::this_thread::get_id() != creator_) {
        libraryError_ = cab_error::wrong_thread;
        return false;
    }
    if (name.size() < kMinCabinetName) {
        cabinetError_ = systemError_ = 0;
        libraryError_ = cab_error::bad_parameters;
        return false;
    }
    compat::unique_fd fd(open(cabinetPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        systemError_ = errno;
        cabinetError_ = cab_error::cabinet_not_found;
        return false;
    }
    return ExtractFd(fd.get(), folder, destination);
}

// Borrows fd, which the caller keeps and closes. After the checks it opens both folders, lets Run
// do the work and then collects the errors.
bool CExtract::ExtractFd(int fd, const std::string& cabinetFolder, const std::string& destination) {
    if (std::this_thread::get_id() != creator_) {
        libraryError_ = cab_error::wrong_thread;
        return false;
    }
    // A caller that made no context gets one here (the same thread rules).
    if (state_->context == nullptr && !CreateFDIContext()) return false;
    libraryError_ = cabinetError_ = systemError_ = 0;
    filesWritten_ = 0;
    // The folders are measured with their final separator.
    const auto withSlash = [](const std::string& path) {
        // "/a" counts as 3 and passes as a destination, while "/" counts as 1 and an empty path as
        // 0, so both are refused.
        return path.empty() || path.back() == '/' ? path.size() : path.size() + 1;
    };
    if (fd < 0 || withSlash(destination) < kMinDestination || withSlash(cabinetFolder) < kMinCabinetFolder) {
        libraryError_ = cab_error::bad_parameters;
        return false;
    }
    state_->packageFd = fd;
    // A descriptor left from an earlier extraction is closed before it is replaced.
    if (state_->cabinetDirFd >= 0) close(state_->cabinetDirFd);
    // A failure here is not an error in itself, since a single cabinet needs no neighbours.
    // cb_open refuses a continuation when this descriptor is negative.
    state_->cabinetDirFd = open(cabinetFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (state_->rootFd >= 0) close(state_->rootFd);
    state_->rootFd = open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (state_->rootFd < 0) {
        systemError_ = errno;
        cabinetError_ = cab_error::write_failed;
        return false;
    }
    const bool ok = Run(destination);
    // Codes already set on the extractor are kept; the run's codes fill just the fields that are
    // still zero.
    if (libraryError_ == 0) libraryError_ = state_->libraryError;
    if (cabinetError_ == 0) cabinetError_ = state_->cabinetError;
    if (systemError_ == 0) systemError_ = state_->systemError;
    // A system error alone does not make the extraction fail; it adds detail to the other two.
    return ok && libraryError_ == 0 && cabinetError_ == 0;
}

// Works in two passes: first the complete set of cabinets is chained together, then the entries
// are written. It stops at the first failure, and entries finished before that stay on disk. The
// destination text serves the log and the afterCopy hook; files are created relative to rootFd.
bool CExtract::Run(const std::string& destination) {
    State& s = *state_;
    s.libraryError = s.cabinetError = s.systemError = 0;
    struct Context {
        mscab_decompressor* p;
        mscab_decompressor* get() const { return p; }
        mscab_decompressor* operator->() const { return p; }
    } d{s.context};
    mscabd_cabinet* first = d->open(d.get(), const_cast<char*>(kPackageName));
    if (first == nullptr) {
        // A code left by a callback says more than libmspack's own, so it is not overwritten.
        if (s.libraryError == 0 && s.cabinetError == 0) s.cabinetError = cabinet_error_of(d->last_error(d.get()));
        return false;
    }
    // Declared before closer so that it is destroyed after it: the cabinets are closed while the
    // names they point to still exist. A set also keeps its strings in place as more are added.
    std::set<std::string> seen;
    struct CloseSet {
        mscab_decompressor* d;
        mscabd_cabinet* first;
        ~CloseSet() { d->close(d, first); }
    } closer{d.get(), first};
    int cabinets = 1;

    // Continuation cabinets: single names in the same folder, each once.
    mscabd_cabinet* last = first;
    for (;;) {
        // Called for each cabinet in turn with an index from 0; the last one reports an empty next
        // name.
        if (hooks_.cabinetInfo) hooks_.cabinetInfo(cabinets - 1, last->nextname != nullptr ? last->nextname : "");
        if (last->nextname == nullptr) break;
        const std::string next = last->nextname;
        if (hooks_.nextCabinet && !hooks_.nextCabinet(next)) {
            s.cabinetError = cab_error::user_abort;
            return false;
        }
        // libmspack keeps the name it was opened with until the cabinet is
        // closed: the set's copy lives as long as the cabinets.
        const auto [kept, fresh] = seen.insert(next);
        // fresh is false when the name was seen before, which ends circular sets: in a chain
        // b.cab, c.cab, b.cab the second b.cab is refused.
        if (!compat::is_safe_component(next) || next.find(':') != std::string::npos || !fresh ||
            cabinets >= kMaxCabinetsInSet) {
            InstallLogLine(InstallLogLevel::Error) << "[CExtract::ExtractFile] refused next cabinet:" << next;
            s.cabinetError = cab_error::wrong_next_cabinet;
            return false;
        }
        mscabd_cabinet* cab = d->open(d.get(), const_cast<char*>(kept->c_str()));
        if (cab == nullptr) {
            if (s.cabinetError == 0 && s.libraryError == 0) s.cabinetError = cab_error::cabinet_not_found;
            return false;
        }
        // An appended cabinet belongs to the set and is freed with the first
        // one; only a cabinet that could not be appended is closed alone.
        if (d->append(d.get(), last, cab) != MSPACK_ERR_OK) {
            d->close(d.get(), cab);
            s.cabinetError = cab_error::wrong_next_cabinet;
            return false;
        }
        ++cabinets;
        last = cab;
    }

    // Appending merged the file lists, so starting at the first cabinet reaches the entries of the
    // whole set, including those whose data runs across two cabinets.
    for (mscabd_file* file = first->files; file != nullptr; file = file->next) {
        std::string name;
        std::vector<std::string> parts;
        // A name that cannot be converted or split into a plain relative path ends the extraction;
        // it is not merely skipped.
        if (!CabEntryNameToUtf8(file->filename, (file->attribs & MSCAB_ATTRIB_UTF_NAME) != 0, name) ||
            SplitRelativePath(std::string_view(name), parts) != PathVerdict::ok) {
            InstallLogLine(InstallLogLevel::Error) << "[CExtract::ExtractFile] refused entry name:" << name;
            s.cabinetError = cab_error::write_failed;
            return false;
        }
        // The hooks see the entry as a relative path with "/" separators.
        std::string entry;
        for (const std::string& part : parts) entry += (entry.empty() ? "" : "/") + part;
        // A hook that returns false skips this entry alone, before any folder is made for it.
        if (hooks_.beforeCopy && !hooks_.beforeCopy(entry)) continue;
        const std::vector<std::string> folder(parts.begin(), parts.end() - 1);
        if (!folder.empty()) {
            const int rc = CreateFoldersBeneath(s.rootFd, folder, 0755);
            if (rc != 0) {
                // CreateFoldersBeneath reports failure as a negative errno, and so does
                // OpenBeneath below, hence the change of sign.
                s.systemError = -rc;
                s.cabinetError = cab_error::write_failed;
                return false;
            }
        }
        // A read-only file of the same name is replaced.
        std::string leaf;
        {
            compat::unique_fd parent(OpenParentBeneath(s.rootFd, parts, leaf));
            struct stat st {};
            // Opening a read-only file for writing would fail, so a regular file is unlinked and
            // made anew; other hard links to it keep their old content. Links and folders are not
            // removed here.
            if (parent.valid() && fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                unlinkat(parent.get(), leaf.c_str(), 0);
            }
        }
        const int out = OpenBeneath(s.rootFd, parts, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) {
            s.systemError = -out;
            s.cabinetError = cab_error::write_failed;
            return false;
        }
        compat::unique_fd outFd(out);
        // Lent to cb_open, which duplicates it when libmspack opens the output name.
        s.outputFd = outFd.get();
        s.hooks = &hooks_;
        s.entry = &entry;
        s.entrySize = file->length;
        s.entryWritten = 0;
        const int rc = d->extract(d.get(), file, const_cast<char*>(kOutputName));
        s.outputFd = -1;
        // entry goes out of scope with this round of the loop, so the pointer is cleared and no
        // later write can report through it.
        s.entry = nullptr;
        if (rc != MSPACK_ERR_OK) {
            if (s.cabinetError == 0 && s.libraryError == 0) s.cabinetError = cabinet_error_of(rc);
            // An aborted run leaves no partial file behind.
            if (s.cabinetError == cab_error::user_abort) {
                // Closes our descriptor, then removes the name through its parent folder.
                outFd.reset();
                std::string name2;
                compat::unique_fd parent(OpenParentBeneath(s.rootFd, parts, name2));
                if (parent.valid()) unlinkat(parent.get(), name2.c_str(), 0);
            }
            InstallLogLine(InstallLogLevel::Error) << "[CExtract::ExtractFile] extract failed:" << destination << "/"
                                                   << name;
            return false;
        }
        // This attribute bit decides whether the entry's time is read as UTC or as local time.
        const bool utc = (file->attribs & 0x100) != 0;
        const int64_t when = DosTimeToUnix(file->date_y, file->date_m, file->date_d, file->time_h, file->time_m,
                                           file->time_s, utc);
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        // Done after the data is written, because each write would set the modification time
        // again. The result is not checked, so a file system that refuses the time does not fail
        // the entry.
        futimens(outFd.get(), times);
        // Read-only, hidden, system and archive.
        SetFileAttributesFd(outFd.get(), static_cast<uint32_t>(file->attribs) & 0x27u);
        // Closed by hand because close can report a write error that was held back until now, as
        // on network file systems. release() gives up ownership first, so the descriptor is not
        // closed twice.
        if (close(outFd.release()) != 0) {
            s.systemError = errno;
            s.cabinetError = cab_error::write_failed;
            return false;
        }
        // Counts entries that were written and closed without error; skipped ones are not
        // included.
        ++filesWritten_;
        // Adds a slash only when the destination lacks one. back() is valid because ExtractFd has
        // refused an empty destination.
        if (hooks_.afterCopy) hooks_.afterCopy(entry, destination + (destination.back() == '/' ? "" : "/") + entry);
    }
    return true;
}

}  // namespace Cabinet

namespace {

// Logs the failure and reduces it to an installer code. Running out of space or quota gets its own
// code; other failures count as a bad package.
uint32_t cab_result(Cabinet::CExtract& extract, bool ok) {
    if (ok) return 0;
    std::string message = extract.ErrorMessage();
    if (extract.SystemError() != 0) message += "\nError " + std::to_string(extract.SystemError()) + ": ";
    InstallLogLine(InstallLogLevel::Info) << "[CTarnCabPackageHelper::ExtractCabFile] CAB error:" << message;
    const int sys = extract.SystemError();
    return sys == ENOSPC || sys == EDQUOT ? install_code::disk_full : install_code::package_check_failed;
}

}  // namespace

// Opens the package by path and leaves the rest to ExtractCabFd; fd stays open until that call
// returns.
uint32_t CTarnCabPackageHelper::ExtractCabFile(const CStdString& package, const CStdString& destination) {
    if (package.IsEmpty() || destination.IsEmpty()) return install_code::cab_open_failed;
    const std::string path = ToUtf8(package.View());
    compat::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return install_code::cab_open_failed;
    const auto slash = path.rfind('/');
    // The folder is where continuation cabinets are looked for: "/x/setup.cab" gives "/x/", and a
    // bare file name gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    return ExtractCabFd(fd.get(), CStdString(FromUtf8(folder)), destination);
}

// For callers that already hold the package open. The descriptor is borrowed and remains theirs to
// close.
uint32_t CTarnCabPackageHelper::ExtractCabFd(int fd, const CStdString& packageFolder, const CStdString& destination) {
    if (fd < 0 || packageFolder.IsEmpty() || destination.IsEmpty()) return install_code::cab_open_failed;
    // Being local, the extractor gives back the thread's slot on return. If another one is already
    // active on this thread, CreateFDIContext fails and the call ends with cab_open_failed.
    Cabinet::CExtract extract;
    if (!extract.CreateFDIContext() || !Cabinet::CExtract::IsCabinet(fd)) return install_code::cab_open_failed;
    const bool ok = extract.ExtractFd(fd, ToUtf8(packageFolder.View()), ToUtf8(destination.View()));
    return cab_result(extract, ok);
}
