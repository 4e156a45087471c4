// The install transaction's write-ahead journal. Every change the installer
// makes to the machine (folders and files below its roots, the registry hives,
// the link and rule stores) is first written to the journal, then carried out.
// What a change replaces or removes is moved to a backup beside it (same
// folder, so the same file system) and stays there until the transaction
// commits.
//
// Flushing: a record is in the kernel before its change, which is all a killed
// process needs. For a power cut, the journal is flushed to disk before every
// change that moves, renames or rewrites something that was already there (so
// whatever existed can always be put back); records of new folders and files
// are flushed together with the next such change, and every changed file
// system is flushed once before the commit record, which is itself flushed
// before any backup is deleted. A power cut can therefore leave behind a new
// entry whose record had not reached the disk yet, never lose an old one.
//
// The next start of the installer (under the instance lock) calls Recover: an
// uncommitted journal is undone record by record in reverse order, which puts
// back every replaced or removed entry and deletes every created one; a
// committed journal only has its backups deleted. Every undo step looks at
// what is on disk first, so a recovery that is itself interrupted can run again.
//
// Entries below a root are reached with the installer's path policy (openat2
// beneath the root, no links), during the change and during the undo.
//
// One transaction at a time, used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace journal_result {
inline constexpr int ok = 0;
inline constexpr int refused_path = 1;   // the relative path broke the path policy
inline constexpr int io_failed = 2;      // the change failed (errno tells why)
inline constexpr int journal_failed = 3; // the record could not be written: nothing was changed
inline constexpr int not_open = 4;
inline constexpr int exists = 5;         // MoveEntry: the target is there
}  // namespace journal_result

struct JournalRecord {
    char kind = 0;
    std::string a, b, c;
};

class InstallJournal {
public:
    InstallJournal() = default;
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    // Starts a transaction with a new journal file at `journalPath` (its
    // folder must be ours). False when a journal is already there (Recover first).
    bool Begin(const std::string& journalPath);
    bool IsOpen() const { return fd_ >= 0; }

    // Creates the absolute folder `path` and every missing parent.
    int MakeDirs(const std::string& path);
    // Creates root/rel (a folder), parents must exist. An existing folder is left.
    int MakeDir(const std::string& root, std::u16string_view rel);
    // Writes root/rel with `write` (given the new file's descriptor) and `mode`.
    // An existing file is moved to the backup first.
    int PutFile(const std::string& root, std::u16string_view rel, const std::function<bool(int fd)>& write,
                mode_t mode = 0644);
    // Moves root/rel (a file, link or whole tree) to the backup. A missing entry is fine.
    int RemoveEntry(const std::string& root, std::u16string_view rel);
    // Creates the folder root/rel whose whole content belongs to this
    // transaction: its undo removes the folder with everything in it.
    int MakeTree(const std::string& root, std::u16string_view rel);
    // Renames root/from to root/to (same root); `to` must not exist.
    int MoveEntry(const std::string& root, std::u16string_view from, std::u16string_view to);
    // Keeps a copy of the absolute file `path` (a registry hive, a store) before
    // it is changed in place; once per path and transaction.
    int SnapshotFile(const std::string& path);

    // A position in the journal, and the undo of everything journaled since
    // (newest first); the records stay, and undoing them again changes nothing.
    std::size_t Mark() const { return records_.size(); }
    bool UndoSince(std::size_t mark);

    // Writes the commit record, deletes the backups and the journal.
    bool Commit();
    // Undoes the open transaction now (a failed run) and deletes the journal.
    bool Rollback();

    // How many changes were journaled (the crash hook counts the same way).
    int Changes() const { return changes_; }

    // Finishes or undoes what a journal at `journalPath` describes. Answers
    // false when something could not be put back (the journal is then kept).
    static bool Recover(const std::string& journalPath);
    // The records of a journal (up to the first damaged one).
    static std::vector<JournalRecord> ReadRecords(const std::string& journalPath);

private:
    enum class Flush { now, later };
    bool Append(const JournalRecord& record, Flush flush);
    bool SyncJournal();
    std::string NextBackupName();
    void BeforeChange();

    int fd_ = -1;
    std::string path_;
    std::string txid_;
    int sequence_ = 0;
    int changes_ = 0;
    bool unsynced_ = false;
    std::vector<std::string> snapshotted_;
    std::vector<std::string> changedFolders_;  // the roots and folders changes were made in
    std::vector<JournalRecord> records_;
};

// The crash hooks of test builds (nothing happens in other builds), read from
// the environment:
//   VANTOR_INSTALL_CRASH_AT=N   SIGKILL right before the Nth change, after its
//                               record was written (N = changes + 1: right
//                               after the commit record);
//   VANTOR_INSTALL_CRASH_MID=N  SIGKILL in the middle of the Nth change (a new
//                               file created but not written, a snapshot not copied);
//   VANTOR_INSTALL_PAUSE_AT=N   before the Nth change, writes "journal-pause N"
//                               to standard output and waits to be killed.
void InstallJournalCrashPoint(int change, bool middle);
