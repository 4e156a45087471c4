/*
 * Carries out file, registry and desktop link jobs. The three event classes share one pattern:
 * CheckSafety decides whether the job may run, Execute does the work, and Rollback takes back what
 * the last Execute changed. File and link paths pass through SplitUnderRoots, which yields an
 * allowed root and a relative part, and changes are then made beneath that root through the
 * InstallJournal. Those jobs undo back to a journal mark, while registry jobs undo from values and
 * key images they saved themselves. Unzip jobs also need the shared digest table, which
 * SetExpectedFileDigests must fill beforehand.
 */
#include "installer/install_jobs.h"

#include "installer/system_version.h"

#include "compat/kernel/unique_fd.h"
#include "compat/registry/registry.h"
#include "installer/checksum_job.h"
#include "installer/desktop_link.h"
#include "installer/file_attributes.h"
#include "installer/install_error.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/md5.h"
#include "installer/path_policy.h"
#include "installer/seven_zip_package.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Guards g_expectedDigests. Readers hold it just for the lookup and copy the digest out, so
// reading and hashing an archive does not block others.
std::mutex g_digestLock;
// Archive name and expected digest. The name is compared exactly with the job's name field,
// without its folder.
std::vector<std::pair<std::u16string, std::string>> g_expectedDigests;

// How long an unzip job's safety check gives the checksum thread.
constexpr uint32_t kChecksumWaitMs = 120000;

// Lets job paths use either slash: "/opt/app\bin" becomes "/opt/app/bin". As a result a backslash
// cannot be part of a file name.
std::string Posix(std::u16string_view text) {
    std::string out = ToUtf8(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool UnderFolder(std::string_view path, std::string_view folder) {
    if (folder.empty()) return true;
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    // The match must end at a component boundary: with folder "/opt/app", the paths "/opt/app" and
    // "/opt/app/x" count, but "/opt/apple" does not.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// An absolute path without empty, "." or ".." components.
bool IsCleanAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    std::vector<std::string> components;
    return SplitRelativePath(path.substr(1), components) == PathVerdict::ok;
}

// Whether the path text names one of the roots itself.
bool IsRoot(const std::vector<std::string>& roots, std::u16string_view path) {
    // Trailing slashes are dropped on both sides, so "/a/b/" names the root "/a/b". The addDir
    // jobs need this test because SplitUnderRoots refuses a path with nothing left after the root.
    std::string text = Posix(path);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (!root.empty() && text == root) return true;
    }
    return false;
}

compat::unique_fd OpenRoot(const std::string& root) {
    // O_PATH gives a handle that serves as a starting point without needing read permission on the
    // folder. O_NOFOLLOW with O_DIRECTORY refuses a root whose last component is a link.
    return compat::unique_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens root/rel beneath the root (no links); -errno on failure.
int OpenUnder(const std::string& root, std::u16string_view rel, int flags) {
    // The relative text is split before anything is opened, so a bad component costs no system
    // call. On success the caller owns the returned descriptor.
    std::vector<std::string> components;
    if (SplitRelativePath(rel, components) != PathVerdict::ok) return -EINVAL;
    compat::unique_fd rootFd = OpenRoot(root);
    if (!rootFd.valid()) return -errno;
    // The root handle closes on return; the descriptor opened from it stays valid without it.
    return OpenBeneath(rootFd.get(), components, flags);
}

// Any failure to open counts as absent, a refused path or missing permission included. Folders
// count as existing too.
bool ExistsUnder(const std::string& root, std::u16string_view rel) {
    const int fd = OpenUnder(root, rel, O_PATH | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Creates every missing folder of root/rel through the journal.
int MakeFoldersUnder(InstallJournal& journal, const std::string& root, std::u16string_view rel) {
    std::vector<std::string> components;
    if (SplitRelativePath(rel, components) != PathVerdict::ok) return journal_result::refused_path;
    std::string partial;
    // Goes from the outside in, because a folder needs its parent first: "a/b/c" asks the journal
    // for "a", "a/b" and "a/b/c". At the first failure it stops, and the folders made so far are
    // left to the caller's rollback.
    for (const std::string& component : components) {
        partial += partial.empty() ? component : "/" + component;
        const int r = journal.MakeDir(root, FromUtf8(partial));
        if (r != journal_result::ok) return r;
    }
    return journal_result::ok;
}

// A used-up quota is treated like a full disk.
bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// The registry place of a job: the user's classes key stands for HKEY_CLASSES_ROOT.
struct RegPlace {
    compat::registry::root root;
    std::string path;
};

RegPlace PlaceOf(RegRoot root, const CStdString& path) {
    RegPlace place;
    place.path = ToUtf8(path.View());
    // An hkcr job on "Foo" becomes "Software\Classes\Foo" in the current user's hive. The default
    // branch takes hkcu.
    switch (root) {
    case RegRoot::hklm: place.root.which = compat::registry::hive::local_machine; break;
    case RegRoot::hkcr:
        place.root.which = compat::registry::hive::current_user;
        place.path = "Software\\Classes\\" + place.path;
        break;
    default: place.root.which = compat::registry::hive::current_user; break;
    }
    return place;
}

// An empty first part adds no backslash, so a key directly under the hive keeps its plain name.
std::string JoinKey(const std::string& a, const std::string& b) { return a.empty() ? b : a + "\\" + b; }

using KeyImage = RegistryKeyImage;

// Reads a key with its values and subkeys into memory, so that RestoreKey can build it again after
// a delete. It answers false if the key cannot be opened or lies deeper than level 64, counted
// from 0 at the first call. A child that fails is left out while its siblings are still read.
bool CaptureKey(const compat::registry::root& root, const std::string& path, KeyImage& out, int depth = 0) {
    compat::registry::key key;
    if (depth > 64 || key.open(root, path) != 0) return false;
    // The full path from the hive down is kept at each level, so RestoreKey needs no parent path.
    out.path = path;
    std::vector<std::string> names;
    key.value_names(names);
    for (const std::string& name : names) {
        compat::registry::value v;
        if (key.query(name, v) == 0) out.values.emplace_back(name, std::move(v));
    }
    // The same vector serves for values and subkeys, so it is emptied in between.
    names.clear();
    key.subkey_names(names);
    for (const std::string& name : names) {
        KeyImage child;
        if (CaptureKey(root, JoinKey(path, name), child, depth + 1)) out.children.push_back(std::move(child));
    }
    return true;
}

void RestoreKey(const compat::registry::root& root, const KeyImage& image) {
    compat::registry::key key;
    // The key has to exist before its values and children can be written; if it cannot be made,
    // the whole branch below it is given up.
    if (key.create(root, image.path) != 0) return;
    for (const auto& [name, v] : image.values) key.set(name, v.type, v.data);
    for (const KeyImage& child : image.children) RestoreKey(root, child);
}

void DeleteKeyTree(const compat::registry::root& root, const std::string& path) {
    // remove_tree is called on the parent with the child's name, so the path is cut at its last
    // backslash: for "A\B\C" it opens "A\B" and removes "C". Without a backslash the empty path
    // stands for the hive's top. If the parent cannot be opened, nothing is done.
    const auto slash = path.rfind('\\');
    compat::registry::key parent;
    if (parent.open(root, slash == std::string::npos ? std::string() : path.substr(0, slash)) != 0) return;
    parent.remove_tree(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Compares without regard to case and up to a component boundary: "SOFTWARE\X" and "software"
// pass, "Software2" does not.
bool StartsWithSoftware(const std::string& path) {
    static const char kPrefix[] = "software";
    const std::size_t n = sizeof kPrefix - 1;
    if (path.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(path[i])) != kPrefix[i]) return false;
    }
    return path.size() == n || path[n] == '\\';
}

// C's string-to-long rules on a 32-bit long: blanks, a sign, leading digits.
int32_t ParseLong32(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    // The sign is consumed by i++ in the same step, for plus as well as minus.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // Kept in 64 bits and capped after each digit, so that a long row of digits cannot overflow
    // it. The cap is 2147483648, one above INT32_MAX, so that a minus sign can still reach
    // INT32_MIN; the clamp at the end brings a positive value back to 2147483647. "12ab" gives 12,
    // and text without leading digits gives 0.
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// Replaces the whole table; rows from an earlier call are not kept.
void SetExpectedFileDigests(std::vector<std::pair<std::u16string, std::string>> table) {
    std::lock_guard<std::mutex> lock(g_digestLock);
    g_expectedDigests = std::move(table);
}

// Finds the root a path lies under and the part below it. With roots "/a" and "/a/b", the path
// "\a\b\c.txt" gives root "/a/b" and rel "c.txt", since the longest match wins. The answer is
// false when no root fits or the remainder is refused, and root and rel are then unchanged. The
// test works on text alone and does not touch the disk.
bool SplitUnderRoots(const std::vector<std::string>& roots, std::u16string_view path, std::string& root,
                     std::u16string& rel) {
    const std::string text = Posix(path);
    const std::string* best = nullptr;
    for (const std::string& candidate : roots) {
        // A root that is empty or not absolute cannot match anything.
        if (candidate.empty() || candidate[0] != '/') continue;
        std::string_view folder(candidate);
        while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
        // At least one character must follow the slash after the root, so the root itself does not
        // match. The length test comes first because it keeps the index in text[folder.size()]
        // within range.
        if (text.size() <= folder.size() + 1 || text.compare(0, folder.size(), folder) != 0 ||
            text[folder.size()] != '/') {
            continue;
        }
        if (best == nullptr || candidate.size() > best->size()) best = &candidate;
    }
    if (best == nullptr) return false;
    std::string folder = *best;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::u16string remainder = FromUtf8(text.substr(folder.size() + 1));
    std::vector<std::string> components;
    // A matching beginning is not enough: "/a/../etc" begins with the root "/a" but is refused
    // here for its ".." component.
    if (SplitRelativePath(remainder, components) != PathVerdict::ok) return false;
    root = folder;
    rel = remainder;
    return true;
}

// ---- file jobs ----

std::u16string CTarnFileOpEvent::SourcePath() const { return job_.src.Str() + job_.name.Str(); }

// A plain join without a separator, so dest has to end in a slash itself: "/r/d/" with the name
// "a.txt" gives "/r/d/a.txt", but "/r/d" gives "/r/da.txt". A destname takes the place of the
// name.
std::u16string CTarnFileOpEvent::DestinationPath() const {
    return job_.dest.Str() + (job_.destname.IsEmpty() ? job_.name.Str() : job_.destname.Str());
}

// Sources of add and move may lie in either list. Destinations and unzip archives are held to
// fileRoots alone.
std::vector<std::string> CTarnFileOpEvent::ReadableRoots() const {
    std::vector<std::string> roots = context_.fileRoots;
    roots.insert(roots.end(), context_.readRoots.begin(), context_.readRoots.end());
    return roots;
}

// Checks the job without changing files. The root and rel found here are dropped, and Execute
// works them out again, so a change to the path rules has to be made in both places.
bool CTarnFileOpEvent::CheckSafety(int32_t* error) {
    if (IsPreVistaWindows()) return true;
    auto refuse = [&](const char* message, uint32_t code = install_code::job_file_invalid) {
        *error = static_cast<int32_t>(code);
        ErrorOccur(code, install_context::file_job, message, static_cast<uint32_t>(errno));
        return false;
    };
    std::string root;
    std::u16string rel;
    switch (job_.op) {
    case FileOp::add:
    case FileOp::move:
        // The source may come from a readable root and must exist already; the destination below
        // just has to lie under a file root. The second split overwrites root and rel, which is
        // fine as neither result is used further.
        if (!SplitUnderRoots(ReadableRoots(), SourcePath(), root, rel) || !ExistsUnder(root, rel)) {
            return refuse("Failed to pass security check, file not exist");
        }
        if (!SplitUnderRoots(context_.fileRoots, DestinationPath(), root, rel)) {
            return refuse("Failed to pass security check");
        }
        break;
    // The entry need not exist for the check to pass; what a missing one means is left to Execute.
    case FileOp::remove:
        if (!SplitUnderRoots(context_.fileRoots, DestinationPath(), root, rel)) {
            return refuse("Failed to pass security check");
        }
        break;
    case FileOp::addDir:
        // A root itself is there already (the driver made it).
        if (IsRoot(context_.fileRoots, job_.dest.View())) break;
        [[fallthrough]];
    // Reached by addDir too, for folders other than a root. A removeDir job on a root itself is
    // refused, because no relative part is left.
    case FileOp::removeDir:
        if (!SplitUnderRoots(context_.fileRoots, job_.dest.View(), root, rel)) {
            return refuse("Failed to pass security check");
        }
        break;
    case FileOp::unzip: {
        std::string expected;
        bool defined = false;
        {
            // The inner block ends the lock before the checksum wait below, which may take up to
            // kChecksumWaitMs.
            std::lock_guard<std::mutex> lock(g_digestLock);
            for (const auto& [name, digest] : g_expectedDigests) {
                if (name == job_.name.View()) {
                    expected = digest;
                    defined = true;
                    break;
                }
            }
        }
        if (!defined) return refuse("Failed to pass security check, File not defined");
        // Archives are looked for under fileRoots and not under the wider readable roots.
        if (!SplitUnderRoots(context_.fileRoots, SourcePath(), root, rel) || !ExistsUnder(root, rel)) {
            return refuse("Failed to pass security check, File not exist");
        }
        std::string destRoot;
        std::u16string destRel;
        if (!SplitUnderRoots(context_.fileRoots, job_.dest.View(), destRoot, destRel)) {
            return refuse("Failed to pass security check");
        }
        // A row without a digest matches no file.
        if (expected.empty()) return refuse("Failed to pass security check");
        CValidateCheckSum check;
        ChecksumJob job;
        job.path = root + "/" + ToUtf8(rel);
        job.expected = expected;
        // The order counts: Start launches the check, Wait lets it finish, and only then is
        // IsMatch asked. If any of them fails, a timeout included, Stop is called before the
        // object goes out of scope.
        if (!check.Start(job) || !check.Wait(kChecksumWaitMs) || !check.IsMatch()) {
            check.Stop();
            return refuse("Failed to pass security check");
        }
        break;
    }
    // Also takes FileOp::NONE, the op of a job that was not filled in.
    default:
        return refuse("Not supported operation type", install_code::missing_input);
    }
    *error = 0;
    return true;
}

// Serves add and move alike; in both cases the source stays where it is. The destination is
// written through the journal, so that Rollback can bring back what was there before.
bool CTarnFileOpEvent::Copy(int32_t* error) {
    std::string srcRoot, destRoot;
    std::u16string srcRel, destRel;
    // Doubles as the mark for "no cause known yet". A refused path or a source that is not a
    // regular file is reported with it. After PutFile it is replaced by errno only if the copy
    // callback did not set a cause of its own.
    int failure = EINVAL;
    bool ok = SplitUnderRoots(ReadableRoots(), SourcePath(), srcRoot, srcRel) &&
              SplitUnderRoots(context_.fileRoots, DestinationPath(), destRoot, destRel);
    compat::unique_fd source;
    struct stat st {};
    if (ok) {
        const int fd = OpenUnder(srcRoot, srcRel, O_RDONLY | O_NOFOLLOW);
        source.reset(fd < 0 ? -1 : fd);
        if (fd < 0) failure = -fd;
        // The type is read from the open descriptor and not from the path, so the test and the
        // copy concern the same file. Folders, devices and pipes are kept out.
        ok = source.valid() && fstat(source.get(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (ok) {
        // Called by PutFile with the descriptor to fill. It reads with pread from its own offset,
        // so each call starts at the beginning of the source. True means that the content and the
        // stored attributes both arrived.
        auto copy = [&](int out) {
            char buffer[65536];
            for (off_t offset = 0;;) {
                const ssize_t n = pread(source.get(), buffer, sizeof buffer, offset);
                // A read broken off by a signal is repeated at the same offset, which has not
                // moved yet.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    failure = errno;
                    return false;
                }
                // A copy keeps the hidden, system and archive attributes.
                if (n == 0) return CopyStoredAttributes(source.get(), out);
                // write may take fewer bytes than offered. If 65536 bytes were read and 40000
                // written, the next round sends the remaining 25536 from buffer + 40000.
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        // A write that takes nothing sets no errno, so it is counted as a full
                        // disk; repeating it could loop without end.
                        failure = w < 0 ? errno : ENOSPC;
                        return false;
                    }
                    done += w;
                }
                offset += n;
            }
        };
        // The mask keeps the nine permission bits and drops setuid, setgid and sticky.
        const int r = context_.journal->PutFile(destRoot, destRel, copy, st.st_mode & 0777);
        if (r != journal_result::ok && failure == EINVAL) failure = errno;
        ok = r == journal_result::ok;
    }
    if (ok) return true;
    // A full disk is recorded even for an optional job.
    if (IsDiskFull(failure)) {
        *error = static_cast<int32_t>(install_code::disk_full);
        ErrorOccur(install_code::disk_full, install_context::file_job, "CopyFile Failed", static_cast<uint32_t>(failure));
    } else {
        *error = static_cast<int32_t>(install_code::copy_failed);
        // An optional job stays out of the records here, but it still sets the code and answers
        // false; what follows from that is up to the caller.
        if (!IsOptional()) {
            ErrorOccur(install_code::copy_failed, install_context::file_job, "CopyFile Failed",
                       static_cast<uint32_t>(failure));
        }
    }
    return false;
}

// Works in three steps: check the digest on the open archive, unpack into a folder made through
// the journal, and move the entries into place if the destination was there before. Execute sets
// the mark first, so a failure in a later step can be undone by Rollback.
bool CTarnFileOpEvent::Unzip(int32_t* error) {
    std::string srcRoot, destRoot;
    std::u16string srcRel, destRel;
    if (!SplitUnderRoots(context_.fileRoots, SourcePath(), srcRoot, srcRel) ||
        !SplitUnderRoots(context_.fileRoots, job_.dest.View(), destRoot, destRel)) {
        *error = static_cast<int32_t>(install_code::job_file_invalid);
        ErrorOccur(install_code::job_file_invalid, install_context::file_job, "To unzip file, unzip file failed");
        return false;
    }
    const int fd = OpenUnder(srcRoot, srcRel, O_RDONLY | O_NOFOLLOW);
    compat::unique_fd archive(fd < 0 ? -1 : fd);
    // The archive is checked once more from the descriptor it is unpacked from.
    std::string expected;
    {
        std::lock_guard<std::mutex> lock(g_digestLock);
        for (const auto& [name, digest] : g_expectedDigests) {
            if (name == job_.name.View()) expected = digest;
        }
    }
    Quillon::MD5 md5;
    // Starts false without an open archive or a digest; the loop below is then skipped and the job
    // refused.
    bool same = archive.valid() && !expected.empty();
    char buffer[65536];
    for (off_t offset = 0; same;) {
        // pread does not move the descriptor's own position, so the extractor later gets the
        // descriptor at the place it was opened with.
        const ssize_t n = pread(archive.get(), buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) same = false;
        // Leaves at the end of the file with `same` still true, or after a read error with it
        // already false.
        if (n <= 0) break;
        md5.Update(buffer, static_cast<long>(n));
        offset += n;
    }
    if (same) {
        // Final closes the sum and has to come before HexDigest. The comparison is by exact text,
        // so the table's digests must use the same letter case.
        md5.Final();
        same = md5.HexDigest() == expected;
    }
    if (!same) {
        *error = static_cast<int32_t>(install_code::job_file_invalid);
        ErrorOccur(install_code::job_file_invalid, install_context::file_job, "Failed to pass security check");
        return false;
    }
    // Unpacked into a folder that belongs to this transaction, then moved in
    // entry by entry, so that an undo removes exactly what came from the archive.
    InstallJournal& journal = *context_.journal;
    // Decides between two ways. A destination that is missing is made and unpacked into directly.
    // If "app" exists, the archive goes to "app/.ktxunzip" first, and its entry "x" is then moved
    // to "app/x".
    const bool destExists = ExistsUnder(destRoot, destRel);
    const std::u16string stage = destExists ? destRel + u"/.ktxunzip" : destRel;
    // From here on r is 0 or the install code of the first step that failed, and the later steps
    // run only while it is 0.
    uint32_t r = journal.MakeTree(destRoot, stage) == journal_result::ok ? 0u : install_code::folder_create_failed;
    if (r == 0) {
        r = TarnInstaller::C7zPackageHepler().Extract7zFd(archive.get(),
                                                          CStdString(FromUtf8(destRoot + "/" + ToUtf8(stage))));
    }
    if (r == 0 && destExists) {
        const int stageFd = OpenUnder(destRoot, stage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        // On success fdopendir takes the descriptor over, and closedir closes it.
        DIR* dir = stageFd >= 0 ? fdopendir(stageFd) : nullptr;
        // The names are gathered before anything moves, because readdir gives no firm answer about
        // entries that change during the walk.
        std::vector<std::string> names;
        while (dir != nullptr) {
            dirent* entry = readdir(dir);
            if (entry == nullptr) break;
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (dir != nullptr) closedir(dir);
        // An entry of the same name is first taken out through the journal, so a folder from the
        // archive replaces the old one whole and is not merged with it. The loop stops at the
        // first failure, and the entries already moved wait for Rollback.
        for (const std::string& name : names) {
            const std::u16string target = destRel + u"/" + FromUtf8(name);
            if (journal.RemoveEntry(destRoot, target) != journal_result::ok ||
                journal.MoveEntry(destRoot, stage + u"/" + FromUtf8(name), target) != journal_result::ok) {
                r = install_code::copy_failed;
                break;
            }
        }
        if (r == 0) {
            const std::string stagePath = destRoot + "/" + ToUtf8(stage);
            // rmdir takes nothing but an empty folder, which the stage is once its entries have
            // been moved out.
            rmdir(stagePath.c_str());
        }
    }
    if (r != 0) {
        *error = static_cast<int32_t>(r);
        ErrorOccur(r, install_context::file_job, "To unzip file, unzip file failed", static_cast<uint32_t>(errno));
        return false;
    }
    return true;
}

bool CTarnFileOpEvent::Execute(int32_t* error) {
    if (context_.journal == nullptr) {
        *error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::file_job, "No install journal");
        return false;
    }
    // Set before the first change, so that Rollback covers the whole attempt. executed_ is set
    // here and not after success, because a job that fails halfway needs undoing as well.
    mark_ = context_.journal->Mark();
    executed_ = true;
    std::string root;
    std::u16string rel;
    auto missing = [&](const char* message) {
        *error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::file_job, message);
        return false;
    };
    switch (job_.op) {
    case FileOp::NONE: return missing("File op is NONE");
    case FileOp::add:
    case FileOp::move:
        if (job_.dest.IsEmpty()) return missing("To add or remove file, the dest cannot be empty");
        return Copy(error);
    case FileOp::remove:
        if (job_.dest.IsEmpty()) return missing("To add or remove file, the dest cannot be empty");
        if (!SplitUnderRoots(context_.fileRoots, DestinationPath(), root, rel) ||
            context_.journal->RemoveEntry(root, rel) != journal_result::ok) {
            *error = static_cast<int32_t>(install_code::delete_failed);
            // As in Copy, an optional job that fails leaves no record but still answers false with
            // its code.
            if (!IsOptional()) {
                ErrorOccur(install_code::delete_failed, install_context::file_job, "DeleteFile Failed",
                           static_cast<uint32_t>(errno));
            }
            return false;
        }
        return true;
    case FileOp::addDir:
        if (job_.dest.IsEmpty()) return missing("To add dir, the dest cannot be empty");
        // Nothing has to be made for a root, and SplitUnderRoots below would refuse it.
        if (IsRoot(context_.fileRoots, job_.dest.View())) return true;
        if (!SplitUnderRoots(context_.fileRoots, job_.dest.View(), root, rel) ||
            MakeFoldersUnder(*context_.journal, root, rel) != journal_result::ok) {
            *error = static_cast<int32_t>(install_code::folder_create_failed);
            ErrorOccur(install_code::folder_create_failed, install_context::file_job, "CreateDirectory Failed",
                       static_cast<uint32_t>(errno), job_.dest.View());
            return false;
        }
        return true;
    case FileOp::removeDir:
        if (job_.dest.IsEmpty()) return missing("To remove dir, the dest cannot be empty");
        if (!SplitUnderRoots(context_.fileRoots, job_.dest.View(), root, rel) ||
            context_.journal->RemoveEntry(root, rel) != journal_result::ok) {
            *error = static_cast<int32_t>(install_code::folder_remove_failed);
            ErrorOccur(install_code::folder_remove_failed, install_context::file_job, "RemoveDirectory Failed",
                       static_cast<uint32_t>(errno), job_.dest.View());
            return false;
        }
        return true;
    case FileOp::unzip:
        if (job_.dest.IsEmpty()) return missing("To unzip file, the dest cannot be empty");
        return Unzip(error);
    default: return missing("Not supported operation type");
    }
}

// Does nothing to the files unless Execute ran before. In the condition below, UndoSince stands
// ahead of IsOptional on purpose: the undo then runs for optional jobs too, and just the record of
// a failed undo is left out.
void CTarnFileOpEvent::Rollback() {
    if (job_.op == FileOp::NONE) {
        ErrorOccur(install_code::missing_input, install_context::file_job_validation, "Operation type cannot be NONE");
        return;
    }
    // Whatever the last attempt changed goes back: created entries are
    // deleted, replaced and removed ones restored.
    if (executed_ && context_.journal != nullptr && !context_.journal->UndoSince(mark_) && !IsOptional()) {
        ErrorOccur(install_code::delete_failed, install_context::file_job_validation, "DeleteFile Failed",
                   static_cast<uint32_t>(errno));
    }
    // Cleared so that a second Rollback does not undo again from an old mark.
    executed_ = false;
}

// ---- registry jobs ----

bool CTarnRegistryOpEvent::CheckSafety(int32_t* error) {
    // The parser accepts hkcr and hklm, but jobs on them are refused here whatever their op.
    switch (job_.op) {
    case RegOp::adddir:
    case RegOp::addkey:
    case RegOp::removedir:
    case RegOp::removekey:
        // Writes and deletions alike stay in the user's own Software key.
        if (job_.root != RegRoot::hkcu || !StartsWithSoftware(ToUtf8(job_.path.View()))) {
            *error = static_cast<int32_t>(install_code::job_file_invalid);
            ErrorOccur(install_code::job_file_invalid, install_context::reg_add_job, "Failed to pass security check");
            return false;
        }
        *error = 0;
        return true;
    default:
        *error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::reg_add_job, "Unknown Reg op type");
        return false;
    }
}

// Makes the path key and then the tarnDir key below it. What was missing is noted before the first
// create, so a failure between the two can still be rolled back.
int32_t CTarnRegistryOpEvent::AddDir() {
    if (job_.path.IsEmpty() || job_.tarnDir.IsEmpty()) {
        ErrorOccur(install_code::missing_input, install_context::reg_add_job, "Add Reg dir job needs path and tarn dir");
        return static_cast<int32_t>(install_code::missing_input);
    }
    const RegPlace place = PlaceOf(job_.root, job_.path);
    const std::string full = JoinKey(place.path, ToUtf8(job_.tarnDir.View()));
    // Probes the outer key first. If both exist, nothing is saved and Rollback leaves them alone;
    // if just the inner one is missing, that one alone is deleted again.
    for (const std::string& p : {place.path, full}) {
        compat::registry::key probe;
        if (probe.open(place.root, p) != 0) {
            saved_.push_back(SavedKey{p, false, {}, {}});
            break;  // the first missing key: deleting it removes everything made below
        }
    }
    compat::registry::key key;
    if (key.create(place.root, place.path) != 0) {
        ErrorOccur(install_code::reg_key_create_failed, install_context::reg_add_job, "CRegKey::Create path failed", 0,
                   job_.path.View());
        return static_cast<int32_t>(install_code::reg_key_create_failed);
    }
    compat::registry::key sub;
    if (sub.create(place.root, full) != 0) {
        ErrorOccur(install_code::reg_key_create_failed, install_context::reg_add_job, "CRegKey::Create tarn dir failed",
                   0, job_.path.View());
        return static_cast<int32_t>(install_code::reg_key_create_failed);
    }
    return 0;
}

// Writes one value. The path key is made if it is missing, but the tarnDir key below it is opened
// and not created, so a job that makes it has to run earlier.
int32_t CTarnRegistryOpEvent::AddKey() {
    if (job_.path.IsEmpty() || job_.key.IsEmpty() || job_.tarnDir.IsEmpty()) {
        ErrorOccur(install_code::missing_input, install_context::reg_add_job,
                   "Add Reg Key job needs path, key and tarn dir");
        return static_cast<int32_t>(install_code::missing_input);
    }
    const RegPlace place = PlaceOf(job_.root, job_.path);
    const std::string full = JoinKey(place.path, ToUtf8(job_.tarnDir.View()));
    {
        compat::registry::key probe;
        // Comes before the create, since afterwards a new key could not be told from an old one.
        if (probe.open(place.root, place.path) != 0) saved_.push_back(SavedKey{place.path, false, {}, {}});
    }
    compat::registry::key key;
    if (key.create(place.root, place.path) != 0) {
        ErrorOccur(install_code::reg_key_create_failed, install_context::reg_add_job, "CRegKey::Create failed", 0,
                   job_.path.View());
        return static_cast<int32_t>(install_code::reg_key_create_failed);
    }
    compat::registry::key sub;
    if (sub.open(place.root, full) != 0) {
        ErrorOccur(install_code::reg_key_open_failed, install_context::reg_add_job, "CRegKey::Open failed", 0,
                   job_.tarnDir.View());
        return static_cast<int32_t>(install_code::reg_key_open_failed);
    }
    const std::string name = ToUtf8(job_.key.View());
    // Keeps the value as it was before the write. A value that was absent is noted with type_none,
    // which tells Rollback to remove it instead of writing it back. The path passed in must be
    // that of the key being written, because Rollback opens that path: place.path for the dword,
    // full for the string.
    auto remember = [&](const compat::registry::key& target, const std::string& path) {
        SavedKey saved{path, true, {}, {}};
        compat::registry::value old;
        if (target.query(name, old) == 0) {
            saved.values.push_back({name, {old.type, old.data}});
        } else {
            saved.values.push_back({name, {compat::registry::type_none, {}}});
        }
        saved_.push_back(std::move(saved));
    };
    switch (job_.type) {
    case RegValueType::dword: {
        int32_t result = 0;
        // An empty value stands for 0 and raises no complaint. Text such as "abc" also converts to
        // 0, but it is recorded; the 0 is still written, and the job then answers missing_input.
        const int32_t number = job_.value.IsEmpty() ? 0 : ParseLong32(job_.value.View());
        if (!(job_.value == u"0") && !job_.value.IsEmpty() && number == 0) {
            ErrorOccur(install_code::missing_input, install_context::reg_add_job,
                       "input string cannot be converted to number");
            result = static_cast<int32_t>(install_code::missing_input);
        }
        remember(key, place.path);
        // The cast keeps the bits of a negative number: -1 is stored as 0xFFFFFFFF.
        if (key.set_dword(name, static_cast<uint32_t>(number)) != 0) {
            ErrorOccur(install_code::reg_dword_write_failed, install_context::reg_add_job,
                       "CRegKey::SetDWORDValue failed");
            return static_cast<int32_t>(install_code::reg_dword_write_failed);
        }
        return result;
    }
    case RegValueType::stringlist:
        // Not written; reported without a record.
        return static_cast<int32_t>(install_code::reg_type_unsupported);
    default:
        remember(sub, full);
        if (sub.set_string(name, job_.value.View()) != 0) {
            ErrorOccur(install_code::reg_string_write_failed, install_context::reg_add_job,
                       "CRegKey::SetStringValue failed", 0, job_.key.View());
            return static_cast<int32_t>(install_code::reg_string_write_failed);
        }
        return 0;
    }
}

// Deletes the tarnDir key with everything below it and keeps an image for Rollback.
int32_t CTarnRegistryOpEvent::RemoveDir() {
    if (job_.path.IsEmpty() || job_.tarnDir.IsEmpty()) {
        ErrorOccur(install_code::missing_input, install_context::reg_remove_job,
                   "Remove reg dir job needs path and tarn dir");
        return static_cast<int32_t>(install_code::missing_input);
    }
    const RegPlace place = PlaceOf(job_.root, job_.path);
    compat::registry::key key;
    if (key.open(place.root, place.path) != 0) {
        ErrorOccur(install_code::reg_key_open_failed, install_context::reg_remove_job, "Open Path failed", 0,
                   job_.tarnDir.View());
        return static_cast<int32_t>(install_code::reg_key_open_failed);
    }
    const std::string leaf = ToUtf8(job_.tarnDir.View());
    KeyImage image;
    // The image has to be taken before the delete, as there is nothing left to read afterwards. It
    // is false when the key was not there.
    const bool had = CaptureKey(place.root, JoinKey(place.path, leaf), image);
    const int r = key.remove_tree(leaf);
    // A key that is already gone counts as removed; no image was taken then, so Rollback will not
    // create it.
    if (r != 0 && r != compat::registry::error_file_not_found) {
        ErrorOccur(install_code::reg_key_delete_failed, install_context::reg_remove_job, "RecurseDeleteKey failed", 0,
                   job_.tarnDir.View());
        return static_cast<int32_t>(install_code::reg_key_delete_failed);
    }
    if (had) restoreImages_.push_back(std::move(image));
    return 0;
}

// Here the key field names a subkey of the tarnDir key, while AddKey uses it as the name of a
// value.
int32_t CTarnRegistryOpEvent::RemoveKey() {
    if (job_.path.IsEmpty() || job_.tarnDir.IsEmpty() || job_.key.IsEmpty()) {
        ErrorOccur(install_code::missing_input, install_context::reg_remove_job,
                   "Remove reg job needs path, tarn dir and key");
        return static_cast<int32_t>(install_code::missing_input);
    }
    const RegPlace place = PlaceOf(job_.root, job_.path);
    compat::registry::key key;
    if (key.open(place.root, place.path) != 0) {
        ErrorOccur(install_code::reg_key_open_failed, install_context::reg_remove_job, "Open Path failed", 0,
                   job_.path.View());
        return static_cast<int32_t>(install_code::reg_key_open_failed);
    }
    const std::string full = JoinKey(place.path, ToUtf8(job_.tarnDir.View()));
    compat::registry::key sub;
    if (sub.open(place.root, full) != 0) {
        ErrorOccur(install_code::reg_key_open_failed, install_context::reg_remove_job, "Open tarn dir failed", 0,
                   job_.tarnDir.View());
        return static_cast<int32_t>(install_code::reg_key_open_failed);
    }
    const std::string leaf = ToUtf8(job_.key.View());
    KeyImage image;
    const bool had = CaptureKey(place.root, JoinKey(full, leaf), image);
    // Unlike in RemoveDir, any result other than 0 is a failure, a missing subkey included.
    if (sub.remove_subkey(leaf) != 0) {
        ErrorOccur(install_code::reg_key_delete_failed, install_context::reg_remove_job, "DeleteSubKey failed", 0,
                   job_.key.View());
        return static_cast<int32_t>(install_code::reg_key_delete_failed);
    }
    if (had) restoreImages_.push_back(std::move(image));
    return 0;
}

bool CTarnRegistryOpEvent::Execute(int32_t* error) {
    // Drops what an earlier attempt saved, so that Rollback takes back the latest one alone.
    saved_.clear();
    restoreImages_.clear();
    // The hive file is snapshotted before a key is touched, and the job does not run if that
    // fails. The journal may be null here, in which case the step is skipped; file and link jobs
    // refuse to run without one.
    if (journal_ != nullptr) {
        const RegPlace place = PlaceOf(job_.root, job_.path);
        if (journal_->SnapshotFile(compat::registry::hive_file(place.root.which)) != journal_result::ok) {
            *error = static_cast<int32_t>(install_code::reg_key_create_failed);
            ErrorOccur(install_code::reg_key_create_failed, install_context::reg_add_job, "Cannot keep the hive");
            return false;
        }
    }
    int32_t result = 0;
    switch (job_.op) {
    case RegOp::adddir: result = AddDir(); break;
    case RegOp::addkey: result = AddKey(); break;
    case RegOp::removedir: result = RemoveDir(); break;
    case RegOp::removekey: result = RemoveKey(); break;
    default:
        ErrorOccur(install_code::missing_input, install_context::reg_add_job, "Unknown Reg op type");
        result = static_cast<int32_t>(install_code::missing_input);
        break;
    }
    *error = result;
    return result == 0;
}

void CTarnRegistryOpEvent::Rollback() {
    // The reverse order matters for an AddKey that also made its path key: the key was noted first
    // and the value second, so going backwards the value is removed and then the key itself.
    const RegPlace place = PlaceOf(job_.root, job_.path);
    // Newest first: values back to what they were, keys this job made deleted,
    // keys it deleted made again.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // The key was not there before the job, so its whole tree goes, along with any values in
        // it.
        if (!it->existed) {
            DeleteKeyTree(place.root, it->path);
            continue;
        }
        compat::registry::key key;
        if (key.open(place.root, it->path) != 0) continue;
        for (const auto& [name, old] : it->values) {
            // type_none marks a value that did not exist before, so it is removed rather than set.
            if (old.first == compat::registry::type_none) {
                key.remove_value(name);
            } else {
                key.set(name, old.first, old.second);
            }
        }
    }
    // Deleted keys come back after the saved values have been dealt with.
    for (auto it = restoreImages_.rbegin(); it != restoreImages_.rend(); ++it) RestoreKey(place.root, *it);
    // Emptied so that a second call changes nothing.
    saved_.clear();
    restoreImages_.clear();
}

// ---- links ----

bool CTarnShortCutOpEvent::CheckSafety(int32_t* error) {
    auto refuse = [&](uint32_t code, const char* message) {
        *error = static_cast<int32_t>(code);
        ErrorOccur(code, install_context::shortcut_add_job, message);
        return false;
    };
    std::string root;
    std::u16string rel;
    switch (job_.op) {
    case ShortCutOp::add: {
        // Backslashes are turned first, because the folder tests below look for forward slashes.
        const std::string target = Posix(job_.target.View());
        // The program a link starts must lie in the program or the uninstaller folder, given as a
        // full path without "." or "..". Whether the file exists is not tested here.
        const bool targetAllowed = IsCleanAbsolute(target) && (UnderFolder(target, context_.programFolder) ||
                                                               UnderFolder(target, context_.uninstallerFolder));
        if (!targetAllowed || !SplitUnderRoots(context_.linkRoots, DesktopFileName(job_.linkFile.View()), root, rel)) {
            return refuse(install_code::job_file_invalid, "Failed to pass security check");
        }
        break;
    }
    case ShortCutOp::remove:
        // The file name is built with DesktopFileName here and again in Execute, so both look at
        // the same file.
        if (!SplitUnderRoots(context_.linkRoots, DesktopFileName(job_.linkFile.View()), root, rel)) {
            return refuse(install_code::job_file_invalid, "Failed to pass security check");
        }
        break;
    case ShortCutOp::addDir:
    case ShortCutOp::removeDir:
        // For the folder ops target is the folder itself and not a program. There is no exception
        // for a root as in the file jobs, so a link root named directly is refused.
        if (!SplitUnderRoots(context_.linkRoots, job_.target.View(), root, rel)) {
            return refuse(install_code::job_file_invalid, "Failed to pass security check");
        }
        break;
    default: return refuse(install_code::missing_input, "Unknown ShortCut op type");
    }
    *error = 0;
    return true;
}

// Builds the launcher text and puts it in place through the journal, answering 0 or
// kShortCutFailed. It writes no record and sets no mark; in this file
// CTarnShortCutOpEvent::Execute does both.
int32_t CreateShortCut(InstallJournal& journal, const std::vector<std::string>& linkRoots,
                       const ShortcutRequest& request, std::u16string_view linkFile) {
    const std::u16string file = DesktopFileName(linkFile);
    // Looks for both slashes because the link path has not been through Posix here.
    const auto slash = file.find_last_of(u"/\\");
    std::u16string stem = file.substr(slash == std::u16string::npos ? 0 : slash + 1);
    // Relies on DesktopFileName ending the name in ".desktop", which is 8 characters:
    // "App.desktop" has 11 and leaves "App".
    stem.resize(stem.size() - 8);  // ".desktop"
    std::string root;
    std::u16string rel;
    std::string text;
    // The path is tested first, so no text is built for a link outside the link roots.
    if (!SplitUnderRoots(linkRoots, file, root, rel) || !DesktopEntryText(request, stem, text)) {
        return kShortCutFailed;
    }
    // The text goes out in a single write, and the callback answers false if fewer bytes than the
    // whole text were taken.
    auto write = [&text](int fd) { return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); };
    // The execute bits are set because some Linux desktops start a launcher file only if it is
    // executable.
    return journal.PutFile(root, rel, write, 0755) == journal_result::ok ? 0 : kShortCutFailed;
}

bool CTarnShortCutOpEvent::Execute(int32_t* error) {
    // Sets the code without a record, whereas the file jobs record a missing journal.
    if (context_.journal == nullptr) {
        *error = static_cast<int32_t>(install_code::missing_input);
        return false;
    }
    // As for file jobs, the mark comes before the first change, so a failed attempt can be undone
    // too.
    mark_ = context_.journal->Mark();
    executed_ = true;
    std::string root;
    std::u16string rel;
    *error = 0;
    switch (job_.op) {
    case ShortCutOp::add: {
        // The fields are filled by position, so their order must follow the declaration of
        // ShortcutRequest.
        const ShortcutRequest request{job_.target.Str(),  job_.args.Str(),     job_.description.Str(), job_.showMode,
                                      job_.currDir.Str(), job_.iconFile.Str(), job_.iconIdx,           job_.needAppID};
        if (CreateShortCut(*context_.journal, context_.linkRoots, request, job_.linkFile.View()) != 0) {
            *error = static_cast<int32_t>(install_code::shortcut_failed);
            ErrorOccur(install_code::shortcut_failed, install_context::shortcut_add_job, "CreateShortCut failed",
                       static_cast<uint32_t>(errno), job_.linkFile.View());
        }
        break;
    }
    case ShortCutOp::remove:
        if (!SplitUnderRoots(context_.linkRoots, DesktopFileName(job_.linkFile.View()), root, rel) ||
            context_.journal->RemoveEntry(root, rel) != journal_result::ok) {
            // A lack of permission is raised as fatal through OccurFatal; other causes get the
            // ordinary delete_failed record.
            if (errno == EACCES || errno == EPERM) {
                *error = static_cast<int32_t>(install_code::fatal);
                OccurFatal("DeleteFile failed", 5, job_.linkFile.View());
            } else {
                *error = static_cast<int32_t>(install_code::delete_failed);
                ErrorOccur(install_code::delete_failed, install_context::shortcut_remove_job, "DeleteFile failed",
                           static_cast<uint32_t>(errno), job_.linkFile.View());
            }
        }
        break;
    case ShortCutOp::addDir:
        if (job_.target.IsEmpty()) {
            *error = static_cast<int32_t>(install_code::missing_input);
            ErrorOccur(install_code::missing_input, install_context::shortcut_add_job,
                       "To add dir for ShortCut, the dest cannot be empty");
        } else if (!SplitUnderRoots(context_.linkRoots, job_.target.View(), root, rel) ||
                   MakeFoldersUnder(*context_.journal, root, rel) != journal_result::ok) {
            *error = static_cast<int32_t>(install_code::folder_create_failed);
            ErrorOccur(install_code::folder_create_failed, install_context::shortcut_add_job, "CreateDirectory Failed",
                       static_cast<uint32_t>(errno), job_.target.View());
        }
        break;
    case ShortCutOp::removeDir:
        if (job_.target.IsEmpty()) {
            *error = static_cast<int32_t>(install_code::missing_input);
            ErrorOccur(install_code::missing_input, install_context::shortcut_remove_job,
                       "To remove dir for ShortCut, the dest cannot be empty");
        } else if (!SplitUnderRoots(context_.linkRoots, job_.target.View(), root, rel) ||
                   context_.journal->RemoveEntry(root, rel) != journal_result::ok) {
            *error = static_cast<int32_t>(install_code::folder_remove_failed);
            ErrorOccur(install_code::folder_remove_failed, install_context::file_job, "RemoveDirectory Failed",
                       static_cast<uint32_t>(errno), job_.target.View());
        }
        break;
    default:
        *error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::shortcut_add_job, "Unknown ShortCut op type");
        break;
    }
    // The cases break instead of returning, so a branch reports its failure by setting *error; one
    // that left it at 0 would count as success.
    return *error == 0;
}

// The result of UndoSince is not used, so a failed undo leaves no record here, unlike for file
// jobs. A call without an Execute before it does nothing.
void CTarnShortCutOpEvent::Rollback() {
    if (executed_ && context_.journal != nullptr) context_.journal->UndoSince(mark_);
    executed_ = false;
}
