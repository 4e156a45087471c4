/*
 * Keeps a write-ahead log of file system changes, so that an unfinished install can be undone.
 * Each change method resolves its path, appends a checksummed record and then touches the disk,
 * renaming what it would replace to a backup name in the same folder. Commit flushes the changed
 * file systems, appends a commit record and lets Recover delete the backups; Rollback runs Recover
 * without that record, which undoes the changes newest first. Recover works from the journal file
 * alone, so it serves equally after a crash. UndoSince takes back only the tail of a transaction,
 * from the records held in memory.
 */
#include "installer/install_journal.h"

#include "compat/kernel/unique_fd.h"
#include "installer/file_system.h"
#include "installer/install_log.h"
#include "installer/path_policy.h"
#include "installer/std_string.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The kind decides what a, b and c hold. B has the transaction id in a, and C leaves all three
// empty. A has an absolute folder in a. D, T, F and R have a root and a path below it, and F and R
// add the backup name in c. M has a root, the old path and the new path. S has an absolute file
// and its absolute backup. The letters are stored on disk, and UndoRecord passes over one it does
// not know as if it were done.
constexpr char kBegin = 'B';
constexpr char kMakeDirsAbs = 'A';
constexpr char kMakeDir = 'D';
constexpr char kPutFile = 'F';
constexpr char kRemove = 'R';
constexpr char kMove = 'M';
constexpr char kSnapshot = 'S';
constexpr char kCommit = 'C';
// Undone by removing the folder with all its content, while an undone kMakeDir removes the folder
// only if it is empty.
constexpr char kMakeTree = 'T';

// Xors in each byte, then multiplies, wrapping modulo 2^64. The result is part of the journal
// format: with other constants, Decode rejects journals already on disk.
uint64_t Checksum(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Hexadecimal keeps spaces and line breaks in a path from splitting a record: "a b" becomes
// "612062". An empty text becomes "-", because Decode reads fields separated by blanks and would
// otherwise lose one.
std::string Hex(std::string_view text) {
    if (text.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    // The unsigned type matters: a UTF-8 byte above 127 could be negative as a plain char and
    // index outside the digits.
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reverses Hex and accepts lower-case digits only. On false, out may hold the bytes decoded so
// far.
bool Unhex(std::string_view hex, std::string& out) {
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // Two digits make one byte: "6b" gives 6 * 16 + 11 = 107.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// One line is 16 checksum digits, a blank, the body and a line break. A commit record has the body
// "C - - -", 7 characters, so its line is 16 + 1 + 7 + 1 = 25 long.
std::string Encode(const JournalRecord& r) {
    std::string body(1, r.kind);
    body += " " + Hex(r.a) + " " + Hex(r.b) + " " + Hex(r.c);
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Checksum(body)));
    return std::string(sum) + " " + body + "\n";
}

bool Decode(const std::string& line, JournalRecord& out) {
    // 19 is the 16 digits, the blank, the line break and at least one character of body. For the
    // 25-character commit line the body is 25 - 18 = 7 characters from position 17.
    if (line.size() < 19 || line[16] != ' ' || line.back() != '\n') return false;
    const std::string body = line.substr(17, line.size() - 18);
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Checksum(body)));
    // The checksum is compared before any field is parsed, so a damaged line cannot yield a path
    // to act on.
    if (line.compare(0, 16, sum) != 0) return false;
    std::istringstream in(body);
    std::string kind, a, b, c;
    if (!(in >> kind >> a >> b >> c) || kind.size() != 1) return false;
    out.kind = kind[0];
    return Unhex(a, out.a) && Unhex(b, out.b) && Unhex(c, out.c);
}

// The folder holding root/rel, opened beneath the root; -errno on failure.
struct Resolved {
    compat::unique_fd parent;
    std::string leaf;
    // A positive errno value, which callers copy straight into errno; it has a meaning only while
    // parent is invalid.
    int error = 0;
};

// Opens the parent but not the last component, so the result serves equally for an entry that does
// not exist yet. Changes then go through the descriptor with the *at calls and do not walk the
// path again.
Resolved ResolveUtf8(const std::string& root, const std::string& rel) {
    Resolved r;
    std::vector<std::string> components;
    if (SplitRelativePath(std::string_view(rel), components) != PathVerdict::ok) {
        r.error = EINVAL;
        return r;
    }
    // O_PATH is enough for a descriptor that only anchors *at calls. O_NOFOLLOW makes the open
    // fail when the root itself is a symbolic link.
    compat::unique_fd rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd.valid()) {
        r.error = errno;
        return r;
    }
    if (components.size() == 1) {
        // An entry right below the root: the root is its folder.
        r.leaf = components[0];
        r.parent = std::move(rootFd);
        return r;
    }
    const int parent = OpenParentBeneath(rootFd.get(), components, r.leaf);
    if (parent < 0) {
        r.error = -parent;
        return r;
    }
    r.parent.reset(parent);
    return r;
}

// A symbolic link counts as the entry itself, even when its target is gone. Pass st to learn the
// type as well.
bool EntryExists(int dirFd, const std::string& name, struct stat* st = nullptr) {
    struct stat local {};
    return fstatat(dirFd, name.c_str(), st != nullptr ? st : &local, AT_SYMLINK_NOFOLLOW) == 0;
}

// "/a/b" gives "/a"; "/a" and a text without a slash give "/".
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The absolute path of the folder `dirFd` (for tree removals).
std::string FdPath(int dirFd) {
    // readlink adds no terminating zero, so the string is built from the returned length. An empty
    // result means the path could not be found.
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// An entry that is already gone counts as removed, so an interrupted clean-up can be run again.
// UndoRecord also uses this for the trees that MakeTree made.
bool RemoveBackupAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (!EntryExists(dirFd, name, &st)) return true;
    if (S_ISDIR(st.st_mode)) {
        const std::string folder = FdPath(dirFd);
        // RemoveDirTree takes a path, not a descriptor. With an empty folder the text would become
        // "/" plus the name, an entry in the file system's root, hence the check first.
        return !folder.empty() && RemoveDirTree(folder + "/" + name);
    }
    return unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// Copies one regular file and reports success only after fsync, because SnapshotFile then gives
// the copy its final name, which the undo takes as proof of a complete backup.
bool CopyFileContent(const std::string& from, const std::string& to) {
    compat::unique_fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return false;
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A leftover from an earlier attempt has to go first, as O_EXCL below refuses an existing
    // name.
    unlink(to.c_str());
    compat::unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out.valid()) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // write may take fewer bytes than asked, so done advances by what was really written; an
        // interrupted call is repeated from the same place.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
    return fsync(out.get()) == 0;
}

// Has to cope with a change that was recorded but never made, and with one that an earlier undo
// already took back; both count as success. False means something is still to be undone, and makes
// Recover keep the journal.
bool UndoRecord(const JournalRecord& r) {
    switch (r.kind) {
    case kMakeDirsAbs:
        if (rmdir(r.a.c_str()) != 0 && errno != ENOENT) {
            // Something that is not ours lives there now: it stays.
            InstallLogLine(InstallLogLevel::Warning) << "[InstallJournal::Recover] folder kept: " << r.a;
        }
        return true;
    case kMakeDir: {
        Resolved at = ResolveUtf8(r.a, r.b);
        // A missing parent folder leaves nothing to undo below it. Any other error is a failure,
        // so that a later run tries again.
        if (!at.parent.valid()) return at.error == ENOENT;
        if (unlinkat(at.parent.get(), at.leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            InstallLogLine(InstallLogLevel::Warning) << "[InstallJournal::Recover] folder kept: " << r.b;
        }
        return true;
    }
    case kMakeTree: {
        Resolved at = ResolveUtf8(r.a, r.b);
        if (!at.parent.valid()) return at.error == ENOENT;
        // MakeTree records a name only after finding it free, so the content below it was not
        // there before the transaction.
        return RemoveBackupAt(at.parent.get(), at.leaf);
    }
    case kPutFile: {
        Resolved at = ResolveUtf8(r.a, r.b);
        if (!at.parent.valid()) return at.error == ENOENT;
        if (!r.c.empty()) {
            if (!EntryExists(at.parent.get(), r.c)) return true;  // never moved: the old file is in place
            // The rename replaces the new file in one step, even a half-written one, so there is
            // no moment without a file under the name.
            return renameat(at.parent.get(), r.c.c_str(), at.parent.get(), at.leaf.c_str()) == 0;
        }
        // Without a backup name there was no file before, so the undo is to delete the new one.
        return unlinkat(at.parent.get(), at.leaf.c_str(), 0) == 0 || errno == ENOENT;
    }
    case kRemove: {
        Resolved at = ResolveUtf8(r.a, r.b);
        if (!at.parent.valid()) return at.error == ENOENT;
        // No backup means that the rename never happened or has already been reversed.
        if (!EntryExists(at.parent.get(), r.c)) return true;
        return renameat(at.parent.get(), r.c.c_str(), at.parent.get(), at.leaf.c_str()) == 0;
    }
    case kMove: {
        Resolved from = ResolveUtf8(r.a, r.b);
        Resolved to = ResolveUtf8(r.a, r.c);
        if (!from.parent.valid() || !to.parent.valid()) return true;
        // Moves back only if the new name exists and the old one is free. Otherwise the move was
        // not made, was already undone, or the old name holds something that a rename would
        // destroy.
        if (!EntryExists(to.parent.get(), to.leaf) || EntryExists(from.parent.get(), from.leaf)) return true;
        return renameat(to.parent.get(), to.leaf.c_str(), from.parent.get(), from.leaf.c_str()) == 0;
    }
    case kSnapshot:
        // An empty backup path records that the file did not exist when the snapshot was taken, so
        // the undo deletes it.
        if (r.b.empty()) return unlink(r.a.c_str()) == 0 || errno == ENOENT;
        unlink((r.b + ".tmp").c_str());
        // The copy gets this name only once it is complete. Without it either SnapshotFile did not
        // succeed or the file was already put back, so the file stays as it is.
        if (access(r.b.c_str(), F_OK) != 0) return true;
        return rename(r.b.c_str(), r.a.c_str()) == 0;
    default: return true;
    }
}

// The counterpart of UndoRecord for a committed journal: removes what was kept for an undo. Kinds
// that keep no backup have nothing to drop and succeed.
bool DropBackup(const JournalRecord& r) {
    switch (r.kind) {
    case kPutFile:
    case kRemove: {
        if (r.c.empty()) return true;
        Resolved at = ResolveUtf8(r.a, r.b);
        if (!at.parent.valid()) return at.error == ENOENT;
        // The backup can be a whole folder, since RemoveEntry moves folders aside as well as
        // files.
        return RemoveBackupAt(at.parent.get(), r.c);
    }
    case kSnapshot:
        if (r.b.empty()) return true;
        unlink((r.b + ".tmp").c_str());
        return unlink(r.b.c_str()) == 0 || errno == ENOENT;
    default: return true;
    }
}

// Makes names created or deleted in the folder durable; syncing a file alone does not promise that
// for its directory entry. A failure is not reported.
void SyncFolder(const std::string& folder) {
    compat::unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) fsync(fd.get());
}

// Flushes every file system that holds one of `folders` (each once). A folder
// that is gone is skipped; false when a flush fails.
bool SyncFileSystems(const std::vector<std::string>& folders) {
    std::vector<dev_t> done;
    bool ok = true;
    for (const std::string& folder : folders) {
        compat::unique_fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0) continue;
        // Two folders with the same st_dev need a single syncfs, which covers their whole file
        // system.
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
        done.push_back(st.st_dev);
        // Goes on after a failure, so that the other file systems are still flushed.
        if (syncfs(fd.get()) != 0) ok = false;
    }
    return ok;
}

// The folder a record changes something in.
std::string RecordFolder(const JournalRecord& r) {
    // For an absolute path this is the parent, because the entry itself may be gone after an undo.
    // For the other kinds the root stands for everything below it. Begin and commit records give
    // an empty text, which callers skip.
    switch (r.kind) {
    case kMakeDirsAbs:
    case kSnapshot: return FolderOf(r.a);
    case kMakeDir:
    case kMakeTree:
    case kPutFile:
    case kRemove:
    case kMove: return r.a;
    default: return std::string();
    }
}

// `path` after its ancestor `from` was renamed to `to` (component-wise).
std::string MovedPath(const std::string& path, const std::string& from, const std::string& to) {
    // With from "app" and to "old", "app/bin/x" becomes "old/bin/x". "apple/x" stays, because the
    // character after the prefix must be a slash, and so does "app" itself.
    if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/') {
        return to + path.substr(from.size());
    }
    return path;
}

// Gives the text that goes into the record, which ResolveUtf8 splits again both for the change and
// for its undo. When ok is false the result is empty and must not be used.
std::string Utf8Rel(std::u16string_view rel, bool& ok) {
    std::vector<std::string> components;
    ok = SplitRelativePath(rel, components) == PathVerdict::ok;
    return ok ? JoinComponents(components) : std::string();
}

}  // namespace

// Acts only in builds that define the hook macro. With middle false the record is written and the
// change not yet made; with middle true a file or a backup is half done. Changes count from 1, so
// an unset variable, read as 0, stops nowhere.
void InstallJournalCrashPoint(int change, bool middle) {
#ifdef VANTOR_INSTALLER_CRASH_HOOK
    auto number = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr ? std::atoi(value) : 0;
    };
    // The variables are read once, at the first call; setting them later in the process has no
    // effect.
    static const int crashAt = number("VANTOR_INSTALL_CRASH_AT");
    static const int crashMid = number("VANTOR_INSTALL_CRASH_MID");
    static const int pauseAt = number("VANTOR_INSTALL_PAUSE_AT");
    if (!middle && crashAt > 0 && change == crashAt) raise(SIGKILL);
    if (middle && crashMid > 0 && change == crashMid) raise(SIGKILL);
    if (!middle && pauseAt > 0 && change == pauseAt) {
        // Tells the test where it stands and waits to be killed by pid.
        const std::string line = "journal-pause " + std::to_string(change) + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
        // pause returns after a handled signal, so the loop goes back to waiting.
        for (;;) pause();
    }
#else
    (void)change;
    (void)middle;
#endif
}

// Closes the descriptor and neither commits nor undoes. A journal left open this way stays on disk
// for a later Recover.
InstallJournal::~InstallJournal() {
    if (fd_ >= 0) close(fd_);
}

// Starts a transaction. O_EXCL makes this fail while a journal file exists at the path, so an
// earlier one has to be recovered first and is not overwritten.
bool InstallJournal::Begin(const std::string& journalPath) {
    if (fd_ >= 0) return false;
    const int fd = open(journalPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fd_ = fd;
    path_ = journalPath;
    uint8_t random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without random bytes the process id fills the array twice, lowest byte first: 0x1234
        // gives 34 12 00 00 34 12 00 00.
        for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<uint8_t>(getpid() >> (i % 4 * 8));
    }
    txid_ = Hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    sequence_ = 0;
    changes_ = 0;
    snapshotted_.clear();
    records_.clear();
    changedFolders_.clear();
    // The journal's own name must survive a power loss, or the next start would not find the
    // records.
    SyncFolder(FolderOf(journalPath));
    return Append({kBegin, txid_, {}, {}}, Flush::now);
}

// Callers make their change only after this returns true. Flush::later leaves the line to the next
// flush, which covers all lines written before it.
bool InstallJournal::Append(const JournalRecord& record, Flush flush) {
    if (fd_ < 0) return false;
    const std::string line = Encode(record);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t w = write(fd_, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    records_.push_back(record);
    unsynced_ = true;
    if (flush == Flush::now && !SyncJournal()) {
        // The caller will not make the change, so UndoSince must not see a record of it.
        records_.pop_back();
        return false;
    }
    const std::string folder = RecordFolder(record);
    // Gathers each folder once; Commit flushes the file systems these folders are on.
    if (!folder.empty() && std::find(changedFolders_.begin(), changedFolders_.end(), folder) == changedFolders_.end()) {
        changedFolders_.push_back(folder);
    }
    return true;
}

// A failed flush leaves unsynced_ set, so the next call tries again. fdatasync also writes the new
// file size, which is needed to read the appended lines.
bool InstallJournal::SyncJournal() {
    if (!unsynced_) return true;
    if (fdatasync(fd_) != 0) return false;
    unsynced_ = false;
    return true;
}

// The mark is the number of records to keep: with 5 records and a mark of 3, the fifth and then
// the fourth are undone. The records stay in the journal, so a later Recover meets them again,
// which is one reason why UndoRecord accepts a change already taken back.
bool InstallJournal::UndoSince(std::size_t mark) {
    bool ok = true;
    for (std::size_t i = records_.size(); i > mark; --i) {
        const JournalRecord& r = records_[i - 1];
        // UndoRecord stands before the && so that it still runs after an earlier failure.
        ok = UndoRecord(r) && ok;
        // A file put back from its snapshot needs a new one before its next change.
        if (r.kind == kSnapshot) std::erase(snapshotted_, r.a);
    }
    return ok;
}

// Makes a folder that must be new. An existing entry is refused with exists, since the undo
// deletes everything below the folder.
int InstallJournal::MakeTree(const std::string& root, std::u16string_view rel) {
    if (fd_ < 0) return journal_result::not_open;
    bool ok = false;
    const std::string relUtf8 = Utf8Rel(rel, ok);
    if (!ok) return journal_result::refused_path;
    Resolved at = ResolveUtf8(root, relUtf8);
    if (!at.parent.valid()) {
        errno = at.error;
        return at.error == EINVAL ? journal_result::refused_path : journal_result::io_failed;
    }
    if (EntryExists(at.parent.get(), at.leaf)) return journal_result::exists;
    // Nothing existing is moved or replaced here, so the record can wait for a later flush.
    if (!Append({kMakeTree, root, relUtf8, {}}, Flush::later)) return journal_result::journal_failed;
    BeforeChange();
    return mkdirat(at.parent.get(), at.leaf.c_str(), 0755) == 0 ? journal_result::ok : journal_result::io_failed;
}

// The backup lies in the folder of the original, so a plain rename within one file system moves it
// there and back. The number tells apart the backups of one transaction, the id those of different
// ones.
std::string InstallJournal::NextBackupName() { return ".ktxbak-" + txid_ + "-" + std::to_string(++sequence_); }

void InstallJournal::BeforeChange() { InstallJournalCrashPoint(++changes_, false); }

// Creates the missing folders from the top down with one record each, so that an undo, running
// backwards, removes the deepest first. Folders already there get no record and survive the undo.
int InstallJournal::MakeDirs(const std::string& path) {
    if (fd_ < 0) return journal_result::not_open;
    if (path.empty() || path[0] != '/') return journal_result::refused_path;
    std::string current;
    std::size_t pos = 1;
    // For "/opt/app", pos goes 1, 5, 9. The first pass takes "/opt", the second the whole text,
    // and 9 exceeds the length of 8, which ends the loop.
    while (pos <= path.size()) {
        const auto slash = path.find('/', pos);
        const std::string next = path.substr(0, slash == std::string::npos ? path.size() : slash);
        pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
        if (next.empty() || next == current) continue;
        current = next;
        struct stat st {};
        // lstat does not follow links, so a symbolic link on the way ends the call with io_failed,
        // even if it leads to a folder.
        if (lstat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return journal_result::io_failed;
            continue;
        }
        if (!Append({kMakeDirsAbs, current, {}, {}}, Flush::later)) return journal_result::journal_failed;
        BeforeChange();
        if (mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return journal_result::io_failed;
    }
    return journal_result::ok;
}

// Makes the last component only; its parent must exist. A folder already there is a success
// without a record, so an undo leaves it alone.
int InstallJournal::MakeDir(const std::string& root, std::u16string_view rel) {
    if (fd_ < 0) return journal_result::not_open;
    bool ok = false;
    const std::string relUtf8 = Utf8Rel(rel, ok);
    if (!ok) return journal_result::refused_path;
    Resolved at = ResolveUtf8(root, relUtf8);
    if (!at.parent.valid()) {
        errno = at.error;
        return at.error == EINVAL ? journal_result::refused_path : journal_result::io_failed;
    }
    struct stat st {};
    if (EntryExists(at.parent.get(), at.leaf, &st)) {
        if (S_ISDIR(st.st_mode)) return journal_result::ok;
        errno = EEXIST;
        return journal_result::io_failed;
    }
    if (!Append({kMakeDir, root, relUtf8, {}}, Flush::later)) return journal_result::journal_failed;
    BeforeChange();
    return mkdirat(at.parent.get(), at.leaf.c_str(), 0755) == 0 ? journal_result::ok : journal_result::io_failed;
}

// Moves an existing file aside, creates a new one under its name and lets the callback fill it.
// The callback must leave the descriptor open, since the mode is set afterwards. A failure after
// the record is written is not cleaned up here: the caller undoes it with UndoSince or Rollback.
int InstallJournal::PutFile(const std::string& root, std::u16string_view rel, const std::function<bool(int fd)>& write,
                            mode_t mode) {
    if (fd_ < 0) return journal_result::not_open;
    bool ok = false;
    const std::string relUtf8 = Utf8Rel(rel, ok);
    if (!ok) return journal_result::refused_path;
    Resolved at = ResolveUtf8(root, relUtf8);
    if (!at.parent.valid()) {
        errno = at.error;
        return at.error == EINVAL ? journal_result::refused_path : journal_result::io_failed;
    }
    struct stat st {};
    std::string backup;
    if (EntryExists(at.parent.get(), at.leaf, &st)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return journal_result::io_failed;
        }
        backup = NextBackupName();
    }
    // Moving an existing file aside waits for its record to be on disk; a new
    // file's record is flushed with the next such change or the commit.
    const Flush flush = backup.empty() ? Flush::later : Flush::now;
    if (!Append({kPutFile, root, relUtf8, backup}, flush)) return journal_result::journal_failed;
    BeforeChange();
    if (!backup.empty() && renameat(at.parent.get(), at.leaf.c_str(), at.parent.get(), backup.c_str()) != 0) {
        return journal_result::io_failed;
    }
    // The name was free or has just been moved away, so O_EXCL fails only if something else took
    // it meanwhile. The umask can cut the mode given here, which is why fchmod sets it again after
    // the write.
    compat::unique_fd out(
        openat(at.parent.get(), at.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return journal_result::io_failed;
    InstallJournalCrashPoint(changes_, true);
    if (!write(out.get())) return journal_result::io_failed;
    // The content reaches the disk with the file system flush before the commit.
    if (fchmod(out.get(), mode) != 0) return journal_result::io_failed;
    return journal_result::ok;
}

// Deletes nothing yet: the entry, a folder with all its content included, is renamed to a backup
// that goes at the commit. A missing entry or parent folder is already the wanted state and leaves
// no record.
int InstallJournal::RemoveEntry(const std::string& root, std::u16string_view rel) {
    if (fd_ < 0) return journal_result::not_open;
    bool ok = false;
    const std::string relUtf8 = Utf8Rel(rel, ok);
    if (!ok) return journal_result::refused_path;
    Resolved at = ResolveUtf8(root, relUtf8);
    if (!at.parent.valid()) {
        errno = at.error;
        if (at.error == ENOENT) return journal_result::ok;
        return at.error == EINVAL ? journal_result::refused_path : journal_result::io_failed;
    }
    if (!EntryExists(at.parent.get(), at.leaf)) return journal_result::ok;
    const std::string backup = NextBackupName();
    if (!Append({kRemove, root, relUtf8, backup}, Flush::now)) return journal_result::journal_failed;
    BeforeChange();
    return renameat(at.parent.get(), at.leaf.c_str(), at.parent.get(), backup.c_str()) == 0 ? journal_result::ok
                                                                                              : journal_result::io_failed;
}

// Both paths lie below the same root, and the new parent folder must already exist.
int InstallJournal::MoveEntry(const std::string& root, std::u16string_view from, std::u16string_view to) {
    if (fd_ < 0) return journal_result::not_open;
    bool okFrom = false;
    bool okTo = false;
    const std::string fromUtf8 = Utf8Rel(from, okFrom);
    const std::string toUtf8 = Utf8Rel(to, okTo);
    if (!okFrom || !okTo) return journal_result::refused_path;
    Resolved a = ResolveUtf8(root, fromUtf8);
    Resolved b = ResolveUtf8(root, toUtf8);
    if (!a.parent.valid() || !b.parent.valid()) {
        errno = a.parent.valid() ? b.error : a.error;
        return journal_result::io_failed;
    }
    // renameat would silently replace an existing file, and a move record has no backup to bring
    // it back.
    if (EntryExists(b.parent.get(), b.leaf)) return journal_result::exists;
    if (!Append({kMove, root, fromUtf8, toUtf8}, Flush::now)) return journal_result::journal_failed;
    BeforeChange();
    return renameat(a.parent.get(), a.leaf.c_str(), b.parent.get(), b.leaf.c_str()) == 0 ? journal_result::ok
                                                                                          : journal_result::io_failed;
}

// For a file that is changed in place afterwards: it is copied, not moved, so it stays usable
// under its name. Call this before the change. A second call for the same path text does nothing,
// because the first copy holds the state to return to.
int InstallJournal::SnapshotFile(const std::string& path) {
    if (fd_ < 0) return journal_result::not_open;
    if (path.empty() || path[0] != '/') return journal_result::refused_path;
    for (const std::string& done : snapshotted_) {
        if (done == path) return journal_result::ok;
    }
    struct stat st {};
    const bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return journal_result::io_failed;
    const std::string backup = exists ? FolderOf(path) + "/" + NextBackupName() : std::string();
    if (!Append({kSnapshot, path, backup, {}}, Flush::now)) return journal_result::journal_failed;
    BeforeChange();
    if (exists) {
        InstallJournalCrashPoint(changes_, true);
        // The copy is made under a ".tmp" name and renamed when complete, so a crash in between
        // leaves no partial file under the name that the undo looks for.
        if (!CopyFileContent(path, backup + ".tmp") || rename((backup + ".tmp").c_str(), backup.c_str()) != 0) {
            unlink((backup + ".tmp").c_str());
            return journal_result::io_failed;
        }
    }
    // Noted only after success, so a failed snapshot can be tried again.
    snapshotted_.push_back(path);
    return journal_result::ok;
}

bool InstallJournal::Commit() {
    if (fd_ < 0) return false;
    // Everything the transaction wrote is on disk before the record that
    // lets the backups go; a flush that fails leaves the journal uncommitted.
    if (!SyncFileSystems(changedFolders_)) {
        InstallLogLine(InstallLogLevel::Error) << "[InstallJournal::Commit] cannot flush the changed file systems";
        return false;
    }
    // Once this record is on disk the install stands: a crash after it makes the next Recover go
    // on deleting backups instead of undoing.
    if (!Append({kCommit, {}, {}, {}}, Flush::now)) return false;
    InstallJournalCrashPoint(changes_ + 1, false);
    close(fd_);
    fd_ = -1;
    // False from here means that the clean-up did not finish, not that the changes were taken
    // back.
    return Recover(path_);
}

// Undoes the whole transaction from the file. If a change cannot be undone this returns false and
// the journal stays, so Recover can be tried again.
bool InstallJournal::Rollback() {
    if (fd_ < 0) return false;
    close(fd_);
    fd_ = -1;
    return Recover(path_);
}

// Returns the intact records from the start of the file and stops at the first line that fails
// Decode.
std::vector<JournalRecord> InstallJournal::ReadRecords(const std::string& journalPath) {
    std::vector<JournalRecord> records;
    compat::unique_fd fd(open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return records;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t pos = 0;
    while (pos < content.size()) {
        const auto end = content.find('\n', pos);
        if (end == std::string::npos) break;  // a torn last record: its change never happened
        JournalRecord record;
        if (!Decode(content.substr(pos, end - pos + 1), record)) break;
        records.push_back(std::move(record));
        pos = end + 1;
    }
    return records;
}

// A missing journal is a success, as there is nothing to recover. The file is deleted last, so a
// run that stops earlier can be repeated.
bool InstallJournal::Recover(const std::string& journalPath) {
    struct stat st {};
    if (lstat(journalPath.c_str(), &st) != 0) return true;
    // The records name paths to rename and delete, so a journal that belongs to another user, or
    // is not a regular file, is refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    const std::vector<JournalRecord> records = ReadRecords(journalPath);
    bool committed = false;
    for (const JournalRecord& r : records) committed = committed || r.kind == kCommit;
    bool ok = true;
    if (committed) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            // A backup moves with its folder when a later change renamed that folder.
            JournalRecord r = records[i];
            // Later moves are applied in order: a backup recorded beside "app/x" is looked for
            // beside "old/x" after a move of "app" to "old", and beside "new/x" if "old" then
            // became "new".
            for (std::size_t j = i + 1; j < records.size(); ++j) {
                if (records[j].kind == kMove && records[j].a == r.a) r.b = MovedPath(r.b, records[j].b, records[j].c);
            }
            ok = DropBackup(r) && ok;
        }
    } else {
        if (!records.empty()) {
            InstallLogLine(InstallLogLevel::Warning)
                << "[InstallJournal::Recover] undoing an interrupted install, records:"
                << static_cast<long long>(records.size());
        }
        // Later changes build on earlier ones: a file must leave a new folder before the folder
        // can be removed. A failure is logged and the older records are still undone.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (!UndoRecord(*it)) {
                ok = false;
                InstallLogLine(InstallLogLevel::Error)
                    << "[InstallJournal::Recover] cannot undo a change, kind:" << std::string(1, it->kind)
                    << " path:" << it->a << " " << it->b;
            }
        }
    }
    // The journal stays on disk after a failure, so that the next run can try the rest.
    if (!ok) return false;
    // What the undo put back is on disk before the journal that describes it goes.
    if (!committed) {
        std::vector<std::string> folders;
        for (const JournalRecord& r : records) {
            const std::string folder = RecordFolder(r);
            if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                folders.push_back(folder);
            }
        }
        if (!SyncFileSystems(folders)) return false;
    }
    if (unlink(journalPath.c_str()) != 0 && errno != ENOENT) return false;
    SyncFolder(FolderOf(journalPath));
    return true;
}
